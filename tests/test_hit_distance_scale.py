"""Hit distances and hit points on triangles of 100 m to 100 km, near the
origin and moved 10 km away, in every query that reports one: Scene.intersect
(plain and differentiable), the native reflection trace, the reflection accumulation (its wedge events)
and the EPC reflection paths. A ray of about 5 m must find its distance to
float32 precision of the distance, not of the triangle's size: a ground of
two triangles kilometres wide is the common radio scene. The expectations are
float64 over the float32 corners and rays."""
import numpy as np
import pytest

from helpers import EMBREE_T_RTOL, idx3, make_ray, np3, npv, vec3, with_fields
from test_large_coordinates import f32, rotation

EPS32 = 2.0 ** -23
SIZES = [1e2, 1e3, 1e4, 1e5]
# Where the rays hit: a few metres from the origin, or about 10 km away. The
# square is placed so that its shared corner or its middle lies there.
PLACES = {"origin": np.array([3.0, -2.0, 1.0]), "10km": np.array([1.2e4, -9.0e3, 3.0e3])}


def snapped(points):
    """The points on a power-of-two grid fine enough for float32 and coarse
    enough that every difference of two of them is a float32 as well: the
    triangles' edges are then exact and float64 sees the very triangles the
    scene holds."""
    k = np.ceil(np.log2(2.0 * np.abs(points).max()))
    q = 2.0 ** (k - 24)
    return np.round(points / q) * q


def square(size, place, where, snap=True, R=None):
    """Two triangles (0, 1, 2), (0, 2, 3) sharing corner 0, with that corner
    (`where` "corner") or the square's middle ("middle") at `place`; their
    lit side faces +n, the third column of `R` (a fixed rotation unless
    given). Unless `snap`, the corners are plain float32 values whose
    differences round."""
    R = rotation() if R is None else R
    e, w = R[:, 0], R[:, 1]
    c = PLACES[place] - (0.5 * size * (e + w) if where == "middle" else 0.0)
    v = np.array([c, c + size * e, c + size * (e + w), c + size * w])
    v = snapped(v) if snap else f32(v)
    faces = np.array([(0, 1, 2), (0, 2, 3)])
    tris = v[faces]
    edges = np.concatenate([tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]])
    assert (f32(v) == v).all() and (not snap or (f32(edges) == edges).all())
    return v, faces, tris, R


def as_stored(tris):
    """The triangles as the multipath records give them: the first corner,
    and each other one as the first plus its float32 edge, the sum rounded
    to float32 (the very corners when every edge is exact). The trees of
    both backends hold the corners themselves."""
    t = tris.astype(np.float32)
    t[:, 1:] = t[:, :1] + (t[:, 1:] - t[:, :1])
    return t.astype(np.float64)


def rays(size, place, where, n=48, seed=7, snap=True, incidence=(0.0, 60.0)):
    """Rays of 5 m onto the square, `incidence` degrees off its normal, aimed
    within 3 m of the shared corner (where the stand-in's distance is exact
    too) or of the square's middle (half the square's size from every
    corner)."""
    v, faces, tris, R = square(size, place, where, snap)
    e, w, n_ = R[:, 0], R[:, 1], R[:, 2]
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(0.3, 3.0, n), rng.uniform(0.3, 3.0, n)
    if where == "middle":
        a, b = a - 1.5, b - 1.5
    aim = PLACES[place] + a[:, None] * e + b[:, None] * w
    inc = np.radians(rng.uniform(*incidence, n))
    az = rng.uniform(0.0, 2 * np.pi, n)
    u = np.cos(inc)[:, None] * n_ + np.sin(inc)[:, None] * (np.cos(az)[:, None] * e + np.sin(az)[:, None] * w)
    o, d = f32(aim + 5.0 * u), f32(-u)
    return (v, faces, tris), o, d


def reference(tris, o, d):
    """float64: distance, point, triangle and unit normal (facing the ray) of
    every ray's hit; every ray hits."""
    t = np.full(len(o), np.inf)
    tri = np.full(len(o), -1)
    normal = np.zeros_like(o)
    for k, (p0, p1, p2) in enumerate(tris):
        nrm = np.cross(p1 - p0, p2 - p0)
        tk = ((p0 - o) @ nrm) / (d @ nrm)
        P = o + tk[:, None] * d
        inside = np.ones(len(o), bool)
        for a, b in ((p0, p1), (p1, p2), (p2, p0)):
            inside &= np.cross(b - a, P - a) @ nrm >= 0
        take = inside & (tk < t)
        t[take], tri[take] = tk[take], k
        facing = np.where((d @ nrm)[:, None] > 0, -nrm, nrm) / np.linalg.norm(nrm)
        normal[take] = facing[take]
    assert (tri >= 0).all()
    return t, o + t[:, None] * d, tri, normal


