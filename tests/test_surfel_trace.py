"""The single-launch surfel trace: compositing, the nearest-surfel trace, the
candidate buffer, the continued segments, pipeline creation and its audit.

Numbers are checked against the brute-force reference compositor, against a
NumPy brute force written from the surfel model, against the legacy route and
against finite differences.
"""

import math

import drjit as dr
import numpy as np
import pytest

from helpers import with_fields
from references import surfel_composite
from test_surfel_queries import cloud, rays, result, vals, vec

INF = math.inf
MODES = [0, 1, 2]  # Icosahedron20, QuadTriangles, SingleTriangle


def options(C, **kw):
    return with_fields(C.SurfelTraceOptions(), **kw)


def f32(a):
    return np.asarray(a, dtype=np.float32).astype(np.float64)


def random_scene(seed, m=7, nrays=60):
    rng = np.random.default_rng(seed)
    c = np.stack([rng.uniform(-1, 1, m), rng.uniform(-1, 1, m), rng.uniform(1, 5, m)], 1)
    tu = rng.normal(size=(m, 3)) * 0.5
    tv = rng.normal(size=(m, 3)) * 0.5
    opacity = rng.uniform(0.2, 1.0, m)
    value = rng.uniform(-1, 3, m)
    o = np.stack([rng.uniform(-1.5, 1.5, nrays), rng.uniform(-1.5, 1.5, nrays), np.zeros(nrays)], 1)
    d = np.tile([0.0, 0.0, 1.0], (nrays, 1)) + rng.normal(size=(nrays, 3)) * 0.1
    return c, tu, tv, opacity, value, o, d


def np_nearest(o, d, tmax, c, tu, tv, opacity, alpha_min=1 / 255):
    """Per ray the accepted surfel with the smallest (t, id), or (-1, inf)."""
    out = []
    for ro, rd, rt in zip(o, d, tmax):
        best = (INF, -1)
        for i in range(len(c)):
            r = surfel_composite([ro], [rd], [rt], c[i:i + 1], tu[i:i + 1], tv[i:i + 1], opacity[i:i + 1], [1.0],
                                 alpha_min=alpha_min)[0]
            if r[1] > 0 and r[3] < best[0] - 1e-6:
                best = (r[3], i)
        out.append(best)
    return out


# --------------------------------------------------------------------------
# composite_alpha


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("seed", [0, 1])
def test_composite_matches_reference_and_brute_force(C, dr_jit, dr_ad, mode, seed):
    c, tu, tv, opacity, value, o, d = random_scene(seed)
    ref = surfel_composite(f32(o), f32(d), [INF] * len(o), f32(c), f32(tu), f32(tv), f32(opacity), f32(value))
    assert np.count_nonzero(ref[:, 1] > 0) > 20
    opts = options(C, primitive_mode=mode, transmittance_min=0.0, max_candidate_hits=8)
    for mod, Ray in ((dr_jit, C.Ray), (dr_ad, C.RayAD)):
        s = C.SurfelScene(cloud(C, mod, c, tu, tv, opacity, value), opts)
        s.build()
        ray = rays(Ray, mod, o, d)
        got = s.composite_alpha(ray)
        assert type(got) is (C.SurfelCompositeAD if Ray is C.RayAD else C.SurfelComposite)
        assert np.allclose(result(got), ref, rtol=1e-5, atol=1e-5)
        assert np.allclose(result(got), result(s.composite_alpha_reference(ray)), rtol=1e-5, atol=1e-5)


def test_transmittance_stop_plain_versus_ad(C, dr_jit, dr_ad):
    # Two alpha-0.6 hits: the launch stops after the first (T 0.4 <= 0.5); the
    # AD recomposite takes every slot.
    for mod, Ray, expected in ((dr_jit, C.Ray, (0.6, 0.4)), (dr_ad, C.RayAD, (0.84, 0.16))):
        s = C.SurfelScene(cloud(C, mod, [[0, 0, 1], [0, 0, 2]], [[1, 0, 0]] * 2, [[0, 1, 0]] * 2, [0.6, 0.6],
                                [1, 1]), options(C, transmittance_min=0.5))
        s.build()
        r = s.composite_alpha(Ray(mod.Array3f(0, 0, 0), mod.Array3f(0, 0, 1)))
        assert vals(r.alpha) == pytest.approx([expected[0]]) and vals(r.transmittance) == pytest.approx([expected[1]])


