"""Reflection off materials from ordinary conductivity up to 1e30 and
infinity: Scene.trace_refl_epc_field (native on both backends, from
transmitters and from rays, and differentiable) and
Scene.accumulate_reflections (native and differentiable) against a float64
reference that solves the boundary conditions at the surface for the
reflected field (tangential E and H continuous, or tangential E zero on a
perfect conductor) and places it by image theory. A huge or infinite
conductivity is the perfect conductor: the field must neither vanish nor
lose its gradients."""
import math

import drjit as dr
import numpy as np
import pytest

from helpers import npv, vec3
from references import reflected_field
from test_refl_epc import build, ray

C0 = 299792458.0
EPS0 = 8.8541878128e-12
INF = float("inf")
SIGMAS = [0.0, 0.01, 1e3, 1e12, 1e20, 1e25, 1e30, INF]
ETA = 5.0
MU = 1.5
WAVELENGTH = 0.1
OMEGA = 2 * math.pi * C0 / WAVELENGTH

# A floor z = 0 of one triangle reaching well past every path (primitive 0).
FLOOR = ([(-5e3, -5e3, 0), (5e3, -5e3, 0), (0, 5e3, 0)], [(0, 1, 2)])
TX = np.array([0.0, 0.0, 25.0])
RX = np.array([150.0, 0.0, 1.5])     # plane of incidence y = 0: y is TE
POLS = {"TE": (0.0, 1.0, 0.0), "TM": (0.0, 0.0, 1.0)}


# ---------------------------------------------------------------- reference

def _unit(v):
    v = np.asarray(v, dtype=float)
    return v / np.linalg.norm(v)


def permittivity(sigma, eta=ETA, omega=OMEGA):
    return complex(eta, -INF) if math.isinf(sigma) else complex(eta, -sigma / (omega * EPS0))


def floor_path_field(tx, rx, pol, sigma, wavelength=WAVELENGTH, eta=ETA, mu=MU):
    """Field at rx of the floor reflection (image source below z = 0), a unit
    transverse field at the source and free-space amplitude
    wavelength / (4 pi L) with phase exp(-j 2 pi L / wavelength)."""
    tx, rx = np.asarray(tx, float), np.asarray(rx, float)
    image = tx * np.array([1.0, 1.0, -1.0])
    L = np.linalg.norm(rx - image)
    hit = image + (rx - image) * (image[2] / (image[2] - rx[2]))
    k = _unit(hit - tx)
    pol = np.asarray(pol, float)
    E_i = _unit(pol - (pol @ k) * k)
    E_r = reflected_field(E_i, k, (0, 0, 1), permittivity(sigma, eta), mu)
    return E_r * wavelength / (4 * math.pi * L) * np.exp(-2j * math.pi * L / wavelength), L, hit


def test_reference_reproduces_known_limits():
    """The boundary-condition solve gives the textbook values it must: no
    reflection off a matched medium, -1 / +1 on the two polarisations of a
    perfect conductor at any angle, and |r|^2 + transmitted power = 1 for a
    lossless dielectric at Brewster's angle (TM vanishes)."""
    k = _unit((1.0, 0.0, -1.0))
    assert np.allclose(reflected_field((0, 1, 0), k, (0, 0, 1), 1.0, 1.0), 0, atol=1e-14)
    te = reflected_field((0, 1, 0), k, (0, 0, 1), complex(5, -INF), 1.0)
    p_in = _unit(np.cross((0, 1, 0), k))
    p_out = _unit(np.cross((0, 1, 0), k * (1, 1, -1)))
    tm = reflected_field(p_in, k, (0, 0, 1), complex(5, -INF), 1.0)
    assert np.allclose(te, (0, -1, 0)) and np.allclose(tm, p_out)
    brewster = math.atan(2.0)
    kb = np.array([math.sin(brewster), 0.0, -math.cos(brewster)])
    assert np.linalg.norm(reflected_field(_unit(np.cross((0, 1, 0), kb)), kb, (0, 0, 1), 4.0, 1.0)) < 1e-12


# ---------------------------------------------------------------- EPC field

def field_of(res):
    parts = [npv(getattr(res, f"field_{a}_{c}")) for a in "xyz" for c in ("re", "im")]
    return np.stack([parts[0] + 1j * parts[1], parts[2] + 1j * parts[3], parts[4] + 1j * parts[5]], -1)


