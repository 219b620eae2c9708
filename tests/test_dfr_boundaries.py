"""Receivers on and beside the shadow and reflection boundaries of a wedge,
on every diffraction route and both trace backends.

The diffracted field jumps across a boundary by the geometrical field that
appears or vanishes there, so that the total field is continuous. The UTD
routes report the diffracted field alone: off a boundary they must give the
float64 Kouyoumjian-Pathak field (Fresnel transition function by quadrature,
tests/kp_reference.py), and a receiver exactly on it the mean of the
diffracted field's two one-sided limits; with the geometrical field counted
at half its lit value on its own boundary, the total is then the continuous
total field. The power-model routes (sampled accumulations, their chains and
the differentiable export) carry no geometrical jump: their field and
gradients stay finite and continuous there.

A receiver "exactly" on a boundary is exact in float32 as well: every scene
is built from small integer combinations of an edge along (1, -1, 1), a
face normal along (1, 1, 0) and the face direction across them, so the
incident ray continued, or mirrored in a face, reaches float32 points that
lie on the boundary in exact arithmetic. Receivers 1e-7 to 1e-5 rad off are
that point turned about the edge and rounded to float32; the reference is
taken at the rounded point, its actual offset read in float64. On a wedge
turned off the axes (10 km out, or with wedge indices just off 1 and 2)
nothing is exact: receivers set beside a boundary are rounded, and the
reference is taken at the rounded points with the edge line, normals and n
as the route stores them.

Beside the boundaries: receivers grazing a half plane's faces, where the
soft coefficient's terms nearly cancel, and receivers inside a face's
margin, whose incident terms take the folded angle, get the float64 field.
Hostile receivers and states, and states of different wedges, share an
export call without changing the good pairs' fields."""
import math

import numpy as np
import pytest

from helpers import vec3
import kp_reference as kp
from references import reflected_field
import test_dfr_accum_coherent as coh
import test_dfr_coherent_builders as tb
from test_dfr_paths import FAR, build_scene, paths, states

K = 2 * math.pi
OMEGA = 2 * math.pi * 299792458.0
LINE = 50.0           # the edge runs LINE either way of its point


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


def f32(v):
    return np.asarray(v, np.float32).astype(float)


# ---------------------------------------------------------------- scenes

# name -> (edge point q, edge direction, face 0 direction, face 0 normal):
# integer frames whose float32 unit vectors keep their exact directions.
FRAMES = {
    "axis": ((0.0, 0.0, 0.0), (0, 0, 1), (1, 0, 0), (0, 1, 0)),
    "diagonal": ((3.25, -2.5, 1.75), (1, -1, 1), (1, -1, -2), (1, 1, 0)),
    "far": ((1200.5, -800.25, 300.0), (1, -1, 1), (1, -1, -2), (1, 1, 0)),
}


class Wedge:
    """A wedge of index n in a frame: points are given by integer frame
    coordinates (along face 0, along its normal, along the edge), each axis
    in its integer length."""

    def __init__(self, frame, n):
        q, e, t0, b0 = FRAMES[frame]
        self.q = np.asarray(q, float)
        self.axes = np.array([t0, b0, e], float)   # rows: integer, mutually orthogonal
        self.n = n
        self.e32 = f32(unit(e))
        self.n0_32 = f32(unit(b0))
        t, b = unit(t0), unit(b0)
        # Face n lies at angle n pi from face 0; its normal points out of the wedge.
        self.nn_32 = f32(math.sin(n * math.pi) * t - math.cos(n * math.pi) * b)
        # Within a float32 step of a component the face-n normal is exact for n = 2 and 1.5.
        self.nn_32[np.abs(self.nn_32) < 1e-6] = 0.0

    def at(self, a, b, c):
        return self.q + np.array([a, b, c], float) @ self.axes

    def angle(self, p):
        """Face angle of a point (float64, about the float32 edge)."""
        e = unit(self.e32)
        t0 = unit(np.cross(self.n0_32, e))
        w = np.asarray(p, float) - self.q
        w = w - (w @ e) * e
        return math.atan2(w @ np.cross(e, t0), w @ t0) % (2 * math.pi)

    def turned(self, p, eps):
        """p turned by eps about the edge line (float64)."""
        e = unit(self.e32)
        v = np.asarray(p, float) - self.q
        along = (v @ e) * e
        w = v - along
        return self.q + along + math.cos(eps) * w + math.sin(eps) * np.cross(e, w)


# Sources in frame coordinates (twice these): angles 30, 60, 120, 150 and 210 degrees.
SOURCES = {30: (1, 1, 1), 60: (1, 3, 0), 120: (-1, 3, 1), 150: (-1, 1, -1), 210: (-1, -1, 1)}


def boundary_receiver(w, src, boundary):
    """A float32-exact receiver on the boundary: the incident ray continued
    (incidence) or mirrored in face 0 or face n (n = 2: face 0's plane from
    below; n = 1.5: the plane across face 0)."""
    a, b, c = (2 * x for x in src)
    if boundary == "incidence":
        fc = (-1.5 * a, -1.5 * b, -1.5 * c)
    elif boundary == "reflection 0" or (boundary == "reflection n" and w.n == 2.0):
        fc = (-1.5 * a, 1.5 * b, -1.5 * c)
    else:
        assert boundary == "reflection n" and w.n == 1.5
        fc = (1.5 * a, -1.5 * b, -1.5 * c)
    return w.at(*fc)


