"""Native steps wait for Dr.Jit's work on the arrays they read.

Dr.Jit's CPU backend runs wide kernels on its thread pool and returns before
they finish; a kernel that reads their output (however narrow) is queued
behind them. Each row hands a native step inputs gathered from such a kernel
(a recorded loop over 64k lanes, some 100 ms of work) that is still running
when the step starts (or, where the step waits for everything launched so
far before evaluating an array, a slow loop over that array's own lanes left
for the step to launch), and checks what the step computed: without the
step's wait it reads memory nobody has written yet. Each row runs in a child process
of its own (a fresh Dr.Jit state; a crash fails only that row).
"""
import importlib
import json
import os
import subprocess
import sys

import numpy as np
import pytest

LOOP_LANES = 1 << 16
LOOP_STEPS = 30000
GRID = 8
# 3 x 2 x 64^2 index lanes: Dr.Jit runs kernels over more than 16k lanes on its pool.
BIG_GRID = 64
LAZY_STEPS = 60000


def grid(n=GRID):
    """An n x n grid of quads over [0, 1]^2 at z = 1, two triangles each,
    so that the structures have inner nodes whose boxes matter."""
    k = n + 1
    xs = np.linspace(0, 1, k)
    verts = [(x, y, 1.0) for y in xs for x in xs]
    faces = []
    for i in range(n):
        for j in range(n):
            a = i * k + j
            faces += [(a, a + 1, a + k + 1), (a, a + k + 1, a + k)]
    return verts, faces


def ray_targets(n=GRID):
    """(x, y) of rays going up +z and the triangle each hits (-1 beside the grid)."""
    xy, prim = [], []
    for i in range(n):
        for j in range(n):
            x0, y0 = j / n, i / n
            xy += [(x0 + 0.7 / n, y0 + 0.2 / n), (x0 + 0.2 / n, y0 + 0.7 / n)]
            prim += [2 * (i * n + j), 2 * (i * n + j) + 1]
    return xy + [(2.0, 2.0)], prim + [-1]


RAY_XY, HITS = ray_targets()


# ------------------------------------------------------------ pending values

def modules():
    import drjit as dr
    from zarn import _C as C, _target
    return dr, C, importlib.import_module(_target.ARRAY_MODULE), importlib.import_module(_target.AD_ARRAY_MODULE)


def ones_in_flight():
    """Ones computed by a long recorded loop, launched and still running."""
    dr, _, L, _ = modules()
    i, z = dr.zeros(L.UInt32, LOOP_LANES), dr.full(L.Float, 1.0, LOOP_LANES)
    i, z = dr.while_loop((i, z), lambda i, z: i < LOOP_STEPS, lambda i, z: (i + 1, dr.fma(z, 0.999999, 1e-6)))
    dr.eval(z)
    return z


def pending(values, ones, mod=None):
    """`values` (a Dr.Jit float, int or 3-vector array) times ones gathered
    from the running loop: the same values, not computed until it ends."""
    dr, _, L, A = modules()
    mod = mod or L
    if dr.size_v(values) == 3:
        return type(values)(*(pending(values[i], ones, mod) for i in range(3)))
    one = dr.gather(mod.Float, mod.Float(ones) if mod is not L else ones, dr.zeros(mod.UInt32, dr.width(values)))
    if dr.is_integral_v(values):
        return type(values)(one * mod.Float(values))
    return values * one


def lazy_loop_copy(values, steps):
    """`values` (a Dr.Jit int array of more than 16k lanes) times ones from a
    recorded loop over their own lanes, left unevaluated: the loop starts on
    the thread pool only when a native step evaluates the result, after any
    wait that step made earlier."""
    dr, _, L, _ = modules()
    n = dr.width(values)
    i, z = dr.zeros(L.UInt32, n), dr.full(L.Float, 1.0, n)
    i, z = dr.while_loop((i, z), lambda i, z: i < steps, lambda i, z: (i + 1, dr.fma(z, 0.999999, 1e-6)))
    return type(values)(z * L.Float(values))


def vec3(mod, pts):
    return mod.Array3f(*(mod.Float([float(p[i]) for p in pts]) for i in range(3)))


def idx3(mod, faces):
    return mod.Array3i(*(mod.Int([int(f[i]) for f in faces]) for i in range(3)))


def rays(mod, dx=0.0, n=GRID):
    xy = ray_targets(n)[0]
    return vec3(mod, [(x + dx, y, 0) for x, y in xy]), vec3(mod, [(0, 0, 1)] * len(xy))


