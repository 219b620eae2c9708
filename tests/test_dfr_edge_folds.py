"""A straight edge whose face turns about it: a conducting half plane whose
edge runs straight through a fold, the face of its second half turned by
0.5 to 5 degrees about the edge, at once or spread over several segments,
meshed in strips of 2 cm to 1 m segments reaching 0.5 m (or 30 m) into the
plate, in one mesh (the halves sharing their vertex at the fold) or two,
off the axes and from the origin to 30 km out, the states naming their
faces or not, or (no triangle of the scene at the edge) showing the fold
by their normals alone, tilted along the edge apart. The rounding of a
face's corners turns it about the edge by their rounding over its depth
(the reach of its corner from the edge), however long its segment: the
halves stay two edges, and every receiver whose stationary point lies 4 to
9 m from the fold gets the double-precision wedge field of the half holding
it, on the path export and the coherent accumulation over the builder's
states. The same plate unfolded, as shallow, stays one edge, and so does a
flat strip whose halves are meshed aslant differently. Far out, what the
rounding hides is kept as measured: folds on triangles without area, or
100 km out in 5 cm segments, and faces fanned into slivers from a corner
behind an end, against strips at the same places."""
import math

import numpy as np
import pytest

from helpers import vec3
import test_dfr_split_edge as se
from test_dfr_split_edge import SHORT_PIECES
from test_dfr_edge_bends import ROUTES, chain_geometry, f32, wedge_field

HALF = 20.0                    # each half of the edge, metres
FROM_FOLD = (4.0, 6.5, 9.0)    # the receivers' stationary points lie this far from the fold


def fold_mesh(g, step, depth, meshes, shuffled=False, pattern=None):
    """Per piece a strip of two triangles per `step` segment reaching `depth`
    into the plate along the piece's own face; `meshes` 1: one mesh whose
    pieces share their edge vertex where they meet, 2: a mesh per piece;
    `shuffled`: each mesh's triangles listed in random order; `pattern`:
    segments of these lengths in turn instead, from the fold out."""
    parts = []
    for i, ((start, d), n0, length) in enumerate(zip(g["pieces"], g["normals"], g["lengths"])):
        ts = np.linspace(0.0, length, max(1, int(round(length / step))) + 1)
        if pattern:
            ts = [0.0]
            while ts[-1] < length - 1e-9:
                ts.append(min(length, ts[-1] + pattern[(len(ts) - 1) % len(pattern)]))
            ts = length - np.array(ts[::-1]) if i == 0 else np.array(ts)
        edge = start + np.outer(ts, d)
        k = len(ts)
        verts = np.concatenate([edge, edge + depth * np.cross(n0, d)])
        faces = [f for i in range(k - 1) for f in ((i, i + 1, k + i + 1), (i, k + i + 1, k + i))]
        parts.append((verts, np.array(faces)))
    if meshes == 1:
        verts, faces = parts[0]
        last = len(verts) // 2 - 1
        for v, f in parts[1:]:
            k, base = len(v) // 2, len(verts)
            # The piece's first edge vertex is the last edge vertex before it.
            at = np.r_[last, base + np.arange(2 * k - 1)]
            verts, faces = np.concatenate([verts, v[1:]]), np.concatenate([faces, at[f]])
            last = base + k - 2
        parts = [(verts, faces)]
    if shuffled:
        rng = np.random.default_rng(5)
        parts = [(v, f[rng.permutation(len(f))]) for v, f in parts]
    return parts


def fold_scene(C, L, trace, mesh):
    s = C.Scene("drjit", trace)
    for verts, faces in mesh:
        f = np.asarray(faces, np.int32)
        s.add_mesh(C.Mesh(vec3(L, verts), L.Array3i(*(L.Int(f[:, i]) for i in range(3)))), False)
    s.build()
    return s


