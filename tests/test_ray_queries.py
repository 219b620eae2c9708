"""Scene.intersect and Scene.shadow_test: hits and attributes on both trace
backends against NumPy brute force, the AD re-solve against finite
differences, split mode, symbolic recordings, messages and overload choice."""
import json
import os
import subprocess
import sys
import textwrap

import drjit as dr
import numpy as np
import pytest

from helpers import TRACE_BACKENDS as BACKENDS, assert_embree_t, idx3, make_ray, np3, npv, read_png, vec3

INF = float("inf")
RECORDING_MSG = ("trace_backend='cuda' cannot serve {}() inside a Dr.Jit symbolic recording region; "
                 "use trace_backend='optix' or evaluate outside the recorded loop.")
NONE_MSG = ("Scene: this operation requires a triangle trace backend, but the scene was built with "
            "trace_backend='none' (or OptiX is unavailable).")

SQUARE_V = np.array([(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)], np.float64)
SQUARE_F = np.array([(0, 1, 2), (0, 2, 3)], np.int64)


# ---------------------------------------------------------------- helpers

def np2(a):
    return np.stack([np.array(a[i], dtype=np.float64) for i in range(2)], -1)


@pytest.fixture
def scene_of(C, dr_jit, dr_ad):
    """Built scene over (verts, faces[, options]) entries; options: dynamic,
    uv (per vertex), flat (use_face_normals), to_world (4x4)."""
    def make(entries, trace, edge="drjit"):
        s = C.Scene(edge, trace)
        for entry in entries:
            verts, faces = entry[:2]
            opt = entry[2] if len(entry) > 2 else {}
            if "uv" in opt:
                uv = np.asarray(opt["uv"], np.float32)
                mesh = C.Mesh(vec3(dr_jit, verts), idx3(dr_jit, faces), dr_jit.Array2f(uv[:, 0], uv[:, 1]),
                              idx3(dr_jit, faces))
            else:
                mesh = C.Mesh(vec3(dr_jit, verts), idx3(dr_jit, faces))
            mesh.edges_enabled = False
            if opt.get("flat"):
                mesh.use_face_normals = True
            if "to_world" in opt:
                mesh.to_world = dr_ad.Matrix4f(np.asarray(opt["to_world"], np.float32))
            s.add_mesh(mesh, opt.get("dynamic", False))
        s.build()
        return s
    return make


def brute_force(tris, o, d, tmin=1e-3):
    """Per ray and triangle, float64 Moeller-Trumbore: t (nan where the ray's
    line misses the plane) and the signed barycentric margin min(u, v, 1-u-v)."""
    p0, e1, e2 = tris[:, 0], tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]
    o, d = o[:, None, :], d[:, None, :]
    pvec = np.cross(d, e2[None])
    det = np.einsum("rtk,tk->rt", pvec, e1)
    with np.errstate(divide="ignore", invalid="ignore"):
        inv = 1.0 / det
        tvec = o - p0[None]
        u = np.einsum("rtk,rtk->rt", tvec, pvec) * inv
        qvec = np.cross(tvec, e1[None])
        v = np.einsum("rtk,rtk->rt", np.broadcast_to(d, qvec.shape), qvec) * inv
        t = np.einsum("tk,rtk->rt", e2, qvec) * inv
    margin = np.minimum(np.minimum(u, v), 1 - u - v)
    return t, u, v, margin


def transform(m, pts):
    return (np.asarray(m, np.float64) @ np.c_[pts, np.ones(len(pts))].T).T[:, :3]


def vertex_normals(v, f):
    """Area-weighted unit vertex normals."""
    n = np.zeros_like(v)
    fn = np.cross(v[f[:, 1]] - v[f[:, 0]], v[f[:, 2]] - v[f[:, 0]])
    for c in range(3):
        np.add.at(n, f[:, c], fn)
    return n / np.linalg.norm(n, axis=1, keepdims=True)


def child_env(**extra):
    """Environment of a child Python that imports the same zarn as this session."""
    import zarn
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    return dict(os.environ, PYTHONPATH=pkg, **extra)


def unit(x):
    return x / np.linalg.norm(x, axis=-1, keepdims=True)


# ---------------------------------------------------------------- the square

@pytest.mark.parametrize("ad", [False, True])
def test_square_hit_miss_and_inactive(C, dr_jit, dr_ad, scene_of, trace, ad):
    s = scene_of([(SQUARE_V, SQUARE_F)], trace)
    mod = dr_ad if ad else dr_jit
    # Lane 0 hits triangle 1, lane 1 misses, lane 2 would hit but is inactive.
    ray = make_ray(C, mod, [(0.25, 0.5, 0), (2, 2, 0), (0.75, 0.25, 0)], [(0, 0, 1)] * 3, ad=ad)
    hit = s.intersect(ray, mod.Bool([True, True, False]))
    assert type(hit).__name__ == ("IntersectionAD" if ad else "Intersection")
    assert np.allclose(npv(hit.t), [1, INF, INF])
    assert np.allclose(np3(hit.p), [(0.25, 0.5, 1), (0, 0, 0), (0, 0, 0)])
    assert np.allclose(np3(hit.barycentric), [(0.5, 0.25, 0.25), (0, 0, 0), (0, 0, 0)])
    assert np.allclose(np3(hit.geo_n), [(0, 0, 1), (0, 0, 0), (0, 0, 0)])
    assert np.allclose(np3(hit.n), [(0, 0, 1), (0, 0, 0), (0, 0, 0)])
    assert np.allclose(np2(hit.uv), 0)
    for name, first in [("shape_id", 0), ("prim_id", 1), ("local_prim_id", 1), ("global_prim_id", 1)]:
        assert list(getattr(hit, name)) == [first, -1, -1], name
    assert list(hit.is_valid()) == [True, False, False]


