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

from helpers import idx3, vec3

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


def row_triangle_bvh_literal_ids():
    """Constant ids (a one-mesh scene's shape ids, a one-triangle mesh's
    local ids) stay literals through dr.eval and become memory only when the
    build and the refit take their pointers; after a kernel-history scope
    (dr.kernel_history, as a profiling user runs it) Dr.Jit queues the second
    one's fill behind the first, and a step that waited before taking them
    packs memory nobody has written yet."""
    dr, C, L, A = modules()
    with dr.scoped_set_flag(dr.JitFlag.KernelHistory, True):
        dr.eval(dr.arange(L.Float, 1000) * 2.0)
        dr.sync_thread()
        dr.kernel_history()
    from zarn import _testing as H
    p0, e1, e2 = vec3(L, [(0, 0, 1)]), vec3(L, [(1, 0, 0)]), vec3(L, [(0, 1, 0)])
    o, d = vec3(L, [(0.2, 0.3, 0)]), vec3(L, [(0, 0, 1)])
    wrong = []
    for i in range(200):
        refit = p0 + L.Float(0.0) if i % 2 else None
        prim = H.pending_cuda_backend_trace(p0, e1, e2, refit, o, d, dr.full(L.Int, 5, 1), dr.full(L.Int, 9, 1))
        if list(prim) != [9]:
            wrong.append((i, list(prim)))
    assert not wrong, wrong[:5]


def row_one_triangle_scene_literals():
    """The same through the public API: a one-triangle, one-mesh scene
    (literal face indices, shape ids and local ids) on the software backend,
    queried with broadcast rays, after a kernel-history scope."""
    dr, C, L, A = modules()
    with dr.scoped_set_flag(dr.JitFlag.KernelHistory, True):
        dr.eval(dr.arange(L.Float, 1000) * 2.0)
        dr.sync_thread()
        dr.kernel_history()

    def lit3(x, y, z, n):
        return L.Array3f(*(dr.full(L.Float, c, n) for c in (x, y, z)))

    verts = vec3(L, [(0, 0, 1), (1, 0, 1), (0, 1, 1)])
    wrong = []
    for i in range(100):
        s = C.Scene("drjit", "cuda")
        s.add_mesh(C.Mesh(verts, L.Array3i(L.Int(0), L.Int(1), L.Int(2))), True)
        s.build()
        o, d = lit3(0.2, 0.3, 0, 4), lit3(0, 0, 1, 4)
        prim, occluded = list(s.intersect(C.Ray(o, d)).prim_id), list(s.shadow_test(C.Ray(o, d)))
        if prim != [0] * 4 or occluded != [True] * 4:
            wrong.append((i, prim, occluded))
    assert not wrong, wrong[:5]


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


