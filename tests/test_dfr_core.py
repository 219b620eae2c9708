"""Diffraction numeric core (shared host-device functions), checked against
independent references: the samplers' integer hash, Fresnel integrals and the
UTD transition function by Gauss-Legendre quadrature, the Kouyoumjian-Pathak
coefficients in double precision, closed forms and finite differences."""

import math

import numpy as np
import pytest

import kp_reference as kp
from references import M32, lowbias32, uniform

PHI = 0x9E3779B9
TWO_PI_F = np.float32(6.28318548)


@pytest.fixture(scope="module")
def h(hooks):
    return hooks


# ----------------------------------------------------------------------------
# references


def uniform_ref(x):
    return float(uniform(x))


_GL_X, _GL_W = np.polynomial.legendre.leggauss(20)


def integrate(f, a, b, panels=400):
    """Composite Gauss-Legendre quadrature of a smooth f over [a, b]."""
    edges = np.linspace(a, b, panels + 1)
    lo, hi = edges[:-1, None], edges[1:, None]
    x = 0.5 * (hi - lo) * _GL_X[None, :] + 0.5 * (hi + lo)
    return np.sum(0.5 * (hi - lo) * _GL_W[None, :] * f(x))


def fresnel_ref(x):
    """C, S in Boersma's normalisation: C(x) = int_0^x cos t / sqrt(2 pi t) dt
    = sqrt(2/pi) int_0^sqrt|x| cos(u^2) du, odd in x."""
    r = math.sqrt(abs(x))
    c = math.sqrt(2 / math.pi) * integrate(lambda u: np.cos(u * u), 0.0, r)
    s = math.sqrt(2 / math.pi) * integrate(lambda u: np.sin(u * u), 0.0, r)
    sgn = math.copysign(1.0, x) if x != 0 else 0.0
    return sgn * c, sgn * s


def transition_ref(x):
    """F(X) = 2j sqrt(X) e^{jX} int_sqrt(X)^inf e^{-j t^2} dt."""
    if x == 0:
        return 0j
    r = math.sqrt(x)
    whole = 0.5 * math.sqrt(math.pi / 2) * (1 - 1j)
    head = integrate(lambda t: np.exp(-1j * t * t), 0.0, r)
    return 2j * r * np.exp(1j * x) * (whole - head)


def round_away(v):
    return math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1)


def kp_ref(phi_i, phi, n, k, s_i, s, sinb0):
    """Kouyoumjian-Pathak wedge coefficients with the exact transition function."""
    L = sinb0 ** 2 * s_i * s / (s_i + s)
    G = -np.exp(-1j * math.pi / 4) / (2 * n * math.sqrt(2 * math.pi * k) * sinb0)

    def term(sign, beta):
        N = round_away((beta + sign * math.pi) / (2 * math.pi * n))
        a = 2 * math.cos((2 * math.pi * n * N - beta) / 2) ** 2
        return (1 / math.tan((math.pi + sign * beta) / (2 * n))) * transition_ref(k * L * a)

    bm, bp = phi - phi_i, phi + phi_i
    return G * (term(1, bm) + term(-1, bm)), G * term(-1, bp), G * term(1, bp)


def pairs(v):
    return [complex(v[i], v[i + 1]) for i in range(0, len(v), 2)]


# ----------------------------------------------------------------------------
# hash sequence, draws, counts


@pytest.mark.parametrize("x,expected", [(1, 0x688990C0), (0, 0)])
def test_hash_fixed_values(h, x, expected):
    assert h.dfr_hash([x]) == [expected]


def test_hash_and_uniform_match_lowbias32_bit_for_bit(h):
    rng = np.random.default_rng(7)
    xs = [int(v) for v in rng.integers(0, 2**32, size=2000, dtype=np.uint64)] + [M32, 0x80000000, 0xFFFFFF]
    assert h.dfr_hash(xs) == [lowbias32(x) for x in xs]
    assert h.dfr_uniform(xs) == [uniform_ref(x) for x in xs]
    assert h.dfr_uniform([0]) == [0.0]
    assert h.dfr_uniform([0x9E3779B9])[0] == pytest.approx(0.9878742, abs=5e-8)
    assert max(h.dfr_uniform(xs)) < 1.0


@pytest.mark.parametrize("seed", [0, 1, 12345, 0x7FFFFFFF, 0xFFFFFFFF])
@pytest.mark.parametrize("idx", [0, 3, 0xDEADBEEF])
@pytest.mark.parametrize("rec,order", [(1, 2), (7, 3), (1000003, 3)])
def test_every_draw_key(h, seed, idx, rec, order):
    got = h.dfr_draws(seed, idx, rec, order)
    psi = lambda x: float(TWO_PI_F * np.float32(uniform_ref(x)))
    expected = [
        uniform_ref(seed ^ idx),
        psi(idx ^ seed ^ 0x9E3779B9),
        lowbias32(idx ^ seed ^ 0x81AF1549),
        lowbias32(idx ^ ((seed * PHI) & M32) ^ 0x51ED270B) % rec,
        lowbias32(idx ^ ((seed * 0x85EBCA6B) & M32) ^ 0xC2B2AE35) % rec,
        uniform_ref(seed ^ idx ^ 0x3C6EF372),
        uniform_ref(idx ^ seed ^ 0x78DDE6E4),
        psi(idx ^ seed ^ ((order * PHI + 0x5384540F) & M32)),
        lowbias32(idx ^ seed ^ ((order * PHI + 0x36FBEF9F) & M32)),
    ]
    assert got == expected