def boundary_angle(w, phi_i, boundary):
    return {"incidence": math.pi + phi_i, "reflection 0": math.pi - phi_i,
            "reflection n": (2 * w.n - 1) * math.pi - phi_i}[boundary]


# (frame, n, boundary, source angle)
CASES = [
    ("axis", 2.0, "reflection 0", "issue (4, 2, 0)"),
    ("axis", 2.0, "reflection 0", "issue (1, 3, 0)"),
    ("axis", 2.0, "incidence", "issue (1, 3, 0)"),
    ("diagonal", 2.0, "incidence", 30),
    ("diagonal", 2.0, "reflection 0", 60),
    ("diagonal", 2.0, "reflection 0", 150),
    ("diagonal", 2.0, "reflection n", 210),
    ("diagonal", 1.75, "incidence", 60),
    ("diagonal", 1.75, "reflection 0", 120),
    ("diagonal", 1.5, "incidence", 30),
    ("diagonal", 1.5, "reflection 0", 60),
    ("diagonal", 1.5, "reflection n", 120),
    ("far", 2.0, "reflection 0", 150),
    ("far", 1.5, "incidence", 60),
]
ISSUE = {"issue (4, 2, 0)": ((4.0, 2.0, 0.0), (-2.0, 1.0, 0.0)), "issue (1, 3, 0)": ((1.0, 3.0, 0.0), None)}
OFFSETS = [0.0, 1e-7, -1e-7, 1e-6, -1e-5]


def case_points(case):
    """The wedge, the source, and the receivers (float32 values as float64)
    with their nominal offsets."""
    frame, n, boundary, source = case
    w = Wedge(frame, n)
    if frame == "axis":
        S, R0 = ISSUE[source]
        S = np.asarray(S)
        phi_i = w.angle(S)
        if R0 is None:   # the boundary ray at distance 5 from the edge, in integers
            R0 = {"reflection 0": (-1.0, 3.0, 0.0), "incidence": (-1.0, -3.0, 0.0)}[boundary]
        R0 = np.asarray(R0)
    else:
        S = w.at(*(2 * x for x in SOURCES[source]))
        R0 = boundary_receiver(w, SOURCES[source], boundary)
        phi_i = w.angle(S)
    assert np.array_equal(f32(S), S) and np.array_equal(f32(R0), R0)
    b = boundary_angle(w, phi_i, boundary)
    assert abs(w.angle(R0) - b) < 1e-12
    offsets = [0.0, 1e-5] if frame == "far" else OFFSETS
    rxs = [R0 if o == 0 else f32(w.turned(R0, o)) for o in offsets]
    for R, o in zip(rxs[1:], offsets[1:]):   # rounded, still off by about the nominal offset
        assert 0.5 <= (w.angle(R) - b) / o <= 1.5, (o, w.angle(R) - b)
    return w, S, rxs, offsets, b


def polarisations(w, S):
    """A source polarisation with the field along the edge (soft) and one
    across it (hard) at the edge point."""
    di = unit(w.q - S)
    e = unit(w.e32)
    hard = unit(np.cross(di, e))
    return {"soft": tuple(f32(unit(np.cross(hard, di)))), "hard": tuple(f32(hard))}


# ---------------------------------------------------------------- float64 reference

def face_coefficients(d_in, normal, eps):
    """Soft and hard reflection coefficients of a face for a ray along d_in
    (boundary-condition solve; -1, +1 on a perfect conductor)."""
    d_in = unit(d_in)
    d_out = d_in - 2 * (d_in @ normal) * normal
    soft = unit(np.cross(d_in, normal))
    hard = np.cross(soft, d_in)
    r_s = reflected_field(soft, d_in, normal, eps, 1.0) @ soft
    r_h = np.cross(d_out, reflected_field(hard, d_in, normal, eps, 1.0)) @ soft / (np.cross(d_in, hard) @ soft)
    return complex(r_s), complex(r_h)


def reference(w, S, R, pol, eps=None, k_pol=None, fixed=False):
    """The float64 diffracted field at R: of an infinite edge, or (fixed)
    diffracted at the edge point of a segment LINE either way. With a lossy
    face (eps), the reflected terms carry each face's coefficients for the
    polarisation k_pol (0 soft, 1 hard) at normal incidence."""
    term = None
    if eps is not None:
        dd = unit(R - w.q)
        nn = unit(w.nn_32)
        r0 = face_coefficients(unit(w.q - S), unit(w.n0_32), eps)
        rn = face_coefficients(dd - 2 * (dd @ nn) * nn, nn, eps)

        def term(sign, b, reflected, n_, kl):
            t = kp.kp_term(sign, b, n_, kl)
            if not reflected:
                return t
            r = (rn if sign > 0 else r0)[k_pol]
            return (-r if k_pol == 0 else r) * t
    e = unit(w.e32)
    if fixed:
        return kp.edge_diffraction(w.q - LINE * e, e, 2 * LINE, w.n0_32, w.nn_32, w.n * math.pi, S, R, K,
                                   polarization=pol, point=w.q, term=term).field
    return kp.edge_diffraction(w.q - 1e4 * e, e, 2e4, w.n0_32, w.nn_32, w.n * math.pi, S, R, K, polarization=pol,
                               edge_factor="none", term=term).field