def row_dfr_accum_direct(trace, split=False, order=1):
    """States, mask and material still being computed; the result must equal
    that of the same inputs evaluated. In split mode the static grid and a
    dynamic far triangle make the one-launch program run. Orders 2 and 3 run
    Scene.accum_dfr with recursive states still being computed too."""
    dr, C, L, _ = modules()
    s = C.Scene("drjit", trace)
    s.add_mesh(grid_mesh(C, L), not split)
    if split:
        s.add_mesh(C.Mesh(vec3(L, [(50, 50, 50), (51, 50, 50), (50, 51, 50)]), idx3(L, [(0, 1, 2)])), True)
    s.build()
    n = 4
    tri = 2 * GRID * GRID + (1 if split else 0)

    def inputs(ones=None):
        p = (lambda v: pending(v, ones)) if ones is not None else (lambda v: v)
        st = C.DfrStates()
        st.count = n
        st.edge_index = L.Int(list(range(n)))
        st.edge_pos = p(vec3(L, [(0.1 + 0.2 * i, 0.2, 0.5) for i in range(n)]))
        st.edge_dir = vec3(L, [(0.1, 1, 0)] * n)
        st.edge_t_min, st.edge_t_max = L.Float([0.0] * n), p(L.Float([0.6] * n))
        st.n0, st.n1 = vec3(L, [(0, 0, -1)] * n), vec3(L, [(1, 0, 0)] * n)
        st.prim0, st.prim1 = p(L.Int([3, 20, 41, 90])), L.Int([4, -1, 40, 91])
        st.exterior_angle = L.Float([4.5] * n)
        st.src = p(vec3(L, [(0.5, 0.5, 0.0)] * n))
        st.src_power = p(L.Float([1.0, 2.0, 0.5, 1.5]))
        st.wi, st.d0 = vec3(L, [(0, 0, 1)] * n), vec3(L, [(0, 0, 1)] * n)
        st.prefix_depth = L.Int([0] * n)
        m = C.DfrMaterial()
        m.eta_r, m.sigma, m.mu_r = L.Float([2.0] * tri), L.Float([0.0] * tri), L.Float([1.0] * tri)
        m.gain = p(L.Float([0.8] * tri))
        m.valid = L.Bool([True] * tri)
        active = L.Bool([True] * n) if ones is None else p(L.Float([1.0] * n)) > 0.5
        if order == 1:
            return (st,), m, active
        rs = C.DfrStates()
        rs.count = n
        rs.edge_index = L.Int(list(range(10, 10 + n)))
        rs.edge_pos = p(vec3(L, [(0.2, 0.1 + 0.2 * i, 0.6) for i in range(n)]))
        rs.edge_dir = p(vec3(L, [(1, 0.1, 0)] * n))
        rs.edge_t_min, rs.edge_t_max = L.Float([0.0] * n), p(L.Float([0.6] * n))
        rs.n0, rs.n1 = st.n0, st.n1
        rs.prim0, rs.prim1 = p(L.Int([5, 22, 43, 92])), L.Int([6, -1, 42, 93])
        rs.exterior_angle = p(L.Float([4.5] * n))
        rs.src, rs.src_power, rs.wi, rs.d0, rs.prefix_depth = st.src, st.src_power, st.wi, st.d0, st.prefix_depth
        return (st, rs), m, active

    g = C.DfrGrid()
    g.position, g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = 0.8, 0.0, 1.0, 0.0, 1.0
    g.resolution0, g.resolution1, g.cell_area = 4, 4, 1.0 / 16
    o = C.DfrOptions()
    o.direct_samples, o.keller_samples, o.suffix_samples, o.strategy_mask, o.seed = 64, 64, 64, 7, 9
    o.max_order = order
    call = s.accum_dfr_direct if order == 1 else s.accum_dfr
    st, m, active = inputs(ones_in_flight())
    got = call(*st, g, m, o, active)
    st2, m2, a2 = inputs()
    want = call(*st2, g, m2, o, a2)
    counts = [int(getattr(got, k)[0]) for k in ("direct_count", "keller_count", "suffix_count")]
    assert counts == [int(getattr(want, k)[0]) for k in ("direct_count", "keller_count", "suffix_count")], counts
    assert counts[0] > 0 and (counts[1] > 0 or order > 1), counts
    assert np.allclose(np.array(got.power), np.array(want.power), rtol=1e-6), (list(got.power), list(want.power))