def fold_rows(C, L, trace, mesh, g, faceless=False, tilt=0.0):
    """The scene of the meshes and the edge records along the edge, along
    its direction, face 0 the plate's side (a boundary edge's one triangle
    for both faces; none with `faceless`), the normals tilted along the edge
    by `tilt` (radians) on the first piece and by -`tilt` on the others:
    the rows and the triangle count."""
    s = fold_scene(C, L, trace, mesh)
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
    piece = np.searchsorted(np.cumsum(g["lengths"])[:-1], 0.5 * (ts + te))
    rows = []
    for i in np.flatnonzero((os_ < tol) & (oe < tol)):
        assert f1[i] < 0   # the plate's boundary
        fwd = vec[i] @ d > 0
        n = m0[i] if m0[i] @ g["normals"][piece[i]] > 0 else -m0[i]
        n = math.cos(tilt) * n + math.sin(tilt if piece[i] == 0 else -tilt) * d
        face = -1 if faceless else int(f0[i])
        rows.append(dict(edge=int(i), pos=tuple(start[i] if fwd else end[i]), dir=tuple(vec[i] if fwd else -vec[i]),
                         t=(0.0, float(np.linalg.norm(vec[i]))), n0=tuple(n), n1=tuple(-n), prim0=face, prim1=face))
    return s, rows, sum(len(f) for _, f in mesh)


def fold_fields(C, L, trace, g, route, mesh, faceless=False, tilt=0.0, bare=False):
    """The fields of all the plate's edge records in one call on `route`;
    `bare`: traced in a scene holding only a triangle 1 km off in the
    plate's plane, none at the edge."""
    s, rows, count = fold_rows(C, L, trace, mesh, g, faceless, tilt)
    if bare:
        c = g["Q"] + 1e3 * g["x_f"]
        mesh, count = [([c, c + g["e"], c + g["x_f"]], [(0, 1, 2)])], 1
        s = fold_scene(C, L, trace, mesh)
    built = s if trace == "optix" else fold_scene(C, L, "optix", mesh)
    return ROUTES[route](C, L, built, s, rows, g, count)


def fold_geometry(distance, fold_deg, spread=0, step=None, seed=31, at=None):
    """The half plane of test_dfr_split_edge moved `distance` out along a
    diagonal, its edge along a skew direction through the fold Q, the face
    of the second half turned by `fold_deg` about the edge: at Q, or over
    `spread` segments of `step` after it, an equal turn at each vertex.
    Receivers round both halves with their stationary points FROM_FOLD from
    the fold (g["owner"]: the piece holding each, the first or the last).
    `at` (unit point, direction): the whole moved rigidly so that the fold
    lies `distance` out towards that point and the edge runs along that
    direction, where the largest coordinate is `distance` itself."""
    lengths = (HALF,) + (step,) * spread + (HALF,)
    turns = [(fold_deg / (spread + 1), "about the edge")] * (spread + 1)
    g = chain_geometry(0.0 if at else distance, lengths, turns, np.random.default_rng(seed), FROM_FOLD)
    if not at:
        return g
    Q, d = distance * np.asarray(at[0], float), se._unit(np.asarray(at[1], float))
    a = np.cross(g["e"], d)
    K = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    T = np.eye(3) + K + K @ K / (1.0 + g["e"] @ d)   # turns e onto d
    moved = lambda p: Q + T @ (p - g["Q"])  # noqa: E731
    out = dict(g, Q=Q, S=moved(g["S"]), rxs=[moved(R) for R in g["rxs"]],
               pieces=[(moved(p), T @ u) for p, u in g["pieces"]], normals=[T @ n for n in g["normals"]])
    out.update({k: T @ g[k] for k in ("e", "n0", "x_f", "di")})
    return out


def worst_against_halves(g, fields):
    """The largest misfit of any receiver's field against the double-
    precision wedge field of the half holding its stationary point, over
    that field's magnitude."""
    worst = 0.0
    for R, E, k in zip(g["rxs"], fields, g["owner"]):
        a, d = g["pieces"][k]
        want = wedge_field(f32(a), f32(a + g["lengths"][k] * d), g, R, g["normals"][k])
        worst = max(worst, np.linalg.norm(E - want) / np.linalg.norm(want))
    return worst