def test_composite_routes_and_masks(C, dr_jit, dr_ad):
    c = [[0, 0, 1], [0, 0, 2]]
    two = lambda mod, **kw: C.SurfelScene(  # noqa: E731
        cloud(C, mod, c, [[1, 0, 0]] * 2, [[0, 1, 0]] * 2, [0.5, 0.6], [2, 4]), options(C, **kw))
    expected = [[2.2, 0.8, 0.2, 1.375], [0, 0, 1, INF], [0, 0, 1, INF]]
    mask = [True, False, True]
    for mod, Ray in ((dr_jit, C.Ray), (dr_ad, C.RayAD)):
        for kw in ({}, dict(single_launch=False), dict(continue_after_full_buffer=True)):
            s = two(mod, **kw)
            s.build()
            r = s.composite_alpha(rays(Ray, mod, [[0, 0, 0], [0, 0, 0], [9, 9, 0]], [[0, 0, 1]] * 3),
                                  mod.Bool(mask))
            assert np.allclose(result(r), expected)
            assert list(r.is_valid().numpy()) == [True, False, False]
    # The AD route with continued segments is the reference: one-lane stats.
    s = two(dr_ad, continue_after_full_buffer=True, collect_candidate_stats=True)
    s.build()
    r = s.composite_alpha(C.RayAD(dr_ad.Array3f(0, 0, 0), dr_ad.Array3f(0, 0, 1)))
    assert vals(r.candidate_count) == [0] and list(r.candidate_buffer_full.numpy()) == [False]
    # Never built: the launch's message; the reference's without single_launch.
    for kw, msg in (({}, "SurfelOptixScene::composite_alpha(): scene is not built."),
                    (dict(single_launch=False), "SurfelScene::composite_alpha_reference(): scene is not built.")):
        with pytest.raises(RuntimeError) as e:
            two(dr_jit, **kw).composite_alpha(C.Ray())
        assert str(e.value) == msg
    s = two(dr_jit)
    s.build()
    r = s.composite_alpha(C.Ray(dr_jit.Array3f([], [], []), dr_jit.Array3f([], [], [])))
    assert dr.width(r.alpha) == 0 and dr.width(r.depth) == 0
    for bad in ((None,), ("ray",), (C.Ray(), None)):
        with pytest.raises(TypeError):
            s.composite_alpha(*bad)


@pytest.mark.parametrize("k", [1, 2, 8])
def test_candidate_stats(C, dr_jit, k):
    # Icosahedron proxies: a ray crosses each surfel's proxy twice, yet every
    # surfel takes one slot. Rays meet 0, 1, 2 or 3 surfels.
    c = [[0, 0, 1], [0, 0, 2], [0, 0, 3], [5, 0, 2]]
    s = C.SurfelScene(cloud(C, dr_jit, c, [[1, 0, 0]] * 4, [[0, 1, 0]] * 4, [0.3] * 4, [1] * 4),
                      options(C, max_candidate_hits=k, collect_candidate_stats=True, transmittance_min=0.0))
    s.build()
    ray = rays(C.Ray, dr_jit, [[0, 0, 0], [0, 0, 1.5], [0, 0, 2.5], [5, 0, 0], [9, 9, 0]], [[0, 0, 1]] * 5)
    meets = np.array([3, 2, 1, 1, 0])
    r = s.composite_alpha(ray)
    assert vals(r.candidate_count) == list(np.minimum(meets, k))
    assert list(r.candidate_buffer_full.numpy()) == list(meets >= k)
    s = C.SurfelScene(cloud(C, dr_jit, c, [[1, 0, 0]] * 4, [[0, 1, 0]] * 4, [0.3] * 4, [1] * 4),
                      options(C, max_candidate_hits=k))
    s.build()
    r = s.composite_alpha(ray)
    assert vals(r.candidate_count) == [0] * 5 and list(r.candidate_buffer_full.numpy()) == [False] * 5


