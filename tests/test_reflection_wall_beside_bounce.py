"""A wall beside a bounce is a wall, however small its triangles and however
far from the origin: the segment that leaves a floor bounce passes over the
floor only where float32 cannot tell a hit from it.

A floor and a wall rising from it at 90 degrees, or a slope rising at 5
degrees, both tiled in squares of 0.25 to 40 m (corners rounded to float32,
so that 1,000 km out the small tiles lean off one another by tenths of a
radian), 10 km, 100 km and 1,000 km out; rays reflecting off the floor
0.05 to 2 m before the wall or the slope's foot, up towards it. Wherever the
float64 brute force over the same float32 triangles puts the second hit
farther than two float32 steps of its coordinates from the plane of the
first, every route finds the floor then the wall (or the slope): the native,
lazy and differentiable trace, the accumulation, the EPC path search and its
field, on both backends.

A closed 10 x 7 x 4 m box, its faces tiled in 0.25 to 3 m, 100 km and
1,000 km out, random rays inside: no route lets a ray leave after a bounce
while that bounce and the hit float64 finds after it lie farther than two
float32 steps from the other faces (and the hit from the plane the bounce
leaves). The segment after each route's own last bounce is followed in
float64 from that bounce, on its own triangle's plane, so that a chain that
took a neighbouring tile of a leaning face is judged as it is."""
import functools

import numpy as np
import pytest

from helpers import vec3
from test_large_coordinates import build, f32
from test_reflection_between_plates import TILTED, accumulated_chains, trace64

FRAME = TILTED / np.linalg.norm(TILTED, axis=1, keepdims=True)  # u (towards the wall), w (along it), n (up)
# Where the scenes lie from the origin: mostly along one axis. Half a
# 0.25 m square stands 0.18 m over its diagonal, which 1,000 km out is a
# sliver where a coordinate reaches 760 km (2^-22 of it): the smallest tiles
# lie along the diagonal instead, where no coordinate passes 600 km.
AWAY = {False: np.array([0.95, -0.25, 0.18]) / np.linalg.norm([0.95, -0.25, 0.18]),
        True: np.array([0.6, -0.57, 0.56]) / np.linalg.norm([0.6, -0.57, 0.56])}
DISTANCES = {"10km": 1e4, "100km": 1e5, "1000km": 1e6}
# id: a tile's length up the slope (and across the floor towards it), and
# its width along the crease.
TILES = {"0.25": (0.25, 0.25), "1x0.7": (1.0, 0.7), "3.3x2.3": (3.3, 2.3), "40x28": (40.0, 28.0)}
# id: how the second surface rises from the floor's far side (degrees), its
# length up from the crease and half its width; the bounces' distances
# before the crease, the rays' elevations over the floor (degrees) and their
# largest azimuth off the crease's normal.
SCENES = {
    "wall": (90.0, 3.0, 2.0, (0.05, 0.2, 0.5, 2.0), (5.0, 20.0, 45.0), 20.0),
    "slope": (5.0, 20.0, 5.0, (0.2, 0.5, 2.0), (2.0, 3.5, 4.3), 10.0),
}
PER_CASE = 6
# How far (in float32 steps) the first float64 hit lies from its triangle's
# sides at least, so that the float32 chain reflects off that triangle too.
SIDE_STEPS = 0.5
ROUTES = ["native", "lazy", "lazy-differentiable", "differentiable", "accumulation", "epc", "epc-field"]


def step(x):
    """One float32 step of the largest coordinate of x."""
    return float(np.spacing(np.float32(np.abs(x).max())))


def grid(origin, a, b, na, nb):
    """Corners origin + i a + j b, i in 0..na, j in 0..nb, rounded to
    float32, and the two triangles of each tile (as indices into them)."""
    i, j = np.meshgrid(np.arange(na + 1), np.arange(nb + 1), indexing="ij")
    verts = f32(origin + i.reshape(-1, 1) * a + j.reshape(-1, 1) * b)
    q = (np.arange(na)[:, None] * (nb + 1) + np.arange(nb)[None, :]).reshape(-1)
    faces = np.concatenate([np.stack([q, q + nb + 1, q + nb + 2], -1), np.stack([q, q + nb + 2, q + 1], -1)])
    return verts, faces