# name: (distance, fold (degrees), segments, face depth, meshes, and the
# options: "spread" segments the fold turns over, "faceless" states,
# "shuffled" triangles, a "bare" scene, the normals' "tilt" along the edge).
# Before the faces were judged by their depth, a 0.5 degree fold 10 km out
# in 1 m segments and less, one of 1 to 2 degrees in 25 cm segments and
# less, and one of 0.5 degree 1 km out in 2 cm segments, were put on one
# mean face: 0.24 to 0.94 dB and 0.9 to 3.4 degrees off each half's field.
# Judged by their depth member by member, a fold spread over several
# segments still linked and left every segment on its own line (2.3 to 3.4
# dB 10 km out), and states naming no faces merged as before; so did states
# naming none whose strip's triangles come in random order 30 km out, where
# the triangles found holding a segment may touch the edge at one vertex
# only. Where no triangle holds the edge, normals tilted along it apart, if
# let turn about it by that tilt beyond what rounding tilts them, put a 1
# degree fold at the origin on one face (6.5% off); let turn by as much as
# rounding may tilt their segments, rather than by as much as those
# segments are seen to tilt apart, 10 km out in 1 m segments (6.5% off).
# The 3.45 and 3.9 degree folds far out lie between what their segments'
# tilt apart lets the normals turn and twice that.
FOLDS = {
    "0.5 degree, 10 km, 1 m segments, 0.5 m deep": (1e4, 0.5, 1.0, 0.5, 1, {}),
    "0.5 degree, 10 km, 2 cm segments, 0.5 m deep, two meshes": (1e4, 0.5, 0.02, 0.5, 2, {}),
    "1 degree, 10 km, 25 cm segments, 30 m deep": (1e4, 1.0, 0.25, 30.0, 1, {}),
    "2 degrees, 10 km, 2 cm segments, 0.5 m deep": (1e4, 2.0, 0.02, 0.5, 1, {}),
    "0.5 degree, 1 km, 2 cm segments, 0.5 m deep": (1e3, 0.5, 0.02, 0.5, 1, {}),
    "0.5 degree, origin, 2 cm segments, 0.5 m deep, two meshes": (0.0, 0.5, 0.02, 0.5, 2, {}),
    "unfolded, 10 km, 2 cm segments, 0.5 m deep": (1e4, 0.0, 0.02, 0.5, 1, {}),
    "0.5 degree over 4 segments, 10 km, 2 cm segments, 0.5 m deep": (1e4, 0.5, 0.02, 0.5, 1, dict(spread=4)),
    "2 degrees over 20 segments, 10 km, 2 cm segments, 0.5 m deep": (1e4, 2.0, 0.02, 0.5, 1, dict(spread=20)),
    "5 degrees over 20 segments, 1 km, 2 cm segments, no faces named": (1e3, 5.0, 0.02, 0.5, 1,
                                                                        dict(spread=20, faceless=True)),
    "0.5 degree, 10 km, 1 m segments, 0.5 m deep, no faces named": (1e4, 0.5, 1.0, 0.5, 1, dict(faceless=True)),
    "2 degrees, 30 km, 2 cm segments, 0.5 m deep, no faces named, triangles shuffled": (
        3e4, 2.0, 0.02, 0.5, 1, dict(faceless=True, shuffled=True)),
    "1 degree, origin, 1 m segments, no faces named, no triangle at the edge, normals tilted +-0.02": (
        0.0, 1.0, 1.0, 0.5, 1, dict(faceless=True, bare=True, tilt=0.02)),
    "1 degree, 10 km, 1 m segments, no faces named, no triangle at the edge, normals tilted +-0.02": (
        1e4, 1.0, 1.0, 0.5, 1, dict(faceless=True, bare=True, tilt=0.02)),
    "3.45 degrees, 20 km, 25 cm segments, no faces named, no triangle at the edge, normals tilted +-0.02": (
        2e4, 3.45, 0.25, 0.5, 1, dict(faceless=True, bare=True, tilt=0.02)),
    "3.9 degrees, 30 km, 50 cm segments, no faces named, no triangle at the edge, normals tilted +-0.02": (
        3e4, 3.9, 0.5, 0.5, 1, dict(faceless=True, bare=True, tilt=0.02)),
}


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("case", list(FOLDS))
def test_fold_about_a_straight_edge_keeps_each_half_its_face(C, dr_jit, trace, case, route):
    """Every receiver within 1% (0.09 dB, 0.6 degree) of the double-precision
    wedge field of the half holding its stationary point (3% 20 and 30 km out,
    as test_dfr_split_edge allows the straight edge there): a fold of 0.5
    degree and more stays two edges, each on its own face, whether it turns
    at one vertex or over several segments and whether the states name
    their faces or not; unfolded, the shallow strips still join into one
    edge (their field is the straight half plane's)."""
    distance, fold, step, depth, meshes, opt = FOLDS[case]
    g = fold_geometry(distance, fold, opt.get("spread", 0), step)
    mesh = fold_mesh(g, step, depth, meshes, opt.get("shuffled", False))
    fields = fold_fields(C, dr_jit, trace, g, route, mesh, opt.get("faceless", False), opt.get("tilt", 0.0),
                         opt.get("bare", False))
    assert worst_against_halves(g, fields) <= (3e-2 if distance > 1e4 else 1e-2)


