"""Surfel hit evaluation and the reference compositor.

Numbers are checked against closed forms, against a NumPy brute force written
from the surfel model (plane hit, tangent-frame coordinates, Gaussian weight,
front-to-back compositing) and against finite differences.
"""

import math

import drjit as dr
import numpy as np
import pytest

from helpers import vec3, with_fields
from references import surfel_composite

INF = math.inf


def vals(a):
    return [float(x) for x in a.numpy()] if dr.width(a) else []


def vec(v):
    return [vals(c) for c in v]


@pytest.fixture(params=["jit", "ad"])
def flav(request, C, hooks, dr_jit, dr_ad):
    """(array module, Ray class, hook suffix)."""
    if request.param == "jit":
        return dr_jit, C.Ray, ""
    return dr_ad, C.RayAD, "_ad"


def options(C, **kw):
    return with_fields(C.SurfelTraceOptions(), **kw)


def hit(hooks, mod, Ray, suffix, o, d, c, tu, tv, opacity, value=1.0, opts=None, active=True, tmax=None, C=None):
    ray = Ray(mod.Array3f(*o), mod.Array3f(*d))
    if tmax is not None:
        ray.tmax = mod.Float(tmax)
    fn = getattr(hooks, "evaluate_surfel_hit" + suffix)
    return fn(ray, mod.Array3f(*c), mod.Array3f(*tu), mod.Array3f(*tv), mod.Float(opacity), mod.Float(value), opts,
              (mod.Bool(active)))


# --------------------------------------------------------------------------
# evaluate_surfel_hit


def test_documented_hit(C, hooks, flav):
    mod, Ray, suffix = flav
    t, p, n, uv, w, op, alpha, value, ok = hit(hooks, mod, Ray, suffix, (0.3, 0, 0), (0, 0, 1), (0, 0, 2),
                                                (1, 0, 0), (0, 1, 0), 0.8, 5.0, options(C))
    assert vals(t) == pytest.approx([2]) and np.allclose(vec(p), [[0.3], [0], [2]])
    assert vec(n) == [[0], [0], [-1]] and np.allclose(vec(uv), [[0.3], [0]], atol=1e-7)
    assert vals(w) == pytest.approx([math.exp(-0.045)]) and vals(w)[0] == pytest.approx(0.955997, abs=1e-6)
    assert vals(alpha) == pytest.approx([0.8 * math.exp(-0.045)]) and vals(alpha)[0] == pytest.approx(0.764798, abs=1e-6)
    assert vals(op) == pytest.approx([0.8]) and vals(value) == [5.0]
    assert list(ok.numpy()) == [True] and "ad" not in type(ok).__module__
    n_off = hit(hooks, mod, Ray, suffix, (0.3, 0, 0), (0, 0, 1), (0, 0, 2), (1, 0, 0), (0, 1, 0), 0.8,
                opts=options(C, face_forward=False))[2]
    assert vec(n_off) == [[0], [0], [1]]


@pytest.mark.parametrize(
    "case, kw, accepted",
    [
        ("behind-tmin", dict(c=(0, 0, 0.001)), False),
        ("just-past-tmin", dict(c=(0, 0, 0.0012)), True),
        ("at-tmax", dict(tmax=2.0), False),
        ("before-tmax", dict(tmax=2.001), True),
        ("behind-origin", dict(c=(0, 0, -2)), False),
        ("parallel-ray", dict(d=(1, 0, 0)), False),
        ("parallel-tangents", dict(tv=(2, 0, 0)), False),
        ("inactive", dict(active=False), False),
        ("far-out", dict(o=(4, 0, 0)), False),
        ("opacity-zero", dict(opacity=0.0), False),
    ],
)
def test_acceptance(C, hooks, flav, case, kw, accepted):
    mod, Ray, suffix = flav
    args = dict(o=(0, 0, 0), d=(0, 0, 1), c=(0, 0, 2), tu=(1, 0, 0), tv=(0, 1, 0), opacity=0.8)
    args.update(kw)
    r = hit(hooks, mod, Ray, suffix, args["o"], args["d"], args["c"], args["tu"], args["tv"], args["opacity"],
            opts=options(C), active=args.get("active", True), tmax=args.get("tmax"))
    assert list(r[8].numpy()) == [accepted]
    if not accepted:
        assert vals(r[6]) == [0.0]


