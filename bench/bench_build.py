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

The meshes of bench_ray_queries.py: the displaced lat-long sphere, the
rolling terrain grid (examples/quickstart.py's, finer) and, on request, the
rough height field; each about one million triangles. The builds run in
rounds that alternate with Embree's build, the other steps in rounds among
themselves, after one warm-up (which also compiles the Dr.Jit kernels); each
figure is the best of its --repeat rounds, the median beside it, and the
ratio is speed against Embree's build (0.20x = five times its time). The
first Mesh(...) + Scene.build in a process, which pays one-time set-up, is
timed once per trace backend in a fresh child process.

Where the time goes, from separate builds of the same mesh:
  Mesh(...)          construction, mostly the host edge topology
  mesh.build()       the mesh's derived data alone
  tables             Scene.build with trace backend "none" and edges off:
                     the mesh build and the scene-wide arrays
  + edge BVH         the same with edges on, minus tables
  + trace backend    the trace backend's build with edges off, minus tables

    PYTHONPATH=build/<dir>/pkg python bench/bench_build.py [--triangles N] [--repeat R]
        [--mesh sphere|terrain|rough]... [--no-first] [--loop-rays N]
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
from bench_ray_queries import MESHES, random_rays  # noqa: E402
from rounds import Step, Table, Timing, alternate, ratio, versus  # noqa: E402

mod = importlib.import_module(_target.ARRAY_MODULE)


def arrays(verts, faces):
    V = mod.Array3f(*(mod.Float(verts[:, k]) for k in range(3)))
    F = mod.Array3i(*(mod.Int(faces[:, k]) for k in range(3)))
    dr.eval(V, F)
    return V, F


def first_build(trace, verts, faces):
    """Seconds of the first Mesh(...) + Scene.build in this process."""
    V, F = arrays(verts, faces)
    dr.sync_thread()
    start = time.perf_counter()
    scene = zarn.Scene("drjit", trace)
    scene.add_mesh(zarn.Mesh(V, F))
    scene.build()
    dr.sync_thread()
    return time.perf_counter() - start


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5, help="alternating rounds")
    ap.add_argument("--mesh", choices=tuple(MESHES), action="append")
    ap.add_argument("--no-first", action="store_true", help="skip the first build in a fresh process")
    ap.add_argument("--loop-rays", type=int, default=100_000)
    ap.add_argument("--first-child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.first_child:
        name, trace = args.first_child.split(",")
        print(json.dumps(first_build(trace, *MESHES[name][0](args.triangles))))
        return

    print("target: %s; %s UTC" % (_target.TARGET, time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())))
    for name in args.mesh or ("sphere", "terrain"):
        verts, faces = MESHES[name][0](args.triangles)
        firsts = {}
        if not args.no_first:
            for trace in ("optix", "cuda"):
                child = subprocess.run([sys.executable, os.path.abspath(__file__), "--triangles",
                                        str(args.triangles), "--first-child", "%s,%s" % (name, trace)],
                                       capture_output=True, text=True)
                firsts[trace] = (json.loads(child.stdout.strip().splitlines()[-1]) if child.returncode == 0
                                 else child.stderr.strip().splitlines()[-1])
        run_mesh(name, verts, faces, args.repeat, firsts, args.loop_rays)