# name: (distance out, fold (degrees), segment, the segment lengths in turn
# (None: all alike), the faces' depth, where the fold lies and the edge
# runs (unit point, direction; None: on the x axis along z), and either
# "one face" (each half off by 4.5% or more per degree of fold; with a
# number, by at most that) or the largest misfit of the halves kept apart). 100 km out in 5 cm segments the
# triangles have area, but how far their corners' rounding turns them
# depends on where the edge lies: on the x axis along z the fold stays two
# edges at 0.5 and 2 m deep, along (1, -1, 0) through (57.7, 57.7, 57.7) km
# it goes on one face (11.8% and 5.7% off).
DIAGONAL = ((0.57735, 0.57735, 0.57735), (1, -1, 0))
PLACED = "along the skew direction of the other fold tests"
FIFTH_1MM, FIFTH_4MM, FIFTH_01MM = ([length, 0.02, 0.02, 0.02, 0.02] for length in (0.001, 0.004, 0.0001))
WORST_1MM = ((0.9002123412133128, -0.09850844345944224, -0.4241625010469975),
             (-0.8491092823945878, -0.08152984801785687, -0.5218872583552249))
WORST_01MM = ((0.9257646843510304, 0.11314542873073682, 0.36077397517805343),
              (-0.08255097071755485, 0.7301108014979693, -0.6783240779815959))
WORST_30KM = ((0.3852004036803307, 0.6142110361037297, 0.6887419343505179),
              (-0.43882919632213263, -0.8812401015588018, 0.1756269337542046))
