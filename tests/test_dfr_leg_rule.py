"""Which receivers get a first-order diffraction path, asked of every route
on both trace backends and decided in the test by float64 segment-triangle
tests of the path's two legs (source to stationary point, stationary point
to receiver), the triangles the state names passing through.

A conducting half plane whose 20 m edge runs from z = -10 to 10, seen by a
source 30 m away, six receivers 5 m from the edge whose stationary points
lie at z = -8, 0 and 4; the scene turned and moved off the axes. Scenes:
open; an unrelated triangle 1e5 or 1e6 m away (it changes nothing); a
10 cm plate across one leg 1.5 m from the edge point, 1 m before the
receiver or 1 m after the source, or a 2 cm one 5 cm from the edge point,
alone and with the far triangle; a 4 m plate half way to the source hiding
the edge's base point (z in [-10.5, -4]) or the stationary point (z in
[-3, 3]); a wall behind a triangle the states name as a face; some of them
moved 3 km out. The edge whole or in five segments (each segment's face
its own quad), its faces named by the states or not.

Each route asks about the diffraction point of the segment that holds the
stationary point:
- paths: the native path export (the path of that segment);
- paths AD: the differentiable export, which diffracts at the middle of a
  record, on 2 mm of the edge around the point;
- coherent records, coherent builder: the coherent accumulation, fed record
  states (diffraction point selected) or the transmitter states builder's
  states (stationary search on; the builder traces on OptiX only);
- pair filter: the next-order pair filter, the source and the receiver each
  taken as the point of a second edge, its pair with the state at the
  stationary point kept for both legs (OptiX only, like the builder);
- sampled: the sampled first order on 2 mm of the edge around the point;
- chain: a second-order chain whose first edge is a 2 mm stub at the source
  (naming no faces) and whose second is 2 mm of the edge around the point."""
import functools
import math

import numpy as np
import pytest

from helpers import TRACE_BACKENDS, idx3, vec3
import test_dfr_accum_coherent as coh
import test_dfr_accum_direct as acc
from test_dfr_accum_chain import init_states
from test_dfr_coherent_builders import coherent_options, edge_record, material as coherent_material, utd_states
from test_dfr_edge_faces import plate, rotation
from test_dfr_paths import ad_inputs, options as path_options, paths, states as path_states

K = 2 * math.pi                      # wavelength 1
TURN = rotation((1, 2, 3), 34)       # local frame -> scene: x -> TURN x + SHIFT
SHIFT = np.array([40.0, -25.0, 7.0])
FAR = ([(100, 100, 100), (101, 100, 100), (100, 101, 100)], [(0, 1, 2)])
POL = (0.3, 0.5, 0.8)
OUT = (2600.0, -1800.0, 900.0)


def place(p):
    return TURN @ np.asarray(p, float) + SHIFT


def _unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


def polar(r, deg, z):
    return np.array([r * math.cos(math.radians(deg)), r * math.sin(math.radians(deg)), z])


E = TURN @ np.array([0.0, 0.0, 1.0])       # the edge: local z from -10 to 10
N0 = TURN @ np.array([0.0, 1.0, 0.0])      # its face: local y = 0, x in [0, 20]
BASE = place((0, 0, -10))
S_LOCAL = polar(30, 135, 0)
SRC = place(S_LOCAL)
RX_LOCAL = [polar(5, phi, zs * 35 / 30) for zs in (-8, 0, 4) for phi in (250, 290)]
RXS = [place(r) for r in RX_LOCAL]


def stationary(S, R):
    """The point of the edge line (through BASE along E) where the path
    S-q-R is shortest: unfolded about the edge, the legs' heights along it
    split in the ratio of their distances from it."""
    zs, zr = (S - BASE) @ E, (R - BASE) @ E
    rs, rr = np.linalg.norm(S - BASE - zs * E), np.linalg.norm(R - BASE - zr * E)
    return BASE + (zs + (zr - zs) * rs / (rs + rr)) * E


Q = [stationary(SRC, R) for R in RXS]
assert np.allclose([(q - BASE) @ E - 10 for q in Q], [-8, -8, 0, 0, 4, 4])


def segments(split):
    """(start, end) along the edge from BASE."""
    return [(4.0 * j, 4.0 * j + 4.0) for j in range(5)] if split else [(0.0, 20.0)]


def segment_of(split, q):
    u = (q - BASE) @ E
    return [j for j, (a, b) in enumerate(segments(split)) if a < u < b][0]


