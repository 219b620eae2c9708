"""Mesh: construction, edge topology, transforms, derived data and the Python class."""
import itertools
import json
import os
import re
import subprocess
import sys

import drjit as dr
import numpy as np
import pytest

import zarn

from helpers import idx3, np3, vec3


# ---------------------------------------------------------------- helpers

def mat4(mod, m):
    return mod.Matrix4f(np.asarray(m, dtype=np.float32))


def make_mesh(C, dr_jit, verts, faces, **kw):
    return C.Mesh(vec3(dr_jit, verts), idx3(dr_jit, faces), **kw)


SQUARE_V = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)]
SQUARE_F = [(0, 1, 2), (2, 1, 3)]


# Holders of one vertex pair up to which every pair of them gets a record;
# beyond it the first holder is paired with each of the others.
ALL_PAIRS_HOLDERS = 4


def holder_pairs(k):
    """Pairs of list positions that give the records of a vertex pair held by
    k sides (k >= 2), in order."""
    if k <= ALL_PAIRS_HOLDERS:
        return list(itertools.combinations(range(k), 2))
    return [(0, q) for q in range(1, k)]


def reference_topology(faces):
    """Edge records by brute force: for every vertex pair of some face, the
    faces holding both vertices in face order, paired up."""
    faces = [tuple(int(v) for v in f) for f in faces]
    pairs = sorted({(min(a, b), max(a, b)) for f in faces for a, b in itertools.combinations(f, 2)})
    records = []
    for a, b in pairs:
        holders = []
        for fi, f in enumerate(faces):
            for j in range(3):
                u, w = f[j], f[(j + 1) % 3]
                if {u, w} == {a, b}:
                    holders.append((fi, f[(j + 2) % 3]))
        if len(holders) == 1:
            records.append((a, b, holders[0][0], -1, holders[0][1]))
        else:
            for p, q in holder_pairs(len(holders)):
                records.append((a, b, holders[p][0], holders[q][0], holders[p][1]))
    return records


def topology_records(mesh):
    cols = [np.array(c, dtype=np.int64) for c in mesh.edge_indices()]
    return [tuple(int(c[i]) for c in cols) for i in range(len(cols[0]))]


def reference_vertex_normals(V, F):
    V = np.asarray(V, np.float64)
    acc = np.zeros_like(V)
    for f in F:
        n = np.cross(V[f[1]] - V[f[0]], V[f[2]] - V[f[0]])
        for v in f:
            acc[v] += n
    out = np.tile([0.0, 0.0, 1.0], (len(V), 1))
    ln = np.linalg.norm(acc, axis=1)
    ok = ln > 1e-6
    out[ok] = acc[ok] / ln[ok, None]
    return out


def random_mesh(seed, nv=12, nf=20):
    rng = np.random.default_rng(seed)
    V = rng.normal(size=(nv, 3))
    F = np.array([rng.choice(nv, 3, replace=False) for _ in range(nf)])
    return V, F


# ------------------------------------------------ construction and text form

def test_default_mesh(C, dr_ad):
    m = C.Mesh()
    assert repr(m) == "Mesh[nv=0, nf=0, has_uv=0, edges=1]"
    assert (m.num_vertices, m.num_faces) == (0, 0)
    assert m.use_face_normals is False and m.edges_enabled is True
    for name in ("to_world", "to_world_left", "to_world_right"):
        M = getattr(m, name)
        assert type(M) is dr_ad.Matrix4f
        assert np.allclose(np.array(M).reshape(4, 4), np.eye(4))
    assert dr.width(m.vertex_positions) == 0 and dr.width(m.face_indices) == 0
    assert all(dr.width(c) == 0 for c in m.edge_indices())
    with pytest.raises(RuntimeError, match=r"^Mesh::build\(\): mesh has no vertices\.$"):
        m.build()


def test_mesh_without_faces_refuses_build(C, dr_jit):
    m = C.Mesh(vec3(dr_jit, SQUARE_V), idx3(dr_jit, np.zeros((0, 3))))
    assert repr(m) == "Mesh[nv=4, nf=0, has_uv=0, edges=1]"
    with pytest.raises(RuntimeError, match=r"^Mesh::build\(\): mesh has no faces\.$"):
        m.build()


def test_verbose_prints_one_line(C, dr_jit, capfd):
    make_mesh(C, dr_jit, SQUARE_V, SQUARE_F)
    assert capfd.readouterr().out == ""
    m = make_mesh(C, dr_jit, SQUARE_V, SQUARE_F, verbose=True)
    out = capfd.readouterr().out
    assert re.fullmatch(r"Loaded 4 vertices, 2 faces, 5 edges in \S+ seconds\.\n", out), out
    assert repr(m) == "Mesh[nv=4, nf=2, has_uv=0, edges=1]"


@pytest.mark.parametrize("verbose", [1, 0, None, "yes"])
def test_verbose_takes_only_bools(C, dr_jit, verbose):
    with pytest.raises(TypeError):
        make_mesh(C, dr_jit, SQUARE_V, SQUARE_F, verbose=verbose)


# ------------------------------------------------------------ edge topology

