"""Scene.nearest_edge (points and rays) and Scene.nearest_edges on the
software edge BVH: answers against NumPy brute force in double precision,
sentinel lanes, messages and their order, ties, the AD recomputation against
central finite differences, and the Python overload routing."""
import os
import subprocess
import sys
import textwrap

import drjit as dr
import numpy as np
import pytest

from helpers import idx3, make_ray, np3, npv, vec3

INF = float("inf")
NAN = float("nan")
UNIT_V = np.array([(0, 0, 0), (1, 0, 0), (0, 1, 0)], np.float64)
UNIT_F = np.array([(0, 1, 2)], np.int64)
MAX_LANES = 33554431


# ---------------------------------------------------------------- helpers

def build_scene(C, dr_jit, meshes, edge="drjit", dynamic=False, edges=True):
    s = C.Scene(edge, "none")
    for v, f in meshes:
        mesh = C.Mesh(vec3(dr_jit, v), idx3(dr_jit, f))
        mesh.edges_enabled = edges
        s.add_mesh(mesh, dynamic)
    s.build()
    return s


def scene_edges(s):
    info = s.edge_info()
    return np3(info.start), np3(info.edge)


def point_d2(p, s, e):
    """(Q, E) squared distances from points to segments s + [0, 1] e."""
    w = p[:, None, :] - s[None]
    L = (e * e).sum(-1)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(L > 0, np.clip((w * e[None]).sum(-1) / L, 0, 1), 0)
    c = s[None] + t[..., None] * e[None]
    return ((p[:, None, :] - c) ** 2).sum(-1)


def line_d2(o, D, s, e, halfline):
    """(Q, E) squared closest approach of segments o + [0, 1] D (or half-lines
    o + [0, inf) D) and edges: the minimum over the boundary of the parameter
    domain and the interior stationary point."""
    o, D = o[:, None, :], D[:, None, :]
    s, e = s[None], e[None]

    def dist(u, v):
        return ((o + u[..., None] * D - s - v[..., None] * e) ** 2).sum(-1)

    def proj(x, base, dirv, upper):
        L = (dirv * dirv).sum(-1)
        with np.errstate(divide="ignore", invalid="ignore"):
            t = np.clip(((x - base) * dirv).sum(-1) / L, 0, upper)
        return np.where(L > 0, t, 0)

    zero = np.zeros(np.broadcast_shapes(o.shape, s.shape)[:2])
    up = INF if halfline else 1.0
    cands = [dist(zero, proj(o, s, e, 1)),
             dist(proj(s, o, D, up), zero),
             dist(proj(s + e, o, D, up), zero + 1)]
    if not halfline:
        cands.append(dist(zero + 1, proj(o + D, s, e, 1)))
    w = o - s
    a, b, c = (D * D).sum(-1), (D * e).sum(-1), (e * e).sum(-1)
    dd, ee = (D * w).sum(-1), (e * w).sum(-1)
    den = a * c - b * b
    with np.errstate(divide="ignore", invalid="ignore"):
        u, v = (b * ee - c * dd) / den, (a * ee - b * dd) / den
    inside = (np.abs(den) > 1e-12 * a * c) & (u >= 0) & (u <= up) & (v >= 0) & (v <= 1)
    cands.append(np.where(inside, dist(np.where(inside, u, 0), np.where(inside, v, 0)), INF))
    return np.min(cands, axis=0)


def random_meshes(rng, count=3, tris=25):
    out = []
    for _ in range(count):
        v = rng.random((tris + 2, 3)) * 2 - 0.5
        f = np.stack([np.arange(tris), np.arange(1, tris + 1), np.arange(2, tris + 2)], 1)
        out.append((v, f))
    return out


def unique_best(d2, tol=1e-4):
    """Lanes whose nearest edge beats the runner-up clearly, and that edge."""
    order = np.sort(d2, axis=1)
    best = np.argmin(d2, axis=1)
    clear = order[:, 1] - order[:, 0] > tol if d2.shape[1] > 1 else np.ones(len(d2), bool)
    return clear, best


# ---------------------------------------------------------------- unit triangle