WITHOUT_AREA = {"100 km, 2 cm": (1e5, 1.5, 0.02, None, 30.0, None, "one face"),
                "100 km, 5 cm": (1e5, 1.5, 0.05, None, 30.0, None, 0.01),
                "100 km, 5 cm, 0.5 m deep": (1e5, 1.5, 0.05, None, 0.5, None, 0.015),
                "100 km, 5 cm, 2 m deep, 0.8 degree": (1e5, 0.8, 0.05, None, 2.0, None, 0.01),
                "100 km along a diagonal, 5 cm, 0.5 m deep": (1e5, 1.5, 0.05, None, 0.5, DIAGONAL, "one face"),
                "100 km along a diagonal, 5 cm, 2 m deep, 0.8 degree": (1e5, 0.8, 0.05, None, 2.0, DIAGONAL, "one face"),
                "10 km, 2 cm, every fifth piece 1 or 4 mm": (1e4, 2.0, 0.02, SHORT_PIECES, 30.0, None, "one face"),
                "1 km, 2 cm, every fifth piece 1 or 4 mm": (1e3, 2.0, 0.02, SHORT_PIECES, 30.0, None, 0.01),
                # How large a fold such pieces hide depends on where the
                # edge lies: 10 km out 2 degrees at every place measured, 5
                # along the skew direction, while on the x axis 3 degrees
                # stays apart. A 4 mm piece has area 10 km out (2^-22 of the
                # coordinates is 2.4 mm there); a 0.1 mm one 1 km out has none.
                "10 km where the other fold tests place it, 2 cm, every fifth piece 1 mm, 5 degrees": (
                    1e4, 5.0, 0.02, FIFTH_1MM, 0.5, PLACED, "one face"),
                "10 km, 2 cm, every fifth piece 1 mm, 3 degrees": (1e4, 3.0, 0.02, FIFTH_1MM, 0.5, None, 0.01),
                "10 km, 2 cm, every fifth piece 4 mm, with area there": (1e4, 2.0, 0.02, FIFTH_4MM, 30.0, None, 0.01),
                "1 km, 2 cm, every fifth piece 0.1 mm": (1e3, 2.0, 0.02, FIFTH_01MM, 30.0, None, "one face"),
                # Where the sweep of docs/accuracy.md (24 places 10 km out,
                # folds of 2 to 15 degrees) put the largest folds on one
                # face: 6 degrees with 1 mm pieces (52.7% off; 5 degrees
                # 43.3%), 7 with 0.1 mm ones (61.4%); 8 degrees stayed
                # apart. A move of a centimetre can part such a fold: which
                # folds go on one face is the rounding's draw at each place.
                "10 km at the sweep's worst place for 1 mm pieces, 2 cm, every fifth piece 1 mm, 6 degrees": (
                    1e4, 6.0, 0.02, FIFTH_1MM, 0.5, WORST_1MM, ("one face", 0.53)),
                "10 km at the sweep's worst place for 1 mm pieces, 2 cm, every fifth piece 1 mm, 5 degrees": (
                    1e4, 5.0, 0.02, FIFTH_1MM, 0.5, WORST_1MM, ("one face", 0.44)),
                "10 km at the sweep's worst place for 1 mm pieces, 2 cm, every fifth piece 1 mm, 8 degrees": (
                    1e4, 8.0, 0.02, FIFTH_1MM, 0.5, WORST_1MM, 0.01),
                "10 km at the sweep's worst place for 0.1 mm pieces, 2 cm, every fifth piece 0.1 mm, 7 degrees": (
                    1e4, 7.0, 0.02, FIFTH_01MM, 0.5, WORST_01MM, ("one face", 0.62)),
                "10 km at the sweep's worst place for 0.1 mm pieces, 2 cm, every fifth piece 0.1 mm, 8 degrees": (
                    1e4, 8.0, 0.02, FIFTH_01MM, 0.5, WORST_01MM, 0.01),
                # 30 km out (2^-22 of the coordinates 7.2 mm) the same sweep
                # put 8 degrees on one face at two places, with 4 mm pieces
                # as with 1 mm ones: 54.5% off at this one.
                "30 km at the sweep's worst place, 2 cm, every fifth piece 4 mm, 8 degrees": (
                    3e4, 8.0, 0.02, FIFTH_4MM, 0.5, WORST_30KM, ("one face", 0.55))}


@pytest.mark.parametrize("case", list(WITHOUT_AREA))
def test_a_fold_by_triangles_without_area_goes_on_one_face(C, dr_jit, trace, case):
    """A strip's triangle along a segment no longer than 2^-22 of its
    coordinates is without area (a 2 cm one 100 km out, a 1 mm one 10 km
    out), so its plane tells no face, however deep it reaches; one such
    segment in a run hides the run's fold: a fold of 1.5 or 2 degrees with
    faces 30 m deep goes on one mean face, each half off by about 6.5% per
    degree of fold. In 5 cm segments 100 km out on the x axis, or with the
    1 mm pieces 1 km out, the same fold keeps each half its face; 5 cm
    segments along a diagonal 100 km out, whose corners' rounding turns
    them more, put 1.5 degrees 0.5 m deep and 0.8 degree 2 m deep on one
    face. Every fifth 2 cm piece 1 mm long 10 km out hides a fold of 5
    degrees where the other fold tests place the edge, but not one of 3 on
    the x axis; 4 mm pieces there have area and hide none; 0.1 mm pieces
    1 km out hide 2 degrees. Where the sweep put the largest folds on one
    face, 1 mm pieces put 6 degrees there (53% off) and 0.1 mm pieces 7
    (61%), and neither 8; 30 km out 4 mm pieces put 8 degrees on one face
    (55%)."""
    distance, fold, step, pattern, depth, at, merged = WITHOUT_AREA[case]
    g = fold_geometry(distance, fold, 0, step, at=None if at == PLACED else at or ((1, 0, 0), (0, 0, 1)))
    fields = fold_fields(C, dr_jit, trace, g, "paths", fold_mesh(g, step, depth, 1, pattern=pattern))
    worst = worst_against_halves(g, fields)
    if merged == "one face" or isinstance(merged, tuple):
        assert worst > 0.045 * fold, worst
        assert merged == "one face" or worst <= merged[1], worst
    else:
        assert worst < merged, worst


