"""Double-precision reference for the first-order field diffracted by a
perfectly conducting wedge edge (Kouyoumjian-Pathak uniform theory).

A plain helper module for the tests; it holds no tests itself. Everything is
written from the textbook formulas in NumPy float64/complex128, sharing no
code or approximation with the native module: the transition function and
the Fresnel integrals come from Gauss-Legendre quadrature of their defining
integrals along a contour where the integrand decays (no series, no
asymptotic expansion).

Conventions (those the native field uses):
  * phase exp(-j k s) for a path length s;
  * the incident field at the diffraction point Q of a source S is
    sqrt(src_power) * p * exp(-j k s') / (2 k s'), s' = |Q - S|, where p is
    the given polarisation with its part along the ray removed, made unit;
  * face angles phi' (source) and phi (receiver) are measured from face 0
    (the half-plane of the wedge that lies along n0 x e from the edge)
    in the right-handed sense about the unit edge direction e, towards n0;
    the exterior region is 0 <= phi <= n pi with n = exterior_angle / pi;
  * edge-fixed ray bases: phi^' = unit(s^' x e), beta^' = s^' x phi^' for the
    incident ray direction s^', phi^ = unit(e x s^), beta^ = s^ x phi^ for the
    diffracted direction s^; the diffracted field is
        E_d = A exp(-j k s) Fe [ -D_s (E_i . beta^') beta^ - D_h (E_i . phi^') phi^ ]
    with the spreading factor A = sqrt(s' / (s (s' + s))), the finite-edge
    factor Fe and the soft (E along the edge) and hard coefficients
        D_s,h = G [ cot((pi + b-)/2n) F(kL a+(b-)) + cot((pi - b-)/2n) F(kL a-(b-))
                   -/+ ( cot((pi + b+)/2n) F(kL a+(b+)) + cot((pi - b+)/2n) F(kL a-(b+)) ) ]
        G = -exp(-j pi/4) / (2 n sqrt(2 pi k) sin beta0),  L = s s' sin^2 beta0 / (s + s'),
        b-+ = phi -+ phi',  a+-(b) = 2 cos^2((2 pi n N+- - b)/2),
        N+- the integers nearest to (b +- pi) / (2 pi n);
  * sin beta0 = sqrt((rho'/s') (rho/s)), rho' and rho the distances of S and R
    from the edge line: the geometric mean of the incident and diffracted
    sines, which is the Keller sine at a stationary point and stays defined
    at any other point of the edge.

Public API (kept stable; other tests import it):

  transition_function(x) -> complex ndarray
      F(x) = 2 j sqrt(x) exp(j x) int_{sqrt x}^inf exp(-j t^2) dt, x >= 0.
  fresnel_integrals(x) -> (C, S) ndarrays
      C(x) = int_0^x cos(t) / sqrt(2 pi t) dt, S likewise with sin (both -> 1/2;
      odd in x).
  kp_term(sign, beta, n, kL) -> complex
      one of the four terms: cot((pi + sign beta)/2n) F(kL a(beta)).
  kp_coefficients(phi_i, phi, n, k, L, sin_beta0, term=None) -> (d_soft, d_hard)
      term(sign, beta, reflected, n, kL) may stand in for kp_term (to model a
      weighted variant of the terms); reflected is True for beta = phi + phi'.
  stationary_parameter(edge_start, edge_dir, src, rx) -> float
      distance t along the unit edge direction from edge_start to the point
      where the path src -> edge -> rx is stationary (unbounded line).
  edge_integral(t1, t2, a) -> complex
      int_t1^t2 exp(-j a t^2) dt for a > 0 and t1 <= t2 (either may be
      infinite), by quadrature.
  finite_edge_factor(t1, t2, k, rho_i, s_i, rho, s) -> complex
      The share of the edge integral that the segment [t1, t2] (measured from
      the diffraction point) carries: with the path length along the edge
      expanded to second order, s' + s + q t^2 / 2 with
      q = rho_i^2/s_i^3 + rho^2/s^3,
          Fe = int_t1^t2 exp(-j k q t^2 / 2) dt / int_-inf^inf (same) dt,
      both integrals by quadrature along the edge (no Fresnel-integral
      formula); 1 for an infinite edge, 1/2 for a half-infinite one that
      starts at the point.
  edge_end_taper(t1, t2, k) -> float
  edge_diffraction(edge_start, edge_dir, edge_length, n0, n1, exterior_angle,
                   src, rx, k, src_power=1.0, polarization=(1, 0, 0),
                   point=None, edge_factor=None, sin_beta0=None,
                   term=None) -> EdgeDiffraction
      The field at rx of one diffraction on the segment edge_start + e t,
      t in [0, edge_length] (e = unit edge_dir; edge_length may be inf).
      point=None: the stationary point; Fe is 1 when it lies strictly inside
      the segment, else the taper times the ratio of finite-edge factors over
      the segment and over a segment of the same length starting at the
      point (edge_factor="ratio"). point=a 3-vector on the edge line: the
      field diffracted there, with Fe the finite-edge factor over the segment
      ends measured from that point (edge_factor="segment"). edge_factor may
      force "ratio", "segment" or "none" (Fe = 1). sin_beta0 overrides the
      sine used in G and L; term is passed to kp_coefficients. Raises
      ValueError for a source or receiver inside the wedge, on the edge
      line, or a zero edge direction.

  EdgeDiffraction fields: field (complex (3,)), point (the point clamped to
  the segment), point_unclamped, t (unclamped edge parameter), interior,
  phi_i, phi, s_i, s, sin_beta0, d_soft, d_hard, edge_factor, path_length
  (|Q - S| + |R - Q| with the clamped point).
"""
from dataclasses import dataclass