def test_alpha_threshold_tolerance_and_cap(C, hooks, dr_jit):
    amin = 0.1
    o = options(C, alpha_min=amin, alpha_cap=0.5)
    # raw alpha = opacity at the centre; just below alpha_min within 1e-6 counts.
    ops = [amin - 5e-7, amin - 5e-6, 0.3, 0.9, 2.0]
    r = hooks.evaluate_surfel_hit(C.Ray(dr_jit.Array3f(0, 0, 0), dr_jit.Array3f(0, 0, 1)), dr_jit.Array3f(0, 0, 2),
                                  dr_jit.Array3f(1, 0, 0), dr_jit.Array3f(0, 1, 0), dr_jit.Float(ops),
                                  dr_jit.Float(1), o, dr_jit.Bool(True))
    assert list(r[8].numpy()) == [True, False, True, True, True]
    assert vals(r[6]) == pytest.approx([amin - 5e-7, 0, 0.3, 0.5, 0.5])


def test_oblique_tangents_local_coordinates(C, hooks, dr_jit):
    # Non-orthogonal, non-unit tangents: p - c = u*tu + v*tv must hold.
    tu, tv = [2.0, 0.5, 0.0], [0.3, 1.5, 0.2]
    c = [0.1, -0.2, 3.0]
    o = [0.4, 0.6, 0.0]
    r = hooks.evaluate_surfel_hit(C.Ray(dr_jit.Array3f(*o), dr_jit.Array3f(0, 0, 1)), dr_jit.Array3f(*c),
                                  dr_jit.Array3f(*tu), dr_jit.Array3f(*tv), dr_jit.Float(1), dr_jit.Float(1),
                                  options(C), dr_jit.Bool(True))
    p = np.array([v[0] for v in vec(r[1])])
    u, v = [x[0] for x in vec(r[3])]
    tu, tv, c = np.array(tu), np.array(tv), np.array(c)
    assert np.allclose(p - c, u * tu + v * tv, atol=1e-5)
    assert vals(r[4]) == pytest.approx([math.exp(-0.5 * (u * u + v * v))])
    n = np.cross(tu, tv)
    n = -n / np.linalg.norm(n)  # turned against +z
    assert np.allclose([x[0] for x in vec(r[2])], n, atol=1e-6)


def test_hit_gradients_match_finite_differences(C, hooks, dr_ad):
    opts = options(C)

    def evaluate(cx, cz, op, grad=False):
        c = dr_ad.Array3f(cx, 0, cz)
        opacity = dr_ad.Float(op)
        if grad:
            dr.enable_grad(c, opacity)
        r = hooks.evaluate_surfel_hit_ad(C.RayAD(dr_ad.Array3f(0.3, 0, 0), dr_ad.Array3f(0, 0, 1)), c,
                                         dr_ad.Array3f(1, 0, 0), dr_ad.Array3f(0, 1, 0), opacity, dr_ad.Float(1),
                                         opts, dr_ad.Bool(True))
        return r, c, opacity

    r, c, opacity = evaluate(0.0, 2.0, 0.8, grad=True)
    dr.backward(r[0])
    assert vals(dr.grad(c.z)) == pytest.approx([1.0])
    r, c, opacity = evaluate(0.0, 2.0, 0.8, grad=True)
    dr.backward(r[6])
    g_op, g_cx = vals(dr.grad(opacity))[0], vals(dr.grad(c.x))[0]
    h = 1e-3
    f = lambda cx, op: vals(evaluate(cx, 2.0, op)[0][6])[0]  # noqa: E731
    assert g_op == pytest.approx((f(0, 0.8 + h) - f(0, 0.8 - h)) / (2 * h), rel=1e-3)
    assert g_cx == pytest.approx((f(h, 0.8) - f(-h, 0.8)) / (2 * h), rel=2e-3)
    assert g_op == pytest.approx(0.955997, abs=1e-5) and g_cx == pytest.approx(0.229439, abs=1e-5)


# --------------------------------------------------------------------------
# composite_alpha_reference


def cloud(C, mod, c, tu, tv, opacity, value):
    return C.SurfelCloud(vec3(mod, c), vec3(mod, tu), vec3(mod, tv), mod.Float(opacity), mod.Float(value))


