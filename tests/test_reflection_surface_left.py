"""The segment that leaves a bounce passes over the surface it leaves, and
over nothing else.

A single tilted floor, two float32-exact triangles 2 km and 20 km wide,
near the origin, 10 km and 1,000 km out, rays reflecting off it at 0.003 to
0.1 rad: a mirror bounce leaves the floor's plane, so every route names the
triangle float64 names once, and the segment after it meets nothing. (The
OptiX backend's own distance to so large a triangle at grazing incidence is
off by more than where the lazy queries start.) The same floor 1,000 km out
in 8 x 8 tiles whose corners are rounded off its plane, rays reflecting a
few metres beside the edges between tiles: the same.

A closed box, 10 x 7 x 4 m, 10 km and 100 km out, rays aimed at points a few
units in the last place of its coordinates from its edges, and random rays:
nothing leaves a closed box. A wall whose plane passes within the rounding
allowed to a reflection point is still a wall: every bounce a float64 brute
force finds farther than two units in the last place from the other faces
is found on the same face, and a ray all of whose bounces are that clear
keeps them all. So is a slope rising 5 degrees from a floor, 100 km and
1,000 km out, met by rays reflecting off the floor beside the crease, where
its plane holds the floor's point within that rounding.

A small tile at the origin beside one ground triangle reaching 100 km out,
3 mm over the tile's plane: within the ground's float32 step of that plane,
though thousands of the tile's, so the segment leaving the tile passes over
the ground on every route (the larger step of the two triangles judges)."""
import functools

import drjit as dr
import numpy as np
import pytest

from helpers import vec3
from test_large_coordinates import build, f32
from test_reflection_between_plates import TILTED, accumulated_chains, trace64

ROUTES = ["native", "lazy", "lazy-differentiable", "differentiable", "accumulation"]


def route_chains(C, L, dr_ad, s, o, d, B, route, nfaces):
    """Per ray: the bounce count, the global ids of the triangles hit (-1
    past the count) and, where the route traces it, the triangle the segment
    after the last bounce meets (-1: none)."""
    n = len(o)
    if route == "accumulation":
        return accumulated_chains(C, L, s, o, d, B, nfaces)
    ad = route in ("differentiable", "lazy-differentiable")
    lazy = route in ("lazy", "lazy-differentiable")
    M = dr_ad if ad else L
    r = s.trace_reflections((C.RayAD if ad else C.Ray)(vec3(M, o), vec3(M, d)), B, symbolic=lazy)
    if lazy:
        # Read one at a time, each bounce would be a kernel of its own,
        # compiled anew: one evaluation serves them all.
        dr.eval(r.bounce_count, [b.global_prim_ids for b in r.bounces])
        ids = np.stack([np.array(b.global_prim_ids) for b in r.bounces], -1).reshape(n, B)
        return np.array(r.bounce_count), ids, None
    ids = np.array(r.global_prim_ids).reshape(n, B)
    return np.array(r.bounce_count), ids, np.array(r.trailing_prim)


# ---------------------------------------------------------------- a wide floor

# id: the floor's centre out from the origin, its side, and how many tiles
# along each side it is meshed in (one: two triangles, float32-exact corners
# in one plane; more: corners rounded to float32 off that plane, so that
# neighbouring tiles are coplanar only to that rounding, and rays reflect a
# few metres from the edges between them).
FLOORS = {"2km-origin": (0.0, 2e3, 1), "2km-10km": (1e4, 2e3, 1), "20km-1000km": (1e6, 2e4, 1),
          "20km-1000km-tiles": (1e6, 2e4, 8)}
ANGLES = (0.003, 0.01, 0.03, 0.1)
PER_ANGLE = 20