def wanted(w, S, R, nominal, pol, eps=None, k_pol=None, fixed=False):
    """The float64 field at R, or on the boundary the mean of the fields
    1e-10 rad to either side (the one-sided limits to 1e-9)."""
    if nominal != 0.0:
        return reference(w, S, R, pol, eps, k_pol, fixed)
    return 0.5 * sum(reference(w, S, w.turned(R, s * 1e-10), pol, eps, k_pol, fixed) for s in (1, -1))


def db_deg(got, want):
    """Magnitude (dB) and phase (degrees) of got against want along want,
    and the relative part of got across it."""
    r = np.vdot(want, got) / np.vdot(want, want)
    across = np.linalg.norm(got - r * want) / np.linalg.norm(want)
    return 20 * math.log10(abs(r)) if abs(r) > 0 else -math.inf, math.degrees(np.angle(r)), across


# ---------------------------------------------------------------- routes

def coherent_states(C, L, w, S, pol, search, lossy=None):
    s = coh.scene(C, L, "optix")
    row = dict(pos=tuple(w.q), dir=tuple(w.e32), n0=tuple(w.n0_32), nn=tuple(w.nn_32), wedge=w.n, min=-LINE,
               max=LINE)
    st = s.build_dfr_coherent_tx_states(tb.edge_record(C, L, [row]), vec3(L, [tuple(S)]),
                                        tb.material(C, L, [1], [0], [1], [1], [False]),
                                        coh.options(C, k=K, pol=pol))
    assert st.count == 1
    st.select_stationary_point = L.Float([1.0 if search else 0.0])
    if lossy is not None:
        for f in ("face0", "face1"):
            for m, v in (("eta_r", lossy[0]), ("mu_r", 1.0), ("sigma", lossy[1]), ("gain", 1.0),
                         ("use_fresnel", 1.0)):
                setattr(st, f"{f}_{m}", L.Float([v]))
    return st


def one_cell(C, R):
    """A one-cell grid whose float32 centre is R: bounds R -+ h exact in
    float32 (h a power of two no finer than R's steps)."""
    for h in 2.0 ** -np.arange(6, 30):
        lo, hi = np.float32(R[:2] - h), np.float32(R[:2] + h)
        if np.array_equal(lo + np.float32(0.5) * (hi - lo), np.float32(R[:2])):
            break
    else:
        raise AssertionError(R)
    return coh.grid(C, 2, float(R[2]), (float(lo[0]), float(hi[0]), float(lo[1]), float(hi[1])), (1, 1))


def run_coherent(C, L, trace, w, S, rxs, pol, search, lossy=None):
    s = coh.scene(C, L, trace)
    st = coherent_states(C, L, w, S, pol, search, lossy)
    opts = coh.options(C, k=K, pol=pol, **({"omega": OMEGA} if lossy is not None else {}))
    out = []
    for R in rxs:
        r = s.accum_dfr_coherent_direct(st, one_cell(C, R), 0, opts)
        out.append(coh.field(r)[0])
    return out


def run_export(C, L, trace, w, S, rxs, pol, lossy=None):
    """Scene.trace_dfr_paths: the exported field for a unit-power source of
    polarisation x (the export's), one path per receiver."""
    e = w.e32
    # The stored point lies on the edge's line in float32 too: whole steps
    # of the integer edge axis back from q.
    axis = w.axes[2]
    m = round(LINE / np.linalg.norm(axis))
    row = dict(edge=3, pos=tuple(w.q - m * axis), dir=tuple(e), t=(0.0, 2 * m * np.linalg.norm(axis)),
               n0=tuple(w.n0_32),
               n1=tuple(w.nn_32), alpha=float(np.float32(w.n * math.pi)), src=tuple(S), power=1.0, prim0=-1,
               prim1=-1)
    m = C.DfrMaterial()
    vals = (1.0, 0.0) if lossy is None else lossy
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v]) for v in (vals[0], vals[1], 1.0, 1.0))
    m.valid = L.Bool([True])
    if lossy is not None:
        row = dict(row, prim0=0, prim1=0)
    s = build_scene(C, L, [FAR], trace)
    o = C.DfrPathOptions()
    o.k, o.max_paths, o.wavelength = K, 1, 1.0
    r = s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, [tuple(R) for R in rxs]), states(C, L, [row]), m, o)
    got = paths(r)
    assert got[:, 1].tolist() == list(range(len(rxs)))
    return list(got[:, 7:13:2] + 1j * got[:, 8:13:2])


ROUTES = ["coherent search", "coherent sampled", "export"]


