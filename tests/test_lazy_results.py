"""A lazy query result answers for the scene as it was when the query was
made: query, move the mesh, sync, then evaluate, on both trace backends, in
JIT and AD form, against float64 brute force on the old geometry; a query
made after the sync sees the new geometry. Also split mode, a scene deleted
or rebuilt before evaluation, and when a sync may still update in place."""
import gc
import json
import os
import subprocess
import sys

import drjit as dr
import numpy as np
import pytest

import zarn

from helpers import vec3

FACES = np.array([(0, 1, 2), (0, 2, 3)])
OLD = np.array([(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)], np.float64)
# Moved along x and tilted: rays that hit the old square miss this one and the
# other way round, and its normal differs.
NEW = np.array([(0.5, 0, 6), (1.5, 0, 6), (1.5, 1, 7), (0.5, 1, 7)], np.float64)
# A static square off to the side: the moved square's rows are then scattered
# into the scene-wide arrays rather than replacing them.
ASIDE = np.array([(10, 0, 1), (11, 0, 1), (11, 1, 1), (10, 1, 1)], np.float64)
# A static square above everything else, for split mode.
STATIC = np.array([(-1, 0, 20), (2, 0, 20), (2, 1, 20), (-1, 1, 20)], np.float64)
# The same move as a transform of the old square.
TO_NEW = np.array([(1, 0, 0, 0.5), (0, 1, 0, 0), (0, 1, 1, 5), (0, 0, 0, 1)], np.float64)
XS = np.array([0.25, 0.75, 1.25])
Y = 0.3
ENDS = np.array([3.0, 8.0, 8.0])        # segment ends and shadow extents, along z
FAR = 10.0
FRACTIONS = [0.0, 0.25, 0.5, 0.75, 1.0]
EDGE_T = (0.0, 5.0)                     # edge from (x, Y, 3) along +z


# ---------------------------------------------------------------- brute force

def first_hit(tris, o, d, tmin, tmax):
    """Per ray, float64 Moeller-Trumbore over every triangle: nearest t in
    [tmin, tmax] (inf when none), its triangle (-1) and unit normal."""
    t_best = np.full(len(o), np.inf)
    prim = np.full(len(o), -1)
    normal = np.zeros((len(o), 3))
    for k, (a, b, c) in enumerate(tris):
        e1, e2 = b - a, c - a
        p = np.cross(d, e2)
        det = p @ e1
        tv = o - a
        u = np.einsum("ij,ij->i", tv, p) / det
        q = np.cross(tv, e1)
        v = np.einsum("ij,ij->i", d, q) / det
        t = q @ e2 / det
        ok = (u >= 0) & (v >= 0) & (u + v <= 1) & (t >= tmin) & (t <= tmax) & (t < t_best)
        t_best = np.where(ok, t, t_best)
        prim = np.where(ok, k, prim)
        n = np.cross(e1, e2)
        normal[ok] = n / np.linalg.norm(n)
    return t_best, prim, normal


def seg_visible(tris, a, b):
    d = b - a
    length = np.linalg.norm(d, axis=1)
    t, _, _ = first_hit(tris, a, d / length[:, None], 1e-4, length - 1e-4)
    return ~np.isfinite(t)


def column(z):
    return np.stack([XS, np.full(len(XS), Y), np.broadcast_to(z, len(XS))], 1).astype(np.float64)


def expected(query, verts, static=ASIDE):
    tris = np.concatenate([verts[FACES], static[FACES]])
    up = np.tile([0.0, 0.0, 1.0], (len(XS), 1))
    start, near, far = column(0.0), column(ENDS), column(FAR)
    if query in ("intersect", "trace_reflections"):
        t, prim, n = first_hit(tris, start, up, 1e-3, np.inf)
        if query == "intersect":
            return dict(t=t, prim=prim, geo_n=n)
        return dict(count=np.isfinite(t).astype(int), t=t, prim=prim)
    if query == "shadow_test":
        t, _, _ = first_hit(tris, start, up, 1e-3, ENDS)
        return dict(hit=np.isfinite(t))
    if query == "visible":
        return dict(visible=seg_visible(tris, start, near))
    if query == "visible_pair":
        return dict(a=seg_visible(tris, start, near), b=seg_visible(tris, start, far))
    if query == "visible_edge":
        any_ = np.zeros(len(XS), bool)
        for f in FRACTIONS:
            any_ |= seg_visible(tris, start, column(3.0 + EDGE_T[0] + f * (EDGE_T[1] - EDGE_T[0])))
        return dict(any=any_)
    assert query == "visible_chain"
    first_seg = np.full(len(XS), -1)
    first_prim = np.full(len(XS), -1)
    for s, (a, b) in reversed(list(enumerate([(start, near), (near, far)]))):
        d = b - a
        length = np.linalg.norm(d, axis=1)
        t, prim, _ = first_hit(tris, a, d / length[:, None], 1e-4, length - 1e-4)
        blocked = np.isfinite(t)
        first_seg = np.where(blocked, s, first_seg)
        first_prim = np.where(blocked, prim, first_prim)
    return dict(all=first_seg < 0, seg=first_seg, prim=first_prim)


