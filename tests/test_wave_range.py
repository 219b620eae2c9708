"""Wavelengths and wavenumbers. Every radio query that reads them refuses,
with its own message, a wavelength outside 1e-5 to 1e5 m and a k outside
6.28e-5 to 6.29e5 rad/m, where its float32 arithmetic overflows, underflows
or falls to a floor without a word (a field of zeros, no path, NaN). At the
range's ends every query answers: the fields are finite, the JIT and AD forms
of a query agree, and the fields follow a float64 reference (their phase to
the float32 rounding of the path length, k L 2^-23); the UTD fields where the
stationary point lies farther inside its segment than the end step, which
widens with the wavelength."""
import math

import drjit as dr
import numpy as np
import pytest

from helpers import make_ray, npv, vec3
from references import reflected_field
import kp_reference as kp
import test_dfr_accum_ad as tad
import test_dfr_accum_coherent as tc
import test_dfr_accum_direct as td
import test_dfr_coherent_builders as tb
import test_dfr_paths as tp
import test_readme_contracts as trc
import test_refl_epc as tre
import test_refl_epc_field as tf
import test_reflection_accumulation as tra

W_LOW, W_HIGH = 1e-5, 1e5
K_LOW, K_HIGH = 6.28e-5, 6.29e5
WAVE_RANGE = "wavelength must be between 1e-5 and 1e5 m."
K_RANGE = "k must be between 6.28e-5 and 6.29e5 rad/m."
K_OR_ZERO = "k must be 0 or between 6.28e-5 and 6.29e5 rad/m."
STEP = 2.0 ** -23  # float32 rounding of a length, relative


# ---------------------------------------------------------------- the queries

def sampled_direct(C, L, A, ad, **opts):
    mod = A if ad else L
    s = td.build_scene(C, L, [td.FAR], "cuda")
    st = tad.record(C, mod, tad.arrays([td.WORKED]), ad)
    m = tad.material(C, mod, [1.0], ad)
    return s.accum_dfr_direct(st, td.grid(C), m, td.options(C, direct_samples=1, strategy_mask=1, **opts))


def sampled_chain(C, L, A, ad, order=2, **opts):
    mod = A if ad else L
    case = tad.Case(C, L, A, "direct", order)
    case.opts.update(opts)
    return case.call(tad.floor_scene(C, L, tad.FLOOR_V), mod, ad, case.init, case.rec, tad.GAINS)


def coherent_utd(C, L, A, ad, **opts):
    st = tc.wedge_states(C, L, 2.0, search=True)
    return tc.scene(C, L, "optix").accum_dfr_coherent_direct(st, tc.grid(C), 0, tc.options(C, **opts))


def coherent_records(C, L, A, ad, **opts):
    s = tc.scene(C, L, "optix")
    return s.accum_dfr_coherent_direct(tc.records(C, L), tc.grid(C, **tc.RECORDS_GRID), C.DfrMaterial(),
                                       tc.options(C, **opts))


def paths(C, L, A, ad, **opts):
    s = tp.build_scene(C, L, [tp.FAR], "optix")
    if not ad:
        return tp.trace(C, L, s, [tp.HALF], [tp.RX_WORKED], **opts)
    st, m, rx = tp.ad_inputs(C, A, [tp.HALF], [tp.RX_WORKED])
    return s.trace_dfr_paths(vec3(A, [(0, 0, 0)]), rx, st, m, tp.options(C, **opts))


def tx_states(C, L, A, ad, **opts):
    s = tb.make_scene(C, L, [tb.FAR])
    row = dict(pos=(0, 0, 0), dir=(0, 0, 1), n0=(0, 1, 0), nn=(1, 0, 0))
    return s.build_dfr_coherent_tx_states(tb.edge_record(C, L, [row]), L.Array3f(0, 10, 0),
                                          tb.material(C, L, [1], [0], [1], [1], [False]),
                                          tb.coherent_options(C, **opts))


def reflections(C, L, A, ad, h=1.5, **opts):
    mod = A if ad else L
    s = tra.build_scene(C, L, A, [tra.plane(0.0, half=3e4)], "optix")
    g = tra.grid(C, position=1.0, res=(1, 1))
    return s.accumulate_reflections(make_ray(C, mod, [(0.02, 0.01, h)], [(0, 0, -1)], ad=ad), (0.02, 0.01, h), g,
                                    tra.material(C, mod, 2, ad=ad), 1, tra.options(C, **opts))