def row_dfr_accum_ad(order=1):
    """The derivative kernels of the differentiable sampled diffraction read
    an input tangent and an output gradient still being computed; both
    results must equal those of the same values evaluated."""
    dr, C, L, A = modules()
    s = C.Scene("drjit", "cuda")
    s.add_mesh(grid_mesh(C, L), False)
    s.build()
    n, tri = 4, 2 * GRID * GRID

    def states(ids, z, src_power):
        st = C.DfrStatesAD()
        st.count = n
        st.edge_index = A.Int(ids)
        st.edge_pos = vec3(A, [(0.1 + 0.2 * i, 0.2, z) for i in range(n)])
        st.edge_dir = vec3(A, [(0.1, 1, 0)] * n)
        st.edge_t_min, st.edge_t_max = A.Float([0.0] * n), A.Float([0.6] * n)
        st.n0, st.n1 = vec3(A, [(0, 0, -1)] * n), vec3(A, [(1, 0, 0)] * n)
        st.prim0, st.prim1 = A.Int([3, 20, 41, 90]), A.Int([4, -1, 40, 91])
        st.exterior_angle = A.Float([4.5] * n)
        st.src, st.src_power = vec3(A, [(0.5, 0.5, 0.0)] * n), src_power
        st.wi, st.d0, st.prefix_depth = vec3(A, [(0, 0, 1)] * n), vec3(A, [(0, 0, 1)] * n), A.Int([0] * n)
        return st

    m = C.DfrMaterialAD()
    m.eta_r, m.sigma, m.mu_r = A.Float([2.0] * tri), A.Float([0.0] * tri), A.Float([1.0] * tri)
    m.gain, m.valid = A.Float([0.8] * tri), A.Bool([True] * tri)
    g = C.DfrGrid()
    g.position, g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = 0.8, 0.0, 1.0, 0.0, 1.0
    g.resolution0, g.resolution1, g.cell_area = 4, 4, 1.0 / 16
    o = C.DfrOptions()
    o.direct_samples, o.keller_samples, o.suffix_samples, o.strategy_mask, o.seed = 64, 64, 64, 7, 9
    o.max_order = order

    def run(in_flight):
        # The loop starts after the primal query (which waits for its own inputs).
        def p(v):
            return pending(v, ones_in_flight(), A) if in_flight else v
        sp = A.Float([1.0, 2.0, 0.5, 1.5])
        dr.enable_grad(sp)
        st = states(list(range(n)), 0.5, sp)
        if order == 1:
            r = s.accum_dfr_direct(st, g, m, o)
        else:
            r = s.accum_dfr(st, states(list(range(10, 10 + n)), 0.6, A.Float([1.0] * n)), g, m, o)
        dr.set_grad(sp, p(A.Float([0.5, 1.0, 1.5, 2.0])))
        dr.forward_to(r.power, flags=dr.ADFlag.ClearInterior | dr.ADFlag.ClearInput)
        forward = np.array(dr.grad(r.power))
        dr.clear_grad(sp)
        dr.backward(dr.sum(p(A.Float(np.linspace(0.5, 1.5, 16))) * r.power))
        return forward, np.array(dr.grad(sp))

    got = run(True)
    want = run(False)
    assert np.any(want[0]) and np.any(want[1]), want
    for a, b in zip(got, want):
        assert np.allclose(a, b, rtol=1e-6), (a, b)


def row_reflection_accumulation(trace):
    dr, C, L, _ = modules()
    s = scene(C, L, trace)
    ones = ones_in_flight()
    o, d = rays(L)
    # More material entries than triangles (allowed), so that the gains are
    # a lazy loop that starts only when the call evaluates its inputs, after
    # its test of the ray mask has waited for everything else.
    n_mat = 20000
    m = C.Material()
    m.eta_r, m.sigma, m.mu_r = L.Float([4.0] * n_mat), L.Float([1e12] * n_mat), L.Float([1.0] * n_mat)
    m.gain = lazy_loop_copy(L.Float([1.0] * n_mat), LAZY_STEPS)
    m.valid = L.Bool([True] * n_mat)
    g = C.AccumGrid()
    g.position, g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = 0.5, 0.0, 1.0, 0.0, 1.0
    g.resolution0 = g.resolution1 = GRID
    tx = pending(o, ones)
    r = s.accumulate_reflections(C.Ray(pending(o, ones), pending(d, ones)), tx, g, m, 1, C.AccumOptions(), True,
                                 pending(vec3(L, [(1, 0, 0)]), ones))
    hits = len(HITS) - 1
    assert list(r.reflection_count) == [hits], list(r.reflection_count)
    power = np.array(r.reflection_power)
    assert np.count_nonzero(power) == GRID * GRID and abs(power.sum() - hits / (16 * np.pi ** 2)) < 1e-3, power