@pytest.mark.parametrize("ad", [False, True])
def test_shadow_test_follows_tmax_and_mask(C, dr_jit, dr_ad, scene_of, trace, ad):
    s = scene_of([(SQUARE_V, SQUARE_F)], trace)
    mod = dr_ad if ad else dr_jit
    o = [(0.25, 0.5, 0)] * 4 + [(2, 2, 0)]
    ray = make_ray(C, mod, o, [(0, 0, 1)] * 5, tmax=[2, 0.5, INF, 2, 2], ad=ad)
    got = s.shadow_test(ray, mod.Bool([True, True, True, False, True]))
    assert type(got) is mod.Bool
    assert list(got) == [True, False, True, False, False]


def rotations(tri):
    """The three vertex orders of a triangle that keep its winding."""
    return [tri[i:] + tri[:i] for i in range(3)]


def watertight_patches():
    """Triangles (ids into one vertex list) and ray targets with the ids of
    the triangles that contain them. Every vertex order of every triangle
    appears: a pair sharing an edge (the edge is each one's first, second or
    third), and a fan of three around an inner vertex. Coordinates and
    shears are dyadic, so rays through an edge or a vertex meet it exactly."""
    verts, faces, targets = [], [], []
    placed = [0]

    def patch(points, tris, aims):
        x0 = 8.0 * placed[0]  # each patch 8 units along x from the last
        placed[0] += 1
        first_vertex, first_face = len(verts), len(faces)
        verts.extend((x + x0, y, 0.0) for x, y in points)
        faces.extend(tuple(first_vertex + k for k in t) for t in tris)
        targets.extend(((x + x0, y, 0.0), {first_face + k for k in owners}) for (x, y), owners in aims)

    # Edge P-Q, opposite corners on either side; targets along the edge.
    pair = [(0, 0), (2, 1), (1.5, -1), (0.25, 1.5)]
    along = [((0.5, 0.25), (0, 1)), ((1.0, 0.5), (0, 1)), ((1.5, 0.75), (0, 1))]
    for a in rotations([0, 1, 2]):
        for b in rotations([1, 0, 3]):
            patch(pair, [a, b], along)
    # Fan around c = (1, 1) inside the triangle (0, 0), (3, 0), (0, 3).
    fan = [(1, 1), (0, 0), (3, 0), (0, 3)]
    spokes = [((1, 1), (0, 1, 2)), ((0.5, 0.5), (2, 0)), ((2, 0.5), (0, 1)), ((0.5, 2), (1, 2))]
    for a in rotations([0, 1, 2]):
        for b in rotations([0, 2, 3]):
            for c in rotations([0, 3, 1]):
                patch(fan, [a, b, c], spokes)
    return np.array(verts), np.array(faces), targets


def test_rays_through_shared_edges_and_vertices_hit_one_owner(C, dr_jit, scene_of, trace):
    verts, faces, targets = watertight_patches()
    s = scene_of([(verts, faces)], trace)
    down = np.array([(0, 0, -1), (0.5, 0.25, -1), (-0.25, 0.5, -1), (0.125, -0.375, -1)])
    dirs = np.concatenate([down, down * (1, 1, -1)])  # from above and from below
    aim = np.array([p for p, _ in targets])
    o = (aim[:, None, :] - 2 * dirs[None]).reshape(-1, 3)
    d = np.broadcast_to(dirs, (len(aim), len(dirs), 3)).reshape(-1, 3)
    owners = [owner for _, owner in targets for _ in dirs]
    hit = s.intersect(make_ray(C, dr_jit, o, d))
    got = npv(hit.prim_id).astype(int)
    stray = [(tuple(o[i]), tuple(d[i]), got[i]) for i in range(len(o)) if got[i] not in owners[i]]
    assert not stray, stray[:5]
    np.testing.assert_allclose(npv(hit.t), 2.0, rtol=1e-6)
    shadow = s.shadow_test(make_ray(C, dr_jit, o, d, tmax=np.full(len(o), 3.0)))
    assert np.array(shadow).all()


def test_flags_select_attributes(C, dr_jit, scene_of, trace):
    v = np.array([(0, 0, 1), (1, 0, 1.5), (0, 1, 1)], np.float64)
    uv = np.array([(0.1, 0.2), (0.9, 0.3), (0.4, 0.8)])
    s = scene_of([(v, [(0, 1, 2)], {"uv": uv})], trace)
    # Lane 1 sits next to corner 0: barycentrics near (1, 0, 0), uv near uv0.
    ray = make_ray(C, dr_jit, [(0.2, 0.3, 0), (1e-4, 1e-4, 0)], [(0, 0, 1)] * 2)
    full = s.intersect(ray, True, C.RayFlags.All)
    bary = np3(full.barycentric)
    assert np.allclose(bary[1], (1, 0, 0), atol=1e-3)
    assert np.allclose(np2(full.uv), bary @ uv, atol=1e-5)
    fn = unit(np.cross(v[1] - v[0], v[2] - v[0]))
    assert np.allclose(np3(full.geo_n), fn, atol=1e-5)
    for flags, fields in [(getattr(C.RayFlags, "None"), ("n", "geo_n", "uv")),
                          (C.RayFlags.Geometric, ("n", "uv")), (C.RayFlags.UV, ("n", "geo_n")),
                          (C.RayFlags.ShadingN, ("geo_n", "uv"))]:
        part = s.intersect(ray, flags=flags)
        for name in fields:
            value = getattr(part, name)
            assert len(value[0]) == 2 and np.all(np.array([list(c) for c in value]) == 0), (flags, name)
        assert np.allclose(npv(part.t), npv(full.t)) and np.allclose(np3(part.p), np3(full.p))
        assert list(part.global_prim_id) == [0, 0]


