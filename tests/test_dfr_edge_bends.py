"""Segments of an edge that bends, curves or closes on itself, and states
that share a call with them.

A conducting half plane whose edge is two 10 m straight pieces meeting at a
bend of 0.01 to 1 degree in the plate's plane, meshed in 0.25 m segments
(the scene's own float32 vertices and edge records), rotated and moved 1 and
10 km out: all segments in one call diffract as the two pieces in two calls,
on the path export and the coherent accumulation, and both as the
double-precision wedge field of the piece holding the stationary point
(kp_reference); 10 and 100 km out, bent by a tenth of a degree to 3 degrees
in the plate's plane or out of it, it is cut at its bend, with stationary
points down to 10 cm from it. A closed ring of such pieces (a 360-gon of 2 m
sides, 10 km out) diffracts on each side as that side alone, and so does a
ring of single 0.25 m sides 100 km out; a gentle arc of 0.25 m segments 1
and 10 km out keeps each segment apart. An edge curved overall (a
quarter circle of radius 5 m in 5 cm pieces) keeps every state on its own
segment. A state far out, at 1e9 or 1e30 m, or with NaN or Inf, changes
nothing for the others, and nor do 62 segments of other edges ending at a
vertex of a straight edge 90 to 130 km out, where 64 ends then meet; 63
make a pile of 65, where the edge's two halves keep their own lines."""
import math

import numpy as np
import pytest

from helpers import np3, vec3
import kp_reference
import test_dfr_accum_coherent as coh
import test_dfr_coherent_builders as tb
from test_dfr_half_plane import K, _unit
from test_dfr_paths import FAR, build_scene, options, paths, states
from test_dfr_split_edge import OMEGA, WIDTH, face_material, wedge_geometry

PIECE = 10.0      # each straight piece of the bent edge, metres
STEP = 0.25       # the mesh's segments along the edge
FROM_BEND = 4.0   # the receivers' stationary points lie this far from the bend
N_SIDE = 8        # receivers per piece

f32 = lambda x: np.asarray(x, np.float32).astype(np.float64)  # noqa: E731


def bent_geometry(distance, bend_deg, rng, turn="in plane", from_bend=(FROM_BEND,)):
    """The half plane of test_dfr_split_edge moved `distance` out, its edge
    through the bend Q: piece 1 from Q - PIECE e to Q, piece 2 from Q along
    e2, turned by the bend in the plate's plane away from the plate.
    Receivers 4 to 12 m from the edge, 8 or more degrees off the faces and
    the shadow and reflection boundaries, N_SIDE with their stationary point
    FROM_BEND before the bend on piece 1, then N_SIDE FROM_BEND past it on
    piece 2. `turn` "out of plane": piece 2 turned about the plate's
    inward direction instead, its face tilted with it (g["normals"], per
    piece); `from_bend`: the distances of the stationary points from the
    bend, N_SIDE receivers for each on each piece."""
    return chain_geometry(distance, (PIECE, PIECE), [(bend_deg, turn)], rng, from_bend)


def chain_geometry(distance, lengths, bends, rng, from_bend=(FROM_BEND,)):
    """As bent_geometry, the edge a chain of straight pieces of `lengths`,
    the first ending at Q, each turned from the last by a bend (degrees,
    "in plane" or "out of plane"; a negative bend turns the other way), or
    folded ("about the edge": the edge goes on straight, its face turned).
    Receivers round every bend, for each distance of `from_bend` that is
    shorter than the piece, N_SIDE on the piece before it, then N_SIDE on
    the one after (g["owner"]: the piece holding their stationary point,
    g["from_bend"]: its distance from the bend, g["along"]: from the
    chain's start)."""
    g = wedge_geometry(distance, 2.0, rng)
    d, n0 = g["e"], g["n0"]
    start = g["Q"] - lengths[0] * d
    g["pieces"], g["normals"], g["lengths"] = [], [], list(lengths)
    for k, length in enumerate(lengths):
        if k:
            b, turn = math.radians(bends[k - 1][0]), bends[k - 1][1]
            if turn == "in plane":
                d = math.cos(b) * d - math.sin(b) * np.cross(n0, d)
            elif turn == "about the edge":
                n0 = math.cos(b) * n0 + math.sin(b) * np.cross(d, n0)
            else:
                d, n0 = math.cos(b) * d + math.sin(b) * n0, math.cos(b) * n0 - math.sin(b) * d
        g["pieces"].append((start, d))
        g["normals"].append(n0)
        start = start + length * d
    rxs, owner, near, along = [], [], [], []
    for j in range(1, len(lengths)):
        for at in from_bend:
            for k in (j - 1, j):
                if at >= lengths[k]:
                    continue
                d, n_k = g["pieces"][k][1], g["normals"][k]
                P = g["pieces"][j][0] + (-at if k < j else at) * d
                x_k = np.cross(n_k, d)
                cos_b = _unit(P - g["S"]) @ d
                sin_b = math.sqrt(1.0 - cos_b ** 2)
                w_in = _unit(g["S"] - P - ((g["S"] - P) @ d) * d)
                phi_i = math.degrees(math.atan2(w_in @ n_k, w_in @ x_k)) % 360.0
                bounds = (phi_i + 180, 180 - phi_i, 540 - phi_i)
                allowed = [p for p in np.linspace(8, 352, 400) if min(abs(p - q) for q in bounds) > 8]
                for p in np.radians([allowed[i] for i in np.linspace(0, len(allowed) - 1, N_SIDE).astype(int)]):
                    r = rng.uniform(4.0, 12.0)
                    rxs.append(P + r * (sin_b * (math.cos(p) * x_k + math.sin(p) * n_k) + cos_b * d))
                    owner.append(k)
                    near.append(at)
                    along.append(sum(lengths[:j]) + (-at if k < j else at))
    g["rxs"], g["owner"], g["from_bend"], g["along"] = rxs, np.array(owner), np.array(near), np.array(along)
    return g


def bent_mesh(g):
    """The plate: a strip of two triangles per segment along each piece,
    reaching WIDTH into the plate, and the triangle that closes the gap
    between the strips at the bend."""
    verts, faces = [], []
    for (start, d), n0 in zip(g["pieces"], g["normals"]):
        ts = np.linspace(0.0, PIECE, int(round(PIECE / STEP)) + 1)
        edge = start + np.outer(ts, d)
        k, base = len(ts), len(verts)
        verts += list(edge) + list(edge + WIDTH * np.cross(n0, d))
        faces += [(base + i, base + i + 1, base + k + i + 1) for i in range(k - 1)]
        faces += [(base + i, base + k + i + 1, base + k + i) for i in range(k - 1)]
    k = int(round(PIECE / STEP)) + 1
    faces.append((k - 1, 2 * k - 1, 3 * k))
    return np.array(verts), faces


