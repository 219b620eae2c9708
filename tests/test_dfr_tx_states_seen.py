"""Which edges the transmitter-state builder keeps, seen through the coherent
route (Scene.build_dfr_coherent_tx_states, then Scene.accum_dfr_coherent_direct)
against float64 geometry and the double-precision wedge formula (kp_reference).

A perfectly conducting half plane (face y = 0, x >= 0) whose 20 m edge runs
from z = -10 to 10, lit from 30 m at phi' = 60 degrees and z = 0, behind a
screen half way to the edge. The transmitter sees the edge only through the
screen's windows (a window over z in [a, b] on the screen shows the edge
over [2a, 2b]) or between the posts of a picket: stretches far narrower
than the spacing of any fixed set of points along the edge, or posts
standing on every such point. A receiver gets the field of the whole edge
exactly when the transmitter sees its stationary point.

The builder's exclusion lists reach the accumulation: a plate whose
triangles an edge's record lists hides nothing from that edge's state, on
its way to the edge or to any cell, while a plate the record does not list
still blocks."""
import math

import numpy as np
import pytest

from helpers import vec3
import kp_reference as kp
import test_dfr_accum_coherent as coh
import test_dfr_coherent_builders as tb
from test_dfr_edge_faces import segment_blocked
from test_dfr_paths import FAR, build_scene

K = 2 * math.pi                          # wavelength 1 m
POL = (0.0, 0.0, 1.0)
E = np.array([0.0, 0.0, 1.0])
N0, N1 = (0.0, 1.0, 0.0), (0.0, -1.0, 0.0)
EDGE = (-10.0, 10.0)
LENGTH = EDGE[1] - EDGE[0]
TX = 30.0 * np.array([math.cos(math.radians(60)), math.sin(math.radians(60)), 0.0])
RX_PHIS = (25, 110, 190, 275)            # clear of both shadow boundaries (240 and 300 degrees)
SHIFTS = {"at the origin": (0.0, 0.0, 0.0), "3.6 km out": (3000.0, -2000.0, 40.0)}
POINTS = np.linspace(*EDGE, 17)          # where evenly spread points of the edge would stand

# name: (lit stretches of the edge, as (start, width), or the picket;
#        stationary points of the receivers)
GAP = POINTS[1] - POINTS[0]
SCREENS = {
    "window of 1/20 of the edge": ([(POINTS[3] + 0.1, LENGTH / 20)], [POINTS[3] + 0.6, POINTS[8]]),
    "window of 1/100 of the edge": ([(POINTS[12] + 0.5, LENGTH / 100)], [POINTS[12] + 0.6, -4.0]),
    # the window lies between the points 1/64 and 1/32 of the gap: found only
    # by halving the gap five times
    "window of 1/1000 of the edge": ([(POINTS[9] + 0.0101 * GAP, LENGTH / 1000)],
                                     [POINTS[9] + 0.0181 * GAP, 0.5]),
    # narrower than 1/1024 of the segment, round the point 3/128 of the gap:
    # found only by the seventh halving
    "window of 1/1600 of the edge": ([(POINTS[4] + (3 / 128 - 0.004) * GAP, LENGTH / 1600)],
                                     [POINTS[4] + 3 / 128 * GAP, -3.0]),
    "picket of 4 cm posts on the points": ("picket", [POINTS[2] + 0.5 * GAP, POINTS[13] + 0.3 * GAP, POINTS[7]]),
    "lit only within the last 1/17": ([(9.4, 2.0)], [9.7, 0.0]),
    "lit only within the first 1/17": ([(-11.4, 2.0)], [-9.7, 0.0]),
}


def receivers(z0, o):
    """Receivers 5 m from the edge whose stationary point is z = z0 (the
    transmitter 30 m from the edge at z = 0)."""
    z = z0 * (1 + 5.0 / 30.0)
    return [o + np.array([5 * math.cos(math.radians(p)), 5 * math.sin(math.radians(p)), z]) for p in RX_PHIS]


def screen_frame(o):
    """Centre and in-plane axes (across the transmitter's direction, and z)
    of the screen half way from the transmitter to the edge."""
    u = TX / np.linalg.norm(TX)
    return o + 0.5 * TX, np.cross(E, u)


def rects(o, boxes):
    """One mesh of rectangles (v0, v1, z0, z1) in the screen's plane, two
    triangles each."""
    c, v = screen_frame(o)
    verts, faces = [], []
    for v0, v1, z0, z1 in boxes:
        n = len(verts)
        verts += [tuple(c + a * v + z * E) for a, z in ((v0, z0), (v1, z0), (v1, z1), (v0, z1))]
        faces += [(n, n + 1, n + 2), (n, n + 2, n + 3)]
    return verts, faces