def route_fields(C, L, route, trace, w, S, rxs, pol, lossy=None):
    if route == "export":
        return run_export(C, L, trace, w, S, rxs, pol, lossy)
    return run_coherent(C, L, trace, w, S, rxs, pol, route == "coherent search", lossy)


def route_pols(route, w, S):
    """The polarisations a route takes: the coherent ones any, the export
    the x axis."""
    if route == "export":
        return {"x": (1.0, 0.0, 0.0)}
    return polarisations(w, S)


def case_id(c):
    return f"{c[0]}-n{c[1]}-{c[2]}-{c[3]}".replace(" ", "_")


# ---------------------------------------------------------------- tests

@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_boundary_cells_get_the_mean_and_cells_beside_it_the_field(C, dr_jit, trace, route, case):
    """Perfect conductors: on the boundary the mean of the one-sided float64
    fields, 1e-7 to 1e-5 rad off it the float64 field there, each within
    0.1 dB and 2 degrees (and 3% across)."""
    w, S, rxs, offsets, _ = case_points(case)
    for pname, pol in route_pols(route, w, S).items():
        got = route_fields(C, dr_jit, route, trace, w, S, rxs, pol)
        for R, o, g in zip(rxs, offsets, got):
            want = wanted(w, S, R, o, pol, fixed=route == "coherent sampled")
            db, deg, across = db_deg(g, want)
            assert abs(db) <= 0.1 and abs(deg) <= 2 and across <= 0.03, (pname, o, db, deg, across)


# Concrete at 300 MHz (eta_r 5.24, sigma 0.018 S/m): sources at normal incidence.
LOSSY = (5.24, 0.018)
LOSSY_CASES = [("diagonal", 2.0, "reflection 0", 60), ("diagonal", 1.5, "incidence", 60),
               ("axis", 2.0, "reflection 0", "issue (1, 3, 0)")]


@pytest.mark.parametrize("route", ["coherent search", "export"])
@pytest.mark.parametrize("case", LOSSY_CASES, ids=case_id)
def test_lossy_faces_on_and_beside_a_boundary(C, dr_jit, trace, route, case):
    """Faces of a lossy dielectric weigh the reflected terms by their
    Fresnel coefficients, so the jump at a reflection boundary is the
    reflected field it replaces: on the boundary the mean, beside it the
    float64 field (the soft part with the soft coefficients, the hard part
    with the hard ones), within 0.1 dB and 2 degrees."""
    w, S, rxs, offsets, _ = case_points(case)
    eps = complex(LOSSY[0], -LOSSY[1] / (OMEGA * 8.8541878128e-12))
    e = unit(w.e32)
    for pname, pol in route_pols(route, w, S).items():
        got = route_fields(C, dr_jit, route, trace, w, S, rxs, pol, LOSSY)
        for R, o, g in zip(rxs, offsets, got):
            dd = unit(R - w.q)
            phi_hat = unit(np.cross(e, dd))
            beta_hat = np.cross(dd, phi_hat)
            soft, hard = (wanted(w, S, R, o, pol, eps, k) for k in (0, 1))
            want = (soft @ beta_hat) * beta_hat + (hard @ phi_hat) * phi_hat
            db, deg, across = db_deg(g, want)
            assert abs(db) <= 0.1 and abs(deg) <= 2 and across <= 0.03, (pname, o, db, deg, across)


# ---------------------------------------------------------------- power-model routes

