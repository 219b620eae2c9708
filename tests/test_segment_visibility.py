"""Scene.visible, visible_pair, visible_edge and visible_chain on the three
paths (recorded Dr.Jit trace, native OptiX launch, software backend) against a
NumPy brute force; the fixed cases, the backend choice by environment (in
fresh processes, since the choice is cached per process), launch records and
audit, lane widths and the bindings' routing."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from helpers import idx3, vec3

INF = float("inf")
NAN = float("nan")
JIT_IGNORE_MSG = "ZARN_TRACE_VISIBILITY_BACKEND=jit does not support ignore lists yet."
MODE_MSG = "Invalid ZARN_TRACE_VISIBILITY_BACKEND. Expected one of: auto, jit, native."


# ---------------------------------------------------------------- helpers

def b(a):
    return np.array(a, dtype=bool)


def i32(a):
    return np.array(a, dtype=np.int64)


def build_scene(C, L, meshes, trace):
    s = C.Scene("drjit", trace)
    for verts, faces in meshes:
        m = C.Mesh(vec3(L, verts), idx3(L, faces))
        m.edges_enabled = False
        s.add_mesh(m, False)
    s.build()
    return s


def run_child(code, env=None, timeout=300):
    full = dict(os.environ)
    full.pop("ZARN_TRACE_VISIBILITY_BACKEND", None)
    full.update(env or {})
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=full,
                         timeout=timeout)
    return out


# A closed unit box around the origin (12 triangles).
BOX_V = np.array([(x, y, z) for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)], np.float64)
BOX_F = np.array([(0, 1, 3), (0, 3, 2), (4, 6, 7), (4, 7, 5), (0, 4, 5), (0, 5, 1), (2, 3, 7), (2, 7, 6),
                  (0, 2, 6), (0, 6, 4), (1, 5, 7), (1, 7, 3)], np.int64)
# Two squares at z = 1 and z = 2 (triangles 0 and 1 each), and one far away
# holding a single triangle: face offsets 0, 2, 4.
SQUARE_F = np.array([(0, 1, 2), (0, 2, 3)], np.int64)


def square(z, x0=0.0):
    return np.array([(x0, 0, z), (x0 + 1, 0, z), (x0 + 1, 1, z), (x0, 1, z)], np.float64)


LAYERS = [(square(1.0), SQUARE_F), (square(2.0), SQUARE_F), (square(5.0, 10.0), SQUARE_F[:1])]

# ---------------------------------------------------------------- brute force


def tri_arrays(meshes):
    tris = []
    for verts, faces in meshes:
        tris.append(np.asarray(verts, np.float64)[np.asarray(faces)])
    return np.concatenate(tris, 0)


def segment_hits(tris, a, b_):
    """Per segment and triangle: (blocks, uncertain) over the tested stretch
    2e-5 past a to 1e-5 before b, in float64."""
    a = np.asarray(a, np.float64)
    b_ = np.asarray(b_, np.float64)
    d = b_ - a
    L = np.linalg.norm(d, axis=-1)
    short = L <= 2e-5
    dirs = d / np.where(short, 1.0, L)[:, None]
    p0, e1, e2 = tris[:, 0], tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]
    pvec = np.cross(dirs[:, None, :], e2[None])
    det = np.einsum("tk,ntk->nt", e1, pvec)
    ok = np.abs(det) > 1e-9
    inv = 1.0 / np.where(ok, det, 1.0)
    tvec = a[:, None, :] - p0[None]
    u = np.einsum("ntk,ntk->nt", tvec, pvec) * inv
    qvec = np.cross(tvec, e1[None])
    v = np.einsum("nk,ntk->nt", dirs, qvec) * inv
    t = np.einsum("tk,ntk->nt", e2, qvec) * inv
    w = 1.0 - u - v
    m = np.minimum(np.minimum(u, v), w)
    lo, hi = 2e-5, L[:, None] - 1e-5
    inside = ok & (m >= 0) & (t >= lo) & (t <= hi)
    eps = 1e-4
    near_edge = ok & (np.abs(m) < eps) & (t >= lo - eps) & (t <= hi + eps)
    near_end = ok & (m > -eps) & ((np.abs(t - lo) < eps) | (np.abs(t - hi) < eps))
    parallel = ~ok
    uncertain = (near_edge | near_end | (parallel & False)) & ~short[:, None]
    blocks = inside & ~short[:, None]
    return blocks, uncertain


def brute_visible(tris, a, b_, ignore=None):
    """(visible, certain, blockers) per segment."""
    blocks, unc = segment_hits(tris, a, b_)
    if ignore is not None:
        for i, ids in enumerate(ignore):
            for g in ids:
                if 0 <= g < blocks.shape[1]:
                    blocks[i, g] = False
                    unc[i, g] = False
    return ~blocks.any(1), ~unc.any(1), blocks


def random_scene(rng, mesh_count=3, tris_per_mesh=40):
    meshes = []
    for _ in range(mesh_count):
        centre = rng.uniform(0.1, 0.9, (tris_per_mesh, 1, 3))
        verts = (centre + rng.normal(0, 0.12, (tris_per_mesh, 3, 3))).reshape(-1, 3)
        faces = np.arange(3 * tris_per_mesh).reshape(-1, 3)
        meshes.append((verts, faces))
    return meshes


# ---------------------------------------------------------------- three paths against brute force

# A child's scene: the meshes v0, f0, v1, f1, ... of the case file __IN__,
# on trace backend __TRACE__.
SCENE_CHILD = r"""
import json, sys
import numpy as np
import drjit.llvm as L
import zarn
from zarn import _C as C
data = np.load(__IN__)
def v3(p):
    p = np.asarray(p, np.float32).reshape(-1, 3)
    return L.Array3f(*(L.Float(p[:, i]) for i in range(3)))
s = C.Scene("drjit", __TRACE__)
k = 0
while f"v{k}" in data:
    m = C.Mesh(v3(data[f"v{k}"]), L.Array3i(*(L.Int(data[f"f{k}"][:, i].astype(np.int32)) for i in range(3))))
    m.edges_enabled = False
    s.add_mesh(m, False)
    k += 1
s.build()
"""

CHILD = SCENE_CHILD + r"""
out = {}
def keep(name, x):
    out[name] = np.array(x)
r = s.visible(v3(data["a"]), v3(data["b"]))
keep("visible", r.visible)
r = s.visible_pair(v3(data["a"]), v3(data["b"]), v3(data["b2"]))
keep("pair_a", r.visible_a); keep("pair_b", r.visible_b)
r = s.visible_edge(v3(data["src"]), v3(data["epos"]), v3(data["edir"]), L.Float(data["t0"]), L.Float(data["t1"]),
                   [float(f) for f in data["fr"]])
