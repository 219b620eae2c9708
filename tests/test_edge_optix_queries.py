"""Nearest edges on the staged OptiX edge structure (edge backend "optix",
and rays on "optix_drjit"): answers against the software edge BVH and NumPy
brute force, the stage rules (extent, radius boundary, masks, degenerate
edges), the early-exit switch in fresh processes with its launch counts,
top-k lists under repeated any-hit calls, broadcasting, and messages."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from helpers import make_ray, np3, npv, vec3
from test_edge_queries import INF, NAN, line_d2, masked_scene, point_d2, random_meshes, scene_edges, unique_best


def scene_extent(start, vec):
    ends = np.concatenate([start, start + vec])
    return np.linalg.norm(ends.max(0) - ends.min(0))


@pytest.fixture(scope="module")
def random_case():
    return random_meshes(np.random.default_rng(23))


# ---------------------------------------------------------------- scene answers

@pytest.mark.parametrize("ad", [False, True])
def test_points_and_topk_match_software_and_brute_force(C, dr_jit, dr_ad, random_case, ad):
    s, mask = masked_scene(C, dr_jit, random_case, "optix", seed=4)
    ref_scene, _ = masked_scene(C, dr_jit, random_case, "drjit", seed=4)
    start, vec = scene_edges(s)
    L = scene_extent(start, vec)
    P = np.random.default_rng(3).random((400, 3)) * 2.5 - 0.75
    d2 = point_d2(P, start, vec)
    d2[:, ~mask] = INF
    near = np.sqrt(d2.min(1)) < 0.99 * L
    assert near.sum() > 300
    clear, best = unique_best(d2)
    mod = dr_ad if ad else dr_jit

    r = s.nearest_edge(vec3(mod, P))
    sw = ref_scene.nearest_edge(vec3(mod, P))
    gid = np.array(r.global_edge_id)
    assert np.array(r.is_valid())[near].all() and mask[gid[near]].all()
    assert np.allclose(npv(r.distance)[near], np.sqrt(d2.min(1))[near], atol=1e-5)
    assert (gid[near & clear] == best[near & clear]).all()
    assert (gid[near & clear] == np.array(sw.global_edge_id)[near & clear]).all()
    assert np.allclose(np3(r.edge_point)[near], np3(sw.edge_point)[near], atol=1e-5) or not (near & clear).all()

    for k in (1, 8, 9, 16):
        t = s.nearest_edges(vec3(mod, P), k)
        tw = ref_scene.nearest_edges(vec3(mod, P), k)
        dist = npv(t.distances).reshape(-1, k)
        ref_k = np.sqrt(np.sort(d2, axis=1)[:, :k])
        # Lanes whose k-th edge lies within the extent get a full list.
        full = ref_k[:, -1] < 0.99 * L
        assert full.sum() > 200
        assert np.allclose(dist[full], ref_k[full], atol=1e-5)
        assert np.allclose(dist[full], npv(tw.distances).reshape(-1, k)[full], atol=1e-6)
        ids = np.array(t.global_edge_ids).reshape(-1, k)
        valid = np.array(t.is_valid).reshape(-1, k)
        assert valid[full].all() and mask[ids[valid]].all()
        assert all(len(set(row[v])) == v.sum() for row, v in zip(ids, valid))
        assert (ids[:, 0][full & clear] == best[full & clear]).all()
        # Empty slots: id -1, +inf, sorted after the filled ones.
        assert (ids[~valid] == -1).all() and np.isinf(dist[~valid]).all()
        assert (np.diff(np.where(valid, dist, INF), axis=1) >= 0).all()


@pytest.mark.parametrize("edge", ["optix", "optix_drjit"])
def test_rays_match_software_and_brute_force(C, dr_jit, random_case, edge):
    s, mask = masked_scene(C, dr_jit, random_case, edge, seed=5)
    ref_scene, _ = masked_scene(C, dr_jit, random_case, "drjit", seed=5)
    start, vec = scene_edges(s)
    L = scene_extent(start, vec)
    rng = np.random.default_rng(9)
    n = 300
    O = rng.random((n, 3)) * 3 - 1
    D = rng.normal(size=(n, 3))
    tmax = rng.random(n) * 2 + 0.05
    kinds = np.arange(n) % 3  # finite, +inf, NaN
    tmax = np.where(kinds == 1, INF, np.where(kinds == 2, NAN, tmax))
    r = s.nearest_edge(make_ray(C, dr_jit, O, D, tmax))
    sw = ref_scene.nearest_edge(make_ray(C, dr_jit, O, D, tmax))

    bounded = kinds == 0
    seg = line_d2(O, D * np.where(bounded, tmax, 1)[:, None], start, vec, False)
    half = line_d2(O, D, start, vec, True)
    d2 = np.where(bounded[:, None], seg, half)
    d2[:, ~mask] = INF
    near = np.sqrt(d2.min(1)) < 0.99 * L
    far = np.sqrt(d2.min(1)) > 1.01 * L
    assert near.sum() > 200
    clear, best = unique_best(d2)
    gid = np.array(r.global_edge_id)
    assert np.array(r.is_valid())[near].all() and mask[gid[near]].all()
    assert np.allclose(npv(r.distance)[near], np.sqrt(d2.min(1))[near], atol=2e-5)
    assert np.allclose(npv(r.distance)[near], npv(sw.distance)[near], atol=2e-5)
    assert (gid[near & clear] == best[near & clear]).all()
    assert np.allclose(npv(r.ray_t)[near & clear], npv(sw.ray_t)[near & clear], atol=1e-4)
    # The OptiX structure searches no farther than the scene extent.
    assert not np.array(r.is_valid())[far].any() and (gid[far] == -1).all()

    # Points on optix_drjit go to the software walk, which is not bounded by the extent.
    if edge == "optix_drjit":
        p = s.nearest_edge(vec3(dr_jit, [(0.5, 0.5, 40.0)]))
        assert list(p.is_valid()) == [True]


# ---------------------------------------------------------------- stages

def stage_scene(hooks, mask=(1, 1, 1)):
    """Edges A (0,0,0)-(0.5,0,0), B (6,8,0)-(5.5,8,0) and the degenerate
    C at (1,1,0): extent 10, longest edge 0.5, so the stages are [2, 10]."""
    start = np.array([(0, 0, 0), (6, 8, 0), (1, 1, 0)], np.float32)
    vec = np.array([(0.5, 0, 0), (-0.5, 0, 0), (0, 0, 0)], np.float32)
    o = hooks.SceneEdgeOptix()
    o.build(start, vec, np.array(mask, bool))
    assert o.stage_radii == [2.0, 10.0]
    return o


def answers(dr_jit, o, pts, k=None):
    P = vec3(dr_jit, pts)
    if k is None:
        ids, d2, active = o.nearest_edge(P, dr_jit.Bool(True))
        return list(ids), npv(d2), list(active)
    _, _, valid, ids, d2, active = o.nearest_edges(P, k, dr_jit.Bool(True))
    return np.array(ids).reshape(-1, k), npv(d2).reshape(-1, k), list(active)


def test_stage_rules(hooks, dr_jit):
    o = stage_scene(hooks)
    # On A's box face at the first radius; beyond the extent; nearest to C.
    pts = [(0.25, -2, 0), (0.25, -12, 0), (1, 1.5, 0), (2.5, 3, 0)]
    ids, d2, active = answers(dr_jit, o, pts)
    assert ids == [0, -1, 2, 2] and active == [True, False, True, True]
    assert np.allclose(d2, [4, INF, 0.25, 6.25])
    ids, d2, _ = answers(dr_jit, o, pts, k=3)
    assert list(ids[1]) == [-1] * 3 and np.isinf(d2[1]).all()
    assert list(ids[2][:2]) == [2, 0] and np.allclose(d2[2][:1], 0.25)
    # The degenerate edge acts as a point for rays too.
    o_ray = vec3(dr_jit, [(1, 1.5, 1)])
    ids, d2, _ = o.nearest_edge_ray(o_ray, vec3(dr_jit, [(0, 0, -1)]), dr_jit.Float(2.0), dr_jit.Bool(True))
    assert list(ids) == [2] and np.allclose(npv(d2), 0.25)

    # A masked nearest edge never returns, also when it is the only one near.
    masked = stage_scene(hooks, mask=(0, 1, 1))
    ids, d2, _ = answers(dr_jit, masked, pts)
    assert ids == [2, -1, 2, 2] and np.allclose(d2[0], 0.75 ** 2 + 9)
    ids, _, _ = answers(dr_jit, masked, pts, k=3)
    assert 0 not in ids
    ids, _, _ = masked.nearest_edge_ray(vec3(dr_jit, [(0.25, -0.5, 1)]), vec3(dr_jit, [(0, 0, -1)]),
                                        dr_jit.Float(2.0), dr_jit.Bool(True))
    assert list(ids) == [2]


def test_inactive_lanes_and_one_lane_members(hooks, dr_jit):
    o = stage_scene(hooks)
    xs = [0.1, 0.25, 0.4]
    P = dr_jit.Array3f(dr_jit.Float(xs), dr_jit.Float(-1.0), dr_jit.Float(0.0))
    ids, d2, active = o.nearest_edge(P, dr_jit.Bool([True, False, True]))
    assert list(ids) == [0, -1, 0] and list(active) == [True, False, True] and np.isinf(npv(d2)[1])
    full = vec3(dr_jit, [(x, -1, 0) for x in xs])
    assert list(o.nearest_edge(P, dr_jit.Bool(True))[0]) == list(o.nearest_edge(full, dr_jit.Bool(True))[0])
    t1 = o.nearest_edges(P, 2, dr_jit.Bool(True))
    t2 = o.nearest_edges(full, 2, dr_jit.Bool(True))
    assert list(t1[3]) == list(t2[3]) and np.allclose(npv(t1[4]), npv(t2[4]))
    # A one-lane ray origin and tmax with three directions.
    r = o.nearest_edge_ray(vec3(dr_jit, [(0.25, -1, 1)]), vec3(dr_jit, [(0, 0, -1), (0, 0, -2), (0, 0, -4)]),
                           dr_jit.Float(1.0), dr_jit.Bool(True))
    assert list(r[0]) == [0] * 3 and np.allclose(npv(r[1]), 1)

    cases = [(lambda: o.nearest_edge(dr_jit.Array3f(dr_jit.Float(xs), dr_jit.Float([0, 0]), 0.0), dr_jit.Bool(True)),
              "SceneEdgeOptix::nearest_edge(point): point components and active"),
             (lambda: o.nearest_edges(P, 2, dr_jit.Bool([True, False])),
              "SceneEdgeOptix::nearest_edges(point): point components and active"),
             (lambda: o.nearest_edge_ray(vec3(dr_jit, [(0, 0, 0)] * 2), vec3(dr_jit, [(0, 0, 1)]),
                                         dr_jit.Float([1.0, 1.0, 1.0]), dr_jit.Bool(True)),
              "SceneEdgeOptix::nearest_edge(ray): ray components, tmax and active")]
    for call, prefix in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == prefix + " must have one lane or one lane per query."


def test_messages(hooks, dr_jit):
    o = hooks.SceneEdgeOptix()
    P = vec3(dr_jit, [(0, 0, 0)])
    cases = [(lambda: o.nearest_edge(P, dr_jit.Bool(True)), "SceneEdgeOptix::nearest_edge(point): GAS is not built."),
             (lambda: o.nearest_edge_ray(P, P, dr_jit.Float(1.0), dr_jit.Bool(True)),
              "SceneEdgeOptix::nearest_edge(ray): GAS is not built."),
             (lambda: o.nearest_edges(P, 0, dr_jit.Bool(True)),
              "SceneEdgeOptix::nearest_edges(point): GAS is not built.")]
    for call, msg in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == msg
    o = stage_scene(hooks)
    for k, msg in [(0, "k must be positive."), (-1, "k must be positive."), (17, "k must be <= 16.")]:
        with pytest.raises(RuntimeError) as e:
            o.nearest_edges(P, k, dr_jit.Bool(True))
        assert str(e.value) == f"SceneEdgeOptix::nearest_edges(point): {msg}"
    assert o.nearest_edges(P, 16, dr_jit.Bool(True))[1] == 16


def test_pipeline_failure_label_and_retry(hooks):
    start = np.zeros((1, 3), np.float32)
    vec = np.ones((1, 3), np.float32)
    o = hooks.SceneEdgeOptix()
    hooks.standin_fail_next_pipeline_create(7001)
    with pytest.raises(RuntimeError, match=r"^OptiX error in optixPipelineCreate\(edge\)"):
        o.build(start, vec, np.ones(1, bool))
    o.build(start, vec, np.ones(1, bool))
    assert o.built


def test_topk_ids_stay_unique_when_anyhit_repeats(hooks, dr_jit):
    rng = np.random.default_rng(17)
    start = rng.random((60, 3)).astype(np.float32)
    vec = (rng.random((60, 3)) * 0.3 - 0.15).astype(np.float32)
    o = hooks.SceneEdgeOptix()
    o.build(start, vec, np.ones(60, bool))
    P = vec3(dr_jit, rng.random((50, 3)))
    for k in (5, 12):
        once = o.nearest_edges(P, k, dr_jit.Bool(True))
        hooks.standin_anyhit_calls(3)
        try:
            thrice = o.nearest_edges(P, k, dr_jit.Bool(True))
        finally:
            hooks.standin_anyhit_calls(1)
        ids = np.array(thrice[3]).reshape(-1, k)
        assert all(len(set(row[row >= 0])) == (row >= 0).sum() for row in ids)
        assert np.array_equal(np.array(once[3]), np.array(thrice[3]))
        assert np.allclose(npv(once[4]), npv(thrice[4]))


# ---------------------------------------------------------------- early exit

EARLY_EXIT_CHILD = """
import json, numpy as np
from zarn import _C as C, _testing as H
from drjit import llvm as J

