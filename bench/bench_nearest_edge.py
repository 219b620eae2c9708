"""Nearest-edge queries: queries per second of Scene.nearest_edge (points and
rays) and Scene.nearest_edges (k = 16) on each edge structure: the software
edge BVH (edge backend "drjit") and the staged OptiX edge structure ("optix"),
with the Dr.Jit kernels one call launches.

The mesh is a displaced lat-long sphere of about one million edges. Points
are scattered in a thin shell around it (radius 0.97 to 1.03), rays start outside it and aim at random
points near it (a third of them with a finite tmax). The queries of one edge
structure run in alternating rounds, timed from the call to evaluated results
after one warm-up run that also compiles the kernels; each figure is the best
of its --repeat rounds (the median beside it). Small batches (the first
--small queries, default 1000; 0 skips them) show the fixed cost of a call.
Embree has no nearest-edge query, so no raw-Embree ratio exists for these
numbers. The note of a row gives the launches of one call, counted in Dr.Jit's
kernel history: compiled kernels, then every entry (kernels, reductions,
compressions, fills and copies).

    PYTHONPATH=build/<dir>/pkg python bench/bench_nearest_edge.py [--edges N] [--queries M] [--repeat R]
        [--backends drjit,optix] [--optix-queries K] [--optix-rays J] [--small S]

The OptiX structure's stages pad every edge box by the stage radius, and a
query tests every edge whose padded box it meets: a point near the mesh meets
the edges within a few median edge lengths, a ray that misses the mesh is
answered only by a stage as wide as its distance to the mesh and tests every
edge within that distance of its path. On the CPU stand-in that costs
milliseconds per ray, so that structure runs the first K point queries and
the first J ray queries of each batch (defaults 20000 and 2000).
"""
import argparse
import importlib
import os
import sys
import time

import drjit as dr
import numpy as np

import zarn
from zarn import _target

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rounds import Table, alternate  # noqa: E402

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


def head(x, m):
    """The first m lanes of a Dr.Jit array."""
    return dr.gather(type(x), x, dr.arange(mod.UInt32, m))


def head_queries(points, ray, m):
    pts = mod.Array3f(*(head(points[i], m) for i in range(3)))
    rays = zarn._C.Ray(mod.Array3f(*(head(ray.o[i], m) for i in range(3))),
                       mod.Array3f(*(head(ray.d[i], m) for i in range(3))))
    rays.tmax = head(ray.tmax, m)
    dr.eval(pts, rays.o, rays.d, rays.tmax)
    return pts, rays


def launches(fn):
    """(compiled kernels, every kernel-history entry) of one evaluated call."""
    fn()
    dr.sync_thread()
    with dr.scoped_set_flag(dr.JitFlag.KernelHistory, True):
        dr.kernel_history()
        fn()
        dr.sync_thread()
        history = dr.kernel_history()
    return sum(1 for k in history if k["type"] == dr.KernelType.JIT), len(history)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--queries", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    ap.add_argument("--backends", default="drjit,optix", help="edge backends to run, comma-separated")
    ap.add_argument("--optix-queries", type=int, default=20_000,
                    help="point queries per batch on edge backend optix (the first ones of the batch)")
    ap.add_argument("--optix-rays", type=int, default=2_000,
                    help="ray queries per batch on edge backend optix (the first ones of the batch)")
    ap.add_argument("--small", type=int, default=1000, help="queries in the small batches (0: none)")
    args = ap.parse_args(argv)

    C = zarn._C
    verts, faces = sphere_mesh(args.edges)

    rng = np.random.default_rng(1)
    n = args.queries
    p = rng.normal(size=(n, 3))
    p *= (rng.uniform(0.97, 1.03, n) / np.linalg.norm(p, axis=1))[:, None]
    points = vec3(p.astype(np.float32))
    o = rng.normal(size=(n, 3))
    o *= (3.0 / np.linalg.norm(o, axis=1))[:, None]
    d = rng.uniform(-1.2, 1.2, (n, 3)) - o
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    tmax = np.where(rng.random(n) < 1 / 3, rng.uniform(0.5, 2.0, n), np.inf).astype(np.float32)
    ray = C.Ray(vec3(o.astype(np.float32)), vec3(d.astype(np.float32)))
    ray.tmax = mod.Float(tmax)
    dr.eval(points, ray.o, ray.d, ray.tmax)

    print(f"target {_target.TARGET}")
    print("no raw Embree equivalent exists for nearest-edge queries: no Embree ratio")
    table = Table("nearest edges (no Embree equivalent)", "queries", args.repeat)
    for backend in args.backends.split(","):
        m = min(n, args.optix_queries) if backend == "optix" else n
        m_rays = min(n, args.optix_rays) if backend == "optix" else n
        pts, rays = (points, ray) if m == n else head_queries(points, ray, m)
        rays = rays if m_rays == m else head_queries(points, ray, m_rays)[1]
        small = args.small if args.small < m else 0
        small_pts, small_rays = head_queries(points, ray, small) if small else (None, None)
        small_rays = small_rays if small < m_rays else None
        scene = C.Scene(backend, "none")
        scene.add_mesh(C.Mesh(vec3(verts), mod.Array3i(*(mod.Int(faces[:, i]) for i in range(3)))))
        t = time.perf_counter()
        scene.build()
        dr.sync_thread()
        build = time.perf_counter() - t
        edges = len(scene.edge_mask())
        print(f"edge backend {backend}: {edges} edges (build {build:.2f} s), {m} point and {m_rays} ray queries")

        def point_query(p):
            def run():
                r = scene.nearest_edge(p)
                dr.eval(r.distance, r.global_edge_id)
            return run

        def ray_query(r_):
            def run():
                r = scene.nearest_edge(r_)
                dr.eval(r.distance, r.global_edge_id)
            return run

        def topk_query(p):
            def run():
                r = scene.nearest_edges(p, 16)
                dr.eval(r.distances, r.global_edge_ids)
            return run

        queries = [("nearest_edge(points), %s" % backend, point_query(pts), m),
                   ("nearest_edge(rays), %s" % backend, ray_query(rays), m_rays),
                   ("nearest_edges(points, k=16), %s" % backend, topk_query(pts), m)]
        if small:
            queries += [("nearest_edge(points), %s, %d queries" % (backend, small), point_query(small_pts), small),
                        ("nearest_edges(points, k=16), %s, %d queries" % (backend, small), topk_query(small_pts),
                         small)]
            if small_rays is not None:
                queries.append(("nearest_edge(rays), %s, %d queries" % (backend, small), ray_query(small_rays),
                                small))
        for (label, fn, count), timing in zip(queries, alternate([fn for _, fn, _ in queries], args.repeat)):
            kernels, entries = launches(fn)
            note = "" if count == n else "first %d queries of the batch; " % count
            table.add(label, timing, count, None, note + "launches %d [%d]" % (kernels, entries))
    table.print()


if __name__ == "__main__":
    main()
