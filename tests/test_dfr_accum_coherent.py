"""Scene.accum_dfr_coherent_direct: the records route's worked example, UTD
fields of a perfectly conducting wedge against a double-precision
Kouyoumjian-Pathak evaluation, owner codes, where the two trace backends
differ by design, visibility and receiver validity, messages, routes and
launches."""
import importlib
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from helpers import TRACE_BACKENDS as BACKENDS
import test_dfr_coherent_builders as tb
from test_dfr_coherent_builders import cplx, v3

kp = importlib.import_module("kp_reference")

P = "Scene::accum_dfr_coherent_direct(): "
FAR = [(100, 100, 100), (101, 100, 100), (100, 101, 100)]
K = 2 * np.pi
TX = (-3.0, 2.0, 0.5)
FIELDS = [f"{g}_field_{a}" for g in ("direct", "multi") for a in "xyz"]
COUNTS = ["direct_count", "multi_count", "visibility_reject_count", "utd_reject_count"]


# ---------------------------------------------------------------- helpers

def scene(C, L, trace, tris=(FAR,), dynamic=()):
    return tb.make_scene(C, L, list(tris), trace=trace, dynamic=dynamic)


def mesh_scene(C, L, trace, meshes):
    """meshes: (vertices, faces) pairs, one mesh each."""
    s = C.Scene("drjit", trace)
    for verts, faces in meshes:
        f = np.asarray(faces, np.int32).reshape(-1, 3)
        m = C.Mesh(v3(L, verts), L.Array3i(*(L.Int(f[:, i]) for i in range(3))))
        m.edges_enabled = False
        s.add_mesh(m, False)
    s.build()
    return s


def grid(C, axis=2, pos=0.3, b=(-4, 4, -4, 4), res=(4, 4), area=1.0):
    g = C.DfrGrid()
    g.axis, g.position = axis, pos
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = b
    g.resolution0, g.resolution1 = res
    g.cell_area = area
    return g


def cell_grid(C, point, half=1e-3):
    """One cell of a z-plane grid centred on `point`."""
    x, y, z = point
    return grid(C, 2, z, (x - half, x + half, y - half, y + half), (1, 1))


def centres(g):
    out = []
    for c in range(g.resolution0 * g.resolution1):
        ix, iy = c % g.resolution0, c // g.resolution0
        c0 = g.coord0_min + (ix + 0.5) / g.resolution0 * (g.coord0_max - g.coord0_min)
        c1 = g.coord1_min + (iy + 0.5) / g.resolution1 * (g.coord1_max - g.coord1_min)
        out.append({0: (g.position, c0, c1), 1: (c0, g.position, c1), 2: (c0, c1, g.position)}[g.axis])
    return np.array(out, float)


def options(C, **kw):
    return tb.coherent_options(C, **kw)


def field(r, group="direct"):
    return np.stack([cplx(getattr(r, f"{group}_field_{a}")) for a in "xyz"], 1)


def counts(r):
    return {k: np.asarray(getattr(r, k).numpy()).tolist() for k in COUNTS}


# A wedge edge along +z through the origin; face 0 lies along +x with
# normal +y. n = 2 is a half plane (face n normal -y), n = 1.5 a right-angled
# corner whose face n lies along -y with normal -x.
WEDGES = {2.0: (0, -1, 0), 1.5: (-1, 0, 0)}


def wedge_states(C, L, n=2.0, pol=(1.0, 0.0, 0.0), tx=TX, line=(-6.0, 6.0), search=False, k=K, frame=None):
    """The builder's transmitter states for one edge (faces without a
    material: perfect conductors), with the stationary search switched as
    asked. `frame` = (rotation, shift) moves the edge and the transmitter
    off the axes: x -> rotation @ x + shift."""
    m, shift = frame if frame is not None else (np.eye(3), np.zeros(3))
    at = lambda x: tuple(m @ np.asarray(x, float) + shift)  # noqa: E731
    turn = lambda x: tuple(m @ np.asarray(x, float))  # noqa: E731
    s = scene(C, L, "optix")
    row = dict(pos=at((0, 0, 0)), dir=turn((0, 0, 1)), n0=turn((0, 1, 0)), nn=turn(WEDGES[n]), wedge=n, min=line[0],
               max=line[1])
    st = s.build_dfr_coherent_tx_states(tb.edge_record(C, L, [row]), v3(L, [at(tx)]),
                                        tb.material(C, L, [1], [0], [1], [1], [False]), options(C, k=k, pol=pol))
    assert st.count == 1
    st.select_stationary_point = L.Float([1.0 if search else 0.0])
    return st


def replicate(L, st, n):
    """Every member the accumulation checks, repeated from lane 0 to n lanes."""
    import drjit as dr
    idx = L.UInt32(np.zeros(n, np.uint32))
    for name in ("edge_pos", "edge_dir", "n0", "n_face_n", "source_pos", "incident_basis_u", "incident_basis_v",
                 "incident_basis_k"):
        v = getattr(st, name)
        setattr(st, name, L.Array3f(*(dr.gather(L.Float, v[i], idx) for i in range(3))))
    for name in ("wedge_n", "edge_line_min", "edge_line_max", "select_stationary_point") + tuple(
            f"face{f}_{m}" for f in (0, 1) for m in ("eta_r", "mu_r", "sigma", "gain", "use_fresnel")):
        setattr(st, name, dr.gather(L.Float, getattr(st, name), idx))
    for name in ("owner_code", "adjacent_face0", "adjacent_face1"):
        setattr(st, name, dr.gather(L.Int, getattr(st, name), idx))
    for name in ("incident_field", "incident_normal_derivative", "r_face0", "r_face_n", "incident_vector_x",
                 "incident_vector_y", "incident_vector_z", "incident_normal_derivative_vector_x",
                 "incident_normal_derivative_vector_y", "incident_normal_derivative_vector_z", "incident_jones_u",
                 "incident_jones_v", "incident_derivative_jones_u", "incident_derivative_jones_v") + tuple(
            f"face{f}_operator_m{a}{b}" for f in (0, 1) for a in "01" for b in "01"):
        z = getattr(st, name)
        setattr(st, name, L.Complex2f(dr.gather(L.Float, z.real, idx), dr.gather(L.Float, z.imag, idx)))
    st.count = n
    return st


