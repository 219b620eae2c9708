"""Nearest-edge queries made first thing after a sync.

A sync refits the edge structures with Dr.Jit writes that it leaves for the
next kernel to run. A query whose inputs are Dr.Jit literals (scalar
components) or one-lane lists launches no work of its own before the edge
walk, so the walk is the first reader of what the refit wrote: it must run
those writes first, and read the moved edges. Each case (a query that walks
edges, on a trace backend and an edge structure) runs in a child process (a
fresh Dr.Jit state; an abort fails only that case) that moves a mesh at
kilometre coordinates with `update_mesh_vertices`, syncs and makes the query
right away; the answers are checked against a float64 brute force over the
moved mesh's edges.
"""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from helpers import TRACE_BACKENDS

# A wavy grid of CELLS x CELLS quads, CELL metres wide, around ORIGIN: enough
# edges for a tree of several levels, far from the origin like an outdoor scene.
CELLS = 6
CELL = 100.0
ORIGIN = np.array([2500.0, -1800.0, 40.0])
K = 4
QUERIES = ("point", "segment", "halfline", "topk")
# Moves, each with its sync and query: the first makes the walk's packed
# copy of the tree for the first time, the second makes it again.
STEPS = 2


def grid_faces():
    k = CELLS + 1
    faces = []
    for i in range(CELLS):
        for j in range(CELLS):
            a = i * k + j
            faces += [(a, a + 1, a + k + 1), (a, a + k + 1, a + k)]
    return np.array(faces, np.int64)


def moved_vertices(step):
    """The grid as step `step` leaves it (step -1: as built): every step shifts
    it tens of metres and bends it differently, so that boxes change unevenly
    and an answer from the old edges is far off. Rounded to float32, the
    precision the scene holds."""
    xs = np.arange(CELLS + 1) * CELL
    x, y = [a.ravel() for a in np.meshgrid(xs, xs)]
    s = step + 1
    z = 12.0 * np.sin(x / 170.0 + s) * np.cos(y / 230.0 - 0.5 * s) + 7.0 * s
    pts = np.stack([x + 35.0 * s, y - 20.0 * s, z], 1) + ORIGIN
    return pts.astype(np.float32).astype(np.float64)


def mesh_edges(v, faces):
    """(start, end) of each undirected edge of the triangles, once."""
    pairs = {tuple(sorted((int(f[a]), int(f[(a + 1) % 3])))) for f in faces for a in range(3)}
    pairs = np.array(sorted(pairs))
    return v[pairs[:, 0]], v[pairs[:, 1]]


def queries(rng, step):
    """The query of each kind for a step, placed over the moved grid: a point
    some metres off the surface, a segment and a half-line crossing above it.
    float32 values, as they reach the scene."""
    v = moved_vertices(step)
    lo, hi = v.min(0), v.max(0)

    def above(lift):
        p = lo + (hi - lo) * rng.uniform(0.15, 0.85, 3)
        p[2] = hi[2] + lift
        return p

    o = above(rng.uniform(4, 9))
    far = above(rng.uniform(2, 6))
    d = (far - o) / np.linalg.norm(far - o)
    start = lo - np.array([60.0, 60.0, -hi[2] + lo[2] - 8.0])
    hd = above(rng.uniform(3, 8)) - start
    hd /= np.linalg.norm(hd)
    out = {"point": {"p": above(rng.uniform(3, 15))},
           "segment": {"o": o, "d": d, "tmax": float(np.linalg.norm(far - o))},
           "halfline": {"o": start, "d": hd},
           "topk": {"p": above(rng.uniform(3, 15))}}
    return {q: {k: (np.float32(v).astype(np.float64).tolist() if k != "tmax" else float(np.float32(v)))
                for k, v in inputs.items()} for q, inputs in out.items()}


# ------------------------------------------------------------ float64 brute force

def point_segment_d(p, s, e):
    """Distances from point p to the segments [s, e] (rows)."""
    v = e - s
    L = (v * v).sum(1)
    t = np.where(L > 0, np.clip(((p - s) * v).sum(1) / np.where(L > 0, L, 1), 0, 1), 0)
    return np.linalg.norm(p - (s + t[:, None] * v), axis=1)


def line_segment_d(o, D, upper, s, e):
    """Closest approach of o + u D, u in [0, upper] (upper may be inf), to the
    segments [s, e]: the least of the ends of either projected on the other
    and the interior stationary point, where it lies inside both ranges."""
    v = e - s

    def on_line(q):
        u = np.clip(((q - o) @ D) / (D @ D), 0, upper)
        return np.linalg.norm(o + u[:, None] * D - q, axis=1)

    cands = [point_segment_d(o, s, e), on_line(s), on_line(e)]
    if np.isfinite(upper):
        cands.append(point_segment_d(o + upper * D, s, e))
    w = o - s
    a, b, c = D @ D, v @ D, (v * v).sum(1)
    dd, ee = w @ D, (v * w).sum(1)
    den = a * c - b * b
    ok = den > 1e-12 * a * c
    u = np.where(ok, (b * ee - c * dd) / np.where(ok, den, 1), -1)
    t = np.where(ok, (a * ee - b * dd) / np.where(ok, den, 1), -1)
    inside = ok & (u >= 0) & (u <= upper) & (t >= 0) & (t <= 1)
    gap = np.linalg.norm(o + np.where(inside, u, 0)[:, None] * D - (s + np.where(inside, t, 0)[:, None] * v), axis=1)
    cands.append(np.where(inside, gap, np.inf))
    return np.min(cands, axis=0)