def test_seed_zero_index_zero_sits_on_edge_start(h):
    assert h.dfr_draws(0, 0, 1, 2)[0] == 0.0
    assert h.dfr_edge_point([1, 2, 3], [0, 0, 2], 0.5, 4.0, 0.0) == [1, 2, 3.5]
    assert h.dfr_edge_point([1, 2, 3], [0, 0, 2], 0.5, 4.0, 0.5) == [1, 2, 5.25]


D, K, X, T = 0, 1, 2, None


@pytest.mark.parametrize(
    "mask,samples,direct,keller,suffix,counts,classes",
    [
        (3, 0, 0, 0, 0, (0, 0, 0, 0), []),
        (3, 5, 0, 2, 9, (5, 2, 0, 7), [D] * 5 + [K] * 2),
        (7, 5, 2, 1, 3, (2, 1, 3, 6), [D, D, K, X, X, X]),
        (6, 5, 2, 1, 3, (0, 1, 3, 4), [K, X, X, X]),  # direct set but its bit clear: no direct lanes
        (1, 4, -3, 9, 9, (4, 0, 0, 4), [D] * 4),  # direct_samples < 1 falls back to samples
        # negative counts enter the total and the class ranges unchanged
        (7, -2, 0, 3, 4, (-2, 3, 4, 5), [K, X, X, X, X]),
        (7, 0, 3, -2, 4, (3, -2, 4, 5), [D, D, D, X, X]),
        (7, 0, 2, 2, -1, (2, 2, -1, 3), [D, D, K]),
    ],
)
def test_effective_counts_and_lane_classes(h, mask, samples, direct, keller, suffix, counts, classes):
    out = h.dfr_sample_counts(mask, samples, direct, keller, suffix, max(counts[3], 0))
    assert tuple(out[:4]) == counts
    assert out[4:-1] == classes
    assert out[-1] == 1  # the device's second masking of the stored counts changes nothing


def test_total_does_not_overflow(h):
    out = h.dfr_sample_counts(7, 0, 2**31 - 1, 2**31 - 1, 2**31 - 1, 0)
    assert out[3] == 3 * (2**31 - 1)


# ----------------------------------------------------------------------------
# Fresnel integrals and transition function


def test_fresnel_against_quadrature_over_range(h):
    xs = list(np.concatenate([np.linspace(-50, 50, 401), np.linspace(0.0, 8.0, 161), [3.999999, 4.0, 4.000001]]))
    got = np.array(h.dfr_fresnel(xs)).reshape(-1, 2)
    ref = np.array([fresnel_ref(float(np.float32(x))) for x in xs])
    assert np.max(np.abs(got - ref)) < 2e-6


@pytest.mark.parametrize("x,c,s", [(1.0, 0.721706, 0.247558), (4.0, 0.368193, 0.642119), (0.0, 0.0, 0.0)])
def test_fresnel_known_values(h, x, c, s):
    got = h.dfr_fresnel([x, -x])
    assert got[:2] == pytest.approx([c, s], abs=2e-6)
    assert got[2:] == [-got[0], -got[1]]


def test_fresnel_branches_meet_and_tend_to_half(h):
    below, at = np.array(h.dfr_fresnel([np.nextafter(np.float32(4), np.float32(0)), 4.0])).reshape(2, 2)
    assert np.abs(below - at).max() < 1e-6
    far = np.array(h.dfr_fresnel([1e6, 1e8])).reshape(2, 2)
    assert np.abs(far - 0.5).max() < 1e-3
    assert h.dfr_fresnel([0.0], True) == [0.0, 0.0]


def test_fresnel_slope_is_the_integrand(h):
    xs = [0.3, 1.0, 2.5, 3.9, 4.1, 7.0, 20.0]
    got = np.array(h.dfr_fresnel_slope(xs)).reshape(-1, 2)
    ref = np.array([[math.cos(x) / math.sqrt(2 * math.pi * x), math.sin(x) / math.sqrt(2 * math.pi * x)] for x in xs])
    assert np.abs(got - ref).max() < 2e-5


@pytest.mark.parametrize(
    "x,expected", [(0.1, 0.368104 + 0.234453j), (1.0, 0.809525 + 0.232199j), (10.0, 0.993041 + 0.048351j), (0.0, 0j)]
)
def test_transition_known_values(h, x, expected):
    got = pairs(h.dfr_transition([x]))[0]
    assert abs(got - expected) < 2e-5
    assert abs(got - transition_ref(x)) < 2e-5


def test_transition_against_quadrature(h):
    xs = [0.001, 0.01, 0.05, 0.3, 0.7, 1.5, 2.0, 3.0, 3.99, 4.0, 5.0, 8.0, 15.0, 40.0]
    got = pairs(h.dfr_transition(xs))
    assert max(abs(g - transition_ref(x)) for g, x in zip(got, xs)) < 2e-5
    assert abs(pairs(h.dfr_transition([1e4]))[0] - 1) < 1e-3


def test_transition_slope_matches_central_differences(h):
    xs = [0.05, 0.5, 1.0, 3.0, 6.0, 12.0]
    got = pairs(h.dfr_transition_slope(xs))
    for g, x in zip(got, xs):
        e = 1e-4 * max(x, 1)
        fd = (transition_ref(x + e) - transition_ref(x - e)) / (2 * e)
        assert abs(g - fd) < 2e-3 * max(1, abs(fd)), x


# ----------------------------------------------------------------------------
# diffraction coefficients


