"""Segment tests at outdoor scales: a transmitter 1 m to 5 km from a screen's
edge, the whole scene also moved 10 km away from the origin, and points on
a wall 3 km away along one axis at a time. A point on the lit edge (or on
the lit face) is visible from the lit side, on every visibility path and in
the diffraction queries built on them; a face crossed well before the end
still blocks. Reflection points on the sides that tiles of a ground share,
the reflection accumulation, and chains of reflections between tilted walls
(traced, accumulated, as EPC paths), at 10 km to 100 km. Expectations come from
the geometry itself, from a float64 brute force over the float32 triangles
and points and from image theory."""
import drjit as dr
import numpy as np
import pytest

from helpers import vec3
from test_conductor_limit import WAVELENGTH, floor_path_field

EPS32 = 2.0 ** -23
DISTANCES = [1.0, 10.0, 100.0, 200.0, 1000.0, 2000.0, 5000.0]
# The scene near the origin, and the same scene moved by 10 km.
NEAR = np.array([12.0, -7.0, 3.0])
OFFSETS = {"near": NEAR, "10km": NEAR + np.array([1.0e4, -1.0e4, 3.0e3])}


def f32(x):
    return np.asarray(x, np.float32).astype(np.float64)


def rotation():
    """A fixed rotation that puts no axis of a screen or square on a world axis."""
    def rot(axis, a):
        c, s = np.cos(a), np.sin(a)
        i, j = [k for k in range(3) if k != axis]
        m = np.eye(3)
        m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
        return m
    return rot(2, 0.35) @ rot(0, 0.5) @ rot(1, 0.2)


class Screen:
    """A square screen of side 2 * half: its edge runs along `e` through
    `centre`, the screen lies on the `w` side of it, `n` is its normal
    (the lit side). Corners and the mesh are float32."""

    def __init__(self, offset, half=60.0):
        R = rotation()
        self.e, self.w, self.n = R[:, 0], R[:, 1], R[:, 2]
        self.centre = np.asarray(offset, np.float64)
        c, e, w = self.centre, self.e, self.w
        self.verts = f32([c - half * e, c + half * e, c + half * e + 2 * half * w, c - half * e + 2 * half * w])
        self.faces = np.array([(0, 1, 2), (0, 2, 3)], np.int32)
        # The float32 edge line, for points that lie on it.
        self.p0 = self.verts[0]
        self.edge = self.verts[1] - self.verts[0]

    def tris(self):
        return self.verts[self.faces]


def build(C, L, meshes, trace):
    s = C.Scene("drjit", trace)
    for verts, faces in meshes:
        m = C.Mesh(vec3(L, verts), L.Array3i(*(L.Int(np.asarray(faces, np.int32)[:, i]) for i in range(3))))
        m.edges_enabled = False
        s.add_mesh(m, False)
    s.build()
    return s


def crossings(tris, a, b):
    """float64: for every segment a-b, the distances from a of the points
    where it meets a triangle (inf where it meets none)."""
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    d = b - a
    L = np.linalg.norm(d, axis=1)
    u = d / L[:, None]
    out = np.full((len(a), len(tris)), np.inf)
    for k, (p0, p1, p2) in enumerate(tris):
        e1, e2 = p1 - p0, p2 - p0
        h = np.cross(u, e2)
        det = h @ e1
        ok = np.abs(det) > 1e-12
        det = np.where(ok, det, 1.0)
        s = a - p0
        bu = np.einsum("ij,ij->i", s, h) / det
        q = np.cross(s, e1)
        bv = np.einsum("ij,ij->i", u, q) / det
        t = (q @ e2) / det
        hit = ok & (bu >= -1e-9) & (bv >= -1e-9) & (bu + bv <= 1 + 1e-9) & (t >= -1e-6) & (t <= L + 1e-6)
        out[hit, k] = t[hit]
    return out, L


def free_stretch(tris, a, b):
    """float64 brute force: True where every triangle that meets a-b does so
    within 1 cm of an end (points rounded to float32 at 10 km lie up to half
    a millimetre off the surface they were placed on), False where one meets
    it 5 cm or more from both ends."""
    t, L = crossings(tris, a, b)
    gap = np.where(np.isfinite(t), np.minimum(t, L[:, None] - t), 0.0).max(1)
    assert ((gap <= 0.01) | (gap >= 0.05)).all()  # every case is clear-cut
    return gap <= 0.01


def oblique_directions(rng, sc, n, max_deg=60.0):
    """Unit directions on the lit side, 0 to max_deg degrees from the normal,
    every azimuth."""
    inc = np.radians(rng.uniform(0.0, max_deg, n))
    az = rng.uniform(0.0, 2 * np.pi, n)
    side = np.cos(az)[:, None] * sc.w + np.sin(az)[:, None] * sc.e
    return np.cos(inc)[:, None] * sc.n + np.sin(inc)[:, None] * side


def edge_points(rng, sc, n):
    return f32(sc.p0 + rng.uniform(0.25, 0.75, n)[:, None] * sc.edge)


def face_points(rng, sc, n):
    return f32(sc.p0 + rng.uniform(0.25, 0.75, n)[:, None] * sc.edge
               + rng.uniform(5.0, 60.0, n)[:, None] * sc.w)


# ---------------------------------------------------------------- Scene.visible

PATHS = [("optix", "jit"), ("optix", "native"), ("cuda", "software")]


@pytest.fixture(scope="module", params=list(OFFSETS), ids=list(OFFSETS))
def screen_scenes(request, C, dr_jit):
    sc = Screen(OFFSETS[request.param])
    return sc, {trace: build(C, dr_jit, [(sc.verts, sc.faces)], trace) for trace in ("optix", "cuda")}