def cases():
    return [(name, pol, sigma) for name, pol in POLS.items() for sigma in SIGMAS]


def slot_options(C, mod, cls, sigmas, pols, ids_type, gains=None, eta=ETA, mu=MU, wavelength=WAVELENGTH):
    n = len(sigmas)
    o = cls()
    o.expected_prim_ids = ids_type(np.zeros(n, np.int32))
    o.slot_plane_point = vec3(mod, np.zeros((n, 3)))
    o.slot_plane_normal = vec3(mod, np.tile((0.0, 0.0, 1.0), (n, 1)))
    o.slot_eta_r = mod.Float(np.full(n, eta, np.float32))
    o.slot_mu_r = mod.Float(np.full(n, mu, np.float32))
    o.slot_sigma = mod.Float(np.asarray(sigmas, np.float32))
    o.slot_gain = mod.Float(np.ones(n, np.float32) if gains is None else np.asarray(gains, np.float32))
    o.tx_polarization = vec3(mod, pols)
    o.omega = OMEGA
    o.wavelength = wavelength
    return o


def check_fields(got, valid, rows, tol=2e-3, tx=TX, rx=RX, **medium):
    assert valid.all(), [rows[i] for i in np.flatnonzero(~valid)]
    for (name, pol, sigma), E, t, r in zip(rows, got, np.broadcast_to(tx, (len(rows), 3)),
                                         np.broadcast_to(rx, (len(rows), 3))):
        ref = floor_path_field(t, r, pol, sigma, **medium)[0]
        assert np.linalg.norm(E - ref) <= tol * np.linalg.norm(ref), (name, sigma, t, r, E, ref)


@pytest.mark.parametrize("form", ["tx", "ray"])
def test_epc_field_up_to_a_perfect_conductor(C, dr_jit, trace, form):
    """Both polarisations, sigma from 0 to infinity, one path each: the
    native field is the boundary-condition field (a huge conductivity used
    to come back as a zero field marked valid). A NaN gain still reflects
    nothing, whatever the conductivity."""
    L = dr_jit
    rows = cases()
    nan_rows = [("TE", POLS["TE"], 1e3), ("TM", POLS["TM"], INF)]
    n = len(rows) + len(nan_rows)
    s = build(C, L, [FLOOR], trace)
    o = slot_options(C, L, C.ReflEpcFieldOptions, [r[2] for r in rows + nan_rows], [r[1] for r in rows + nan_rows],
                     L.Int, gains=[1.0] * len(rows) + [math.nan] * len(nan_rows))
    rx = vec3(L, np.tile(RX, (n, 1)))
    if form == "tx":
        res = s.trace_refl_epc_field(vec3(L, np.tile(TX, (n, 1))), rx, 1, o)
    else:
        hit = floor_path_field(TX, RX, POLS["TE"], 0.0)[2]
        res = s.trace_refl_epc_field(ray(C, L, np.tile(TX, (n, 1)), np.tile(hit - TX, (n, 1))), rx, 1, o)
    got, valid = field_of(res), npv(res.valid).astype(bool)
    check_fields(got[:len(rows)], valid[:len(rows)], rows)
    assert valid[len(rows):].all() and not np.any(got[len(rows):])


def ad_epc(C, A, rows, track=(), medium=None, **replace):
    n = len(rows)
    o = slot_options(C, A, C.ReflEpcFieldOptionsAD, [r[2] for r in rows], [r[1] for r in rows],
                     C.ReflEpcFieldOptions().expected_prim_ids.__class__, **(medium or {}))
    inputs = dict(tx_position=vec3(A, np.tile(TX, (n, 1))), receiver=A.Array3f(*map(float, RX)),
                  slot_sigma=o.slot_sigma, slot_eta_r=o.slot_eta_r, slot_mu_r=o.slot_mu_r,
                  slot_plane_normal=o.slot_plane_normal)
    inputs.update(replace)
    for name in track:
        dr.enable_grad(inputs[name])
    for name in ("slot_sigma", "slot_eta_r", "slot_mu_r", "slot_plane_normal"):
        setattr(o, name, inputs[name])
    return o, inputs