def rays(Ray, mod, o, d):
    return Ray(vec3(mod, o), vec3(mod, d))


def result(r):
    return np.stack([vals(r.intensity), vals(r.alpha), vals(r.transmittance), vals(r.depth)], axis=1)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_reference_matches_brute_force(C, flav, seed):
    mod, Ray, _ = flav
    rng = np.random.default_rng(seed)
    m, nrays = 6, 40
    c = rng.uniform(-1, 1, size=(m, 3)) * [1, 1, 0] + np.stack([np.zeros(m), np.zeros(m), rng.uniform(1, 5, m)], 1)
    tu = rng.normal(size=(m, 3)) * 0.6
    tv = rng.normal(size=(m, 3)) * 0.6
    opacity = rng.uniform(0.1, 1.0, m)
    value = rng.uniform(-1, 3, m)
    o = np.stack([rng.uniform(-1.5, 1.5, nrays), rng.uniform(-1.5, 1.5, nrays), np.zeros(nrays)], 1)
    d = np.tile([0.0, 0.0, 1.0], (nrays, 1)) + rng.normal(size=(nrays, 3)) * 0.1
    s = C.SurfelScene(cloud(C, mod, c, tu, tv, opacity, value))
    s.build()
    r = s.composite_alpha_reference(rays(Ray, mod, o, d))
    f32 = lambda a: np.asarray(a, dtype=np.float32).astype(np.float64)  # noqa: E731
    ref = surfel_composite(f32(o), f32(d), [INF] * nrays, f32(c), f32(tu), f32(tv), f32(opacity), f32(value))
    got = result(r)
    assert np.count_nonzero(ref[:, 1] > 0) > 10  # the scene is hit
    assert np.allclose(got, ref, rtol=2e-4, atol=2e-5)
    assert vals(r.candidate_count) == [0] and list(r.candidate_buffer_full.numpy()) == [False]


def test_reference_documented_case_and_masks(C, flav):
    mod, Ray, _ = flav
    s = C.SurfelScene(cloud(C, mod, [[0, 0, 1], [0, 0, 2]], [[1, 0, 0]] * 2, [[0, 1, 0]] * 2, [0.5, 0.6], [2, 4]))
    s.build()
    r = s.composite_alpha_reference(rays(Ray, mod, [[0, 0, 0], [0, 0, 0], [9, 9, 0]], [[0, 0, 1]] * 3),
                                    mod.Bool([True, False, True]))
    assert np.allclose(result(r), [[2.2, 0.8, 0.2, 1.375], [0, 0, 1, INF], [0, 0, 1, INF]])
    assert type(r.alpha) is mod.Float
    assert list(r.is_valid().numpy()) == [True, False, False]


def test_coplanar_surfels_composite_by_id(C, dr_jit):
    # Same plane, same distance: id 0 first (0.5*2 + 0.25*0.8), never id 1 first (0.5*0.8 + 0.25*2).
    s = C.SurfelScene(cloud(C, dr_jit, [[0, 0, 1], [0, 0, 1]], [[1, 0, 0]] * 2, [[0, 1, 0]] * 2, [0.5, 0.5],
                            [2.0, 0.8]))
    s.build()
    r = s.composite_alpha_reference(C.Ray(dr_jit.Array3f(0, 0, 0), dr_jit.Array3f(0, 0, 1)))
    assert vals(r.intensity) == pytest.approx([1.2])
    s = C.SurfelScene(cloud(C, dr_jit, [[0, 0, 1], [0, 0, 1]], [[1, 0, 0]] * 2, [[0, 1, 0]] * 2, [0.5, 0.5],
                            [0.8, 2.0]))
    s.build()
    r = s.composite_alpha_reference(C.Ray(dr_jit.Array3f(0, 0, 0), dr_jit.Array3f(0, 0, 1)))
    assert vals(r.intensity) == pytest.approx([0.9])


