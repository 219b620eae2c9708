"""Symbolic reflection trace (Scene.trace_reflections with symbolic=True):
how its cold cost grows with max_bounces, and its warm speed.

Cold: one ray between two parallel mirrors, traced for B bounces and
evaluated in a fresh process whose kernel cache is an empty directory
(DRJIT_CACHE_DIR), so every kernel is compiled; the time covers the trace
and the evaluation, either of the bounce counts and every bounce's t (as
a quick look at the hits would) or of every array of the result, best of
--repeat processes. Each row gives the ratio to the row with half the
bounces: 2.0 is linear growth, 4.0 quadratic. Compiling has no Embree
equivalent, so these rows give none.

Warm: the kernels cached, M rays inside a closed displaced sphere (every ray
keeps reflecting), B bounces, every bounce's t, hit points and ids
evaluated; traced segments per second and the ratio to one direct
rtcIntersect1 per traced segment on Embree's default scene over the same
mesh (timed on the first segments, cpu target only), the two run in
alternating rounds; each figure is the best of its --repeat rounds.

--offset moves the warm trace's sphere and rays that many metres from the
origin, as in bench_reflection_trace.

    PYTHONPATH=build/<dir>/pkg python bench/bench_symbolic_trace.py [--bounces 100,200,400 (empty: no cold rows)] [--triangles N]
        [--rays M] [--warm-bounces 8,32] [--repeat R] [--backends optix,cuda] [--offset METRES]
"""
import argparse
import importlib
import json
import os
import subprocess
import sys
import tempfile

import drjit as dr
import numpy as np

import zarn
from zarn import _target

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_ray_queries import scene_mesh, sphere_mesh  # noqa: E402
from bench_reflection_trace import embree_intersect, inside_rays, moved  # noqa: E402
from rounds import Table, Timing, ratio, versus  # noqa: E402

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


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bounces", default="100,200,400")
    ap.add_argument("--triangles", type=int, default=200_000)
    ap.add_argument("--rays", type=int, default=200_000)
    ap.add_argument("--warm-bounces", default="8,32")
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    ap.add_argument("--backends", default="optix,cuda")
    ap.add_argument("--offset", type=float, default=0.0, help="metres from the origin (warm trace)")
    args = ap.parse_args(argv)
    backends = args.backends.split(",")
    counts = [int(b) for b in args.bounces.split(",") if b]

    print("target: %s" % _target.TARGET)
    cold = Table("symbolic reflection trace, cold: one ray, empty kernel cache (no Embree equivalent)", "traces",
                 args.repeat, how="fresh processes")
    for backend in backends:
        for what, label in (("t", "counts and t"), ("all", "every array")):
            last = None
            for b in counts:
                times = [cold_seconds(backend, b, what) for _ in range(args.repeat)]
                sec = min(times)
                growth = "%.2f of half the bounces" % (sec / last[1]) if last and b == 2 * last[0] else ""
                cold.add("%s, %s, %d bounces" % (backend, label, b), Timing(sec, float(np.median(times))), 1,
                         None, growth)
                last = (b, sec)
    if counts:
        cold.print()

    verts, faces = sphere_mesh(args.triangles)
    o, d, tmax = inside_rays(args.rays)
    verts, o = moved(args.offset, verts, o)
    n = len(o)
    print("\nwarm trace: sphere of %d triangles, %g m out, %d rays" % (len(faces), args.offset, n))
    ray = zarn.Ray(mod.Array3f(*(mod.Float(o[:, k]) for k in range(3))),
                   mod.Array3f(*(mod.Float(d[:, k]) for k in range(3))))
    ray.tmax = mod.Float(tmax)
    dr.eval(ray.o, ray.d, ray.tmax)
    embree = embree_intersect(verts, faces, o, d, tmax)
    warm = Table("symbolic reflection trace, warm", "rays", args.repeat, "one rtcIntersect1 per traced segment")
    for backend in backends:
        scene = zarn.Scene("drjit", backend)
        scene.add_mesh(scene_mesh(verts, faces), False)
        scene.build()
        for B in (int(b) for b in args.warm_bounces.split(",")):
            def run():
                ch = scene.trace_reflections(ray, B, symbolic=True)
                dr.eval(ch.bounce_count, [(b.t, b.hit_points, b.global_prim_ids) for b in ch.bounces])
                return ch

            # Every bounce that hit, and the one segment that missed where a ray stopped early.
            bounce_counts = np.array(run().bounce_count)
            segments = float(bounce_counts.sum() + (bounce_counts < B).sum())
            ref, got = versus(embree, run, args.repeat)
            warm.add("trace_reflections symbolic, %s, %d bounces" % (backend, B), got, n,
                     ratio(ref, got, segments / n), "%.2f M segments/s" % (segments / got.best / 1e6),
                     ("embree rtcIntersect1 (first segments)", ref, n))
    warm.print()


if __name__ == "__main__":
    main()