def epc_field(C, L, A, ad, h=1.0, **opts):
    s = tre.build(C, L, [tre.quad((-3e4, -3e4, 0), (6e4, 0, 0), (0, 6e4, 0))], "cuda")
    if ad:
        return s.trace_refl_epc_field(A.Array3f(0, 0, h), A.Array3f(2, 0, h), 1, tf.ad_opts(C, A, **opts))
    o = tf.fopts(C, L, [(0, 0, 0)], [(0, 0, 1)], [0], **opts)
    return s.trace_refl_epc_field(vec3(L, [(0, 0, h)]), vec3(L, [(2, 0, h)]), 1, o)


# name: (call, its operation, whether it reads k (None: its options have no
# k), its routes: JIT, AD)
QUERIES = {
    "accum_dfr_direct": (sampled_direct, "accum_dfr_direct", False, (False, True)),
    "accum_dfr": (sampled_chain, "accum_dfr", False, (False, True)),
    "accum_dfr_coherent_direct, UTD states": (coherent_utd, "accum_dfr_coherent_direct", True, (False,)),
    "accum_dfr_coherent_direct, DfrStates": (coherent_records, "accum_dfr_coherent_direct", True, (False,)),
    "trace_dfr_paths": (paths, "trace_dfr_paths", True, (False, True)),
    "build_dfr_coherent_tx_states": (tx_states, "build_dfr_coherent_tx_states", True, (False,)),
    "accumulate_reflections": (reflections, "accumulate_reflections", "or 0", (False, True)),
    "trace_refl_epc_field": (epc_field, "trace_refl_epc_field", None, (False, True)),
}

BAD_WAVELENGTHS = {"0": (0.0, "wavelength must be positive."), "nan": (math.nan, "wavelength must be positive."),
                   "inf": (math.inf, WAVE_RANGE), "1e30": (1e30, WAVE_RANGE), "1.0001e5": (1.0001e5, WAVE_RANGE),
                   "9.999e-6": (9.999e-6, WAVE_RANGE), "1e-30": (1e-30, WAVE_RANGE),
                   "denormal": (1e-45, WAVE_RANGE)}
BAD_KS = {"0": 0.0, "-2pi": -2 * math.pi, "nan": math.nan, "inf": math.inf, "1e30": 1e30, "6.3e5": 6.3e5,
          "6.27e-5": 6.27e-5, "1e-40": 1e-40, "denormal": 1e-45}


def bad_rows():
    rows = []
    for name, (_, _, reads_k, routes) in QUERIES.items():
        for ad in routes:
            for vname, (w, msg) in BAD_WAVELENGTHS.items():
                opts = dict(wavelength=w) if reads_k is None else dict(wavelength=w, k=2 * math.pi)
                rows.append(pytest.param(name, ad, opts, msg,
                                         id=f"{name}-{'ad' if ad else 'jit'}-wavelength {vname}"))
            for vname, k in BAD_KS.items() if reads_k is not None else ():
                if reads_k is True:
                    msg = "k must be positive." if not (k > 0 and k < math.inf) else K_RANGE
                elif reads_k == "or 0":
                    if k == 0:
                        continue  # 2 pi / wavelength, as documented
                    msg = K_OR_ZERO
                else:
                    msg = None  # k is not read: taken whatever it is
                rows.append(pytest.param(name, ad, dict(k=k), msg, id=f"{name}-{'ad' if ad else 'jit'}-k {vname}"))
    return rows


@pytest.mark.parametrize("name, ad, opts, message", bad_rows())
def test_out_of_range_is_refused(C, dr_jit, dr_ad, name, ad, opts, message):
    """Each of these gave a field of zeros, no path, NaN or a floored field
    without a word; a query that does not read k takes any k and answers as
    with a good one."""
    call, op, _, _ = QUERIES[name]
    if message is None:
        got, good = call(C, dr_jit, dr_ad, ad, **opts).power, call(C, dr_jit, dr_ad, ad, k=2 * math.pi).power
        assert np.array(good, np.float64).sum() > 0
        assert np.array_equal(np.array(got, np.float64), np.array(good, np.float64))
        return
    with pytest.raises(RuntimeError) as e:
        call(C, dr_jit, dr_ad, ad, **opts)
    assert str(e.value) == f"Scene::{op}(): {message}"


# ---------------------------------------------------------------- the range's ends

def refl_arrays(r):
    power = float(npv(r.reflection_power)[0])
    field = np.array([complex(npv(dr.real(f))[0], npv(dr.imag(f))[0])
                      for f in (r.reflection_field_x, r.reflection_field_y, r.reflection_field_z)])
    return power, field


