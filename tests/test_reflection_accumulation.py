"""Scene.accumulate_reflections: the native accumulation on both trace
backends (and the differentiable one) against a float64 NumPy image-source
reference, the closed-form floor case, roulette, wedge events, messages and
the binding's routes."""
import math

import drjit as dr
import numpy as np
import pytest

from helpers import idx3, make_ray, np3, npv, vec3, with_fields
from test_reflection_trace import build_scene, chain_tracer, plane

P = "Scene::accumulate_reflections(): "
OMEGA_SCALE = float(np.float32(1883651584.0))
EPS0 = float(np.float32(8.854188e-12))


# ---------------------------------------------------------------- helpers

def grid(C, axis=2, position=1.0, lo=(-1.0, -1.0), hi=(1.0, 1.0), res=(2, 2)):
    g = C.AccumGrid()
    g.axis, g.position = axis, position
    g.coord0_min, g.coord1_min = lo
    g.coord0_max, g.coord1_max = hi
    g.resolution0, g.resolution1 = res
    return g


def options(C, **kw):
    return with_fields(C.AccumOptions(), **kw)


def material(C, mod, n, eta_r=1.0, sigma=1e12, gain=1.0, mu_r=1.0, valid=True, ad=False):
    m = (C.MaterialAD if ad else C.Material)()
    m.eta_r = mod.Float([eta_r] * n)
    m.sigma = mod.Float([sigma] * n)
    m.gain = mod.Float([gain] * n)
    m.mu_r = mod.Float([mu_r] * n)
    m.valid = mod.Bool([valid] * n)
    return m


def tri_array(entries):
    tris = []
    for verts, faces in entries:
        tris.append(np.asarray(verts, float)[np.asarray(faces)])
    return np.concatenate(tris)


def unit(v):
    return v / math.sqrt(max(v @ v, 1e-12))


def perpendicular(v, w):
    u = unit(w)
    q = v - u * (u @ v)
    if q @ q > 1e-12:
        return unit(q)
    a = np.array([0.0, 0.0, 1.0]) if abs(u[2]) < 0.9 else np.array([0.0, 1.0, 0.0])
    return unit(a - u * (u @ a))


def reference(tris, mat, o, d, tx, pol, B, g, opt, tmax=None):
    """Float64 accumulation of every ray: brute-force closest hits (tmin
    1e-5), Fresnel reflection of the complex field, image sources and the
    receiver crossings of every reflected segment, where the line from its
    reflection point meets the plane before its next hit. Returns per-cell
    power, the three complex field components and the contribution count."""
    p0, e1, e2 = tris[:, 0], tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]
    fn = np.cross(e1, e2)
    C_ = g["res"][0] * g["res"][1]
    power = np.zeros(C_)
    field = np.zeros((3, C_), complex)
    count = 0
    wl, sa, area = opt.get("wavelength", 1.0), opt.get("solid_angle_per_ray", 1.0), opt.get("cell_area", 1.0)
    k = opt.get("k", 0.0)
    k = k if k != 0 else 2 * math.pi / wl
    axis, pos = g["axis"], g["position"]
    lo, hi, res = g["lo"], g["hi"], g["res"]

    def nearest(o, d, ext):
        pv = np.cross(d, e2)
        det = np.einsum("ij,ij->i", e1, pv)
        with np.errstate(divide="ignore", invalid="ignore"):
            inv = 1.0 / det
            s = o - p0
            u = np.einsum("ij,ij->i", s, pv) * inv
            q = np.cross(s, e1)
            v = (q @ d) * inv
            t = np.einsum("ij,ij->i", e2, q) * inv
        ok = (det != 0) & (u >= 0) & (v >= 0) & (u + v <= 1) & (t >= 1e-5) & (t <= ext)
        if not ok.any():
            return None
        kk = np.flatnonzero(ok)[np.argmin(t[ok])]
        return t[kk], kk

    for i in range(len(o)):
        oi, di, s = o[i].astype(float), unit(d[i].astype(float)), tx[i].astype(float)
        P = pol[i].astype(float)
        q = P - di * (di @ P)
        E = (unit(q) if q @ q > 1e-12 else perpendicular(P, di)).astype(complex)
        ext = 1e8 if tmax is None or not abs(tmax[i]) < math.inf else tmax[i]
        for b in range(B + 1):
            h = nearest(oi, di, ext)
            t_seg = h[0] if h else 1e8
            if b > 0:
                a = di[axis]
                if a != 0:
                    tc = (pos - oi[axis]) / a
                    x = oi + di * tc
                    c = [x[j] for j in range(3) if j != axis]
                    if 0 < tc < t_seg and lo[0] <= c[0] < hi[0] and lo[1] <= c[1] < hi[1]:
                        ix = min(max(int((c[0] - lo[0]) / (hi[0] - lo[0]) * res[0]), 0), res[0] - 1)
                        iy = min(max(int((c[1] - lo[1]) / (hi[1] - lo[1]) * res[1]), 0), res[1] - 1)
                        xp = x.copy()
                        xp[axis] = pos
                        dist = np.linalg.norm(xp - s)
                        amp = wl / (4 * math.pi * dist) * math.sqrt(dist * dist * sa / area / abs(a))
                        cc = E * amp * np.exp(-1j * k * dist)
                        cell = ix + iy * res[0]
                        power[cell] += np.sum(np.abs(cc) ** 2)
                        field[:, cell] += cc
                        count += 1
            if h is None or b >= B:
                break
            t, gid = h
            hp = oi + di * t
            n = unit(fn[gid])
            if di @ n > 0:
                n = -n
            cos_i = di @ n
            r = unit(di - 2 * cos_i * n)
            sv = unit(np.cross(n, di)) if np.cross(n, di) @ np.cross(n, di) > 1e-12 else perpendicular(n, di)
            p_in = unit(np.cross(sv, di)) if np.sum(np.cross(sv, di) ** 2) > 1e-12 else perpendicular(n, di)
            p_out = unit(np.cross(sv, r)) if np.sum(np.cross(sv, r) ** 2) > 1e-12 else perpendicular(n, r)
            if not mat["valid"][gid]:
                break
            omega = OMEGA_SCALE / wl
            eps = max(mat["eta_r"][gid], 1e-6) - 1j * max(mat["sigma"][gid], 0) / (omega * EPS0)
            mu = max(mat["mu_r"][gid], 1e-6)
            cs = min(max(abs(cos_i), 1e-6), 1.0)
            w = np.sqrt((eps * mu - 1) + cs * cs)   # a matched medium: exactly cs
            if w.imag > 0:   # the wave decaying into the medium, also at no loss beyond the critical angle
                w = -w
            te = mat["gain"][gid] * (mu * cs - w) / (mu * cs + w)
            tm = mat["gain"][gid] * (eps * cs - w) / (eps * cs + w)
            E = sv * te * (E @ sv) + p_out * tm * (E @ p_in)
            if not np.sum(np.abs(E) ** 2) > 0:
                break
            s = s - 2 * ((s - hp) @ n) * n
            # The next segment leaves the reflection point itself; its search
            # passes over the surface left (tmin 1e-5 as above).
            oi = hp
            di = r
            ext = 1e8
    return power, field, count


