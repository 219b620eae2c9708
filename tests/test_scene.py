"""Scene: backend choice, build and scene-wide arrays, updates and sync,
accessors, the capability map and the Python class."""
import gc
import inspect
import os
import subprocess
import sys
import warnings

import drjit as dr
import numpy as np
import pytest

from helpers import assert_embree_t, idx3, np3, vec3


# ---------------------------------------------------------------- helpers

TRACE_MSG = "Invalid trace_backend. Expected one of: 'auto', 'optix', 'cuda', 'none'."
EDGE_MSG = "Invalid edge_bvh_backend. Expected one of: 'auto', 'drjit', 'optix', 'optix_drjit'."
EMBREE_MSG = "trace_backend 'embree' is not implemented yet (planned: Embree in P5)"
DEPRECATION_TEXT = ("edge_bvh_backend='hybrid' and its legacy aliases are deprecated; "
                    "use 'optix_drjit' instead.")
PENDING = "(): scene has pending updates. Call Scene::sync() first."
BUILDABLE_TRACE = ["optix", "cuda", "none"]
EDGE_KINDS = ["drjit", "optix", "optix_drjit"]


def npi(a):
    return np.array(a, dtype=np.int64)


def grid(nx, ny=1, z=0.0):
    """Open grid of nx * ny quads, two triangles each (with boundary edges)."""
    verts = [(i, j, z) for j in range(ny + 1) for i in range(nx + 1)]
    faces = []
    for j in range(ny):
        for i in range(nx):
            a = j * (nx + 1) + i
            b, c, d = a + 1, a + nx + 1, a + nx + 2
            faces += [(a, b, c), (c, b, d)]
    return np.array(verts, np.float64), np.array(faces, np.int64)


def cube():
    verts = np.array([(x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float64)
    faces = np.array([(0, 2, 1), (1, 2, 3), (4, 5, 6), (5, 7, 6), (0, 1, 4), (1, 5, 4),
                      (2, 6, 3), (3, 6, 7), (0, 4, 2), (2, 4, 6), (1, 3, 5), (3, 7, 5)], np.int64)
    return verts, faces


def translate(t):
    m = np.eye(4, dtype=np.float32)
    m[:3, 3] = t
    return m


def rot_z(deg):
    c, s = np.cos(np.radians(deg)), np.sin(np.radians(deg))
    m = np.eye(4, dtype=np.float32)
    m[:2, :2] = [[c, -s], [s, c]]
    return m


def apply(m, pts):
    return (np.asarray(m, np.float64) @ np.c_[pts, np.ones(len(pts))].T).T[:, :3]


@pytest.fixture
def make_mesh(C, dr_jit):
    def make(verts, faces, edges=True):
        mesh = C.Mesh(vec3(dr_jit, verts), idx3(dr_jit, faces))
        mesh.edges_enabled = edges
        return mesh
    return make


@pytest.fixture
def built(C, make_mesh):
    """Scene over the given (verts, faces, dynamic[, edges]) tuples, built."""
    def make(meshes, edge="drjit", trace="none"):
        s = C.Scene(edge, trace)
        for entry in meshes:
            verts, faces, dynamic = entry[:3]
            s.add_mesh(make_mesh(verts, faces, *entry[3:]), dynamic)
        s.build()
        return s
    return make


def construct(C, *args, **kw):
    # The deprecation warning points at the caller of this frame.
    return C.Scene(*args, **kw)


# ---------------------------------------------------------------- backend strings

@pytest.mark.parametrize("trace, name", [
    ("CUDA", "cuda"), ("cuda", "cuda"), ("OptiX", "optix"), ("None", "none"), ("NONE", "none"),
])
def test_trace_backend_names_ignore_case(C, trace, name):
    assert C.Scene("drjit", trace).trace_backend_name() == name


@pytest.mark.parametrize("edge, name", [
    ("Custom_AABB", "optix"), ("optix", "optix"), ("DRJIT", "drjit"), ("dr_jit", "drjit"),
    ("Software", "drjit"), ("optix_drjit", "optix_drjit"), ("OPTIX_DRJIT", "optix_drjit"),
])
def test_edge_backend_names_without_warning(C, edge, name):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s = C.Scene(edge, "none")
    assert s.edge_bvh_backend == name


@pytest.mark.parametrize("edge, trace, message", [
    ("drjit", " cuda", TRACE_MSG),
    ("drjit", "cuda ", TRACE_MSG),
    ("drjit", "drjit", TRACE_MSG),
    ("drjit", "custom_aabb", TRACE_MSG),
    ("drjit", "Embree", EMBREE_MSG),
    ("drjit", "EMBREE", EMBREE_MSG),
    ("optix-drjit", "none", EDGE_MSG),
    ("cuda", "none", EDGE_MSG),
    ("none", "none", EDGE_MSG),
    ("embree", "none", EDGE_MSG),
    (" hybrid", "none", EDGE_MSG),
    ("hybrid ", "none", EDGE_MSG),
    ("bogus", "bogus", TRACE_MSG),     # both invalid: the trace message wins
    ("bogus", "embree", EMBREE_MSG),
])
def test_invalid_backend_strings(C, edge, trace, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeError) as e:
            C.Scene(edge, trace)
    assert str(e.value) == message


@pytest.mark.parametrize("alias", ["hybrid", "HYBRID", "mixed", "optix_ray", "Ray_Optix"])
def test_deprecated_edge_aliases_warn_once_at_the_caller(C, alias):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        s = construct(C, alias, "none")
    assert [str(w.message) for w in caught] == [DEPRECATION_TEXT]
    assert caught[0].category is DeprecationWarning
    assert (caught[0].filename, caught[0].lineno) == (__file__, line)
    assert s.edge_bvh_backend == "optix_drjit"


def test_deprecated_alias_with_invalid_trace_warns_then_raises(C):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError, match="^Invalid trace_backend"):
            C.Scene("mixed", "bogus")
    assert [str(w.message) for w in caught] == [DEPRECATION_TEXT]


def test_deprecation_as_error_constructs_nothing(C):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match="legacy aliases are deprecated"):
            C.Scene("mixed", "none")


def test_positional_argument_is_the_edge_backend(C):
    s = C.Scene("drjit")
    assert s.edge_bvh_backend == "drjit"
    assert s.trace_backend_name() == C.Scene().trace_backend_name()
    s = C.Scene(trace_backend="none", edge_bvh_backend="optix")
    assert (s.trace_backend_name(), s.edge_bvh_backend) == ("none", "optix")


@pytest.mark.parametrize("args", [(), ("auto", "auto"), ("", ""), ("AUTO", "Auto")])
def test_auto_follows_optix_availability(C, monkeypatch, args):
    monkeypatch.delenv("ZARN_DISABLE_OPTIX", raising=False)
    s = C.Scene(*args)
    assert (s.trace_backend_name(), s.edge_bvh_backend) == ("optix", "optix")
    monkeypatch.setenv("ZARN_DISABLE_OPTIX", "1")
    s = C.Scene(*args)
    assert (s.trace_backend_name(), s.edge_bvh_backend) == ("cuda", "drjit")


