"""What blocks the two legs of the coherent first-order diffraction route
(Scene.build_dfr_coherent_tx_states, then Scene.accum_dfr_coherent_direct),
against float64 geometry and the double-precision wedge formula
(kp_reference), and in agreement with the path export (Scene.trace_dfr_paths).

A perfectly conducting half plane whose 20 m edge runs from z = -10 to 10,
lit from 30 m, with a 4 m plate half way to the edge hiding a stretch of
the edge from the transmitter: a receiver gets the full field exactly when
the transmitter sees its stationary point, whatever other point of the
edge is hidden (the base point of the edge's record included), and the
same whether the edge is one segment or five. A hop from the edge to a
cell passes through the faces the state names and through nothing else:
a wall behind a named face, or between the edge of kilometre faces and
every cell, still blocks."""
import math

import numpy as np
import pytest

from helpers import vec3
import kp_reference as kp
import test_dfr_accum_coherent as coh
import test_dfr_coherent_builders as tb
from test_dfr_edge_faces import CASES, ROTATIONS, Wedge, plate, segment_blocked, triangle_across
from test_dfr_paths import FAR, build_scene, paths, states
from test_dfr_paths import options as path_options

K = 2 * math.pi   # wavelength 1
POL = (1.0, 0.0, 0.0)
E = np.array([0.0, 0.0, 1.0])
N0, N1 = (0.0, 1.0, 0.0), (0.0, -1.0, 0.0)   # face 0 along +x: the half plane y = 0, x >= 0
EDGE = (-10.0, 10.0)
TX = np.array([30 * math.cos(math.radians(135)), 30 * math.sin(math.radians(135)), 0.0])
RX_PHIS = (20, 100, 200, 280)                # clear of both shadow boundaries (45 and 315 degrees)

# name: the stretch of the edge a plate hides from the transmitter
PLATES = {"middle": (-3.0, 3.0), "base end": (-10.5, -4.0), "far end": (2.0, 11.0), "all": (-11.0, 11.0)}
# name: (plate, the receivers' stationary point z)
HIDDEN = {"stationary point hidden": ("middle", 0.0), "base point hidden": ("base end", 5.0)}
PIECES = {"whole": 1, "five segments": 5}
SHIFTS = {"at the origin": (0.0, 0.0, 0.0), "3.6 km out": (3000.0, -2000.0, 40.0)}


def receivers(z0, o):
    """Receivers 5 m from the edge whose stationary point is at z = z0 (the
    transmitter at z = 0, 30 m from the edge: z = z0 (1 + 5 / 30)); o
    moves the whole scene."""
    z = z0 * (1 + 5.0 / 30.0)
    return [o + np.array([5 * math.cos(math.radians(p)), 5 * math.sin(math.radians(p)), z]) for p in RX_PHIS]


def hiding_plate(stretch, o):
    """A plate 4 m wide half way from the transmitter to the edge, across
    the transmitter's direction, spanning half the hidden stretch in z."""
    u = TX / np.linalg.norm(TX)
    v = np.cross(E, u)
    c = o + 0.5 * TX
    lo, hi = 0.5 * stretch[0], 0.5 * stretch[1]
    verts = [tuple(c + a * 2.0 * v + z * E) for a, z in ((-1, lo), (1, lo), (1, hi), (-1, hi))]
    return verts, [(0, 1, 2), (0, 2, 3)]


def half_plane(pieces, o):
    """The half plane as `pieces` strips along the edge, each of two
    triangles, the first of which carries the strip's stretch of edge;
    returns the meshes and the edge records (start z, length, global id of
    the carrying triangle, the far triangle being 0)."""
    meshes, rows = [FAR], []
    bounds = np.linspace(*EDGE, pieces + 1)
    for i, (a, b) in enumerate(zip(bounds[:-1], bounds[1:])):
        meshes.append(([tuple(o + v) for v in ((0, 0, a), (0, 0, b), (20, 0, b), (20, 0, a))], [(0, 1, 2), (0, 2, 3)]))
        rows.append((a, b - a, 1 + 2 * i))
    return meshes, rows


def edge_records(C, L, rows, o):
    """The coherent builder's edge records of half_plane's rows."""
    return tb.edge_record(C, L, [dict(pos=tuple(o + (0, 0, a)), dir=tuple(E), n0=N0, nn=N1, wedge=2.0, min=0.0,
                                      max=length, f0=f, f1=f) for a, length, f in rows])


def coherent_fields(C, L, trace, meshes, rows, rxs, o):
    edges = edge_records(C, L, rows, o)
    opts = coh.options(C, k=K, pol=POL)
    st = build_scene(C, L, meshes, "optix").build_dfr_coherent_tx_states(
        edges, vec3(L, [tuple(o + TX)]), tb.material(C, L, [1], [0], [1], [1], [False]), opts)
    if st.count == 0:
        return np.zeros((len(rxs), 3), complex)
    s = build_scene(C, L, meshes, trace)
    return np.array([coh.field(s.accum_dfr_coherent_direct(st, coh.cell_grid(C, R), 0, opts))[0] for R in rxs])