@pytest.mark.parametrize("h", [1.5, 1e4])
@pytest.mark.parametrize("wavelength, k", [(W_LOW, 0.0), (W_HIGH, 0.0), (1e-3, 2 * math.pi / 1e-3),
                                           (1.0, K_LOW), (1.0, K_HIGH)])
def test_reflections_at_the_ends(C, dr_jit, dr_ad, h, wavelength, k):
    """A transmitter h above a conducting floor, the ray straight down, the
    cell 1 m up: the JIT and AD walks give one field (the AD walk took cos
    and sin of k d in float32: 30 times the power 10 km up at 1 mm, none at
    1e-5 m), and both the float64 image source's."""
    got = [refl_arrays(reflections(C, dr_jit, dr_ad, ad, h=h, wavelength=wavelength, k=k)) for ad in (False, True)]
    tris = tra.tri_array([tra.plane(0.0, half=3e4)])
    mat = dict(eta_r=[1.0] * 2, sigma=[1e12] * 2, gain=[1.0] * 2, mu_r=[1.0] * 2, valid=[True] * 2)
    g = dict(axis=2, position=1.0, lo=(-1.0, -1.0), hi=(1.0, 1.0), res=(1, 1))
    power, field, count = tra.reference(tris, mat, np.array([(0.02, 0.01, h)]), np.array([(0.0, 0.0, -1.0)]),
                                        np.array([(0.02, 0.01, h)]), np.array([(1.0, 0.0, 0.0)]), 1, g,
                                        dict(wavelength=wavelength, k=k))
    kk = k or 2 * math.pi / wavelength
    phase = 1e-5 + 4 * kk * (h + 1) * STEP
    for p, f in got:
        assert math.isfinite(p) and p == pytest.approx(power[0], rel=1e-5)
        assert np.linalg.norm(f - field[:, 0]) <= phase * np.linalg.norm(field[:, 0])
    assert got[1][0] == pytest.approx(got[0][0], rel=1e-6)
    assert np.linalg.norm(got[1][1] - got[0][1]) <= 1e-5 * np.linalg.norm(got[0][1])


# Rays off a floor z = z0 whose reflection crosses the receiver plane z0 + up:
# (transmitter, direction, z0, up). The receiver heights, slopes and places
# round in float32 as a user's would, not to whole millimetres.
CROSSINGS = {
    "straight, near": ((0.02, 0.01, 1.537), (0.0, 0.0, -1.0), 0.0, 0.913),
    "oblique, near": ((0.02, 0.01, 1.537), (0.3, 0.1, -1.0), 0.0, 0.913),
    "slant, near": ((0.02, 0.01, 1.537), (1.0, 0.3, -0.5), 0.0, 0.913),
    "oblique, plane 0.5 mm up": ((0.02, 0.01, 1.537), (0.3, 0.1, -1.0), 0.0, 5e-4),
    "oblique, moved 8 km": ((4321.72, -6789.29, 2347.137), (0.3, 0.1, -1.0), 2345.6, 0.913),
    "grazing, 10 km out": ((-1e4, 0.01, 30.0), (1e4, 13.0, -30.0), 0.0, 1.5),
}
CROSSING_MEDIA = {"perfect conductor": (1.0, math.inf), "medium dry ground": (15.0, 1e-3)}
C0, EPS0 = 299792458.0, 8.8541878128e-12


def f32(x):
    return np.asarray(x, np.float32).astype(np.float64)


def floor_crossing(tx, d, z0, up, pol, wavelength, eta, sigma, solid_angle, area):
    """The float64 image method for one ray off the floor z = z0 (its numbers
    as float32 holds them): where its reflection crosses the plane z0 + up
    (that plane's height), the field a ray of that solid angle puts into a
    cell of that area there (the boundary-condition reflection, the ray
    tube's footprint dist^2 solid_angle / |slope| and the free-space factor
    wavelength / 4 pi dist), the path length and the largest coordinate on
    the path."""
    tx, z0, d = f32(tx), float(f32(z0)), f32(d)
    pos = float(f32(z0 + up))
    d = d / np.linalg.norm(d)
    hit = tx + d * (z0 - tx[2]) / d[2]
    r = d * (1.0, 1.0, -1.0)
    x = hit + r * (pos - z0) / r[2]
    image = tx * (1.0, 1.0, -1.0) + (0.0, 0.0, 2.0 * z0)
    L = np.linalg.norm(x - image)
    e = pol - (pol @ d) * d
    eps = complex(eta, -math.inf) if math.isinf(sigma) else complex(eta, -sigma * wavelength / (2 * math.pi * C0 * EPS0))
    E = reflected_field(e / np.linalg.norm(e), d, (0, 0, 1), eps, 1.0)
    field = E * wavelength / (4 * math.pi * L) * math.sqrt(L * L * solid_angle / area / abs(r[2]))
    return field * np.exp(-2j * math.pi / wavelength * L), x, pos, L, max(np.abs(tx).max(), np.abs(x).max())


