"""Scene.trace_dfr_paths on a conducting half plane lit from far away, at
normal and oblique incidence (beta 45 to 90 degrees), against the exact
solution of the perfectly conducting half plane (Sommerfeld: the incident
plane wave and its image, each multiplied by a Fresnel integral; written
here in float64, the Fresnel integral from its Maclaurin series and its
continued fraction): the soft component (E along the edge) and the hard one
(H along the edge), a face without a material and a face whose material has
a huge or infinite conductivity, on a long edge whose stored point lies a
kilometre from the diffraction point. Also: the two kinds of perfect
conductor agree on both backends and in the coherent accumulation, a
lossy face's diffracted field keeps the total field continuous across its
reflection boundary at oblique incidence, and away from the boundaries a
lossy knife edge weighs each face's terms with that face's own Fresnel
coefficients."""
import math

import numpy as np
import pytest

from helpers import vec3
import kp_reference
from references import reflected_field
import test_dfr_accum_coherent as coh
from test_dfr_paths import FAR, build_scene, options, paths, states

INF = float("inf")
WAVELENGTH = 1.0
K = 2 * math.pi / WAVELENGTH
OMEGA = 2 * math.pi * 299792458.0 / WAVELENGTH
S_I = 2000.0      # source distance: the incident wave is plane over the receivers
S_D = 4.0         # receiver distance from the diffraction point
HALF_EDGE = 5000.0


# ---------------------------------------------------------------- exact half plane

def _erfc(z):
    """Complex erfc: Maclaurin series of erf below |z| 4, Laplace's
    continued fraction (Re z > 0) above."""
    if abs(z) < 4.0:
        term, total, n = z, z, 0
        while abs(term) > 1e-17 * abs(total):
            n += 1
            term *= -z * z / n
            total += term / (2 * n + 1)
        return 1.0 - 2.0 / math.sqrt(math.pi) * total
    frac = 0.0
    for n in range(80, 0, -1):
        frac = (n / 2.0) / (z + frac)
    return np.exp(-z * z) / math.sqrt(math.pi) / (z + frac)


def fresnel_tail(a):
    """int_a^inf exp(-j t^2) dt for real a >= 0."""
    w = np.exp(0.25j * math.pi)
    return 0.5 * math.sqrt(math.pi) / w * _erfc(w * a)


def diffracted_part(k_rho, psi):
    """The non-geometrical part of exp(j k rho cos psi) F(-sqrt(2 k rho) cos(psi / 2)),
    F(a) = exp(j pi / 4) / sqrt(pi) int_a^inf exp(-j t^2) dt: the whole term
    minus the plane wave where it is lit (cos(psi / 2) > 0)."""
    a = -math.sqrt(2 * k_rho) * math.cos(psi / 2)
    return math.copysign(1.0, a) * np.exp(1j * k_rho * math.cos(psi)) * np.exp(0.25j * math.pi) / math.sqrt(
        math.pi) * fresnel_tail(abs(a))


def half_plane_diffracted(k, rho, z, phi, phi_i, beta):
    """Diffracted parts of E_z (soft: Dirichlet) and H_z (hard: Neumann) per
    unit incident E_z, H_z at the edge point z = 0, for the plane wave
    exp(-j k (sin(beta) rho cos(phi - phi') ... )) arriving at angle beta to
    the edge from the side phi' of the half plane phi = 0 (and 2 pi)."""
    kr = k * math.sin(beta) * rho
    along = np.exp(-1j * k * math.cos(beta) * z)
    inc, img = diffracted_part(kr, phi - phi_i), diffracted_part(kr, phi + phi_i)
    return (inc - img) * along, (inc + img) * along


def _unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


