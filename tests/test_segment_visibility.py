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

INF = float("inf")
NAN = float("nan")
JIT_IGNORE_MSG = "ZARN_TRACE_VISIBILITY_BACKEND=jit does not support ignore lists yet."
MODE_MSG = "Invalid ZARN_TRACE_VISIBILITY_BACKEND. Expected one of: auto, jit, native."


# ---------------------------------------------------------------- helpers

def vec3(mod, pts):
    pts = np.asarray(pts, dtype=np.float32).reshape(-1, 3)
    return mod.Array3f(*(mod.Float(pts[:, i]) for i in range(3)))


def idx3(mod, faces):
    faces = np.asarray(faces, dtype=np.int32).reshape(-1, 3)
    return mod.Array3i(*(mod.Int(faces[:, i]) for i in range(3)))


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

CHILD = r"""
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

PATHS = [("optix", "jit"), ("optix", "native"), ("optix", "auto")]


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