@pytest.mark.parametrize("ad", [False, True])
@pytest.mark.parametrize("edge", ["drjit", "optix_drjit"])
def test_unit_triangle(C, dr_jit, dr_ad, edge, ad):
    mod = dr_ad if ad else dr_jit
    s = build_scene(C, dr_jit, [(UNIT_V, UNIT_F)], edge)
    r = s.nearest_edge(vec3(mod, [(0.5, -1, 0)]))
    assert type(r).__name__ == ("NearestPointEdgeAD" if ad else "NearestPointEdge")
    assert np.allclose(npv(r.distance), 1) and np.allclose(npv(r.edge_t), 0.5)
    assert np.allclose(np3(r.edge_point), [(0.5, 0, 0)]) and np.allclose(np3(r.point), [(0.5, -1, 0)])
    assert list(r.is_boundary) == [True] and list(r.is_valid()) == [True]
    assert list(r.shape_id) == [0] and int(r.edge_id[0]) == int(r.global_edge_id[0]) >= 0

    if edge != "drjit":
        return
    for d, t in [((0, 0, -1), 1.0), ((0, 0, -2), 0.5)]:
        r = s.nearest_edge(make_ray(C, mod, [(0.5, -1, 1)], [d], ad=ad))
        assert type(r).__name__ == ("NearestRayEdgeAD" if ad else "NearestRayEdge")
        assert np.allclose(npv(r.distance), 1) and np.allclose(npv(r.ray_t), t)
        assert np.allclose(np3(r.point), [(0.5, -1, 0)]) and np.allclose(np3(r.edge_point), [(0.5, 0, 0)])
    r = s.nearest_edge(make_ray(C, mod, [(0.5, -1, 1)], [(0, 0, -1)], tmax=[0.5], ad=ad))
    assert np.allclose(npv(r.distance), np.sqrt(1.25)) and np.allclose(npv(r.ray_t), 0.5)
    assert np.allclose(np3(r.point), [(0.5, -1, 0.5)])


@pytest.mark.parametrize("ad", [False, True])
def test_one_lane_members_broadcast_and_other_widths_refused(C, dr_jit, dr_ad, ad):
    """Points along y = -1 at three x: a one-lane y and z answer as full-width
    ones would; so does a one-lane ray origin with three directions."""
    mod = dr_ad if ad else dr_jit
    s = build_scene(C, dr_jit, [(UNIT_V, UNIT_F)])
    xs = [0.25, 0.5, 0.75]
    p = mod.Array3f(mod.Float(xs), mod.Float(-1.0), mod.Float(0.0))
    assert np.allclose(npv(s.nearest_edges(p, 2).distances).reshape(3, 2)[:, 0], 1)
    r = s.nearest_edge(p)
    assert np.allclose(npv(r.distance), 1)
    assert np.allclose(np3(r.edge_point), [(x, 0, 0) for x in xs])
    ray = C.RayAD if ad else C.Ray
    o = mod.Array3f(mod.Float(0.5), mod.Float(-1.0), mod.Float(1.0))
    d = mod.Array3f(mod.Float([0, 0, 0]), mod.Float([0, 0, 0]), mod.Float([-1, -2, -4]))
    r = s.nearest_edge(ray(o, d))
    assert np.allclose(npv(r.distance), 1) and np.allclose(npv(r.ray_t), [1, 0.5, 0.25])

    bad = mod.Array3f(mod.Float(xs), mod.Float([-1.0, -1.0]), mod.Float(0.0))
    with pytest.raises(RuntimeError, match=r"^Scene::nearest_edge\(point\): point components and active must have "
                                           r"one lane or one lane per query\.$"):
        s.nearest_edge(bad)
    with pytest.raises(RuntimeError, match=r"^Scene::nearest_edges\(point\): point components and active"):
        s.nearest_edges(p, 2, dr_jit.Bool([True, False]))
    with pytest.raises(RuntimeError, match=r"^Scene::nearest_edge\(ray\): ray components, tmax and active"):
        s.nearest_edge(ray(mod.Array3f(mod.Float([0.5, 0.5]), -1.0, 1.0), d))


# ---------------------------------------------------------------- brute force

@pytest.fixture(scope="module")
def random_case():
    rng = np.random.default_rng(7)
    meshes = random_meshes(rng)
    edge_count = sum(3 * len(f) for _, f in meshes)  # upper bound; the real count comes from the scene
    return meshes, rng, edge_count


def masked_scene(C, dr_jit, meshes, edge, seed=1):
    s = build_scene(C, dr_jit, meshes, edge)
    n = len(s.edge_mask())
    mask = np.random.default_rng(seed).random(n) > 0.3
    s.set_edge_mask(dr_jit.Bool(mask))
    s.sync()
    return s, mask