def run_mesh(name, verts, faces, repeat, firsts, loop_rays):
    V, F = arrays(verts, faces)
    moved = mod.Array3f(*(mod.Float(verts[:, k] * 1.01 + 0.001) for k in range(3)))
    dr.eval(moved)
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

    def time_sync(scene):
        state = {"flip": False}

        def run():
            state["flip"] = not state["flip"]
            dr.sync_thread()
            start = time.perf_counter()
            scene.update_mesh_vertices(0, moved if state["flip"] else V)
            scene.sync()
            dr.sync_thread()
            return time.perf_counter() - start
        return run

    dynamic = {}
    for trace in ("optix", "cuda"):
        dynamic[trace] = zarn.Scene("drjit", trace)
        dynamic[trace].add_mesh(make_mesh(), dynamic=True)
        dynamic[trace].build()

    # The steps without an Embree counterpart alternate among themselves;
    # the builds alternate with Embree's build of the same mesh.
    steps = [("Mesh(...)", time_mesh), ("mesh.build()", time_mesh_build),
             ("tables (trace none, edges off)", time_build("none", edges=False)),
             ("edges", time_build("none"))]
    for trace in ("optix", "cuda"):
        steps += [("no edges " + trace, time_build(trace, edges=False)),
                  ("Scene.sync, all vertices, %s" % trace, time_sync(dynamic[trace]))]
    timings = dict(zip((label for label, _ in steps),
                       alternate([Step(fn, self_timed=True) for _, fn in steps], repeat)))
    embree = None
    if _target.TARGET == "cpu":
        from zarn import _testing as hooks
        embree = Step(lambda: hooks.embree_build_seconds(verts, faces), self_timed=True)
    references = {}
    for trace in ("optix", "cuda"):
        for label, fn in (("Scene.build, %s" % trace, time_build(trace)),
                          ("Mesh(...) + Scene.build, %s" % trace, time_build(trace, with_mesh=True))):
            references[label], timings[label] = versus(embree, Step(fn, self_timed=True), repeat)

    def less(a, b):
        return Timing(a.best - b.best, a.median - b.median)

    table = Table("builds, %s mesh" % name, "triangles", repeat, "Embree's build of the same mesh (medium quality)")
    tables = timings["tables (trace none, edges off)"]
    table.add("Mesh(...)", timings["Mesh(...)"], len(faces))
    table.add("mesh.build()", timings["mesh.build()"], len(faces))
    table.add("tables (trace none, edges off)", tables, len(faces))
    table.add("+ edge BVH (drjit)", less(timings["edges"], tables), None)
    for trace in ("optix", "cuda"):
        table.add("+ %s trace backend" % trace, less(timings["no edges " + trace], tables), None)
        for label in ("Scene.build, %s" % trace, "Mesh(...) + Scene.build, %s" % trace):
            ref = references[label]
            table.add(label, timings[label], len(faces), ratio(ref, timings[label]),
                      reference=("embree build (medium)", ref, len(faces)))
        first = firsts.get(trace)
        if isinstance(first, float):
            one = Timing(first, first)
            ref = references["Mesh(...) + Scene.build, %s" % trace]
            table.add("first Mesh(...) + Scene.build, %s" % trace, one, len(faces), ratio(ref, one),
                      "once, in a fresh process")
        elif first is not None:
            table.add("first Mesh(...) + Scene.build, %s" % trace, None, note="not run: %s" % first)
    for trace in ("optix", "cuda"):
        label = "Scene.sync, all vertices, %s" % trace
        sync = timings[label]
        total = timings["Mesh(...) + Scene.build, %s" % trace]
        table.add(label, sync, len(faces), None, "%.2f of Mesh(...) + Scene.build" % (sync.best / total.best))
        p = dynamic[trace].last_sync_profile
        print("  %s sync profile (ms): mesh update %.1f, triangle scatter %.1f, edge scatter %.1f, "
              "edge refit %.1f, trace backend %.1f, total %.1f"
              % (trace, p.mesh_update_ms, p.triangle_scatter_ms, p.edge_scatter_ms, p.edge_refit_ms,
                 p.optix_sync_ms, p.total_ms))
    table.print()
    run_loop(name, make_mesh, V, moved, repeat, loop_rays, embree, len(faces))


def run_loop(name, make_mesh, V, moved, repeat, loop_rays, embree, triangles):
    """One optimisation-loop step in both orders on both backends, each in
    alternating rounds with the raw Embree build (cpu target)."""
    o, d, _ = random_rays(loop_rays)
    ray = zarn.Ray(mod.Array3f(*(mod.Float(o[:, k]) for k in range(3))),
                   mod.Array3f(*(mod.Float(d[:, k]) for k in range(3))))
    dr.eval(ray.o, ray.d)
    table = Table("optimisation-loop step (%d rays), %s mesh" % (loop_rays, name), "steps", repeat,
                  "Embree's build of the same mesh (medium quality)")
    sync_ms = {}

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

    for trace in ("optix", "cuda"):
        scene = zarn.Scene("drjit", trace)
        scene.add_mesh(make_mesh(), dynamic=True)
        scene.build()
        state = {"flip": False}
        for pending, what in ((False, "evaluated first"), (True, "pending at sync")):
            key = "loop step, %s, %s" % (what, trace)
            ref, got = versus(embree, Step(step(scene, state, key, pending), self_timed=True), repeat)
            ms = sync_ms[key][1:]  # the warm-up's sync left out
            table.add(key, got, 1, ratio(ref, got), "trace backend sync, median %.1f ms" % float(np.median(ms)),
                      ("embree build (medium)", ref, None))
    table.print()


if __name__ == "__main__":
    main()