def test_auto_with_optix_disabled_in_a_fresh_process():
    code = ("import zarn; s = zarn._C.Scene(); "
            "print(s.trace_backend_name(), s.edge_bvh_backend, s.capabilities()['optix_available'])")
    env = dict(os.environ, ZARN_DISABLE_OPTIX="TRUE")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["cuda", "drjit", "False"]


def test_optix_requested_while_unavailable_is_refused_at_build(C, make_mesh, monkeypatch):
    v, f = grid(1)
    monkeypatch.setenv("ZARN_DISABLE_OPTIX", "true")
    s = C.Scene("drjit", "optix")          # accepted without a probe
    s.add_mesh(make_mesh(v, f))
    with pytest.raises(RuntimeError) as e:
        s.build()
    assert str(e.value) == ("trace_backend 'optix' requested but OptiX is unavailable for the current "
                            "CUDA device/context")
    for edge in ["optix", "optix_drjit"]:
        s = C.Scene(edge, "none")
        s.add_mesh(make_mesh(v, f))
        with pytest.raises(RuntimeError) as e:
            s.build()
        assert str(e.value) == (f"edge_bvh_backend='{edge}' requires OptiX, which is unavailable for the current "
                                "CUDA device/context; use edge_bvh_backend=\"drjit\" for a software edge backend")
        assert not s.is_ready() and s.version == 0


# ---------------------------------------------------------------- a new scene, repr, capabilities

def test_new_scene_state(C, dr_jit):
    s = C.Scene("optix_drjit", "none")
    assert repr(s) == "Scene[num_meshes=0, ready=0, pending_updates=0]"
    assert (s.is_ready(), s.has_pending_updates(), s.num_meshes, s.version, s.edge_version) == (
        False, False, 0, 0, 0)
    for offsets in (s.mesh_face_offsets(), s.mesh_edge_offsets(), s.mesh_vertex_offsets()):
        assert isinstance(offsets, dr_jit.Int) and len(offsets) == 0
    p = s.last_sync_profile
    assert all(getattr(p, k) == 0 for k in dir(p) if not k.startswith("_"))
    assert s.edge_bvh_backend == "optix_drjit"


OPS = ["intersect", "shadow_test", "visibility", "reflection_trace", "reflection_accumulation", "diffraction", "epc"]


@pytest.mark.parametrize("trace, integration", [
    ("optix", ["jit_symbolic", "eager_native"]), ("cuda", ["eager_native"]), ("none", []),
])
def test_capability_map(C, monkeypatch, trace, integration):
    monkeypatch.delenv("ZARN_DISABLE_OPTIX", raising=False)
    s = C.Scene("optix_drjit", trace)
    caps = s.capabilities()
    assert list(caps) == ["trace_backend", "optix_available", "edge_backend", "integration"] + OPS + ["nearest_edge"]
    assert caps == dict(trace_backend=trace, optix_available=True, edge_backend="optix_drjit",
                        integration=integration, nearest_edge=True, **{op: trace != "none" for op in OPS})
    assert s.trace_backend_name() == trace
    again = s.capabilities()
    assert again == caps and again is not caps
    again["integration"].append("x")
    assert s.capabilities()["integration"] == integration
    # The probe is asked at every call, whatever was resolved before.
    monkeypatch.setenv("ZARN_DISABLE_OPTIX", "True")
    assert s.capabilities()["optix_available"] is False


def test_docstrings_and_class_shape(C):
    assert C.Scene.trace_backend_name.__doc__.strip().endswith(
        "Canonical name of the resolved triangle trace backend ('optix', 'cuda', or 'none').")
    assert C.Scene.capabilities.__doc__.strip().endswith(
        "Machine-readable capability map for this scene's resolved backend plan (trace backend, edge backend, "
        "integration modes, and per-operation availability).")
    s = C.Scene("drjit", "none")
    with pytest.raises(AttributeError):
        s.extra = 1
    import copy
    with pytest.raises(TypeError):
        copy.copy(s)

    class Sub(C.Scene):
        pass
    assert Sub("drjit", "none").num_meshes == 0


# ---------------------------------------------------------------- add_mesh and build

def test_add_mesh_ids_and_argument_types(C, make_mesh):
    v, f = grid(1)
    s = C.Scene("drjit", "none")
    assert [s.add_mesh(make_mesh(v, f)), s.add_mesh(make_mesh(v, f), True),
            s.add_mesh(mesh=make_mesh(v, f), dynamic=False)] == [0, 1, 2]
    assert s.num_meshes == 3 and repr(s) == "Scene[num_meshes=3, ready=0, pending_updates=0]"
    with pytest.raises(TypeError):
        s.add_mesh(None)
    with pytest.raises(TypeError):
        s.add_mesh(make_mesh(v, f), 1)
    assert s.num_meshes == 3


def test_build_without_meshes(C):
    with pytest.raises(RuntimeError, match=r"^Scene::build\(\): missing meshes\.$"):
        C.Scene("drjit", "none").build()


def test_mesh_without_faces_fails_the_build(C, make_mesh, dr_jit):
    v, f = grid(1)
    s = C.Scene("drjit", "none")
    s.add_mesh(make_mesh(v, f))
    s.add_mesh(C.Mesh(vec3(dr_jit, v), dr_jit.Array3i()))
    with pytest.raises(RuntimeError, match=r"^Mesh::build\(\): mesh has no faces\.$"):
        s.build()
    assert not s.is_ready() and s.version == 0


@pytest.mark.parametrize("trace", BUILDABLE_TRACE)
@pytest.mark.parametrize("edge", EDGE_KINDS)
def test_build_is_ready_on_every_backend_pair(built, trace, edge):
    s = built([(*grid(2), False), (*grid(3), True)], edge, trace)
    assert s.is_ready() and not s.has_pending_updates()
    assert repr(s) == "Scene[num_meshes=2, ready=1, pending_updates=0]"
    assert npi(s.mesh_face_offsets()).tolist() == [0, 4, 10]
    assert npi(s.mesh_vertex_offsets()).tolist() == [0, 6, 14]
    assert npi(s.mesh_edge_offsets()).tolist() == [0, 9, 22]
    assert (s.version, s.edge_version) == (1, 1)
    s.build()
    assert (s.version, s.edge_version) == (2, 2) and s.is_ready()


def test_cuda_backend_records(built, hooks):
    s = built([(*grid(1), False)], "drjit", "cuda")
    st = hooks.scene_internal_state(s)
    assert st["backend_kind"] == 2 and st["backend_built"]
    assert st["backend_capabilities"] == [1, 1, 1, 1, 0, 1, 1, 0, 0, 1, 0]
    assert hooks.scene_optix_split_mode(s) is False
    with pytest.raises(RuntimeError) as e:
        hooks.scene_check_optix_backend(s)
    assert str(e.value) == ("Scene: this operation requires the OptiX trace backend; the scene was built with "
                            "trace_backend='cuda'. CUDA multipath arrives with the CudaFusedExecutor (P4).")