def row_refl_epc(trace):
    # Rays up from z = 0 to the grid, back down to a receiver at their own
    # origin: one reflection on the triangle each ray hits. Each triangle is
    # its own surface group; the member table (padded wide) is the slow
    # input, evaluated after the query has waited for the rays.
    dr, C, L, _ = modules()
    s = scene(C, L, trace)
    n_tri = 2 * GRID * GRID
    members = np.zeros(BIG_GRID * BIG_GRID * 8, np.int32)
    members[:n_tri] = np.arange(n_tri)
    opts = C.ReflEpcOptions()
    opts.expected_prim_ids = L.Int(HITS)
    opts.surface_group_id = L.Int(np.arange(n_tri, dtype=np.int32))
    opts.surface_group_size = L.Int(np.ones(n_tri, np.int32))
    opts.surface_max_group_size = 1
    opts.surface_group_members = lazy_loop_copy(L.Int(members), LAZY_STEPS)
    ones = ones_in_flight()
    o, d = rays(L)
    res = s.trace_refl_epc(C.Ray(pending(o, ones), pending(d, ones)), pending(o, ones), 1, opts)
    assert list(res.resolved_prim_ids) == HITS, list(res.resolved_prim_ids)
    assert list(res.valid) == [True] * (len(HITS) - 1) + [False], list(res.valid)


def row_coherent_tx_states():
    dr, C, L, _ = modules()
    s = scene(C, L, "optix")
    ones = ones_in_flight()
    xy = RAY_XY
    n = len(xy)
    e = C.DfrCoherentEdge()
    e.count = n
    e.edge_index = L.Int(list(range(n)))
    e.edge_pos = pending(vec3(L, [(x, y, 2) for x, y in xy]), ones)
    e.edge_dir, e.n0, e.n_face_n = vec3(L, [(1, 0, 0)] * n), vec3(L, [(0, 0, -1)] * n), vec3(L, [(0, -1, 0)] * n)
    # Segments 2 cm long, so that the one triangle under each hides all of it.
    e.wedge_n, e.edge_line_min, e.edge_line_max = L.Float([1.5] * n), L.Float([-0.01] * n), L.Float([0.01] * n)
    e.adjacent_face0, e.adjacent_face1 = L.Int([-1] * n), L.Int([-1] * n)
    # Even lanes exclude the triangle their segment crosses, odd lanes nothing.
    e.ignore_k = 1
    e.ignore_prim_ids = pending(L.Int([h if i % 2 == 0 else -1 for i, h in enumerate(HITS)]), ones)
    m = C.DfrMaterial()
    o = C.DfrCoherentOptions()
    o.k = 6.0
    st = s.build_dfr_coherent_tx_states(e, pending(vec3(L, [(x, y, 0) for x, y in xy]), ones), m, o)
    expected = [i for i in range(n) if i % 2 == 0 or HITS[i] < 0]
    assert list(st.edge_index) == expected, list(st.edge_index)


