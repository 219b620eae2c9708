"""Triangles without area: three corners on one line, exactly or to their
float32 rounding, 1 m and 2 km long, near the origin and 10 km out. Such a
triangle blocks nothing and is hit by nothing, on both trace backends and
every route: closest hits, shadow rays, segment visibility (single and
paired) and the diffraction path export, whose legs start on an edge that a
sliver runs along. Each sliver is checked in float64 to lie on its line to a
few units in the last place of its coordinates. A plain triangle in the same
mesh keeps its hits, at the float64 distance, so that a backend hitting
nothing at all fails too; and an update that gives a sliver area makes it
a triangle like any other."""
import numpy as np
import pytest

from helpers import idx3, make_ray, npv, vec3
from test_dfr_edge_faces import CASES, HALF_EDGE, ROTATIONS, Wedge, export

PLACES = {"origin": np.array([0.0, 0.0, 0.0]), "10km": np.array([12000.0, -9000.0, 3000.0])}
LENGTHS = {"1m": 1.0, "2km": 2000.0}


def f32(x):
    return np.asarray(x, np.float32).astype(np.float64)


def sliver(kind, length, place):
    """Corners of a sliver from `place`: on the line along (3, 1, 2) / 4
    (every corner and side exact in float32: "collinear"), or along a unit
    vector off every axis, each corner rounded to float32 ("rounded")."""
    if kind == "collinear":
        u = np.array([0.75, 0.25, 0.5]) * length / 4.0
        v = place + np.outer([0.0, 1.0, 4.0], u)
        assert (f32(v) == v).all() and not np.cross(v[1] - v[0], v[2] - v[0]).any()
    else:
        w = np.array([0.6, -0.48, 0.64])
        v = f32(place + np.outer([0.0, 0.37, 1.0], w * length / np.linalg.norm(w)))
    # float64: the height over the longest side, in units of the largest
    # coordinate's float32 spacing (2^-23 of it).
    sides = [v[1] - v[0], v[2] - v[1], v[0] - v[2]]
    longest = max(np.linalg.norm(s) for s in sides)
    height = np.linalg.norm(np.cross(sides[0], v[2] - v[0])) / longest
    assert height <= 4 * 2.0 ** -23 * np.abs(v).max(), height
    return v


def rays_at(v, rng, n=2000):
    """Segments about the sliver: half start on its line (a float32 point of
    it, a fifth of its length beyond either end included) and leave in any
    direction; half cross its line, within its ends, from a point beside it
    to the mirror point. Every one is longer than a metre."""
    length = np.linalg.norm(v[2] - v[0])
    along = v[0] + rng.uniform(-0.2, 1.2, n)[:, None] * (v[2] - v[0])
    dirs = rng.normal(size=(n, 3))
    dirs /= np.linalg.norm(dirs, axis=1)[:, None]
    reach = max(length, 1.0) * rng.uniform(0.5, 2.0, n)[:, None]
    a, b = f32(along), f32(along + reach * dirs)
    half = n // 2
    mid = v[0] + rng.uniform(0.05, 0.95, half)[:, None] * (v[2] - v[0])
    a[half:], b[half:] = f32(mid - 0.5 * reach[half:] * dirs[half:]), f32(mid + 0.5 * reach[half:] * dirs[half:])
    return a, b


def plain_triangle(v):
    """A plain triangle 3 m wide, 5 m beside the sliver, and segments of 4 m
    crossing it at its middle, square on: (corners, starts, ends, float64
    distances)."""
    u = (v[2] - v[0]) / np.linalg.norm(v[2] - v[0])
    n = np.cross(u, (0.0, 0.0, 1.0))
    n /= np.linalg.norm(n)
    w = np.cross(n, u)
    c = v[0] + 5.0 * n
    tri = f32([c - 1.5 * u - 1.5 * w, c + 1.5 * u - 1.5 * w, c + 1.5 * w])
    centre = tri.mean(0)
    offsets = np.linspace(-0.3, 0.3, 8)
    a = f32(centre + offsets[:, None] * u - 2.0 * n)
    b = f32(centre + offsets[:, None] * u + 2.0 * n)
    nrm = np.cross(tri[1] - tri[0], tri[2] - tri[0])
    t = ((tri[0] - a) @ nrm) / ((b - a) @ nrm)
    return tri, a, b, t


def scene(C, L, v, tri, trace):
    s = C.Scene("drjit", trace)
    m = C.Mesh(vec3(L, np.concatenate([v, tri])), idx3(L, [(0, 1, 2), (3, 4, 5)]))
    m.edges_enabled = False
    s.add_mesh(m, False)
    s.build()
    return s


def blocked(C, L, s, query, a, b):
    """Whether each segment a -> b meets the scene, by `query`."""
    if query == "intersect":
        return np.isfinite(npv(s.intersect(make_ray(C, L, a, b - a, tmax=np.ones(len(a)))).t))
    if query == "shadow_test":
        return np.array(s.shadow_test(make_ray(C, L, a, b - a, tmax=np.ones(len(a)))))
    if query == "visible":
        return ~np.array(s.visible(vec3(L, a), vec3(L, b)).visible)
    # Pairs: the second end of each pair is the next segment's end.
    r = s.visible_pair(vec3(L, a), vec3(L, b), vec3(L, np.roll(b, 1, 0)))
    return ~np.array(r.visible_a) | ~np.array(r.visible_b)