def test_backend_records_and_slots(built, hooks):
    s = built([(*grid(1), False)], "drjit", "optix")
    st = hooks.scene_internal_state(s)
    assert st["backend_kind"] == 1 and st["backend_built"]
    assert st["backend_capabilities"] == [1, 1, 1, 1, 0, 1, 1, 0, 1, 1, 0]
    assert (st["pipeline_slot_count"], st["filled_pipeline_slots"]) == (27, 0)
    assert hooks.scene_check_optix_scene(s)
    assert hooks.scene_optix_split_mode(s) is False
    with pytest.raises(RuntimeError, match=r"^Scene: this operation requires the CUDA trace backend\.$"):
        hooks.scene_check_cuda_backend(s)


NONE_MSG = ("Scene: this operation requires a triangle trace backend, but the scene was built with "
            "trace_backend='none' (or OptiX is unavailable).")


def test_backend_accessors_without_backend(C, built, make_mesh, hooks):
    s = built([(*grid(1), False)], "drjit", "none")
    assert s.is_ready() and hooks.scene_internal_state(s)["backend_kind"] is None
    with pytest.raises(RuntimeError, match=r"^Scene: this operation requires the CUDA trace backend\.$"):
        hooks.scene_check_cuda_backend(s)
    with pytest.raises(RuntimeError) as e:
        hooks.scene_check_optix_backend(s)
    assert str(e.value) == NONE_MSG
    assert hooks.scene_optix_split_mode(s) is False
    # An optix scene between add_mesh and build has no backend either.
    s = built([(*grid(1), False)], "drjit", "optix")
    s.add_mesh(make_mesh(*grid(1)))
    for check in (hooks.scene_check_optix_backend, hooks.scene_optix_split_mode, hooks.scene_check_optix_scene):
        with pytest.raises(RuntimeError) as e:
            check(s)
        assert str(e.value) == NONE_MSG


@pytest.mark.parametrize("mesh_id", [-1, 2])
def test_mesh_entry_out_of_range(built, hooks, mesh_id):
    s = built([(*grid(1), False), (*grid(1), False)])
    assert hooks.scene_mesh_entry_id(s, 1) == 1
    with pytest.raises(RuntimeError, match=r"^Scene: mesh_id is out of range\.$"):
        hooks.scene_mesh_entry_id(s, mesh_id)


def reference_geometry(specs):
    """World vertices, global faces, shape/local/global ids of meshes given as
    (verts, faces, to_world)."""
    vs, fs, shape, local = [], [], [], []
    vo = 0
    for m, (v, f, mat) in enumerate(specs):
        vs.append(apply(mat, v))
        fs.append(f + vo)
        shape += [m] * len(f)
        local += list(range(len(f)))
        vo += len(v)
    return np.vstack(vs), np.vstack(fs), np.array(shape), np.array(local)


def test_scene_wide_geometry_matches_reference(C, make_mesh, dr_ad):
    specs = [(*grid(2), np.eye(4)), (*cube(), translate([3, 1, 0]) @ rot_z(30))]
    s = C.Scene("drjit", "none")
    for v, f, mat in specs:
        mesh = make_mesh(v, f)
        mesh.to_world = dr_ad.Matrix4f(np.asarray(mat, np.float32))
        s.add_mesh(mesh)
    s.build()
    V, Fg, shape, local = reference_geometry(specs)
    g = s.global_geometry()
    assert np.allclose(np3(g.vertices), V, atol=1e-5)
    assert (np.c_[[npi(g.faces[i]) for i in range(3)]].T == Fg).all()
    assert (npi(g.shape_id) == shape).all() and (npi(g.local_prim_id) == local).all()
    assert npi(g.global_prim_id).tolist() == list(range(len(Fg)))
    assert npi(g.global_prim_id)[4] == 4 and npi(g.shape_id)[4] == 1 and npi(g.local_prim_id)[4] == 0
    p = V[Fg]
    n = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    assert np.allclose(np3(g.face_normal), n / np.linalg.norm(n, axis=1)[:, None], atol=1e-5)


def test_triangle_rows_and_corner_uvs(C, dr_jit, hooks):
    v, f = grid(1)
    uv = v[:, :2] * 0.5
    plain = C.Mesh(vec3(dr_jit, v + [0, 0, 2]), idx3(dr_jit, f))
    plain.use_face_normals = True
    textured = C.Mesh(vec3(dr_jit, v), idx3(dr_jit, f), dr_jit.Array2f(uv[:, 0], uv[:, 1]), idx3(dr_jit, f))
    s = C.Scene("drjit", "none")
    s.add_mesh(plain)
    s.add_mesh(textured)
    s.build()
    rows = hooks.scene_rows(s)
    V = np.vstack([v + [0, 0, 2], v])
    Fg = np.vstack([f, f + 4])
    p = V[Fg]
    for flavour in ("triangle_info_ad", "triangle_info_jit"):
        t = rows[flavour]
        assert np.allclose(np3(t["p0"]), p[:, 0]) and np.allclose(np3(t["e1"]), p[:, 1] - p[:, 0])
        assert np.allclose(np3(t["e2"]), p[:, 2] - p[:, 0])
        assert np.allclose(np.array(t["area"]), 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1))
        # Face vertex indices stay mesh-local.
        assert (np.c_[[npi(t["indices"][i]) for i in range(3)]].T == np.vstack([f, f])).all()
    for flavour in ("corner_uv_ad", "corner_uv_jit"):
        for c in range(3):
            got = np.array([np.array(rows[flavour][c][k]) for k in range(2)]).T
            assert np.allclose(got[:2], 0) and np.allclose(got[2:], uv[f[:, c]])
    for flavour in ("face_use_face_normals_ad", "face_use_face_normals_jit"):
        assert np.array(rows[flavour]).tolist() == [True, True, False, False]


def test_scene_vertices_are_differentiable(C, dr_jit, dr_ad):
    v, f = grid(1)
    pos = vec3(dr_ad, v)
    dr.enable_grad(pos)
    mesh = C.Mesh(pos, idx3(dr_jit, f))
    s = C.Scene("drjit", "none")
    s.add_mesh(C.Mesh(vec3(dr_jit, v), idx3(dr_jit, f)))
    s.add_mesh(mesh)
    s.build()
    g = s.global_geometry().vertices
    weights = dr_ad.Float(np.arange(8, dtype=np.float32))
    dr.backward(dr.sum(g.x * weights + 2 * g.z))
    assert np.allclose(np.array(dr.grad(pos.x)), [4, 5, 6, 7])
    assert np.allclose(np.array(dr.grad(pos.z)), 2)


def edge_reference(scene):
    t = scene.edge_topology()
    return {k: npi(getattr(t, k)) for k in (
        "v0", "v1", "v0_global", "v1_global", "face0_local", "face1_local", "face0_global", "face1_global",
        "opposite_vertex0", "opposite_vertex1", "opposite_vertex0_global", "opposite_vertex1_global")}