keep("edge", r.any_visible)
r = s.visible_chain(v3(data["pts"]), L.Int(data["clen"].astype(np.int32)))
keep("chain_all", r.all_visible); keep("chain_seg", r.first_blocked_segment); keep("chain_prim", r.first_blocked_prim)
if __WITH_IGNORE__:
    r = s.visible(v3(data["a"]), v3(data["b"]), L.Int(data["ign"].astype(np.int32)))
    keep("visible_ign", r.visible)
    r = s.visible_pair(v3(data["a"]), v3(data["b"]), v3(data["b2"]), L.Int(data["ign"].astype(np.int32)))
    keep("pair_a_ign", r.visible_a); keep("pair_b_ign", r.visible_b)
    r = s.visible_chain(v3(data["pts"]), L.Int(data["clen"].astype(np.int32)), L.Int(data["cign"].astype(np.int32)))
    keep("chain_all_ign", r.all_visible); keep("chain_seg_ign", r.first_blocked_segment)
    keep("chain_prim_ign", r.first_blocked_prim)
np.savez(__OUT__, **out)
"""

PATHS = [("optix", "jit"), ("optix", "native"), ("optix", "auto"), ("cuda", "auto")]


@pytest.fixture(scope="module")
def random_case(tmp_path_factory):
    rng = np.random.default_rng(7)
    meshes = random_scene(rng)
    n, c, m = 400, 120, 4
    d = {}
    for k, (v, f) in enumerate(meshes):
        d[f"v{k}"], d[f"f{k}"] = v.astype(np.float32), f
    d["a"] = rng.uniform(-0.2, 1.2, (n, 3)).astype(np.float32)
    d["b"] = rng.uniform(-0.2, 1.2, (n, 3)).astype(np.float32)
    d["b2"] = rng.uniform(-0.2, 1.2, (n, 3)).astype(np.float32)
    d["src"] = rng.uniform(-0.2, 1.2, (n, 3)).astype(np.float32)
    d["epos"] = rng.uniform(-0.2, 1.2, (n, 3)).astype(np.float32)
    d["edir"] = rng.normal(0, 1, (n, 3)).astype(np.float32)
    d["t0"] = rng.uniform(-0.3, 0.1, n).astype(np.float32)
    d["t1"] = rng.uniform(-0.1, 0.4, n).astype(np.float32)
    d["fr"] = np.array([0.0, 0.3, 0.6, 1.0], np.float32)
    d["pts"] = rng.uniform(-0.2, 1.2, (c * m, 3)).astype(np.float32)
    d["clen"] = rng.integers(-1, m + 1, c).astype(np.int32)
    tris = tri_arrays([(v.astype(np.float32).astype(np.float64), f) for v, f in meshes])
    T = len(tris)
    # Two ignore ids per lane: one real blocker where there is one, one random.
    blocks, _ = segment_hits(tris, d["a"], d["b"])
    ign = np.stack([np.where(blocks[i].any(), np.argmax(blocks[i]), rng.integers(0, T)) for i in range(n)])
    d["ign"] = np.stack([ign, rng.integers(0, T, n)], 1).reshape(-1).astype(np.int32)
    pa, pb = d["pts"].reshape(c, m, 3)[:, :-1].reshape(-1, 3), d["pts"].reshape(c, m, 3)[:, 1:].reshape(-1, 3)
    cblocks, _ = segment_hits(tris, pa, pb)
    d["cign"] = np.where(cblocks.any(1), np.argmax(cblocks, 1), -1).astype(np.int32)
    path = tmp_path_factory.mktemp("segvis") / "case.npz"
    np.savez(path, **d)
    return path, d, tris, (n, c, m)


def run_path(path, trace, mode, tmp):
    out = tmp / f"{trace}_{mode}.npz"
    code = CHILD.replace("__IN__", repr(str(path))).replace("__TRACE__", repr(trace))
    code = code.replace("__OUT__", repr(str(out))).replace("__WITH_IGNORE__", repr(mode != "jit"))
    env = {} if mode == "auto" else {"ZARN_TRACE_VISIBILITY_BACKEND": mode}
    proc = run_child(code, env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return dict(np.load(out))


def check_chain(tris, d, n_c_m, all_v, seg, prim, ignore, nearest):
    _, c, m = n_c_m
    pts = d["pts"].reshape(c, m, 3).astype(np.float64)
    checked = 0
    for i in range(c):
        if d["clen"][i] < 0:
            assert (all_v[i], seg[i], prim[i]) == (False, -1, -1)
            continue
        nseg = min(d["clen"][i], m - 1)
        expect = (True, -1, -1)
        certain = True
        for s in range(nseg):
            ig = [[ignore[i * (m - 1) + s]]] if ignore is not None else None
            vis, cert, blk = brute_visible(tris, pts[i, s:s + 1], pts[i, s + 1:s + 2], ig)
            certain &= bool(cert[0])
            if not vis[0]:
                expect = (False, s, set(np.nonzero(blk[0])[0]), blk[0])
                break
        if not certain:
            continue
        checked += 1
        assert all_v[i] == expect[0] and seg[i] == expect[1], (i, all_v[i], seg[i], expect[:2])
        if not expect[0]:
            assert prim[i] in expect[2]
            if nearest:
                a, bb = pts[i, expect[1]], pts[i, expect[1] + 1]
                ids = sorted(expect[2])
                dist = [np.dot(np.cross(tris[g, 1] - tris[g, 0], tris[g, 2] - tris[g, 0]), tris[g, 0] - a)
                        / np.dot(np.cross(tris[g, 1] - tris[g, 0], tris[g, 2] - tris[g, 0]), bb - a) for g in ids]
                assert prim[i] == ids[int(np.argmin(dist))]
        else:
            assert prim[i] == -1
    assert checked > c // 2


@pytest.mark.parametrize("trace, mode", PATHS)
def test_paths_agree_with_brute_force(random_case, tmp_path, trace, mode):
    path, d, tris, (n, c, m) = random_case
    r = run_path(path, trace, mode, tmp_path)

    def agree(got, vis, cert):
        assert cert.sum() > 0.8 * len(cert)
        assert (got[cert] == vis[cert]).all(), np.nonzero(got[cert] != vis[cert])

    vis, cert, _ = brute_visible(tris, d["a"], d["b"])
    assert 0.2 < vis[cert].mean() < 0.8
    agree(r["visible"], vis, cert)
    vis_b, cert_b, _ = brute_visible(tris, d["a"], d["b2"])
    agree(r["pair_a"], vis, cert)
    agree(r["pair_b"], vis_b, cert_b)

    # Edge samples, placed as the device places them (float32).
    span = np.maximum(d["t1"] - d["t0"], np.float32(0))
    any_v = np.zeros(n, bool)
    cert_e = np.ones(n, bool)
    for f in d["fr"]:
        t = d["t0"] + np.float32(f) * span
        tgt = d["epos"] + t[:, None] * d["edir"]
        v_, c_, _ = brute_visible(tris, d["src"], tgt)
        any_v |= v_ & c_
        cert_e &= c_
    cert_e |= any_v
    agree(r["edge"], any_v, cert_e)

    nearest = trace == "cuda"
    check_chain(tris, d, (n, c, m), r["chain_all"], r["chain_seg"], r["chain_prim"], None, nearest)
    if mode != "jit":
        ign = d["ign"].reshape(n, 2)
        vis_i, cert_i, _ = brute_visible(tris, d["a"], d["b"], ign)
        assert (vis_i[cert_i] & ~vis[cert_i]).any()   # the lists do free some lanes
        agree(r["visible_ign"], vis_i, cert_i)
        vis_bi, cert_bi, _ = brute_visible(tris, d["a"], d["b2"], ign)
        agree(r["pair_a_ign"], vis_i, cert_i)
        agree(r["pair_b_ign"], vis_bi, cert_bi)
        check_chain(tris, d, (n, c, m), r["chain_all_ign"], r["chain_seg_ign"], r["chain_prim_ign"], d["cign"],
                    nearest)


# ---------------------------------------------------------------- segments through a closed mesh

def closed_sphere(rows, radius, centre, rng):
    """A closed sphere: `rows` - 1 rings of `rows` vertices and one vertex at
    each pole, the radius 2% rough; every edge is shared by two faces."""
    th = np.linspace(0, np.pi, rows + 1)[1:-1]
    ph = np.linspace(0, 2 * np.pi, rows, endpoint=False)
    T, P = np.meshgrid(th, ph, indexing="ij")
    dirs = np.stack([np.sin(T) * np.cos(P), np.sin(T) * np.sin(P), np.cos(T)], -1).reshape(-1, 3)
    dirs = np.concatenate([[(0, 0, 1)], dirs, [(0, 0, -1)]])
    verts = (np.asarray(centre) + dirs * radius * (1 + 0.02 * rng.standard_normal(len(dirs)))[:, None])
    ring = lambda i, j: 1 + i * rows + j % rows  # noqa: E731
    faces = []
    for j in range(rows):
        faces += [(0, ring(0, j), ring(0, j + 1)), (len(dirs) - 1, ring(rows - 2, j + 1), ring(rows - 2, j))]
        for i in range(rows - 2):
            a, b_, c, d = ring(i, j), ring(i, j + 1), ring(i + 1, j), ring(i + 1, j + 1)
            faces += [(a, c, d), (a, d, b_)]
    return verts.astype(np.float32), np.array(faces, np.int64)


def face_pairs(faces):
    """(i, j, face a, face b) for every edge i-j, faces a and b holding it."""
    held = {}
    for f, tri in enumerate(faces):
        for k in range(3):
            i, j = sorted((int(tri[k]), int(tri[(k + 1) % 3])))
            held.setdefault((i, j), []).append(f)
    assert all(len(fs) == 2 for fs in held.values())
    return np.array([(i, j, fs[0], fs[1]) for (i, j), fs in held.items()])


def crosses(tri, a, b_):
    """Whether segment a-b meets the closed triangle, in float64 (signed
    volumes of the float32 inputs), and where along it (0 at a, 1 at b)."""
    a, b_, tri = (np.asarray(x, np.float64) for x in (a, b_, tri))
    d, p = b_ - a, tri - a[:, None, :]
    vol = lambda i, j: np.einsum("nk,nk->n", d, np.cross(p[:, i], p[:, j]))  # noqa: E731
    u, v, w = vol(1, 2), vol(2, 0), vol(0, 1)
    inside = ~(((u < 0) | (v < 0) | (w < 0)) & ((u > 0) | (v > 0) | (w > 0))) & (u + v + w != 0)
    n = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    t = np.einsum("nk,nk->n", n, p[:, 0]) / np.einsum("nk,nk->n", n, d)
    return inside & (t > 0) & (t < 1), t


def shared_edges(verts, faces, rng, n):
    """n random shared edges i-j of the closed mesh, with their faces a and b,
    the float64 corners, the faces' unit normals and the unit mean of the
    two normals at each edge."""
    v = verts.astype(np.float64)
    normal = np.cross(v[faces[:, 1]] - v[faces[:, 0]], v[faces[:, 2]] - v[faces[:, 0]])
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    i, j, fa, fb = face_pairs(faces)[rng.integers(0, 3 * len(faces) // 2, n)].T
    out = normal[fa] + normal[fb]
    return v, normal, i, j, fa, fb, out / np.linalg.norm(out, axis=1, keepdims=True)


def segments_into(verts, faces, rng, n):
    """Segments that enter the closed mesh through a point of a shared edge
    (a tenth of the edge or more from its ends), both faces turned against
    them by a degree or more, ending 2% of the edge's length inside."""
    v, normal, i, j, fa, fb, out = shared_edges(verts, faces, rng, 4 * n)
    side = rng.normal(size=out.shape)
    side -= np.einsum("nk,nk->n", side, out)[:, None] * out
    side /= np.linalg.norm(side, axis=1, keepdims=True)
    tilt = np.radians(rng.uniform(0, 80, len(out)))[:, None]
    u = -np.cos(tilt) * out + np.sin(tilt) * side
    against = np.minimum(-np.einsum("nk,nk->n", u, normal[fa]), -np.einsum("nk,nk->n", u, normal[fb]))
    keep = np.nonzero(against > np.sin(np.radians(1)))[0][:n]
    i, j, u = i[keep], j[keep], u[keep]
    edge = v[j] - v[i]
    p = (v[i] + rng.uniform(0.1, 0.9, (len(keep), 1)) * edge).astype(np.float32).astype(np.float64)
    scale = np.linalg.norm(edge, axis=1)[:, None]
    a = p - u * scale * rng.uniform(2, 20, (len(keep), 1))
    b_ = p + u * scale * 0.02
    return a.astype(np.float32), b_.astype(np.float32), fa[keep], fb[keep], 0.02 * scale[:, 0]