def floor(row):
    """The tilted floor (facing up), rays from above reflecting off it at
    each of ANGLES, and the float64 triangle each reflects off."""
    dist, side, tiles = FLOORS[row]
    u, w, n = TILTED / np.linalg.norm(TILTED, axis=1, keepdims=True)
    unit = 2.0 ** np.ceil(np.log2((dist + side) * 2.0 ** -22))
    centre = np.round(dist * np.array([0.8, -0.6, 0.1]) / np.linalg.norm([0.8, -0.6, 0.1]) / unit) * unit
    rng = np.random.default_rng(int(dist) % 991 + int(side) + tiles - 1)
    if tiles == 1:
        a = TILTED[0] * unit * np.round(side / 2 / (unit * np.linalg.norm(TILTED[0])))
        b = TILTED[1] * unit * np.round(side / 2 / (unit * np.linalg.norm(TILTED[1])))
        verts = np.array([centre - a - b, centre + a - b, centre + a + b, centre - a + b])
        faces = np.array([(0, 1, 2), (0, 2, 3)], np.int32)
        assert (f32(verts) == verts).all()
    else:
        a, b = u * side / 2, w * side / 2
        k = np.arange(tiles + 1) / tiles * 2 - 1
        verts = f32([centre + x * a + y * b for y in k for x in k])
        assert np.abs((verts - centre) @ n).max() > 0  # not one plane
        c = [j * (tiles + 1) + i for j in range(tiles) for i in range(tiles)]
        faces = np.array([t for q in c for t in ((q, q + 1, q + tiles + 2), (q, q + tiles + 2, q + tiles + 1))],
                         np.int32)
    o, d = [], []
    for th in ANGLES:
        for _ in range(PER_ANGLE):
            if tiles == 1:
                P = centre + rng.uniform(-0.3, 0.3) * 2 * a + rng.uniform(-0.3, 0.3) * 2 * b
            else:
                # Beside an edge between tiles, on either side of it.
                along, across = (a, b) if rng.uniform() < 0.5 else (b, a)
                edge = rng.integers(1, tiles) / tiles * 2 - 1
                off = rng.choice([-1, 1]) * rng.uniform(0.5, 5.0) / np.linalg.norm(across)
                P = centre + rng.uniform(-0.6, 0.6) * along + (edge + off) * across
            az = rng.uniform(0, 2 * np.pi)
            di = np.cos(th) * (np.cos(az) * u + np.sin(az) * w) - np.sin(th) * n
            o.append(P - min(0.15 * side, 20.0 / np.sin(th)) * di)
            d.append(di)
    o, d = f32(o), f32(d)
    tris = verts[faces]
    want = []
    for i in range(len(o)):
        _, ids, trailing = trace64(tris, o[i], d[i], 3)
        assert len(ids) == 1 and not trailing, (row, i, ids)
        want.append(ids[0])
    return verts, faces, o, d, np.array(want)


@pytest.mark.parametrize("route", ROUTES + ["recorded"])
@pytest.mark.parametrize("row", list(FLOORS))
def test_segment_leaving_a_wide_floor_meets_nothing(C, dr_jit, dr_ad, trace, row, route):
    """One bounce on the float64 triangle, then nothing: no route names the
    floor again, and the segment after the bounce (where the route traces
    it: the native and differentiable trace, and inside a recorded loop the
    one-bounce chain on the OptiX backend) meets no triangle."""
    if route == "recorded" and trace != "optix":
        pytest.skip("the software backend serves no queries in a recording")
    L = dr_jit
    verts, faces, o, d, want = floor(row)
    s = build(C, L, [(verts, faces)], trace)
    n = len(o)
    if route == "recorded":
        def body(i, x, first, after):
            r = s.trace_reflections(C.Ray(vec3(L, o) + x, vec3(L, d)), 1, symbolic=False)
            return i + 1, x, r.global_prim_ids, r.trailing_prim

        init = (L.UInt32(0), L.Float(0.0), dr.zeros(L.Int, n), dr.zeros(L.Int, n))
        _, _, first, after = dr.while_loop(init, lambda i, *_: i < 1, body, mode="symbolic")
        count, ids, trailing = np.ones(n, int), np.array(first)[:, None], np.array(after)
    else:
        count, ids, trailing = route_chains(C, L, dr_ad, s, o, d, 3, route, len(faces))
    again = int((count > 1).sum())
    wrong = int((ids[:, 0] != want).sum())
    met = 0 if trailing is None else int((trailing >= 0).sum())
    assert (again, wrong, met) == (0, 0, 0), \
        f"of {n} rays {again} meet the floor again, {wrong} name another triangle, {met} trailing segments meet it"