def half_plane(split):
    """One mesh of a quad per segment, its first triangle holding the edge
    (global id 1 + 2 j: the far triangle FAR comes first)."""
    verts, faces = [], []
    for a, b in segments(split):
        k = len(verts)
        verts += [tuple(place((0, 0, a - 10))), tuple(place((0, 0, b - 10))), tuple(place((20, 0, b - 10))),
                  tuple(place((20, 0, a - 10)))]
        faces += [(k, k + 1, k + 2), (k, k + 2, k + 3)]
    return verts, faces


def rect(centre, u, v):
    """The rectangle centre +- u +- v as a mesh of two triangles."""
    c, u, v = (np.asarray(x, float) for x in (centre, u, v))
    return [tuple(c - u - v), tuple(c + u - v), tuple(c + u + v), tuple(c - u + v)], [(0, 1, 2), (0, 2, 3)]


def far_triangle(distance):
    c = np.array([distance, 0.3 * distance, -0.2 * distance])
    return [tuple(c), tuple(c + (1, 0, 0)), tuple(c + (0, 1, 0))], [(0, 1, 2)]


def on_leg(a, b, distance, side=0.1):
    """A square plate of side `side` across the leg a-b, `distance` from a."""
    d = _unit(b - a)
    return plate(a + distance * d, d, half=side / 2)


def hiding(z_lo, z_hi):
    """The 4 m plate half way from the source to the edge whose shadow on
    the edge is z in [z_lo, z_hi] (local)."""
    h = _unit(S_LOCAL)
    w = np.array([-h[1], h[0], 0.0])
    mid = 0.5 * S_LOCAL + (0, 0, 0.25 * (z_lo + z_hi))
    return rect(place(mid), TURN @ (2.0 * w), TURN @ np.array([0, 0, 0.25 * (z_hi - z_lo)]))


def named_face_and_wall():
    """A triangle across the legs of the receivers at 250 degrees, 2 m from
    the edge (the states name it as their second face), and a wall behind
    it at 3.5 m; the legs at 290 degrees pass both."""
    d = polar(1, 250, 0)
    w = np.array([-d[1], d[0], 0.0])
    c = 2.0 * d
    tri = [tuple(place(c - 1.2 * w - (0, 0, 30))), tuple(place(c + 1.2 * w - (0, 0, 30))),
           tuple(place(c + (0, 0, 30)))], [(0, 1, 2)]
    return [tri, rect(place(3.5 * d), TURN @ w, TURN @ np.array([0, 0, 15.0]))]


PLATES = {
    "plate 5 cm from the edge": lambda: on_leg(Q[3], RXS[3], 0.05, side=0.02),
    "plate 1.5 m from the edge": lambda: on_leg(Q[2], SRC, 1.5),
    "plate 1 m before the receiver": lambda: on_leg(RXS[2], Q[2], 1.0),
    "plate 1 m after the source": lambda: on_leg(SRC, Q[4], 1.0),
}
# name: (extra meshes, edge split, the extra mesh the states name[, the whole scene moved by])
CASES = {
    "open": (lambda: [], False, False),
    "open, split": (lambda: [], True, False),
    "far triangle 1e5": (lambda: [far_triangle(1e5)], False, False),
    "far triangle 1e6": (lambda: [far_triangle(1e6)], False, False),
    **{name: (lambda f=f: [f()], False, False) for name, f in PLATES.items()},
    "plate 5 cm from the edge, far triangle 1e5": (lambda: [PLATES["plate 5 cm from the edge"](), far_triangle(1e5)],
                                                   False, False),
    **{f"{name}, far triangle 1e6": (lambda f=f: [f(), far_triangle(1e6)], False, False)
       for name, f in PLATES.items() if "5 cm" not in name},
    "hidden base point": (lambda: [hiding(-10.5, -4)], False, False),
    "hidden base point, split": (lambda: [hiding(-10.5, -4)], True, False),
    "hidden stationary point": (lambda: [hiding(-3, 3)], False, False),
    "hidden stationary point, split": (lambda: [hiding(-3, 3)], True, False),
    "wall behind a named face": (named_face_and_wall, False, True),
    "open, 3 km out": (lambda: [], False, False, OUT),
    "plate 5 cm from the edge, 3 km out": (lambda: [PLATES["plate 5 cm from the edge"]()], False, False, OUT),
    "hidden stationary point, split, 3 km out": (lambda: [hiding(-3, 3)], True, False, OUT),
}