# ---------------------------------------------------------------- random scenes

def random_scene(rng):
    """Three meshes (a triangle soup, a transformed soup, a bumpy textured
    grid) and one flat-shaded copy of the grid moved away."""
    soup = rng.uniform(-1, 1, (40, 3, 3))
    soup_f = np.arange(120).reshape(-1, 3)
    moved = rng.uniform(-1, 1, (30, 3, 3))
    ang = 0.7
    m = np.array([[np.cos(ang), -np.sin(ang), 0, 0.3], [np.sin(ang), np.cos(ang), 0, -0.2],
                  [0, 0, 1, 0.1], [0, 0, 0, 1]])
    n = 6
    gx, gy = np.meshgrid(np.linspace(-1.2, 1.2, n + 1), np.linspace(-1.2, 1.2, n + 1))
    gz = 1.3 + 0.15 * rng.standard_normal(gx.shape)
    grid_v = np.stack([gx, gy, gz], -1).reshape(-1, 3)
    faces = []
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            faces += [(a, a + 1, a + n + 2), (a, a + n + 2, a + n + 1)]
    grid_f = np.array(faces)
    uv = grid_v[:, :2] * 0.3 + 0.5
    flat_v = grid_v - [0, 0, 2.6]
    entries = [(soup.reshape(-1, 3), soup_f), (moved.reshape(-1, 3), np.arange(90).reshape(-1, 3),
                                               {"to_world": m}),
               (grid_v, grid_f, {"uv": uv}), (flat_v, grid_f, {"flat": True})]
    world = [soup.reshape(-1, 3), transform(m, moved.reshape(-1, 3)), grid_v, flat_v]
    return entries, world


@pytest.fixture(scope="module")
def random_case():
    rng = np.random.default_rng(7)
    entries, world = random_scene(rng)
    n = 3000
    o = rng.uniform(-1.5, 1.5, (n, 3))
    o[:, 2] = rng.choice([-3.0, 3.0], n) * rng.uniform(0.8, 1.2, n)
    target = rng.uniform(-1.2, 1.2, (n, 3))
    d = target - o
    d *= rng.uniform(0.3, 2.0, (n, 1))  # t is in units of |d|
    tmax = np.where(rng.random(n) < 0.3, rng.uniform(0.1, 1.5, n), INF)
    tris, shape, local, gid, corner_n, corner_uv, flat = [], [], [], [], [], [], []
    offset = 0
    for mesh_id, ((_, faces, *opt), wv) in enumerate(zip(entries, world)):
        opt = opt[0] if opt else {}
        faces = np.asarray(faces)
        tris.append(wv[faces])
        shape += [mesh_id] * len(faces)
        local += list(range(len(faces)))
        gid += list(offset + np.arange(len(faces)))
        offset += len(faces)
        vn = vertex_normals(wv, faces)
        corner_n.append(vn[faces])
        uv = opt.get("uv", np.zeros((len(wv), 2)))
        corner_uv.append(np.asarray(uv)[faces])
        flat += [bool(opt.get("flat"))] * len(faces)
    tris = np.concatenate(tris)
    t, u, v, margin = brute_force(tris, o, d)
    lim = np.where(np.isinf(tmax), 1e8, tmax)[:, None]
    inside = (margin >= 0) & (t >= 1e-3) & (t <= lim)
    tt = np.where(inside, t, np.inf)
    best = np.argmin(tt, axis=1)
    best_t = tt[np.arange(n), best]
    second = np.partition(tt, 1, axis=1)[:, 1]
    # Drop lanes a float32 search may decide either way: grazing an edge,
    # near-ties, hits at either end of the range.
    near = (np.abs(margin) < 1e-4) & (t > 0) & (t < lim + 1e-2)
    with np.errstate(invalid="ignore"):
        ok = ~near.any(1) & ~(np.abs(best_t - tmax) < 1e-3) & ~(np.abs(second - best_t) < 1e-3)
    ok &= ~((t > 0) & (np.abs(t - 1e-3) < 1e-3) & (np.abs(margin) < 0.1)).any(1)
    return dict(entries=entries, o=o, d=d, tmax=tmax, tris=tris, shape=np.array(shape), local=np.array(local),
                gid=np.array(gid), corner_n=np.concatenate(corner_n), corner_uv=np.concatenate(corner_uv),
                flat=np.array(flat), best=best, best_t=best_t, u=u, v=v, ok=ok)