def test_edge_topology_and_face_edge_slots(built):
    (gv, gf), (cv, cf) = grid(2), cube()
    s = built([(gv, gf, False), (cv, cf, True)])
    t = edge_reference(s)
    vo = np.array([0] * 9 + [len(gv)] * 18)
    fo = np.array([0] * 9 + [len(gf)] * 18)
    assert len(t["v0"]) == s.mesh_edge_offsets()[2] == 27
    assert (t["v0_global"] == t["v0"] + vo).all() and (t["v1_global"] == t["v1"] + vo).all()
    assert (t["face0_global"] == t["face0_local"] + fo).all()
    boundary = t["face1_local"] < 0
    assert boundary.sum() == 6            # the grid's rim, the cube has none
    for k in ("face1_global", "opposite_vertex1", "opposite_vertex1_global"):
        assert (t[k][boundary] == -1).all()
    assert (t["face1_global"][~boundary] == t["face1_local"][~boundary] + fo[~boundary]).all()
    faces = np.vstack([gf, cf + len(gv)])
    # Opposite vertices: the corner of each adjacent face off the edge.
    for g in range(27):
        ends = {t["v0_global"][g], t["v1_global"][g]}
        for side in ("0", "1"):
            face = t["face" + side + "_global"][g]
            if face < 0:
                continue
            rest = [c for c in faces[face] if c not in ends]
            assert [t["opposite_vertex" + side + "_global"][g]] == rest
            assert t["opposite_vertex" + side][g] == rest[0] - vo[g]
    # Every slot of every face names the edge between its two corners.
    slots = s.triangle_edge_indices(np.arange(len(faces), dtype=np.int32))
    for face, corners in enumerate(faces):
        for i in range(3):
            g = npi(slots[i])[face]
            assert {t["v0_global"][g], t["v1_global"][g]} == {corners[i], corners[(i + 1) % 3]}
            assert face in (t["face0_global"][g], t["face1_global"][g])


def scene_tables_reference(meshes):
    """Scene-wide face and edge tables, one edge record at a time, from each
    mesh's own topology: for several records naming one face slot, the last
    one holds it."""
    faces, shape, local, edges = [], [], [], {k: [] for k in (
        "v0", "v1", "v0_global", "v1_global", "face0_local", "face1_local", "face0_global", "face1_global",
        "opposite_vertex0", "opposite_vertex1", "opposite_vertex0_global", "opposite_vertex1_global")}
    slots = []
    vo = fo = 0
    for m, (F, records) in enumerate(meshes):
        F = [tuple(int(c) for c in f) for f in F]
        first_edge = len(edges["v0"])
        slots += [[-1, -1, -1] for _ in F]
        for f in F:
            faces.append([c + vo for c in f])
        shape += [m] * len(F)
        local += list(range(len(F)))
        for k, (a, b, f0, f1, o0) in enumerate(records):
            g = first_edge + k
            o1 = -1
            for face in (f1, f0):
                if face < 0:
                    continue
                c = F[face]
                for s, (u, w) in enumerate(((c[0], c[1]), (c[1], c[2]), (c[2], c[0]))):
                    if (u, w) in ((a, b), (b, a)):
                        slots[fo + face][s] = g
                        break
            if f1 >= 0:
                o1 = next((c for c in F[f1] if c not in (a, b)), -1)
            for key, value in (("v0", a), ("v1", b), ("v0_global", a + vo), ("v1_global", b + vo),
                               ("face0_local", f0), ("face1_local", f1), ("face0_global", f0 + fo),
                               ("face1_global", f1 + fo if f1 >= 0 else -1), ("opposite_vertex0", o0),
                               ("opposite_vertex1", o1), ("opposite_vertex0_global", o0 + vo if o0 >= 0 else -1),
                               ("opposite_vertex1_global", o1 + vo if o1 >= 0 else -1)):
                edges[key].append(value)
        vo += max(max(f) for f in F) + 1
        fo += len(F)
    return np.array(faces), shape, local, np.array(slots), {k: np.array(v) for k, v in edges.items()}


def test_scene_tables_of_non_manifold_meshes(built, C, dr_jit):
    # Faces repeated and flipped (non-manifold edges, several records per
    # face slot), faces with a repeated corner, a hole, and a second mesh.
    rng = np.random.default_rng(3)
    gv, gf = grid(6, 5)
    gf = np.asarray(gf)
    gf = np.vstack([np.delete(gf, [4, 17], 0), gf[[3, 8, 8]][:, ::-1], [[0, 0, 1], [9, 10, 9]]])
    gf = gf[rng.permutation(len(gf))]
    cv, cf = cube()
    s = built([(gv, gf, False), (cv, cf, True)])
    records = []
    for F, V in ((gf, gv), (cf, cv)):
        m = C.Mesh(vec3(dr_jit, V), idx3(dr_jit, F))
        cols = [npi(c) for c in m.edge_indices()]
        records.append((F, list(zip(*(c.tolist() for c in cols)))))
    faces, shape, local, slots, edges = scene_tables_reference(records)
    g = s.global_geometry()
    assert (np.stack([npi(c) for c in g.faces], 1) == faces).all()
    assert npi(g.shape_id).tolist() == shape and npi(g.local_prim_id).tolist() == local
    assert npi(g.global_prim_id).tolist() == list(range(len(faces)))
    got = s.triangle_edge_indices(np.arange(len(faces), dtype=np.int32))
    assert (np.stack([npi(c) for c in got], 1) == slots).all()
    t = edge_reference(s)
    for key, value in edges.items():
        assert t[key].tolist() == value.tolist(), key


def test_edge_rows_and_edge_info(built, hooks):
    (gv, gf), (cv, cf) = grid(2), cube()
    s = built([(gv, gf, False), (cv + [5, 0, 0], cf, True)])
    t = edge_reference(s)
    V = np.vstack([gv, cv + [5, 0, 0]])
    info = s.edge_info()
    a, b = V[t["v0_global"]], V[t["v1_global"]]
    assert np.allclose(np3(info.start), a) and np.allclose(np3(info.end), b)
    assert np.allclose(np3(info.edge), b - a)
    assert np.allclose(np.array(info.length), np.linalg.norm(b - a, axis=1), atol=1e-6)
    assert npi(info.shape_id).tolist() == [0] * 9 + [1] * 18
    assert npi(info.local_edge_id).tolist() == list(range(9)) + list(range(18))
    assert npi(info.global_edge_id).tolist() == list(range(27))
    assert np.array(info.is_boundary).tolist() == (t["face1_local"] < 0).tolist()
    rows = hooks.scene_rows(s)
    assert np.allclose(np3(rows["edge_geometry"]["opposite"]), V[t["opposite_vertex0_global"]])
    assert np.array(s.edge_mask()).tolist() == [True] * 27