@pytest.mark.parametrize("edge", ["drjit", "optix_drjit"])
def test_points_and_topk_match_brute_force(C, dr_jit, dr_ad, random_case, edge):
    meshes, _, _ = random_case
    s, mask = masked_scene(C, dr_jit, meshes, edge)
    start, vec = scene_edges(s)
    rng = np.random.default_rng(11)
    P = rng.random((300, 3)) * 2.5 - 0.75
    d2 = point_d2(P, start, vec)
    d2[:, ~mask] = INF
    ref = np.sqrt(d2.min(1))

    r = s.nearest_edge(vec3(dr_jit, P))
    assert np.allclose(npv(r.distance), ref, atol=1e-5)
    gid = np.array(r.global_edge_id)
    assert mask[gid].all()
    clear, best = unique_best(d2)
    assert (gid[clear] == best[clear]).all()
    # Fields are consistent with the chosen edge.
    ep = start[gid] + npv(r.edge_t)[:, None] * vec[gid]
    assert np.allclose(np3(r.edge_point), ep, atol=1e-5)
    info = s.edge_info()
    assert (np.array(r.shape_id) == np.array(info.shape_id)[gid]).all()
    assert (np.array(r.edge_id) == np.array(info.local_edge_id)[gid]).all()
    assert (np.array(r.is_boundary) == np.array(info.is_boundary)[gid]).all()

    for k in (1, 5, 16):
        t = s.nearest_edges(vec3(dr_jit, P), k)
        assert t.query_count == len(P) and t.k == k
        dist = npv(t.distances).reshape(-1, k)
        ref_k = np.sqrt(np.sort(d2, axis=1)[:, :k])
        assert np.allclose(dist, ref_k, atol=1e-5)
        ids = np.array(t.global_edge_ids).reshape(-1, k)
        assert np.array(t.is_valid).all() and mask[ids].all()
        assert (ids[:, 0][clear] == best[clear]).all()
        assert all(len(set(row)) == k for row in ids)
        pts = np3(t.points).reshape(-1, k, 3)
        assert np.allclose(pts, P[:, None, :], atol=1e-6)


def test_topk_with_fewer_edges_than_k(C, dr_jit):
    s = build_scene(C, dr_jit, [(UNIT_V, UNIT_F)])
    t = s.nearest_edges(vec3(dr_jit, [(0.5, -1, 0), (2, 2, 2)]), 5)
    valid = np.array(t.is_valid).reshape(2, 5)
    assert (valid == [[1, 1, 1, 0, 0]] * 2).all()
    ids = np.array(t.global_edge_ids).reshape(2, 5)
    assert (ids[:, 3:] == -1).all() and np.isinf(npv(t.distances).reshape(2, 5)[:, 3:]).all()
    assert np.allclose(np3(t.edge_points).reshape(2, 5, 3)[:, 3:], 0)
    d = npv(t.distances).reshape(2, 5)[:, :3]
    assert (np.diff(d, axis=1) >= 0).all()


@pytest.mark.parametrize("ad", [False, True])
def test_rays_match_brute_force(C, dr_jit, dr_ad, random_case, ad):
    meshes, _, _ = random_case
    s, mask = masked_scene(C, dr_jit, meshes, "drjit", seed=2)
    start, vec = scene_edges(s)
    rng = np.random.default_rng(5)
    n = 240
    O = rng.random((n, 3)) * 3 - 1
    D = rng.normal(size=(n, 3))
    tmax = rng.random(n) * 2 + 0.05
    kinds = np.arange(n) % 4  # finite, +inf, -inf, NaN
    tmax = np.where(kinds == 1, INF, np.where(kinds == 2, -INF, np.where(kinds == 3, NAN, tmax)))
    mod = dr_ad if ad else dr_jit
    r = s.nearest_edge(make_ray(C, mod, O, D, tmax, ad=ad))

    bounded = kinds == 0
    seg = line_d2(O, D * np.where(bounded, tmax, 1)[:, None], start, vec, False)
    half = line_d2(O, D, start, vec, True)
    d2 = np.where(bounded[:, None], seg, half)
    d2[:, ~mask] = INF
    assert np.allclose(npv(r.distance), np.sqrt(d2.min(1)), atol=2e-5)
    gid = np.array(r.global_edge_id)
    assert mask[gid].all()
    clear, best = unique_best(d2)
    assert (gid[clear] == best[clear]).all()
    ray_t = npv(r.ray_t)
    assert (ray_t >= 0).all() and (ray_t[bounded] <= tmax[bounded] * (1 + 1e-6)).all()
    assert np.allclose(np3(r.point), O + ray_t[:, None] * D, atol=1e-4)
    assert np.allclose(np.linalg.norm(np3(r.point) - np3(r.edge_point), axis=1), npv(r.distance), atol=1e-5)

    # A batch of only one kind gives the same answers on its lanes.
    for sel in (bounded, ~bounded):
        r2 = s.nearest_edge(make_ray(C, mod, O[sel], D[sel], tmax[sel], ad=ad))
        assert (np.array(r2.global_edge_id) == gid[sel]).all()