def screen(lit, o):
    """A screen 8 m wide over z in [-7, 7] (the edge's [-14, 14]) with a
    window 2 m wide for each lit stretch, or the picket: 4 cm posts whose
    shadows centre on the evenly spread points."""
    if lit == "picket":
        return rects(o, [(-4.0, 4.0, 0.5 * p - 0.02, 0.5 * p + 0.02) for p in POINTS])
    boxes, z = [], -7.0
    for start, width in sorted(lit):
        a, b = 0.5 * start, 0.5 * (start + width)
        boxes += [(-4.0, 4.0, z, a), (-4.0, -1.0, a, b), (1.0, 4.0, a, b)]
        z = b
    return rects(o, boxes + [(-4.0, 4.0, z, 7.0)])


def half_plane(o, pieces=1):
    """The half plane as `pieces` strips along the edge, the first triangle
    of each carrying its stretch; with the edge records' rows (start z,
    length, global id of the carrying triangle: FAR is triangle 0)."""
    meshes, rows = [FAR], []
    bounds = np.linspace(*EDGE, pieces + 1)
    for i, (a, b) in enumerate(zip(bounds[:-1], bounds[1:])):
        meshes.append(([tuple(o + p) for p in ((0, 0, a), (0, 0, b), (20, 0, b), (20, 0, a))], [(0, 1, 2), (0, 2, 3)]))
        rows.append((a, b - a, 1 + 2 * i))
    return meshes, rows


def edge_records(C, L, rows, o, ignore=None):
    e = tb.edge_record(C, L, [dict(pos=tuple(o + (0, 0, a)), dir=tuple(E), n0=N0, nn=N1, wedge=2.0, min=0.0,
                                   max=length, f0=f, f1=f) for a, length, f in rows])
    if ignore is not None:
        e.ignore_k = len(ignore[0])
        e.ignore_prim_ids = L.Int([g for ids in ignore for g in ids])
    return e


def coherent(C, L, trace, meshes, edges, rxs, o):
    """The builder's states (on the OptiX scene, as always) and the field
    the accumulation gives each receiver on the trace backend."""
    opts = coh.options(C, k=K, pol=POL)
    st = build_scene(C, L, meshes, "optix").build_dfr_coherent_tx_states(
        edges, vec3(L, [tuple(o + TX)]), tb.material(C, L, [1], [0], [1], [1], [False]), opts)
    if st.count == 0:
        return st, np.zeros((len(rxs), 3), complex)
    s = build_scene(C, L, meshes, trace)
    return st, np.array([coh.field(s.accum_dfr_coherent_direct(st, coh.cell_grid(C, R), 0, opts))[0] for R in rxs])


def reference(o, R):
    return kp.edge_diffraction(edge_start=o + (0, 0, EDGE[0]), edge_dir=E, edge_length=LENGTH, n0=N0, n1=N1,
                               exterior_angle=2 * math.pi, src=o + TX, rx=R, k=K, polarization=POL)


def check_fields(got, rxs, lit, o):
    for i, R in enumerate(rxs):
        ref = reference(o, R)
        assert ref.interior
        if lit[i]:
            tol = 1e-3 if not o.any() else 1e-2
            assert np.linalg.norm(got[i] - ref.field) <= tol * np.linalg.norm(ref.field), (i, got[i], ref.field)
        else:
            assert np.linalg.norm(got[i]) <= 1e-3 * np.linalg.norm(ref.field), (i, got[i], ref.field)


@pytest.mark.parametrize("shift", list(SHIFTS))
@pytest.mark.parametrize("case", list(SCREENS))
def test_an_edge_seen_through_narrow_gaps_keeps_its_state(C, dr_jit, trace, case, shift):
    """Every receiver whose stationary point the transmitter sees through a
    window (float64 segment tests on the screen's corners) gets the field
    of the whole edge, however narrow the window and wherever it lies
    between evenly spread points; the others get none."""
    L = dr_jit
    o = np.array(SHIFTS[shift])
    lit_stretches, stationary = SCREENS[case]
    scr = screen(lit_stretches, o)
    meshes, rows = half_plane(o)
    rxs = [R for z0 in stationary for R in receivers(z0, o)]
    st, got = coherent(C, L, trace, meshes + [scr], edge_records(C, L, rows, o), rxs, o)
    lit = [not segment_blocked(o + TX, reference(o, R).point, [scr]) for R in rxs]
    assert sum(lit) >= 4 and st.count == 1
    check_fields(got, rxs, lit, o)