import numpy as np

_GL_X, _GL_W = np.polynomial.legendre.leggauss(48)
_PANELS = 24


def _tail_integral(a):
    """int_a^inf exp(-j t^2) dt for a >= 0 (vectorised).

    On the ray t = a + r exp(-j pi/4) the integrand is
    exp(-j a^2) exp(-r^2 - sqrt(2) a (1 + j) r), which decays like a Gaussian,
    so the ray integral is done by composite Gauss-Legendre quadrature over
    [0, R] with R where the modulus has fallen below e^-46."""
    a = np.atleast_1d(np.asarray(a, dtype=np.float64))
    out = np.empty(a.shape, dtype=np.complex128)
    for idx, av in np.ndenumerate(a):
        b = np.sqrt(2.0) * av
        r_max = (-b + np.sqrt(b * b + 4.0 * 46.0)) / 2.0
        edges = np.linspace(0.0, r_max, _PANELS + 1)
        mid = 0.5 * (edges[1:] + edges[:-1])[:, None]
        half = 0.5 * (edges[1:] - edges[:-1])[:, None]
        r = mid + half * _GL_X[None, :]
        f = np.exp(-r * r - b * (1.0 + 1.0j) * r)
        j_ray = np.sum(half * _GL_W[None, :] * f)
        out[idx] = np.exp(-1.0j * av * av) * np.exp(-0.25j * np.pi) * j_ray
    return out


def transition_function(x):
    """F(x) = 2 j sqrt(x) exp(j x) int_{sqrt x}^inf exp(-j t^2) dt, x >= 0."""
    x = np.asarray(x, dtype=np.float64)
    if np.any(x < 0):
        raise ValueError("transition_function needs x >= 0")
    a = np.sqrt(x)
    f = 2.0j * a.ravel() * np.exp(1.0j * x.ravel()) * _tail_integral(a.ravel())
    return f.reshape(x.shape)


def fresnel_integrals(x):
    """C(x), S(x) with C(x) = int_0^x cos t / sqrt(2 pi t) dt (S with sin).

    With t = u^2, C + j S = sqrt(2/pi) int_0^sqrt|x| exp(j u^2) du
    = sqrt(2/pi) (sqrt(pi)/2 exp(j pi/4) - conj(int_sqrt|x|^inf exp(-j u^2) du))."""
    x = np.asarray(x, dtype=np.float64)
    a = np.sqrt(np.abs(x)).ravel()
    z = np.sqrt(2.0 / np.pi) * (0.5 * np.sqrt(np.pi) * np.exp(0.25j * np.pi) - np.conj(_tail_integral(a)))
    z = (np.sign(x).ravel() * z).reshape(x.shape)
    return z.real, z.imag


def _unit(v):
    v = np.asarray(v, dtype=np.float64)
    return v / np.linalg.norm(v)


def _cot(x):
    return np.cos(x) / np.sin(x)


def kp_term(sign, beta, n, kL):
    """cot((pi + sign beta) / 2n) F(kL a(beta)), a = 2 cos^2((2 pi n N - beta)/2)
    with N the integer nearest to (beta + sign pi) / (2 pi n)."""
    N = np.round((beta + sign * np.pi) / (2.0 * np.pi * n))
    a = 2.0 * np.cos((2.0 * np.pi * n * N - beta) / 2.0) ** 2
    return complex(_cot((np.pi + sign * beta) / (2.0 * n)) * transition_function(kL * a))