def test_reference_gradients_match_finite_differences(C, dr_ad):
    base_c = np.array([[0.1, 0.0, 1.0], [-0.2, 0.1, 2.0], [0.0, -0.1, 3.0]])
    base_op = np.array([0.5, 0.7, 0.4])
    val = [2.0, -1.0, 3.0]
    o = [[0.05, 0.02, 0.0], [0.3, -0.1, 0.0]]

    def run(cz, op, grad=False):
        c = dr_ad.Array3f(dr_ad.Float(base_c[:, 0]), dr_ad.Float(base_c[:, 1]), dr_ad.Float(cz))
        opacity = dr_ad.Float(op)
        if grad:
            dr.enable_grad(c.z, opacity)
        cl = C.SurfelCloud(c, dr_ad.Array3f([1.0] * 3, 0, 0), dr_ad.Array3f([0.0] * 3, 1, 0), opacity,
                           dr_ad.Float(val))
        s = C.SurfelScene(cl)
        s.build()
        r = s.composite_alpha_reference(rays(C.RayAD, dr_ad, o, [[0, 0, 1]] * 2))
        loss = dr.sum(r.intensity + 0.5 * r.depth + 2 * r.alpha)
        return loss, c, opacity

    loss, c, opacity = run(base_c[:, 2], base_op, grad=True)
    dr.backward(loss)
    g_cz, g_op = vals(dr.grad(c.z)), vals(dr.grad(opacity))
    h = 1e-3
    for k in range(3):
        dz = np.zeros(3)
        dz[k] = h
        fd = (vals(run(base_c[:, 2] + dz, base_op)[0])[0] - vals(run(base_c[:, 2] - dz, base_op)[0])[0]) / (2 * h)
        assert g_cz[k] == pytest.approx(fd, rel=5e-3, abs=1e-4)
        fd = (vals(run(base_c[:, 2], base_op + dz)[0])[0] - vals(run(base_c[:, 2], base_op - dz)[0])[0]) / (2 * h)
        assert g_op[k] == pytest.approx(fd, rel=5e-3, abs=1e-4)


def test_reference_needs_a_built_scene_and_a_matching_ray(C, dr_jit, dr_ad):
    s = C.SurfelScene(cloud(C, dr_jit, [[0, 0, 1]], [[1, 0, 0]], [[0, 1, 0]], [0.5], [1]))
    with pytest.raises(RuntimeError) as e:
        s.composite_alpha_reference(C.Ray())
    assert str(e.value) == "SurfelScene::composite_alpha_reference(): scene is not built."
    s.build()
    assert type(s.composite_alpha_reference(C.RayAD())) is C.SurfelCompositeAD
    assert type(s.composite_alpha_reference(C.Ray(), dr_ad.Bool(True))) is C.SurfelComposite
    for bad in ((None,), (C.Ray(), None), ("ray",), (C.Ray(), "mask")):
        with pytest.raises(TypeError):
            s.composite_alpha_reference(*bad)
    with pytest.raises(TypeError):
        s.composite_alpha_reference(C.Ray(), mask=True)


def test_update_appearance_reaches_the_reference(C, dr_jit):
    s = C.SurfelScene(cloud(C, dr_jit, [[0, 0, 1]], [[1, 0, 0]], [[0, 1, 0]], [0.5], [1]))
    s.build()
    s.update_appearance(C.SurfelAppearance.features(dr_jit.Float([0.25]), dr_jit.Float([8, 3]), 2))
    r = s.composite_alpha_reference(C.Ray(dr_jit.Array3f(0, 0, 0), dr_jit.Array3f(0, 0, 1)))
    assert vals(r.alpha) == pytest.approx([0.25]) and vals(r.intensity) == pytest.approx([2.0])


# --------------------------------------------------------------------------
# Legacy intersection (single_launch off), shadow test, visibility


def legacy(C, **kw):
    return options(C, single_launch=False, **kw)


def one_surfel(C, mod, centre, opacity=0.8, opts=None, tu=(1, 0, 0), tv=(0, 1, 0)):
    cl = C.SurfelCloud(mod.Array3f(*[[x] for x in centre]), mod.Array3f(*[[x] for x in tu]),
                       mod.Array3f(*[[x] for x in tv]), mod.Float([opacity]))
    s = C.SurfelScene(cl, opts if opts is not None else legacy(C))
    s.build()
    return s


