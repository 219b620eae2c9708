"""Software triangle BVH: build time and ray throughput.

Builds the BVH over a mesh of about one million triangles (a displaced,
finely tessellated sphere) and traces one million random rays through it with
the closest-hit, occlusion and first-blocker queries. Prints the timings.

    PYTHONPATH=build/<dir>/pkg python bench/bench_triangle_bvh.py [--triangles N] [--rays M] [--repeat R]
"""
import argparse
import time

import numpy as np

import zarn  # noqa: F401  (loads the native core)
from zarn import _testing as hooks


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
    faces = np.concatenate([np.stack([a, c, b], 1), np.stack([b, c, d], 1)])
    p0 = verts[faces[:, 0]]
    e1 = (verts[faces[:, 1]] - p0).astype(np.float32)
    e2 = (verts[faces[:, 2]] - p0).astype(np.float32)
    return p0, e1, e2


def random_rays(m, seed=1):
    rng = np.random.default_rng(seed)
    origin = (rng.random((m, 3)) * 3 - 1.5).astype(np.float32)
    direction = rng.standard_normal((m, 3)).astype(np.float32)
    return origin, direction, np.full(m, 1e8, np.float32)


def best_of(repeat, fn):
    best, result = np.inf, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=1_000_000)
    ap.add_argument("--rays", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    p0, e1, e2 = sphere_mesh(args.triangles)
    n = len(p0)
    build_s, bvh = best_of(args.repeat, lambda: hooks.TriangleBvh(p0, e1, e2))
    c = bvh.collapsed()
    print(f"mesh: {n:,} triangles; collapsed BVH: {len(c['left_child']):,} nodes, depth {c['depth']}")
    print(f"build (GPU LBVH + host collapse + upload + traversal layout, best of {args.repeat}): {build_s * 1e3:.1f} ms")
    refit_s, _ = best_of(args.repeat, lambda: bvh.refit(p0, e1, e2))
    print(f"refit (includes re-uploading the triangles):              {refit_s * 1e3:.1f} ms")

    origin, direction, tmax = random_rays(args.rays)
    m = len(origin)
    queries = [
        ("closest hit", lambda: bvh.closest_hit(origin, direction, tmax)),
        ("occlusion", lambda: bvh.occluded(origin, direction, tmax)),
        ("first blocker", lambda: bvh.first_blocker(origin, direction, tmax)),
    ]
    for name, fn in queries:
        secs, out = best_of(args.repeat, fn)
        if name == "closest hit":
            hit = (out["local_prim_id"] >= 0).mean()
            extra = f", {hit:.1%} of the rays hit"
        else:
            extra = ""
        print(f"{name:>13}: {m:,} rays in {secs * 1e3:.1f} ms = {m / secs / 1e6:.2f} Mrays/s "
              f"(host transfers included){extra}")


if __name__ == "__main__":
    main()