@pytest.mark.parametrize("faces, expected", [
    ([(0, 1, 2)], [(0, 1, 0, -1, 2), (0, 2, 0, -1, 1), (1, 2, 0, -1, 0)]),
    (SQUARE_F, [(0, 1, 0, -1, 2), (0, 2, 0, -1, 1), (1, 2, 0, 1, 0), (1, 3, 1, -1, 2), (2, 3, 1, -1, 1)]),
    # Edge (0, 1) shared by three faces: one record per pair of faces.
    ([(0, 1, 2), (1, 0, 3), (0, 1, 4)], None),
], ids=["triangle", "square", "non-manifold"])
def test_edge_topology(C, dr_jit, faces, expected):
    nv = max(max(f) for f in faces) + 1
    m = make_mesh(C, dr_jit, np.random.default_rng(0).normal(size=(nv, 3)), faces)
    got = topology_records(m)
    assert got == reference_topology(faces)
    if expected is not None:
        assert got == expected
    else:
        shared = [r for r in got if r[:2] == (0, 1)]
        assert [(r[2], r[3], r[4]) for r in shared] == [(0, 1, 2), (0, 2, 2), (1, 2, 3)]


@pytest.mark.parametrize("seed", [1, 2])
def test_edge_topology_random_mesh(C, dr_jit, seed):
    V, F = random_mesh(seed, nv=8, nf=30)
    assert topology_records(make_mesh(C, dr_jit, V, F)) == reference_topology(F)


def sorted_topology(faces):
    """The same records from one lexicographic sort of the face sides (NumPy),
    for meshes too large for the brute force."""
    F = np.asarray(faces, np.int64)
    a, b, opp = F.ravel(), F[:, [1, 2, 0]].ravel(), F[:, [2, 0, 1]].ravel()
    side = np.arange(len(a))
    lo, hi = np.minimum(a, b), np.maximum(a, b)
    order = np.lexsort((side, hi, lo))
    lo, hi, face, opp = lo[order], hi[order], order // 3, opp[order]
    heads = np.flatnonzero(np.r_[True, (lo[1:] != lo[:-1]) | (hi[1:] != hi[:-1])])
    records = []
    for h, e in zip(heads, np.r_[heads[1:], len(lo)]):
        if e - h == 1:
            records.append((lo[h], hi[h], face[h], -1, opp[h]))
        else:
            records += [(lo[h], hi[h], face[h + p], face[h + q], opp[h + p]) for p, q in holder_pairs(e - h)]
    return [tuple(int(x) for x in r) for r in records]