def test_legacy_intersect_documented_case(C, flav):
    mod, Ray, _ = flav
    s = one_surfel(C, mod, (0, 0, 2))
    h = s.intersect(rays(Ray, mod, [[0.3, 0, 0], [5, 0, 0]], [[0, 0, 1]] * 2))
    assert type(h) is (C.SurfelIntersectionAD if Ray is C.RayAD else C.SurfelIntersection)
    assert vals(h.t) == pytest.approx([2, INF]) and vec(h.n) == [[0, 0], [0, 0], [-1, 0]]
    assert np.allclose(vec(h.local_uv), [[0.3, 0], [0, 0]], atol=1e-6)
    assert vals(h.gaussian_weight) == pytest.approx([0.955997, 0], abs=1e-6)
    assert vals(h.alpha) == pytest.approx([0.764798, 0], abs=1e-6)
    assert vals(h.opacity) == pytest.approx([0.8, 0]) and vals(h.value) == [1, 0]
    assert vals(h.surfel_id) == [0, -1] and vals(h.triangle_id)[1] == -1 and 0 <= vals(h.triangle_id)[0] < 20
    assert list(h.is_valid().numpy()) == [True, False]
    s = one_surfel(C, mod, (0, 0, 2), opts=legacy(C, face_forward=False))
    assert vec(s.intersect(Ray(mod.Array3f(0.3, 0, 0), mod.Array3f(0, 0, 1))).n) == [[0], [0], [1]]


def test_legacy_intersect_gradients(C, dr_ad):
    def run(cx, cz, op, grad=False):
        c = dr_ad.Array3f([cx, 0.0], 0, [cz, 0.0])
        opacity = dr_ad.Float([op, 1.0])
        if grad:
            dr.enable_grad(c, opacity)
        cl = C.SurfelCloud(c, dr_ad.Array3f([1.0, 1.0], 0, 0), dr_ad.Array3f([0.0, 0.0], 1, 0), opacity)
        s = C.SurfelScene(cl, legacy(C))
        s.build()
        # lane 0 hits surfel 0; lane 1 misses everything
        return s.intersect(rays(C.RayAD, dr_ad, [[0.3, 0, 0], [9, 9, 0]], [[0, 0, 1]] * 2)), c, opacity

    h, c, opacity = run(0.0, 2.0, 0.8, grad=True)
    dr.backward(dr.sum(h.t))
    assert vals(dr.grad(c.z)) == pytest.approx([1, 0])
    h, c, opacity = run(0.0, 2.0, 0.8, grad=True)
    dr.backward(dr.sum(h.alpha))
    g_op, g_cx = vals(dr.grad(opacity)), vals(dr.grad(c.x))
    step = 1e-3
    f = lambda cx, op: vals(run(cx, 2.0, op)[0].alpha)[0]  # noqa: E731
    assert g_op[0] == pytest.approx((f(0, 0.8 + step) - f(0, 0.8 - step)) / (2 * step), rel=1e-3)
    assert g_cx[0] == pytest.approx((f(step, 0.8) - f(-step, 0.8)) / (2 * step), rel=2e-3)
    assert g_op[0] == pytest.approx(0.955997, abs=1e-5) and g_cx[0] == pytest.approx(0.229439, abs=1e-5)
    assert g_op[1] == 0 and g_cx[1] == 0


def test_legacy_proxy_triangles_and_cutoff(C, dr_jit):
    two = lambda opts: C.SurfelCloud(dr_jit.Array3f([0, 10], 0, 0), dr_jit.Array3f([1, 1], 0, 0),  # noqa: E731
                                     dr_jit.Array3f([0, 0], 1, 0))
    s = C.SurfelScene(two(None), legacy(C))
    s.build()
    h = s.intersect(rays(C.Ray, dr_jit, [[0.3, 0, 10], [10.3, 0, 10]], [[0, 0, -1]] * 2))
    assert vals(h.t) == pytest.approx([10, 10]) and vals(h.triangle_id) == [15, 35] and vals(h.surfel_id) == [0, 1]
    s = C.SurfelScene(two(None), legacy(C, primitive_mode=C.SurfelPrimitiveMode.QuadTriangles))
    s.build()
    h = s.intersect(rays(C.Ray, dr_jit, [[10.5, -0.3, 10], [9.5, 0.3, 10]], [[0, 0, -1]] * 2))
    assert sorted(vals(h.triangle_id)) == [2, 3] and vals(h.surfel_id) == [1, 1]
    for mode, per in ((0, 20), (1, 2), (2, 1)):
        s = C.SurfelScene(two(None), legacy(C, primitive_mode=mode))
        s.build()
        assert s.triangle_count == 2 * per
    s = C.SurfelScene(two(None), legacy(C, cutoff=2.0))
    s.build()
    h = s.intersect(rays(C.Ray, dr_jit, [[1.99, 0, 5], [0, 2.6, 5], [0, 2.6, 5]], [[0, 0, -1]] * 3))
    assert vals(h.surfel_id) == [0, -1, -1]
    s = C.SurfelScene(two(None), legacy(C))  # without the cutoff, 2.6 is accepted
    s.build()
    assert vals(s.intersect(C.Ray(dr_jit.Array3f(0, 2.6, 5), dr_jit.Array3f(0, 0, -1))).surfel_id) == [0]


