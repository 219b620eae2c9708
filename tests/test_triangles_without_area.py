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


# --------------------------------------------- thin triangles with area, transformed meshes

UNIT = 2.0 ** -24  # of the largest corner coordinate


def segment_hits(a, b, tris):
    """float64 Moller-Trumbore: per segment a -> b, the parameter in (0, 1)
    of its first crossing of a triangle (corners tris[k]) and that
    triangle's index; inf and -1 where it crosses none."""
    a, b = np.asarray(a, float), np.asarray(b, float)
    d = b - a
    best, which = np.full(len(a), np.inf), np.full(len(a), -1)
    for k, (p0, p1, p2) in enumerate(np.asarray(tris, float)):
        e1, e2 = p1 - p0, p2 - p0
        h = np.cross(d, e2)
        det = h @ e1
        with np.errstate(divide="ignore", invalid="ignore"):
            s = a - p0
            u = (s * h).sum(1) / det
            q = np.cross(s, e1)
            v = (d * q).sum(1) / det
            t = (q @ e2) / det
        hit = (det != 0) & (u >= 0) & (v >= 0) & (u + v <= 1) & (t > 0) & (t < 1) & (t < best)
        best, which = np.where(hit, t, best), np.where(hit, k, which)
    return best, which


def height_units(v):
    """float64 height over the longest side, in units of 2^-24 of the largest
    corner coordinate."""
    v = np.asarray(v, float)
    sides = [v[1] - v[0], v[2] - v[1], v[0] - v[2]]
    longest = max(np.linalg.norm(s) for s in sides)
    return np.linalg.norm(np.cross(sides[0], v[2] - v[0])) / longest / (UNIT * np.abs(v).max())


def side_gap(p, tri):
    """float64 distance in the xy plane from each point p to the nearest side
    of its triangle tri (per point)."""
    gap = np.full(len(p), np.inf)
    for k in range(3):
        s, e = tri[:, k, :2], tri[:, (k + 1) % 3, :2]
        w = np.clip(((p[:, :2] - s) * (e - s)).sum(1) / ((e - s) ** 2).sum(1), 0.0, 1.0)
        gap = np.minimum(gap, np.linalg.norm(p[:, :2] - s - w[:, None] * (e - s), axis=1))
    return gap