def records(C, L, prefix=0):
    st = C.DfrStates()
    st.count = 1
    st.edge_index = L.Int([0])
    st.edge_pos, st.edge_dir = v3(L, [(-5, 0, 0)]), v3(L, [(1, 0, 0)])
    st.edge_t_min, st.edge_t_max = L.Float([0.0]), L.Float([10.0])
    st.n0, st.n1 = v3(L, [(0, 0, 1)]), v3(L, [(0, 1, 0)])
    st.prim0, st.prim1 = L.Int([-1]), L.Int([-1])
    st.exterior_angle = L.Float([2 * np.pi])
    st.src, st.src_power = v3(L, [(-2, 1, 1)]), L.Float([1.0])
    st.wi, st.d0 = v3(L, [(0, 0, 1)]), v3(L, [(0, 0, 1)])
    st.prefix_depth = L.Int([prefix])
    return st


RECORDS_GRID = dict(axis=1, pos=-2.0, b=(3.5, 4.5, -2.5, -1.5), res=(1, 1), area=1.0)


# ---------------------------------------------------------------- records route

@pytest.mark.parametrize("prefix", [0, 1])
def test_records_route_worked_example(C, dr_jit, trace, prefix):
    """Edge from (-5,0,0) along +x, source (-2,1,1): the stationary point is
    the origin, the path 7.348469 long; the power model's amplitude with that
    phase lands in the x sum chosen by prefix_depth."""
    L = dr_jit
    s = scene(C, L, trace)
    r = s.accum_dfr_coherent_direct(records(C, L, prefix), grid(C, **RECORDS_GRID), C.DfrMaterial(),
                                    options(C, wavelength=1.0))
    want = 0.0209705 * np.exp(-1j * 2 * np.pi * 7.348469)
    assert abs(want - complex(-0.0121624, -0.0170833)) < 1e-6
    got, other = ("multi", "direct") if prefix else ("direct", "multi")
    assert r.grid_cell_count == 1
    assert abs(cplx(getattr(r, got + "_field_x"))[0] - want) < 1e-5
    assert int(getattr(r, got + "_count")[0]) == 1 and int(getattr(r, other + "_count")[0]) == 0
    for name in FIELDS:
        if name != got + "_field_x":
            assert not np.any(cplx(getattr(r, name))), name


# ---------------------------------------------------------------- UTD route

def rotation(axis, angle):
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


# name -> (n, transmitter in the wedge's frame, frame); the grid stays put.
PEC_GEOMETRIES = {
    "half plane": (2.0, TX, None),
    "half plane, steep oblique incidence": (2.0, (-1.0, 1.5, 4.0), None),
    "right-angled wedge": (1.5, TX, None),
    "right-angled wedge, skew and shifted": (1.5, (2.0, 2.5, -1.5), (rotation((1, 2, 3), 0.7), (0.4, -0.3, 0.2))),
}
# name -> (omega, gain of both faces, which stay without a material).
PEC_FACES = {"omega 0": (0.0, None), "omega > 0": (2 * np.pi * 3e8, None),
             "omega > 0, gain 0.5": (2 * np.pi * 3e8, 0.5)}


@pytest.mark.parametrize("geometry", list(PEC_GEOMETRIES))
@pytest.mark.parametrize("faces", list(PEC_FACES))
def test_builder_states_match_kouyoumjian_pathak(C, dr_jit, trace, geometry, faces):
    """The builder's states (faces without a material: perfect conductors),
    every cell diffracting at edge_pos: the fields equal the double-precision
    field with the soft coefficient on the component in the plane of the
    edge and the incident ray and the hard one across it, the finite-edge
    factor of the segment and the geometric-mean sin beta0; a face gain
    scales both reflected terms. Checked for a purely soft, a purely hard and
    a mixed polarisation. The states as built (the stationary search on)
    give the field diffracted at each cell's stationary point."""
    L = dr_jit
    n, tx, frame = PEC_GEOMETRIES[geometry]
    omega, gain = PEC_FACES[faces]
    m, shift = frame if frame is not None else (np.eye(3), np.zeros(3))
    Q, e, S = np.asarray(shift, float), m @ [0.0, 0.0, 1.0], m @ np.asarray(tx, float) + shift
    ki = (Q - S) / np.linalg.norm(Q - S)
    hard = np.cross(ki, e) / np.linalg.norm(np.cross(ki, e))
    g = grid(C)
    s = scene(C, L, trace)
    term = None if gain is None else (lambda sign, beta, reflected, n_, kl:  # noqa: E731
                                      kp.kp_term(sign, beta, n_, kl) * (gain if reflected else 1.0))
    for search in (False, True):
        for pol in (tuple(np.cross(ki, hard)), tuple(hard), (0.3, 0.5, 0.8)):
            st = wedge_states(C, L, n, pol, tx=tx, search=search, frame=frame)
            if gain is not None:
                st.face0_gain, st.face1_gain = L.Float([gain]), L.Float([gain])
            got = field(s.accum_dfr_coherent_direct(st, g, 0, options(C, omega=omega, pol=pol)))
            compared = 0
            for c, rx in enumerate(centres(g)):
                try:
                    ref = kp.edge_diffraction(Q - 6 * e, e, 12.0, m @ [0, 1, 0], m @ WEDGES[n], n * np.pi, S, rx, K,
                                              polarization=pol, point=None if search else Q, term=term)
                except ValueError:  # inside the wedge: no reference
                    continue
                if not ref.interior:  # no contribution from beyond the segment's ends
                    assert not np.any(got[c]), (search, pol, c)
                    continue
                compared += 1
                assert np.linalg.norm(got[c] - ref.field) <= 1e-3 * np.linalg.norm(ref.field), (search, pol, c)
            assert compared >= 8, (search, pol)