def kp_coefficients(phi_i, phi, n, k, L, sin_beta0, term=None):
    """Soft and hard Kouyoumjian-Pathak coefficients of a perfectly
    conducting wedge (exterior angle n pi) for face angles phi' and phi.

    term(sign, beta, reflected, n, kL) may replace kp_term for each of the four
    terms (reflected: beta = phi + phi')."""
    g = -np.exp(-0.25j * np.pi) / (2.0 * n * np.sqrt(2.0 * np.pi * k) * sin_beta0)
    if term is None:
        term = lambda sign, beta, reflected, n_, kl: kp_term(sign, beta, n_, kl)
    pair = lambda beta, reflected: g * sum(term(sign, beta, reflected, n, k * L) for sign in (+1, -1))
    incident, reflected = pair(phi - phi_i, False), pair(phi + phi_i, True)
    return complex(incident - reflected), complex(incident + reflected)


def stationary_parameter(edge_start, edge_dir, src, rx):
    e = _unit(edge_dir)
    p0 = np.asarray(edge_start, dtype=np.float64)
    hs, hr = np.dot(np.asarray(src) - p0, e), np.dot(np.asarray(rx) - p0, e)
    rs = np.linalg.norm((np.asarray(src) - p0) - hs * e)
    rr = np.linalg.norm((np.asarray(rx) - p0) - hr * e)
    # Equal angles to the edge on both legs: similar triangles after unfolding.
    return float((hs * rr + hr * rs) / (rs + rr))


def _gl_sum(lo, hi, f):
    """Composite Gauss-Legendre sum of f over the panels [lo_i, hi_i]."""
    mid = 0.5 * (hi + lo)[:, None]
    half = 0.5 * (hi - lo)[:, None]
    return np.sum(half * _GL_W[None, :] * f(mid + half * _GL_X[None, :]))


# Phase a t^2 up to which the edge integral is summed on the edge itself;
# beyond it the path of integration leaves the real axis.
_DIRECT_PHASE = 400.0


def _half_edge_integral(t, a):
    """int_0^t exp(-j a t^2) dt for t >= 0 (t may be inf).

    On the edge the integrand is summed over panels of a quarter radian of
    phase each, up to the phase _DIRECT_PHASE; the rest, int_T^t, as the
    difference of two tails int_x^inf taken on the rays x + r exp(-j pi/4),
    where the integrand exp(-j a x^2) exp(-a r^2 - sqrt(2) a x (1 + j) r)
    decays like a Gaussian."""
    t_direct = min(t, np.sqrt(_DIRECT_PHASE / a))
    phases = np.linspace(0.0, a * t_direct * t_direct, int(np.ceil(a * t_direct * t_direct / 0.25)) + 2)
    nodes = np.sqrt(phases / a)
    total = _gl_sum(nodes[:-1], nodes[1:], lambda u: np.exp(-1j * a * u * u))

    def tail(x):
        b = np.sqrt(2.0) * a * x
        r_max = (-b + np.sqrt(b * b + 4.0 * a * 46.0)) / (2.0 * a)  # a r^2 + b r = 46
        r = np.linspace(0.0, r_max, _PANELS + 1)
        ray = _gl_sum(r[:-1], r[1:], lambda v: np.exp(-a * v * v - b * (1.0 + 1.0j) * v))
        return np.exp(-1j * a * x * x) * np.exp(-0.25j * np.pi) * ray

    if t > t_direct:
        total += tail(t_direct) - (tail(t) if np.isfinite(t) else 0.0)
    return complex(total)


def edge_integral(t1, t2, a):
    """int_t1^t2 exp(-j a t^2) dt, a > 0, t1 <= t2 (the integrand is even)."""
    half = lambda t: np.sign(t) * _half_edge_integral(abs(t), a)  # noqa: E731
    return half(t2) - half(t1)


def finite_edge_factor(t1, t2, k, rho_i, s_i, rho, s):
    a = 0.5 * k * (rho_i**2 / s_i**3 + rho**2 / s**3)
    return complex(edge_integral(t1, t2, a) / edge_integral(-np.inf, np.inf, a))


def edge_end_taper(t1, t2, k):
    d = max(t1, -t2, 0.0)
    w = max(min(0.25 * (t2 - t1), max(0.5 * 2.0 * np.pi / max(k, 1e-6), 1e-10)), 1e-10)
    return float(np.exp(-((d / w) ** 2)))