def chain_fans(g):
    """The plate of a chain: each piece a fan of one triangle per segment
    from a corner WIDTH into the plate off the piece's middle, and at each
    bend the triangle between two pieces' corners; the pieces share their
    vertex at the bend."""
    verts, faces, apex, edge = [], [], [], []
    for (start, d), n0, length in zip(g["pieces"], g["normals"], g["lengths"]):
        m = int(round(length / STEP))
        ids = edge[-1:] + list(range(len(verts), len(verts) + m + 1 - len(edge[-1:])))
        verts += list(start + np.outer(np.arange(len(edge[-1:]), m + 1) * STEP, d))
        apex.append(len(verts))
        verts.append(start + 0.5 * length * d + WIDTH * np.cross(n0, d))
        faces += [(ids[i], ids[i + 1], apex[-1]) for i in range(m)]
        if len(apex) > 1:
            faces.append((ids[0], apex[-1], apex[-2]))
        edge = ids
    return np.array(verts), faces


def mesh_rows(C, L, trace, mesh, g):
    """The scene of a mesh and its edge records on each piece (rows, and the
    piece of each), along the piece's direction, face 0 the plate's side (a
    boundary edge's one triangle for both faces)."""
    verts, faces = mesh
    s = C.Scene("drjit", trace)
    f = np.asarray(faces, np.int32)
    s.add_mesh(C.Mesh(vec3(L, verts), L.Array3i(*(L.Int(f[:, i]) for i in range(3)))), False)
    s.build()
    info, topo = s.edge_info(), s.edge_topology()
    start, vec, end, m0 = (np.stack([np.array(v[i], np.float64) for i in range(3)], 1)
                           for v in (info.start, info.edge, info.end, info.normal0))
    f0, f1 = np.array(topo.face0_global), np.array(topo.face1_global)
    rows, piece = [], []
    lengths = g["lengths"]
    for k, ((a, d), length) in enumerate(zip(g["pieces"], lengths)):
        def along(p):
            r = p - a
            return r @ d, np.linalg.norm(r - np.outer(r @ d, d), axis=1)
        (ts, os_), (te, oe) = along(start), along(end)
        # The float32 vertices lie off the piece by their rounding there;
        # a segment is the piece's where its middle lies along it.
        tol = 0.01 + 4.0 * float(np.spacing(np.float32(np.abs(a).max())))
        tm = 0.5 * (ts + te)
        for i in np.flatnonzero((os_ < tol) & (oe < tol) & (tm > 0.0) & (tm < length)):
            assert f1[i] < 0   # the plate's boundary
            fwd = vec[i] @ d > 0
            n = m0[i] if m0[i] @ g["n0"] > 0 else -m0[i]
            rows.append(dict(edge=int(i), pos=tuple(start[i] if fwd else end[i]),
                             dir=tuple(vec[i] if fwd else -vec[i]), t=(0.0, float(np.linalg.norm(vec[i]))),
                             n0=tuple(n), n1=tuple(-n), prim0=int(f0[i]), prim1=int(f0[i])))
            piece.append(k)
    assert len(rows) == sum(int(round(length / STEP)) for length in lengths)
    return s, rows, np.array(piece), len(f)


def exported(C, L, built, s, rows, g, count):
    """The coherent sum of the exported paths of the state rows per receiver."""
    st = [dict(r, alpha=2 * math.pi, src=tuple(g["S"]), power=1.0) for r in rows]
    r = s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, g["rxs"]), states(C, L, st), face_material(C, L, count, False),
                          options(C, k=K, wavelength=2 * math.pi / K, max_paths=len(st)))
    got = paths(r)
    fields = got[:, 7:13:2] + 1j * got[:, 8:13:2]
    return np.array([fields[got[:, 1] == i].sum(axis=0) for i in range(len(g["rxs"]))])


def accumulated(C, L, built, s, rows, g, count):
    """The coherent accumulation with the stationary search on scene `s`,
    one cell per receiver, over the states that the builder makes of the
    rows on `built` (the OptiX backend, as in the other tests)."""
    edges = tb.edge_record(C, L, [dict(r, nn=r["n1"], wedge=2.0, min=r["t"][0], max=r["t"][1], f0=r["prim0"],
                                       f1=r["prim1"]) for r in rows])
    edges.edge_index = L.Int(list(range(len(rows))))
    o = coh.options(C, k=K, pol=(1.0, 0.0, 0.0), omega=OMEGA)
    st = built.build_dfr_coherent_tx_states(edges, vec3(L, [tuple(g["S"])]), face_material(C, L, count, False), o)
    return np.array([coh.field(s.accum_dfr_coherent_direct(st, coh.cell_grid(C, R, 1e-6 * max(1e3, np.abs(R).max())),
                                                           0, o))[0] for R in g["rxs"]])


ROUTES = {"paths": exported, "coherent": accumulated}


def wedge_field(a, b, g, R, n0=None):
    """The double-precision field of the half plane whose edge runs from a to
    b (its face's normal n0, by default the plate's)."""
    n0 = g["n0"] if n0 is None else n0
    return kp_reference.edge_diffraction(a, b - a, np.linalg.norm(b - a), n0, -n0, 2 * math.pi, f32(g["S"]),
                                         f32(R), K).field


def either_sense(rows):
    """Every other record reversed: the same wedge seen from its other end
    (direction negated, parameters from -length to 0, faces swapped)."""
    return [dict(r, dir=tuple(-np.asarray(r["dir"])), t=(-r["t"][1], 0.0), n0=r["n1"], n1=r["n0"], prim0=r["prim1"],
                 prim1=r["prim0"]) if i % 2 else r for i, r in enumerate(rows)]


def one_call_and_pieces(C, dr_jit, trace, g, route, mesh, mixed=False):
    """The fields of the bent edge's segments in one call on `route`, and
    of its pieces in a call each; `mixed`: every other record reversed."""
    s, rows, piece, count = mesh_rows(C, dr_jit, trace, mesh, g)
    if mixed:
        rows = either_sense(rows)
    built = s if trace == "optix" else mesh_rows(C, dr_jit, "optix", mesh, g)[0]
    run = lambda rs: ROUTES[route](C, dr_jit, built, s, rs, g, count)  # noqa: E731
    return run(rows), sum(run([r for r, k in zip(rows, piece) if k == p]) for p in range(len(g["pieces"])))


def run_directions(C, L, g, mesh):
    """Per piece of the bent edge, the directions (up to their sense) that
    the builder's states on it hold: the lines of the runs it is cut into."""
    s, rows, piece, count = mesh_rows(C, L, "optix", mesh, g)
    edges = tb.edge_record(C, L, [dict(r, nn=r["n1"], wedge=2.0, min=0.0, max=r["t"][1], f0=r["prim0"],
                                       f1=r["prim1"]) for r in rows])
    edges.edge_index = L.Int(list(range(len(rows))))
    o = coh.options(C, k=K, pol=(1.0, 0.0, 0.0), omega=OMEGA)
    st = s.build_dfr_coherent_tx_states(edges, vec3(L, [tuple(g["S"])]), face_material(C, L, count, False), o)
    d, k = np3(st.edge_dir)[:st.count], piece[np.array(st.edge_index)[:st.count]]
    return [{tuple(np.abs(x)) for x in d[k == p]} for p in range(len(g["pieces"]))]


