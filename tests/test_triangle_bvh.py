"""Software triangle BVH: GPU build, host collapse, refit and ray queries.

Query results are checked against a float64 brute force over every triangle.
A ray whose answer depends on rounding (a hit within 1e-4 of a triangle edge
or of tmin / tmax) is "ambiguous": there the BVH may answer either way, but
every other ray must get exactly the brute-force answer.
"""
import numpy as np
import pytest

from helpers import vec3

BUILD, SYNC, INTERSECT = 1, 2, 3  # launch-audit group ids
EPS_BARY = 1e-4
EPS_T = 1e-4
TMIN = 0.001


# --------------------------------------------------------------------------
# Geometry helpers and the NumPy references


def random_soup(rng, n, size=0.25):
    p0 = rng.random((n, 3), dtype=np.float32)
    e1 = ((rng.random((n, 3), dtype=np.float32) - 0.5) * size).astype(np.float32)
    e2 = ((rng.random((n, 3), dtype=np.float32) - 0.5) * size).astype(np.float32)
    return p0, e1, e2


def triangle_boxes(p0, e1, e2):
    """Float32 boxes of p0, p0 + e1, p0 + e2 (the corners as the device forms them)."""
    pts = np.stack([p0, p0 + e1, p0 + e2])
    return pts.min(axis=0), pts.max(axis=0)


def spread_bits(q):
    q = q.astype(np.uint64)
    out = np.zeros_like(q)
    for b in range(10):
        out |= ((q >> np.uint64(b)) & np.uint64(1)) << np.uint64(3 * b)
    return out


def morton_codes(pmin, pmax):
    smin, smax = pmin.min(axis=0), pmax.max(axis=0)
    c = pmin + pmax
    e = smax - smin
    with np.errstate(divide="ignore", invalid="ignore"):
        u = np.where(e > 0, (np.float32(0.5) * c - smin) / e, np.float32(0.5)).astype(np.float32)
    u = np.minimum(np.maximum(u, np.float32(0)), np.float32(1))
    q = (u * np.float32(1023.0)).astype(np.uint32)
    return ((spread_bits(q[:, 0]) << np.uint64(2)) | (spread_bits(q[:, 1]) << np.uint64(1))
            | spread_bits(q[:, 2])).astype(np.uint64)


def brute_force(origin, direction, p0, e1, e2, chunk=5000):
    """Per ray and triangle (float64): t, barycentric margin, u, v, and |det|.

    The plane distance and the barycentrics of the plane hit are linear in
    the ray, so every ray-triangle pair comes out of a few matrix products.
    """
    a = p0.astype(np.float64)
    E1 = (p0 + e1).astype(np.float64) - a  # corners exactly as the device forms them
    E2 = (p0 + e2).astype(np.float64) - a
    N = np.cross(E1, E2)
    g11, g12, g22 = (E1 * E1).sum(1), (E1 * E2).sum(1), (E2 * E2).sum(1)
    gdet = g11 * g22 - g12 * g12
    q1 = (g22[:, None] * E1 - g12[:, None] * E2) / gdet[:, None]  # dual basis: (p - a) . q1 = u
    q2 = (g11[:, None] * E2 - g12[:, None] * E1) / gdet[:, None]
    na, q1a, q2a = (N * a).sum(1), (q1 * a).sum(1), (q2 * a).sum(1)
    outs = []
    for s in range(0, len(origin), chunk):
        o = origin[s:s + chunk].astype(np.float64)
        d = direction[s:s + chunk].astype(np.float64)
        dn = d @ N.T
        with np.errstate(divide="ignore", invalid="ignore"):
            t = (na - o @ N.T) / dn
            u = o @ q1.T + t * (d @ q1.T) - q1a
            v = o @ q2.T + t * (d @ q2.T) - q2a
        margin = np.minimum(np.minimum(u, v), 1.0 - u - v)
        outs.append((t, margin, u, v, np.abs(dn)))
    return [np.concatenate(x) for x in zip(*outs)]


class Reference:
    """Sure hits, sure misses and the ambiguous rest, per ray and triangle."""

    def __init__(self, origin, direction, tmax, p0, e1, e2):
        self.t, margin, self.u, self.v, adet = brute_force(origin, direction, p0, e1, e2)
        tm = tmax.astype(np.float64)[:, None]
        solid = adet > 1e-12
        self.sure_hit = solid & (margin > EPS_BARY) & (self.t > TMIN + EPS_T) & (self.t < tm - EPS_T)
        self.sure_miss = (solid & (margin < -EPS_BARY)) | (self.t < TMIN - EPS_T) | (self.t > tm + EPS_T)
        self.possible = ~self.sure_miss

    def nearest(self, excluded=None):
        """Nearest sure hit per ray (-1: none) and whether the ray is fully determined."""
        sure, possible = self.sure_hit, self.possible
        if excluded is not None:
            sure, possible = sure & ~excluded, possible & ~excluded
        t_sure = np.where(sure, self.t, np.inf)
        best = np.where(np.isfinite(t_sure.min(axis=1)), t_sure.argmin(axis=1), -1)
        best_t = t_sure.min(axis=1)
        # Determined: no possible candidate within EPS_T of (or before) the best.
        t_poss = np.where(possible & ~sure, self.t, np.inf).min(axis=1)
        determined = t_poss > best_t + EPS_T
        determined |= ~possible.any(axis=1)
        return best, best_t, determined


def make_rays(rng, m):
    origin = (rng.random((m, 3)) * 1.4 - 0.2).astype(np.float32)
    direction = rng.normal(size=(m, 3)).astype(np.float32)
    # Axis-parallel rays: direction components of exactly +-0.
    axis = rng.random(m) < 0.1
    direction[axis, rng.integers(0, 3, axis.sum())] = 0.0
    flat = rng.random(m) < 0.05
    direction[flat, :2] = np.float32(-0.0)
    direction[flat, 2] = 1.0
    tmax = np.where(rng.random(m) < 0.5, np.float32(1e8), rng.random(m).astype(np.float32) * 1.5 + 0.05)
    active = (rng.random(m) > 0.1).astype(np.int32)
    return origin, direction, tmax.astype(np.float32), active


# --------------------------------------------------------------------------
# Fixtures

SEEDS = [11, 23, 37, 59]
RAYS_PER_SEED = 25000  # 4 seeds: 100,000 rays per query and path


@pytest.fixture(scope="module")
def soups(hooks):
    """Per seed: a random soup of 300 triangles, its BVH, rays and the reference."""
    out = {}
    for seed in SEEDS:
        rng = np.random.default_rng(seed)
        p0, e1, e2 = random_soup(rng, 300)
        shape_ids = rng.integers(0, 5, 300).astype(np.int32)
        local_ids = rng.permutation(300).astype(np.int32)
        bvh = hooks.TriangleBvh(p0, e1, e2, shape_ids, local_ids)
        origin, direction, tmax, active = make_rays(rng, RAYS_PER_SEED)
        ref = Reference(origin, direction, tmax, p0, e1, e2)
        out[seed] = dict(bvh=bvh, rays=(origin, direction, tmax, active), ref=ref, shape_ids=shape_ids,
                         local_ids=local_ids, rng=rng)
    return out


def kernel_entries(group):
    return {k["label"]: k for k in group["kernels"]}


# --------------------------------------------------------------------------
# Queries against the brute force

PATHS = pytest.mark.parametrize("capacity", [64, 1], ids=["plain", "repair"])