def exported_fields(C, L, trace, meshes, rows, rxs, o):
    st = states(C, L, [dict(edge=i, pos=tuple(o + (0, 0, a)), dir=tuple(E), t=(0.0, length), n0=N0, n1=N1,
                            alpha=2 * math.pi, src=tuple(o + TX), power=1.0, prim0=f, prim1=f)
                       for i, (a, length, f) in enumerate(rows)])
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = L.Bool([False])
    r = build_scene(C, L, meshes, trace).trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, rxs), st, m,
                                                         path_options(C, k=K, wavelength=1.0, max_paths=len(rows)))
    got = paths(r)
    fields = got[:, 7:13:2] + 1j * got[:, 8:13:2]
    return np.array([fields[got[:, 1] == i].sum(axis=0) for i in range(len(rxs))])


ROUTES = {"coherent": coherent_fields, "path export": exported_fields}


@pytest.mark.parametrize("shift", list(SHIFTS))
@pytest.mark.parametrize("pieces", list(PIECES))
@pytest.mark.parametrize("hidden", list(HIDDEN))
@pytest.mark.parametrize("route", list(ROUTES))
def test_a_receiver_is_lit_exactly_when_its_stationary_point_is_seen(C, dr_jit, trace, route, hidden, pieces, shift):
    """The plate hides z in [-3, 3] (the stationary point z = 0: no field)
    or z in [-10.5, -4] (the base point z = -10 of the whole edge's record,
    not the stationary point z = 5: the full field of the 20 m edge). Which
    legs are blocked comes from float64 segment tests on the plate's
    corners; the field from the wedge formula at the stationary point."""
    o = np.array(SHIFTS[shift])
    name, z0 = HIDDEN[hidden]
    plate = hiding_plate(PLATES[name], o)
    meshes, rows = half_plane(PIECES[pieces], o)
    rxs = receivers(z0, o)
    got = ROUTES[route](C, dr_jit, trace, meshes + [plate], rows, rxs, o)
    for i, R in enumerate(rxs):
        ref = kp.edge_diffraction(edge_start=o + (0, 0, EDGE[0]), edge_dir=E, edge_length=EDGE[1] - EDGE[0], n0=N0,
                                  n1=N1, exterior_angle=2 * math.pi, src=o + TX, rx=R, k=K, polarization=POL)
        assert ref.interior and abs(ref.point[2] - o[2] - z0) < 1e-9
        lit = not segment_blocked(o + TX, ref.point, [plate]) and not segment_blocked(ref.point, R, [plate])
        assert lit == (hidden == "base point hidden")
        if lit:
            tol = 1e-3 if pieces == "whole" and not o.any() else 1e-2
            assert np.linalg.norm(got[i] - ref.field) <= tol * np.linalg.norm(ref.field), (i, got[i], ref.field)
        else:
            assert np.linalg.norm(got[i]) <= 1e-3 * np.linalg.norm(ref.field), (i, got[i], ref.field)


@pytest.mark.parametrize("pieces", list(PIECES))
@pytest.mark.parametrize("hidden", list(PLATES))
def test_transmitter_states_drop_only_wholly_hidden_edges(C, dr_jit, hidden, pieces):
    """An edge keeps its state while the transmitter sees any point of it,
    and loses it when the plate hides all of it: by float64 segment tests
    from the transmitter to 401 points of each segment."""
    L = dr_jit
    o = np.zeros(3)
    plate = hiding_plate(PLATES[hidden], o)
    meshes, rows = half_plane(PIECES[pieces], o)
    edges = edge_records(C, L, rows, o)
    st = build_scene(C, L, meshes + [plate], "optix").build_dfr_coherent_tx_states(
        edges, vec3(L, [tuple(TX)]), tb.material(C, L, [1], [0], [1], [1], [False]), coh.options(C, k=K))
    seen = [i for i, (a, length, _) in enumerate(rows)
            if any(not segment_blocked(TX, (0, 0, a + u * length), [plate]) for u in np.linspace(0, 1, 401))]
    assert (len(seen) == 0) == (hidden == "all")
    assert st.count == len(seen)
    assert (st.edge_index.numpy().tolist() if st.count else []) == [10 + i for i in seen]


def cells(C, point, d, half=2.0, res=8):
    """A res x res grid 2 half wide around `point`, in the axis plane most
    across the direction d."""
    g = C.DfrGrid()
    g.axis = int(np.argmax(np.abs(d)))
    o0, o1 = [i for i in range(3) if i != g.axis]
    g.position = float(point[g.axis])
    g.coord0_min, g.coord0_max = point[o0] - half, point[o0] + half
    g.coord1_min, g.coord1_max = point[o1] - half, point[o1] + half
    g.resolution0 = g.resolution1 = res
    g.cell_area = 1.0
    return g