def one_call_equals_pieces(C, dr_jit, trace, g, route):
    """The bent edge's segments in one call on `route` against the two
    pieces in a call each; returns the one call's fields."""
    one, apart = one_call_and_pieces(C, dr_jit, trace, g, route, bent_mesh(g))
    assert_one_call_equals_pieces(one, apart)
    return one


def assert_one_call_equals_pieces(one, apart):
    """Every receiver's field from one call within 0.1 dB and 1% of the sum
    of the pieces' calls."""
    for i, (a, b) in enumerate(zip(one, apart)):
        assert np.linalg.norm(b) > 0
        assert abs(20 * math.log10(np.linalg.norm(a) / np.linalg.norm(b))) <= 0.1, i
        assert np.linalg.norm(a - b) <= 1e-2 * np.linalg.norm(b), i


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("bend", [0.01, 0.1, 1.0])
@pytest.mark.parametrize("distance", [1e3, 1e4], ids=["1 km", "10 km"])
def test_bent_edge_in_one_call_equals_its_pieces_apart(C, dr_jit, trace, distance, bend, route):
    """All segments in one call within 0.1 dB (and 1% in field) of the two
    pieces in a call each, at every receiver; every receiver within 1% of
    the wedge field of the piece holding its stationary point."""
    g = bent_geometry(distance, bend, np.random.default_rng(23))
    one = one_call_equals_pieces(C, dr_jit, trace, g, route)
    for R, E, k in zip(g["rxs"], one, g["owner"]):
        start, d = g["pieces"][k]
        want = wedge_field(f32(start), f32(start + PIECE * d), g, R)
        assert np.linalg.norm(E - want) <= 1e-2 * np.linalg.norm(want), (k, np.linalg.norm(E - want) / np.linalg.norm(want))



NEAR_BEND = (FROM_BEND, 0.43, 0.2, 0.1)   # stationary points this far from the bend, on each piece


FAR_BENDS = {"10 km, 0.1 degree": (1e4, 0.1), "10 km, 1 degree": (1e4, 1.0), "10 km, 3 degrees": (1e4, 3.0),
             "100 km, 1 degree": (1e5, 1.0), "100 km, 3 degrees": (1e5, 3.0)}


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("turn", ["in plane", "out of plane"])
@pytest.mark.parametrize("far", list(FAR_BENDS))
def test_bent_edge_far_out_is_cut_at_its_bend(C, dr_jit, trace, far, turn, route):
    """The bent half plane 10 and 100 km out, where a 0.25 m segment's own
    rounding tilts it by up to 1.5 degrees and a run grown past the bend
    hides a member or two of the other piece (or metres of it, for a tenth
    of a degree 10 km out); the bend in the plate's plane or out of it, the
    stationary points 4 m, 43, 20 and 10 cm from it. All
    segments in one call within 0.1 dB (and 1% in field) of the two pieces
    in a call each, at every receiver; 10 km out, the receivers 4 m from
    the bend within 1% of the wedge field of the piece holding their
    stationary point."""
    distance, bend = FAR_BENDS[far]
    g = bent_geometry(distance, bend, np.random.default_rng(29), turn, NEAR_BEND)
    one = one_call_equals_pieces(C, dr_jit, trace, g, route)
    if distance > 5e4:
        return   # there each piece alone is off the wedge field by the float32 receivers' phase
    for R, E, k in list(zip(g["rxs"], one, g["owner"]))[:2 * N_SIDE]:
        start, d = g["pieces"][k]
        want = wedge_field(f32(start), f32(start + PIECE * d), g, R, g["normals"][k])
        assert np.linalg.norm(E - want) <= 1e-2 * np.linalg.norm(want), (k, np.linalg.norm(E - want) / np.linalg.norm(want))


# The bent chains of the table: (lengths of the pieces, bends between them,
# distance out, whether the rounding there hides the bends, and optionally
# a shift of the whole scene, metres, that moves the float32 grid under
# its vertices: 1000 km out it decides which members a bend hides). A 20 m edge
# bent in the middle, one segment or 0.5 m from either end, or in 5 m
# pieces zigzagging or turning the same way at each of three bends; an 8 m
# edge turning the same way at three bends in 2 m pieces (as a curve's runs
# would, but by more than a curve whose runs pass as straight can turn), and
# a 5 m edge zigzagging in 1 m pieces (each turn seen, yet a curve turning
# that much would hide in a piece's rounding: only the turns' changing sense
# tells the pieces from a curve's runs).
MIDDLE, SEG_START, SEG_END, HALF_START, HALF_END, FIVES, TWOS, ONES = (
    (PIECE, PIECE), (STEP, 2 * PIECE - STEP), (2 * PIECE - STEP, STEP), (0.5, 2 * PIECE - 0.5),
    (2 * PIECE - 0.5, 0.5), (5.0, 5.0, 5.0, 5.0), (2.0,) * 4, (1.0,) * 5)