def fan_strip(place, length=2000.0, width=5.0, step=0.5):
    """A ground strip `length` by `width` in the plane z = place z, from the
    corner `place`, triangulated as a polygon often is: a fan from that
    corner to far-side vertices every `step` (pieces 1.25 m^2, as thin as
    1.25 mm over 2 km), and one triangle over the near half."""
    xs = np.arange(0.0, length + step / 2, step)
    verts = [place, place + (length, 0.0, 0.0)] + [place + (x, width, 0.0) for x in xs]
    faces = [(0, 3 + i, 2 + i) for i in range(len(xs) - 1)] + [(0, 1, 1 + len(xs))]
    rng = np.random.default_rng(5)
    n = 1500
    # Over the whole strip and around it, and over its far half where only
    # the thinnest pieces lie.
    x = np.r_[rng.uniform(-0.02, 1.02, n // 2), rng.uniform(0.5, 1.0, n - n // 2)] * length
    y = np.r_[rng.uniform(-0.1, 1.1, n // 2), rng.uniform(0.5, 1.0, n - n // 2)] * width
    return f32(verts), faces, f32(place + np.c_[x, y, np.full(n, 10.0)])


def thin_triangle(place, units):
    """A triangle 100 m long in z = place z, its apex `units` units (of its
    largest coordinate) off its long side, with points straight above it
    10 m up: over the middle of its height, and beside it."""
    v = f32([place, place + (100.0, 0.0, 0.0), place + (50.0, 0.0, 0.0)])
    v[2, 1] = f32(v[0, 1] + units * UNIT * np.abs(v).max())
    h = v[2, 1] - v[0, 1]
    x = v[0, 0] + 50.0 + np.linspace(-20.0, 20.0, 9)
    y = np.r_[np.full(9, v[0, 1] + h / 2), np.full(9, v[2, 1] + max(h, 0.01))]
    return v, [(0, 1, 2)], f32(np.c_[np.r_[x, x], y, np.full(18, v[0, 2] + 10.0)])


SHAPES = {
    "fan 2 km at the origin": lambda: fan_strip(np.zeros(3)),
    "fan 2 km, 1 km out": lambda: fan_strip(np.array([1000.0, -1000.0, 1000.0])),
    **{f"6 units tall {name}": (lambda p=p: thin_triangle(p, 6.0))
       for name, p in (("at the origin", np.zeros(3)), ("1 km out", np.full(3, 1000.0)),
                       ("10 km out", np.full(3, 1e4)), ("1e6 m out", np.full(3, 1e6)))},
}
_SHAPE_CACHE = {}


def shape(name):
    """Corners, faces, segments a -> b straight down through the shape's
    plane, and float64's first crossings of them and of the paired segments
    a -> (the previous segment's b)."""
    if name not in _SHAPE_CACHE:
        v, faces, top = SHAPES[name]()
        bottom = top - (0.0, 0.0, 20.0)
        tris = v[np.asarray(faces)]
        _SHAPE_CACHE[name] = (v, faces, top, bottom, *segment_hits(top, bottom, tris),
                              segment_hits(top, np.roll(bottom, 1, 0), tris)[0])
    return _SHAPE_CACHE[name]


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("name", list(SHAPES))
def test_thin_triangles_with_area_are_met_where_float64_meets_them(C, dr_jit, trace, name, query):
    """Real triangles that are long and thin (a strip fanned from one corner,
    near the origin and 1 km out along every axis; one triangle 6 units of
    its coordinates tall, from the origin to 1e6 m out) block every segment
    that crosses them in float64 and no other, on every route; the closest
    hit is the triangle float64 finds, at its distance."""
    v, faces, a, b, t_ref, which, t_paired = shape(name)
    tris = v[np.asarray(faces)]
    assert all(height_units(t) > 4.5 for t in tris)
    s = C.Scene("drjit", trace)
    m = C.Mesh(vec3(dr_jit, v), idx3(dr_jit, faces))
    m.edges_enabled = False
    s.add_mesh(m, False)
    s.build()
    want = np.isfinite(t_ref)
    assert 0 < want.sum() < len(want)
    got = blocked(C, dr_jit, s, query, a, b)
    if query == "visible_pair":
        want = want | np.isfinite(t_paired)
    wrong = np.flatnonzero(got != want)
    assert not len(wrong), f"{len(wrong)} of {len(a)} segments: float64 {want[wrong[:5]]} at {a[wrong[:5]]}"
    if query == "intersect":
        h = s.intersect(make_ray(C, dr_jit, a, b - a, tmax=np.ones(len(a))))
        np.testing.assert_allclose(npv(h.t)[want], t_ref[want], rtol=1e-6)
        # Which piece, where the point lies clear of its sides (1 mm).
        clear = want & (side_gap(a, tris[np.maximum(which, 0)]) > 1e-3)
        np.testing.assert_array_equal(npv(h.prim_id)[clear], which[clear])


def transformed_scene(C, L, A, trace, local, matrix, when):
    """The one-triangle mesh `local` placed by `matrix`: set before the build
    (a static mesh), or on a dynamic mesh after it, at a sync."""
    s = C.Scene("drjit", trace)
    m = C.Mesh(vec3(L, local), idx3(L, [(0, 1, 2)]))
    m.edges_enabled = False
    if when == "at build":
        m.to_world = A.Matrix4f(np.asarray(matrix, np.float32))
    s.add_mesh(m, when != "at build")
    s.build()
    if when != "at build":
        s.set_mesh_transform(0, A.Matrix4f(np.asarray(matrix, np.float32)))
        s.sync()
    return s


def affine(scale=(1.0, 1.0, 1.0), shift=(0.0, 0.0, 0.0)):
    m = np.diag([*scale, 1.0])
    m[:3, 3] = shift
    return m


# (corners in the mesh's own coordinates, the transform): whether a triangle
# has area is decided there, whatever the transform makes of it.
TRANSFORMED = {
    # 1.7 units tall over 100 m: no area; in the world 50 m^2.
    "sliver stretched 1e5 across": ([(0, 0, 0), (100, 0, 0), (50, 1e-5, 0)], affine(scale=(1, 1e5, 1))),
    # 50 m^2; in the world 1e-6 m tall over 100 m (0.17 units).
    "triangle squashed 1e-6 across": ([(0, 0, 0), (100, 0, 0), (50, 1, 0)], affine(scale=(1, 1e-6, 1))),
    # 5 m^2; in the world 0.1 m tall at 1e6 m (1.7 units).
    "triangle moved 1e6 m": ([(0, 0, 0), (100, 0, 0), (50, 0.1, 0)], affine(shift=(1e6, 0, 0))),
    # 2.1 units tall over 4 km: no area; in the world 6 km long and 1 m tall, 10 km out.
    "sliver stretched 1.5 along, 2e3 across, moved 10 km": (
        [(0, 0, 0), (4000, 0, 0), (1480, 5e-4, 0)], affine(scale=(1.5, 2e3, 1), shift=(1e4, -1e4, 1e4))),
}


@pytest.mark.parametrize("when", ["at build", "at sync"])
@pytest.mark.parametrize("case", list(TRANSFORMED))
def test_a_transformed_mesh_has_area_where_its_own_corners_do(C, dr_jit, dr_ad, case, when):
    """A triangle is judged in its mesh's own coordinates, on both backends
    alike: a sliver stays one after a transform that stretches it into a
    wide triangle (nothing meets it), and a triangle that a transform
    squashes or carries 1e6 m out keeps its area (every segment float64
    finds crossing it in the world is blocked, and no other). Segments
    straight down through it and beside it, on every route."""
    local, matrix = TRANSFORMED[case]
    local = f32(local)
    world = f32((matrix[:3, :3] @ local.T).T + matrix[:3, 3])
    has_area = height_units(local) > 4.5
    assert has_area or height_units(local) < 3.5
    lo, hi = world.min(0), world.max(0)
    rng = np.random.default_rng(3)
    u = rng.uniform(-0.1, 1.1, (400, 2))
    top = f32(np.c_[lo[:2] + u * (hi - lo)[:2], np.full(400, world[0, 2] + 10.0)])
    bottom = top - (0.0, 0.0, 20.0)
    down = np.isfinite(segment_hits(top, bottom, [world])[0]) & has_area
    paired = down | (np.isfinite(segment_hits(top, np.roll(bottom, 1, 0), [world])[0]) & has_area)
    assert down.any() == has_area and not down.all()
    for trace in ("optix", "cuda"):
        s = transformed_scene(C, dr_jit, dr_ad, trace, local, matrix, when)
        for query in QUERIES:
            got = blocked(C, dr_jit, s, query, top, bottom)
            want = paired if query == "visible_pair" else down
            assert (got == want).all(), (trace, query, int((got != want).sum()))


def fin_export(C, L, A, trace, w, row, fin_first, fin=None):
    """The native path export of `row` over the wedge w, with the triangle
    `fin` ((corners in its mesh's own coordinates, transform)) ahead of its
    meshes or after them: receiver ids and fields."""
    from test_dfr_edge_faces import K
    from test_dfr_paths import options, paths, states
    s = C.Scene("drjit", trace)
    meshes = [(verts, faces, None) for verts, faces in w.meshes()]
    if fin is not None:
        entry = (fin[0], [(0, 1, 2)], fin[1])
        meshes = [entry] + meshes if fin_first else meshes + [entry]
    for verts, faces, matrix in meshes:
        m = C.Mesh(vec3(L, verts), idx3(L, faces))
        m.edges_enabled = False
        if matrix is not None:
            m.to_world = A.Matrix4f(np.asarray(matrix, np.float32))
        s.add_mesh(m, False)
    s.build()
    mat = C.DfrMaterial()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (L.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    mat.valid = L.Bool([False])
    r = paths(s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, w.receivers()), states(C, L, [row]), mat,
                                options(C, k=K, wavelength=1.0)))
    return r[:, 1].astype(int).tolist(), r[:, 7:13:2] + 1j * r[:, 8:13:2]


@pytest.mark.parametrize("order", ["lowest id", "highest id"])
def test_a_sliver_stretched_into_a_fin_along_the_edge_is_no_face(C, dr_jit, dr_ad, trace, order):
    """The kilometre right-angled wedge with one more mesh: a triangle 2.1
    units tall over 4 km in its own coordinates (no area), which its
    transform lays along the whole edge, stretched 2e3 times into a fin 1 m
    tall inside the wedge. A state naming no faces passes through the two
    real faces, never the fin (which would leave a real face to block its
    legs): every receiver keeps its path, with the fields it has without the
    fin, as for the same state naming the real faces."""
    from test_dfr_edge_faces import CASES, HALF_EDGE, ROTATIONS, Wedge
    w = Wedge.rotated(*CASES["wedge 1.5, beta 45"], ROTATIONS["tilted"])
    local = f32([(0, 0, 0), (2 * HALF_EDGE, 0, 0), (0.37 * 2 * HALF_EDGE, 5e-4, 0)])
    assert 0 < height_units(local) < 3.5
    inside = w.rho_hat(1.75 * np.pi)
    matrix = np.eye(4)
    matrix[:3, 0], matrix[:3, 1], matrix[:3, 2] = w.e, inside / local[2, 1], np.cross(w.e, inside)
    matrix[:3, 3] = w.q - HALF_EDGE * w.e
    fin = (local, matrix)
    first = order == "lowest id"
    want_ids, want_fields = fin_export(C, dr_jit, dr_ad, trace, w, w.row(named=False), first)
    assert want_ids == list(range(len(w.receivers())))
    shift = 1 if first else 0
    named = dict(w.row(), prim0=1 + shift, prim1=3 + shift)
    for row in (w.row(named=False), named):
        ids, fields = fin_export(C, dr_jit, dr_ad, trace, w, row, first, fin)
        assert ids == want_ids, sorted(set(want_ids) - set(ids))[:10]
        np.testing.assert_allclose(fields, want_fields, rtol=1e-6, atol=1e-6 * np.abs(want_fields).max())


@pytest.mark.parametrize("middle", [0, 1, 2], ids=["middle corner first", "middle corner second",
                                                   "middle corner third"])
def test_a_sliver_has_no_area_whichever_corner_lies_between(C, dr_jit, trace, middle):
    """A sliver 100 m long 10 km out, its middle corner 3 units (1.8 mm) off
    the line of the other two, listed first, second or third: its height
    over its longest side, whichever that is in the list, is within the
    bound, so nothing meets it. 201 segments straight down through the
    middle of its height cross it in float64; on every route none is
    blocked."""
    v, _, _ = thin_triangle(np.full(3, 1e4), 3.0)
    order = [0, 1]
    order.insert(middle, 2)
    v = v[order]
    assert 2.5 < height_units(v) < 3.5
    ends = v[[i for i in range(3) if i != middle]]
    x = np.linspace(ends[:, 0].min() + 30.0, ends[:, 0].max() - 30.0, 201)
    lo, hi = v[:, 1].min(), v[:, 1].max()
    y = f32(np.full(201, 0.5 * (lo + hi)))
    assert ((y > lo) & (y < hi)).all()
    top = f32(np.c_[x, y, np.full(201, v[0, 2] + 10.0)])
    bottom = top - (0.0, 0.0, 20.0)
    assert np.isfinite(segment_hits(top, bottom, [v])[0]).all()
    s = C.Scene("drjit", trace)
    m = C.Mesh(vec3(dr_jit, v), idx3(dr_jit, [(0, 1, 2)]))
    m.edges_enabled = False
    s.add_mesh(m, False)
    s.build()
    for query in QUERIES:
        got = blocked(C, dr_jit, s, query, top, bottom)
        assert not got.any(), (query, int(got.sum()))