def _polar(r, deg, z):
    return (r * np.cos(np.deg2rad(deg)), r * np.sin(np.deg2rad(deg)), z)


# The half plane of WEDGES[2.0] seen from 30 m and 25 m, obliquely, far from
# both shadow boundaries; the stationary point is the origin.
FAR_TX, FAR_RX = _polar(30, 140, 6), _polar(25, 250, -5)


def edge_share(lo, hi, src=FAR_TX, rx=FAR_RX):
    """The share of the edge integral carried by [lo, hi] around the origin."""
    rho_i, rho = np.hypot(*src[:2]), np.hypot(*rx[:2])
    return kp.finite_edge_factor(lo, hi, K, rho_i, np.linalg.norm(src), rho, np.linalg.norm(rx))


def test_finite_edges_against_the_infinite_edge(C, dr_jit, trace):
    """Segments of half length 1 to 100 m around the stationary point, and
    two off-centre ones, against the double-precision field of the infinite
    edge E: without the stationary search both backends give Fe E, Fe the
    segment's share of the edge integral by quadrature along the edge (so
    Fe tends to 1: within 0.1 dB at 100 m); with it both backends leave
    the interior point at E."""
    L = dr_jit
    pol = (0.3, 0.5, 0.8)
    inf = kp.edge_diffraction((0, 0, -1), (0, 0, 1), 2.0, (0, 1, 0), WEDGES[2.0], 2 * np.pi, FAR_TX, FAR_RX, K,
                              polarization=pol, point=(0, 0, 0), edge_factor="none").field
    s = scene(C, L, trace)
    g = cell_grid(C, FAR_RX)
    assert np.allclose(centres(g), [FAR_RX])
    for lo, hi in [(-1, 1), (-5, 5), (-10, 10), (-20, 20), (-100, 100), (-3, 12), (2, 9)]:
        for search in (False, True) if lo < 0 < hi and lo == -hi else (False,):
            st = wedge_states(C, L, 2.0, pol, tx=FAR_TX, line=(lo, hi), search=search)
            got = field(s.accum_dfr_coherent_direct(st, g, 0, options(C, pol=pol)))[0]
            want = inf if search else edge_share(lo, hi) * inf
            assert np.linalg.norm(got - want) <= 2e-4 * np.linalg.norm(want), (lo, hi, search)
    assert abs(20 * np.log10(abs(edge_share(-100, 100)))) < 0.1


# A right-angled wedge turned and moved off the axes, lit at 45 degrees to
# its edge at its stored point (the frame's origin), its segment z in
# [-6, 6]; receivers 28.6 degrees round from face 0 at z = -3 and 2.5 along
# the edge, or beyond its end at 8, and 0, 1e-5, 3 cm and 20 cm from its line.
TILTED = (rotation((1, 2, 3), 0.7), np.array([3.0, -2.0, 1.0]))
TX_45 = (5 * np.cos(np.pi / 3), 5 * np.sin(np.pi / 3), -5.0)
AT_LINE = [(z, d) for z in (-3.0, 2.5, 8.0) for d in (0.0, 1e-5, 0.03, 0.2)]
MIN_DISTANCE = {"optix": 0.05, "cuda": 1e-4}


def tilted_fields(C, L, trace, route, rxs):
    """The field at each receiver of the tilted wedge's state: the coherent
    accumulation at its stored point or with the stationary search (a cell
    each), or the native export."""
    m, shift = TILTED
    if route != "export":
        st = wedge_states(C, L, 1.5, tx=TX_45, search=route == "stationary search", frame=TILTED)
        s = scene(C, L, trace)
        return [field(s.accum_dfr_coherent_direct(st, cell_grid(C, rx, 1e-6), 0, options(C)))[0] for rx in rxs]
    import test_dfr_paths as tp
    e = m @ [0.0, 0.0, 1.0]
    row = dict(edge=0, pos=tuple(shift - 6 * e), dir=tuple(e), t=(0.0, 12.0), n0=tuple(m @ [0, 1, 0]),
               n1=tuple(m @ WEDGES[1.5]), alpha=1.5 * np.pi, src=tuple(m @ np.asarray(TX_45) + shift), power=1.0,
               prim0=-1, prim1=-1)
    got = tp.paths(tp.trace(C, L, tp.build_scene(C, L, [tp.FAR], trace), [row], rxs))
    out = [np.zeros(3, complex) for _ in rxs]
    for p in got:
        out[int(p[1])] = p[7:13:2] + 1j * p[8:13:2]
    return out