@pytest.mark.parametrize("ad", [False, True])
def test_random_scenes_match_brute_force(C, dr_jit, dr_ad, scene_of, random_case, trace, ad):
    rc = random_case
    s = scene_of(rc["entries"], trace)
    mod = dr_ad if ad else dr_jit
    ray = make_ray(C, mod, rc["o"], rc["d"], tmax=rc["tmax"], ad=ad)
    hit = s.intersect(ray)
    ok = rc["ok"]
    assert ok.sum() > 2500
    is_hit = np.isfinite(rc["best_t"])
    assert 500 < (is_hit & ok).sum() < ok.sum() - 300  # hits and misses both exercised
    lanes = np.arange(len(ok))
    b = rc["best"]
    want_gid = np.where(is_hit, rc["gid"][b], -1)
    assert np.array_equal(np.array(hit.global_prim_id)[ok], want_gid[ok])
    assert np.array_equal(np.array(hit.shape_id)[ok], np.where(is_hit, rc["shape"][b], -1)[ok])
    assert np.array_equal(np.array(hit.prim_id)[ok], np.where(is_hit, rc["local"][b], -1)[ok])
    assert np.array_equal(np.array(hit.local_prim_id), np.array(hit.prim_id))

    h = ok & is_hit
    assert np.allclose(npv(hit.t)[h], rc["best_t"][h], rtol=1e-4, atol=1e-5)
    assert np.all(np.isinf(npv(hit.t)[ok & ~is_hit]))
    p_ref = rc["o"] + rc["best_t"][:, None] * rc["d"]
    assert np.allclose(np3(hit.p)[h], p_ref[h], atol=1e-4)
    u, v = rc["u"][lanes, b], rc["v"][lanes, b]
    bary = np.stack([1 - u - v, u, v], -1)
    assert np.allclose(np3(hit.barycentric)[h], bary[h], atol=1e-4)
    assert np.allclose(np3(hit.barycentric)[ok & ~is_hit], 0)

    tri = rc["tris"][b]
    fn = unit(np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0]))
    assert np.allclose(np3(hit.geo_n)[h], fn[h], atol=1e-4)
    cn = rc["corner_n"][b]
    shading = unit(np.einsum("rc,rck->rk", bary, cn))
    shading = np.where(rc["flat"][b][:, None], fn, shading)
    assert np.allclose(np3(hit.n)[h], shading[h], atol=1e-4)
    assert np.allclose(np2(hit.uv)[h], np.einsum("rc,rck->rk", bary, rc["corner_uv"][b])[h], atol=1e-4)
    for name in ("n", "geo_n"):
        assert np.allclose(np3(getattr(hit, name))[ok & ~is_hit], 0)

    occluded = np.array(s.shadow_test(ray))
    assert np.array_equal(occluded[ok], is_hit[ok])


# ---------------------------------------------------------------- rough ground

