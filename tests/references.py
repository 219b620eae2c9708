"""NumPy references that more than one test file checks the system against,
written from the models themselves (float64 unless a model's own float32
step is the point): the sampled-diffraction draws and Keller cone, the
surfel hit and compositor, and a plane wave's reflection off a half space.

The Kouyoumjian-Pathak coefficients and the finite-edge factor are in
kp_reference.py.
"""

import math

import numpy as np

INF = math.inf
M32 = 0xFFFFFFFF


# ---------------------------------------------------------------- sampled diffraction: draws

def lowbias32(x):
    """The samplers' 32-bit integer hash."""
    x &= M32
    x ^= x >> 16
    x = (x * 0x7FEB352D) & M32
    x ^= x >> 15
    x = (x * 0x846CA68B) & M32
    x ^= x >> 16
    return x


def uniform(x):
    """The float32 draw in [0, 1) of hash input x: its top 24 bits."""
    return np.float32(lowbias32(x) & 0xFFFFFF) * np.float32(5.96046448e-08)


# ---------------------------------------------------------------- sampled diffraction: grid and Keller cone

def unit(v):
    return v / np.sqrt(max(v @ v, 1e-12))


def perp_helper(a):
    """A unit vector perpendicular to the unit vector a."""
    h = np.array([0.0, 0.0, 1.0]) if abs(a[2]) < 0.9 else np.array([0.0, 1.0, 0.0])
    return unit(h - (a @ h) * a)


def cell_centre(g, c):
    """Centre of cell c of grid g (dict: axis, pos, b = (c0 min, c0 max, c1 min, c1 max), res)."""
    ix, iy = c % g["res"][0], c // g["res"][0]
    b = g["b"]
    c0 = b[0] + (ix + 0.5) / g["res"][0] * (b[1] - b[0])
    c1 = b[2] + (iy + 0.5) / g["res"][1] * (b[3] - b[2])
    return np.array({0: (g["pos"], c0, c1), 1: (c0, g["pos"], c1), 2: (c0, c1, g["pos"])}[g["axis"]])


def cell_of(g, p):
    """The cell of grid g that holds point p of its plane, or -1."""
    c0 = p[1] if g["axis"] == 0 else p[0]
    c1 = p[2] if g["axis"] in (0, 1) else p[1]
    b = g["b"]
    if not (b[0] <= c0 < b[1] and b[2] <= c1 < b[3]):
        return -1
    ix = min(max(int((c0 - b[0]) / (b[1] - b[0]) * g["res"][0]), 0), g["res"][0] - 1)
    iy = min(max(int((c1 - b[2]) / (b[3] - b[2]) * g["res"][1]), 0), g["res"][1] - 1)
    return iy * g["res"][0] + ix


def keller_cone(q, prev, e, psi, g):
    """The direction at angle psi on the Keller cone of the edge point q
    (edge direction e, incoming from prev) to grid g's plane: the hit, its
    cell and the Jacobian of that hit over the cell (psi spans 2 pi), or
    None where the direction runs along the plane, leaves it behind or
    misses the grid."""
    a = unit(q - prev)
    cc = min(max(e @ a, -1), 1)
    sn = np.sqrt(max(1 - cc * cc, 0))
    perp = a - e * (e @ a)
    b1 = unit(perp) if perp @ perp > 1e-12 else perp_helper(e)
    b2 = unit(np.cross(e, b1))
    d = unit(e * cc + (b1 * np.cos(psi) + b2 * np.sin(psi)) * sn)
    dd = (b2 * np.cos(psi) - b1 * np.sin(psi)) * sn
    ax = g["axis"]
    if abs(d[ax]) <= 1e-6:
        return None
    t = (g["pos"] - q[ax]) / d[ax]
    if not (t > 1e-4 and np.isfinite(t)):
        return None
    h = q + t * d
    gs = e - d * (e[ax] / d[ax])
    gp = (dd - d * (dd[ax] / d[ax])) * t
    cell = cell_of(g, h)
    if cell < 0:
        return None
    return h, cell, np.linalg.norm(np.cross(gs, gp)) * 2 * np.pi / max(g["area"], 1e-6)


# ---------------------------------------------------------------- sampled diffraction: edges, suffix, power

def edge_point(r, u):
    """The point at fraction u of state r's edge (dict: pos, dir, t = (t_min, t_max))."""
    return np.array(r["pos"], float) + unit(np.array(r["dir"], float)) * (r["t"][0] + u * (r["t"][1] - r["t"][0]))


def suffix_reflection(q, prim0, prim1, target, h, tris, gains, valid, kf):
    """The suffix sample from edge point q to target by a reflection on one
    of the edge's faces (the usable one, or hash h's choice of two): the
    reflection point and the suffix factor, or None where the face is
    missed."""
    usable = lambda f: 0 <= f < len(tris) and f < len(gains) and valid[f]  # noqa: E731
    u_0, u_1 = usable(prim0), prim1 != prim0 and usable(prim1)
    n_c = int(u_0) + int(u_1)
    if n_c == 0:
        return None
    face = prim0 if (u_0 and (h & (n_c - 1)) == 0) else prim1
    v0, v1, v2 = (np.array(v, float) for v in tris[face])
    e1, e2 = v1 - v0, v2 - v0
    n = unit(np.cross(e1, e2))
    qi = q - 2 * ((q - v0) @ n) * n
    L = np.linalg.norm(target - qi)
    w = (target - qi) / L
    pv = np.cross(w, e2)
    det = e1 @ pv
    if abs(det) <= 1e-7:
        return None
    tv = qi - v0
    u = tv @ pv / det
    qv = np.cross(tv, e1)
    v = w @ qv / det
    t = e2 @ qv / det
    if u < -1e-5 or u > 1.00001 or v < -1e-5 or u + v > 1.00001 or not (1e-4 < t < L - 1e-4):
        return None
    m = qi + w * t
    gr = max(gains[face], 0) if valid[face] else 1.0
    return m, gr * gr * kf / max(np.linalg.norm(target - m) ** 2, 1e-6) * max(n_c, 1)


