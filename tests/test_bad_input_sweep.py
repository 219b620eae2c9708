"""Bad input never ends the process.

Every bound entry point is driven with NaN, infinite and huge values, empty
arrays, mismatched widths and bad counts and indices, in a child process so
that a crash is a failed case and not a lost run: each call returns a result
or raises one of the system's errors (TypeError, ValueError, RuntimeError,
IndexError, with a message). A row whose input the system's own checks
refuse names the refusal (`refuse=`): the exact message of the native check
or of the binding, so that a check that goes missing fails its row instead of
passing as "a result". A second table sends bad rays through both trace
backends, which must answer alike.

The rows stand in one table per subsystem (`TABLES`: scene core and ray
queries, reflection, diffraction, surfels, segment visibility, nearest
edges), each made of one function per query family that adds its rows
(add(name, callable, refuse=...)); one runner runs every row. A new entry
point joins by adding rows to its subsystem's table; the callables run in the
child only.
"""
import importlib
import json
import math
import os
import subprocess
import sys

import drjit as dr
import numpy as np
import pytest

from zarn import _C as C, _target

L = importlib.import_module(_target.ARRAY_MODULE)
A = importlib.import_module(_target.AD_ARRAY_MODULE)

NAN, INF = math.nan, math.inf
HUGE = 1e30
ALLOWED = ("TypeError", "ValueError", "RuntimeError", "IndexError")
NONE_BACKEND = ("Scene: this operation requires a triangle trace backend, but the scene was built with "
                "trace_backend='none' (or OptiX is unavailable).")


def unmatched(fn):
    """The binding's refusal of arguments that no overload of `fn` takes (the
    first line of its message; the overloads follow)."""
    return ("TypeError", f"{fn}(): incompatible function arguments. The following argument types are supported:")


CHILD_TIMEOUT = 300

SQUARE_V = [(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
SQUARE_F = [(0, 1, 2), (0, 2, 3)]


# ------------------------------------------------------------ child runner

def child_env():
    import zarn
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    return dict(os.environ, PYTHONPATH=pkg)


CHILD = """
import importlib.util, json, sys
found = importlib.util.spec_from_file_location("sweep", {path!r})
mod = importlib.util.module_from_spec(found)
found.loader.exec_module(mod)
mod.{runner}(*json.loads(sys.stdin.read()))
"""


def run_chunk(runner, names, args):
    """{name: outcome} of running the named cases in one child process, and
    in a new one after each that dies: a dead child takes only the case it
    was running (its outcome names the exit code and the end of its error
    output)."""
    results, left = {}, list(names)
    while left:
        code = CHILD.format(path=os.path.abspath(__file__), runner=runner)
        proc = subprocess.run([sys.executable, "-c", code], input=json.dumps([left, *args]), capture_output=True,
                              text=True, env=child_env(), timeout=CHILD_TIMEOUT)
        started = None
        for line in proc.stdout.splitlines():
            if not line.startswith("{"):
                continue
            row = json.loads(line)
            if "start" in row:
                started = row["start"]
            else:
                results[row["case"]] = row["outcome"]
        left = [n for n in left if n not in results]
        if proc.returncode == 0 and not left:
            break
        crashed = started if started in left else (left[0] if left else None)
        if crashed is None:
            break
        results[crashed] = {"crash": proc.returncode, "stderr": proc.stderr[-2000:]}
        left.remove(crashed)
    return results


CHUNK = 250


def run_in_children(runner, names, *args):
    """{name: outcome} of every named case, in chunks run by child processes
    side by side (the names travel on standard input: the table outgrows a
    command line)."""
    import concurrent.futures
    chunks = [names[i:i + CHUNK] for i in range(0, len(names), CHUNK)]
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(len(chunks), os.cpu_count() or 1))) as pool:
        for part in pool.map(lambda chunk: run_chunk(runner, chunk, args), chunks):
            results.update(part)
    return results


def evaluate(value):
    """Evaluate every Dr.Jit array in a result (records through their
    properties), so that lazy work runs inside the case."""
    import drjit as dr
    if isinstance(value, (list, tuple)):
        for v in value:
            evaluate(v)
    elif isinstance(value, dict):
        for v in value.values():
            evaluate(v)
    elif dr.is_array_v(value):
        dr.eval(value)
        dr.sync_thread()
    elif type(value).__module__.startswith("zarn"):
        for name, prop in vars(type(value)).items():
            if isinstance(prop, property):
                evaluate(getattr(value, name))


def run_sweep(names):
    cases = {name: fn for name, fn, _ in sweep_cases()}
    for name in names:
        print(json.dumps({"start": name}), flush=True)
        try:
            evaluate(cases[name]())
            outcome = "ok"
        except Exception as e:  # the outcome names the type; the parent judges it
            outcome = {"error": type(e).__name__, "message": str(e)}
        print(json.dumps({"case": name, "outcome": outcome}), flush=True)


# ------------------------------------------------------------ what the tables build with

# Python lists straight into Dr.Jit (no NumPy on the way), so that values
# NumPy would refuse or round (2 ** 40 as an index) reach Dr.Jit's own checks.
def v3(mod, pts):
    cols = list(zip(*pts)) if pts else ([], [], [])
    return mod.Array3f(*(mod.Float(list(c)) for c in cols))


def i3(mod, faces):
    cols = list(zip(*faces)) if faces else ([], [], [])
    return mod.Array3i(*(mod.Int(list(c)) for c in cols))


def square(**kw):
    return C.Mesh(v3(L, SQUARE_V), i3(L, SQUARE_F), **kw)


def square_uv():
    return C.Mesh(v3(L, SQUARE_V), i3(L, SQUARE_F), L.Array2f([0, 1, 1, 0], [0, 0, 1, 1]), i3(L, SQUARE_F))


def scene(trace="cuda", edge="drjit", mesh=None, dynamic=True, build=True):
    s = C.Scene(edge, trace)
    s.add_mesh(mesh if mesh is not None else square(), dynamic)
    if build:
        s.build()
    return s


def mat(value, lanes=1):
    m = A.Matrix4f(1.0)
    return m * A.Float([value] * lanes) if lanes != 1 else m * value


def ray(o, d, tmax=None, mod=L, cls=None):
    r = (cls or C.Ray)(mod.Array3f(*o), mod.Array3f(*d))
    if tmax is not None:
        r.tmax = mod.Float(tmax)
    return r


def sync_and_trace(s):
    s.sync()
    return s.intersect(ray((0.5, 0.5, 0), (0, 0, 1))), s.shadow_test(ray((0.5, 0.5, 0), (0, 0, 1)))


# The refusals in the query tables below: a message without its
# "Scene::op(): " prefix (refused on every scene), Late(message) for one
# that a scene without a triangle trace backend refuses first, UNREFUSED
# for input that no scene refuses (answered before any backend is needed,
# or left to Dr.Jit's own checks), None for input the trace backends
# answer; `refusal` turns one into a row's refusal.
class Late(str):
    pass


UNREFUSED = object()


def refusal(op, trace, case):
    if case is UNREFUSED:
        return None
    if case is None or isinstance(case, Late):
        if trace == "none":
            return NONE_BACKEND
        if case is None:
            return None
    if isinstance(case, tuple) or case == "bad cast":
        return case
    return f"Scene::{op}(): {case}"


# The backends and the bad values the tables sweep over.
traces = ["cuda", "optix"]
edges = ["drjit", "optix"]
bad_floats = {"nan": NAN, "inf": INF, "-inf": -INF, "huge": HUGE}
bad_ints = {"neg": -1, "huge": 2 ** 31 - 1, "overflow": 2 ** 40}
# Counts a caller wrote below zero, which no query takes for "not set".
neg_counts = {"count -1": -1, "count -5": -5, "count min": -2 ** 31}
# Integers beyond the 32 bits of a record's int field.
wide_ints = {"2**31": 2 ** 31, "2**63": 2 ** 63, "-2**31-1": -2 ** 31 - 1}
INT_RANGE = "must be in [-2147483648, 2147483647]; got"
# Wavelengths and wavenumbers outside the range every radio query takes (1e-5
# to 1e5 m; k 6.28e-5 to 6.29e5 rad/m), each refused as the range, and the
# range's ends, each taken.
bad_wavelengths = {"wavelength inf": INF, "wavelength huge": HUGE, "wavelength tiny": 1e-30,
                   "wavelength denormal": 1e-45, "wavelength above": 1.0001e5, "wavelength below": 9.999e-6}
end_wavelengths = {"wavelength lowest": 1e-5, "wavelength highest": 1e5}
bad_ks = {"k huge": HUGE, "k tiny": 1e-40, "k denormal": 1e-45, "k above": 6.3e5, "k below": 6.27e-5}
end_ks = {"k lowest": 6.28e-5, "k highest": 6.29e5}
WAVELENGTH_RANGE = "wavelength must be between 1e-5 and 1e5 m."
K_RANGE = "k must be between 6.28e-5 and 6.29e5 rad/m."

# Outputs larger than the memory the process can have are refused before
# anything is allocated: the CPU backend would die clearing memory it never
# got. The rows lower the child's own address-space (or data) limit for the
# call alone, so that the limit the message names is known and a missing
# refusal ends the child instead of filling the machine.
LOWERED = 16 << 30


def memory_limit(lowered=None):
    """The bytes a child may have: physical memory, lowered to the soft
    address-space and data limits where they are set, and to `lowered`."""
    import resource
    limit = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    for which in (resource.RLIMIT_AS, resource.RLIMIT_DATA):
        soft = resource.getrlimit(which)[0]
        if soft != resource.RLIM_INFINITY and soft > 0:
            limit = min(limit, soft)
    return min(limit, lowered) if lowered else limit


def under_limit(fn, limit=LOWERED, which="RLIMIT_AS"):
    """`fn` run with the soft limit `which` lowered to `limit`, put back after."""
    def run():
        import resource
        r = getattr(resource, which)
        soft, hard = resource.getrlimit(r)
        resource.setrlimit(r, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
        try:
            return fn()
        finally:
            resource.setrlimit(r, (soft, hard))
    return run


def over_memory(what, nbytes, lowered=LOWERED):
    return f"output exceeds memory. {what} is {nbytes} bytes; this process can have at most {memory_limit(lowered)} bytes."


# Points and segment ends (segment visibility, nearest edges, coherent builders).
def pts(*ps, mod=L):
    return v3(mod, list(ps))


A0, B0, B1 = (0.5, 0.5, 0), (0.5, 0.5, 2), (0.25, 0.5, 2)
bad_points = {"nan": (NAN, 0.5, 0), "inf": (0.5, INF, 0), "-inf": (0.5, 0.5, -INF), "huge": (HUGE, 0.5, 0),
              "-huge": (0.5, -HUGE, 2)}


# ============================================================ scene core and ray queries

def module_rows(add):
    """Module functions."""
    for name, value in [*bad_ints.items(), ("nan", NAN), ("none", None), ("str", "0")]:
        out_of_range = isinstance(value, int) and abs(value) < 2 ** 31
        add(f"set_device[{name}]", lambda value=value: C.set_device(value),
            refuse=f"set_device(): device index {value} is out of range for 1 Dr.Jit-compatible CUDA device(s)."
            if out_of_range else unmatched("set_device"))
    for fn in ("current_device", "device_count", "optix_available", "native_launch_audit",
               "native_launch_audit_clear"):
        add(f"{fn}()", lambda fn=fn: getattr(C, fn)())
    add("native_launch_audit[arg]", lambda: C.native_launch_audit(-1), refuse=unmatched("native_launch_audit"))


def mesh_rows(add):
    """Mesh construction, properties and methods."""
    # --- Mesh construction
    add("Mesh()", lambda: C.Mesh().build(), refuse="Mesh::build(): mesh has no vertices.")
    add("Mesh[empty]", lambda: C.Mesh(v3(L, []), i3(L, [])).build(), refuse="Mesh::build(): mesh has no vertices.")
    add("Mesh[no faces]", lambda: C.Mesh(v3(L, SQUARE_V), i3(L, [])).build(),
        refuse="Mesh::build(): mesh has no faces.")
    add("Mesh[no vertices]", lambda: C.Mesh(v3(L, []), i3(L, SQUARE_F)),
        refuse="Mesh::init(): face index 0 is out of range for 0 vertices.")
    for name, value in bad_floats.items():
        for axis in range(3):
            def bad_vertex(value=value, axis=axis):
                pts = [list(p) for p in SQUARE_V]
                pts[1][axis] = value
                return C.Mesh(v3(L, pts), i3(L, SQUARE_F))
            add(f"Mesh[vertex {name} axis {axis}]", lambda f=bad_vertex: f().build())
            for trace in traces:
                for edge in edges:
                    add(f"Scene.build[vertex {name} axis {axis}, {trace}/{edge}]",
                        lambda f=bad_vertex, trace=trace, edge=edge: (
                            lambda s: (s.intersect(ray((0.5, 0.5, 0), (0, 0, 1))),
                                       s.shadow_test(ray((0.5, 0.5, 0), (0, 0, 1)))))(
                                scene(trace, edge, mesh=f())))
    for name, value in bad_ints.items():
        # An index beyond 32 bits never reaches zarn: Dr.Jit refuses to make the array.
        in_range = abs(value) < 2 ** 31
        add(f"Mesh[face index {name}]", lambda value=value: C.Mesh(v3(L, SQUARE_V), i3(L, [(0, 1, value)])),
            refuse=f"Mesh::init(): face index {value} is out of range for 4 vertices." if in_range else None)
        add(f"Mesh[face uv index {name}]",
            lambda value=value: C.Mesh(v3(L, SQUARE_V), i3(L, SQUARE_F), L.Array2f([0, 1, 1, 0], [0, 0, 1, 1]),
                                       i3(L, [(0, 1, 2), (0, 2, value)])),
            refuse=f"Mesh::init(): face UV index {value} is out of range for 4 UVs." if in_range else None)
    add("Mesh[face components differ]",
        lambda: C.Mesh(v3(L, SQUARE_V), L.Array3i(L.Int([0, 0]), L.Int([1]), L.Int([2, 3]))),
        refuse="Mesh::init(): the three components of face_indices must have the same number of lanes.")
    add("Mesh[vertex components differ]",
        lambda: C.Mesh(L.Array3f(L.Float([0, 1, 1, 0]), L.Float([0, 0, 1]), L.Float(1)), i3(L, SQUARE_F)).build())
    add("Mesh[uv components differ]",
        lambda: C.Mesh(v3(L, SQUARE_V), i3(L, SQUARE_F), L.Array2f(L.Float([0, 1, 1, 0]), L.Float([0, 1]))).build())
    add("Mesh[uv nan]", lambda: C.Mesh(v3(L, SQUARE_V), i3(L, SQUARE_F),
                                       L.Array2f([NAN, 1, 1, 0], [0, INF, 1, 0])).build())
    add("Mesh[uv count]", lambda: C.Mesh(v3(L, SQUARE_V), i3(L, SQUARE_F), L.Array2f([0, 1], [0, 1])),
        refuse="Mesh::init(): UV count must match vertex count when face_uv_indices are omitted.")
    add("Mesh[f_uv lanes]", lambda: C.Mesh(v3(L, SQUARE_V), i3(L, SQUARE_F), L.Array2f([0, 1, 1, 0], [0, 0, 1, 1]),
                                           i3(L, [(0, 1, 2)])),
        refuse="Mesh::init(): face_uv_indices must match the number of faces.")
    add("Mesh[f_uv components differ]",
        lambda: C.Mesh(v3(L, SQUARE_V), i3(L, SQUARE_F), L.Array2f([0, 1, 1, 0], [0, 0, 1, 1]),
                       L.Array3i(L.Int([0, 0]), L.Int([1]), L.Int([2, 3]))),
        refuse="Mesh::init(): the three components of face_uv_indices must have the same number of lanes.")
    add("Mesh[wrong types]", lambda: C.Mesh(None, None), refuse=unmatched("__init__"))
    add("Mesh[verbose str]", lambda: C.Mesh(v3(L, SQUARE_V), i3(L, SQUARE_F), verbose="yes"),
        refuse=unmatched("__init__"))
    add("Mesh[ad nan]", lambda: C.Mesh(v3(A, [(NAN, 0, 0)] * 3), i3(L, [(0, 1, 2)])).build())

    # --- Mesh properties and methods, then a build (and a scene that uses it)
    # name: (property, value, the refusal of the build that uses it)
    built = "Mesh::build(): "
    prop_values = {
        "vertex_positions[empty]": ("vertex_positions", lambda: v3(A, []), built + "mesh has no vertices."),
        "vertex_positions[fewer]": ("vertex_positions", lambda: v3(A, SQUARE_V[:2]),
                                    built + "face index 3 is out of range for 2 vertices."),
        "vertex_positions[more]": ("vertex_positions", lambda: v3(A, SQUARE_V * 2), None),
        "vertex_positions[nan]": ("vertex_positions", lambda: v3(A, [(NAN, NAN, NAN)] * 4), None),
        "vertex_positions[components differ]":
            ("vertex_positions", lambda: A.Array3f(A.Float([0, 1, 1, 0]), A.Float([0, 1]), A.Float(1)), None),
        "face_indices[empty]": ("face_indices", lambda: i3(A, []), built + "mesh has no faces."),
        "face_indices[neg]": ("face_indices", lambda: i3(A, [(0, 1, -1)]),
                              built + "face index -1 is out of range for 4 vertices."),
        "face_indices[huge]": ("face_indices", lambda: i3(A, [(0, 1, 2 ** 31 - 1)]),
                               built + "face index 2147483647 is out of range for 4 vertices."),
        "face_indices[more faces]": ("face_indices", lambda: i3(A, SQUARE_F * 3), None),
        "face_indices[components differ]":
            ("face_indices", lambda: A.Array3i(A.Int([0, 0]), A.Int([1]), A.Int([2, 3])),
             built + "the three components of face_indices must have the same number of lanes."),
        "face_uv_indices[neg]": ("face_uv_indices", lambda: i3(A, [(0, 1, 2), (0, 2, -1)]),
                                 built + "face UV index -1 is out of range for 4 UVs."),
        "face_uv_indices[one lane]": ("face_uv_indices", lambda: i3(A, [(0, 1, 2)]),
                                      built + "face_uv_indices must match the number of faces."),
        "face_uv_indices[components differ]":
            ("face_uv_indices", lambda: A.Array3i(A.Int([0, 0]), A.Int([1]), A.Int([2, 3])),
             built + "face_uv_indices must match the number of faces."),
        "vertex_uv[empty]": ("vertex_uv", lambda: A.Array2f(), None),
        "vertex_uv[fewer]": ("vertex_uv", lambda: A.Array2f([0], [0]),
                             built + "face UV index 3 is out of range for 1 UVs."),
        "vertex_uv[components differ]": ("vertex_uv", lambda: A.Array2f(A.Float([0, 1, 1, 0]), A.Float([0])), None),
        "to_world[nan]": ("to_world", lambda: mat(NAN), None),
        "to_world[inf]": ("to_world", lambda: mat(INF), None),
        "to_world[zero]": ("to_world", lambda: mat(0.0), None),
        "to_world[tiny]": ("to_world", lambda: mat(1e-20), None),
        "to_world[flat]": ("to_world", lambda: A.Matrix4f([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 0], [0, 0, 0, 1]]),
                           None),
        "to_world[two lanes]": ("to_world", lambda: mat(2.0, lanes=2), None),
        "to_world[empty]": ("to_world", lambda: A.Matrix4f(), None),
        "to_world_left[nan]": ("to_world_left", lambda: mat(NAN), None),
        "to_world_right[huge]": ("to_world_right", lambda: mat(HUGE), None),
        # A property setter's unmatched value: the dispatcher names no function.
        "use_face_normals[int]": ("use_face_normals", lambda: 2, unmatched("")),
        "edges_enabled[none]": ("edges_enabled", lambda: None, unmatched("")),
        "vertex_positions[none]": ("vertex_positions", lambda: None, unmatched("")),
    }
    for name, (prop, make, refused) in prop_values.items():
        def set_then_build(prop=prop, make=make, uv=False):
            m = square_uv() if uv else square()
            setattr(m, prop, make())
            m.build()
            return m.vertex_positions_world, m.secondary_edges(), m.edge_indices()

        add(f"Mesh.{name}", lambda f=set_then_build, uv=name.startswith(("face_uv", "vertex_uv")): f(uv=uv),
            refuse=refused)
        for trace in traces:
            def set_then_scene(prop=prop, make=make, trace=trace, uv=name.startswith(("face_uv", "vertex_uv"))):
                m = square_uv() if uv else square()
                setattr(m, prop, make())
                s = scene(trace, "drjit", mesh=m)
                return s.intersect(ray((0.5, 0.5, 0), (0, 0, 1))), s.global_geometry(), s.edge_info()
            add(f"Scene.build[Mesh.{name}, {trace}]", set_then_scene, refuse=refused)
    for method in ("set_transform", "append_transform"):
        for name, value in [("nan", NAN), ("inf", INF), ("huge", HUGE)]:
            add(f"Mesh.{method}[{name}]",
                lambda method=method, value=value: (lambda m: (getattr(m, method)(mat(value)), m.build(),
                                                               m.vertex_positions_world))(square()))
        add(f"Mesh.{method}[none]", lambda method=method: getattr(square(), method)(None), refuse=unmatched(method))
        add(f"Mesh.{method}[two lanes]",
            lambda method=method: (lambda m: (getattr(m, method)(mat(3.0, lanes=2)), m.build()))(square()))
    add("Mesh.secondary_edges[unbuilt]", lambda: square().secondary_edges(),
        refuse="Mesh::secondary_edges(): mesh must be built first.")
    add("Mesh.edge_indices[empty]", lambda: C.Mesh().edge_indices())
    add("Mesh.vertex_positions_world[empty]", lambda: C.Mesh().vertex_positions_world)
    add("Mesh.build[twice after shrink]",
        lambda: (lambda m: (m.build(), setattr(m, "vertex_positions", v3(A, SQUARE_V[:1])), m.build()))(square()),
        refuse="Mesh::build(): face index 3 is out of range for 1 vertices.")

    # One edge held by thousands of coincident faces, alternately flipped, as
    # scanned and merged data stack them; then the scene's edge structures
    # over their records.
    def stacked():
        return C.Mesh(v3(L, SQUARE_V[:3]), i3(L, [(0, 1, 2) if k % 2 == 0 else (2, 1, 0) for k in range(2000)]))
    add("Mesh[edge shared by 2000 faces]", lambda: (lambda m: (m.build(), m.secondary_edges(), m.edge_indices()))(
        stacked()))
    for trace in traces:
        for edge in ["drjit", "optix_drjit", "optix"]:
            add(f"Scene.build[edge shared by 2000 faces, {trace}/{edge}]",
                lambda trace=trace, edge=edge: (lambda s: (
                    sync_and_trace(s), s.nearest_edge(pts(A0)), s.nearest_edges(pts(A0), 4)))(
                    scene(trace, edge, mesh=stacked())))