def test_rough_ground_at_kilometre_scale_matches_brute_force(C, dr_jit, scene_of, trace):
    # 2 km of ground on a 100 x 100 grid (20,000 triangles, enough for the
    # software tree's clustering to run rounds over the whole device) whose
    # heights carry noise of four grid spacings: steep, overlapping
    # triangles. Rays from all around, above and below, some beside it.
    rng = np.random.default_rng(31)
    n, size = 100, 2000.0
    x, y = np.meshgrid(np.linspace(0, size, n + 1), np.linspace(0, size, n + 1))
    z = 120 * np.sin(x / 300) * np.cos(y / 400) + 4 * size / n * rng.standard_normal(x.shape)
    verts = np.stack([x, y, z], -1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    a = (i * (n + 1) + j).ravel()
    faces = np.concatenate([np.stack([a, a + 1, a + n + 2], -1), np.stack([a, a + n + 2, a + n + 1], -1)])
    s = scene_of([(verts, faces)], trace)

    m = 400
    o = rng.normal(size=(m, 3))
    o = o / np.linalg.norm(o, axis=1, keepdims=True) * 3000 + [1000, 1000, 0]
    target = np.c_[rng.uniform(-300, 2300, (m, 2)), rng.uniform(-150, 150, m)]
    d = target - o
    tmax = np.where(rng.random(m) < 0.3, rng.uniform(0.5, 1.2, m), INF)
    tris = verts.astype(np.float32).astype(np.float64)[faces]
    t, _, _, margin = (np.concatenate(x) for x in zip(*(brute_force(tris, o[k:k + 20], d[k:k + 20])
                                                        for k in range(0, m, 20))))
    lim = np.where(np.isinf(tmax), 1e8, tmax)[:, None]
    inside = (margin >= 0) & (t >= 1e-3) & (t <= lim)
    tt = np.where(inside, t, np.inf)
    best, best_t = np.argmin(tt, axis=1), tt.min(axis=1)
    second = np.partition(tt, 1, axis=1)[:, 1]
    # Lanes a float32 search may decide either way: a candidate grazing an
    # edge, near-ties, a hit at the end of the range.
    with np.errstate(invalid="ignore"):
        ok = ~((np.abs(margin) < 1e-4) & (t > 0) & (t < lim + 1e-3)).any(1)
        ok &= ~(np.abs(second - best_t) < 1e-5) & ~(np.abs(best_t - tmax) < 1e-5)
    is_hit = np.isfinite(best_t)
    assert ok.sum() > 0.9 * m and 100 < (ok & is_hit).sum() < ok.sum() - 50

    hit = s.intersect(make_ray(C, dr_jit, o, d, tmax=tmax))
    want = np.where(is_hit, best, -1)
    np.testing.assert_array_equal(np.array(hit.prim_id)[ok], want[ok])
    h = ok & is_hit
    np.testing.assert_allclose(npv(hit.t)[h], best_t[h], rtol=1e-5)
    np.testing.assert_array_equal(np.array(s.shadow_test(make_ray(C, dr_jit, o, d, tmax=tmax)))[ok], is_hit[ok])


# ---------------------------------------------------------------- gradients

TILTED_V = np.array([(-0.3, -0.2, 1.0), (1.2, 0.1, 1.4), (0.1, 1.3, 0.7)])


def tilted_hit(C, dr_jit, o, d, verts, trace):
    s = C.Scene("drjit", trace)
    mesh = C.Mesh(vec3(dr_jit, verts), idx3(dr_jit, [(0, 1, 2)]))
    mesh.edges_enabled = False
    s.add_mesh(mesh)
    s.build()
    hit = s.intersect(make_ray(C, dr_jit, [o], [d]))
    return np.concatenate([npv(hit.t), np3(hit.p)[0], np3(hit.barycentric)[0]])


def test_square_distance_derivative(C, dr_ad, scene_of, trace):
    s = scene_of([(SQUARE_V + [0, 0, 4], SQUARE_F)], trace)
    o = vec3(dr_ad, [(0.25, 0.5, 0)])
    dr.enable_grad(o)
    hit = s.intersect(C.RayAD(o, vec3(dr_ad, [(0, 0, 1)])))
    dr.backward(hit.t)
    assert np.allclose(np3(o.grad), [(0, 0, -1)])
    # p follows o's x and y one to one.
    for k in range(2):
        o2 = vec3(dr_ad, [(0.25, 0.5, 0)])
        dr.enable_grad(o2)
        hit = s.intersect(C.RayAD(o2, vec3(dr_ad, [(0, 0, 1)])))
        dr.backward(hit.p[k])
        g = np.zeros(3)
        g[k] = 1
        assert np.allclose(np3(o2.grad)[0], g)


def test_gradients_match_finite_differences(C, dr_jit, dr_ad, trace):
    o0, d0 = np.array([0.3, 0.35, -0.5]), np.array([0.1, 0.05, 1.2])
    w = np.random.default_rng(3).normal(size=7)

    v = vec3(dr_ad, TILTED_V)
    o, d = vec3(dr_ad, [o0]), vec3(dr_ad, [d0])
    dr.enable_grad(v, o, d)
    mesh = C.Mesh(v, idx3(dr_ad, [(0, 1, 2)]))
    mesh.edges_enabled = False
    s = C.Scene("drjit", trace)
    s.add_mesh(mesh)
    s.build()
    hit = s.intersect(C.RayAD(o, d))
    out = [hit.t, *hit.p, *hit.barycentric]
    dr.backward(sum(float(wk) * x for wk, x in zip(w, out)))
    grads = np.concatenate([np3(o.grad)[0], np3(d.grad)[0], np3(v.grad).ravel()])

    base = np.concatenate([o0, d0, TILTED_V.ravel()])
    eps = 1e-3
    fd = []
    for k in range(len(base)):
        x = []
        for sign in (1, -1):
            q = base.copy()
            q[k] += sign * eps
            x.append(w @ tilted_hit(C, dr_jit, q[:3], q[3:6], q[6:].reshape(3, 3), trace))
        fd.append((x[0] - x[1]) / (2 * eps))
    assert np.allclose(grads, fd, rtol=2e-2, atol=2e-3)


def test_shading_normal_gradients_match_finite_differences(C, dr_jit, dr_ad, trace):
    """A mesh under the default transform: the shading normal (vertex normals
    summed over faces, interpolated) against central differences of the
    vertex positions."""
    V0 = np.array([(0, 0, 0), (1, 0, 0.3), (1, 1, -0.1), (0, 1, 0.2), (2, 0.5, 0.4)])
    F = [(0, 1, 2), (0, 2, 3), (1, 4, 2)]
    o, d = [(0.7, 0.3, 2.0)], [(0.05, 0.02, -1.0)]
    w = np.random.default_rng(4).normal(size=3)

    def shading(mod, verts):
        mesh = C.Mesh(verts, idx3(mod, F))
        mesh.edges_enabled = False
        s = C.Scene("drjit", trace)
        s.add_mesh(mesh)
        s.build()
        return s.intersect(make_ray(C, mod, o, d, ad=mod is dr_ad)).n

    v = vec3(dr_ad, V0)
    dr.enable_grad(v)
    n = shading(dr_ad, v)
    dr.backward(sum(float(wk) * n[k] for k, wk in enumerate(w)))
    grads = np3(v.grad).ravel()

    eps = 1e-3
    fd = []
    for k in range(V0.size):
        x = []
        for sign in (1, -1):
            q = V0.copy().ravel()
            q[k] += sign * eps
            x.append(w @ np3(shading(dr_jit, vec3(dr_jit, q.reshape(-1, 3))))[0])
        fd.append((x[0] - x[1]) / (2 * eps))
    assert np.abs(grads).max() > 0.1
    assert np.allclose(grads, fd, rtol=2e-2, atol=2e-3)


@pytest.mark.parametrize("wrt", ["ray", "vertices"])
@pytest.mark.parametrize("evaluate_first", [True, False])
def test_ad_intersect_traces_each_ray_once(C, dr_ad, wrt, evaluate_first):
    """On the OptiX backend the trace is part of the lazy result; the gradient
    kernels read the hit back rather than trace the rays again."""
    rng = np.random.default_rng(5)
    n = 64
    v = vec3(dr_ad, SQUARE_V * [4, 4, 1] - [2, 2, 0])
    o = vec3(dr_ad, np.c_[rng.uniform(-1, 1, (n, 2)), np.zeros(n)])
    dr.enable_grad(o if wrt == "ray" else v)
    mesh = C.Mesh(v, idx3(dr_ad, SQUARE_F))
    mesh.edges_enabled = False
    s = C.Scene("drjit", "optix")
    s.add_mesh(mesh)
    s.build()
    dr.set_flag(dr.JitFlag.KernelHistory, True)
    try:
        dr.kernel_history()
        hit = s.intersect(C.RayAD(o, vec3(dr_ad, [(0, 0, 1)] * n)))
        if evaluate_first:
            dr.eval(hit.t, hit.p)
        dr.backward(hit.t + hit.p[0])
        grad = np3(o.grad) if wrt == "ray" else np3(v.grad)
        kernels = dr.kernel_history()
    finally:
        dr.set_flag(dr.JitFlag.KernelHistory, False)
    assert np.allclose(npv(hit.t), 1.0)
    # t = 1 - o.z whatever the hit point; p.x = o.x. Moving the square by dz
    # moves t by dz, and p.x depends on no vertex.
    if wrt == "ray":
        assert np.allclose(grad, [(1, 0, -1)] * n)
    else:
        assert np.isclose(grad[:, 2].sum(), n) and np.allclose(grad[:, :2], 0, atol=1e-5)
    traced = [k for k in kernels if k.get("ir") is not None and "Ray trace" in k["ir"].getvalue()]
    assert len(traced) == 1


def test_transform_gradient(C, dr_jit, dr_ad, trace):
    """The square moved by a translation: t grows one to one with it."""
    mesh = C.Mesh(vec3(dr_jit, SQUARE_V), idx3(dr_jit, SQUARE_F))
    mesh.edges_enabled = False
    shift = dr_ad.Float(0.5)
    dr.enable_grad(shift)
    m = dr_ad.Matrix4f(np.eye(4, dtype=np.float32))
    m[2][3] = shift
    mesh.to_world = m
    s = C.Scene("drjit", trace)
    s.add_mesh(mesh)
    s.build()
    hit = s.intersect(C.RayAD(vec3(dr_ad, [(0.25, 0.5, 0)]), vec3(dr_ad, [(0, 0, 2)])))
    assert np.allclose(npv(hit.t), 0.75)
    dr.backward(hit.t)
    assert np.allclose(npv(shift.grad), 0.5)


def test_ad_lane_at_tmax_keeps_hit_attributes(C, dr_jit, dr_ad):
    """OptiX accepts a hit at exactly tmax; the distance reported is the
    trace's, not below tmax, so the lane is invalid while n, geo_n and uv
    follow the backend's hit mask. The tie is where the trace puts the hit
    (Embree's kernels round it differently by CPU)."""
    s = C.Scene("drjit", "optix")
    mesh = C.Mesh(vec3(dr_ad, SQUARE_V), idx3(dr_ad, SQUARE_F))
    mesh.edges_enabled = False
    s.add_mesh(mesh)
    s.build()
    o, d = [(0.25, 0.5, 0)], [(0, 0, 1)]
    traced = npv(s.intersect(make_ray(C, dr_jit, o, d)).t)
    assert_embree_t(traced, [1.0])
    hit = s.intersect(make_ray(C, dr_ad, o, d, tmax=traced, ad=True))
    assert list(hit.prim_id) == [-1] and list(hit.global_prim_id) == [-1] and np.isinf(npv(hit.t)[0])
    assert np.allclose(np3(hit.p), 0) and np.allclose(np3(hit.barycentric), 0)
    assert np.allclose(np3(hit.geo_n), [(0, 0, 1)]) and np.allclose(np3(hit.n), [(0, 0, 1)])


WIDTH_MSG = "Scene::{}(): ray components, tmax and active must have one lane or one lane per ray."

# (origin, direction, tmax or None, active): numbers are one lane, lists
# several. The square covers x, y in [0, 1] at z = 1.
WIDTH_CASES = {
    # a pinhole camera: one origin, two directions
    "one_origin": ((0.25, 0.5, 0), ([0, 3], [0, 0], 1), None, True, [1, -1], [True, False]),
    "one_direction": (([0.25, 2], [0.5, 2], 0), (0, 0, 1), 5, True, [1, -1], [True, False]),
    "one_lane_y": (([0.25, 2], 0.5, 0), (0, 0, 1), [5, 5], [True, True], [1, -1], [True, False]),
    "mask_per_ray": ((0.25, 0.5, 0), (0, 0, 1), 5, [False, True], [-1, 1], [False, True]),
    "tmax_per_ray": ((0.25, 0.5, 0), (0, 0, 1), [0.5, 5], True, [-1, 1], [False, True]),
    "tmax_wider": (([0.25, 2], [0.5, 2], 0), (0, 0, 1), [5, 5, 5], True, None, None),
    "mask_wider": (([0.25, 2], [0.5, 2], 0), (0, 0, 1), None, [True] * 3, None, None),
    "mask_empty": (([0.25, 2], [0.5, 2], 0), (0, 0, 1), None, [], None, None),
    "components_differ": (([0.25, 2], [0.5, 2, 3], 0), (0, 0, 1), None, True, None, None),
    "direction_wider": (([0.25, 2], [0.5, 2], 0), ([0, 0, 0], 0, 1), None, True, None, None),
}


@pytest.mark.parametrize("case", WIDTH_CASES)
def test_ray_widths_follow_one_rule(C, dr_jit, dr_ad, scene_of, trace, case):
    """Every member is one lane (broadcast) or as wide as the widest member;
    both backends answer alike or refuse alike."""
    o, d, tmax, active, prim, occluded = WIDTH_CASES[case]
    s = scene_of([(SQUARE_V, SQUARE_F)], trace)
    for mod, ray_cls in ((dr_jit, C.Ray), (dr_ad, C.RayAD)):
        ray = ray_cls(mod.Array3f(*o), mod.Array3f(*d))
        if tmax is not None:
            ray.tmax = mod.Float(tmax)
        mask = mod.Bool(active) if isinstance(active, list) else active
        if prim is None:
            for op in ("intersect", "shadow_test"):
                with pytest.raises(RuntimeError) as e:
                    getattr(s, op)(ray, mask)
                assert str(e.value) == WIDTH_MSG.format(op)
            continue
        hit = s.intersect(ray, mask)
        assert list(hit.prim_id) == prim and dr.width(hit.t) == len(prim)
        assert np.allclose(np3(hit.p)[np.array(prim) >= 0][:, 2], 1)
        assert list(s.shadow_test(ray, mask)) == occluded


def test_empty_ray_batch(C, dr_jit, scene_of, trace):
    """No rays: an empty mask from shadow_test; intersect gives an empty
    record on the OptiX backend and the software backend's refusal."""
    s = scene_of([(SQUARE_V, SQUARE_F)], trace)
    ray = C.Ray(dr_jit.Array3f(), dr_jit.Array3f())
    assert len(s.shadow_test(ray)) == 0
    if trace == "cuda":
        with pytest.raises(RuntimeError, match=r"^CudaTraceBackend::intersect\(\): empty ray batch\.$"):
            s.intersect(ray)
    else:
        hit = s.intersect(ray)
        assert dr.width(hit.t) == 0 and dr.width(hit.prim_id) == 0


# ---------------------------------------------------------------- recordings

def recorded_intersect(dr_jit, s, ray):
    def body(i, t, gid, occ):
        hit = s.intersect(ray)
        return i + 1, hit.t, hit.global_prim_id, s.shadow_test(ray)
    n = len(ray.o[0])
    state = (dr_jit.UInt32(0), dr.zeros(dr_jit.Float, n), dr.zeros(dr_jit.Int, n), dr.zeros(dr_jit.Bool, n))
    return dr.while_loop(state, lambda i, *_: i < 2, body, mode="symbolic")


def test_optix_in_recording_gives_same_hits(C, dr_jit, scene_of, random_case):
    rc = random_case
    s = scene_of(rc["entries"], "optix")
    ray = make_ray(C, dr_jit, rc["o"][:500], rc["d"][:500], tmax=rc["tmax"][:500])
    _, t, gid, occ = recorded_intersect(dr_jit, s, ray)
    eager = s.intersect(ray)
    assert np.array_equal(np.array(gid), np.array(eager.global_prim_id))
    assert np.array_equal(npv(t), npv(eager.t))
    assert np.array_equal(np.array(occ), np.array(s.shadow_test(ray)))


@pytest.mark.parametrize("op", ["intersect", "shadow_test"])
def test_cuda_refuses_recording(C, dr_jit, scene_of, op):
    s = scene_of([(SQUARE_V, SQUARE_F)], "cuda")
    ray = make_ray(C, dr_jit, [(0.25, 0.5, 0)], [(0, 0, 1)])

    def body(i, x):
        getattr(s, op)(ray)
        return i + 1, x

    with pytest.raises(RuntimeError) as e:
        dr.while_loop((dr_jit.UInt32(0), dr_jit.Float(0)), lambda i, x: i < 2, body, mode="symbolic")
    err = e.value
    messages = []
    while err is not None:
        messages.append(str(err))
        err = err.__cause__ or err.__context__
    assert RECORDING_MSG.format(op) in messages
    # Outside the recording the same call succeeds.
    assert getattr(s, op)(ray) is not None


# ---------------------------------------------------------------- split mode

SPLIT_SCRIPT = """
import importlib, json
import numpy as np
import zarn
from zarn import _target, _testing as H
L = importlib.import_module(_target.ARRAY_MODULE)
import drjit as dr

def square(z, x0):
    v = [(x0, 0, z), (x0 + 1, 0, z), (x0 + 1, 1, z), (x0, 1, z)]
    m = zarn.Mesh(L.Array3f(*map(list, zip(*v))), L.Array3i([0, 0], [1, 2], [2, 3]))
    m.edges_enabled = False
    return m

s = zarn.Scene("drjit", "optix")
# Static: x in [0,1] at z 1 and x in [2,3] at z 1; dynamic: x in [0,1] at z 1
# (a tie), x in [2,3] at z 0.5 (nearer), x in [4,5] at z 1 (dynamic only).
s.add_mesh(square(1.0, 0.0), False)
s.add_mesh(square(1.0, 2.0), False)
s.add_mesh(square(1.0, 0.0), True)
s.add_mesh(square(0.5, 2.0), True)
s.add_mesh(square(1.0, 4.0), True)
s.add_mesh(square(1.0, 6.0), False)
s.build()
xs = [0.5, 2.5, 4.5, 6.5, 8.5]
# y = 0.25 keeps the rays off the squares' diagonals, where two triangles
# of one mesh tie and either is a right answer.
ray = zarn.Ray(L.Array3f(xs, [0.25] * 5, [0] * 5), L.Array3f(0, 0, 1))
hit = s.intersect(ray)
occ = s.shadow_test(ray)
def body(i, sid, t, o):
    h = s.intersect(ray)
    return i + 1, h.shape_id, h.t, s.shadow_test(ray)
_, rsid, rt, rocc = dr.while_loop((L.UInt32(0), L.Int([0] * 5), L.Float([0] * 5), L.Bool([False] * 5)),
                                  lambda i, *_: i < 1, body, mode="symbolic")
print(json.dumps(dict(split=H.scene_optix_split_mode(s), shape=list(hit.shape_id), t=list(hit.t),
                      gid=list(hit.global_prim_id), occ=list(occ), rec_t=list(rt), rec_occ=list(rocc),
                      rec_shape=list(rsid))))
"""


def test_split_mode_merges_nearer_hit_static_on_ties():
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(SPLIT_SCRIPT)], capture_output=True, text=True,
                         env=child_env(ZARN_OPTIX_SPLIT_MODE="on"), timeout=300)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout.strip().splitlines()[-1])
    assert r["split"] is True
    assert r["shape"] == [0, 3, 4, 5, -1]
    assert np.allclose(r["t"], [1, 0.5, 1, 1, INF])
    assert r["gid"] == [0, 6, 8, 10, -1]
    assert r["occ"] == [True, True, True, True, False]
    # The recording traces the main scene once: the same distances and masks.
    assert np.allclose(r["rec_t"], r["t"]) and r["rec_occ"] == r["occ"]
    assert r["rec_shape"][1:] == r["shape"][1:] and r["rec_shape"][0] in (0, 2)