def test_candidate_buffer_holds_each_surfel_once_in_order(C, hooks, dr_jit):
    # Surfels 2 and 0 are coplanar at z = 2: the smaller id comes first.
    c = [[0, 0, 2], [0, 0, 1], [0, 0, 2], [0, 0, 3]]
    s = C.SurfelScene(cloud(C, dr_jit, c, [[1, 0, 0]] * 4, [[0, 1, 0]] * 4, [0.3] * 4, [5, 6, 7, 8]))
    s.build()
    ray = rays(C.Ray, dr_jit, [[0, 0, 0], [9, 9, 0]], [[0, 0, 1]] * 2)
    b = hooks.surfel_optix_composite(s, ray, options(C, max_candidate_hits=5), dr_jit.Bool(True))
    assert b["candidate_capacity"] == 5 and b["size"] == 2
    assert vals(b["candidate_id"]) == [1, 0, 2, 3, -1] + [-1] * 5
    assert vals(b["candidate_t"])[:4] == pytest.approx([1, 2, 2, 3])
    assert vals(b["candidate_value"])[:4] == [6, 5, 7, 8]
    assert vals(b["candidate_alpha"])[:4] == pytest.approx([0.3] * 4)
    assert vals(b["channels"]) == pytest.approx(vals(b["intensity"]))
    with pytest.raises(RuntimeError) as e:
        hooks.surfel_optix_composite(s, ray, options(C, max_candidate_hits=0), dr_jit.Bool(True))
    assert str(e.value) == "SurfelOptixScene::composite_alpha(): max_candidate_hits must be positive."
    with pytest.raises(RuntimeError) as e:
        hooks.surfel_trace_candidates(s, ray, options(C, max_candidate_hits=0), dr_jit.Bool(True))
    assert str(e.value) == "SurfelOptixScene::trace_analytic_candidates(): max_candidate_hits must be positive."


def test_candidate_slots_beyond_32_bits_are_refused(C, hooks, dr_jit):
    s = C.SurfelScene(cloud(C, dr_jit, [[0, 0, 2]], [[1, 0, 0]], [[0, 1, 0]], [0.5], [1]))
    s.build()
    ray = rays(C.Ray, dr_jit, [[0, 0, 0]] * 3, [[0, 0, 1]] * 3)
    with pytest.raises(RuntimeError, match=r"^SurfelOptixScene::composite_alpha\(\): 3 rays with "
                                           r"max_candidate_hits 2147483647 need 6442450941 candidate slots"):
        hooks.surfel_optix_composite(s, ray, options(C, max_candidate_hits=2**31 - 1), dr_jit.Bool(True))
    s = C.SurfelScene(cloud(C, dr_jit, [[0, 0, 2]], [[1, 0, 0]], [[0, 1, 0]], [0.5], [1]),
                      options(C, max_candidate_hits=2**31 - 1))
    s.build()
    with pytest.raises(RuntimeError, match="candidate slots"):
        s.composite_alpha(ray)


@pytest.mark.parametrize("tmax", [0.0, -1.0, INF, math.nan])
def test_invalid_tmax(C, dr_jit, dr_ad, tmax):
    # The launch traces such rays to 1e8; the hit evaluation needs t below
    # the ray's own tmax, so intersect and the AD recomposite see nothing
    # unless tmax is +inf.
    finds = tmax == INF
    for single in (True, False):
        for mod, Ray in ((dr_jit, C.Ray), (dr_ad, C.RayAD)):
            s = C.SurfelScene(cloud(C, mod, [[0, 0, 2]], [[1, 0, 0]], [[0, 1, 0]], [0.5], [3]),
                              options(C, single_launch=single))
            s.build()
            ray = Ray(mod.Array3f(0, 0, 0), mod.Array3f(0, 0, 1))
            ray.tmax = mod.Float(tmax)
            assert vals(s.intersect(ray).surfel_id) == [0 if finds else -1]
            if single:
                plain_ad_or_ref = Ray is C.Ray
                expected = 0.5 if (finds or plain_ad_or_ref) else 0.0
                assert vals(s.composite_alpha(ray).alpha) == pytest.approx([expected])
    # A surfel beyond 1e8 is never found by the launch.
    s = C.SurfelScene(cloud(C, dr_jit, [[0, 0, 2e8]], [[1e7, 0, 0]], [[0, 1e7, 0]], [0.5], [3]))
    s.build()
    assert vals(s.composite_alpha(C.Ray(dr_jit.Array3f(0, 0, 0), dr_jit.Array3f(0, 0, 1))).alpha) == [0]