def build(C, L, verts, faces, trace):
    s = C.Scene("drjit", trace)
    m = C.Mesh(vec3(L, verts), idx3(L, faces))
    m.edges_enabled = False
    s.add_mesh(m, False)
    s.build()
    return s


def point_tolerance(t, P):
    """The distance's share (a few units in its last place) plus the rounding
    of the point's own float32 coordinates."""
    return 8 * EPS32 * t + 2 * EPS32 * np.abs(P).max(1)


# ---------------------------------------------------------------- the queries

def intersect(C, L, s, o, d, ref):
    h = s.intersect(make_ray(C, L, o, d))
    return npv(h.t), np3(h.p), npv(h.prim_id)


def intersect_ad(C, L, s, o, d, ref):
    """The differentiable form: the same distance as the plain one, with the
    ray's origin differentiable."""
    import drjit as dr
    r = make_ray(C, L, o, d, ad=True)
    dr.enable_grad(r.o)
    h = s.intersect(r)
    return npv(h.t), np3(h.p), npv(h.prim_id)


def trace_reflections(C, L, s, o, d, ref):
    ch = s.trace_reflections(make_ray(C, L, o, d), 1, symbolic=False)
    return npv(ch.t), np3(ch.hit_points), npv(ch.global_prim_ids)


def trace_reflections_symbolic(C, L, s, o, d, ref):
    """The symbolic trace: the same distance as the native one."""
    b = s.trace_reflections(make_ray(C, L, o, d), 1, symbolic=True).bounces[0]
    return npv(b.t), np3(b.hit_points), npv(b.global_prim_ids)


def accumulate(C, L, s, o, d, ref):
    n = len(o)
    g = with_fields(C.AccumGrid(), axis=2, position=0.0, coord0_min=-1.0, coord1_min=-1.0, coord0_max=1.0,
                    coord1_max=1.0, resolution0=1, resolution1=1)
    mat = C.Material()
    mat.eta_r, mat.sigma, mat.gain, mat.mu_r = (L.Float([x] * 2) for x in (1.0, 1e12, 1.0, 1.0))
    mat.valid = L.Bool([True] * 2)
    opt = with_fields(C.AccumOptions(), collect_wedges=True, wedge_capacity=n, solid_angle_per_ray=0.01)
    r = s.accumulate_reflections(make_ray(C, L, o, d), vec3(L, o), g, mat, 1, opt)
    we = r.wedge_events
    assert npv(we.count).tolist() == [n]
    order = np.argsort(npv(we.ray_index).astype(int))
    assert (npv(we.ray_index)[order] == np.arange(n)).all()
    return None, np3(we.hit_points)[order], npv(we.prim_id)[order]


def epc(C, L, s, o, d, ref):
    """One bounce towards a receiver 5 m along the mirrored ray: the path's
    reflection point and length follow the plane through the hit point."""
    t, P, _, nrm = ref
    out = d - 2 * (d * nrm).sum(1)[:, None] * nrm
    rx = f32(P + 5.0 * out)
    r = C.Ray(vec3(L, o), vec3(L, d))
    res = s.trace_refl_epc(r, vec3(L, rx), 1)
    assert npv(res.valid).all()
    # float64: the source mirrored in the plane, the path straight from it.
    img = o - 2 * ((o - P) * nrm).sum(1)[:, None] * nrm
    w = rx - img
    lam = ((P - img) * nrm).sum(1) / (w * nrm).sum(1)
    Q = img + lam[:, None] * w
    length = np.linalg.norm(w, axis=1)
    got = npv(res.path_length)
    np.testing.assert_array_less(np.abs(got - length), 8 * EPS32 * length + 4 * EPS32 * np.abs(rx).max(1))
    return None, np3(res.reflection_points), npv(res.prim_ids), Q


QUERIES = {"intersect": intersect, "intersect_ad": intersect_ad, "trace_reflections": trace_reflections,
           "trace_reflections_symbolic": trace_reflections_symbolic, "accumulate": accumulate, "epc": epc}


# The stand-in's distance (Embree's) is exact only near a triangle's first
# corner, so it meets the bound there alone; the software backend meets it
# anywhere on the triangle, also when the float32 edges of its corners round:
# on the corners themselves where its tree gives the distance, on the
# triangle the multipath records give where the reflection trace solves it
# (native or symbolic alike).
RECORD_DISTANCES = {"trace_reflections", "trace_reflections_symbolic"}
WHERE = [("optix", "corner", True), ("cuda", "corner", True), ("cuda", "middle", True), ("cuda", "middle", False)]


