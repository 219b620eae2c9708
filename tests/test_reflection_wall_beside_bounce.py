"""A wall beside a bounce is a wall, however small its triangles and however
far from the origin: the segment that leaves a floor bounce passes over the
floor only where float32 cannot tell a hit from it.

A floor and a wall rising from it at 90 degrees, or a slope rising at 5
degrees, tiled in 0.25 to 40 m (corners rounded to float32, so that 1,000 km
out the small tiles lean off one another by tenths of a radian, and slivers
among them are no triangles), 10 km, 100 km and 1,000 km out; rays
reflecting off the floor 0.05 to 2 m before the wall or the slope's foot, up
towards it. Wherever the float64 brute force over the same float32 triangles
puts the second hit farther from the plane of the first than two float32
steps of its coordinates (or, where the segment meets the surface at a
slant, one step and what a step of its start moves the hit by), every route
finds the floor, then the surface float64 finds: the native, lazy and
differentiable trace, the accumulation, the EPC path search and its field,
on both backends.

A closed 10 x 7 x 4 m box, its faces tiled in 0.25 to 3 m on one lattice of
float32 corners, 100 km and 1,000 km out, random rays inside: a route stops a
walk only where float32 cannot tell. The segment after the route's own last
bounce (from its float32 point, along the direction mirrored off its
normals, in float64) meets no triangle farther than two float32 steps from
the plane that bounce leaves while that bounce lies farther than two steps
from the other faces, unless that hit too lies that near another face or
within half a step of its triangle's sides.

A floor of 0.25 m tiles 1,000 km out wound to face away from the segments
that leave it, and a wall: along each segment as the native trace starts it,
a wall hit farther than two float32 steps over the floor triangle's plane is
met by every route, whether the segment starts over or under that plane.

A wall near the origin or 10 km out standing on a ground of two triangles
100 km to 1,000 km wide, rays bouncing off the wall so low that the ground
hit lies within the ground triangles' own float32 step of the wall's plane:
every route meets the ground, which float32 tells from the wall by its
slant however coarse its corners."""
import functools

import drjit as dr
import numpy as np
import pytest

from helpers import np3, vec3
from test_large_coordinates import build, f32
from test_reflection_between_plates import TILTED, accumulated_chains, trace64, wedge_events

FRAME = TILTED / np.linalg.norm(TILTED, axis=1, keepdims=True)  # u (towards the wall), w (along it), n (up)
# Where the scenes lie from the origin: mostly along one axis. Half a
# 0.25 m square stands 0.18 m over its diagonal, which 1,000 km out is a
# sliver where a coordinate reaches 760 km (2^-22 of it): the smallest tiles
# lie along the diagonal there instead, where no coordinate passes 600 km.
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
    centre = DISTANCES[dist] * AWAY[length < 1.0 and DISTANCES[dist] > 5e5]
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


def sliver_distance(slivers, p):
    """Distance of p from the nearest side of any of the slivers."""
    out = np.inf
    for a, b in ((0, 1), (1, 2), (2, 0)):
        e = slivers[:, b] - slivers[:, a]
        s = np.clip(np.einsum("ij,ij->i", p - slivers[:, a], e) / np.einsum("ij,ij->i", e, e), 0.0, 1.0)
        out = min(out, np.linalg.norm(p - slivers[:, a] - s[:, None] * e, axis=1).min(initial=np.inf))
    return out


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
    # Read one at a time, each bounce of the lazy trace would be a kernel of
    # its own, compiled anew: one evaluation serves them all.
    dr.eval(r.bounce_count, [b.global_prim_ids for b in rows])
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


# ---------------------------------------------------------------- a closed box

BOX = (10.0, 7.0, 4.0)
BOX_DISTANCES = {"100km": 1e5, "1000km": 1e6}
BOX_TILES = (0.25, 1.0, 3.0)
BOX_RAYS, BOX_BOUNCES = 160, 4
BOX_ROUTES = ["native", "lazy", "differentiable", "accumulation"]


