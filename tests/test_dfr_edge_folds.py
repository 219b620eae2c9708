"""A straight edge whose face turns about it: a conducting half plane whose
edge runs straight through a fold, the face of its second half turned by
0.5 to 2 degrees about the edge, meshed in strips of 2 cm to 1 m segments
reaching 0.5 m (or 30 m) into the plate, in one mesh (the halves sharing
their vertex at the fold) or two, off the axes and from the origin to 10 km
out. The rounding of a face's corners turns it about the edge by their
rounding over its depth (the reach of its corner from the edge), however
long its segment: the halves stay two edges, and every receiver whose
stationary point lies 4 to 9 m from the fold gets the double-precision
wedge field of the half holding it, on the path export and the coherent
accumulation over the builder's states. The same plate unfolded, as
shallow, stays one edge."""
import math

import numpy as np
import pytest

from helpers import vec3
from test_dfr_edge_bends import ROUTES, chain_geometry, f32, wedge_field

HALF = 20.0                    # each half of the edge, metres
FROM_FOLD = (4.0, 6.5, 9.0)    # the receivers' stationary points lie this far from the fold


def fold_mesh(g, step, depth, meshes):
    """Per half a strip of two triangles per `step` segment reaching `depth`
    into the plate along the half's own face; `meshes` 1: one mesh whose
    halves share their edge vertex at the fold, 2: a mesh per half."""
    parts = []
    for (start, d), n0 in zip(g["pieces"], g["normals"]):
        ts = np.linspace(0.0, HALF, int(round(HALF / step)) + 1)
        edge = start + np.outer(ts, d)
        k = len(ts)
        verts = np.concatenate([edge, edge + depth * np.cross(n0, d)])
        faces = [f for i in range(k - 1) for f in ((i, i + 1, k + i + 1), (i, k + i + 1, k + i))]
        parts.append((verts, np.array(faces)))
    if meshes == 2:
        return parts
    (v1, f1), (v2, f2) = parts
    k = len(v2) // 2
    # The second half's first edge vertex is the first half's last one.
    at = np.r_[k - 1, len(v1) + np.arange(1, 2 * k) - 1]
    keep = np.r_[1:2 * k]
    return [(np.concatenate([v1, v2[keep]]), np.concatenate([f1, at[f2]]))]


def fold_rows(C, L, trace, mesh, g):
    """The scene of the meshes and the edge records along each half, along
    the edge's direction, face 0 the plate's side (a boundary edge's one
    triangle for both faces): the rows, the half of each, the triangle count."""
    s = C.Scene("drjit", trace)
    for verts, faces in mesh:
        f = np.asarray(faces, np.int32)
        s.add_mesh(C.Mesh(vec3(L, verts), L.Array3i(*(L.Int(f[:, i]) for i in range(3)))), False)
    s.build()
    info, topo = s.edge_info(), s.edge_topology()
    start, vec, end, m0 = (np.stack([np.array(v[i], np.float64) for i in range(3)], 1)
                           for v in (info.start, info.edge, info.end, info.normal0))
    f0, f1 = np.array(topo.face0_global), np.array(topo.face1_global)
    a, d = g["pieces"][0]

    def along(p):
        r = p - a
        return r @ d, np.linalg.norm(r - np.outer(r @ d, d), axis=1)
    (ts, os_), (te, oe) = along(start), along(end)
    tol = 0.005 + 4.0 * float(np.spacing(np.float32(np.abs(a).max())))
    tm = 0.5 * (ts + te)
    rows, half = [], []
    for i in np.flatnonzero((os_ < tol) & (oe < tol)):
        assert f1[i] < 0   # the plate's boundary
        k = int(tm[i] > HALF)
        fwd = vec[i] @ d > 0
        n = m0[i] if m0[i] @ g["normals"][k] > 0 else -m0[i]
        rows.append(dict(edge=int(i), pos=tuple(start[i] if fwd else end[i]), dir=tuple(vec[i] if fwd else -vec[i]),
                         t=(0.0, float(np.linalg.norm(vec[i]))), n0=tuple(n), n1=tuple(-n), prim0=int(f0[i]),
                         prim1=int(f0[i])))
        half.append(k)
    return s, rows, np.array(half), sum(len(f) for _, f in mesh)


def fold_fields(C, L, trace, g, route, mesh):
    """The fields of all the plate's edge records in one call on `route`."""
    s, rows, _, count = fold_rows(C, L, trace, mesh, g)
    built = s if trace == "optix" else fold_rows(C, L, "optix", mesh, g)[0]
    return ROUTES[route](C, L, built, s, rows, g, count)


def fold_geometry(distance, fold_deg, seed=31):
    """The half plane of test_dfr_split_edge moved `distance` out along a
    diagonal, its edge along a skew direction through the fold Q, the face
    of the second half turned by `fold_deg` about the edge; receivers
    round both halves with their stationary points FROM_FOLD from the fold
    (g["owner"]: the half holding each)."""
    return chain_geometry(distance, (HALF, HALF), [(fold_deg, "about the edge")], np.random.default_rng(seed),
                          FROM_FOLD)


def worst_against_halves(g, fields):
    """The largest misfit of any receiver's field against the double-
    precision wedge field of the half holding its stationary point, over
    that field's magnitude."""
    worst = 0.0
    for R, E, k in zip(g["rxs"], fields, g["owner"]):
        a, d = g["pieces"][k]
        want = wedge_field(f32(a), f32(a + HALF * d), g, R, g["normals"][k])
        worst = max(worst, np.linalg.norm(E - want) / np.linalg.norm(want))
    return worst


# name: (distance, fold (degrees), segments, face depth, meshes). Before the
# faces were judged by their depth, a 0.5 degree fold 10 km out in 1 m
# segments and less, one of 1 to 2 degrees in 25 cm segments and less, and
# one of 0.5 degree 1 km out in 2 cm segments, were put on one mean face:
# 0.5 to 2.2 dB and up to 179 degrees off each half's field.
FOLDS = {
    "0.5 degree, 10 km, 1 m segments, 0.5 m deep": (1e4, 0.5, 1.0, 0.5, 1),
    "0.5 degree, 10 km, 2 cm segments, 0.5 m deep, two meshes": (1e4, 0.5, 0.02, 0.5, 2),
    "1 degree, 10 km, 25 cm segments, 30 m deep": (1e4, 1.0, 0.25, 30.0, 1),
    "2 degrees, 10 km, 2 cm segments, 0.5 m deep": (1e4, 2.0, 0.02, 0.5, 1),
    "0.5 degree, 1 km, 2 cm segments, 0.5 m deep": (1e3, 0.5, 0.02, 0.5, 1),
    "0.5 degree, origin, 2 cm segments, 0.5 m deep, two meshes": (0.0, 0.5, 0.02, 0.5, 2),
    "unfolded, 10 km, 2 cm segments, 0.5 m deep": (1e4, 0.0, 0.02, 0.5, 1),
}


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("case", list(FOLDS))
def test_fold_about_a_straight_edge_keeps_each_half_its_face(C, dr_jit, trace, case, route):
    """Every receiver within 1% (0.09 dB, 0.6 degree) of the double-precision
    wedge field of the half holding its stationary point: a fold of 0.5
    degree and more stays two edges, each on its own face; unfolded, the
    shallow strips still join into one edge (their field is the straight
    half plane's)."""
    distance, fold, step, depth, meshes = FOLDS[case]
    g = fold_geometry(distance, fold)
    fields = fold_fields(C, dr_jit, trace, g, route, fold_mesh(g, step, depth, meshes))
    assert worst_against_halves(g, fields) <= 1e-2