def test_exact_solution_meets_its_boundary_conditions():
    """The total field of the reference vanishes on both sides of the
    half plane (soft), has no normal derivative there (hard), solves the
    Helmholtz equation, and its Fresnel integral has the textbook values."""
    assert abs(fresnel_tail(0.0) - 0.5 * math.sqrt(math.pi) * np.exp(-0.25j * math.pi)) < 1e-14
    for a in (1.0, 3.9, 4.1, 9.0):   # both sides of the branch switch: the tail ~ exp(-j a^2) / (2 j a)
        assert abs(fresnel_tail(a) * 2j * a * np.exp(1j * a * a) - 1) < 0.6 / a ** 2

    def total(kr, phi, phi_i, sign):
        # Total field: the lit plane waves plus their diffracted parts.
        out = 0
        for s_, psi in ((1, phi - phi_i), (sign, phi + phi_i)):
            lit = math.cos(psi / 2) > 0
            out = out + s_ * (diffracted_part(kr, psi) + (np.exp(1j * kr * math.cos(psi)) if lit else 0))
        return out

    def at(x_, y_, phi_i, sign):
        return total(math.hypot(x_, y_), math.atan2(y_, x_) % (2 * math.pi), phi_i, sign)

    h = 1e-4
    for phi_i in (0.6, 2.2):
        for r in (0.7, 6.0, 30.0):
            for side in (1e-12, -1e-12):   # face 0 (y = 0+) and face n (y = 0-)
                assert abs(at(r, side, phi_i, -1)) < 1e-9
                # one-sided second-order normal derivative of the hard field
                f0, f1, f2 = (at(r, side + math.copysign(j * h, side), phi_i, +1) for j in (0, 1, 2))
                assert abs((-3 * f0 + 4 * f1 - f2) / (2 * h)) < 1e-6
            x, y, d = r * math.cos(1.1), r * math.sin(1.1), 1e-3
            f = lambda x_, y_: at(x_, y_, phi_i, -1)  # noqa: E731
            lap = (f(x + d, y) + f(x - d, y) + f(x, y + d) + f(x, y - d) - 4 * f(x, y)) / d ** 2
            assert abs(lap + f(x, y)) < 1e-4


# ---------------------------------------------------------------- geometry

def half_plane_frame(e, r0, phi_i):
    """Face 0 direction x_f and normal n0 of a half plane with edge e whose
    source lies in direction r0 (perpendicular to e) at face angle phi'."""
    e, r0 = _unit(e), _unit(r0)
    w = np.cross(e, r0)
    x_f = math.cos(phi_i) * r0 - math.sin(phi_i) * w
    return x_f, np.cross(e, x_f)


CASE_Q = np.array([310.0, -120.0, 45.0])   # diffraction point, far from the origin
SKEW = _unit((0.3, -0.5, 0.8))
CASES = {
    # name: (beta, phi', edge, source direction across the edge)
    "normal incidence, skew edge": (90, 50, SKEW, np.cross(SKEW, (0, 0, 1))),
    "beta 60, skew edge": (60, 120, SKEW, np.cross(SKEW, (1, 0, 0))),
    "beta 45, skew edge": (45, 30, SKEW, np.cross(SKEW, (0, 1, 0))),
    # x-polarised source: along the edge plane (soft only) or across it (hard only)
    "beta 45, soft": (45, 70, (1.0, 0.0, 0.0), (0.0, 0.6, 0.8)),
    "beta 55, hard": (55, 40, _unit((0.0, 0.6, 0.8)), (0.0, 0.8, -0.6)),
}
PHIS = [10, 60, 100, 150, 200, 250, 300, 350]


def case_geometry(name):
    beta_d, phi_i_d, e, r0 = CASES[name]
    beta, phi_i = math.radians(beta_d), math.radians(phi_i_d)
    e = _unit(e)
    x_f, n0 = half_plane_frame(e, r0, phi_i)
    rho_hat = lambda p: math.cos(p) * x_f + math.sin(p) * n0  # noqa: E731
    di = -math.sin(beta) * rho_hat(phi_i) + math.cos(beta) * e
    S = CASE_Q - S_I * di
    shadow = (math.degrees(phi_i) + 180, 180 - math.degrees(phi_i))
    phis = [math.radians(p) for p in PHIS if min(abs(p - b) for b in shadow) > 2]
    rxs = [CASE_Q + S_D * (math.sin(beta) * rho_hat(p) + math.cos(beta) * e) for p in phis]
    row = dict(edge=3, pos=tuple(CASE_Q - HALF_EDGE * e), dir=tuple(e), t=(0.0, 2 * HALF_EDGE), n0=tuple(n0),
               n1=tuple(-n0), alpha=2 * math.pi, src=tuple(S), power=1.0, prim0=-1, prim1=-1)
    return row, rxs, phis, beta, phi_i, di, e