def result_arrays(r):
    power = npv(r.reflection_power)
    field = np.stack([npv(dr.real(f)) + 1j * npv(dr.imag(f))
                      for f in (r.reflection_field_x, r.reflection_field_y, r.reflection_field_z)])
    return power, field, int(npv(r.reflection_count)[0])


def room(C, mod, ad_mod, trace, ceiling=True):
    entries = [plane(0.0)] + ([plane(4.0, up=False)] if ceiling else [])
    return build_scene(C, mod, ad_mod, entries, trace), tri_array(entries)


def random_rays(n, seed=3):
    rng = np.random.default_rng(seed)
    o = np.c_[rng.uniform(-0.5, 0.5, (n, 2)), rng.uniform(2.5, 3.5, n)]
    d = np.c_[rng.uniform(-0.4, 0.4, (n, 2)), -rng.uniform(0.5, 1.5, n)]
    d *= rng.uniform(0.5, 2.0, (n, 1))    # any length
    return o, d


# ---------------------------------------------------------------- numbers

@pytest.mark.parametrize("ad", [False, True], ids=["native", "ad"])
@pytest.mark.parametrize("direction", [(0, 0, -1), (0, 0, -3)])
def test_floor_bounce_closed_form(C, dr_jit, dr_ad, trace, ad, direction):
    mod = dr_ad if ad else dr_jit
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0), plane(2.0, up=False)], trace)
    r = s.accumulate_reflections(make_ray(C, mod, [(0.02, 0.01, 1.5)], [direction], ad=ad), (0.02, 0.01, 1.5),
                                 grid(C), material(C, mod, 4, ad=ad), 1)
    assert type(r) is (C.AccumResultAD if ad else C.AccumResult)
    power = npv(r.reflection_power)
    assert npv(r.reflection_count).tolist() == [1]
    np.testing.assert_allclose(power, [0, 0, 0, 1 / (16 * math.pi ** 2)], rtol=1e-4, atol=1e-12)
    # A good conductor flips the tangential field: (1, 0, 0) comes back as -(1, 0, 0) up to the phase.
    f = abs(complex(npv(dr.real(r.reflection_field_x))[3], npv(dr.imag(r.reflection_field_x))[3]))
    assert f == pytest.approx(1 / (4 * math.pi), rel=1e-4)


@pytest.mark.parametrize("ad", [False, True], ids=["native", "ad"])
@pytest.mark.parametrize("B, ceiling, g", [
    (1, False, dict(axis=2, position=1.0, lo=(-3.0, -3.0), hi=(3.0, 3.0), res=(4, 3))),
    (3, True, dict(axis=2, position=1.0, lo=(-4.0, -4.0), hi=(4.0, 4.0), res=(5, 5))),
    (2, True, dict(axis=0, position=0.0, lo=(-4.0, 0.0), hi=(4.0, 4.0), res=(3, 4))),
])
def test_random_rays_match_reference(C, dr_jit, dr_ad, trace, ad, B, ceiling, g):
    mod = dr_ad if ad else dr_jit
    s, tris = room(C, dr_jit, dr_ad, trace, ceiling)
    n_tri = len(tris)
    o, d = random_rays(160)
    tx = o.copy()
    pol = np.tile([0.3, 1.0, 0.2], (len(o), 1))
    mat = dict(eta_r=[4.0] * n_tri, sigma=[0.01] * n_tri, gain=[1.0] * n_tri, mu_r=[1.0] * n_tri,
               valid=[True] * n_tri)
    opt = dict(wavelength=0.7, solid_angle_per_ray=0.01, cell_area=0.5)
    r = s.accumulate_reflections(make_ray(C, mod, o, d, ad=ad), vec3(mod, tx),
                                 grid(C, g["axis"], g["position"], g["lo"], g["hi"], g["res"]),
                                 material(C, mod, n_tri, eta_r=4.0, sigma=0.01, ad=ad), B, options(C, **opt),
                                 True, vec3(mod, pol))
    power, field, count = result_arrays(r)
    ref_p, ref_f, ref_c = reference(tris, mat, o, d, tx, pol, B, g, opt)
    assert ref_c > 12
    assert count == ref_c
    np.testing.assert_allclose(power, ref_p, rtol=1e-4, atol=1e-4 * ref_p.max())
    np.testing.assert_allclose(field, ref_f, rtol=1e-3, atol=1e-3 * np.abs(ref_f).max())


@pytest.mark.parametrize("ad", [False, True], ids=["native", "ad"])
@pytest.mark.parametrize("B, ceiling", [(1, False), (3, True)])
def test_bounded_rays_match_reference(C, dr_jit, dr_ad, trace, ad, B, ceiling):
    """A ray's tmax bounds its first segment, in metres along its direction:
    a ray that stops short of the floor reflects nothing, one that reaches
    it reflects as usual, and an infinite tmax is no bound."""
    mod = dr_ad if ad else dr_jit
    s, tris = room(C, dr_jit, dr_ad, trace, ceiling)
    n_tri = len(tris)
    o, d = random_rays(160, seed=5)
    rng = np.random.default_rng(8)
    to_floor = o[:, 2] * np.linalg.norm(d, axis=1) / -d[:, 2]
    ratio = np.where(rng.random(len(o)) < 0.5, rng.uniform(0.6, 0.9, len(o)), rng.uniform(1.1, 1.4, len(o)))
    tmax = np.where(np.arange(len(o)) % 10 == 0, np.inf, to_floor * ratio)
    mat = dict(eta_r=[4.0] * n_tri, sigma=[0.01] * n_tri, gain=[1.0] * n_tri, mu_r=[1.0] * n_tri,
               valid=[True] * n_tri)
    opt = dict(wavelength=0.7, solid_angle_per_ray=0.01, cell_area=0.5)
    g = dict(axis=2, position=1.0, lo=(-4.0, -4.0), hi=(4.0, 4.0), res=(5, 5))
    r = s.accumulate_reflections(make_ray(C, mod, o, d, tmax, ad=ad), vec3(mod, o),
                                 grid(C, g["axis"], g["position"], g["lo"], g["hi"], g["res"]),
                                 material(C, mod, n_tri, eta_r=4.0, sigma=0.01, ad=ad), B, options(C, **opt))
    power, field, count = result_arrays(r)
    pol = np.tile([1.0, 0.0, 0.0], (len(o), 1))
    ref_p, ref_f, ref_c = reference(tris, mat, o, d, o, pol, B, g, opt, tmax=tmax)
    unbounded_c = reference(tris, mat, o, d, o, pol, B, g, opt)[2]
    assert 12 < ref_c < unbounded_c
    assert count == ref_c
    np.testing.assert_allclose(power, ref_p, rtol=1e-4, atol=1e-4 * ref_p.max())
    np.testing.assert_allclose(field, ref_f, rtol=1e-3, atol=1e-3 * np.abs(ref_f).max())