# Where no triangle holds the edge and the states name no faces, a fold
# shown only by normals tilted 0.02 along the edge apart, no larger than
# what its segments' float32 directions may tilt apart, goes on one face:
# (distance out, fold (degrees), segment).
NORMALS_ONLY = {"1 km, 2 degrees, 2 cm segments": (1e3, 2.0, 0.02),
                "10 km, 1 degree, 25 cm segments": (1e4, 1.0, 0.25),
                "10 km, 0.5 degree, 1 m segments": (1e4, 0.5, 1.0)}


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("case", list(NORMALS_ONLY))
def test_a_fold_shown_by_tilted_normals_alone_goes_on_one_face(C, dr_jit, trace, case, route):
    """Kept as measured: each half about 6.5% per degree of fold off its
    wedge field, on both routes (the same folds in faces 0.5 m deep, or
    with 1 m segments 1 degree 10 km out, stay apart)."""
    distance, fold, step = NORMALS_ONLY[case]
    g = fold_geometry(distance, fold, 0, step)
    fields = fold_fields(C, dr_jit, trace, g, route, fold_mesh(g, step, 0.5, 1), True, 0.02, True)
    assert worst_against_halves(g, fields) > 0.045 * fold


def face_fans(g, step, depth):
    """Each piece's face as a fan: one triangle a `step` segment, all meeting
    at the corner `depth` behind the piece's outer end (the first piece's
    start, the last one's end); one mesh, the pieces sharing their vertex
    at the fold. Far along the edge from that corner the triangles are
    slivers, their normals turned by their corners' rounding about the
    edge by about the corner's distance over its depth times the rounding
    over the segment."""
    verts, faces, fold_vertex = [], [], None
    for i, ((start, d), n0, length) in enumerate(zip(g["pieces"], g["normals"], g["lengths"])):
        edge = start + np.outer(np.linspace(0.0, length, int(round(length / step)) + 1), d)
        if i:
            edge = edge[1:]
        base = len(verts)
        verts += list(edge)
        idx = ([fold_vertex] if i else []) + list(range(base, base + len(edge)))
        fold_vertex = base + len(edge) - 1
        verts.append((start if i == 0 else start + length * d) + depth * np.cross(n0, d))
        faces += [(len(verts) - 1, idx[j], idx[j + 1]) for j in range(len(idx) - 1)]
    return [(np.array(verts), np.array(faces))]


def without_area(mesh):
    """How many triangles of the meshes count as without area: their height
    over their longest side, on float32 corners, at most 2^-22 of their
    largest corner coordinate."""
    count = 0
    for verts, faces in mesh:
        v = np.asarray(verts, np.float32).astype(np.float64)
        a, b, c = (v[np.asarray(faces)[:, i]] for i in range(3))
        longest = np.max([np.linalg.norm(b - a, axis=1), np.linalg.norm(c - b, axis=1), np.linalg.norm(a - c, axis=1)], 0)
        big = np.max(np.abs(np.stack([a, b, c], 1)), axis=(1, 2))
        count += int((np.linalg.norm(np.cross(b - a, c - a), axis=1) / longest <= 2.0 ** -22 * big).sum())
    return count