def reference(step, kind, q):
    s, e = mesh_edges(moved_vertices(step), grid_faces())
    if kind in ("point", "topk"):
        d = point_segment_d(np.array(q["p"]), s, e)
    else:
        d = line_segment_d(np.array(q["o"]), np.array(q["d"]), q.get("tmax", np.inf), s, e)
    return d, s, e


# ------------------------------------------------------------ the child

def run_case(trace, edge, lanes, kind, seed):
    """Builds the grid, then STEPS times: moves the grid, syncs and makes the
    query `kind` at once with literal (or one-lane) inputs; prints one JSON
    line per query: the distances and the ends of the edges found."""
    import importlib
    from zarn import _C as C, _target
    L = importlib.import_module(_target.ARRAY_MODULE)
    A = importlib.import_module(_target.AD_ARRAY_MODULE)

    def arr(values, mod):
        return mod.Array3f(*(float(x) for x in values)) if lanes == "literal" else \
            mod.Array3f(*([float(x)] for x in values))

    def scalar(x):
        return L.Float(float(x)) if lanes == "literal" else L.Float([float(x)])

    faces = grid_faces()
    built = moved_vertices(-1).astype(np.float32)
    s = C.Scene(edge, trace)
    s.add_mesh(C.Mesh(L.Array3f(*(L.Float(built[:, a]) for a in range(3))),
                      L.Array3i(*(L.Int(faces[:, a].astype(np.int32)) for a in range(3)))), True)
    s.build()
    rng = np.random.default_rng(seed)
    for step in range(STEPS):
        q = queries(rng, step)[kind]
        v = moved_vertices(step).astype(np.float32)
        s.update_mesh_vertices(0, A.Array3f(*(A.Float(v[:, a]) for a in range(3))))
        s.sync()
        # Nothing may run between the sync and the query.
        if kind == "point":
            r = s.nearest_edge(arr(q["p"], L))
            dist, ids = [r.distance], [r.global_edge_id]
        elif kind == "topk":
            r = s.nearest_edges(arr(q["p"], L), K)
            dist, ids = [r.distances], [r.global_edge_ids]
        else:
            ray = C.Ray(arr(q["o"], L), arr(q["d"], L))
            if "tmax" in q:
                ray.tmax = scalar(q["tmax"])
            r = s.nearest_edge(ray)
            dist, ids = [r.distance], [r.global_edge_id]
        dist = [float(x) for x in np.array(dist[0], np.float64).ravel()]
        ids = [int(x) for x in np.array(ids[0]).ravel()]
        info = s.edge_info()
        start, end = np.array(info.start, np.float64).T, np.array(info.end, np.float64).T
        print(json.dumps({"kind": kind, "step": step, "query": q, "distance": dist,
                          "ends": [[start[i].tolist(), end[i].tolist()] if i >= 0 else None for i in ids]}),
              flush=True)


CHILD = """
import importlib.util, json, os, sys
sys.path.insert(0, os.path.dirname({path!r}))  # the shared helpers beside it
found = importlib.util.spec_from_file_location("after_sync", {path!r})
mod = importlib.util.module_from_spec(found)
found.loader.exec_module(mod)
mod.run_case(*json.loads(sys.stdin.read()))
print("case done")
"""


def child_env(extra):
    import zarn
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    return dict(os.environ, PYTHONPATH=pkg, **extra)


# ------------------------------------------------------------ the cases

CASES = [(trace, edge, lanes, {}) for trace in TRACE_BACKENDS for edge in ("drjit", "optix", "optix_drjit")
         for lanes in ("literal", "one-lane")]
# The software structure's other refit, which native kernels write.
CASES += [(trace, "drjit", "literal", {"ZARN_EDGE_BVH_REFIT_STRATEGY": "dirty_ancestors"})
          for trace in TRACE_BACKENDS]


def case_id(case):
    trace, edge, lanes, env = case
    return "-".join([trace, edge, lanes] + [v for v in env.values()])


@pytest.mark.parametrize("kind", QUERIES)
@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_first_query_after_sync_sees_the_moved_edges(case, kind):
    trace, edge, lanes, env = case
    code = CHILD.format(path=os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", code], input=json.dumps([trace, edge, lanes, kind, 7]),
                         capture_output=True, text=True, env=child_env(env), timeout=300)
    assert run.returncode == 0 and "case done" in run.stdout, run.stderr[-3000:]
    rows = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    assert [(r["kind"], r["step"]) for r in rows] == [(kind, step) for step in range(STEPS)]
    # float32 coordinates of a few thousand metres: a few ulps of them.
    scale = np.abs(moved_vertices(STEPS)).max()
    tol = 4e-6 * scale
    for r in rows:
        d, s, e = reference(r["step"], r["kind"], r["query"])
        order = np.argsort(d, kind="stable")
        count = K if r["kind"] == "topk" else 1
        np.testing.assert_allclose(r["distance"], d[order[:count]], rtol=0, atol=tol, err_msg=r["kind"])
        for rank, ends in enumerate(r["ends"]):
            best = order[rank]
            # Where the next edge is as near, either may be found.
            if rank + 1 < len(d) and d[order[rank + 1]] - d[best] < 10 * tol:
                continue
            if rank > 0 and d[best] - d[order[rank - 1]] < 10 * tol:
                continue
            got, want = np.array(ends), np.array([s[best], e[best]])
            assert np.allclose(got, want, rtol=0, atol=tol) or np.allclose(got[::-1], want, rtol=0, atol=tol), \
                (r["kind"], rank, got, want)