def grid_mesh(C, L, dx=0.0, n=GRID):
    verts, faces = grid(n)
    return C.Mesh(vec3(L, [(x + dx, y, z) for x, y, z in verts]), idx3(L, faces))


def scene(C, L, trace="cuda", edge="drjit", dx=0.0):
    s = C.Scene(edge, trace)
    s.add_mesh(grid_mesh(C, L, dx), True)
    s.build()
    return s


def translation(A, dx, ones=None):
    m = np.eye(4, dtype=np.float32)
    m[0, 3] = dx
    mat = A.Matrix4f(m)
    if ones is not None:
        mat[0][3] = pending(A.Float(dx), ones, A)
    return mat


def scale_x(A, k, ones=None):
    m = np.eye(4, dtype=np.float32)
    m[0, 0] = k
    mat = A.Matrix4f(m)
    if ones is not None:
        mat[0][0] = pending(A.Float(k), ones, A)
    return mat


# ------------------------------------------------------------ rows

def row_triangle_bvh_build():
    dr, C, L, A = modules()
    from zarn import _testing as H
    verts, faces = grid()
    p0, p1, p2 = (vec3(L, [verts[f[c]] for f in faces]) for c in range(3))
    o, d = rays(L)
    prim = H.pending_cuda_backend_trace(pending(p0, ones_in_flight()), p1 - p0, p2 - p0, None, o, d)
    assert list(prim) == HITS, list(prim)


def row_triangle_bvh_refit():
    dr, C, L, A = modules()
    s = scene(C, L)
    s.set_mesh_transform(0, translation(A, 5.0, ones_in_flight()))
    s.sync()
    o, d = rays(L, dx=5.0)
    hit = s.intersect(C.Ray(o, d))
    assert list(hit.prim_id) == HITS, list(hit.prim_id)


def row_triangle_bvh_closest_hit():
    dr, C, L, A = modules()
    o, d = rays(L)
    hit = scene(C, L).intersect(C.Ray(pending(o, ones_in_flight()), d))
    assert list(hit.prim_id) == HITS, list(hit.prim_id)


def row_triangle_bvh_occlusion():
    dr, C, L, A = modules()
    o, d = rays(L)
    occluded = scene(C, L).shadow_test(C.Ray(pending(o, ones_in_flight()), d))
    assert list(occluded) == [h >= 0 for h in HITS], list(occluded)


def row_triangle_bvh_first_blocker():
    dr, C, L, A = modules()
    o, d = rays(L)
    ids = scene(C, L)._cuda_first_blocker_selftest(pending(o, ones_in_flight()), d, dr.full(L.Float, 10.0, len(RAY_XY)))
    assert list(ids) == HITS, list(ids)


def grid_edges():
    verts, faces = grid()
    v = np.array(verts, np.float32)
    pairs = sorted({tuple(sorted((f[a], f[(a + 1) % 3]))) for f in faces for a in range(3)})
    return v[[a for a, _ in pairs]], v[[b for _, b in pairs]] - v[[a for a, _ in pairs]]


def box_area(lo, hi):
    e = hi - lo
    return 2 * (e[0] * e[1] + e[1] * e[2] + e[2] * e[0])


def row_edge_bvh_build():
    dr, C, L, A = modules()
    from zarn import _testing as H
    start, edge = grid_edges()
    start[:, 0] *= 3
    edge[:, 0] *= 3
    ends = np.concatenate([start, start + edge])
    area = H.pending_scene_edge_root_area(pending(vec3(L, start), ones_in_flight()), vec3(L, edge))
    assert np.isclose(area, box_area(ends.min(0), ends.max(0))), area


def row_edge_bvh_refit():
    # Run with ZARN_EDGE_BVH_REFIT_STRATEGY=dirty_ancestors: the full refit is
    # Dr.Jit's own work, the dirty-ancestor refit runs native kernels.
    dr, C, L, A = modules()
    s = scene(C, L, trace="none")
    s.set_mesh_transform(0, scale_x(A, 3.0, ones_in_flight()))
    s.sync()
    area = s.edge_bvh_stats().root_surface_area
    assert np.isclose(area, box_area(np.array([0, 0, 1]), np.array([3, 1, 1]))), area


def row_optix_edge_boxes():
    dr, C, L, A = modules()
    from zarn import _testing as H
    boxes = []
    for is_pending in (False, True):
        s = scene(C, L, trace="none", edge="optix")
        s.set_mesh_transform(0, scale_x(A, 3.0, ones_in_flight() if is_pending else None))
        s.sync()
        boxes.append(np.array(H.scene_edge_optix_boxes(s)))
    assert boxes[0].size and np.array_equal(boxes[0], boxes[1]), boxes