@pytest.mark.parametrize("slope", [5e-7, 3e-6, 3e-5])
def test_grazing_a_conductor_near_the_planes_direction(C, dr_jit, dr_ad, trace, slope):
    """A ray grazing a metal floor (incidence cosine and the reflected
    segment's slope 5e-7 to 3e-5) whose reflection crosses the receiver
    plane 5 m on: both routes take the same crossings, and each one with
    the float64 field (the conductor's TM coefficient at that incidence,
    the ray tube's footprint growing as 1 / slope). The AD route clamped
    the cosine and floored the slope at 1e-5 (3e-6: 0.3 of the power, and
    |r_TM| 0.75 where it is 0.92) and crossed at a slope where the device
    does not (5e-7)."""
    s, tris = room(C, dr_jit, dr_ad, trace, ceiling=False)
    o = np.array([(0.5, 0.0, float(np.float32(5 * slope)))])
    d = np.array([(1.0, 0.0, -slope)])
    g = dict(axis=2, position=float(np.float32(5 * slope)), lo=(0.0, -1.0), hi=(20.0, 1.0), res=(1, 1))
    opt = dict(wavelength=0.7, solid_angle_per_ray=0.01, cell_area=0.5)
    mat = dict(eta_r=[1.0] * 2, sigma=[1e7] * 2, gain=[1.0] * 2, mu_r=[1.0] * 2, valid=[True] * 2)
    pol = np.array([(0.3, 1.0, 0.2)])
    got = []
    for ad in (False, True):
        mod = dr_ad if ad else dr_jit
        r = s.accumulate_reflections(make_ray(C, mod, o, d, ad=ad), vec3(mod, o), grid(C, **g),
                                     material(C, mod, 2, sigma=1e7, ad=ad), 1, options(C, **opt), True,
                                     vec3(mod, pol))
        got.append(result_arrays(r))
    (pj, fj, cj), (pa, fa, ca) = got
    assert cj == ca
    np.testing.assert_allclose(fa, fj, rtol=0, atol=1e-5 * np.abs(fj).max(initial=1e-30))
    if slope > 1e-6:
        ref_p, ref_f, ref_c = reference(tris, mat, np.float32(o), np.float32(d), np.float32(o), pol, 1, g, opt)
        assert cj == ref_c == 1
        np.testing.assert_allclose([pj, pa], [ref_p, ref_p], rtol=1e-4)
        for f in (fj, fa):
            np.testing.assert_allclose(np.abs(f), np.abs(ref_f), rtol=1e-3)


WALL = (np.array([(2.0, -10.0, -1.0), (2.0, 10.0, -1.0), (2.0, 10.0, 10.0), (2.0, -10.0, 10.0)]),
        np.array([(0, 1, 2), (0, 2, 3)]))
SLOPE = (np.array([(-9.0, -10.0, 5.0), (-9.0, 10.0, 5.0), (11.0, 10.0, 0.0), (11.0, -10.0, 0.0)]),
         np.array([(0, 1, 2), (0, 2, 3)]))
S2 = 2 ** -0.5

# (bounces, entries, ray origin, ray direction, transmitter, grid, material)
EDGES = {
    # The segment off the floor meets the wall 7e-6 past the plane x = 2 - 5e-6
    # (the chain's trailing segment ends it).
    "receivers 5 um before the next wall": (1, [plane(0.0), WALL], (0.0, 0.0, 1.0), (S2, 0.0, -S2), None,
                                           dict(axis=0, position=float(np.float32(2 - 5e-6)), lo=(-1.0, 0.0),
                                                hi=(1.0, 2.0), res=(1, 1)), {}),
    # The same before a sloping ceiling (z = 2 - (x - 3) / 4), which sends
    # the segment on away from the plane x = 3 - 5e-6: the chain's next
    # bounce ends the segment.
    "receivers 5 um before the next bounce": (2, [plane(0.0), SLOPE], (0.0, 0.0, 1.0), (S2, 0.0, -S2), None,
                                              dict(axis=0, position=float(np.float32(3 - 5e-6)), lo=(-1.0, 1.0),
                                                   hi=(1.0, 3.0), res=(1, 1)), {}),
    # A transmitter apart from the rays: its image 3 um from the crossing.
    "the image 3 um from the crossing": (1, [plane(0.0)], (0.0, 0.0, 2.0), (0.0, 0.0, -1.0), (3e-6, 0.0, -1.0),
                                         dict(axis=2, position=1.0, lo=(-1.0, -1.0), hi=(1.0, 1.0), res=(1, 1)), {}),
    "permittivity and permeability 0": (1, [plane(0.0)], (0.0, 0.0, 2.0), (0.3, 0.1, -1.0), None,
                                        dict(axis=2, position=1.0, lo=(-2.0, -2.0), hi=(2.0, 2.0), res=(1, 1)),
                                        dict(eta_r=0.0, sigma=0.0, mu_r=0.0)),
    "permittivity -2": (1, [plane(0.0)], (0.0, 0.0, 2.0), (0.3, 0.1, -1.0), None,
                        dict(axis=2, position=1.0, lo=(-2.0, -2.0), hi=(2.0, 2.0), res=(1, 1)),
                        dict(eta_r=-2.0, sigma=0.0)),
    # Reflects nothing, at any angle.
    "a matched medium at grazing incidence": (1, [plane(0.0)], (0.0, 0.0, 0.03), (1.0, 0.0, -0.003), None,
                                              dict(axis=2, position=0.015, lo=(10.0, -1.0), hi=(20.0, 1.0),
                                                   res=(1, 1)), dict(eta_r=1.0, sigma=0.0)),
}