@pytest.mark.parametrize(
    "phi_i,phi,n,k,s_i,s,sinb0",
    [
        (math.pi / 3, math.pi / 2, 2.0, 2 * math.pi, 10.0, 10.0, 1.0),
        (0.4, 2.0, 2.0, 2 * math.pi, 10.0, 10.0, 1.0),
        (0.7, 3.9, 1.5, 20.0, 3.0, 7.0, 0.8),
        (1.2, 2.3, 1.8, 5.0, 50.0, 2.0, 0.6),
        (0.3, 5.5, 1.9, 31.4, 1.0, 1.0, 1.0),
    ],
)
def test_coefficients_against_kouyoumjian_pathak(h, phi_i, phi, n, k, s_i, s, sinb0):
    got = pairs(h.dfr_coefficients(phi_i, phi, n, k, s_i, s, sinb0, False))
    ref = kp_ref(phi_i, phi, n, k, s_i, s, sinb0)
    for g, r in zip(got[:3], ref):
        assert abs(g - r) <= 1e-4 * max(abs(r), 1e-2), (g, r)


def test_coefficients_issue_case(h):
    got = pairs(h.dfr_coefficients(math.pi / 3, math.pi / 2, 2.0, 2 * math.pi, 10.0, 10.0, 1.0, False))
    for g, r in zip(got[:3], [-0.058738 + 0.057746j, -0.228993 + 0.184927j, -0.003969 + 0.003205j]):
        assert abs(g - r) <= 1e-4 * abs(r) + 1e-6


@pytest.mark.parametrize("n,kl", [(2.0, 31.4), (1.5, 5.0), (1.8, 100.0)])
def test_shadow_boundary_term_takes_the_mean_of_its_one_sided_limits(h, n, kl):
    """T2 (sigma = -1) at beta_minus = pi (float32 pi, which the terms take
    for pi): the mean of its float64 values 1e-9 to either side of the
    boundary (within 1e-4 of its one-sided limit n sqrt(2 pi kL)), while
    1e-6 to 0.3 off it the float64 term. T1 (sigma = +1) there: at n = 2 its
    cotangent is 0 and its a = 0 too, yet it keeps its value 0; else its
    float64 value."""
    pi32 = float(np.float32(math.pi))
    lim = n * math.sqrt(2 * math.pi * kl)
    mean = 0.5 * (kp.kp_term(-1, math.pi + 1e-9, n, kl) + kp.kp_term(-1, math.pi - 1e-9, n, kl))
    v = pairs(h.dfr_term(-1.0, pi32, n, kl))[0]
    assert abs(v - mean) <= 1e-4 * lim, (v, mean)
    for d in (1e-6, -1e-6, 1e-4, -3e-3, 0.3):
        b = float(np.float32(pi32 + d))
        want = kp.kp_term(-1, math.pi + (b - pi32), n, kl)
        got = pairs(h.dfr_term(-1.0, b, n, kl))[0]
        assert abs(got - want) <= 2e-4 * abs(want), (d, got, want)
    partner = pairs(h.dfr_term(1.0, pi32, n, kl))[0]
    assert abs(partner - kp.kp_term(1, math.pi, n, kl)) <= 1e-5 * lim, partner


def test_boundary_coefficient_finite(h):
    c = h.dfr_coefficients(math.pi / 3, math.pi / 3 + math.pi, 2.0, 2 * math.pi, 10.0, 10.0, 1.0, False)
    assert all(math.isfinite(x) for x in c)


@pytest.mark.parametrize(
    "phi_i,phi,n,k,s_i,s,sinb0",
    [(math.pi / 3, math.pi / 2, 2.0, 2 * math.pi, 10.0, 10.0, 1.0), (0.7, 3.9, 1.5, 20.0, 3.0, 7.0, 0.8),
     (1.2, 2.3, 1.8, 5.0, 50.0, 2.0, 0.6)],
)
def test_slope_coefficients_match_central_differences(h, phi_i, phi, n, k, s_i, s, sinb0):
    got = pairs(h.dfr_coefficients(phi_i, phi, n, k, s_i, s, sinb0, False))[3:]
    e = 1e-4
    plus, minus = kp_ref(phi_i + e, phi, n, k, s_i, s, sinb0), kp_ref(phi_i - e, phi, n, k, s_i, s, sinb0)
    for g, p, m in zip(got, plus, minus):
        fd = (p - m) / (2 * e)
        assert abs(g - fd) <= 2e-3 * max(abs(fd), 1e-2), (g, fd)


@pytest.mark.parametrize("n,boundary", [(2.0, "incidence"), (2.0, "reflection"), (1.5, "incidence"),
                                        (1.5, "reflection")])
def test_slope_coefficients_across_a_boundary(h, n, boundary):
    """The phi' slopes with the receiver 1e-2 to 1e-5 rad off a shadow or
    reflection boundary match float64 central differences (steps a tenth of
    the offset, so they never straddle it); on the boundary they are finite
    and the mean of those 1e-4 to either side (the slope of the jumping term
    has the same limit from both sides)."""
    k, s_i, s, sinb0 = 2 * math.pi, 6.0, 4.0, 0.9
    phi_i = float(np.float32(0.6))

    b = math.pi + phi_i if boundary == "incidence" else math.pi - phi_i

    def angle(d):
        return float(np.float32(b + d))

    def fd(phi, e):
        plus = kp.kp_coefficients(phi_i + e, phi, n, k, s_i * s * sinb0 ** 2 / (s_i + s), sinb0)
        minus = kp.kp_coefficients(phi_i - e, phi, n, k, s_i * s * sinb0 ** 2 / (s_i + s), sinb0)
        return [(p - m) / (2 * e) for p, m in zip(plus, minus)]   # soft, hard

    def got(phi):
        c = pairs(h.dfr_coefficients(phi_i, phi, n, k, s_i, s, sinb0, False))
        dd_i, dd_0, dd_n = c[3:]
        return [dd_i - (dd_0 + dd_n), dd_i + (dd_0 + dd_n)]   # D_s = D_i - D_0 - D_n, D_h = D_i + ...

    for d in (1e-2, -1e-3, 1e-4, -1e-4, 1e-5):
        phi = angle(d)
        for g, r in zip(got(phi), fd(phi, abs(phi - b) / 10)):
            assert abs(g - r) <= 3e-3 * abs(r), (d, g, r)
    on = got(angle(0.0))
    sides = [fd(angle(0.0) + s_ * 1e-4, 1e-5) for s_ in (1, -1)]
    for i, g in enumerate(on):
        mean = 0.5 * (sides[0][i] + sides[1][i])
        assert np.isfinite(g) and abs(g - mean) <= 3e-3 * abs(mean), (i, g, mean)


