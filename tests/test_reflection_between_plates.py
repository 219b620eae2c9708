"""Reflections between two parallel plates tiled in triangles, the rays at
grazing angles of 1e-5 to 1e-2 from them, near the origin, 10 km and
1,000 km out: every bounce names the triangle a float64 brute force over the
same float32 triangles finds, and the chain has its bounces, on every route
that follows a reflected segment (native, lazy and differentiable trace, the
one-bounce chain of a recorded loop, accumulation, EPC path search) and both
trace backends.

Every float64 hit lies a margin past the start of its tile, and the plate
that would take the next hit ends that margin before it. The margin is well
beyond the float32 chain's drift from the float64 one (a reflection point
rounds across the plate by a unit in the last place of its coordinates,
which moves the next hit along it by that over the grazing angle), and well
within the distance a search from a start beside the segment (lifted off the
plate by the rounding of the coordinates) slides by.

Also: the segment after one floor bounce 10 km and 100 km out, whose
distance ends the differentiable accumulation's segment; a ground and a wall
lit from a transmitter 10 km and 100 km away, whose long first segment
rounds the ground's reflection point off the ground."""
import functools

import drjit as dr
import numpy as np
import pytest

from helpers import vec3
from test_large_coordinates import build, f32

# id: gap between the plates, centre, grazing angle, first ray start (in
# bounce spacings from the centre), float64 bounces, margin and width of the
# plates (in spacings), plates along the world axes.
ROWS = {
    "1m-origin-1e-3": (1.0, 0.0, 1e-3, 0.0, 6, 1e-3, 0.1, False),
    "1m-origin-1e-2": (1.0, 0.0, 1e-2, 0.0, 6, 1e-4, 0.1, False),
    "1m-10km-1e-3": (1.0, 1e4, 1e-3, -3.0, 6, 3e-3, 0.1, False),
    "1m-10km-1e-2": (1.0, 1e4, 1e-2, -3.0, 6, 3e-3, 0.1, False),
    "1mm-origin-1e-3": (1e-3, 0.0, 1e-3, 0.0, 5, 3e-3, 0.5, False),
    "1mm-origin-1e-4": (1e-3, 0.0, 1e-4, 0.0, 6, 3e-3, 0.1, False),
    "1mm-origin-1e-5": (1e-3, 0.0, 1e-5, 2.0, 6, 3e-2, 0.1, False),
    "1m-1000km-1e-3": (1.0, 1e6, 1e-3, -3.0, 6, 0.1, 0.1, False),
    "1m-1000km-1e-2": (1.0, 1e6, 1e-2, -3.0, 6, 0.1, 0.1, False),
    # Along the world axes, every hit 5 mm past a split (the second 150 m out
    # along x).
    "1m-axes-split": (1.0, 0.0, 1e-2, 0.0, 3, 5e-5, 0.1, True),
}
RAYS = 8
# An orthonormal frame of rational components (lengths 17, 15 and 255), none
# along a world axis: plates spanned by whole multiples of its first two
# vectors have corners that float32 holds exactly, so that every tile of a
# plate lies in one plane and the two plates are parallel.
TILTED = np.array([(12, 9, 8), (-9, 12, 0), (-96, -72, 225)], np.float64)
AXES = np.eye(3)