IN, OUT_OF = "in plane", "out of plane"
CHAINS = {
    "0.001 degree in the middle, 10 km, hidden": (MIDDLE, [(0.001, IN)], 1e4, True),
    "0.01 degree in the middle, 1 km": (MIDDLE, [(0.01, OUT_OF)], 1e3, False),
    "0.03 degree in the middle, 10 km": (MIDDLE, [(0.03, IN)], 1e4, False),
    "1 degree in the middle, 100 km": (MIDDLE, [(1.0, IN)], 1e5, False),
    "0.5 degree in the middle, 100 km": (MIDDLE, [(0.5, OUT_OF)], 1e5, False),
    "0.1 degree a segment from the start, 10 km, hidden": (SEG_START, [(0.1, IN)], 1e4, True),
    "0.1 degree a segment from the end, 1 km": (SEG_END, [(0.1, OUT_OF)], 1e3, False),
    "5 degrees a segment from the start, 100 km": (SEG_START, [(5.0, IN)], 1e5, False),
    "10 degrees a segment from the end, 100 km": (SEG_END, [(10.0, OUT_OF)], 1e5, False),
    "1 degree 0.5 m from the end, 10 km": (HALF_END, [(1.0, OUT_OF)], 1e4, False),
    "0.001 degree 0.5 m from the start, 1 km, hidden": (HALF_START, [(0.001, IN)], 1e3, True),
    "0.05 degree 0.5 m from the end, 10 km, hidden": (HALF_END, [(0.05, OUT_OF)], 1e4, True),
    "10 degrees 0.5 m from the start, 100 km": (HALF_START, [(10.0, IN)], 1e5, False),
    "0.5 degree 0.5 m from the end, 100 km, hidden": (HALF_END, [(0.5, IN)], 1e5, True),
    "zigzag of 0.1 degree, 10 km": (FIVES, [(0.1, IN), (-0.1, IN), (0.1, IN)], 1e4, False),
    "three bends of 0.1 degree the same way, 10 km": (FIVES, [(0.1, OUT_OF)] * 3, 1e4, False),
    "zigzag of 1 degree, 100 km": (FIVES, [(1.0, OUT_OF), (-1.0, OUT_OF), (1.0, OUT_OF)], 1e5, False),
    "three bends of 1 degree the same way, 100 km": (FIVES, [(1.0, IN)] * 3, 1e5, False),
    "three bends of 1 degree the same way in 2 m pieces, 10 km": (TWOS, [(1.0, IN)] * 3, 1e4, False),
    "zigzag of 0.5 degree in 1 m pieces, 10 km": (ONES, [(0.5, IN), (-0.5, IN)] * 2, 1e4, False),
    "3 degrees in the middle, 1000 km": (MIDDLE, [(3.0, IN)], 1e6, False,
                                           (-33.27472509453813, 31.305074772877916, -28.25671707857582)),
}
FROM_BENDS = (0.05, 0.1, 0.2, 0.43, 1.0, FROM_BEND)   # the stationary points' distances from each bend


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("chain", list(CHAINS))
def test_bent_chain_in_one_call_equals_its_pieces_apart(C, dr_jit, trace, chain, route):
    """A half plane whose edge bends by 0.001 to 10 degrees, in the plate's
    plane or out of it, in the middle, a segment or 0.5 m from either end,
    or zigzags or turns the same way at three bends 5 m apart (or turns 1
    degree the same way at three bends 2 m apart, or zigzags by 0.5 degree
    at four bends 1 m apart), 1, 10 and
    100 km out, or by 3 degrees in the middle 1000 km out; each piece a fan of 0.25 m segments, their own float32
    vertices, the stationary points 5 cm to 4 m from each bend on either
    side. All segments in one call within 0.1 dB of the pieces in a call
    each (1 dB 100 km out and farther), at every receiver. Where the rounding there
    hides the bend (a bend the float32 vertices do not show), the chain is
    one straight edge, and each receiver whose stationary point lies 0.3 m
    or more from the chain's ends is within 0.1 dB (1 dB 100 km out) of the
    double-precision wedge field of the piece holding it: a lone short
    piece on its own float32 line is off the wedge field by decibels. The
    builder's states on each piece hold one line, its own where the bend is
    seen (0.03 degree 10 km out: twice the rounding), the chain's where it is
    hidden."""
    lengths, bends, distance, hidden, *shift = CHAINS[chain]
    g = chain_geometry(distance, lengths, bends, np.random.default_rng(71), FROM_BENDS)
    for v in shift:
        g["S"], g["rxs"] = g["S"] + v, [R + v for R in g["rxs"]]
        g["pieces"] = [(a + v, d) for a, d in g["pieces"]]
    one, apart = one_call_and_pieces(C, dr_jit, trace, g, route, chain_fans(g))
    db = 1.0 if distance > 5e4 else 0.1
    if route == "paths":
        lines = run_directions(C, dr_jit, g, chain_fans(g))
        assert [len(x) for x in lines] == [1] * len(lengths)
        assert all((a == b) == hidden for a, b in zip(lines, lines[1:]))
    for i, (R, E, k, at, s) in enumerate(zip(g["rxs"], one, g["owner"], g["from_bend"], g["along"])):
        a, d = g["pieces"][k]
        if not hidden:
            assert abs(20 * math.log10(np.linalg.norm(E) / np.linalg.norm(apart[i]))) <= db, (i, k, at)
            continue
        if min(s, sum(lengths) - s) < 0.3:
            continue
        want = wedge_field(a, a + lengths[k] * d, g, R, g["normals"][k])
        assert abs(20 * math.log10(np.linalg.norm(E) / np.linalg.norm(want))) <= db, (i, k, at)


# Shifts of the whole scene that move the float32 grid under the vertices
# of the chain bent by 3 degrees 1000 km out: which members the rounding
# hides the bend in, and so where a cut from the rounded ends puts it.
GRID_SHIFTS = {"as in the table": CHAINS["3 degrees in the middle, 1000 km"][4],
               "shifted once": (24.635, 1.226, -17.136), "shifted twice": (-38.519, 16.6, -39.904)}


@pytest.mark.parametrize("shift", list(GRID_SHIFTS))
def test_bent_chain_of_records_in_either_sense(C, dr_jit, trace, shift):
    """The chain bent by 3 degrees in the middle 1000 km out, every other
    record handed to the builder reversed (the same wedge seen from its
    other end, so that the builder's states on one line hold its direction
    in either sense): the coherent accumulation, joining those states
    again, keeps the builder's lines instead of cutting them again from
    their rounded ends. All segments in one call within 1 dB of the pieces
    in a call each, at every receiver, as with the records in one sense."""
    lengths, bends, distance, _ = CHAINS["3 degrees in the middle, 1000 km"][:4]
    g = chain_geometry(distance, lengths, bends, np.random.default_rng(71), FROM_BENDS)
    v = np.asarray(GRID_SHIFTS[shift])
    g["S"], g["rxs"] = g["S"] + v, [R + v for R in g["rxs"]]
    g["pieces"] = [(a + v, d) for a, d in g["pieces"]]
    one, apart = one_call_and_pieces(C, dr_jit, trace, g, "coherent", chain_fans(g), mixed=True)
    worst = max(abs(20 * math.log10(np.linalg.norm(E) / np.linalg.norm(A))) for E, A in zip(one, apart))
    assert worst <= 1.0, worst


# ---------------------------------------------------------------- states given directly
# Segments handed over as states, each between its own float32 ends, in a
# plane tilted out of the axes, faceless, in a scene holding one far triangle.
PLANE_N = _unit((0.31, -0.42, 0.85))
PLANE_U = _unit(np.cross(PLANE_N, (1.0, 0.0, 0.0)))
PLANE_V = np.cross(PLANE_N, PLANE_U)


def polyline_rows(points, first_edge=0, normal=None):
    """One state per segment of the polyline (float32 vertices), a plate
    edge whose face 0 lies to the left of the walk in the plane (normal
    `normal`, PLANE_N for None)."""
    normal = PLANE_N if normal is None else normal
    p = f32(points)
    rows = []
    for i, (a, b) in enumerate(zip(p[:-1], p[1:])):
        d = b - a
        rows.append(dict(edge=first_edge + i, pos=tuple(a), dir=tuple(_unit(d)), t=(0.0, float(np.linalg.norm(d))),
                         n0=tuple(normal), n1=tuple(-normal), prim0=-1, prim1=-1))
    return rows


def export_paths(C, L, trace, rows, src, rxs):
    """The exported paths (rows as test_dfr_paths.paths gives them)."""
    s = build_scene(C, L, [FAR], trace)
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = L.Bool([False])
    st = [dict(r, alpha=2 * math.pi, src=tuple(src), power=1.0) for r in rows]
    return paths(s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, rxs), states(C, L, st), m,
                                   options(C, k=K, wavelength=2 * math.pi / K, max_paths=len(st))))