@pytest.mark.parametrize("case", ["parallel-ray", "parallel-tangents", "inactive", "behind"])
def test_nothing_found(C, dr_jit, dr_ad, case):
    tv = [[2, 0, 0]] if case == "parallel-tangents" else [[0, 1, 0]]
    d = (1, 0, 0) if case == "parallel-ray" else (0, 0, -1) if case == "behind" else (0, 0, 1)
    for mod, Ray in ((dr_jit, C.Ray), (dr_ad, C.RayAD)):
        s = C.SurfelScene(cloud(C, mod, [[0, 0, 2]], [[1, 0, 0]], tv, [0.5], [3]), options(C))
        s.build()
        ray = Ray(mod.Array3f(-1 if case == "parallel-ray" else 0, 0, 2 if case == "parallel-ray" else 0),
                  mod.Array3f(*d))
        active = mod.Bool(case != "inactive")
        r = s.composite_alpha(ray, active)
        assert np.allclose(result(r), [[0, 0, 1, INF]])
        h = s.intersect(ray, active)
        assert vals(h.surfel_id) == [-1] and vals(h.t) == [INF] and vals(h.alpha) == [0]
        assert list(s.shadow_test(ray, active).numpy()) == [False]


def test_composite_gradients_match_finite_differences(C, dr_ad):
    base_c = np.array([[0.1, 0.0, 1.0], [-0.2, 0.1, 2.0], [0.0, -0.1, 3.0]])
    base_tu = np.array([[0.9, 0.1, 0.0], [1.1, 0.0, 0.1], [1.0, -0.1, 0.0]])
    base_op = np.array([0.5, 0.7, 0.4])
    base_val = np.array([2.0, -1.0, 3.0])
    base_o = np.array([[0.05, 0.02, 0.0], [0.3, -0.1, 0.0], [9.0, 9.0, 0.0]])  # the last ray misses
    weights = (1.0, 0.5, 2.0)

    def run(p, grad=False):
        c = dr_ad.Array3f(*[dr_ad.Float(p["c"][:, j]) for j in range(3)])
        tu = dr_ad.Array3f(*[dr_ad.Float(p["tu"][:, j]) for j in range(3)])
        op, val = dr_ad.Float(p["op"]), dr_ad.Float(p["val"])
        o = dr_ad.Array3f(*[dr_ad.Float(p["o"][:, j]) for j in range(3)])
        if grad:
            dr.enable_grad(c, tu, op, val, o)
        s = C.SurfelScene(C.SurfelCloud(c, tu, dr_ad.Array3f([0.0] * 3, 1, 0), op, val))
        s.build()
        r = s.composite_alpha(C.RayAD(o, dr_ad.Array3f(0, 0, 1)))
        depth = dr.select(r.alpha > 0, r.depth, 0)
        per_ray = weights[0] * r.intensity + weights[1] * depth + weights[2] * r.alpha
        return per_ray, dict(c=c, tu=tu, op=op, val=val, o=o)

    base = dict(c=base_c, tu=base_tu, op=base_op, val=base_val, o=base_o)
    per_ray, v = run(base, grad=True)
    dr.backward(dr.sum(per_ray))
    h = 1e-3
    checks = [("c", (1, 2)), ("c", (0, 0)), ("tu", (0, 0)), ("tu", (2, 1)), ("op", (1,)), ("val", (2,)),
              ("o", (0, 0)), ("o", (1, 1))]
    for name, idx in checks:
        g = v[name] if name in ("op", "val") else v[name][idx[1]]
        grad = vals(dr.grad(g))[idx[0]]
        hi, lo = {k: np.array(x, dtype=float) for k, x in base.items()}, {k: np.array(x, dtype=float)
                                                                          for k, x in base.items()}
        hi[name][idx] += h
        lo[name][idx] -= h
        fd = (vals(dr.sum(run(hi)[0]))[0] - vals(dr.sum(run(lo)[0]))[0]) / (2 * h)
        assert grad == pytest.approx(fd, rel=5e-3, abs=2e-4), (name, idx)
    # Missed rays: finite, zero gradients.
    assert np.all(np.isfinite(vals(dr.grad(v["o"].x))))
    assert vals(dr.grad(v["o"].x))[2] == 0 and vals(dr.grad(v["o"].y))[2] == 0


# --------------------------------------------------------------------------
# single-launch intersect