def floor_routes(C, dr_jit, dr_ad, trace, z0, pos, x, tx, d, eta, sigma, wavelength, solid_angle, area, pol):
    """One ray off the floor z = z0 into a 1 m cell round x at height pos,
    on the JIT and the AD walk: (reflection count, power, field) of each."""
    s = tra.build_scene(C, dr_jit, dr_ad, [tra.plane(z0, half=3e4)], trace)
    g = tra.grid(C, position=pos, lo=tuple(map(float, f32(x[:2] - 0.5))), hi=tuple(map(float, f32(x[:2] + 0.5))),
                 res=(1, 1))
    out = []
    for ad in (False, True):
        mod = dr_ad if ad else dr_jit
        r = s.accumulate_reflections(make_ray(C, mod, [tx], [d], ad=ad), tuple(map(float, f32(tx))), g,
                                     tra.material(C, mod, 2, eta_r=eta, sigma=sigma, ad=ad), 1,
                                     tra.options(C, wavelength=wavelength, solid_angle_per_ray=solid_angle,
                                                 cell_area=area), True, mod.Array3f(*map(float, pol)))
        out.append((int(npv(r.reflection_count)[0]),) + tuple(refl_arrays(r)))
    return out


@pytest.mark.parametrize("medium", CROSSING_MEDIA)
@pytest.mark.parametrize("place", CROSSINGS)
@pytest.mark.parametrize("wavelength", [W_LOW, 1e-3, 0.1, 1.0, 100.0, W_HIGH])
def test_reflection_crossings_across_the_range(C, dr_jit, dr_ad, trace, wavelength, place, medium):
    """One ray off a floor into a cell ten wavelengths wide: the JIT and AD
    walks count the same crossing and give one field, to float32 rounding
    (half a step of the largest coordinate, in phase), and both follow the
    float64 image method to the rounding of the path and of the place. The
    routes pushed the crossing's divisor off zero by 1e-6 (JIT) and 1e-5
    (AD), which moved the crossing back along an oblique segment (AD 45 %
    off at 1e-5 m, 0.5 % at 1 mm; on the grazing ray 10 km out 0.17 m on
    JIT, off in phase at every wavelength, and 1.7 m on AD, out of the
    cell), took crossings only past 1e-3 m on AD (a plane 0.5 mm up had
    none), floored the cell area at 1 mm^2 on JIT (the power 100 times low
    at 1e-5 m) and lost the ground's loss to cancellation on AD (1e-5 of
    the field at 0.1 m)."""
    tx, d, z0, up = CROSSINGS[place]
    eta, sigma = CROSSING_MEDIA[medium]
    pol = np.array([0.3, 1.0, 0.2])
    solid_angle, area = 1e-3, (10 * wavelength) ** 2
    want, x, pos, L, M = floor_crossing(tx, d, z0, up, pol, wavelength, eta, sigma, solid_angle, area)
    got = []
    for ad, (count, p, f) in enumerate(floor_routes(C, dr_jit, dr_ad, trace, float(f32(z0)), pos, x, tx, d, eta,
                                                    sigma, wavelength, solid_angle, area, pol)):
        assert count == 1, ad
        got.append(f)
        assert p == pytest.approx(np.linalg.norm(want) ** 2, rel=1e-5), ad
    k = 2 * math.pi / wavelength
    for ad, f in enumerate(got):
        assert np.linalg.norm(f - want) <= (2e-6 + 2 * k * (L + M) * STEP) * np.linalg.norm(want), ad
    assert np.linalg.norm(got[1] - got[0]) <= (1e-6 + k * M * STEP / 2) * np.linalg.norm(want)


# Rays off a floor z = 0 whose reflection crosses z = up: (transmitter,
# direction, up, eta, polarization); the medium is lossless.
REFLECTION_EDGES = {
    "medium near the vacuum's at cos 1e-3": ((0.0, 0.0, 0.01), (1.0, 0.0, -1e-3), 0.005,
                                             float(np.float32(1.000001)), (0.3, 1.0, 0.2)),
    "polarization 3e-6 long": ((0.02, 0.01, 1.537), (0.3, 0.1, -1.0), 0.913, 15.0, (9e-7, 3e-6, 6e-7)),
    "polarization 0 on an oblique ray": ((0.02, 0.01, 1.537), (0.5, 0.25, -0.83), 0.913, 15.0, (0.0, 0.0, 0.0)),
}