def test_folded_angle_for_a_receiver_inside_the_wedge(h):
    # beta_minus beyond the wedge's period folds back: same as the folded angle given directly.
    n = 1.5
    phi_i, phi = 0.5, 0.5 + 4.0  # beta_minus 4.0 > pi
    span = 2 * math.pi * n
    b = 4.0 - span * math.floor((4.0 + span / 2) / span)
    b = 2 * math.pi - b if b > math.pi else (-2 * math.pi - b if b < -math.pi else b)
    folded = pairs(h.dfr_coefficients(phi_i, phi, n, 10.0, 5.0, 5.0, 1.0, True))
    direct = pairs(h.dfr_coefficients(phi_i, phi_i + b, n, 10.0, 5.0, 5.0, 1.0, False))
    assert abs(folded[0] - direct[0]) < 1e-5 * max(1, abs(direct[0]))


# ----------------------------------------------------------------------------
# wedge geometry


def test_wedge_angles_half_plane(h):
    # Half plane y = 0, x > 0 with the edge along z: face 0 on top (n0 = +y), face n below.
    q, e, n0, n1 = [0, 0, 0], [0, 0, 1], [0, 1, 0], [0, -1, 0]
    src = [-3.0, 3.0, 0.0]  # 135 degrees from face 0's tangent n0 x e = +x
    rcv = [0.0, -2.0, 1.0]
    out = h.dfr_wedge_angles(q + e + n0 + n1 + src + rcv, 0.05)
    t0 = np.cross(n0, e)  # (1, 0, 0)
    assert list(t0) == [1, 0, 0]
    assert out[0] == pytest.approx(math.radians(135), abs=1e-6)
    assert out[1] == pytest.approx(math.radians(270), abs=1e-6)
    assert out[2] == pytest.approx(math.hypot(3, 3), rel=1e-6) and out[3] == pytest.approx(math.sqrt(5), rel=1e-6)
    assert out[6] == pytest.approx(math.sqrt(2 / math.sqrt(5)), rel=1e-6)
    assert out[7] == 1 and out[8] == 0


@pytest.mark.parametrize(
    "src,rcv,accept,inside",
    [
        ([0.0, 0.0, 5.0], [1.0, 1.0, 0.0], 0, 0),  # source on the edge line
        ([1.0, 1.0, 0.0], [0.03, 0.0, 0.0], 0, 0),  # receiver within 0.05
        ([0.04, 0.0, 0.0], [1.0, 1.0, 0.0], 0, 0),  # source within 0.05 (on face 0's side)
        ([-1.0, -1.0, 0.0], [1.0, 1.0, 0.0], 0, 0),  # source inside the wedge
        ([1.0, 1.0, 0.0], [-1.0, -1.0, 0.0], 1, 1),  # receiver inside: kept, folded angle
        ([1.0, 1.0, 0.0], [0.0, 0.0, 3.0], 1, 1),  # receiver on the edge line
    ],
)
def test_wedge_acceptance(h, src, rcv, accept, inside):
    # Right-angled corner along z: faces y = 0 (outward normal +y) and x = 0 (+x), material in x < 0, y < 0.
    q, e, n0, n1 = [0, 0, 0], [0, 0, 1], [0, 1, 0], [1, 0, 0]
    out = h.dfr_wedge_angles(q + e + n0 + n1 + src + rcv, 0.05)
    assert (out[7], out[8]) == (accept, inside)


def test_wedge_minimum_distance_of_the_cuda_twins(h):
    q, e, n0, n1 = [0, 0, 0], [0, 0, 1], [0, 1, 0], [1, 0, 0]
    g = q + e + n0 + n1 + [1.0, 1.0, 0.0] + [0.01, 0.0, 0.0]
    assert h.dfr_wedge_angles(g, 0.05)[7] == 0 and h.dfr_wedge_angles(g, 1e-4)[7] == 1


# ----------------------------------------------------------------------------
# face reflection, finite edge


def fresnel_faces_ref(eta, sigma, mu, sin_psi, omega):
    eps = eta - 1j * sigma / (max(omega, 1e-6) * 8.85418822e-12)
    z = mu * eps - (1 - sin_psi**2)
    # The transmitted wave decays away from the face: beyond the critical
    # angle of a lossless medium the root of negative imaginary part, the
    # limit of the lossy side.
    sz = np.sqrt(complex(z))
    if sz.imag > 0:
        sz = -sz
    return (mu * sin_psi - sz) / (mu * sin_psi + sz), (eps * sin_psi - sz) / (eps * sin_psi + sz)