def ridge_cuts(verts, faces, rng, n):
    """Segments that cut a convex ridge of the closed mesh: each runs between
    the planes of the ridge's two faces (into one, out of the other) on a
    line 8 to 64 units of 2^-24 x its largest end coordinate below the
    ridge's edge, its ends outside on either side."""
    v, normal, i, j, fa, fb, out = shared_edges(verts, faces, rng, 4 * n)
    third = np.array([sum(faces[f]) - a - b_ for f, a, b_ in zip(fb, i, j)])
    convex = np.einsum("nk,nk->n", v[third] - v[i], normal[fa]) < -0.01 * np.linalg.norm(v[j] - v[i], axis=1)
    i, j, fa, fb, out = (x[convex][:n] for x in (i, j, fa, fb, out))
    m = len(i)
    na, nb = normal[fa], normal[fb]
    e = v[j] - v[i]
    along = e - np.einsum("nk,nk->n", e, out)[:, None] * out
    along /= np.linalg.norm(along, axis=1, keepdims=True)
    turn = np.radians(rng.uniform(20, 160, m))[:, None]
    t = np.cos(turn) * along + np.sin(turn) * np.cross(out, along)
    # Between the two faces' planes: t + s out with s between their zeros.
    sa = -np.einsum("nk,nk->n", t, na) / np.einsum("nk,nk->n", out, na)
    sb = -np.einsum("nk,nk->n", t, nb) / np.einsum("nk,nk->n", out, nb)
    u = t + (sa + rng.uniform(0.2, 0.8, m) * (sb - sa))[:, None] * out
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    reach = np.abs(v).max() * 1.5
    q = v[i] + rng.uniform(0.1, 0.9, (m, 1)) * e - out * reach * 2.0 ** -24 * 2 ** rng.uniform(3, 6, (m, 1))
    size = np.linalg.norm(e, axis=1)[:, None]
    a = q - u * size * rng.uniform(1, 10, (m, 1))
    b_ = q + u * size * rng.uniform(1, 10, (m, 1))
    return a.astype(np.float32), b_.astype(np.float32), fa, fb, i, j