def test_ad_epc_field_up_to_a_perfect_conductor(C, dr_jit, dr_ad):
    A = dr_ad
    rows = cases()
    s = build(C, dr_jit, [FLOOR], "cuda")
    o, inp = ad_epc(C, A, rows)
    res = s.trace_refl_epc_field(inp["tx_position"], inp["receiver"], 1, o)
    check_fields(field_of(res), npv(res.valid).astype(bool), rows)


# Receivers over the floor for incidence angles from the normal, seen from a
# transmitter at tx: the path's reflection point is where the angle is met.
def receivers_at(angles_deg, tx=TX, height=RX[2]):
    return np.array([(tx[0] + (tx[2] + height) * math.tan(math.radians(a)), tx[1], height) for a in angles_deg])


def epc_fields(C, dr_jit, dr_ad, form, rows, tx, rx, medium):
    """EPC field of one floor path per row from tx to rx[i]: native on the
    trace backend `form`, or differentiable (form "ad")."""
    n = len(rows)
    if form == "ad":
        s = build(C, dr_jit, [FLOOR], "cuda")
        o, inp = ad_epc(C, dr_ad, rows, medium=medium, tx_position=vec3(dr_ad, np.tile(tx, (n, 1))),
                        receiver=vec3(dr_ad, rx))
        res = s.trace_refl_epc_field(inp["tx_position"], inp["receiver"], 1, o)
    else:
        s = build(C, dr_jit, [FLOOR], form)
        o = slot_options(C, dr_jit, C.ReflEpcFieldOptions, [r[2] for r in rows], [r[1] for r in rows], dr_jit.Int,
                         **medium)
        res = s.trace_refl_epc_field(vec3(dr_jit, np.tile(tx, (n, 1))), vec3(dr_jit, rx), 1, o)
    return field_of(res), npv(res.valid).astype(bool)


FORMS = ["optix", "cuda", "ad"]


@pytest.mark.parametrize("form", FORMS)
def test_good_conductors_at_grazing_incidence(C, dr_jit, dr_ad, form):
    """Copper-like conductivities at GHz, mu |eps| from just above 1e8 (where
    the coefficients change to their conductor form) to 1e11, at 0.2 to 0.9
    degrees above the floor: there the TM coefficient (1 - y) / (1 + y) has
    y = sqrt(mu / eps) / cos(incidence) of 3e-4 to 0.04, so a wrong factor in
    the conductor form shows. Both polarisations against the
    boundary-condition field."""
    mu_eps = [1.5e8, 1e9, 1e10, 1e11]
    sigmas = [v / MU * OMEGA * EPS0 for v in mu_eps]
    grazing = [0.2, 0.5, 0.9]
    tx = np.array([0.0, 0.0, 3.0])
    rows, rx = [], []
    for name, pol in POLS.items():
        for sigma in sigmas:
            for r in receivers_at([90.0 - g for g in grazing], tx):
                rows.append((name, pol, sigma))
                rx.append(r)
    rx = np.array(rx)
    # The paths are 0.3 to 1.3 km long: at 0.1 m the float32 path length
    # alone puts up to 8e-3 rad on the phase. The path's phase and spreading
    # are taken at 10 m; the material keeps its 3 GHz permittivity.
    medium = dict(wavelength=10.0)
    got, valid = epc_fields(C, dr_jit, dr_ad, form, rows, tx, rx, medium)
    check_fields(got, valid, rows, tx=tx, rx=rx, **medium)


@pytest.mark.parametrize("form", FORMS)
def test_media_below_vacuum_permittivity_both_sides_of_the_critical_angle(C, dr_jit, dr_ad, form):
    """eps_r 0.5, mu 1 (critical angle 45 degrees) at 30, 44, 46, 60 and 75
    degrees of incidence: lossless (sigma exactly 0: total reflection beyond
    the critical angle, |r| = 1 with the phase of the wave decaying into the
    medium) and lossy, where mu eps_r < sin^2(theta) leaves the root's real
    part negative and only the sign of its imaginary part picks the decaying
    wave."""
    medium = dict(eta=0.5, mu=1.0)
    angles = [30.0, 44.0, 46.0, 60.0, 75.0]
    rows, rx, beyond = [], [], []
    for name, pol in POLS.items():
        for sigma in (0.0, 1e-3, 0.05):
            for a, r in zip(angles, receivers_at(angles)):
                rows.append((name, pol, sigma))
                rx.append(r)
                beyond.append(sigma == 0.0 and a > 45.0)
    rx = np.array(rx)
    got, valid = epc_fields(C, dr_jit, dr_ad, form, rows, TX, rx, medium)
    check_fields(got, valid, rows, rx=rx, **medium)
    # Total reflection: the free-space amplitude of the image path, |r| = 1.
    for i in np.flatnonzero(beyond):
        free = WAVELENGTH / (4 * math.pi * np.linalg.norm(rx[i] - TX * (1, 1, -1)))
        assert np.isclose(np.linalg.norm(got[i]), free, rtol=1e-3), rows[i]