class Setup:
    """The scene's meshes, the states' rows and, per receiver, the segment
    that holds its stationary point."""

    def __init__(self, case, named):
        extra, self.split, names_extra, *move = CASES[case]
        move = np.asarray(move[0] if move else (0.0, 0.0, 0.0))
        hp = half_plane(self.split)
        self.meshes = [([tuple(np.asarray(v) + move) for v in verts], faces) for verts, faces in [FAR, hp] + extra()]
        self.src, self.base = SRC + move, BASE + move
        self.q, self.rxs = [q + move for q in Q], [r + move for r in RXS]
        first_extra = 1 + len(hp[1])
        self.segs = segments(self.split)
        self.faces = []
        for j in range(len(self.segs)):
            f = (1 + 2 * j, first_extra if names_extra else 1 + 2 * j)
            self.faces.append(f if named else (-1, -1))
        self.seg = [segment_of(self.split, q) for q in Q]

    def scene(self, C, L, trace):
        s = C.Scene("drjit", trace)
        for i, (verts, faces) in enumerate(self.meshes):
            m = C.Mesh(vec3(L, verts), idx3(L, faces))
            m.edges_enabled = i == 0   # the pair filter's probes find the far triangle's edges
            s.add_mesh(m, False)
        s.build()
        return s

    def rows(self):
        """Path-export records of the segments, edge index = segment."""
        return [dict(edge=j, pos=tuple(self.base + a * E), dir=tuple(E), t=(0.0, b - a), n0=tuple(N0), n1=tuple(-N0),
                     alpha=2 * math.pi, src=tuple(self.src), power=1.0, prim0=f[0], prim1=f[1])
                for j, ((a, b), f) in enumerate(zip(self.segs, self.faces))]

    def stub(self, i):
        """2 mm of the edge around receiver i's stationary point."""
        f = self.faces[self.seg[i]]
        return dict(pos=tuple(self.q[i] - 1e-3 * E), dir=tuple(E), t=(0.0, 2e-3), src=tuple(self.src), power=1.0,
                    alpha=2 * math.pi, prim0=f[0], prim1=f[1])


def blocked(a, b, meshes, clear=0.005, clear_end=None):
    """Whether a triangle crosses the segment a-b more than `clear` from a
    and `clear_end` (default: `clear`) from b: float64 on the triangles'
    float32 corners."""
    clear_end = clear if clear_end is None else clear_end
    tris = np.concatenate([np.asarray(v, np.float32).astype(np.float64)[np.asarray(f)] for v, f in meshes])
    a = np.asarray(a, np.float32).astype(np.float64)
    d = np.asarray(b, np.float32).astype(np.float64) - a
    length = np.linalg.norm(d)
    e1, e2 = tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]
    n = np.cross(e1, e2)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.einsum("ij,ij->i", tris[:, 0] - a, n) / (n @ d)
        x = a + t[:, None] * d - tris[:, 0]
        # barycentric coordinates of the crossing in the triangle's plane
        g11, g12, g22 = (np.einsum("ij,ij->i", p, q) for p, q in ((e1, e1), (e1, e2), (e2, e2)))
        x1, x2 = np.einsum("ij,ij->i", x, e1), np.einsum("ij,ij->i", x, e2)
        det = g11 * g22 - g12 * g12
        u, v = (g22 * x1 - g12 * x2) / det, (g11 * x2 - g12 * x1) / det
    inside = (u >= 0) & (v >= 0) & (u + v <= 1) & (t * length > clear) & (t * length < length - clear_end)
    return bool(np.any(inside & np.isfinite(t)))


def unnamed(su, i):
    """The scene's triangles but those receiver i's state names, one mesh
    each."""
    skip = set(su.faces[su.seg[i]])
    tris = []
    for mi, (verts, faces) in enumerate(su.meshes):
        first = sum(len(m[1]) for m in su.meshes[:mi])
        tris += [(verts, [f]) for k, f in enumerate(faces) if first + k not in skip]
    return tris


@functools.lru_cache(maxsize=None)
def expected(case, named):
    """Receivers whose two legs no triangle crosses but the ones their
    state names."""
    su = Setup(case, named)
    return frozenset(i for i, (q, R) in enumerate(zip(su.q, su.rxs))
                     if not blocked(su.src, q, unnamed(su, i)) and not blocked(q, R, unnamed(su, i)))


# ---------------------------------------------------------------- one helper per route

def by_paths(C, L, A, trace, su):
    s = su.scene(C, L, trace)
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = L.Bool([False])
    r = s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, su.rxs), path_states(C, L, su.rows()), m,
                          path_options(C, k=K, max_paths=len(su.segs)))
    return {int(rx) for rx, edge in paths(r)[:, 1:3] if su.seg[int(rx)] == int(edge)}