CLOSED_CHILD = SCENE_CHILD + r"""
np.save(__OUT__, np.array(s.visible(v3(data["a"]), v3(data["b"])).visible))
"""


@pytest.fixture(scope="module")
def closed_case(tmp_path_factory):
    """Two closed spheres (1 m round the origin, 300 m at 2 km) and segments
    into them through shared edges and across their convex ridges, each
    checked in float64: every one meets the mesh within its tested stretch."""
    rng = np.random.default_rng(11)
    d, a, b_ = {}, [], []
    for k, (radius, centre) in enumerate([(1.0, (0, 0, 0)), (300.0, (1700, -900, 600))]):
        verts, faces = closed_sphere(40, radius, centre, rng)
        d[f"v{k}"], d[f"f{k}"] = verts, faces
        tri = verts[faces]
        ea, eb, fa, fb, inside = segments_into(verts, faces, rng, 1500)
        hit_a, ta = crosses(tri[fa], ea, eb)
        hit_b, tb = crosses(tri[fb], ea, eb)
        assert (hit_a | hit_b).all()
        # Met about as far before the end as the end lies inside, far inside
        # the stretch a segment test covers.
        t = np.where(hit_a, ta, tb)
        assert ((1 - t) * np.linalg.norm(eb - ea.astype(np.float64), axis=1) > 0.5 * inside).all()
        ra, rb, fa, fb, i, j = ridge_cuts(verts, faces, rng, 1600)
        # Those that meet both faces in float64 (a few run so near the faces'
        # planes that they meet a neighbour instead), on a line that passes
        # the ridge's edge on the inner side, 4 units or more deep (the float32
        # ends move it).
        both = crosses(tri[fa], ra, rb)[0] & crosses(tri[fb], ra, rb)[0]
        assert both.sum() > 1500
        ra, rb, i, j = ra[both], rb[both], i[both], j[both]
        vd, ends = verts.astype(np.float64), np.concatenate([ra, rb], 1).astype(np.float64)
        common = np.cross(vd[j] - vd[i], rb.astype(np.float64) - ra)
        common /= np.linalg.norm(common, axis=1, keepdims=True)
        depth = np.abs(np.einsum("nk,nk->n", ra - vd[i], common))
        assert (depth >= 4 * 2.0 ** -24 * np.abs(ends).max(1)).all()
        a += [ea, ra]
        b_ += [eb, rb]
    d["a"], d["b"] = np.concatenate(a), np.concatenate(b_)
    path = tmp_path_factory.mktemp("closed") / "case.npz"
    np.savez(path, **d)
    return path, len(d["a"])


@pytest.mark.parametrize("embree", ["", "max_isa=avx2", "max_isa=sse4.2"], ids=["embree-default", "avx2", "sse4.2"])
@pytest.mark.parametrize("trace, mode", [("optix", "auto"), ("optix", "native"), ("cuda", "auto")])
def test_no_segment_passes_through_a_closed_mesh(closed_case, tmp_path, trace, mode, embree):
    # Watertight shared edges on every path and every Embree kernel: a
    # segment that enters the mesh through an edge meets one of its faces, one
    # that cuts a ridge 4 or more units of its largest coordinate deep meets
    # both. (Nearer the ridge either backend may let a segment by, and
    # "optix" one that passes a vertex within rounding: Embree's own test.)
    if trace == "cuda" and embree:
        pytest.skip("the software backend does not use Embree")
    path, n = closed_case
    out = tmp_path / "visible.npy"
    code = CLOSED_CHILD.replace("__IN__", repr(str(path))).replace("__TRACE__", repr(trace))
    env = {"ZARN_EMBREE_CONFIG": embree} if embree else {}
    if mode != "auto":
        env["ZARN_TRACE_VISIBILITY_BACKEND"] = mode
    proc = run_child(code.replace("__OUT__", repr(str(out))), env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    visible = np.load(out)
    assert len(visible) == n
    assert not visible.any(), np.nonzero(visible)[0]


# Two faces of a closed mesh that share the edge 1-2, and a segment into the
# mesh across that edge: its line passes the edge about 1e-7 of the faces'
# size away, both faces turned against it, so one of them must block it. Found by
# a sweep of segments into a closed sphere of radius 1 m.
EDGE_PAIR_V = np.array([(-1.0060362815856934, -0.0632944405078888, 0.2588169574737549),
                        (-0.9670678377151489, -0.06084274873137474, 0.2165926694869995),
                        (-0.9822512269020081, -0.12408719211816788, 0.22130422294139862),
                        (-0.9845626354217529, -0.12437918782234192, 0.18930812180042267)], np.float32)
EDGE_PAIR_F = np.array([(0, 1, 2), (1, 3, 2)], np.int64)
EDGE_PAIR_A = np.array([(-1.5491480827331543, -0.003440013388171792, 0.04021652042865753)], np.float32)
EDGE_PAIR_B = np.array([(-0.35568469762802124, -0.22544275224208832, 0.4168511927127838)], np.float32)


@pytest.mark.parametrize("trace", ["optix", "cuda"])
def test_a_segment_across_a_shared_edge_is_blocked_whichever_corner_comes_first(C, dr_jit, trace):
    tri = EDGE_PAIR_V[EDGE_PAIR_F].astype(np.float64)
    assert crosses(tri, np.repeat(EDGE_PAIR_A, 2, 0), np.repeat(EDGE_PAIR_B, 2, 0))[0].any()
    facing = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0]) @ (EDGE_PAIR_B - EDGE_PAIR_A)[0]
    assert (facing < 0).all()
    passed = []
    for first in [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2), (2, 0), (2, 1), (2, 2)]:
        faces = np.stack([np.roll(EDGE_PAIR_F[k], -first[k]) for k in range(2)])
        s = build_scene(C, dr_jit, [(EDGE_PAIR_V, faces)], trace)
        if np.array(s.visible(vec3(dr_jit, EDGE_PAIR_A), vec3(dr_jit, EDGE_PAIR_B)).visible)[0]:
            passed.append(first)
    assert passed == []


# ---------------------------------------------------------------- the fixed cases, on every path