def exact_components(R, phi, beta, phi_i, di, e):
    """Exact E_z and Z0 H_z of the diffracted field at R: the source's x-axis
    polarisation (transverse part, unit) with its field at the edge point."""
    x = np.array([1.0, 0.0, 0.0])
    p = _unit(x - (x @ di) * di)
    E0 = p * np.exp(-1j * K * S_I) / (2 * K * S_I)
    rel = R - CASE_Q
    z = rel @ e
    rho = np.linalg.norm(rel - z * e)
    soft, hard = half_plane_diffracted(K, rho, z, phi, phi_i, beta)
    return (E0 @ e) * soft, (np.cross(di, E0) @ e) * hard


def export(C, L, trace, row, rxs, sigma=None):
    """One path per receiver (field vectors in receiver order) and p0."""
    s = build_scene(C, L, [FAR], trace)
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v]) for v in (5.0, 0.0 if sigma is None else sigma, 1.0, 1.0))
    m.valid = L.Bool([True])
    if sigma is not None:
        row = dict(row, prim0=0, prim1=0)
    r = s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, rxs), states(C, L, [row]), m,
                          options(C, k=K, wavelength=WAVELENGTH))
    got = paths(r)
    assert got[:, 1].tolist() == list(range(len(rxs)))
    return got[:, 7:13:2] + 1j * got[:, 8:13:2], got[:, 4:7]


MATERIALS = {"no material": None, "sigma 1e12": 1e12, "sigma inf": INF}


@pytest.mark.parametrize("material", list(MATERIALS))
@pytest.mark.parametrize("name", list(CASES))
def test_paths_match_the_exact_half_plane(C, dr_jit, trace, name, material):
    """The exported field against the exact solution: the soft component
    E . e and the hard component (s x E) . e each within 1% (0.09 dB, 0.6
    degrees; the spherical source 2 km away accounts for 0.01 dB), wherever
    the incident field has that component. On a 10 km edge the software
    kernel's segment weights are 1, so both backends are held to it."""
    row, rxs, phis, beta, phi_i, di, e = case_geometry(name)
    fields, _ = export(C, dr_jit, trace, row, rxs, MATERIALS[material])
    scale = max(abs(v) for R, phi in zip(rxs, phis) for v in exact_components(R, phi, beta, phi_i, di, e))
    for R, phi, E in zip(rxs, phis, fields):
        soft, hard = exact_components(R, phi, beta, phi_i, di, e)
        dd = _unit(R - CASE_Q)
        got_soft, got_hard = E @ e, np.cross(dd, E) @ e
        for what, want, got in (("soft", soft, got_soft), ("hard", hard, got_hard)):
            if abs(want) > 1e-3 * scale:
                assert abs(got - want) <= 1e-2 * abs(want), (what, math.degrees(phi), got, want)
            else:   # a pure case: the other component stays out
                assert abs(got) <= 1e-3 * scale, (what, math.degrees(phi), got)


def test_conductor_material_equals_no_material_and_the_point_is_exact(C, dr_jit, trace):
    """On both backends, at every obliquity: a face material of conductivity
    1e12, 1e30 or infinity diffracts exactly like a face without one, and the
    exported point is the stationary point of the path (float64 closed form)
    although the edge's stored point lies a kilometre away."""
    for name in CASES:
        row, rxs, phis, beta, phi_i, di, e = case_geometry(name)
        bare, points = export(C, dr_jit, trace, row, rxs)
        np.testing.assert_allclose(points, np.tile(CASE_Q, (len(rxs), 1)), atol=3e-3)
        for sigma in (1e12, 1e30, INF):
            metal, _ = export(C, dr_jit, trace, row, rxs, sigma)
            assert np.all(np.linalg.norm(metal - bare, axis=1) <= 1e-4 * np.linalg.norm(bare, axis=1)), (name, sigma)