@pytest.mark.parametrize("trace, path", PATHS)
def test_lit_edge_and_face_points_are_visible_and_faces_still_block(dr_jit, screen_scenes, trace, path):
    L = dr_jit
    sc, scenes = screen_scenes
    s = scenes[trace]
    rng = np.random.default_rng(42)
    n = 96
    b_list, a_list = [], []
    for D in DISTANCES:
        for pts in (edge_points(rng, sc, n), face_points(rng, sc, n)):
            a_list.append(f32(pts + D * oblique_directions(rng, sc, n)))
            b_list.append(pts)
    a, b = np.concatenate(a_list), np.concatenate(b_list)
    # The same rays carried on through the face: it now lies 0.1 m or 1 m
    # before the end.
    u = (b - a) / np.linalg.norm(b - a, axis=1, keepdims=True)
    depth = np.where(np.arange(len(a)) % 2 == 0, 0.1, 1.0)
    is_face = np.tile(np.repeat([False, True], n), len(DISTANCES))
    through = f32(b + (depth / np.abs(u @ sc.n))[:, None] * u)
    tris = sc.tris()
    assert free_stretch(tris, a, b).all()
    assert not free_stretch(tris, a[is_face], through[is_face]).any()

    def visible(p, q):
        if path == "native":   # an ignore list takes the native launch
            return np.array(s.visible(vec3(L, p), vec3(L, q), L.Int(np.full(len(p), -1, np.int32))).visible)
        return np.array(s.visible(vec3(L, p), vec3(L, q)).visible)

    got = visible(a, b)
    dist = np.repeat(DISTANCES, 2 * n)
    missed = sorted(set(dist[~got].tolist()))
    assert got.all(), f"{(~got).sum()} of {len(got)} lit points hidden, at distances {missed}"
    assert not visible(a[is_face], through[is_face]).any()


@pytest.mark.parametrize("trace, path", PATHS)
@pytest.mark.parametrize("axis", [0, 1, 2], ids=["x", "y", "z"])
def test_points_on_a_wall_3km_along_one_axis_are_visible(C, dr_jit, trace, path, axis):
    """Transmitters near the origin, a wall 3 km away along one axis: only
    one coordinate of one end is large, so each axis of each end has to
    count in the margin (a scene moved along all axes at once hides a
    coordinate left out). Both directions of every segment; the same rays
    carried 1 m past the wall are still blocked by it."""
    L = dr_jit
    others = [k for k in range(3) if k != axis]
    along, u, v = np.eye(3)[axis], np.eye(3)[others[0]], np.eye(3)[others[1]]
    half = 30.0
    centre = 3000.0 * along
    verts = f32([centre + su * half * u + sv * half * v for su, sv in ((-1, -1), (1, -1), (1, 1), (-1, 1))])
    faces = np.array([(0, 1, 2), (0, 2, 3)], np.int32)
    s = build(C, L, [(verts, faces)], trace)
    rng = np.random.default_rng(11)
    n = 500
    tx = f32(rng.uniform(-20.0, 20.0, (n, 3)))
    on_wall = f32(centre + rng.uniform(-25.0, 25.0, (n, 1)) * u + rng.uniform(-25.0, 25.0, (n, 1)) * v)
    u_d = (on_wall - tx) / np.linalg.norm(on_wall - tx, axis=1, keepdims=True)
    past = f32(on_wall + u_d / np.abs(u_d @ along)[:, None])   # 1 m behind the wall's plane
    tris = verts[faces]
    assert free_stretch(tris, tx, on_wall).all() and free_stretch(tris, on_wall, tx).all()
    assert not free_stretch(tris, tx, past).any()

    def visible(p, q):
        if path == "native":   # an ignore list takes the native launch
            return np.array(s.visible(vec3(L, p), vec3(L, q), L.Int(np.full(len(p), -1, np.int32))).visible)
        return np.array(s.visible(vec3(L, p), vec3(L, q)).visible)

    for name, p, q in (("to the wall", tx, on_wall), ("from the wall", on_wall, tx)):
        got = visible(p, q)
        assert got.all(), f"{(~got).sum()} of {n} segments {name} blocked"
    assert not visible(tx, past).any()


# ---------------------------------------------------------------- transmitter states

@pytest.mark.parametrize("offset", list(OFFSETS))
def test_tx_states_keep_every_lit_edge_point(C, dr_jit, offset):
    L = dr_jit
    sc = Screen(OFFSETS[offset])
    s = build(C, L, [(sc.verts, sc.faces)], "optix")
    rng = np.random.default_rng(7)
    n = 64
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = L.Bool([False])
    o = C.DfrCoherentOptions()
    o.k = 2 * np.pi
    for D in DISTANCES:
        P = edge_points(rng, sc, n)
        T = f32(P + D * oblique_directions(rng, sc, n))
        assert free_stretch(sc.tris(), T, P).all()
        e = C.DfrCoherentEdge()
        e.count = n
        e.edge_index = L.Int(np.arange(n, dtype=np.int32))
        e.edge_pos, e.edge_dir = vec3(L, P), vec3(L, np.tile(sc.e, (n, 1)))
        e.n0, e.n_face_n = vec3(L, np.tile(sc.n, (n, 1))), vec3(L, np.tile(-sc.n, (n, 1)))
        e.wedge_n = L.Float(np.full(n, 2.0, np.float32))
        e.edge_line_min, e.edge_line_max = L.Float(np.full(n, -1.0, np.float32)), L.Float(np.ones(n, np.float32))
        e.adjacent_face0, e.adjacent_face1 = L.Int(np.zeros(n, np.int32)), L.Int(np.ones(n, np.int32))
        st = s.build_dfr_coherent_tx_states(e, vec3(L, T), m, o)
        kept = st.edge_index.numpy().tolist() if st.count else []
        assert kept == list(range(n)), f"distance {D}: {n - len(kept)} of {n} states dropped"


# ---------------------------------------------------------------- path export around a half plane

def half_plane_case(offset):
    """A half plane lit from 2 km at 50 degrees to its edge, and 108
    receivers around the edge on the diffraction cones of three edge points
    (distances along the screen's float32 edge line from its first corner)."""
    sc = Screen(offset, half=150.0)
    e, w, n = sc.e, sc.w, sc.n
    t_mid = 150.0
    q_mid = sc.p0 + t_mid * e
    beta, phi_s = np.radians(50.0), np.radians(120.0)
    S = f32(q_mid + 2000.0 * (-np.cos(beta) * e + np.sin(beta) * (np.cos(phi_s) * w + np.sin(phi_s) * n)))
    rx = []
    for dt in (-5.0, 0.0, 5.0):
        q = q_mid + dt * e
        i = (q - S) / np.linalg.norm(q - S)
        cb = i @ e
        sb = np.sqrt(1 - cb * cb)
        for r in (10.0, 30.0, 90.0):
            for phi in np.radians(np.linspace(30.0, 330.0, 12)):
                rx.append(q + r * (cb * e + sb * (np.cos(phi) * w + np.sin(phi) * n)))
    return sc, S, f32(rx), t_mid