@pytest.mark.parametrize(
    "eta,sigma,mu,gain,sin_psi,omega",
    [(4.0, 0.0, 1.0, 1.0, 1.0, 1e9), (4.0, 0.0, 1.0, 1.0, 0.3, 1e9), (5.3, 0.02, 1.0, 0.8, 0.6, 2e10),
     (2.0, 0.5, 3.0, 1.0, 0.1, 6e9), (15.0, 1e-3, 1.0, 1.0, 1e-6, 1e9), (0.5, 0.0, 1.0, 1.0, 0.2, 1e9)],
)
def test_face_reflection_against_fresnel_equations(h, eta, sigma, mu, gain, sin_psi, omega):
    got = pairs(h.dfr_face_reflection(eta, sigma, mu, gain, True, sin_psi, omega))
    ref = fresnel_faces_ref(eta, sigma, mu, sin_psi, omega)
    for g, r in zip(got, ref):
        assert abs(g - gain * r) < 2e-5


def test_face_reflection_closed_forms(h):
    for sp in [1e-6, 0.2, 0.7, 1.0]:
        assert h.dfr_face_reflection(1.0, 0.0, 1.0, 1.0, True, sp, 1e9) == pytest.approx([0, 0, 0, 0], abs=1e-6)
    assert h.dfr_face_reflection(4.0, 0.0, 1.0, 1.0, True, 1.0, 1e9) == pytest.approx([-1 / 3, 0, 1 / 3, 0], abs=1e-6)
    assert h.dfr_face_reflection(4.0, 0.1, 2.0, 0.7, False, 0.5, 1e9) == [-np.float32(0.7), 0.0, -np.float32(0.7), 0.0]


def edge_factor_ref(t1, t2, nu):
    """The share of the edge integral int exp(-j pi (nu t)^2 / 2) dt that the
    segment [t1, t2] carries, by quadrature along the edge."""
    a = 0.5 * math.pi * nu * nu
    return kp.edge_integral(t1, t2, a) / kp.edge_integral(-math.inf, math.inf, a)


def test_finite_edge_factor(h):
    """The factor is the edge integral's share of the segment (nu t being the
    Fresnel variable of int cos(pi u^2 / 2)), from a fraction of the first
    Fresnel zone to ends far beyond it, where it tends to 1 and 1/2."""
    nu = 0.8
    f32 = lambda v: float(np.float32(v))  # noqa: E731
    # Far ends: the float32 variable nu t leaves their small share's phase
    # uncertain (the old normalisation erred there by 1e-2).
    for t1, t2, tol in [(-2.0, 3.0, 3e-6), (0.5, 4.0, 3e-6), (-6.0, -1.0, 3e-6), (0.0, 2.0, 3e-6),
                        (-0.3, 0.2, 3e-6), (-40.0, 25.0, 3e-6), (-1e3, 2e4, 3e-5), (0.0, 1e6, 3e-6),
                        (-1e6, 1e6, 3e-6)]:
        want = edge_factor_ref(f32(t1), f32(t2), f32(nu))
        assert abs(pairs(h.dfr_finite_edge(t1, t2, nu))[0] - want) < tol, (t1, t2)
    # An infinite edge, and ends so far that the squared variable passes float range.
    for t in (math.inf, 1e25):
        assert pairs(h.dfr_finite_edge(-t, t, nu))[0] == pytest.approx(1, abs=1e-6)
        assert pairs(h.dfr_finite_edge(0.0, t, nu))[0] == pytest.approx(0.5, abs=1e-6)
    assert all(math.isnan(v) for v in h.dfr_finite_edge(-1.0, math.nan, nu))


def test_edge_nu(h):
    k, ri, hi, r, hh = 6.0, 2.0, 1.0, 3.0, -0.5
    si, s = math.sqrt(hi * hi + ri * ri), math.sqrt(hh * hh + r * r)
    assert h.dfr_edge_nu(k, ri, hi, r, hh) == pytest.approx(math.sqrt(k * (ri**2 / si**3 + r**2 / s**3) / math.pi), rel=1e-6)


# ----------------------------------------------------------------------------
# grid and power model

GRID = [2, 1.5, 0.0, 4.0, -1.0, 1.0, 4, 2, 0.25]  # axis, position, c0 min/max, c1 min/max, res0, res1, area


@pytest.mark.parametrize(
    "p,cell",
    [([0.0, -1.0, 1.5], 0), ([4.0, 0.0, 1.5], -1), ([3.999, 0.999, 1.5], 7), ([1.5, 0.5, 1.5], 5),
     ([0.0, 1.0, 1.5], -1), ([-0.001, 0.0, 1.5], -1), ([2.0, 0.0, 1.5], 6)],
)
def test_grid_cell_of_point(h, p, cell):
    assert h.dfr_grid_cell_of_point(GRID, p) == cell


@pytest.mark.parametrize("axis,expected", [(0, [1.5, 1.5, 0.5]), (1, [1.5, 1.5, 0.5]), (2, [1.5, 0.5, 1.5])])
def test_grid_cell_centres_round_trip(h, axis, expected):
    g = [axis] + GRID[1:]
    assert h.dfr_grid_cell_point(g, 5) == expected
    for c in range(8):
        assert h.dfr_grid_cell_of_point(g, h.dfr_grid_cell_point(g, c)) == c


@pytest.mark.parametrize("alpha,w", [(0.0, 0.125), (0.5, 0.125), (math.pi / 4, 0.125), (3 * math.pi / 2, 0.75), (30.0, 2.0)])
def test_edge_weight(h, alpha, w):
    assert h.dfr_edge_weight(2.0, alpha, 0.5, 2.0, 0.5) == pytest.approx(2.0 * 0.5 * w / (4.0 * 0.25), rel=1e-6)