@pytest.mark.parametrize("route", ["stored point", "stationary search", "export"])
def test_receiver_at_the_edge_line_gets_no_field(C, dr_jit, trace, route):
    """A hand-set state on the tilted wedge: a receiver within the
    backend's minimum distance of the edge's line (0.05 OptiX, 1e-4
    software) gets no field, whichever point the state diffracts at and on
    the export too; one beyond it the double-precision wedge field of the
    segment (at the stored point, its finite-edge share) or of the infinite
    edge at its stationary point."""
    L = dr_jit
    m, shift = TILTED
    e = m @ [0.0, 0.0, 1.0]
    # The receivers as the cells hold them.
    rxs = [centres(cell_grid(C, m @ np.array([d * np.cos(0.5), d * np.sin(0.5), z]) + shift, 1e-6))[0]
           for z, d in AT_LINE]
    fields = tilted_fields(C, L, trace, route, rxs)
    search = route != "stored point"
    beyond = 0
    for (z, d), rx, got in zip(AT_LINE, rxs, fields):
        if np.linalg.norm(np.cross(rx - shift, e)) <= MIN_DISTANCE[trace]:
            assert not np.any(got), (z, d)
            continue
        ref = kp.edge_diffraction(shift - 6 * e, e, 12.0, m @ [0, 1, 0], m @ WEDGES[1.5], 1.5 * np.pi,
                                  m @ np.asarray(TX_45) + shift, rx, K, point=None if search else shift)
        if search and not ref.interior:
            assert not np.any(got), (z, d)
            continue
        beyond += 1
        assert np.linalg.norm(got - ref.field) <= 2e-3 * np.linalg.norm(ref.field), (z, d)
    assert beyond >= (2 if trace == "optix" else 4) + (0 if search else 1)


def test_builder_states_owner_codes(C, dr_jit, trace):
    """States as the builder makes them (stationary search, owner 0): only
    the direct sums fill; owner 1 moves the same sums to the multi side, any
    other code counts as direct."""
    L = dr_jit
    st = wedge_states(C, L, 2.0, (0.3, 0.5, 0.8), search=True)
    s = scene(C, L, trace)
    g = grid(C)
    base = s.accum_dfr_coherent_direct(st, g, 0, options(C))
    ref = field(base)
    assert np.all(np.linalg.norm(ref, axis=1) > 0)
    for code, group in [(0, "direct"), (1, "multi"), (2, "direct"), (-7, "direct")]:
        st.owner_code = L.Int([code])
        r = s.accum_dfr_coherent_direct(st, g, 0, options(C))
        other = "multi" if group == "direct" else "direct"
        assert np.allclose(field(r, group), ref, rtol=1e-6, atol=0), code
        assert not np.any(field(r, other)), code
        assert counts(r)[group + "_count"] == [1] * 16 and counts(r)[other + "_count"] == [0] * 16


@pytest.mark.parametrize("k", [None, 0.0, -K, math.nan, math.inf], ids=["default options", "0", "negative", "nan", "inf"])
def test_k_not_positive_is_refused(C, dr_jit, trace, k):
    """Both routes read k for the phase of every path: k 0 or negative
    used to give the UTD route a field of zeros, as if the edge were dark,
    and the sampled route its field at any phase. Refused after the
    wavelength check."""
    L = dr_jit
    s = scene(C, L, trace)
    o = C.DfrCoherentOptions() if k is None else options(C, k=k)
    for st in (wedge_states(C, L, 2.0, search=True), records(C, L)):
        with pytest.raises(RuntimeError) as e:
            s.accum_dfr_coherent_direct(st, grid(C), C.DfrMaterial(), o)
        assert str(e.value) == P + "k must be positive."
        o.wavelength = 0.0
        with pytest.raises(RuntimeError) as e:
            s.accum_dfr_coherent_direct(st, grid(C), C.DfrMaterial(), o)
        assert str(e.value) == P + "wavelength must be positive."
        o.wavelength = 1.0


def test_backends_agree_but_for_their_minimum_distance(C, dr_jit):
    """With and without the stationary search, on a half plane and on a
    right-angled wedge (cells inside the solid within the face margin
    included), both backends give the same sums; only a receiver 0.01 from
    the diffraction point is reached by the software backend alone (1e-4
    against 0.05 as minimum distance)."""
    L = dr_jit
    g = grid(C, res=(8, 8))
    for n in WEDGES:
        for search in (False, True):
            st = wedge_states(C, L, n, (0.3, 0.5, 0.8), search=search)
            a, b = (scene(C, L, t).accum_dfr_coherent_direct(st, g, 0, options(C, collect_debug_counts=True))
                    for t in BACKENDS)
            assert counts(a) == counts(b) and sum(counts(a)["direct_count"]) >= 40, (n, search)
            assert np.allclose(field(a), field(b), rtol=1e-5, atol=1e-12), (n, search)

    near = (-0.00707, 0.00707, 0.0)  # the stationary point of a source at z = 0 is the origin
    st = wedge_states(C, L, 2.0, tx=(-3.0, 2.0, 0.0), line=(-20.0, 20.0), search=True)
    got = {t: scene(C, L, t).accum_dfr_coherent_direct(st, cell_grid(C, near), 0,
                                                       options(C, collect_debug_counts=True)) for t in BACKENDS}
    assert counts(got["cuda"])["direct_count"] == [1] and np.linalg.norm(field(got["cuda"])) > 0
    assert counts(got["optix"])["utd_reject_count"] == [1] and not np.any(field(got["optix"]))