# ---------------------------------------------------------------- a closed box

BOXES = {"10km": 1e4, "100km": 1e5}
QUADS = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
BOUNCES = 6
EDGE_ULPS = (3, 10, 30)


def ulp(P):
    return float(np.spacing(np.float32(np.abs(P).max())))


def box(row, aim):
    """The box (float32-exact corners on a tilted lattice, each face two
    triangles facing in), rays from inside aimed at points EDGE_ULPS units in
    the last place inside each edge ("edges") or in random directions, all
    of unit length, and their float64 chains: the faces hit, and how many of
    the first bounces lie farther than two units in the last place from
    every other face."""
    dist = BOXES[row]
    centre = np.array([12.0, -7.0, 3.0]) + dist * np.array([0.8, -0.6, 0.1]) / np.linalg.norm([0.8, -0.6, 0.1])
    unit = min(2.0 ** np.ceil(np.log2((np.abs(centre).max() + 100) * 2.0 ** -22)), 2.0 ** -6)
    c0 = np.round(centre / unit) * unit
    ext = np.array([v * unit * np.round(k / (unit * np.linalg.norm(v))) for v, k in zip(TILTED, (10.0, 7.0, 4.0))])
    verts = np.array([c0 + a * ext[0] + b * ext[1] + c * ext[2] for a in (0, 1) for b in (0, 1) for c in (0, 1)])
    assert (f32(verts) == verts).all()
    faces = np.array([t for q in QUADS for t in ((q[0], q[1], q[2]), (q[0], q[2], q[3]))], np.int32)
    mid = verts.mean(0)
    rng = np.random.default_rng(int(dist) % 977 + len(aim))
    o, d = [], []
    if aim == "edges":
        edges = [(a, b) for a in range(8) for b in range(a + 1, 8) if bin(a ^ b).count("1") == 1]
        for k in EDGE_ULPS:
            for a, b in edges:
                for _ in range(4):
                    p = verts[a] + rng.uniform(0.2, 0.8) * (verts[b] - verts[a])
                    p = p + (mid - p) / np.linalg.norm(mid - p) * k * ulp(p) * np.sqrt(2)
                    o.append(mid + rng.uniform(-0.3, 0.3, 3) @ ext)
                    d.append(p - o[-1])
    else:
        for _ in range(128):
            o.append(mid + rng.uniform(-0.4, 0.4, 3) @ ext)
            d.append(rng.normal(size=3))
    o = f32(o)
    d = f32([v / np.linalg.norm(v) for v in d])
    want, clear = float64_faces(verts, faces, o, d, BOUNCES)
    return verts, faces, o, d, want, clear