# ---------------------------------------------------------------- the queries

def run_query(C, mod, ad, s, query):
    """The query over the fixed rays and segments; returns a reader that
    evaluates the result into NumPy."""
    start, near, far = vec3(mod, column(0.0)), vec3(mod, column(ENDS)), vec3(mod, column(FAR))
    ray = (C.RayAD if ad else C.Ray)(start, vec3(mod, np.tile([0, 0, 1], (len(XS), 1))))
    a = np.array
    if query == "intersect":
        h = s.intersect(ray)
        return lambda: dict(t=a(h.t), prim=a(h.global_prim_id),
                            geo_n=np.stack([a(h.geo_n[i]) for i in range(3)], 1))
    if query == "trace_reflections":
        tr = s.trace_reflections(ray, 2)
        b = tr.bounces[0]
        return lambda: dict(count=a(tr.bounce_count), t=a(b.t), prim=a(b.global_prim_ids))
    if query == "shadow_test":
        ray.tmax = mod.Float(ENDS)
        occ = s.shadow_test(ray)
        return lambda: dict(hit=a(occ))
    if query == "visible":
        r = s.visible(start, near)
        return lambda: dict(visible=a(r.visible))
    if query == "visible_pair":
        r = s.visible_pair(start, near, far)
        return lambda: dict(a=a(r.visible_a), b=a(r.visible_b))
    if query == "visible_edge":
        n = len(XS)
        r = s.visible_edge(start, vec3(mod, column(3.0)), vec3(mod, np.tile([0, 0, 1], (n, 1))),
                           mod.Float([EDGE_T[0]] * n), mod.Float([EDGE_T[1]] * n), FRACTIONS)
        return lambda: dict(any=a(r.any_visible))
    assert query == "visible_chain"
    pts = np.stack([column(0.0), column(ENDS), column(FAR)], 1).reshape(-1, 3)
    r = s.visible_chain(vec3(mod, pts), mod.Int([3] * len(XS)))
    return lambda: dict(all=a(r.all_visible), seg=a(r.first_blocked_segment), prim=a(r.first_blocked_prim))


def assert_matches(got, want):
    assert got.keys() == want.keys()
    for k in want:
        if want[k].dtype == np.float64:
            np.testing.assert_allclose(got[k], want[k], rtol=1e-5, atol=1e-5, err_msg=k)
        else:
            assert got[k].tolist() == want[k].tolist(), k


def square_scene(C, dr_jit, trace, verts=OLD, static=ASIDE):
    """The dynamic square (mesh 0) and a static one (mesh 1)."""
    s = C.Scene("drjit", trace)
    faces = dr_jit.Array3i(*(dr_jit.Int(FACES[:, i]) for i in range(3)))
    s.add_mesh(C.Mesh(vec3(dr_jit, verts), faces), True)
    s.add_mesh(C.Mesh(vec3(dr_jit, static), faces), False)
    s.build()
    return s


QUERIES = ["intersect", "shadow_test", "visible", "visible_pair", "visible_edge", "visible_chain",
           "trace_reflections"]


def move(dr_ad, s, how):
    if how == "vertices":
        s.update_mesh_vertices(0, vec3(dr_ad, NEW))
    else:
        s.set_mesh_transform(0, dr_ad.Matrix4f(TO_NEW.astype(np.float32)))