def by_paths_ad(C, L, A, trace, su):
    """The differentiable export diffracts at the middle of each record: one
    2 mm record around each receiver's point, edge index = receiver."""
    s = su.scene(C, L, trace)
    rows = [dict(su.stub(i), edge=i, n0=tuple(N0), n1=tuple(-N0)) for i in range(len(su.rxs))]
    st, m, rxa = ad_inputs(C, A, rows, su.rxs)
    r = s.trace_dfr_paths(vec3(A, [(0, 0, 0)]), rxa, st, m, path_options(C, k=K, max_paths=len(rows)))
    valid = np.array(r.valid, bool)   # the slots of valid paths lie anywhere in the capacity
    return {int(i) for i, e in zip(np.array(r.rx_id)[valid], np.array(r.edge0)[valid]) if i == e}


def coherent_cells(C, L, s, st, material, opts, su, state_of):
    """Receivers whose cell the coherent accumulation fills from the one
    state state_of(i) (None: no such state)."""
    out = set()
    for i, R in enumerate(su.rxs):
        k = state_of(i)
        if k is None:
            continue
        active = L.Bool([j == k for j in range(st.count)])
        r = s.accum_dfr_coherent_direct(st, coh.cell_grid(C, R), material, opts, active)
        if int(r.direct_count[0]) > 0:
            out.add(i)
    return out


def by_coherent_records(C, L, A, trace, su):
    st = path_states(C, L, su.rows())
    st.wi, st.d0 = vec3(L, [(0, 0, 1)] * st.count), vec3(L, [(0, 0, 1)] * st.count)
    st.prefix_depth = L.Int([0] * st.count)
    opts = coherent_options(C, k=K, wavelength=1.0, select_diffraction_point=True)
    return coherent_cells(C, L, su.scene(C, L, trace), st, C.DfrMaterial(), opts, su, lambda i: su.seg[i])


def by_coherent_builder(C, L, A, trace, su):
    rows = [dict(pos=tuple(su.base + a * E), dir=tuple(E), n0=tuple(N0), nn=tuple(-N0), wedge=2.0, min=0.0,
                 max=b - a, f0=f[0], f1=f[1]) for (a, b), f in zip(su.segs, su.faces)]
    s = su.scene(C, L, trace)
    opts = coherent_options(C, k=K, pol=POL)
    st = su.scene(C, L, "optix").build_dfr_coherent_tx_states(
        edge_record(C, L, rows), vec3(L, [tuple(su.src)]), coherent_material(C, L, [1], [0], [1], [1], [False]), opts)
    if st.count == 0:
        return set()
    st.select_stationary_point = L.Float([1.0] * st.count)
    kept = [int(x) - 10 for x in st.edge_index.numpy()]   # edge_record numbers its edges from 10
    return coherent_cells(C, L, s, st, 0, opts, su,
                          lambda i: kept.index(su.seg[i]) if su.seg[i] in kept else None)


def by_pair_filter(C, L, A, trace, su):
    s = su.scene(C, L, trace)
    n = len(su.q)
    st, _ = utd_states(C, L, su.q, [su.src] * n, [0] * n)   # edge 0: never the second edge
    st.edge_dir, st.n0, st.n_face_n = vec3(L, [E] * n), vec3(L, [N0] * n), vec3(L, [-N0] * n)
    st.wedge_n = L.Float([2.0] * n)
    at = [(q - su.base) @ E for q in su.q]
    st.edge_line_min = L.Float([su.segs[j][0] - u for u, j in zip(at, su.seg)])
    st.edge_line_max = L.Float([su.segs[j][1] - u for u, j in zip(at, su.seg)])
    st.adjacent_face0 = L.Int([su.faces[j][0] for j in su.seg])
    st.adjacent_face1 = L.Int([su.faces[j][1] for j in su.seg])

    def kept(point):
        e = C.DfrCoherentEdge()
        e.count = 2
        e.edge_pos = vec3(L, [point, point])
        e.adjacent_face0, e.adjacent_face1 = L.Int([-1, -1]), L.Int([-1, -1])
        to_one = L.Int([1] * 8)   # every edge a probe finds is the second edge
        every = s.build_dfr_coherent_higher_candidates(st, e, to_one)
        assert sorted(set(every.prev_index.numpy().tolist())) == list(range(n))
        r = s.build_dfr_coherent_higher_candidates(st, e, to_one, coherent_options(C, higher_filter_visibility=True))
        return set(r.prev_index.numpy().tolist()) if r.count else set()

    source = kept(su.src)
    return {i for i, R in enumerate(su.rxs) if i in source and i in kept(R)}