def test_refits_and_mask_changes_are_seen(C, dr_jit, dr_ad):
    s = build_scene(C, dr_jit, [(UNIT_V, UNIT_F), (UNIT_V + [0, 0, 5], UNIT_F)], dynamic=True)
    p = vec3(dr_jit, [(0.5, -1, 5)])
    r = s.nearest_edge(p)
    assert list(r.shape_id) == [1] and np.allclose(npv(r.distance), 1)
    s.update_mesh_vertices(1, vec3(dr_ad, UNIT_V + [0, 0, 50]))
    s.sync()
    r = s.nearest_edge(p)
    assert list(r.shape_id) == [0] and np.allclose(npv(r.distance), np.sqrt(26))
    ray = make_ray(C, dr_jit, [(0.5, -1, 49)], [(0, 0, 1)], tmax=[0.5])
    assert np.allclose(npv(s.nearest_edge(ray).distance), np.sqrt(1 + 0.5 ** 2))
    # Hiding every edge of mesh 0 except the far one.
    mask = np.ones(len(s.edge_mask()), bool)
    shapes = np.array(s.edge_info().shape_id)
    mask[shapes == 1] = False
    s.set_edge_mask(dr_jit.Bool(mask))
    with pytest.raises(RuntimeError, match="pending updates"):
        s.nearest_edge(p)
    s.sync()
    r = s.nearest_edge(vec3(dr_jit, [(0.5, -1, 50)]))
    assert list(r.shape_id) == [0]
    t = s.nearest_edges(vec3(dr_jit, [(0.5, -1, 50)]), 6)
    assert (np.array(t.shape_ids)[np.array(t.is_valid)] == 0).all() and np.array(t.is_valid).sum() == 3
    s.set_edge_mask(dr_jit.Bool(np.zeros(len(mask), bool)))
    s.sync()
    assert list(s.nearest_edge(p).edge_id) == [-1]
    assert not np.array(s.nearest_edges(p, 2).is_valid).any()
    assert list(s.nearest_edge(ray).edge_id) == [-1]


# ---------------------------------------------------------------- sentinels, messages

def assert_point_sentinel(r, lanes):
    assert np.isinf(npv(r.distance)[lanes]).all()
    for a in (r.point, r.edge_point):
        assert np.allclose(np3(a)[lanes], 0)
    assert np.allclose(npv(r.edge_t)[lanes], 0)
    for a in (r.shape_id, r.edge_id, r.global_edge_id):
        assert (np.array(a)[lanes] == -1).all()
    assert not np.array(r.is_boundary)[lanes].any() and not np.array(r.is_valid())[lanes].any()


def test_sentinel_lanes(C, dr_jit):
    s = build_scene(C, dr_jit, [(UNIT_V, UNIT_F)])
    P = [(0.5, -1, 0), (NAN, 0, 0), (0, INF, 0), (0.5, -1, 0)]
    r = s.nearest_edge(vec3(dr_jit, P), dr_jit.Bool([True, True, True, False]))
    assert_point_sentinel(r, [1, 2, 3])
    assert np.allclose(npv(r.distance)[0], 1)
    t = s.nearest_edges(vec3(dr_jit, P), 2, dr_jit.Bool([True, True, True, False]))
    assert (np.array(t.is_valid).reshape(4, 2) == [[1, 1], [0, 0], [0, 0], [0, 0]]).all()

    o = [(0.5, -1, 1)] * 6
    d = [(0, 0, -1), (0, 0, 0), (NAN, 0, -1), (0, 0, -1), (0, 0, -1), (0, 0, -1)]
    r = s.nearest_edge(make_ray(C, dr_jit, o, d, [INF, INF, INF, 0, -1, -INF]))
    assert_point_sentinel(r, [1, 2, 3, 4])
    assert np.allclose(npv(r.ray_t)[[1, 2, 3, 4]], 0)
    assert np.allclose(npv(r.distance)[[0, 5]], 1)  # -inf: a half-line

    empty = build_scene(C, dr_jit, [(UNIT_V, UNIT_F)], edges=False)
    assert_point_sentinel(empty.nearest_edge(vec3(dr_jit, [(0, 0, 0)])), [0])
    assert_point_sentinel(empty.nearest_edge(make_ray(C, dr_jit, [(0, 0, 0)], [(1, 0, 0)])), [0])
    t = empty.nearest_edges(vec3(dr_jit, [(0, 0, 0)] * 3), 4)
    assert t.query_count == 3 and t.k == 4 and len(t.edge_ids) == 12 and not np.array(t.is_valid).any()
    with pytest.raises(RuntimeError, match=r"k must be <= 16\.$"):
        empty.nearest_edges(vec3(dr_jit, [(0, 0, 0)]), 17)
    t = s.nearest_edges(vec3(dr_jit, np.zeros((0, 3))), 3)
    assert t.query_count == 0 and t.k == 3 and len(t.distances) == 0
    assert len(s.nearest_edge(vec3(dr_jit, np.zeros((0, 3)))).distance) == 0