def scene_rows(add):
    """Scene construction, meshes, build; updates and sync."""
    bad_edge_backend = "Invalid edge_bvh_backend. Expected one of: 'auto', 'drjit', 'optix', 'optix_drjit'."
    for name, (args, refused) in {"none": ((None, None), unmatched("__init__")), "empty": (("", ""), None),
                                  "long": (("x" * 10000, "cuda"), bad_edge_backend),
                                  "nul": (("drjit\0", "cuda"), bad_edge_backend),
                                  "int": ((1, 2), unmatched("__init__"))}.items():
        add(f"Scene[{name}]", lambda args=args: C.Scene(*args), refuse=refused)
    add("Scene.add_mesh[none]", lambda: C.Scene("drjit", "cuda").add_mesh(None), refuse=unmatched("add_mesh"))
    add("Scene.add_mesh[dynamic str]", lambda: C.Scene("drjit", "cuda").add_mesh(square(), "yes"),
        refuse=unmatched("add_mesh"))
    add("Scene.add_mesh[same twice]", lambda: (lambda s, m: (s.add_mesh(m), s.add_mesh(m), s.build()))(
        C.Scene("drjit", "cuda"), square()))
    add("Scene.add_mesh[empty mesh]", lambda: scene(mesh=C.Mesh()), refuse="Mesh::build(): mesh has no vertices.")
    add("Scene.add_mesh[after build]",
        lambda: (lambda s: (s.add_mesh(square()), s.intersect(ray((0.5, 0.5, 0), (0, 0, 1)))))(scene()),
        refuse="Scene::intersect(): scene is not built.")
    for trace in traces + ["none"]:
        add(f"Scene.build[no meshes, {trace}]", lambda trace=trace: C.Scene("drjit", trace).build(),
            refuse="Scene::build(): missing meshes.")

    # Meshes whose every triangle has no area, a static and a dynamic one:
    # corners all on one point (the same for both meshes) or on one line.
    flat = {"one point": ([(1, 2, 3)] * 3, [(1, 2, 3)] * 3),
            "one line": ([(0, 0, 0), (1, 1, 1), (2, 2, 2)], [(0, 0, 0), (1, 1, 1), (3, 3, 3)])}
    for trace in traces:
        for name, (a, b) in flat.items():
            def without_area(trace=trace, a=a, b=b):
                s = C.Scene("drjit", trace)
                s.add_mesh(C.Mesh(v3(L, a), i3(L, [(0, 1, 2)])), False)
                s.add_mesh(C.Mesh(v3(A, b), i3(L, [(0, 1, 2)])), True)
                s.build()
                s.update_mesh_vertices(1, v3(A, b))
                return sync_and_trace(s)
            add(f"Scene.build[meshes without area, {name}, {trace}]", without_area)

    # --- updates and sync
    for trace in traces:
        for edge in edges:
            tag = f"{trace}/{edge}"
            for name, mesh_id in bad_ints.items():
                def bad_id(method, mesh_id=mesh_id):
                    return "Scene: mesh_id is out of range." if abs(mesh_id) < 2 ** 31 else unmatched(method)
                add(f"Scene.update_mesh_vertices[id {name}, {tag}]",
                    lambda mesh_id=mesh_id, trace=trace, edge=edge: scene(trace, edge).update_mesh_vertices(
                        mesh_id, v3(A, SQUARE_V)), refuse=bad_id("update_mesh_vertices"))
                add(f"Scene.set_mesh_transform[id {name}, {tag}]",
                    lambda mesh_id=mesh_id, trace=trace, edge=edge: scene(trace, edge).set_mesh_transform(
                        mesh_id, mat(1.0)), refuse=bad_id("set_mesh_transform"))
                add(f"Scene.append_mesh_transform[id {name}, {tag}]",
                    lambda mesh_id=mesh_id, trace=trace, edge=edge: scene(trace, edge).append_mesh_transform(
                        mesh_id, mat(1.0)), refuse=bad_id("append_mesh_transform"))
            for name, pts in {"fewer": SQUARE_V[:3], "more": SQUARE_V * 2, "empty": [],
                              "nan": [(NAN, 0, 1)] * 4, "inf": [(0, INF, 1)] * 4, "huge": [(HUGE, 0, 1)] * 4}.items():
                add(f"Scene.update_mesh_vertices[{name}, {tag}]",
                    lambda pts=pts, trace=trace, edge=edge: (lambda s: (s.update_mesh_vertices(0, v3(A, pts)),
                                                                         sync_and_trace(s)))(scene(trace, edge)),
                    refuse="Scene::update_mesh_vertices(): vertex count must remain unchanged."
                    if len(pts) != len(SQUARE_V) else None)
            add(f"Scene.update_mesh_vertices[components differ, {tag}]",
                lambda trace=trace, edge=edge: (lambda s: (s.update_mesh_vertices(
                    0, A.Array3f(A.Float([0, 1, 1, 0]), A.Float([0, 1]), A.Float(1))), sync_and_trace(s)))(
                    scene(trace, edge)))
            add(f"Scene.update_mesh_vertices[static mesh, {tag}]",
                lambda trace=trace, edge=edge: scene(trace, edge, dynamic=False).update_mesh_vertices(
                    0, v3(A, SQUARE_V)), refuse="Scene::update_mesh_vertices(): target mesh is not dynamic.")
            for method in ("set_mesh_transform", "append_mesh_transform"):
                for name, value in [("nan", NAN), ("inf", INF), ("huge", HUGE), ("zero", 0.0)]:
                    add(f"Scene.{method}[{name}, {tag}]",
                        lambda method=method, value=value, trace=trace, edge=edge: (
                            lambda s: (getattr(s, method)(0, mat(value)), sync_and_trace(s)))(scene(trace, edge)))
                add(f"Scene.{method}[two lanes, {tag}]",
                    lambda method=method, trace=trace, edge=edge: (
                        lambda s: (getattr(s, method)(0, mat(2.0, lanes=2)), sync_and_trace(s)))(scene(trace, edge)))
                add(f"Scene.{method}[none, {tag}]",
                    lambda method=method, trace=trace, edge=edge: getattr(scene(trace, edge), method)(0, None),
                    refuse=unmatched(method))
            for name, mask in {"empty": [], "wider": [True] * 50, "one": [False], "narrow": [True, False]}.items():
                add(f"Scene.set_edge_mask[{name}, {tag}]",
                    lambda mask=mask, trace=trace, edge=edge: (lambda s: (s.set_edge_mask(L.Bool(mask)), s.sync(),
                                                                           s.edge_mask()))(scene(trace, edge)),
                    refuse="Scene::set_edge_mask(): mask size must match the scene edge count.")
            add(f"Scene.set_edge_mask[none, {tag}]",
                lambda trace=trace, edge=edge: scene(trace, edge).set_edge_mask(None),
                refuse=unmatched("set_edge_mask"))
            add(f"Scene.sync[unbuilt, {tag}]", lambda trace=trace, edge=edge: scene(trace, edge, build=False).sync(),
                refuse="Scene::sync(): scene is not built.")
            add(f"Scene.sync[twice, {tag}]", lambda trace=trace, edge=edge: (lambda s: (s.sync(), s.sync()))(
                scene(trace, edge)))


def ray_query_rows(add):
    """Ray queries (bad rays on the OptiX backend are in the ray table)."""
    for trace in traces + ["none"]:
        def lanes(op):
            return f"Scene::{op}(): ray components, tmax and active must have one lane or one lane per ray."
        for name, (r, refused) in {
            # An empty batch: the software backend refuses its intersection (and
            # answers its shadow test), the OptiX backend answers both.
            "empty": (lambda: ray((L.Float(), L.Float(), L.Float()), (L.Float(), L.Float(), L.Float())),
                      lambda op: NONE_BACKEND if trace == "none" else
                      "CudaTraceBackend::intersect(): empty ray batch." if (trace, op) == ("cuda", "intersect")
                      else None),
            "widths differ": (lambda: ray(([0, 1], [0, 1, 2], 0), (0, 0, 1)), lanes),
            "tmax wider": (lambda: ray(([0, 1], [0, 1], 0), (0, 0, 1), tmax=[1, 2, 3]), lanes),
            "ad widths differ": (lambda: ray(([0, 1], 0, 0), ([0, 0, 0], 0, 1), mod=A, cls=C.RayAD), lanes),
        }.items():
            for op in ("intersect", "shadow_test"):
                add(f"Scene.{op}[{name}, {trace}]", lambda r=r, op=op, trace=trace: getattr(scene(trace), op)(r()),
                    refuse=refused(op))
        for op in ("intersect", "shadow_test"):
            add(f"Scene.{op}[unbuilt, {trace}]",
                lambda op=op, trace=trace: getattr(scene(trace, build=False), op)(ray((0, 0, 0), (0, 0, 1))),
                refuse=f"Scene::{op}(): scene is not built.")
            add(f"Scene.{op}[mask empty, {trace}]",
                lambda op=op, trace=trace: getattr(scene(trace), op)(ray(([0, 1], 0, 0), (0, 0, 1)), L.Bool()),
                refuse=lanes(op))
            add(f"Scene.{op}[none, {trace}]", lambda op=op, trace=trace: getattr(scene(trace), op)(None),
                refuse=unmatched(op))
        add(f"Scene.intersect[flags huge, {trace}]",
            lambda trace=trace: scene(trace).intersect(ray((0.5, 0.5, 0), (0, 0, 1)), flags=2 ** 40),
            refuse=unmatched("intersect"))
        add(f"Scene.intersect[flags neg, {trace}]",
            lambda trace=trace: scene(trace).intersect(ray((0.5, 0.5, 0), (0, 0, 1)), flags=-1),
            refuse=unmatched("intersect"))
    # A ray Embree accepts in the world can leave its range inside a small
    # instance (origin 1e13 becomes 1e19 under a 1e-6 scale).
    for trace in traces:
        def tiny_instance(trace=trace):
            m = square()
            m.to_world = A.Matrix4f(np.diag([1e-6, 1e-6, 1e-6, 1]).astype(np.float32))
            s = scene(trace, mesh=m)
            r = ray((0, 0, -1e13), (1e-19, 1e-19, 1))
            return s.intersect(r), s.shadow_test(r)
        add(f"Scene.intersect[huge ray, tiny instance, {trace}]", tiny_instance)
    for name, r in {"nan origin": ((NAN, 0.5, 0), (0, 0, 1)), "inf direction": ((0.5, 0.5, 0), (0, INF, 1)),
                    "huge": ((HUGE, 0.5, 0), (0, 0, HUGE))}.items():
        for op in ("intersect", "shadow_test"):
            add(f"Scene.{op}[{name}, cuda]", lambda r=r, op=op: getattr(scene("cuda"), op)(ray(*r)))


def accessor_rows(add):
    """Accessors, on built, unbuilt and trace-less scenes."""
    accessors = {
        "edge_info": lambda s: s.edge_info(),
        "edge_bvh_stats": lambda s: s.edge_bvh_stats(),
        "edge_topology": lambda s: s.edge_topology(),
        "edge_mask": lambda s: s.edge_mask(),
        "mesh_face_offsets": lambda s: s.mesh_face_offsets(),
        "mesh_edge_offsets": lambda s: s.mesh_edge_offsets(),
        "mesh_vertex_offsets": lambda s: s.mesh_vertex_offsets(),
        "global_geometry": lambda s: s.global_geometry(),
        "capabilities": lambda s: s.capabilities(),
        "trace_backend_name": lambda s: s.trace_backend_name(),
        "last_sync_profile": lambda s: s.last_sync_profile,
        "repr": lambda s: repr(s),
        "counters": lambda s: (s.num_meshes, s.version, s.edge_version, s.is_ready(), s.has_pending_updates()),
    }
    for name, ids in {"neg": [-1], "huge": [2 ** 31 - 1], "mixed": [0, -5, 1, 10 ** 9], "empty": []}.items():
        accessors[f"triangle_edge_indices[{name}]"] = lambda s, ids=ids: s.triangle_edge_indices(L.Int(ids))
        accessors[f"triangle_edge_indices[{name}, local]"] = \
            lambda s, ids=ids: s.triangle_edge_indices(L.Int(ids), False)
        accessors[f"edge_adjacent_faces[{name}]"] = lambda s, ids=ids: s.edge_adjacent_faces(L.Int(ids))
        accessors[f"edge_adjacent_faces[{name}, local]"] = lambda s, ids=ids: s.edge_adjacent_faces(L.Int(ids), False)
    for name, args in {
        "widths differ": ((L.Float([0, 1]), 0, 0), (0, 0, 1), [1.0]),
        "empty": ((L.Float(), L.Float(), L.Float()), (L.Float(), L.Float(), L.Float()), L.Float()),
        "nan": ((NAN, 0.5, 0), (0, 0, 1), [INF]),
        "ignore bad": ((0.5, 0.5, 0), (0, 0, 1), [INF], [-1, 2 ** 31 - 1]),
    }.items():
        accessors[f"_cuda_first_blocker_selftest[{name}]"] = lambda s, args=args: s._cuda_first_blocker_selftest(
            L.Array3f(*args[0]), L.Array3f(*args[1]), L.Float(args[2]), *args[3:])
    # Accessors of what only a build makes refuse an unbuilt scene.
    needs_build = ("edge_info", "edge_bvh_stats", "edge_topology", "edge_mask", "global_geometry",
                   "triangle_edge_indices", "edge_adjacent_faces")
    for trace in traces + ["none"]:
        for name, fn in accessors.items():
            op = name.split("[")[0]
            if op == "_cuda_first_blocker_selftest":
                built = "Scene: this operation requires the CUDA trace backend." if trace != "cuda" else (
                    "CudaTraceBackend::first_blocker_selftest(): origin, direction and tmax must have the same "
                    "number of lanes." if name.endswith("[widths differ]") else None)
                unbuilt = "Scene::cuda_first_blocker_selftest(): scene is not built."
            else:
                built, unbuilt = None, f"Scene::{op}(): scene is not built." if op in needs_build else None
            add(f"Scene.{name}[built, {trace}]", lambda fn=fn, trace=trace: fn(scene(trace)), refuse=built)
            add(f"Scene.{name}[unbuilt, {trace}]", lambda fn=fn, trace=trace: fn(scene(trace, build=False)),
                refuse=unbuilt)
    add("Scene.edges[edges disabled]",
        lambda: (lambda m: (setattr(m, "edges_enabled", False),
                            (lambda s: (s.edge_info(), s.edge_topology(), s.edge_mask(), s.edge_bvh_stats(),
                                        s.edge_adjacent_faces(L.Int([0]))))(scene(mesh=m))))(square()))


def record_rows(add):
    """Record classes: constructors, setters, methods."""
    record_classes = [getattr(C, n) for n in dir(C) if isinstance(getattr(C, n), type)
                      and getattr(C, n).__module__.startswith("zarn") and n not in ("Mesh", "Scene", "RayFlags")]
    bound_method = type(C.Scene.__init__)
    for cls in record_classes:
        # A bound class without a constructor of its own refuses every call;
        # one with constructors refuses arguments none of them takes (the
        # surfel scene takes a cloud). Enumerations are Python's.
        if isinstance(cls, type(C.Scene)):
            if isinstance(vars(cls).get("__init__"), bound_method):
                bare, bad = (unmatched("__init__") if cls is C.SurfelScene else None), unmatched("__init__")
            else:
                bare = bad = ("TypeError", f"zarn.{cls.__name__}: no constructor defined!")
        else:
            bare = bad = None
        add(f"{cls.__name__}()", lambda cls=cls: cls(), refuse=bare)
        add(f"{cls.__name__}(None)", lambda cls=cls: cls(None), refuse=bad)
        add(f"{cls.__name__}(-1)", lambda cls=cls: cls(-1), refuse=bad)
        for meth in ("is_valid", "size", "vertex_count", "face_count", "reversed"):
            if hasattr(cls, meth):
                add(f"{cls.__name__}.{meth}()", lambda cls=cls, meth=meth: getattr(cls(), meth)(), refuse=bare)
    # Every int field of every record class: an integer beyond 32 bits is
    # refused by name and range and leaves the field as it was; the ends of
    # the range are taken as they are.
    for cls in record_classes:
        try:
            made = cls()
        except Exception:
            continue
        for field, prop in sorted(vars(cls).items()):
            if not isinstance(prop, property) or prop.fset is None or type(getattr(made, field)) is not int:
                continue
            n = f"{cls.__name__}.{field}"

            def set_wide(cls=cls, field=field, value=None):
                r = cls()
                before = getattr(r, field)
                try:
                    setattr(r, field, value)
                finally:
                    assert getattr(r, field) == before, "a refused value changed the field"

            def set_ends(cls=cls, field=field):
                r = cls()
                for value in (-2 ** 31, 2 ** 31 - 1, 0):
                    setattr(r, field, value)
                    assert getattr(r, field) == value, (field, value)
            for vname, value in wide_ints.items():
                add(f"{n}[{vname}]", lambda set_wide=set_wide, value=value: set_wide(value=value),
                    refuse=("ValueError", f"{n} {INT_RANGE} {value}."))
            add(f"{n}[int32 ends]", set_ends)
    for cls, mod in ((C.Ray, L), (C.RayAD, A)):
        n = cls.__name__
        add(f"{n}[widths differ]", lambda cls=cls, mod=mod: cls(mod.Array3f([0, 1], 0, 0), mod.Array3f([0, 0, 0], 0, 1)))
        add(f"{n}[empty]", lambda cls=cls, mod=mod: cls(mod.Array3f(), mod.Array3f()))
        add(f"{n}[nan]", lambda cls=cls, mod=mod: cls(mod.Array3f(NAN, INF, -INF), mod.Array3f(HUGE, 0, NAN)))
        add(f"{n}[keywords]", lambda cls=cls, mod=mod: cls(o=mod.Array3f(0, 0, 0), d=mod.Array3f(0, 0, 1)),
            refuse=unmatched("__init__"))
        for member, value, refused in [("o", lambda mod: mod.Array3f(), None),
                                       ("o", lambda mod: None, unmatched("")),
                                       ("d", lambda mod: mod.Array3f(NAN, NAN, NAN), None),
                                       ("d", lambda mod: 3.5, None),
                                       ("tmax", lambda mod: mod.Float(NAN), None),
                                       ("tmax", lambda mod: mod.Float(), None),
                                       ("tmax", lambda mod: "x", unmatched("")),
                                       ("tmax", lambda mod: mod.Array3f(1, 2, 3), unmatched(""))]:
            def set_member(cls=cls, mod=mod, member=member, value=value):
                r = cls(mod.Array3f(0, 0, 0), mod.Array3f(0, 0, 1))
                setattr(r, member, value(mod))
                return r.is_valid() if hasattr(r, "is_valid") else r.reversed()
            add(f"{n}.{member}[{value(mod)!r:.20}]", set_member, refuse=refused)
    for trace in traces:
        add(f"Intersection.is_valid[after query, {trace}]",
            lambda trace=trace: scene(trace).intersect(ray((0.5, 0.5, 0), (0, 0, 1))).is_valid())
    add("SceneGeometry.counts[after build]", lambda: (lambda g: (g.vertex_count(), g.face_count()))(
        scene().global_geometry()))


# ============================================================ reflection

# Rays that the reflection trace, the accumulation and the EPC tables send.
refl_rays = {
    "empty": lambda: ray((L.Float(), L.Float(), L.Float()), (L.Float(), L.Float(), L.Float())),
    "widths differ": lambda: ray(([0, 1], [0, 1, 2], 0), (0, 0, 1)),
    "tmax wider": lambda: ray(([0, 1], [0, 1], 0), (0, 0, 1), tmax=[1, 2, 3]),
    "direction wider": lambda: ray((0.5, 0.5, 0), ([0, 0], 0, 1)),
    "bad values": lambda: ray(([NAN, 0.5, HUGE, 0.5], 0.5, [0, 0, 0, -INF]), (0, [0, INF, 1, 1], [1, 1, HUGE, 1]),
                              tmax=[INF, NAN, -1, HUGE]),
    "ad widths differ": lambda: ray(([0, 1], 0, 0), ([0, 0, 0], 0, 1), mod=A, cls=C.RayAD),
    "ad bad values": lambda: ray(([NAN, 0.5], 0.5, 0), (0, [INF, 0], 1), mod=A, cls=C.RayAD),
}
unequal = "ray fields must have matching widths."


def reflection_trace_rows(add):
    """The reflection trace: both paths, both flavours, every backend."""
    def refl_opts(**kw):
        o = C.ReflectionTraceOptions()
        for k, v in kw.items():
            setattr(o, k, v)
        return o

    refl_calls = {
        "symbolic": lambda s, r: s.trace_reflections(r, 2),
        "native": lambda s, r: s.trace_reflections(r, 3, symbolic=False),
        "native minimal": lambda s, r: s.trace_reflections(r, 2, refl_opts(export_mode=1), symbolic=False),
        "native count": lambda s, r: s.trace_reflections(r, 2, refl_opts(export_mode=2), symbolic=False),
        "mask wider": lambda s, r: s.trace_reflections(r, 1, L.Bool([True] * 7), symbolic=False),
        "mask empty": lambda s, r: s.trace_reflections(r, 1, L.Bool(), symbolic=False),
    }
    for index in (-1, 2, 2 ** 31 - 1, 2 ** 40, 1.5, None):
        for trace in traces:
            add(f"ReflectionTrace.bounce[{index}, {trace}]",
                lambda index=index, trace=trace: scene(trace).trace_reflections(
                    ray((0.25, 0.5, 0), (0, 0, 1)), 2).bounce(index),
                refuse=("IndexError", "ReflectionTrace.bounce(): index out of range.")
                if isinstance(index, int) and abs(index) < 2 ** 31 else unmatched("bounce"))
    # Rays whose fields the native trace reads at mismatched widths; the
    # symbolic trace's lazy arithmetic is refused by Dr.Jit itself.
    unequal_rays = ("widths differ", "tmax wider", "direction wider", "ad widths differ")
    TR = "Scene::trace_reflections(): "
    for trace in traces + ["none"]:
        for rname, r in refl_rays.items():
            for cname, call in refl_calls.items():
                if rname.startswith("ad") and cname.startswith("mask"):
                    continue
                if rname == "empty" or (cname == "symbolic" and rname in unequal_rays and rname != "direction wider"):
                    refused = None
                elif trace == "none":
                    refused = NONE_BACKEND
                else:
                    refused = TR + "ray fields must have matching widths." \
                        if rname in unequal_rays and cname != "symbolic" else None
                add(f"Scene.trace_reflections[{rname}, {cname}, {trace}]",
                    lambda r=r, call=call, trace=trace: call(scene(trace), r()), refuse=refused)
        for name, b in bad_ints.items():
            for symbolic in (True, False):
                add(f"Scene.trace_reflections[max_bounces {name}, symbolic={symbolic}, {trace}]",
                    lambda b=b, trace=trace, symbolic=symbolic: scene(trace).trace_reflections(
                        ray(([0.5, 0.2], 0.5, 0), (0, 0, 1)), b, symbolic=symbolic),
                    refuse={"neg": TR + "max_bounces must be positive.",
                            "huge": TR + "ray_count * max_bounces is too large."}.get(name,
                                                                                   unmatched("trace_reflections")))
        for name, (kw, refused) in {
                "mode 3": ({"export_mode": 3}, TR + "invalid reflection export mode."),
                "mode neg": ({"export_mode": -1}, TR + "invalid reflection export mode."),
                "dedup minimal": ({"deduplicate": True, "export_mode": 1},
                                  TR + "deduplicate requires full export mode."),
                "dedup": ({"deduplicate": True}, None),
                "tolerance nan": ({"image_source_tolerance": NAN, "deduplicate": True}, None)}.items():
            add(f"Scene.trace_reflections[{name}, {trace}]", lambda kw=kw, trace=trace: scene(trace).trace_reflections(
                ray((0.5, 0.5, 0), (0, 0, 1)), 1, refl_opts(**kw), symbolic=False),
                refuse=refused or (NONE_BACKEND if trace == "none" else None))
        add(f"Scene.trace_reflections[table bad, {trace}]", lambda trace=trace: scene(trace).trace_reflections(
            ray((0.5, 0.5, 0), (0, 0, 1)), 1, deduplicate=True, canonical_prim_table=L.Int([-5, 2 ** 31 - 1]),
            image_source_tolerance=INF, symbolic=False), refuse=NONE_BACKEND if trace == "none" else None)
        add(f"Scene.trace_reflections[unbuilt, {trace}]", lambda trace=trace: scene(trace, build=False)
            .trace_reflections(ray((0.5, 0.5, 0), (0, 0, 1)), 1, symbolic=False), refuse=TR + "scene is not built.")
        add(f"Scene.trace_reflections[none, {trace}]", lambda trace=trace: scene(trace).trace_reflections(None, 1),
            refuse=unmatched("trace_reflections"))
        add(f"Scene.trace_reflections[ad 2^31 - 1 bounces, {trace}]", lambda trace=trace: scene(trace)
            .trace_reflections(ray(([0.5, 0.2], 0.5, 0), (0, 0, 1), mod=A, cls=C.RayAD), 2 ** 31 - 1, symbolic=False),
            refuse=TR + "ray_count * max_bounces is too large.")