@pytest.mark.parametrize("hits, found", [(1, -1), (2, 1)])
def test_legacy_stops_after_max_candidate_hits(C, dr_jit, hits, found):
    # Surfel 0 (in front) never accepts (opacity below alpha_min), but its
    # flat proxy is hit first; surfel 1 behind it accepts.
    cl = C.SurfelCloud(dr_jit.Array3f([0, 0], 0, [1, 2]), dr_jit.Array3f([1, 1], 0, 0),
                       dr_jit.Array3f([0, 0], 1, 0), dr_jit.Float([0.001, 1.0]))
    s = C.SurfelScene(cl, legacy(C, max_candidate_hits=hits, primitive_mode=1))
    s.build()
    h = s.intersect(C.Ray(dr_jit.Array3f(0, 0, 0), dr_jit.Array3f(0, 0, 1)))
    assert vals(h.surfel_id) == [found]
    assert vals(h.t) == ([2] if found >= 0 else [INF])


def test_shadow_test_and_masks(C, flav):
    mod, Ray, _ = flav
    s = one_surfel(C, mod, (0, 0, 2))
    r = rays(Ray, mod, [[0, 0, 0], [0, 0, 0], [4, 0, 0], [0, 0, 3]], [[0, 0, 1]] * 4)
    m = s.shadow_test(r)
    assert type(m) is mod.Bool and list(m.numpy()) == [True, True, False, False]
    assert list(s.shadow_test(r, mod.Bool([True, False, True, True])).numpy()) == [True, False, False, False]
    assert list(s.shadow_test(r, False).numpy()) == [False] * 4
    r.tmax = mod.Float([2.5, 2.0, 9, 9])
    assert list(s.shadow_test(r).numpy()) == [True, False, False, False]


@pytest.mark.parametrize(
    "start, end, expected",
    [
        ((0, 0, 0), (0, 0, 4), False),
        ((0, 0, 0), (0, 0, 1.9), True),
        ((0, 0, 2), (0, 0, 2), False),          # zero length
        ((0, 0, 1), (0, 0, 1.002), False),      # too short
        ((0, 0, 1), (0, 0, 1.0021), True),
        ((0, 0, 1.9985), (0, 0, 4), True),      # plane within 0.002 of start
        ((0, 0, 0), (0, 0, 2.0005), True),      # plane within 0.001 of end
        ((0, 0, 1.99), (0, 0, 4), False),
        ((0, 0, 0), (0, 0, 2.003), False),
        ((4, 0, 0), (4, 0, 4), True),           # beside the surfel's proxy
    ],
)
def test_visible(C, flav, start, end, expected):
    mod, _, _ = flav
    s = one_surfel(C, mod, (0, 0, 2))
    m = s.visible(mod.Array3f(*start), mod.Array3f(*end), mod.Bool(True))
    assert type(m) is mod.Bool and list(m.numpy()) == [expected]