def power_states(C, A, w, S):
    """The half plane's state for the power-model routes (AD records)."""
    axis = w.axes[2]
    m = round(LINE / np.linalg.norm(axis))
    st = C.DfrStatesAD()
    st.count = 1
    st.edge_index = A.Int([3])
    st.edge_pos, st.edge_dir = vec3(A, [tuple(w.q - m * axis)]), vec3(A, [tuple(w.e32)])
    st.edge_t_min, st.edge_t_max = A.Float([0.0]), A.Float([2 * m * np.linalg.norm(axis)])
    st.n0, st.n1 = vec3(A, [tuple(w.n0_32)]), vec3(A, [tuple(w.nn_32)])
    st.prim0, st.prim1 = A.Int([-1]), A.Int([-1])
    st.exterior_angle = A.Float([float(np.float32(w.n * math.pi))])
    st.src = vec3(A, [tuple(S)])
    st.src_power = A.Float([1.0])
    st.wi, st.d0 = vec3(A, [tuple(unit(w.q - S))]), vec3(A, [tuple(unit(w.q - S))])
    st.prefix_depth = A.Int([0])
    mat = C.DfrMaterialAD()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (A.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    mat.valid = A.Bool([False])
    return st, mat


def power_route(C, A, trace, route, w, S, R, grad=False):
    """The route's complex value at R (the export's field, the accumulation's
    power) and, with `grad`, its real part's gradient in the source."""
    import drjit as dr
    s = build_scene(C, A, [FAR], trace)
    st, mat = power_states(C, A, w, S)
    if grad:
        src = A.Array3f(st.src)
        dr.enable_grad(src)
        st.src = src
    if route == "differentiable export":
        o = C.DfrPathOptions()
        o.k, o.max_paths, o.wavelength = K, 1, 1.0
        r = s.trace_dfr_paths(vec3(A, [(0, 0, 0)]), vec3(A, [tuple(R)]), st, mat, o)
        assert list(r.count) == [1]
        out, value = r.field_x.real, complex(float(r.field_x.real[0]), float(r.field_x.imag[0]))
    else:
        o = C.DfrOptions()
        o.direct_samples, o.strategy_mask, o.seed, o.wavelength = 64, 1, 7, 1.0
        r = s.accum_dfr_direct(st, one_cell(C, R), mat, o)
        out, value = r.power, complex(float(r.power[0]), 0.0)
    assert abs(value) > 0
    if not grad:
        return value
    dr.backward(out)
    return value, np.array([float(dr.grad(src)[i][0]) for i in range(3)])


@pytest.mark.parametrize("route", ["differentiable export", "sampled accumulation"])
def test_power_model_routes_stay_continuous_on_a_boundary(C, dr_ad, trace, route):
    """The power-model routes model no geometrical field, so nothing jumps
    at a boundary: on the reflection boundary of a turned half plane their
    value is within 0.1 dB and 2 degrees of the mean of those 1e-5 rad to
    either side, their gradient in the source finite and within 1% of the
    mean of the two sides' gradients, and 1e-5 rad off the gradient matches
    central differences."""
    case = ("diagonal", 2.0, "reflection 0", 150)
    w, S, rxs, offsets, _ = case_points(case)
    on, off = rxs[0], rxs[offsets.index(-1e-5)]
    other = f32(w.turned(on, 1e-5))
    v_on, g_on = power_route(C, dr_ad, trace, route, w, S, on, grad=True)
    sides = [power_route(C, dr_ad, trace, route, w, S, R, grad=True) for R in (off, other)]
    mean = 0.5 * (sides[0][0] + sides[1][0])
    db, deg, _ = db_deg(np.array([v_on]), np.array([mean]))
    assert abs(db) <= 0.1 and abs(deg) <= 2, (db, deg)
    g_mean = 0.5 * (sides[0][1] + sides[1][1])
    assert np.all(np.isfinite(g_on)) and np.linalg.norm(g_on - g_mean) <= 1e-2 * np.linalg.norm(g_mean)
    h = 1e-3
    for i in range(3):
        d = np.zeros(3)
        d[i] = h
        fd = (power_route(C, dr_ad, trace, route, w, S + d, off).real -
              power_route(C, dr_ad, trace, route, w, S - d, off).real) / (2 * h)
        assert abs(sides[0][1][i] - fd) <= 2e-2 * np.linalg.norm(sides[0][1]), (i, sides[0][1][i], fd)


def test_slope_term_stays_on_and_beside_a_boundary(C, dr_jit, trace):
    """The coherent route's slope term (states carrying the incident field's
    normal derivative) is continuous across a boundary, the jumping term's
    slope having the same limit from both sides: its share of the field on
    the boundary and 1e-7 to 1e-5 rad off it is within 2% of its share
    1e-3 rad off on the same side, and the shares 1e-3 rad to either side
    agree to 5%."""
    L = dr_jit
    case = ("diagonal", 2.0, "reflection 0", 60)
    w, S, rxs, offsets, b = case_points(case)
    rxs = rxs + [f32(w.turned(rxs[0], s * 1e-3)) for s in (1, -1)]
    pol = polarisations(w, S)["soft"]
    s = coh.scene(C, L, trace)
    st = coherent_states(C, L, w, S, pol, False)
    opts = coh.options(C, k=K, pol=pol)
    bare = [coh.field(s.accum_dfr_coherent_direct(st, one_cell(C, R), 0, opts))[0] for R in rxs]
    st.incident_derivative_jones_u = L.Complex2f(L.Float([0.3]), L.Float([-0.2]))
    st.incident_derivative_jones_v = L.Complex2f(L.Float([0.1]), L.Float([0.4]))
    sloped = [coh.field(s.accum_dfr_coherent_direct(st, one_cell(C, R), 0, opts))[0] for R in rxs]
    share = [a - c for a, c in zip(sloped, bare)]
    far = share[-2:]
    assert np.linalg.norm(far[0] - far[1]) <= 0.05 * np.linalg.norm(far[0])
    for o, v in zip(offsets, share):
        ref = far[0] if o >= 0 else far[1]
        assert np.linalg.norm(v - ref) <= 0.02 * np.linalg.norm(ref), (o, v, ref)


# ---------------------------------------------------------------- inside a face's margin

def folded(beta, n):
    """beta_minus of a receiver inside the wedge: brought into the wedge's
    period about 0, then mirrored into [-pi, pi]."""
    span = 2 * math.pi * n
    b = beta - span * math.floor((beta + span / 2) / span)
    return 2 * math.pi - b if b > math.pi else (-2 * math.pi - b if b < -math.pi else b)


def folded_reference(w, S, R, pol):
    """The float64 field at R inside the wedge (the stationary point at q)
    with the terms of beta_minus taken at the folded angle."""
    e = unit(w.e32)
    vi, vd = w.q - S, R - w.q
    s_i, s = np.linalg.norm(vi), np.linalg.norm(vd)
    di, dd = vi / s_i, vd / s
    phi_i, phi = w.angle(S), w.angle(R)
    sb = math.sqrt(np.linalg.norm(vi - (vi @ e) * e) / s_i * np.linalg.norm(vd - (vd @ e) * e) / s)
    L_ = s * s_i * sb ** 2 / (s + s_i)

    def term(sign, b, reflected, n_, kl):
        return kp.kp_term(sign, b if reflected else folded(phi - phi_i, n_), n_, kl)

    d_soft, d_hard = kp.kp_coefficients(phi_i, phi, w.n, K, L_, sb, term)
    p = unit(np.asarray(pol) - (np.asarray(pol) @ di) * di)
    e_inc = p * np.exp(-1j * K * s_i) / (2 * K * s_i)
    phi_hat_i, phi_hat = unit(np.cross(di, e)), unit(np.cross(e, dd))
    beta_hat_i, beta_hat = np.cross(di, phi_hat_i), np.cross(dd, phi_hat)
    amp = math.sqrt(s_i / (s * (s_i + s))) * np.exp(-1j * K * s)
    return amp * (-d_soft * (e_inc @ beta_hat_i) * beta_hat - d_hard * (e_inc @ phi_hat_i) * phi_hat)


@pytest.mark.parametrize("route", ["coherent search", "export"])
def test_receivers_inside_a_face_margin_take_the_folded_angle(C, dr_jit, trace, route):
    """Receivers just inside face n of a turned right-angled wedge (nothing
    meshed there, so the probes let them count) get the field with the
    incident terms at the folded angle, and receivers outside it in the same
    call the field, within 0.1 dB and 2 degrees."""
    w = Wedge("diagonal", 1.5)
    S = w.at(*(2 * x for x in SOURCES[60]))
    t, b = unit(w.axes[0]), unit(w.axes[1])
    # Outside receivers among them: one call's lanes hold both.
    angles = 1.5 * math.pi + np.array([-1.5, 0.02, -0.7, 0.1, 0.3])
    rxs = [f32(w.q + 4.0 * (math.cos(a) * t + math.sin(a) * b)) for a in angles]
    for pname, pol in route_pols(route, w, S).items():
        got = route_fields(C, dr_jit, route, trace, w, S, rxs, pol)
        for a, R, g in zip(angles, rxs, got):
            want = folded_reference(w, S, R, pol) if a > 1.5 * math.pi else reference(w, S, R, pol)
            db, deg, across = db_deg(g, want)
            assert abs(db) <= 0.1 and abs(deg) <= 2 and across <= 0.03, (pname, w.angle(R), db, deg, across)


@pytest.mark.parametrize("route", ["coherent search", "export"])
def test_receivers_grazing_a_face_get_the_field(C, dr_jit, trace, route):
    """Receivers 1e-4 to 5e-4 rad over either face of a turned half plane,
    where the soft coefficient's terms nearly cancel: the float64 field
    within 0.1 dB and 2 degrees (and 3% across), not a dropped path."""
    w = Wedge("diagonal", 2.0)
    S = w.at(*(2 * x for x in SOURCES[60]))
    t, b = unit(w.axes[0]), unit(w.axes[1])
    angles = [1e-4, 3e-4, 5e-4, 2 * math.pi - 2e-4]
    rxs = [f32(w.q + r * (math.cos(a) * t + math.sin(a) * b)) for a, r in zip(angles, (2.7, 6.1, 3.3, 4.4))]
    for pname, pol in route_pols(route, w, S).items():
        got = route_fields(C, dr_jit, route, trace, w, S, rxs, pol)
        for R, g in zip(rxs, got):
            db, deg, across = db_deg(g, reference(w, S, R, pol))
            assert abs(db) <= 0.1 and abs(deg) <= 2 and across <= 0.03, (pname, w.angle(R), db, deg, across)


# ---------------------------------------------------------------- turned off the axes, far out

def turning(axis, degrees):
    """The rotation by `degrees` about `axis` (float64)."""
    x, y, z = unit(axis)
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return np.array([[c + x * x * (1 - c), x * y * (1 - c) - z * s, x * z * (1 - c) + y * s],
                     [y * x * (1 - c) + z * s, c + y * y * (1 - c), y * z * (1 - c) - x * s],
                     [z * x * (1 - c) - y * s, z * y * (1 - c) + x * s, c + z * z * (1 - c)]])


class TurnedWedge(Wedge):
    """A wedge whose frame (face 0, its normal, the edge) is turned by `rot`
    and whose edge passes near q: nothing in it is exact in float32. The
    edge's line is the one the route stores: through the float32 point q
    (the coherent records) or through the float32 point LINE back from it
    (the export's states, `export`); its direction, the face normals and n
    are float32 as stored (n as the export derives it from its angle)."""

    def __init__(self, q, rot, n, export=False):
        t, b, e = rot[:, 0], rot[:, 1], rot[:, 2]
        self.e32 = f32(e)
        self.n0_32 = f32(b)
        nn = math.sin(n * math.pi) * t - math.cos(n * math.pi) * b
        nn[np.abs(nn) < 1e-7] = 0.0
        self.nn_32 = f32(nn)
        q = f32(q)
        if export:
            q = f32(q - LINE * self.e32) + LINE * self.e32
            n = float(np.float32(np.float32(n * math.pi) / np.float32(math.pi)))
        self.q, self.n = q, float(np.float32(n))
        self.t, self.b = t, b
        self.axes = np.array([t, b, self.e32])

    def point(self, phi, r, h):
        """The float32 point at face angle phi, r from the edge, h along it."""
        return f32(self.q + r * (math.cos(phi) * self.t + math.sin(phi) * self.b) + h * self.e32)


TURNED = turning((0.36, 0.48, 0.8), 37.0)
TEN_KM = (8000.3, -6000.7, 150.2)


def turned_points(route, q, n, phi_i, boundary, offsets, grazing=False):
    """The turned wedge the route stores, the float32 source 20 m from the
    edge at face angle phi_i (grazing: nudged onto the float32 point just
    outside the face) and receivers 8 m from it at the boundary turned by
    the offsets, rounded. Every receiver lies more than 1e-8 rad off the
    boundary (the float64 angles at the rounded points)."""
    w = TurnedWedge(q, TURNED, n, export=route == "export")
    nudge = 0.0
    while True:
        S = w.point(phi_i + nudge, 20.0, 3.0)
        a = w.angle(S)
        if not grazing or (a <= w.n * math.pi and (a < 1.0) == (phi_i < 1.0)):
            break
        nudge += 1e-6 if phi_i < 1.0 else -1e-6
    b = {"incidence": math.pi + a, "incidence back": a - math.pi, "reflection 0": math.pi - a,
         "reflection n": (2 * w.n - 1) * math.pi - a}[boundary]
    rxs = [w.point(b + o, 8.0, -2.0) for o in offsets]
    for R in rxs:
        off = (w.angle(R) - b + math.pi) % (2 * math.pi) - math.pi
        assert 1e-8 < abs(off) < 2e-3, off
    return w, S, rxs


# (n, boundary, source angle in degrees, grazing)
TEN_KM_CASES = [
    (2.0, "reflection 0", 150, False),
    (2.0, "incidence", 30, False),
    (2.0, "incidence", 0, True),
    (1.75, "incidence back", 315, True),
    (1.75, "reflection 0", 120, False),
    (1.5, "incidence", 30, False),
    (1.5, "reflection n", 120, False),
]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("case", TEN_KM_CASES, ids=lambda c: f"n{c[0]}-{c[1]}-{c[2]}".replace(" ", "_"))
def test_boundaries_of_a_turned_wedge_ten_km_out(C, dr_jit, trace, route, case):
    """A wedge turned off the axes 10 km out, where no receiver can lie
    exactly on a boundary: receivers set 0 to 1e-3 rad off a boundary and
    rounded to float32 (1e-7 to 1e-3 rad off), and sources grazing a face
    (incidence and reflection boundaries together), get the float64 field
    at the rounded points within 0.1 dB and 2 degrees (3% across)."""
    n, boundary, src, grazing = case
    offsets = [0.0, 1e-7, -1e-5, 1e-4, -1e-3]
    w, S, rxs = turned_points(route, TEN_KM, n, math.radians(src), boundary, offsets, grazing)
    for pname, pol in route_pols(route, w, S).items():
        got = route_fields(C, dr_jit, route, trace, w, S, rxs, pol)
        for R, g in zip(rxs, got):
            want = reference(w, S, R, pol, fixed=route == "coherent sampled")
            db, deg, across = db_deg(g, want)
            assert abs(db) <= 0.1 and abs(deg) <= 2 and across <= 0.03, (pname, w.angle(R), db, deg, across)


# (n, boundary): wedges all but flat (both reflection boundaries 6e-4 and
# 6e-3 rad apart) and all but a half plane.
NEAR_CASES = [(1.0001, "reflection 0"), (1.0001, "reflection n"), (1.001, "reflection 0"), (1.9999, "incidence"),
              (1.99999, "reflection 0")]


@pytest.mark.parametrize("route", ["coherent search", "export"])
@pytest.mark.parametrize("case", NEAR_CASES, ids=lambda c: f"n{c[0]}-{c[1]}".replace(" ", "_"))
@pytest.mark.parametrize("far", [False, True], ids=["origin", "10km"])
def test_wedge_index_near_one_and_two_on_and_beside_boundaries(C, dr_jit, trace, route, case, far):
    """Wedge indices a little above 1 and below 2 on a turned wedge near the
    origin and 10 km out: receivers 1e-7 to 1e-3 rad off a boundary get the
    float64 field at the float32 points (with n as the route stores it)
    within 0.1 dB and 2 degrees (3% across)."""
    n, boundary = case
    q = TEN_KM if far else (0.3, -0.2, 0.1)
    w, S, rxs = turned_points(route, q, n, 0.4, boundary, [1e-7, -3e-7, 1e-6, -1e-5, 1e-3])
    for pname, pol in route_pols(route, w, S).items():
        got = route_fields(C, dr_jit, route, trace, w, S, rxs, pol)
        for R, g in zip(rxs, got):
            db, deg, across = db_deg(g, reference(w, S, R, pol))
            assert abs(db) <= 0.1 and abs(deg) <= 2 and across <= 0.03, (pname, w.angle(R), db, deg, across)


def export_rows(C, L, trace, rows, rxs):
    """The export's paths (rx, edge, field) of one call."""
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v] * len(rows)) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = L.Bool([True] * len(rows))
    s = build_scene(C, L, [FAR], trace)
    o = C.DfrPathOptions()
    o.k, o.max_paths, o.wavelength = K, len(rows), 1.0
    got = paths(s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, [tuple(R) for R in rxs]), states(C, L, rows), m, o))
    return {(int(r[1]), int(r[2])): r[7:13:2] + 1j * r[8:13:2] for r in got}