# A plate across the hop from the diffraction point (the origin) to the cell
# centred on (-2, -2, 0.3).
BLOCKER = ([(-1.5, -0.5, -1.0), (-0.5, -1.5, -1.0), (-1.0, -1.0, 1.5)], [(0, 1, 2)])
TWO_CELLS = dict(axis=2, pos=0.3, b=(-3, 3, -3, -1), res=(2, 1))


@pytest.mark.parametrize("route", ["utd", "records"])
def test_blocked_cell_and_prefilter_off(C, dr_jit, trace, route):
    L = dr_jit
    s = mesh_scene(C, L, trace, [BLOCKER])
    g = grid(C, **TWO_CELLS)
    if route == "utd":
        st, mat = wedge_states(C, L, 2.0, search=False), 0
    else:
        st, mat = records(C, L), C.DfrMaterial()
        st.edge_pos, st.edge_dir, st.edge_t_min, st.edge_t_max = (v3(L, [(0, 0, -1)]), v3(L, [(0, 0, 1)]),
                                                                  L.Float([0.0]), L.Float([2.0]))
        st.src = v3(L, [TX])
    on = s.accum_dfr_coherent_direct(st, g, mat, options(C, collect_debug_counts=True))
    off = s.accum_dfr_coherent_direct(st, g, mat, options(C, collect_debug_counts=True, prefilter_visibility=False))
    assert counts(on)["visibility_reject_count"] == [1, 0] and counts(on)["direct_count"] == [0, 1]
    assert counts(off)["visibility_reject_count"] == [0, 0] and counts(off)["direct_count"] == [1, 1]
    assert np.allclose(field(off)[1], field(on)[1], rtol=1e-6) and np.linalg.norm(field(off)[0]) > 0


def box(lo, hi):
    """A closed box with outward-facing triangles."""
    x0, y0, z0 = lo
    x1, y1, z1 = hi
    v = [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0), (x0, y0, z1), (x1, y0, z1), (x1, y1, z1),
         (x0, y1, z1)]
    f = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4), (2, 3, 7), (2, 7, 6), (1, 2, 6),
         (1, 6, 5), (0, 4, 7), (0, 7, 3)]
    return v, f


# The corner's two faces as plates: face 0 (y = 0, x in [0, 1], normal +y)
# and face n (x = 0, y in [-2, 0], normal -x).
OPEN_CORNER = [([(0, 0, -2), (0, 0, 2), (1, 0, 2), (1, 0, -2)], [(0, 1, 2), (0, 2, 3)]),
               ([(0, 0, -2), (0, -2, -2), (0, -2, 2), (0, 0, 2)], [(0, 1, 2), (0, 2, 3)])]


def test_receiver_inside_closed_box_or_open_surface(C, dr_jit, trace):
    """A receiver just inside face n of a right-angled corner: inside a
    closed solid both probes leave through back faces (a UTD reject); between
    two open plates one probe escapes and the cell counts."""
    L = dr_jit
    st = wedge_states(C, L, 1.5, (0.3, 0.5, 0.8), search=False)
    g = cell_grid(C, (0.05, -1.0, 0.3))
    o = options(C, collect_debug_counts=True, prefilter_visibility=False)
    closed = mesh_scene(C, L, trace, [box((0, -2, -2), (2, 0, 2))]).accum_dfr_coherent_direct(st, g, 0, o)
    opened = mesh_scene(C, L, trace, OPEN_CORNER).accum_dfr_coherent_direct(st, g, 0, o)
    assert counts(closed)["utd_reject_count"] == [1] and not np.any(field(closed))
    assert counts(opened)["direct_count"] == [1] and np.linalg.norm(field(opened)) > 0
    # Deep inside the solid (beyond the margin) no probe is needed: a reject either way.
    deep = mesh_scene(C, L, trace, OPEN_CORNER).accum_dfr_coherent_direct(st, cell_grid(C, (1.0, -1.0, 0.3)), 0, o)
    assert counts(deep)["utd_reject_count"] == [1]


# ---------------------------------------------------------------- checks, routes, launches