QUERIES = ["intersect", "shadow_test", "visible", "visible_pair"]


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("length", list(LENGTHS))
@pytest.mark.parametrize("kind", ["collinear", "rounded"])
def test_a_triangle_without_area_blocks_nothing(C, dr_jit, trace, kind, length, place, query):
    rng = np.random.default_rng(11)
    v = sliver(kind, LENGTHS[length], PLACES[place])
    tri, ta, tb, t_ref = plain_triangle(v)
    s = scene(C, dr_jit, v, tri, trace)
    a, b = rays_at(v, rng)
    got = blocked(C, dr_jit, s, query, a, b)
    assert not got.any(), f"{got.sum()} of {len(a)} segments about the sliver blocked"
    assert blocked(C, dr_jit, s, query, ta, tb).all()
    if query == "intersect":
        h = s.intersect(make_ray(C, dr_jit, ta, tb - ta, tmax=np.ones(len(ta))))
        np.testing.assert_allclose(npv(h.t), t_ref, rtol=1e-5)
        assert (npv(h.prim_id) == 1).all()


@pytest.mark.parametrize("trace", ["optix", "cuda"])
def test_an_update_that_gives_a_sliver_area_makes_it_a_triangle(C, dr_jit, dr_ad, trace):
    """A dynamic mesh whose sliver (corners on a line 10 km out) moves its
    middle corner 1 m off the line and back: the segments across its
    middle meet it in between only, at the float64 distance (the tree's
    leaves and the stand-in's triangles follow the update)."""
    place = PLACES["10km"]
    flat = sliver("collinear", 2000.0, place)
    u = (flat[2] - flat[0]) / np.linalg.norm(flat[2] - flat[0])
    n = np.cross(u, (0.0, 0.0, 1.0))
    n /= np.linalg.norm(n)
    lifted = flat.copy()
    lifted[1] = f32(flat[1] + 1.0 * n)
    # Square on the lifted triangle's plane, through points of it near the
    # far corner's side of the middle.
    nrm = np.cross(lifted[1] - lifted[0], lifted[2] - lifted[0])
    nrm /= np.linalg.norm(nrm)
    inside = (0.25 * lifted[0] + 0.25 * lifted[1] + 0.5 * lifted[2]) + np.outer(np.linspace(-2, 2, 9), u)
    a, b = f32(inside - 3.0 * nrm), f32(inside + 3.0 * nrm)
    t_ref = ((lifted[0] - a) @ nrm) / ((b - a) @ nrm)
    s = C.Scene("drjit", trace)
    m = C.Mesh(vec3(dr_jit, flat), idx3(dr_jit, [(0, 1, 2)]))
    m.edges_enabled = False
    s.add_mesh(m, True)
    s.build()
    for corners, hit in ((flat, False), (lifted, True), (flat, False)):
        s.update_mesh_vertices(0, vec3(dr_ad, corners))
        s.sync()
        t = npv(s.intersect(make_ray(C, dr_jit, a, b - a)).t)
        if hit:
            # The stand-in's distance is Embree's, rough on a triangle 2 km
            # long (see the README): a centimetre here.
            np.testing.assert_allclose(t, t_ref, rtol=0, atol=1e-5 if trace == "cuda" else 1e-2)
        else:
            assert not np.isfinite(t).any()
        assert np.array(s.shadow_test(make_ray(C, dr_jit, a, b - a, tmax=np.ones(len(a))))).tolist() == [hit] * len(a)


@pytest.mark.parametrize("corner", ["middle", "third"])
@pytest.mark.parametrize("rot", list(ROTATIONS))
@pytest.mark.parametrize("case", ["half plane, beta 60", "wedge 1.5, beta 45"])
def test_path_export_keeps_every_path_past_a_sliver_along_the_edge(C, dr_jit, trace, case, rot, corner):
    """The kilometre wedge of test_dfr_edge_faces with one more triangle:
    the edge's two ends and a point of it (its middle or a third of the way)
    rounded to float32, a sliver 4 km long along the edge. Both legs of each
    path start on that line; every receiver keeps its path, with the same
    field as without the sliver (states that name their faces)."""
    w = Wedge.rotated(*CASES[case], ROTATIONS[rot])
    rxs = w.receivers()
    a, b = w.q - HALF_EDGE * w.e, w.q + HALF_EDGE * w.e
    m = a + (b - a) * (0.5 if corner == "middle" else 1.0 / 3.0)
    v = f32([a, b, m])
    height = np.linalg.norm(np.cross(v[1] - v[0], v[2] - v[0])) / np.linalg.norm(v[1] - v[0])
    assert 0 < height <= 4 * 2.0 ** -23 * np.abs(v).max()
    ids, fields, points = export(C, dr_jit, trace, w, rxs, extra=[([tuple(p) for p in v], [(0, 1, 2)])])
    want_ids, want_fields, want_points = export(C, dr_jit, trace, w, rxs)
    assert sorted(ids.tolist()) == list(range(len(rxs))), sorted(set(range(len(rxs))) - set(ids.tolist()))
    assert ids.tolist() == want_ids.tolist()
    np.testing.assert_allclose(points, want_points, rtol=0, atol=0)
    np.testing.assert_allclose(fields, want_fields, rtol=1e-6, atol=0)