def float64_faces(verts, faces, o, d, bounces):
    """The float64 chains of the rays on the same float32 geometry, its
    faces two triangles each: the faces hit, and how many of the first
    bounces lie farther than two units in the last place from the plane of
    every other face."""
    tris = verts[faces]
    planes = [(t[0], np.cross(t[1] - t[0], t[2] - t[0])) for t in tris[::2]]
    planes = [(c, nn / np.linalg.norm(nn)) for c, nn in planes]
    want, clear = [], []
    for i in range(len(o)):
        pts, ids, _ = trace64(tris, o[i], d[i], bounces)
        k = 0
        for P, g in zip(pts, ids):
            gap = min(abs((P - c) @ nn) for f, (c, nn) in enumerate(planes) if f != g // 2)
            if gap <= 2 * ulp(P):
                break
            k += 1
        want.append([g // 2 for g in ids])
        clear.append(k)
    return want, np.array(clear)


def assert_float64_faces(C, L, dr_ad, trace, verts, faces, o, d, want, clear, bounces, route):
    """Every bounce float64 finds clear of the other faces is found on the
    same face, and a ray all of whose bounces are that clear keeps them all
    (and gains none)."""
    s = build(C, L, [(verts, faces)], trace)
    count, ids, _ = route_chains(C, L, dr_ad, s, o, d, bounces, route, len(faces))
    got = np.where(ids >= 0, ids // 2, -1)
    wrong = [i for i in range(len(o)) if list(got[i, :clear[i]]) != want[i][:clear[i]]]
    whole = clear == np.array([len(w) for w in want])
    lost = np.flatnonzero(whole & (count != np.array([len(w) for w in want])))
    # The table has its cases: most rays are clear at every bounce.
    assert whole.sum() > len(o) // 3, whole.sum()
    assert not wrong and not len(lost), \
        f"{len(wrong)} of {len(o)} rays leave the float64 faces while clear of the others, " \
        f"{len(lost)} of {int(whole.sum())} wholly clear rays lose or gain a bounce"


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("aim", ["edges", "random"])
@pytest.mark.parametrize("row", list(BOXES))
def test_nothing_leaves_a_closed_box_far_out(C, dr_jit, dr_ad, trace, row, aim, route):
    verts, faces, o, d, want, clear = box(row, aim)
    assert all(len(w) == BOUNCES for w in want)
    assert_float64_faces(C, dr_jit, dr_ad, trace, verts, faces, o, d, want, clear, BOUNCES, route)


# ---------------------------------------------------------------- a shallow slope

SLOPES = {"100km": 1e5, "1000km": 1e6}
SLOPE = np.radians(5.0)


def slope(row):
    """A floor and a slope rising from it at SLOPE along a crease, 200 m
    squares, corners rounded to float32; rays reflecting off the floor, just
    beside the crease, up towards the slope at 0.05 to 0.07 rad, where the
    slope's plane holds the floor's point within the rounding allowed to it
    (2^-21 of its largest coordinate)."""
    dist = SLOPES[row]
    u, w, n = TILTED / np.linalg.norm(TILTED, axis=1, keepdims=True)
    centre = dist * np.array([0.8, -0.6, 0.1]) / np.linalg.norm([0.8, -0.6, 0.1])
    up = np.cos(SLOPE) * u + np.sin(SLOPE) * n
    c0, c1 = centre - 100 * w, centre + 100 * w
    verts = f32([c0 - 200 * u, c0, c1, c1 - 200 * u, c0 + 200 * up, c1 + 200 * up])
    faces = np.array([(0, 1, 2), (0, 2, 3), (1, 4, 5), (1, 5, 2)], np.int32)
    rng = np.random.default_rng(int(dist) % 983)
    o, d = [], []
    for _ in range(96):
        r = 2.0 ** -21 * np.abs(centre).max()
        P = centre - rng.uniform(0.5, 0.9) * r / np.sin(SLOPE) * u + rng.uniform(-60, 60) * w
        th, az = rng.uniform(0.05, 0.07), rng.uniform(-0.3, 0.3)
        di = np.cos(th) * (np.cos(az) * u + np.sin(az) * w) - np.sin(th) * n
        o.append(P - 20 * di)
        d.append(di)
    o, d = f32(o), f32(d)
    want, clear = float64_faces(verts, faces, o, d, 3)
    assert all(w[:2] == [0, 1] for w in want)
    return verts, faces, o, d, want, clear


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("row", list(SLOPES))
def test_a_shallow_slope_beside_a_bounce_is_met(C, dr_jit, dr_ad, trace, row, route):
    """A slope is not the floor: it meets the floor's plane at an angle far
    beyond its corners' rounding, so the segment leaving the floor reflects
    off it though its plane passes within the rounding of the floor's
    point."""
    verts, faces, o, d, want, clear = slope(row)
    assert_float64_faces(C, dr_jit, dr_ad, trace, verts, faces, o, d, want, clear, 3, route)


# ---------------------------------------------------------------- a small tile beside a wide ground

GROUND_GAP = 3e-3   # the ground's plane over the tile's


def step32(x):
    """One float32 step of the largest coordinate of x."""
    return float(np.spacing(np.float32(np.abs(x).max())))


@functools.lru_cache(maxsize=None)
def tile_beside_ground():
    """A 1.06 x 0.94 m tile of two float32-exact triangles at the origin
    (triangles 0, 1) on the tilted lattice and, beside it, one ground
    triangle (2) reaching 100 km out, 3 mm over the tile's plane; rays
    bouncing off the tile 2 to 5 mm before its side, on over the ground at
    0.05 to 0.15 rad. They cross the ground's plane 1.5 to 10 cm on, over
    the ground: 3 mm over the tile's plane is thousands of the tile's
    float32 steps but within the ground's own (7.8 mm). Also the float64
    chains over the same float32 triangles, with and without passing over
    a hit as the surface left (the rule: a triangle whose plane agrees with
    the left one's, hit no farther over the left plane than one float32
    step of the larger corner coordinate of the two)."""
    u, w, n = TILTED / np.linalg.norm(TILTED, axis=1, keepdims=True)
    unit = 2.0 ** -6
    lat = lambda i, j: (i * TILTED[0] + j * TILTED[1]) * unit  # noqa: E731
    tile = [lat(-2, -2), lat(2, -2), lat(2, 2), lat(-2, 2)]
    far = round(1e5 / (unit * np.linalg.norm(TILTED[0])))
    ground = [lat(2, -20) + GROUND_GAP * n, lat(2 + far, 0) + GROUND_GAP * n, lat(2, 20) + GROUND_GAP * n]
    verts = f32(tile + ground)
    assert (verts[:4] == np.array(tile)).all()
    faces = np.array([(0, 1, 2), (0, 2, 3), (4, 5, 6)], np.int32)
    tris = verts[faces]
    edge = 2 * unit * np.linalg.norm(TILTED[0])     # the tile's side towards the ground, along u
    rng = np.random.default_rng(24)
    o, d = [], []
    for _ in range(24):
        e, az = rng.uniform(0.05, 0.15), np.radians(rng.uniform(-20.0, 20.0))
        P = (edge - rng.uniform(2e-3, 5e-3)) * u + rng.uniform(-0.3, 0.3) * w
        di = np.cos(e) * (np.cos(az) * u + np.sin(az) * w) - np.sin(e) * n
        o.append(P - 0.5 * di)
        d.append(di)
    o, d = f32(o), f32(d)
    nrm = np.cross(tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0])
    nrm /= np.linalg.norm(nrm, axis=1, keepdims=True)
    want = []
    for i in range(len(o)):
        pts, ids, _ = trace64(tris, o[i], d[i], 2)
        assert ids == [ids[0], 2] and ids[0] < 2, ids    # float64 alone meets the ground
        # The ground hit as the rule sees it: a plane parallel to the tile's
        # (its far corner's rounding tilts it by 1e-7 at most), the hit
        # within the ground's step over the tile's plane.
        over = (pts[1] - tris[ids[0]][0]) @ nrm[ids[0]]
        assert np.linalg.norm(np.cross(nrm[2], nrm[ids[0]])) < 1e-6
        assert step32(tris[ids[0]]) < over <= max(step32(tris[ids[0]]), step32(tris[2])), over
        after = trace64(tris[2:], pts[1], d[i] - 2 * (d[i] @ nrm[ids[0]]) * nrm[ids[0]], 1)[1]
        assert not after
        want.append(ids[0])
    return verts, faces, o, d, np.array(want)


@pytest.mark.parametrize("route", ROUTES + ["epc", "epc-field"])
def test_segment_leaving_a_small_tile_passes_over_a_wide_ground_within_its_step(C, dr_jit, dr_ad, trace, route):
    """Every route reflects once, off the float64 tile triangle, and finds
    no second bounce: the ground 3 mm over the tile's plane lies within the
    ground triangle's float32 step of it, which judges the pair however
    small the tile's own step. (The EPC path search names no triangles for
    a path its segment tests refuse; its bounce count is still its own.)"""
    from test_reflection_wall_beside_bounce import chains
    verts, faces, o, d, want = tile_beside_ground()
    s = build(C, dr_jit, [(verts, faces)], trace)
    ref = [trace64(verts[faces][:2], o[i], d[i], 2) for i in range(len(o))]
    count, ids = chains(C, dr_jit, dr_ad, s, o, d, 2, route, verts[faces], ref)
    unknown = (ids[:, 0] < 0) & route.startswith("epc")
    bad = np.flatnonzero((count != 1) | ((ids[:, 0] != want) & ~unknown))
    assert not len(bad), f"{len(bad)} of {len(o)} rays: counts {count[bad].tolist()}, ids {ids[bad].tolist()}"