# name: (distance, fold (degrees), the faces' depth, where the fold lies and
# the edge runs (None: where the other fold tests place it, along a skew
# direction), the faces "fan" or "strip", the triangles without area, and
# the misfit of the worst receiver against the half holding it: a figure
# kept within 0.03, or a bound). 2 cm segments, each half 20 m long.
FANS = {"3 km, unfolded, 0.5 m deep, fan": (3e3, 0.0, 0.5, None, "fan", 17, 0.54),
        "3 km, unfolded, 0.5 m deep, strip": (3e3, 0.0, 0.5, None, "strip", 0, "< 0.01"),
        "10 km on the x axis, 2 degrees, 2 m deep, fan": (1e4, 2.0, 2.0, ((1, 0, 0), (0, 0, 1)), "fan", 336, 0.13),
        "10 km on the x axis, 2 degrees, 2 m deep, strip": (1e4, 2.0, 2.0, ((1, 0, 0), (0, 0, 1)), "strip", 0, "< 0.01")}


@pytest.mark.parametrize("case", list(FANS))
def test_faces_fanned_into_slivers_far_out(C, dr_jit, trace, case):
    """Faces fanned from the corner 0.5 or 2 m behind each half's outer end,
    3 and 10 km out: where the edge runs along a skew direction the slivers'
    normals turn by degrees and the field is off even without a fold (3 km,
    0.5 m deep: 54%); on the x axis along z their normals keep the face,
    but a third of the triangles count as without area and a 2 degree fold
    goes on one face (13% off). Strips at the same places keep the field
    and the fold."""
    distance, fold, depth, at, kind, flat, want = FANS[case]
    g = fold_geometry(distance, fold, 0, 0.02, at=at)
    mesh = face_fans(g, 0.02, depth) if kind == "fan" else fold_mesh(g, 0.02, depth, 1)
    assert without_area(mesh) == flat
    worst = worst_against_halves(g, fold_fields(C, dr_jit, trace, g, "paths", mesh))
    if isinstance(want, str):
        assert worst < float(want[2:]), worst
    else:
        assert worst == pytest.approx(want, abs=0.03), worst


def aslant_halves_mesh(g, ts, shears):
    """The plate of test_dfr_split_edge as a strip along the edge vertices
    Q + t e (t in ts) reaching WIDTH into it, its half t < 0 with its back
    row shears[0] along the edge from its front and its half t > 0 with it
    shears[1] (shears[0] <= shears[1]), one triangle filling between the two
    back rows: one flat face, meshed aslant differently on either side."""
    Q, e, back = g["Q"], g["e"], se.WIDTH * g["x_f"]
    mid = int(np.argmin(np.abs(ts)))
    verts = [Q + t * e for t in ts]
    faces = []
    for lo, hi, shear in ((0, mid, shears[0]), (mid, len(ts) - 1, shears[1])):
        base = len(verts)
        verts += [Q + t * e + shear * e + back for t in ts[lo:hi + 1]]
        faces += [f for i in range(lo, hi) for f in ((i, i + 1, base + i - lo + 1), (i, base + i - lo + 1, base + i - lo))]
    faces.append((mid, mid + 1 + len(ts), mid + len(ts)))
    return np.array(verts), faces


@pytest.mark.parametrize("route", ["paths", "coherent"])
@pytest.mark.parametrize("shears", [(0.0, 20.0), (-20.0, 20.0)], ids=["square, then 20 m aslant",
                                                                      "20 m aslant either way"])
def test_flat_strip_meshed_aslant_differently_on_each_half_stays_one_edge(C, dr_jit, trace, shears, route):
    """The plate's edge 30 km out in 2 cm segments, beta 30, the source 0.3
    degrees off the face, the face a strip whose back row lies 0 or -20 m
    along the edge from its front on one half and 20 m on the other, the
    halves meeting among the receivers' stationary points. A 2 cm segment's
    rounding tilts it out of the face by up to a hundredth of a radian
    there, which turns each half's triangles about the edge by that tilt
    times their reach along it over their width, the two halves apart: the
    face is still one, and every receiver within 3% of the wedge field (as
    the plate meshed alike, test_split_edge_of_a_face_meshed_aslant)."""
    g = se.skimming_geometry(3e4, 2.0, 30, "source, face 0", 0.3, np.random.default_rng(13))
    mesh = aslant_halves_mesh(g, se.split_points(0.02, np.random.default_rng(7)), shears)
    se.assert_wedge_field(g, 2.0, -g["n0"], se.MESH_ROUTES[route](C, dr_jit, trace, mesh, g, 2.0), 3e-2)