@functools.lru_cache(maxsize=None)
def floor_and_rise(scene, dist, tile):
    """The floor (triangles 0 .. floor_count - 1) and the surface rising
    from its far side, rays reflecting off the floor, the float64 chains
    over them, and which rays the table holds to: the first hit farther than
    four float32 steps from its triangle's sides (so that a float32 chain
    reflects off that triangle too) and the second hit farther than two
    float32 steps from the first hit's plane."""
    angle, reach, half, xs, elevations, az_max = SCENES[scene]
    u, w, n = FRAME
    length, width = TILES[tile]
    centre = DISTANCES[dist] * AWAY[length < 1.0]
    rise = np.cos(np.radians(angle)) * u + np.sin(np.radians(angle)) * n
    nu, nw, nr = int(np.ceil(4.0 / length)), int(np.ceil(half / width)), int(np.ceil(reach / length))
    fv, ff = grid(centre - nu * length * u - nw * width * w, length * u, width * w, nu, 2 * nw)
    rv, rf = grid(centre - nw * width * w, length * rise, width * w, nr, 2 * nw)
    verts = np.concatenate([fv, rv])
    faces = np.concatenate([ff, rf + len(fv)]).astype(np.int32)
    tris = verts[faces]
    solid = tris[~without_area(tris)]
    rng = np.random.default_rng(int(DISTANCES[dist]) % 991 + int(length * 4) + len(scene))
    o, d = [], []
    for x in xs:
        for e in np.radians(elevations):
            for _ in range(PER_CASE):
                az = np.radians(rng.uniform(-az_max, az_max))
                # Off the tiles' sides, which lie on whole multiples of their length.
                P = centre - x * rng.uniform(0.85, 1.15) * u + rng.uniform(-1.0, 1.0) * w
                inward = np.cos(e) * (np.cos(az) * u + np.sin(az) * w) - np.sin(e) * n
                o.append(P - 3.0 * inward)
                d.append(inward)
    o, d = f32(o), f32(d)
    ref = [trace64(solid, o[i], d[i], 2) for i in range(len(o))]
    ids_of = np.flatnonzero(~without_area(tris))
    ref = [(pts, [int(ids_of[k]) for k in ids], trailing) for pts, ids, trailing in ref]
    held = np.zeros(len(o), bool)
    for i, (pts, ids, _) in enumerate(ref):
        if len(ids) < 2:
            continue
        t0, nrm, m = tris[ids[0]], unit_normal(tris[ids[0]]), unit_normal(tris[ids[1]])
        out = mirrored(d[i], [nrm])
        # How far the second hit moves over the left plane as the segment's
        # start moves off it: 1 where the surface rises at right angles,
        # more where the segment meets it at a slant.
        slant = abs(1.0 - (m @ nrm) * (nrm @ out) / (m @ out))
        U = step(pts[1])
        held[i] = side_distance(t0, pts[0]) > SIDE_STEPS * step(pts[0]) and \
            abs((pts[1] - t0[0]) @ nrm) > (1.0 + slant) * U
        # The same surface from a start a float32 step over the left plane
        # and from one a step under it (where that segment crosses it): the
        # hit lies clear of holes (slivers) and of the surface's rim.
        under = pts[0] - U * nrm + U / (nrm @ out) * out
        for start in (pts[0] + U * nrm, under):
            again = trace64(solid, start, out, 1)[1]
            held[i] &= len(again) == 1 and (ids_of[again[0]] < len(ff)) == (ids[1] < len(ff))
        # The second hit lies well inside the scene's outer sides.
        assert not held[i] or abs((pts[1] - centre) @ w) < nw * width - 0.2, (scene, dist, tile, i)
    return verts, faces, len(ff), o, d, ref, held


def without_area(tris):
    """Triangles no taller over their longest side than 2^-22 of their
    largest corner coordinate: slivers to float32, which no route meets."""
    n = np.linalg.norm(np.cross(tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]), axis=1)
    longest = np.max([np.linalg.norm(tris[:, (k + 1) % 3] - tris[:, k], axis=1) for k in range(3)], axis=0)
    return n <= 2.0 ** -22 * np.abs(tris).reshape(len(tris), -1).max(1) * longest


def side_distance(tri, p):
    """Distance of p (on the triangle's plane) from the nearest of its sides."""
    out = np.inf
    for a, b in ((0, 1), (1, 2), (2, 0)):
        e = tri[b] - tri[a]
        s = np.clip((p - tri[a]) @ e / (e @ e), 0.0, 1.0)
        out = min(out, np.linalg.norm(p - tri[a] - s * e))
    return out


def unit_normal(tri):
    nrm = np.cross(tri[1] - tri[0], tri[2] - tri[0])
    return nrm / np.linalg.norm(nrm)


def mirrored(d, normals):
    """Direction d mirrored off each of `normals` in turn, in float64."""
    d = np.asarray(d, np.float64) / np.linalg.norm(d)
    for nrm in normals:
        d = d - 2 * (d @ nrm) * nrm
    return d


