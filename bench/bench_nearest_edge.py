"""Nearest-edge queries: queries per second of Scene.nearest_edge (points and
rays) and Scene.nearest_edges (k = 16) on each edge structure: the software
edge BVH (edge backend "drjit") and the staged OptiX edge structure ("optix"),
on a large batch and on a batch of 1,000, with the Dr.Jit kernels each call
launches.

The mesh is a displaced lat-long sphere of about one million edges. Points
are scattered in a thin shell around it (radius 0.97 to 1.03), rays start outside it and aim at random
points near it (a third of them with a finite tmax). Every query is timed
from the call to evaluated results (best of --repeat rounds, after one warm-up
run that also compiles the kernels; the median beside it).

Embree has no nearest-edge query. As a yardstick that a busy machine slows
down alike, every round also times one rtcIntersect1 per query on the mesh's
triangles (the rays of the ray query; cpu target only), right before the
query: "vs embree" is the query's speed over that speed, best round against
best round.

Launches: the Dr.Jit kernels the last round's call launched (compiled kernels;
in brackets every entry of Dr.Jit's kernel history: kernels, reductions,
compressions, fills and copies).

    PYTHONPATH=build/<dir>/pkg python bench/bench_nearest_edge.py [--edges N] [--queries M] [--small S]
        [--repeat R] [--backends drjit,optix] [--optix-queries K] [--optix-rays J]

The OptiX structure's stages pad every edge box by the stage radius, and a
query tests every edge whose padded box it meets: a ray that misses the mesh
is answered only by a stage as wide as its distance to the mesh, and tests
every edge within that distance of its path. On the CPU stand-in that costs
milliseconds per ray, so that structure runs the first K point queries and
the first J ray queries of each batch (defaults 20000 and 2000).
"""
import argparse
import importlib
import time

import drjit as dr
import numpy as np

import zarn
from zarn import _target

mod = importlib.import_module(_target.ARRAY_MODULE)