@pytest.mark.parametrize("how", ["vertices", "transform"])
@pytest.mark.parametrize("ad", [False, True], ids=["jit", "ad"])
@pytest.mark.parametrize("query", QUERIES)
def test_result_answers_for_the_scene_as_queried(C, dr_jit, dr_ad, query, trace, ad, how):
    mod = dr_ad if ad else dr_jit
    s = square_scene(C, dr_jit, trace)
    read = run_query(C, mod, ad, s, query)
    move(dr_ad, s, how)
    s.sync()
    assert_matches(read(), expected(query, OLD))
    assert_matches(run_query(C, mod, ad, s, query)(), expected(query, NEW))


def test_traces_recorded_in_a_symbolic_loop_answer_as_queried(C, dr_jit, dr_ad):
    s = square_scene(C, dr_jit, "optix")
    ray = C.Ray(vec3(dr_jit, column(0.0)), dr_jit.Array3f(0, 0, 1))
    shadow = C.Ray(vec3(dr_jit, column(0.0)), dr_jit.Array3f(0, 0, 1))
    shadow.tmax = dr_jit.Float(ENDS)

    def body(i, t, occ):
        return i + 1, t + s.intersect(ray).t, occ | s.shadow_test(shadow)

    zero = dr_jit.Float(np.zeros(len(XS)))
    _, t, occ = dr.while_loop((dr_jit.UInt32(0), zero, dr_jit.Bool(False)), lambda i, t, occ: i < 2, body,
                              mode="symbolic")
    move(dr_ad, s, "vertices")
    s.sync()
    np.testing.assert_allclose(np.array(t), 2 * expected("intersect", OLD)["t"], rtol=1e-6)
    assert np.array(occ).tolist() == expected("shadow_test", OLD)["hit"].tolist()


SPLIT_SCRIPT = """
import importlib, json, sys
sys.path.insert(0, sys.argv[1])
import test_lazy_results as T
from zarn import _C as C, _target, _testing as H
J = importlib.import_module(_target.ARRAY_MODULE)
A = importlib.import_module(_target.AD_ARRAY_MODULE)
out = []
for how in ("vertices", "transform"):
    for ad in (False, True):
        for query in ("intersect", "shadow_test", "visible"):
            s = T.square_scene(C, J, "optix", static=T.STATIC)
            assert H.scene_optix_split_mode(s)
            read = T.run_query(C, A if ad else J, ad, s, query)
            T.move(A, s, how)
            s.sync()
            old = read()
            new = T.run_query(C, A if ad else J, ad, s, query)()
            out.append([query, {k: v.tolist() for k, v in old.items()}, {k: v.tolist() for k, v in new.items()}])
print(json.dumps(out))
"""


