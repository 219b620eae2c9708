"""Launches of the OptiX stand-in: how many of the pool's workers a launch of
about a million indices reaches, how evenly its indices spread over them, and
its speed against direct Embree calls on the same triangles and rays.

Each launch runs the conformance programs' closest-hit raygen (one optixTrace
per index, a closest-hit program on a hit) and records which thread ran each
index. On a busy machine a worker may wake too late to take any of a short
launch's runs: what a test cannot count on, this script reports (workers
reached in the worst round, and the busiest worker's share of the indices
against an even share). Two scenes: parallel triangles every ray crosses
(light traversal, the launch's own cost shows) and a soup of random
triangles (about half of the rays hit).

Every launch runs in alternating rounds with one rtcIntersect1 per ray on
Embree's default scene of the same triangles (cpu target only); the ratio is
speed against Embree. A launch is timed inside the hook, from the call of
optixLaunch to its return (the copies of its 16 result words per index into
Python are not the launch's).

    PYTHONPATH=build/<dir>/pkg python bench/bench_launch_workers.py [--rays N] [--triangles T] [--repeat R]
"""
import argparse
import os
import sys

import numpy as np

from zarn import _target

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rounds import Step, Table, ratio, versus  # noqa: E402


def stacked(layers):
    """Parallel triangles at z = 1 .. layers; rays along +z under them."""
    tris = np.array([[[-1, -1, z], [1, -1, z], [0, 1, z]] for z in range(1, layers + 1)], np.float32)
    return tris


def soup(n, seed=1):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-4, 4, (n, 1, 3))
    return (centres + rng.uniform(-0.3, 0.3, (n, 3, 3))).astype(np.float32)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rays", type=int, default=1 << 20)
    ap.add_argument("--triangles", type=int, default=100000, help="triangles of the soup")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args(argv)
    if _target.TARGET != "cpu":
        print("the stand-in runs on the cpu target only")
        return
    from zarn import _testing as h

    n = args.rays
    rng = np.random.default_rng(3)
    pool = h.standin_max_concurrency()
    print("rays: %d; pool: %d threads" % (n, pool))
    table = Table("stand-in launches", "rays", args.repeat, "one rtcIntersect1 per ray")
    scenes = {
        "stacked": (stacked(2), np.tile(np.array([[0, -0.2, 0]], np.float32), (n, 1)),
                    np.tile(np.array([[0, 0, 1]], np.float32), (n, 1))),
    }
    o = rng.uniform(-6, 6, (n, 3)).astype(np.float32)
    scenes["soup"] = (soup(args.triangles), o, (rng.uniform(-3, 3, (n, 3)) - o).astype(np.float32))
    for name, (tris, o, d) in scenes.items():
        m = len(tris)
        inp = h.OptixInput()
        inp.vertices = np.ascontiguousarray(tris.reshape(-1, 3))
        inp.indices = np.arange(3 * m, dtype=np.uint32).reshape(m, 3)
        inp.geometry_flags = [0]
        gas = h.optix_build_gas([inp], 4)
        cfg = h.OptixLaunchConfig()
        cfg.record_threads = True
        spread = []

        def run():
            code, out, threads, _ = h.optix_launch(cfg, gas, o, d)
            assert code == 0
            counts = np.bincount(np.unique(np.asarray(threads), return_inverse=True)[1])
            spread.append((len(counts), counts.max() / (n / pool)))
            return h.optix_last_launch_seconds()

        embree = h.EmbreeBenchScene(tris.reshape(-1, 3), np.arange(3 * m, dtype=np.int32).reshape(m, 3))
        t_out, p_out = np.empty(n, np.float32), np.empty(n, np.int32)
        tmax = np.full(n, np.inf, np.float32)
        ref, got = versus(lambda: embree.intersect(o, d, tmax, t_out, p_out), Step(run, self_timed=True),
                          args.repeat)
        reached = min(s[0] for s in spread)
        busiest = max(s[1] for s in spread)
        note = "workers reached: %d of %d at the fewest; busiest worker %.2fx an even share" % (reached, pool,
                                                                                               busiest)
        table.add("launch, %s (%d triangles)" % (name, m), got, n, ratio(ref, got), note,
                  reference=("embree rtcIntersect1, %s" % name, ref, n))
    table.print()


if __name__ == "__main__":
    main()