def test_single_launch_intersect_documented_cases(C, dr_jit, dr_ad):
    two = C.SurfelCloud(dr_jit.Array3f([0, 10], 0, 0), dr_jit.Array3f([1, 1], 0, 0), dr_jit.Array3f([0, 0], 1, 0))
    s = C.SurfelScene(two)
    s.build()
    h = s.intersect(rays(C.Ray, dr_jit, [[0.3, 0, 10], [10.3, 0, 10]], [[0, 0, -1]] * 2))
    assert vals(h.t) == pytest.approx([10, 10]) and vals(h.triangle_id) == [15, 35] and vals(h.surfel_id) == [0, 1]
    for mod, Ray in ((dr_jit, C.Ray), (dr_ad, C.RayAD)):
        cl = C.SurfelCloud(mod.Array3f([0], [0], [2]), mod.Array3f([1], 0, 0), mod.Array3f([0], 1, 0),
                           mod.Float([0.8]))
        s = C.SurfelScene(cl)
        s.build()
        h = s.intersect(rays(Ray, mod, [[0.3, 0, 0], [5, 0, 0]], [[0, 0, 1]] * 2))
        assert vals(h.t) == pytest.approx([2, INF]) and vec(h.n) == [[0, 0], [0, 0], [-1, 0]]
        assert vals(h.alpha) == pytest.approx([0.764798, 0], abs=1e-6)
        assert vals(h.gaussian_weight) == pytest.approx([0.955997, 0], abs=1e-6)
        assert vals(h.surfel_id) == [0, -1] and vals(h.triangle_id)[1] == -1