def one_face_named_rows(rows):
    """Every other record of a right-angled corner naming its roof only (its
    wall's id unknown, -1), as records may come where a face lies in a mesh
    of its own."""
    return [dict(r, prim1=-1) if i % 2 else r for i, r in enumerate(rows)]


def corner_exported(C, L, trace, mesh, g):
    s, rows, count = se.wedge_records(C, L, trace, mesh, g)
    st = [dict(r, alpha=1.5 * math.pi, src=tuple(g["S"]), power=1.0) for r in one_face_named_rows(rows)]
    return se.exported_rows(C, L, s, st, g, count)


def corner_accumulated(C, L, trace, mesh, g):
    built, rows, count = se.wedge_records(C, L, "optix", mesh, g)
    edges = se.tb.edge_record(C, L, [dict(r, nn=r["n1"], wedge=1.5, min=r["t"][0], max=r["t"][1], f0=r["prim0"],
                                          f1=r["prim1"]) for r in one_face_named_rows(rows)])
    edges.edge_index = L.Int(list(range(len(rows))))
    o = se.coh.options(C, k=se.K, pol=(1.0, 0.0, 0.0), omega=se.OMEGA)
    st = built.build_dfr_coherent_tx_states(edges, vec3(L, [tuple(g["S"])]), se.face_material(C, L, count, False), o)
    s = built if trace == "optix" else se.wedge_records(C, L, trace, mesh, g)[0]
    return se.accumulated_states(C, L, s, st, g, o)


@pytest.mark.parametrize("route", [corner_exported, corner_accumulated], ids=["paths", "coherent"])
def test_corner_whose_records_name_one_face_in_two_stays_one_edge(C, dr_jit, trace, route):
    """A right-angled corner (a roof over a wall, n = 1.5) 10 km out, its
    edge in 2 cm segments, every other record naming its roof only: a
    triangle named for one face is not taken for the other, which it does
    not lie in, so the segments still join into one edge and every receiver
    is within 1% of the double-precision wedge field. Taken for the wall,
    the roof's triangle parts every segment from its neighbours (30% off)."""
    g = se.wedge_geometry(1e4, 1.5, np.random.default_rng(5))
    mesh = se.wedge_mesh(g, se.split_points(0.02, np.random.default_rng(7)), 1.5)
    se.assert_wedge_field(g, 1.5, -g["x_f"], route(C, dr_jit, trace, mesh, g), 1e-2)


@pytest.mark.parametrize("route", list(ROUTES))
def test_fold_with_a_record_naming_no_face_of_the_scene_keeps_each_half_its_face(C, dr_jit, trace, route):
    """The 0.5 degree fold 10 km out in 1 m segments, one record on each half
    (5 and 15 m from the fold) naming a face id past the scene's triangles:
    the halves meet at the fold with both faces known, and stay two edges
    there, whatever is known of the others; every receiver within 1% of its
    half's double-precision wedge field. Linked across the fold, the run
    whose faces are not all known goes on one mean face (3% off)."""
    g = fold_geometry(1e4, 0.5, 0, 1.0)
    mesh = fold_mesh(g, 1.0, 0.5, 1)
    s, rows, count = fold_rows(C, dr_jit, trace, mesh, g)
    along = [np.dot(np.asarray(r["pos"]) + 0.5 * np.asarray(r["dir"]) - g["pieces"][0][0], g["pieces"][0][1])
             for r in rows]
    for at in (HALF - 5.0, HALF + 15.0):
        k = int(np.argmin(np.abs(np.asarray(along) - at)))
        rows[k] = dict(rows[k], prim0=count + 7, prim1=count + 7)
    built = s if trace == "optix" else fold_rows(C, dr_jit, "optix", mesh, g)[0]
    assert worst_against_halves(g, ROUTES[route](C, dr_jit, built, s, rows, g, count)) <= 1e-2
