"""Software triangle BVH: build time and ray throughput.

Builds the BVH over a mesh of about one million triangles (a displaced,
finely tessellated sphere) and traces one million random rays through it with
the closest-hit, occlusion and first-blocker queries, host transfers
included. Each step runs in alternating rounds with its raw Embree
counterpart on the same mesh and rays (the build with Embree's build at
medium quality, closest hit with one rtcIntersect1 per ray, occlusion and the
first blocker with one rtcOccluded1 per ray); each figure is the best of its
--repeat rounds and the ratio is speed against Embree.

    PYTHONPATH=build/<dir>/pkg python bench/bench_triangle_bvh.py [--triangles N] [--rays M] [--repeat R]
"""
import argparse
import os
import sys

import numpy as np

import zarn  # noqa: F401  (loads the native core)
from zarn import _testing as hooks

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rounds import Step, Table, ratio, versus  # noqa: E402


def sphere_mesh(triangles, seed=0):
    """A lat-long sphere of about `triangles` triangles, radially displaced."""
    rng = np.random.default_rng(seed)
    rows = max(2, int(np.sqrt(triangles / 4)))
    cols = max(3, triangles // (2 * rows))
    theta = np.linspace(0, np.pi, rows + 1)
    phi = np.linspace(0, 2 * np.pi, cols + 1)
    th, ph = np.meshgrid(theta, phi, indexing="ij")
    r = 1.0 + 0.02 * rng.standard_normal(th.shape)
    verts = np.stack([r * np.sin(th) * np.cos(ph), r * np.sin(th) * np.sin(ph), r * np.cos(th)], -1)
    verts = verts.reshape(-1, 3).astype(np.float32)
    i, j = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    a = (i * (cols + 1) + j).ravel()
    b, c, d = a + 1, a + cols + 1, a + cols + 2
    faces = np.concatenate([np.stack([a, c, b], 1), np.stack([b, c, d], 1)]).astype(np.int32)
    p0 = verts[faces[:, 0]]
    e1 = (verts[faces[:, 1]] - p0).astype(np.float32)
    e2 = (verts[faces[:, 2]] - p0).astype(np.float32)
    return p0, e1, e2, verts, faces


def random_rays(m, seed=1):
    rng = np.random.default_rng(seed)
    origin = (rng.random((m, 3)) * 3 - 1.5).astype(np.float32)
    direction = rng.standard_normal((m, 3)).astype(np.float32)
    return origin, direction, np.full(m, 1e8, np.float32)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=1_000_000)
    ap.add_argument("--rays", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    args = ap.parse_args(argv)

    p0, e1, e2, verts, faces = sphere_mesh(args.triangles)
    n = len(p0)
    bvh = hooks.TriangleBvh(p0, e1, e2)
    c = bvh.collapsed()
    print(f"mesh: {n:,} triangles; collapsed BVH: {len(c['left_child']):,} nodes, depth {c['depth']}")
    origin, direction, tmax = random_rays(args.rays)
    m = len(origin)
    embree = hooks.EmbreeBenchScene(verts, faces) if hasattr(hooks, "EmbreeBenchScene") else None
    t_out, prim_out, occ_out = np.empty(m, np.float32), np.empty(m, np.int32), np.empty(m, np.int32)

    def reference(kind):
        if embree is None:
            return None
        if kind == "build":
            return Step(lambda: hooks.embree_build_seconds(verts, faces), self_timed=True)
        if kind == "intersect":
            return lambda: embree.intersect(origin, direction, tmax, t_out, prim_out)
        return lambda: embree.occluded(origin, direction, tmax, occ_out)

    table = Table("software triangle BVH alone", "items", args.repeat,
                  "Embree's build (medium), one rtcIntersect1 (closest hit) or rtcOccluded1 per ray")
    out = {}
    steps = [("build (LBVH + collapse + upload + layout)", "build", "embree build (medium)", n,
              lambda: hooks.TriangleBvh(p0, e1, e2)),
             ("refit (re-uploads the triangles)", None, None, n, lambda: bvh.refit(p0, e1, e2)),
             ("closest hit", "intersect", "embree rtcIntersect1", m,
              lambda: out.update(hit=bvh.closest_hit(origin, direction, tmax))),
             ("occlusion", "occluded", "embree rtcOccluded1", m, lambda: bvh.occluded(origin, direction, tmax)),
             ("first blocker", "occluded", "embree rtcOccluded1", m,
              lambda: bvh.first_blocker(origin, direction, tmax))]
    for label, kind, ref_label, count, fn in steps:
        ref, got = versus(reference(kind) if kind else None, fn, args.repeat)
        table.add(label, got, count, ratio(ref, got), reference=(ref_label, ref, count))
    print(f"{(out['hit']['local_prim_id'] >= 0).mean():.1%} of the rays hit")
    table.print()


if __name__ == "__main__":
    main()
