"""Scene builds: seconds of Mesh(...) plus Scene.build for a ~1M-triangle mesh
on both trace backends with the software edge backend ("drjit"), the
Scene.sync after moving every vertex of a dynamic mesh, where the time goes,
and the raw Embree build of the same mesh (cpu target only) for the ratio.

Then one step of an optimisation loop on the dynamic mesh: query (--loop-rays
rays, the distance only), update every vertex, sync, evaluate. A result still
pending at the sync answers for the mesh as it was when it was queried, so
the OptiX backend then builds the moved mesh and the IAS anew in new memory
instead of refitting them in place; evaluating the result before the update
keeps the refit. Both orders are timed, on both backends, in alternating
rounds with the raw Embree build, and the trace backend's share of the sync
(median ms) beside them.

Two meshes: the displaced lat-long sphere of bench_ray_queries.py and a
rolling terrain grid like examples/quickstart.py's, both about one million
triangles. Every figure is the best of --repeat runs after one warm-up run
(which also compiles the Dr.Jit kernels), the median beside it.

The first build in a process costs more: its memory is fresh, and each page
faults on first use (later builds reuse what Dr.Jit's allocator keeps). The
last rows time Mesh(...) + Scene.build as the first build of --first-runs
fresh processes per trace backend (the backends alternating), best and
median, beside the best later build of this process.

Where the time goes, from separate builds of the same mesh:
  Mesh(...)          construction, mostly the host edge topology
  mesh.build()       the mesh's derived data alone
  tables             Scene.build with trace backend "none" and edges off:
                     the mesh build and the scene-wide arrays
  + edge BVH         the same with edges on, minus tables
  + trace backend    the trace backend's build with edges off, minus tables

    PYTHONPATH=build/<dir>/pkg python bench/bench_build.py [--triangles N] [--repeat R] [--mesh sphere|terrain]
                                                           [--loop-rays N] [--first-runs K]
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_ray_queries import random_rays, sphere_mesh  # noqa: E402

mod = importlib.import_module(_target.ARRAY_MODULE)


def terrain_mesh(triangles, size=4.0, seed=1):
    """The quickstart's terrain: an n x n quad grid with rolling hills."""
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


def timed(repeat, fn):
    """Best and median seconds of `repeat` runs of fn() after one warm-up;
    fn returns its own seconds."""
    fn()
    times = [fn() for _ in range(repeat)]
    return min(times), float(np.median(times))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--mesh", choices=("sphere", "terrain"), action="append")
    ap.add_argument("--loop-rays", type=int, default=100_000)
    ap.add_argument("--first-runs", type=int, default=3)
    ap.add_argument("--first-build-child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.first_build_child:
        name = args.mesh[0]
        verts, faces = (sphere_mesh if name == "sphere" else terrain_mesh)(args.triangles)
        print(json.dumps(first_build(verts, faces, args.first_build_child)))
        return

    print("target: %s; %s UTC" % (_target.TARGET, time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())))
    for name in args.mesh or ("sphere", "terrain"):
        verts, faces = (sphere_mesh if name == "sphere" else terrain_mesh)(args.triangles)
        totals = run_mesh(name, verts, faces, args.repeat, args.loop_rays)
        if args.first_runs > 0:
            run_first_builds(name, args, totals)


def first_build(verts, faces, trace):
    """Seconds of Mesh(...) + Scene.build as the first build of this process."""
    V = mod.Array3f(*(mod.Float(verts[:, k]) for k in range(3)))
    F = mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3)))
    dr.eval(V, F)
    dr.sync_thread()
    start = time.perf_counter()
    mesh = zarn.Mesh(V, F)
    scene = zarn.Scene("drjit", trace)
    scene.add_mesh(mesh)
    scene.build()
    dr.sync_thread()
    return time.perf_counter() - start


def run_first_builds(name, args, totals):
    """First builds in fresh processes, the trace backends alternating."""
    times = {"optix": [], "cuda": []}
    for _ in range(args.first_runs):
        for trace in times:
            child = subprocess.run([sys.executable, os.path.abspath(__file__), "--first-build-child", trace,
                                    "--mesh", name, "--triangles", str(args.triangles)],
                                   capture_output=True, text=True)
            if child.returncode != 0:
                raise RuntimeError(child.stderr.strip())
            times[trace].append(json.loads(child.stdout.strip().splitlines()[-1]))
    print("%-36s %10s %10s %12s" % ("first build in a fresh process", "best s", "median s", "later best s"))
    for trace, t in times.items():
        print("%-36s %10.3f %10.3f %12.3f" % ("Mesh(...) + Scene.build, %s" % trace, min(t), float(np.median(t)),
                                              totals[trace][0]))