def edge_weight(r, gains, valid, d_in, d_out):
    """The power weight of one diffraction at state r's edge: its length,
    the gain of its first valid face, the wedge factor and the two spreading
    distances."""
    g_edge = 1.0
    for f in (r["prim0"], r["prim1"]):
        if 0 <= f < len(gains) and valid[f]:
            g_edge = max(gains[f], 0)
            break
    W = min(max(r["alpha"], np.pi / 4) / (2 * np.pi), 2)
    return max(r["t"][1] - r["t"][0], 0) * g_edge * W / (max(d_in, 1e-6) ** 2 * max(d_out, 1e-6) ** 2)


# ---------------------------------------------------------------- surfels

def surfel_hits(ro, rd, c, tu, tv, opacity, alpha_min=1 / 255, alpha_cap=0.99, tmax=INF):
    """The accepted surfel hits of one ray, (t, id, alpha, n) sorted by
    (t, id): the plane hit in (0.001, tmax), tangent-frame coordinates, the
    Gaussian weight, n facing the ray."""
    hits = []
    for i in range(len(c)):
        m = np.cross(tu[i], tv[i])
        m2 = m @ m
        if m2 <= 1e-16:
            continue
        n = m / math.sqrt(m2)
        if n @ rd > 0:
            n = -n
        den = rd @ n
        if abs(den) <= 1e-8:
            continue
        t = (c[i] - ro) @ n / den
        if not (0.001 < t < tmax):
            continue
        q = ro + rd * t - c[i]
        uu, uv, vv = tu[i] @ tu[i], tu[i] @ tv[i], tv[i] @ tv[i]
        qu, qv = q @ tu[i], q @ tv[i]
        det = uu * vv - uv * uv
        if abs(det) <= 1e-16:
            continue
        u = (qu * vv - qv * uv) / det
        v = (qv * uu - qu * uv) / det
        raw = opacity[i] * math.exp(-0.5 * (u * u + v * v))
        if raw + max(1, alpha_min) * 1e-6 < alpha_min:
            continue
        hits.append((t, i, min(alpha_cap, max(0.0, raw)), n))
    hits.sort(key=lambda h: (h[0], h[1]))
    return hits


def surfel_composite(o, d, tmax, c, tu, tv, opacity, value, alpha_min=1 / 255, alpha_cap=0.99):
    """Front-to-back compositing of every accepted surfel, per ray:
    (intensity, alpha, transmittance, depth)."""
    out = []
    for ro, rd, rt in zip(o, d, tmax):
        T, I, A, D = 1.0, 0.0, 0.0, 0.0
        for t, i, a, _ in surfel_hits(ro, rd, c, tu, tv, opacity, alpha_min, alpha_cap, tmax=rt):
            w = T * a
            I += w * value[i]
            A += w
            D += w * t
            T *= 1 - a
        out.append((I, A, T, D / A if A > 0 else INF))
    return np.array(out)


# ---------------------------------------------------------------- reflection off a half space

def _unit(v):
    v = np.asarray(v, dtype=float)
    return v / np.linalg.norm(v)


def _cross_matrix(k):
    return np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]], dtype=complex)


def reflected_field(E_i, k_i, n, eps, mu):
    """The reflected complex field at the surface point of a plane wave of
    field E_i travelling along k_i onto the half-space behind the plane of
    normal n, filled with relative permittivity eps and permeability mu:
    the 6 x 6 system of tangential E, tangential H (k x E / mu) and
    transversality of the reflected and the transmitted wave. An infinite
    eps is a perfect conductor: tangential E vanishes."""
    k_i, n = _unit(k_i), _unit(n)
    if k_i @ n > 0:
        n = -n
    k_r = k_i - 2 * (k_i @ n) * n
    a = np.array([1.0, 0.0, 0.0]) if abs(n[0]) < 0.9 else np.array([0.0, 1.0, 0.0])
    t1 = _unit(a - (a @ n) * n)
    t2 = np.cross(n, t1)
    E_i = np.asarray(E_i, dtype=complex)
    if math.isinf(abs(eps)):
        A = np.array([t1, t2, k_r], dtype=complex)
        return np.linalg.solve(A, np.array([-(E_i @ t1), -(E_i @ t2), 0.0]))
    # Transmitted wave vector: Snell's tangential part, the normal part from
    # |k_t|^2 = mu eps, decaying away from the surface.
    xi = np.sqrt(complex(mu * eps - (1.0 - (k_i @ n) ** 2)))
    if xi.imag > 0:
        xi = -xi
    k_t = (k_i - (k_i @ n) * n) - xi * n
    A = np.zeros((6, 6), complex)
    b = np.zeros(6, complex)
    for r, t in enumerate((t1, t2)):
        A[r, :3], A[r, 3:] = t, -t
        b[r] = -(E_i @ t)
        A[2 + r, :3] = t @ _cross_matrix(k_r)
        A[2 + r, 3:] = -(t @ _cross_matrix(k_t)) / mu
        b[2 + r] = -(t @ _cross_matrix(k_i) @ E_i)
    A[4, :3] = k_r
    A[5, 3:] = k_t
    return np.linalg.solve(A, b)[:3]