def test_hostile_receivers_and_states_beside_good_ones(C, dr_jit, trace):
    """One export call of a turned half plane 10 km out, whose lanes mix good
    receivers with receivers at NaN and infinite points, on the edge and on
    its line, and good states with a zero-length edge, a source on the
    edge's line, a flat edge (n = 1) and a NaN source: the good pairs get
    exactly the fields they get alone, and nothing exported is NaN."""
    w = TurnedWedge(TEN_KM, TURNED, 2.0, export=True)
    S = w.point(1.0, 20.0, 3.0)
    good = [w.point(a, 8.0, h) for a, h in ((2.0, -2.0), (math.pi - 1.0, 1.0), (4.0, 0.5), (5.5, -3.0))]
    e = w.e32
    P = f32(w.q - LINE * e)
    bad = [np.array([math.nan, good[0][1], good[0][2]]), np.array([good[1][0], math.inf, good[1][2]]), w.q,
           f32(w.q + 5 * e), f32(w.q + 80 * e)]
    rxs = [good[0], bad[0], good[1], bad[1], bad[2], good[2], bad[3], bad[4], good[3]]
    row = dict(edge=3, pos=tuple(P), dir=tuple(e), t=(0.0, 2 * LINE), n0=tuple(w.n0_32), n1=tuple(w.nn_32),
               alpha=float(np.float32(2 * math.pi)), src=tuple(S), power=1.0, prim0=-1, prim1=-1)
    rows = [row, dict(row, edge=4, t=(LINE, LINE)), dict(row, edge=5, src=tuple(f32(w.q + 10 * e))),
            dict(row, edge=6, n1=tuple(-w.n0_32), alpha=float(np.float32(math.pi))),
            dict(row, edge=7, src=(math.nan, S[1], S[2]))]
    alone = export_rows(C, dr_jit, trace, [row], good)
    assert sorted(alone) == [(i, 3) for i in range(4)]
    mixed = export_rows(C, dr_jit, trace, rows, rxs)
    assert all(np.all(np.isfinite(f)) for f in mixed.values())
    at = [0, 2, 5, 8]   # the good receivers' places in rxs
    for i, j in enumerate(at):
        assert np.array_equal(mixed[(j, 3)], alone[(i, 3)]), (i, mixed[(j, 3)], alone[(i, 3)])