def accumulation_rows(add):
    """Reflection accumulation: both flavours, every backend."""
    def acc_grid(**kw):
        g = C.AccumGrid()
        g.position, g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = 0.5, -1.0, 2.0, -1.0, 2.0
        g.resolution0 = g.resolution1 = 3
        for k, v in kw.items():
            setattr(g, k, v)
        return g

    def acc_opts(**kw):
        o = C.AccumOptions()
        for k, v in kw.items():
            setattr(o, k, v)
        return o

    def acc_mat(n=2, mod=L, cls=None, **kw):
        m = (cls or C.Material)()
        vals = dict(eta_r=[4.0] * n, sigma=[0.01] * n, gain=[1.0] * n, mu_r=[1.0] * n)
        vals.update({k: v for k, v in kw.items() if k != "valid"})
        for k, v in vals.items():
            setattr(m, k, mod.Float(v))
        m.valid = mod.Bool(kw.get("valid", [True] * n))
        return m

    acc_down = lambda mod=L, cls=None: ray(([0.5, 0.2, 0.7], 0.5, 2.0), (0, 0, -1), mod=mod, cls=cls)  # noqa: E731
    acc_calls = {
        "default": lambda s, r: s.accumulate_reflections(r, (0.5, 0.5, 2.0), acc_grid(), acc_mat(), 3),
        "wedges": lambda s, r: s.accumulate_reflections(
            r, (0.5, 0.5, 2.0), acc_grid(), acc_mat(), 2,
            acc_opts(collect_wedges=True, collect_wedge_prefixes=True, wedge_capacity=2, wedge_sample_stride=3,
                     rr_depth=1, rr_prob=0.5, stop_threshold=1e-9)),
        "mask wider": lambda s, r: s.accumulate_reflections(r, (0.5, 0.5, 2.0), acc_grid(), acc_mat(), 1,
                                                            acc_opts(), L.Bool([True] * 7)),
        "mask empty": lambda s, r: s.accumulate_reflections(r, (0.5, 0.5, 2.0), acc_grid(), acc_mat(), 1,
                                                            acc_opts(), L.Bool()),
    }
    acc_ray_refusals = {"empty": UNREFUSED, "widths differ": unequal, "tmax wider": unequal, "direction wider": unequal}
    # The differentiable form traces first and checks its material after.
    acc_ad_refusals = {
        "material empty": Late("material payload must not be empty."),
        "material widths differ": Late("material payload fields must have matching widths."),
        "material jit class": "bad cast",
        "tx wrong width": "tx_position width must be 1 or match ray count.",
        "res product over": "grid resolution is too large. 65536 x 65536 is 4294967296 cells; at most 2147483647.",
    }
    for trace in traces + ["none"]:
        def acc_refusal(case, trace=trace):
            return refusal("accumulate_reflections", trace, case)
        for rname, r in refl_rays.items():
            for cname, call in acc_calls.items():
                if rname.startswith("ad"):
                    continue
                add(f"Scene.accumulate_reflections[{rname}, {cname}, {trace}]",
                    lambda r=r, call=call, trace=trace: call(scene(trace), r()),
                    refuse=acc_refusal(acc_ray_refusals.get(rname)))
        acc_ad_rays = {"ad widths differ": refl_rays["ad widths differ"], "ad bad values": refl_rays["ad bad values"],
                       "ad empty": lambda: ray((A.Float(), A.Float(), A.Float()), (A.Float(), A.Float(), A.Float()),
                                               mod=A, cls=C.RayAD),
                       "ad zero direction": lambda: ray(([0.5, 0.2], 0.5, 2.0), (0, 0, 0), mod=A, cls=C.RayAD),
                       "ad down": lambda: acc_down(A, C.RayAD)}

        def acc_ad_refusal(rname, cname):
            # The route, the grid and the rays' widths are checked before the
            # rest; an empty batch has nothing more to check.
            if cname in ("material jit class", "res product over"):
                case = acc_ad_refusals[cname]
            elif rname == "ad widths differ":
                case = unequal
            elif rname == "ad empty":
                case = UNREFUSED
            elif cname == "tx wrong width" and rname == "ad down":  # three rays, three positions
                case = None
            else:
                case = acc_ad_refusals.get(cname)
            return acc_refusal(case)
        for rname, r in acc_ad_rays.items():
            for bname, b in {"1": 1, "3": 3}.items():
                add(f"Scene.accumulate_reflections[{rname}, bounces {bname}, {trace}]",
                    lambda r=r, b=b, trace=trace: scene(trace).accumulate_reflections(
                        r(), (0.5, 0.5, 2.0), acc_grid(), acc_mat(mod=A, cls=C.MaterialAD), b,
                        acc_opts(collect_wedges=True, wedge_capacity=2, wedge_sample_stride=2, stop_threshold=1e-9,
                                 rr_depth=1, rr_prob=0.5)), refuse=acc_ad_refusal(rname, "bounces"))
            # The differentiable form reads materials by gather: fewer entries than triangles are its to take.
            for mname, make_mat in {"empty": lambda: acc_mat(0, mod=A, cls=C.MaterialAD),
                                    "fewer": lambda: acc_mat(1, mod=A, cls=C.MaterialAD),
                                    "widths differ": lambda: acc_mat(2, mod=A, cls=C.MaterialAD, sigma=[0.0]),
                                    "jit class": lambda: acc_mat(2)}.items():
                add(f"Scene.accumulate_reflections[{rname}, material {mname}, {trace}]",
                    lambda r=r, make_mat=make_mat, trace=trace: scene(trace).accumulate_reflections(
                        r(), (0.5, 0.5, 2.0), acc_grid(), make_mat(), 2),
                    refuse=acc_ad_refusal(rname, f"material {mname}"))
            add(f"Scene.accumulate_reflections[{rname}, tx wrong width, {trace}]",
                lambda r=r, trace=trace: scene(trace).accumulate_reflections(
                    r(), A.Array3f([0, 1, 2], 0, 2), acc_grid(), acc_mat(mod=A, cls=C.MaterialAD), 2),
                refuse=acc_ad_refusal(rname, "tx wrong width"))
            add(f"Scene.accumulate_reflections[{rname}, res product over, {trace}]",
                lambda r=r, trace=trace: scene(trace).accumulate_reflections(
                    r(), (0.5, 0.5, 2.0), acc_grid(resolution0=65536, resolution1=65536),
                    acc_mat(mod=A, cls=C.MaterialAD), 2), refuse=acc_ad_refusal(rname, "res product over"))
        for name, b in bad_ints.items():
            add(f"Scene.accumulate_reflections[max_bounces {name}, {trace}]",
                lambda b=b, trace=trace: scene(trace).accumulate_reflections(
                    acc_down(), (0.5, 0.5, 2.0), acc_grid(), acc_mat(), b),
                refuse=acc_refusal({"neg": "max_bounces must be positive.", "huge": None}.get(
                    name, unmatched("accumulate_reflections"))))
        acc_grids = {"axis neg": (dict(axis=-1), "grid.axis must be 0, 1, or 2."),
                     "axis 3": (dict(axis=3), "grid.axis must be 0, 1, or 2."),
                     "res 0": (dict(resolution0=0), "grid resolution must be positive."),
                     "res neg": (dict(resolution1=-5), "grid resolution must be positive."),
                     "res product huge": (dict(resolution0=2 ** 31 - 1, resolution1=2 ** 31 - 1),
                                          "grid resolution is too large. 2147483647 x 2147483647 is "
                                          "4611686014132420609 cells; at most 2147483647."),
                     "res product over": (dict(resolution0=65536, resolution1=65536),
                                          "grid resolution is too large. 65536 x 65536 is 4294967296 cells; "
                                          "at most 2147483647."),
                     "bounds nan": (dict(coord0_min=NAN), "grid bounds must be ordered."),
                     "bounds equal": (dict(coord1_max=-1.0), "grid bounds must be ordered."),
                     "bounds inf": (dict(coord0_min=-INF, coord0_max=INF), None),
                     "bounds huge": (dict(coord1_max=HUGE), None),
                     "position nan": (dict(position=NAN), None), "position inf": (dict(position=INF), None)}
        for name, (kw, refused) in acc_grids.items():
            add(f"Scene.accumulate_reflections[grid {name}, {trace}]",
                lambda kw=kw, trace=trace: scene(trace).accumulate_reflections(
                    acc_down(), (0.5, 0.5, 2.0), acc_grid(**kw), acc_mat(), 2), refuse=acc_refusal(refused))
        acc_options = {"wavelength nan": (dict(wavelength=NAN), "wavelength must be positive."),
                       "wavelength 0": (dict(wavelength=0.0), "wavelength must be positive."),
                       "k zero": (dict(k=0.0), None),
                       "cell_area nan": (dict(cell_area=NAN), "cell_area must be positive."),
                       "cell_area tiny": (dict(cell_area=1e-38), None),
                       "solid angle neg": (dict(solid_angle_per_ray=-1.0), "solid_angle_per_ray must be non-negative."),
                       "solid angle inf": (dict(solid_angle_per_ray=INF), None),
                       "capacity neg": (dict(wedge_capacity=-1), "wedge_capacity must be non-negative."),
                       "stride 0": (dict(wedge_sample_stride=0), "wedge_sample_stride must be >= 1."),
                       "stride huge": (dict(wedge_sample_stride=2 ** 31 - 1, collect_wedges=True,
                                            collect_wedge_prefixes=True, wedge_capacity=1), None),
                       "rr nan": (dict(rr_depth=1, rr_prob=NAN), None),
                       "rr neg": (dict(rr_depth=-(2 ** 31), rr_prob=-1.0), None),
                       "stop inf": (dict(stop_threshold=INF), None), "seed neg": (dict(seed=-1), None)}
        # k 0 takes 2 pi / wavelength; any other k is held to the range.
        k_or_zero = "k must be 0 or between 6.28e-5 and 6.29e5 rad/m."
        acc_options.update({name: (dict(wavelength=w), WAVELENGTH_RANGE) for name, w in bad_wavelengths.items()})
        acc_options.update({name: (dict(wavelength=w), None) for name, w in end_wavelengths.items()})
        acc_options.update({name: (dict(k=k), k_or_zero) for name, k in
                            {**bad_ks, "k nan": NAN, "k inf": INF, "k neg": -6.28}.items()})
        acc_options.update({name: (dict(k=k), None) for name, k in end_ks.items()})
        for name, (kw, refused) in acc_options.items():
            if name.startswith(("wavelength", "k ")):
                add(f"Scene.accumulate_reflections[ad options {name}, {trace}]",
                    lambda kw=kw, trace=trace: scene(trace).accumulate_reflections(
                        acc_down(A, C.RayAD), (0.5, 0.5, 2.0), acc_grid(), acc_mat(mod=A, cls=C.MaterialAD), 2,
                        acc_opts(**kw)), refuse=acc_refusal(refused))
            add(f"Scene.accumulate_reflections[options {name}, {trace}]",
                lambda kw=kw, trace=trace: scene(trace).accumulate_reflections(
                    acc_down(), (0.5, 0.5, 2.0), acc_grid(), acc_mat(), 2, acc_opts(**kw)),
                refuse=acc_refusal(refused))
        acc_mats = {"empty": (lambda: acc_mat(0), "material payload must not be empty."),
                    "fewer": (lambda: acc_mat(1), "material payload must provide one entry per global primitive."),
                    "more": (lambda: acc_mat(9), None),
                    "widths differ": (lambda: acc_mat(2, sigma=[0.0]),
                                      "material payload fields must have matching widths."),
                    "valid wider": (lambda: acc_mat(2, valid=[True] * 3),
                                    "material payload fields must have matching widths."),
                    "nan": (lambda: acc_mat(2, eta_r=[NAN, 1.0], gain=[INF, NAN]), None),
                    "huge": (lambda: acc_mat(2, sigma=[HUGE] * 2, mu_r=[HUGE, -HUGE]), None),
                    "ad class": (lambda: acc_mat(2, mod=A, cls=C.MaterialAD), "bad cast"),
                    "none": (lambda: None, unmatched("accumulate_reflections"))}
        for name, (m, refused) in acc_mats.items():
            add(f"Scene.accumulate_reflections[material {name}, {trace}]",
                lambda m=m, trace=trace: scene(trace).accumulate_reflections(
                    acc_down(), (0.5, 0.5, 2.0), acc_grid(), m(), 2), refuse=acc_refusal(refused))
        acc_tx = {"nan": ((NAN, 0, 2), None), "inf": ((0, INF, 2), None), "huge": ((HUGE, HUGE, HUGE), None),
                  "wrong width": (L.Array3f([0, 1], [0, 1], [2, 2]), "width must be 1 or match ray count."),
                  "components differ": (L.Array3f([0, 1, 2], 0.5, [2, 2]), "width must be 1 or match ray count."),
                  "empty": (L.Array3f(), "width must be 1 or match ray count."), "str": ("tx", "bad cast"),
                  "none": (None, unmatched("accumulate_reflections"))}
        for name, (tx, refused) in acc_tx.items():
            def tx_refusal(which, refused=refused):
                return acc_refusal(f"{which} {refused}" if str(refused).startswith("width") else refused)
            add(f"Scene.accumulate_reflections[tx_position {name}, {trace}]",
                lambda tx=tx, trace=trace: scene(trace).accumulate_reflections(
                    acc_down(), tx, acc_grid(), acc_mat(), 2), refuse=tx_refusal("tx_position"))
            add(f"Scene.accumulate_reflections[tx_polarization {name}, {trace}]",
                lambda tx=tx, trace=trace: scene(trace).accumulate_reflections(
                    acc_down(), (0.5, 0.5, 2.0), acc_grid(), acc_mat(), 2, acc_opts(), True, tx),
                refuse=tx_refusal("tx_polarization"))
        add(f"Scene.accumulate_reflections[unbuilt, {trace}]", lambda trace=trace: scene(trace, build=False)
            .accumulate_reflections(acc_down(), (0.5, 0.5, 2.0), acc_grid(), acc_mat(), 1),
            refuse="Scene::accumulate_reflections(): scene is not built.")
        add(f"Scene.accumulate_reflections[ray none, {trace}]", lambda trace=trace: scene(trace)
            .accumulate_reflections(None, (0.5, 0.5, 2.0), acc_grid(), acc_mat(), 1),
            refuse=unmatched("accumulate_reflections"))
        # An intersection record is not a ray (on a trace-less scene the intersection itself is refused).
        add(f"Scene.accumulate_reflections[ray intersection, {trace}]", lambda trace=trace: (lambda s: s
            .accumulate_reflections(s.intersect(acc_down()), (0.5, 0.5, 2.0), acc_grid(), acc_mat(), 1))(scene(trace)),
            refuse=NONE_BACKEND if trace == "none" else unmatched("accumulate_reflections"))
        add(f"Scene.accumulate_reflections[active str, {trace}]", lambda trace=trace: scene(trace)
            .accumulate_reflections(acc_down(), (0.5, 0.5, 2.0), acc_grid(), acc_mat(), 1, acc_opts(), "yes"),
            refuse="bad cast")
        # Outputs over the limit: seven floats a cell, and the wedge slots
        # (at least one) of three ints and sixteen floats each, on both routes.
        acc_over = {
            "cells": (dict(resolution0=30000, resolution1=30000), {},
                      "30000 x 30000 cells x 28 bytes and 1 wedge slots x 76 bytes", 30000 ** 2 * 28 + 76),
            "wedge slots": ({}, dict(wedge_capacity=2 ** 28, collect_wedges=True),
                            f"3 x 3 cells x 28 bytes and {2 ** 28} wedge slots x 76 bytes", 9 * 28 + 2 ** 28 * 76),
        }
        for name, (gkw, okw, what, nbytes) in acc_over.items():
            add(f"Scene.accumulate_reflections[output over limit, {name}, {trace}]",
                under_limit(lambda gkw=gkw, okw=okw, trace=trace: scene(trace).accumulate_reflections(
                    acc_down(), (0.5, 0.5, 2.0), acc_grid(**gkw), acc_mat(), 2, acc_opts(**okw))),
                refuse=acc_refusal(over_memory(what, nbytes)))
            add(f"Scene.accumulate_reflections[ad output over limit, {name}, {trace}]",
                under_limit(lambda gkw=gkw, okw=okw, trace=trace: scene(trace).accumulate_reflections(
                    acc_down(A, C.RayAD), (0.5, 0.5, 2.0), acc_grid(**gkw), acc_mat(mod=A, cls=C.MaterialAD), 2,
                    acc_opts(**okw))),
                refuse=acc_refusal(over_memory(what, nbytes)))


# EPC paths and fields: receivers, ignore groups, refusals they share.
epc_rx = {
    "one": lambda: L.Array3f(0.2, 0.3, 0),
    "nan": lambda: L.Array3f(NAN, 0.3, -INF),
    "huge": lambda: L.Array3f(HUGE, -HUGE, 0),
    "empty": lambda: L.Array3f(),
    "wider": lambda: v3(L, [(0.2, 0.3, 0)] * 9),
    "components differ": lambda: L.Array3f(L.Float([0.2, 0.3]), L.Float([0, 1, 2]), 0),
}
groups = dict(surface_group_id=[5, -3], surface_group_size=[2 ** 31 - 1, -4],
              surface_group_members=[2 ** 31 - 1, -1, 7, 0], surface_max_group_size=2)
epc_two = lambda: ray(([0.5, 0.2], 0.5, 0), (0, 0, 1))  # noqa: E731
bad_mode = ("RuntimeError", "Invalid ReflEpcOptions.visibility_ignore_mode. Expected one of: 'primitive', "
            "'surface_group'.")
# Rays: a batch with no valid ray has nothing to trace.
epc_ray_refusals = {"empty": UNREFUSED, "bad values": UNREFUSED, "widths differ": unequal, "tmax wider": unequal,
                    "direction wider": unequal, "ad widths differ": unmatched("trace_refl_epc"),
                    "ad bad values": unmatched("trace_refl_epc")}
epc_bounces = {"neg": "max_bounces must be positive.", "zero": "max_bounces must be positive.",
               "huge": "max_bounces exceeds the native EPC limit.",
               "nine": "max_bounces exceeds the native EPC limit.", "eight": None}


def epc_path_rows(add):
    """EPC reflection paths: bad rays, receivers, counts, tables and masks."""
    def epc_opts(**kw):
        o = C.ReflEpcOptions()
        for k, v in kw.items():
            setattr(o, k, L.Int(v) if isinstance(v, list) else v)
        return o

    epc_options = {
        "defaults": lambda: None,
        "expected bad ids": lambda: epc_opts(expected_prim_ids=[2 ** 31 - 1, -5]),
        "groups garbage": lambda: epc_opts(visibility_ignore_mode="group", final_ignore_group_ids=[2 ** 31 - 1],
                                           **groups),
        "groups garbage, primitive": lambda: epc_opts(expected_prim_ids=[1, 0], **groups),
        "stride huge": lambda: epc_opts(**dict(groups, surface_max_group_size=2 ** 31 - 1)),
        "stride negative": lambda: epc_opts(**dict(groups, surface_max_group_size=-2 ** 31)),
        "tolerance nan": lambda: epc_opts(plane_tolerance=NAN),
        "tolerance inf": lambda: epc_opts(plane_tolerance=INF),
        "tolerance negative": lambda: epc_opts(plane_tolerance=-1.0),
        "mode bad": lambda: epc_opts(visibility_ignore_mode="surface group"),
        "mode nul": lambda: epc_opts(visibility_ignore_mode="group\0"),
        "mask wider": lambda: L.Bool([True] * 7),
        "mask empty": lambda: L.Bool(),
        "field options": lambda: C.ReflEpcFieldOptions(),
        "str": lambda: "yes",
    }
    epc_rx_refusals = {name: "receiver width must be 1 or match ray count."
                       for name in ("empty", "wider", "components differ")}
    epc_option_refusals = {
        "stride huge": "surface_group_members must contain surface_group_size * surface_max_group_size entries.",
        "stride negative": "surface_max_group_size must be positive when surface groups are provided.",
        "mode bad": bad_mode, "mode nul": bad_mode,
        # The mask is read with the ray's fields.
        "mask wider": unequal, "mask empty": unequal,
        "field options": "bad cast", "str": "bad cast",
    }
    for trace in traces + ["none"]:
        def epc_refusal(case, trace=trace):
            return refusal("trace_refl_epc", trace, case)
        for rname, r in refl_rays.items():
            add(f"Scene.trace_refl_epc[{rname}, {trace}]",
                lambda r=r, trace=trace: scene(trace).trace_refl_epc(r(), L.Array3f(0.2, 0.3, 0), 2),
                refuse=epc_refusal(epc_ray_refusals.get(rname)))
        for xname, rx in epc_rx.items():
            add(f"Scene.trace_refl_epc[receiver {xname}, {trace}]",
                lambda rx=rx, trace=trace: scene(trace).trace_refl_epc(epc_two(), rx(), 1),
                refuse=epc_refusal(epc_rx_refusals.get(xname)))
        for oname, opt in epc_options.items():
            add(f"Scene.trace_refl_epc[{oname}, {trace}]",
                lambda opt=opt, trace=trace: scene(trace).trace_refl_epc(epc_two(), L.Array3f(0.2, 0.3, 0), 1, opt()),
                refuse=epc_refusal(epc_option_refusals.get(oname)))
        for name, b in {**bad_ints, "zero": 0, "nine": 9, "eight": 8}.items():
            add(f"Scene.trace_refl_epc[max_bounces {name}, {trace}]",
                lambda b=b, trace=trace: scene(trace).trace_refl_epc(epc_two(), L.Array3f(0.2, 0.3, 0), b),
                refuse=epc_refusal(epc_bounces.get(name, unmatched("trace_refl_epc"))))
        add(f"Scene.trace_refl_epc[unbuilt, {trace}]", lambda trace=trace: scene(trace, build=False).trace_refl_epc(
            epc_two(), L.Array3f(0.2, 0.3, 0), 1), refuse="Scene::trace_refl_epc(): scene is not built.")
        add(f"Scene.trace_refl_epc[none, {trace}]",
            lambda trace=trace: scene(trace).trace_refl_epc(None, None, 1), refuse=unmatched("trace_refl_epc"))
        add(f"Scene.trace_refl_epc[active none, {trace}]",
            lambda trace=trace: scene(trace).trace_refl_epc(epc_two(), L.Array3f(0.2, 0.3, 0), 1, None, None),
            refuse=unmatched("trace_refl_epc"))