@pytest.mark.parametrize("size", SIZES, ids=["100m", "1km", "10km", "100km"])
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("trace, where, snap", WHERE, ids=["optix-corner", "cuda-corner", "cuda-middle", "cuda-middle-offgrid"])
@pytest.mark.parametrize("query", list(QUERIES))
def test_hit_distance_and_point_hold_on_large_triangles(C, dr_jit, dr_ad, query, trace, where, snap, place, size):
    (verts, faces, tris), o, d = rays(size, place, where, snap=snap)
    ref = reference(as_stored(tris) if trace == "cuda" and query in RECORD_DISTANCES else tris, o, d)
    t_ref, P_ref, tri_ref, _ = ref
    L = dr_ad if query.endswith("_ad") else dr_jit
    got = QUERIES[query](C, L, build(C, dr_jit, verts, faces, trace), o, d, ref)
    t, P, tri = got[:3]
    if len(got) > 3:
        P_ref = got[3]
    assert (tri == tri_ref).all()
    if t is not None:
        np.testing.assert_array_less(np.abs(t - t_ref), 8 * EPS32 * t_ref)
    np.testing.assert_array_less(np.linalg.norm(P - P_ref, axis=1), point_tolerance(t_ref, P_ref))


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("size, gap", [(1e4, 1e-4), (1e5, 1e-3)], ids=["10km-0.1mm", "100km-1mm"])
def test_software_shadow_test_ends_where_tmax_says_on_large_triangles(C, dr_jit, place, size, gap):
    """Rays of about 5 m that end `gap` short of the square: the watertight
    test's own distance is off by more than the gap on a triangle this wide,
    so only the exact one may decide that the square lies beyond the ray."""
    (verts, faces, tris), o, d = rays(size, place, "middle", n=4000, seed=11, snap=False)
    t, *_ = reference(tris, o, d)
    s = build(C, dr_jit, verts, faces, "cuda")
    short = np.array(s.shadow_test(make_ray(C, dr_jit, o, d, tmax=t - gap)))
    assert not short.any(), f"{short.sum()} of {len(o)} rays ending {gap} m short blocked"


# Rays of about 5 m ending `gap` past or short of the middle of a square 10 km
# or 100 km wide: the watertight test's own distance is off by more than the
# gap there, so the range of each query must be decided on the exact one. At
# grazing incidence its error grows as the square's projection onto the ray's
# plane thins. The stand-in's distance is the rough one in the middle of such
# a triangle (see the README), so the OptiX rows aim at its first corner,
# where it is exact. A segment stays clear of its end points by a margin that
# grows with the coordinates (2 cm at 15 km) and does not reach grazing
# crossings: visibility is asked near the origin and off the grazing only.
INCIDENCE = {"steep": (0.0, 60.0), "grazing": (89.0, 89.9)}
ENDING = [(trace, where, query, place, incidence)
          for trace, where in (("cuda", "middle"), ("optix", "corner"))
          for query in ("shadow_test", "intersect", "visible")
          for place in PLACES
          for incidence in INCIDENCE
          if (query != "visible" or (place == "origin" and incidence == "steep"))
          and (trace == "cuda" or incidence == "steep")]


def rays_at(size, place, where, incidence, n=4000, seed=13):
    """As `rays`, with the angle off the square's normal drawn from the
    `incidence` range (degrees)."""
    return rays(size, place, where, n, seed, incidence=INCIDENCE[incidence])


@pytest.mark.parametrize("size, gap", [(1e4, 1e-4), (1e5, 1e-3)], ids=["10km-0.1mm", "100km-1mm"])
@pytest.mark.parametrize("trace, where, query, place, incidence", ENDING, ids=["-".join(row) for row in ENDING])
def test_rays_ending_just_past_a_large_triangle_are_blocked_and_just_short_are_not(C, dr_jit, trace, where, query,
                                                                                   place, incidence, size, gap):
    (verts, faces, tris), o, d = rays_at(size, place, where, incidence)
    t_ref = reference(tris, o, d)[0]
    s = build(C, dr_jit, verts, faces, trace)
    for side, end in (("past", t_ref + gap), ("short", t_ref - gap)):
        if query == "shadow_test":
            hit = np.array(s.shadow_test(make_ray(C, dr_jit, o, d, tmax=end)))
        elif query == "visible":
            hit = ~np.array(s.visible(vec3(dr_jit, o), vec3(dr_jit, o + end[:, None] * d)).visible)
        else:
            h = s.intersect(make_ray(C, dr_jit, o, d, tmax=end))
            t = npv(h.t)
            hit = np.isfinite(t)
            if side == "past":
                # Which of the two triangles owns a ray along their shared
                # diagonal is the watertight test's call; the distance is not.
                np.testing.assert_array_less(np.abs(t - t_ref)[hit], 8 * EPS32 * t_ref[hit])
        wrong = (~hit).sum() if side == "past" else hit.sum()
        assert wrong == 0, f"{wrong} of {len(o)} rays ending {gap} m {side} of the square answered wrongly"