# ---------------------------------------------------------------- messages and overloads

@pytest.mark.parametrize("op", ["intersect", "shadow_test"])
@pytest.mark.parametrize("trace", BACKENDS + ["none"])
def test_not_built_then_pending_updates(C, dr_jit, dr_ad, scene_of, op, trace):
    ray = make_ray(C, dr_jit, [(0.25, 0.5, 0)], [(0, 0, 1)])
    s = C.Scene("drjit", trace)
    mesh = C.Mesh(vec3(dr_jit, SQUARE_V), idx3(dr_jit, SQUARE_F))
    s.add_mesh(mesh, True)
    with pytest.raises(RuntimeError, match=r"^Scene::%s\(\): scene is not built\.$" % op):
        getattr(s, op)(ray)
    s.build()
    s.update_mesh_vertices(0, vec3(dr_ad, SQUARE_V + 1))
    with pytest.raises(RuntimeError) as e:
        getattr(s, op)(ray)
    assert str(e.value) == "Scene::%s(): scene has pending updates. Call Scene::sync() first." % op
    s.sync()
    if trace == "none":
        with pytest.raises(RuntimeError) as e:
            getattr(s, op)(ray)
        assert str(e.value) == NONE_MSG
    else:
        getattr(s, op)(ray)


def test_updated_vertices_are_traced_after_sync(C, dr_ad, scene_of, trace):
    s = scene_of([(SQUARE_V, SQUARE_F, {"dynamic": True})], trace)
    s.update_mesh_vertices(0, vec3(dr_ad, SQUARE_V + [0, 0, 2]))
    s.sync()
    hit = s.intersect(make_ray(C, dr_ad, [(0.25, 0.5, 0)], [(0, 0, 1)], ad=True))
    assert np.allclose(npv(hit.t), 3)