@pytest.mark.parametrize("rot", list(ROTATIONS))
@pytest.mark.parametrize("case", list(CASES))
def test_a_wall_between_the_edge_of_kilometre_faces_and_every_cell(C, dr_jit, trace, case, rot):
    """The builder's state of 12 m of an edge whose named faces reach 4 km
    from it, lit from 10 m; 64 cells 12 m from the edge in each of three
    directions (near face 0, on the bisector of the exterior, near face
    n). A 40 m wall 6 m from the edge crosses every hop (float64): no cell
    gets a field; without the wall every cell does."""
    L = dr_jit
    w = Wedge.rotated(*CASES[case], ROTATIONS[rot])
    row = w.row(True)
    edges = tb.edge_record(C, L, [dict(pos=tuple(w.q), dir=tuple(w.e), n0=row["n0"], nn=row["n1"], wedge=w.n,
                                       min=-6.0, max=6.0, f0=row["prim0"], f1=row["prim1"])])
    o = coh.options(C, k=K, pol=(0.3, 0.5, 0.8))
    tx = vec3(L, [tuple(w.q - 10.0 * w.di)])
    m = tb.material(C, L, [1], [0], [1], [1], [False])
    for share in (0.05, 0.5, 0.95):
        d = math.sin(w.beta) * w.rho_hat(share * w.n * math.pi) + math.cos(w.beta) * w.e
        g = cells(C, w.q + 12.0 * d, d)
        blocker = plate(w.q + 6.0 * d, d, 20.0)
        assert all(segment_blocked(w.q + u * w.e, R, [blocker]) for R in coh.centres(g) for u in (-6.0, 0.0, 6.0))
        for walled in (True, False):
            meshes = w.meshes() + ([blocker] if walled else [])
            st = build_scene(C, L, meshes, "optix").build_dfr_coherent_tx_states(edges, tx, m, o)
            assert st.count == 1
            r = build_scene(C, L, meshes, trace).accum_dfr_coherent_direct(st, g, 0, o)
            lit = int(np.count_nonzero(np.linalg.norm(coh.field(r), axis=1)))
            assert lit == (0 if walled else 64), (share, walled, lit)


# The half plane of the coherent tests (edge along z through the origin,
# face 0 along +x) and a cell 5 m away; a triangle the state names crosses
# the hop 2 m from the edge, a wall the state does not name 3.5 m from it.
RX = np.array([5 * math.cos(math.radians(250)), 5 * math.sin(math.radians(250)), 0.3])
HOP = RX / np.linalg.norm(RX)


@pytest.mark.parametrize("walled", [True, False], ids=["wall behind", "no wall"])
@pytest.mark.parametrize("order", ["named first", "wall first"])
def test_a_wall_behind_a_named_face_blocks_every_route(C, dr_jit, trace, order, walled):
    """The named triangle passes every hop through it; the wall behind it
    still blocks, whichever mesh comes first: the coherent accumulation
    from UTD states and from sampled states, the path export and the
    sampled accumulation all agree with float64 segment tests."""
    L = dr_jit
    named = triangle_across(2.0 * HOP, HOP, 4.0)
    blocker = plate(3.5 * HOP, HOP, 3.0)
    meshes = [named] + ([blocker] if walled else [])
    if order == "wall first":
        meshes = meshes[::-1]
    face = 2 if order == "wall first" and walled else 0   # the wall's two triangles come first
    for z in (-1.0, 0.0, 1.0):
        Q = np.array([0.0, 0.0, z])
        assert segment_blocked(Q, RX, [named]) and segment_blocked(Q, RX, [blocker])
        assert not segment_blocked(coh.TX, Q, [named, blocker])
    s = build_scene(C, L, meshes, trace)
    g = coh.cell_grid(C, tuple(RX))
    lit = {}

    st = coh.wedge_states(C, L, 2.0, (0.3, 0.5, 0.8), line=(-1.0, 1.0), search=True)
    st.adjacent_face0 = L.Int([face])
    lit["coherent, UTD states"] = int(s.accum_dfr_coherent_direct(st, g, 0, coh.options(C)).direct_count[0])

    row = dict(edge=0, pos=(0, 0, -1), dir=(0, 0, 1), t=(0.0, 2.0), n0=N0, n1=N1, alpha=2 * math.pi, src=coh.TX,
               power=1.0, prim0=face, prim1=-1)
    sampled = states(C, L, [row])
    sampled.wi, sampled.d0 = vec3(L, [(0, 0, -1)]), vec3(L, [(0, 0, -1)])
    sampled.prefix_depth = L.Int([0])
    lit["coherent, sampled states"] = int(
        s.accum_dfr_coherent_direct(sampled, g, C.DfrMaterial(), coh.options(C, wavelength=1.0)).direct_count[0])

    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = L.Bool([False])
    r = s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, [tuple(RX)]), states(C, L, [row]), m,
                          path_options(C, k=K, wavelength=1.0))
    lit["path export"] = len(paths(r))

    import test_dfr_accum_direct as acc
    r = s.accum_dfr_direct(sampled, g, acc.material(C, L, [1.0], [False]),
                           acc.options(C, direct_samples=64, strategy_mask=1, seed=3, wavelength=1.0))
    lit["sampled accumulation"] = acc.counters(r)["direct_count"]

    want = {"coherent, UTD states": 1, "coherent, sampled states": 1, "path export": 1, "sampled accumulation": 64}
    assert lit == ({k: 0 for k in want} if walled else want)