def epc_field_rows(add):
    """EPC fields: bad positions, receivers, slot tables, materials, counts."""
    def field_opts(n=2, B=1, **kw):
        o = C.ReflEpcFieldOptions()
        o.expected_prim_ids = L.Int([0] * (n * B))
        o.slot_plane_point = v3(L, [(0, 0, 0)] * (n * B))
        o.slot_plane_normal = v3(L, [(0, 0, 1)] * (n * B))
        for name in ("slot_eta_r", "slot_mu_r", "slot_sigma", "slot_gain"):
            setattr(o, name, L.Float([1.0] * (n * B)))
        for k, v in kw.items():
            setattr(o, k, v)
        return o

    field_tx = {
        "nan": lambda: v3(L, [(NAN, 0, 1), (0, INF, 1)]),
        "huge": lambda: v3(L, [(HUGE, 0, 1), (0, -HUGE, 1)]),
        "components differ": lambda: L.Array3f(L.Float([0, 0]), L.Float([0, 0, 0]), 1),
        "empty": lambda: L.Array3f(),
    }
    field_options = {
        "expected huge": lambda: field_opts(expected_prim_ids=L.Int([2 ** 31 - 1, -2 ** 31])),
        "expected wider": lambda: field_opts(expected_prim_ids=L.Int([0] * 5)),
        "plane point short": lambda: field_opts(slot_plane_point=L.Array3f(L.Float([0, 0]), L.Float([0]), 0)),
        "normal nan": lambda: field_opts(slot_plane_normal=v3(L, [(NAN, 0, 1), (0, 0, INF)])),
        "normal zero": lambda: field_opts(slot_plane_normal=v3(L, [(0, 0, 0)] * 2)),
        "materials nan": lambda: field_opts(slot_eta_r=L.Float([NAN, INF]), slot_sigma=L.Float([HUGE, -1]),
                                            slot_mu_r=L.Float([0, -HUGE]), slot_gain=L.Float([NAN, HUGE])),
        "materials short": lambda: field_opts(slot_gain=L.Float([1.0])),
        "materials empty": lambda: field_opts(slot_eta_r=L.Float()),
        "polarization nan": lambda: field_opts(tx_polarization=L.Array3f(NAN, INF, 0)),
        "polarization zero": lambda: field_opts(tx_polarization=L.Array3f(0, 0, 0)),
        "polarization components differ": lambda: field_opts(
            tx_polarization=L.Array3f(L.Float([1, 0]), L.Float([0, 0, 0]), 0)),
        "omega nan": lambda: field_opts(omega=NAN),
        "omega inf": lambda: field_opts(omega=INF),
        "wavelength zero": lambda: field_opts(wavelength=0.0),
        **{name: lambda w=w: field_opts(wavelength=w) for name, w in {**bad_wavelengths, **end_wavelengths}.items()},
        "all outputs": lambda: field_opts(return_geom=True, return_endpoints=True),
        "groups garbage": lambda: field_opts(visibility_ignore_mode="surface_group", **{
            k: (L.Int(v) if isinstance(v, list) else v) for k, v in groups.items()}),
        "mode bad": lambda: field_opts(visibility_ignore_mode="surface group"),
    }
    field_two = lambda: v3(L, [(0.5, 0.2, 1), (0.2, 0.1, 1)])  # noqa: E731
    # Refusals by route: (from transmitters, from rays, differentiable from
    # transmitters). The differentiable form parses no ignore mode and, on
    # every scene, answers what it does not refuse.
    slots = "width must be n_rays * max_bounces."
    per_tx, per_ray = "1 or match transmitter count.", "1 or match ray count."
    field_option_refusals = {
        "expected wider": ("expected_prim_ids " + slots,
                           ("RuntimeError", "Scene::trace_refl_epc(): expected_prim_ids " + slots),
                           "expected_prim_ids " + slots),
        "materials short": ("slot_gain " + slots,) * 3,
        "materials empty": ("slot_eta_r " + slots,) * 3,
        "polarization components differ": ("tx_polarization width must be " + per_tx,
                                           "tx_polarization width must be " + per_ray,
                                           "tx_polarization width must be " + per_tx),
        "omega nan": ("omega must be positive.",) * 3,
        "wavelength zero": ("wavelength must be positive.",) * 3,
        **{name: (WAVELENGTH_RANGE,) * 3 for name in bad_wavelengths},
        "mode bad": (bad_mode, bad_mode, UNREFUSED),
    }
    field_bounces = {**{k: v for k, v in epc_bounces.items() if k != "eight"},
                     "overflow": unmatched("trace_refl_epc_field")}
    field_ray_refusals = {**epc_ray_refusals,
                          **{name: ("RuntimeError", "Scene::trace_refl_epc(): " + unequal) for name in
                             ("widths differ", "tmax wider", "direction wider")},
                          **{name: "native EPC field is a non-AD native fast path. Pass a non-AD Ray and detached "
                                   "receiver positions." for name in ("ad widths differ", "ad bad values")}}
    for trace in traces + ["none"]:
        def field_refusal(case, trace=trace, ad=False):
            return refusal("trace_refl_epc_field", trace, UNREFUSED if ad and case is None else case)
        for tname, tx in field_tx.items():
            # Transmitters that are all NaN, or none, leave nothing to trace.
            refused = {"components differ": "tx_position components must have matching widths.",
                       "nan": UNREFUSED, "empty": UNREFUSED}.get(tname)
            add(f"Scene.trace_refl_epc_field[tx {tname}, {trace}]",
                lambda tx=tx, trace=trace: scene(trace).trace_refl_epc_field(tx(), L.Array3f(0.2, 0.3, 1), 1,
                                                                             field_opts()),
                refuse=field_refusal(refused))
        for xname, rx in epc_rx.items():
            narrow_rx = xname in ("empty", "wider", "components differ")
            add(f"Scene.trace_refl_epc_field[receiver {xname}, {trace}]",
                lambda rx=rx, trace=trace: scene(trace).trace_refl_epc_field(field_two(), rx(), 1, field_opts()),
                refuse=field_refusal("receiver width must be " + per_tx if narrow_rx else
                                     UNREFUSED if xname == "nan" else None))
            add(f"Scene.trace_refl_epc_field[ray, receiver {xname}, {trace}]",
                lambda rx=rx, trace=trace: scene(trace).trace_refl_epc_field(epc_two(), rx(), 1, field_opts()),
                refuse=field_refusal("receiver width must be " + per_ray if narrow_rx else None))
        for oname, opt in field_options.items():
            from_tx, from_rays, _ = field_option_refusals.get(oname, (None,) * 3)
            add(f"Scene.trace_refl_epc_field[{oname}, {trace}]",
                lambda opt=opt, trace=trace: scene(trace).trace_refl_epc_field(field_two(), L.Array3f(0.2, 0.3, 1),
                                                                               1, opt()),
                refuse=field_refusal(from_tx))
            add(f"Scene.trace_refl_epc_field[ray, {oname}, {trace}]",
                lambda opt=opt, trace=trace: scene(trace).trace_refl_epc_field(epc_two(), L.Array3f(0.2, 0.3, 1),
                                                                               1, opt()),
                refuse=field_refusal(from_rays))
        for rname, r in refl_rays.items():
            add(f"Scene.trace_refl_epc_field[{rname}, {trace}]",
                lambda r=r, trace=trace: scene(trace).trace_refl_epc_field(r(), L.Array3f(0.2, 0.3, 0), 2,
                                                                           field_opts(n=len(r().o.x), B=2)),
                refuse=field_refusal(field_ray_refusals.get(rname)))
        for name, b in {**bad_ints, "zero": 0, "nine": 9}.items():
            add(f"Scene.trace_refl_epc_field[max_bounces {name}, {trace}]",
                lambda b=b, trace=trace: scene(trace).trace_refl_epc_field(field_two(), L.Array3f(0.2, 0.3, 1), b,
                                                                           field_opts()),
                refuse=field_refusal(field_bounces[name]))
        add(f"Scene.trace_refl_epc_field[unbuilt, {trace}]", lambda trace=trace: scene(
            trace, build=False).trace_refl_epc_field(field_two(), L.Array3f(0.2, 0.3, 1), 1, field_opts()),
            refuse="Scene::trace_refl_epc_field(): scene is not built.")
        add(f"Scene.trace_refl_epc_field[mask wider, {trace}]", lambda trace=trace: scene(
            trace).trace_refl_epc_field(field_two(), L.Array3f(0.2, 0.3, 1), 1, field_opts(), L.Bool([True] * 7)),
            refuse=field_refusal("active width must be " + per_tx))
        add(f"Scene.trace_refl_epc_field[options none, {trace}]", lambda trace=trace: scene(
            trace).trace_refl_epc_field(field_two(), L.Array3f(0.2, 0.3, 1), 1, None),
            refuse=unmatched("trace_refl_epc_field"))
        # The differentiable form, reached through an AD mask.
        for tname, tx in field_tx.items():
            add(f"Scene.trace_refl_epc_field[AD, tx {tname}, {trace}]",
                lambda tx=tx, trace=trace: scene(trace).trace_refl_epc_field(tx(), L.Array3f(0.2, 0.3, 1), 1,
                                                                             field_opts(), A.Bool(True)),
                refuse=field_refusal("tx_position components must have matching widths."
                                     if tname == "components differ" else None, ad=True))
        for xname, rx in epc_rx.items():
            add(f"Scene.trace_refl_epc_field[AD, receiver {xname}, {trace}]",
                lambda rx=rx, trace=trace: scene(trace).trace_refl_epc_field(field_two(), rx(), 1, field_opts(),
                                                                             A.Bool(True)),
                refuse=field_refusal("receiver width must be " + per_tx
                                     if xname in ("empty", "wider", "components differ") else None, ad=True))
        for oname, opt in field_options.items():
            add(f"Scene.trace_refl_epc_field[AD, {oname}, {trace}]",
                lambda opt=opt, trace=trace: scene(trace).trace_refl_epc_field(field_two(), L.Array3f(0.2, 0.3, 1),
                                                                               1, opt(), A.Bool(True)),
                refuse=field_refusal(field_option_refusals.get(oname, (None,) * 3)[2], ad=True))
        for name, b in {**bad_ints, "zero": 0, "nine": 9}.items():
            add(f"Scene.trace_refl_epc_field[AD, max_bounces {name}, {trace}]",
                lambda b=b, trace=trace: scene(trace).trace_refl_epc_field(
                    A.Array3f(0.5, 0.2, 1), A.Array3f(0.2, 0.3, 1), b, C.ReflEpcFieldOptionsAD()),
                refuse=field_refusal(field_bounces[name]))
        add(f"Scene.trace_refl_epc_field[AD, mask wider, {trace}]", lambda trace=trace: scene(
            trace).trace_refl_epc_field(field_two(), L.Array3f(0.2, 0.3, 1), 1, field_opts(), A.Bool([True] * 7)))
        add(f"Scene.trace_refl_epc_field[AD rays, {trace}]", lambda trace=trace: scene(
            trace).trace_refl_epc_field(C.RayAD(A.Array3f(0, 0, 1), A.Array3f(NAN, 0, -1)), A.Array3f(0, 0, 1), 1,
                                        C.ReflEpcFieldOptionsAD()),
            refuse=field_refusal(field_ray_refusals["ad bad values"]))


# ============================================================ diffraction

# Sampled diffraction: the records, the state cases and other cases that the
# first-order, chained and differentiable tables share, and their refusals.
def dfr_states(n=2, mod=L, cls=None, **over):
    st = (cls or C.DfrStates)()
    fields = dict(edge_index=mod.Int(list(range(n))), edge_pos=v3(mod, [(0.2, 0.5, 0.5)] * n),
                  edge_dir=v3(mod, [(1, 0, 0)] * n), edge_t_min=mod.Float([0.0] * n),
                  edge_t_max=mod.Float([0.5] * n), n0=v3(mod, [(0, 0, 1)] * n), n1=v3(mod, [(0, 1, 0)] * n),
                  prim0=mod.Int([0] * n), prim1=mod.Int([1] * n), exterior_angle=mod.Float([4.7] * n),
                  src=v3(mod, [(0.5, 0.5, 0)] * n), src_power=mod.Float([1.0] * n),
                  wi=v3(mod, [(0, 0, 1)] * n), d0=v3(mod, [(0, 0, 1)] * n), prefix_depth=mod.Int([0] * n))
    fields.update(over)
    for k, v in fields.items():
        setattr(st, k, v)
    st.count = n
    return st


def dfr_grid(**over):
    g = C.DfrGrid()
    for k, v in {**dict(axis=2, position=0.8, coord0_min=0.0, coord0_max=1.0, coord1_min=0.0, coord1_max=1.0,
                        resolution0=3, resolution1=2, cell_area=0.25), **over}.items():
        setattr(g, k, v)
    return g


def dfr_material(n=2, mod=L, cls=None, **over):
    m = (cls or C.DfrMaterial)()
    for k, v in {**dict(eta_r=mod.Float([2.0] * n), sigma=mod.Float([0.0] * n), mu_r=mod.Float([1.0] * n),
                        gain=mod.Float([0.7] * n), valid=mod.Bool([True] * n)), **over}.items():
        setattr(m, k, v)
    return m


def dfr_options(**over):
    o = C.DfrOptions()
    for k, v in {**dict(direct_samples=6, keller_samples=6, suffix_samples=6, strategy_mask=7,
                        collect_debug_counts=True, collect_edge_use=True), **over}.items():
        setattr(o, k, v)
    return o


dfr_state_cases = {
    "good": lambda: dfr_states(),
    "bad values": lambda: dfr_states(edge_pos=v3(L, [(NAN, 0, 0), (HUGE, INF, 0)]),
                                     src=v3(L, [(0, -INF, 0), (HUGE, 0, 0)]), src_power=L.Float([NAN, HUGE]),
                                     edge_dir=v3(L, [(0, 0, 0), (NAN, 1, 0)]),
                                     edge_t_max=L.Float([INF, -HUGE]), exterior_angle=L.Float([NAN, -INF])),
    "prims out of range": lambda: dfr_states(prim0=L.Int([2 ** 31 - 1, -7]), prim1=L.Int([-2 ** 31, 10 ** 9])),
    "components narrow": lambda: dfr_states(edge_pos=L.Array3f(L.Float([0, 0]), L.Float([0]), L.Float([0, 0]))),
    "src narrow": lambda: dfr_states(src=L.Array3f(L.Float([0, 0]), L.Float([0, 0]), L.Float())),
    "field short": lambda: dfr_states(prefix_depth=L.Int([0])),
    "count huge": lambda: (lambda st: (setattr(st, "count", 2 ** 31 - 1), st)[1])(dfr_states()),
    "count neg": lambda: (lambda st: (setattr(st, "count", -3), st)[1])(dfr_states()),
    **{name: lambda c=c: (lambda st: (setattr(st, "count", c), st)[1])(dfr_states()) for name, c in neg_counts.items()},
    "empty": lambda: (lambda st: (setattr(st, "count", 0), st)[1])(dfr_states(edge_index=L.Int())),
    "edge index only": lambda: (lambda st: (setattr(st, "count", 0), st)[1])(C.DfrStates()),
}
# State cases refused: (as the first-order states, as the chain's initial
# states, as its recursive states); the chain reads only what it uses of
# the recursive states (not their source, nor the prefix depth of either).
# Each names the short field and the two lengths.
covers = ("state fields must cover state count.", "initial state fields must cover state count.",
          "recursive state fields must cover state count.")
dfr_state_refusals = {
    "components narrow": tuple(f"{c} edge_pos has 1 lane for 2 states." for c in covers),
    "src narrow": tuple(f"{c} src has 0 lanes for 2 states." for c in covers[:2]) + (None,),
    # A DfrStates whose prefix_depth keeps its one-lane default.
    "field short": ("state fields must cover state count. prefix_depth has 1 lane for 2 states.", None, None),
    "count huge": ("invalid state count.", "invalid initial state count.", "invalid recursive state count."),
    "empty": (UNREFUSED,) * 3,
}


def sampled_count_refusals(count):
    """A negative count refused by the first-order queries and the path
    export, by the chain as its initial states, and as its recursive states."""
    rule = f"is {count}; it must be positive, or 0 for the width of edge_index."
    return (f"invalid state count. states.count {rule}", f"invalid initial state count. initial_states.count {rule}",
            f"invalid recursive state count. recursive_states.count {rule}")


dfr_state_refusals.update({"count neg": sampled_count_refusals(-3),
                           **{name: sampled_count_refusals(c) for name, c in neg_counts.items()}})
CELLS_OVERFLOW = ("grid cell count exceeds int range. 2147483647 x 2147483647 is 4611686014132420609 cells; "
                  "at most 2147483647.")
dfr_other_refusals = {
    "grid nan": "grid bounds must be ordered.",
    "grid axis": "grid.axis must be 0, 1, or 2.",
    "cells overflow": CELLS_OVERFLOW,
    "samples overflow": "sample count exceeds int range.",
    "samples neg": UNREFUSED,
    "wavelength nan": "wavelength must be positive.",
    **{name: WAVELENGTH_RANGE for name in bad_wavelengths},
    "material short": Late("suffix reflection requires per-triangle materials."),
    "material empty": "material payload must not be empty.",
    "material widths": "material payload fields must have matching widths.",
    "mask empty": "active width must be 1 or match state count.",
    "mask wider": "active width must be 1 or match state count.",
    "material ad": "bad cast",
    "default options": UNREFUSED,
}
chain_other_refusals = {**dfr_other_refusals,
                        "mask empty": "active width must be 1 or match initial state count.",
                        "mask wider": "active width must be 1 or match initial state count.",
                        "default options": "only max_order 2 or 3 is supported."}
dfr_other_cases = {
    "grid nan": lambda s, st: s.accum_dfr_direct(st, dfr_grid(coord0_max=NAN), dfr_material(), dfr_options()),
    "grid inf": lambda s, st: s.accum_dfr_direct(st, dfr_grid(position=INF, coord1_min=-INF), dfr_material(),
                                                 dfr_options()),
    "grid axis": lambda s, st: s.accum_dfr_direct(st, dfr_grid(axis=-1), dfr_material(), dfr_options()),
    "cells overflow": lambda s, st: s.accum_dfr_direct(st, dfr_grid(resolution0=2 ** 31 - 1,
                                                                     resolution1=2 ** 31 - 1),
                                                       dfr_material(), dfr_options()),
    "area huge": lambda s, st: s.accum_dfr_direct(st, dfr_grid(cell_area=HUGE), dfr_material(), dfr_options()),
    "samples overflow": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), dfr_material(),
                                                         dfr_options(direct_samples=2 ** 31 - 1,
                                                                     keller_samples=2 ** 31 - 1)),
    "samples neg": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), dfr_material(),
                                                    dfr_options(keller_samples=-2 ** 31, suffix_samples=-1)),
    "wavelength nan": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), dfr_material(),
                                                       dfr_options(wavelength=NAN)),
    **{name: lambda s, st, w=w: s.accum_dfr_direct(st, dfr_grid(), dfr_material(), dfr_options(wavelength=w))
       for name, w in {**bad_wavelengths, **end_wavelengths}.items()},
    # The sampled power reads no k.
    **{name: lambda s, st, k=k: s.accum_dfr_direct(st, dfr_grid(), dfr_material(), dfr_options(k=k))
       for name, k in {**bad_ks, "k nan": NAN}.items()},
    "seed huge": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), dfr_material(), dfr_options(seed=2 ** 31 - 1)),
    "material short": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), dfr_material(1), dfr_options()),
    "material empty": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), dfr_material(0), dfr_options()),
    "material widths": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), dfr_material(valid=L.Bool([True])),
                                                         dfr_options()),
    "material values": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), dfr_material(
        gain=L.Float([NAN, -INF]), eta_r=L.Float([HUGE, NAN])), dfr_options()),
    "mask empty": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), dfr_material(), dfr_options(), L.Bool()),
    "mask wider": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), dfr_material(), dfr_options(),
                                                   L.Bool([True] * 5)),
    "mask ad": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), dfr_material(), dfr_options(), A.Bool([True])),
    "material ad": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), dfr_material(mod=A, cls=C.DfrMaterialAD),
                                                    dfr_options()),
    "material none": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), None),
    "default options": lambda s, st: s.accum_dfr_direct(st, dfr_grid(), dfr_material()),
}


def direct_refusal(trace, name, other=None, ad=False):
    """The refusal of a first-order row (a state case, or another case)."""
    if other is None:
        case = dfr_state_refusals.get(name, (None,))[0]
    else:
        case = dfr_other_refusals.get(name)
        if ad and name == "material ad":  # the differentiable route takes AD materials
            case = None
    if other is not None and name == "material none":
        case = unmatched("accum_dfr_direct")
    return refusal("accum_dfr_direct", trace, case)


# The chained form runs the first-order calls below with recursive states.
class Chain:
    """Turns the first-order calls above into Scene.accum_dfr calls."""

    def __init__(self, s, order, initial=None, recursive=None):
        self.s, self.order, self.initial, self.recursive = s, order, initial, recursive

    def accum_dfr_direct(self, st, g, m, o=None, *rest):
        if isinstance(o, C.DfrOptions):
            o.max_order = self.order
        rec = self.recursive() if self.recursive else dfr_states(edge_index=L.Int([5, 6]))
        init = self.initial() if self.initial else st
        return self.s.accum_dfr(init, rec, g, m, *((o,) if o is not None else ()), *rest)


def chain_refusal(trace, name, pos=None, ad=False):
    """The refusal of a chain row: a state case in position `pos`, or
    another case."""
    if pos is not None:
        case = dfr_state_refusals.get(name, (None,) * 3)[1 if pos == "initial" else 2]
    else:
        case = chain_other_refusals.get(name)
        if ad and name == "material ad":
            case = None
        if name == "material none":
            case = unmatched("accum_dfr")
    return refusal("accum_dfr", trace, case)


# The differentiable route runs the same calls, each followed by a forward and
# a reverse pass through the result.
class Differentiated:
    """Runs accum_dfr_direct / accum_dfr over AD records with gradients."""

    def __init__(self, s):
        self.s, self.inputs = s, []

    def _ad(self, x):
        if isinstance(x, C.DfrStates):
            ad = C.DfrStatesAD()
            ad.count = x.count
            for k in ("edge_index", "prim0", "prim1", "prefix_depth"):
                setattr(ad, k, A.Int(getattr(x, k)))
            for k in ("edge_pos", "edge_dir", "n0", "n1", "src", "wi", "d0"):
                setattr(ad, k, A.Array3f(getattr(x, k)))
            for k in ("edge_t_min", "edge_t_max", "exterior_angle", "src_power"):
                setattr(ad, k, A.Float(getattr(x, k)))
            for k in ("edge_pos", "edge_dir", "src", "edge_t_min", "edge_t_max", "exterior_angle",
                      "src_power"):
                v = getattr(ad, k)
                dr.enable_grad(v)
                setattr(ad, k, v)
                self.inputs.append(getattr(ad, k))
            return ad
        if isinstance(x, C.DfrMaterial):
            ad = C.DfrMaterialAD()
            for k in ("eta_r", "sigma", "mu_r", "gain"):
                setattr(ad, k, A.Float(getattr(x, k)))
            ad.valid = A.Bool(x.valid)
            gain = ad.gain
            dr.enable_grad(gain)
            ad.gain = gain
            self.inputs.append(ad.gain)
            return ad
        if isinstance(x, type(L.Bool())):
            return A.Bool(x)
        return x

    def _run(self, name, *args):
        r = getattr(self.s, name)(*(self._ad(a) for a in args))
        flags = dr.ADFlag.ClearInterior | dr.ADFlag.ClearInput | dr.ADFlag.AllowNoGrad
        for x in self.inputs:
            if dr.grad_enabled(x):
                dr.set_grad(x, 1.0)
        dr.forward_to(r.power, r.field_x.real, flags=flags)
        tangents = (dr.grad(r.power), dr.grad(r.field_x.real))
        dr.backward(dr.sum(r.power) + dr.sum(r.field_x.real), flags=dr.ADFlag.Default | dr.ADFlag.AllowNoGrad)
        return r, tangents, [dr.grad(x) for x in self.inputs]

    def accum_dfr_direct(self, *args):
        return self._run("accum_dfr_direct", *args)

    def accum_dfr(self, *args):
        return self._run("accum_dfr", *args)


def dfr_direct_rows(add):
    """First-order sampled diffraction."""
    for trace in traces + ["none"]:
        for sname, st in dfr_state_cases.items():
            add(f"Scene.accum_dfr_direct[{sname}, {trace}]", lambda st=st, trace=trace: scene(trace).accum_dfr_direct(
                st(), dfr_grid(), dfr_material(), dfr_options()), refuse=direct_refusal(trace, sname))
        for oname, call in dfr_other_cases.items():
            add(f"Scene.accum_dfr_direct[{oname}, {trace}]", lambda call=call, trace=trace: call(scene(trace),
                                                                                               dfr_states()),
                refuse=direct_refusal(trace, oname, other=True))
        add(f"Scene.accum_dfr_direct[unbuilt, {trace}]", lambda trace=trace: scene(trace, build=False)
            .accum_dfr_direct(dfr_states(), dfr_grid(), dfr_material(), dfr_options()),
            refuse="Scene::accum_dfr_direct(): scene is not built.")
        add(f"Scene.accum_dfr_direct[ad states, {trace}]", lambda trace=trace: scene(trace).accum_dfr_direct(
            dfr_states(mod=A, cls=C.DfrStatesAD), dfr_grid(), dfr_material(mod=A, cls=C.DfrMaterialAD)))