def test_split_mode_scenes_answer_as_queried():
    """Split mode traces the static and the dynamic scene separately (the
    visibility queries the main scene): each keeps its pending traces."""
    here = os.path.dirname(os.path.abspath(__file__))
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    env = dict(os.environ, PYTHONPATH=pkg, ZARN_OPTIX_SPLIT_MODE="on")
    run = subprocess.run([sys.executable, "-c", SPLIT_SCRIPT, here], capture_output=True, text=True, env=env,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    cases = json.loads(run.stdout.strip().splitlines()[-1])
    assert len(cases) == 12
    for query, old, new in cases:
        assert_matches({k: np.array(v) for k, v in old.items()}, expected(query, OLD, STATIC))
        assert_matches({k: np.array(v) for k, v in new.items()}, expected(query, NEW, STATIC))


@pytest.mark.parametrize("how", ["delete", "rebuild"])
def test_scene_deleted_or_rebuilt_before_evaluation(C, dr_jit, dr_ad, trace, how):
    s = square_scene(C, dr_jit, trace)
    reads = {q: run_query(C, dr_jit, False, s, q) for q in ("intersect", "visible_chain")}
    if how == "delete":
        del s
        gc.collect()
        # New structures may land where the old ones were.
        s = square_scene(C, dr_jit, trace, verts=NEW)
    else:
        s.update_mesh_vertices(0, vec3(dr_ad, NEW))
        s.build()
    for q, read in reads.items():
        assert_matches(read(), expected(q, OLD))
    assert_matches(run_query(C, dr_jit, False, s, "intersect")(), expected("intersect", NEW))


def test_sync_builds_anew_only_while_a_trace_is_pending(C, dr_jit, dr_ad, hooks):
    """Evaluated results leave the structures to in-place updates; a pending
    trace gets new ones, and once it has run, updates are in place again."""
    s = square_scene(C, dr_jit, "optix")

    def handles():
        info = hooks.scene_optix_info(s)
        assert info["gas"][1]["accel"].get("builds", 1) == 1
        return info["ias_handle"], info["gas"][0]["handle"]

    read = run_query(C, dr_jit, False, s, "visible")
    read()
    first = handles()
    move(dr_ad, s, "vertices")
    s.sync()
    assert handles() == first
    read = run_query(C, dr_jit, False, s, "visible")
    s.update_mesh_vertices(0, vec3(dr_ad, OLD))
    s.sync()
    second = handles()
    assert second[0] != first[0] and second[1] != first[1]
    assert_matches(read(), expected("visible", NEW))
    move(dr_ad, s, "vertices")
    s.sync()
    assert handles() == second
    assert_matches(run_query(C, dr_jit, False, s, "visible")(), expected("visible", NEW))


PENDING_SYNCS_SCRIPT = """
import ctypes, gc, importlib, json, os, sys
import drjit as dr
import numpy as np
from zarn import _C as C, _target
J = importlib.import_module(_target.ARRAY_MODULE)
A = importlib.import_module(_target.AD_ARRAY_MODULE)
trim = getattr(ctypes.CDLL(None), "malloc_trim", None)

n = 120                                    # 28,800 triangles in the plane z = 0, 1 km wide
i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
a = (i * (n + 1) + j).ravel()
F = np.concatenate([np.stack([a, a + 1, a + n + 2], -1), np.stack([a, a + n + 2, a + n + 1], -1)])
gi, gj = np.meshgrid(np.arange(n + 1), np.arange(n + 1), indexing="ij")
V = np.stack([gi.ravel(), gj.ravel(), np.zeros(gi.size)], -1) * (1000.0 / n)

def v3(mod, P):
    return mod.Array3f(*(mod.Float(np.asarray(P[:, k], np.float32)) for k in range(3)))

m = C.Mesh(v3(J, V), J.Array3i(*(J.Int(F[:, k]) for k in range(3))))
m.edges_enabled = False
s = C.Scene("drjit", "optix")
s.add_mesh(m, True)
s.build()
xs = np.linspace(3.3, 996.7, 16)
ray = C.Ray(J.Array3f(J.Float(xs), J.Float(xs[::-1]), J.Float(-50.0)), J.Array3f(0, 0, 1))

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20

rss, wrong, height = [], 0, 0.0
for chunk in range(6):
    pending = []
    for k in range(50):
        # Each result still pending at the next sync, which moves the plane.
        pending.append((height, s.intersect(ray)))
        height = float((chunk * 50 + k) % 7)
        s.update_mesh_vertices(0, v3(A, V + [0.0, 0.0, height]))
        s.sync()
    for z, hit in pending:
        wrong += int(np.sum(np.abs(np.array(hit.t) - (50.0 + z)) > 1e-3))
    del pending, hit
    dr.sync_thread()
    gc.collect()
    dr.flush_malloc_cache()
    if trim:
        trim(0)
    rss.append(rss_mb())

# A result evaluated after the sync let go of its structures: the kernel
# launches, the result drops them at once, and they must last while it runs.
xy = np.random.default_rng(0).uniform(1.0, 999.0, size=(1 << 20, 2))
wide = C.Ray(J.Array3f(J.Float(xy[:, 0]), J.Float(xy[:, 1]), J.Float(-50.0)), J.Array3f(0, 0, 1))
late = 0
for k in range(3):
    hit = s.intersect(wide)
    z, height = height, float(k + 10)
    s.update_mesh_vertices(0, v3(A, V + [0.0, 0.0, height]))
    s.sync()
    t = hit.t
    del hit
    dr.eval(t)
    late += int(np.sum(np.abs(np.array(t) - (50.0 + z)) > 1e-3))
print(json.dumps(dict(rss=rss, wrong=wrong, late=late)))
"""


def test_syncs_with_pending_results_keep_no_memory():
    """Three hundred syncs, each made while a query result is pending (so the
    scene's structures are rebuilt into new memory), answer for the plane as
    queried, and hold no memory once the results are gone; structures that
    the scene has let go of last while a launched result still traces them."""
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    run = subprocess.run([sys.executable, "-c", PENDING_SYNCS_SCRIPT], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=pkg), timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert out["wrong"] == 0 and out["late"] == 0
    # Each sync's structures take about 2.5 MB: kept, they would add 600 MB.
    assert max(out["rss"][1:]) - out["rss"][0] < 100, out["rss"]
