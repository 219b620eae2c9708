"""Ray queries: rays per second of Scene.intersect and Scene.shadow_test on both
trace backends, against direct Embree calls on the same mesh and rays.

The mesh is a displaced lat-long sphere of about one million triangles (a
closed mesh); the one million rays start outside it and aim at random points
around it (about half of them hit), a third of them with a finite tmax. With
--mesh terrain it is a terrain of rolling hills (an open mesh), the rays run
from above it to random points around it. With --mesh rough it is that
terrain with random noise of --noise grid spacings (standard deviation,
default 4) on every height: steep, thin triangles whose boxes overlap, where
the tree's quality shows; the rays come from all directions, above and below
it, and about half of them hit.

Every query runs in alternating rounds with the direct Embree call of the
same kind, one rtcIntersect1 or rtcOccluded1 per ray on Embree's default
scene (cpu target only: Embree runs on the host), timed from the call to
evaluated results after one warm-up run that also compiles the kernels; each
figure is the best of its --repeat rounds (the median beside it) and the
ratio is speed against Embree. On the cpu target the software backend's bare
kernels also run on the same rays, so the Scene's own share shows. The AD
rows trace AD rays: forward only, and forward plus the backward pass to the
rays' origins and directions through the distances of the rays that hit.

    PYTHONPATH=build/<dir>/pkg python bench/bench_ray_queries.py [--triangles N] [--rays M] [--repeat R]
        [--mesh sphere|terrain|rough] [--backends optix,cuda] [--noise S]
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
from rounds import Table, ratio, versus  # noqa: E402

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


def rough_mesh(triangles, size=4.0, noise=4.0, seed=2):
    """The terrain with random noise of `noise` grid spacings (standard
    deviation) added to every height: thin, steep triangles whose boxes
    overlap their neighbours' far more than on the smooth terrain."""
    verts, faces = terrain_mesh(triangles, size)
    n = max(1, int(np.sqrt(triangles / 2)))
    rng = np.random.default_rng(seed)
    verts[:, 2] += (noise * size / n * rng.standard_normal(len(verts))).astype(np.float32)
    return verts, faces


def rough_rays(n, seed=3):
    """Rays from all directions: origins on a sphere of radius 3 around the
    field (above and below it), aimed at random points of a slab wider than
    the field, so that about half of them hit; a third with a finite tmax."""
    rng = np.random.default_rng(seed)
    o = rng.normal(size=(n, 3))
    o *= (3.0 / np.linalg.norm(o, axis=1))[:, None]
    target = np.stack([rng.uniform(-3.0, 3.0, n), rng.uniform(-3.0, 3.0, n), rng.uniform(-0.3, 0.3, n)], 1)
    d = target - o
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    tmax = np.where(rng.random(n) < 1 / 3, rng.uniform(3.0, 6.0, n), np.inf)
    return o.astype(np.float32), d.astype(np.float32), tmax.astype(np.float32)


def random_rays(n, seed=1):
    rng = np.random.default_rng(seed)
    o = rng.normal(size=(n, 3))
    o *= (3.0 / np.linalg.norm(o, axis=1))[:, None]
    d = rng.uniform(-1.4, 1.4, (n, 3)) - o
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    tmax = np.where(rng.random(n) < 1 / 3, rng.uniform(1.0, 4.0, n), np.inf)
    return o.astype(np.float32), d.astype(np.float32), tmax.astype(np.float32)


MESHES = {"sphere": (sphere_mesh, random_rays), "terrain": (terrain_mesh, terrain_rays),
          "rough": (rough_mesh, rough_rays)}