def dfr_chain_rows(add):
    """Chained sampled diffraction: the same cases with recursive states, each
    state case in either position, orders 2 and 3."""
    for trace in traces + ["none"]:
        for order in (2, 3):
            for sname, st in dfr_state_cases.items():
                for pos in ("initial", "recursive"):
                    add(f"Scene.accum_dfr[{sname} {pos}, {order}, {trace}]",
                        lambda st=st, pos=pos, order=order, trace=trace: Chain(scene(trace), order, **{pos: st})
                        .accum_dfr_direct(dfr_states(), dfr_grid(), dfr_material(), dfr_options()),
                        refuse=chain_refusal(trace, sname, pos))
            for oname, call in dfr_other_cases.items():
                add(f"Scene.accum_dfr[{oname}, {order}, {trace}]",
                    lambda call=call, order=order, trace=trace: call(Chain(scene(trace), order), dfr_states()),
                    refuse=chain_refusal(trace, oname))
        max_order = "Scene::accum_dfr(): only max_order 2 or 3 is supported."
        add(f"Scene.accum_dfr[order 4, {trace}]", lambda trace=trace: Chain(scene(trace), 4).accum_dfr_direct(
            dfr_states(), dfr_grid(), dfr_material(), dfr_options()), refuse=max_order)
        add(f"Scene.accum_dfr[unbuilt, {trace}]", lambda trace=trace: Chain(scene(trace, build=False), 2)
            .accum_dfr_direct(dfr_states(), dfr_grid(), dfr_material(), dfr_options()),
            refuse="Scene::accum_dfr(): scene is not built.")
        # Default options ask for the first order, which the chain refuses.
        add(f"Scene.accum_dfr[ad states, {trace}]", lambda trace=trace: scene(trace).accum_dfr(
            dfr_states(mod=A, cls=C.DfrStatesAD), dfr_states(mod=A, cls=C.DfrStatesAD), dfr_grid(),
            dfr_material(mod=A, cls=C.DfrMaterialAD)), refuse=max_order)
        add(f"Scene.accum_dfr[ad recursive, {trace}]", lambda trace=trace: scene(trace).accum_dfr(
            dfr_states(), dfr_states(mod=A, cls=C.DfrStatesAD), dfr_grid(), dfr_material()), refuse="bad cast")


def dfr_differentiable_rows(add):
    """The sampled diffraction calls on the differentiable route."""
    for trace in traces[:1] + ["none"]:
        for sname, st in dfr_state_cases.items():
            add(f"Scene.accum_dfr_direct[ad {sname}, {trace}]",
                lambda st=st, trace=trace: Differentiated(scene(trace)).accum_dfr_direct(
                    st(), dfr_grid(), dfr_material(), dfr_options()), refuse=direct_refusal(trace, sname, ad=True))
            for order in (2, 3):
                for pos in ("initial", "recursive"):
                    add(f"Scene.accum_dfr[ad {sname} {pos}, {order}, {trace}]",
                        lambda st=st, pos=pos, order=order, trace=trace: Chain(
                            Differentiated(scene(trace)), order, **{pos: st})
                        .accum_dfr_direct(dfr_states(), dfr_grid(), dfr_material(), dfr_options()),
                        refuse=chain_refusal(trace, sname, pos, ad=True))
        for oname, call in dfr_other_cases.items():
            add(f"Scene.accum_dfr_direct[ad {oname}, {trace}]",
                lambda call=call, trace=trace: call(Differentiated(scene(trace)), dfr_states()),
                refuse=direct_refusal(trace, oname, other=True, ad=True))
            for order in (2, 3):
                add(f"Scene.accum_dfr[ad {oname}, {order}, {trace}]",
                    lambda call=call, order=order, trace=trace: call(Chain(Differentiated(scene(trace)), order),
                                                                     dfr_states()),
                    refuse=chain_refusal(trace, oname, ad=True))


def dfr_path_rows(add):
    """Diffraction path export."""
    def path_options(**over):
        o = C.DfrPathOptions()
        for k, v in {**dict(k=6.28, max_paths=2), **over}.items():
            setattr(o, k, v)
        return o

    def dfr_ad_states(st):
        """The same states over AD arrays."""
        ad = C.DfrStatesAD()
        for k in ("edge_index", "edge_pos", "edge_dir", "edge_t_min", "edge_t_max", "n0", "n1", "prim0", "prim1",
                  "exterior_angle", "src", "src_power"):
            v = getattr(st, k)
            cls = type(getattr(ad, k))
            setattr(ad, k, cls(*(type(getattr(ad, k)[0])(c) for c in v)) if "Array3" in type(v).__name__ else cls(v))
        ad.count = st.count
        return ad

    tx1, rx3 = v3(L, [(0, 0, 0)]), v3(L, [(0.5, 0.5, 0.9), (0.1, 0.9, 0.2), (0.9, 0.1, 0.7)])
    path_cases = {
        "rx nan": lambda s, st: s.trace_dfr_paths(tx1, v3(L, [(NAN, 0, 0), (INF, -INF, HUGE)]), st, dfr_material(),
                                                  path_options()),
        "rx narrow": lambda s, st: s.trace_dfr_paths(tx1, L.Array3f(L.Float([0, 1]), L.Float([0]), L.Float()), st,
                                                     dfr_material(), path_options()),
        "rx empty": lambda s, st: s.trace_dfr_paths(tx1, v3(L, []), st, dfr_material(), path_options()),
        "tx many": lambda s, st: s.trace_dfr_paths(v3(L, [(NAN, 0, 0)] * 7), rx3, st, dfr_material(), path_options()),
        "max_rx huge": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(), path_options(max_rx=2 ** 31 - 1)),
        "max_rx neg": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(), path_options(max_rx=-4)),
        "max_paths huge": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(),
                                                          path_options(max_paths=2 ** 31 - 1)),
        "capacity overflow": lambda s, st: s.trace_dfr_paths(
            L.Array3f(L.Float(np.zeros(70000, np.float32)), L.Float(np.zeros(70000, np.float32)),
                      L.Float(np.zeros(70000, np.float32))),
            L.Array3f(L.Float(np.zeros(40000, np.float32)), L.Float(np.zeros(40000, np.float32)),
                      L.Float(np.zeros(40000, np.float32))), st, dfr_material(), path_options()),
        "k nan": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(), path_options(k=NAN)),
        "k inf": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(), path_options(k=INF)),
        "k neg": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(), path_options(k=-6.0)),
        "wavelength nan": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(),
                                                          path_options(wavelength=NAN)),
        "material short": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(1), path_options()),
        "material empty": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(0), path_options()),
        "material widths": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(valid=L.Bool([True])),
                                                           path_options()),
        "material values": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(
            gain=L.Float([NAN, -INF]), eta_r=L.Float([HUGE, NAN]), sigma=L.Float([INF, -HUGE])),
            path_options(wavelength=1e-5)),
        **{name: lambda s, st, w=w: s.trace_dfr_paths(tx1, rx3, st, dfr_material(), path_options(wavelength=w))
           for name, w in {**bad_wavelengths, **end_wavelengths}.items()},
        **{name: lambda s, st, k=k: s.trace_dfr_paths(tx1, rx3, st, dfr_material(), path_options(k=k))
           for name, k in {**bad_ks, **end_ks}.items()},
        "mask empty": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(), path_options(), L.Bool()),
        "mask wider": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(), path_options(),
                                                      L.Bool([True] * 5)),
        "material ad": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material(mod=A, cls=C.DfrMaterialAD),
                                                       path_options()),
        "material none": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, None),
        "default options": lambda s, st: s.trace_dfr_paths(tx1, rx3, st, dfr_material()),
    }
    # The export reads no prefix depth.
    path_state_refusals = {**{k: v[0] for k, v in dfr_state_refusals.items()}, "field short": None}
    path_refusals = {
        "rx narrow": "invalid receiver count.",
        "rx empty": UNREFUSED,
        "capacity overflow": "requested path capacity exceeds int range.",
        "wavelength nan": "wavelength must be positive.",
        "k nan": "k must be positive.", "k inf": "k must be positive.", "k neg": "k must be positive.",
        **{name: WAVELENGTH_RANGE for name in bad_wavelengths}, **{name: K_RANGE for name in bad_ks},
        "material empty": "material payload must not be empty.",
        "material widths": "material payload fields must have matching widths.",
        "mask empty": "active width must be 1 or match state count.",
        "mask wider": "active width must be 1 or match state count.",
        "material ad": unmatched("trace_dfr_paths"),
        "material none": unmatched("trace_dfr_paths"),
        "default options": "k must be positive.",
    }
    for trace in traces + ["none"]:
        for sname, st in dfr_state_cases.items():
            add(f"Scene.trace_dfr_paths[{sname}, {trace}]", lambda st=st, trace=trace: scene(trace).trace_dfr_paths(
                tx1, rx3, st(), dfr_material(), path_options()),
                refuse=refusal("trace_dfr_paths", trace, path_state_refusals.get(sname)))
        for oname, call in path_cases.items():
            add(f"Scene.trace_dfr_paths[{oname}, {trace}]", lambda call=call, trace=trace: call(scene(trace),
                                                                                              dfr_states()),
                refuse=refusal("trace_dfr_paths", trace, path_refusals.get(oname)))
        add(f"Scene.trace_dfr_paths[unbuilt, {trace}]", lambda trace=trace: scene(trace, build=False)
            .trace_dfr_paths(tx1, rx3, dfr_states(), dfr_material(), path_options()),
            refuse="Scene::trace_dfr_paths(): scene is not built.")
        for sname in ("good", "bad values", "prims out of range", "components narrow", "count huge", "empty",
                      "count neg", *neg_counts):
            add(f"Scene.trace_dfr_paths[ad {sname}, {trace}]", lambda sname=sname, trace=trace: (
                lambda st: scene(trace).trace_dfr_paths(
                    v3(A, [(0, 0, 0)]), v3(A, [(0.5, 0.5, 0.9), (NAN, INF, 0)]), st,
                    dfr_material(mod=A, cls=C.DfrMaterialAD), path_options()))(
                dfr_ad_states(dfr_state_cases[sname]())),
                refuse=refusal("trace_dfr_paths", trace, path_state_refusals.get(sname)))
        add(f"Scene.trace_dfr_paths[ad mixed, {trace}]", lambda trace=trace: scene(trace).trace_dfr_paths(
            v3(A, [(0, 0, 0)]), v3(A, [(0.5, 0.5, 0.9)]), dfr_states(mod=A, cls=C.DfrStatesAD), dfr_material(),
            path_options()), refuse=unmatched("trace_dfr_paths"))


# Coherent diffraction: the builders' records, and transmitter states the
# accumulation starts from.
def dfr_edges(n=2, mod=L, cls=None, pos=(0.5, 0.5, 2.0), **kw):
    e = (cls or C.DfrCoherentEdge)()
    e.count = n
    e.edge_index = mod.Int(list(range(n)))
    e.edge_pos = v3(mod, [pos] * n)
    e.edge_dir, e.n0, e.n_face_n = v3(mod, [(1, 0, 0)] * n), v3(mod, [(0, 0, 1)] * n), v3(mod, [(0, 1, 0)] * n)
    e.wedge_n, e.edge_line_min, e.edge_line_max = mod.Float([1.5] * n), mod.Float([-1] * n), mod.Float([1] * n)
    e.adjacent_face0, e.adjacent_face1 = mod.Int([0] * n), mod.Int([1] * n)
    for name, value in kw.items():
        setattr(e, name, value)
    return e


def dfr_mat(mod=L, cls=None, n=2, **kw):
    m = (cls or C.DfrMaterial)()
    m.eta_r, m.sigma, m.mu_r, m.gain = (mod.Float([1.0] * n) for _ in range(4))
    m.valid = mod.Bool([True] * n)
    for name, value in kw.items():
        setattr(m, name, value)
    return m


def dfr_opts(**kw):
    o = C.DfrCoherentOptions()
    o.k = 6.0
    for name, value in kw.items():
        setattr(o, name, value)
    return o


def coh_tx_states(s, tx=(0.5, 0.5, 5.0), **kw):
    st = s.build_dfr_coherent_tx_states(dfr_edges(), L.Array3f(*tx), dfr_mat(), dfr_opts())
    for name, value in kw.items():
        setattr(st, name, value)
    return st


def coherent_builder_rows(add):
    """Coherent diffraction builders."""
    for trace in traces:
        sc = lambda trace=trace, **kw: scene(trace, "drjit", **kw)  # noqa: E731
        tx_rows = {
            "ok": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(), L.Array3f(0.5, 0.5, 5), dfr_mat(),
                                                                   dfr_opts()),
            "no options": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(), [0, 0, 5], dfr_mat()),
            "count huge": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(count=2 ** 31 - 1), [0, 0, 5],
                                                                          dfr_mat(), dfr_opts()),
            "count neg": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(count=-3), [0, 0, 5], dfr_mat(),
                                                                         dfr_opts()),
            **{name: lambda sc=sc, c=c: sc().build_dfr_coherent_tx_states(dfr_edges(count=c), [0, 0, 5], dfr_mat(),
                                                                          dfr_opts())
               for name, c in neg_counts.items()},
            "count overflow": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(count=2 ** 40), [0, 0, 5],
                                                                              dfr_mat(), dfr_opts()),
            "short y": lambda sc=sc: sc().build_dfr_coherent_tx_states(
                dfr_edges(edge_pos=L.Array3f(L.Float([0, 0]), L.Float([0]), L.Float([0, 0]))), [0, 0, 5], dfr_mat(),
                dfr_opts()),
            "faces huge": lambda sc=sc: sc().build_dfr_coherent_tx_states(
                dfr_edges(adjacent_face0=L.Int([2 ** 31 - 1, -2 ** 31])), [0, 0, 5], dfr_mat(), dfr_opts()),
            "ignore huge k": lambda sc=sc: sc().build_dfr_coherent_tx_states(
                dfr_edges(ignore_prim_ids=L.Int([1, 2]), ignore_k=2 ** 31 - 1), [0, 0, 5], dfr_mat(), dfr_opts()),
            "ignore ids huge": lambda sc=sc: sc().build_dfr_coherent_tx_states(
                dfr_edges(ignore_prim_ids=L.Int([2 ** 31 - 1, -7]), ignore_k=1), [0, 0, 5], dfr_mat(), dfr_opts()),
            "material widths": lambda sc=sc: sc().build_dfr_coherent_tx_states(
                dfr_edges(), [0, 0, 5], dfr_mat(valid=L.Bool([True])), dfr_opts()),
            "material empty": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(), [0, 0, 5], dfr_mat(n=0),
                                                                              dfr_opts()),
            "tx empty": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(), pts(), dfr_mat(), dfr_opts()),
            "tx wider": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(), pts(A0, A0, A0), dfr_mat(),
                                                                        dfr_opts()),
            "active wider": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(), [0, 0, 5], dfr_mat(),
                                                                            dfr_opts(), L.Bool([True] * 3)),
            "k nan": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(), [0, 0, 5], dfr_mat(),
                                                                     dfr_opts(k=NAN)),
            "k inf": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(), [0, 0, 5], dfr_mat(),
                                                                     dfr_opts(k=INF)),
            "wavelength nan": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(), [0, 0, 5], dfr_mat(),
                                                                              dfr_opts(wavelength=NAN)),
            **{name: lambda sc=sc, w=w: sc().build_dfr_coherent_tx_states(dfr_edges(), [0, 0, 5], dfr_mat(),
                                                                          dfr_opts(wavelength=w))
               for name, w in {**bad_wavelengths, **end_wavelengths}.items()},
            **{name: lambda sc=sc, k=k: sc().build_dfr_coherent_tx_states(dfr_edges(), [0, 0, 5], dfr_mat(),
                                                                          dfr_opts(k=k))
               for name, k in {**bad_ks, **end_ks}.items()},
            "pol nan": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(), [0, 0, 5], dfr_mat(),
                                                                       dfr_opts(tx_pol_x=NAN)),
            "none": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(), None, dfr_mat(), dfr_opts()),
            "ad": lambda sc=sc: sc().build_dfr_coherent_tx_states(dfr_edges(mod=A, cls=C.DfrCoherentEdgeAD),
                                                                  A.Array3f(0, 0, 5),
                                                                  dfr_mat(A, C.DfrMaterialAD), dfr_opts()),
            "unbuilt": lambda sc=sc: sc(build=False).build_dfr_coherent_tx_states(dfr_edges(), [0, 0, 5], dfr_mat(),
                                                                                  dfr_opts()),
        }
        for name, bad in bad_points.items():
            tx_rows[f"{name} tx"] = lambda bad=bad, sc=sc: sc().build_dfr_coherent_tx_states(
                dfr_edges(), L.Array3f(*bad), dfr_mat(), dfr_opts())
            tx_rows[f"{name} edge_pos"] = lambda bad=bad, sc=sc: sc().build_dfr_coherent_tx_states(
                dfr_edges(pos=bad), [0, 0, 5], dfr_mat(), dfr_opts())
        # Refused on every backend; the rest need the OptiX scene for their
        # visibility tests, which the software backend does not have.
        tx_refusals = {
            "no options": "k must be positive.", "k nan": "k must be positive.", "k inf": "k must be positive.",
            "count huge": "edge fields must cover edge count. edge_index has 2 lanes for 2147483647 edges.",
            "short y": "edge fields must cover edge count. edge_pos has 1 lane for 2 edges.",
            "count neg": "invalid edge count. edges.count is -3; it must not be negative.",
            **{name: f"invalid edge count. edges.count is {c}; it must not be negative." for name, c in
               neg_counts.items()},
            "count overflow": ("ValueError", f"DfrCoherentEdge.count {INT_RANGE} {2 ** 40}."),
            "ignore huge k": "ignore_prim_ids width must equal edge count * ignore_k.",
            "material widths": "material payload fields must have matching widths.",
            "material empty": "material payload must not be empty.",
            "tx empty": "tx_position width must be 1 or match edge count.",
            "tx wider": "tx_position width must be 1 or match edge count.",
            "active wider": "active width must be 1 or match edge count.",
            "wavelength nan": "wavelength must be positive.", "none": unmatched("build_dfr_coherent_tx_states"),
            **{name: WAVELENGTH_RANGE for name in bad_wavelengths}, **{name: K_RANGE for name in bad_ks},
            "ad": "AD inputs are not supported yet.", "unbuilt": "scene is not built.",
        }
        for name, fn in tx_rows.items():
            refused = tx_refusals.get(name, "OptiX scene is not ready." if trace == "cuda" else None)
            add(f"Scene.build_dfr_coherent_tx_states[{name}, {trace}]", fn,
                refuse=refusal("build_dfr_coherent_tx_states", trace, refused) if refused else None)

        e2 = lambda **kw: dfr_edges(**kw)  # noqa: E731
        cand = lambda s, st, e, gmap, o=None, *rest: s.build_dfr_coherent_higher_candidates(  # noqa: E731
            st, e, gmap, o or dfr_opts(), *rest)
        ok_states = lambda: coh_tx_states(scene("optix", "drjit"))  # noqa: E731

        def pair_rows_for(sc):
            return {
                "ok": lambda: cand(sc(), ok_states(), e2(), L.Int([1] * 8)),
                "filter": lambda: cand(sc(), ok_states(), e2(), L.Int([1] * 8), dfr_opts(higher_filter_visibility=True)),
                "map huge": lambda: cand(sc(), ok_states(), e2(), L.Int([2 ** 31 - 1] * 8),
                                         dfr_opts(higher_filter_visibility=True)),
                "map neg": lambda: cand(sc(), ok_states(), e2(), L.Int([-2 ** 31] * 8)),
                "map empty": lambda: cand(sc(), ok_states(), e2(), L.Int()),
                "map one": lambda: cand(sc(), ok_states(), e2(), [1]),
                "states count huge": lambda: cand(sc(), coh_tx_states(scene("optix", "drjit"), count=2 ** 31 - 1), e2(),
                                                  L.Int([1] * 8)),
                "states count neg": lambda: cand(sc(), coh_tx_states(scene("optix", "drjit"), count=-1), e2(), L.Int([1])),
                **{f"edges {name}": lambda c=c: cand(sc(), ok_states(), e2(count=c), L.Int([1]))
                   for name, c in neg_counts.items()},
                **{f"states {name}": lambda c=c: cand(sc(), coh_tx_states(scene("optix", "drjit"), count=c),
                                                      e2(count=c), L.Int([1]))
                   for name, c in neg_counts.items()},
                "edges count huge": lambda: cand(sc(), ok_states(), e2(count=2 ** 31 - 1), L.Int([1] * 8),
                                                 dfr_opts(higher_filter_visibility=True)),
                "state faces huge": lambda: cand(sc(), coh_tx_states(scene("optix", "drjit"),
                                                                  adjacent_face0=L.Int([2 ** 31 - 1] * 2)),
                                                 e2(), L.Int([1] * 8), dfr_opts(higher_filter_visibility=True)),
                "state faces short": lambda: cand(sc(), coh_tx_states(scene("optix", "drjit"), adjacent_face1=L.Int([0])),
                                                  e2(), L.Int([1] * 8), dfr_opts(higher_filter_visibility=True)),
                "state basis short": lambda: cand(sc(), coh_tx_states(scene("optix", "drjit"),
                                                                   incident_basis_v=L.Array3f(L.Float([0, 0]), L.Float([1]),
                                                                                              L.Float([0, 0]))),
                                                  e2(), L.Int([1] * 8)),
                "state nan": lambda: cand(sc(), coh_tx_states(scene("optix", "drjit"), edge_pos=L.Array3f([NAN, 0], [0, 0], [HUGE, 0])),
                                          e2(), L.Int([1] * 8), dfr_opts(higher_filter_visibility=True)),
                "state inf": lambda: cand(sc(), coh_tx_states(scene("optix", "drjit"), source_pos=L.Array3f([INF, 0], [0, 0], [0, -INF])),
                                          e2(), L.Int([1] * 8)),
                "edge pos nan": lambda: cand(sc(), ok_states(), e2(pos=(NAN, INF, 0)), L.Int([1] * 8),
                                             dfr_opts(higher_filter_visibility=True)),
                "radius nan": lambda: cand(sc(), ok_states(), e2(), L.Int([1] * 8),
                                           dfr_opts(higher_probe_radius_min=NAN)),
                "radius huge": lambda: cand(sc(), ok_states(), e2(), L.Int([1] * 8),
                                            dfr_opts(higher_probe_radius_scale=HUGE, higher_probe_radius_max=INF)),
                "active wider": lambda: cand(sc(), ok_states(), e2(), L.Int([1] * 8), dfr_opts(), L.Bool([True] * 3)),
                "active empty": lambda: cand(sc(), ok_states(), e2(), L.Int([1] * 8), dfr_opts(), L.Bool()),
                "map none": lambda: cand(sc(), ok_states(), e2(), None),
                "ad": lambda: cand(sc(), C.DfrCoherentUtdStatesAD(), C.DfrCoherentEdgeAD(), A.Int([0])),
                "unbuilt": lambda: cand(sc(build=False), ok_states(), e2(), L.Int([1] * 8)),
            }
        # Visibility filtering needs the OptiX scene.
        pair_refusals = {
            "map empty": "global-to-local edge index map must not be empty.",
            "states count huge":
                "previous state fields must cover state count. edge_index has 2 lanes for 2147483647 states.",
            "state basis short":
                "previous state fields must cover state count. incident_basis_v has 1 lane for 2 states.",
            "states count neg": "invalid state or edge count. prev_states.count is -1; it must not be negative.",
            **{f"edges {name}": f"invalid state or edge count. edges.count is {c}; it must not be negative."
               for name, c in neg_counts.items()},
            # Both negative: the states are named first.
            **{f"states {name}": f"invalid state or edge count. prev_states.count is {c}; it must not be negative."
               for name, c in neg_counts.items()},
            "edges count huge": "visibility filtering requires edge positions and adjacent faces.",
            "state faces short": "visibility filtering requires edge positions and adjacent faces.",
            "radius nan": "probe radius bounds must be ordered.",
            "active wider": "active width must be 1 or match previous state count.",
            "active empty": "active width must be 1 or match previous state count.",
            "map none": unmatched("build_dfr_coherent_higher_candidates"),
            "ad": "AD inputs are not supported yet.", "unbuilt": "scene is not built.",
            **{name: "OptiX scene is not ready." if trace == "cuda" else None
               for name in ("filter", "map huge", "state faces huge", "state nan", "edge pos nan")},
        }
        for name, fn in pair_rows_for(sc).items():
            refused = pair_refusals.get(name)
            add(f"Scene.build_dfr_coherent_higher_candidates[{name}, {trace}]", fn,
                refuse=refusal("build_dfr_coherent_higher_candidates", trace, refused) if refused else None)