def field_of(got, edges, n_rx):
    """Per receiver, the sum of the fields of the paths through `edges`."""
    keep = np.isin(got[:, 2], list(edges))
    f = got[keep][:, 7:13:2] + 1j * got[keep][:, 8:13:2]
    return np.array([f[got[keep][:, 1] == i].sum(axis=0) for i in range(n_rx)])


RING_OUT = 1e4 * _unit((0.6, 0.5, -0.62))


def test_closed_ring_diffracts_on_each_side_as_that_side_alone(C, dr_jit, trace):
    """A 360-gon of 2 m sides 10 km out (bends of 1 degree), each side in 8
    segments: every link of the ring continues its neighbour, so it closes
    on itself. Receivers whose stationary points lie on one side, 0.4 to
    1.6 m from its ends, the side the first state lies within: the
    paths through that side's segments equal those of the side alone, and
    the side's field is the wedge field of its float32 ends."""
    sides, step = 360, 2.0
    R = step / (2 * math.sin(math.pi / sides))
    corners = [RING_OUT + R * (math.cos(a) * PLANE_U + math.sin(a) * PLANE_V)
               for a in np.linspace(0, 2 * math.pi, sides + 1)[:-1]]
    pts = [a + f * (b - a) for a, b in zip(corners, corners[1:] + corners[:1]) for f in np.arange(8) / 8.0]
    side = 100   # the side the receivers see: from corner `side` to the next
    # The states listed and numbered from within that side on (3 of its 8
    # segments in, off the middle, whose vertex is its ends' mean), so
    # that a walk round the ring from the first state starts there.
    rows = polyline_rows(pts + pts[:1])
    rows = rows[8 * side + 3:] + rows[:8 * side + 3]
    mine = {i for i, r in enumerate(rows) if 8 * side <= r["edge"] < 8 * side + 8}
    for i, r in enumerate(rows):
        r["edge"] = i
    a, b = f32(corners[side]), f32(corners[side + 1])
    e = _unit(b - a)
    x_f = np.cross(PLANE_N, e)   # face 0, into the ring
    src = RING_OUT + 3000.0 * _unit(0.3 * e - 0.5 * x_f + 0.8 * PLANE_N)
    rng = np.random.default_rng(31)
    rxs = []
    for t, phi in zip(np.linspace(0.4, 1.6, 8), np.radians([20, 75, 120, 160, 205, 250, 300, 340])):
        P = a + t * e
        cos_b = _unit(P - src) @ e
        rxs.append(P + rng.uniform(4, 8) * (math.sqrt(1 - cos_b ** 2) * (math.cos(phi) * x_f + math.sin(phi) * PLANE_N)
                                            + cos_b * e))
    ring = field_of(export_paths(C, dr_jit, trace, rows, src, rxs), mine, len(rxs))
    alone = field_of(export_paths(C, dr_jit, trace, [r for r in rows if r["edge"] in mine], src, rxs), mine, len(rxs))
    for i, (got, want) in enumerate(zip(ring, alone)):
        assert np.linalg.norm(want) > 0
        assert np.linalg.norm(got - want) <= 1e-3 * np.linalg.norm(want), i
    for R_, E in zip(rxs, alone):
        ref = kp_reference.edge_diffraction(a, b - a, np.linalg.norm(b - a), PLANE_N, -PLANE_N, 2 * math.pi,
                                            f32(src), f32(R_), K).field
        assert np.linalg.norm(E - ref) <= 1e-2 * np.linalg.norm(ref)


@pytest.mark.parametrize("turn", [5.0, 1.0], ids=["5 degrees a side", "1 degree a side"])
def test_ring_of_single_segment_sides_far_out_keeps_each_side_apart(C, dr_jit, trace, turn):
    """A closed ring of 0.25 m sides, one segment each, turning 5 or 1
    degree at each vertex, 100 km out: 5 degrees shows at every vertex, and
    each side keeps its own line; 1 degree hides in the rounding of runs a
    metre long, which the cut takes for straight, but the ring turns the
    sides of such a run off its line by more than their own rounding tilts
    them, and all but a few keep their own lines there too. Receivers whose
    stationary points lie on one side, 6 to 19 cm along it: the paths
    through that side's state diffract within four float32 steps of the
    side; where it keeps its own line, they equal those of the side alone.
    (Joined, the side steps only where its run does: 6 cm from its end the
    side alone, on its own float32 line, gives up to 2.4 dB less.)"""
    sides, step = int(round(360 / turn)), 0.25
    R = step / (2 * math.sin(math.pi / sides))
    centre = 1e5 * _unit((0.6, 0.5, -0.62))
    corners = [centre + R * (math.cos(a) * PLANE_U + math.sin(a) * PLANE_V)
               for a in np.linspace(0, 2 * math.pi, sides + 1)[:-1]]
    rows = polyline_rows(corners + corners[:1])
    side = sides // 3
    a, b = f32(corners[side]), f32(corners[side + 1])
    e = _unit(b - a)
    x_f = np.cross(PLANE_N, e)
    src = centre + 3000.0 * _unit(0.3 * e - 0.5 * x_f + 0.8 * PLANE_N)
    rng = np.random.default_rng(37)
    rxs = []
    for t, phi in zip(np.linspace(0.06, 0.19, 6), np.radians([20, 75, 140, 205, 270, 330])):
        P = a + t * e
        cos_b = _unit(P - src) @ e
        rxs.append(P + rng.uniform(4, 8) * (math.sqrt(1 - cos_b ** 2) * (math.cos(phi) * x_f + math.sin(phi) * PLANE_N)
                                            + cos_b * e))
    paths_ = export_paths(C, dr_jit, trace, rows, src, rxs)
    ring = field_of(paths_, {side}, len(rxs))
    alone = field_of(export_paths(C, dr_jit, trace, [rows[side]], src, rxs), {side}, len(rxs))
    for i, (got, want) in enumerate(zip(ring, alone)):
        assert np.linalg.norm(want) > 0 and np.linalg.norm(got) > 0
        assert turn < 5.0 or np.linalg.norm(got - want) <= 1e-3 * np.linalg.norm(want), i
    steps = 4 * np.spacing(np.float32(np.abs(centre).max()))
    for p in paths_[paths_[:, 2] == side]:
        assert _distance_to_segment(p[4:7], corners[side], corners[side + 1]) <= steps


ARC = {"0.05 degrees a segment, 1 km out": (0.05, 1e3), "0.05 degrees a segment, 10 km out": (0.05, 1e4),
       "0.5 degrees a segment, 10 km out": (0.5, 1e4)}


def arc_receivers(pts, segments, src, normal=None):
    """Eleven receivers round the given segments of a polyline in the arcs'
    plane (normal `normal`, PLANE_N for None), 4 to 8 m off, their
    stationary points 5 to 20 cm into the segment and spread 20 to 340
    degrees about it."""
    normal = PLANE_N if normal is None else normal
    rng = np.random.default_rng(41)
    rxs = []
    for k, phi in zip(segments, np.radians(np.linspace(20, 340, 11))):
        a, b = f32(pts[k]), f32(pts[k + 1])
        e = _unit(b - a)
        P = a + rng.uniform(0.05, 0.2) * e
        cos_b = _unit(P - src) @ e
        x_f = np.cross(normal, e)
        rxs.append(P + rng.uniform(4, 8) * (math.sqrt(1 - cos_b ** 2) * (math.cos(phi) * x_f + math.sin(phi) * normal)
                                            + cos_b * e))
    return rxs