def test_messages_in_order(C, dr_jit, dr_ad):
    p = vec3(dr_jit, [(0, 0, 0)])
    ray = make_ray(C, dr_jit, [(0, 0, 0)], [(1, 0, 0)])
    s = C.Scene("drjit", "none")
    s.add_mesh(C.Mesh(vec3(dr_jit, UNIT_V), idx3(dr_jit, UNIT_F)), True)
    cases = [(lambda: s.nearest_edge(p), "Scene::nearest_edge(point)"),
             (lambda: s.nearest_edge(vec3(dr_ad, [(0, 0, 0)])), "Scene::nearest_edge(point)"),
             (lambda: s.nearest_edge(ray), "Scene::nearest_edge(ray)"),
             (lambda: s.nearest_edges(p, 0), "Scene::nearest_edges(point)"),
             (lambda: s.nearest_edges(p, 17), "Scene::nearest_edges(point)")]
    for call, op in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"{op}: scene is not built."
    s.build()
    s.update_mesh_vertices(0, vec3(dr_ad, UNIT_V))
    for call, op in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"{op}: scene has pending updates. Call Scene::sync() first."
    s.sync()
    for k, msg in [(0, "k must be positive."), (-3, "k must be positive."), (17, "k must be <= 16.")]:
        with pytest.raises(RuntimeError) as e:
            s.nearest_edges(p, k)
        assert str(e.value) == f"Scene::nearest_edges(point): {msg}"
    assert s.nearest_edges(p, 16).k == 16


def test_lane_limits_refused_before_any_work(C, dr_jit):
    s = build_scene(C, dr_jit, [(UNIT_V, UNIT_F)])
    big = dr.zeros(dr_jit.Array3f, MAX_LANES + 1)  # literals: no memory
    with pytest.raises(RuntimeError) as e:
        s.nearest_edge(big)
    assert str(e.value) == f"Scene::nearest_edge(point): at most {MAX_LANES} query lanes are supported."
    ray = C.Ray(big, dr.zeros(dr_jit.Array3f, MAX_LANES + 1))
    with pytest.raises(RuntimeError) as e:
        s.nearest_edge(ray)
    assert str(e.value) == f"Scene::nearest_edge(ray): at most {MAX_LANES} query lanes are supported."
    with pytest.raises(RuntimeError) as e:
        s.nearest_edges(big, 1)
    assert str(e.value) == f"Scene::nearest_edges(point): at most {MAX_LANES} query lanes are supported."
    with pytest.raises(RuntimeError) as e:
        s.nearest_edges(dr.zeros(dr_jit.Array3f, 2 ** 27), 16)
    assert str(e.value) == ("Scene::nearest_edges(point): at most 2147483647 slots "
                            "(query points times k) are supported.")


def test_symbolic_loop_flag_is_restored(C, dr_jit):
    s = build_scene(C, dr_jit, [(UNIT_V, UNIT_F)])
    p = vec3(dr_jit, [(0.5, -1, 0)])
    for value in (True, False):
        with dr.scoped_set_flag(dr.JitFlag.SymbolicLoops, value):
            s.nearest_edge(p)
            s.nearest_edges(p, 2)
            s.nearest_edge(make_ray(C, dr_jit, [(0.5, -1, 1)], [(0, 0, -1)], [2]))
            assert dr.flag(dr.JitFlag.SymbolicLoops) == value


def test_ties_keep_the_edge_met_first(C, dr_jit):
    """Two coincident copies of one triangle: every edge has an exact twin.
    The point query keeps the earlier edge; top-k ranks it first."""
    s = build_scene(C, dr_jit, [(UNIT_V, UNIT_F), (UNIT_V, UNIT_F)])
    P = [(0.5, -1, 0), (-1, 0.5, 0), (1, 1, 0.3)]
    r = s.nearest_edge(vec3(dr_jit, P))
    assert list(r.shape_id) == [0, 0, 0]
    t = s.nearest_edges(vec3(dr_jit, P), 2)
    assert (np.array(t.shape_ids).reshape(3, 2) == [0, 1]).all()
    d = npv(t.distances).reshape(3, 2)
    assert (d[:, 0] == d[:, 1]).all()
    r = s.nearest_edge(make_ray(C, dr_jit, [(0.5, -1, 1)] * 2, [(0, 0, -1)] * 2, [INF, 3]))
    assert list(r.shape_id) == [0, 0]


# ---------------------------------------------------------------- degenerate inputs