def row_dfr_accum_coherent(trace, route):
    """UTD states (or sampled states and material) and the mask still being
    computed; the result must equal that of the same inputs evaluated."""
    dr, C, L, _ = modules()

    def far_scene(kind):
        s = C.Scene("drjit", kind)
        s.add_mesh(C.Mesh(vec3(L, [(50, 50, 50), (51, 50, 50), (50, 51, 50)]), idx3(L, [(0, 1, 2)])), False)
        s.build()
        return s

    s, builder = far_scene(trace), far_scene("optix")
    n = 3
    o = C.DfrCoherentOptions()
    o.k, o.collect_debug_counts = 6.0, True
    g = C.DfrGrid()
    g.axis, g.position, g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = 2, 0.3, -3.0, 3.0, -3.0, 3.0
    g.resolution0, g.resolution1, g.cell_area = 4, 4, 1.0

    def inputs(ones=None):
        p = (lambda v: pending(v, ones)) if ones is not None else (lambda v: v)
        active = L.Bool([True] * n) if ones is None else p(L.Float([1.0] * n)) > 0.5
        if route == "utd":
            e = C.DfrCoherentEdge()
            e.count = n
            e.edge_index = L.Int(list(range(n)))
            e.edge_pos = vec3(L, [(0.5 * i, 0, 0) for i in range(n)])
            e.edge_dir, e.n0, e.n_face_n = vec3(L, [(0, 0, 1)] * n), vec3(L, [(0, 1, 0)] * n), vec3(L, [(0, -1, 0)] * n)
            e.wedge_n, e.edge_line_min, e.edge_line_max = L.Float([2.0] * n), L.Float([-5] * n), L.Float([5] * n)
            e.adjacent_face0, e.adjacent_face1 = L.Int([-1] * n), L.Int([-1] * n)
            st = builder.build_dfr_coherent_tx_states(e, L.Array3f(-3, 2, 0.5), C.DfrMaterial(), o)
            st.source_pos = p(st.source_pos)
            st.edge_pos = p(st.edge_pos)
            st.incident_jones_u = L.Complex2f(p(st.incident_jones_u.real), p(st.incident_jones_u.imag))
            st.face1_operator_m00 = L.Complex2f(p(st.face1_operator_m00.real), st.face1_operator_m00.imag)
            st.select_stationary_point = p(L.Float([0.0, 1.0, 0.0]))
            st.owner_code = p(L.Int([0, 1, 2]))
            return st, 0, active
        st = C.DfrStates()
        st.count = n
        st.edge_index = L.Int(list(range(n)))
        st.edge_pos = p(vec3(L, [(0.5 * i, 0, -1) for i in range(n)]))
        st.edge_dir = vec3(L, [(0, 0, 1)] * n)
        st.edge_t_min, st.edge_t_max = L.Float([0.0] * n), p(L.Float([2.0] * n))
        st.n0, st.n1 = vec3(L, [(0, 1, 0)] * n), vec3(L, [(0, -1, 0)] * n)
        st.prim0, st.prim1 = p(L.Int([0, -1, 0])), L.Int([-1] * n)
        st.exterior_angle = L.Float([6.2] * n)
        st.src = p(vec3(L, [(-3, 2, 0.5)] * n))
        st.src_power = p(L.Float([1.0, 2.0, 0.5]))
        st.wi, st.d0 = vec3(L, [(0, 0, 1)] * n), vec3(L, [(0, 0, 1)] * n)
        st.prefix_depth = p(L.Int([0, 1, 0]))
        m = C.DfrMaterial()
        m.gain, m.valid = p(L.Float([0.5])), L.Bool([True])
        return st, m, active

    st, m, active = inputs(ones_in_flight())
    got = s.accum_dfr_coherent_direct(st, g, m, o, active)
    st2, m2, a2 = inputs()
    want = s.accum_dfr_coherent_direct(st2, g, m2, o, a2)
    for k in ("direct_count", "multi_count", "visibility_reject_count", "utd_reject_count"):
        assert list(getattr(got, k)) == list(getattr(want, k)), k
    assert sum(got.direct_count) > 0 and sum(got.multi_count) > 0
    for k in ("direct_field_x", "direct_field_y", "multi_field_x", "multi_field_z"):
        a, b = getattr(got, k), getattr(want, k)
        assert np.allclose(np.array(a.real), np.array(b.real), rtol=1e-6, atol=1e-12), k
        assert np.allclose(np.array(a.imag), np.array(b.imag), rtol=1e-6, atol=1e-12), k