def run_mesh(name, verts, faces, repeat, loop_rays):
    V = mod.Array3f(*(mod.Float(verts[:, k]) for k in range(3)))
    F = mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3)))
    moved = mod.Array3f(*(mod.Float(verts[:, k] * 1.01 + 0.001) for k in range(3)))
    dr.eval(V, F, moved)
    print()
    print("%s: %d vertices, %d triangles" % (name, len(verts), len(faces)))

    def make_mesh(edges=True):
        mesh = zarn.Mesh(V, F)
        mesh.edges_enabled = edges
        return mesh

    def time_mesh():
        dr.sync_thread()
        start = time.perf_counter()
        make_mesh()
        dr.sync_thread()
        return time.perf_counter() - start

    def time_mesh_build():
        mesh = make_mesh()
        dr.sync_thread()
        start = time.perf_counter()
        mesh.build()
        return time.perf_counter() - start

    def time_build(trace, edges=True, with_mesh=False):
        def run():
            dr.sync_thread()
            start = time.perf_counter()
            mesh = make_mesh(edges)
            if not with_mesh:
                dr.sync_thread()
                start = time.perf_counter()
            scene = zarn.Scene("drjit", trace)
            scene.add_mesh(mesh)
            scene.build()
            dr.sync_thread()
            return time.perf_counter() - start
        return run

    rows = []  # (label, (best, median))
    rows.append(("Mesh(...)", timed(repeat, time_mesh)))
    rows.append(("mesh.build()", timed(repeat, time_mesh_build)))
    tables = timed(repeat, time_build("none", edges=False))
    edges = timed(repeat, time_build("none"))
    rows.append(("tables (trace none, edges off)", tables))
    rows.append(("+ edge BVH (drjit)", (edges[0] - tables[0], edges[1] - tables[1])))
    totals = {}
    for trace in ("optix", "cuda"):
        no_edges = timed(repeat, time_build(trace, edges=False))
        rows.append(("+ %s trace backend" % trace, (no_edges[0] - tables[0], no_edges[1] - tables[1])))
        rows.append(("Scene.build, %s" % trace, timed(repeat, time_build(trace))))
        totals[trace] = timed(repeat, time_build(trace, with_mesh=True))
        rows.append(("Mesh(...) + Scene.build, %s" % trace, totals[trace]))

    for trace in ("optix", "cuda"):
        mesh = make_mesh()
        scene = zarn.Scene("drjit", trace)
        scene.add_mesh(mesh, dynamic=True)
        scene.build()
        state = {"flip": False}

        def time_sync():
            state["flip"] = not state["flip"]
            dr.sync_thread()
            start = time.perf_counter()
            scene.update_mesh_vertices(0, moved if state["flip"] else V)
            scene.sync()
            dr.sync_thread()
            return time.perf_counter() - start

        rows.append(("Scene.sync, all vertices, %s" % trace, timed(repeat, time_sync)))
        p = scene.last_sync_profile
        print("  %s sync profile (ms): mesh update %.1f, triangle scatter %.1f, edge scatter %.1f, "
              "edge refit %.1f, trace backend %.1f, total %.1f"
              % (trace, p.mesh_update_ms, p.triangle_scatter_ms, p.edge_scatter_ms, p.edge_refit_ms,
                 p.optix_sync_ms, p.total_ms))
        rows.append(("  sync / (Mesh + build), %s" % trace, None))
        sync_best = rows[-2][1][0]
        rows[-1] = ("  sync / (Mesh + build), %s" % trace, "%.2f" % (sync_best / totals[trace][0]))

    embree = None
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        embree = timed(repeat, lambda: hooks.embree_build_seconds(verts, faces))
        rows.append(("embree build (medium)", embree))

    print("%-36s %10s %10s %12s" % ("step", "best s", "median s", "vs embree"))
    for label, value in rows:
        if isinstance(value, str):
            print("%-36s %10s" % (label, value))
            continue
        best, median = value
        ratio = "%.1fx" % (best / embree[0]) if embree and "Scene.build" in label else "-"
        print("%-36s %10.3f %10.3f %12s" % (label, best, median, ratio))

    run_loop(verts, faces, make_mesh, V, moved, repeat, loop_rays)
    return totals


def run_loop(verts, faces, make_mesh, V, moved, repeat, loop_rays):
    """One optimisation-loop step in both orders on both backends, timed in
    alternating rounds with the raw Embree build (cpu target)."""
    o, d, _ = random_rays(loop_rays)
    ray = zarn.Ray(mod.Array3f(*(mod.Float(o[:, k]) for k in range(3))),
                   mod.Array3f(*(mod.Float(d[:, k]) for k in range(3))))
    dr.eval(ray.o, ray.d)
    steps = {}
    sync_ms = {}
    for trace in ("optix", "cuda"):
        scene = zarn.Scene("drjit", trace)
        scene.add_mesh(make_mesh(), dynamic=True)
        scene.build()
        state = {"flip": False}

        def step(scene, state, key, pending):
            def run():
                state["flip"] = not state["flip"]
                dr.sync_thread()
                start = time.perf_counter()
                t = scene.intersect(ray).t
                if not pending:
                    dr.eval(t)
                scene.update_mesh_vertices(0, moved if state["flip"] else V)
                scene.sync()
                sync_ms.setdefault(key, []).append(scene.last_sync_profile.optix_sync_ms)
                dr.eval(t)
                dr.sync_thread()
                return time.perf_counter() - start
            return run

        for pending, what in ((False, "evaluated first"), (True, "pending at sync")):
            key = "loop step, %s, %s" % (what, trace)
            steps[key] = step(scene, state, key, pending)
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        steps["embree build (medium)"] = lambda: hooks.embree_build_seconds(verts, faces)
    for fn in steps.values():
        fn()
    sync_ms.clear()
    times = {key: [] for key in steps}
    for _ in range(repeat):
        for key, fn in steps.items():
            times[key].append(fn())
    embree = min(times["embree build (medium)"]) if "embree build (medium)" in times else None
    print("%-36s %10s %10s %12s %16s" % ("loop step (%d rays)" % loop_rays, "best s", "median s", "vs embree",
                                         "sync median ms"))
    for key, values in times.items():
        ratio = "%.2fx" % (min(values) / embree) if embree else "-"
        ms = "%.1f" % float(np.median(sync_ms[key])) if key in sync_ms else "-"
        print("%-36s %10.3f %10.3f %12s %16s" % (key, min(values), float(np.median(values)), ratio, ms))


if __name__ == "__main__":
    main()