def float32_beside(t):
    """One float32 step past and short of each float64 t rounded to float32."""
    t32 = t.astype(np.float32)
    return (np.nextafter(t32, np.float32(np.inf)).astype(np.float64),
            np.nextafter(t32, np.float32(-np.inf)).astype(np.float64))


@pytest.mark.parametrize("query", ["shadow_test", "intersect"])
def test_rays_ending_one_float_step_past_a_level_ground_10km_out(C, dr_jit, query):
    """A level ground 10 km wide, 10 km out, and rays of about 5 m coming
    down on it within 30 degrees of the vertical, so that its plane lies
    across their main axis and the corners' depths along it are all the
    same: the watertight test's distance then errs by a few units of the
    depth alone. A ray ending one float32 step past the ground meets it, one
    ending a step short does not (software backend; float64 distances over
    the float32 corners and rays)."""
    centre = np.array([1.2e4, -9.0e3, 3.0e3])
    half = 5.0e3
    verts = snapped(centre + np.array([(-half, -half, 0.0), (half, -half, 0.0), (half, half, 0.0), (-half, half, 0.0)]))
    faces = np.array([(0, 1, 2), (0, 2, 3)])
    rng = np.random.default_rng(21)
    n = 8000
    aim = centre + np.stack([rng.uniform(-0.8 * half, 0.8 * half, n), rng.uniform(-0.8 * half, 0.8 * half, n),
                             np.zeros(n)], 1)
    tilt, az = np.radians(rng.uniform(0.0, 30.0, n)), rng.uniform(0.0, 2 * np.pi, n)
    u = np.stack([np.sin(tilt) * np.cos(az), np.sin(tilt) * np.sin(az), np.cos(tilt)], 1)
    o, d = f32(aim + rng.uniform(3.0, 6.0, n)[:, None] * u), f32(-u)
    t_ref = (verts[0, 2] - o[:, 2]) / d[:, 2]
    s = build(C, dr_jit, verts, faces, "cuda")
    for side, end in zip(("past", "short"), float32_beside(t_ref)):
        ray = make_ray(C, dr_jit, o, d, tmax=end)
        if query == "shadow_test":
            hit = np.array(s.shadow_test(ray))
        else:
            hit = np.isfinite(npv(s.intersect(ray).t))
        wrong = (~hit).sum() if side == "past" else hit.sum()
        assert wrong == 0, f"{wrong} of {n} rays ending one step {side} of the ground answered wrongly"


# ------------------------------------------ the OptiX backend's distance bounds

def turned(seed):
    """A rotation drawn uniformly at random, from `seed`."""
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


# Angles off the normal (degrees) the rays of `turned_rays` are drawn from.
BANDS = {"0-60": (0.0, 60.0), "60-85": (60.0, 85.0), "85": (85.0, 85.0), "85-89.5": (85.0, 89.5),
         "89.5": (89.5, 89.5)}


def turned_rays(size, place, where, seed, band, n=20000):
    """Rays of 5 m onto a square turned by `turned(seed)`, at angles off its
    normal drawn from `BANDS[band]`: aimed within 0.3 to 3 m of its first
    corner along both sides ("corner"), or over its middle half ("middle",
    half the square's size across). Each case draws from a seed of its own,
    so that a few of them are the very rays of a larger sweep."""
    R = turned(seed)
    (v, faces, tris, _) = square(size, place, where, R=R)
    e, w, n_ = R[:, 0], R[:, 1], R[:, 2]
    rng = np.random.default_rng([seed, int(size), list(PLACES).index(place), int(where == "middle"),
                                 list(BANDS).index(band)])
    a, b = (rng.uniform(-0.25, 0.25, (2, n)) * size if where == "middle" else rng.uniform(0.3, 3.0, (2, n)))
    aim = PLACES[place] + a[:, None] * e + b[:, None] * w
    inc = np.radians(rng.uniform(*BANDS[band], n))
    az = rng.uniform(0.0, 2 * np.pi, n)
    u = np.cos(inc)[:, None] * n_ + np.sin(inc)[:, None] * (np.cos(az)[:, None] * e + np.sin(az)[:, None] * w)
    return (v, faces, tris), f32(aim + 5.0 * u), f32(-u)