@pytest.mark.parametrize("edge", EDGE_KINDS)
def test_scene_without_edges(built, dr_jit, edge):
    s = built([(*grid(1), False, False)], edge, "none")
    assert s.is_ready() and s.mesh_edge_offsets().numpy().tolist() == [0, 0]
    assert len(s.edge_mask()) == 0 and len(s.edge_topology().v0) == 0 and len(s.edge_info().start.x) == 0
    slots = s.triangle_edge_indices(dr_jit.Int([0, 1]))
    assert [npi(x).tolist() for x in slots] == [[-1, -1]] * 3
    assert [npi(x).tolist() for x in s.edge_adjacent_faces(dr_jit.Int([0, 1]))] == [[-1, -1]] * 2
    s.set_edge_mask(dr_jit.Bool())
    assert not s.has_pending_updates()


def test_add_mesh_after_build_invalidates(built, make_mesh):
    s = built([(*grid(2), False)], "drjit", "optix")
    s.add_mesh(make_mesh(*grid(3)))
    assert not s.is_ready() and repr(s) == "Scene[num_meshes=2, ready=0, pending_updates=0]"
    assert len(s.mesh_vertex_offsets()) == 0
    assert npi(s.mesh_face_offsets()).tolist() == [0, 4]
    for call, name in [(s.global_geometry, "global_geometry"), (s.edge_info, "edge_info"),
                       (s.edge_mask, "edge_mask"), (s.edge_topology, "edge_topology"),
                       (s.edge_bvh_stats, "edge_bvh_stats"), (s.sync, "sync")]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"Scene::{name}(): scene is not built."
    s.build()
    assert npi(s.mesh_face_offsets()).tolist() == [0, 4, 10] and s.version == 2


# ---------------------------------------------------------------- updates and sync

def profile_dict(p):
    return {k: getattr(p, k) for k in dir(p) if not k.startswith("_")}


def test_vertex_update_waits_for_sync(built, dr_ad, hooks):
    (gv, gf), (cv, cf) = grid(2), cube()
    s = built([(gv, gf, False), (cv, cf, True)], "optix_drjit", "optix")
    moved = cv * 2 + [0, 0, 1]
    s.update_mesh_vertices(1, vec3(dr_ad, moved))
    assert s.has_pending_updates() and s.is_ready()
    assert repr(s) == "Scene[num_meshes=2, ready=1, pending_updates=1]"
    for call, name in [(s.global_geometry, "global_geometry"), (s.edge_info, "edge_info"),
                       (s.edge_bvh_stats, "edge_bvh_stats")]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"Scene::{name}{PENDING}"
    assert len(s.edge_mask()) == 27 and len(s.edge_topology().v0) == 27
    p = s.last_sync_profile          # a reference: shows the next sync's numbers
    s.sync()
    assert not s.has_pending_updates() and (s.version, s.edge_version) == (2, 2)
    prof = profile_dict(p)
    assert {k: prof[k] for k in prof if k.startswith("updated_")} == dict(
        updated_meshes=1, updated_vertex_meshes=1, updated_transform_meshes=0, updated_edge_meshes=1,
        updated_edges=18)
    assert prof["triangle_eval_ms"] == 0 and prof["total_ms"] > 0
    V = np.vstack([gv, moved])
    assert np.allclose(np3(s.global_geometry().vertices), V)
    rows = hooks.scene_rows(s)["triangle_info_jit"]
    assert np.allclose(np3(rows["p0"]), V[np.vstack([gf, cf + len(gv)])[:, 0]])
    t = edge_reference(s)
    assert np.allclose(np3(s.edge_info().start), V[t["v0_global"]])
    st = hooks.scene_internal_state(s)
    assert not st["edges_need_refit"] and st["queued_edge_ranges"] == []
    assert not any(e["edges_dirty"] or e["backend_pending"] for e in st["entries"])


def test_two_updates_of_one_mesh_count_once(built, dr_ad):
    v, f = grid(2)
    s = built([(v, f, True)])
    s.update_mesh_vertices(0, vec3(dr_ad, v + 1))
    s.set_mesh_transform(0, dr_ad.Matrix4f(translate([0, 0, 1])))
    s.update_mesh_vertices(0, vec3(dr_ad, v + 2))
    s.sync()
    p = profile_dict(s.last_sync_profile)
    assert (p["updated_meshes"], p["updated_vertex_meshes"], p["updated_transform_meshes"]) == (1, 1, 1)
    assert (p["updated_edge_meshes"], p["updated_edges"]) == (1, 9)
    assert s.version == 2
    assert np.allclose(np3(s.global_geometry().vertices), v + [2, 2, 3])


@pytest.mark.parametrize("meshes", [1, 2])
def test_arrays_taken_before_a_sync_keep_their_values(built, dr_ad, meshes):
    # A mesh filling the scene hands its arrays over instead of being copied;
    # either way an array a caller holds is a value a sync never changes.
    v, f = grid(2)
    s = built([(v, f, True)] * meshes)
    before = [np3(x) for x in (s.global_geometry().vertices, s.edge_info().start)]
    held = (s.global_geometry().vertices, s.edge_info().start)
    s.update_mesh_vertices(0, vec3(dr_ad, v + 1))
    s.sync()
    for old, array in zip(before, held):
        assert np.array_equal(np3(array), old)
    assert np.allclose(np3(s.global_geometry().vertices)[:len(v)], v + 1)
    assert np.allclose(np3(s.edge_info().start)[:9], np3(held[1])[:9] + 1)


@pytest.mark.parametrize("edges, edge_version", [(True, 2), (False, 1)])
def test_transform_update_and_edge_version(built, dr_ad, edges, edge_version):
    v, f = cube()
    s = built([(v, f, True, edges)])
    s.set_mesh_transform(0, dr_ad.Matrix4f(translate([1, 2, 3])))
    s.sync()
    p = profile_dict(s.last_sync_profile)
    assert (s.version, s.edge_version) == (2, edge_version)
    assert (p["updated_transform_meshes"], p["updated_edge_meshes"], p["updated_edges"]) == (
        (1, 1, 18) if edges else (1, 0, 0))
    assert np.allclose(np3(s.global_geometry().vertices), v + [1, 2, 3])


@pytest.mark.parametrize("left", [True, False])
def test_set_and_append_transform(built, dr_ad, left):
    v, f = grid(1)
    A, B = translate([1, 0, 0]), rot_z(90)
    s = built([(v, f, True)])
    s.set_mesh_transform(0, dr_ad.Matrix4f(A), left)
    s.append_mesh_transform(0, dr_ad.Matrix4f(B), append_left=left)
    s.sync()
    expected = apply(B @ A, v) if left else apply(A @ B, v)
    assert np.allclose(np3(s.global_geometry().vertices), expected, atol=1e-6)
    # Setting replaces the whole side that the appends built up.
    s.set_mesh_transform(0, dr_ad.Matrix4f(np.eye(4, dtype=np.float32)), set_left=left)
    s.sync()
    assert np.allclose(np3(s.global_geometry().vertices), v, atol=1e-6)


UPDATES = ["update_mesh_vertices", "set_mesh_transform", "append_mesh_transform"]


def update_args(name, dr_ad, nv=4):
    if name == "update_mesh_vertices":
        return (vec3(dr_ad, np.zeros((nv, 3))),)
    return (dr_ad.Matrix4f(translate([0, 0, 1])),)