def launches():
    a = C.native_launch_audit()
    tot = lambda key: sum(e[key] for e in a.values() if isinstance(e, dict))
    return tot("optix_launch"), tot("jit_memcpy_async")

start = np.array([(0, 0, 0), (6, 8, 0), (1, 1, 0)], np.float32)
vec = np.array([(0.5, 0, 0), (-0.5, 0, 0), (0, 0, 0)], np.float32)
o = H.SceneEdgeOptix()
o.build(start, vec, np.ones(3, bool))
near = J.Array3f([0.25, 1, 5.8], [-1.5, 1.5, 8.5], [0, 0, 0])
mixed = J.Array3f([0.25, 2.5], [-1.5, 3], [0, 0])
out = {}
for name, pts in (("near", near), ("mixed", mixed)):
    C.native_launch_audit_clear()
    ids, d2, _ = o.nearest_edge(pts, J.Bool(True))
    out[name] = [list(ids), list(d2), launches()]
    C.native_launch_audit_clear()
    t = o.nearest_edges(pts, 1, J.Bool(True))
    out[name + "_topk"] = [list(t[3]), launches()]
    C.native_launch_audit_clear()
    r = o.nearest_edge_ray(pts, J.Array3f(0, 0, 1), J.Float(0.5), J.Bool(True))
    out[name + "_ray"] = [list(r[0]), launches()]