def paths_must_exist(sc, S, rx, segments, native):
    """float64, per path slot (receiver-major, segment fastest): native, the
    stationary point lies inside the segment and both hops to it are free of
    the screen; differentiable, both hops to the segment's midpoint are."""
    e = sc.edge / np.linalg.norm(sc.edge)
    want = []
    for R in rx:
        for t0, t1 in segments:
            if native:
                hs, hr = (S - sc.p0) @ e, (R - sc.p0) @ e
                rs, rr = np.linalg.norm(S - sc.p0 - hs * e), np.linalg.norm(R - sc.p0 - hr * e)
                t = (hs * rr + hr * rs) / (rs + rr)   # the unfolded straight line meets the edge here
                want.append((t0 + 1.0 < t < t1 - 1.0, sc.p0 + t * e, R))
            else:
                want.append((True, sc.p0 + 0.5 * (t0 + t1) * e, R))
    ok, q, r = (np.array(x) for x in zip(*want))
    # Every hop leaves the screen at 10 degrees or more: at grazing angles
    # the rounding of the screen's own corners decides.
    u = (r - q) / np.linalg.norm(r - q, axis=1, keepdims=True)
    sine = np.where(u @ sc.w > 0, np.abs(u @ sc.n), np.sqrt(np.maximum(1 - (u @ e) ** 2, 0)))
    assert np.degrees(np.arcsin(sine)).min() > 10.0
    Sx = np.tile(S, (len(q), 1))
    return ok & free_stretch(sc.tris(), Sx, q) & free_stretch(sc.tris(), q, r)


@pytest.mark.parametrize("offset", list(OFFSETS))
@pytest.mark.parametrize("form", ["native", "differentiable"])
def test_half_plane_paths_at_oblique_incidence_from_2km(C, dr_jit, dr_ad, trace, form, offset):
    sc, S, rx, t_mid = half_plane_case(OFFSETS[offset])
    native = form == "native"
    # The native export: one long edge segment around all stationary points.
    # The differentiable one diffracts at segment midpoints: sixteen short
    # segments among the stationary points.
    segments = [(t_mid - 100.0, t_mid + 100.0)] if native else \
        [(t_mid + c - 0.2, t_mid + c + 0.2) for c in np.linspace(-3.5, 3.5, 16)]
    want = paths_must_exist(sc, S, rx, segments, native)
    assert want.all()   # the geometry hides no receiver
    s = build(C, dr_jit, [(sc.verts, sc.faces)], trace)
    M = dr_jit if native else dr_ad
    k = len(segments)
    st = C.DfrStates() if native else C.DfrStatesAD()
    st.count = k
    st.edge_index = M.Int(np.arange(k, dtype=np.int32))
    st.edge_pos = vec3(M, np.tile(sc.p0, (k, 1)))
    st.edge_dir = vec3(M, np.tile(sc.edge / np.linalg.norm(sc.edge), (k, 1)))
    st.edge_t_min = M.Float(np.array([t0 for t0, _ in segments], np.float32))
    st.edge_t_max = M.Float(np.array([t1 for _, t1 in segments], np.float32))
    st.n0, st.n1 = vec3(M, np.tile(sc.n, (k, 1))), vec3(M, np.tile(-sc.n, (k, 1)))
    st.prim0, st.prim1 = M.Int(np.full(k, -1, np.int32)), M.Int(np.full(k, -1, np.int32))
    st.exterior_angle = M.Float(np.full(k, 2 * np.pi, np.float32))
    st.src, st.src_power = vec3(M, np.tile(S, (k, 1))), M.Float(np.ones(k, np.float32))
    m = C.DfrMaterial() if native else C.DfrMaterialAD()
    m.eta_r, m.sigma, m.mu_r, m.gain = (M.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = M.Bool([True])
    o = C.DfrPathOptions()
    o.k, o.wavelength, o.max_paths = 2 * np.pi, 1.0, k
    r = s.trace_dfr_paths(vec3(M, [(0, 0, 0)]), vec3(M, rx), st, m, o)
    count = int(np.array(r.count)[0])
    if native:
        got = np.sort(np.array(r.rx_id)[:count] * k + np.array(r.edge0)[:count])
    else:
        got = np.flatnonzero(np.array(r.valid))
    assert count == want.sum() and got.tolist() == np.flatnonzero(want).tolist(), \
        f"{want.sum() - count} of {want.sum()} paths missing"


# ---------------------------------------------------------------- reflection paths over a meshed ground

@pytest.mark.parametrize("offset", list(OFFSETS))
def test_ground_never_blocks_its_own_reflection_paths(C, dr_jit, trace, offset):
    """Reflection points on the shared sides of a tilted 200 m ground of
    10 m squares, transmitter and receiver 300 m away on the lit side: the
    neighbour of the reflecting triangle touches the point but crosses
    neither segment."""
    L = dr_jit
    R, off = rotation(), OFFSETS[offset]
    e, w, n = R[:, 0], R[:, 1], R[:, 2]
    g = np.linspace(-100.0, 100.0, 21)
    X, Y = np.meshgrid(g, g)
    verts = f32(off + X.reshape(-1, 1) * e + Y.reshape(-1, 1) * w)
    idx = np.arange(21 * 21).reshape(21, 21)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, 1:].ravel(), idx[1:, :-1].ravel()
    faces = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])
    s = build(C, L, [(verts, faces)], trace)
    rng = np.random.default_rng(3)
    k = 400
    # On the grid lines along w, between their corners.
    pts = off + g[rng.integers(2, 19, k)][:, None] * e + rng.uniform(-80.0, 80.0, k)[:, None] * w
    sc = type("Frame", (), dict(e=e, w=w, n=n))
    tx = f32(pts + 300.0 * oblique_directions(rng, sc, k))
    d_in = pts - tx
    d_in /= np.linalg.norm(d_in, axis=1, keepdims=True)
    rx = f32(pts + 300.0 * (d_in - 2 * (d_in @ n)[:, None] * n))
    res = s.trace_refl_epc(C.Ray(vec3(L, tx), vec3(L, d_in)), vec3(L, rx), 1)
    seg = np.array(res.first_blocked_segment)
    assert (seg == -1).all(), f"{(seg >= 0).sum()} of {k} paths blocked by the ground"
    assert (np.array(res.first_blocked_prim) == -1).all()


# ---------------------------------------------------------------- EPC reflection points on tiled grounds