def trace64(tris, o, d, bounces):
    """float64 brute force: up to `bounces` mirror reflections off the
    triangles (both faces), then the segment that leaves the last one.
    Returns the hit points, the triangles hit and whether that segment meets
    a triangle."""
    p0 = tris[:, 0]
    e1, e2 = tris[:, 1] - p0, tris[:, 2] - p0
    nrm = np.cross(e1, e2)
    nrm /= np.linalg.norm(nrm, axis=1, keepdims=True)

    def nearest(o, d):
        h = np.cross(d, e2)
        det = np.einsum("ij,ij->i", e1, h)
        with np.errstate(divide="ignore", invalid="ignore"):
            s = o - p0
            a = np.einsum("ij,ij->i", s, h) / det
            q = np.cross(s, e1)
            b = (q @ d) / det
            t = np.einsum("ij,ij->i", e2, q) / det
        ok = (det != 0) & (a >= 0) & (b >= 0) & (a + b <= 1) & (t > 1e-9 * (1 + np.abs(o).max()))
        return (t[ok].min(), np.flatnonzero(ok)[np.argmin(t[ok])]) if ok.any() else None

    pts, ids = [], []
    d = d / np.linalg.norm(d)
    for _ in range(bounces):
        h = nearest(o, d)
        if h is None:
            return np.array(pts), ids, False
        t, k = h
        o = o + t * d
        d = d - 2 * (d @ nrm[k]) * nrm[k]
        pts.append(o)
        ids.append(int(k))
    return np.array(pts), ids, nearest(o, d) is not None


@functools.lru_cache(maxsize=None)
def plates(row):
    """The row's plates (float32 corners, faces), rays (origins,
    directions), their float64 chains and bounce count. Each plate is a run
    of tiles, two triangles each, between bounds along it; the floor faces
    the ceiling."""
    gap, dist, theta, start, nb, margin, width, axes = ROWS[row]
    lattice = AXES if axes else TILTED
    u, w, n = lattice / np.linalg.norm(lattice, axis=1, keepdims=True)
    spacing = gap / np.tan(theta)
    margin, width = margin * spacing, max(width * spacing, 1.0)
    centre = dist * np.array([0.8, -0.6, 0.1]) / np.linalg.norm([0.8, -0.6, 0.1])
    u0 = start * spacing
    # The coordinates' unit: a power of two that leaves every corner exact.
    reach = np.abs(centre).max() + abs(u0) + (nb + 2) * spacing + width
    unit = 2.0 ** np.ceil(np.log2(reach * 2.0 ** -22))
    snap = lambda x: np.round(np.asarray(x) / unit) * unit
    step = unit * np.linalg.norm(lattice[0])  # a whole step of the first vector
    floor_at = snap(centre)
    ceiling_at = floor_at + snap(gap * n)
    across = lattice[1] * unit * np.ceil(width / 2 / (unit * np.linalg.norm(lattice[1])))
    # The rays start between the plates, apart along the lattice's second
    # vector only: float64 follows each along the same line across them.
    first = floor_at + snap(u0 * u + 0.5 * (ceiling_at - floor_at))
    shift = np.round(np.linspace(-0.25, 0.25, RAYS) * 2 * np.linalg.norm(across) / (unit * np.linalg.norm(lattice[1])))
    o = first + shift[:, None] * unit * lattice[1]
    d = f32(np.tile(np.cos(theta) * u + np.sin(theta) * n, (RAYS, 1)))

    def mesh(bounds):
        verts, faces = [], []
        for side, at in ((0, floor_at), (1, ceiling_at)):
            steps = np.floor(np.array(bounds[side]) / step)
            for a, c in zip(steps[:-1], steps[1:]):
                k = len(verts)
                verts += [at + a * unit * lattice[0] - across, at + c * unit * lattice[0] - across,
                          at + c * unit * lattice[0] + across, at + a * unit * lattice[0] + across]
                faces += [(k, k + 1, k + 2), (k, k + 2, k + 3)] if side == 0 else \
                    [(k, k + 2, k + 1), (k, k + 3, k + 2)]
        return np.array(verts), np.array(faces, np.int32)

    # Where the rays meet long plates (bounce b the ceiling when b is even),
    # then the tiles' bounds a margin before each hit.
    verts, faces = mesh({0: [u0 - spacing, u0 + (nb + 2) * spacing], 1: [u0 - spacing, u0 + (nb + 2) * spacing]})
    hits = (trace64(verts[faces], o[0], d[0], nb + 1)[0] - floor_at) @ u
    bounds = {0: [u0 - spacing], 1: [u0 - spacing]}
    for b in range(nb + 1):
        bounds[1 - b % 2].append(hits[b] - margin)
    bounds[nb % 2].append(hits[nb] + spacing)  # the other plate goes on
    verts, faces = mesh(bounds)
    assert (f32(verts) == verts).all() and (f32(o) == o).all()
    tris = verts[faces]
    ref = [trace64(tris, o[i], d[i], nb + 2) for i in range(RAYS)]
    # Clear-cut: every ray has nb bounces and then leaves the plates, and
    # every hit lies at least half the margin past the start of its tile.
    starts = np.einsum("kcj,j->kc", tris - floor_at, u).min(1)
    for i, (pts, ids, trailing) in enumerate(ref):
        assert len(ids) == nb and not trailing, (row, i, len(ids))
        past = (pts - floor_at) @ u - starts[ids]
        assert (past > margin / 2).all(), (row, i, past)
    return verts, faces, o, d, ref, nb