def test_overload_choice_and_arguments(C, dr_jit, dr_ad, scene_of):
    s = scene_of([(SQUARE_V, SQUARE_F)], "optix")
    jray = make_ray(C, dr_jit, [(0.25, 0.5, 0)] * 2, [(0, 0, 1)] * 2)
    aray = make_ray(C, dr_ad, [(0.25, 0.5, 0)] * 2, [(0, 0, 1)] * 2, ad=True)
    # A JIT ray with an AD mask stays JIT; an AD ray with False runs AD, all inactive.
    assert type(s.intersect(jray, dr_ad.Bool([True, False]))).__name__ == "Intersection"
    off = s.intersect(aray, False)
    assert type(off).__name__ == "IntersectionAD" and list(off.prim_id) == [-1, -1]
    assert type(s.shadow_test(aray)) is dr_ad.Bool and type(s.shadow_test(jray)) is dr_jit.Bool
    by_pos = s.intersect(jray, dr_jit.Bool(True), C.RayFlags.UV)
    assert np.allclose(np3(by_pos.geo_n), 0)
    by_kw = s.intersect(jray, flags=C.RayFlags.Geometric)
    assert np.allclose(np3(by_kw.geo_n), [(0, 0, 1)] * 2) and np.allclose(np3(by_kw.n), 0)
    assert list(s.intersect(jray, flags=4).prim_id) == [1, 1]  # an int equal to a member converts
    for bad in [dict(ray=None), dict(ray=jray, active=None), dict(ray=jray, mask=True),
                dict(ray=jray, flags=None), dict(ray=vec3(dr_jit, [(0, 0, 0)]))]:
        with pytest.raises(TypeError):
            s.intersect(**bad)
    with pytest.raises(TypeError):
        s.shadow_test(None)


# ---------------------------------------------------------------- example

def test_quickstart_writes_depth_png(tmp_path):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = tmp_path / "depth.png"
    run = subprocess.run([sys.executable, os.path.join(root, "examples", "quickstart.py"), str(out)],
                         capture_output=True, text=True, cwd=tmp_path, env=child_env(), timeout=300)
    assert run.returncode == 0, run.stderr
    assert "M rays/s" in run.stdout
    color, img = read_png(out)  # an 8-bit image of unfiltered rows
    assert color == 0
    assert 0 < np.count_nonzero(img) < img.size  # terrain and sky both present