def row_optix_edge_query_launch():
    # The queries hand the launch raw pointers to the query points, which
    # they evaluate after their own first wait: the launch must wait for
    # that evaluation before the programs read them.
    dr, C, L, A = modules()
    from zarn import _testing as H
    start, edge = grid_edges()
    # The grid at z = 0: memory read before it is written (zeros) would
    # answer from the first stage with distance 0.
    start[:, 2] = 0
    o = H.SceneEdgeOptix()
    o.build(start, edge, np.ones(len(start), bool))
    pts = np.tile(np.array([(x, y, 0.25) for x, y in RAY_XY[:-1]], np.float32), (160, 1))
    w = pts[:128, None, :] - start[None]
    t = np.clip((w * edge[None]).sum(-1) / (edge * edge).sum(-1), 0, 1)
    ref = np.tile(np.sqrt((((w - t[..., None] * edge[None]) ** 2).sum(-1)).min(1)), 160)

    def lazy_points():
        return L.Array3f(*(lazy_loop_copy(L.Float(pts[:, i]), LAZY_STEPS) for i in range(3)))

    ids, dist, _ = o.nearest_edge(lazy_points(), L.Bool(True))
    got = np.sqrt(np.array(dist))
    assert np.all(np.array(ids) >= 0) and np.allclose(got, ref, atol=1e-6), got[np.abs(got - ref) > 1e-6][:8]
    rays = o.nearest_edge_ray(lazy_points(), vec3(L, [(0, 0, 1)]), L.Float(1.0), L.Bool(True))
    got = np.sqrt(np.array(rays[1]))
    assert np.allclose(got, ref, atol=1e-6), got[np.abs(got - ref) > 1e-6][:8]
    topk = o.nearest_edges(lazy_points(), 9, L.Bool(True))
    got = np.sqrt(np.array(topk[4]).reshape(-1, 9)[:, 0])
    assert np.allclose(got, ref, atol=1e-6), got[np.abs(got - ref) > 1e-6][:8]


def built_grid(C, L, H, n=GRID):
    """A built grid mesh and its flat buffers (vertices, indices)."""
    m = grid_mesh(C, L, n=n)
    m.build()
    v, i = H.mesh_flat_buffers(m)
    return m, v, i


def rotated(L, i):
    """Each triangle's corners one place on: the same triangles, facing the
    same way, in values no buffer the mesh made earlier holds."""
    return L.Int(np.roll(np.array(i).reshape(-1, 3), 1, axis=1).ravel())


def row_optix_gas_build_vertices():
    dr, C, L, A = modules()
    from zarn import _testing as H
    m, v, i = built_grid(C, L, H)
    H.mesh_set_flat_buffers(m, pending(v, ones_in_flight()), i)
    check_optix_hits(H.optix_scene_build([m], dynamic=[True]), L)


def row_optix_gas_build_indices():
    # The vertex copy before the build waits for everything launched so far;
    # the index buffer is evaluated after it, so its own computation must be
    # the slow part.
    dr, C, L, A = modules()
    from zarn import _testing as H
    m, v, i = built_grid(C, L, H, n=BIG_GRID)
    H.mesh_set_flat_buffers(m, v, lazy_loop_copy(rotated(L, i), LAZY_STEPS))
    check_optix_hits(H.optix_scene_build([m], dynamic=[True]), L, n=BIG_GRID)


def row_optix_gas_update():
    dr, C, L, A = modules()
    from zarn import _testing as H
    m, v, i = built_grid(C, L, H, n=BIG_GRID)
    holder = H.optix_scene_build([m], dynamic=[True])
    moved = L.Float(np.array(v) + np.tile([5.0, 0, 0], (BIG_GRID + 1) ** 2).astype(np.float32))
    turned = lazy_loop_copy(rotated(L, i), LAZY_STEPS)
    H.mesh_set_flat_buffers(m, pending(moved, ones_in_flight()), turned)
    holder.sync([(0, True, False)])
    check_optix_hits(holder, L, dx=5.0, n=BIG_GRID)


def row_optix_ias_update():
    dr, C, L, A = modules()
    s = scene(C, L, trace="optix")
    s.set_mesh_transform(0, translation(A, 5.0, ones_in_flight()))
    s.sync()
    o, d = rays(L, dx=5.0)
    hit = s.intersect(C.Ray(o, d))
    assert list(hit.prim_id) == HITS, list(hit.prim_id)