# What docs/accuracy.md ("Hit distances on large triangles") gives for the
# OptiX backend: the worst over a sweep of squares turned at random (32
# rotations, the squares placed as PLACES, 20,000 rays a case), with Embree on
# AVX-512, AVX2 and SSE4.2 kernels. Near the first corner in float32 steps of
# the distance (units of 2^-23 of it), up to each band's far end; over the
# middle half in metres by the square's size; and the rule both follow, in
# steps of the larger of the distance and the hit's distance from the
# triangle's first corner, over the cosine of the angle off the normal.
OPTIX_CORNER_STEPS = {"0-60": 3.5, "85": 19.4, "89.5": 186.0}
OPTIX_MIDDLE_M = {(1e4, "0-60"): 2.4e-3, (1e4, "85"): 16e-3, (1e4, "89.5"): 0.17,
                  (1e5, "0-60"): 25e-3, (1e5, "85"): 0.15, (1e5, "89.5"): 1.4}
OPTIX_STEPS_OVER_COS = 3.0
# The sweep's worst cases on each of the three kernels (the suite runs them
# on the kernels Embree picks and, in CI, held to AVX2).
TURNED = [(1e3, "origin", "corner", 24, "0-60"), (1e3, "origin", "corner", 4, "0-60"),
          (1e5, "origin", "corner", 5, "0-60"), (1e2, "origin", "corner", 2, "85"),
          (1e5, "origin", "corner", 29, "85"), (1e4, "10km", "corner", 3, "85"),
          (1e5, "origin", "corner", 2, "89.5"), (1e5, "origin", "corner", 21, "89.5"),
          (1e4, "origin", "middle", 19, "0-60"), (1e4, "origin", "middle", 21, "0-60"),
          (1e4, "origin", "middle", 19, "85"), (1e4, "origin", "middle", 22, "85"),
          (1e4, "origin", "middle", 19, "89.5"), (1e4, "origin", "middle", 22, "89.5"),
          (1e5, "10km", "middle", 21, "0-60"), (1e5, "origin", "middle", 4, "0-60"),
          (1e5, "10km", "middle", 21, "85"), (1e5, "10km", "middle", 4, "85"),
          (1e5, "10km", "middle", 4, "89.5"), (1e5, "origin", "middle", 4, "89.5")]


@pytest.mark.parametrize("size, place, where, seed, band", TURNED,
                         ids=[f"{int(r[0] / 1e3)}km-{r[1]}-{r[2]}-seed{r[3]}-{r[4]}" for r in TURNED])
def test_hit_distances_on_turned_squares_hold_the_documented_bounds(C, dr_jit, size, place, where, seed, band):
    """The software backend solves every distance again: within half a
    float32 step of the distance (0.5 units of 2^-23 of it) at any angle and
    size. The OptiX backend's is Embree's, which grows with the distance from
    the triangle's first corner and as the ray grazes: it holds the
    documented figure for its case, and EMBREE_T_RTOL within 60 degrees of
    the normal near the corner."""
    (verts, faces, tris), o, d = turned_rays(size, place, where, seed, band)
    t_ref, P, _, nrm = reference(tris, o, d)
    cos = np.abs((d * nrm).sum(1))
    far = np.maximum(t_ref, np.linalg.norm(P - verts[0], axis=1))
    for trace in ("cuda", "optix"):
        t = npv(build(C, dr_jit, verts, faces, trace).intersect(make_ray(C, dr_jit, o, d)).t)
        if trace == "cuda":
            assert np.isfinite(t).all()
            np.testing.assert_array_less(np.abs(t - t_ref), 0.5 * EPS32 * t_ref)
            continue
        # At 89.5 degrees Embree passes by a few rays aimed near a corner of
        # a 100 km square (docs/accuracy.md): the bounds are on the hits it
        # finds.
        hit = np.isfinite(t)
        assert (~hit).sum() <= (60 if (size, band) == (1e5, "89.5") else 0)
        err, t_ref, cos, far = np.abs(t - t_ref)[hit], t_ref[hit], cos[hit], far[hit]
        np.testing.assert_array_less(err, OPTIX_STEPS_OVER_COS * EPS32 * far / cos)
        if where == "corner":
            np.testing.assert_array_less(err, OPTIX_CORNER_STEPS[band] * EPS32 * t_ref)
            if band == "0-60":
                np.testing.assert_array_less(err, EMBREE_T_RTOL * t_ref)
        else:
            np.testing.assert_array_less(err, OPTIX_MIDDLE_M[size, band])