def dfr_material(C, L):
    return acc.material(C, L, [1.0], [False])


def by_sampled(C, L, A, trace, su):
    s = su.scene(C, L, trace)
    out = set()
    for i, R in enumerate(su.rxs):
        r = s.accum_dfr_direct(acc.states(C, L, [su.stub(i)]), coh.cell_grid(C, R), dfr_material(C, L),
                               acc.options(C, direct_samples=8, strategy_mask=1, seed=7, wavelength=1.0,
                                           collect_debug_counts=True))
        if acc.counters(r)["direct_count"] > 0:
            out.add(i)
    return out


def by_chain(C, L, A, trace, su):
    s = su.scene(C, L, trace)
    out = set()
    for i, R in enumerate(su.rxs):
        d = _unit(su.q[i] - su.src)
        across = _unit(np.cross(d, E))
        first = dict(pos=tuple(su.src - 1e-3 * across), dir=tuple(across), t=(0.0, 2e-3), src=tuple(su.src - 0.5 * d),
                     power=1.0, alpha=2 * math.pi, prim0=-1, prim1=-1)
        r = s.accum_dfr(init_states(C, L, [first], [0]), init_states(C, L, [su.stub(i)], [1]), coh.cell_grid(C, R),
                        dfr_material(C, L), acc.options(C, direct_samples=8, strategy_mask=1, seed=7, max_order=2,
                                                        wavelength=1.0, collect_debug_counts=True))
        if acc.counters(r)["direct_count"] > 0:
            out.add(i)
    return out


ROUTES = {"paths": by_paths, "paths AD": by_paths_ad, "coherent records": by_coherent_records,
          "coherent builder": by_coherent_builder, "pair filter": by_pair_filter, "sampled": by_sampled,
          "chain": by_chain}
RUNS = [pytest.param(route, trace, id=f"{route}-{trace}") for route in ROUTES for trace in TRACE_BACKENDS
        if not (route == "pair filter" and trace != "optix")]


def test_the_table_has_both_answers():
    """The geometry does what the table says: the open scene, the far
    triangles and the named face alone block nothing; each blocker takes
    the receivers whose leg it crosses."""
    every = set(range(len(RXS)))
    for case in ("open", "open, split", "far triangle 1e5", "far triangle 1e6", "open, 3 km out"):
        assert expected(case, True) == expected(case, False) == every
    lost = {"plate 5 cm from the edge": {3}, "plate 1.5 m from the edge": {2, 3},
            "plate 1 m before the receiver": {2}, "plate 1 m after the source": {4, 5},
            "hidden base point": {0, 1}, "hidden stationary point": {2, 3}, "wall behind a named face": {0, 2, 4}}
    for case, gone in lost.items():
        for c in (case, case + ", split", case + ", far triangle 1e6", case + ", far triangle 1e5",
                  case + ", 3 km out", case + ", split, 3 km out"):
            if c in CASES:
                assert expected(c, True) == expected(c, False) == every - gone, c


@pytest.mark.parametrize("route, backend", RUNS)
@pytest.mark.parametrize("faces", ["named", "none"])
@pytest.mark.parametrize("case", list(CASES))
def test_every_route_gives_a_path_where_both_legs_are_clear(C, dr_jit, dr_ad, case, faces, route, backend):
    su = Setup(case, faces == "named")
    got = ROUTES[route](C, dr_jit, dr_ad, backend, su)
    want = expected(case, faces == "named")
    assert got == want, (sorted(got - want), sorted(want - got))


def end_margin(a, b):
    """The stated margin of a segment test: 2^-19 of the largest coordinate
    of its two end points (1e-5 at least)."""
    return max(2.0 ** -19 * float(np.max(np.abs(np.concatenate([a, b])))), 1e-5)


# A 4 mm plate across one leg of receiver 2 (whose leg to the source it
# shares with receiver 3), 1.5 margins from one of the leg's ends, 3 km out:
# between the margin a leg keeps at its end (one) and at its start (two),
# each leg traced from the source side.
NEAR_ENDS = {"source end of the source leg": (0, 0), "edge end of the source leg": (0, 1),
             "edge end of the receiver leg": (1, 0), "receiver end of the receiver leg": (1, 1)}