def epc_chains(C, L, s, o, d, B, tris, ref, field):
    """Per ray: the bounces the EPC path search (or its field) follows the
    ray over, towards a receiver 0.5 m along the float64 segment after the
    last one, and the triangles of the path where it holds to the receiver
    (-1 where a segment test refuses it)."""
    n = len(o)
    rx = [pts[-1] + 0.5 * mirrored(d[i], [unit_normal(tris[k]) for k in ids]) if len(ids) == B else o[i]
          for i, (pts, ids, _) in enumerate(ref)]
    ray = C.Ray(vec3(L, o), vec3(L, d))
    if field:
        opt = C.ReflEpcFieldOptions()
        opt.expected_prim_ids = L.Int(np.full(n * B, -1, np.int32))
        opt.slot_plane_point = vec3(L, [p if len(ids) == B else o[i] for i, (pts, ids, _) in enumerate(ref)
                                        for p in (pts if len(ids) == B else [o[i]] * B)])
        opt.slot_plane_normal = vec3(L, [unit_normal(tris[k]) if len(ids) == B else (0.0, 0.0, 1.0)
                                         for pts, ids, _ in ref for k in (ids if len(ids) == B else [0] * B)])
        for name, v in (("slot_eta_r", 1.0), ("slot_mu_r", 1.0), ("slot_sigma", 1e12), ("slot_gain", 1.0)):
            setattr(opt, name, L.Float(np.full(n * B, v, np.float32)))
        opt.return_geom = True
        res = s.trace_refl_epc_field(ray, vec3(L, f32(rx)), B, opt)
        ids = np.array(res.resolved_prim_ids).reshape(n, B)
    else:
        res = s.trace_refl_epc(ray, vec3(L, f32(rx)), B)
        ids = np.array(res.prim_ids).reshape(n, B)
    return np.array(res.bounce_count), ids


def chains(C, L, dr_ad, s, o, d, B, route, tris, ref):
    """Per ray: the bounce count and the global ids of the triangles hit."""
    n = len(o)
    if route == "accumulation":
        return accumulated_chains(C, L, s, o, d, B, len(tris))[:2]
    if route in ("epc", "epc-field"):
        return epc_chains(C, L, s, o, d, B, tris, ref, route == "epc-field")
    ad = route in ("differentiable", "lazy-differentiable")
    lazy = route in ("lazy", "lazy-differentiable")
    M = dr_ad if ad else L
    r = s.trace_reflections((C.RayAD if ad else C.Ray)(vec3(M, o), vec3(M, d)), B, symbolic=lazy)
    rows = r.bounces if lazy else [r]
    ids = np.stack([np.array(b.global_prim_ids) for b in rows], -1).reshape(n, B)
    return np.array(r.bounce_count), ids


# A 5 degree slope in 0.25 m tiles 1,000 km out is no slope: its tiles lean
# off one another by up to 9 degrees, and a third of them are slivers.
ROWS = [(scene, dist, tile) for scene in SCENES for dist in DISTANCES for tile in TILES
        if (scene, dist, tile) != ("slope", "1000km", "0.25")]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("scene, dist, tile", ROWS)
def test_a_surface_rising_beside_a_bounce_is_met(C, dr_jit, dr_ad, trace, scene, dist, tile, route):
    """Every ray the table holds to reflects off the float64 floor triangle,
    then off the surface (floor, wall or slope) float64 finds next. (A path
    the EPC segment tests refuse names no triangles; its bounce count is
    still the path search's.)"""
    verts, faces, floor_count, o, d, ref, held = floor_and_rise(scene, dist, tile)
    # The table has its cases, far out too.
    assert held.sum() >= 2, held.sum()
    s = build(C, dr_jit, [(verts, faces)], trace)
    count, ids = chains(C, dr_jit, dr_ad, s, o, d, 2, route, verts[faces], ref)
    kind = lambda g: np.where(g < 0, -1, np.where(g < floor_count, 0, 1))
    want = np.array([r[1] if len(r[1]) == 2 else [-1, -1] for r in ref])
    unknown = (ids < 0) & (count[:, None] >= 2) & route.startswith("epc")
    first_kept = (count >= 1) & ((ids[:, 0] == want[:, 0]) | unknown[:, 0])
    second_kept = (count >= 2) & ((kind(ids[:, 1]) == kind(want[:, 1])) | unknown[:, 1])
    bad = np.flatnonzero(held & ~(first_kept & second_kept))
    assert not len(bad), \
        f"{len(bad)} of {int(held.sum())} rays lose the float64 chain: " \
        f"counts {count[bad].tolist()}, got {kind(ids[bad]).tolist()}, want {kind(want[bad]).tolist()}"