def test_edge_weight_floors(h):
    assert h.dfr_edge_weight(0.0, 1.0, 1.0, 1.0, 1.0) == 0.0
    assert h.dfr_edge_weight(-1.0, 1.0, 1.0, 1.0, 1.0) == 0.0
    assert h.dfr_edge_weight(1.0, 0.0, 1.0, 0.0, 1.0) == pytest.approx(0.125 / 1e-12, rel=1e-5)
    assert h.dfr_free_space(0.5) == pytest.approx((0.5 / (4 * math.pi)) ** 2, rel=1e-6)


@pytest.mark.parametrize(
    "lam,m,area,w,n,factor,contributes",
    [(0.5, 1, 0.25, 3.0, 4, 1.0, 1), (0.5, 2, 0.25, 3.0, 0, 2.0, 1), (1.0, 1, 1.0, 0.0, 1, 1.0, 0),
     (1.0, 1, 1.0, 1.0, -3, float("inf"), 0), (1.0, 1, 1.0, -1.0, 1, 1.0, 0)],
)
def test_sample_power(h, lam, m, area, w, n, factor, contributes):
    p, ok = h.dfr_sample_power(lam, m, area, w, n, factor)
    k = (lam / (4 * math.pi)) ** 2
    if math.isfinite(factor):
        assert p == pytest.approx(k**m * area * w / max(n, 1) * factor, rel=1e-6)
    assert ok == contributes


@pytest.mark.parametrize(
    "prim0,prim1,gain,valid,flags,expected",
    [
        (0, 1, [0.5, 0.7], [1, 1], (True, True), [0.5, 0]),
        (0, 1, [0.5, 0.7], [0, 1], (True, True), [0.7, 1]),
        (0, 1, [0.5, 0.7], [0, 0], (True, True), [1.0, -1]),
        (5, -1, [0.5, 0.7], [1, 1], (True, True), [1.0, -1]),
        (1, 0, [0.5, -0.7], [1, 1], (True, True), [0.0, 1]),
        (0, 1, [0.5, 0.7], [0, 0], (True, False), [0.5, 0]),
        (0, 1, [0.5, 0.7], [1, 1], (False, True), [1.0, -1]),
    ],
)
def test_face_gain(h, prim0, prim1, gain, valid, flags, expected):
    assert h.dfr_face_gain(prim0, prim1, gain, valid, *flags) == pytest.approx(expected)


# ----------------------------------------------------------------------------
# Keller cone and suffix reflection

KGRID = [2, 0.0, -50.0, 50.0, -50.0, 50.0, 10, 10, 2.0]


@pytest.mark.parametrize("e", [[0, 0, 1], [1, 0, 0.2], [0.3, -1, 0.5], [0, 0.1, 0.0]])
@pytest.mark.parametrize("a", [[0.2, 0.5, -1.0], [1, 1, -0.3], [0.0, 0.0, -1.0]])
@pytest.mark.parametrize("psi", [0.3, 2.0, 4.5])
def test_keller_direction_keeps_the_incoming_angle(h, e, a, psi):
    out = h.dfr_keller([0, 0, 5], e, a, psi, KGRID)
    d = np.array(out[:3])
    eu, au = np.array(e) / np.linalg.norm(e), np.array(a) / np.linalg.norm(a)
    assert np.linalg.norm(d) == pytest.approx(1, abs=1e-6)
    assert d @ eu == pytest.approx(au @ eu, abs=1e-6)


@pytest.mark.parametrize("e,a,psi", [([1, 0, 0.2], [0.2, 0.5, -1.0], 0.7), ([1, 0, 0.2], [0.2, 0.5, -1.0], 5.2),
                                     ([0.3, -1, 0.5], [1, 1, -0.3], 4.0), ([0, 1, 0], [0.4, 0.3, -1.0], 1.2)])
def test_keller_jacobian_matches_finite_differences(h, e, a, psi):
    q = np.array([0.5, -0.2, 5.0])
    eu = np.array(e) / np.linalg.norm(e)
    out = h.dfr_keller(list(q), e, a, psi, KGRID)
    assert out[3] == 1
    hit = lambda qq, p: np.array(h.dfr_keller(list(qq), e, a, p, KGRID)[4:7], dtype=np.float64)
    ds, dp = 1e-2, 1e-3
    g_s = (hit(q + ds * eu, psi) - hit(q - ds * eu, psi)) / (2 * ds)
    g_p = (hit(q, psi + dp) - hit(q, psi - dp)) / (2 * dp)
    ref = np.linalg.norm(np.cross(g_s, g_p)) * 2 * math.pi / KGRID[8]
    assert out[8] == pytest.approx(ref, rel=2e-3)
    assert out[7] == h.dfr_grid_cell_of_point(KGRID, out[4:7])


@pytest.mark.parametrize(
    "q,e,a,psi,reason",
    [
        ([0, 0, 5], [0, 0, 1], [1, 0, 0], 1.0, "parallel"),  # cone is the plane z = 5: d_z = 0
        ([0, 0, 5], [0, 0, 1], [1, 0, 1], 1.0, "away"),  # cone opens upwards: t < 0
        ([0, 0, 5], [1, 0, 0], [0.01, 0, -1], 0.0, "outside"),  # lands far outside the grid
    ],
)
def test_keller_rejections(h, q, e, a, psi, reason):
    g = KGRID if reason != "outside" else [2, 0.0, 10.0, 20.0, 10.0, 20.0, 2, 2, 1.0]
    assert h.dfr_keller(q, e, a, psi, g)[3] == 0


