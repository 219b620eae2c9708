"""Checks of the double-precision wedge-diffraction reference in
kp_reference.py against closed forms and against the continuity of the total
field across the shadow boundaries of a perfectly conducting half plane."""
import numpy as np
import pytest

import kp_reference as kp


def test_transition_function_limits():
    small = np.array([1e-8, 1e-6, 1e-4])
    assert np.allclose(kp.transition_function(small), np.sqrt(np.pi * small) * np.exp(0.25j * np.pi), rtol=2e-2)
    assert kp.transition_function(0.0) == 0
    # Large arguments follow 1 + j/(2x) - 3/(4x^2) + O(x^-3).
    big = np.array([40.0, 400.0, 4e4])
    asym = 1 + 0.5j / big - 0.75 / big**2
    assert np.allclose(kp.transition_function(big), asym, atol=3e-5)
    with pytest.raises(ValueError):
        kp.transition_function(-1.0)


def test_fresnel_integrals_table_values():
    c, s = kp.fresnel_integrals(np.array([0.0, 1.0, 4.0, -4.0, 1e6]))
    assert np.allclose(c[:4], [0, 0.721706, 0.368193, -0.368193], atol=2e-6)
    assert np.allclose(s[:4], [0, 0.247558, 0.642119, -0.642119], atol=2e-6)
    assert abs(c[4] - 0.5) < 1e-3 and abs(s[4] - 0.5) < 1e-3


def test_finite_edge_factor_limits():
    args = (2 * np.pi, 1.0, 2.0, 1.5, 3.0)
    assert kp.finite_edge_factor(-np.inf, np.inf, *args) == 1
    assert np.isclose(kp.finite_edge_factor(-1e7, 1e7, *args), 1, atol=1e-3)
    # A point at the end of a half-infinite edge sees half of it.
    assert np.isclose(kp.finite_edge_factor(0.0, 1e7, *args), 0.5, atol=1e-3)


def test_finite_edge_factor_is_the_share_of_the_edge_integral():
    """With nu = sqrt(k q / pi) a segment from the point to nu t = w carries
    ((C(w) + S(w)) + j (C(w) - S(w))) / 2, C and S the tabulated integrals of
    cos(pi u^2 / 2) and sin(pi u^2 / 2); any segment matches a plain
    trapezoid sum of exp(-j k q t^2 / 2) along the edge."""
    k, rho_i, s_i, rho, s = 2 * np.pi, 1.0, 2.0, 1.5, 3.0
    q = rho_i**2 / s_i**3 + rho**2 / s**3
    nu = np.sqrt(k * q / np.pi)
    for w, c, sn in [(0.5, 0.4923442258, 0.0647324328), (1.0, 0.7798934004, 0.4382591474),
                     (2.0, 0.4882534061, 0.3434156784)]:
        for sign in (1, -1):
            got = kp.finite_edge_factor(*sorted((0.0, sign * w / nu)), k, rho_i, s_i, rho, s)
            assert abs(got - complex(c + sn, c - sn) / 2) < 1e-9
    t = np.linspace(-3.0, 30.0, 2_000_001)
    f = np.exp(-0.5j * k * q * t * t)
    whole = np.sqrt(2 * np.pi / (k * q)) * np.exp(-0.25j * np.pi)
    trapezoid = np.sum(0.5 * (f[1:] + f[:-1]) * np.diff(t)) / whole
    assert abs(kp.finite_edge_factor(-3.0, 30.0, k, rho_i, s_i, rho, s) - trapezoid) < 1e-9


def test_coefficients_reduce_to_keller_far_from_boundaries():
    k, phi_i, phi = 2 * np.pi, 0.6, 2.9
    d_s, d_h = kp.kp_coefficients(phi_i, phi, 2.0, k, 1e6, 0.7)
    g = -np.exp(-0.25j * np.pi) / (2 * np.sqrt(2 * np.pi * k) * 0.7)
    a, b = 1 / np.cos((phi - phi_i) / 2), 1 / np.cos((phi + phi_i) / 2)
    assert np.isclose(d_s, g * (a - b), rtol=1e-5) and np.isclose(d_h, g * (a + b), rtol=1e-5)
    # Reciprocity: swapping source and observation angles.
    swapped = kp.kp_coefficients(phi, phi_i, 1.5, k, 3.0, 0.8)
    assert np.allclose(swapped, kp.kp_coefficients(phi_i, phi, 1.5, k, 3.0, 0.8))


# Half plane x > 0, y = 0 with its edge on the z axis; face 0 along +x.
EDGE = dict(edge_start=(0, 0, -50), edge_dir=(0, 0, 1), edge_length=100, n0=(0, 1, 0), n1=(0, -1, 0),
            exterior_angle=2 * np.pi)
K = 2 * np.pi
POL = (0.3, -0.5, 0.8)  # both soft and hard parts