@functools.lru_cache(maxsize=None)
def box(dist, tile):
    """The box along FRAME, each face tiled in squares of at most `tile` on
    one lattice of float32 corners (so that faces meeting at an edge share
    its corners), the face of every triangle, and rays from inside in random
    directions."""
    centre = BOX_DISTANCES[dist] * AWAY[tile < 1.0 and BOX_DISTANCES[dist] > 5e5]
    steps = [int(np.ceil(side / tile)) for side in BOX]
    cells = [side / k for side, k in zip(BOX, steps)]
    index, verts, faces, face_of = {}, [], [], []

    def corner(ijk):
        if ijk not in index:
            index[ijk] = len(verts)
            verts.append(centre + sum((k - s / 2) * c * e for k, s, c, e in zip(ijk, steps, cells, FRAME)))
        return index[ijk]

    for axis in range(3):
        a, b = [x for x in range(3) if x != axis]
        for side in (0, 1):
            for i in range(steps[a]):
                for j in range(steps[b]):
                    q = []
                    for di, dj in ((0, 0), (1, 0), (1, 1), (0, 1)):
                        ijk = [0, 0, 0]
                        ijk[axis], ijk[a], ijk[b] = side * steps[axis], i + di, j + dj
                        q.append(corner(tuple(ijk)))
                    faces += [(q[0], q[1], q[2]), (q[0], q[2], q[3])]
                    face_of += [2 * axis + side] * 2
    verts, faces = f32(verts), np.array(faces, np.int32)
    rng = np.random.default_rng(int(BOX_DISTANCES[dist]) % 977 + int(tile * 4))
    o = f32(centre + (rng.uniform(-0.3, 0.3, (BOX_RAYS, 3)) * BOX) @ FRAME)
    d = rng.normal(size=(BOX_RAYS, 3))
    d = f32(d / np.linalg.norm(d, axis=1, keepdims=True))
    return verts, faces, np.array(face_of), o, d


def box_walks(C, L, dr_ad, s, o, d, B, route, ntris):
    """Per ray, as the route walks it: the bounce count, and each bounce's
    point, normal and triangle; and (native trace) whether the segment after
    the last bounce meets a triangle (None where the route does not say)."""
    n = len(o)
    if route == "accumulation":
        we, k = wedge_events(C, L, s, o, d, B, ntris)
        count, pts, nrm, ids = np.zeros(n, int), np.zeros((n, B, 3)), np.zeros((n, B, 3)), np.full((n, B), -1)
        ray, depth = np.array(we.ray_index)[:k], np.array(we.bounce_depth)[:k]
        P, N, g_ = np3(we.hit_points)[:k], np3(we.normals)[:k], np.array(we.prim_id)[:k]
        for j in range(k):
            count[ray[j]] = max(count[ray[j]], depth[j] + 1)
            pts[ray[j], depth[j]], nrm[ray[j], depth[j]], ids[ray[j], depth[j]] = P[j], N[j], g_[j]
        return count, pts, nrm, ids, None
    ad = route == "differentiable"
    M = dr_ad if ad else L
    r = s.trace_reflections((C.RayAD if ad else C.Ray)(vec3(M, o), vec3(M, d)), B, symbolic=route == "lazy")
    rows = r.bounces if route == "lazy" else [r]
    # Read one at a time, each array of each bounce of the lazy trace would
    # be a kernel of its own, compiled anew: one evaluation serves them all.
    dr.eval(r.bounce_count, [(b.hit_points, b.geo_normals, b.global_prim_ids) for b in rows])
    pts = np.concatenate([np3(b.hit_points).reshape(n, -1, 3) for b in rows], 1)
    nrm = np.concatenate([np3(b.geo_normals).reshape(n, -1, 3) for b in rows], 1)
    ids = np.concatenate([np.array(b.global_prim_ids).reshape(n, -1) for b in rows], 1)
    trailing = None if route == "lazy" else np.array(r.trailing_prim) >= 0
    return np.array(r.bounce_count), pts, nrm, ids, trailing


def face_gap(p, face, planes):
    """Distance of p from the faces other than `face`: from their planes,
    less how far their float32 corners lie off them."""
    return min(abs((p - c) @ m) - off for f, (c, m, off) in enumerate(planes) if f != face)


def line_hits(tris, o, d):
    """float64: every triangle the line o + t d (t > 0) meets, nearest
    first: the distances, the triangles and the points."""
    p0, e1, e2 = tris[:, 0], tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]
    h = np.cross(d, e2)
    det = np.einsum("ij,ij->i", e1, h)
    with np.errstate(divide="ignore", invalid="ignore"):
        sv = o - p0
        a = np.einsum("ij,ij->i", sv, h) / det
        q = np.cross(sv, e1)
        b = (q @ d) / det
        t = np.einsum("ij,ij->i", e2, q) / det
    k = np.flatnonzero((det != 0) & (a >= 0) & (b >= 0) & (a + b <= 1) & (t > 0))
    k = k[np.argsort(t[k])]
    return t[k], k, o + t[k, None] * d