FIXED = r"""
import json, math
import numpy as np
import drjit.llvm as L
import drjit.llvm.ad as LA
import zarn
from zarn import _C as C
WITH_IGNORE = __WITH_IGNORE__
def v3(p):
    p = np.asarray(p, np.float32).reshape(-1, 3)
    return L.Array3f(*(L.Float(p[:, i]) for i in range(3)))
def scene(meshes):
    s = C.Scene("drjit", __TRACE__)
    for v, f in meshes:
        m = C.Mesh(v3(v), L.Array3i(*(L.Int(np.asarray(f)[:, i].astype(np.int32)) for i in range(3))))
        m.edges_enabled = False
        s.add_mesh(m, False)
    s.build()
    return s
box = scene([(__BOX_V__, __BOX_F__)])
lay = scene(__LAYERS__)
out = {}
def lst(x):
    return [int(v) if not isinstance(v, bool) else bool(v) for v in x]
# A 2e-5 segment inside the closed box passes; one leaving it does not.
out["box"] = lst(box.visible(v3([(0, 0, 0), (0.1, 0.2, 0.3), (0, 0, 0)]),
                             v3([(2e-5, 0, 0), (0.1, 0.2, 0.3), (0, 0, 3)])).visible)
# Touching the start or the end does not block; 1e-4 past the start does;
# an end lying on the triangle is visible.
out["touch"] = lst(lay.visible(v3([(0.5, 0.25, 1), (0.5, 0.25, 0), (0.5, 0.25, 1 - 1e-4), (0.5, 0.25, 0.5)]),
                               v3([(0.5, 0.25, 0), (0.5, 0.25, 1), (0.5, 0.25, 1.5), (0.5, 0.25, 1.5)])).visible)
# One-lane mask and constant components answer as full-width inputs.
xs = L.Float([0.5, 0.5, 20.0])
out["broadcast"] = lst(lay.visible(L.Array3f(xs, 0.25, 0.5), L.Array3f(xs, 0.25, 1.5), active=L.Bool(True)).visible)
out["inactive"] = lst(lay.visible(v3([(0.5, 0.25, 0.5)]), v3([(0.5, 0.25, 0.6)]), active=False).visible)
# Chains: blocked at the second segment by mesh 1 (face offset 2) triangle 0;
# lengths 0, -1 and above m - 1; a NaN point blocks its segment with no triangle.
pts = v3([(0.5, 0.25, 1.2), (0.5, 0.25, 1.8), (0.5, 0.25, 2.5), (0.5, 0.25, 0.5)] * 4
         + [(0.1, 0.1, 0.1), (0.2, 0.2, 0.2), (math.nan, 0.5, 0.5), (0.3, 0.3, 0.3)])
r = lay.visible_chain(pts, L.Int([3, 0, -1, 9, 3]))
out["chain"] = [lst(r.all_visible), lst(r.first_blocked_segment), lst(r.first_blocked_prim), r.max_segments,
                r.chain_count]
# Edges: with edge_t_max < edge_t_min every sample sits at edge_t_min.
r = lay.visible_edge(v3([(0.5, 0.5, 0)] * 2), v3([(0, 0.5, 1.5)] * 2), v3([(1, 0, 0)] * 2),
                     L.Float([0.5, 3.0]), L.Float([-5.0, 0.5]))
out["edge_reversed"] = lst(r.any_visible)
r = lay.visible_edge(v3([(0.5, 0.5, 0)]), v3([(0, 0.5, 1.5)]), v3([(1, 0, 0)]), L.Float(0.5), L.Float(3.0),
                     [0.0, 1.0])
out["edge_any"] = lst(r.any_visible)
r = lay.visible_edge(v3([(0.5, 0.5, 0)]), v3([(0, 0.5, 1.5)]), v3([(1, 0, 0)]), L.Float(0.5), L.Float(3.0),
                     [0.0] * 16)
out["edge_16"] = lst(r.any_visible)
# The pair query: a non-finite end_b makes both results false.
r = lay.visible_pair(v3([(0.5, 0.25, 0.5)] * 2), v3([(0.5, 0.25, 0.7)] * 2), v3([(0.6, 0.2, 0.7), (math.inf, 0, 0)]))
out["pair_nonfinite"] = [lst(r.visible_a), lst(r.visible_b)]
if WITH_IGNORE:
    # The only blocker ignored frees the lane, on both pair segments.
    r = lay.visible_pair(v3([(0.5, 0.25, 0)]), v3([(0.5, 0.25, 1.5)]), v3([(0.6, 0.2, 1.5)]), L.Int([0]))
    out["pair_ignore"] = [lst(r.visible_a), lst(r.visible_b)]
    r = lay.visible_pair(v3([(0.5, 0.25, 0)]), v3([(0.5, 0.25, 1.5)]), v3([(0.6, 0.2, 1.5)]), L.Int([1]))
    out["pair_ignore_other"] = [lst(r.visible_a), lst(r.visible_b)]
    # Width 2n: two ids per lane.
    out["ignore2"] = lst(lay.visible(v3([(0.5, 0.25, 0)] * 3), v3([(0.5, 0.25, 2.5)] * 3),
                                     L.Int([0, 2, 2, 0, 0, 3])).visible)
    r = lay.visible_chain(pts, L.Int([3, 0, -1, 9, 3]), L.Int([-1, -1, 2, -1, 0, 2] * 5))
    out["chain_ignore"] = [lst(r.all_visible), lst(r.first_blocked_segment), lst(r.first_blocked_prim)]
print(json.dumps(out))
"""


