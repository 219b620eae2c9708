"""Symbolic reflection trace (Scene.trace_reflections with symbolic=True):
how its cold cost grows with max_bounces, and its warm speed.

Cold: one ray between two parallel mirrors, traced for B bounces and
evaluated in a fresh process whose kernel cache is an empty directory
(DRJIT_CACHE_DIR), so every kernel is compiled; the time covers the trace
and the evaluation, either of the bounce counts and every bounce's t (as
a quick look at the hits would) or of every array of the result. Each row
gives the ratio to the row with half the bounces: 2.0 is linear growth, 4.0
quadratic. Compiling has no Embree equivalent, so these rows give none.

Warm: the kernels cached, M rays inside a closed displaced sphere (every ray
keeps reflecting), B bounces, every bounce's t, hit points and ids
evaluated; traced segments per second and the ratio to one direct
rtcIntersect1 per ray on Embree's default scene over the same mesh and the
first segments, timed in alternating rounds (cpu target only).

    PYTHONPATH=build/<dir>/pkg python bench/bench_symbolic_trace.py [--bounces 100,200,400 (empty: no cold rows)] [--triangles N]
        [--rays M] [--warm-bounces 8,32] [--repeat R] [--backends optix,cuda]
"""
import argparse
import importlib
import json
import os
import subprocess
import sys
import tempfile
import time

import drjit as dr
import numpy as np

import zarn
from zarn import _target

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_ray_queries import sphere_mesh  # noqa: E402
from bench_reflection_trace import inside_rays  # noqa: E402

mod = importlib.import_module(_target.ARRAY_MODULE)

COLD_CHILD = """
import importlib, json, sys, time
import numpy as np, drjit as dr
from zarn import _C as C, _target
L = importlib.import_module(_target.ARRAY_MODULE)
trace, B, what = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = C.Scene("drjit", trace)
for z, f in ((0.0, [(0, 1, 2), (0, 2, 3)]), (1.0, [(0, 2, 1), (0, 3, 2)])):
    v = np.array([(-10, -10, z), (10, -10, z), (10, 10, z), (-10, 10, z)], np.float32)
    f = np.array(f, np.int32)
    m = C.Mesh(L.Array3f(*(L.Float(v[:, i]) for i in range(3))), L.Array3i(*(L.Int(f[:, i]) for i in range(3))))
    m.edges_enabled = False
    s.add_mesh(m, False)
s.build()
ray = C.Ray(L.Array3f(0.1, 0.2, 0.5), L.Array3f(0, 0, 1))
fields = ("t", "hit_points", "geo_normals", "image_sources", "plane_points", "plane_normals", "shape_ids",
          "prim_ids", "local_prim_ids", "global_prim_ids")
start = time.perf_counter()
ch = s.trace_reflections(ray, B, symbolic=True)
if what == "t":
    dr.eval(ch.bounce_count, [b.t for b in ch.bounces])
else:
    dr.eval(ch.bounce_count, ch.discovery_count, ch.representative_ray_index,
            [[getattr(b, f) for f in fields] for b in ch.bounces])
seconds = time.perf_counter() - start
assert ch.bounce_count[0] == B
print(json.dumps(seconds))
"""


def cold_seconds(backend, bounces, what):
    with tempfile.TemporaryDirectory() as cache:
        env = dict(os.environ, DRJIT_CACHE_DIR=cache,
                   PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__))))
        p = subprocess.run([sys.executable, "-c", COLD_CHILD, backend, str(bounces), what], capture_output=True,
                           text=True, env=env)
    if p.returncode != 0:
        raise RuntimeError(p.stderr[-2000:])
    return json.loads(p.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bounces", default="100,200,400")
    ap.add_argument("--triangles", type=int, default=200_000)
    ap.add_argument("--rays", type=int, default=200_000)
    ap.add_argument("--warm-bounces", default="8,32")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--backends", default="optix,cuda")
    args = ap.parse_args()
    backends = args.backends.split(",")
    counts = [int(b) for b in args.bounces.split(",") if b]

    print("cold trace, one ray, empty kernel cache (best of %d; no Embree equivalent); target: %s"
          % (args.repeat, _target.TARGET))
    print("%-8s %-14s %9s %10s %16s" % ("backend", "evaluated", "bounces", "seconds", "vs half bounces"))
    for backend in backends:
        for what, label in (("t", "counts and t"), ("all", "every array")):
            last = None
            for b in counts:
                sec = min(cold_seconds(backend, b, what) for _ in range(args.repeat))
                ratio = "%.2f" % (sec / last[1]) if last and b == 2 * last[0] else "-"
                print("%-8s %-14s %9d %10.3f %16s" % (backend, label, b, sec, ratio))
                last = (b, sec)

    verts, faces = sphere_mesh(args.triangles)
    o, d, tmax = inside_rays(args.rays)
    n = len(o)
    print("\nwarm trace: sphere of %d triangles, %d rays (best of %d, each round alternating with Embree)"
          % (len(faces), n, args.repeat))
    ray = zarn.Ray(mod.Array3f(*(mod.Float(o[:, k]) for k in range(3))),
                   mod.Array3f(*(mod.Float(d[:, k]) for k in range(3))))
    ray.tmax = mod.Float(tmax)
    dr.eval(ray.o, ray.d, ray.tmax)
    embree_run = None
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        embree = hooks.EmbreeBenchScene(verts, faces)
        t_out, prim_out = np.empty(n, np.float32), np.empty(n, np.int32)
        embree_run = lambda: embree.intersect(o, d, tmax, t_out, prim_out)  # noqa: E731
    print("%-8s %8s %14s %10s %16s %10s" % ("backend", "bounces", "M segments/s", "(median)", "embree M seg/s",
                                          "vs embree"))
    for backend in backends:
        scene = zarn.Scene("drjit", backend)
        mesh = zarn.Mesh(mod.Array3f(*(mod.Float(verts[:, k]) for k in range(3))),
                         mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3))))
        mesh.edges_enabled = False
        scene.add_mesh(mesh, False)
        scene.build()
        for B in (int(b) for b in args.warm_bounces.split(",")):
            def run():
                ch = scene.trace_reflections(ray, B, symbolic=True)
                dr.eval(ch.bounce_count, [(b.t, b.hit_points, b.global_prim_ids) for b in ch.bounces])
                return ch

            fns = [run] + ([embree_run] if embree_run else [])
            best, median = alternating(args.repeat, fns)
            # Every bounce that hit, and the one segment that missed where a ray stopped early.
            counts = np.array(run().bounce_count)
            segments = float(counts.sum() + (counts < B).sum())
            rate = segments / best[0]
            ref = n / best[1] if embree_run else None
            print("%-8s %8d %14.2f %10.2f %16s %10s" % (backend, B, rate / 1e6, segments / median[0] / 1e6,
                                                     "%.2f" % (ref / 1e6) if ref else "-",
                                                     "%.2fx" % (rate / ref) if ref else "-"))


def alternating(repeat, fns):
    """Best and median seconds of each function, timed in alternating rounds
    so that a busy machine slows all of them alike."""
    for fn in fns:
        fn()  # warm-up: compiles kernels, fills caches
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, t in zip(fns, times):
            dr.sync_thread()
            start = time.perf_counter()
            fn()
            dr.sync_thread()
            t.append(time.perf_counter() - start)
    return [min(t) for t in times], [float(np.median(t)) for t in times]

if __name__ == "__main__":
    main()