@pytest.mark.parametrize("route, backend", RUNS)
@pytest.mark.parametrize("where", list(NEAR_ENDS))
def test_every_route_keeps_the_same_margins_at_the_ends_of_a_leg(C, dr_jit, dr_ad, where, route, backend):
    """A leg keeps 2m at its start and m at its end on every route (the
    segment tests' rule): a blocker 1.5 m from an end blocks at the end of
    the leg and not at its start, whichever route asks."""
    leg, end = NEAR_ENDS[where]
    if route == "pair filter" and leg == 0:
        pytest.skip("the pair filter stands the source in as a next edge, so it walks the source leg backwards")
    su = Setup("open, 3 km out", True)
    a, b = (su.src, su.q[2]) if leg == 0 else (su.q[2], su.rxs[2])
    m = end_margin(a, b)
    start, d = (a, _unit(b - a)) if end == 0 else (b, _unit(a - b))
    su.meshes.append(plate(start + 1.5 * m * d, d, half=0.002))
    want = {i for i, (q, R) in enumerate(zip(su.q, su.rxs))
            if not any(blocked(p, r, unnamed(su, i), 2 * end_margin(p, r), end_margin(p, r))
                       for p, r in ((su.src, q), (q, R)))}
    assert want == (set(range(6)) if end == 0 else set(range(6)) - ({2, 3} if leg == 0 else {2}))
    got = ROUTES[route](C, dr_jit, dr_ad, backend, su)
    assert got == want, (sorted(got - want), sorted(want - got))


# ---------------------------------------------------------------- receivers at the edge's line
# Receivers at the edge's line, at z = -6 and 2 along it (local) and 0,
# 1e-5, 3 cm and 20 cm from it. On the line the diffracted ray runs along
# the edge, where the field has no limit: a receiver within the backend's
# minimum distance of the line (0.05 where the OptiX programs answer, 1e-4
# on the software backend) gets no path on any route, whichever point of the
# edge it is diffracted from, a receiver beyond it one.
AT_LINE = [(z, d) for z in (-6.0, 2.0) for d in (0.0, 1e-5, 0.03, 0.2)]
MIN_DISTANCE = {"optix": 0.05, "cuda": 1e-4}


class AtLine(Setup):
    """The open scene with the receivers of AT_LINE."""

    def __init__(self):
        super().__init__("open", True)
        self.rxs = [place(polar(d, 250, z)) for z, d in AT_LINE]
        self.q = [stationary(self.src, R) for R in self.rxs]
        self.seg = [segment_of(self.split, q) for q in self.q]


def by_coherent_stored_point(C, L, A, trace, su):
    """The builder's states with the stationary search off, as states made
    by hand come: each diffracts at its stored point, the start of its
    segment, also towards a receiver at the edge's line."""
    rows = [dict(pos=tuple(su.base + a * E), dir=tuple(E), n0=tuple(N0), nn=tuple(-N0), wedge=2.0, min=0.0,
                 max=b - a, f0=f[0], f1=f[1]) for (a, b), f in zip(su.segs, su.faces)]
    opts = coherent_options(C, k=K, pol=POL)
    st = su.scene(C, L, "optix").build_dfr_coherent_tx_states(
        edge_record(C, L, rows), vec3(L, [tuple(su.src)]), coherent_material(C, L, [1], [0], [1], [1], [False]), opts)
    st.select_stationary_point = L.Float([0.0] * st.count)
    return coherent_cells(C, L, su.scene(C, L, trace), st, 0, opts, su, lambda i: su.seg[i])


AT_LINE_ROUTES = dict(ROUTES, **{"coherent stored point": by_coherent_stored_point})
AT_LINE_RUNS = [pytest.param(route, trace, id=f"{route}-{trace}") for route in AT_LINE_ROUTES
                for trace in TRACE_BACKENDS if route != "pair filter"]


@pytest.mark.parametrize("route, backend", AT_LINE_RUNS)
def test_no_route_reaches_a_receiver_at_the_edge_line(C, dr_jit, dr_ad, route, backend):
    su = AtLine()
    want = {i for i, R in enumerate(su.rxs)
            if np.linalg.norm(np.cross(np.asarray(R, np.float32) - su.base, E)) > MIN_DISTANCE[backend]}
    assert want == ({3, 7} if backend == "optix" else {2, 3, 6, 7})
    got = AT_LINE_ROUTES[route](C, dr_jit, dr_ad, backend, su)
    assert got == want, (sorted(got - want), sorted(want - got))
