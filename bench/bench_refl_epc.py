"""EPC reflection paths: items per second of Scene.trace_refl_epc on both
trace backends.

The mesh is the displaced sphere of bench_ray_queries; rays and receivers are
random points inside it, so every path ray hits. An item traces its path rays
and, when the path is complete, the segments up to the first blocked one;
each row gives the items per second, the ray queries per second counted from
the outputs, and their ratio to one direct rtcIntersect1 per ray query on
Embree's default scene over the same mesh (cpu target only), the two run in
alternating rounds; each figure is the best of its --repeat rounds.

--offset moves the sphere, the rays and the receivers that many metres from
the origin, as in bench_reflection_trace.

    PYTHONPATH=build/<dir>/pkg python bench/bench_refl_epc.py [--triangles N] [--rays M] [--bounces B]
        [--repeat R] [--backends optix,cuda] [--offset METRES]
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
from bench_reflection_trace import embree_intersect, inside_rays, moved  # noqa: E402
from rounds import Table, ratio, versus  # noqa: E402

mod = importlib.import_module(_target.ARRAY_MODULE)


def ray_queries(res, B):
    """Path rays and segment tests the items traced, from their outputs."""
    valid = np.array(res.valid, bool)
    bounce = np.array(res.bounce_count)
    seg = np.array(res.first_blocked_segment)
    path = np.where(bounce < B, bounce + 1, B)
    tests = np.where(valid, B + 1, np.where(seg >= 0, seg + 1, 0))
    return int(path.sum() + tests.sum())


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=200_000)
    ap.add_argument("--rays", type=int, default=500_000)
    ap.add_argument("--bounces", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    ap.add_argument("--backends", default="optix,cuda")
    ap.add_argument("--offset", type=float, default=0.0, help="metres from the origin")
    args = ap.parse_args(argv)

    verts, faces = sphere_mesh(args.triangles)
    o, d, tmax = inside_rays(args.rays)
    rx = inside_rays(args.rays, seed=5)[0]
    verts, o, rx = moved(args.offset, verts, o, rx)
    n = len(o)
    B = args.bounces
    print("sphere: %d triangles, %g m out; rays: %d; bounces: %d; target: %s"
          % (len(faces), args.offset, n, B, _target.TARGET))
    ray = zarn.Ray(mod.Array3f(*(mod.Float(o[:, k]) for k in range(3))),
                   mod.Array3f(*(mod.Float(d[:, k]) for k in range(3))))
    ray.tmax = mod.Float(tmax)
    receiver = mod.Array3f(*(mod.Float(rx[:, k]) for k in range(3)))
    dr.eval(ray.o, ray.d, ray.tmax, receiver)

    embree = embree_intersect(verts, faces, o, d, tmax)
    table = Table("EPC reflection paths", "items", args.repeat, "one rtcIntersect1 per ray query an item makes")
    for backend in args.backends.split(","):
        scene = zarn.Scene("drjit", backend)
        scene.add_mesh(scene_mesh(verts, faces), False)
        scene.build()

        def run():
            res = scene.trace_refl_epc(ray, receiver, B)
            dr.eval(res.valid, res.path_length, res.reflection_points, res.prim_ids, res.first_blocked_prim)
            return res

        res = run()
        queries = ray_queries(res, B)
        ref, got = versus(embree, run, args.repeat)
        table.add("trace_refl_epc, %s" % backend, got, n, ratio(ref, got, queries / n),
                  "%.2f M queries/s, %d valid" % (queries / got.best / 1e6, int(np.array(res.valid).sum())),
                  ("embree rtcIntersect1", ref, n))
    table.print()


if __name__ == "__main__":
    main()