@dataclass
class EdgeDiffraction:
    field: np.ndarray
    point: np.ndarray
    point_unclamped: np.ndarray
    t: float
    interior: bool
    phi_i: float
    phi: float
    s_i: float
    s: float
    sin_beta0: float
    d_soft: complex
    d_hard: complex
    edge_factor: complex
    path_length: float


def _face_angle(w, t0, side):
    return float(np.mod(np.arctan2(np.dot(w, side), np.dot(w, t0)), 2.0 * np.pi))


def edge_diffraction(edge_start, edge_dir, edge_length, n0, n1, exterior_angle, src, rx, k, src_power=1.0,
                     polarization=(1.0, 0.0, 0.0), point=None, edge_factor=None, sin_beta0=None, term=None):
    e = np.asarray(edge_dir, dtype=np.float64)
    if not np.linalg.norm(e) > 0:
        raise ValueError("zero edge direction")
    e = _unit(e)
    p0 = np.asarray(edge_start, dtype=np.float64)
    S, R = np.asarray(src, dtype=np.float64), np.asarray(rx, dtype=np.float64)
    n0, n1 = np.asarray(n0, dtype=np.float64), np.asarray(n1, dtype=np.float64)
    n = exterior_angle / np.pi
    length = float(edge_length)
    if point is None:
        t = stationary_parameter(p0, e, S, R)
        mode = edge_factor or "ratio"
    else:
        t = float(np.dot(np.asarray(point, dtype=np.float64) - p0, e))
        mode = edge_factor or "segment"
    qu = p0 + t * e
    q = p0 + np.clip(t, 0.0, length) * e
    interior = bool(0.0 < t < length)
    t1, t2 = -t, length - t

    vi, vd = qu - S, R - qu
    s_i, s = np.linalg.norm(vi), np.linalg.norm(vd)
    di, dd = vi / s_i, vd / s
    rho_i = np.linalg.norm(vi - np.dot(vi, e) * e)
    rho = np.linalg.norm(vd - np.dot(vd, e) * e)
    if rho_i <= 1e-9 or rho <= 1e-9:
        raise ValueError("source or receiver on the edge line")

    # Face angles about e, from face 0 towards its normal.
    t0 = _unit(np.cross(n0, e))
    side = np.cross(e, t0)
    phi_i = _face_angle(S - qu, t0, side)
    phi = _face_angle(R - qu, t0, side)
    tol = 1e-9
    if phi_i > n * np.pi + tol or phi > n * np.pi + tol:
        raise ValueError("source or receiver inside the wedge")

    sb = np.sqrt((rho_i / s_i) * (rho / s))
    sb_used = sb if sin_beta0 is None else float(sin_beta0)
    L = s * s_i * sb_used**2 / (s + s_i)
    d_soft, d_hard = kp_coefficients(phi_i, phi, n, k, L, sb_used, term)

    if mode == "none":
        fe = 1.0 + 0.0j
    elif mode == "segment":
        fe = finite_edge_factor(t1, t2, k, rho_i, s_i, rho, s)
    elif mode == "ratio":
        if interior:
            fe = 1.0 + 0.0j
        else:
            x = finite_edge_factor(t1, t2, k, rho_i, s_i, rho, s)
            y = finite_edge_factor(0.0, length, k, rho_i, s_i, rho, s)
            fe = edge_end_taper(t1, t2, k) * x / y
    else:
        raise ValueError("edge_factor must be 'ratio', 'segment' or 'none'")

    pol = np.asarray(polarization, dtype=np.float64)
    p = _unit(pol - np.dot(pol, di) * di)
    e_inc = np.sqrt(src_power) * p * np.exp(-1.0j * k * s_i) / (2.0 * k * s_i)

    phi_hat_i = _unit(np.cross(di, e))
    beta_hat_i = np.cross(di, phi_hat_i)
    phi_hat = _unit(np.cross(e, dd))
    beta_hat = np.cross(dd, phi_hat)
    amp = np.sqrt(s_i / (s * (s_i + s))) * np.exp(-1.0j * k * s) * fe
    field = amp * (-d_soft * np.dot(e_inc, beta_hat_i) * beta_hat - d_hard * np.dot(e_inc, phi_hat_i) * phi_hat)
    return EdgeDiffraction(field=field, point=q, point_unclamped=qu, t=t, interior=interior, phi_i=phi_i, phi=phi,
                           s_i=float(s_i), s=float(s), sin_beta0=float(sb), d_soft=d_soft, d_hard=d_hard,
                           edge_factor=fe,
                           path_length=float(np.linalg.norm(q - S) + np.linalg.norm(R - q)))
