"""Segment visibility: segments per second of Scene.visible on its three paths
(the recorded Dr.Jit trace, the native launch of the segment-visibility
module, the software backend's kernel), against one raw Embree rtcOccluded1
per segment on the same mesh and segments (cpu target only).

The mesh is a displaced lat-long sphere of about one million triangles; the
segments join random points inside and outside it (about half are blocked).
With --mesh terrain or --mesh rough it is the terrain or the rough height
field of bench_ray_queries.py, and the segments join random points of a slab
around it, above and below it, in all directions (about half are blocked).
Each path runs in alternating rounds with the Embree call, timed from the call
to the evaluated mask after a warm-up that also compiles kernels; each figure
is the best of its --repeat rounds (the median beside it) and the ratio is
speed against Embree. The backend choice is read once per process, so every
path runs in a child process of its own (the native one with
ZARN_TRACE_VISIBILITY_BACKEND=native), Embree beside it.

    PYTHONPATH=build/<dir>/pkg python bench/bench_visibility.py [--triangles N] [--segments M] [--repeat R]
        [--mesh sphere|terrain|rough]
"""
import argparse
import importlib
import json
import os
import subprocess
import sys

import drjit as dr
import numpy as np

import zarn
from zarn import _target

mod = importlib.import_module(_target.ARRAY_MODULE)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_ray_queries import MESHES, scene_mesh  # noqa: E402
from rounds import Table, Timing, ratio, versus  # noqa: E402


def random_segments(n, seed=3):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(n, 3))
    a *= (rng.uniform(0.2, 2.5, n) / np.linalg.norm(a, axis=1))[:, None]
    b = rng.normal(size=(n, 3))
    b *= (rng.uniform(0.2, 2.5, n) / np.linalg.norm(b, axis=1))[:, None]
    return a.astype(np.float32), b.astype(np.float32)


def field_segments(n, seed=3):
    """Segments between random points of a slab around a height field, so
    about half join points on opposite sides of it."""
    rng = np.random.default_rng(seed)

    def points():
        return np.stack([rng.uniform(-2, 2, n), rng.uniform(-2, 2, n), rng.uniform(-1.2, 1.2, n)], 1)

    return points().astype(np.float32), points().astype(np.float32)


def geometry(args):
    verts, faces = MESHES[args.mesh][0](args.triangles)
    a, b = (random_segments if args.mesh == "sphere" else field_segments)(args.segments)
    return verts, faces, a, b


def measure(args, path):
    """(Embree timing, Scene.visible timing, visible fraction) of one path
    in alternating rounds."""
    verts, faces, a, b = geometry(args)
    start = mod.Array3f(*(mod.Float(a[:, k]) for k in range(3)))
    end = mod.Array3f(*(mod.Float(b[:, k]) for k in range(3)))
    dr.eval(start, end)
    scene = zarn.Scene("drjit", "cuda" if path == "cuda" else "optix")
    scene.add_mesh(scene_mesh(verts, faces))
    scene.build()
    result = {}

    def run():
        r = scene.visible(start, end)
        dr.eval(r.visible)
        result["mask"] = r.visible

    embree_run = None
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        embree = hooks.EmbreeSegments(verts, faces)
        vis = np.empty(len(a), np.uint8)
        embree_run = lambda: embree.visible(a, b, vis)  # noqa: E731
    ref, got = versus(embree_run, run, args.repeat)
    return (None if ref is None else list(ref)), list(got), float(np.mean(result["mask"].numpy()))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=1_000_000)
    ap.add_argument("--segments", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    ap.add_argument("--mesh", choices=tuple(MESHES), default="sphere")
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.child:
        try:
            print(json.dumps(measure(args, args.child)))
        except RuntimeError as e:
            print(json.dumps(str(e)))
        return

    n = args.segments
    print("mesh: %s, about %d triangles; segments: %d; target: %s" % (args.mesh, args.triangles, n, _target.TARGET))
    env = dict(os.environ)
    env.pop("ZARN_TRACE_VISIBILITY_BACKEND", None)
    table = Table("segment visibility, %s mesh" % args.mesh, "segments", args.repeat,
                  "one rtcOccluded1 per segment")
    runs = [("jit", {}, "optix"), ("native", {"ZARN_TRACE_VISIBILITY_BACKEND": "native"}, "optix"),
            ("cuda", {}, "cuda")]
    for label, extra, path in runs:
        label = "Scene.visible (%s path)" % label
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--triangles", str(args.triangles),
                                "--segments", str(args.segments), "--repeat", str(args.repeat), "--mesh", args.mesh,
                                "--child", path], capture_output=True, text=True, env={**env, **extra})
        if child.returncode != 0:
            table.add(label, None, note="not run: %s" % child.stderr.strip().splitlines()[-1])
            continue
        got = json.loads(child.stdout.strip().splitlines()[-1])
        if isinstance(got, str):
            table.add(label, None, note="not run: %s" % got)
            continue
        ref, timing, frac = got
        ref = None if ref is None else Timing(*ref)
        table.add(label, Timing(*timing), n, ratio(ref, Timing(*timing)), "%.3f visible" % frac,
                  ("embree rtcOccluded1", ref, n))
    table.print()


if __name__ == "__main__":
    main()