def row_dfr_paths(trace, split=False):
    """Positions, states, mask and material still being computed; the path
    set must equal that of the same inputs evaluated (lanes depend on the
    scheduling, so paths are compared sorted)."""
    dr, C, L, _ = modules()
    s = C.Scene("drjit", trace)
    s.add_mesh(grid_mesh(C, L), not split)
    if split:
        s.add_mesh(C.Mesh(vec3(L, [(50, 50, 50), (51, 50, 50), (50, 51, 50)]), idx3(L, [(0, 1, 2)])), True)
    s.build()
    n = 3

    def inputs(ones=None):
        p = (lambda v: pending(v, ones)) if ones is not None else (lambda v: v)
        st = C.DfrStates()
        st.count = n
        st.edge_index = p(L.Int([5, 9, 2]))
        st.edge_pos = p(vec3(L, [(0.0, 0.2 + 0.3 * i, 0.5) for i in range(n)]))
        st.edge_dir = vec3(L, [(1, 0, 0)] * n)
        st.edge_t_min, st.edge_t_max = L.Float([0.0] * n), p(L.Float([1.0] * n))
        st.n0, st.n1 = vec3(L, [(0, 1, 0)] * n), vec3(L, [(0, -1, 0)] * n)
        st.prim0, st.prim1 = L.Int([-1] * n), L.Int([-1] * n)
        st.exterior_angle = p(L.Float([6.2831855] * n))
        st.src = p(vec3(L, [(0.3, 1.0 + 0.2 * i, 1.2) for i in range(n)]))
        st.src_power = p(L.Float([1.0, 2.0, 0.5]))
        m = C.DfrMaterial()
        m.eta_r, m.sigma, m.mu_r = L.Float([2.0]), L.Float([0.0]), L.Float([1.0])
        m.gain, m.valid = p(L.Float([0.8])), L.Bool([True])
        active = L.Bool([True] * n) if ones is None else p(L.Float([1.0] * n)) > 0.5
        rx = p(vec3(L, [(0.2 * j, -0.6, 0.7 + 0.1 * j) for j in range(5)]))
        return p(vec3(L, [(0, 0, 0)] * 2)), rx, st, m, active

    o = C.DfrPathOptions()
    o.k, o.max_paths = 6.2831855, 3

    def rows(r):
        c = int(r.count[0])
        cols = [np.array(x)[:c] for x in (r.tx_id, r.rx_id, r.edge0, r.delay, r.field_x.real, r.field_x.imag)]
        return sorted(zip(*(x.tolist() for x in cols)))

    tx, rx, st, m, active = inputs(ones_in_flight())
    got = rows(s.trace_dfr_paths(tx, rx, st, m, o, active))
    tx, rx, st, m, active = inputs()
    want = rows(s.trace_dfr_paths(tx, rx, st, m, o, active))
    assert len(want) > 0 and len(got) == len(want), (got, want)
    assert np.allclose(np.array(got), np.array(want), rtol=1e-6, atol=0), (got, want)


def row_refl_epc_field(trace, form="tx"):
    # Transmitters under the grid, receivers at the same points: one
    # reflection at normal incidence on the triangle above each, so that
    # |E| = (1 / 3) / (4 pi * 2) with eta_r 4. The positions, the
    # permittivities and the polarization are still being computed.
    dr, C, L, _ = modules()
    s = scene(C, L, trace)
    n = len(HITS)
    ones = ones_in_flight()
    o, d = rays(L)
    opts = C.ReflEpcFieldOptions()
    opts.expected_prim_ids = L.Int(HITS)
    opts.slot_plane_point = vec3(L, [(0, 0, 1)] * n)
    opts.slot_plane_normal = vec3(L, [(0, 0, -1)] * n)
    opts.slot_eta_r = pending(L.Float([4.0] * n), ones)
    for name in ("slot_mu_r", "slot_gain"):
        setattr(opts, name, L.Float([1.0] * n))
    opts.slot_sigma = L.Float([0.0] * n)
    opts.tx_polarization = pending(vec3(L, [(1, 0, 0)]), ones)
    source = pending(o, ones) if form == "tx" else C.Ray(pending(o, ones), pending(d, ones))
    res = s.trace_refl_epc_field(source, pending(o, ones), 1, opts)
    valid = list(res.valid)
    assert valid == [True] * (n - 1) + [False], valid
    mag = np.sqrt(sum(np.array(getattr(res, f"field_{a}_{c}"), np.float64) ** 2 for a in "xyz" for c in ("re", "im")))
    np.testing.assert_allclose(mag[:-1], 1 / 3 / (8 * np.pi), rtol=1e-5)