def tiled_ground(origin, size, n=8):
    """n x n square tiles of side `size` from `origin` in the plane z =
    origin z, two triangles each (float32 corners)."""
    i = np.arange(n + 1)
    X, Y = np.meshgrid(i, i, indexing="ij")
    verts = f32(origin + size * np.stack([X.ravel(), Y.ravel(), np.zeros(X.size)], -1))
    k = np.arange(n)[:, None] * (n + 1) + np.arange(n)[None, :]
    a, b = k.ravel(), (k + n + 1).ravel()
    faces = np.concatenate([np.stack([a, b, b + 1], 1), np.stack([a, b + 1, a + 1], 1)])
    return verts, faces


def shared_sides(faces):
    """(corner a, corner b, triangle, triangle) of every side two triangles share."""
    owners = {}
    for t, f in enumerate(faces):
        for a, b in ((f[0], f[1]), (f[1], f[2]), (f[2], f[0])):
            owners.setdefault((min(a, b), max(a, b)), []).append(t)
    return [(a, b, *ts) for (a, b), ts in owners.items() if len(ts) == 2]


def paths_over(rng, q, k):
    """Transmitters and receivers (float32) whose floor path reflects at q:
    2 to 30 m high, 20 m to 2 km apart (down to 0.1 degree of grazing)."""
    h_t, h_r = rng.uniform(2.0, 30.0, k), rng.uniform(2.0, 30.0, k)
    dist, az = rng.uniform(20.0, 2000.0, k), rng.uniform(0.0, 2 * np.pi, k)
    u = np.stack([np.cos(az), np.sin(az), np.zeros(k)], -1)
    up = np.array([0.0, 0.0, 1.0])
    tx = q - u * (dist * h_t / (h_t + h_r))[:, None] + h_t[:, None] * up
    rx = q + u * (dist * h_r / (h_t + h_r))[:, None] + h_r[:, None] * up
    return f32(tx), f32(rx)


def epc_plane_paths(C, L, s, tx, rx, expected, plane_point):
    o = C.ReflEpcFieldOptions()
    k = len(expected)
    o.expected_prim_ids = L.Int(np.asarray(expected, np.int32))
    o.slot_plane_point = vec3(L, plane_point)
    o.slot_plane_normal = vec3(L, np.tile((0.0, 0.0, 1.0), (k, 1)))
    for name, v in dict(slot_eta_r=5.0, slot_mu_r=1.0, slot_sigma=0.01, slot_gain=1.0).items():
        setattr(o, name, L.Float(np.full(k, v, np.float32)))
    return np.array(s.trace_refl_epc_field(vec3(L, tx), vec3(L, rx), 1, o).valid)


@pytest.mark.parametrize("distance", [0.0, 1e4, 1e5], ids=["origin", "10km", "100km"])
@pytest.mark.parametrize("size", [1.0, 10.0])
@pytest.mark.parametrize("height", [0.0, 50.0])
def test_reflection_points_on_shared_sides_of_tiles(C, dr_jit, trace, distance, size, height):
    """A ground of 8 x 8 square tiles (two triangles each) at 0, 10 km and
    100 km from the origin: a reflection point on a side two triangles share
    lies on both, so the path is valid whichever of the two is the expected
    one, at any grazing angle down to 0.1 degree. Points 0.3 tiles beyond
    the ground's border still lie on none."""
    L = dr_jit
    origin = np.array([0.8 * distance, -0.6 * distance, height])
    verts, faces = tiled_ground(origin, size)
    s = build(C, L, [(verts, faces)], trace)
    sides = shared_sides(faces)
    rng = np.random.default_rng(int(distance + 10 * size + height))
    k = 240
    pick = [sides[j] for j in rng.integers(0, len(sides), k)]
    q = np.array([verts[a] + f * (verts[b] - verts[a]) for (a, b, _, _), f in zip(pick, rng.uniform(0.1, 0.9, k))])
    tx, rx = paths_over(rng, q, k)
    tris = verts[faces]
    for which in (2, 3):
        expected = [side[which] for side in pick]
        got = epc_plane_paths(C, L, s, tx, rx, expected, tris[expected, 0])
        assert got.all(), f"{(~got).sum()} of {k} paths through a shared side refused"
    # Beyond the border of the ground, the border triangle as the expected one.
    t = rng.uniform(0.1, 0.9, k) * 8 * size
    out = origin + np.stack([t, np.full(k, -0.3 * size), np.zeros(k)], -1)
    tx, rx = paths_over(rng, out, k)
    border = [int(np.argmin(np.linalg.norm(tris.mean(1) - (p + (0, 0.3 * size, 0)), axis=1))) for p in out]
    assert np.allclose(tris[border].min(1)[:, 1], origin[1], atol=1e-2 * size)
    got = epc_plane_paths(C, L, s, tx, rx, border, tris[border, 0])
    assert not got.any(), f"{got.sum()} of {k} paths off the ground accepted"


@pytest.mark.parametrize("distance", [3e4, 1e5], ids=["30km", "100km"])
def test_reflection_points_on_a_tilted_plane_lit_from_far_away(C, dr_jit, trace, distance):
    """A tilted 200 m square near the origin, the transmitter 30 km or
    100 km away on its lit side (its image as far on the other), the
    receiver 50 m from the reflection point: the reflection point comes from
    coordinates of that size, and lies on the square well inside its border,
    so every path holds, with its float64 image-theory length."""
    L = dr_jit
    sc = Screen(NEAR, half=100.0)
    s = build(C, L, [(sc.verts, sc.faces)], trace)
    rng = np.random.default_rng(int(distance) % 1000 + 5)
    k = 400
    q = sc.centre + rng.uniform(-80.0, 80.0, k)[:, None] * sc.e + rng.uniform(20.0, 180.0, k)[:, None] * sc.w
    d_in = -oblique_directions(rng, sc, k)
    tx = f32(q - distance * d_in)
    rx = f32(q + 50.0 * (d_in - 2 * (d_in @ sc.n)[:, None] * sc.n))
    d = tx - q
    res = s.trace_refl_epc(C.Ray(vec3(L, tx), vec3(L, -d / np.linalg.norm(d, axis=1, keepdims=True))), vec3(L, rx), 1)
    valid = np.array(res.valid)
    assert valid.all(), f"{(~valid).sum()} of {k} paths refused"
    # float64: the transmitter mirrored in the square's plane.
    p0 = sc.verts[0]
    nrm = np.cross(sc.verts[1] - p0, sc.verts[2] - p0)
    nrm /= np.linalg.norm(nrm)
    img = tx - 2 * ((tx - p0) @ nrm)[:, None] * nrm
    length = np.linalg.norm(rx - img, axis=1)
    np.testing.assert_array_less(np.abs(np.array(res.path_length, np.float64) - length), 8 * EPS32 * length)