def chains(C, L, dr_ad, s, o, d, B, route, faces):
    """Per ray: the bounce count, the global ids of the triangles hit and,
    where the route traces it, the distance of the segment that leaves the
    last bounce."""
    n = len(o)
    if route in ("native", "lazy", "differentiable"):
        M = dr_ad if route == "differentiable" else L
        rays = (C.RayAD if route == "differentiable" else C.Ray)(vec3(M, o), vec3(M, d))
        r = s.trace_reflections(rays, B, symbolic=route == "lazy")
        rows = r.bounces if route == "lazy" else [r]
        # Read one at a time, each bounce of the lazy trace would be a kernel
        # of its own, compiled anew: one evaluation serves them all.
        dr.eval(r.bounce_count, [b.global_prim_ids for b in rows])
        ids = np.stack([np.array(b.global_prim_ids) for b in rows], -1).reshape(n, B)
        trailing = None if route == "lazy" else np.array(r.trailing_t)
        return np.array(r.bounce_count), ids, trailing
    return accumulated_chains(C, L, s, o, d, B, len(faces))


def wedge_events(C, L, s, o, d, B, nfaces):
    """The reflection accumulation's wedge events (and their count) for rays
    (o, d) over perfectly conducting faces, every bounce kept."""
    n = len(o)
    g = C.AccumGrid()
    g.axis, g.position = 0, 1e7
    g.coord0_min, g.coord1_min, g.coord0_max, g.coord1_max = -1.0, -1.0, 1.0, 1.0
    g.resolution0 = g.resolution1 = 1
    opt = C.AccumOptions()
    opt.wavelength, opt.solid_angle_per_ray, opt.cell_area = 0.5, 1e-4, 1.0
    opt.collect_wedges, opt.collect_wedge_prefixes, opt.wedge_capacity = True, True, n * B
    mat = C.Material()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (L.Float([v] * nfaces) for v in (1.0, 1e12, 1.0, 1.0))
    mat.valid = L.Bool([True] * nfaces)
    r = s.accumulate_reflections(C.Ray(vec3(L, o), vec3(L, d)), vec3(L, o), g, mat, B, opt, True,
                                 L.Array3f(0.3, 0.2, 0.9))
    we = r.wedge_events
    k = int(np.array(we.count)[0])
    assert k <= n * B
    return we, k


def accumulated_chains(C, L, s, o, d, B, nfaces):
    """Per ray: the bounce count and the global ids of the triangles hit (-1
    past the count), from the reflection accumulation's wedge events over
    perfectly conducting faces."""
    n = len(o)
    we, k = wedge_events(C, L, s, o, d, B, nfaces)
    ray, depth, prim = (np.array(a)[:k] for a in (we.ray_index, we.bounce_depth, we.prim_id))
    count, ids = np.zeros(n, int), np.full((n, B), -1)
    for j in range(k):
        count[ray[j]] = max(count[ray[j]], depth[j] + 1)
        ids[ray[j], depth[j]] = prim[j]
    return count, ids, None