def shuffled_grid(n, seed):
    """An n x n grid in shuffled face and vertex order, with holes (boundary
    edges), faces repeated and flipped (non-manifold edges) and faces with a
    repeated corner."""
    rng = np.random.default_rng(seed)
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    a = (i * (n + 1) + j).ravel()
    F = np.concatenate([np.stack([a, a + 1, a + n + 2], -1), np.stack([a, a + n + 2, a + n + 1], -1)])
    F = F[rng.random(len(F)) > 0.05]
    extra = F[rng.choice(len(F), len(F) // 50)][:, ::-1]
    F = np.concatenate([F, extra, F[rng.choice(len(F), 20)][:, [0, 0, 1]]])
    F = rng.permutation(F)
    relabel = rng.permutation((n + 1) ** 2)
    return rng.normal(size=((n + 1) ** 2, 3)), relabel[F]


@pytest.mark.parametrize("n, seed", [(8, 3), (120, 4)])
def test_edge_topology_large_shuffled_mesh(C, dr_jit, n, seed):
    # Large enough for the topology to be derived in many parallel pieces.
    V, F = shuffled_grid(n, seed)
    got = topology_records(make_mesh(C, dr_jit, V, F))
    expected = sorted_topology(F)
    if n <= 8:
        assert expected == reference_topology(F)
    assert got == expected
    assert any(r[3] == -1 for r in got) and any(r[0] == r[1] for r in got)
    assert len({r[:2] for r in got}) < len(got)  # some pair is held by more than two faces


def stacked_faces(k, fan):
    """k faces on the edge (0, 1): a fan of distinct apexes 2 .. k + 1, or k
    coincident copies of (0, 1, 2) with every other one flipped, as scanned
    and merged data stack them."""
    if fan:
        return [(0, 1, 2 + i) if i % 2 == 0 else (1, 0, 2 + i) for i in range(k)]
    return [(0, 1, 2) if i % 2 == 0 else (2, 1, 0) for i in range(k)]


@pytest.mark.parametrize("fan", [True, False], ids=["fan", "copies"])
@pytest.mark.parametrize("k, shared", [
    (3, [(0, 1), (0, 2), (1, 2)]),
    (4, [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
    # Past four holders the first one is paired with each of the others.
    (5, [(0, 1), (0, 2), (0, 3), (0, 4)]),
    (12, [(0, q) for q in range(1, 12)]),
])
def test_edge_shared_by_many_faces(C, dr_jit, k, shared, fan):
    F = stacked_faces(k, fan)
    nv = max(max(f) for f in F) + 1
    got = topology_records(make_mesh(C, dr_jit, np.random.default_rng(k).normal(size=(nv, 3)) * 1e3, F))
    assert got == reference_topology(F)
    opposite = [next(v for v in f if v not in (0, 1)) for f in F]
    assert [r[2:] for r in got if r[:2] == (0, 1)] == [(p, q, opposite[p]) for p, q in shared]


CHILD_MEMORY_CAP = 4 << 30

STACKED_CHILD = """
import importlib, json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
import drjit as dr
import numpy as np
from zarn import _C as C, _target
L = importlib.import_module(_target.ARRAY_MODULE)
F = np.array(json.loads(sys.stdin.read()))
V = np.array([(0, 0, 0), (4e3, 0, 0), (0, 4e3, 0)], np.float32) + np.float32([2e3, -3e3, 1e3])
try:
    m = C.Mesh(L.Array3f(*(L.Float(V[:, i]) for i in range(3))), L.Array3i(*(L.Int(F[:, i]) for i in range(3))))
    cols = [np.array(c).tolist() for c in m.edge_indices()]
    built = []
    for trace in ("optix", "cuda"):
        s = C.Scene("drjit", trace)
        s.add_mesh(m, False)
        s.build()
        built.append(dr.width(s.edge_mask()))
    print(json.dumps(dict(records=cols, scene_edges=built)))
except RuntimeError as e:
    print(json.dumps(dict(error=str(e))))
"""


@pytest.mark.parametrize("k", [1000, 10000])
def test_edge_shared_by_thousands_of_faces(k):
    """In a child under a 4 GB address-space cap: a mesh whose edge records
    grow with its faces (scenes built over it on both trace backends), or
    the mesh's own refusal; never a crash."""
    F = stacked_faces(k, fan=False)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__))))
    proc = subprocess.run([sys.executable, "-c", STACKED_CHILD.format(cap=CHILD_MEMORY_CAP)],
                          input=json.dumps(F), capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    if "error" in out:
        assert out["error"].startswith("Mesh"), out["error"]
        return
    got = [tuple(r) for r in zip(*out["records"])]
    assert got == sorted_topology(F)
    # Three vertex pairs, each held by every face: one record per face but the first.
    assert len(got) == 3 * (k - 1)
    assert out["scene_edges"] == [len(got)] * 2


# ------------------------------------------------------------------- UVs

def test_uv_checks(C, dr_jit):
    v, f = vec3(dr_jit, SQUARE_V[:3]), idx3(dr_jit, [(0, 1, 2)])
    uv4 = dr_jit.Array2f([0, 1, 0, 1], [0, 0, 1, 1])
    with pytest.raises(RuntimeError, match=r"^Mesh::init\(\): UV count must match vertex count when "
                                           r"face_uv_indices are omitted\.$"):
        C.Mesh(v, f, uv4)
    with pytest.raises(RuntimeError, match=r"^Mesh::init\(\): face_uv_indices must match the number "
                                           r"of faces\.$"):
        C.Mesh(v, f, uv4, idx3(dr_jit, [(0, 1, 2), (1, 2, 3)]))
    m = C.Mesh(v, f, uv4, idx3(dr_jit, [(3, 1, 2)]))
    assert repr(m) == "Mesh[nv=3, nf=1, has_uv=1, edges=1]"
    assert np.array_equal(np.array(m.face_uv_indices).ravel(), [3, 1, 2])


UV_COUNT_MSG = r"^Mesh::{}\(\): face_uv_indices must match the number of faces\.$"


@pytest.mark.parametrize("uv_faces", [[(0, 1, 2)], [(0, 1, 2), (0, 2, 3), (0, 1, 2)]], ids=["one", "three"])
def test_face_uv_lane_count_must_be_the_face_count(C, dr_jit, dr_ad, uv_faces):
    """A UV triplet per face: one lane on a two-face mesh would give both
    faces face 0's UVs, three would leave the scene's rows unequal."""
    v, f = vec3(dr_jit, SQUARE_V), idx3(dr_jit, SQUARE_F)
    uv4 = dr_jit.Array2f([0, 1, 0, 1], [0, 0, 1, 1])
    with pytest.raises(RuntimeError, match=UV_COUNT_MSG.format("init")):
        C.Mesh(v, f, uv4, idx3(dr_jit, uv_faces))
    # The properties can change either count after construction.
    m = C.Mesh(v, f, uv4, idx3(dr_jit, SQUARE_F))
    m.face_uv_indices = idx3(dr_ad, uv_faces)
    with pytest.raises(RuntimeError, match=UV_COUNT_MSG.format("build")):
        m.build()
    m = C.Mesh(v, f, uv4, idx3(dr_jit, SQUARE_F))
    m.face_indices = idx3(dr_ad, uv_faces)
    with pytest.raises(RuntimeError, match=UV_COUNT_MSG.format("build")):
        m.build()


def test_face_uv_indices_without_uvs_are_ignored(C, dr_jit):
    m = C.Mesh(vec3(dr_jit, SQUARE_V[:3]), idx3(dr_jit, [(0, 1, 2)]), dr_jit.Array2f(),
               idx3(dr_jit, [(0, 1, 2)]))
    assert repr(m) == "Mesh[nv=3, nf=1, has_uv=0, edges=1]"
    assert dr.width(m.face_uv_indices) == 0


def test_uvs_default_to_face_indices(C, dr_jit):
    m = C.Mesh(vec3(dr_jit, SQUARE_V), idx3(dr_jit, SQUARE_F), dr_jit.Array2f([0, 1, 0, 1], [0, 0, 1, 1]))
    assert np.array_equal(np.array(m.face_uv_indices), np.array(m.face_indices))
    m.build()


# -------------------------------------------------- per-face and vertex data

@pytest.mark.parametrize("order, normal", [((0, 1, 2), (0, 0, 1)), ((0, 2, 1), (0, 0, -1))],
                         ids=["counter-clockwise", "clockwise"])
def test_unit_triangle(C, dr_jit, hooks, order, normal):
    m = make_mesh(C, dr_jit, [(0, 0, 0), (1, 0, 0), (0, 1, 0)], [order])
    m.build()
    info = hooks.mesh_triangle_info(m, False)
    assert np.allclose(np.array(info["area"]), [0.5])
    assert np.allclose(np3(info["face_normal"]), [normal])
    P = np.array([(0, 0, 0), (1, 0, 0), (0, 1, 0)], float)
    assert np.allclose(np3(info["e1"]), [P[order[1]] - P[order[0]]])
    assert np.allclose(np3(info["e2"]), [P[order[2]] - P[order[0]]])
    for k in range(3):
        assert np.allclose(np3(info[f"corner_normal{k}"]), [normal])
    assert np.allclose(np3(m.vertex_normals), [normal] * 3)
    # Identity transforms: the world record equals the object record.
    world = hooks.mesh_triangle_info(m, True)
    assert np.allclose(np3(world["face_normal"]), [normal])
    assert np.allclose(np.array(world["area"]), [0.5])


def test_degenerate_and_unused_vertices(C, dr_jit, hooks):
    # Face 0 is collinear; vertex 3 belongs to no face; face 1 is a real triangle.
    V = [(0, 0, 0), (1, 1, 1), (2, 2, 2), (5, 5, 5), (0, 0, 3), (1, 0, 3), (0, 1, 3)]
    m = make_mesh(C, dr_jit, V, [(0, 1, 2), (4, 6, 5)])
    m.build()
    info = hooks.mesh_triangle_info(m, False)
    assert np.allclose(np3(info["face_normal"]), [(0, 0, 1), (0, 0, -1)])
    assert np.allclose(np.array(info["area"]), [0, 0.5])
    vn = np3(m.vertex_normals)
    assert np.allclose(vn[:4], [(0, 0, 1)] * 4)
    assert np.allclose(vn[4:], [(0, 0, -1)] * 3)


def test_folded_pair_vertex_normals(C, dr_jit):
    # Two equal right triangles folded at 90 degrees along the edge (0, 1).
    V = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
    m = make_mesh(C, dr_jit, V, [(0, 1, 2), (1, 0, 3)])
    m.build()
    na, nb = np.array([0, 0, 1.0]), np.array([0, 1.0, 0])
    expected = (na + nb) / np.linalg.norm(na + nb)
    vn = np3(m.vertex_normals)
    assert np.allclose(vn[0], expected, atol=1e-6) and np.allclose(vn[1], expected, atol=1e-6)


@pytest.mark.parametrize("seed", [3, 4])
def test_vertex_normals_random_mesh(C, dr_jit, hooks, seed):
    V, F = random_mesh(seed)
    m = make_mesh(C, dr_jit, V, F)
    m.build()
    ref = reference_vertex_normals(V, F)
    assert np.allclose(np3(m.vertex_normals), ref, atol=1e-4)
    info = hooks.mesh_triangle_info(m, False)
    Vn = np.asarray(V)
    n = np.cross(Vn[F[:, 1]] - Vn[F[:, 0]], Vn[F[:, 2]] - Vn[F[:, 0]])
    assert np.allclose(np.array(info["area"]), 0.5 * np.linalg.norm(n, axis=1), rtol=1e-5)
    for k in range(3):
        assert np.allclose(np3(info[f"corner_normal{k}"]), ref[F[:, k]], atol=1e-4)


def test_cancelling_faces_give_finite_normals(C, dr_jit, hooks):
    """Two coincident faces of opposite orientation sum to zero at every
    vertex: the corners take their face's normal instead of NaN."""
    m = make_mesh(C, dr_jit, [(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 1, 2), (0, 2, 1)])
    m.build()
    vn = np3(m.vertex_normals)
    assert np.all(np.isfinite(vn))
    assert np.allclose(np.linalg.norm(vn, axis=1), 1)
    info = hooks.mesh_triangle_info(m, True)
    for k in range(3):
        assert np.allclose(np3(info[f"corner_normal{k}"]), [(0, 0, 1), (0, 0, -1)])


# ------------------------------------------------------------ flat buffers

@pytest.mark.parametrize("verts, faces, vbuf, ibuf", [
    ([(1, 2, 3), (4, 5, 6), (7, 8, 9)], [(0, 1, 2)], list(range(1, 10)), [0, 1, 2]),
    (SQUARE_V, SQUARE_F, np.ravel(SQUARE_V), [0, 1, 2, 2, 1, 3]),
])
def test_flat_buffers(C, dr_jit, hooks, verts, faces, vbuf, ibuf):
    m = make_mesh(C, dr_jit, verts, faces)
    m.build()
    fv, fi = hooks.mesh_flat_buffers(m)
    assert type(fv) is dr_jit.Float and type(fi) is dr_jit.Int
    assert np.array_equal(np.array(fv), np.asarray(vbuf, np.float32))
    assert np.array_equal(np.array(fi), ibuf)


# -------------------------------------------------------------- transforms

def random_affine(rng):
    M = np.eye(4)
    M[:3, :3] = rng.normal(size=(3, 3)) + 2 * np.eye(3)
    M[:3, 3] = rng.normal(size=3)
    return M


def apply_point(M, P):
    h = np.c_[P, np.ones(len(P))] @ M.T
    return h[:, :3] / h[:, 3:]


def test_transforms_compose_left_middle_right(C, dr_jit, dr_ad, hooks):
    rng = np.random.default_rng(7)
    L, W, R = (random_affine(rng) for _ in range(3))
    R[3, :] = [0.01, -0.02, 0.03, 1.0]  # a projective row checks the division by w
    V, F = random_mesh(5)
    m = make_mesh(C, dr_jit, V, F)
    m.to_world_left, m.to_world, m.to_world_right = mat4(dr_ad, L), mat4(dr_ad, W), mat4(dr_ad, R)
    T = L @ W @ R
    assert np.allclose(np3(m.vertex_positions_world), apply_point(T, V), rtol=1e-4, atol=1e-4)

    m.build()
    world = hooks.mesh_triangle_info(m, True)
    P = apply_point(T, V)
    e1, e2 = P[F[:, 1]] - P[F[:, 0]], P[F[:, 2]] - P[F[:, 0]]
    n = np.cross(e1, e2)
    assert np.allclose(np3(world["p0"]), P[F[:, 0]], rtol=1e-4, atol=1e-4)
    # Edges are transformed as directions (no projective division).
    A = T[:3, :3]
    obj = hooks.mesh_triangle_info(m, False)
    assert np.allclose(np3(world["e1"]), np3(obj["e1"]) @ A.T, rtol=1e-4, atol=1e-4)
    ne = np.cross(np3(obj["e1"]) @ A.T, np3(obj["e2"]) @ A.T)
    assert np.allclose(np3(world["face_normal"]), ne / np.linalg.norm(ne, axis=1)[:, None], atol=1e-4)
    assert np.allclose(np.array(world["area"]), 0.5 * np.linalg.norm(ne, axis=1), rtol=1e-4)
    N = np.linalg.inv(T).T[:3, :3]
    cn = np3(obj["corner_normal0"]) @ N.T
    assert np.allclose(np3(world["corner_normal0"]), cn / np.linalg.norm(cn, axis=1)[:, None], atol=1e-4)


def test_scale_and_translation(C, dr_jit, dr_ad, hooks):
    V, F = random_mesh(6)
    m = make_mesh(C, dr_jit, V, F)
    m.build()
    obj = hooks.mesh_triangle_info(m, False)
    m.to_world = mat4(dr_ad, np.diag([2.0, 2.0, 2.0, 1.0]))
    m.build()
    w = hooks.mesh_triangle_info(m, True)
    assert np.allclose(np.array(w["area"]), 4 * np.array(obj["area"]), rtol=1e-5)
    for key in ("face_normal", "corner_normal0", "corner_normal1", "corner_normal2"):
        assert np.allclose(np3(w[key]), np3(obj[key]), atol=1e-5)
    T = np.eye(4)
    T[:3, 3] = (1, -2, 3)
    m.to_world = mat4(dr_ad, T)
    m.build()
    w = hooks.mesh_triangle_info(m, True)
    assert np.allclose(np3(w["p0"]), np3(obj["p0"]) + (1, -2, 3), atol=1e-5)
    for key in ("e1", "e2", "face_normal", "corner_normal1"):
        assert np.allclose(np3(w[key]), np3(obj[key]), atol=1e-5)


def test_set_and_append_transform(C, dr_ad):
    rng = np.random.default_rng(8)
    A, B = random_affine(rng), random_affine(rng)
    get = lambda m, name: np.array(getattr(m, name)).reshape(4, 4)
    m = C.Mesh()
    m.set_transform(mat4(dr_ad, A))
    assert np.allclose(get(m, "to_world_left"), A) and np.allclose(get(m, "to_world"), np.eye(4))
    m.set_transform(mat4(dr_ad, B), set_left=False)
    assert np.allclose(get(m, "to_world_right"), B) and np.allclose(get(m, "to_world_left"), A)
    m.append_transform(mat4(dr_ad, B))
    m.append_transform(mat4(dr_ad, B))
    assert np.allclose(get(m, "to_world_left"), B @ B @ A, rtol=1e-4)
    m.append_transform(mat4(dr_ad, A), False)
    assert np.allclose(get(m, "to_world_right"), B @ A, rtol=1e-4)
    assert np.allclose(get(m, "to_world"), np.eye(4))


def test_runtime_update(C, dr_jit, dr_ad, hooks):
    m = make_mesh(C, dr_jit, SQUARE_V, SQUARE_F)
    with pytest.raises(RuntimeError, match=r"^Mesh::update_runtime_data\(\): expected either vertices or "
                                           r"transform to be dirty\.$"):
        hooks.mesh_update_runtime_data(m, False, False)
    with pytest.raises(RuntimeError, match=r"^Mesh::update_runtime_data\(\): mesh must be built before "
                                           r"applying incremental updates\.$"):
        hooks.mesh_update_runtime_data(m, False, True)
    m.build()
    assert hooks.mesh_ready(m)
    fv0 = np.array(hooks.mesh_flat_buffers(m)[0])
    p0 = np3(hooks.mesh_triangle_info(m, False)["p0"])
    T = np.eye(4)
    T[:3, 3] = (0, 0, 5)
    m.set_transform(mat4(dr_ad, T))
    assert not hooks.mesh_ready(m)
    hooks.mesh_update_runtime_data(m, False, True)
    assert hooks.mesh_ready(m)
    assert np.array_equal(np.array(hooks.mesh_flat_buffers(m)[0]), fv0)
    assert np.allclose(np3(hooks.mesh_triangle_info(m, False)["p0"]), p0)
    assert np.allclose(np3(hooks.mesh_triangle_info(m, True)["p0"]), p0 + (0, 0, 5))
    assert np.allclose(np3(m.vertex_positions_world), np.asarray(SQUARE_V) + (0, 0, 5))

    m.vertex_positions = vec3(dr_ad, np.asarray(SQUARE_V) * 2)
    hooks.mesh_update_runtime_data(m, True, False)
    assert np.allclose(np.array(hooks.mesh_flat_buffers(m)[0]), fv0 * 2)
    assert np.allclose(np.array(hooks.mesh_triangle_info(m, True)["area"]), [2, 2])

    # Fewer positions than the faces use, or new faces, need a full build.
    m.vertex_positions = vec3(dr_ad, SQUARE_V[:3])
    with pytest.raises(RuntimeError, match=r"^Mesh::update_runtime_data\(\): face index 3 is out of range "
                                           r"for 3 vertices\.$"):
        hooks.mesh_update_runtime_data(m, True, False)
    m.vertex_positions = vec3(dr_ad, SQUARE_V)
    m.face_indices = idx3(dr_jit, [(0, 1, 2)])
    with pytest.raises(RuntimeError, match=r"^Mesh::update_runtime_data\(\): face indices changed since the "
                                           r"last build; build the mesh first\.$"):
        hooks.mesh_update_runtime_data(m, True, False)


def test_copy_is_not_ready_and_shares_arrays(C, dr_jit, hooks):
    m = make_mesh(C, dr_jit, SQUARE_V, SQUARE_F)
    m.build()
    c = hooks.mesh_copy(m)
    assert type(c) is C.Mesh and not hooks.mesh_ready(c)
    assert repr(c) == repr(m)
    assert c.vertex_positions.x.index == m.vertex_positions.x.index
    assert np.allclose(np.array(hooks.mesh_triangle_info(c, True)["area"]), [0.5, 0.5])
    assert topology_records(c) == topology_records(m)


# ---------------------------------------------------------- secondary edges

def test_secondary_edges_match_reference(C, dr_jit, dr_ad):
    V, F = np.array(SQUARE_V, float), np.array(SQUARE_F)
    V[3, 2] = 1.0  # fold the square so that the two normals differ
    m = make_mesh(C, dr_jit, V, F)
    T = np.eye(4)
    T[:3, 3] = (1, 2, 3)
    m.to_world = mat4(dr_ad, T)
    m.build()
    se = m.secondary_edges()
    assert type(se) is C.SecondaryEdgeInfo
    P = V + (1, 2, 3)
    n = np.cross(P[F[:, 1]] - P[F[:, 0]], P[F[:, 2]] - P[F[:, 0]])
    n /= np.linalg.norm(n, axis=1)[:, None]
    recs = np.array(reference_topology(F))
    boundary = recs[:, 3] < 0
    assert np.array_equal(np.array(se.is_boundary), boundary)
    assert np.allclose(np3(se.start), P[recs[:, 0]], atol=1e-5)
    assert np.allclose(np3(se.edge), P[recs[:, 1]] - P[recs[:, 0]], atol=1e-5)
    assert np.allclose(np3(se.opposite), P[recs[:, 4]], atol=1e-5)
    assert np.allclose(np3(se.normal0), n[recs[:, 2]], atol=1e-5)
    n1 = np.where(boundary[:, None], 0.0, n[np.maximum(recs[:, 3], 0)])
    assert np.allclose(np3(se.normal1), n1, atol=1e-5)


def test_secondary_edges_disabled_and_unbuilt(C, dr_jit):
    m = make_mesh(C, dr_jit, SQUARE_V, SQUARE_F)
    with pytest.raises(RuntimeError, match=r"^Mesh::secondary_edges\(\): mesh must be built first\.$"):
        m.secondary_edges()
    m.edges_enabled = False
    assert repr(m) == "Mesh[nv=4, nf=2, has_uv=0, edges=0]"
    se = m.secondary_edges()
    assert se.size() == 0 and dr.width(se.start) == 0
    m.build()
    assert m.secondary_edges().size() == 0
    m.edges_enabled = True
    assert m.secondary_edges().size() == 5


# -------------------------------------------------------------- gradients

def test_gradient_reaches_positions_through_world_positions(C, dr_jit, dr_ad):
    V, F = random_mesh(9)
    v = vec3(dr_ad, V)
    dr.enable_grad(v)
    m = C.Mesh(v, idx3(dr_jit, F))
    s = np.diag([2.0, -3.0, 0.5, 1.0])
    m.to_world = mat4(dr_ad, s)
    c = np.array([1.0, 2.0, 3.0])
    w = m.vertex_positions_world
    loss = dr.sum(float(c[0]) * w.x + float(c[1]) * w.y + float(c[2]) * w.z)
    dr.backward(loss)
    g = np3(dr.grad(v))
    assert np.allclose(g, np.tile(c * np.diag(s)[:3], (len(V), 1)))


def test_gradient_of_world_area_matches_finite_differences(C, dr_jit, dr_ad, hooks):
    V, F = random_mesh(10, nv=6, nf=6)
    rng = np.random.default_rng(11)
    T = random_affine(rng)

    def total_area(Vn, grad=False):
        v = vec3(dr_ad, Vn)
        if grad:
            dr.enable_grad(v)
        m = C.Mesh(v, idx3(dr_jit, F))
        m.to_world = mat4(dr_ad, T)
        m.build()
        area = dr.sum(hooks.mesh_triangle_info(m, True)["area"])
        return v, area

    v, area = total_area(V, grad=True)
    dr.backward(area)
    g = np3(dr.grad(v))
    h = 1e-3
    fd = np.zeros_like(V)
    for i in range(V.shape[0]):
        for k in range(3):
            Vp, Vm = V.copy(), V.copy()
            Vp[i, k] += h
            Vm[i, k] -= h
            fd[i, k] = (float(total_area(Vp)[1][0]) - float(total_area(Vm)[1][0])) / (2 * h)
    assert np.allclose(g, fd, rtol=2e-2, atol=2e-2)


@pytest.mark.parametrize("world", [False, True])
def test_degenerate_face_keeps_area_gradient_finite(C, dr_jit, dr_ad, hooks, world):
    """Face 1 repeats vertex 1, so its cross product is exactly zero. Its
    area's gradient is 0, as the symmetric difference says, and it does not
    spoil the gradient of the real face 0 through their shared vertex 1."""
    V = np.array([(0, 0, 0.3), (1, 0.5, 0.1), (0, 1, 0.2), (2, 0.25, 0.4)], np.float64)
    F = [(0, 1, 2), (1, 1, 3)]

    def total_area(Vn, grad=False):
        v = vec3(dr_ad, Vn)
        if grad:
            dr.enable_grad(v)
        m = C.Mesh(v, idx3(dr_jit, F))
        m.build()
        return v, dr.sum(hooks.mesh_triangle_info(m, world)["area"])

    v, area = total_area(V, grad=True)
    dr.backward(area)
    g = np3(dr.grad(v))
    h = 1e-3
    fd = np.zeros_like(V)
    for i in range(V.shape[0]):
        for k in range(3):
            Vp, Vm = V.copy(), V.copy()
            Vp[i, k] += h
            Vm[i, k] -= h
            fd[i, k] = (float(total_area(Vp)[1][0]) - float(total_area(Vm)[1][0])) / (2 * h)
    assert np.isfinite(g).all()
    assert np.allclose(g, fd, atol=1e-3)


# ------------------------------------------------------ overloads, routing

def test_jit_and_ad_inputs_route(C, dr_jit, dr_ad):
    v, f = vec3(dr_jit, SQUARE_V), idx3(dr_jit, SQUARE_F)
    m = C.Mesh(v, f)
    assert type(m.vertex_positions) is dr_ad.Array3f
    assert not dr.grad_enabled(m.vertex_positions)

    va = vec3(dr_ad, SQUARE_V)
    dr.enable_grad(va)
    m = C.Mesh(va, f)
    assert dr.grad_enabled(m.vertex_positions)
    assert m.vertex_positions.x.index_ad == va.x.index_ad

    uva = dr_ad.Array2f([0, 1, 0, 1], [0, 0, 1, 1])
    dr.enable_grad(uva)
    m = C.Mesh(v, f, uva)
    assert repr(m) == "Mesh[nv=4, nf=2, has_uv=1, edges=1]"
    assert dr.grad_enabled(m.vertex_uv) and not dr.grad_enabled(m.vertex_positions)


def test_convertible_values_are_accepted(C):
    m = C.Mesh([[0, 1, 0], [0, 0, 1], [0, 0, 0]], [[0], [1], [2]])
    assert repr(m) == "Mesh[nv=3, nf=1, has_uv=0, edges=1]"


@pytest.mark.parametrize("args", [(None,), ("abc", None), ()])
def test_wrong_arguments_raise_type_error(C, dr_jit, args):
    if args == ():
        with pytest.raises(TypeError):
            C.Mesh(vec3(dr_jit, SQUARE_V))
    else:
        with pytest.raises(TypeError):
            C.Mesh(*args)


def test_attributes_and_read_only(C, dr_jit):
    m = C.Mesh()
    with pytest.raises(AttributeError):
        m.new_name = 1
    with pytest.raises(AttributeError):
        m.num_vertices = 3
    with pytest.raises(TypeError):
        m.use_face_normals = 1
    m.use_face_normals = True
    assert m.use_face_normals is True


def test_property_setters(C, dr_jit, dr_ad):
    m = make_mesh(C, dr_jit, SQUARE_V, SQUARE_F)
    a, b = m.vertex_positions, m.vertex_positions
    assert a is not b and a.x.index == b.x.index
    m.vertex_positions = vec3(dr_jit, SQUARE_V[:3])  # JIT array converts
    assert m.num_vertices == 3
    assert dr.width(a) == 4
    m.face_indices = idx3(dr_jit, [(0, 1, 2)])
    assert m.num_faces == 1
    assert len(topology_records(m)) == 5  # the topology waits for the next build
    m.vertex_uv = dr_ad.Array2f([0, 1, 0], [0, 0, 1])
    assert repr(m) == "Mesh[nv=3, nf=1, has_uv=1, edges=1]"


# ----------------------------------------------------- index range checks

@pytest.mark.parametrize("faces, value", [([(0, 1, 3)], 3), ([(0, -1, 2)], -1), ([(0, 1, 2), (7, 1, 2)], 7)])
def test_out_of_range_face_index_at_construction(C, dr_jit, faces, value):
    with pytest.raises(RuntimeError, match=rf"^Mesh::init\(\): face index {value} is out of range for 3 "
                                           r"vertices\.$"):
        make_mesh(C, dr_jit, SQUARE_V[:3], faces)


def test_out_of_range_face_uv_index_at_construction(C, dr_jit):
    with pytest.raises(RuntimeError, match=r"^Mesh::init\(\): face UV index 4 is out of range for 4 UVs\.$"):
        C.Mesh(vec3(dr_jit, SQUARE_V), idx3(dr_jit, SQUARE_F), dr_jit.Array2f([0, 1, 0, 1], [0, 0, 1, 1]),
               idx3(dr_jit, [(0, 1, 2), (2, 1, 4)]))


def test_unequal_face_components_are_refused(C, dr_jit):
    f = dr_jit.Array3i(dr_jit.Int([0, 2]), dr_jit.Int([1]), dr_jit.Int([2, 3]))
    with pytest.raises(RuntimeError, match=r"^Mesh::init\(\): the three components of face_indices must "
                                           r"have the same number of lanes\.$"):
        C.Mesh(vec3(dr_jit, SQUARE_V), f)


def test_out_of_range_after_assignment(C, dr_jit, dr_ad):
    m = make_mesh(C, dr_jit, SQUARE_V, SQUARE_F)
    m.face_indices = idx3(dr_jit, [(0, 1, 9)])
    with pytest.raises(RuntimeError, match=r"^Mesh::build\(\): face index 9 is out of range for 4 vertices\.$"):
        m.build()

    m = make_mesh(C, dr_jit, SQUARE_V, SQUARE_F)
    m.build()
    m.vertex_positions = vec3(dr_ad, SQUARE_V[:3])
    with pytest.raises(RuntimeError, match=r"^Mesh::build\(\): face index 3 is out of range for 3 vertices\.$"):
        m.build()
    with pytest.raises(RuntimeError, match=r"^Mesh::secondary_edges\(\): the edge topology refers to vertex 3"):
        m.secondary_edges()

    m = C.Mesh(vec3(dr_jit, SQUARE_V), idx3(dr_jit, SQUARE_F), dr_jit.Array2f([0, 1, 0, 1], [0, 0, 1, 1]))
    m.vertex_uv = dr_ad.Array2f([0, 1], [0, 0])
    with pytest.raises(RuntimeError, match=r"^Mesh::build\(\): face UV index 3 is out of range for 2 UVs\.$"):
        m.build()


def test_build_rebuilds_topology_after_face_assignment(C, dr_jit):
    V, F = random_mesh(12, nv=8, nf=10)
    m = make_mesh(C, dr_jit, V, F[:4])
    m.face_indices = idx3(dr_jit, F)
    m.build()
    assert topology_records(m) == reference_topology(F)
    assert m.secondary_edges().size() == len(reference_topology(F))


def test_cancelling_faces_keep_gradients_finite(C, dr_jit, dr_ad, hooks):
    v = vec3(dr_ad, [(0, 0, 0), (1, 0, 0), (0, 1, 0)])
    dr.enable_grad(v)
    m = C.Mesh(v, idx3(dr_jit, [(0, 1, 2), (0, 2, 1)]))
    m.build()
    info = hooks.mesh_triangle_info(m, True)
    loss = dr.sum(info["corner_normal0"].x + info["corner_normal1"].y) + dr.sum(m.vertex_normals.x)
    dr.backward(loss)
    assert np.all(np.isfinite(np3(dr.grad(v))))


# ------------------------------------------------- shared conversion helpers

def test_conversion_helpers(C, dr_jit, dr_ad, hooks):
    assert hooks.is_ad_array_object(dr_ad.Float(1))
    assert not hooks.is_ad_array_object(dr_jit.Float(1))
    assert not hooks.is_ad_array_object(C.Mesh())
    assert hooks.array_flavour(dr_ad.Array3f(1, 2, 3), "Array3f") == "ad"
    assert hooks.array_flavour(dr_jit.Array3f(1, 2, 3), "Array3f") == "jit"
    for value in ([1, 2, 3], np.zeros(3), dr_jit.Float(1), dr_ad.Array2f(1, 2)):
        assert hooks.array_flavour(value, "Array3f") == "none"
    # A forced conversion takes the other flavour and convertible values...
    assert np.allclose(np.array(hooks.force_cast_array3f(dr_ad.Array3f(1, 2, 3))).ravel(), [1, 2, 3])
    assert type(hooks.force_cast_array3f([1, 2, 3])) is dr_jit.Array3f
    # ...and refuses the rest with "bad cast" instead of trying another overload.
    with pytest.raises(RuntimeError, match=r"^bad cast$"):
        hooks.force_cast_array3f("abc")
