"""Ray queries: rays per second of Scene.intersect and Scene.shadow_test on both
trace backends, against direct Embree calls on the same mesh and rays.

The mesh is a displaced lat-long sphere of about one million triangles; the
one million rays start outside it and aim at random points around it (about
half of them hit), a third of them with a finite tmax. With --mesh terrain it
is a terrain of rolling hills, the rays run from above it to random points
around it. Every query is timed from the call to evaluated results (best of
--repeat runs, after one warm-up run that also compiles the kernels; the
median of the runs beside it) and printed with its ratio to the direct Embree
call of the same kind, one rtcIntersect1 or rtcOccluded1 per ray on Embree's
default scene (cpu target only: Embree runs on the host). On the cpu target
the software backend's bare kernels also run on the same rays, so the Scene's
own share shows.

    PYTHONPATH=build/<dir>/pkg python bench/bench_ray_queries.py [--triangles N] [--rays M] [--repeat R]
        [--mesh sphere|terrain] [--backends optix,cuda]
"""
import argparse
import importlib
import time

import drjit as dr
import numpy as np

import zarn
from zarn import _target

mod = importlib.import_module(_target.ARRAY_MODULE)
mod_ad = importlib.import_module(_target.AD_ARRAY_MODULE)


def sphere_mesh(triangles, seed=0):
    rng = np.random.default_rng(seed)
    rows = max(2, int(np.sqrt(triangles / 4)))
    cols = max(3, triangles // (2 * rows))
    th, ph = np.meshgrid(np.linspace(0, np.pi, rows + 1), np.linspace(0, 2 * np.pi, cols + 1), indexing="ij")
    r = 1.0 + 0.02 * rng.standard_normal(th.shape)
    verts = np.stack([r * np.sin(th) * np.cos(ph), r * np.sin(th) * np.sin(ph), r * np.cos(th)], -1)
    verts = verts.reshape(-1, 3).astype(np.float32)
    i, j = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    a = (i * (cols + 1) + j).ravel()
    b, c, d = a + 1, a + cols + 1, a + cols + 2
    faces = np.concatenate([np.stack([a, c, d], -1), np.stack([a, d, b], -1)]).astype(np.int32)
    return verts, faces


def terrain_mesh(triangles, size=4.0, seed=1):
    """A grid of rolling hills over [-size/2, size/2]^2 (the quick start's
    terrain, finer): two triangles per grid square."""
    n = max(1, int(np.sqrt(triangles / 2)))
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.linspace(-size / 2, size / 2, n + 1), np.linspace(-size / 2, size / 2, n + 1))
    z = np.zeros_like(x)
    for _ in range(12):
        k = rng.uniform(1.0, 6.0, 2)
        z += rng.uniform(0.02, 0.12) * np.sin(k[0] * x + rng.uniform(0, 6)) * np.cos(k[1] * y + rng.uniform(0, 6))
    verts = np.stack([x, y, z], -1).reshape(-1, 3).astype(np.float32)
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    a = (i * (n + 1) + j).ravel()
    b, c, d = a + 1, a + n + 1, a + n + 2
    faces = np.concatenate([np.stack([a, b, d], -1), np.stack([a, d, c], -1)]).astype(np.int32)
    return verts, faces


def terrain_rays(n, seed=1):
    """Rays from random points above the terrain to random points around it
    (most hit, some graze the hills), a third with a finite tmax."""
    rng = np.random.default_rng(seed)
    o = np.stack([rng.uniform(-2, 2, n), rng.uniform(-2, 2, n), rng.uniform(0.3, 2.0, n)], 1)
    d = np.stack([rng.uniform(-2.2, 2.2, n), rng.uniform(-2.2, 2.2, n), rng.uniform(-0.3, 0.2, n)], 1) - o
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    tmax = np.where(rng.random(n) < 1 / 3, rng.uniform(1.0, 4.0, n), np.inf)
    return o.astype(np.float32), d.astype(np.float32), tmax.astype(np.float32)