def test_states_of_different_wedges_in_one_export_call(C, dr_jit, trace):
    """Three turned wedges (n = 2, 1.75, 1.5), each with its own source and
    edge, in one export call with receivers beside their boundaries: every
    path carries the field its state gives alone, within 1e-5."""
    specs = [((0.3, -0.2, 0.1), 2.0, 0.5, turning((0.36, 0.48, 0.8), 37.0)),
             ((4.1, 2.7, -1.3), 1.75, 1.1, turning((-0.6, 0.64, 0.48), 71.0)),
             ((-3.3, 1.9, 2.2), 1.5, 2.0, turning((0.2, -0.9, 0.4), 23.0))]
    rows, rxs = [], []
    for i, (q, n, phi_i, rot) in enumerate(specs):
        w = TurnedWedge(q, rot, n, export=True)
        S = w.point(phi_i, 20.0, 3.0)
        a = w.angle(S)
        for b in (math.pi + a, math.pi - a):
            if 0 < b < n * math.pi:
                rxs += [w.point(b + o, 8.0, -2.0) for o in (1e-6, -1e-6)]
        rows.append(dict(edge=10 + i, pos=tuple(f32(w.q - LINE * w.e32)), dir=tuple(w.e32), t=(0.0, 2 * LINE),
                         n0=tuple(w.n0_32), n1=tuple(w.nn_32), alpha=float(np.float32(n * math.pi)), src=tuple(S),
                         power=1.0, prim0=-1, prim1=-1))
    mixed = export_rows(C, dr_jit, trace, rows, rxs)
    alone = {}
    for row in rows:
        alone.update(export_rows(C, dr_jit, trace, [row], rxs))
    assert sorted(mixed) == sorted(alone) and len({k[1] for k in alone}) == 3
    for k, f in alone.items():
        assert np.linalg.norm(mixed[k] - f) <= 1e-5 * np.linalg.norm(f), (k, mixed[k], f)