def run_fixed(trace, mode):
    code = FIXED.replace("__TRACE__", repr(trace)).replace("__WITH_IGNORE__", repr(mode != "jit"))
    code = code.replace("__BOX_V__", repr(BOX_V.tolist())).replace("__BOX_F__", repr(BOX_F.tolist()))
    code = code.replace("__LAYERS__", repr([(v.tolist(), f.tolist()) for v, f in LAYERS]))
    env = {} if mode == "auto" else {"ZARN_TRACE_VISIBILITY_BACKEND": mode}
    proc = run_child(code, env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("trace, mode", PATHS)
def test_fixed_cases(trace, mode):
    r = run_fixed(trace, mode)
    assert r["box"] == [True, True, False]
    assert r["touch"] == [True, True, False, False]
    assert r["broadcast"] == [False, False, True]
    assert r["inactive"] == [False]
    assert r["chain"] == [[False, True, False, False, False], [1, -1, -1, 1, 1], [2, -1, -1, 2, -1], 3, 5]
    assert r["edge_reversed"] == [False, True]
    assert r["edge_any"] == [True]
    assert r["edge_16"] == [False]
    assert r["pair_nonfinite"] == [[True, False], [True, False]]
    if mode != "jit":
        assert r["pair_ignore"] == [[True], [True]]
        assert r["pair_ignore_other"] == [[False], [False]]
        assert r["ignore2"] == [True, True, False]
        # Segment lists of two: the second segment passes mesh 1's triangle 0,
        # the third both triangles it crosses.
        assert r["chain_ignore"] == [[True, True, False, True, False], [-1, -1, -1, -1, 1], [-1, -1, -1, -1, -1]]


# ---------------------------------------------------------------- checks and messages (in process, mode auto)

@pytest.fixture(scope="module")
def lay(C, dr_jit):
    return build_scene(C, dr_jit, LAYERS, "optix")


@pytest.fixture
def unbuilt(C):
    return C.Scene("drjit", "optix")


def test_unbuilt_and_pending_scenes_refuse(C, dr_jit, dr_ad, unbuilt):
    L = dr_jit
    p = vec3(L, [(0, 0, 0)])
    calls = {
        "visible": lambda s: s.visible(p, p),
        "visible_pair": lambda s: s.visible_pair(p, p, p),
        "visible_edge": lambda s: s.visible_edge(p, p, p, L.Float(0), L.Float(1)),
        "visible_chain": lambda s: s.visible_chain(vec3(L, [(0, 0, 0)] * 2), L.Int([1])),
    }
    pending2 = C.Scene("drjit", "optix")
    m = C.Mesh(vec3(L, square(1.0)), idx3(L, SQUARE_F))
    m.edges_enabled = False
    pending2.add_mesh(m, True)
    pending2.build()
    pending2.update_mesh_vertices(0, vec3(dr_ad, square(1.5)))
    for op, call in calls.items():
        with pytest.raises(RuntimeError, match=rf"^Scene::{op}\(\): scene is not built\.$"):
            call(unbuilt)
        with pytest.raises(RuntimeError, match=rf"^Scene::{op}\(\): scene has pending updates\. Call Scene::sync\(\) first\.$"):
            call(pending2)
    pending2.sync()
    assert pending2.visible(p, p).visible.numpy().tolist() == [True]


@pytest.mark.parametrize("fractions, msg", [
    ([], "sample_fractions must not be empty."),
    ([0.5] * 17, "at most 16 sample fractions are supported."),
])
def test_fraction_count_checked_before_the_scene(dr_jit, unbuilt, fractions, msg):
    L = dr_jit
    p = vec3(L, [(0, 0, 0)])
    with pytest.raises(RuntimeError, match=r"^Scene::visible_edge\(\): " + msg.replace(".", r"\.") + "$"):
        unbuilt.visible_edge(p, p, p, L.Float(0), L.Float(1), fractions)
    with pytest.raises(RuntimeError, match=r"scene is not built"):
        unbuilt.visible_edge(p, p, p, L.Float(0), L.Float(1), [0.5] * 16)


def test_width_messages(dr_jit, lay):
    L = dr_jit
    p2, p3 = vec3(L, [(0, 0, 0)] * 2), vec3(L, [(0, 0, 0)] * 3)
    cases = [
        (lambda: lay.visible(p2, p3), r"Scene::visible\(\): start and end must have the same width\."),
        (lambda: lay.visible(vec3(L, [(0, 0, 0)]), p3), r"Scene::visible\(\): start and end must have the same width\."),
        (lambda: lay.visible(p2, p2, L.Int([1, 2, 3])),
         r"Scene::visible\(\): ignore_prim_ids width must be a multiple of ray count\."),
        (lambda: lay.visible_pair(p2, p2, p3),
         r"Scene::visible_pair\(\): start, end_a, and end_b must have the same width\."),
        (lambda: lay.visible_pair(p2, p2, p2, L.Int([1, 2, 3])),
         r"Scene::visible_pair\(\): ignore_prim_ids width must be a multiple of ray count\."),
        (lambda: lay.visible_edge(p2, p2, p2, L.Float([0, 0]), L.Float([1, 1, 1])),
         r"Scene::visible_edge\(\): all inputs must have the same width\."),
        (lambda: lay.visible_edge(p2, p3, p2, L.Float([0, 0]), L.Float([1, 1])),
         r"Scene::visible_edge\(\): all inputs must have the same width\."),
        (lambda: lay.visible_chain(p3, L.Int([1, 1])),
         r"Scene::visible_chain\(\): points width must be a multiple of chain count\."),
        (lambda: lay.visible_chain(p2, L.Int([1, 1])),
         r"Scene::visible_chain\(\): each chain must contain at least two points\."),
        (lambda: lay.visible_chain(vec3(L, [(0, 0, 0)] * 6), L.Int([1, 1]), L.Int([1, 2, 3])),
         r"Scene::visible_chain\(\): ignore_prim_per_segment width must be a multiple of chain_count \* max_segments\."),
        (lambda: lay.visible_chain(L.Array3f(L.Float([0, 1, 2, 3]), L.Float([0, 1, 2]), 0), L.Int([1, 1])),
         r"Scene::visible_chain\(\): points must have one lane or one lane per ray\."),
        (lambda: lay.visible_chain(vec3(L, [(0, 0, 0)] * 6), L.Int([1, 1]), active=L.Bool([True] * 3)),
         r"Scene::visible_chain\(\): chain_length and active must have one lane or one lane per ray\."),
        (lambda: lay.visible(L.Array3f(L.Float([0, 1, 2]), L.Float([0, 1]), 0), p3),
         r"Scene::visible\(\): start, end and active must have one lane or one lane per ray\."),
        (lambda: lay.visible(p2, p2, active=L.Bool([True] * 3)),
         r"Scene::visible\(\): start, end and active must have one lane or one lane per ray\."),
        (lambda: lay.visible_edge(p2, p2, p2, L.Float([0, 0]), L.Float([1, 1]), active=L.Bool([True] * 3)),
         r"Scene::visible_edge\(\): src, edge_pos, edge_dir, edge_t_min, edge_t_max and active must have one lane "
         r"or one lane per ray\."),
    ]
    for call, msg in cases:
        with pytest.raises(RuntimeError, match="^" + msg + "$"):
            call()


def test_empty_queries(dr_jit, lay, C, audit_unknown):
    L = dr_jit
    e = vec3(L, np.zeros((0, 3)))
    before = audit_unknown()
    r = lay.visible(e, e, L.Int([1, 2]))
    assert (r.ray_count, len(r.visible)) == (0, 0)
    r = lay.visible_pair(e, e, e)
    assert (r.ray_count, len(r.visible_a), len(r.visible_b)) == (0, 0, 0)
    r = lay.visible_edge(e, e, e, L.Float([]), L.Float([]))
    assert (r.state_count, len(r.any_visible)) == (0, 0)
    r = lay.visible_chain(vec3(L, [(0, 0, 0)] * 3), L.Int([]))
    assert (r.chain_count, r.max_segments, len(r.all_visible), len(r.first_blocked_segment),
            len(r.first_blocked_prim)) == (0, 0, 0, 0, 0)
    after = audit_unknown()
    assert after["optix_launch"] == before["optix_launch"]
    # Nothing is checked past the empty result.
    with pytest.raises(RuntimeError, match="same width"):
        lay.visible(e, vec3(L, [(0, 0, 0)]))


def test_native_launch_audit_and_auto_choice(dr_jit, lay, audit_unknown):
    L = dr_jit
    a, b_ = vec3(L, [(0.5, 0.25, 0)] * 3), vec3(L, [(0.5, 0.25, 1.5)] * 3)
    before = audit_unknown()
    r = lay.visible(a, b_)            # auto without a list: the recorded trace, no launch
    assert r.visible.numpy().tolist() == [False] * 3
    mid = audit_unknown()
    assert (mid["optix_launch"], mid["jit_memcpy_async"]) == (before["optix_launch"], before["jit_memcpy_async"])
    r = lay.visible(a, b_, L.Int([0, 0, 1]))   # with a list: one native launch
    assert r.visible.numpy().tolist() == [True, True, False]
    after = audit_unknown()
    assert after["optix_launch"] - mid["optix_launch"] == 1
    assert after["jit_memcpy_async"] - mid["jit_memcpy_async"] == 1


# ---------------------------------------------------------------- records and direct drivers

def test_launch_records(hooks, dr_jit, lay):
    L = dr_jit
    a, b_ = vec3(L, [(0.5, 0.25, 0)] * 3), vec3(L, [(0.5, 0.25, 1.5)] * 3)
    r = hooks.segvis_catch_segment(lay, a, b_, L.Int([7, 8, 9, 10, 11, 12]), 2, L.Bool(True))
    assert (r["size"], r["runs"], r["width"], r["item_count"]) == (336, 3, 3, 3)
    assert (r["ignore_null"], r["ignore_count"], r["ignore"]) == (False, 2, [7, 8, 9, 10, 11, 12])
    assert r["mesh_count"] == 3 and r["handle"] != 0 and r["reserved_zero"]
    assert not r["start_null"] and r["points_null"] and not r["visible_null"]
    r = hooks.segvis_catch_segment(lay, a, b_, L.Int([]), 0, L.Bool(True))
    assert (r["ignore_null"], r["ignore_count"]) == (True, 0)
    pts = vec3(L, np.arange(60, dtype=np.float32).reshape(20, 3))
    r = hooks.segvis_catch_chain(lay, pts, L.Int([4, 4, 4, 4]), 5, L.Int([]), 0, L.Bool(True))
    assert (r["item_count"], r["points_per_chain"], r["max_segments"], r["width"], r["runs"]) == (4, 5, 4, 4, 4)
    assert r["start_null"] and not r["points_null"] and not r["chain_length_null"]


def test_visible_native_lane_checks(hooks, dr_jit, lay):
    L = dr_jit
    a, b_ = vec3(L, [(0.5, 0.25, 0)] * 3), vec3(L, [(0.5, 0.25, 1.5)] * 3)
    # A one-lane mask (as the diffraction queries pass it) covers every lane.
    n, vis = hooks.segvis_visible_native(lay, a, b_, L.Int([0, 0, 1]), 1, L.Bool(True))
    assert (n, vis.numpy().tolist()) == (3, [True, True, False])
    bad = [
        (lambda: hooks.segvis_visible_native(lay, a, b_, L.Int([0, 0]), 1, L.Bool(True)),
         r"visible_native\(\): ignore_prim_ids must hold ignore_count entries per segment\."),
        (lambda: hooks.segvis_visible_native(lay, a, b_, L.Int([]), 0, L.Bool([True, False])),
         r"visible_native\(\): start, end and active must have one lane or one lane per ray\."),
        (lambda: hooks.segvis_visible_native(lay, a, L.Array3f(L.Float([1, 2]), 0, 0), L.Int([]), 0, L.Bool(True)),
         r"visible_native\(\): start, end and active must have one lane or one lane per ray\."),
    ]
    for call, msg in bad:
        with pytest.raises(RuntimeError, match="^" + msg + "$"):
            call()


# ---------------------------------------------------------------- bindings

def test_binding_routes(C, dr_jit, dr_ad, lay):
    L, A = dr_jit, dr_ad
    a, b_ = vec3(L, [(0.5, 0.25, 0)]), vec3(L, [(0.5, 0.25, 1.5)])
    aa, ba = A.Array3f(a), A.Array3f(b_)
    assert type(lay.visible(a, b_)).__name__ == "SegmentVisibility"
    r = lay.visible(aa, ba, active=A.Bool(True))
    assert type(r).__name__ == "SegmentVisibilityAD" and r.visible.numpy().tolist() == [False]
    assert type(lay.visible_pair(aa, ba, ba)).__name__ == "SegmentPairVisibilityAD"
    assert type(lay.visible_edge(aa, ba, ba, A.Float(0), A.Float(1))).__name__ == "AxialEdgeVisibilityAD"
    r = lay.visible_chain(A.Array3f(vec3(L, [(0.5, 0.25, 0), (0.5, 0.25, 1.5)])), [1])
    assert type(r).__name__ == "SegmentChainVisibilityAD"
    assert r.first_blocked_prim.numpy().tolist() == [0]
    # Keyword arguments and a Python list for the ignore ids.
    r = lay.visible(start=a, end=b_, ignore_prim_ids=[0], active=True)
    assert r.visible.numpy().tolist() == [True]
    # An AD end on the JIT route converts.
    assert lay.visible(a, ba).visible.numpy().tolist() == [False]
    ray = C.Ray(a, b_)
    for call in (lambda: lay.visible(ray, b_), lambda: lay.visible(np.zeros((3, 1)), b_),
                 lambda: lay.visible(None, b_), lambda: lay.visible(a, b_, None),
                 lambda: lay.visible_edge(a, a, a, L.Float(0), L.Float(1), ["x"]),
                 lambda: lay.visible(L.Array3i(1, 2, 3), b_)):
        with pytest.raises(TypeError):
            call()
    for call in (lambda: lay.visible(a, "abc"), lambda: lay.visible(a, b_, active="x"),
                 lambda: lay.visible_edge(a, a, a, "x", L.Float(1))):
        with pytest.raises(RuntimeError, match="^bad cast$"):
            call()


# ---------------------------------------------------------------- backend choice (fresh processes)

MODE_SCRIPT = r"""
import json
import numpy as np
import drjit.llvm as L
import zarn
from zarn import _C as C, _testing as H
def v3(p):
    p = np.asarray(p, np.float32).reshape(-1, 3)
    return L.Array3f(*(L.Float(p[:, i]) for i in range(3)))
def scene(trace):
    s = C.Scene("drjit", trace)
    m = C.Mesh(v3([(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]), L.Array3i(L.Int([0, 0]), L.Int([1, 2]), L.Int([2, 3])))
    m.edges_enabled = False
    s.add_mesh(m, False)
    s.build()
    return s
out = {}
a, b = v3([(0.5, 0.25, 0)]), v3([(0.5, 0.25, 2)])
def attempt(name, f):
    try:
        f()
        out[name] = "ok"
    except RuntimeError as e:
        out[name] = str(e)
cu = scene("cuda")
attempt("cuda", lambda: cu.visible(a, b))
attempt("cuda_mode_untouched", lambda: None)
ox = scene("optix")
def launches():
    return C.native_launch_audit()["unknown"]["optix_launch"]
for name, call in [("visible", lambda: ox.visible(a, b)), ("again", lambda: ox.visible(a, b)),
                   ("edge", lambda: ox.visible_edge(a, b, b, L.Float(0), L.Float(1))),
                   ("ignore", lambda: ox.visible(a, b, L.Int([5])))]:
    before = launches()
    attempt(name, call)
    out[name + "_launches"] = launches() - before
try:
    out["mode"] = H.segvis_mode()
except RuntimeError as e:
    out["mode"] = str(e)
print(json.dumps(out))
"""


@pytest.mark.parametrize("value, mode", [
    (None, 0), ("", 0), ("AUTO", 0), ("HIT_OBJECT", 1), ("drjit", 1), ("Jit", 1), ("hitobject", 1),
    ("OptiX_Launch", 2), ("optixlaunch", 2), ("NATIVE", 2), (" native", None), ("optix", None), ("native ", None),
])
def test_visibility_backend_choice(value, mode):
    env = {} if value is None else {"ZARN_TRACE_VISIBILITY_BACKEND": value}
    proc = run_child(MODE_SCRIPT, env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    # The software backend never reads the variable.
    assert out["cuda"] == "ok"
    if mode is None:
        for name in ("visible", "again", "edge", "ignore", "mode"):
            assert out[name] == MODE_MSG
        return
    assert out["mode"] == mode
    assert out["visible"] == out["again"] == out["edge"] == "ok"
    # Which path ran: the native path counts one launch per query.
    assert out["visible_launches"] == (1 if mode == 2 else 0)
    assert out["edge_launches"] == (1 if mode == 2 else 0)
    if mode == 1:
        assert out["ignore"] == JIT_IGNORE_MSG and out["ignore_launches"] == 0
    else:
        assert out["ignore"] == "ok" and out["ignore_launches"] == 1


SLOTS_SCRIPT = r"""
import json
import numpy as np
import drjit.llvm as L
from zarn import _C as C, _testing as H
def v3(p):
    p = np.asarray(p, np.float32).reshape(-1, 3)
    return L.Array3f(*(L.Float(p[:, i]) for i in range(3)))
s = C.Scene("drjit", "optix")
m = C.Mesh(v3([(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]), L.Array3i(L.Int([0, 0]), L.Int([1, 2]), L.Int([2, 3])))
m.edges_enabled = False
s.add_mesh(m, False)
s.build()
a, b = v3([(0.5, 0.25, 0)] * 2), v3([(0.5, 0.25, 2)] * 2)
before = [H.scene_launch_pipeline(s, k) is None for k in (23, 24, 25, 26)]
s.visible(a, b); s.visible_pair(a, b, b); s.visible_edge(a, b, b, L.Float([0, 0]), L.Float([1, 1]))
s.visible_chain(v3([(0.5, 0.25, 0), (0.5, 0.25, 2)]), L.Int([1]))
pipes = [H.scene_launch_pipeline(s, k) for k in (23, 24, 25, 26)]
print(json.dumps({"before": before, "ready": [p.ready for p in pipes], "addresses": [p.address for p in pipes],
                  "others": [H.scene_launch_pipeline(s, k) is None for k in range(23)]}))
"""


def test_native_queries_fill_slots_23_to_26():
    proc = run_child(SLOTS_SCRIPT, {"ZARN_TRACE_VISIBILITY_BACKEND": "native"})
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["before"] == [True] * 4
    assert out["ready"] == [True] * 4 and len(set(out["addresses"])) == 4
    assert all(out["others"])



def test_scene_without_trace_backend(C, dr_jit):
    L = dr_jit
    s = build_scene(C, L, LAYERS[:1], "none")
    p = vec3(L, [(0.5, 0.25, 0)])
    msg = r"^Scene: this operation requires a triangle trace backend"
    for call in (lambda: s.visible(p, p), lambda: s.visible(p, p, L.Int([1])), lambda: s.visible_pair(p, p, p),
                 lambda: s.visible_edge(p, p, p, L.Float(0), L.Float(1)),
                 lambda: s.visible_chain(vec3(L, [(0, 0, 0)] * 2), L.Int([1]))):
        with pytest.raises(RuntimeError, match=msg):
            call()



PENDING_SCRIPT = r"""
import json
import drjit as dr
import numpy as np
import drjit.llvm as L
from zarn import _C as C
def v3(p):
    p = np.asarray(p, np.float32).reshape(-1, 3)
    return L.Array3f(*(L.Float(p[:, i]) for i in range(3)))
s = C.Scene("drjit", __TRACE__)
m = C.Mesh(v3([(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]), L.Array3i(L.Int([0, 0]), L.Int([1, 2]), L.Int([2, 3])))
m.edges_enabled = False
s.add_mesh(m, False)
s.build()
def ones_in_flight(n):
    # Ones gathered from a long recorded loop that is still running when the
    # query starts: the query must wait for them.
    i, z = dr.zeros(L.UInt32, 1 << 16), dr.full(L.Float, 1.0, 1 << 16)
    i, z = dr.while_loop((i, z), lambda i, z: i < 30000, lambda i, z: (i + 1, dr.fma(z, 0.999999, 1e-6)))
    dr.eval(z)
    return dr.gather(L.Float, z, dr.zeros(L.UInt32, n))
n = 64
xs = L.Float(np.linspace(0.1, 1.9, n).astype(np.float32))
one = ones_in_flight(n)
out = {"visible": list(s.visible(L.Array3f(xs * one, 0.25 * one, 0.0 * one), L.Array3f(xs, 0.25, 2.0),
                                 L.Int([7] * n)).visible)}
one = ones_in_flight(n)
r = s.visible_chain(L.Array3f(L.Float(np.repeat(np.linspace(0.1, 1.9, n), 2).astype(np.float32)) * one[0],
                              0.25 * dr.gather(L.Float, one, dr.zeros(L.UInt32, 2 * n)),
                              L.Float(np.tile([0.0, 2.0], n).astype(np.float32))), L.Int([1] * n), L.Int([7] * n))
out["chain"] = list(r.all_visible)
print(json.dumps({k: [bool(v) for v in x] for k, x in out.items()}))
"""


def test_launches_wait_for_pending_inputs(trace):
    proc = run_child(PENDING_SCRIPT.replace("__TRACE__", repr(trace)))
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    expect = [not (0 < x < 1) for x in np.linspace(0.1, 1.9, 64).astype(np.float32)]
    assert out["visible"] == expect
    assert out["chain"] == expect


def test_software_path_audit(C, dr_jit):
    L = dr_jit
    s = build_scene(C, L, LAYERS, "cuda")
    a, b_ = vec3(L, [(0.5, 0.25, 0)] * 300), vec3(L, [(0.5, 0.25, 1.5)] * 300)
    C.native_launch_audit_clear()
    r = s.visible(a, b_)
    assert r.visible.numpy().tolist() == [False] * 300
    audit = C.native_launch_audit()
    kernels = {k["label"]: k for k in audit["trace_reflections"]["kernels"]}
    k = kernels["segment_visibility_cuda_kernel"]
    assert (k["launches"], k["total_items"]) == (1, 300)
    assert audit["unknown"]["optix_launch"] == 0
    C.native_launch_audit_clear()
    s.visible(vec3(L, np.zeros((0, 3))), vec3(L, np.zeros((0, 3))))
    s.visible_chain(vec3(L, [(0, 0, 0)] * 2), L.Int([]))
    assert C.native_launch_audit()["trace_reflections"]["kernels"] == []