@pytest.mark.parametrize("case", REFLECTION_EDGES)
def test_reflection_routes_at_the_edges(C, dr_jit, dr_ad, case):
    """The AD walk shares its directions and Fresnel quotients with the
    differentiable EPC field: it floored the quotients' |denominator|^2 at
    1e-5 (the field 42 % off the device's), took a polarization up to 1e-5
    long along x (118 %) and a zero one from another helper axis (65 %).
    Both walks give the float64 image method's field where the polarization
    defines one, and one field where it does not."""
    tx, d, up, eta, pol = REFLECTION_EDGES[case]
    pol = np.array(pol)
    solid_angle, area = 1e-3, 100.0
    want, x, pos, _, _ = floor_crossing(tx, d, 0.0, up, pol if pol.any() else np.array([0, 0, 1.0]), 1.0, eta, 0.0,
                                        solid_angle, area)
    got = []
    for ad, (_, _, f) in enumerate(floor_routes(C, dr_jit, dr_ad, "cuda", 0.0, pos, x, tx, d, eta, 0.0, 1.0,
                                                solid_angle, area, pol)):
        got.append(f)
        if pol.any():
            assert np.linalg.norm(got[-1] - want) <= 1e-5 * np.linalg.norm(want), ad
    assert np.linalg.norm(got[1] - got[0]) <= 1e-6 * np.linalg.norm(got[0])


@pytest.mark.parametrize("h, wavelength", [(1.0, W_LOW), (1.0, W_HIGH), (5e3, 1e-3), (5e3, W_LOW)])
def test_epc_fields_at_the_ends(C, dr_jit, dr_ad, h, wavelength):
    """One floor reflection between points h up and 2 m apart: JIT and AD
    alike (the AD field took its phase in float32: 80 times the field 5 km
    up at 1 mm) and the float64 image path's."""
    got = [tf.field(epc_field(C, dr_jit, dr_ad, ad, h=h, wavelength=wavelength))[0] for ad in (False, True)]
    L, _, ref = tf.reference((0, 0, h), (2, 0, h), [((0, 0, 0), (0, 0, 1))], (1, 0, 0), [4.0], [1.0], [0.0], [1.0],
                             wavelength=wavelength)
    phase = 1e-5 + 4 * (2 * math.pi / wavelength) * L * STEP
    for f in got:
        assert np.all(np.isfinite(f))
        assert np.linalg.norm(f) == pytest.approx(np.linalg.norm(ref), rel=1e-5)
        assert np.linalg.norm(f - ref) <= phase * np.linalg.norm(ref)
    assert np.linalg.norm(got[1] - got[0]) <= 1e-5 * np.linalg.norm(got[0])


@pytest.mark.parametrize("query, order, law", [("direct", 1, 2), ("chain", 2, 2), ("chain", 3, 4)])
def test_sampled_power_at_the_ends(C, dr_jit, dr_ad, query, order, law):
    """The sampled power goes with (wavelength / 4 pi)^2 per hop pair (the
    power law of each order), JIT and AD alike, at both ends."""
    def power(ad, wavelength):
        if query == "direct":
            r = sampled_direct(C, dr_jit, dr_ad, ad, wavelength=wavelength)
        else:
            r = sampled_chain(C, dr_jit, dr_ad, ad, order, wavelength=wavelength)
        return np.array(r.power, np.float64)
    for ad in (False, True):
        unit = power(ad, 1.0)
        assert unit.sum() > 0
        for wavelength in (W_LOW, W_HIGH):
            p = power(ad, wavelength)
            assert np.all(np.isfinite(p)) and np.allclose(p, unit * wavelength ** law, rtol=1e-5, atol=0)
            assert np.array_equal(p, power(False, wavelength))


def shrunk(row, rx, scale=1.0, grow=0.0):
    """A FIELD_ROWS geometry scaled about the origin, its edge lengthened by
    `grow` at both ends."""
    r = dict(row, src=tuple(scale * np.asarray(row["src"], float)))
    e = np.asarray(row["dir"], float) / np.linalg.norm(row["dir"])
    r["pos"] = tuple(scale * np.asarray(row["pos"], float) - grow * e)
    r["t"] = (scale * row["t"][0], scale * row["t"][1] + 2 * grow)
    return r, tuple(scale * np.asarray(rx, float))