@pytest.mark.parametrize("route", ["native", "lazy", "differentiable", "accumulation"])
@pytest.mark.parametrize("row", list(ROWS))
def test_bounces_between_tiled_plates_at_grazing_incidence(C, dr_jit, dr_ad, trace, row, route):
    verts, faces, o, d, ref, nb = plates(row)
    s = build(C, dr_jit, [(verts, faces)], trace)
    B = nb + 2
    count, ids, trailing = chains(C, dr_jit, dr_ad, s, o, d, B, route, faces)
    want = np.array([r[1] for r in ref])
    lost, added = np.maximum(nb - count, 0).sum(), np.maximum(count - nb, 0).sum()
    k = np.minimum(count, nb)
    wrong = sum(int((ids[i, :k[i]] != want[i, :k[i]]).sum()) for i in range(RAYS))
    assert (wrong, lost, added) == (0, 0, 0), f"of {nb * RAYS} bounces {wrong} wrong, {lost} lost, {added} added"
    if trailing is not None:
        assert np.isinf(trailing).all(), trailing


@pytest.mark.parametrize("row", list(ROWS))
def test_segment_after_the_first_bounce_in_a_recording(C, dr_jit, row):
    """Inside a recorded loop the native trace follows one bounce and the
    segment that leaves it (the lazy one-bounce chain, on the OptiX backend
    only): between the same plates that segment meets the tile float64
    finds."""
    L = dr_jit
    verts, faces, o, d, ref, nb = plates(row)
    s = build(C, L, [(verts, faces)], "optix")

    def body(i, x, first, trailing):
        r = s.trace_reflections(C.Ray(vec3(L, o) + x, vec3(L, d)), 1, symbolic=False)
        return i + 1, x, r.global_prim_ids, r.trailing_prim

    init = (L.UInt32(0), L.Float(0.0), dr.zeros(L.Int, RAYS), dr.zeros(L.Int, RAYS))
    _, _, first, trailing = dr.while_loop(init, lambda i, *_: i < 1, body, mode="symbolic")
    want = np.array([r[1][:2] for r in ref])
    got = np.stack([np.array(first), np.array(trailing)], -1)
    assert (got == want).all(), (got, want)


@pytest.mark.parametrize("row", [row for row, r in ROWS.items() if r[2] >= 1e-3])
def test_epc_paths_between_tiled_plates_at_grazing_incidence(C, dr_jit, trace, row):
    """The EPC path search follows each ray between the same plates to a
    receiver on the segment that leaves them: every path holds, through the
    float64 triangles. (Below 1e-3 the segments' visibility tests, from
    reflection points the image sources place to the rounding of the
    coordinates over the grazing angle, meet the tile before the hit's.)"""
    verts, faces, o, d, ref, nb = plates(row)
    L = dr_jit
    s = build(C, L, [(verts, faces)], trace)
    tris = verts[faces]
    rx = []
    for pts, ids, _ in ref:
        # The segment leaving the last bounce, 10 m on.
        dl = d[0] / np.linalg.norm(d[0])
        for k in ids:
            nn = np.cross(tris[k][1] - tris[k][0], tris[k][2] - tris[k][0])
            nn /= np.linalg.norm(nn)
            dl = dl - 2 * (dl @ nn) * nn
        rx.append(pts[-1] + 10.0 * dl)
    res = s.trace_refl_epc(C.Ray(vec3(L, o), vec3(L, d)), vec3(L, f32(rx)), nb)
    got = np.array(res.prim_ids).reshape(RAYS, nb)
    want = np.array([r[1] for r in ref])
    valid = np.array(res.valid)
    assert valid.all() and (got == want).all(), (valid, int((got != want).sum()))


# ---------------------------------------------------------------- the segment after one bounce, far out

