"""Segment tests at outdoor scales: a transmitter 1 m to 5 km from a screen's
edge, the whole scene also moved 10 km away from the origin, and points on
a wall 3 km away along one axis at a time. A point on the lit edge (or on
the lit face) is visible from the lit side, on every visibility path and in
the diffraction queries built on them; a face crossed well before the end
still blocks. Expectations come from the geometry itself
and from a float64 brute force over the float32 triangles and points."""
import numpy as np
import pytest

from helpers import vec3

DISTANCES = [1.0, 10.0, 100.0, 200.0, 1000.0, 2000.0, 5000.0]
# The scene near the origin, and the same scene moved by 10 km.
NEAR = np.array([12.0, -7.0, 3.0])
OFFSETS = {"near": NEAR, "10km": NEAR + np.array([1.0e4, -1.0e4, 3.0e3])}


def f32(x):
    return np.asarray(x, np.float32).astype(np.float64)


def rotation():
    """A fixed rotation that puts no axis of the screen on a world axis."""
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