@pytest.mark.parametrize("case", EDGES)
def test_routes_agree_at_the_edges(C, dr_jit, dr_ad, trace, case):
    """Where the routes' constants differed: a receiver plane just before
    the segment's next hit (AD measures its segments from 1e-5 past the
    reflection point), a transmitter whose image lies microns from the
    crossing (the distance cancels from the ray tube's amplitude; AD
    floored it at 1e-5), materials below the model's floors of the
    permittivity and the permeability (1e-5 on AD), a matched medium at
    grazing incidence (AD formed mu eps - sin^2 as mu eps - (1 - c^2),
    whose rounding reflected 1e-5 of a mirror): both routes and the float64
    reference alike."""
    B, entries, o, d, tx, g, mkw = EDGES[case]
    s = build_scene(C, dr_jit, dr_ad, entries, trace)
    tris = tri_array(entries)
    n = len(tris)
    o, d = np.array([o]), np.array([d])
    tx = o if tx is None else np.array([tx])
    pol = np.array([(0.3, 1.0, 0.2)])
    m = dict(dict(eta_r=4.0, sigma=0.01, mu_r=1.0), **mkw)
    mat = {k: [v] * n for k, v in m.items()}
    mat.update(gain=[1.0] * n, valid=[True] * n)
    opt = dict(wavelength=0.7, solid_angle_per_ray=0.01, cell_area=0.5)
    ref_p, ref_f, ref_c = reference(tris, mat, o, d, tx, pol, B, g, opt)
    assert ref_c == (0 if "matched" in case else 1)
    for ad in (False, True):
        mod = dr_ad if ad else dr_jit
        r = s.accumulate_reflections(make_ray(C, mod, o, d, ad=ad), vec3(mod, tx), grid(C, **g),
                                     material(C, mod, n, **m, ad=ad), B, options(C, **opt), True, vec3(mod, pol))
        power, field, count = result_arrays(r)
        assert count == ref_c, ad
        np.testing.assert_allclose(power, ref_p, rtol=1e-4, atol=0)
        np.testing.assert_allclose(field, ref_f, rtol=0, atol=1e-5 * np.abs(ref_f).max())


def test_roulette_keeps_the_expected_power(C, dr_jit, dr_ad, trace):
    s, tris = room(C, dr_jit, dr_ad, trace)
    o, d = random_rays(2000, seed=11)
    args = (make_ray(C, dr_jit, o, d), vec3(dr_jit, o),
            grid(C, lo=(-6.0, -6.0), hi=(6.0, 6.0), res=(3, 3)), material(C, dr_jit, len(tris), eta_r=4.0, sigma=0.01),
            4)
    full = npv(s.accumulate_reflections(*args).reflection_power).sum()
    # The differentiable path ends no ray at random and weights none.
    ad_args = (make_ray(C, dr_ad, o, d, ad=True), vec3(dr_ad, o), args[2],
               material(C, dr_ad, len(tris), eta_r=4.0, sigma=0.01, ad=True), 4)
    ad_total = npv(s.accumulate_reflections(*ad_args, options(C, rr_depth=1, rr_prob=0.5)).reflection_power).sum()
    assert ad_total == pytest.approx(full, rel=1e-4)
    totals = []
    for seed in range(12):
        r = s.accumulate_reflections(*args, options(C, rr_depth=1, rr_prob=0.5, seed=seed))
        totals.append(npv(r.reflection_power).sum())
    assert np.mean(totals) == pytest.approx(full, rel=0.03)
    assert len(set(totals)) > 1
    again = s.accumulate_reflections(*args, options(C, rr_depth=1, rr_prob=0.5, seed=5))
    assert npv(again.reflection_power).sum() == pytest.approx(totals[5], rel=1e-5)


# ---------------------------------------------------------------- wedge events

def test_wedge_events(C, dr_jit, dr_ad, trace):
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0)], trace)
    xs = [0.1, 0.2, 0.3, 0.4, 0.5]
    o = [(x, 0.0, 2.0) for x in xs]
    ray = make_ray(C, dr_jit, o, [(0, 0, -2)] * 5)
    opt = options(C, collect_wedges=True, wedge_capacity=2, solid_angle_per_ray=0.5)
    r = s.accumulate_reflections(ray, (0.0, 0.0, 2.0), grid(C), material(C, dr_jit, 2), 1, opt)
    we = r.wedge_events
    assert we.capacity == 2 and npv(we.count).tolist() == [5]
    rays = npv(we.ray_index).astype(int)
    assert len(rays) == 2 and len(set(rays)) == 2 and all(0 <= k < 5 for k in rays)
    np.testing.assert_allclose(np3(we.hit_points), [(xs[k], 0, 0) for k in rays], atol=1e-6)
    np.testing.assert_allclose(np3(we.normals), [(0, 0, 1)] * 2)
    np.testing.assert_allclose(np3(we.directions), [(0, 0, -1)] * 2)
    np.testing.assert_allclose(np3(we.initial_directions), [(0, 0, -1)] * 2)
    np.testing.assert_allclose(np3(we.source_points), [(0, 0, 2)] * 2)
    np.testing.assert_allclose(npv(we.src_power), [0.5, 0.5])
    assert npv(we.bounce_depth).tolist() == [0, 0]
    assert sorted(npv(we.prim_id).astype(int)) == sorted(npv(we.prim_id).astype(int)) and \
        set(npv(we.prim_id).astype(int)) <= {0, 1}
    # Capacity 0: nothing written, every event still counted.
    r0 = s.accumulate_reflections(ray, (0.0, 0.0, 2.0), grid(C), material(C, dr_jit, 2), 1,
                                  options(C, collect_wedges=True, wedge_capacity=0))
    assert npv(r0.wedge_events.count).tolist() == [5]
    assert npv(r0.wedge_events.ray_index).tolist() == [-1]


# ---------------------------------------------------------------- masks, widths, launches

def test_skipped_rays_and_broadcast(C, dr_jit, dr_ad, trace):
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0), plane(2.0, up=False)], trace)
    o = [(0.02, 0.01, 1.5), (0.52, 0.51, 1.5), (-0.5, 0.5, 1.5), (-0.5, -0.5, 1.5)]
    ray = make_ray(C, dr_jit, o, [(0, 0, -1)] * 4)
    m = material(C, dr_jit, 4)
    # One transmitter position for all four rays.
    r = s.accumulate_reflections(ray, (0.0, 0.0, 1.5), grid(C), m, 1)
    assert npv(r.reflection_count).tolist() == [4]
    assert (npv(r.reflection_power) > 0).sum() == 3
    # A NaN polarization skips that ray only.
    pol = vec3(dr_jit, [(1, 0, 0), (math.nan, 0, 0), (1, 0, 0), (1, 0, 0)])
    r = s.accumulate_reflections(ray, vec3(dr_jit, o), grid(C), m, 1, options(C), True, pol)
    assert npv(r.reflection_count).tolist() == [3]
    with pytest.raises(RuntimeError) as e:
        s.accumulate_reflections(ray, vec3(dr_jit, o[:2]), grid(C), m, 1)
    assert str(e.value) == P + "tx_position width must be 1 or match ray count."
    with pytest.raises(RuntimeError) as e:
        s.accumulate_reflections(ray, (0, 0, 1.5), grid(C), m, 1, options(C), True, vec3(dr_jit, o[:3]))
    assert str(e.value) == P + "tx_polarization width must be 1 or match ray count."