def test_messages_in_order(C, dr_jit, dr_ad):
    L, A = dr_jit, dr_ad
    s = scene(C, L, "cuda", dynamic=(0,))
    utd = wedge_states(C, L, 2.0)
    rec = records(C, L)

    def with_(st, **kw):
        for name, value in kw.items():
            setattr(st, name, value)
        return st

    def call(states=None, g=None, mat=None, scene_=None, active=True, **kw):
        return (scene_ or s).accum_dfr_coherent_direct(states or utd, g or grid(C), mat or C.DfrMaterial(),
                                                       options(C, **kw), active)

    pending = scene(C, L, "cuda", dynamic=(0,))
    pending.set_mesh_transform(0, A.Matrix4f(1.0))
    many = with_(C.DfrStates(), count=0, edge_index=L.Int([0, 1, 2]))  # no fallback to the index width
    cases = [
        (lambda: call(scene_=C.Scene("drjit", "cuda")), "scene is not built."),
        (lambda: call(states=rec, scene_=pending), "scene has pending updates. Call Scene::sync() first."),
        (lambda: call(g=grid(C, axis=-1)), "grid.axis must be 0, 1, or 2."),
        (lambda: call(g=grid(C, res=(3, 0))), "grid resolution must be positive."),
        (lambda: call(g=grid(C, b=(0, np.nan, 0, 1))), "grid bounds must be ordered."),
        (lambda: call(states=rec, g=grid(C, area=0.0), wavelength=0.0), "grid.cell_area must be positive."),
        (lambda: call(wavelength=0.0), "wavelength must be positive."),
        (lambda: call(max_order=2), "only max_order == 1 is supported."),
        (lambda: call(receiver_model=1), "only matched isotropic receivers are supported."),
        (lambda: call(states=C.DfrCoherentUtdStates()), "invalid state count. states.count is 0; it must be positive."),
        (lambda: call(states=many), "invalid state count. states.count is 0; it must be positive."),
        (lambda: call(states=with_(wedge_states(C, L), count=2)),
         "full UTD state fields must cover state count. edge_pos has 1 lane for 2 states."),
        (lambda: call(states=with_(wedge_states(C, L), source_pos=L.Array3f(L.Float([0]), L.Float(), L.Float([0])))),
         "full UTD state fields must cover state count. source_pos has 0 lanes for 1 state."),
        (lambda: call(states=with_(wedge_states(C, L), face1_operator_m10=L.Complex2f(L.Float([0]), L.Float()))),
         "full UTD state fields must cover state count. face1_operator_m10 has 0 lanes for 1 state."),
        (lambda: call(states=with_(records(C, L), wi=L.Array3f(L.Float([0]), L.Float([0]), L.Float()))),
         "state fields must cover state count. wi has 0 lanes for 1 state."),
        (lambda: call(states=rec, mat=(lambda m: (setattr(m, "eta_r", L.Float()), m)[1])(C.DfrMaterial())),
         "material payload must not be empty."),
        (lambda: call(states=rec, mat=tb.material(C, L, [1, 1], [0], [1, 1], [1, 1], [True, True])),
         "material payload fields must have matching widths."),
        (lambda: call(g=grid(C, res=(3, 2 ** 30))),
         "invalid launch count. 3 x 1073741824 cells x 1 state is 3221225472 lanes; at most 2147483647."),
        (lambda: call(states=rec, g=grid(C, res=(3, 2 ** 30))),
         "invalid launch count. 3 x 1073741824 cells x 1 state is 3221225472 lanes; at most 2147483647."),
        (lambda: call(active=L.Bool([True, False])), "active width must be 1 or match state count."),
        (lambda: call(states=rec, active=L.Bool()), "active width must be 1 or match state count."),
    ]
    for fn, msg in cases:
        with pytest.raises(RuntimeError) as e:
            fn()
        assert str(e.value) == P + msg, msg
    # The UTD route reads no cell area.
    r = call(g=grid(C, area=0.0))
    assert r.grid_cell_count == 16


def test_launch_width_is_checked_in_64_bits(C, dr_jit):
    """65537 cells of 65537 states: 2^32 + 2^17 + 1 lanes, which a 32-bit
    product would take for 131073."""
    L = dr_jit
    S = 65537
    st = wedge_states(C, L, 2.0)
    replicate(L, st, S)
    s = scene(C, L, "cuda")
    with pytest.raises(RuntimeError) as e:
        s.accum_dfr_coherent_direct(st, grid(C, res=(S, 1)), 0, options(C))
    assert str(e.value) == ("Scene::accum_dfr_coherent_direct(): invalid launch count. "
                            "65537 x 1 cells x 65537 states is 4295098369 lanes; at most 2147483647.")
    # One cell of the same states runs.
    r = s.accum_dfr_coherent_direct(st, cell_grid(C, (1.5, -2.0, 0.3)), 0, options(C))
    assert int(r.direct_count[0]) == S


def test_ad_routes_check_then_refuse(C, dr_jit, dr_ad):
    L, A = dr_jit, dr_ad
    s = scene(C, L, "cuda")
    utd, rec = C.DfrCoherentUtdStatesAD(), C.DfrStatesAD()
    cases = [
        (s, utd, grid(C), C.DfrMaterialAD(), "AD inputs are not supported yet."),
        (s, utd, grid(C, area=0.0), "anything", "AD inputs are not supported yet."),
        (s, rec, grid(C, area=0.0), C.DfrMaterialAD(), "grid.cell_area must be positive."),
        (s, rec, grid(C), C.DfrMaterialAD(), "AD inputs are not supported yet."),
        (C.Scene("drjit", "cuda"), utd, grid(C), 1, "scene is not built."),
        (s, utd, grid(C, axis=3), 1, "grid.axis must be 0, 1, or 2."),
        (s, rec, grid(C), C.DfrMaterialAD(), "AD inputs are not supported yet."),
    ]
    for sc, st, g, m, msg in cases:
        with pytest.raises(RuntimeError) as e:
            sc.accum_dfr_coherent_direct(st, g, m, options(C, receiver_model=0), A.Bool([True]))
        assert str(e.value) == P + msg
    with pytest.raises(RuntimeError) as e:
        s.accum_dfr_coherent_direct(rec, grid(C), C.DfrMaterialAD(), options(C, receiver_model=4))
    assert str(e.value) == P + "only matched isotropic receivers are supported."


