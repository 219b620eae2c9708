"""Nearest edges at scale. Large batches through the software edge walks:
thousands of lanes, whose walks take from a few steps to a thousand, against
NumPy brute force in double precision (points, top-k lists, segments and
half-lines, with inactive lanes mixed in), and the number of Dr.Jit kernels
one query launches. The staged OptiX structure on a scene whose edges differ
widely in length."""
import drjit as dr
import numpy as np
import pytest

from helpers import make_ray, np3, npv, vec3
from test_edge_queries import INF, build_scene, line_d2, point_d2, scene_edges


def bumpy_sphere(rows=24, cols=28, seed=3):
    """A lat-long sphere with noisy radius: about 2000 edges of mixed length."""
    rng = np.random.default_rng(seed)
    th, ph = np.meshgrid(np.linspace(0, np.pi, rows + 1), np.linspace(0, 2 * np.pi, cols + 1), indexing="ij")
    r = 1.0 + 0.05 * rng.standard_normal(th.shape)
    v = np.stack([r * np.sin(th) * np.cos(ph), r * np.sin(th) * np.sin(ph), r * np.cos(th)], -1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    a = (i * (cols + 1) + j).ravel()
    b, c, d = a + 1, a + cols + 1, a + cols + 2
    return v, np.concatenate([np.stack([a, c, d], -1), np.stack([a, d, b], -1)])


@pytest.fixture(scope="module")
def sphere(C, dr_jit):
    v, f = bumpy_sphere()
    s = C.Scene("drjit", "none")
    s.add_mesh(C.Mesh(vec3(dr_jit, v), dr_jit.Array3i(*(dr_jit.Int(f[:, k].astype(np.int32)) for k in range(3)))))
    s.build()
    return s


def query_points(n, seed=4):
    """Mostly near the surface (short walks), some far out, and a few near
    the centre, where every edge is about as far as the nearest, so that the
    walk visits most of the tree (a thousand steps and more)."""
    rng = np.random.default_rng(seed)
    p = rng.normal(size=(n, 3))
    u = rng.random(n)
    radius = np.where(u < 0.85, rng.uniform(0.9, 1.1, n), np.where(u < 0.95, rng.uniform(1.5, 6.0, n),
                                                                    rng.uniform(0.0, 0.05, n)))
    return (p * (radius / np.linalg.norm(p, axis=1))[:, None]).astype(np.float32)


def chunked(fn, *rows, size=400):
    """fn over chunks of the rows of every array (bounds the brute force's memory)."""
    return np.concatenate([fn(*(a[i:i + size] for a in rows)) for i in range(0, len(rows[0]), size)])


def clear_best(d2, rel=1e-4):
    order = np.sort(d2, axis=1)
    return order[:, 1] - order[:, 0] > rel * np.maximum(order[:, 0], 1e-3), np.argmin(d2, axis=1)


@pytest.mark.parametrize("k", [None, 3, 16])
def test_point_batches_match_brute_force(sphere, dr_jit, k):
    P = query_points(6000)
    active = np.random.default_rng(5).random(len(P)) < 0.95
    start, vec = scene_edges(sphere)
    d2 = chunked(lambda q: point_d2(q, start, vec), P.astype(np.float64))
    if k is None:
        r = sphere.nearest_edge(vec3(dr_jit, P), dr_jit.Bool(active))
        gid, dist = np.array(r.global_edge_id), npv(r.distance)
        assert (gid[~active] == -1).all() and np.isinf(dist[~active]).all()
        ref = np.sqrt(d2.min(1))
        assert np.allclose(dist[active], ref[active], rtol=1e-5, atol=1e-6)
        clear, best = clear_best(d2)
        assert (gid[active & clear] == best[active & clear]).all()
        return
    t = sphere.nearest_edges(vec3(dr_jit, P), k, dr_jit.Bool(active))
    ids, dist = np.array(t.global_edge_ids).reshape(-1, k), npv(t.distances).reshape(-1, k)
    assert (ids[~active] == -1).all() and np.isinf(dist[~active]).all()
    ref = np.sqrt(np.sort(d2, axis=1)[:, :k])
    assert np.allclose(dist[active], ref[active], rtol=1e-5, atol=1e-6)
    # Every listed edge is at the distance the list gives it.
    listed = np.sqrt(np.take_along_axis(d2, np.maximum(ids, 0), 1))
    assert np.allclose(listed[active], dist[active], rtol=1e-5, atol=1e-6)


def test_ray_batches_match_brute_force(sphere, C, dr_jit):
    """Half-lines and segments from outside, through the sphere, past it and
    grazing it, and short segments around the centre (long walks); a few
    lanes inactive."""
    rng = np.random.default_rng(6)
    n = 6000
    o = rng.normal(size=(n, 3))
    o *= (3.0 / np.linalg.norm(o, axis=1))[:, None]
    d = rng.uniform(-1.6, 1.6, (n, 3)) - o
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    tmax = np.where(rng.random(n) < 0.25, rng.uniform(0.5, 4.0, n), INF)
    inner = rng.random(n) < 0.05
    o[inner] = rng.uniform(-0.1, 0.1, (inner.sum(), 3))
    tmax[inner] = 0.3
    tmax = tmax.astype(np.float32)
    active = rng.random(n) < 0.97
    o, d = o.astype(np.float32), d.astype(np.float32)
    r = sphere.nearest_edge(make_ray(C, dr_jit, o, d, tmax), dr_jit.Bool(active))
    gid, dist = np.array(r.global_edge_id), npv(r.distance)
    assert (gid[~active] == -1).all() and np.isinf(dist[~active]).all()

    start, vec = scene_edges(sphere)
    o64, d64 = o.astype(np.float64), d.astype(np.float64)
    half = np.isinf(tmax)
    d2 = np.empty((n, len(start)))
    d2[half] = chunked(lambda q, D: line_d2(q, D, start, vec, True), o64[half], d64[half], size=200)
    d2[~half] = chunked(lambda q, D: line_d2(q, D, start, vec, False), o64[~half],
                        d64[~half] * tmax[~half, None].astype(np.float64), size=200)
    ref = np.sqrt(d2.min(1))
    assert np.allclose(dist[active], ref[active], rtol=1e-4, atol=1e-5)
    clear, best = clear_best(d2)
    assert (gid[active & clear] == best[active & clear]).all()
    # The closest points are the ray's: o + ray_t d.
    point = np3(r.point)[active]
    assert np.allclose(point, o64[active] + npv(r.ray_t)[active, None] * d64[active], atol=1e-4)


def kernels_launched(fn):
    """Compiled Dr.Jit kernels that one evaluated call launches."""
    fn()
    dr.sync_thread()
    with dr.scoped_set_flag(dr.JitFlag.KernelHistory, True):
        dr.kernel_history()
        fn()
        dr.sync_thread()
        history = dr.kernel_history()
    return sum(1 for k in history if k["type"] == dr.KernelType.JIT)


def test_kernels_per_query_are_few(sphere, C, dr_jit):
    """A walk takes many steps in each kernel: far fewer kernels than the
    longest walk has steps (a hundred and more here)."""
    P = vec3(dr_jit, query_points(3000, seed=7))
    rng = np.random.default_rng(8)
    o = rng.normal(size=(3000, 3))
    o *= (3.0 / np.linalg.norm(o, axis=1))[:, None]
    d = rng.uniform(-1.6, 1.6, (3000, 3)) - o
    tmax = np.where(rng.random(3000) < 0.3, 2.0, INF)
    ray = make_ray(C, dr_jit, o, d, tmax)

    point = kernels_launched(lambda: dr.eval(sphere.nearest_edge(P).distance))
    topk = kernels_launched(lambda: dr.eval(sphere.nearest_edges(P, 16).distances))
    rays = kernels_launched(lambda: dr.eval(sphere.nearest_edge(ray).distance))
    assert point <= 12 and topk <= 12 and rays <= 24, (point, topk, rays)


def test_optix_stages_of_a_scene_with_a_few_long_edges(C, dr_jit):
    """A fine grid of short edges beside one edge as long as the scene: the
    first stage is four median edges wide (the longest edge alone would make
    it span the scene), and every query still gets its nearest edges, from
    the first stage or from the later ones."""
    n = 40
    x, y = np.meshgrid(np.linspace(0, 1, n), np.linspace(0, 1, n))
    grid = np.stack([x.ravel(), y.ravel(), np.zeros(n * n)], -1)
    a = (np.arange(n - 1)[:, None] * n + np.arange(n - 1)[None]).ravel()
    faces = np.concatenate([np.stack([a, a + 1, a + n + 1], -1), np.stack([a, a + n + 1, a + n], -1)])
    long = np.array([(0, -1, 0), (20, -1, 0), (10, -1.5, 0)])
    meshes = [(grid, faces), (long, np.array([(0, 1, 2)]))]
    s = build_scene(C, dr_jit, meshes, edge="optix")
    start, vec = scene_edges(s)
    rng = np.random.default_rng(9)
    P = np.concatenate([rng.uniform(-0.1, 1.1, (300, 3)) * [1, 1, 0.1],                 # over the grid
                        rng.uniform([-2, -3, -2], [22, 1, 2], (100, 3))])                 # along the long edges
    d2 = point_d2(P.astype(np.float32).astype(np.float64), start, vec)
    r = s.nearest_edge(vec3(dr_jit, P))
    assert np.allclose(npv(r.distance), np.sqrt(d2.min(1)), rtol=1e-5, atol=1e-6)
    # The structure searches no farther than the scene's extent (about 20).
    t = s.nearest_edges(vec3(dr_jit, P), 5)
    ref = np.sqrt(np.sort(d2, 1)[:, :5])
    within = ref < 19.0
    assert within.sum() > 1900
    assert np.allclose(npv(t.distances).reshape(-1, 5)[within], ref[within], rtol=1e-5, atol=1e-6)