def coherent_accumulation_rows(add):
    """Coherent first-order accumulation."""
    def coh_utd(**kw):
        return coh_tx_states(scene("optix", "drjit"), **kw)

    def coh_grid(**over):
        return dfr_grid(**{**dict(position=-1.0), **over})

    def coh_opts(**kw):
        return dfr_opts(**{**dict(collect_debug_counts=True), **kw})

    def coh_call(s, st, g=None, m=0, o=None, *rest):
        return s.accum_dfr_coherent_direct(st, g or coh_grid(), m, o or coh_opts(), *rest)

    two = lambda a, b: L.Float([a, b])  # noqa: E731
    coh_utd_cases = {
        "ok": lambda: coh_utd(),
        "search off": lambda: coh_utd(select_stationary_point=two(0, 0)),
        "search nan": lambda: coh_utd(select_stationary_point=two(NAN, 1)),
        "owner huge": lambda: coh_utd(owner_code=L.Int([2 ** 31 - 1, -2 ** 31])),
        "faces huge": lambda: coh_utd(adjacent_face0=L.Int([2 ** 31 - 1, -7]), adjacent_face1=L.Int([10 ** 9, -1])),
        "bad values": lambda: coh_utd(edge_pos=v3(L, [(NAN, 0, 0), (HUGE, INF, 0)]),
                                      source_pos=v3(L, [(0, -INF, 0), (HUGE, 0, 0)])),
        "bad geometry": lambda: coh_utd(edge_dir=v3(L, [(0, 0, 0), (NAN, 1, 0)]), wedge_n=two(NAN, -HUGE),
                                        edge_line_min=two(-INF, NAN), edge_line_max=two(INF, HUGE),
                                        n0=v3(L, [(0, 0, 0), (INF, 0, 0)])),
        "bad fields": lambda: coh_utd(incident_jones_u=L.Complex2f(two(NAN, HUGE), two(INF, 0)),
                                      incident_derivative_jones_v=L.Complex2f(two(HUGE, 1), two(NAN, 0)),
                                      face0_operator_m01=L.Complex2f(two(INF, 0), two(0, NAN)),
                                      select_stationary_point=two(0, 0)),
        "bad materials": lambda: coh_utd(face0_eta_r=two(NAN, -HUGE), face1_sigma=two(INF, HUGE),
                                         face0_use_fresnel=two(1, 1), face1_use_fresnel=two(1, NAN),
                                         face1_mu_r=two(0, -1)),
        "count huge": lambda: coh_utd(count=2 ** 31 - 1),
        "count neg": lambda: coh_utd(count=-3),
        **{name: lambda c=c: coh_utd(count=c) for name, c in neg_counts.items()},
        "count zero": lambda: coh_utd(count=0),
        "short y": lambda: coh_utd(edge_dir=L.Array3f(L.Float([0, 0]), L.Float([1]), L.Float([0, 0]))),
        "short imag": lambda: coh_utd(face1_operator_m11=L.Complex2f(L.Float([1, 1]), L.Float([0]))),
        "default record": lambda: C.DfrCoherentUtdStates(),
        "ignore ids huge": lambda: coh_utd(ignore_prim_ids=L.Int([2 ** 31 - 1, -2 ** 31]), ignore_k=1),
        "ignore k huge": lambda: coh_utd(ignore_prim_ids=L.Int([1, 2]), ignore_k=2 ** 31 - 1),
        "ignore k neg": lambda: coh_utd(ignore_prim_ids=L.Int([1, 2]), ignore_k=-1),
        "ignore short": lambda: coh_utd(ignore_prim_ids=L.Int([1, 2, 3]), ignore_k=2),
        "ignore k alone": lambda: coh_utd(ignore_k=4),
        "ignore wider": lambda: coh_utd(ignore_prim_ids=L.Int([0, 1, -1, 5, 9]), ignore_k=2),
    }
    coh_other = {
        "grid nan": lambda s, st: coh_call(s, st, coh_grid(coord0_max=NAN)),
        "grid inf": lambda s, st: coh_call(s, st, coh_grid(position=INF, coord1_min=-INF)),
        "grid axis": lambda s, st: coh_call(s, st, coh_grid(axis=-1)),
        "cells overflow": lambda s, st: coh_call(s, st, coh_grid(resolution0=2 ** 31 - 1, resolution1=2 ** 31 - 1)),
        "lanes overflow": lambda s, st: coh_call(s, st, coh_grid(resolution0=2 ** 30, resolution1=1)),
        "area zero": lambda s, st: coh_call(s, st, coh_grid(cell_area=0.0)),
        "k nan": lambda s, st: coh_call(s, st, None, 0, coh_opts(k=NAN)),
        **{name: lambda s, st, w=w: coh_call(s, st, None, 0, coh_opts(wavelength=w))
           for name, w in {**bad_wavelengths, **end_wavelengths}.items()},
        **{name: lambda s, st, k=k: coh_call(s, st, None, 0, coh_opts(k=k)) for name, k in {**bad_ks, **end_ks}.items()},
        "k neg": lambda s, st: coh_call(s, st, None, 0, coh_opts(k=-6.0)),
        "k inf": lambda s, st: coh_call(s, st, None, 0, coh_opts(k=INF)),
        "k zero": lambda s, st: coh_call(s, st, None, 0, coh_opts(k=0.0)),
        "omega": lambda s, st: coh_call(s, st, None, 0, coh_opts(omega=1e9)),
        "omega inf": lambda s, st: coh_call(s, st, None, 0, coh_opts(omega=INF)),
        "pol nan": lambda s, st: coh_call(s, st, None, 0, coh_opts(tx_pol_x=NAN, tx_pol_y=INF)),
        "pol zero": lambda s, st: coh_call(s, st, None, 0, coh_opts(tx_pol_x=0.0)),
        "wavelength nan": lambda s, st: coh_call(s, st, None, 0, coh_opts(wavelength=NAN)),
        "max order": lambda s, st: coh_call(s, st, None, 0, coh_opts(max_order=2)),
        "receiver model": lambda s, st: coh_call(s, st, None, 0, coh_opts(receiver_model=-1)),
        "prefilter off": lambda s, st: coh_call(s, st, None, 0, coh_opts(prefilter_visibility=False)),
        "mask empty": lambda s, st: coh_call(s, st, None, 0, None, L.Bool()),
        "mask wider": lambda s, st: coh_call(s, st, None, 0, None, L.Bool([True] * 3)),
        "mask ad": lambda s, st: coh_call(s, st, None, 0, None, A.Bool([True])),
        "material none": lambda s, st: coh_call(s, st, None, None),
        "default options": lambda s, st: s.accum_dfr_coherent_direct(st, coh_grid(), 0),
    }
    full_utd = "full UTD state fields must cover state count."

    def coh_count(count):
        return f"invalid state count. states.count is {count}; it must be positive."
    coh_utd_refusals = {"count huge": f"{full_utd} edge_pos has 2 lanes for 2147483647 states.",
                        "short y": f"{full_utd} edge_dir has 1 lane for 2 states.",
                        "short imag": f"{full_utd} face1_operator_m11 has 1 lane for 2 states.",
                        "count neg": coh_count(-3), **{name: coh_count(c) for name, c in neg_counts.items()},
                        "count zero": coh_count(0), "default record": coh_count(0),
                        "ignore k huge": "ignore_prim_ids must hold ignore_k entries per state.",
                        "ignore short": "ignore_prim_ids must hold ignore_k entries per state.",
                        "ignore k neg": "ignore_k must be positive when ignore_prim_ids is provided."}
    # The form over UTD states checks no cell area.
    coh_other_refusals = {
        "grid nan": "grid bounds must be ordered.", "grid axis": "grid.axis must be 0, 1, or 2.",
        "cells overflow": "invalid launch count. 2147483647 x 2147483647 cells x 2 states is 9223372028264841218 "
                          "lanes; at most 2147483647.",
        "lanes overflow": "invalid launch count. 1073741824 x 1 cells x 2 states is 2147483648 lanes; "
                          "at most 2147483647.",
        "wavelength nan": "wavelength must be positive.", "max order": "only max_order == 1 is supported.",
        "k nan": "k must be positive.", "k neg": "k must be positive.", "k inf": "k must be positive.",
        "k zero": "k must be positive.", "default options": "k must be positive.",
        **{name: WAVELENGTH_RANGE for name in bad_wavelengths}, **{name: K_RANGE for name in bad_ks},
        "receiver model": "only matched isotropic receivers are supported.",
        "mask empty": "active width must be 1 or match state count.",
        "mask wider": "active width must be 1 or match state count.",
        "material none": unmatched("accum_dfr_coherent_direct"),
    }
    coh_rec_refusals = {"components narrow": "state fields must cover state count. edge_pos has 1 lane for 2 states.",
                        "count huge": "state fields must cover state count. edge_index has 2 lanes for 2147483647 "
                                      "states.",
                        "count zero": coh_count(0), "edge index only": coh_count(0),
                        "count neg": coh_count(-3), **{name: coh_count(c) for name, c in neg_counts.items()}}
    coh_rec_cases = {
        "good": lambda: dfr_states(),
        "bad values": dfr_state_cases["bad values"],
        "prims out of range": dfr_state_cases["prims out of range"],
        "components narrow": dfr_state_cases["components narrow"],
        "count huge": dfr_state_cases["count huge"],
        "count zero": dfr_state_cases["empty"],
        "edge index only": dfr_state_cases["edge index only"],
        **{name: dfr_state_cases[name] for name in ("count neg", *neg_counts)},
    }
    for trace in traces:
        def coh_refusal(case, trace=trace):
            return refusal("accum_dfr_coherent_direct", trace, case)
        for sname, make in coh_utd_cases.items():
            add(f"Scene.accum_dfr_coherent_direct[utd {sname}, {trace}]",
                lambda make=make, trace=trace: coh_call(scene(trace), make()),
                refuse=coh_refusal(coh_utd_refusals.get(sname)))
        for oname, call in coh_other.items():
            add(f"Scene.accum_dfr_coherent_direct[utd {oname}, {trace}]",
                lambda call=call, trace=trace: call(scene(trace), coh_utd()),
                refuse=coh_refusal(coh_other_refusals.get(oname)))
        for sname, make in coh_rec_cases.items():
            add(f"Scene.accum_dfr_coherent_direct[records {sname}, {trace}]",
                lambda make=make, trace=trace: coh_call(scene(trace), make(), None, dfr_material(),
                                                        coh_opts(select_diffraction_point=False)),
                refuse=coh_refusal(coh_rec_refusals.get(sname)))
        rec_rows = {
            "search": lambda s: coh_call(s, dfr_states(), None, dfr_material()),
            "area huge": lambda s: coh_call(s, dfr_states(), coh_grid(cell_area=HUGE), dfr_material()),
            "material empty": lambda s: coh_call(s, dfr_states(), None, dfr_material(0)),
            "material widths": lambda s: coh_call(s, dfr_states(), None, dfr_material(valid=L.Bool([True]))),
            "material values": lambda s: coh_call(s, dfr_states(), None, dfr_material(
                gain=L.Float([NAN, -HUGE]), valid=L.Bool([True, True]))),
            "material ad": lambda s: coh_call(s, dfr_states(), None, dfr_material(mod=A, cls=C.DfrMaterialAD)),
            "mask wider": lambda s: coh_call(s, dfr_states(), None, dfr_material(), None, L.Bool([True] * 3)),
            "ad": lambda s: coh_call(s, dfr_states(mod=A, cls=C.DfrStatesAD), None,
                                     dfr_material(mod=A, cls=C.DfrMaterialAD)),
            **{name: lambda s, w=w: coh_call(s, dfr_states(), None, dfr_material(), coh_opts(wavelength=w))
               for name, w in {**bad_wavelengths, **end_wavelengths}.items()},
            **{name: lambda s, k=k: coh_call(s, dfr_states(), None, dfr_material(), coh_opts(k=k))
               for name, k in {**bad_ks, **end_ks}.items()},
        }
        rec_refusals = {"material empty": "material payload must not be empty.",
                        "material widths": "material payload fields must have matching widths.",
                        "material ad": "bad cast", "mask wider": "active width must be 1 or match state count.",
                        "ad": "AD inputs are not supported yet.",
                        **{name: WAVELENGTH_RANGE for name in bad_wavelengths}, **{name: K_RANGE for name in bad_ks}}
        for name, fn in rec_rows.items():
            add(f"Scene.accum_dfr_coherent_direct[records {name}, {trace}]", lambda fn=fn, trace=trace: fn(scene(trace)),
                refuse=coh_refusal(rec_refusals.get(name)))
        add(f"Scene.accum_dfr_coherent_direct[utd ad, {trace}]",
            lambda trace=trace: coh_call(scene(trace), C.DfrCoherentUtdStatesAD(), None, 0, None, A.Bool([True])),
            refuse=coh_refusal("AD inputs are not supported yet."))
        add(f"Scene.accum_dfr_coherent_direct[unbuilt, {trace}]",
            lambda trace=trace: coh_call(scene(trace, build=False), dfr_states(), None, dfr_material()),
            refuse=coh_refusal("scene is not built."))
        add(f"Scene.accum_dfr_coherent_direct[wrong class, {trace}]",
            lambda trace=trace: coh_call(scene(trace), C.DfrCoherentEdge()),
            refuse=unmatched("accum_dfr_coherent_direct"))


def dfr_memory_rows(add):
    """Diffraction outputs larger than the process can have, refused before
    anything is allocated: the sampled accumulations' seven floats a cell
    (and, on the differentiable route, the record of a flag and four numbers
    a sample kept for the derivatives), the coherent accumulation's sixteen
    numbers a cell, the path export's 89 bytes a path slot."""
    def coh_grid(r):
        return dfr_grid(position=-1.0, resolution0=r, resolution1=r)

    big = 30000 ** 2
    over_cells = over_memory("30000 x 30000 cells x 28 bytes", big * 28)
    T = 2 ** 30
    over_samples = over_memory(f"3 x 2 cells x 28 bytes and {T} samples x 17 bytes", 6 * 28 + T * 17)
    many = dict(direct_samples=T, keller_samples=0, suffix_samples=0, strategy_mask=1)
    many_rx = L.Float([0.5] * 20000)
    rows = {
        "accum_dfr_direct": {
            "cells": (lambda s: s.accum_dfr_direct(dfr_states(), dfr_grid(resolution0=30000, resolution1=30000),
                                                   dfr_material(), dfr_options()), over_cells),
            "ad cells": (lambda s: Differentiated(s).accum_dfr_direct(
                dfr_states(), dfr_grid(resolution0=30000, resolution1=30000), dfr_material(), dfr_options()),
                over_memory("30000 x 30000 cells x 28 bytes and 18 samples x 17 bytes", big * 28 + 18 * 17)),
            "ad samples": (lambda s: Differentiated(s).accum_dfr_direct(dfr_states(), dfr_grid(), dfr_material(),
                                                                       dfr_options(**many)), over_samples),
        },
        "accum_dfr": {
            "cells": (lambda s: Chain(s, 2).accum_dfr_direct(
                dfr_states(), dfr_grid(resolution0=30000, resolution1=30000), dfr_material(), dfr_options()),
                over_cells),
            "ad samples": (lambda s: Chain(Differentiated(s), 3).accum_dfr_direct(
                dfr_states(), dfr_grid(), dfr_material(), dfr_options(**many)), over_samples),
        },
        "accum_dfr_coherent_direct": {
            "utd cells": (lambda s: s.accum_dfr_coherent_direct(coh_tx_states(scene("optix", "drjit")),
                                                                coh_grid(20000), 0, dfr_opts()),
                          over_memory("20000 x 20000 cells x 64 bytes", 20000 ** 2 * 64)),
            "records cells": (lambda s: s.accum_dfr_coherent_direct(dfr_states(), coh_grid(20000), dfr_material(),
                                                                    dfr_opts()),
                              over_memory("20000 x 20000 cells x 64 bytes", 20000 ** 2 * 64)),
        },
        "trace_dfr_paths": {
            "capacity": (lambda s: s.trace_dfr_paths(
                L.Array3f(many_rx, many_rx, L.Float([0.0] * 20000)), L.Array3f(many_rx, many_rx, many_rx),
                dfr_states(), dfr_material(), (lambda o: (setattr(o, "k", 6.28), setattr(o, "max_paths", 1), o)[2])(
                    C.DfrPathOptions())), over_memory("400000000 paths x 89 bytes", 400000000 * 89)),
        },
    }
    for trace in traces:
        for op, cases in rows.items():
            for name, (call, refused) in cases.items():
                add(f"Scene.{op}[output over limit, {name}, {trace}]",
                    under_limit(lambda call=call, trace=trace: call(scene(trace))),
                    refuse=refusal(op, trace, refused))
        # The same limit on the data segment; and without a limit, the
        # machine's own memory (a row only where the output exceeds it).
        add(f"Scene.accum_dfr_coherent_direct[output over data limit, {trace}]",
            under_limit(lambda trace=trace: scene(trace).accum_dfr_coherent_direct(
                dfr_states(), coh_grid(20000), dfr_material(), dfr_opts()), which="RLIMIT_DATA"),
            refuse=refusal("accum_dfr_coherent_direct", trace,
                           over_memory("20000 x 20000 cells x 64 bytes", 20000 ** 2 * 64)))
        side = 46340  # one state: 2147395600 lanes, 137 GB of output
        if side ** 2 * 64 > memory_limit():
            add(f"Scene.accum_dfr_coherent_direct[output over memory, {trace}]",
                lambda trace=trace: scene(trace).accum_dfr_coherent_direct(
                    dfr_states(1), coh_grid(side), dfr_material(1), dfr_opts()),
                refuse=refusal("accum_dfr_coherent_direct", trace,
                               over_memory(f"{side} x {side} cells x 64 bytes", side ** 2 * 64, None)))


# Every field a diffraction query reads, cut to one lane in one component at
# a time (the rest WIDE lanes): the query refuses it with its own message,
# where it would otherwise read the other lanes past the end of that
# component. The fields a query never reads, or reads only where it can tell
# (the face normals that tell a wedge, the edge geometry of candidate edges
# left unfiltered), stay allowed at one lane.
WIDE = 200


def one_lane(record, field, comp):
    """`record` with component `comp` of `field` (None: the whole scalar
    field) cut to its first lane."""
    v = getattr(record, field)
    if comp is None:
        setattr(record, field, type(v)(v[0]))
    else:
        parts = [v[i] for i in range(dr.size_v(v))]
        parts[comp] = type(parts[comp])(parts[comp][0])
        setattr(record, field, type(v)(*parts))
    return record


def components(value):
    n = dr.size_v(value)
    names = {3: "xyz", 2: ("real", "imag")}.get(n)
    return [(None, "")] if names is None else [(i, "." + c) for i, c in enumerate(names)]


def tiled(record, n):
    """`record` with every array member repeated to `n` lanes."""
    for name, prop in vars(type(record)).items():
        v = getattr(record, name) if isinstance(prop, property) else None
        if not dr.is_array_v(v) or dr.width(v) == 0:
            continue
        idx = L.UInt32(np.arange(n, dtype=np.uint32) % dr.width(v))
        if dr.size_v(v) in (2, 3):
            setattr(record, name, type(v)(*(dr.gather(type(v[i]), v[i], idx) for i in range(dr.size_v(v)))))
        else:
            setattr(record, name, dr.gather(type(v), v, idx))
    if hasattr(record, "count"):
        record.count = n
    return record


def dfr_width_rows(add):
    """Field x component x entry point of the diffraction queries."""
    sampled = ["edge_index", "edge_pos", "edge_dir", "edge_t_min", "edge_t_max", "n0", "n1", "prim0", "prim1",
               "exterior_angle", "src", "src_power", "wi", "d0", "prefix_depth"]
    utd_read = ["edge_pos", "edge_dir", "n0", "n_face_n", "source_pos", "incident_basis_u", "incident_basis_v",
                "incident_basis_k", "wedge_n", "edge_line_min", "edge_line_max", "face0_eta_r", "face0_mu_r",
                "face0_sigma", "face0_gain", "face0_use_fresnel", "face1_eta_r", "face1_mu_r", "face1_sigma",
                "face1_gain", "face1_use_fresnel", "select_stationary_point", "incident_field",
                "incident_normal_derivative", "r_face0", "r_face_n", "incident_vector_x", "incident_vector_y",
                "incident_vector_z", "incident_normal_derivative_vector_x", "incident_normal_derivative_vector_y",
                "incident_normal_derivative_vector_z", "incident_jones_u", "incident_jones_v",
                "incident_derivative_jones_u", "incident_derivative_jones_v", "face0_operator_m00",
                "face0_operator_m01", "face0_operator_m10", "face0_operator_m11", "face1_operator_m00",
                "face1_operator_m01", "face1_operator_m10", "face1_operator_m11", "owner_code", "adjacent_face0",
                "adjacent_face1"]
    utd_unread = ["edge_index", "path_length_prefix", "first_interaction_pos", "source_type_code",
                  "prefix_reflection_depth", "intermediate_reflection_depth", "suffix_reflection_depth",
                  "approximation_mode_code", "order"]
    edge_fields = ["edge_index", "edge_pos", "edge_dir", "n0", "n_face_n", "wedge_n", "edge_line_min",
                   "edge_line_max", "adjacent_face0", "adjacent_face1"]
    wide_states = lambda: dfr_states(WIDE)  # noqa: E731
    wide_utd = lambda: tiled(coh_tx_states(scene("optix", "drjit")), WIDE)  # noqa: E731
    wide_edges = lambda: dfr_edges(WIDE)  # noqa: E731
    tx1, rx3 = v3(L, [(0, 0, 0)]), v3(L, [(0.5, 0.5, 0.9), (0.1, 0.9, 0.2), (0.9, 0.1, 0.7)])
    popts = C.DfrPathOptions()
    popts.k, popts.max_paths = 6.28, 2
    cgrid = dfr_grid(position=-1.0)

    def chain(ad, initial, recursive):
        s = Differentiated(scene("optix")) if ad else scene("optix")
        return Chain(s, 2, lambda: initial, lambda: recursive).accum_dfr_direct(
            dfr_states(), dfr_grid(), dfr_material(), dfr_options())

    def paths(ad, st):
        if not ad:
            return scene("optix").trace_dfr_paths(tx1, rx3, st, dfr_material(), popts)
        return scene("optix").trace_dfr_paths(v3(A, [(0, 0, 0)]), v3(A, [(0.5, 0.5, 0.9)]),
                                              Differentiated(None)._ad(st),
                                              dfr_material(mod=A, cls=C.DfrMaterialAD), popts)

    def direct(ad, st):
        s = Differentiated(scene("optix")) if ad else scene("optix")
        return s.accum_dfr_direct(st, dfr_grid(), dfr_material(), dfr_options())

    def pairs(prev, edges, filtered):
        return scene("optix", "drjit").build_dfr_coherent_higher_candidates(
            prev, edges, L.Int([0] * 8), dfr_opts(higher_filter_visibility=filtered))

    # (query, route, record maker, call on the record, fields refused (with
    # their message), fields allowed at one lane)
    covers = "state fields must cover state count."
    entries = []
    for ad in (False, True):
        tag = "ad " if ad else ""
        entries += [
            ("trace_dfr_paths", tag + "states", wide_states, lambda st, ad=ad: paths(ad, st),
             {f: covers for f in sampled[1:12]} | {"edge_index": "invalid state count."}, sampled[12:]),
            ("accum_dfr_direct", tag + "states", wide_states, lambda st, ad=ad: direct(ad, st),
             {f: covers for f in sampled[1:]} | {"edge_index": "invalid state count."}, []),
            ("accum_dfr", tag + "initial", wide_states, lambda st, ad=ad: chain(ad, st, dfr_states(WIDE)),
             {f: "initial " + covers for f in sampled[1:5] + sampled[7:12]}
             | {"edge_index": "invalid initial state count."}, ["n0", "n1"] + sampled[12:]),
            ("accum_dfr", tag + "recursive", wide_states, lambda st, ad=ad: chain(ad, dfr_states(WIDE), st),
             {f: "recursive " + covers for f in sampled[1:5] + sampled[7:10]}
             | {"edge_index": "invalid recursive state count."}, ["n0", "n1"] + sampled[10:]),
        ]
    entries += [
        ("accum_dfr_coherent_direct", "states", wide_states,
         lambda st: scene("optix").accum_dfr_coherent_direct(st, cgrid, dfr_material(), dfr_opts()),
         {f: covers for f in sampled}, []),
        ("accum_dfr_coherent_direct", "utd", wide_utd,
         lambda st: scene("optix").accum_dfr_coherent_direct(st, cgrid, 0, dfr_opts()),
         {f: "full UTD " + covers for f in utd_read}, utd_unread),
        ("build_dfr_coherent_tx_states", "edges", wide_edges,
         lambda e: scene("optix", "drjit").build_dfr_coherent_tx_states(e, [0.5, 0.5, 5], dfr_mat(), dfr_opts()),
         {f: "edge fields must cover edge count." for f in edge_fields}, []),
        ("build_dfr_coherent_higher_candidates", "previous", wide_utd,
         lambda st: pairs(st, wide_edges(), False),
         {f: "previous " + covers for f in ("edge_index", "edge_pos", "source_pos", "incident_basis_u",
                                            "incident_basis_v", "incident_basis_k")}, []),
        ("build_dfr_coherent_higher_candidates", "filtered previous", wide_utd,
         lambda st: pairs(st, wide_edges(), True),
         {f: "visibility filtering requires edge positions and adjacent faces."
          for f in ("adjacent_face0", "adjacent_face1")}, []),
        ("build_dfr_coherent_higher_candidates", "edges", wide_edges,
         lambda e: pairs(wide_utd(), e, False), {}, edge_fields),
        ("build_dfr_coherent_higher_candidates", "filtered edges", wide_edges,
         lambda e: pairs(wide_utd(), e, True),
         {f: "visibility filtering requires edge positions and adjacent faces."
          for f in ("edge_pos", "adjacent_face0", "adjacent_face1")},
         ["n0", "n_face_n", "wedge_n", "edge_dir", "edge_line_min", "edge_line_max"]),
    ]
    shapes = {wide_states: C.DfrStates(), wide_utd: C.DfrCoherentUtdStates(), wide_edges: C.DfrCoherentEdge()}
    def named(message, field):
        """A "... fields must cover ... count." refusal names the short field
        and the two lengths."""
        if "must cover" not in message:
            return message
        return f"{message} {field} has 1 lane for {WIDE} {'edges' if 'edge count' in message else 'states'}."

    for op, route, make, call, refused, allowed in entries:
        probe = shapes[make]  # a default record: its members' kinds, without running anything here
        for field in list(refused) + list(allowed):
            for comp, cname in components(getattr(probe, field)):
                add(f"Scene.{op}[{route} {field}{cname} one lane, optix]",
                    lambda make=make, call=call, field=field, comp=comp: call(one_lane(make(), field, comp)),
                    refuse=f"Scene::{op}(): {named(refused[field], field)}" if field in refused else None)