@pytest.mark.parametrize("k, scale, grow", [(K_LOW, 1.0, 1000.0), (K_HIGH, 0.05, 0.0)])
def test_native_export_at_the_k_ends(C, dr_jit, k, scale, grow):
    """The native export's UTD field against the float64 one at both ends of
    k (k 1e30 gave no path, 1e-40 a field floored 167 dB down). At the low
    end the first Fresnel zone along the edge is 400 m long: the edges reach
    1 km past it; at the high end the geometry is 20 times smaller, so that
    float32 lengths keep the phase to 5e-3 rad."""
    k = float(np.float32(k))
    s = tp.build_scene(C, dr_jit, [tp.FAR], "cuda")
    for name, (row0, rx0) in tp.FIELD_ROWS.items():
        if "before the segment end" in name:
            continue
        row, rx = shrunk(row0, rx0, scale, grow)
        got = tp.paths(tp.trace(C, dr_jit, s, [row], [rx], k=k))
        assert len(got) == 1, name
        field = got[0, 7:13:2] + 1j * got[0, 8:13:2]
        e = np.asarray(row["dir"], float) / np.linalg.norm(row["dir"])
        ref = kp.edge_diffraction(edge_start=np.asarray(row["pos"], float) + e * row["t"][0], edge_dir=e,
                                  edge_length=row["t"][1] - row["t"][0], n0=row["n0"], n1=row["n1"],
                                  exterior_angle=row["alpha"], src=row["src"], rx=rx, k=k, src_power=row["power"])
        tol = 1e-4 + 4 * k * (ref.s_i + ref.s) * STEP
        assert np.linalg.norm(field - ref.field) <= tol * np.linalg.norm(ref.field), name


@pytest.mark.parametrize("k, scale, line", [(K_LOW, 1.0, 1000.0), (K_HIGH, 0.05, 6.0)])
def test_coherent_utd_at_the_k_ends(C, dr_jit, k, scale, line):
    """The builder's states of a half plane accumulated at every cell: the
    float64 field at both ends of k (k 1e30 gave zeros)."""
    k = float(np.float32(k))
    tx = tuple(scale * np.asarray(tc.TX))
    st = tc.wedge_states(C, dr_jit, 2.0, tx=tx, line=(-line, line), search=True, k=k)
    g = tc.grid(C, pos=0.3 * scale, b=tuple(4 * scale * np.array([-1, 1, -1, 1])))
    got = tc.field(tc.scene(C, dr_jit, "cuda").accum_dfr_coherent_direct(st, g, 0, tc.options(C, k=k)))
    compared = 0
    for c, rx in enumerate(tc.centres(g)):
        try:
            ref = kp.edge_diffraction((0, 0, -line), (0, 0, 1), 2 * line, (0, 1, 0), tc.WEDGES[2.0], 2 * np.pi, tx,
                                      rx, k)
        except ValueError:  # inside the wedge
            continue
        if not ref.interior:
            continue
        compared += 1
        tol = 1e-4 + 4 * k * (ref.s_i + ref.s) * STEP
        assert np.linalg.norm(got[c] - ref.field) <= tol * np.linalg.norm(ref.field), c
    assert compared >= 8


# The README tour's screen, a knife edge 40 m long, turned off the axes and
# moved 1 km out; its 16 cells (4 to 12 m behind it, stationary points 19
# to 20 m inside its ends) in its own frame: along the edge, across it, up.
_C30, _S30 = math.cos(math.pi / 6), math.sin(math.pi / 6)
TOUR_CELLS = [(x * _C30 + y * _S30, y * _C30 - x * _S30, 1.5) for y in 7.5 + np.arange(4) for x in -6.5 + np.arange(4)]
TOUR_SHIFT = np.array([600.0, -700.0, 400.0])
# wavelength: docs/accuracy.md's (median, worst) dB by which the tour's 40 m
# screen falls under the float64 field of the infinite edge.
LONG_WAVES = {1e3: (0.0, 0.0), 1e4: (-0.035, -0.044), 3e4: (-0.478, -0.548), 1e5: (-2.439, -2.636)}