@PATHS
@pytest.mark.parametrize("seed", SEEDS)
def test_closest_hit_matches_brute_force(soups, seed, capacity):
    s = soups[seed]
    origin, direction, tmax, active = s["rays"]
    ref = s["ref"]
    r = s["bvh"].closest_hit(origin, direction, tmax, active, stack_capacity=capacity)
    on = active.astype(bool)
    assert (r["overflow"][on] != 0).any() == (capacity < 64)
    assert not r["overflow"][~on].any()

    # Inactive lanes keep the miss values.
    assert np.all(np.isinf(r["t"][~on])) and not r["u"][~on].any() and not r["v"][~on].any()
    assert np.all(r["shape_id"][~on] == -1) and np.all(r["local_prim_id"][~on] == -1)

    inv_local = np.argsort(s["local_ids"])
    hit = r["local_prim_id"]
    tri = np.where(hit >= 0, inv_local[np.maximum(hit, 0)], -1)
    best, best_t, determined = ref.nearest()
    lanes = np.flatnonzero(on)
    det = lanes[determined[lanes]]
    assert len(det) > 0.98 * len(lanes)
    np.testing.assert_array_equal(tri[det], best[det])

    got = lanes[tri[lanes] >= 0]
    k = tri[got]
    assert ref.possible[got, k].all()
    assert np.all(ref.t[got, k] <= best_t[got] + EPS_T)
    np.testing.assert_allclose(r["t"][got], ref.t[got, k], rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(r["u"][got], ref.u[got, k], atol=2e-3)
    np.testing.assert_allclose(r["v"][got], ref.v[got, k], atol=2e-3)
    np.testing.assert_array_equal(r["shape_id"][got], s["shape_ids"][k])
    missed = lanes[tri[lanes] < 0]
    assert not ref.sure_hit[missed].any()
    assert np.all(np.isinf(r["t"][missed])) and np.all(r["shape_id"][missed] == -1)


@PATHS
@pytest.mark.parametrize("seed", SEEDS)
def test_occlusion_matches_brute_force(soups, seed, capacity):
    s = soups[seed]
    origin, direction, tmax, active = s["rays"]
    ref = s["ref"]
    r = s["bvh"].occluded(origin, direction, tmax, active, stack_capacity=capacity)
    on = active.astype(bool)
    assert (r["overflow"] != 0).any() == (capacity < 64)
    occ = r["occluded"]
    assert set(np.unique(occ)) <= {0, 1}
    assert not occ[~on].any()
    sure = ref.sure_hit.any(axis=1)
    none = ~ref.possible.any(axis=1)
    assert np.all(occ[on & sure] == 1)
    assert np.all(occ[on & none] == 0)
    assert (on & (sure | none)).sum() > 0.98 * on.sum()


@pytest.mark.parametrize("seed", SEEDS)
def test_first_blocker_skips_ignored_triangles(soups, seed):
    s = soups[seed]
    origin, direction, tmax, _ = s["rays"]
    ref = s["ref"]
    rng = np.random.default_rng(seed + 1)
    best, _, _ = ref.nearest()
    ignore = rng.integers(0, 300, (len(origin), 3)).astype(np.int32)
    # Half of the rays ignore their nearest triangle.
    take = (rng.random(len(origin)) < 0.5) & (best >= 0)
    ignore[take, 1] = best[take]
    excluded = np.zeros_like(ref.sure_hit)
    np.put_along_axis(excluded, ignore, True, axis=1)

    got = s["bvh"].first_blocker(origin, direction, tmax, ignore)
    assert not np.take_along_axis(excluded, np.maximum(got, 0)[:, None], axis=1)[got >= 0].any()
    want, want_t, determined = ref.nearest(excluded)
    assert determined.mean() > 0.98
    np.testing.assert_array_equal(got[determined], want[determined])
    lanes = np.flatnonzero(got >= 0)
    assert ref.possible[lanes, got[lanes]].all()
    assert np.all(ref.t[lanes, got[lanes]] <= want_t[lanes] + EPS_T)

    # Without an ignore list it is the closest hit's triangle.
    plain = s["bvh"].first_blocker(origin, direction, tmax)
    near, _, det = ref.nearest()
    np.testing.assert_array_equal(plain[det], near[det])


def test_first_blocker_overflow_fails(soups):
    s = soups[SEEDS[0]]
    origin, direction, tmax, _ = s["rays"]
    with pytest.raises(RuntimeError) as e:
        s["bvh"].first_blocker(origin, direction, tmax, stack_capacity=1)
    assert str(e.value) == "query_triangle_first_blocker_gpu(): traversal stack overflow."


# --------------------------------------------------------------------------
# Watertightness, ties and tmax


def grid_plane(k):
    """A k x k grid of unit squares in z = 0, two triangles each (shared edges)."""
    p0, e1, e2 = [], [], []
    for i in range(k):
        for j in range(k):
            a, b, c, d = (i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1)
            for tri in ((a, b, c), (a, c, d)):
                q = [np.array([x, y, 0.0], np.float32) for x, y in tri]
                p0.append(q[0]), e1.append(q[1] - q[0]), e2.append(q[2] - q[0])
    return np.array(p0), np.array(e1), np.array(e2)


def closed_cube(k):
    """The surface of [0, 1]^3, each face a k x k grid: a closed mesh."""
    p0, e1, e2 = grid_plane(k)
    s = np.float32(1.0 / k)
    p0, e1, e2 = p0 * s, e1 * s, e2 * s
    faces = []
    for axis in range(3):
        for side in (0.0, 1.0):
            perm = [(axis + 1) % 3, (axis + 2) % 3, axis]
            q = [np.zeros_like(x) for x in (p0, e1, e2)]
            for dst, src in enumerate(perm):
                for qq, x in zip(q, (p0, e1, e2)):
                    qq[:, src] = x[:, dst]
            q[0][:, axis] = side
            faces.append(q)
    return [np.concatenate([f[i] for f in faces]).astype(np.float32) for i in range(3)]


@pytest.mark.parametrize("capacity", [64, 1], ids=["plain", "repair"])
def test_rays_through_shared_vertices_and_edges_hit(hooks, capacity):
    k = 6
    p0, e1, e2 = grid_plane(k)
    bvh = hooks.TriangleBvh(p0, e1, e2)
    xs = np.arange(1, k, dtype=np.float32)
    vx, vy = [a.ravel() for a in np.meshgrid(xs, xs)]
    targets = np.concatenate([np.stack([vx, vy], 1),              # inner vertices (6 triangles meet)
                              np.stack([vx + 0.5, vy], 1),        # horizontal shared edges
                              np.stack([vx, vy + 0.5], 1),        # vertical shared edges
                              np.stack([vx - 0.5, vy - 0.5], 1)]  # diagonals inside each square
                             ).astype(np.float32)
    target3 = np.concatenate([targets, np.zeros((len(targets), 1), np.float32)], 1)
    steps = np.array([[0, 0, 1], [0.25, 0.5, 1], [-0.5, 0.125, 0.5], [0.0625, -0.25, 2]], np.float32)
    origin = np.concatenate([target3 + s for s in steps])
    direction = np.concatenate([np.repeat(-s[None], len(target3), 0) for s in steps])
    r = bvh.closest_hit(origin, direction, np.full(len(origin), 1e8, np.float32), stack_capacity=capacity)
    assert np.all(r["local_prim_id"] >= 0)
    np.testing.assert_allclose(r["t"], 1.0, rtol=1e-6)
    # The triangle found contains the target point.
    tri = r["local_prim_id"]
    end = np.concatenate([target3] * len(steps))
    bmin, bmax = triangle_boxes(p0, e1, e2)
    assert np.all((bmin[tri] <= end) & (end <= bmax[tri]))
    occ = bvh.occluded(origin, direction, np.full(len(origin), 1e8, np.float32), stack_capacity=capacity)
    assert np.all(occ["occluded"] == 1)


def test_closed_mesh_catches_every_ray_from_inside(hooks):
    p0, e1, e2 = closed_cube(8)
    bvh = hooks.TriangleBvh(p0, e1, e2)
    rng = np.random.default_rng(5)
    verts = np.unique(np.concatenate([p0, p0 + e1, p0 + e2]), axis=0)
    mids = (p0 + 0.5 * e1).astype(np.float32)
    targets = np.concatenate([verts, mids])
    origin = (rng.random((len(targets), 3)) * 0.8 + 0.1).astype(np.float32)
    direction = (targets - origin).astype(np.float32)
    r = bvh.closest_hit(origin, direction, np.full(len(origin), 1e8, np.float32))
    assert np.all(r["local_prim_id"] >= 0)
    np.testing.assert_allclose(r["t"], 1.0, rtol=1e-5)


@pytest.mark.parametrize("capacity", [64, 1], ids=["plain", "repair"])
def test_equal_distances_pick_the_lower_index(hooks, capacity):
    rng = np.random.default_rng(3)
    p0, e1, e2 = random_soup(rng, 150)
    # Every triangle twice, at random positions in the list.
    order = rng.permutation(300)
    P0, E1, E2 = (np.concatenate([x, x])[order] for x in (p0, e1, e2))
    first_copy = {}
    for pos, src in enumerate(order):
        first_copy.setdefault(src % 150, pos)
    lower = np.array([first_copy[src % 150] for src in order])
    bvh = hooks.TriangleBvh(P0, E1, E2)
    origin, direction, tmax, _ = make_rays(rng, 20000)
    r = bvh.closest_hit(origin, direction, tmax, stack_capacity=capacity)
    hit = r["local_prim_id"]
    assert (hit >= 0).sum() > 1000
    np.testing.assert_array_equal(hit[hit >= 0], lower[hit[hit >= 0]])
    if capacity == 64:
        fb = bvh.first_blocker(origin, direction, tmax)
        np.testing.assert_array_equal(fb, hit)


@pytest.mark.parametrize("capacity", [64, 1], ids=["plain", "repair"])
def test_equal_distances_across_leaves_pick_the_lower_index(hooks, capacity):
    # Overlapping right triangles in z = 0 whose legs are powers of two: a ray
    # straight down from z = 1 hits every one of them at exactly t = 1, and
    # their Morton order has nothing to do with their index order.
    rng = np.random.default_rng(4)
    n = 96
    legs = np.float32(2.0) ** rng.integers(-1, 3, (n, 2))
    signs = rng.choice([-1, 1], (n, 2)).astype(np.float32)
    p0 = np.zeros((n, 3), np.float32)
    p0[:, :2] = rng.integers(8, 40, (n, 2)) * np.float32(0.125)
    e1 = np.zeros_like(p0)
    e2 = np.zeros_like(p0)
    e1[:, 0] = legs[:, 0] * signs[:, 0]
    e2[:, 1] = legs[:, 1] * signs[:, 1]
    bvh = hooks.TriangleBvh(p0, e1, e2)
    m = 20000
    origin = np.ones((m, 3), np.float32)
    origin[:, :2] = rng.random((m, 2), dtype=np.float32) * 6
    direction = np.tile(np.array([0, 0, -1], np.float32), (m, 1))
    # Coverage per point and triangle, with the points near an edge left out.
    rel = (origin[:, None, :2] - p0[None, :, :2]) / (legs * signs)[None]
    margin = np.minimum(np.minimum(rel[..., 0], rel[..., 1]), 1 - rel[..., 0] - rel[..., 1])
    clear = np.all(np.abs(margin) > 1e-3, axis=1)
    covered = margin > 0
    want = np.where(covered.any(axis=1), covered.argmax(axis=1), -1)
    assert (clear & (covered.sum(axis=1) > 1)).sum() > 1000

    tmax = np.full(m, np.inf, np.float32)
    r = bvh.closest_hit(origin, direction, tmax, stack_capacity=capacity)
    np.testing.assert_array_equal(r["local_prim_id"][clear], want[clear])
    assert np.all(r["t"][want >= 0] == 1.0)
    if capacity == 64:
        np.testing.assert_array_equal(bvh.first_blocker(origin, direction, tmax)[clear], want[clear])


def test_hit_at_exactly_tmax(hooks):
    # A hit at exactly t = 1 (all quantities are powers of two).
    p0 = np.array([[-1, -1, 0]], np.float32)
    e1 = np.array([[4, 0, 0]], np.float32)
    e2 = np.array([[0, 4, 0]], np.float32)
    bvh = hooks.TriangleBvh(p0, e1, e2)
    o = np.array([[0.25, 0.25, 1.0], [0.5, -0.25, -2.0]], np.float32)
    d = np.array([[0, 0, -1], [0, 0, 2]], np.float32)
    one = np.ones(2, np.float32)
    r = bvh.closest_hit(o, d, np.full(2, np.inf, np.float32))
    np.testing.assert_array_equal(r["t"], one)
    r = bvh.closest_hit(o, d, one)
    assert np.all(r["local_prim_id"] == -1) and np.all(np.isinf(r["t"]))
    np.testing.assert_array_equal(bvh.first_blocker(o, d, one), [-1, -1])
    np.testing.assert_array_equal(bvh.occluded(o, d, one)["occluded"], [1, 1])
    just_over = np.nextafter(one, np.float32(2))
    np.testing.assert_array_equal(bvh.closest_hit(o, d, just_over)["local_prim_id"], [0, 0])
    np.testing.assert_array_equal(bvh.first_blocker(o, d, just_over), [0, 0])
    just_under = np.nextafter(one, np.float32(0))
    np.testing.assert_array_equal(bvh.occluded(o, d, just_under)["occluded"], [0, 0])
    # Below tmin is not a hit either.
    r = bvh.closest_hit(o, d, np.full(2, np.inf, np.float32), tmin=1.5)
    assert np.all(r["local_prim_id"] == -1)


@PATHS
def test_triangles_with_nan_corners_hide_no_neighbours(hooks, capacity):
    # Junk triangles (every corner NaN, or NaN on one axis) among finite
    # ones: their boxes put NaN operands into some slab tests of a node, and
    # the node's other slots must still be tested as usual. Rays with a NaN
    # origin hit nothing.
    rng = np.random.default_rng(71)
    p0, e1, e2 = random_soup(rng, 400)
    junk = rng.choice(400, 60, replace=False)
    p0[junk[:30]] = np.nan
    p0[junk[30:], rng.integers(0, 3, 30)] = np.nan
    bvh = hooks.TriangleBvh(p0, e1, e2)
    origin, direction, tmax, _ = make_rays(rng, 20000)
    origin[:200, rng.integers(0, 3, 200)] = np.nan
    finite = np.setdiff1d(np.arange(400), junk)
    ref = Reference(origin[200:], direction[200:], tmax[200:], p0[finite], e1[finite], e2[finite])
    best, _, determined = ref.nearest()
    want = np.where(best >= 0, finite[np.maximum(best, 0)], -1)

    r = bvh.closest_hit(origin, direction, tmax, stack_capacity=capacity)
    got = r["local_prim_id"]
    assert np.all(got[:200] == -1) and not np.isin(got, junk).any()
    np.testing.assert_array_equal(got[200:][determined], want[determined])
    assert determined.mean() > 0.98
    occluded = bvh.occluded(origin, direction, tmax, stack_capacity=capacity)["occluded"]
    assert not occluded[:200].any()
    sure = ref.sure_hit.any(axis=1)
    assert np.all(occluded[200:][sure] == 1) and np.all(occluded[200:][~ref.possible.any(axis=1)] == 0)


def test_empty_ray_batch_does_nothing(hooks, audit):
    p0, e1, e2 = random_soup(np.random.default_rng(1), 10)
    bvh = hooks.TriangleBvh(p0, e1, e2)
    audit_before = audit()["intersect"]
    none3, none1 = np.zeros((0, 3), np.float32), np.zeros(0, np.float32)
    hooks.in_audit_group(INTERSECT, lambda: bvh.closest_hit(none3, none3, none1))
    hooks.in_audit_group(INTERSECT, lambda: bvh.occluded(none3, none3, none1))
    assert len(hooks.in_audit_group(INTERSECT, lambda: bvh.first_blocker(none3, none3, none1))) == 0
    assert audit()["intersect"] == audit_before


# --------------------------------------------------------------------------
# Build: tree invariants


def bottom_up(left, right, inner, leaf_values, combine):
    """Per-node values from the leaves up, by vectorised passes until stable."""
    vals = leaf_values.copy()
    for _ in range(2 * 64 + 2):
        new = vals.copy()
        new[inner] = combine(vals[left[inner]], vals[right[inner]])
        if np.array_equal(new, vals):
            return vals
        vals = new
    raise AssertionError("tree deeper than expected")


def check_binary_tree(tree, p0, e1, e2):
    n = len(p0)
    left, right = tree["left_child"], tree["right_child"]
    leaf_prim, is_leaf = tree["leaf_primitive"], tree["is_leaf"]
    assert len(left) == 2 * n - 1
    leaves = np.arange(n - 1, 2 * n - 1)
    inner = np.arange(0, n - 1)
    assert np.all(is_leaf[leaves] == 1) and np.all(is_leaf[inner] == 0)
    assert np.all(left[leaves] == -1) and np.all(right[leaves] == -1)
    assert np.all(leaf_prim[inner] == -1)
    np.testing.assert_array_equal(np.sort(leaf_prim[leaves]), np.arange(n))
    np.testing.assert_array_equal(tree["primitive_leaf_node"][leaf_prim[leaves]], leaves)
    # Leaves in Morton order, equal codes by index.
    pmin, pmax = triangle_boxes(p0, e1, e2)
    np.testing.assert_array_equal(tree["primitive_min"], pmin)
    np.testing.assert_array_equal(tree["primitive_max"], pmax)
    codes = morton_codes(pmin, pmax)
    np.testing.assert_array_equal(leaf_prim[leaves], np.lexsort((np.arange(n), codes)))
    # Every node but the root has exactly one parent.
    children = np.concatenate([left[inner], right[inner]])
    np.testing.assert_array_equal(np.sort(children), np.arange(1, 2 * n - 1))
    # Each node covers a contiguous run of sorted leaves, split between its children.
    pos = np.zeros(2 * n - 1, np.int64)
    pos[leaves] = leaves - (n - 1)
    lo = bottom_up(left, right, inner, pos, lambda a, b: a)
    hi = bottom_up(left, right, inner, pos, lambda a, b: b)
    np.testing.assert_array_equal(hi[left[inner]] + 1, lo[right[inner]])
    assert lo[0] == 0 and hi[0] == n - 1
    nmin, nmax = tree["node_min"], tree["node_max"]
    np.testing.assert_array_equal(nmin[leaves], pmin[leaf_prim[leaves]])
    np.testing.assert_array_equal(nmax[leaves], pmax[leaf_prim[leaves]])
    np.testing.assert_array_equal(nmin[inner], np.minimum(nmin[left[inner]], nmin[right[inner]]))
    np.testing.assert_array_equal(nmax[inner], np.maximum(nmax[left[inner]], nmax[right[inner]]))


def post_order(left, right, root):
    out, stack = [], [(root, False)]
    while stack:
        node, done = stack.pop()
        if done or left[node] < 0:
            out.append(node)
            continue
        stack += [(node, True), (right[node], False), (left[node], False)]
    return out


def check_collapsed_tree(c, p0, e1, e2, full=True):
    n = len(p0)
    left, right, is_leaf = c["left_child"], c["right_child"], c["is_leaf"]
    m = len(left)
    prims = c["primitive_list"]
    np.testing.assert_array_equal(np.sort(prims), np.arange(n))
    leaf = np.flatnonzero(is_leaf)
    inner = np.flatnonzero(is_leaf == 0)
    count, first = right[leaf], ~left[leaf]
    assert np.all(left[leaf] < 0) and np.all((1 <= count) & (count <= 4))
    # Runs leaf after leaf, in node order.
    np.testing.assert_array_equal(first, np.concatenate([[0], np.cumsum(count)[:-1]]))
    np.testing.assert_array_equal(c["primitive_leaf_node"][prims], np.repeat(leaf, count))
    pmin, pmax = triangle_boxes(p0, e1, e2)
    np.testing.assert_array_equal(c["node_min"][leaf], np.minimum.reduceat(pmin[prims], first))
    np.testing.assert_array_equal(c["node_max"][leaf], np.maximum.reduceat(pmax[prims], first))
    nmin, nmax = c["node_min"], c["node_max"]
    np.testing.assert_array_equal(nmin[inner], np.minimum(nmin[left[inner]], nmin[right[inner]]))
    np.testing.assert_array_equal(nmax[inner], np.maximum(nmax[left[inner]], nmax[right[inner]]))
    # Pre-order: the left child follows its parent, the right one follows the left subtree.
    size = bottom_up(left, right, inner, np.ones(m, np.int64), lambda a, b: 1 + a + b)
    assert size[0] == m
    np.testing.assert_array_equal(left[inner], inner + 1)
    np.testing.assert_array_equal(right[inner], inner + 1 + size[inner + 1])
    depth = bottom_up(left, right, inner, np.zeros(m, np.int64), lambda a, b: 1 + np.maximum(a, b))
    assert c["depth"] == depth[0] and depth[0] + 1 <= 64
    # Refit lists: leaves ascending, internal nodes by height.
    np.testing.assert_array_equal(c["leaf_nodes"], leaf)
    offs = c["level_offsets"]
    assert offs[0] == 0 and len(offs) == depth[0] + 1
    for h in range(1, depth[0] + 1):
        group = c["level_nodes"][offs[h - 1]:offs[h]]
        np.testing.assert_array_equal(group, np.flatnonzero((is_leaf == 0) & (depth == h)))
    check_wide_nodes(c, full)


def walk_stack(c):
    """The most stack entries a walk of the wide nodes can hold: over the
    paths from the root, the sum of (inner slots - 1) of the nodes on it."""
    left, slots, heads = np.asarray(c["left_child"]), np.asarray(c["packed_slots"]), np.asarray(c["packed_index"])
    if left[0] < 0:
        return 0
    need = {}
    for j in reversed(range(len(slots))):  # a wide node's children come after it
        inner = [s for s in slots[j] if s >= 0 and left[s] >= 0]
        need[j] = max(len(inner) - 1, 0) + max([need[heads[s]] for s in inner], default=0)
    return need[0]


def check_wide_nodes(c, full=True):
    """The wide traversal nodes over the collapsed tree: each wide node
    heads at a collapsed inner node and splits its triangle run into the runs
    of its slots, in order, opening inner nodes until all its slots are used
    (`full`) or as far as the walk's stack allows; a walk never needs more
    than 63 entries of its 64."""
    assert c["walk_stack"] == walk_stack(c) <= 63
    left, right, is_leaf = c["left_child"], c["right_child"], c["is_leaf"]
    slots, heads = c["packed_slots"], c["packed_index"]
    width = slots.shape[1]
    if left[0] < 0:
        assert slots.tolist() == [[0] + [-1] * (width - 1)]
        return
    inner = np.flatnonzero(is_leaf == 0)
    lo = np.where(left < 0, ~left, 0)
    hi = np.where(left < 0, ~left + right, 0)
    lo = bottom_up(left, right, inner, lo, lambda a, b: a)
    hi = bottom_up(left, right, inner, hi, lambda a, b: b)
    # Leaves: their place in node order; inner nodes: the wide node they head.
    leaf = np.flatnonzero(is_leaf)
    np.testing.assert_array_equal(heads[leaf], np.arange(len(leaf)))
    heads = np.where(is_leaf == 1, -1, heads)
    head_of = np.full(len(slots), -1)
    head_of[heads[heads >= 0]] = np.flatnonzero(heads >= 0)
    assert head_of[0] == 0 and np.all(head_of >= 0)
    used = slots[slots >= 0]
    assert len(np.unique(used)) == len(used)
    assert np.all(heads[used[is_leaf[used] == 0]] >= 0)
    for j, h in enumerate(head_of):
        row = slots[j][slots[j] >= 0]
        assert np.all(slots[j][len(row):] == -1)
        assert len(row) == width or np.all(is_leaf[row] == 1) or (not full and len(row) >= 2)
        assert lo[row[0]] == lo[h] and hi[row[-1]] == hi[h]
        np.testing.assert_array_equal(hi[row[:-1]], lo[row[1:]])


def degenerate_soup(n):
    """All corners in one point: point boxes, equal Morton codes."""
    p0 = np.full((n, 3), 0.5, np.float32)
    return p0, np.zeros_like(p0), np.zeros_like(p0)


def same_centre_soup(n):
    rng = np.random.default_rng(n)
    e1 = (rng.random((n, 3), dtype=np.float32) - 0.5).astype(np.float32)
    p0 = (np.float32(0.5) - e1 * np.float32(0.5)).astype(np.float32)
    return p0, e1, np.zeros_like(p0)


def flat_soup(n):
    p0, e1, e2 = random_soup(np.random.default_rng(n), n)
    p0[:, 1] = 0.25
    e1[:, 1] = 0
    e2[:, 1] = 0
    return p0, e1, e2


SOUPS = {
    "n1": lambda: random_soup(np.random.default_rng(1), 1),
    "n2": lambda: random_soup(np.random.default_rng(2), 2),
    "n4": lambda: random_soup(np.random.default_rng(4), 4),
    "n5": lambda: random_soup(np.random.default_rng(5), 5),
    "n1000": lambda: random_soup(np.random.default_rng(6), 1000),
    "n60000": lambda: random_soup(np.random.default_rng(7), 60000, size=0.02),
    "degenerate": lambda: degenerate_soup(700),
    "same_centre": lambda: same_centre_soup(300),
    "flat_axis": lambda: flat_soup(500),
}


@pytest.mark.parametrize("name", list(SOUPS))
def test_build_invariants(hooks, name):
    p0, e1, e2 = SOUPS[name]()
    bvh = hooks.TriangleBvh(p0, e1, e2)
    check_binary_tree(bvh.binary(), p0, e1, e2)
    check_collapsed_tree(bvh.collapsed(), p0, e1, e2)


def test_repeated_builds_agree(hooks):
    # The bottom-up merge runs on many threads at once; a race would show as
    # a box that differs between runs.
    p0, e1, e2 = random_soup(np.random.default_rng(8), 40000, size=0.02)
    trees = [hooks.TriangleBvh(p0, e1, e2).binary() for _ in range(3)]
    for t in trees[1:]:
        for key in ("left_child", "right_child", "node_min", "node_max", "primitive_leaf_node"):
            np.testing.assert_array_equal(t[key], trees[0][key])


@pytest.mark.parametrize("n, nodes, leaf_sizes", [(1, 1, [1]), (3, 1, [3]), (4, 1, [4]), (5, 3, None)])
def test_small_collapsed_trees(hooks, n, nodes, leaf_sizes):
    p0, e1, e2 = random_soup(np.random.default_rng(n), n)
    c = hooks.TriangleBvh(p0, e1, e2).collapsed()
    assert len(c["left_child"]) == nodes
    if leaf_sizes:
        assert c["left_child"][0] == -1 and list(c["right_child"]) == leaf_sizes
        assert list(c["level_offsets"]) == [0] and list(c["leaf_nodes"]) == [0]
        # All primitives in sorted (Morton) order.
        pmin, pmax = triangle_boxes(p0, e1, e2)
        np.testing.assert_array_equal(c["primitive_list"], np.lexsort((np.arange(n), morton_codes(pmin, pmax))))
    else:
        assert list(c["is_leaf"]) == [0, 1, 1] and list(c["level_offsets"]) == [0, 1]
        assert sorted(c["right_child"][1:]) in ([1, 4], [2, 3])


def test_collapse_of_a_given_tree(hooks):
    # 0 -> (1: prim 2, 2); 2 -> (3, 4: prim 0); 3 -> (5: prim 3, 6: prim 1)
    left = [1, -1, 3, 5, -1, -1, -1]
    right = [2, -1, 4, 6, -1, -1, -1]
    is_leaf = [0, 1, 0, 0, 1, 1, 1]
    leaf_prim = [-1, 2, -1, -1, 0, 3, 1]
    bmin = [(float(i), 0.0, 0.0) for i in range(7)]
    bmax = [(float(i) + 1, 1.0, 1.0) for i in range(7)]
    c = hooks.collapse_lbvh(left, right, leaf_prim, is_leaf, bmin, bmax, 4, 1)
    # Leaves of one primitive: the binary tree in pre-order 0, 1, 2, 3, 5, 6, 4.
    assert c["primitive_list"] == [2, 3, 1, 0]
    assert c["is_leaf"] == [0, 1, 0, 0, 1, 1, 1]
    assert c["left_child"] == [1, ~0, 3, 4, ~1, ~2, ~3]
    assert c["right_child"] == [2, 1, 6, 5, 1, 1, 1]
    assert [p[0] for p in c["node_min"]] == [0, 1, 2, 3, 5, 6, 4]
    assert c["primitive_leaf_node"] == [6, 5, 1, 4]
    assert c["depth"] == 3 and c["primitive_count"] == 4
    c = hooks.collapse_lbvh(left, right, leaf_prim, is_leaf, bmin, bmax, 4, 2)
    assert c["left_child"] == [1, ~0, 3, ~1, ~3] and c["right_child"] == [2, 1, 4, 2, 1]
    assert c["primitive_list"] == [2, 3, 1, 0] and [p[0] for p in c["node_max"]] == [1, 2, 3, 4, 5]
    c = hooks.collapse_lbvh(left, right, leaf_prim, is_leaf, bmin, bmax, 4, 4)
    # The root holds 4 primitives: one leaf, left to right.
    assert c["left_child"] == [-1] and c["right_child"] == [4]
    assert c["primitive_list"] == [2, 3, 1, 0] and c["depth"] == 0
    for bad_left, bad_leaf in (([1, -1, 3, 0, -1, -1, -1], leaf_prim), (left, [-1, 2, -1, -1, 0, 9, 1])):
        with pytest.raises(RuntimeError):
            hooks.collapse_lbvh(bad_left, right, bad_leaf, is_leaf, bmin, bmax, 4, 1)


def given_tree_args(t, primitive_count):
    """collapse_lbvh's arguments for a binary tree dict (numpy arrays)."""
    return ([int(x) for x in t["left_child"]], [int(x) for x in t["right_child"]],
            [int(x) for x in t["leaf_primitive"]], [int(x) for x in t["is_leaf"]],
            [tuple(map(float, p)) for p in t["node_min"]], [tuple(map(float, p)) for p in t["node_max"]],
            primitive_count)


def full_binary_tree(depth, rng):
    """Heap-ordered full binary tree: leaf k holds primitive k; random leaf
    boxes, inner boxes their unions."""
    inner, leaves = 2 ** depth - 1, 2 ** depth
    m = inner + leaves
    idx = np.arange(m)
    lo = rng.random((m, 3)).astype(np.float32)
    hi = lo + rng.random((m, 3)).astype(np.float32)
    for i in reversed(range(inner)):
        lo[i] = np.minimum(lo[2 * i + 1], lo[2 * i + 2])
        hi[i] = np.maximum(hi[2 * i + 1], hi[2 * i + 2])
    return dict(left_child=np.where(idx < inner, 2 * idx + 1, -1), right_child=np.where(idx < inner, 2 * idx + 2, -1),
                leaf_primitive=np.where(idx < inner, -1, idx - inner), is_leaf=(idx >= inner).astype(int),
                node_min=lo, node_max=hi), leaves


def as_arrays(c):
    return {k: np.asarray(v) for k, v in c.items()}


def narrow_inner_nodes(c):
    """Wide nodes with free slots that could have opened an inner slot."""
    slots, inner = c["packed_slots"], c["left_child"] >= 0
    return sum(1 for row in slots if (row < 0).any() and inner[row[row >= 0]].any())


def test_wide_nodes_fit_the_stack_budget(hooks):
    # A full tree of depth 9 in leaves of one: fully eight wide, a walk can
    # hold 7 entries per three levels. Any budget of at least the depth is
    # kept, by other or narrower nodes where needed; the walk's own budget
    # (its stack less one) leaves a tree this shallow fully wide.
    t, n = full_binary_tree(9, np.random.default_rng(2))
    args = given_tree_args(t, n)
    free = as_arrays(hooks.collapse_lbvh(*args, 1, stack_budget=10 ** 6))
    check_wide_nodes(free)
    assert free["depth"] == 9 and free["walk_stack"] == 21
    for budget in range(9, 21):
        c = as_arrays(hooks.collapse_lbvh(*args, 1, stack_budget=budget))
        check_wide_nodes(c, full=False)
        assert c["walk_stack"] <= budget
    assert narrow_inner_nodes(as_arrays(hooks.collapse_lbvh(*args, 1, stack_budget=9))) > 0
    np.testing.assert_array_equal(as_arrays(hooks.collapse_lbvh(*args, 1))["packed_slots"], free["packed_slots"])


@pytest.fixture(scope="module")
def nested(hooks):
    """The flat mesh whose boxes nest around one corner (test_nested_boxes)."""
    from test_nested_boxes import FLAT, E
    tris = FLAT.astype(np.float32)
    p0, e1, e2 = tris[:, 0], tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]
    return p0, e1, e2, hooks.TriangleBvh(p0, e1, e2), E