@pytest.mark.parametrize("name", UPDATES)
def test_update_checks_in_order(C, built, make_mesh, dr_ad, name):
    v, f = grid(1)
    fresh = C.Scene("drjit", "none")
    fresh.add_mesh(make_mesh(v, f), True)
    with pytest.raises(RuntimeError) as e:
        getattr(fresh, name)(7, *update_args(name, dr_ad))
    assert str(e.value) == f"Scene::{name}(): scene is not built."
    s = built([(v, f, False), (v, f, True)])
    for bad in (-1, 2):
        with pytest.raises(RuntimeError, match=r"^Scene: mesh_id is out of range\.$"):
            getattr(s, name)(bad, *update_args(name, dr_ad))
    with pytest.raises(RuntimeError) as e:
        getattr(s, name)(0, *update_args(name, dr_ad))
    assert str(e.value) == f"Scene::{name}(): target mesh is not dynamic."
    with pytest.raises(TypeError):
        getattr(s, name)(1.0, *update_args(name, dr_ad))
    assert not s.has_pending_updates()


def test_vertex_count_must_not_change(built, dr_ad):
    v, f = grid(1)
    s = built([(v, f, True)])
    with pytest.raises(RuntimeError) as e:
        s.update_mesh_vertices(0, vec3(dr_ad, np.zeros((5, 3))))
    assert str(e.value) == "Scene::update_mesh_vertices(): vertex count must remain unchanged."
    assert not s.has_pending_updates()


def test_vertex_update_converts_jit_positions(built, dr_jit):
    v, f = grid(1)
    s = built([(v, f, True)])
    s.update_mesh_vertices(0, vec3(dr_jit, v * 3))
    s.sync()
    assert np.allclose(np3(s.global_geometry().vertices), v * 3)


@pytest.mark.parametrize("edge", EDGE_KINDS)
def test_edge_mask_updates(built, dr_jit, dr_ad, edge):
    s = built([(*grid(2), False)], edge, "optix")
    s.set_edge_mask(s.edge_mask())
    s.set_edge_mask(dr_jit.Bool([True] * 9))
    assert not s.has_pending_updates()
    mask = [True] * 9
    mask[4] = False
    s.set_edge_mask(dr_ad.Bool(mask))           # the AD overload, same effect
    assert s.has_pending_updates()
    assert np.array(s.edge_mask()).tolist() == mask
    s.sync()
    p = profile_dict(s.last_sync_profile)
    assert (s.version, s.edge_version, p["updated_meshes"], p["updated_edge_meshes"]) == (1, 2, 0, 0)
    assert p["edge_refit_ms"] > 0
    s.set_edge_mask(dr_jit.Bool(mask))
    assert not s.has_pending_updates()
    with pytest.raises(RuntimeError) as e:
        s.set_edge_mask(dr_jit.Bool([True] * 8))
    assert str(e.value) == "Scene::set_edge_mask(): mask size must match the scene edge count."
    s.set_edge_mask(dr_jit.Bool([False] * 9))
    s.build()                                  # a build instead of a sync discards the mask
    assert np.array(s.edge_mask()).tolist() == [True] * 9 and not s.has_pending_updates()


def test_edge_mask_on_unbuilt_scene(C, dr_jit):
    with pytest.raises(RuntimeError) as e:
        C.Scene("drjit", "none").set_edge_mask(dr_jit.Bool())
    assert str(e.value) == "Scene::set_edge_mask(): scene is not built."


def test_sync_without_pending_updates_zeroes_the_profile(built, dr_ad):
    v, f = grid(1)
    s = built([(v, f, True)], "drjit", "optix")
    s.update_mesh_vertices(0, vec3(dr_ad, v + 1))
    s.sync()
    assert s.last_sync_profile.updated_meshes == 1
    s.sync()
    assert all(val == 0 for val in profile_dict(s.last_sync_profile).values())
    assert (s.version, s.edge_version) == (2, 2)


def test_profile_reference_keeps_the_scene_alive(built, dr_ad):
    v, f = grid(1)
    s = built([(v, f, True)])
    p = s.last_sync_profile
    s.update_mesh_vertices(0, vec3(dr_ad, v + 1))
    s.sync()
    del s
    gc.collect()
    assert p.updated_meshes == 1 and p.updated_vertex_meshes == 1


@pytest.mark.parametrize("edge", ["drjit", "optix_drjit"])
def test_sync_failing_part_way_keeps_what_is_left(built, dr_ad, dr_jit, hooks, edge):
    """The software edge refit refuses inside a sync, after the meshes' rows
    were rewritten and before the trace backend was updated. A later sync
    must still hand the mesh update to the backend and raise the versions."""
    v, f = grid(1)
    s = built([(v, f, False), (v, f, True)], edge, "optix")
    origin, down = dr_jit.Array3f(0.25, 0.25, 10), dr_jit.Array3f(0, 0, -1)
    assert_embree_t(np.array(hooks.scene_optix_closest_hit(s, origin, down)[2]), [10])
    s.set_mesh_transform(1, dr_ad.Matrix4f(translate([0, 0, 4])))
    hooks.scene_set_edge_refit_enabled(s, False)
    with pytest.raises(RuntimeError, match=r"^SceneEdge::refit\(\): BVH was built without dynamic-refit state\.$"):
        s.sync()
    assert s.has_pending_updates() and (s.version, s.edge_version) == (1, 1)
    st = hooks.scene_internal_state(s)
    assert st["queued_edge_ranges"] == [(5, 5)] and st["entries"][1]["backend_pending"]
    hooks.scene_set_edge_refit_enabled(s, True)
    s.sync()
    p = profile_dict(s.last_sync_profile)
    assert (p["updated_meshes"], p["updated_transform_meshes"]) == (1, 1)
    assert not s.has_pending_updates() and (s.version, s.edge_version) == (2, 2)
    shape, prim, t = hooks.scene_optix_closest_hit(s, origin, down)
    assert npi(shape).tolist() == [1] and np.allclose(np.array(t), [6])
    st = hooks.scene_internal_state(s)
    assert st["queued_edge_ranges"] == [] and not st["entries"][1]["backend_pending"]


def test_global_geometry_evaluation_flag(built, dr_ad, hooks):
    v, f = grid(1)
    s = built([(v, f, True)])
    assert not hooks.scene_internal_state(s)["global_geometry_evaluated"]
    hooks.scene_ensure_global_geometry_evaluated(s)
    assert hooks.scene_internal_state(s)["global_geometry_evaluated"]
    s.set_edge_mask(dr_ad.Bool([False] + [True] * 4))
    s.sync()                                    # no mesh updated: still evaluated
    assert hooks.scene_internal_state(s)["global_geometry_evaluated"]
    s.update_mesh_vertices(0, vec3(dr_ad, v + 1))
    s.sync()
    assert not hooks.scene_internal_state(s)["global_geometry_evaluated"]


# ---------------------------------------------------------------- look-ups and statistics