def test_short_edges_and_scaled_directions(C, dr_jit):
    # An edge 1e-3 long is measured along it, not from its start.
    tiny = np.array([(0, 0, 0), (1e-3, 0, 0), (0, 1, 0)])
    s = build_scene(C, dr_jit, [(tiny, UNIT_F)])
    r = s.nearest_edge(vec3(dr_jit, [(0.0008, -1, 0)]))
    assert np.allclose(npv(r.edge_t), 0.8, atol=1e-3) and np.allclose(np3(r.edge_point), [(0.0008, 0, 0)], atol=1e-6)
    # Scaling a half-line's direction leaves its closest point unchanged.
    s = build_scene(C, dr_jit, [(UNIT_V, UNIT_F)])
    for scale in (1, 1e-4):
        r = s.nearest_edge(make_ray(C, dr_jit, [(0.5, -1, 1)], [(0, 0, -scale)]))
        assert np.allclose(np3(r.point), [(0.5, -1, 0)], atol=1e-5)
        assert np.allclose(npv(r.ray_t), 1 / scale, rtol=1e-5)


def test_nearly_axis_parallel_halfline_finds_far_edge(C, dr_jit):
    """A half-line along (1, 1e-6, 0) drifts to y = 1 at x = 1e6, where it
    crosses an edge; a nearer-looking edge lies 0.5 off near the origin."""
    near = np.array([(0.5, 0.5, -1), (0.5, 0.5, 1), (0.5, 3, 0)])
    far = np.array([(1e6, 1, -1), (1e6, 1, 1), (1e6 + 1, 5, 0)])
    s = build_scene(C, dr_jit, [(near, UNIT_F), (far, UNIT_F)])
    o, d = np.array([(0, 0, 0)]), np.array([(1, 1e-6, 0)])
    r = s.nearest_edge(make_ray(C, dr_jit, o, d))
    start, vec = scene_edges(s)
    ref = line_d2(o, d.astype(np.float32).astype(np.float64), start, vec, True)
    assert list(r.shape_id) == [1] and int(r.global_edge_id[0]) == int(np.argmin(ref))
    assert npv(r.distance)[0] < 0.1


# ---------------------------------------------------------------- gradients

TILTED = np.array([(0.1, 0.2, 0.3), (1.3, 0.1, 0.5), (0.4, 1.1, -0.2)])


def point_outputs(r):
    return [r.distance, r.edge_t, *r.edge_point]


def ray_outputs(r):
    return [r.distance, r.ray_t, *r.point, r.edge_t, *r.edge_point]


def fd_gradient(fun, base, eps=1e-3):
    g = []
    for k in range(len(base)):
        q1, q2 = base.copy(), base.copy()
        q1[k] += eps
        q2[k] -= eps
        g.append((fun(q1) - fun(q2)) / (2 * eps))
    return np.array(g)


def test_point_gradients_match_finite_differences(C, dr_jit, dr_ad):
    p0 = np.array([0.7, -0.4, 0.6])
    w = np.random.default_rng(4).normal(size=5)

    def value(q):
        s = build_scene(C, dr_jit, [(q[3:].reshape(3, 3), UNIT_F)])
        r = s.nearest_edge(vec3(dr_jit, [q[:3]]))
        return w @ np.array([npv(x)[0] for x in point_outputs(r)])

    v = vec3(dr_ad, TILTED)
    p = vec3(dr_ad, [p0])
    dr.enable_grad(v, p)
    mesh = C.Mesh(v, idx3(dr_ad, UNIT_F))
    s = C.Scene("drjit", "none")
    s.add_mesh(mesh)
    s.build()
    r = s.nearest_edge(p)
    assert 0.05 < npv(r.edge_t)[0] < 0.95  # an interior point: smooth everywhere near
    dr.backward(sum(float(wk) * x for wk, x in zip(w, point_outputs(r))))
    grads = np.concatenate([np3(p.grad)[0], np3(v.grad).ravel()])
    fd = fd_gradient(value, np.concatenate([p0, TILTED.ravel()]))
    assert np.allclose(grads, fd, rtol=2e-2, atol=2e-3)

    # Top-k slots carry the same gradients to the query point.
    p2 = vec3(dr_ad, [p0])
    dr.enable_grad(p2)
    t = s.nearest_edges(p2, 1)
    dr.backward(t.distances)
    p3 = vec3(dr_ad, [p0])
    dr.enable_grad(p3)
    dr.backward(s.nearest_edge(p3).distance)
    assert np.allclose(np3(p2.grad), np3(p3.grad))

    # A point on an edge: distance 0 and a finite gradient.
    on = vec3(dr_ad, [0.5 * (TILTED[0] + TILTED[1])])
    dr.enable_grad(on)
    r = s.nearest_edge(on)
    assert np.allclose(npv(r.distance), 0, atol=1e-6)
    dr.backward(r.distance + r.edge_t)
    assert np.isfinite(np3(on.grad)).all()