def test_nested_boxes_pack_within_the_stack(hooks, nested):
    p0, e1, e2, bvh, _ = nested
    c = bvh.collapsed()
    check_collapsed_tree(c, p0, e1, e2, full=False)
    # Fully eight wide, the same tree would need more than the 64 entries.
    wide = as_arrays(hooks.collapse_lbvh(*given_tree_args(bvh.binary(), len(p0)), 4, stack_budget=10 ** 6))
    assert wide["walk_stack"] == walk_stack(wide) > 64
    assert narrow_inner_nodes(wide) == 0 and narrow_inner_nodes(as_arrays(c)) > 0


@pytest.mark.parametrize("capacity", ["full", "bound", "repair"])
def test_nested_boxes_queries(nested, capacity):
    # Rays crossing the plane at the corner (in the blocker or beside it,
    # clear of every sliver) enter every box at one distance and walk the
    # whole tree; with the stack the build bounded (or more) none overflows,
    # and with one entry the repair answers.
    p0, e1, e2, bvh, e = nested
    rng = np.random.default_rng(13)
    m = 3000
    cross = np.c_[rng.random((m, 2)) * 1.5 * e, np.zeros(m)].astype(np.float32)
    direction = np.c_[rng.normal(0, 0.3, (m, 2)), np.where(rng.random(m) < 0.5, -1, 1)].astype(np.float32)
    origin = (cross - direction).astype(np.float32)
    tmax = np.full(m, 2, np.float32)
    cap = dict(full=64, bound=bvh.collapsed()["walk_stack"], repair=1)[capacity]
    ref = Reference(origin, direction, tmax, p0, e1, e2)
    best, _, determined = ref.nearest()
    assert determined.mean() > 0.98 and 0.1 < (best >= 0).mean() < 0.9

    r = bvh.closest_hit(origin, direction, tmax, stack_capacity=cap)
    assert r["overflow"].any() == (capacity == "repair")
    np.testing.assert_array_equal(r["local_prim_id"][determined], best[determined])
    occ = bvh.occluded(origin, direction, tmax, stack_capacity=cap)
    assert occ["overflow"].any() == (capacity == "repair")
    np.testing.assert_array_equal(occ["occluded"][determined], (best >= 0)[determined])
    if capacity != "repair":
        got = bvh.first_blocker(origin, direction, tmax, stack_capacity=cap)
        np.testing.assert_array_equal(got[determined], best[determined])


