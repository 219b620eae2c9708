"""Native reflection trace: rays per second of Scene.trace_reflections
(symbolic=False) on both trace backends, with and without deduplication.

The mesh is the displaced sphere of bench_ray_queries (closed, so every ray
keeps reflecting up to --bounces times); the rays start at random points
inside it. Each row also gives the traced segments per second (bounces plus
trailing segments) and its ratio to one direct rtcIntersect1 per traced
segment on Embree's default scene over the same mesh (timed on the first
segments, cpu target only), the two run in alternating rounds; each figure is
the best of its --repeat rounds.

--offset moves the sphere and the rays that many metres from the origin
(along a direction off every axis), where reflection points round at the
coordinates' magnitude and a segment's query meets the surface it leaves
more often.

--tmax ends every ray that many metres along (the sphere's radius is about
1 and the rays start within 0.4 of its centre, so 0.3 stops them all short
of the wall): how much of the tree a segment that ends in open space walks
past its end; Embree's calls get the same tmax.

    PYTHONPATH=build/<dir>/pkg python bench/bench_reflection_trace.py [--triangles N] [--rays M] [--bounces B]
        [--repeat R] [--backends optix,cuda] [--offset METRES] [--tmax METRES]
"""
import argparse
import importlib
import os
import sys

import drjit as dr
import numpy as np

import zarn
from zarn import _target

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_ray_queries import scene_mesh, sphere_mesh  # noqa: E402
from rounds import Table, ratio, versus  # noqa: E402

mod = importlib.import_module(_target.ARRAY_MODULE)


OFFSET_DIRECTION = np.array([0.8, -0.6, 0.3]) / np.linalg.norm([0.8, -0.6, 0.3])


def moved(offset, *points):
    """The points (float32) moved `offset` metres along OFFSET_DIRECTION."""
    return [(np.asarray(p, np.float64) + offset * OFFSET_DIRECTION).astype(np.float32) for p in points]


def inside_rays(n, seed=2):
    rng = np.random.default_rng(seed)
    o = rng.uniform(-0.4, 0.4, (n, 3))
    d = rng.standard_normal((n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return o.astype(np.float32), d.astype(np.float32), np.full(n, np.inf, np.float32)


def embree_intersect(verts, faces, o, d, tmax):
    """One rtcIntersect1 per ray over the same mesh, or None off the cpu
    target."""
    if _target.TARGET != "cpu":
        return None
    from zarn import _testing as hooks
    embree = hooks.EmbreeBenchScene(verts, faces)
    t_out, prim_out = np.empty(len(o), np.float32), np.empty(len(o), np.int32)
    return lambda: embree.intersect(o, d, tmax, t_out, prim_out)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=200_000)
    ap.add_argument("--rays", type=int, default=500_000)
    ap.add_argument("--bounces", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    ap.add_argument("--backends", default="optix,cuda")
    ap.add_argument("--offset", type=float, default=0.0, help="metres from the origin")
    ap.add_argument("--tmax", type=float, default=float("inf"), help="every ray's tmax, metres")
    args = ap.parse_args(argv)

    verts, faces = sphere_mesh(args.triangles)
    o, d, tmax = inside_rays(args.rays)
    tmax[:] = args.tmax
    verts, o = moved(args.offset, verts, o)
    n = len(o)
    print("sphere: %d triangles, %g m out; rays: %d, tmax %g; bounces: %d; target: %s"
          % (len(faces), args.offset, n, args.tmax, args.bounces, _target.TARGET))
    ray = zarn.Ray(mod.Array3f(*(mod.Float(o[:, k]) for k in range(3))),
                   mod.Array3f(*(mod.Float(d[:, k]) for k in range(3))))
    ray.tmax = mod.Float(tmax)
    dr.eval(ray.o, ray.d, ray.tmax)
    embree = embree_intersect(verts, faces, o, d, tmax)

    table = Table("native reflection trace", "rays", args.repeat, "one rtcIntersect1 per traced segment")
    for backend in args.backends.split(","):
        scene = zarn.Scene("drjit", backend)
        scene.add_mesh(scene_mesh(verts, faces), False)
        scene.build()
        segments = None
        for dedup in (False, True):
            opts = zarn.ReflectionTraceOptions()
            opts.deduplicate = dedup

            def run():
                ch = scene.trace_reflections(ray, args.bounces, opts, symbolic=False)
                dr.eval(ch.bounce_count, ch.t, ch.hit_points, ch.trailing_t, ch.global_prim_ids)
                return ch

            if segments is None:  # the same rays trace the same segments with deduplication
                counts = np.array(run().bounce_count)
                # Its bounces, and the last segment of every ray: the trailing
                # one after its last bounce, or the one that met nothing.
                segments = int(counts.sum() + len(counts))
            ref, got = versus(embree, run, args.repeat)
            table.add("trace_reflections, %s%s" % (backend, ", dedup" if dedup else ""), got, n,
                      ratio(ref, got, segments / n), "%.2f M segments/s" % (segments / got.best / 1e6),
                      ("embree rtcIntersect1 (first segments)", ref, n))
    table.print()


if __name__ == "__main__":
    main()