def incident(src, x, pol=POL):
    d = np.asarray(x, float) - src
    r = np.linalg.norm(d)
    p = np.asarray(pol, float) - np.dot(pol, d / r) * d / r
    return p / np.linalg.norm(p) * np.exp(-1j * K * r) / (2 * K * r)


def around(src, boundary_dir, dist, delta):
    """Receivers either side of a boundary direction leaving the edge point
    (rotated about the edge by +-delta), and the edge point."""
    q = np.array([0.0, 0.0, kp.stationary_parameter(EDGE["edge_start"], EDGE["edge_dir"], src,
                                                    dist * boundary_dir) - 50])
    pts = []
    for sgn in (-1, 1):
        c, s = np.cos(sgn * delta), np.sin(sgn * delta)
        d = np.array([c * boundary_dir[0] - s * boundary_dir[1], s * boundary_dir[0] + c * boundary_dir[1],
                      boundary_dir[2]])
        pts.append(q + dist * d)
    return pts


@pytest.mark.parametrize("src_z", [0.0, 1.2])
def test_total_field_is_continuous_across_both_shadow_boundaries(src_z):
    phi_i = np.deg2rad(50)
    src = np.array([2 * np.cos(phi_i), 2 * np.sin(phi_i), src_z])
    delta = 1e-6
    field = lambda r: kp.edge_diffraction(src=src, rx=r, k=K, polarization=POL, **EDGE)
    # Incident shadow boundary: straight on from the source through the edge.
    di = -src / np.linalg.norm(src)
    lit, shadow = around(src, di, 3.0, delta)
    assert field(lit).phi < field(shadow).phi
    jump = field(shadow).field - field(lit).field
    assert np.allclose(jump, incident(src, lit), atol=2e-5 * np.linalg.norm(incident(src, lit)))
    # Reflection boundary of face 0: the mirror image of the incident ray.
    dr = di * np.array([1, -1, 1])
    refl_side, free_side = around(src, dr, 3.0, delta)
    assert field(refl_side).phi < field(free_side).phi
    jump = field(free_side).field - field(refl_side).field
    # A perfect conductor keeps the normal part and flips the tangential part.
    mirror = np.diag([-1.0, 1.0, -1.0])
    reflected = mirror @ incident(src, refl_side * np.array([1, -1, 1]))
    assert np.allclose(jump, reflected, atol=2e-5 * np.linalg.norm(reflected))


def test_geometry_and_errors():
    src, rx = (-2, 1, 1), (4, -2 * np.sqrt(2), 0)
    half = dict(edge_start=(-5, 0, 0), edge_dir=(2, 0, 0), edge_length=10, n0=(0, 1, 0), n1=(0, -1, 0),
                exterior_angle=2 * np.pi)
    r = kp.edge_diffraction(src=src, rx=rx, k=K, **half)
    assert np.allclose(r.point, 0) and r.interior and r.edge_factor == 1
    assert np.isclose(r.path_length, 7.348469, rtol=1e-7)
    assert np.isclose(r.phi_i, 0.75 * np.pi) and np.isclose(r.phi, 1.5 * np.pi)
    assert np.isclose(r.sin_beta0, np.sqrt(1 / 3))
    # The field is transverse to the diffracted ray and scales with sqrt(power).
    assert abs(np.dot(r.field, np.subtract(rx, r.point))) < 1e-12
    assert np.allclose(kp.edge_diffraction(src=src, rx=rx, k=K, src_power=4.0, **half).field, 2 * r.field)
    # A given point: the stationary one reproduces the search; another one
    # diffracts there, with the geometric mean of the two sines.
    at = kp.edge_diffraction(src=src, rx=rx, k=K, point=(0, 0, 0), edge_factor="none", **half)
    assert np.allclose(at.field, r.field, rtol=1e-12, atol=0)
    off = kp.edge_diffraction(src=src, rx=rx, k=K, point=(1, 0, 0), **half)
    s_i, s = np.sqrt(9 + 2), np.sqrt(9 + 8)
    assert np.allclose(off.point, (1, 0, 0)) and np.isclose(off.sin_beta0, np.sqrt(np.sqrt(2) / s_i * np.sqrt(8) / s))
    # Past the segment end: clamped point, tapered ratio of edge factors.
    end = kp.edge_diffraction(src=src, rx=rx, k=K, **dict(half, edge_length=4.5))
    assert np.allclose(end.point, (-0.5, 0, 0)) and not end.interior and abs(end.edge_factor) < 1
    with pytest.raises(ValueError):
        kp.edge_diffraction(src=(0, -1, -1), rx=rx, k=K, **dict(half, exterior_angle=1.5 * np.pi))  # inside
    with pytest.raises(ValueError):
        kp.edge_diffraction(src=src, rx=rx, k=K, **dict(half, edge_dir=(0, 0, 0)))
