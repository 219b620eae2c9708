"""Scene memory: the megabytes a built scene holds and the peak its build
reaches, on both trace backends, at N and 2N triangles, against Embree's own
scene of the same mesh (cpu target only).

Each measurement is a child process of its own: it makes the mesh's arrays
(the meshes of bench_ray_queries.py), evaluates them and empties Dr.Jit's
cache of freed blocks, then resets the process's peak resident size
(/proc/self/clear_refs) and reads its resident size, the base. It then builds
one of:
  tables         Scene("drjit", "none") with edges off: the mesh's derived
                 data and the scene-wide arrays, which every backend holds
  optix, cuda    the same scene with that trace backend, and one ray query
                 evaluated (a backend's arrays made on first use count too)
  embree         Embree's default scene of the same vertices and faces (its
                 own copies of them, and its tree at MEDIUM build quality)
and reads the peak resident size (VmHWM) and, after emptying Dr.Jit's cache
again, the resident size (VmRSS). "held" is the resident size less the base,
"peak" the peak less the base; a trace backend's share is its scene's figure
less that of the tables alone. The software backend's tree arrays are also
counted exactly, through the test hooks (bytes per triangle).

The children run in alternating rounds (embree, tables, optix, cuda, ...) and
each figure is the least of its --repeat rounds. The ratio is Embree's held
megabytes over the backend's share (1.00x = as little as Embree's scene,
0.50x = twice its memory), and "2N / N" the backend's share at 2N over its
share at N.

    PYTHONPATH=build/<dir>/pkg python bench/bench_scene_memory.py [--triangles N] [--repeat R]
        [--mesh sphere|terrain|rough]...
"""
import argparse
import ctypes
import gc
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
from bench_ray_queries import MESHES, scene_mesh  # noqa: E402

mod = importlib.import_module(_target.ARRAY_MODULE)
CONFIGS = ("embree", "tables", "optix", "cuda")
MB = 1024.0 * 1024.0


def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/self/status" % key)


_libc = ctypes.CDLL(None)


def quiet():
    """Frees what can be: Dr.Jit's cache of freed blocks, and the C heap's
    free pages (which it keeps for reuse), so resident size counts what is held."""
    gc.collect()
    dr.sync_thread()
    dr.flush_malloc_cache()
    if hasattr(_libc, "malloc_trim"):
        _libc.malloc_trim(0)


def tree_bytes(scene):
    """Bytes of the software backend's tree arrays as the test hooks list them."""
    from zarn import _testing as hooks
    total = 0
    for value in hooks.scene_cuda_bvh(scene).values():
        if isinstance(value, (bool, int, list, tuple)):
            continue
        total += 4 * int(np.prod(value.shape))
    return total


def child(name, triangles, config):
    """Resident MB held and peak MB of one build in this fresh process, over the base."""
    verts, faces = MESHES[name][0](triangles)
    mesh = scene_mesh(verts, faces) if config != "embree" else None
    one = zarn.Ray(mod.Array3f(0.0, 0.0, 5.0), mod.Array3f(0.0, 0.0, -1.0))
    quiet()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status_kb("VmRSS")
    keep, extra = None, {}
    if config == "embree":
        from zarn import _testing as hooks
        keep = hooks.EmbreeBenchScene(verts, faces)
    else:
        keep = zarn.Scene("drjit", "none" if config == "tables" else config)
        keep.add_mesh(mesh)
        keep.build()
        if config != "tables":
            dr.eval(keep.intersect(one).t)
    dr.sync_thread()
    peak = status_kb("VmHWM")
    quiet()
    held = status_kb("VmRSS")
    if config == "cuda":
        extra["tree"] = tree_bytes(keep)
    return dict(held=(held - base) / 1024.0, peak=(peak - base) / 1024.0, triangles=len(faces), **extra)


def measure(name, triangles, config):
    run = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", "%s,%d,%s" % (name, triangles, config)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError("child %s %d %s failed: %s" % (name, triangles, config, run.stderr.strip()[-2000:]))
    return json.loads(run.stdout.strip().splitlines()[-1])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--triangles", type=int, default=1_000_000, help="N: scenes of N and 2N triangles")
    ap.add_argument("--repeat", type=int, default=2, help="alternating rounds of child processes")
    ap.add_argument("--mesh", choices=tuple(MESHES), action="append")
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.child:
        name, triangles, config = args.child.split(",")
        print(json.dumps(child(name, int(triangles), config)))
        return

    print("target: %s; %s UTC" % (_target.TARGET, time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())))
    configs = CONFIGS if _target.TARGET == "cpu" else CONFIGS[1:]
    for name in args.mesh or ("sphere", "terrain", "rough"):
        least = {}
        for _ in range(max(1, args.repeat)):
            for size in (args.triangles, 2 * args.triangles):
                for config in configs:
                    got = measure(name, size, config)
                    key = (size, config)
                    if key not in least:
                        least[key] = got
                    else:
                        for k in ("held", "peak"):
                            least[key][k] = min(least[key][k], got[k])
        print_table(name, args.triangles, args.repeat, least, configs)


def print_table(name, n, repeat, least, configs):
    print()
    print("== scene memory, %s mesh: least of %d alternating rounds ==" % (name, repeat))
    print("   vs Embree: Embree's held MB for its scene of the same mesh over the backend's share"
          " (1.00x = as little as Embree's,")
    print("   0.50x = twice its memory); a backend's share is its scene's MB less the tables'; MB per M"
          " triangles of the share")
    print("%-40s %10s %9s %9s %12s %10s %8s  %s" % ("query", "triangles", "held MB", "peak MB", "MB/M tris",
                                                   "vs Embree", "2N / N", ""))
    for config in configs:
        for size in (n, 2 * n):
            got = least[(size, config)]
            held, peak, tris = got["held"], got["peak"], got["triangles"]
            note = ""
            if config in ("optix", "cuda"):
                tables = least[(size, "tables")]
                held, peak = held - tables["held"], peak - tables["peak"]
                label = "%s trace backend (share)" % config
            else:
                label = {"embree": "embree scene (medium)", "tables": "tables (trace none, edges off)"}[config]
            speed = "-"
            if config == "embree":
                note, speed = "reference", "1.00x"
            if config in ("optix", "cuda") and "embree" in configs:
                emb = least[(size, "embree")]["held"]
                speed = "%.2fx" % (emb / held) if held > 0 and emb > 0 else "-"
            if config == "cuda":
                note = "tree arrays %.1f B per triangle" % (got["tree"] / tris)
            growth = "-"
            if size == 2 * n:
                small = least[(n, config)]
                small_held = small["held"]
                if config in ("optix", "cuda"):
                    small_held -= least[(n, "tables")]["held"]
                growth = "%.2f" % (held / small_held) if small_held > 0 else "-"
            print("%-40s %10d %9.1f %9.1f %12.1f %10s %8s  %s"
                  % (label, tris, held, peak, held / (tris / 1e6), speed, growth, note))


if __name__ == "__main__":
    main()