def test_ad_epc_gradients_stay_finite_and_match_differences(C, dr_jit, dr_ad):
    """Gradients of the received power at conductivities 1e20 .. infinity:
    finite for every differentiable input, and d power / d receiver height
    equal to central differences of the power."""
    A = dr_ad
    rows = [r for r in cases() if r[2] >= 1e12]
    n = len(rows)
    s = build(C, dr_jit, [FLOOR], "cuda")
    track = ("tx_position", "receiver", "slot_sigma", "slot_eta_r", "slot_mu_r", "slot_plane_normal")
    o, inp = ad_epc(C, A, rows, track, receiver=vec3(A, np.tile(RX, (n, 1))))
    res = s.trace_refl_epc_field(inp["tx_position"], inp["receiver"], 1, o)
    power = sum(getattr(res, f"field_{a}_{c}") ** 2 for a in "xyz" for c in ("re", "im"))
    assert npv(res.valid).all()
    dr.backward(dr.sum(power))
    for name in track:
        for g in (dr.grad(inp[name]) if name in ("tx_position", "receiver", "slot_plane_normal")
                  else [dr.grad(inp[name])]):
            assert np.all(np.isfinite(npv(g))), name
    grad_z = npv(dr.grad(inp["receiver"]).z)
    h = 0.05
    diffs = []
    for sign in (1, -1):
        o2, inp2 = ad_epc(C, A, rows, receiver=A.Array3f(float(RX[0]), float(RX[1]), float(RX[2] + sign * h)))
        r2 = s.trace_refl_epc_field(inp2["tx_position"], inp2["receiver"], 1, o2)
        diffs.append(npv(sum(getattr(r2, f"field_{a}_{c}") ** 2 for a in "xyz" for c in ("re", "im"))))
    fd = (diffs[0] - diffs[1]) / (2 * h)
    assert np.all(np.abs(fd) > 0)
    np.testing.assert_allclose(grad_z, fd, rtol=2e-2)


# ---------------------------------------------------------------- accumulation

# Rays from the transmitter over a window of directions, uniform in solid
# angle (azimuth and the cosine of the nadir angle on a regular lattice); the
# floor sends them to a vertical receiver grid x = 40 of four 4 m cells.
ACC_TX = np.array([0.0, 0.0, 10.0])
ACC_GRID = dict(axis=0, position=40.0, lo=(-4.0, 2.0), hi=(4.0, 10.0), res=(2, 2))
LATTICE = 400
U_RANGE, PHI_RANGE = (0.27, 0.47), (-0.2, 0.2)


def lattice_rays():
    du = (U_RANGE[1] - U_RANGE[0]) / LATTICE
    dp = (PHI_RANGE[1] - PHI_RANGE[0]) / LATTICE
    u = U_RANGE[0] + (np.arange(LATTICE) + 0.5) * du
    phi = PHI_RANGE[0] + (np.arange(LATTICE) + 0.5) * dp
    uu, pp = np.meshgrid(u, phi, indexing="ij")
    st = np.sqrt(1 - uu ** 2)
    d = np.stack([st * np.cos(pp), st * np.sin(pp), -uu], -1).reshape(-1, 3)
    return d, du * dp


def cell_reference(pol, sigma):
    """Mean |E|^2 of the floor reflection over each grid cell (8 x 8 points)."""
    g = ACC_GRID
    out = np.zeros(g["res"][0] * g["res"][1])
    w0 = (g["hi"][0] - g["lo"][0]) / g["res"][0]
    w1 = (g["hi"][1] - g["lo"][1]) / g["res"][1]
    sub = (np.arange(8) + 0.5) / 8
    for iy in range(g["res"][1]):
        for ix in range(g["res"][0]):
            vals = [np.sum(np.abs(floor_path_field(ACC_TX, (g["position"], g["lo"][0] + (ix + a) * w0,
                                                            g["lo"][1] + (iy + b) * w1), pol, sigma)[0]) ** 2)
                    for a in sub for b in sub]
            out[ix + iy * g["res"][0]] = np.mean(vals)
    return out