print(json.dumps(out))
"""


def run_early_exit_child(value):
    import zarn
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    env = dict(os.environ, PYTHONPATH=pkg)
    env.pop("ZARN_EDGE_OPTIX_STAGE_EARLY_EXIT", None)
    if value is not None:
        env["ZARN_EDGE_OPTIX_STAGE_EARLY_EXIT"] = value
    run = subprocess.run([sys.executable, "-c", EARLY_EXIT_CHILD], capture_output=True, text=True, env=env,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


def test_stage_early_exit_switch(hooks):
    runs = {v: run_early_exit_child(v) for v in (None, "0", "false", " 0")}
    on = runs[None]
    # Every launch copies its record once: (launches, copies) pairs.
    assert on["near"][2] == [1, 1] and on["near_topk"][1] == [1, 1]
    assert on["mixed"][2] == [2, 2] and on["mixed_topk"][1] == [2, 2]
    assert on["near_ray"][1] == [2, 2]  # rays launch every stage
    assert runs["0"]["near"][2] == [2, 2] and runs["0"]["near_topk"][1] == [2, 2]
    for v in ("false", " 0"):
        assert runs[v]["near"][2] == [1, 1]
    for run in runs.values():
        for key in on:
            assert run[key][0] == on[key][0]
    assert on["near"][0] == [0, 2, 1] and on["mixed"][0] == [0, 2]