@pytest.mark.parametrize("arc", list(ARC))
def test_gentle_arc_far_out_is_cut_into_runs_within_its_rounding(C, dr_jit, trace, arc):
    """A 20 m arc of 0.25 m segments, each turned from the last by 0.05 or
    0.5 degree, 1 or 10 km out: no two neighbours are told apart from the
    rounding, and runs of half a metre to a few metres pass as straight, but
    the arc turns the members of such runs off their lines by more than
    their own rounding tilts them, and all but a few runs of up to a metre
    (0.05 degree 10 km out) are left to their members; never one line.
    Receivers whose stationary points lie along the arc:
    every path diffracts within four float32 steps of its own segment (the
    double-precision arc's; the whole arc's chord misses its middle by
    0.17 to 1.7 m), and the paths of all segments in one call are within
    1 dB of those of the even and the odd segments in a call each (no two
    of them share an end: each on its own float32 line)."""
    turn, out = ARC[arc]
    n, step = 80, 0.25
    centre = out * _unit((-0.45, 0.8, 0.4))
    d, pts = PLANE_U, [centre]
    for _ in range(n):
        pts.append(pts[-1] + step * d)
        d = math.cos(math.radians(turn)) * d + math.sin(math.radians(turn)) * np.cross(PLANE_N, d)
    rows = polyline_rows(pts)
    src = centre + 3000.0 * _unit(0.3 * PLANE_U - 0.5 * PLANE_V + 0.8 * PLANE_N)
    rxs = arc_receivers(pts, range(5, n - 5, 7), src)
    every = set(range(n))
    paths_ = export_paths(C, dr_jit, trace, rows, src, rxs)
    one = field_of(paths_, every, len(rxs))
    apart = sum(field_of(export_paths(C, dr_jit, trace, rows[p::2], src, rxs), every, len(rxs)) for p in (0, 1))
    for i, (got, want) in enumerate(zip(one, apart)):
        assert np.linalg.norm(want) > 0
        assert abs(20 * math.log10(np.linalg.norm(got) / np.linalg.norm(want))) <= 1.0, i
    steps = 4 * np.spacing(np.float32(np.abs(centre).max()))
    assert len(paths_) >= len(rxs)
    for p in paths_:
        k = int(p[2])
        assert _distance_to_segment(p[4:7], pts[k], pts[k + 1]) <= steps, (k, _distance_to_segment(p[4:7], pts[k], pts[k + 1]))


# Arcs of 0.25 m segments, chords of a circle, with a row of short pieces
# after every third (their float32 vertices on the circle too; a piece
# whose ends round to one point is no edge): (radius, distance out, pieces
# in a row, their length, and the worst receiver of one call against the
# 0.25 m segments each alone, dB, as measured: (at least, at most); and the
# placement, None where the tests place it). 10 km out, the arc's largest
# coordinate 7.8 km, a 1 mm piece is just longer than twice the rounding of
# its ends (0.93 mm) and keeps a direction of its own, known to about a
# radian; a 0.1 mm one is too short for one and is carried by its run.
# How far such a row pulls its run off the arc depends on where the arc
# lies: the last three rows are where the sweep of docs/accuracy.md (arcs
# of radius 10 to 500 m at 198 placements 1 and 10 km out) met its largest
# misfits, 10 km out (with 1 mm and with 0.1 mm pieces) and 1 km out.
ARC_ROWS = {
    "radius 30 m, 10 km, no rows": (30.0, 1e4, 0, 0.0, (0.0, 0.01)),
    "radius 30 m, 10 km, ten 1 mm pieces after every third": (30.0, 1e4, 10, 1e-3, (2.3, 2.55)),
    "radius 100 m, 10 km, ten 1 mm pieces after every third": (100.0, 1e4, 10, 1e-3, (1.15, 1.4)),
    "radius 30 m, 10 km, ten 0.1 mm pieces after every third": (30.0, 1e4, 10, 1e-4, (0.0, 0.03)),
    "radius 30 m, 1 km, ten 1 mm pieces after every third": (30.0, 1e3, 10, 1e-3, (0.2, 0.35)),
    "radius 35 m, 10 km, ten 1 mm pieces after every third, placement 49": (35.0, 1e4, 10, 1e-3, (4.5, 4.8), 49),
    "radius 28.6 m, 10 km, ten 0.1 mm pieces after every third, placement 30": (28.6, 1e4, 10, 1e-4, (3.7, 4.0), 30),
    "radius 200 m, 1 km, four 4 mm pieces after every third, placement 62": (200.0, 1e3, 4, 4e-3, (0.5, 0.7), 62),
}


def arc_placement(seed):
    """A placement of the arcs drawn from rng `seed`: the plane's normal, a
    direction in it (the circle's U), its V, and the direction out along
    which the arc starts."""
    rng = np.random.default_rng(seed)
    n = _unit(rng.normal(size=3))
    u = _unit(np.cross(n, rng.normal(size=3)))
    return n, u, np.cross(n, u), _unit(rng.normal(size=3))


def arc_with_rows(radius, out, count, length, n=80, place=None):
    """Vertices of n 0.25 m chords of a circle of `radius` in the plane
    (PLANE_U, PLANE_V), starting `out` along a diagonal, with `count`
    chords of `length` after every third; and per chord whether it is one
    of the 0.25 m ones. `place` (normal, U, V, direction out) puts the
    circle in another plane and starts it along another direction."""
    _, plane_u, plane_v, outward = place or (PLANE_N, PLANE_U, PLANE_V, _unit((-0.45, 0.8, 0.4)))
    start = out * outward
    centre = start - radius * plane_v
    pts, long_, s = [start], [], 0.0
    while sum(long_) < n:
        for step in [0.25] * 3 + [length] * count:
            if sum(long_) == n:
                break
            s += step
            p = centre + radius * (math.sin(s / radius) * plane_u + math.cos(s / radius) * plane_v)
            if np.array_equal(f32(p), f32(pts[-1])):
                continue
            pts.append(p)
            long_.append(step > 0.1)
    return pts, np.array(long_)