def test_triangle_edge_indices_local_and_out_of_range(built, dr_jit):
    (gv, gf), (cv, cf) = cube(), cube()
    s = built([(gv, gf, False), (cv, cf, False)])
    F = 24
    ids = dr_jit.Int([-1, 0, 13, F, 23])
    glob = [npi(x) for x in s.triangle_edge_indices(ids)]
    loc = [npi(x) for x in s.triangle_edge_indices(ids, global_=False)]
    offset = npi(s.mesh_edge_offsets())[1]
    for g, l in zip(glob, loc):
        assert g[0] == l[0] == -1 and g[3] == l[3] == -1
        assert g[1] == l[1] >= 0
        assert (l[[2, 4]] == g[[2, 4]] - offset).all()
    assert [len(x) for x in s.triangle_edge_indices(dr_jit.Int())] == [0, 0, 0]
    assert all(isinstance(x, dr_jit.Int) for x in s.triangle_edge_indices([0, 1]))


def test_edge_adjacent_faces(built, dr_jit):
    (gv, gf), (cv, cf) = grid(2), grid(1)
    s = built([(gv, gf, False), (cv, cf, False)])
    t = edge_reference(s)
    E = len(t["v0"])
    ids = dr_jit.Int([-1, E] + list(range(E)))
    for global_, k0, k1 in [(True, "face0_global", "face1_global"), (False, "face0_local", "face1_local")]:
        f0, f1 = (npi(x) for x in s.edge_adjacent_faces(ids, global_))
        assert f0[:2].tolist() == [-1, -1] and f1[:2].tolist() == [-1, -1]
        assert (f0[2:] == t[k0]).all() and (f1[2:] == t[k1]).all()
    boundary = np.where(t["face1_local"] < 0)[0][0]
    assert npi(s.edge_adjacent_faces(dr_jit.Int([int(boundary)]))[1]).tolist() == [-1]
    assert [len(x) for x in s.edge_adjacent_faces(dr_jit.Int())] == [0, 0]


def test_lookups_need_a_built_scene(C, dr_jit):
    s = C.Scene("drjit", "none")
    for call, name in [(s.triangle_edge_indices, "triangle_edge_indices"),
                       (s.edge_adjacent_faces, "edge_adjacent_faces")]:
        with pytest.raises(RuntimeError) as e:
            call(dr_jit.Int([0]))
        assert str(e.value) == f"Scene::{name}(): scene is not built."


def test_edge_bvh_stats_per_edge_backend(built):
    v, f = cube()
    stats = {edge: built([(v, f, True)], edge, "none").edge_bvh_stats() for edge in EDGE_KINDS}
    flat = stats["optix"]
    assert (flat.primitive_count, flat.leaf_node_count) == (18, 18)
    for edge in ("drjit", "optix_drjit"):
        st = stats[edge]
        assert st.primitive_count == 18 and 1 <= st.max_leaf_size <= 4
        assert st.leaf_node_count < 18
    assert stats["drjit"].node_count == stats["optix_drjit"].node_count


# ---------------------------------------------------------------- the CUDA trace backend

TRIANGLE = (np.array([(0, 0, 0), (1, 0, 0), (0, 1, 0)], np.float64), np.array([(0, 1, 2)], np.int64))


def check_bvh(b, tri_points):
    """Structure of the collapsed BVH against the triangles, by brute force."""
    n = len(tri_points)
    left, right = npi(b["left_child"]), npi(b["right_child"])
    plist = npi(b["primitive_list"])
    bmin, bmax = np3(b["node_bbox_min"]), np3(b["node_bbox_max"])
    assert b["triangle_count"] == n and b["node_count"] == len(left)
    assert sorted(plist.tolist()) == list(range(n))
    assert b["view_counts"] == (n, len(left), n) and b["view_pointers_set"]
    height = {}

    def walk(node):
        lo, hi = bmin[node] - 1e-5, bmax[node] + 1e-5
        if left[node] < 0:
            first, count = ~left[node], right[node]
            assert 1 <= count <= 4
            pts = tri_points[plist[first:first + count]].reshape(-1, 3)
            assert (pts >= lo).all() and (pts <= hi).all()
            height[node] = 0
        else:
            for child in (left[node], right[node]):
                walk(child)
                assert (bmin[child] >= lo).all() and (bmax[child] <= hi).all()
            height[node] = 1 + max(height[left[node]], height[right[node]])
    walk(0)
    assert sorted(height) == list(range(len(left)))
    assert npi(b["leaf_nodes"]).tolist() == [k for k in sorted(height) if height[k] == 0]
    depth = height[0]
    expected = [k for h in range(1, depth + 1) for k in sorted(height) if height[k] == h]
    assert npi(b["level_nodes"]).tolist() == expected
    sizes = [sum(1 for k in height if height[k] == h) for h in range(1, depth + 1)]
    assert b["level_offsets"] == np.cumsum([0] + sizes).tolist()


def triangle_points(V, F):
    return V[F]


def test_cuda_bvh_build_and_refit(built, hooks, dr_ad):
    (gv, gf), (cv, cf) = grid(3, 2), cube()
    s = built([(gv, gf, False), (cv + [0.5, 0.5, 0], cf, True)], "drjit", "cuda")
    F = np.vstack([gf, cf + len(gv)])
    b = hooks.scene_cuda_bvh(s)
    assert b["built"]
    check_bvh(b, triangle_points(np.vstack([gv, cv + [0.5, 0.5, 0]]), F))
    assert npi(b["shape_id"]).tolist() == [0] * 12 + [1] * 12
    assert npi(b["local_prim_id"]).tolist() == list(range(12)) * 2
    before = {k: npi(b[k]).tolist() for k in ("left_child", "right_child", "primitive_list", "level_nodes")}
    s.set_mesh_transform(1, dr_ad.Matrix4f(translate([4, -3, 2]) @ rot_z(45)))
    s.sync()
    b = hooks.scene_cuda_bvh(s)
    moved = np.vstack([gv, apply(translate([4, -3, 2]) @ rot_z(45), cv + [0.5, 0.5, 0])])
    check_bvh(b, triangle_points(moved, F))
    assert {k: npi(b[k]).tolist() for k in before} == before


@pytest.mark.parametrize("meshes, nodes, offsets", [
    ([TRIANGLE], 1, [0]),
    ([grid(1), TRIANGLE], 1, [0]),        # three triangles: one leaf
    ([grid(2), TRIANGLE], 3, [0, 1]),     # five: a root over two leaves
])
def test_cuda_bvh_small_trees(built, hooks, meshes, nodes, offsets):
    s = built([(v, f, False) for v, f in meshes], "drjit", "cuda")
    b = hooks.scene_cuda_bvh(s)
    V = np.vstack([v for v, _ in meshes])
    F = np.vstack([f + sum(len(v) for v, _ in meshes[:i]) for i, (_, f) in enumerate(meshes)])
    check_bvh(b, triangle_points(V, F))
    assert b["node_count"] == nodes and b["level_offsets"] == offsets
    if nodes == 1:
        assert npi(b["left_child"]).tolist() == [-1] and npi(b["right_child"]).tolist() == [len(F)]
        assert len(b["level_nodes"]) == 0 and npi(b["leaf_nodes"]).tolist() == [0]