# ---------------------------------------------------------------- reflection accumulation moved far from the origin

# The two-ray ground: a 4 km floor, the transmitter 10 m above it, a vertical
# receiver plane 30 m away of 8 x 16 cells of 1 m x 0.5 m. Rays on a lattice
# uniform in solid angle (cosine of the nadir angle and azimuth) cover the
# window the floor reflects onto the plane.
TWO_RAY_TX = np.array([0.0, 0.0, 10.0])
TWO_RAY_GRID = dict(position=30.0, lo=(-4.0, 0.5), hi=(4.0, 8.5), res=(8, 16))
TWO_RAY_LATTICE = 300
TWO_RAY_MATERIAL = dict(eta=5.0, sigma=0.01, mu=1.0)
MOVES = [(axis, D) for axis in range(3) for D in (1e3, 1e4, 3e4, 1e5)]


def two_ray_rays():
    n = TWO_RAY_LATTICE
    (u0, u1), (p0, p1) = (0.32, 0.54), (-0.14, 0.14)
    du, dp = (u1 - u0) / n, (p1 - p0) / n
    uu, pp = np.meshgrid(u0 + (np.arange(n) + 0.5) * du, p0 + (np.arange(n) + 0.5) * dp, indexing="ij")
    st = np.sqrt(1 - uu ** 2)
    return np.stack([st * np.cos(pp), st * np.sin(pp), -uu], -1).reshape(-1, 3), du * dp


def two_ray_reference(pol):
    """float64 image theory: the mean |E|^2 over each cell (8 x 8 points)."""
    g, m = TWO_RAY_GRID, TWO_RAY_MATERIAL
    (y0, z0), (y1, z1), (ny, nz) = g["lo"], g["hi"], g["res"]
    sub = (np.arange(8) + 0.5) / 8
    out = np.zeros(ny * nz)
    for iz in range(nz):
        for iy in range(ny):
            pts = [(g["position"], y0 + (iy + a) * (y1 - y0) / ny, z0 + (iz + b) * (z1 - z0) / nz)
                   for a in sub for b in sub]
            out[iy + iz * ny] = np.mean([np.sum(np.abs(floor_path_field(
                TWO_RAY_TX, p, pol, m["sigma"], wavelength=WAVELENGTH, eta=m["eta"], mu=m["mu"])[0]) ** 2)
                for p in pts])
    return out


def two_ray_power(C, dr_jit, dr_ad, trace, ad, offset, pol, tiled=False):
    """Power per cell; `tiled`: the floor the rays reach (x from 0 to 40 m,
    |y| up to 20 m) as 1 m tiles instead of one 4 km quad."""
    mod = dr_ad if ad else dr_jit
    off = np.asarray(offset, np.float64)
    if tiled:
        floor, faces = tiled_ground(off + (0.0, -20.0, 0.0), 1.0, 40)
    else:
        floor = np.array([(-100, -2000, 0), (3900, -2000, 0), (3900, 2000, 0), (-100, 2000, 0)], np.float64) + off
        faces = np.array([(0, 1, 2), (0, 2, 3)])
    s = build(C, dr_jit, [(floor, faces)], trace)
    g, m = TWO_RAY_GRID, TWO_RAY_MATERIAL
    grid = C.AccumGrid()
    grid.axis, grid.position = 0, g["position"] + off[0]
    grid.coord0_min, grid.coord1_min = g["lo"][0] + off[1], g["lo"][1] + off[2]
    grid.coord0_max, grid.coord1_max = g["hi"][0] + off[1], g["hi"][1] + off[2]
    grid.resolution0, grid.resolution1 = g["res"]
    opt = C.AccumOptions()
    d, omega_ray = two_ray_rays()
    opt.wavelength, opt.solid_angle_per_ray, opt.cell_area = WAVELENGTH, omega_ray, 0.5
    tx = TWO_RAY_TX + off
    n = len(d)
    rays = (C.RayAD if ad else C.Ray)(vec3(mod, np.tile(tx, (n, 1))), vec3(mod, d))
    mat = (C.MaterialAD if ad else C.Material)()
    nt = len(faces)
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (mod.Float([v] * nt) for v in (m["eta"], m["sigma"], m["mu"], 1.0))
    mat.valid = mod.Bool([True] * nt)
    r = s.accumulate_reflections(rays, tuple(map(float, tx)), grid, mat, 1, opt, True, mod.Array3f(*pol))
    return np.array(r.reflection_power, np.float64)


@pytest.mark.parametrize("form", ["native", "differentiable"])
def test_two_ray_accumulation_does_not_drift_with_the_scene(C, dr_jit, dr_ad, trace, form):
    """The two-ray ground moved as a whole 1 km to 100 km along each axis:
    every cell's power stays that of the scene at the origin (up to rays that
    the rounding of the coordinates moves across a cell's border), and both
    are the image-theory power."""
    ad = form == "differentiable"
    for pol in ((0.0, 1.0, 0.0), (0.0, 0.0, 1.0)):
        ref = two_ray_reference(pol)
        base = two_ray_power(C, dr_jit, dr_ad, trace, ad, (0, 0, 0), pol)
        # The lattice resolves a cell's border to about a thirtieth of it.
        assert np.all(np.abs(10 * np.log10(base / ref)) < 0.25), (pol, base, ref)
        for axis, D in MOVES:
            off = np.zeros(3)
            off[axis] = D
            got = two_ray_power(C, dr_jit, dr_ad, trace, ad, off, pol)
            assert np.all(got > 0), (pol, axis, D, int(np.sum(got == 0)))
            # At 100 km a float32 coordinate is rounded to 8 mm: the rays
            # within that of a cell's border may cross to the next cell.
            db = np.abs(10 * np.log10(got / base))
            assert db.mean() < 0.05 and db.max() < 0.25, (pol, axis, D, db.mean(), db.max())
            assert np.all(np.abs(10 * np.log10(got / ref)) < 0.25), (pol, axis, D)


@pytest.mark.parametrize("form", ["native", "differentiable"])
@pytest.mark.parametrize("offset", [(0.0, 0.0, 0.0), (8e3, -6e3, 0.0), (6e4, 8e4, 5e3)], ids=["origin", "10km", "100km"])
def test_two_ray_accumulation_over_metre_tiles(C, dr_jit, dr_ad, trace, form, offset):
    """The same floor as 1 m tiles: many rays reflect on or near a side two
    tiles share, and each cell keeps the power of the single floor."""
    ad = form == "differentiable"
    pol = (0.0, 1.0, 0.0)
    whole = two_ray_power(C, dr_jit, dr_ad, trace, ad, offset, pol)
    tiles = two_ray_power(C, dr_jit, dr_ad, trace, ad, offset, pol, tiled=True)
    db = np.abs(10 * np.log10(tiles / whole))
    assert db.mean() < 0.01 and db.max() < 0.1, (db.mean(), db.max())