# ============================================================ surfels

def surfel_rows(add):
    """Surfel scenes: the single-launch trace, compositing and their routes."""
    def surfels(mod=L, centre=((0, 0, 2), (0.5, 0, 3)), tu=((1, 0, 0),) * 2, tv=((0, 1, 0),) * 2,
                opacity=(0.5, 0.7), build=True, **kw):
        o = C.SurfelTraceOptions()
        for k, v in kw.items():
            setattr(o, k, v)
        s = C.SurfelScene(C.SurfelCloud(v3(mod, centre), v3(mod, tu), v3(mod, tv), mod.Float(list(opacity))), o)
        if build:
            s.build()
        return s

    def feature_request(count):
        ro = C.SurfelRenderOptions.feature(0)
        ro.channel_count = count
        return ro

    surfel_queries = {
        "composite_alpha": lambda s, r, *a: s.composite_alpha(r, *a),
        "render": lambda s, r, *a: s.render(r, C.SurfelRenderOptions.rgb(normal=True), *a),
        "intersect": lambda s, r, *a: s.intersect(r, *a),
        "shadow_test": lambda s, r, *a: s.shadow_test(r, *a),
    }
    # The shadow test refuses as the intersection it runs.
    surfel_unbuilt = {"composite_alpha": "SurfelOptixScene::composite_alpha(): scene is not built.",
                      "render": "SurfelScene::render(): scene is not built.",
                      "intersect": "SurfelScene::intersect(): scene is not built.",
                      "shadow_test": "SurfelScene::intersect(): scene is not built."}
    surfel_rays = {
        "nan origin": ((NAN, 0, 0), (0, 0, 1), None),
        "inf direction": ((0, 0, 0), (0, INF, 1), None),
        "huge": ((HUGE, 0, 0), (0, 0, HUGE), None),
        "zero direction": ((0, 0, 0), (0, 0, 0), None),
        "tmax nan": ((0, 0, 0), (0, 0, 1), [NAN]),
        "tmax -inf": ((0, 0, 0), (0, 0, 1), [-INF]),
        "empty": ((L.Float(), L.Float(), L.Float()), (L.Float(), L.Float(), L.Float()), None),
        "widths differ": (([0, 1], [0, 1, 2], 0), (0, 0, 1), None),
        "tmax wider": (([0, 1], [0, 1], 0), (0, 0, 1), [1, 2, 3]),
        "one origin, two directions": ((0, 0, 0), ([0, 0], [0, 0], [1, -1]), None),
    }
    for (mod, cls) in ((L, C.Ray), (A, C.RayAD)):
        fl = cls.__name__
        for rname, (o, d, tmax) in surfel_rays.items():
            if isinstance(o[0], type(L.Float())) and mod is A:
                o, d = (A.Float(), A.Float(), A.Float()), (A.Float(), A.Float(), A.Float())
            for qname, q in surfel_queries.items():
                for mode in ((0, 1, 2) if qname == "composite_alpha" else (0,)):
                    add(f"SurfelScene.{qname}[{rname}, {fl}, mode {mode}]",
                        lambda q=q, o=o, d=d, tmax=tmax, mod=mod, cls=cls, mode=mode: q(
                            surfels(primitive_mode=mode), ray(o, d, tmax, mod=mod, cls=cls)))
        for qname, q in surfel_queries.items():
            for mname, mask in {"empty": [], "wider": [True] * 5, "false": [False]}.items():
                add(f"SurfelScene.{qname}[mask {mname}, {fl}]",
                    lambda q=q, mod=mod, cls=cls, mask=mask: q(
                        surfels(), ray(([0, 0.5], 0, 0), (0, 0, 1), mod=mod, cls=cls), mod.Bool(mask)))
            add(f"SurfelScene.{qname}[unbuilt, {fl}]",
                lambda q=q, mod=mod, cls=cls: q(surfels(build=False), ray((0, 0, 0), (0, 0, 1), mod=mod, cls=cls)),
                refuse=surfel_unbuilt[qname])
            add(f"SurfelScene.{qname}[none, {fl}]", lambda q=q: q(surfels(), None), refuse=unmatched(qname))
    for name, kw in {"K 1, continued, many segments": dict(max_candidate_hits=1, continue_after_full_buffer=True,
                                                           max_trace_segments=2 ** 31 - 1, transmittance_min=0.0),
                     "K overflows 32 bits": dict(max_candidate_hits=2 ** 31 - 1),
                     "stats": dict(collect_candidate_stats=True, max_candidate_hits=1),
                     "alpha_cap tiny": dict(alpha_cap=1e-30, alpha_min=1e-30)}.items():
        for qname, q in surfel_queries.items():
            # Compositing keeps K candidates for every ray; the intersection keeps one.
            overflow = name == "K overflows 32 bits" and qname in ("composite_alpha", "render")
            add(f"SurfelScene.{qname}[options {name}]",
                lambda q=q, kw=kw: q(surfels(**kw), ray(([0, 0.5, 0], 0, 0), (0, 0, 1))),
                refuse=f"SurfelOptixScene::{qname}(): 3 rays with max_candidate_hits 2147483647 need 6442450941 "
                       "candidate slots, more than the 4294967295 lanes of one array." if overflow else None)
    for name, geo in {"nan centre": dict(centre=((NAN, 0, 2), (0.5, 0, 3))),
                      "inf centre": dict(centre=((0, 0, INF), (0.5, 0, 3))),
                      "huge centre": dict(centre=((HUGE, 0, 2), (0.5, 0, 3))),
                      "nan tangent": dict(tu=((NAN, 0, 0), (1, 0, 0))),
                      "huge tangent": dict(tv=((0, HUGE, 0), (0, 1, 0))),
                      "zero tangents": dict(tu=((0, 0, 0),) * 2, tv=((0, 0, 0),) * 2),
                      "parallel tangents": dict(tv=((2, 0, 0),) * 2),
                      "nan opacity": dict(opacity=(NAN, INF))}.items():
        for qname, q in surfel_queries.items():
            for mode in (0, 1, 2):
                add(f"SurfelScene.{qname}[{name}, mode {mode}]",
                    lambda q=q, geo=geo, mode=mode: q(surfels(primitive_mode=mode, **geo),
                                                      ray(([0, 0.5], 0, 0), (0, 0, 1))))
    for name, (ro, refused) in {
            "sh_degree huge": (lambda: C.SurfelRenderOptions.rgb(sh_degree=2 ** 31 - 1),
                               "SurfelScene::render(): sh_degree must be in [0, 3]."),
            "sh_degree neg": (lambda: C.SurfelRenderOptions.rgb(sh_degree=-5),
                              "SurfelScene::render(): sh_degree must be in [0, 3]."),
            "channel_count neg": (lambda: feature_request(-3),
                                  "SurfelRenderOptions.feature(): channel_count must be positive."),
            "channel_count huge": (lambda: feature_request(2 ** 31 - 1),
                                   "SurfelScene::render(): requested feature channel_count exceeds appearance."),
            "channel_count 1": (lambda: feature_request(1), None),
            "background nan": (lambda: C.SurfelRenderOptions.rgb(background_rgb=dr.scalar.Array3f(NAN, INF, -HUGE)),
                               None),
            "options none": (lambda: None, unmatched("render"))}.items():
        for (mod, cls) in ((L, C.Ray), (A, C.RayAD)):
            add(f"SurfelScene.render[{name}, {cls.__name__}]",
                lambda ro=ro, mod=mod, cls=cls: surfels().render(ray(([0, 0.5], 0, 0), (0, 0, 1), mod=mod, cls=cls),
                                                                 ro()), refuse=refused)
    for name, geometry in {
        "nan": lambda: C.SurfelGeometry(v3(L, [(NAN, 0, 2), (0.5, 0, 3)]), v3(L, [(1, 0, 0)] * 2), v3(L, [(0, 1, 0)] * 2)),
        "inf tangent": lambda: C.SurfelGeometry(v3(L, [(0, 0, 2), (0.5, 0, 3)]), v3(L, [(INF, 0, 0)] * 2),
                                                v3(L, [(0, 1, 0)] * 2)),
        "one more": lambda: C.SurfelGeometry(v3(L, [(0, 0, 2)] * 3), v3(L, [(1, 0, 0)] * 3), v3(L, [(0, 1, 0)] * 3)),
        "one fewer": lambda: C.SurfelGeometry(v3(L, [(0, 0, 2)]), v3(L, [(1, 0, 0)]), v3(L, [(0, 1, 0)])),
    }.items():
        def geometry_then_query(geometry=geometry):
            s = surfels()
            s.update_geometry(geometry())
            return s.composite_alpha(ray(([0, 0.5], 0, 0), (0, 0, 1)))
        add(f"SurfelScene.update_geometry[{name}]", geometry_then_query,
            refuse="SurfelScene::update_geometry(): geometry surfel count must match the built scene."
            if name.startswith("one") else None)
        add(f"SurfelScene.update_geometry[{name}, unbuilt]",
            lambda geometry=geometry: surfels(build=False).update_geometry(geometry()),
            refuse="SurfelScene::update_geometry(): scene is not built.")
    for name, make in {"sh deg 3": lambda: C.SurfelAppearance.sh(L.Float([0.5, 0.5]), L.Float([NAN] * 96), 3),
                       "features inf": lambda: C.SurfelAppearance.features(L.Float([INF, 1]), L.Float([HUGE] * 4), 2),
                       "rgb nan": lambda: C.SurfelAppearance.rgb(L.Float([0.5, NAN]), L.Array3f(NAN, 1, INF))}.items():
        for qname in ("render", "composite_alpha"):
            def appearance_then_query(make=make, qname=qname, name=name):
                s = surfels()
                s.update_appearance(make())
                ro = C.SurfelRenderOptions.rgb(sh_degree=3) if name == "sh deg 3" else C.SurfelRenderOptions()
                if name == "sh deg 3":
                    ro.color_model = C.SurfelColorModel.SH
                r = ray(([0, 0.5], 0, 0), (0, 0, 1))
                return s.render(r, ro) if qname == "render" else s.composite_alpha(r)
            # One colour for two surfels.
            add(f"SurfelScene.{qname}[appearance {name}]", appearance_then_query,
                refuse="SurfelAppearance(): values must have surfel_count * values_per_surfel lanes."
                if name == "rgb nan" else None)
    for name, ends in {"nan": ((NAN, 0, 0), (0, 0, 4)), "inf": ((0, 0, 0), (0, INF, 4)),
                      "huge": ((0, 0, -HUGE), (0, 0, HUGE)), "empty": ((L.Float(),) * 3, (L.Float(),) * 3),
                      "widths differ": (([0, 1], 0, 0), ([0, 0, 0], 0, 4))}.items():
        add(f"SurfelScene.visible[{name}]",
            lambda ends=ends: surfels().visible(L.Array3f(*ends[0]), L.Array3f(*ends[1])))


# ============================================================ segment visibility

def visibility_rows(add):
    """Segment visibility (a list of ignore ids sends OptiX scenes to the
    native launch)."""
    one_lane_rule = "start, end and active must have one lane or one lane per ray."
    for trace in traces + ["none"]:
        def vis_refusal(op, case, trace=trace):
            return refusal(op, trace, case)
        for tag, ids in {"no list": [], "list": [5, 2 ** 31 - 1]}.items():
            def ig(n, ids=ids):
                return L.Int([ids[i % len(ids)] for i in range(n)]) if ids else L.Int()
            at = f"{tag}, {trace}"
            for name, bad in bad_points.items():
                add(f"Scene.visible[{name} start, {at}]",
                    lambda bad=bad, trace=trace, ig=ig: scene(trace).visible(pts(bad, A0), pts(B0, B0), ig(2)),
                    refuse=vis_refusal("visible", None))
                add(f"Scene.visible[{name} end, {at}]",
                    lambda bad=bad, trace=trace, ig=ig: scene(trace).visible(pts(A0, A0), pts(bad, B0), ig(2)),
                    refuse=vis_refusal("visible", None))
                add(f"Scene.visible_pair[{name} end_b, {at}]",
                    lambda bad=bad, trace=trace, ig=ig: scene(trace).visible_pair(pts(A0, A0), pts(B0, B0),
                                                                                 pts(B1, bad), ig(2)),
                    refuse=vis_refusal("visible_pair", None))
                add(f"Scene.visible_chain[{name} point, {at}]",
                    lambda bad=bad, trace=trace, ig=ig: scene(trace).visible_chain(pts(A0, bad, B0, A0, B0, B1),
                                                                                  L.Int([2, 2]), ig(4)),
                    refuse=vis_refusal("visible_chain", None))
            add(f"Scene.visible[widths differ, {at}]",
                lambda trace=trace, ig=ig: scene(trace).visible(pts(A0, A0), pts(B0), ig(2)),
                refuse=vis_refusal("visible", "start and end must have the same width."))
            add(f"Scene.visible[components differ, {at}]",
                lambda trace=trace, ig=ig: scene(trace).visible(L.Array3f(L.Float([0, 1, 2]), L.Float([0, 1]), 0),
                                                                pts(B0, B0, B0), ig(3)),
                refuse=vis_refusal("visible", one_lane_rule))
            add(f"Scene.visible[empty, {at}]",
                lambda trace=trace, ig=ig: scene(trace).visible(pts(), pts(), ig(0)),
                refuse=vis_refusal("visible", UNREFUSED))
            add(f"Scene.visible[active wider, {at}]",
                lambda trace=trace, ig=ig: scene(trace).visible(pts(A0, A0), pts(B0, B1), ig(2), L.Bool([True] * 5)),
                refuse=vis_refusal("visible", one_lane_rule))
            add(f"Scene.visible[active empty, {at}]",
                lambda trace=trace, ig=ig: scene(trace).visible(pts(A0, A0), pts(B0, B1), ig(2), L.Bool()),
                refuse=vis_refusal("visible", one_lane_rule))
            add(f"Scene.visible_pair[widths differ, {at}]",
                lambda trace=trace, ig=ig: scene(trace).visible_pair(pts(A0, A0), pts(B0, B1), pts(B0), ig(2)),
                refuse=vis_refusal("visible_pair", "start, end_a, and end_b must have the same width."))
            add(f"Scene.visible_chain[lengths, {at}]",
                lambda trace=trace, ig=ig: scene(trace).visible_chain(pts(A0, B0, B1, A0, B0, B1),
                                                                      L.Int([-5, 2 ** 31 - 1]), ig(4)),
                refuse=vis_refusal("visible_chain", None))
            add(f"Scene.visible_chain[not a multiple, {at}]",
                lambda trace=trace, ig=ig: scene(trace).visible_chain(pts(A0, B0, B1), L.Int([1, 1]), ig(2)),
                refuse=vis_refusal("visible_chain", "points width must be a multiple of chain count."))
            add(f"Scene.visible_chain[one point each, {at}]",
                lambda trace=trace, ig=ig: scene(trace).visible_chain(pts(A0, B0), L.Int([1, 1]), ig(0)),
                refuse=vis_refusal("visible_chain", "each chain must contain at least two points."))
            add(f"Scene.visible_chain[components differ, {at}]",
                lambda trace=trace, ig=ig: scene(trace).visible_chain(
                    L.Array3f(L.Float([0, 1, 2, 3]), L.Float([0, 1]), 0), L.Int([1, 1]), ig(2)),
                refuse=vis_refusal("visible_chain", "points must have one lane or one lane per ray."))
            add(f"Scene.visible_chain[active wider, {at}]",
                lambda trace=trace, ig=ig: scene(trace).visible_chain(pts(A0, B0, A0, B0), L.Int([1, 1]), ig(2),
                                                                      L.Bool([True] * 3)),
                refuse=vis_refusal("visible_chain", "chain_length and active must have one lane or one lane per ray."))
        for name, ign in {"neg": [-1, -7], "huge": [2 ** 31 - 1, 2 ** 31 - 1], "width n+1": [0, 1, 2],
                          "one entry": [1]}.items():
            # Ids out of range ignore nothing; a list must hold a whole number of ids per segment.
            refused = "ignore_prim_ids width must be a multiple of ray count." if len(ign) % 2 else None
            add(f"Scene.visible[ignore {name}, {trace}]",
                lambda ign=ign, trace=trace: scene(trace).visible(pts(A0, A0), pts(B0, B1), L.Int(ign)),
                refuse=vis_refusal("visible", refused))
            add(f"Scene.visible_pair[ignore {name}, {trace}]",
                lambda ign=ign, trace=trace: scene(trace).visible_pair(pts(A0, A0), pts(B0, B1), pts(B1, B0),
                                                                       L.Int(ign)),
                refuse=vis_refusal("visible_pair", refused))
        for name, args in {
            "nan src": ((NAN, 0.5, 0), (0, 0.5, 2), (1, 0, 0), 0.0, 1.0),
            "inf dir": (A0, (0, 0.5, 2), (INF, 0, 0), 0.0, 1.0),
            "huge t": (A0, (0, 0.5, 2), (1, 0, 0), -HUGE, HUGE),
            "huge dir": (A0, (0, 0.5, 2), (HUGE, HUGE, 0), 0.0, HUGE),
            "nan t": (A0, (0, 0.5, 2), (1, 0, 0), NAN, 1.0),
        }.items():
            add(f"Scene.visible_edge[{name}, {trace}]",
                lambda args=args, trace=trace: scene(trace).visible_edge(
                    pts(args[0]), pts(args[1]), pts(args[2]), L.Float(args[3]), L.Float(args[4])),
                refuse=vis_refusal("visible_edge", None))
        for name, (fr, refused) in {"empty": ([], "sample_fractions must not be empty."),
                                    "17": ([0.5] * 17, "at most 16 sample fractions are supported."),
                                    "nan": ([NAN, 0.5], None), "huge": ([HUGE, -HUGE], None),
                                    "none": (None, unmatched("visible_edge")),
                                    "str": (["a"], unmatched("visible_edge"))}.items():
            add(f"Scene.visible_edge[fractions {name}, {trace}]",
                lambda fr=fr, trace=trace: scene(trace).visible_edge(pts(A0), pts(B0), pts((1, 0, 0)), L.Float(0),
                                                                     L.Float(1), fr),
                refuse=vis_refusal("visible_edge", refused))
        add(f"Scene.visible_edge[widths differ, {trace}]",
            lambda trace=trace: scene(trace).visible_edge(pts(A0, A0), pts(B0, B0), pts((1, 0, 0)), L.Float([0, 0]),
                                                          L.Float([1, 1])),
            refuse=vis_refusal("visible_edge", "all inputs must have the same width."))
        add(f"Scene.visible_edge[empty, {trace}]",
            lambda trace=trace: scene(trace).visible_edge(pts(), pts(), pts(), L.Float(), L.Float()),
            refuse=vis_refusal("visible_edge", UNREFUSED))
        add(f"Scene.visible[ad nan, {trace}]",
            lambda trace=trace: scene(trace).visible(pts((NAN, 0, 0), mod=A), pts(B0, mod=A), [3], A.Bool(True)),
            refuse=vis_refusal("visible", None))
        add(f"Scene.visible_chain[ad huge, {trace}]",
            lambda trace=trace: scene(trace).visible_chain(pts(A0, (HUGE, 0, HUGE), mod=A), [1], [4]),
            refuse=vis_refusal("visible_chain", None))
        for op, args in {"visible": (None, None), "visible_pair": (None, None, None),
                         "visible_edge": (None, None, None, None, None), "visible_chain": (None, None)}.items():
            add(f"Scene.{op}[none, {trace}]", lambda op=op, args=args, trace=trace: getattr(scene(trace), op)(*args),
                refuse=unmatched(op))
        add(f"Scene.visible[unbuilt, {trace}]",
            lambda trace=trace: scene(trace, build=False).visible(pts(A0), pts(B0), L.Int([1])),
            refuse="Scene::visible(): scene is not built.")
        add(f"Scene.visible_chain[unbuilt, {trace}]",
            lambda trace=trace: scene(trace, build=False).visible_chain(pts(A0, B0), L.Int([1])),
            refuse="Scene::visible_chain(): scene is not built.")


# ============================================================ nearest edges