def screen_fields(C, L, trace, length, wavelength):
    """The tour's screen `length` long (its middle where the tour's is),
    perfectly conducting: the coherent accumulation of the builder's state
    and the native export of the edge as one state at each cell, and the
    float64 fields of the infinite edge (the export's source polarised
    along x, the accumulation's up)."""
    e, up = trc.TURN @ [1, 0, 0], trc.TURN @ [0, 0, 1]
    n0 = np.cross(up, e)
    at = lambda p: TOUR_SHIFT + p[0] * e + p[1] * n0 + p[2] * up  # noqa: E731
    a = at((-length / 2, 0, 0))
    corners = np.array([a, a + length * e, a + length * e + 3 * up, a + 3 * up])
    start, tx, k = a + 3 * up, at((0, -10, 1.5)), 2 * math.pi / wavelength
    cells = [at(c) for c in TOUR_CELLS]
    sc = trc.scene_of(C, L, corners, [(0, 1, 2), (0, 2, 3)], trace)
    built = sc if trace == "optix" else trc.scene_of(C, L, corners, [(0, 1, 2), (0, 2, 3)])
    mat = trc.conductor(C, L, 2)
    o = C.DfrCoherentOptions()
    o.wavelength, o.k = wavelength, k
    o.tx_pol_x, o.tx_pol_y, o.tx_pol_z = up.tolist()
    st = built.build_dfr_coherent_tx_states(trc.tx_edge(C, L, start, e, n0, length), vec3(L, [tx]), mat, o)
    grids = [tc.cell_grid(C, R, 1e-6 * max(1e3, np.abs(R).max())) for R in cells]
    cells = [tc.centres(g)[0] for g in grids]
    coherent = np.array([tc.field(sc.accum_dfr_coherent_direct(st, g, mat, o))[0] for g in grids])
    po = C.DfrPathOptions()
    po.wavelength, po.k, po.max_paths = wavelength, k, 1
    got = tp.paths(sc.trace_dfr_paths(vec3(L, [tx]), vec3(L, cells),
                                      trc.edge_states(C, L, start, e, n0, length, 1, tx), mat, po))
    assert got[:, 1].tolist() == list(range(len(cells)))
    ref = lambda pol: np.array([kp.edge_diffraction(start, e, length, n0, -n0, 2 * math.pi, tx, R, k,  # noqa: E731
                                                    polarization=pol).field for R in cells])
    return {"coherent": (coherent, ref(up)), "export": (got[:, 7:13:2] + 1j * got[:, 8:13:2], ref((1.0, 0.0, 0.0)))}


@pytest.mark.parametrize("wavelength", list(LONG_WAVES))
def test_long_waves_follow_float64_but_for_the_end_step(C, dr_jit, trace, wavelength):
    """The UTD fields at long wavelengths, coherent accumulation and native
    export. A segment's end step is a fiftieth as wide as the stretch of edge
    over which the path through its end grows by a quarter wavelength, which
    grows with the square root of the wavelength (10 m on the tour's
    screen at 1e5 m, 1 m at 1e3 m): on the tour's 40 m screen it reaches the cells' stationary
    points and the field falls under the float64 field of the infinite edge
    by docs/accuracy.md's figures (median and worst cell, within 0.01 dB);
    on the same screen 2 km long every cell has the float64 field, to 1e-4
    of it. A rigid move and turn change neither."""
    median, worst = LONG_WAVES[wavelength]
    for route, (got, want) in screen_fields(C, dr_jit, trace, 40.0, wavelength).items():
        dev = 20 * np.log10(np.linalg.norm(got, axis=1) / np.linalg.norm(want, axis=1))
        assert np.median(dev) == pytest.approx(median, abs=0.01), route
        assert dev[np.argmax(np.abs(dev))] == pytest.approx(worst, abs=0.01), route
    for route, (got, want) in screen_fields(C, dr_jit, trace, 2000.0, wavelength).items():
        assert np.all(np.linalg.norm(got - want, axis=1) <= 1e-4 * np.linalg.norm(want, axis=1)), route


@pytest.mark.parametrize("wavelength, k", [(W_LOW, 2 * math.pi), (W_HIGH, 2 * math.pi), (1.0, K_LOW),
                                           (1.0, K_HIGH)])
def test_power_model_fields_at_the_ends(C, dr_jit, dr_ad, wavelength, k):
    """The worked half plane of the sampled-state power model (its amplitude
    0.0209705 wavelength, its path 7.348469 m): the coherent accumulation
    over DfrStates and the differentiable export (which gave NaN at k 1e30)."""
    k = float(np.float32(k))
    want = 0.0209705 * wavelength * np.exp(-1j * k * 7.348469)
    tol = 1e-5 + 4 * k * 7.35 * STEP
    rec = tc.field(coherent_records(C, dr_jit, dr_ad, False, wavelength=wavelength, k=k))[0, 0]
    r = paths(C, dr_jit, dr_ad, True, wavelength=wavelength, k=k)
    diff = complex(r.field_x.real[0], r.field_x.imag[0])
    for got in (rec, diff):
        assert abs(got) == pytest.approx(abs(want), rel=1e-5)
        assert abs(got - want) <= tol * abs(want)


@pytest.mark.parametrize("r, wavelength", [(10.0, W_LOW), (10.0, W_HIGH), (1e4, 1e-3), (3e4, 1e-3), (1e5, 1e-2),
                                           (1e5, 1e-3)])