ACC_SIGMAS = [0.01, 1e12, 1e20, 1e30, INF]


@pytest.mark.parametrize("ad", [False, True], ids=["native", "ad"])
def test_accumulated_power_up_to_a_perfect_conductor(C, dr_jit, dr_ad, trace, ad):
    """Each cell's accumulated power is the mean reflected power over the
    cell to 0.06 dB (the lattice of rays resolves each cell to about half a
    percent), for both polarisations and every conductivity; the native
    accumulation used to deposit nothing above about 1e20."""
    mod = dr_ad if ad else dr_jit
    s = build(C, dr_jit, [FLOOR], trace)
    d, omega_ray = lattice_rays()
    n = len(d)
    g = C.AccumGrid()
    g.axis, g.position = ACC_GRID["axis"], ACC_GRID["position"]
    (g.coord0_min, g.coord1_min), (g.coord0_max, g.coord1_max) = ACC_GRID["lo"], ACC_GRID["hi"]
    g.resolution0, g.resolution1 = ACC_GRID["res"]
    opt = C.AccumOptions()
    opt.wavelength, opt.solid_angle_per_ray = WAVELENGTH, omega_ray
    opt.cell_area = 16.0
    rays = (C.RayAD if ad else C.Ray)(vec3(mod, np.tile(ACC_TX, (n, 1))), vec3(mod, d))
    for name, pol in POLS.items():
        for sigma in ACC_SIGMAS:
            m = (C.MaterialAD if ad else C.Material)()
            m.eta_r, m.sigma, m.gain, m.mu_r = (mod.Float([v]) for v in (ETA, sigma, 1.0, MU))
            m.valid = mod.Bool([True])
            r = s.accumulate_reflections(rays, tuple(map(float, ACC_TX)), g, m, 1, opt, True,
                                         mod.Array3f(*map(float, pol)))
            got = npv(r.reflection_power)
            ref = cell_reference(pol, sigma)
            assert np.all(np.abs(10 * np.log10(got / ref)) < 0.06), (name, sigma, got, ref)


def test_accumulation_gradients_stay_finite(C, dr_jit, dr_ad, trace):
    """The differentiable accumulation over a huge or infinite conductivity:
    finite gradients of the power with respect to the transmitter, the
    polarisation and every material member."""
    A = dr_ad
    s = build(C, dr_jit, [FLOOR], trace)
    d = np.array([[25.0, 0.0, -10.0], [22.0, 2.0, -10.0], [30.0, -2.0, -10.0]])
    g = C.AccumGrid()
    g.axis, g.position = ACC_GRID["axis"], ACC_GRID["position"]
    (g.coord0_min, g.coord1_min), (g.coord0_max, g.coord1_max) = ACC_GRID["lo"], ACC_GRID["hi"]
    g.resolution0, g.resolution1 = ACC_GRID["res"]
    opt = C.AccumOptions()
    opt.wavelength, opt.solid_angle_per_ray, opt.cell_area = WAVELENGTH, 1e-3, 16.0
    for sigma in (1e20, 1e30, INF):
        tx, pol = A.Array3f(*map(float, ACC_TX)), A.Array3f(0.3, 1.0, 0.4)
        m = C.MaterialAD()
        m.eta_r, m.sigma, m.gain, m.mu_r = (A.Float([v]) for v in (ETA, sigma, 1.0, MU))
        m.valid = A.Bool([True])
        members = [m.eta_r, m.sigma, m.gain, m.mu_r]
        dr.enable_grad(tx, pol, *members)
        m.eta_r, m.sigma, m.gain, m.mu_r = members
        rays = C.RayAD(A.Array3f(*(A.Float(np.full(3, v, np.float32)) for v in ACC_TX)), vec3(A, d))
        r = s.accumulate_reflections(rays, tx, g, m, 1, opt, True, pol)
        assert int(npv(r.reflection_count)[0]) == 3
        dr.backward(dr.sum(r.reflection_power))
        for v in (*dr.grad(tx), *dr.grad(pol), *(dr.grad(x) for x in members)):
            assert np.all(np.isfinite(npv(v))), sigma
        assert npv(dr.grad(members[2]))[0] > 0