def nearest_edge_rows(add):
    """Nearest edges."""
    for edge in ["drjit", "optix_drjit", "optix"]:
        def es(edge=edge, build=True):
            return scene("none", edge, build=build)
        for name, bad in bad_points.items():
            add(f"Scene.nearest_edge[{name} point, {edge}]", lambda bad=bad, es=es: es().nearest_edge(pts(bad, A0)))
            add(f"Scene.nearest_edges[{name} point, {edge}]",
                lambda bad=bad, es=es: es().nearest_edges(pts(bad, A0), 4))
            add(f"Scene.nearest_edge[{name} ray origin, {edge}]",
                lambda bad=bad, es=es: es().nearest_edge(ray(bad, (0, 0, 1))))
            add(f"Scene.nearest_edge[{name} ray direction, {edge}]",
                lambda bad=bad, es=es: es().nearest_edge(ray(A0, bad)))
        for name, tmax in {"nan": NAN, "-inf": -INF, "huge": HUGE, "zero": 0.0, "neg": -1.0}.items():
            add(f"Scene.nearest_edge[tmax {name}, {edge}]",
                lambda tmax=tmax, es=es: es().nearest_edge(ray(A0, (1, 0, 0), [tmax])))
        NP, NR, NK = "Scene::nearest_edge(point): ", "Scene::nearest_edge(ray): ", "Scene::nearest_edges(point): "
        for name, k in {"zero": 0, "neg": -1, "17": 17, "huge": 2 ** 31 - 1, "overflow": 2 ** 40, "float": 3.0,
                        "none": None}.items():
            add(f"Scene.nearest_edges[k {name}, {edge}]", lambda k=k, es=es: es().nearest_edges(pts(A0, B0), k),
                refuse=unmatched("nearest_edges") if not isinstance(k, int) or k >= 2 ** 31 else
                NK + ("k must be positive." if k < 1 else "k must be <= 16."))
        add(f"Scene.nearest_edge[empty point, {edge}]", lambda es=es: es().nearest_edge(pts()))
        add(f"Scene.nearest_edges[empty point, {edge}]", lambda es=es: es().nearest_edges(pts(), 2))
        add(f"Scene.nearest_edge[empty ray, {edge}]", lambda es=es: es().nearest_edge(ray(([], [], []), ([], [], []))))
        lanes_rule = "point components and active must have one lane or one lane per query."
        add(f"Scene.nearest_edge[components differ, {edge}]",
            lambda es=es: es().nearest_edge(L.Array3f(L.Float([0, 1, 2]), L.Float([0, 1]), 0)),
            refuse=NP + lanes_rule)
        add(f"Scene.nearest_edge[ray widths differ, {edge}]",
            lambda es=es: es().nearest_edge(ray(([0, 1], [0, 1], [0, 1]), ([1, 0, 0], [0, 1, 0], [0, 0, 1]))),
            refuse=NR + "ray components, tmax and active must have one lane or one lane per query.")
        add(f"Scene.nearest_edge[mask wider, {edge}]",
            lambda es=es: es().nearest_edge(pts(A0, B0), L.Bool([True] * 3)), refuse=NP + lanes_rule)
        add(f"Scene.nearest_edge[mask empty, {edge}]", lambda es=es: es().nearest_edge(pts(A0, B0), L.Bool()),
            refuse=NP + lanes_rule)
        add(f"Scene.nearest_edges[mask wider, {edge}]",
            lambda es=es: es().nearest_edges(pts(A0, B0), 2, L.Bool([True] * 3)), refuse=NK + lanes_rule)
        add(f"Scene.nearest_edge[ad nan point, {edge}]",
            lambda es=es: es().nearest_edge(pts((NAN, 0, 0), mod=A)))
        add(f"Scene.nearest_edge[ad ray, {edge}]",
            lambda es=es: es().nearest_edge(ray((HUGE, 0, 0), (1, 0, 0), mod=A, cls=C.RayAD)))
        add(f"Scene.nearest_edge[none, {edge}]", lambda es=es: es().nearest_edge(None),
            refuse=unmatched("nearest_edge"))
        add(f"Scene.nearest_edge[unbuilt, {edge}]", lambda es=es: es(build=False).nearest_edge(pts(A0)),
            refuse=NP + "scene is not built.")
        add(f"Scene.nearest_edges[unbuilt, {edge}]", lambda es=es: es(build=False).nearest_edges(pts(A0), 2),
            refuse=NK + "scene is not built.")


# ============================================================ the tables, one runner

TABLES = {
    "scene core and ray queries": (module_rows, mesh_rows, scene_rows, ray_query_rows, accessor_rows, record_rows),
    "reflection": (reflection_trace_rows, accumulation_rows, epc_path_rows, epc_field_rows),
    "diffraction": (dfr_direct_rows, dfr_chain_rows, dfr_differentiable_rows, dfr_path_rows, coherent_builder_rows,
                    coherent_accumulation_rows, dfr_memory_rows, dfr_width_rows),
    "surfels": (surfel_rows,),
    "segment visibility": (visibility_rows,),
    "nearest edges": (nearest_edge_rows,),
}


def sweep_cases():
    """(name, callable, refusal) rows of every table; nothing here runs until a row is called."""
    rows = []
    add = lambda name, fn, refuse=None: rows.append((name, fn, refuse))  # noqa: E731
    for tables in TABLES.values():
        for table in tables:
            table(add)
    return rows


SWEEP_REFUSALS = {name: refuse for name, _, refuse in sweep_cases()}
SWEEP_NAMES = list(SWEEP_REFUSALS)


def refused_as(outcome, refusal):
    """Whether an outcome is the refusal a row names: a message alone is a
    RuntimeError's whole message; (type, message) another type's, of which a
    TypeError of the binding is matched on its first line."""
    kind, message = ("RuntimeError", refusal) if isinstance(refusal, str) else refusal
    if outcome == "ok" or "error" not in outcome or outcome["error"] != kind:
        return False
    got = outcome["message"].split("\n")[0] if kind == "TypeError" else outcome["message"]
    return got == message


def own_refusal(outcome):
    """Whether an error is a refusal by one of the system's own checks (a
    native message or "bad cast"), not one that Dr.Jit raised on the way."""
    return outcome["error"] in ("RuntimeError", "IndexError") and not outcome["message"].startswith("jit_")


@pytest.fixture(scope="module")
def sweep_outcomes(once_per_run):
    return once_per_run("bad-input-sweep", lambda: run_in_children("run_sweep", SWEEP_NAMES))


def test_sweep_names_are_unique():
    assert len(SWEEP_NAMES) == len(set(SWEEP_NAMES))


@pytest.mark.parametrize("name", SWEEP_NAMES)
def test_bad_input_gives_a_result_or_an_error(sweep_outcomes, name):
    outcome = sweep_outcomes[name]
    assert "crash" not in outcome, outcome
    refusal = SWEEP_REFUSALS[name]
    if refusal is not None:
        assert refused_as(outcome, refusal), (refusal, outcome)
    elif outcome != "ok":
        assert outcome["error"] in ALLOWED and outcome["message"], outcome
        # Input the system refuses is a row that names its refusal.
        assert not own_refusal(outcome), ("refused by the system, but the row names no refusal", outcome)


# ------------------------------------------------------------ bad rays

BASE_O, BASE_D = (0.25, 0.5, 0.0), (0.0, 0.0, 1.0)


def bent_quad():
    """A quad 100 m wide folded along its diagonal, turned off every axis and
    moved 10 km out, and a ray from 0.5 m under it that meets its second
    triangle: a tie there is no lucky float, and the distance the OptiX
    backend's intersect reports lies some 20 float32 steps past the one the
    reflection queries solve. The direction is one whose float32 length is
    exactly 1, so the queries that normalise it walk the very same ray."""
    ca, sa, cb, sb = math.cos(0.7), math.sin(0.7), math.cos(0.4), math.sin(0.4)
    turn = np.array([[ca, -sa, 0], [sa, ca, 0], [0, 0, 1]]) @ np.array([[1, 0, 0], [0, cb, -sb], [0, sb, cb]])
    out = np.array([10000.0, -7000.0, 3000.0])
    corners = np.array([(0, 0, 100), (100, 0, 120), (100, 100, 100), (0, 100, 90)]) @ turn.T + out
    o = np.array([30, 60, 96.5]) @ turn.T + out
    for k in range(100):
        d = (np.array([0.05, -0.03, 1.0]) + 1e-3 * k) @ turn.T
        d = (d / np.linalg.norm(d)).astype(np.float32)
        if np.dot(d, d) == np.float32(1) and d[0] * d[0] + d[1] * d[1] + d[2] * d[2] == np.float32(1):
            break
    else:
        raise AssertionError("no float32 unit direction found")
    return [tuple(map(float, c)) for c in corners], tuple(map(float, o)), tuple(map(float, d))


BENT_V, BENT_O, BENT_D = bent_quad()


def wide_slant():
    """A quad 10 km wide, 1 km out, and a ray that meets its second triangle
    0.1 m ahead at 85 degrees off the normal, some 10 km from the triangle's
    first corner: there the OptiX backend's own distance lies 4.6 % past the
    one the reflection queries solve (with AVX2 kernels), and the software
    walk's 0.8 % (docs/accuracy.md, "Hit distances on large triangles"), far
    beyond the rounding of tmax. The direction's float32 length is exactly
    1, as on the bent quad."""
    n = np.array([0.3, 0.4, -0.866])
    n /= np.linalg.norm(n)
    u = np.cross(n, (1.0, 0.0, 0.0))
    u /= np.linalg.norm(u)
    w = np.cross(n, u)
    centre = 1000.0 * np.array([0.62, -0.55, 0.56]) / np.linalg.norm([0.62, -0.55, 0.56])
    corners = [centre + a * u + b * w for a, b in ((-7000, -7000), (3000, -7000), (3000, 3000), (-7000, 3000))]
    for k in range(100):
        a = math.radians(85.0 + 1e-4 * k)
        d = (-math.cos(a) * n + math.sin(a) * u).astype(np.float32)
        if np.dot(d, d) == np.float32(1) and d[0] * d[0] + d[1] * d[1] + d[2] * d[2] == np.float32(1):
            break
    else:
        raise AssertionError("no float32 unit direction found")
    o = centre + 1037.0 * w - 0.1 * d.astype(np.float64)
    return [tuple(map(float, c)) for c in corners], tuple(map(float, o)), tuple(map(float, d))


SLANT_V, SLANT_O, SLANT_D = wide_slant()
RAY_SCENES = {"square": SQUARE_V, "bent quad": BENT_V, "wide slant": SLANT_V}


class TieAt:
    """A tmax placed by the backend itself: the t it reports for the hit of
    the row's ray when nothing bounds it (intersect's for the scene's ray
    queries, the reflection traces' for the reflection queries), moved
    `steps` float32 steps (up: past the hit; down: short of it)."""
    def __init__(self, steps=0):
        self.steps = steps


def bad_ray_table():
    """name -> row: origin, direction, tmax (lists are lanes), then per lane
    the expected triangle of a closest hit (-1: none) and occlusion. A closest
    hit decides the reflection traces too; `unit` gives the hits of the
    queries that normalise d first (the accumulation and the EPC path, whose
    tmax counts in metres) and `edge` the lanes with a nearest edge, where
    they differ from it; `wide` whether the native reflection queries take
    the row (they refuse a one-lane origin beside wider directions). The base
    ray hits triangle 1 at t = 1."""
    table = {}

    def add(name, o, d, tmax, prim, occluded, scene="square", unit=None, edge=None, wide=True, cap=False):
        hit = [p >= 0 for p in prim]
        table[name] = dict(o=o, d=d, tmax=tmax, prim=prim, occluded=occluded, scene=scene,
                           unit=hit if unit is None else unit, edge=[True] * len(prim) if edge is None else edge,
                           wide=wide, cap=cap)

    for c in range(6):
        for label, value in (("nan", NAN), ("inf", INF), ("-inf", -INF), ("1e30", 1e30)):
            o, d = list(BASE_O), list(BASE_D)
            (o if c < 3 else d)[c % 3] = value
            # A huge direction still names a line; from an origin 1e30 out
            # every squared distance to an edge overflows float32.
            add(f"{'od'[c // 3]}{'xyz'[c % 3]}={label}", o, d, INF, [-1], [False], edge=[c >= 3 and value == 1e30])
    # A NaN or -inf extent bounds nothing: such a ray meets nothing, for the
    # blocker test as for the hit (+inf is no limit: the "good" row); the
    # nearest edge reads it as a half-line.
    add("tmax=nan", BASE_O, BASE_D, NAN, [-1], [False])
    add("tmax=-inf", BASE_O, BASE_D, -INF, [-1], [False])
    add("tmax=-1e30", BASE_O, BASE_D, -1e30, [-1], [False], edge=[False])
    add("tmax=0", BASE_O, BASE_D, 0.0, [-1], [False], edge=[False])
    add("tmax=-1", BASE_O, BASE_D, -1.0, [-1], [False], edge=[False])
    add("zero direction", BASE_O, (0.0, 0.0, 0.0), INF, [-1], [False], edge=[False])
    add("one origin, two directions", BASE_O, ([0.0, 0.0], [0.0, 0.0], [1.0, -1.0]), INF, [1, -1], [True, False],
        wide=False)
    add("good", BASE_O, BASE_D, INF, [1], [True])
    # tmax at the very t of the hit: no closest hit takes it (intersect, the
    # reflection traces and accumulation, the EPC path), a shadow ray counts
    # it; a float32 step past it every query meets the triangle, one short of
    # it none does. On the square, on the bent quad 10 km out and on a quad
    # 10 km wide met at a slant far from its triangle's first corner.
    for scene, o, d in (("square", BASE_O, BASE_D), ("bent quad", BENT_O, BENT_D), ("wide slant", SLANT_O, SLANT_D)):
        add(f"tmax=the hit's t ({scene})", o, d, TieAt(0), [-1], [True], scene=scene)
        add(f"tmax=just past the hit's t ({scene})", o, d, TieAt(1), [1], [True], scene=scene)
        add(f"tmax=just short of the hit's t ({scene})", o, d, TieAt(-1), [-1], [False], scene=scene)
    # An infinite tmax searches to t = 1e8 in lengths of d: with |d| = 1e-9
    # the triangle 1 m ahead lies at t = 1e9 and is missed; with |d| = 1e-8
    # it lies exactly at 1e8, where +inf acts as tmax = 1e8 (a tie). The
    # accumulation and the EPC trace normalise d (their tmax counts in
    # metres) and find it; the nearest edge is a half-line.
    add("tmax=inf, |d| = 1e-9", BASE_O, (0.0, 0.0, 1e-9), INF, [-1], [False], unit=[True])
    add("tmax=inf, |d| = 1e-8, hit at t = 1e8", BASE_O, (0.0, 0.0, 1e-8), INF, [-1], [True], unit=[True], cap=True)
    # A finite tmax past 1e8 is searched to its end.
    add("tmax=3e8, |d| = 5e-9, hit at t = 2e8", BASE_O, (0.0, 0.0, 5e-9), 3e8, [1], [True])
    return table


BAD_RAYS = bad_ray_table()


def ray_row_answers(C, L, A, trace, s, row):
    """What every query that reads a ray's tmax answers for one row: per query
    a list (or the error it raised), plus the extents and distances the row
    was built from."""
    o, d = row["o"], row["d"]

    def make(tmax, ad=False):
        mod = A if ad else L
        r = (C.RayAD if ad else C.Ray)(mod.Array3f(*o), mod.Array3f(*d))
        r.tmax = mod.Float(tmax)
        return r

    lanes = len(o[0]) if isinstance(o[0], list) else 1
    free = s.intersect(make(INF), flags=C.RayFlags.Geometric)
    out = {}
    # The distance each query reports for the hit of the unbounded ray (or,
    # for the cap's row, of a ray bounded past it): intersect's own (which
    # shadow_test, the blocker test and the nearest edge are asked with),
    # and the one the symbolic and the native reflection trace solve again
    # (which every reflection query is asked with).
    if isinstance(row["tmax"], TieAt) or row["cap"]:
        ray = make(2e8 if row["cap"] else INF)
        out["hit t"] = [float(s.intersect(ray).t[0]), float(s.trace_reflections(ray, 1).bounce(0).t[0]),
                        float(s.trace_reflections(ray, 1, symbolic=False).t[0])]
    extent = {"scene": row["tmax"], "reflection": row["tmax"]}
    if isinstance(row["tmax"], TieAt):
        steps = row["tmax"].steps
        step = lambda t: float(np.float32(t) if steps == 0 else  # noqa: E731
                               np.nextafter(np.float32(t), np.float32(INF if steps > 0 else 0)))
        extent = {"scene": step(out["hit t"][0]), "reflection": step(out["hit t"][2])}
    out["tmax"] = [extent["scene"], extent["reflection"]]

    # The reflected ray of the unbounded hit (straight down on the square):
    # it crosses the grid and passes the EPC receiver.
    if row["scene"] == "square":
        p, r = np.array([BASE_O[0], BASE_O[1], 1.0]), np.array([0.0, 0.0, -1.0])
    else:
        p = np.array([free.p[k][0] for k in range(3)], np.float64)
        n = np.array([free.geo_n[k][0] for k in range(3)], np.float64)
        r = np.array(row["d"]) - 2 * np.dot(row["d"], n) * n
    grid = C.AccumGrid()
    grid.axis = int(np.argmax(np.abs(r)))
    grid.position = float(p[grid.axis] + 0.5 * r[grid.axis])
    across = [k for k in range(3) if k != grid.axis]
    grid.coord0_min, grid.coord0_max = float(p[across[0]] - 50), float(p[across[0]] + 50)
    grid.coord1_min, grid.coord1_max = float(p[across[1]] - 50), float(p[across[1]] + 50)
    grid.resolution0 = grid.resolution1 = 2
    opts = C.AccumOptions()
    opts.wavelength, opts.solid_angle_per_ray, opts.cell_area = 0.1, 0.01, 1.0
    rx = L.Array3f(*map(float, p + 0.5 * r))

    def material(ad):
        mod = A if ad else L
        m = (C.MaterialAD if ad else C.Material)()
        for k, v in dict(eta_r=4.0, sigma=0.01, gain=1.0, mu_r=1.0).items():
            setattr(m, k, mod.Float([v, v]))
        m.valid = mod.Bool([True, True])
        return m

    def field_options():
        f = C.ReflEpcFieldOptions()
        f.slot_plane_normal = L.Array3f(L.Float([0.0] * lanes), L.Float([0.0] * lanes), L.Float([1.0] * lanes))
        for k in ("slot_eta_r", "slot_mu_r", "slot_sigma", "slot_gain"):
            setattr(f, k, L.Float([1.0] * lanes))
        return f

    def edge(r):
        e = s.nearest_edge(r)
        return [[int(i) >= 0 for i in e.global_edge_id], [float(t) for t in e.ray_t]]

    def bounces(r, symbolic=True):
        return [int(b) for b in s.trace_reflections(r, 1, symbolic=symbolic).bounce_count]

    queries = {
        "intersect": ("scene", lambda r: [int(i) for i in s.intersect(r).prim_id]),
        "shadow_test": ("scene", lambda r: [bool(b) for b in s.shadow_test(r)]),
        "trace_reflections": ("reflection", bounces),
        "trace_reflections native": ("reflection", lambda r: bounces(r, symbolic=False)),
        "accumulate_reflections": ("reflection", lambda r: [int(s.accumulate_reflections(
            r, (A if isinstance(r, C.RayAD) else L).Array3f(*o), grid, material(isinstance(r, C.RayAD)), 1,
            opts).reflection_count[0])]),
        "trace_refl_epc": ("reflection", lambda r: [bool(v) for v in s.trace_refl_epc(r, rx, 1).valid]),
        "trace_refl_epc_field": ("reflection", lambda r: [
            bool(v) for v in s.trace_refl_epc_field(r, rx, 1, field_options()).valid]),
        "nearest_edge": ("scene", edge),
    }
    # Every query that has a differentiable form, with a differentiable ray.
    for name in [n for n in queries if not n.startswith("trace_refl_epc")]:
        queries[name + " AD"] = queries[name] + (True,)
    if trace == "cuda" and row["wide"]:
        # The software walk itself, handed the extent as it is.
        queries["first blocker"] = ("scene", lambda r: list(s._cuda_first_blocker_selftest(r.o, r.d, r.tmax)))
    for name, (route, query, *ad) in queries.items():
        try:
            out[name] = query(make(extent[route], bool(ad)))
        except Exception as e:
            out[name] = {"error": type(e).__name__, "message": str(e)}
    return out


def run_bad_rays(names, trace):
    from zarn import _C as C, _target
    L = importlib.import_module(_target.ARRAY_MODULE)
    A = importlib.import_module(_target.AD_ARRAY_MODULE)
    scenes = {}
    for key, corners in RAY_SCENES.items():
        # Each trace backend beside an edge structure of its kind.
        scenes[key] = C.Scene("drjit" if trace == "cuda" else "optix", trace)
        scenes[key].add_mesh(C.Mesh(L.Array3f(*zip(*corners)), L.Array3i(*zip(*SQUARE_F))))
        scenes[key].build()
    for name in names:
        print(json.dumps({"start": name}), flush=True)
        row = BAD_RAYS[name]
        try:
            outcome = ray_row_answers(C, L, A, trace, scenes[row["scene"]], row)
        except Exception as e:
            outcome = {"error": type(e).__name__, "message": str(e)}
        print(json.dumps({"case": name, "outcome": outcome}), flush=True)


_ray_answers = {}


def ray_answers(trace):
    if trace not in _ray_answers:
        _ray_answers[trace] = run_in_children("run_bad_rays", list(BAD_RAYS), trace)
    return _ray_answers[trace]


def ray_params():
    for name in BAD_RAYS:
        for trace in ("cuda", "optix"):
            yield pytest.param(trace, name, id=f"{trace}-{name}")


NATIVE_QUERIES = ("trace_reflections native", "trace_reflections native AD", "accumulate_reflections",
                  "accumulate_reflections AD", "trace_refl_epc", "trace_refl_epc_field")


@pytest.mark.parametrize("trace, name", list(ray_params()))
def test_bad_rays_answer_alike_on_both_backends(trace, name):
    """Each bad ray is a plain miss (or the answer below) on both backends,
    in every query that reads a ray's tmax, so both give the same answers;
    the child process survives them all."""
    outcome = ray_answers(trace)[name]
    assert "crash" not in outcome and "error" not in outcome, outcome
    row = BAD_RAYS[name]
    bounce = [int(p >= 0) for p in row["prim"]]
    want = {"intersect": row["prim"], "shadow_test": row["occluded"],
            "trace_reflections": bounce, "trace_reflections native": bounce,
            "accumulate_reflections": [sum(row["unit"])], "trace_refl_epc": row["unit"],
            "trace_refl_epc_field": row["unit"]}
    want.update({f"{query} AD": answer for query, answer in want.items() if not query.startswith("trace_refl_epc")})
    if trace == "cuda" and row["wide"]:
        want["first blocker"] = row["prim"]
    for query, answer in want.items():
        if not row["wide"] and query in NATIVE_QUERIES:
            # The EPC field checks its rays in the EPC path query.
            answer = {"error": "RuntimeError", "message": "Scene::{}(): ray fields must have matching widths.".format(
                query.split()[0].replace("_field", ""))}
        assert outcome[query] == answer, (query, outcome[query], answer)
    # Both reflection traces report one distance (solved again alike); the
    # cap's row is a tie only where every route puts the hit at 1e8.
    if "hit t" in outcome:
        assert outcome["hit t"][1] == outcome["hit t"][2], outcome["hit t"]
    if row["cap"]:
        assert outcome["hit t"] == [1e8] * 3, outcome["hit t"]


def traced_past_its_range(trace, name):
    """A ray with a direction component past what the trace takes (about
    1.8e18) is one OptiX answers as a miss, and so does the stand-in: the
    OptiX edge structure, which traces the ray, finds no edge for it, while
    the software tree measures the line itself."""
    return trace == "optix" and name.startswith("d") and name.endswith("=1e30")


@pytest.mark.parametrize("trace, name", list(ray_params()))
def test_bad_rays_find_the_nearest_edge_alike(trace, name):
    """The nearest edge to each bad ray, on the edge structure of each trace
    backend's kind: found on the lanes a ray names a line or a segment, and
    on a segment no farther than tmax along it, its end included."""
    outcome = ray_answers(trace)[name]
    assert "crash" not in outcome and "error" not in outcome, outcome
    row = BAD_RAYS[name]
    end = outcome["tmax"][0]
    for query in ("nearest_edge", "nearest_edge AD"):
        found, ray_t = outcome[query]
        want = [False] * len(row["edge"]) if traced_past_its_range(trace, name) else row["edge"]
        assert found == want, (query, found)
        assert all(t <= end for t, f in zip(ray_t, found) if f and math.isfinite(end)), (query, ray_t, end)