def floor_and_ceiling(offset):
    """A floor and a ceiling 10 m above it, 2 km squares along the world
    axes moved by `offset`; 16 transmitters 2 m above the floor on a 5 m
    lattice, their rays down at 12 degrees to the floor; where each segment
    after the floor bounce meets the ceiling."""
    off = np.asarray(offset, np.float64)
    quad = lambda z: f32(off + np.array([(-1e3, -1e3, z), (1e3, -1e3, z), (1e3, 1e3, z), (-1e3, 1e3, z)]))
    verts = np.concatenate([quad(0.0), quad(10.0)])
    faces = np.array([(0, 1, 2), (0, 2, 3), (4, 6, 5), (4, 7, 6)], np.int32)
    i, j = np.meshgrid(np.arange(4), np.arange(4), indexing="ij")
    tx = f32(off + np.stack([5.0 * i.ravel(), 5.0 * j.ravel(), np.full(16, 2.0)], -1))
    e = np.radians(12.0)
    d = f32(np.tile((np.cos(e) * 0.6, np.cos(e) * 0.8, -np.sin(e)), (16, 1)))
    return verts, faces, tx, d


def one_bounce64(verts, tx, d):
    """float64: the floor bounce of each ray, the segment that leaves it from
    1e-5 past the bounce, and that segment's distance to the ceiling."""
    floor_z, ceiling_z = verts[0, 2], verts[4, 2]
    u = d / np.linalg.norm(d, axis=1, keepdims=True)
    P = tx + ((floor_z - tx[:, 2]) / u[:, 2])[:, None] * u
    r = u * np.array([1.0, 1.0, -1.0])
    q = P + 1e-5 * r
    return q, r, (ceiling_z - q[:, 2]) / r[:, 2]


@pytest.mark.parametrize("offset, under", [((8e3, -6e3, 0.0), 0.01), ((6e4, 8e4, 0.0), 0.1)], ids=["10km", "100km"])
def test_segment_after_one_bounce_far_out(C, dr_jit, dr_ad, trace, offset, under):
    """The segment that leaves a single floor bounce 10 km and 100 km out:
    traced inside a recorded loop (where the native trace takes the lazy
    one-bounce chain), its distance to the ceiling is the float64 one from
    its own start, and the differentiable accumulation over one bounce, which
    ends that segment there, lights every cell of a receiver plane just under
    the ceiling that the native accumulation lights."""
    L = dr_jit
    verts, faces, tx, d = floor_and_ceiling(offset)
    q, r, want = one_bounce64(verts, tx, d)
    s = build(C, L, [(verts, faces)], trace)
    if trace == "optix":  # the software backend serves no queries in a recording
        def body(i, x, t):
            res = s.trace_reflections(C.Ray(vec3(L, tx) + x, vec3(L, d)), 1, symbolic=False)
            return i + 1, x, res.trailing_t
        _, _, got = dr.while_loop((L.UInt32(0), L.Float(0.0), dr.zeros(L.Float, 16)), lambda i, *_: i < 1, body,
                                  mode="symbolic")
        err = np.abs(np.array(got, np.float64) - want)
        assert (err < 1e-3 * (1 + np.abs(offset).max() / 1e4)).all(), err
    # A 4 x 4 grid under the ceiling, one crossing in the middle of each cell.
    cross = q + ((verts[4, 2] - under - q[:, 2]) / r[:, 2])[:, None] * r
    lo = cross[:, :2].min(0) - 2.5
    g = C.AccumGrid()
    g.axis, g.position = 2, float(verts[4, 2] - under)
    g.coord0_min, g.coord1_min = map(float, lo)
    g.coord0_max, g.coord1_max = map(float, lo + 20.0)
    g.resolution0 = g.resolution1 = 4
    powers = []
    for M in (L, dr_ad):
        ad = M is dr_ad
        opt = C.AccumOptions()
        opt.wavelength, opt.solid_angle_per_ray, opt.cell_area = 0.5, 1e-4, 25.0
        mat = (C.MaterialAD if ad else C.Material)()
        mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (M.Float([v] * 4) for v in (1.0, 1e12, 1.0, 1.0))
        mat.valid = M.Bool([True] * 4)
        rays = (C.RayAD if ad else C.Ray)(vec3(M, tx), vec3(M, d))
        res = s.accumulate_reflections(rays, vec3(M, tx), g, mat, 1, opt, True, M.Array3f(0.3, 0.2, 0.9))
        powers.append(np.array(res.reflection_power, np.float64))
    native, differentiable = powers
    assert (native > 0).sum() == 16 and (differentiable > 0).sum() == 16, (native, differentiable)
    np.testing.assert_allclose(differentiable, native, rtol=1e-3)