def test_cuda_backend_refit_refusals(built, hooks):
    s = built([(*grid(1), False)], "drjit", "cuda")
    with pytest.raises(RuntimeError, match=r"^CudaTraceBackend::sync\(\): backend was never built\.$"):
        hooks.cuda_backend_sync_unbuilt(s)
    with pytest.raises(RuntimeError, match=r"^CudaTraceBackend: scene has no triangles\.$"):
        hooks.cuda_backend_sync_empty(s)


def refit_launches(C):
    kernels = C.native_launch_audit()["sync"]["kernels"]
    return sum(k["launches"] for k in kernels if k["label"] == "refit_leaf_bounds_kernel")


def test_cuda_sync_refits_only_after_mesh_updates(C, built, dr_jit, dr_ad):
    v, f = grid(2)
    s = built([(v, f, True)], "drjit", "cuda")
    C.native_launch_audit_clear()
    s.set_edge_mask(dr_jit.Bool([False] + [True] * 8))
    s.sync()
    assert refit_launches(C) == 0
    s.set_mesh_transform(0, dr_ad.Matrix4f(translate([0, 0, 1])))
    s.sync()
    assert refit_launches(C) == 1


def brute_first_blocker(tris, o, d, tmax, ignore):
    """Nearest triangle hit with t in [0.001, tmax] per ray (Moller-Trumbore)."""
    out = []
    for oi, di, ti in zip(o, d, tmax):
        best, best_t = -1, np.inf
        for g, (a, b, c) in enumerate(tris):
            if g in ignore:
                continue
            e1, e2 = b - a, c - a
            p = np.cross(di, e2)
            det = e1 @ p
            if abs(det) < 1e-12:
                continue
            s = oi - a
            u = (s @ p) / det
            q = np.cross(s, e1)
            v = (di @ q) / det
            t = (e2 @ q) / det
            if u >= 0 and v >= 0 and u + v <= 1 and 0.001 <= t <= ti and t < best_t:
                best, best_t = g, t
        out.append(best)
    return out


@pytest.mark.parametrize("ignore", [[], [16, 17, 18, 19], list(range(16, 24))])
def test_cuda_first_blocker_selftest_against_brute_force(built, dr_jit, ignore):
    (gv, gf), (cv, cf) = grid(4, 2), cube()
    specs = [(gv, gf, False), (gv + [0, 0, 2], gf, False), (cv * 0.5 + [1, 0.5, 0.5], cf, False)]
    s = built(specs, "drjit", "cuda")
    V = np.vstack([v for v, _, _ in specs])
    F = np.vstack([f + sum(len(x) for x, _, _ in specs[:i]) for i, (_, f, _) in enumerate(specs)])
    rng = np.random.default_rng(7)
    n = 64
    o = np.c_[rng.uniform(-0.5, 4.5, n), rng.uniform(-0.5, 2.5, n), np.full(n, 5.0)]
    d = np.c_[rng.uniform(-0.3, 0.3, n), rng.uniform(-0.3, 0.3, n), -np.ones(n)]
    tmax = rng.choice([2.5, 4.0, 10.0, np.inf], n)
    got = s._cuda_first_blocker_selftest(vec3(dr_jit, o), vec3(dr_jit, d), dr_jit.Float(tmax), ignore)
    assert got == brute_first_blocker(V[F], o, d, tmax, set(ignore))
    assert -1 in got and len(set(got)) > 3


def test_cuda_first_blocker_selftest_refusals(C, built, dr_jit, dr_ad):
    v, f = grid(1)
    o, d, t = dr_jit.Array3f(0.2, 0.2, 1), dr_jit.Array3f(0, 0, -1), dr_jit.Float(5)
    s = built([(v, f, True)], "drjit", "cuda")
    assert s._cuda_first_blocker_selftest(o, d, t) == [0]
    assert s._cuda_first_blocker_selftest(dr_jit.Array3f(), dr_jit.Array3f(), dr_jit.Float()) == []
    with pytest.raises(RuntimeError, match="must have the same number of lanes"):
        s._cuda_first_blocker_selftest(dr_jit.Array3f([0, 1], [0, 1], [1, 1]), d, t)
    s.set_mesh_transform(0, dr_ad.Matrix4f(translate([0, 0, 1])))
    with pytest.raises(RuntimeError) as e:
        s._cuda_first_blocker_selftest(o, d, t)
    assert str(e.value) == f"Scene::cuda_first_blocker_selftest{PENDING}"
    s.sync()
    assert s._cuda_first_blocker_selftest(o, d, t) == [-1]      # the plane moved onto the origin
    for trace in ("optix", "none"):
        other = built([(v, f, False)], "drjit", trace)
        with pytest.raises(RuntimeError, match=r"^Scene: this operation requires the CUDA trace backend\.$"):
            other._cuda_first_blocker_selftest(o, d, t)
    fresh = C.Scene("drjit", "cuda")
    with pytest.raises(RuntimeError, match=r"^Scene::cuda_first_blocker_selftest\(\): scene is not built\.$"):
        fresh._cuda_first_blocker_selftest(o, d, t)
    assert "P3 CUDA-backend test hook" in C.Scene._cuda_first_blocker_selftest.__doc__


def test_failed_rebuild_leaves_the_scene_not_ready(built, hooks, dr_ad):
    """A build that fails after its checks has already cleared the update
    flags and started replacing the scene-wide arrays: the scene must not
    keep answering (or sync) over the previous build's structures."""
    v, f = grid(1)
    s = built([(v, f, True), (v, f, False)], "drjit", "optix")
    s.set_mesh_transform(0, dr_ad.Matrix4f(translate([0, 0, 3])))
    faces = hooks.scene_set_mesh_face_count(s, 1, 0)
    with pytest.raises(RuntimeError, match=r"^Mesh::build\(\): mesh has no faces\.$"):
        s.build()
    assert not s.is_ready() and s.version == 1
    with pytest.raises(RuntimeError, match=r"^Scene::sync\(\): scene is not built\.$"):
        s.sync()
    hooks.scene_set_mesh_face_count(s, 1, faces)
    s.build()
    assert s.is_ready() and s.version == 2 and not s.has_pending_updates()
    assert np.allclose(np3(s.global_geometry().vertices)[:4], v + [0, 0, 3])


def test_scene_keeps_its_own_mesh_copy(C, make_mesh, dr_ad):
    v, f = grid(1)
    mesh = make_mesh(v, f)
    s = C.Scene("drjit", "none")
    s.add_mesh(mesh, True)
    mesh.to_world = dr_ad.Matrix4f(translate([0, 0, 7]))
    mesh.vertex_positions = vec3(dr_ad, v * 5)
    s.build()
    assert np.allclose(np3(s.global_geometry().vertices), v)
    s.update_mesh_vertices(0, vec3(dr_ad, v + 1))
    s.sync()
    assert np.allclose(np3(mesh.vertex_positions), v * 5)