def test_no_valid_ray_launches_nothing(C, dr_jit, dr_ad, trace):
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0)], trace)
    ray = make_ray(C, dr_jit, [(0, 0, 1)] * 3, [(0, 0, -1)] * 3)
    C.native_launch_audit_clear()
    r = s.accumulate_reflections(ray, (0, 0, 1), grid(C, res=(3, 2)), material(C, dr_jit, 2), 2,
                                 options(C, wedge_capacity=3), False)
    group = C.native_launch_audit().get("accumulate_reflections", {})
    assert not group.get("kernels") and not group.get("optix_launch"), group
    assert r.ray_count == 3 and r.max_bounces == 2 and r.grid_cell_count == 6
    assert npv(r.reflection_power).tolist() == [0.0] * 6
    assert npv(r.reflection_count).tolist() == [0]
    assert npv(r.wedge_events.ray_index).tolist() == [-1] * 3
    # An empty batch: no material check.
    empty = make_ray(C, dr_jit, np.zeros((0, 3)), np.zeros((0, 3)))
    r = s.accumulate_reflections(empty, (0, 0, 1), grid(C), C.Material(), 1)
    assert r.ray_count == 0 and npv(r.reflection_power).tolist() == [0.0] * 4
    assert npv(r.wedge_events.bounce_depth).tolist() == [-1]
    s.accumulate_reflections(ray, (0, 0, 1), grid(C), material(C, dr_jit, 2), 1)
    assert C.native_launch_audit()["accumulate_reflections"], trace


# ---------------------------------------------------------------- gradients

def _ad_case(C, dr_jit, dr_ad, trace, B=2):
    s, tris = room(C, dr_jit, dr_ad, trace)
    o, d = random_rays(48, seed=7)
    return s, len(tris), o, d, B


def _total(C, dr_ad, s, n_tri, o, d, B, tx, pol, eta, gain=1.0, with_field=False):
    m = material(C, dr_ad, n_tri, eta_r=1.0, sigma=0.01, ad=True)
    m.eta_r = eta if eta is not None else dr_ad.Float([4.0] * n_tri)
    m.gain = gain if not isinstance(gain, float) else dr_ad.Float([gain] * n_tri)
    r = s.accumulate_reflections(make_ray(C, dr_ad, o, d, ad=True), tx,
                                 grid(C, lo=(-4.0, -4.0), hi=(4.0, 4.0), res=(4, 4)), m, B,
                                 options(C, wavelength=0.7), True, pol)
    if not with_field:
        return dr.sum(r.reflection_power)
    # The power of a path does not depend on its length; the field's phase does.
    return dr.sum(r.reflection_power) + dr.sum(dr.real(r.reflection_field_y)) + dr.sum(dr.imag(r.reflection_field_x))


def test_gain_gradient_closed_form(C, dr_jit, dr_ad, trace):
    s, n_tri, o, d, _ = _ad_case(C, dr_jit, dr_ad, trace)
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0)], trace)   # one reflection per path
    gain = dr_ad.Float([0.8, 0.8])
    dr.enable_grad(gain)
    total = _total(C, dr_ad, s, 2, o, d, 1, dr_ad.Array3f(0.1, 0.2, 3.0), dr_ad.Array3f(0.0, 1.0, 0.0),
                   dr_ad.Float([4.0, 4.0]), gain)
    dr.backward(total)
    assert total[0] > 0
    assert float(dr.sum(dr.grad(gain))[0]) == pytest.approx(2 * total[0] / 0.8, rel=1e-4)


@pytest.mark.parametrize("wrt", ["tx_position", "tx_polarization", "eta_r"])
def test_gradients_match_central_differences(C, dr_jit, dr_ad, trace, wrt):
    s, n_tri, o, d, B = _ad_case(C, dr_jit, dr_ad, trace)
    base = {"tx_position": np.array([0.1, -0.2, 3.0]), "tx_polarization": np.array([0.3, 1.0, 0.2]),
            "eta_r": np.array([4.0, 3.0, 5.0])}

    def run(values, grad=False):
        vals = dict(base, **{wrt: values})
        tx = dr_ad.Array3f(*map(float, vals["tx_position"]))
        pol = dr_ad.Array3f(*map(float, vals["tx_polarization"]))
        eta = dr_ad.Float(np.r_[vals["eta_r"][:2], vals["eta_r"][2:3].repeat(n_tri - 2)].astype(np.float32))
        param = {"tx_position": tx, "tx_polarization": pol, "eta_r": eta}[wrt]
        if grad:
            dr.enable_grad(param)
        total = _total(C, dr_ad, s, n_tri, o, d, B, tx, pol, eta, with_field=True)
        if grad:
            dr.backward(total)
            g = dr.grad(param)
            return total[0], np.array([float(g[k][0]) for k in range(3)]) if wrt != "eta_r" else \
                np.array([float(v) for v in g])
        return total[0]

    total, g = run(base[wrt], grad=True)
    assert np.abs(g).max() > 1e-4
    if wrt == "eta_r":   # floor, ceiling: first two entries are the floor's triangles
        g = np.array([g[0], g[1], g[2:].sum()])
    h = 3e-3
    fd = np.array([(run(base[wrt] + h * e) - run(base[wrt] - h * e)) / (2 * h) for e in np.eye(3)])
    np.testing.assert_allclose(g, fd, rtol=2e-2, atol=2e-2 * np.abs(fd).max())


# A floor built flat and then moved (raised and bent out of its plane) by an
# update of its vertices; a fixed ceiling above.
MOVED_FLOOR = np.array([(-6, -6, 0.0), (6, -6, 0.3), (6, 6, 0.1), (-6, 6, -0.2)])
FLOOR_FACES = np.array([(0, 1, 2), (0, 2, 3)])