def test_binding_routes(C, dr_jit, dr_ad):
    L = dr_jit
    s = scene(C, L, "cuda")
    utd = wedge_states(C, L)
    o = options(C)
    for material in (0, "ignored", C.DfrMaterialAD(), C.DfrMaterial()):
        assert isinstance(s.accum_dfr_coherent_direct(utd, grid(C), material, o), C.DfrCoherentAccum)
    r = s.accum_dfr_coherent_direct(states=records(C, L), grid=grid(C, **RECORDS_GRID), material=C.DfrMaterial(),
                                    options=o, active=L.Bool([True]))
    assert isinstance(r, C.DfrCoherentAccum) and int(r.direct_count[0]) == 1
    off = s.accum_dfr_coherent_direct(records(C, L), grid(C, **RECORDS_GRID), C.DfrMaterial(), o, False)
    assert int(off.direct_count[0]) == 0
    with pytest.raises(TypeError):
        s.accum_dfr_coherent_direct(utd, grid(C), None, o)
    for bad in (C.DfrCoherentEdge(), C.DfrAccum(), 3):
        with pytest.raises(TypeError):
            s.accum_dfr_coherent_direct(bad, grid(C), C.DfrMaterial(), o)
    with pytest.raises(RuntimeError, match="^bad cast$"):
        s.accum_dfr_coherent_direct(records(C, L), grid(C), C.DfrMaterialAD(), o)
    with pytest.raises((RuntimeError, TypeError)):
        s.accum_dfr_coherent_direct(utd, grid(C), 0, o, "not a mask")
    names = [n for n in C.Scene.__dict__ if not n.startswith("__")]
    order = ["accum_dfr_direct", "accum_dfr_coherent_direct", "build_dfr_coherent_tx_states"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    assert names.index(order[0]) + 1 == names.index(order[1]) == names.index(order[2]) - 1


def test_launch_audit_and_slot(C, dr_jit, hooks):
    """One launch of cells x states lanes under "accum_dfr": slot 15 outside
    split mode on OptiX, phase 4 on the software backend."""
    L = dr_jit
    st = wedge_states(C, L)
    g = grid(C, res=(3, 2))
    s = scene(C, L, "optix")
    C.native_launch_audit_clear()
    s.accum_dfr_coherent_direct(st, g, 0, options(C))
    assert C.native_launch_audit()["accum_dfr"]["optix_launch"] == 1
    assert hooks.scene_launch_pipeline(s, 15) is not None and hooks.scene_launch_pipeline(s, 14) is None
    s = scene(C, L, "cuda")
    C.native_launch_audit_clear()
    s.accum_dfr_coherent_direct(records(C, L), g, C.DfrMaterial(), options(C))
    kernels = C.native_launch_audit()["accum_dfr"]["kernels"]
    assert [(k["label"], k["launches"], k["total_items"]) for k in kernels] == [
        ("dfr_accum_coherent_cuda_kernel", 1, 6)]
    # A refused call launches nothing.
    C.native_launch_audit_clear()
    with pytest.raises(RuntimeError):
        s.accum_dfr_coherent_direct(st, g, 0, options(C, max_order=3))
    audit = C.native_launch_audit().get("accum_dfr", {})
    assert not audit.get("optix_launch") and not audit.get("kernels")


SPLIT = """
import json, sys
sys.path.insert(0, {here!r})
import numpy as np
from zarn import _C as C, _testing as H, _target
import importlib
L = importlib.import_module(_target.ARRAY_MODULE)
import test_dfr_accum_coherent as t
st = t.wedge_states(C, L, 1.5, (0.3, 0.5, 0.8))
g = t.grid(C)
far = [(50, 50, 50), (51, 50, 50), (50, 51, 50)]
s = t.scene(C, L, "optix", tris=(t.FAR, far), dynamic=(1,))
C.native_launch_audit_clear()
r = s.accum_dfr_coherent_direct(st, g, 0, t.options(C))
slots = [H.scene_launch_pipeline(s, k) is not None for k in (14, 15)]
f = t.field(r)
print(json.dumps([slots, C.native_launch_audit()["accum_dfr"]["optix_launch"], f.real.tolist(), f.imag.tolist()]))
"""


def test_split_mode_uses_slot_14(C, hooks):
    import zarn
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    code = SPLIT.format(here=os.path.dirname(os.path.abspath(__file__)))
    out = {}
    for split in ("on", "off"):
        run_ = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, PYTHONPATH=pkg, ZARN_OPTIX_SPLIT_MODE=split))
        assert run_.returncode == 0, run_.stderr[-3000:]
        out[split] = json.loads(run_.stdout.strip().splitlines()[-1])
    assert out["on"][0] == [True, False] and out["off"][0] == [False, True]
    assert out["on"][1] == out["off"][1] == 1
    assert np.allclose(out["on"][2], out["off"][2]) and np.allclose(out["on"][3], out["off"][3])
    assert np.any(out["on"][2])