ROWS = {
    "reflection accumulation, OptiX launch": (lambda: row_reflection_accumulation("optix"), {}),
    "reflection accumulation, software kernel": (lambda: row_reflection_accumulation("cuda"), {}),
    "coherent transmitter states, visibility launch": (row_coherent_tx_states, {}),
    "reflection trace, OptiX launch": (lambda: row_reflection_trace("optix"), {}),
    "reflection trace, software kernel": (lambda: row_reflection_trace("cuda"), {}),
    "first-order diffraction, staged OptiX launches": (lambda: row_dfr_accum_direct("optix"), {}),
    "first-order diffraction, OptiX one launch": (lambda: row_dfr_accum_direct("optix", True),
                                                  {"ZARN_OPTIX_SPLIT_MODE": "on"}),
    "first-order diffraction, software phases": (lambda: row_dfr_accum_direct("cuda"), {}),
    "chained diffraction, OptiX primary launch": (lambda: row_dfr_accum_direct("optix", order=2), {}),
    "chained diffraction, OptiX split launch": (lambda: row_dfr_accum_direct("optix", True, 3),
                                                {"ZARN_OPTIX_SPLIT_MODE": "on"}),
    "chained diffraction, software phase": (lambda: row_dfr_accum_direct("cuda", order=3), {}),
    "differentiable first-order diffraction, derivative kernels": (row_dfr_accum_ad, {}),
    "differentiable chained diffraction, derivative kernels": (lambda: row_dfr_accum_ad(3), {}),
    "coherent diffraction, UTD states, OptiX launch": (lambda: row_dfr_accum_coherent("optix", "utd"), {}),
    "coherent diffraction, UTD states, software phase": (lambda: row_dfr_accum_coherent("cuda", "utd"), {}),
    "coherent diffraction, sampled states, OptiX launch": (lambda: row_dfr_accum_coherent("optix", "records"), {}),
    "coherent diffraction, sampled states, software phase": (lambda: row_dfr_accum_coherent("cuda", "records"),
                                                             {}),
    "diffraction paths, staged OptiX launches": (lambda: row_dfr_paths("optix"), {}),
    "diffraction paths, OptiX one launch": (lambda: row_dfr_paths("optix", True), {"ZARN_OPTIX_SPLIT_MODE": "on"}),
    "diffraction paths, software kernels": (lambda: row_dfr_paths("cuda"), {}),
    "EPC paths, OptiX launch": (lambda: row_refl_epc("optix"), {}),
    "EPC paths, software kernel": (lambda: row_refl_epc("cuda"), {}),
    "EPC fields, OptiX direct launch and field kernel": (lambda: row_refl_epc_field("optix"), {}),
    "EPC fields, software direct kernel and field kernel": (lambda: row_refl_epc_field("cuda"), {}),
    "EPC fields from rays, field kernel": (lambda: row_refl_epc_field("cuda", "ray"), {}),
    "triangle BVH build": (row_triangle_bvh_build, {}),
    "triangle BVH refit": (row_triangle_bvh_refit, {}),
    "triangle BVH build and refit, literal ids": (row_triangle_bvh_literal_ids, {}),
    "one-triangle scene, literal ids and rays": (row_one_triangle_scene_literals, {}),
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
import importlib.util, os, sys
sys.path.insert(0, os.path.dirname({path!r}))  # the shared helpers beside it
found = importlib.util.spec_from_file_location("pending_rows", {path!r})
mod = importlib.util.module_from_spec(found)
found.loader.exec_module(mod)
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