TRI = [-5, -5, 0, 10, 0, 0, 0, 10, 0, 0, 0, 1]  # p0, e1, e2, n: the square's lower triangle in z = 0
TRI2 = TRI + [-5, -5, 0, 10, 0, 0, 0, 10, 0, 0, 0, 0]  # same plane, normal left to e1 x e2


def test_suffix_reflection_obeys_the_mirror_law(h):
    q, p, lam = [0.0, -1.0, 1.0], [2.0, 0.0, 3.0], 0.3
    out = h.dfr_suffix([*q], 0, 0, p, 0, lam, TRI, [0.8], [1])
    assert out[0] == 1 and out[1] == 0
    m = np.array(out[2:5])
    assert m[2] == pytest.approx(0, abs=1e-6)
    d1, d2 = m - np.array(q), np.array(p) - m
    o, r = d1 / np.linalg.norm(d1), d2 / np.linalg.norm(d2)
    assert r == pytest.approx(o * [1, 1, -1], abs=1e-6)
    expected = 0.8**2 * (lam / (4 * math.pi)) ** 2 / (d2 @ d2)
    assert out[5] == pytest.approx(expected, rel=1e-5)
    assert out[6] == pytest.approx(np.linalg.norm(d1), rel=1e-6)


def test_suffix_face_choice_and_candidate_count(h):
    q, p = [0.0, -1.0, 1.0], [2.0, 0.0, 3.0]
    one = h.dfr_suffix(q, 0, 0, p, 1, 0.3, TRI2, [1.0, 1.0], [1, 1])  # a face equal on both sides counts once
    even = h.dfr_suffix(q, 0, 1, p, 2, 0.3, TRI2, [1.0, 1.0], [1, 1])
    odd = h.dfr_suffix(q, 0, 1, p, 3, 0.3, TRI2, [1.0, 1.0], [1, 1])
    assert one[:2] == [1, 0] and even[:2] == [1, 0] and odd[:2] == [1, 1]
    assert even[5] == pytest.approx(2 * one[5], rel=1e-6)
    assert odd[2:5] == pytest.approx(even[2:5], abs=1e-6)  # the second normal comes from e1 x e2
    only1 = h.dfr_suffix(q, 0, 1, p, 2, 0.3, TRI2, [1.0, 1.0], [0, 1])
    assert only1[:2] == [1, 1] and only1[5] == pytest.approx(one[5], rel=1e-6)
    assert h.dfr_suffix(q, 0, 1, p, 0, 0.3, TRI2, [1.0, 1.0], [0, 0])[0] == 0  # both faces invalid
    assert h.dfr_suffix(q, 0, 1, p, 0, 0.3, TRI2, [1.0], [1])[1] == 0  # prim1 outside the material table


@pytest.mark.parametrize(
    "mx,ok",
    [(5.00005, 1), (5.0002, 0), (-5.00005, 1), (-5.0002, 0)],
)
def test_suffix_barycentric_tolerance(h, mx, ok):
    # Q and P at equal heights: M is their midpoint's projection; u = (M.x + 5) / 10 on edge y = -5.
    q, p = [mx - 1.0, -5.0, 1.0], [mx + 1.0, -5.0, 1.0]
    assert h.dfr_suffix(q, 0, 0, p, 0, 0.3, TRI, [1.0], [1])[0] == ok


@pytest.mark.parametrize(
    "q,p",
    [
        ([0.0, -1.0, 1.0], [2.0, -1.0, -1.0]),  # P on the far side: the image ray runs in the plane's parallel
        ([0.0, -1.0, 1.0], [0.0, -1.0, -1.0]),  # P on the image point: L <= 1e-4
        ([0.0, -1.0, 1.0], [1.0, -1.0, -3.0]),  # image ray leaves the plane behind: t <= 1e-4
    ],
)
def test_suffix_rejections(h, q, p):
    assert h.dfr_suffix(q, 0, 0, p, 0, 0.3, TRI, [1.0], [1])[0] == 0


# ----------------------------------------------------------------------------
# a segment's share of the infinite edge's field


def test_segment_shares_add_up_over_splits(h):
    """Segments that continue each other share the field exactly, wherever
    their common ends fall around the point (to a few float roundings): the
    shares of a split edge are the share of the whole. The whole of a long
    edge is 1, a long edge that starts or ends at the point carries half,
    a short one over the point less than 1, and the share falls to 0 off
    the segment, symmetric under reversing the edge."""
    rng = np.random.default_rng(7)
    for nu in (0.05, 1.0, 30.0):
        w = 0.2 / nu   # a few step widths around each end
        for _ in range(40):
            cuts = np.sort(rng.uniform(-w, w, 5)).astype(np.float32)
            ends = [-1e8, *cuts.tolist(), 1e8]
            parts = sum(h.dfr_segment_share(a, b, nu) for a, b in zip(ends[:-1], ends[1:]))
            assert parts == pytest.approx(1.0, abs=2e-6), (nu, cuts)
        assert h.dfr_segment_share(-1e8, 1e8, nu) == 1.0
        assert h.dfr_segment_share(0.0, 1e8, nu) == pytest.approx(0.5, abs=1e-6)
        assert h.dfr_segment_share(-1e8, 0.0, nu) == pytest.approx(0.5, abs=1e-6)
        assert 0 < h.dfr_segment_share(-0.01 * w, 0.01 * w, nu) < 0.5
        assert h.dfr_segment_share(-w, w, nu) == pytest.approx(1.0, abs=1e-4)
        assert h.dfr_segment_share(3 * w, 1e8, nu) < 1e-12 and h.dfr_segment_share(-1e8, -3 * w, nu) < 1e-12
        for t1, t2 in ((-0.3 * w, 0.05 * w), (0.02 * w, 0.4 * w), (-2 * w, -0.1 * w)):
            assert h.dfr_segment_share(t1, t2, nu) == pytest.approx(h.dfr_segment_share(-t2, -t1, nu), rel=1e-5)


