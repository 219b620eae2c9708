"""Segment visibility: segments per second of Scene.visible on its three paths
(the recorded Dr.Jit trace, the native launch of the segment-visibility
module, the software backend's kernel), against one raw Embree rtcOccluded1
per segment on the same mesh and segments (cpu target only).

The mesh is a displaced lat-long sphere of about one million triangles; the
segments join random points inside and outside it (about half are blocked).
Each query is timed from the call to the evaluated mask (best of --repeat
runs after a warm-up that also compiles kernels; the median beside it). The
backend choice is read once per process, so the native path runs in a child
process with ZARN_TRACE_VISIBILITY_BACKEND=native.

    PYTHONPATH=build/<dir>/pkg python bench/bench_visibility.py [--triangles N] [--segments M] [--repeat R]
"""
import argparse
import importlib
import json
import os
import subprocess
import sys
import time

import drjit as dr
import numpy as np

import zarn
from zarn import _target

mod = importlib.import_module(_target.ARRAY_MODULE)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_ray_queries import best_of, sphere_mesh  # noqa: E402


def random_segments(n, seed=3):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(n, 3))
    a *= (rng.uniform(0.2, 2.5, n) / np.linalg.norm(a, axis=1))[:, None]
    b = rng.normal(size=(n, 3))
    b *= (rng.uniform(0.2, 2.5, n) / np.linalg.norm(b, axis=1))[:, None]
    return a.astype(np.float32), b.astype(np.float32)


def measure(args, paths):
    """{path: (best, median, visible fraction)} of Scene.visible."""
    verts, faces = sphere_mesh(args.triangles)
    a, b = random_segments(args.segments)
    mesh = zarn.Mesh(mod.Array3f(*(mod.Float(verts[:, k]) for k in range(3))),
                     mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3))))
    mesh.edges_enabled = False
    start = mod.Array3f(*(mod.Float(a[:, k]) for k in range(3)))
    end = mod.Array3f(*(mod.Float(b[:, k]) for k in range(3)))
    dr.eval(start, end)
    out = {}
    for path in paths:
        scene = zarn.Scene("drjit", "cuda" if path == "cuda" else "optix")
        scene.add_mesh(mesh)
        scene.build()
        result = {}

        def run():
            r = scene.visible(start, end)
            dr.eval(r.visible)
            result["mask"] = r.visible

        try:
            best, median = best_of(args.repeat, run)
        except RuntimeError as e:
            out[path] = str(e)
            continue
        out[path] = (best, median, float(np.mean(result["mask"].numpy())))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=1_000_000)
    ap.add_argument("--segments", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        print(json.dumps(measure(args, args.child.split(","))))
        return

    verts, faces = sphere_mesh(args.triangles)
    a, b = random_segments(args.segments)
    n = len(a)
    print("mesh: %d triangles; segments: %d; target: %s" % (len(faces), n, _target.TARGET))

    rows = []
    reference = None
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        embree = hooks.EmbreeSegments(verts, faces)
        vis = np.empty(n, np.uint8)
        reference = best_of(args.repeat, lambda: embree.visible(a, b, vis))
        rows.append(("embree rtcOccluded1", reference, float(vis.mean())))

    env = dict(os.environ)
    env.pop("ZARN_TRACE_VISIBILITY_BACKEND", None)
    runs = [("jit", {}, "optix"), ("native", {"ZARN_TRACE_VISIBILITY_BACKEND": "native"}, "optix"),
            ("cuda", {}, "cuda")]
    for label, extra, path in runs:
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--triangles", str(args.triangles),
                                "--segments", str(args.segments), "--repeat", str(args.repeat), "--child", path],
                               capture_output=True, text=True, env={**env, **extra})
        if child.returncode != 0:
            rows.append(("Scene.visible (%s path)" % label, child.stderr.strip().splitlines()[-1], None))
            continue
        got = json.loads(child.stdout.strip().splitlines()[-1])[path]
        if isinstance(got, str):
            rows.append(("Scene.visible (%s path)" % label, got, None))
        else:
            rows.append(("Scene.visible (%s path)" % label, tuple(got[:2]), got[2]))

    print("%-34s %12s %12s %14s %9s %s" % ("query", "best s", "median s", "segments/s", "visible", "vs embree"))
    for label, timing, frac in rows:
        if isinstance(timing, str):
            print("%-34s not run: %s" % (label, timing))
            continue
        best, median = timing
        ratio = "" if reference is None else "%.2fx" % (best / reference[0])
        print("%-34s %12.4f %12.4f %14.0f %9.3f %s" % (label, best, median, n / best, frac, ratio))


if __name__ == "__main__":
    main()