def test_receiver_in_the_half_plane_of_the_source(C, dr_jit):
    """Source, edge and receiver in one half plane bounded by the edge (the
    receiver between the source and the edge line, seen from the edge): the
    path exists and carries the exact field."""
    name = "beta 60, skew edge"
    row, _, _, beta, phi_i, di, e = case_geometry(name)
    x_f, n0 = half_plane_frame(e, CASES[name][3], phi_i)
    R = CASE_Q + S_D * (math.sin(beta) * (math.cos(phi_i) * x_f + math.sin(phi_i) * n0) + math.cos(beta) * e)
    (E,), _ = export(C, dr_jit, "optix", row, [R])
    soft, hard = exact_components(R, phi_i, beta, phi_i, di, e)
    dd = _unit(R - CASE_Q)
    assert abs(E @ e - soft) <= 1e-2 * abs(soft) and abs(np.cross(dd, E) @ e - hard) <= 1e-2 * abs(hard)


# ---------------------------------------------------------------- coherent route

def test_coherent_conductor_material_equals_no_material(C, dr_jit, trace):
    """The coherent accumulation with omega > 0: faces whose material has a
    conductivity of 1e12, 1e30 or infinity reflect like faces without a
    material, for a soft, a hard and a mixed polarisation at steep oblique
    incidence."""
    L = dr_jit
    tx = (-1.0, 1.5, 4.0)
    g = coh.grid(C)
    s = coh.scene(C, L, trace)
    ki = _unit(-np.asarray(tx))
    hard = _unit(np.cross(ki, (0, 0, 1)))
    for pol in (tuple(np.cross(ki, hard)), tuple(hard), (0.3, 0.5, 0.8)):
        opts = coh.options(C, omega=OMEGA, pol=pol, k=K)
        bare = coh.field(s.accum_dfr_coherent_direct(coh.wedge_states(C, L, 2.0, pol, tx=tx), g, 0, opts))
        assert np.count_nonzero(np.linalg.norm(bare, axis=1)) >= 8
        for sigma in (1e12, 1e30, INF):
            st = coh.wedge_states(C, L, 2.0, pol, tx=tx)
            for f in ("face0", "face1"):
                for m, v in (("eta_r", 5.0), ("mu_r", 1.0), ("sigma", sigma), ("gain", 1.0), ("use_fresnel", 1.0)):
                    setattr(st, f"{f}_{m}", L.Float([v]))
            metal = coh.field(s.accum_dfr_coherent_direct(st, g, 0, opts))
            assert np.all(np.linalg.norm(metal - bare, axis=1) <= 1e-4 * np.linalg.norm(bare, axis=1) + 1e-12), (
                pol, sigma)


# ---------------------------------------------------------------- lossy face

def test_lossy_face_keeps_the_total_field_continuous_across_its_reflection_boundary(C, dr_jit):
    """A half plane of a lossy dielectric (eta_r 5, sigma 0.05 S/m at 300 MHz)
    lit at beta = 45 degrees: incident plus reflected geometrical field (the
    reflection from the boundary conditions at its true incidence angle)
    plus the exported diffracted field is continuous across the reflection
    boundary, to 2% of the reflected field it replaces."""
    name = "beta 45, skew edge"
    row, _, _, beta, phi_i, di, e = case_geometry(name)
    x_f, n0 = half_plane_frame(e, CASES[name][3], phi_i)
    S = np.asarray(row["src"])
    eps = complex(5.0, -0.05 / (OMEGA * 8.8541878128e-12))
    x = np.array([1.0, 0.0, 0.0])

    def wave(frm, to, pol_dir):
        d = to - frm
        L_ = np.linalg.norm(d)
        p = _unit(x - (x @ (d / L_)) * (d / L_)) if pol_dir is None else pol_dir
        return p * np.exp(-1j * K * L_) / (2 * K * L_)

    def geometric(R):
        total = wave(S, R, None)
        image = S - 2 * ((S - CASE_Q) @ n0) * n0
        t = ((CASE_Q - image) @ n0) / ((R - image) @ n0)
        P = image + t * (R - image)
        if (P - CASE_Q) @ x_f > 0:   # the specular point lies on the half plane
            d_in = _unit(P - S)
            p_in = _unit(x - (x @ d_in) * d_in)
            E_r = reflected_field(p_in, d_in, n0, eps, 1.0)
            total = total + wave(image, R, E_r)
        return total

    boundary = math.pi - phi_i
    offsets = np.radians([-0.2, -0.1, 0.1, 0.2])
    rxs = [CASE_Q + S_D * (math.sin(beta) * (math.cos(boundary + o) * x_f + math.sin(boundary + o) * n0)
                           + math.cos(beta) * e) for o in offsets]
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (dr_jit.Float([v]) for v in (5.0, 0.05, 1.0, 1.0))
    m.valid = dr_jit.Bool([True])
    s = build_scene(C, dr_jit, [FAR], "optix")
    st = states(C, dr_jit, [dict(row, prim0=0, prim1=0)])
    r = s.trace_dfr_paths(vec3(dr_jit, [(0, 0, 0)]), vec3(dr_jit, rxs), st, m, options(C, k=K, wavelength=WAVELENGTH))
    got = paths(r)
    diffracted = got[:, 7:13:2] + 1j * got[:, 8:13:2]
    totals = [geometric(R) + Ed for R, Ed in zip(rxs, diffracted)]
    lit = 2 * totals[1] - totals[0]      # extrapolated to the boundary from each side
    dark = 2 * totals[2] - totals[3]
    reflected = geometric(rxs[1]) - wave(S, rxs[1], None)
    assert np.linalg.norm(reflected) > 0.2 * np.linalg.norm(wave(S, rxs[1], None))
    assert np.linalg.norm(lit - dark) <= 2e-2 * np.linalg.norm(reflected)