# ----------------------------------------------------------------------------
# the CPU lanes' library functions


def _ulps(got, ref):
    """|got - ref| in units of the last place of ref rounded to float."""
    r = np.abs(ref.astype(np.float32))
    ulp = np.spacing(np.maximum(r, np.float32(1.1754944e-38)))
    return np.abs(got.astype(np.float64) - ref) / ulp


def _lanes(h, kind, x, y=()):
    out = np.array(h.dfr_lanes_math(kind, np.asarray(x, np.float32).tolist(), np.asarray(y, np.float32).tolist()),
                   np.float32)
    return int(out[0]), out[1:]


@pytest.fixture(scope="module")
def wide_floats():
    """Magnitudes from 1e-30 to 1e30 (both signs), the far ends going to
    the C library, and the values where a reduction or a rounding turns."""
    rng = np.random.default_rng(11)
    x = (rng.choice([-1, 1], 40000) * 10.0 ** rng.uniform(-30, 30, 40000)).astype(np.float32)
    turns = np.array([0.0, -0.0, np.pi / 4, np.pi / 2, np.pi, 2 * np.pi, 8.0e6, 8.000001e6, 3e5 + 0.5, 1e7,
                      np.float32(7.5e5) * np.pi], np.float32)
    return np.concatenate([x, turns, -turns])


def test_lane_sine_and_cosine_round_like_float64(h, wide_floats):
    """Eight lanes at once (the CPU kernels' field arithmetic) give the
    float64 sine and cosine rounded to float, at every magnitude."""
    lanes, v = _lanes(h, "sincos", wide_floats)
    n = len(wide_floats)
    x64 = wide_floats.astype(np.float64)
    s, c = v[:n], v[n:]
    limit = 0.501 if lanes > 1 else 1.0  # the C library's float functions: within an ulp
    small = np.abs(wide_floats) <= 8.0e6
    assert _ulps(s[small], np.sin(x64[small])).max() <= limit
    assert _ulps(c[small], np.cos(x64[small])).max() <= limit
    # Beyond the double reduction's reach the C library answers.
    assert _ulps(s[~small], np.sin(x64[~small])).max() <= 1.0
    assert _ulps(c[~small], np.cos(x64[~small])).max() <= 1.0
    assert np.signbit(s[wide_floats == 0]).tolist() == np.signbit(wide_floats[wide_floats == 0]).tolist()
    _, bad = _lanes(h, "sincos", [np.nan, np.inf, -np.inf, 1.0])
    assert np.isnan(bad[[0, 1, 2, 4, 5, 6]]).all() and not np.isnan(bad[[3, 7]]).any()


def test_lane_exponentials_and_arc_tangent_round_like_float64(h):
    rng = np.random.default_rng(12)
    x = np.concatenate([rng.uniform(-110, 100, 20000), [0.0, -0.0, 88.72, 88.73, -87.3, -103.9, -104.5, 1e-8]])
    x = x.astype(np.float32)
    lanes, e = _lanes(h, "exp", x)
    limit = 0.501 if lanes > 1 else 1.0
    ref = np.exp(x.astype(np.float64))
    finite = ref < 3.4e38  # results below the normal range keep the subnormal spacing
    assert _ulps(e[finite], ref[finite]).max() <= limit
    assert np.isinf(e[~finite]).all()
    _, e2 = _lanes(h, "exp2", x)
    assert _ulps(e2, np.exp2(x.astype(np.float64))).max() <= limit
    _, nan = _lanes(h, "exp", [np.nan, 1.0])
    assert np.isnan(nan[0]) and nan[1] == np.float32(np.e)
    # atan2 in every quadrant, on the axes and at signed zeros.
    yx = rng.normal(size=(20000, 2)).astype(np.float32)
    axes = np.array([(0, 1), (-0.0, 1), (0, -1), (-0.0, -1), (1, 0), (-1, 0), (0, 0), (0, -0.0), (-0.0, -0.0),
                     (1, -0.0), (np.inf, 1), (1, np.inf)], np.float32)
    yx = np.concatenate([yx, axes])
    _, a = _lanes(h, "atan2", yx[:, 1], yx[:, 0])
    ref = np.arctan2(yx[:, 0].astype(np.float64), yx[:, 1].astype(np.float64))
    assert _ulps(a, ref).max() <= limit
    assert np.signbit(a[-12:]).tolist() == np.signbit(ref[-12:]).tolist()


def test_lane_rounding_takes_halves_away_from_zero(h):
    x = np.array([0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999997, -0.49999997, 8388607.5, -8388607.5, 8388609.0,
                  1e30, -1e30, 0.0, -0.0, 3.7, -3.7], np.float32)
    _, r = _lanes(h, "round", x)
    want = np.where(x < 0, -np.floor(-x.astype(np.float64) + 0.5), np.floor(x.astype(np.float64) + 0.5))
    assert r.tolist() == want.astype(np.float32).tolist()
    _, f = _lanes(h, "floor", x)
    assert f.tolist() == np.floor(x).tolist()