# A corridor of two parallel walls 10 m apart, turned and tilted off the
# axes, that a ray leaves after its last bounce to cross a receiver plane
# beyond its end. Walls facing each other put the offset a reflected
# segment's query starts from straight across the next wall's plane. A
# wavelength of 2 m keeps a phase error of a few decimetres below pi / 2.
CORRIDOR_HALF, CORRIDOR_CELL, CORRIDOR_WAVELENGTH = 5.0, 2.0, 2.0


def trace_corridor(tris, o, d, B, x_rx):
    """float64 brute force: B mirror reflections off the triangles, then the
    straight line to the plane x = x_rx. Returns the hit points, the
    triangles hit, the crossing and the path's length."""
    P, hit = [], []
    d = d / np.linalg.norm(d)
    length = 0.0
    for _ in range(B):
        best = (np.inf, -1, None)
        for k, (p0, p1, p2) in enumerate(tris):
            n = np.cross(p1 - p0, p2 - p0)
            t = ((p0 - o) @ n) / (d @ n)
            q = o + t * d
            inside = all(np.cross(b - a, q - a) @ n >= 0 for a, b in ((p0, p1), (p1, p2), (p2, p0)))
            if inside and 1e-3 < t < best[0]:
                best = (t, k, n / np.linalg.norm(n))
        t, k, n = best
        assert k >= 0
        o = o + t * d
        d = d - 2 * (d @ n) * n
        length += t
        P.append(o)
        hit.append(k)
    t = (x_rx - o[0]) / d[0]
    assert t > 0
    return np.array(P), hit, o + t * d, length + t


def corridor(B, offset):
    """The walls (float32 corners, faces), 5 transmitters and the direction
    of their rays, the receiver plane x = x_rx and the lower corner `lo` of
    its column of 9 cells. The rays leave at 25 degrees to the axis, reflect
    B times (the walls end halfway to the next bounce) and leave along +x,
    so they cross the plane at normal incidence; moved along the walls, the
    paths move as a whole, here onto every other cell's centre."""
    a = np.radians(25.0)
    final = np.arctan2((-1.0) ** B * np.sin(a), np.cos(a))
    roll = np.array([[1.0, 0.0, 0.0], [0.0, np.cos(0.3), -np.sin(0.3)], [0.0, np.sin(0.3), np.cos(0.3)]])
    turn = np.array([[np.cos(final), np.sin(final), 0.0], [-np.sin(final), np.cos(final), 0.0], [0.0, 0.0, 1.0]])
    R = roll @ turn
    step = 2 * CORRIDOR_HALF / np.tan(a)
    origin = np.asarray(offset, np.float64)
    verts = f32([origin + R @ (u, v, w) for v in (CORRIDOR_HALF, -CORRIDOR_HALF) for u, w in
                 ((-10.0, -20.0), (B * step, -20.0), (B * step, 20.0), (-10.0, 20.0))])
    faces = np.array([(0, 1, 2), (0, 2, 3), (4, 6, 5), (4, 7, 6)])
    d = R @ (np.cos(a), np.sin(a), 0.0)
    # Moved by s along the axis and t up the walls, a path's crossing moves
    # by the (y, z) of s R x + t R z.
    ax, up = R[:, 0], R[:, 2]
    tx = []
    for dz in (-8.0, -4.0, 0.0, 4.0, 8.0):
        s_, t_ = np.linalg.solve(np.array([[ax[1], up[1]], [ax[2], up[2]]]), (0.0, dz))
        tx.append(origin + s_ * ax + t_ * up)
    tx = f32(tx)
    x_rx = verts[:, 0].max() + 3.0
    X = trace_corridor(verts[faces], origin, d, B, x_rx)[2]
    lo = X[1:] - CORRIDOR_CELL * np.array([0.5, 4.5])
    return verts, faces, tx, f32(d), x_rx, lo