def _face_reflection(d_in, normal, eps):
    """Reflection coefficients of a face of normal `normal` for a ray along
    d_in, from the boundary-condition solve: soft, E across the plane of
    incidence; hard, H across it (+1 on a perfect conductor). At normal
    incidence on the edge that plane is across the edge, so soft and hard
    are the edge's own components."""
    d_in = _unit(d_in)
    d_out = d_in - 2 * (d_in @ normal) * normal
    soft = _unit(np.cross(d_in, normal))
    hard = np.cross(soft, d_in)   # E of the wave whose H lies along `soft`
    r_s = reflected_field(soft, d_in, normal, eps, 1.0) @ soft
    r_h = np.cross(d_out, reflected_field(hard, d_in, normal, eps, 1.0)) @ soft / (np.cross(d_in, hard) @ soft)
    return complex(r_s), complex(r_h)


def test_lossy_knife_edge_weighs_each_face_term_at_its_own_incidence(C, dr_jit, trace):
    """A knife edge of a lossy dielectric (eta_r 5, sigma 0.05 S/m at
    300 MHz) lit at normal incidence, receivers all around it away from the
    shadow and reflection boundaries: against the float64 wedge coefficients
    whose face-0 terms carry that face's Fresnel coefficients at the incident
    ray's angle to it and whose face-n terms those of face n at the angle of
    the diffracted ray, soft and hard alike, each component within 0.3%."""
    name = "normal incidence, skew edge"
    row, rxs, phis, beta, phi_i, di, e = case_geometry(name)
    assert beta == math.pi / 2
    n0 = np.asarray(row["n0"])
    eps = complex(5.0, -0.05 / (OMEGA * 8.8541878128e-12))
    assert np.allclose(_face_reflection(di, n0, 1e300), (-1.0, 1.0))   # the perfect conductor's signs
    fields, _ = export(C, dr_jit, trace, row, rxs, sigma=0.05)
    checked = 0
    for R, phi, E in zip(rxs, phis, fields):
        if min(abs(phi - b) % (2 * math.pi) for b in (math.pi - phi_i, math.pi + phi_i)) < math.radians(20):
            continue
        dd = _unit(R - CASE_Q)
        face0 = _face_reflection(di, n0, eps)
        face_n = _face_reflection(dd - 2 * (dd @ n0) * n0, -n0, eps)   # the ray face n mirrors into dd
        want = []
        for k_pol in (0, 1):   # 0 soft, 1 hard: each face's term times its coefficient
            def term(sign, b, reflected, n, kl, k_pol=k_pol):
                t = kp_reference.kp_term(sign, b, n, kl)
                if not reflected:
                    return t
                r = (face_n if sign > 0 else face0)[k_pol]
                return (-r if k_pol == 0 else r) * t
            ref = kp_reference.edge_diffraction(row["pos"], row["dir"], row["t"][1], row["n0"], row["n1"],
                                                2 * math.pi, row["src"], R, K, term=term)
            assert ref.interior and abs(ref.phi - phi) < 1e-6
            want.append(ref.field)
        phi_hat = _unit(np.cross(e, dd))
        beta_hat = np.cross(dd, phi_hat)
        for what, axis, ref in (("soft", beta_hat, want[0]), ("hard", phi_hat, want[1])):
            assert abs(E @ axis - ref @ axis) <= 3e-3 * abs(ref @ axis), (what, math.degrees(phi))
        checked += 1
    assert checked >= 4