@pytest.mark.parametrize("B", [1, 2])
def test_vertex_gradients_of_a_moved_floor(C, dr_jit, dr_ad, trace, B):
    """The gradient with respect to every vertex coordinate of a dynamic
    floor, of a weighted sum over every cell of the power and the six field
    parts, against central differences of the float64 accumulation; one
    bounce (the lazy trace) and two (the native trace, over the ceiling)."""
    ceiling = plane(4.0, up=False)
    s = C.Scene("drjit", trace)
    for (verts, faces), dynamic in ((plane(0.0, half=6.0), True), (ceiling, False)):
        m = C.Mesh(vec3(dr_jit, verts), idx3(dr_jit, faces))
        m.edges_enabled = False
        s.add_mesh(m, dynamic)
    s.build()
    V = vec3(dr_ad, MOVED_FLOOR)
    dr.enable_grad(V)
    s.update_mesh_vertices(0, V)
    s.sync()
    o, d = random_rays(48, seed=7)
    tx, pol = np.array([0.1, -0.2, 3.0]), np.array([0.3, 1.0, 0.2])
    g = dict(axis=2, position=1.0, lo=(-4.0, -4.0), hi=(4.0, 4.0), res=(4, 4))
    weights = np.random.default_rng(1).normal(size=(7, 16))
    r = s.accumulate_reflections(make_ray(C, dr_ad, o, d, ad=True), dr_ad.Array3f(*map(float, tx)),
                                 grid(C, **g), material(C, dr_ad, 4, eta_r=4.0, sigma=0.01, ad=True), B,
                                 options(C, wavelength=0.7), True, dr_ad.Array3f(*map(float, pol)))
    parts = [r.reflection_power] + [f(getattr(r, f"reflection_field_{a}")) for a in "xyz" for f in (dr.real, dr.imag)]
    total = sum(dr.sum(dr_ad.Float(weights[i].astype(np.float32)) * parts[i]) for i in range(7))
    dr.backward(total)
    grad = np3(dr.grad(V))

    def ref(floor):
        tris = np.concatenate([floor[FLOOR_FACES], ceiling[0][ceiling[1]]])
        mat = dict(eta_r=[4.0] * 4, sigma=[0.01] * 4, gain=[1.0] * 4, mu_r=[1.0] * 4, valid=[True] * 4)
        p, f, count = reference(tris, mat, o, d, np.tile(tx, (len(o), 1)), np.tile(pol, (len(o), 1)), B, g,
                                dict(wavelength=0.7))
        return float(np.sum(weights * np.stack([p, *[q for c in f for q in (c.real, c.imag)]]))), count

    value, count = ref(MOVED_FLOOR)
    assert count == int(npv(r.reflection_count)[0]) >= len(o)
    assert total[0] == pytest.approx(value, rel=1e-3)
    h = 1e-4
    fd = np.zeros_like(MOVED_FLOOR)
    for i in np.ndindex(fd.shape):
        step = np.zeros_like(MOVED_FLOOR)
        step[i] = h
        fd[i] = (ref(MOVED_FLOOR + step)[0] - ref(MOVED_FLOOR - step)[0]) / (2 * h)
    np.testing.assert_allclose(grad, fd, rtol=2e-3, atol=2e-3 * np.abs(fd).max())


def test_native_queries_follow_sync_and_each_call_material(C, dr_jit, dr_ad, trace):
    """The native kernels read each triangle's geometry and the call's
    material packed per triangle: after a sync moves a dynamic floor, and
    with another material in every call (a payload wider than the scene, an
    invalid entry, another gain), the accumulation (both forms) and the
    native chains are those of the scene and material as they are now."""
    ceiling = plane(4.0, up=False)
    flat = plane(0.0, half=6.0)[0]
    s = C.Scene("drjit", trace)
    for verts, dynamic in ((flat, True), (ceiling[0], False)):
        m = C.Mesh(vec3(dr_jit, verts), idx3(dr_jit, FLOOR_FACES))
        m.edges_enabled = False
        s.add_mesh(m, dynamic)
    s.build()
    o, d = random_rays(160, seed=9)
    tx, pol = o.copy(), np.tile([0.3, 1.0, 0.2], (len(o), 1))
    g = dict(axis=2, position=1.0, lo=(-4.0, -4.0), hi=(4.0, 4.0), res=(4, 4))
    opt = dict(wavelength=0.7, solid_angle_per_ray=0.01, cell_area=0.5)
    mats = [dict(eta_r=[4.0] * 7, sigma=[0.01] * 7, gain=[1.0] * 7, mu_r=[1.0] * 7, valid=[True] * 7),
            dict(eta_r=[3.0, 9.0, 2.0, 5.0, 1.0, 1.0, 1.0], sigma=[0.1, 0.0, 1e3, 0.01, 0.0, 0.0, 0.0],
                 gain=[0.5, 0.9, 1.0, 0.7, 5.0, 5.0, 5.0], mu_r=[1.0, 2.0, 1.0, 1.0, 1.0, 1.0, 1.0],
                 valid=[True, True, False, True, True, True, True])]
    for step, (floor, mat) in enumerate([(flat, mats[0]), (MOVED_FLOOR, mats[1]), (MOVED_FLOOR, mats[0])]):
        if step == 1:
            s.update_mesh_vertices(0, vec3(dr_ad, MOVED_FLOOR))
            s.sync()
        tris = np.concatenate([floor[FLOOR_FACES], ceiling[0][ceiling[1]]])
        for ad in (False, True):
            mod = dr_ad if ad else dr_jit
            payload = (C.MaterialAD if ad else C.Material)()
            payload.eta_r, payload.sigma = mod.Float(mat["eta_r"]), mod.Float(mat["sigma"])
            payload.gain, payload.mu_r = mod.Float(mat["gain"]), mod.Float(mat["mu_r"])
            payload.valid = mod.Bool(mat["valid"])
            r = s.accumulate_reflections(make_ray(C, mod, o, d, ad=ad), vec3(mod, tx), grid(C, **g), payload, 3,
                                         options(C, **opt), True, vec3(mod, pol))
            power, field, count = result_arrays(r)
            ref_p, ref_f, ref_c = reference(tris, mat, o, d, tx, pol, 3, g, opt)
            assert ref_c > 100 and count == ref_c, (step, ad)
            np.testing.assert_allclose(power, ref_p, rtol=1e-4, atol=1e-4 * ref_p.max())
            np.testing.assert_allclose(field, ref_f, rtol=1e-3, atol=1e-3 * np.abs(ref_f).max())
        unit_d = d / np.linalg.norm(d, axis=1, keepdims=True)
        chain = s.trace_reflections(make_ray(C, dr_jit, o, unit_d), 3, symbolic=False)
        ref = chain_tracer(tris, [0, 2], o, unit_d, np.full(len(o), np.inf), 3, 1e-5, 1e8)
        hits = np3(chain.hit_points).reshape(len(o), 3, 3)
        counts = npv(chain.bounce_count)
        for i, (rows, _) in enumerate(ref):
            assert counts[i] == len(rows)
            np.testing.assert_allclose(hits[i, :len(rows)], [row[2] for row in rows], atol=1e-4)