@pytest.mark.parametrize("edge", ["drjit", "optix_drjit"])
@pytest.mark.parametrize("query", ["top-k point", "segment ray", "half-line ray"])
def test_queries_on_an_edge_have_finite_gradients(C, dr_ad, edge, query):
    """A query that touches an edge exactly: distance 0, where the square
    root's derivative is infinite, and still finite gradients with respect to
    the query and the vertices."""
    v = vec3(dr_ad, UNIT_V)
    dr.enable_grad(v)
    s = C.Scene(edge, "none")
    s.add_mesh(C.Mesh(v, idx3(dr_ad, UNIT_F)))
    s.build()
    # (0.5, 0, 0) lies on the edge from (0, 0, 0) to (1, 0, 0).
    if query == "top-k point":
        q = vec3(dr_ad, [(0.5, 0.0, 0.0)])
        dr.enable_grad(q)
        r = s.nearest_edges(q, 2)
        distance = r.distances
        inputs = [q]
    else:
        o, d = vec3(dr_ad, [(0.5, 0.0, 1.0)]), vec3(dr_ad, [(0.0, 0.0, -1.0)])
        dr.enable_grad(o, d)
        ray = C.RayAD(o, d)
        if query == "segment ray":
            ray.tmax = dr_ad.Float(2.0)
        r = s.nearest_edge(ray)
        distance = r.distance
        inputs = [o, d]
    assert npv(distance)[0] == 0
    dr.backward(dr.sum(distance))
    for x in inputs + [v]:
        assert np.isfinite(np3(x.grad)).all(), (x, x.grad)


@pytest.mark.parametrize("case", ["interior", "far_end", "halfline"])
def test_ray_gradients_match_finite_differences(C, dr_jit, dr_ad, case):
    o0 = np.array([0.6, 0.3, 1.5])
    d0 = np.array([0.05, 0.1, -1.0])
    t0 = {"interior": 3.0, "far_end": 0.8, "halfline": INF}[case]
    w = np.random.default_rng(6).normal(size=9)

    def value(q):
        s = build_scene(C, dr_jit, [(q[7:].reshape(3, 3), UNIT_F)])
        r = s.nearest_edge(make_ray(C, dr_jit, [q[:3]], [q[3:6]], [q[6]]))
        return w @ np.array([npv(x)[0] for x in ray_outputs(r)])

    v = vec3(dr_ad, TILTED)
    o, d = vec3(dr_ad, [o0]), vec3(dr_ad, [d0])
    tmax = dr_ad.Float(t0)
    dr.enable_grad(v, o, d, tmax)
    s = C.Scene("drjit", "none")
    s.add_mesh(C.Mesh(v, idx3(dr_ad, UNIT_F)))
    s.build()
    ray = C.RayAD(o, d)
    ray.tmax = tmax
    r = s.nearest_edge(ray)
    if case == "far_end":
        assert np.isclose(npv(r.ray_t)[0], t0)
    dr.backward(sum(float(wk) * x for wk, x in zip(w, ray_outputs(r))))
    grads = np.concatenate([np3(o.grad)[0], np3(d.grad)[0], npv(tmax.grad), np3(v.grad).ravel()])
    base = np.concatenate([o0, d0, [t0], TILTED.ravel()])
    fd = fd_gradient(value, base) if np.isfinite(t0) else np.r_[
        fd_gradient(lambda q: value(np.r_[q[:6], INF, q[6:]]), np.r_[o0, d0, TILTED.ravel()])[:6], 0,
        fd_gradient(lambda q: value(np.r_[q[:6], INF, q[6:]]), np.r_[o0, d0, TILTED.ravel()])[6:]]
    assert np.allclose(grads, fd, rtol=2e-2, atol=3e-3)


def test_jit_queries_build_no_ad_graph(C, dr_jit, dr_ad):
    v = vec3(dr_ad, TILTED)
    dr.enable_grad(v)
    s = C.Scene("drjit", "none")
    s.add_mesh(C.Mesh(v, idx3(dr_ad, UNIT_F)))
    s.build()
    r = s.nearest_edge(vec3(dr_jit, [(0.7, -0.4, 0.6)]))
    assert type(r.distance) is dr_jit.Float
    r = s.nearest_edge(vec3(dr_ad, [(0.7, -0.4, 0.6)]))
    assert dr.grad_enabled(r.distance)


# ---------------------------------------------------------------- bindings