def scene_mesh(verts, faces):
    """A zarn Mesh of the arrays, edges off (the ray queries need none)."""
    mesh = zarn.Mesh(mod.Array3f(*(mod.Float(verts[:, k]) for k in range(3))),
                     mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3))))
    mesh.edges_enabled = False
    return mesh


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=1_000_000)
    ap.add_argument("--rays", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3, help="alternating rounds")
    ap.add_argument("--mesh", choices=tuple(MESHES), default="sphere")
    ap.add_argument("--backends", default="optix,cuda", help="trace backends to time, comma-separated")
    ap.add_argument("--noise", type=float, default=4.0,
                    help="--mesh rough: standard deviation of the height noise in grid spacings")
    args = ap.parse_args(argv)

    make_mesh, make_rays = MESHES[args.mesh]
    verts, faces = rough_mesh(args.triangles, noise=args.noise) if args.mesh == "rough" else make_mesh(args.triangles)
    o, d, tmax = make_rays(args.rays)
    n = len(o)
    print("mesh: %s, %d triangles; rays: %d; target: %s" % (args.mesh, len(faces), n, _target.TARGET))
    mesh = scene_mesh(verts, faces)

    def ray_of(m, cls):
        ray = cls(m.Array3f(*(m.Float(o[:, k]) for k in range(3))), m.Array3f(*(m.Float(d[:, k]) for k in range(3))))
        ray.tmax = m.Float(tmax)
        dr.eval(ray.o, ray.d, ray.tmax)
        return ray

    ray, ray_ad = ray_of(mod, zarn.Ray), ray_of(mod_ad, zarn.RayAD)
    flags_none = getattr(zarn.RayFlags, "None")
    rounds = args.repeat

    # One rtcIntersect1 / rtcOccluded1 per ray on Embree's default scene
    # (medium quality, not robust), all threads: every row runs in
    # alternating rounds with the call of its kind.
    embree_call = {"intersect": None, "shadow_test": None}
    table = Table("ray queries, %s mesh" % args.mesh, "rays", rounds,
                  "one rtcIntersect1 (intersect) or rtcOccluded1 (shadow_test) per ray")
    reference_label = {"intersect": "embree rtcIntersect1", "shadow_test": "embree rtcOccluded1"}

    def row(label, kind, fn):
        ref, got = versus(embree_call[kind], fn, rounds)
        table.add(label, got, n, ratio(ref, got), reference=(reference_label[kind], ref, n))

    prim_out = occ_out = None
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        start = time.perf_counter()
        embree = hooks.EmbreeBenchScene(verts, faces)
        print("  embree scene build: %.2f s" % (time.perf_counter() - start))
        t_out, prim_out, occ_out = np.empty(n, np.float32), np.empty(n, np.int32), np.empty(n, np.int32)
        embree_call["intersect"] = lambda: embree.intersect(o, d, tmax, t_out, prim_out)
        embree_call["shadow_test"] = lambda: embree.occluded(o, d, tmax, occ_out)
        embree_call["intersect"]()
        print("  %.1f%% of the rays hit" % (100 * np.mean(prim_out >= 0)))
        scratch_t, scratch_p, scratch_o = np.empty_like(t_out), np.empty_like(prim_out), np.empty_like(occ_out)
        row("embree rtcIntersect16", "intersect",
            lambda: embree.intersect(o, d, tmax, scratch_t, scratch_p, packets=True))
        row("embree rtcOccluded16", "shadow_test", lambda: embree.occluded(o, d, tmax, scratch_o, packets=True))
        # Embree's robust mode, whose watertight hits the OptiX backend keeps:
        # the most that backend can reach.
        robust = hooks.EmbreeBenchScene(verts, faces, robust=True)
        row("embree rtcIntersect1 (robust)", "intersect", lambda: robust.intersect(o, d, tmax, scratch_t, scratch_p))
        row("embree rtcOccluded1 (robust)", "shadow_test", lambda: robust.occluded(o, d, tmax, scratch_o))
        # The software backend's kernels alone on the same tree and rays
        # (host copies of the rays and results included): what the Scene
        # rows of the cuda backend add on top of them is the Scene's own cost.
        p0 = verts[faces[:, 0]]
        bvh = hooks.TriangleBvh(p0, verts[faces[:, 1]] - p0, verts[faces[:, 2]] - p0)
        finite_tmax = np.where(np.isinf(tmax), np.float32(1e8), tmax).astype(np.float32)
        row("cuda kernel: closest hit", "intersect", lambda: bvh.closest_hit(o, d, finite_tmax, tmin=0.001))
        row("cuda kernel: occlusion", "shadow_test", lambda: bvh.occluded(o, d, finite_tmax, tmin=0.001))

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

        row("Scene.intersect, %s (flags None)" % backend, "intersect", lambda: run_intersect(flags_none))
        row("Scene.intersect, %s (flags All)" % backend, "intersect", run_intersect)
        row("Scene.intersect AD, %s (flags All)" % backend, "intersect", lambda: run_intersect(r=ray_ad))
        def run_backward():
            # Gradients to the rays' origins and directions through the
            # distances of the rays that hit.
            o_ad, d_ad = mod_ad.Array3f(ray_ad.o), mod_ad.Array3f(ray_ad.d)
            dr.enable_grad(o_ad, d_ad)
            r = zarn.RayAD(o_ad, d_ad)
            r.tmax = ray_ad.tmax
            t = scene.intersect(r, flags=zarn.RayFlags.All).t
            dr.backward(dr.sum(dr.select(dr.isfinite(t), t, 0.0)))
            dr.eval(dr.grad(o_ad), dr.grad(d_ad))

        row("Scene.intersect AD forward + backward, %s" % backend, "intersect", run_backward)
        row("Scene.shadow_test, %s" % backend, "shadow_test", run_shadow)
        if prim_out is not None:
            hit = run_intersect(flags_none)
            agree[backend] = (np.mean(np.array(hit.prim_id) == prim_out),
                              np.mean(np.array(run_shadow()) == (occ_out != 0)))

    for backend, (ids, occ) in agree.items():
        print("%s agrees with embree on %.4f%% of the hit ids and %.4f%% of the occlusion flags"
              % (backend, 100 * ids, 100 * occ))
    table.print()


if __name__ == "__main__":
    main()