def random_rays(n, seed=1):
    rng = np.random.default_rng(seed)
    o = rng.normal(size=(n, 3))
    o *= (3.0 / np.linalg.norm(o, axis=1))[:, None]
    d = rng.uniform(-1.4, 1.4, (n, 3)) - o
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    tmax = np.where(rng.random(n) < 1 / 3, rng.uniform(1.0, 4.0, n), np.inf)
    return o.astype(np.float32), d.astype(np.float32), tmax.astype(np.float32)


def best_of(repeat, fn):
    """Best and median seconds of `repeat` timed runs (the spread shows how
    much a busy machine disturbed the best one)."""
    fn()  # warm-up: compiles kernels, fills caches
    times = []
    for _ in range(repeat):
        dr.sync_thread()
        start = time.perf_counter()
        fn()
        dr.sync_thread()
        times.append(time.perf_counter() - start)
    return min(times), float(np.median(times))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=1_000_000)
    ap.add_argument("--rays", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--mesh", choices=("sphere", "terrain"), default="sphere")
    ap.add_argument("--backends", default="optix,cuda", help="trace backends to time, comma-separated")
    args = ap.parse_args()

    if args.mesh == "terrain":
        verts, faces = terrain_mesh(args.triangles)
        o, d, tmax = terrain_rays(args.rays)
    else:
        verts, faces = sphere_mesh(args.triangles)
        o, d, tmax = random_rays(args.rays)
    n = len(o)
    print("mesh: %s, %d triangles; rays: %d; target: %s" % (args.mesh, len(faces), n, _target.TARGET))

    mesh = zarn.Mesh(mod.Array3f(*(mod.Float(verts[:, k]) for k in range(3))),
                     mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3))))
    mesh.edges_enabled = False

    def ray_of(m, cls):
        ray = cls(m.Array3f(*(m.Float(o[:, k]) for k in range(3))), m.Array3f(*(m.Float(d[:, k]) for k in range(3))))
        ray.tmax = m.Float(tmax)
        dr.eval(ray.o, ray.d, ray.tmax)
        return ray

    ray, ray_ad = ray_of(mod, zarn.Ray), ray_of(mod_ad, zarn.RayAD)
    flags_none = getattr(zarn.RayFlags, "None")

    rows = []  # (label, kind, seconds)
    reference = {}
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        start = time.perf_counter()
        embree = hooks.EmbreeBenchScene(verts, faces)
        print("  embree scene build: %.2f s" % (time.perf_counter() - start))
        t_out, prim_out, occ_out = np.empty(n, np.float32), np.empty(n, np.int32), np.empty(n, np.int32)
        # The reference: one rtcIntersect1 / rtcOccluded1 per ray on Embree's
        # default scene (medium quality, not robust), all threads.
        reference["intersect"] = best_of(args.repeat, lambda: embree.intersect(o, d, tmax, t_out, prim_out))
        reference["shadow_test"] = best_of(args.repeat, lambda: embree.occluded(o, d, tmax, occ_out))
        rows += [("embree rtcIntersect1", "intersect", reference["intersect"]),
                 ("embree rtcOccluded1", "shadow_test", reference["shadow_test"]),
                 ("embree rtcIntersect16", "intersect",
                  best_of(args.repeat, lambda: embree.intersect(o, d, tmax, t_out, prim_out, packets=True))),
                 ("embree rtcOccluded16", "shadow_test",
                  best_of(args.repeat, lambda: embree.occluded(o, d, tmax, occ_out, packets=True)))]
        # Embree's robust mode, whose watertight hits the OptiX backend keeps:
        # the most that backend can reach.
        robust = hooks.EmbreeBenchScene(verts, faces, robust=True)
        scratch_t, scratch_p, scratch_o = np.empty_like(t_out), np.empty_like(prim_out), np.empty_like(occ_out)
        rows += [("embree rtcIntersect1 (robust)", "intersect",
                  best_of(args.repeat, lambda: robust.intersect(o, d, tmax, scratch_t, scratch_p))),
                 ("embree rtcOccluded1 (robust)", "shadow_test",
                  best_of(args.repeat, lambda: robust.occluded(o, d, tmax, scratch_o)))]
        # The software backend's kernels alone on the same tree and rays
        # (host copies of the rays and results included): what the Scene
        # rows of the cuda backend add on top of them is the Scene's own cost.
        p0 = verts[faces[:, 0]]
        bvh = hooks.TriangleBvh(p0, verts[faces[:, 1]] - p0, verts[faces[:, 2]] - p0)
        finite_tmax = np.where(np.isinf(tmax), np.float32(1e8), tmax).astype(np.float32)
        rows += [("cuda kernel: closest hit", "intersect",
                  best_of(args.repeat, lambda: bvh.closest_hit(o, d, finite_tmax, tmin=0.001))),
                 ("cuda kernel: occlusion", "shadow_test",
                  best_of(args.repeat, lambda: bvh.occluded(o, d, finite_tmax, tmin=0.001)))]

    agree = {}
    for backend in args.backends.split(","):
        scene = zarn.Scene("drjit", backend)
        scene.add_mesh(mesh)
        start = time.perf_counter()
        scene.build()
        print("  %s scene build: %.2f s" % (backend, time.perf_counter() - start))

        def run_intersect(flags=zarn.RayFlags.All, r=ray):
            hit = scene.intersect(r, flags=flags)
            dr.eval(hit.t, hit.p, hit.n, hit.geo_n, hit.uv, hit.barycentric, hit.prim_id, hit.global_prim_id,
                    hit.shape_id, hit.local_prim_id)
            return hit

        def run_shadow(r=ray):
            mask = scene.shadow_test(r)
            dr.eval(mask)
            return mask

        rows.append(("%s intersect (flags None)" % backend, "intersect",
                     best_of(args.repeat, lambda: run_intersect(flags_none))))
        rows.append(("%s intersect (flags All)" % backend, "intersect", best_of(args.repeat, run_intersect)))
        rows.append(("%s intersect AD (flags All)" % backend, "intersect",
                     best_of(args.repeat, lambda: run_intersect(r=ray_ad))))

        def run_intersect_backward():
            # Forward with gradients on the ray, then the backward pass of
            # the finite distances and the hit points' x.
            o, d = mod_ad.Array3f(ray_ad.o), mod_ad.Array3f(ray_ad.d)
            dr.enable_grad(o, d)
            r = zarn.RayAD(o, d)
            r.tmax = ray_ad.tmax
            hit = run_intersect(r=r)
            dr.backward(dr.select(dr.isfinite(hit.t), hit.t, 0) + hit.p[0])
            dr.eval(o.grad, d.grad)

        rows.append(("%s intersect AD + backward" % backend, "intersect",
                     best_of(args.repeat, run_intersect_backward)))
        rows.append(("%s shadow_test" % backend, "shadow_test", best_of(args.repeat, run_shadow)))
        if reference:
            hit = run_intersect(flags_none)
            agree[backend] = (np.mean(np.array(hit.prim_id) == prim_out),
                              np.mean(np.array(run_shadow()) == (occ_out != 0)))

    print()
    print("%-30s %12s %12s %14s" % ("query", "M rays/s", "(median)", "vs embree"))
    for label, kind, (seconds, median) in rows:
        ratio = "%.2fx" % (reference[kind][0] / seconds) if kind in reference else "-"
        print("%-30s %12.2f %12.2f %14s" % (label, n / seconds / 1e6, n / median / 1e6, ratio))
    for backend, (ids, occ) in agree.items():
        print("%s agrees with embree on %.4f%% of the hit ids and %.4f%% of the occlusion flags"
              % (backend, 100 * ids, 100 * occ))


if __name__ == "__main__":
    main()