def test_nested_boxes_refit_keeps_the_bound(hooks, nested):
    # A refit moves boxes, not slots: the walk's bound is the build's, and
    # the moved tree walks within it.
    p0, e1, e2, _, e = nested
    bvh = hooks.TriangleBvh(p0, e1, e2)
    shift = np.float32([0.5, 0.25, 0])
    bvh.refit(p0 + shift, e1, e2)
    rng = np.random.default_rng(17)
    m = 1000
    cross = (np.c_[rng.random((m, 2)) * 1.5 * e, np.zeros(m)] + shift).astype(np.float32)
    direction = np.c_[rng.normal(0, 0.3, (m, 2)), -np.ones(m)].astype(np.float32)
    origin = cross - direction
    tmax = np.full(m, 2, np.float32)
    best, _, determined = Reference(origin, direction, tmax, p0 + shift, e1, e2).nearest()
    r = bvh.closest_hit(origin, direction, tmax)
    assert not r["overflow"].any()
    np.testing.assert_array_equal(r["local_prim_id"][determined], best[determined])


# --------------------------------------------------------------------------
# The clustered tree: agglomerative clustering over the Morton order


def rough_field(n, noise=4.0, size=1.0, seed=5):
    """An n x n height field (2 n^2 triangles) of rolling hills whose heights
    carry Gaussian noise of `noise` grid spacings: steep, thin triangles
    whose boxes overlap their neighbours' far more than on smooth ground."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.linspace(0, size, n + 1), np.linspace(0, size, n + 1))
    z = 0.1 * size * np.sin(3 * x / size) * np.cos(2 * y / size) + noise * size / n * rng.standard_normal(x.shape)
    v = np.stack([x, y, z], -1).reshape(-1, 3).astype(np.float32)
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    a = (i * (n + 1) + j).ravel()
    t = v[np.concatenate([np.stack([a, a + 1, a + n + 2], -1), np.stack([a, a + n + 2, a + n + 1], -1)])]
    return t[:, 0], t[:, 1] - t[:, 0], t[:, 2] - t[:, 0]


def surface_area_cost(c):
    """Half areas of every node of a collapsed tree, relative to the root's:
    how many boxes a ray from anywhere enters, on average."""
    lo, hi = np.asarray(c["node_min"], np.float64), np.asarray(c["node_max"], np.float64)
    e = hi - lo
    a = e[:, 0] * e[:, 1] + e[:, 1] * e[:, 2] + e[:, 2] * e[:, 0]
    return a.sum() / a[0]


@pytest.fixture(scope="module")
def rough(hooks):
    """A rough field of 20,000 triangles: more than the clustering's last
    rounds take in one thread, so both ways of running a round are used."""
    p0, e1, e2 = rough_field(100)
    return p0, e1, e2, hooks.TriangleBvh(p0, e1, e2)


def test_clustered_tree_of_a_rough_field(hooks, rough):
    p0, e1, e2, bvh = rough
    c = bvh.collapsed()
    assert c["clustered"]
    check_collapsed_tree(c, p0, e1, e2)
    # Leaves hold their triangles in Morton order.
    pmin, pmax = triangle_boxes(p0, e1, e2)
    rank = np.empty(len(p0), np.int64)
    rank[np.lexsort((np.arange(len(p0)), morton_codes(pmin, pmax)))] = np.arange(len(p0))
    leaf = np.flatnonzero(c["is_leaf"])
    prims = c["primitive_list"]
    for first, count in zip(~c["left_child"][leaf], c["right_child"][leaf]):
        assert np.all(np.diff(rank[prims[first:first + count]]) > 0)
    # Where boxes overlap, the Morton splits make far larger boxes than the
    # clustering does.
    morton = as_arrays(hooks.collapse_lbvh(*given_tree_args(bvh.binary(), len(p0)), 4))
    assert surface_area_cost(c) < 0.85 * surface_area_cost(morton)


def test_rough_field_queries_match_brute_force(rough):
    p0, e1, e2, bvh = rough
    rng = np.random.default_rng(29)
    m = 240
    # From all directions, above and below the field, aimed at it or beside it.
    origin = rng.normal(size=(m, 3))
    origin = (origin / np.linalg.norm(origin, axis=1, keepdims=True) * 2 + [0.5, 0.5, 0]).astype(np.float32)
    target = np.c_[rng.uniform(-0.2, 1.2, (m, 2)), rng.uniform(-0.05, 0.05, m)]
    direction = (target - origin).astype(np.float32)
    tmax = np.where(rng.random(m) < 0.3, rng.uniform(0.5, 1.2, m), 1e8).astype(np.float32)
    ref = Reference(origin, direction, tmax, p0, e1, e2)
    best, _, determined = ref.nearest()
    assert determined.mean() > 0.95 and 0.2 < (best >= 0).mean() < 0.9

    r = bvh.closest_hit(origin, direction, tmax)
    assert not r["overflow"].any()
    np.testing.assert_array_equal(r["local_prim_id"][determined], best[determined])
    occ = bvh.occluded(origin, direction, tmax)
    np.testing.assert_array_equal(occ["occluded"][determined], (best >= 0)[determined])
    np.testing.assert_array_equal(bvh.first_blocker(origin, direction, tmax)[determined], best[determined])


def test_clustering_pairs_off_equal_boxes(hooks):
    # 40,000 triangles in one point: every pair is as near as any other. The
    # tie-breaks make neighbours choose each other, so the clusters halve
    # each round and the tree comes out balanced.
    p0, e1, e2 = degenerate_soup(40000)
    c = hooks.TriangleBvh(p0, e1, e2).collapsed()
    assert c["clustered"] and c["cluster_rounds"] <= 20
    check_collapsed_tree(c, p0, e1, e2)
    assert c["depth"] <= 14


def test_chains_fall_back_to_the_radix_tree(hooks, nested):
    # Boxes nested around a corner, each twice the last, cluster into a
    # chain deeper than the walk's stack: the clustering gives up and the
    # Morton tree is collapsed as before.
    p0, e1, e2, bvh, _ = nested
    c = bvh.collapsed()
    assert not c["clustered"]
    want = hooks.collapse_lbvh(*given_tree_args(bvh.binary(), len(p0)), 4)
    for key in ("left_child", "right_child", "primitive_list"):
        np.testing.assert_array_equal(c[key], want[key])


def nested_chain(n, ratio=1.25):
    """n parallel triangles, each the last scaled by `ratio` about the origin,
    which every box holds: their boxes nest, so the clustering can only
    chain them, one level per triangle beyond the first leaf."""
    base = np.array([[1, 0, -1], [0, 1, 1], [1, 1, 1]], np.float64)  # in the plane 2y - z = 1
    return ratio ** np.arange(n)[:, None, None] * base[None]


# The walk's stack holds 64 entries: a collapsed tree of height 63 is the
# tallest the clustering may keep. 67 triangles chain to that height; 68 go
# one above it, to the radix tree.
@pytest.mark.parametrize("n, height", [(67, 63), (68, 64)])
def test_chain_at_the_stack_limit_builds_and_answers(C, hooks, dr_jit, trace, n, height):
    tris = nested_chain(n).astype(np.float32)
    p0, e1, e2 = tris[:, 0], tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]
    c = hooks.TriangleBvh(p0, e1, e2).collapsed()
    assert c["clustered"] == (height <= 63)
    if c["clustered"]:
        assert c["depth"] == height
    s = C.Scene("drjit", trace)
    faces = np.arange(3 * n, dtype=np.int32).reshape(-1, 3)
    s.add_mesh(C.Mesh(vec3(dr_jit, tris.reshape(-1, 3)), dr_jit.Array3i(*(dr_jit.Int(faces[:, i]) for i in range(3)))),
               False)
    s.build()
    # Rays along the chain's axis through a point p of the plane 2y - z = 1,
    # from lambda p with lambda well between two scales: outward they meet
    # the first larger triangle, inward the last smaller one; with p outside
    # the base triangle, outward, none (inward such a ray would pass the
    # smallest triangles closer than the rounding of its origin).
    rng = np.random.default_rng(n)
    m = 600
    bary = rng.dirichlet([2, 2, 2], m)
    outside = rng.random(m) < 0.15
    bary[outside] = [-0.3, 0.6, 0.7]
    p = bary @ nested_chain(1)[0]
    lam = 1.25 ** (rng.integers(-1, n, m) + rng.uniform(0.2, 0.8, m))
    sign = np.where((rng.random(m) < 0.5) | outside, 1.0, -1.0)
    o = (lam[:, None] * p).astype(np.float32)
    d = (sign[:, None] * p).astype(np.float32)
    t, margin, _, _, _ = brute_force(o, d, p0, e1, e2)
    ok = (margin > 1e-3) & (t > 0)
    want = np.where(ok.any(1), np.argmin(np.where(ok, t, np.inf), 1), -1)
    assert (want >= 0).mean() > 0.6 and (want == 0).any() and (want == n - 1).any()
    ray = C.Ray(vec3(dr_jit, o), vec3(dr_jit, d))
    got = np.array(s.intersect(ray).prim_id)
    assert np.array_equal(got, want)


def test_repeated_clustered_builds_agree(hooks):
    # Rounds of many threads at once; a race would show as a tree that
    # differs between builds.
    p0, e1, e2 = rough_field(120, seed=8)
    trees = [hooks.TriangleBvh(p0, e1, e2).collapsed() for _ in range(3)]
    assert trees[0]["clustered"]
    for t in trees[1:]:
        for key in ("left_child", "right_child", "primitive_list", "node_min", "node_max"):
            np.testing.assert_array_equal(t[key], trees[0][key])


def test_build_without_primitives_raises(hooks, audit):
    none = np.zeros((0, 3), np.float32)
    with pytest.raises(RuntimeError) as e:
        hooks.in_audit_group(BUILD, lambda: hooks.TriangleBvh(none, none, none))
    assert str(e.value) == "build_triangle_bvh_gpu(): primitive_count must be positive."
    assert audit()["build"]["cuda_kernel_launches"] == 0


# --------------------------------------------------------------------------
# Refit and the launch audit


def collapsed_boxes(c, p0, e1, e2):
    """Boxes of the collapsed topology over the given triangles (NumPy)."""
    pmin, pmax = triangle_boxes(p0, e1, e2)
    left, right, is_leaf = c["left_child"], c["right_child"], c["is_leaf"]
    m = len(left)
    lo, hi = np.zeros((m, 3), np.float32), np.zeros((m, 3), np.float32)
    for node in reversed(range(m)):
        if is_leaf[node]:
            run = c["primitive_list"][~left[node]:~left[node] + right[node]]
            lo[node], hi[node] = pmin[run].min(axis=0), pmax[run].max(axis=0)
        else:
            lo[node] = np.minimum(lo[left[node]], lo[right[node]])
            hi[node] = np.maximum(hi[left[node]], hi[right[node]])
    return lo, hi


@pytest.mark.parametrize("n", [1, 5, 800])
def test_refit_after_moved_vertices(hooks, n):
    rng = np.random.default_rng(n)
    p0, e1, e2 = random_soup(rng, n)
    bvh = hooks.TriangleBvh(p0, e1, e2)
    c = bvh.collapsed()
    bvh.refit(p0, e1, e2)
    lo, hi = bvh.node_bounds()
    np.testing.assert_array_equal(lo, c["node_min"])
    np.testing.assert_array_equal(hi, c["node_max"])

    moved = [(x + (rng.random(x.shape, dtype=np.float32) - 0.5) * 0.3).astype(np.float32) for x in (p0, e1, e2)]
    bvh.refit(*moved)
    lo, hi = bvh.node_bounds()
    want_lo, want_hi = collapsed_boxes(c, *moved)
    np.testing.assert_array_equal(lo, want_lo)
    np.testing.assert_array_equal(hi, want_hi)
    # The moved tree answers queries like a brute force over the new triangles.
    origin, direction, tmax, active = make_rays(rng, 3000)
    ref = Reference(origin, direction, tmax, *moved)
    best, _, det = ref.nearest()
    r = bvh.closest_hit(origin, direction, tmax)
    np.testing.assert_array_equal(r["local_prim_id"][det], best[det])


def test_build_and_refit_audit(hooks, audit):
    n = 2000
    p0, e1, e2 = random_soup(np.random.default_rng(9), n)
    bvh = hooks.in_audit_group(BUILD, lambda: hooks.TriangleBvh(p0, e1, e2))
    g = audit()["build"]
    # The radix tree's build (one copy, seven fills, two waits), then the
    # clustering of 2,000 triangles, in one thread (a fill of its status, a
    # copy and a wait for it, two copies and a wait for the root's
    # measures), the collapse (a fill, a wait) and the layout (a wait).
    assert {k: g[k] for k in ("cuda_kernel_launches", "cub_reduce", "cub_sort", "cuda_memcpy_async",
                              "cuda_memset_async", "cuda_stream_synchronize", "cuda_memcpy", "cub_scan")} == dict(
        cuda_kernel_launches=11, cub_reduce=2, cub_sort=2, cuda_memcpy_async=1 + 1 + 2, cuda_memset_async=7 + 2,
        cuda_stream_synchronize=2 + 3 + 1, cuda_memcpy=0, cub_scan=0)
    blocks = -(-n // 256)
    c = bvh.collapsed()
    inner, leaves = len(c["packed_slots"]), len(c["leaf_nodes"])
    assert c["clustered"] and c["cluster_rounds"] == 0
    assert [(k["label"], k["launches"], k["total_items"], k["total_threads"]) for k in g["kernels"]] == [
        ("triangle_bounds_kernel", 1, n, blocks * 256),
        ("init_sequence_kernel", 1, n, blocks * 256),
        ("compute_morton_codes_kernel", 1, n, blocks * 256),
        ("build_radix_tree_kernel", 1, n - 1, -(-(n - 1) // 256) * 256),
        ("finalize_leaves_and_bounds_kernel", 1, n, blocks * 256),
        # The clustered tree: all its rounds in one thread, and its collapse,
        # places passed down in one thread, then one item per node.
        ("init_clusters_kernel", 1, n, blocks * 256),
        ("cluster_tail_kernel", 1, 1, 1),
        ("collapse_places_kernel", 1, 1, 256),
        ("write_collapsed_nodes_kernel", 1, 2 * n - 1, -(-(2 * n - 1) // 256) * 256),
        # The traversal layout: one node per wide node, one block per leaf.
        ("pack_triangle_bvh_nodes_kernel", 1, inner, -(-inner // 256) * 256),
        ("pack_triangle_leaves_kernel", 1, leaves, -(-leaves // 256) * 256),
    ]

    hooks.in_audit_group(SYNC, lambda: bvh.refit(p0, e1, e2))
    g = audit()["sync"]
    leaves, levels = len(c["leaf_nodes"]), len(c["level_offsets"]) - 1
    assert g["cuda_kernel_launches"] == 3 + levels and g["cuda_stream_synchronize"] == 1
    assert g["cuda_memcpy_async"] == g["cuda_memset_async"] == g["cub_sort"] == g["cub_reduce"] == 0
    k = kernel_entries(g)
    assert k["refit_leaf_bounds_kernel"]["total_items"] == leaves
    assert k["refit_internal_level_kernel"]["launches"] == levels
    assert k["refit_internal_level_kernel"]["total_items"] == len(c["level_nodes"])
    assert k["pack_triangle_bvh_nodes_kernel"]["total_items"] == inner
    assert k["pack_triangle_leaves_kernel"]["total_items"] == leaves


def test_single_triangle_build_audit(hooks, audit):
    p0, e1, e2 = random_soup(np.random.default_rng(1), 1)
    bvh = hooks.in_audit_group(BUILD, lambda: hooks.TriangleBvh(p0, e1, e2))
    g = audit()["build"]
    # Nothing to cluster: the collapse writes the one leaf.
    assert g["cuda_kernel_launches"] == 7
    assert "build_radix_tree_kernel" not in kernel_entries(g)
    assert not {"init_clusters_kernel", "cluster_tail_kernel", "find_cluster_neighbours_kernel"} & set(kernel_entries(g))
    assert kernel_entries(g)["write_collapsed_nodes_kernel"]["total_items"] == 1
    # A one-leaf tree still gets one node, the leaf in its first slot.
    assert kernel_entries(g)["pack_triangle_bvh_nodes_kernel"]["total_items"] == 1
    t = bvh.binary()
    assert list(t["left_child"]) == [-1] and list(t["right_child"]) == [-1]
    assert list(t["is_leaf"]) == [1] and list(t["primitive_leaf_node"]) == [0]
    assert list(t["leaf_primitive"]) == [0]


@pytest.mark.parametrize("capacity, repaired", [(64, False), (1, True)])
def test_query_audit(hooks, audit, C, soups, capacity, repaired):
    s = soups[SEEDS[0]]
    origin, direction, tmax, active = s["rays"]
    m = len(origin)
    threads = -(-m // 128) * 128
    for query, label in (("closest_hit", "triangle_closest_hit"), ("occluded", "triangle_occluded")):
        hooks.in_audit_group(INTERSECT, lambda: getattr(s["bvh"], query)(origin, direction, tmax, active,
                                                                         stack_capacity=capacity))
        g = audit()["intersect"]
        k = kernel_entries(g)
        assert k[label + "_kernel"]["total_items"] == m and k[label + "_kernel"]["total_threads"] == threads
        assert (label + "_repair_kernel" in k) == repaired
        if repaired:
            assert k[label + "_repair_kernel"]["total_items"] == m
        assert g["cuda_kernel_launches"] == 1 + repaired
        assert g["cuda_memcpy_async"] == 1 and g["cuda_stream_synchronize"] == 2 + repaired
        C.native_launch_audit_clear()

    # First blocker: no repair; an overflow fails after the same steps.
    def first_blocker():
        try:
            s["bvh"].first_blocker(origin, direction, tmax, stack_capacity=capacity)
        except RuntimeError:
            assert repaired
    hooks.in_audit_group(INTERSECT, first_blocker)
    g = audit()["intersect"]
    assert [(k["label"], k["total_items"]) for k in g["kernels"]] == [("triangle_first_blocker_kernel", m)]
    assert g["cuda_memcpy_async"] == 1 and g["cuda_stream_synchronize"] == 2


# --------------------------------------------------------------------------
# LBVH kernels of the edge BVH: costs, treelets, dirty-ancestor refit


def sah_costs(tree, pad):
    left, right = tree["left_child"], tree["right_child"]
    lo, hi = tree["node_min"].astype(np.float64), tree["node_max"].astype(np.float64)
    e = np.maximum(hi - lo, 0) + pad
    area = 2 * (e[:, 0] * e[:, 1] + e[:, 1] * e[:, 2] + e[:, 2] * e[:, 0])
    inner = np.flatnonzero(left >= 0)
    total = np.zeros_like(area)
    for _ in range(130):
        new = area.copy()
        new[inner] += total[left[inner]] + total[right[inner]]
        if np.array_equal(new, total):
            break
        total = new
    return total


def test_surface_area_costs(hooks):
    p0, e1, e2 = random_soup(np.random.default_rng(12), 30000, size=0.02)
    bvh = hooks.TriangleBvh(p0, e1, e2)
    cost = bvh.binary_costs(1e-4)
    np.testing.assert_allclose(cost, sah_costs(bvh.binary(), 1e-4), rtol=1e-5)


def test_treelet_restructuring_keeps_a_valid_cheaper_tree(hooks):
    p0, e1, e2 = random_soup(np.random.default_rng(13), 3000, size=0.05)
    bvh = hooks.TriangleBvh(p0, e1, e2)
    before = bvh.binary_costs(1e-4)
    t = bvh.optimize_treelets(1e-4)
    n = len(p0)
    left, right, parent = t["left_child"], t["right_child"], t["parent"]
    # Leaves untouched; every node reachable once; parent links match.
    order = post_order(left, right, 0)
    assert sorted(order) == list(range(2 * n - 1))
    for node in range(n - 1):
        assert parent[left[node]] == node and parent[right[node]] == node
        np.testing.assert_array_equal(t["node_min"][node], np.minimum(t["node_min"][left[node]],
                                                                      t["node_min"][right[node]]))
    np.testing.assert_array_equal(np.sort(t["leaf_primitive"][n - 1:]), np.arange(n))
    assert np.all(t["leaf_primitive"][:n - 1] == -1)
    np.testing.assert_allclose(t["cost"], sah_costs(t, 1e-4), rtol=1e-4)
    assert t["cost"][0] < before[0]
    # The restructured binary tree still collapses to a valid tree.
    c = hooks.collapse_lbvh(list(left), list(right), list(t["leaf_primitive"]), list(t["is_leaf"]),
                            [tuple(x) for x in t["node_min"]], [tuple(x) for x in t["node_max"]], n, 4)
    assert sorted(c["primitive_list"]) == list(range(n))


@pytest.mark.parametrize("capacity", [1000000, 7])
def test_dirty_ancestor_refit(hooks, capacity):
    rng = np.random.default_rng(14)
    p0, e1, e2 = random_soup(rng, 2000)
    bvh = hooks.TriangleBvh(p0, e1, e2)
    tree = bvh.binary()
    idx = rng.choice(2000, 40, replace=False).astype(np.int32)
    moved = [x.copy() for x in (p0, e1, e2)]
    for x in moved:
        x[idx] += (rng.random((40, 3), dtype=np.float32) - 0.5) * 0.5
    lo, hi, marks = bvh.dirty_refit(idx, *(x[idx] for x in moved), capacity)
    # Marked: the moved leaves and all their ancestors, nothing else.
    parent = np.full(len(marks), -1)
    inner = np.flatnonzero(tree["left_child"] >= 0)
    parent[tree["left_child"][inner]] = inner
    parent[tree["right_child"][inner]] = inner
    want = np.zeros(len(marks), np.int32)
    for leaf in tree["primitive_leaf_node"][idx]:
        while leaf >= 0:
            want[leaf] = 1
            leaf = parent[leaf]
    np.testing.assert_array_equal(marks, want)
    pmin, pmax = triangle_boxes(*moved)
    left, right = tree["left_child"], tree["right_child"]
    wlo, whi = tree["node_min"].copy(), tree["node_max"].copy()
    n = 2000
    wlo[n - 1:], whi[n - 1:] = pmin[tree["leaf_primitive"][n - 1:]], pmax[tree["leaf_primitive"][n - 1:]]
    for node in post_order(left, right, 0):
        if left[node] >= 0:
            wlo[node] = np.minimum(wlo[left[node]], wlo[right[node]])
            whi[node] = np.maximum(whi[left[node]], whi[right[node]])
    np.testing.assert_array_equal(lo, wlo)
    np.testing.assert_array_equal(hi, whi)


@pytest.mark.parametrize("counter, capacity, refitted", [(10, 3, 3), (2, 8, 2), (10, 0, 0), (0, 5, 0)])
def test_selected_refit_stops_at_capacity_and_counter(hooks, audit, counter, capacity, refitted):
    p0, e1, e2 = random_soup(np.random.default_rng(15), 500)
    bvh = hooks.TriangleBvh(p0, e1, e2)
    tree = bvh.binary()
    left, right = tree["left_child"], tree["right_child"]
    # Nodes whose children are both leaves: their union is known up front.
    twigs = np.flatnonzero((left >= 0) & (left >= 499) & (right >= 499))[:10].astype(np.int32)
    assert len(twigs) == 10
    lo, hi = bvh.refit_selected(twigs, counter, capacity)
    done, rest = twigs[:refitted], np.setdiff1d(np.arange(499), twigs[:refitted])
    np.testing.assert_array_equal(lo[done], np.minimum(lo[left[done]], lo[right[done]]))
    np.testing.assert_array_equal(hi[done], np.maximum(hi[left[done]], hi[right[done]]))
    assert np.all(lo[rest] == -7) and np.all(hi[rest] == -7)
    launches = kernel_entries(audit()["unknown"]).get("refit_selected_internal_nodes_kernel")
    assert (launches is None) == (capacity == 0)


# --------------------------------------------------------------------------
# Host transfers


def test_download_and_upload_arrays(hooks, dr_jit):
    a = dr_jit.Int32([3, -1, 7]) + 1
    assert hooks.download_uint32_array(a) == [4, 0, 8]
    assert hooks.download_uint32_array(dr_jit.UInt32(2, 5)) == [2, 5]
    assert hooks.download_uint32_array(dr_jit.Float([1.5, -2.0])) == [1.5, -2.0]
    assert hooks.download_uint32_array(dr_jit.Int32()) == []
    v = dr_jit.Array3f([1, 2], [3, 4], [5, 6]) * 2
    assert hooks.download_array3f(v) == [[2, 6, 10], [4, 8, 12]]
    assert hooks.download_array3f(dr_jit.Array3f()) == []
    up = hooks.upload_array3f([(1, 2, 3), (4, 5, 6)])
    assert up.x.numpy().tolist() == [1, 4] and up.z.numpy().tolist() == [3, 6]
    empty = hooks.upload_array3f([])
    assert len(empty.x) == len(empty.y) == len(empty.z) == 0