# name -> (n, source angle phi', receiver angles: two near face 0, two near face n)
LOSSY_WEDGES = {
    "knife edge": (2.0, 50, (8, 16, 344, 352)),
    "right-angled corner": (1.5, 60, (8, 16, 254, 262)),
}


@pytest.mark.parametrize("wedge", list(LOSSY_WEDGES))
def test_coherent_lossy_wedge_weighs_each_face_at_its_own_incidence(C, dr_jit, trace, wedge):
    """The coherent accumulation over a concrete wedge (eta_r 5.24, sigma
    0.018 S/m at 300 MHz) lit at normal incidence, receivers a few degrees
    from face 0 and from face n, a soft and a hard source: against the
    float64 wedge coefficients whose face-0 terms carry face 0's Fresnel
    coefficients at the incident ray's angle to it and whose face-n terms
    face n's at the diffracted ray's, each within 0.3%."""
    n, phi_i_deg, phis = LOSSY_WEDGES[wedge]
    L = dr_jit
    e = np.array([0.0, 0.0, 1.0])
    n0, nn = np.array([0.0, 1.0, 0.0]), np.asarray(coh.WEDGES[n], float)
    eps = complex(5.24, -0.018 / (OMEGA * 8.8541878128e-12))
    phi_i = math.radians(phi_i_deg)
    tx = 30.0 * np.array([math.cos(phi_i), math.sin(phi_i), 0.0])
    di = _unit(-tx)
    face0 = _face_reflection(di, n0, eps)
    s = coh.scene(C, L, trace)
    for pol, k_pol in ((tuple(e), 0), (tuple(_unit(np.cross(di, e))), 1)):   # soft, hard
        st = coh.wedge_states(C, L, n, pol, tx=tuple(tx), line=(-50.0, 50.0), search=True)
        for f in ("face0", "face1"):
            for m, v in (("eta_r", 5.24), ("mu_r", 1.0), ("sigma", 0.018), ("gain", 1.0), ("use_fresnel", 1.0)):
                setattr(st, f"{f}_{m}", L.Float([v]))
        for phi in phis:
            R = 5.0 * np.array([math.cos(math.radians(phi)), math.sin(math.radians(phi)), 0.0])
            got = coh.field(s.accum_dfr_coherent_direct(st, coh.cell_grid(C, R, 1e-4), 0,
                                                        coh.options(C, omega=OMEGA, pol=pol, k=K)))[0]
            dd = _unit(R)
            face_n = _face_reflection(dd - 2 * (dd @ nn) * nn, nn, eps)   # the ray face n mirrors into dd

            def term(sign, b, reflected, n_, kl):
                t = kp_reference.kp_term(sign, b, n_, kl)
                if not reflected:
                    return t
                r = (face_n if sign > 0 else face0)[k_pol]
                return (-r if k_pol == 0 else r) * t

            ref = kp_reference.edge_diffraction((0, 0, -50), e, 100.0, n0, nn, n * math.pi, tx, R, K,
                                                polarization=pol, term=term)
            assert ref.interior and abs(math.degrees(ref.phi) - phi) < 1e-6
            axis = np.cross(dd, _unit(np.cross(e, dd))) if k_pol == 0 else _unit(np.cross(e, dd))
            want = ref.field @ axis
            assert abs(want) > 0.1 * np.linalg.norm(ref.field)
            assert abs(got @ axis - want) <= 3e-3 * abs(want), (k_pol, phi, got @ axis, want)