def test_visible_broadcasts_and_routes(C, dr_jit, dr_ad):
    s = one_surfel(C, dr_jit, (0, 0, 2))
    m = s.visible(dr_jit.Array3f(0, 0, 0), dr_jit.Array3f([0, 9, 0], 0, [4, 4, 1]))
    assert type(m) is dr_jit.Bool and list(m.numpy()) == [False, True, True]
    # AD points without a mask go to the JIT overload; with an AD mask to the AD one.
    assert type(s.visible(dr_ad.Array3f(0, 0, 0), dr_ad.Array3f(0, 0, 4))) is dr_jit.Bool
    assert type(s.visible(dr_ad.Array3f(0, 0, 0), dr_ad.Array3f(0, 0, 4), dr_ad.Bool(True))) is dr_ad.Bool
    assert list(s.visible(dr_jit.Array3f(0, 0, 0), dr_jit.Array3f(0, 0, 1), False).numpy()) == [False]
    with pytest.raises(TypeError):
        s.visible([0, 0, 0], "end")
    with pytest.raises(TypeError):
        s.visible(dr_jit.Array3f(0, 0, 0), dr_jit.Array3f(0, 0, 1), None)


def test_ray_queries_need_a_built_scene(C, dr_jit):
    cl = C.SurfelCloud(dr_jit.Array3f([0], 0, [2]), dr_jit.Array3f([1], 0, 0), dr_jit.Array3f([0], 1, 0))
    s = C.SurfelScene(cl, legacy(C))
    for call in (lambda: s.intersect(C.Ray()), lambda: s.shadow_test(C.RayAD()),
                 lambda: s.visible(dr_jit.Array3f(0, 0, 0), dr_jit.Array3f(0, 0, 1))):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "SurfelScene::intersect(): scene is not built."
    with pytest.raises(TypeError):
        s.intersect(dr_jit.Array3f(0, 0, 0))


def test_pending_trace_keeps_its_acceleration_structure(C, dr_jit):
    def geometry(x):
        return C.SurfelGeometry(dr_jit.Array3f([x] * 4, 0, [2.0] * 4), dr_jit.Array3f([1.0] * 4, 0, 0),
                                dr_jit.Array3f([0.0] * 4, 1, 0))

    ray = C.Ray(dr_jit.Array3f(0.3, 0, 0), dr_jit.Array3f(0, 0, 1))
    s = C.SurfelScene(geometry(0.0), legacy(C))
    s.build()
    h = s.intersect(ray)
    s.update_geometry(geometry(50.0))  # the new structure lies off the ray
    after = s.intersect(ray)
    dr.eval(h.t, after.t)
    assert vals(h.t) == pytest.approx([2]) and vals(after.t) == [INF]

    s = C.SurfelScene(geometry(0.0), legacy(C))
    s.build()
    h = s.intersect(ray)
    del s
    import gc
    gc.collect()
    other = C.SurfelScene(geometry(50.0), legacy(C))  # may reuse the freed memory
    other.build()
    assert vals(h.t) == pytest.approx([2])


def test_huge_candidate_count_ends_when_the_rays_are_done(C, dr_jit):
    s = one_surfel(C, dr_jit, (0, 0, 2), opts=legacy(C, max_candidate_hits=2**31 - 1))
    h = s.intersect(rays(C.Ray, dr_jit, [[0.3, 0, 0], [9, 0, 0], [0, 0, 3]], [[0, 0, 1]] * 3))
    assert vals(h.surfel_id) == [0, -1, -1] and vals(h.t) == pytest.approx([2, INF, INF])


def test_empty_ray_batches(C, dr_jit, dr_ad):
    s = one_surfel(C, dr_jit, (0, 0, 2))
    assert dr.width(s.intersect(C.Ray(dr_jit.Array3f(), dr_jit.Array3f())).t) == 0
    assert dr.width(s.composite_alpha_reference(C.RayAD(dr_ad.Array3f(), dr_ad.Array3f())).alpha) == 0
    assert dr.width(s.visible(dr_jit.Array3f(), dr_jit.Array3f())) == 0
    with pytest.raises(RuntimeError):  # Dr.Jit's own message for incompatible widths
        dr.eval(s.intersect(C.Ray(dr_jit.Array3f([1, 2, 3], 0, 0), dr_jit.Array3f([0, 0], 0, 1))).t)


def test_optix_switch_does_not_stop_surfel_scenes(C, dr_jit, monkeypatch):
    monkeypatch.setenv("ZARN_DISABLE_OPTIX", "1")
    assert C.optix_available() is False
    s = one_surfel(C, dr_jit, (0, 0, 2))
    assert vals(s.intersect(C.Ray(dr_jit.Array3f(0.3, 0, 0), dr_jit.Array3f(0, 0, 1))).t) == pytest.approx([2])