def test_overload_routing(C, dr_jit, dr_ad):
    s = build_scene(C, dr_jit, [(UNIT_V, UNIT_F)])
    pj, pa = vec3(dr_jit, [(0.5, -1, 0)]), vec3(dr_ad, [(0.5, -1, 0)])
    assert type(s.nearest_edge(pj)).__name__ == "NearestPointEdge"
    assert type(s.nearest_edge(pa)).__name__ == "NearestPointEdgeAD"
    assert type(s.nearest_edge(point=pj, active=dr_ad.Bool(True))).__name__ == "NearestPointEdge"
    assert type(s.nearest_edges(pa, 2)).__name__ == "NearestEdgesTopKAD"
    assert type(s.nearest_edges(pj, k=np.int64(2))).__name__ == "NearestEdgesTopK"
    ray, ray_ad = make_ray(C, dr_jit, [(0.5, -1, 1)], [(0, 0, -1)]), make_ray(C, dr_ad, [(0.5, -1, 1)], [(0, 0, -1)], ad=True)
    assert type(s.nearest_edge(ray)).__name__ == "NearestRayEdge"
    assert type(s.nearest_edge(ray=ray_ad)).__name__ == "NearestRayEdgeAD"
    # The exact mask decides in the first pass, the default in the second: same answer.
    a = s.nearest_edge(ray, dr_jit.Bool(True))
    b = s.nearest_edge(ray)
    assert npv(a.distance)[0] == npv(b.distance)[0] and list(a.global_edge_id) == list(b.global_edge_id)
    assert type(s.nearest_edge(ray, dr_ad.Bool(True))).__name__ == "NearestRayEdge"

    for mod in (dr_jit, dr_ad):
        with pytest.raises(RuntimeError, match="^bad cast$"):
            s.nearest_edge(vec3(mod, [(0, 0, 0)]), "yes")
        with pytest.raises(RuntimeError, match="^bad cast$"):
            s.nearest_edges(vec3(mod, [(0, 0, 0)]), 2, "yes")
    bad = [lambda: s.nearest_edge(None), lambda: s.nearest_edge([0.0, 0.0, 0.0]),
           lambda: s.nearest_edge(dr_jit.Float(1)), lambda: s.nearest_edge(ray, "yes"),
           lambda: s.nearest_edge(pj, None), lambda: s.nearest_edges(pj, 3.0), lambda: s.nearest_edges(pj),
           lambda: s.nearest_edges(pj, None), lambda: s.nearest_edges(ray, 2), lambda: s.nearest_edges(pj, 2 ** 40),
           lambda: s.nearest_edge(point=ray), lambda: s.nearest_edge(ray=pj)]
    for call in bad:
        with pytest.raises(TypeError):
            call()


def test_bad_inputs_never_crash():
    """NaN, Inf, huge, empty and mismatched inputs in a child process: a result
    or the system's error, never a crash."""
    script = textwrap.dedent("""
        import importlib, numpy as np, drjit as dr, zarn
        from zarn import _target
        C = zarn._C
        J = importlib.import_module(_target.ARRAY_MODULE)
        A = importlib.import_module(_target.AD_ARRAY_MODULE)
        s = C.Scene("drjit", "none")
        s.add_mesh(C.Mesh(J.Array3f([0, 1, 0], [0, 0, 1], [0, 0, 0]), J.Array3i([0], [1], [2])))
        s.build()
        f = float
        pts = [J.Array3f([f("nan"), 1e38, -1e38], [f("inf"), 0, 3e38], [0, f("-inf"), 1]),
               J.Array3f(), J.Array3f([1, 2, 3], [1, 2], [1]), A.Array3f([1e30], [1e30], [1e30])]
        masks = [True, False, J.Bool([True, False]), J.Bool(), A.Bool([False, True, True])]
        rays = [C.Ray(J.Array3f([0, 1], [0, 1], [0, 1]), J.Array3f([1e-38, 0], [0, 0], [1e38, 0])),
                C.Ray(J.Array3f(), J.Array3f()), C.Ray(J.Array3f([0, 1, 2], [0], [0]), J.Array3f([1, 2], [0, 0], [0, 0])),
                C.RayAD(A.Array3f([0], [0], [0]), A.Array3f([1], [1], [1]))]
        rays[0].tmax = J.Float([1e38, f("nan")])
        calls = 0
        def run(fn):
            global calls
            try:
                r = fn()
                for name in dir(r):
                    if not name.startswith("_"):
                        x = getattr(r, name)
                        x = x() if callable(x) else x
                        dr.eval(x)
            except (RuntimeError, TypeError, ValueError, IndexError):
                pass
            calls += 1
        for p in pts:
            for m in masks:
                run(lambda: s.nearest_edge(p, m))
                for k in (1, 16, 0, -1, 17, 2**31 - 1):
                    run(lambda: s.nearest_edges(p, k, m))
        for r in rays:
            for m in masks:
                run(lambda: s.nearest_edge(r, m))
        print("ok", calls)
    """)
    import zarn
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600,
                         env=dict(os.environ, PYTHONPATH=pkg))
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.startswith("ok")