# ---------------------------------------------------------------- a ground lit from far away

@pytest.mark.parametrize("distance", [1e4, 1e5], ids=["10km", "100km"])
@pytest.mark.parametrize("route", ["native", "lazy", "accumulation"])
def test_ground_and_wall_lit_from_far_away(C, dr_jit, dr_ad, trace, distance, route):
    """A ground of 25 m tiles near the origin and a wall 60 m out, rays from
    a transmitter 10 km and 100 km away reaching the ground 30 to 60 degrees
    from its normal and going on to the wall: the ground's reflection point
    rounds along its long segment (half a millimetre at 10 km), off the
    ground by far more than the rounding of its own small coordinates. Every
    ray reflects off the ground and the wall and leaves, naming the tiles
    float64 finds."""
    lattice = TILTED
    u, w, n = lattice / np.linalg.norm(lattice, axis=1, keepdims=True)
    unit = 2.0 ** -12
    size = [np.round(25.0 / (unit * np.linalg.norm(v))) * unit * v for v in lattice]
    verts, faces = [], []

    def tile(c, e0, e1):
        k = len(verts)
        verts.extend([c, c + e0, c + e0 + e1, c + e1])
        faces.extend([(k, k + 1, k + 2), (k, k + 2, k + 3)])

    for i in range(-4, 4):
        for j in range(-4, 4):
            tile(i * size[0] + j * size[1], size[0], size[1])      # the ground, facing up
    for j in range(-4, 4):
        for k in range(8):
            tile(3 * size[0] + j * size[1] + k * size[2], size[2], size[1])  # the wall, facing back
    verts, faces = np.array(verts), np.array(faces, np.int32)
    assert (f32(verts) == verts).all()
    rng = np.random.default_rng(int(distance) % 997)
    m = 32
    # Aimed at the middle of ground tiles before the wall, heading for it.
    aim = (rng.integers(0, 2, (m, 1)) + rng.uniform(0.3, 0.7, (m, 1))) * size[0] + \
          (rng.integers(-2, 2, (m, 1)) + rng.uniform(0.3, 0.7, (m, 1))) * size[1]
    inc, az = np.radians(rng.uniform(30.0, 60.0, m)), np.radians(rng.uniform(-30.0, 30.0, m))
    towards = -np.cos(inc)[:, None] * n + np.sin(inc)[:, None] * (np.cos(az)[:, None] * u + np.sin(az)[:, None] * w)
    tx = f32(aim - distance * towards)
    d = f32(towards)
    B = 3
    tris = verts[faces]
    ref = [trace64(tris, tx[i], d[i], B) for i in range(m)]
    assert all(len(r[1]) == 2 and not r[2] for r in ref)
    s = build(C, dr_jit, [(verts, faces)], trace)
    count, ids, _ = chains(C, dr_jit, dr_ad, s, tx, d, B, route, faces)
    want = np.array([r[1] + [-1] for r in ref])
    bad = (count != 2) | (ids != want).any(1)
    assert not bad.any(), (int(bad.sum()), count[bad], ids[bad], want[bad])