def test_ad_trailing_segment_starts_where_intersect_does(C, dr_jit, dr_ad, trace):
    """With two and more bounces the differentiable path takes the segment
    after the last bounce from the native trace, but sees its hits from
    where Scene.intersect does (1e-3 along it), as when it traced that segment
    itself: a sliver 5e-4 past the ceiling hit, across the trailing segment
    only, ends the native ray's segment before the receiver plane and is
    passed over by the differentiable one."""
    s0 = 2 ** -0.5
    o, d = np.array([[-3.0, 0.5, 1.0]]), np.array([[s0, 0.0, -s0]])
    # Floor hit at x = -2, ceiling hit at x = 2; the trailing segment leaves
    # (2, 0.5, 4) along (1, 0, -1) and crosses z = 4 - 5e-4 at x = 2 + 5e-4,
    # where the segment up to the ceiling passed at x = 2 - 5e-4.
    z, x0 = 4.0 - 5e-4, 2.0 + 5e-4
    sliver = (np.array([(x0 - 3e-4, 0.499, z), (x0 + 3e-4, 0.499, z), (x0, 0.501, z)]), np.array([(0, 1, 2)]))
    entries = [plane(0.0), plane(4.0, up=False), sliver]
    s = build_scene(C, dr_jit, dr_ad, entries, trace)
    n_tri = 5
    g = dict(axis=2, position=1.0, lo=(-4.0, -4.0), hi=(6.0, 4.0), res=(5, 4))
    opt = dict(wavelength=0.7, solid_angle_per_ray=0.01, cell_area=0.5)
    mat = dict(eta_r=[4.0] * n_tri, sigma=[0.01] * n_tri, gain=[1.0] * n_tri, mu_r=[1.0] * n_tri,
               valid=[True] * n_tri)
    pol = np.array([[0.3, 1.0, 0.2]])
    for ad in (False, True):
        mod = dr_ad if ad else dr_jit
        r = s.accumulate_reflections(make_ray(C, mod, o, d, ad=ad), vec3(mod, o), grid(C, **g),
                                     material(C, mod, n_tri, eta_r=4.0, sigma=0.01, ad=ad), 2, options(C, **opt),
                                     True, vec3(mod, pol))
        power, _, count = result_arrays(r)
        # The native path meets the sliver; the differentiable trailing
        # segment passes it over, as if it were not there.
        tris = tri_array(entries if not ad else entries[:2])
        ref_p, _, ref_c = reference(tris, mat, o, d, o, pol, 2, g, opt)
        assert (count, ref_c) == ((2, 2) if ad else (1, 1)), ad
        np.testing.assert_allclose(power, ref_p, rtol=1e-4, atol=1e-4 * ref_p.max())


def test_ad_accumulation_traces_each_segment_once(C, dr_jit, dr_ad, audit):
    """The differentiable accumulation over the native trace makes one launch
    of the trace kernel, whose threads also trace the segment after the last
    bounce: no closest-hit query follows for it."""
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0), plane(4.0, up=False)], "cuda")
    o, d = random_rays(64, seed=2)
    ray = make_ray(C, dr_ad, o, d, ad=True)
    C.native_launch_audit_clear()
    r = s.accumulate_reflections(ray, vec3(dr_ad, o), grid(C), material(C, dr_ad, 4, ad=True), 3)
    dr.eval(r.reflection_power)
    kernels = [k for group in audit().values() for k in group["kernels"]]
    assert [(k["launches"], k["total_items"]) for k in kernels] == [(1, len(o))], kernels


# ---------------------------------------------------------------- messages and routes

def test_messages_in_order(C, dr_jit, dr_ad):
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0)], "cuda")
    ray = make_ray(C, dr_jit, [(0, 0, 1)], [(0, 0, -1)])
    m = material(C, dr_jit, 2)
    cases = [
        (dict(max_bounces=0), "max_bounces must be positive."),
        (dict(axis=-1), "grid.axis must be 0, 1, or 2."),
        (dict(axis=3), "grid.axis must be 0, 1, or 2."),
        (dict(res=(0, 2)), "grid resolution must be positive."),
        (dict(hi=(-1.0, 1.0)), "grid bounds must be ordered."),
        (dict(wavelength=math.nan), "wavelength must be positive."),
        (dict(wavelength=math.inf), "wavelength must be between 1e-5 and 1e5 m."),
        (dict(k=math.nan), "k must be 0 or between 6.28e-5 and 6.29e5 rad/m."),
        (dict(cell_area=0.0), "cell_area must be positive."),
        (dict(solid_angle_per_ray=-1.0), "solid_angle_per_ray must be non-negative."),
        (dict(wedge_capacity=-1), "wedge_capacity must be non-negative."),
        (dict(wedge_sample_stride=0), "wedge_sample_stride must be >= 1."),
        (dict(res=(65536, 65536)),
         "grid resolution is too large. 65536 x 65536 is 4294967296 cells; at most 2147483647."),
    ]
    for ad in (False, True):
        mod = dr_ad if ad else dr_jit
        r = make_ray(C, mod, [(0, 0, 1)], [(0, 0, -1)], ad=ad)
        mm = material(C, mod, 2, ad=ad)
        for kw, msg in cases:
            gkw = {k: kw[k] for k in ("axis", "res", "hi") if k in kw}
            okw = {k: v for k, v in kw.items() if k not in ("axis", "res", "hi", "max_bounces")}
            # Every later fault is present too: the first one listed wins.
            with pytest.raises(RuntimeError) as e:
                s.accumulate_reflections(r, (0, 0, 1), grid(C, **gkw), mm, kw.get("max_bounces", 1),
                                         options(C, **okw))
            assert str(e.value) == P + msg, (ad, kw)
    unbuilt = C.Scene("drjit", "cuda")
    with pytest.raises(RuntimeError, match="scene is not built"):
        unbuilt.accumulate_reflections(ray, (0, 0, 1), grid(C), m, 1)
    for bad, msg in [(material(C, dr_jit, 1), "material payload must provide one entry per global primitive."),
                     (C.Material(), "material payload must provide one entry per global primitive."),
                     (material(C, dr_jit, 0), "material payload must not be empty.")]:
        with pytest.raises(RuntimeError) as e:
            s.accumulate_reflections(ray, (0, 0, 1), grid(C), bad, 1)
        assert str(e.value) == P + msg
    wide = make_ray(C, dr_jit, [(0, 0, 1)] * 3, [(0, 0, -1)] * 3)
    wide.d = dr_jit.Array3f(0, dr_jit.Float([0, 0]), -1)
    with pytest.raises(RuntimeError) as e:
        s.accumulate_reflections(wide, (0, 0, 1), grid(C), m, 1)
    assert str(e.value) == P + "ray fields must have matching widths."


def test_binding_routes(C, dr_jit, dr_ad):
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0)], "cuda")
    jit_ray = make_ray(C, dr_jit, [(0, 0, 1)], [(0, 0, -1)])
    ad_ray = make_ray(C, dr_ad, [(0, 0, 1)], [(0, 0, -1)], ad=True)
    with pytest.raises(RuntimeError, match="^bad cast$"):
        s.accumulate_reflections(ad_ray, (0, 0, 1), grid(C), material(C, dr_jit, 2), 1)
    with pytest.raises(RuntimeError, match="^bad cast$"):
        s.accumulate_reflections(jit_ray, (0, 0, 1), grid(C), material(C, dr_ad, 2, ad=True), 1)
    with pytest.raises(TypeError):
        s.accumulate_reflections(s.intersect(jit_ray), (0, 0, 1), grid(C), material(C, dr_jit, 2), 1)
    with pytest.raises(TypeError):
        s.accumulate_reflections(jit_ray, (0, 0, 1), grid(C), None, 1)
    r = s.accumulate_reflections(ad_ray, (0, 0, 1), grid(C), material(C, dr_ad, 2, ad=True), 1)
    assert type(r) is C.AccumResultAD
    r = s.accumulate_reflections(jit_ray, (0, 0, 1), grid(C), material(C, dr_jit, 2), 1, active=False)
    assert npv(r.reflection_count).tolist() == [0]