@pytest.mark.parametrize("route", BOX_ROUTES)
@pytest.mark.parametrize("tile", BOX_TILES)
@pytest.mark.parametrize("dist", list(BOX_DISTANCES))
def test_nothing_leaves_a_tiled_box(C, dr_jit, dr_ad, trace, dist, tile, route):
    """A walk stops inside the closed box only where float32 cannot tell:
    along the segment after its last bounce (from the route's own float32
    point, along the direction mirrored off the route's normals, in
    float64), the first triangle farther than two float32 steps from the
    plane that bounce leaves lies within two steps of another face, or
    within half a step of its own sides; or there is none (a hole of
    slivers lets the segment out)."""
    verts, faces, face_of, o, d = box(dist, tile)
    tris = verts[faces]
    solid = np.flatnonzero(~without_area(tris))
    planes = []
    for f in range(6):
        corners = verts[np.unique(faces[face_of == f])]
        c, m = corners.mean(0), FRAME[f // 2]
        planes.append((c, m, np.abs((corners - c) @ m).max()))
    s = build(C, dr_jit, [(verts, faces)], trace)
    B = BOX_BOUNCES
    count, pts, nrm, ids, trailing = box_walks(C, dr_jit, dr_ad, s, o, d, B, route, len(faces))
    left = []
    for i in range(len(o)):
        c = count[i]
        if c == 0 or (c == B and (trailing is None or trailing[i])):
            continue
        g, P = ids[i, c - 1], pts[i, c - 1]
        if face_gap(P, face_of[g], planes) <= 2 * step(P):
            continue
        n0 = unit_normal(tris[g])
        for t, k, Q in zip(*line_hits(tris[solid], P, mirrored(d[i], nrm[i, :c]))):
            h, U = solid[k], step(Q)
            if abs((Q - tris[g][0]) @ n0) > 2 * U:
                if face_gap(Q, face_of[h], planes) > 2 * U and side_distance(tris[h], Q) > U / 2:
                    left.append((i, int(c)))
                break
    assert not left, f"{len(left)} of {len(o)} rays leave the box clear of the other faces: {left}"


# ---------------------------------------------------------------- a start over the plane it leaves

@functools.lru_cache(maxsize=None)
def floor_facing_away():
    """A floor of 0.25 m tiles 1,000 km out, wound to face down, and a wall
    rising from it at right angles; rays bouncing 45 degrees up at the wall
    from 1 to 1.8 float32 steps before it, so that their wall hits lie about
    two steps up, over or under that as their start rounds."""
    u, w, n = FRAME
    centre = 1e6 * AWAY[True]
    fv, ff = grid(centre - 8 * 0.25 * u - 8 * 0.25 * w, 0.25 * u, 0.25 * w, 8, 16)
    rv, rf = grid(centre - 8 * 0.25 * w, 0.25 * n, 0.25 * w, 8, 16)
    verts = np.concatenate([fv, rv])
    faces = np.concatenate([ff[:, ::-1], rf + len(fv)]).astype(np.int32)
    U = step(centre)
    rng = np.random.default_rng(11)
    o, d = [], []
    for _ in range(1600):
        P = centre - rng.uniform(1.0, 1.8) * U * u + rng.uniform(-1.5, 1.5) * w
        az = np.radians(rng.uniform(-10.0, 10.0))
        inward = np.sqrt(0.5) * (np.cos(az) * u + np.sin(az) * w - n)
        o.append(P - 1.0 * inward)
        d.append(inward)
    return verts, faces, len(ff), f32(o), f32(d)


@pytest.mark.parametrize("route", ["native", "lazy", "differentiable", "accumulation"])
def test_a_wall_over_a_floor_facing_away(C, dr_jit, dr_ad, trace, route):
    """The floor's triangles face away from the segments that leave them:
    along each segment as the native trace starts it (from its float32
    point, in float64), a wall hit farther than two float32 steps over the
    plane of the floor triangle left is met by every route, whichever side
    of that plane the segment starts on."""
    verts, faces, floor_count, o, d = floor_facing_away()
    tris = verts[faces]
    solid = np.flatnonzero(~without_area(tris))
    s = build(C, dr_jit, [(verts, faces)], trace)
    r = s.trace_reflections(C.Ray(vec3(dr_jit, o), vec3(dr_jit, d)), 1, symbolic=False)
    first = np.array(r.global_prim_ids)
    TO, TD = np3(r.trailing_origin), np3(r.trailing_dir)
    slivers = tris[without_area(tris)]
    held = np.zeros(len(o), bool)
    for i in np.flatnonzero((first >= 0) & (first < floor_count)):
        n0 = unit_normal(tris[first[i]])
        for t, k, Q in zip(*line_hits(tris[solid], TO[i], TD[i])):
            if abs((Q - tris[first[i]][0]) @ n0) > 2 * step(Q):
                # On the wall, clear of the holes slivers leave in it.
                held[i] = solid[k] >= floor_count and sliver_distance(slivers, Q) > step(Q) / 2
                break
    assert held.sum() >= 100, held.sum()
    count, ids = chains(C, dr_jit, dr_ad, s, o, d, 2, route, tris, None)
    bad = np.flatnonzero(held & ~((count >= 2) & (ids[:, 0] == first) & (ids[:, 1] >= floor_count)))
    assert not len(bad), f"{len(bad)} of {int(held.sum())} rays miss the wall: counts {count[bad].tolist()}"


# ---------------------------------------------------------------- a wall on a wide ground

# id: the ground's half side (two float32-exact triangles, so that its own
# float32 step is that of its far corners) and where the wall stands on it.
GROUNDS = {"500km-origin": (5e5, 10.0), "50km-origin": (5e4, 10.0), "500km-10km": (5e5, 1e4 + 0.5)}


@functools.lru_cache(maxsize=None)
def wall_on_ground(row):
    """The ground (triangles 0, 1) and a 10 x 4 m wall (2, 3) standing on it;
    rays reflecting off the wall 20 to 60 degrees down so low that their
    ground hits lie 0.2 to 0.8 of the ground triangles' float32 step from
    the wall's plane; and the float64 chains."""
    half, at = GROUNDS[row]
    ground = [[-half, -half, 0.0], [half, -half, 0.0], [half, half, 0.0], [-half, half, 0.0]]
    wall = [[at, -5.0, 0.0], [at, 5.0, 0.0], [at, 5.0, 4.0], [at, -5.0, 4.0]]
    verts, faces = f32(ground + wall), np.array([[0, 1, 2], [0, 2, 3], [4, 5, 6], [4, 6, 7]], np.int32)
    rng = np.random.default_rng(4)
    k = 64
    e, az = np.radians(rng.uniform(20.0, 60.0, k)), np.radians(rng.uniform(-30.0, 30.0, k))
    off = rng.uniform(0.2, 0.8, k) * step(half)
    P = np.stack([np.full(k, at), rng.uniform(-3.0, 3.0, k), off * np.tan(e)], -1)
    d = np.stack([np.cos(e) * np.cos(az), np.cos(e) * np.sin(az), -np.sin(e)], -1)
    o, d = f32(P - 2.0 * d), f32(d)
    ref = [trace64(verts[faces], o[i], d[i], 2) for i in range(k)]
    return verts, faces, o, d, ref


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("row", list(GROUNDS))
def test_a_wall_on_a_wide_ground_meets_the_ground(C, dr_jit, dr_ad, trace, row, route):
    """A ground hit within the ground triangle's own float32 step of the
    wall's plane, but tens to thousands of the wall's steps from it, is a
    hit: the ground does not lie in the wall's plane, whatever its size."""
    verts, faces, o, d, ref = wall_on_ground(row)
    assert all(len(ids) == 2 and ids[0] >= 2 and ids[1] < 2 for _, ids, _ in ref)
    s = build(C, dr_jit, [(verts, faces)], trace)
    count, ids = chains(C, dr_jit, dr_ad, s, o, d, 2, route, verts[faces], ref)
    unknown = (ids < 0) & route.startswith("epc")
    bad = np.flatnonzero(~((count >= 2) & ((ids[:, 0] >= 2) | unknown[:, 0]) & ((ids[:, 1] >= 0) & (ids[:, 1] < 2) | unknown[:, 1])))
    assert not len(bad), f"{len(bad)} of {len(o)} rays miss the ground: counts {count[bad].tolist()}"