def test_an_edge_hidden_all_along_by_many_blockers_loses_its_state(C, dr_jit):
    """A screen of 400 strips, each two triangles, overlapping their
    neighbours by 1 mm, hides all of the edge: no state, though every
    neighbouring pair of points along the edge is blocked by different
    triangles."""
    L = dr_jit
    o = np.zeros(3)
    cuts = np.linspace(-7.0, 7.0, 401)
    scr = rects(o, [(-4.0, 4.0, a - 0.001, b + 0.001) for a, b in zip(cuts[:-1], cuts[1:])])
    meshes, rows = half_plane(o)
    assert all(segment_blocked(TX, (0, 0, z), [scr]) for z in np.linspace(*EDGE, 2001))
    st = build_scene(C, L, meshes + [scr], "optix").build_dfr_coherent_tx_states(
        edge_records(C, L, rows, o), vec3(L, [tuple(TX)]), tb.material(C, L, [1], [0], [1], [1], [False]),
        coh.options(C, k=K, pol=POL))
    assert st.count == 0


def plate(o, lo, hi, at=0.5):
    """A plate 4 m wide across the transmitter's direction, a fraction `at`
    of the way from the transmitter to the edge, hiding the edge over
    [lo, hi] from it."""
    u = TX / np.linalg.norm(TX)
    v = np.cross(E, u)
    c = o + (1 - at) * TX
    verts = [tuple(c + a * 2.0 * v + at * z * E) for a, z in ((-1, lo), (1, lo), (1, hi), (-1, hi))]
    return verts, [(0, 1, 2), (0, 2, 3)]


# name: (segments of the edge, the segments whose records list the plate,
#        where an unlisted plate stands: the fraction of the way from the
#        transmitter to the edge, the listed plate's being 0.5; or none;
#        how far the first listing's ids are rotated in its list)
EXCLUSIONS = {
    "whole edge, plate listed": (1, [0], None, 0),
    "five segments, the second and fourth list the plate": (5, [1, 3], None, 0),
    "plate listed, an unlisted one in front of it": (1, [0], 0.25, 0),
    "plate listed, an unlisted one behind it": (1, [0], 0.75, 0),
    "plate listed, an unlisted one in its plane over it": (1, [0], 0.5, 0),
    "plate not listed": (1, [], None, 0),
    # the triangle the legs to z < 0 cross is the list's last entry
    "whole edge, plate listed last": (1, [0], None, 1),
}


@pytest.mark.parametrize("shift", list(SHIFTS))
@pytest.mark.parametrize("case", list(EXCLUSIONS))
def test_the_builders_exclusions_reach_the_source_leg(C, dr_jit, trace, case, shift):
    """A plate half way to the edge hides all of it; the records of some
    segments list its two triangles, first, in the middle or last in the
    list. Those segments keep their states, which carry the lists, and
    their receivers get the field of the whole edge unless a plate the
    records do not list (hiding z in [-3, 3]) blocks the way; segments that
    list nothing lose their states."""
    L = dr_jit
    o = np.array(SHIFTS[shift])
    pieces, listing, other, turn = EXCLUSIONS[case]
    meshes, rows = half_plane(o, pieces)
    hide = plate(o, -11.0, 11.0)
    first = 1 + 2 * pieces                                    # global id of the plate's first triangle
    extra = [] if other is None else [plate(o, -3.0, 3.0, other)]
    # three ids per edge, each list in an order of its own (the second state's
    # list does not start where the first's would end)
    lists = [list(np.roll([first + 1, first, -1], listing.index(i) + turn)) if i in listing else [-1, 7, -1]
             for i in range(pieces)]
    edges = edge_records(C, L, rows, o, lists)
    rxs = [R for z0 in (-7.0, -5.0, 0.0, 5.0) for R in receivers(z0, o)]
    st, got = coherent(C, L, trace, meshes + [hide] + extra, edges, rxs, o)
    assert st.count == len(listing)
    if listing:
        assert st.ignore_k == 3 and st.ignore_prim_ids.numpy().tolist() == [g for i in listing for g in lists[i]]
    lit = []
    for R in rxs:
        q = reference(o, R).point
        seg = min(int((q[2] - o[2] - EDGE[0]) // (LENGTH / pieces)), pieces - 1)
        lit.append(seg in listing and not (extra and segment_blocked(o + TX, q, extra)))
    assert any(lit) == bool(listing)
    check_fields(got, rxs, lit, o)