def sphere_mesh(edges, seed=0):
    # A grid of rows x cols quads has about 3 * rows * cols edges.
    rng = np.random.default_rng(seed)
    rows = max(2, int(np.sqrt(edges / 6)))
    cols = max(3, edges // (3 * rows))
    th, ph = np.meshgrid(np.linspace(0, np.pi, rows + 1), np.linspace(0, 2 * np.pi, cols + 1), indexing="ij")
    r = 1.0 + 0.02 * rng.standard_normal(th.shape)
    verts = np.stack([r * np.sin(th) * np.cos(ph), r * np.sin(th) * np.sin(ph), r * np.cos(th)], -1)
    verts = verts.reshape(-1, 3).astype(np.float32)
    i, j = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    a = (i * (cols + 1) + j).ravel()
    b, c, d = a + 1, a + cols + 1, a + cols + 2
    faces = np.concatenate([np.stack([a, c, d], -1), np.stack([a, d, b], -1)]).astype(np.int32)
    return verts, faces


def vec3(x):
    return mod.Array3f(*(mod.Float(np.ascontiguousarray(x[:, i])) for i in range(3)))


def timed(fn):
    dr.sync_thread()
    t = time.perf_counter()
    fn()
    dr.sync_thread()
    return time.perf_counter() - t


def alternating(repeat, fn, reference):
    """Best and median seconds of fn, the best of `reference` timed right
    before it in every round (None without a reference), and the launches of
    fn's last round: (compiled kernels, all kernel-history entries)."""
    fn()
    times, ref = [], []
    for i in range(repeat):
        if reference is not None:
            ref.append(timed(reference))
        with dr.scoped_set_flag(dr.JitFlag.KernelHistory, i == repeat - 1):
            dr.kernel_history()
            times.append(timed(fn))
            history = dr.kernel_history()
    launches = (sum(1 for k in history if k["type"] == dr.KernelType.JIT), len(history))
    return min(times), float(np.median(times)), (min(ref) if ref else None), launches


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--queries", type=int, default=1_000_000)
    ap.add_argument("--small", type=int, default=1_000, help="queries of the small batch")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--backends", default="drjit,optix", help="edge backends to run, comma-separated")
    ap.add_argument("--optix-queries", type=int, default=20_000,
                    help="point queries per batch on edge backend optix (the first ones of the batch)")
    ap.add_argument("--optix-rays", type=int, default=2_000,
                    help="ray queries per batch on edge backend optix (the first ones of the batch)")
    args = ap.parse_args()

    C = zarn._C
    verts, faces = sphere_mesh(args.edges)

    rng = np.random.default_rng(1)
    n = args.queries
    p = rng.normal(size=(n, 3))
    p *= (rng.uniform(0.97, 1.03, n) / np.linalg.norm(p, axis=1))[:, None]
    p = p.astype(np.float32)
    o = rng.normal(size=(n, 3))
    o *= (3.0 / np.linalg.norm(o, axis=1))[:, None]
    d = rng.uniform(-1.2, 1.2, (n, 3)) - o
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    o, d = o.astype(np.float32), d.astype(np.float32)
    tmax = np.where(rng.random(n) < 1 / 3, rng.uniform(0.5, 2.0, n), np.inf).astype(np.float32)

    embree = None
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        embree = hooks.EmbreeBenchScene(verts, faces)

    def yardstick(m):
        """One rtcIntersect1 per query: the first m rays (tmax as given)."""
        if embree is None:
            return None
        oo, dd, tt = o[:m], d[:m], tmax[:m]
        t_out, prim_out = np.empty(m, np.float32), np.empty(m, np.int32)
        return lambda: embree.intersect(oo, dd, tt, t_out, prim_out)

    print(f"target {_target.TARGET}")

    for backend in args.backends.split(","):
        scene = C.Scene(backend, "none")
        scene.add_mesh(C.Mesh(vec3(verts), mod.Array3i(*(mod.Int(faces[:, i]) for i in range(3)))))
        t = time.perf_counter()
        scene.build()
        dr.sync_thread()
        build = time.perf_counter() - t
        edges = len(scene.edge_mask())
        print(f"edge backend {backend}: {edges} edges (build {build:.2f} s)")

        m_points = min(n, args.optix_queries) if backend == "optix" else n
        m_rays = min(n, args.optix_rays) if backend == "optix" else n
        sizes = [("large", m_points, m_rays), ("small", min(args.small, m_points), min(args.small, m_rays))]
        for label, mp, mr in sizes:
            pts = vec3(p[:mp])
            rays = C.Ray(vec3(o[:mr]), vec3(d[:mr]))
            rays.tmax = mod.Float(tmax[:mr])
            dr.eval(pts, rays.o, rays.d, rays.tmax)

            def point_query(pts=pts):
                r = scene.nearest_edge(pts)
                dr.eval(r.distance, r.global_edge_id)

            def ray_query(rays=rays):
                r = scene.nearest_edge(rays)
                dr.eval(r.distance, r.global_edge_id)

            def topk_query(pts=pts):
                r = scene.nearest_edges(pts, 16)
                dr.eval(r.distances, r.global_edge_ids)

            for name, fn, m in [("nearest_edge(points)", point_query, mp), ("nearest_edge(rays)", ray_query, mr),
                                ("nearest_edges(points, k=16)", topk_query, mp)]:
                best, median, ref, (jit, entries) = alternating(args.repeat, fn, yardstick(m))
                ratio = f"{ref / best:9.3f}x" if ref else "      n/a"

                print(f"  {label:5s} {name:28s} {m:8d} q {m / best:12,.0f} q/s  best {best * 1e3:9.2f} ms  "
                      f"(median {median * 1e3:9.2f} ms)  vs embree {ratio}  launches {jit:5d} [{entries}]",
                      flush=True)


if __name__ == "__main__":
    main()