@pytest.mark.parametrize("B", [2, 3])
@pytest.mark.parametrize("offset", [(8e3, -6e3, 0.0), (6e4, 8e4, 5e3)], ids=["10km", "100km"])
def test_accumulation_after_several_bounces_far_from_the_origin(C, dr_jit, trace, B, offset):
    """Rays reflected two and three times in a tilted corridor of perfect
    conductors 10 km and 100 km out, each alone in its receiver cell, which
    it crosses at normal incidence: every hit point lies on its wall, and
    each cell's field has the phase of the path's float64 length (the image
    source follows the hit points, so a point off its wall moves it)."""
    L = dr_jit
    verts, faces, tx, d, x_rx, lo = corridor(B, offset)
    tris = verts[faces]
    n = len(tx)
    ref = [trace_corridor(tris, t, d, B, x_rx) for t in tx]
    X = np.array([r[2] for r in ref])
    where = (X[:, 1:] - lo) / CORRIDOR_CELL
    assert np.allclose(where, np.stack([np.full(n, 0.5), np.arange(n) * 2 + 0.5], -1), atol=0.01)
    index = 2 * np.arange(n)

    s = build(C, L, [(verts, faces)], trace)
    g = C.AccumGrid()
    g.axis, g.position = 0, float(x_rx)
    g.coord0_min, g.coord1_min = map(float, lo)
    g.coord0_max, g.coord1_max = map(float, lo + CORRIDOR_CELL * np.array([1, 9]))
    g.resolution0, g.resolution1 = 1, 9
    opt = C.AccumOptions()
    opt.wavelength, opt.solid_angle_per_ray, opt.cell_area = CORRIDOR_WAVELENGTH, 1e-4, CORRIDOR_CELL ** 2
    opt.collect_wedges, opt.collect_wedge_prefixes, opt.wedge_capacity = True, True, n * B
    mat = C.Material()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (L.Float([v] * len(faces)) for v in (1.0, 1e12, 1.0, 1.0))
    mat.valid = L.Bool([True] * len(faces))
    r = s.accumulate_reflections(C.Ray(vec3(L, tx), vec3(L, np.tile(d, (n, 1)))), vec3(L, tx), g, mat, B, opt, True,
                                 L.Array3f(0.3, 0.2, 0.9))

    # Hit points: distance to the plane of the wall they name.
    we = r.wedge_events
    assert np.array(we.count).tolist() == [n * B]
    P, prim = np.stack([np.array(we.hit_points[k], np.float64) for k in range(3)], -1), np.array(we.prim_id)
    ray, depth = np.array(we.ray_index), np.array(we.bounce_depth)
    assert all(prim[j] // 2 == ref[ray[j]][1][depth[j]] // 2 for j in range(n * B))
    p0, p1, p2 = (tris[prim, k] for k in range(3))
    nrm = np.cross(p1 - p0, p2 - p0)
    off_plane = np.abs(((P - p0) * nrm).sum(1)) / np.linalg.norm(nrm, axis=1)
    bound = 4 * EPS32 * np.abs(P).max(1)
    assert (off_plane < bound).all(), (depth[off_plane >= bound], off_plane.max(), bound.max())

    # Phase: the field is a real vector times exp(-i k length); its squared
    # components sum to exp(-2 i k length) times a positive number.
    f = [np.array(dr.real(c), np.float64) + 1j * np.array(dr.imag(c), np.float64)
         for c in (r.reflection_field_x, r.reflection_field_y, r.reflection_field_z)]
    z = sum(c ** 2 for c in f)
    assert np.flatnonzero(np.abs(z) > 0).tolist() == index.tolist()
    k = 2 * np.pi / CORRIDOR_WAVELENGTH
    length = np.array([r_[3] for r_ in ref])
    err = np.angle(z[index] * np.exp(2j * k * length)) / 2
    # The same few units in the last place of the coordinates as the points.
    assert (np.abs(err) < k * 4 * EPS32 * np.abs(tx).max()).all(), np.round(err, 3)


# Two parallel walls 10 m apart, turned and tilted off the axes, between which
# a ray reflects one to three times at 65 degrees from the normal before it
# leaves them and crosses a receiver plane at 40 degrees from its normal. The
# crossing then moves with any sideways shift of the path, so the phase of
# its field tells where the path ran.
SLANT_HALF, SLANT_RAY, SLANT_EXIT, SLANT_CELL, SLANT_WAVELENGTH = 5.0, 25.0, 40.0, 2.0, 0.5


def slanted_walls(B, offset):
    """The walls (float32 corners, faces), the transmitters, the rays'
    direction and the receiver grid (axis x, its position, lower corner and
    cell counts): each ray alone in the middle of its cell."""
    a, e = np.radians(SLANT_RAY), np.radians(SLANT_EXIT)
    # The wall frame: u along the walls, v across (walls at v = +-SLANT_HALF),
    # w up them. After B reflections a ray leaves along `out`, which the
    # rotation turns to f, SLANT_EXIT from the x axis; the walls' normal turns
    # to the same line for every B, 52 to 57 degrees from every axis. A path
    # shifted sideways (along m) crosses the plane further along itself by
    # the part of m along x over that of f.
    out = np.array([np.cos(a), (-1.0) ** B * np.sin(a), 0.0])
    f = np.array([np.cos(e), np.sin(e) * np.cos(0.7), np.sin(e) * np.sin(0.7)])
    p = np.array([1.0, 0.0, 0.0]) - f * np.cos(e)
    p /= np.linalg.norm(p)
    b = np.radians(-65.0)
    m = (-1.0) ** B * (np.cos(b) * p + np.sin(b) * np.cross(f, p))
    R = np.stack([f, m, np.cross(f, m)], 1) @ np.stack([out, np.cross((0.0, 0.0, 1.0), out), (0.0, 0.0, 1.0)])
    step = 2 * SLANT_HALF / np.tan(a)
    end = SLANT_HALF / np.tan(a) + (B - 0.5) * step
    origin = np.asarray(offset, np.float64)
    verts = f32([origin + R @ (u, v, w) for v in (SLANT_HALF, -SLANT_HALF) for u, w in
                 ((-20.0, -40.0), (end, -40.0), (end, 40.0), (-20.0, 40.0))])
    faces = np.array([(0, 1, 2), (0, 2, 3), (4, 6, 5), (4, 7, 6)])
    d = f32(R @ (np.cos(a), np.sin(a), 0.0))
    position = float(f32(verts[:, 0].max() + 5.0))
    X0 = trace_corridor(verts[faces], origin, d, B, position)[2]
    # A transmitter moved by s along the walls and t up them moves the whole
    # path, and its crossing by the in-plane part of that move taken along f.
    ax, up = R[:, 0], R[:, 2]
    shift = lambda T: T[1:] - T[0] * f[1:] / f[0]
    A = np.stack([shift(ax), shift(up)], 1)
    tx = []
    for k in range(-2, 3):
        s_, t_ = np.linalg.solve(A, (0.0, k * SLANT_CELL))
        assert abs(s_) < step / 2 and abs(t_) < 30.0
        tx.append(origin + s_ * ax + t_ * up)
    lo = X0[1:] - SLANT_CELL * np.array([0.5, 2.5])
    return verts, faces, f32(tx), d, position, lo, (1, 5)


FAR = pytest.mark.parametrize("offset", [(8e3, -6e3, 0.0), (6e4, 8e4, 5e3)], ids=["10km", "100km"])


@pytest.mark.parametrize("B", [1, 2, 3])
@FAR
@pytest.mark.parametrize("form", ["native", "differentiable"])
def test_slanted_crossings_after_one_to_three_bounces_far_out(C, dr_jit, dr_ad, trace, B, offset, form):
    """Rays reflected one to three times between two tilted walls of perfect
    conductor 10 km and 100 km out, then across a receiver plane at a slant,
    each alone in its cell: every reflection point is the float64 one, and
    each cell's field has the phase of the path's float64 length."""
    ad = form == "differentiable"
    L, M = dr_jit, (dr_ad if ad else dr_jit)
    verts, faces, tx, d, position, lo, res = slanted_walls(B, offset)
    tris = verts[faces]
    n = len(tx)
    ref = [trace_corridor(tris, t, d, B, position) for t in tx]
    where = (np.array([r_[2][1:] for r_ in ref]) - lo) / SLANT_CELL
    assert np.allclose(where, np.stack([np.full(n, 0.5), np.arange(n) + 0.5], -1), atol=0.01)

    s = build(C, L, [(verts, faces)], trace)
    g = C.AccumGrid()
    g.axis, g.position = 0, position
    g.coord0_min, g.coord1_min = map(float, lo)
    g.coord0_max, g.coord1_max = map(float, lo + SLANT_CELL * np.array(res))
    g.resolution0, g.resolution1 = res
    opt = C.AccumOptions()
    opt.wavelength, opt.solid_angle_per_ray, opt.cell_area = SLANT_WAVELENGTH, 1e-4, SLANT_CELL ** 2
    opt.collect_wedges, opt.collect_wedge_prefixes, opt.wedge_capacity = True, True, n * B
    mat = (C.MaterialAD if ad else C.Material)()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (M.Float([v] * len(faces)) for v in (1.0, 1e12, 1.0, 1.0))
    mat.valid = M.Bool([True] * len(faces))
    rays = (C.RayAD if ad else C.Ray)(vec3(M, tx), vec3(M, np.tile(d, (n, 1))))
    r = s.accumulate_reflections(rays, vec3(M, tx), g, mat, B, opt, True, M.Array3f(0.3, 0.2, 0.9))
    # Both checks within two units in the last place of the coordinates; a
    # path beside the true one by the lift of a query off its wall is 5 to
    # 70 of them away, one that meets the wall it leaves again much farther.
    ulp = EPS32 * np.abs(verts).max()

    we = r.wedge_events
    assert np.array(we.count).tolist() == [n * B]
    P = np.stack([np.array(we.hit_points[k], np.float64) for k in range(3)], -1)
    ray, depth, prim = np.array(we.ray_index), np.array(we.bounce_depth), np.array(we.prim_id)
    assert all(prim[j] // 2 == ref[ray[j]][1][depth[j]] // 2 for j in range(n * B))
    miss = np.linalg.norm(P - np.array([ref[i][0][b] for i, b in zip(ray, depth)]), axis=1)
    assert (miss < 2 * ulp).all(), (depth[miss >= 2 * ulp], np.round(miss.max(), 4))

    # The field is a real vector times exp(-i k length): its squared
    # components sum to exp(-2 i k length) times a positive number.
    f = [np.array(dr.real(c), np.float64) + 1j * np.array(dr.imag(c), np.float64)
         for c in (r.reflection_field_x, r.reflection_field_y, r.reflection_field_z)]
    z = sum(c ** 2 for c in f)
    assert np.flatnonzero(np.abs(z) > 0).tolist() == list(range(n))
    k = 2 * np.pi / SLANT_WAVELENGTH
    err = np.angle(z * np.exp(2j * k * np.array([r_[3] for r_ in ref]))) / 2
    assert (np.abs(err) < k * 2 * ulp).all(), np.round(err, 3)


@pytest.mark.parametrize("B", [2, 3])
@FAR
@pytest.mark.parametrize("route", ["native", "differentiable", "symbolic"])
def test_reflection_trace_between_slanted_walls_far_out(C, dr_jit, dr_ad, trace, B, offset, route):
    """The same walls, traced: every ray reflects B times off the walls
    float64 finds, at its reflection points, and then leaves them (no
    trailing hit), instead of finding again the wall it leaves."""
    M = dr_ad if route == "differentiable" else dr_jit
    verts, faces, tx, d, position, _, _ = slanted_walls(B, offset)
    n = len(tx)
    ref = [trace_corridor(verts[faces], t, d, B, position) for t in tx]
    s = build(C, dr_jit, [(verts, faces)], trace)
    rays = (C.RayAD if route == "differentiable" else C.Ray)(vec3(M, tx), vec3(M, np.tile(d, (n, 1))))
    r = s.trace_reflections(rays, B, symbolic=route == "symbolic")
    rows = r.bounces if route == "symbolic" else [r]
    # Read one at a time, each array of each bounce of the lazy trace would
    # be a kernel of its own, compiled anew: one evaluation serves them all.
    dr.eval(r.bounce_count, [(b.hit_points, b.global_prim_ids) for b in rows])
    assert np.array(r.bounce_count).tolist() == [B] * n
    P = np.stack([np.stack([np.array(b.hit_points[k], np.float64) for k in range(3)], -1) for b in rows], -2)
    prim = np.stack([np.array(b.global_prim_ids) for b in rows], -1)
    P, prim = P.reshape(n, B, 3), prim.reshape(n, B)
    assert (prim // 2 == np.array([r_[1] for r_ in ref]) // 2).all(), prim
    miss = np.linalg.norm(P - np.array([r_[0] for r_ in ref]), axis=2)
    assert (miss < 2 * EPS32 * np.abs(verts).max()).all(), np.round(miss, 3)
    if route != "symbolic":
        assert np.isinf(np.array(r.trailing_t)).all(), np.array(r.trailing_t)


@pytest.mark.parametrize("B", [2, 3])
@FAR
def test_epc_paths_between_slanted_walls_far_out(C, dr_jit, trace, B, offset):
    """EPC paths between the same walls, the receiver where a ray leaves
    them: the search follows each ray off the walls float64 finds, and every
    path holds, with the float64 image-theory reflection points and length."""
    L = dr_jit
    verts, faces, tx, d, position, _, _ = slanted_walls(B, offset)
    n = len(tx)
    tris = verts[faces]
    ref = [trace_corridor(tris, t, d, B, position) for t in tx]
    rx = f32([r_[2] for r_ in ref])
    s = build(C, L, [(verts, faces)], trace)
    res = s.trace_refl_epc(C.Ray(vec3(L, tx), vec3(L, np.tile(d, (n, 1)))), vec3(L, rx), B)
    assert np.array(res.valid).all(), np.array(res.valid)
    # float64 images of each transmitter in the walls its ray meets, and the
    # path back from the receiver through them.
    ulp = EPS32 * np.abs(verts).max()
    got = np.stack([np.array(res.reflection_points[k], np.float64) for k in range(3)], -1).reshape(n, B, 3)
    for i in range(n):
        planes = [(tris[k][0], np.cross(tris[k][1] - tris[k][0], tris[k][2] - tris[k][0])) for k in ref[i][1]]
        images = [tx[i]]
        for c, nrm in planes:
            images.append(images[-1] - 2 * ((images[-1] - c) @ nrm) / (nrm @ nrm) * nrm)
        assert abs(res.path_length[i] - np.linalg.norm(rx[i] - images[-1])) < 2 * ulp
        x = rx[i]
        for b in reversed(range(B)):
            c, nrm = planes[b]
            u = images[b + 1] - x
            x = x + ((c - x) @ nrm) / (u @ nrm) * u
            assert np.linalg.norm(got[i, b] - x) < 2 * ulp, (i, b, got[i, b] - x)