def test_ad_wedge_slots_and_widths(C, dr_jit, dr_ad, trace):
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0), plane(2.0, up=False)], trace)
    xs = [0.1, 0.2, 0.3, 0.4]
    ray = make_ray(C, dr_ad, [(x, 0.0, 1.0) for x in xs], [(0, 0, -2)] * 4, ad=True)
    m = material(C, dr_ad, 4, ad=True)
    # Fixed slots: (ray * bounces + bounce) / stride; every writing lane counts.
    r = s.accumulate_reflections(ray, (0.0, 0.0, 1.0), grid(C), m, 2,
                                 options(C, collect_wedges=True, wedge_capacity=3, wedge_sample_stride=2))
    we = r.wedge_events
    assert npv(we.count).tolist() == [6]     # lane 2 * ray + bounce goes to slot ray; slot 3 is past the end
    assert npv(we.ray_index).tolist() == [0, 1, 2]
    assert set(npv(we.bounce_depth).astype(int)) <= {0, 1}
    np.testing.assert_allclose(np3(we.initial_directions), [(0, 0, -1)] * 3)
    np.testing.assert_allclose(np3(we.hit_points)[:, :2], [(x, 0) for x in xs[:3]], atol=1e-6)
    for wrong, msg in [("tx_position", "tx_position width must be 1 or match ray count."),
                       ("tx_polarization", "tx_polarization width must be 1 or match ray count.")]:
        two = vec3(dr_ad, [(0, 0, 1), (0, 0, 1)])
        kw = {wrong: two, **({"tx_position": (0, 0, 1)} if wrong != "tx_position" else {})}
        with pytest.raises(RuntimeError) as e:
            s.accumulate_reflections(ray, kw["tx_position"], grid(C), m, 1, options(C), True,
                                     kw.get("tx_polarization", (1, 0, 0)))
        assert str(e.value) == P + msg
    # A stop threshold above every path's estimate keeps only the first crossing.
    r = s.accumulate_reflections(ray, (0.0, 0.0, 1.0), grid(C), m, 3, options(C, stop_threshold=1.0))
    assert npv(r.reflection_count).tolist() == [4]
    r = s.accumulate_reflections(ray, (0.0, 0.0, 1.0), grid(C), m, 3, options(C, stop_threshold=1e-9))
    assert npv(r.reflection_count).tolist() == [12]


def test_native_events_stops_and_surfaces(C, dr_jit, dr_ad, trace):
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0), plane(2.0, up=False)], trace)
    xs = [0.1, 0.2, 0.3, 0.4]
    ray = make_ray(C, dr_jit, [(x, 0.0, 1.0) for x in xs], [(0, 0, -2)] * 4)
    m = material(C, dr_jit, 4)
    run = lambda mat=m, B=3, **kw: s.accumulate_reflections(ray, (0.0, 0.0, 1.0), grid(C), mat, B,  # noqa: E731
                                                            options(C, **kw))
    # Events at the first bounce only, or at every bounce; a stride keeps the
    # events whose key (seed mod S) + b + B * i is a multiple of S, with S times the power.
    assert npv(run(collect_wedges=True, wedge_capacity=16).wedge_events.count).tolist() == [4]
    every = run(collect_wedges=True, collect_wedge_prefixes=True, wedge_capacity=16)
    assert npv(every.wedge_events.count).tolist() == [12]
    assert sorted(npv(every.wedge_events.bounce_depth)[:12].astype(int)) == [0] * 4 + [1] * 4 + [2] * 4
    for seed in (0, 1):
        thin = run(collect_wedges=True, collect_wedge_prefixes=True, wedge_capacity=16, wedge_sample_stride=2,
                   seed=seed, solid_angle_per_ray=0.25)
        kept = sorted((i, b) for i in range(4) for b in range(3) if (seed % 2 + b + 3 * i) % 2 == 0)
        n = int(npv(thin.wedge_events.count)[0])
        got = sorted(zip(npv(thin.wedge_events.ray_index)[:n].astype(int),
                         npv(thin.wedge_events.bounce_depth)[:n].astype(int)))
        assert got == kept
        assert npv(thin.wedge_events.src_power)[:n] == pytest.approx([0.5] * n, rel=1e-4)
    # The device's power stop follows the reflection, before the segment
    # that leaves it is traced (the differentiable path adds that crossing first).
    assert npv(run(stop_threshold=1.0).reflection_count).tolist() == [0]
    assert npv(run(stop_threshold=1e-9).reflection_count).tolist() == [12]
    # gain 0 or an invalid entry end the ray at that hit; the floor is triangles 0 and 1.
    assert npv(run(material(C, dr_jit, 4, gain=0.0)).reflection_count).tolist() == [0]
    ceiling_off = material(C, dr_jit, 4)
    ceiling_off.valid = dr_jit.Bool([True, True, False, False])
    assert npv(run(ceiling_off).reflection_count).tolist() == [4]
    # A polarization along the ray falls back to a perpendicular unit field.
    r = s.accumulate_reflections(ray, (0.0, 0.0, 1.0), grid(C), m, 1, options(C), True, (0.0, 0.0, 5.0))
    assert npv(r.reflection_power).sum() == pytest.approx(4 / (16 * math.pi ** 2), rel=1e-4)


def test_defaults_are_shared_objects_read_in_place(C, dr_jit, dr_ad):
    (_, _, (opts, active, pol)), = C.Scene.accumulate_reflections.__nb_signature__
    assert isinstance(opts, C.AccumOptions) and active is True
    assert type(pol) is dr_jit.Array3f and [list(pol[k]) for k in range(3)] == [[1.0], [0.0], [0.0]]
    s = build_scene(C, dr_jit, dr_ad, [plane(0.0), plane(2.0, up=False)], "cuda")
    ray = make_ray(C, dr_jit, [(0.02, 0.01, 1.5)], [(0, 0, -1)])
    call = lambda: npv(s.accumulate_reflections(ray, (0.02, 0.01, 1.5), grid(C), material(C, dr_jit, 4),  # noqa
                                                1).reflection_power)[3]
    assert call() == pytest.approx(1 / (16 * math.pi ** 2), rel=1e-4)
    try:
        opts.wavelength = 2.0   # the amplitude scales with the wavelength
        assert call() == pytest.approx(4 / (16 * math.pi ** 2), rel=1e-4)
    finally:
        opts.wavelength = 1.0