def test_builder_incident_wave(C, dr_jit, r, wavelength):
    """The transmitter states' incident field exp(-j k r) / (2 k r): it took
    sin and cos of k r in float32, 1.7 % off 10 km out at 1 mm, 4 times the
    field at 30 km and 1e10 times at 100 km."""
    k = float(np.float32(2 * math.pi / wavelength))
    s = tb.make_scene(C, dr_jit, [tb.FAR])
    row = dict(pos=(0, 0, 0), dir=(0, 0, 1), n0=(0, 1, 0), nn=(1, 0, 0))
    st = s.build_dfr_coherent_tx_states(tb.edge_record(C, dr_jit, [row]), dr_jit.Array3f(0, r, 0),
                                        tb.material(C, dr_jit, [1], [0], [1], [1], [False]),
                                        tb.coherent_options(C, k=k, wavelength=wavelength))
    got = tb.cplx(st.incident_field)[0]
    want = np.exp(-1j * k * r) / (2 * k * r)
    assert abs(got) == pytest.approx(abs(want), rel=1e-5)
    assert abs(got - want) <= (1e-5 + 4 * k * r * STEP) * abs(want)


# Paths from a transmitter to a receiver over planes (point, normal):
# (transmitter, receiver, planes). "cos 5e-6" meets the floor 5e-6 off its
# plane, under the AD route's old cosine clamp (1e-5) and over the device's
# (1e-6).
EPC_OFF = np.array([4321.72, -6789.29, 2347.137])
EPC_PLACES = {
    "straight, near": ((0.02, 0.01, 1.537), (0.03, 0.01, 2.411), [((0, 0, 0), (0, 0, 1))]),
    "oblique, moved 8 km": (EPC_OFF + (0.02, 0.01, 1.537), EPC_OFF + (2.731, 0.913, 0.877), [(EPC_OFF, (0, 0, 1))]),
    "grazing, 10 km": ((-1e4, 0.01, 30.0), (0.0, 13.0, 1.5), [((0, 0, 0), (0, 0, 1))]),
    "cos 5e-6, 10 km": ((-1e4, 0.01, 0.02), (0.0, 13.0, 0.03), [((0, 0, 0), (0, 0, 1))]),
    "floor and wall, 5 km": ((-5e3, 0.3, 20.0), (0.0, -40.0, 2.0),
                             [((0, 0, 0), (0, 0, 1)), ((300, 0, 0), (-1, 0.05, 0))]),
}
EPC_MEDIA = {"perfect conductor": (1.0, math.inf), "metal": (1.0, 1e7), "lossy ground": (15.0, 1e-3)}


@pytest.mark.parametrize("medium", EPC_MEDIA)
@pytest.mark.parametrize("place", EPC_PLACES)
@pytest.mark.parametrize("wavelength", [W_LOW, 1e-3, 0.1, 1.0, 100.0, W_HIGH])
def test_epc_field_routes_across_the_range(C, dr_jit, dr_ad, trace, wavelength, place, medium):
    """One or two reflections: the JIT and AD routes give one field, to the
    float32 rounding (half a step of the largest coordinate, in phase), and
    both the float64 image method's to the rounding of the path, of the
    coordinates and of the directions they give the shortest leg. The AD
    route clamped the incidence cosine at 1e-5, the field kernel at 1e-6: at
    cos 5e-6, 10 km out, a metal's field was 3.7 % apart at 1 m, 7.3 % at 100
    m, and a lossy ground's 1.5e-4 at 1e5 m."""
    tx, rx, planes = EPC_PLACES[place]
    eta, sigma = EPC_MEDIA[medium]
    tx, rx = f32(tx), f32(rx)
    planes = [(f32(p), f32(n)) for p, n in planes]
    want, L, M, shortest = tf.image_field(tx, rx, planes, f32((0.3, 1.0, 0.2)), wavelength,
                                          [tf.permittivity(float(np.float32(eta)), sigma, wavelength)] * len(planes))
    s = tre.build(C, dr_jit, [tf.plane_triangle(p, n) for p, n in planes], trace)
    got = tf.routes(C, dr_jit, dr_ad, s, tx, rx, planes, wavelength, eta, sigma)
    k = 2 * math.pi / wavelength
    norm = np.linalg.norm(want)
    for valid, f in got:
        assert valid
        assert np.linalg.norm(f - want) <= (2e-6 + 2 * k * (L + M) * STEP + M * STEP / shortest) * norm
    assert np.linalg.norm(got[1][1] - got[0][1]) <= (1e-6 + k * M * STEP / 2) * norm