def check_optix_hits(holder, L, dx=0.0, n=GRID):
    o, d = rays(L, dx, n)
    prim = holder.scene.intersect(o, d, L.Float(10.0), L.Bool(True))[4]
    assert list(prim) == ray_targets(n)[1], list(prim)


def surfel_scene(C, L, centre_ones=None):
    """One small surfel under each grid ray (value k for ray k, opacity 0.5)."""
    xy = RAY_XY[:-1]
    n = len(xy)
    centre = vec3(L, [(x, y, 1.0 + 0.01 * k) for k, (x, y) in enumerate(xy)])
    if centre_ones is not None:
        centre = pending(centre, centre_ones)
    cloud = C.SurfelCloud(centre, vec3(L, [(0.02, 0, 0)] * n), vec3(L, [(0, 0.02, 0)] * n), L.Float([0.5] * n),
                          L.Float([float(k) for k in range(n)]))
    s = C.SurfelScene(cloud)
    s.build()
    return s


SURFEL_IDS = list(range(len(RAY_XY) - 1)) + [-1]


def row_surfel_gas_build():
    dr, C, L, A = modules()
    o, d = rays(L)
    hit = surfel_scene(C, L, ones_in_flight()).intersect(C.Ray(o, d))
    assert list(hit.surfel_id) == SURFEL_IDS, list(hit.surfel_id)


def row_surfel_trace_launch():
    dr, C, L, A = modules()
    o, d = rays(L)
    hit = surfel_scene(C, L).intersect(C.Ray(pending(o, ones_in_flight()), d))
    assert list(hit.surfel_id) == SURFEL_IDS, list(hit.surfel_id)


def row_surfel_composite_launch():
    dr, C, L, A = modules()
    o, d = rays(L)
    r = surfel_scene(C, L).composite_alpha(C.Ray(pending(o, ones_in_flight()), d))
    expected = [0.5 * k for k in SURFEL_IDS[:-1]] + [0.0]
    assert np.allclose(np.array(r.intensity), expected), list(r.intensity)


def row_reflection_trace(trace):
    dr, C, L, _ = modules()
    s = scene(C, L, trace)
    ones = ones_in_flight()
    o, d = rays(L)
    ray = C.Ray(pending(o, ones), pending(d, ones))
    ch = s.trace_reflections(ray, 1, symbolic=False)
    assert list(ch.global_prim_ids) == HITS, list(ch.global_prim_ids)
    assert list(ch.bounce_count) == [1] * (len(HITS) - 1) + [0]


ROWS = {
    "reflection trace, OptiX launch": (lambda: row_reflection_trace("optix"), {}),
    "reflection trace, software kernel": (lambda: row_reflection_trace("cuda"), {}),
    "triangle BVH build": (row_triangle_bvh_build, {}),
    "triangle BVH refit": (row_triangle_bvh_refit, {}),
    "triangle BVH closest hit": (row_triangle_bvh_closest_hit, {}),
    "triangle BVH occlusion": (row_triangle_bvh_occlusion, {}),
    "triangle BVH first blocker": (row_triangle_bvh_first_blocker, {}),
    "edge BVH build": (row_edge_bvh_build, {}),
    "edge BVH refit": (row_edge_bvh_refit, {"ZARN_EDGE_BVH_REFIT_STRATEGY": "dirty_ancestors"}),
    "OptiX edge boxes": (row_optix_edge_boxes, {}),
    "OptiX edge query launch": (row_optix_edge_query_launch, {}),
    "OptiX GAS build, vertices": (row_optix_gas_build_vertices, {}),
    "OptiX GAS build, indices": (row_optix_gas_build_indices, {}),
    "OptiX GAS update": (row_optix_gas_update, {}),
    "OptiX IAS update": (row_optix_ias_update, {}),
    "surfel GAS build": (row_surfel_gas_build, {}),
    "surfel trace launch": (row_surfel_trace_launch, {}),
    "surfel compositing launch": (row_surfel_composite_launch, {}),
}


def child_env(extra):
    import zarn
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    return dict(os.environ, PYTHONPATH=pkg, **extra)


CHILD = """
import importlib.util, sys
spec = importlib.util.spec_from_file_location("pending_rows", {path!r})
mod = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mod)
mod.ROWS[{name!r}][0]()
print("row done")
"""


@pytest.mark.parametrize("name", list(ROWS))
def test_native_step_waits_for_pending_input(name):
    _, env = ROWS[name]
    code = CHILD.format(path=os.path.abspath(__file__), name=name)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env(env),
                         timeout=300)
    assert run.returncode == 0 and "row done" in run.stdout, run.stderr[-3000:]