@pytest.mark.parametrize("mode", MODES)
def test_single_launch_agrees_with_legacy_and_brute_force(C, dr_jit, mode):
    # Surfels on a grid, each at its own depth: they never overlap.
    rng = np.random.default_rng(3)
    gx, gy = np.meshgrid(np.arange(-2, 3) * 3.0, np.arange(-2, 3) * 3.0)
    m = gx.size
    c = np.stack([gx.ravel(), gy.ravel(), rng.uniform(2, 6, m)], 1)
    tu = np.tile([0.6, 0.1, 0.0], (m, 1))
    tv = np.tile([-0.1, 0.5, 0.1], (m, 1))
    opacity = rng.uniform(0.3, 1.0, m)
    nrays = 200
    o = np.stack([rng.uniform(-8, 8, nrays), rng.uniform(-8, 8, nrays), np.zeros(nrays)], 1)
    d = np.tile([0.0, 0.0, 1.0], (nrays, 1)) + rng.normal(size=(nrays, 3)) * 0.05
    ref = np_nearest(f32(o), f32(d), [INF] * nrays, f32(c), f32(tu), f32(tv), f32(opacity))
    assert sum(1 for t, i in ref if i >= 0) > 30
    got = {}
    for single in (True, False):
        s = C.SurfelScene(cloud(C, dr_jit, c, tu, tv, opacity, [1.0] * m),
                          options(C, single_launch=single, primitive_mode=mode))
        s.build()
        got[single] = s.intersect(rays(C.Ray, dr_jit, o, d))
    for single in (True, False):
        assert vals(got[single].surfel_id) == [i for _, i in ref]
        assert np.allclose(vals(got[single].t), [t for t, _ in ref], rtol=1e-5)
    for name in ("t", "alpha", "gaussian_weight", "surfel_id"):
        assert vals(getattr(got[True], name)) == pytest.approx(vals(getattr(got[False], name)), rel=1e-6), name
    # Both report a triangle of the surfel: the legacy route the proxy face it
    # entered first, the launch the smallest id among the surfel's faces hit.
    per = (20, 2, 1)[mode]
    ids = vals(got[True].surfel_id)
    for single in (True, False):
        tri = vals(got[single].triangle_id)
        assert [t // per if t >= 0 else -1 for t in tri] == ids
    if mode != 0:
        assert vals(got[True].triangle_id) == vals(got[False].triangle_id)


def test_ties_go_to_the_smaller_surfel_id(C, dr_jit):
    # Three coplanar surfels and one 5e-7 in front of the plane: all within 1e-6.
    c = [[0, 0, 2.0], [0, 0, 2.0 - 5e-7], [0, 0, 2.0], [0, 0, 3.0]]
    for order in ([3, 2, 1, 0], [0, 1, 2, 3]):
        cc = [c[i] for i in order]
        s = C.SurfelScene(cloud(C, dr_jit, cc, [[1, 0, 0]] * 4, [[0, 1, 0]] * 4, [0.5] * 4, [1] * 4),
                          options(C, primitive_mode=1))
        s.build()
        h = s.intersect(C.Ray(dr_jit.Array3f(0.1, 0.1, 0), dr_jit.Array3f(0, 0, 1)))
        expected = min(order.index(0), order.index(1), order.index(2))
        assert vals(h.surfel_id) == [expected]


def test_shadow_test_and_visible_with_default_options(C, dr_jit, dr_ad):
    for mod in (dr_jit, dr_ad):
        cl = C.SurfelCloud(mod.Array3f([0], [0], [2]), mod.Array3f([1], 0, 0), mod.Array3f([0], 1, 0),
                           mod.Float([0.8]))
        s = C.SurfelScene(cl)
        s.build()
        r = rays(C.Ray if mod is dr_jit else C.RayAD, mod, [[0, 0, 0], [4, 0, 0], [0, 0, 3]], [[0, 0, 1]] * 3)
        assert list(s.shadow_test(r).numpy()) == [True, False, False]
        m = s.visible(mod.Array3f(0, 0, 0), mod.Array3f([0, 0, 9], 0, [4, 1.9, 4]), mod.Bool(True))
        assert type(m) is mod.Bool and list(m.numpy()) == [False, True, True]


def test_intersect_gradients_on_the_single_launch_route(C, dr_ad):
    def run(cx, cz, op, grad=False):
        c = dr_ad.Array3f([cx, 0.0], 0, [cz, 0.0])
        opacity = dr_ad.Float([op, 1.0])
        if grad:
            dr.enable_grad(c, opacity)
        s = C.SurfelScene(C.SurfelCloud(c, dr_ad.Array3f([1.0, 1.0], 0, 0), dr_ad.Array3f([0.0, 0.0], 1, 0),
                                        opacity))
        s.build()
        return s.intersect(rays(C.RayAD, dr_ad, [[0.3, 0, 0], [9, 9, 0]], [[0, 0, 1]] * 2)), c, opacity

    h, c, opacity = run(0.0, 2.0, 0.8, grad=True)
    dr.backward(dr.sum(h.t) + dr.sum(h.alpha))
    step = 1e-3
    f = lambda cx, cz, op: sum(vals(run(cx, cz, op)[0].t)[:1]) + vals(run(cx, cz, op)[0].alpha)[0]  # noqa: E731
    assert vals(dr.grad(c.z))[0] == pytest.approx((f(0, 2 + step, 0.8) - f(0, 2 - step, 0.8)) / (2 * step),
                                                  rel=2e-3)
    assert vals(dr.grad(c.x))[0] == pytest.approx((f(step, 2, 0.8) - f(-step, 2, 0.8)) / (2 * step), rel=2e-3)
    assert vals(dr.grad(opacity))[0] == pytest.approx(0.955997, abs=1e-5)
    assert vals(dr.grad(c.z))[1] == 0 and vals(dr.grad(opacity))[1] == 0


# --------------------------------------------------------------------------
# continued segments


@pytest.mark.parametrize("mode, gap", [(1, 0.0004), (0, 0.01), (2, 0.0004), (1, 0.0)])
def test_continued_segments_composite_every_surfel_once(C, dr_jit, mode, gap):
    # Seven surfels along the ray (gap 0: all coplanar, ordered by id only),
    # two slots per segment and eight segments: everything is composited once,
    # in (distance, id) order, like the reference.
    m = 7
    z = 2.0 + gap * np.arange(m)
    c = np.stack([np.zeros(m), np.zeros(m), z], 1)
    value = np.arange(1, m + 1, dtype=float)
    opacity = np.linspace(0.2, 0.5, m)
    opts = options(C, primitive_mode=mode, max_candidate_hits=2, continue_after_full_buffer=True,
                   max_trace_segments=8, transmittance_min=0.0, collect_candidate_stats=True)
    s = C.SurfelScene(cloud(C, dr_jit, c, [[1, 0, 0]] * m, [[0, 1, 0]] * m, opacity, value), opts)
    s.build()
    ray = rays(C.Ray, dr_jit, [[0.01, 0.02, 0], [0.2, -0.1, 0]], [[0, 0, 1]] * 2)
    got = s.composite_alpha(ray)
    ref = s.composite_alpha_reference(ray)
    assert np.allclose(result(got), result(ref), rtol=1e-5, atol=1e-6)
    assert vals(got.candidate_count) == [m, m]
    assert list(got.candidate_buffer_full.numpy()) == [True, True]
    # Segments run out: four of two slots composite eight at most; three segments six.
    opts.max_trace_segments = 3
    s = C.SurfelScene(cloud(C, dr_jit, c, [[1, 0, 0]] * m, [[0, 1, 0]] * m, opacity, value), opts)
    s.build()
    assert vals(s.composite_alpha(ray).candidate_count) == [6, 6]


# --------------------------------------------------------------------------
# pipeline creation, audit


AUDIT_CHILD = """
import json, drjit as dr, zarn, importlib
from zarn import _C as C, _target
mod = importlib.import_module(_target.ARRAY_MODULE)

def audit():
    a = C.native_launch_audit()
    return {g: {k: v for k, v in e.items() if v and not isinstance(v, list)} for g, e in a.items()
            if isinstance(e, dict) and any(v for v in e.values() if not isinstance(v, list))}

cl = C.SurfelCloud(mod.Array3f([0], [0], [2]), mod.Array3f([1], 0, 0), mod.Array3f([0], 1, 0), mod.Float([0.5]))
s = C.SurfelScene(cl)
s.build()
ray = C.Ray(mod.Array3f([0, 0.1], 0, 0), mod.Array3f(0, 0, 1))
dr.eval(ray.o, ray.d)
out = []
C.native_launch_audit_clear()
dr.eval(s.composite_alpha(ray).alpha)
out.append(audit())
C.native_launch_audit_clear()
dr.eval(s.intersect(ray).t)
dr.eval(s.composite_alpha(ray).alpha)
out.append(audit())
s.build()  # a rebuild makes the pipeline again at the next query
C.native_launch_audit_clear()
dr.eval(s.intersect(ray).t)
out.append(audit())
print(json.dumps(out))
"""


@pytest.mark.parametrize("timing", [None, "1"])
def test_audit_of_pipeline_creation_and_launches(timing):
    # Creation counts its four record copies in the caller's group; each
    # launch one parameter copy and one launch, never timed.
    import json
    import os
    import subprocess
    import sys
    env = {k: v for k, v in os.environ.items() if k != "ZARN_NATIVE_LAUNCH_AUDIT_TIMING"}
    if timing:
        env["ZARN_NATIVE_LAUNCH_AUDIT_TIMING"] = timing
    proc = subprocess.run([sys.executable, "-c", AUDIT_CHILD], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    first, second, rebuilt = json.loads(proc.stdout)
    launch = {"jit_memcpy_async": 1, "optix_launch": 1}
    assert first == {"unknown": {"jit_memcpy": 4}, "surfel_trace": launch}
    assert second == {"surfel_trace": {"jit_memcpy_async": 2, "optix_launch": 2}}
    assert rebuilt == first


def test_failed_pipeline_creation_leaks_nothing(C, hooks, dr_jit):
    if not hasattr(hooks, "standin_live_objects"):
        pytest.skip("the OptiX stand-in of the cpu target")
    ray = C.Ray(dr_jit.Array3f(0, 0, 0), dr_jit.Array3f(0, 0, 1))

    def scene():
        s = C.SurfelScene(cloud(C, dr_jit, [[0, 0, 2]], [[1, 0, 0]], [[0, 1, 0]], [0.5], [3]))
        s.build()
        return s

    import gc
    gc.collect()
    before = hooks.standin_live_objects()
    clean = scene()
    assert vals(clean.composite_alpha(ray).intensity) == pytest.approx([1.5])
    one_scene = [a - b for a, b in zip(hooks.standin_live_objects(), before)]
    assert one_scene == [1, 5, 1]

    s = scene()
    hooks.standin_fail_next_pipeline_create(7001)
    with pytest.raises(RuntimeError) as e:
        s.composite_alpha(ray)
    assert str(e.value) == "OptiX error in optixPipelineCreate(surfel trace)"
    assert not hooks.surfel_trace_pipeline_ready(s)
    assert [a - b for a, b in zip(hooks.standin_live_objects(), before)] == one_scene
    assert vals(s.composite_alpha(ray).intensity) == pytest.approx([1.5])
    assert hooks.surfel_trace_pipeline_ready(s)
    assert [a - b for a, b in zip(hooks.standin_live_objects(), before)] == [2 * x for x in one_scene]
    del s, clean
    gc.collect()
    assert hooks.standin_live_objects() == before