def test_slope_term_matches_finite_differences(C, dr_jit, trace):
    """A state carrying a slope field adds -(j / k) M' Jd, M' built from the
    phi' derivatives of the coefficients: checked against central
    differences of the double-precision coefficients (L and sin beta0 held)."""
    L = dr_jit
    st = wedge_states(C, L, 2.0, (0.3, 0.5, 0.8))
    g = grid(C)
    s = scene(C, L, trace)
    plain = field(s.accum_dfr_coherent_direct(st, g, 0, options(C)))
    du, dv = 0.02 - 0.01j, -0.015 + 0.03j
    st.incident_derivative_jones_u = L.Complex2f(L.Float([du.real]), L.Float([du.imag]))
    st.incident_derivative_jones_v = L.Complex2f(L.Float([dv.real]), L.Float([dv.imag]))
    slope = field(s.accum_dfr_coherent_direct(st, g, 0, options(C))) - plain
    bu = np.array([st.incident_basis_u[i][0] for i in range(3)], float)
    bv = np.array([st.incident_basis_v[i][0] for i in range(3)], float)
    dE = du * bu + dv * bv
    e = np.array([0.0, 0.0, 1.0])
    checked = 0
    for c, rx in enumerate(centres(g)):
        ref = kp.edge_diffraction((0, 0, -6), e, 12.0, (0, 1, 0), WEDGES[2.0], 2 * np.pi, TX, rx, K,
                                  polarization=(0.3, 0.5, 0.8), point=(0, 0, 0))
        lk = ref.s * ref.s_i * ref.sin_beta0 ** 2 / (ref.s + ref.s_i)
        h = 1e-5
        up = kp.kp_coefficients(ref.phi_i + h, ref.phi, 2.0, K, lk, ref.sin_beta0)
        dn = kp.kp_coefficients(ref.phi_i - h, ref.phi, 2.0, K, lk, ref.sin_beta0)
        d_soft, d_hard = ((a - b) / (2 * h) for a, b in zip(up, dn))
        ki = -np.array(TX) / np.linalg.norm(TX)
        kd = rx / np.linalg.norm(rx)
        phi_i = np.cross(ki, e) / np.linalg.norm(np.cross(ki, e))
        beta_i = np.cross(ki, phi_i)
        phi_d = np.cross(e, kd) / np.linalg.norm(np.cross(e, kd))
        beta_d = np.cross(kd, phi_d)
        amp = np.sqrt(ref.s_i / (ref.s * (ref.s_i + ref.s))) * np.exp(-1j * K * ref.s) * ref.edge_factor
        want = amp * (-1j / K) * (-d_hard * (dE @ phi_i) * phi_d - d_soft * (dE @ beta_i) * beta_d)
        assert np.linalg.norm(slope[c] - want) <= 1e-4 * np.linalg.norm(want), (c, slope[c], want)
        assert np.linalg.norm(want) > 0.04 * np.linalg.norm(plain[c])
        checked += 1
    assert checked == 16


def test_matched_faces_leave_the_incident_pair(C, dr_jit, trace):
    """With omega > 0 the operators come from the face materials: faces
    matched to free space reflect nothing, leaving -D_i = -(D_s + D_h) / 2
    on both components."""
    L = dr_jit
    st = wedge_states(C, L, 2.0, (0.3, 0.5, 0.8))
    for f in ("face0", "face1"):
        for m, v in (("eta_r", 1.0), ("mu_r", 1.0), ("sigma", 0.0), ("gain", 1.0), ("use_fresnel", 1.0)):
            setattr(st, f"{f}_{m}", L.Float([v]))
    g = grid(C)
    got = field(scene(C, L, trace).accum_dfr_coherent_direct(st, g, 0, options(C, omega=2 * np.pi * 3e8)))
    e = np.array([0.0, 0.0, 1.0])
    for c, rx in enumerate(centres(g)):
        ref = kp.edge_diffraction((0, 0, -6), e, 12.0, (0, 1, 0), WEDGES[2.0], 2 * np.pi, TX, rx, K,
                                  polarization=(0.3, 0.5, 0.8), point=(0, 0, 0))
        pol = np.array([0.3, 0.5, 0.8])
        ki = -np.array(TX) / np.linalg.norm(TX)
        p = pol - (pol @ ki) * ki
        e_inc = p / np.linalg.norm(p) * np.exp(-1j * K * ref.s_i) / (2 * K * ref.s_i)
        kd = rx / np.linalg.norm(rx)
        phi_i = np.cross(ki, e) / np.linalg.norm(np.cross(ki, e))
        phi_d = np.cross(e, kd) / np.linalg.norm(np.cross(e, kd))
        amp = np.sqrt(ref.s_i / (ref.s * (ref.s_i + ref.s))) * np.exp(-1j * K * ref.s) * ref.edge_factor
        d_i = 0.5 * (ref.d_soft + ref.d_hard)
        want = amp * -d_i * ((e_inc @ phi_i) * phi_d + (e_inc @ np.cross(ki, phi_i)) * np.cross(kd, phi_d))
        assert np.linalg.norm(got[c] - want) <= 1e-3 * np.linalg.norm(want), (c, got[c], want)


def test_inactive_and_non_finite_states_add_nothing(C, dr_jit, trace):
    """Lanes of a masked-off state, or of one whose edge point or source is
    not finite, add nothing; the other states of the same cells still do."""
    L = dr_jit
    one = wedge_states(C, L, 2.0, (0.3, 0.5, 0.8))
    s = scene(C, L, trace)
    g = grid(C)
    single = field(s.accum_dfr_coherent_direct(one, g, 0, options(C)))
    replicate(L, one, 3)
    one.source_pos = L.Array3f(L.Float([TX[0], np.nan, TX[0]]), L.Float([TX[1]] * 3), L.Float([TX[2]] * 3))
    r = s.accum_dfr_coherent_direct(one, g, 0, options(C, collect_debug_counts=True), L.Bool([True, True, False]))
    assert counts(r)["direct_count"] == [1] * 16
    assert counts(r)["utd_reject_count"] == [0] * 16 and counts(r)["visibility_reject_count"] == [0] * 16
    assert np.allclose(field(r), single, rtol=1e-6, atol=0)
    off = s.accum_dfr_coherent_direct(one, g, 0, options(C, collect_debug_counts=True), False)
    assert counts(off)["direct_count"] == [0] * 16 and not np.any(field(off))