def polyline_accumulated(C, L, trace, rows, src, rxs):
    """The coherent accumulation with the stationary search, one cell per
    receiver, over the states that the builder (on the OptiX backend) makes
    of the rows in a scene holding only a far triangle."""
    built = build_scene(C, L, [FAR], "optix")
    s = built if trace == "optix" else build_scene(C, L, [FAR], trace)
    edges = tb.edge_record(C, L, [dict(r, nn=r["n1"], wedge=2.0, min=0.0, max=r["t"][1]) for r in rows])
    edges.edge_index = L.Int([r["edge"] for r in rows])
    o = coh.options(C, k=K, pol=(1.0, 0.0, 0.0))
    st = built.build_dfr_coherent_tx_states(edges, vec3(L, [tuple(src)]), tb.material(C, L, [1], [0], [1], [1], [False]),
                                            o)
    return np.array([coh.field(s.accum_dfr_coherent_direct(st, coh.cell_grid(C, R, 1e-6 * max(1e3, np.abs(R).max())),
                                                           0, o))[0] for R in rxs])


POLYLINE_ROUTES = {"paths": lambda C, L, trace, rows, src, rxs: field_of(export_paths(C, L, trace, rows, src, rxs),
                                                                         {r["edge"] for r in rows}, len(rxs)),
                   "coherent": polyline_accumulated}


@pytest.mark.parametrize("route", list(POLYLINE_ROUTES))
@pytest.mark.parametrize("case", list(ARC_ROWS))
def test_rows_of_short_pieces_straighten_a_gentle_arc_far_out(C, dr_jit, trace, case, route):
    """An arc of 0.25 m segments (radius 30 or 100 m, 0.48 or 0.14 degree
    a segment) 1 and 10 km out, a row of ten 1 mm or 0.1 mm pieces after
    every third segment. Without the rows one call gives what the segments
    give each alone, and so it does with the 0.1 mm rows, which their runs
    carry: a run and the stretches either side of it are weighed in
    segments, not in the pieces it carries, and the arc's runs are left to
    their members. The 1 mm pieces keep a direction of their own and count
    as members: the runs that hold a row are not left to their members as
    the arc's other runs are, and stand on lines through their two or
    three segments' ends, off the segments each alone by the case's figure
    at the worst receiver (stationary points 5 to 20 cm into every seventh
    segment), on the path export and the coherent accumulation of the
    builder's states alike. Elsewhere a row pulls its run farther off: at
    the placements where the sweep met its largest misfits, 4.7 dB 10 km
    out (ten 1 mm pieces, radius 35 m), 3.9 dB with ten 0.1 mm pieces,
    carried, where a run is cut beside the row (radius 28.6 m; none
    without the rows), 0.6 dB 1 km out (four 4 mm pieces, radius 200 m)."""
    radius, out, count, length, (least, most), *seed = ARC_ROWS[case]
    place = arc_placement(seed[0]) if seed else (PLANE_N, PLANE_U, PLANE_V, None)
    normal, plane_u, plane_v, _ = place
    pts, long_ = arc_with_rows(radius, out, count, length, place=place if seed else None)
    rows = polyline_rows(pts, normal=normal)
    src = pts[0] + 3000.0 * _unit(0.3 * plane_u - 0.5 * plane_v + 0.8 * normal)
    rxs = arc_receivers(pts, np.flatnonzero(long_)[5:-5:7], src, normal)
    run = lambda rs: POLYLINE_ROUTES[route](C, dr_jit, trace, rs, src, rxs)  # noqa: E731
    segments = [r for r, k in zip(rows, long_) if k]
    one, apart = run(rows), run(segments[0::2]) + run(segments[1::2])
    assert np.linalg.norm(apart, axis=1).all()
    worst = np.abs(20 * np.log10(np.linalg.norm(one, axis=1) / np.linalg.norm(apart, axis=1))).max()
    assert least <= worst <= most, worst


def _distance_to_segment(p, a, b):
    d = b - a
    t = np.clip((p - a) @ d / (d @ d), 0.0, 1.0)
    return np.linalg.norm(p - (a + t * d))


def test_edge_curved_overall_keeps_every_state_on_its_own_segment(C, dr_jit, trace):
    """A quarter circle of radius 5 m in 157 pieces of 5 cm, 1.3 km out: its
    neighbours continue each other within the rounding, but the whole is no
    straight edge. Every exported path diffracts within 2 mm of its own
    segment (on one line through the arc's ends, up to 1.46 m off), and so
    do the builder's states."""
    centre = 1.3e3 * _unit((0.55, -0.7, 0.45))
    a = np.linspace(0.0, math.pi / 2, 158)
    pts = [centre + 5.0 * (math.cos(t) * PLANE_U + math.sin(t) * PLANE_V) for t in a]
    rows = polyline_rows(pts)
    src = centre + 2000.0 * _unit(0.2 * PLANE_U + 0.3 * PLANE_V + PLANE_N)
    rxs = [centre + 6.0 * (math.cos(t) * PLANE_U + math.sin(t) * PLANE_V) + z * PLANE_N
           for t in np.linspace(0.1, 1.4, 12) for z in (-3.0, 2.0)]
    got = export_paths(C, dr_jit, trace, rows, src, rxs)
    assert len(got) >= 20
    ends = {r["edge"]: (np.array(r["pos"]), np.array(r["pos"]) + r["t"][1] * np.array(r["dir"])) for r in rows}
    worst = max(_distance_to_segment(p[4:7], *ends[int(p[2])]) for p in got)
    assert worst <= 2e-3, worst
    # The builder (on the OptiX backend) hands over the states it keeps:
    # each on its own segment.
    s = tb.make_scene(C, dr_jit, [tb.FAR], trace="optix")
    edges = tb.edge_record(C, dr_jit, [dict(r, nn=r["n1"], wedge=2.0, min=0.0, max=r["t"][1]) for r in rows])
    edges.edge_index = dr_jit.Int(list(range(len(rows))))
    o = coh.options(C, k=K, pol=(1.0, 0.0, 0.0))
    st = s.build_dfr_coherent_tx_states(edges, vec3(dr_jit, [tuple(src)]), tb.material(C, dr_jit, [1], [0], [1], [1],
                                                                                          [False]), o)
    assert st.count > 100
    p, d = np3(st.edge_pos), np3(st.edge_dir)
    lo, hi = np.array(st.edge_line_min)[:st.count], np.array(st.edge_line_max)[:st.count]
    for i, k in enumerate(np.array(st.edge_index)[:st.count]):
        a_, b_ = ends[int(k)]
        for q in (p[i] + lo[i] * d[i], p[i] + hi[i] * d[i]):
            assert min(np.linalg.norm(q - a_), np.linalg.norm(q - b_)) <= 2e-3, (i, q, a_, b_)


# name: (the segment ends that meet at the vertex, the point near which it
# lies). More than 64 ends of segments with a direction of their own in one
# cell of the pass's hash are a pile: none of them joins there.
CROWDED_VERTEX = {"64 ends, 90 km out": (64, 1e5 * _unit((0.35, -0.3, 0.95))),
                  "65 ends, 90 km out": (65, 1e5 * _unit((0.35, -0.3, 0.95))),
                  "64 ends, 100 km out along every axis": (64, (1e5, -88710.0, 90322.0)),
                  "65 ends, 100 km out along every axis": (65, (1e5, -88710.0, 90322.0))}


@pytest.mark.parametrize("case", list(CROWDED_VERTEX))
def test_a_vertex_where_many_segment_ends_meet(C, dr_jit, trace, case):
    """A straight 4 m edge 90 to 130 km out, unevenly split, and 62 or 63
    segments of other edges (1 m spokes) of the same source ending at one
    of its vertices: 64 or 65 ends meet there, all at the vertex's float32
    point, which rounds 3 mm or more off the line of the edge's ends. The
    edge's paths to receivers whose stationary points lie within 2 cm of
    that vertex, and 30 cm from it, are those of the same call without the
    spokes where 64 ends meet (the edge joined through the vertex); where
    65 meet, the vertex is a pile and joins nothing: those of its two
    halves in a call each, each on its own line, which differ from the
    edge's."""
    count, base = CROWDED_VERTEX[case]
    u = PLANE_U
    base = np.asarray(base, float)

    # The vertex: of points along the line, the one whose rounding lies
    # farthest off the line through the rounded ends 2 m either side.
    def off_line(V):
        a, b, v = f32(V - 2.0 * u), f32(V + 2.0 * u), f32(V)
        e = _unit(b - a)
        return np.linalg.norm(v - a - ((v - a) @ e) * e)
    V = max((base + k * 1.37e-3 * u for k in range(2000)), key=off_line)
    assert off_line(V) > 3e-3
    rng = np.random.default_rng(43)
    cuts = np.cumsum(rng.uniform(0.1, 0.5, 30))
    ts = np.r_[-2.0, -cuts[cuts < 1.9][::-1], 0.0, cuts[cuts < 1.9], 2.0]
    rows = polyline_rows([V + t * u for t in ts])
    # The segment ending at the vertex handed over the other way, so that
    # both of the edge's ends there are its float32 point, as the spokes'.
    k = int(np.flatnonzero(ts == 0.0)[0]) - 1
    a = np.array(rows[k]["pos"])
    rows[k] = dict(rows[k], pos=tuple(f32(V)), dir=tuple(_unit(a - f32(V))), n0=tuple(-PLANE_N), n1=tuple(PLANE_N))
    h = _unit(np.cross(PLANE_N, u) + PLANE_N)
    w = np.cross(h, u)
    spokes = []
    for tilt in np.radians([12, 30, 48]):
        for turn in np.radians(np.arange(0.0, 360.0, 12.0) + 7.0 * tilt):
            d = math.cos(tilt) * h + math.sin(tilt) * (math.cos(turn) * u + math.sin(turn) * w)
            if abs(d @ u) <= 0.5 and len(spokes) < count - 2:
                n = _unit(np.cross(d, u))
                spokes.append(dict(edge=100 + len(spokes), pos=tuple(f32(V)), dir=tuple(d), t=(0.0, 1.0), n0=tuple(n),
                                   n1=tuple(-n), prim0=-1, prim1=-1))
    assert len(spokes) == count - 2
    src = V + 3000.0 * _unit(0.3 * u - 0.5 * np.cross(PLANE_N, u) + 0.8 * PLANE_N)
    x_f = np.cross(PLANE_N, u)
    rxs = []
    for z in (-0.02, -0.007, 0.0, 0.007, 0.02, 0.3):
        for phi in np.radians([40, 150, 250]):
            P = V + z * u
            cos_b = _unit(P - src) @ u
            rxs.append(P + rng.uniform(4, 8) * (math.sqrt(1 - cos_b ** 2) * (math.cos(phi) * x_f + math.sin(phi) * PLANE_N)
                                                + cos_b * u))

    def field(states):
        return field_of(export_paths(C, dr_jit, trace, states, src, rxs), range(len(rows)), len(rxs))
    crowded, alone = field(rows + spokes), field(rows)
    halves = field(rows[:k + 1]) + field(rows[k + 1:])
    assert np.linalg.norm(alone, axis=1).all()
    # The two answers differ, so that the call tells which it gave.
    assert (np.linalg.norm(halves - alone, axis=1) > 1e-3 * np.linalg.norm(alone, axis=1)).any()
    want = alone if count <= 64 else halves
    off = [(i, round(20 * math.log10(np.linalg.norm(got) / np.linalg.norm(ref)), 3))
           for i, (got, ref) in enumerate(zip(crowded, want)) if np.linalg.norm(got - ref) > 1e-4 * np.linalg.norm(ref)]
    assert not off, off


# A state added to a call that is not the split edge's: (pos, dir, length)
OTHER = {
    "1e9 m out": ((1e9, -1e9, 1e9), (0.0, 0.6, 0.8), 1e9),
    "1e30 m out": ((1e30, 1e30, -1e30), (0.6, 0.0, 0.8), 1e24),
    "NaN point": ((float("nan"), 0.0, 0.0), (1.0, 0.0, 0.0), 1.0),
    "Inf length": ((0.0, 0.0, 0.0), (1.0, 0.0, 0.0), float("inf")),
}
# The split edge: (its distance out, how far back along its line its states' point lies)
SPLIT = {"1 km out": (1e3, 0.0), "near the origin, point 3 km back": (0.0, 3e3)}


@pytest.mark.parametrize("split", list(SPLIT))
@pytest.mark.parametrize("other", list(OTHER))
def test_a_far_or_broken_state_changes_nothing_for_the_others(C, dr_jit, trace, other, split):
    """A straight 20 m edge in 0.25 m segments, with and without one more
    state far out or broken in the same call: its paths are the same, bit for
    bit. Its states' point lies on their segment or 3 km back along the line
    (their ends then known to 6 mm, which no chain takes)."""
    out, back = SPLIT[split]
    base = out * _unit((-0.4, 0.7, 0.6)) + np.array([3.0, -2.0, 1.0])
    e = PLANE_U
    rows = polyline_rows([base + t * e for t in np.arange(81) * 0.25])
    if back:
        for r in rows:
            a = np.array(r["pos"])
            r["pos"] = tuple(f32(a - back * e))
            r["dir"] = tuple(e)
            r["t"] = (back, back + float(r["t"][1]))
    src = base + 1500.0 * _unit(0.2 * e + 0.7 * np.cross(PLANE_N, e) + PLANE_N)
    rxs = [base + t * e + 6.0 * _unit(math.cos(p) * np.cross(PLANE_N, e) + math.sin(p) * PLANE_N)
           for t, p in zip(np.linspace(3.1, 17.3, 6), np.radians([30, 100, 150, 210, 260, 320]))]
    pos, d, length = OTHER[other]
    extra = dict(edge=999, pos=pos, dir=d, t=(0.0, length), n0=(0.0, 0.0, 1.0) if d[2] == 0 else (1.0, 0.0, 0.0),
                 prim0=-1, prim1=-1)
    extra["n1"] = tuple(-np.array(extra["n0"]))
    edges = {r["edge"] for r in rows}
    alone = export_paths(C, dr_jit, trace, rows, src, rxs)
    both = export_paths(C, dr_jit, trace, rows + [extra], src, rxs)
    assert len(alone) >= 6
    both = both[np.isin(both[:, 2], list(edges))]
    assert np.array_equal(both, alone)
