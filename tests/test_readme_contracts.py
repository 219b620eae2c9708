"""What the README says a caller must give and may expect, where no other test
pins it: which ray member sets the count of the native reflection queries,
that a ray's hit distance counts in lengths of its direction (and how far a
tmax of +inf is searched), that the transmitter-state builder normalises the
directions it is given while a UTD state's edge direction is read as given,
the margins segment tests keep at their ends, how the sampled diffraction
accumulations share their samples among states, that the path export tries
only the first max_paths states, which of k and wavelength (and whose
polarisation) each diffraction field follows, and which incident wave the
accumulation over UTD states reads. Every scene is turned off the axes."""
import math

import drjit as dr
import numpy as np
import pytest

import kp_reference as kp
from helpers import make_ray, npv, vec3

# The turn of every scene: 30 degrees about z, then 20 about x.
c, s = math.cos(math.pi / 6), math.sin(math.pi / 6)
TURN = np.array([[1, 0, 0], [0, math.cos(0.35), -math.sin(0.35)], [0, math.sin(0.35), math.cos(0.35)]]) @ \
    np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def scene_of(C, L, corners, faces, trace="optix", edge="drjit"):
    s = C.Scene(edge, trace)
    s.add_mesh(C.Mesh(vec3(L, corners), L.Array3i(*(L.Int([f[k] for f in faces]) for k in range(3)))))
    s.build()
    return s


def cplx(a):
    return npv(dr.real(a)) + 1j * npv(dr.imag(a))


def conductor(C, L, n):
    """A material table of n perfectly conducting triangles."""
    mat = C.DfrMaterial()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (L.Float([1.0] * n),) * 4
    mat.valid = L.Bool([False] * n)
    return mat


def screen(C, L, length, trace="optix"):
    """A screen `length` long and 3 m tall standing on the turned z = 0
    plane, centred on the origin, its top edge a knife edge: the edge's start,
    its direction, face 0's normal and the scene."""
    e, up = TURN @ [1, 0, 0], TURN @ [0, 0, 1]
    a = -length / 2 * e
    sc = scene_of(C, L, np.array([a, -a, -a + 3 * up, a + 3 * up]), [(0, 1, 2), (0, 2, 3)], trace)
    return a + 3 * up, e, np.cross(up, e), sc


def tx_edge(C, L, start, e, n0, length):
    edge = C.DfrCoherentEdge()
    edge.count, edge.edge_index = 1, L.Int([0])
    edge.edge_pos, edge.edge_dir = vec3(L, [start]), vec3(L, [e])
    edge.n0, edge.n_face_n, edge.wedge_n = vec3(L, [n0]), vec3(L, [-n0]), L.Float([2.0])
    edge.edge_line_min, edge.edge_line_max = L.Float([0.0]), L.Float([length])
    edge.adjacent_face0 = edge.adjacent_face1 = L.Int([1])
    return edge


def edge_states(C, L, start, e, n0, length, K, tx):
    """The edge of `screen` as K equal sampled states lit from tx."""
    st = C.DfrStates()
    st.count, st.edge_index = K, L.Int(np.arange(K, dtype=np.int32))
    st.edge_pos, st.edge_dir = vec3(L, [start] * K), vec3(L, [e] * K)
    st.edge_t_min, st.edge_t_max = L.Float(np.arange(K) * length / K), L.Float((np.arange(K) + 1) * length / K)
    st.n0, st.n1 = vec3(L, [n0] * K), vec3(L, [-n0] * K)
    st.prim0 = st.prim1 = L.Int([1] * K)
    st.exterior_angle = L.Float([2 * math.pi] * K)
    st.src, st.src_power = vec3(L, [tx] * K), L.Float([1.0] * K)
    st.wi = st.d0 = vec3(L, [e] * K)
    st.prefix_depth = L.Int([0] * K)
    return st


def square(half, centre=(0, 0, 0), turn=TURN):
    """Two triangles of a square 2 half wide in the turned z = 0 plane."""
    q = np.array([(-half, -half, 0), (half, -half, 0), (half, half, 0), (-half, half, 0)], float)
    return q @ turn.T + centre, [(0, 1, 2), (0, 2, 3)]


def test_native_reflection_queries_count_rays_by_their_origins(C, dr_jit, trace):
    """One-lane directions are shared by every ray; a one-lane origin with
    wider directions is refused, on the accumulation, the native trace and
    the EPC search alike."""
    L = dr_jit
    corners, faces = square(50.0)
    sc = scene_of(C, L, corners, faces, trace)
    up = TURN @ [0, 0, 1]
    o = [TURN @ p + 2 * up for p in [(0, 0, 0), (1, 2, 0), (-3, 1, 0)]]
    full = make_ray(C, L, o, [-up] * 3)
    shared = make_ray(C, L, o, [-up])
    narrow = make_ray(C, L, [o[0]], [-up] * 3)
    narrow.tmax = L.Float([math.inf] * 3)
    g = C.AccumGrid()
    g.axis, g.position, g.resolution0, g.resolution1 = 2, 0.5, 4, 4
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -5.0, 5.0, -5.0, 5.0
    m = C.Material()
    m.eta_r, m.sigma, m.gain, m.mu_r = L.Float([5.0] * 2), L.Float([0.0] * 2), L.Float([1.0] * 2), L.Float([1.0] * 2)
    m.valid = L.Bool([True] * 2)
    rx = vec3(L, [TURN @ [0, 0, 1]])
    queries = {
        "Scene::accumulate_reflections(): ": lambda r: npv(sc.accumulate_reflections(r, vec3(L, [o[0]]), g, m, 2)
                                                           .reflection_power),
        "Scene::trace_reflections(): ": lambda r: npv(sc.trace_reflections(r, 2, symbolic=False).bounce_count),
        "Scene::trace_refl_epc(): ": lambda r: npv(sc.trace_refl_epc(r, rx, 1).path_length),
    }
    for prefix, query in queries.items():
        np.testing.assert_array_equal(query(shared), query(full))
        with pytest.raises(RuntimeError) as err:
            query(narrow)
        assert str(err.value) == prefix + "ray fields must have matching widths."


@pytest.mark.parametrize("query", ["intersect", "shadow_test"])
def test_hit_distance_counts_in_lengths_of_the_direction(C, dr_jit, trace, query):
    """Hits with t below 1e-3 are skipped, t in lengths of d: a direction of
    length 1e5 misses a square 10 m ahead and finds one 1 km ahead at
    t = 0.01, as a unit direction finds both."""
    L = dr_jit
    up = TURN @ [0, 0, 1]
    for ahead, seen_long in [(10.0, False), (1000.0, True)]:
        corners, faces = square(5.0)
        sc = scene_of(C, L, corners, faces, trace)
        o = [TURN @ [0.3, -0.2, 0] + ahead * up]
        for length, seen in [(1.0, True), (1e5, seen_long)]:
            ray = make_ray(C, L, o, [-length * up])
            if query == "intersect":
                t = npv(sc.intersect(ray).t)[0]
                assert (np.isfinite(t), seen) == (seen, seen), (ahead, length)
                if seen:
                    assert t == pytest.approx(ahead / length, rel=1e-5)
            else:
                assert npv(sc.shadow_test(ray)).tolist() == [seen], (ahead, length)


def test_an_infinite_tmax_is_searched_to_t_1e8(C, dr_jit, trace):
    """A direction of length 1e-9 with tmax +inf misses a square 1 m ahead
    (t = 1e9) on intersect, shadow_test and both reflection traces, and
    finds it with tmax 1e30; the reflection accumulation and the EPC search
    answer as for a unit direction."""
    L = dr_jit
    up = TURN @ [0, 0, 1]
    corners, faces = square(5.0)
    sc = scene_of(C, L, corners, faces, trace)
    o = TURN @ [0.1, 0.2, 0] + up
    g = C.AccumGrid()
    g.axis, g.position, g.resolution0, g.resolution1 = 2, float(o[2] - 0.5 * up[2]), 1, 1
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = o[0] - 2, o[0] + 2, o[1] - 2, o[1] + 2
    m = C.Material()
    m.eta_r, m.sigma, m.gain, m.mu_r = L.Float([1.0] * 2), L.Float([1e7] * 2), L.Float([1.0] * 2), L.Float([1.0] * 2)
    m.valid = L.Bool([True] * 2)
    d = -up + 0.1 * (TURN @ [0, 1, 0])

    def answers(length, tmax):
        ray = make_ray(C, L, [o], [length * d], tmax=None if tmax is None else [tmax])
        return (npv(sc.intersect(ray).t)[0], npv(sc.shadow_test(ray))[0],
                npv(sc.trace_reflections(ray, 1, symbolic=False).bounce_count)[0],
                npv(sc.trace_reflections(ray, 1, symbolic=True).bounce_count)[0])

    t, blocked, native, symbolic = answers(1e-9, None)
    assert (t, blocked, native, symbolic) == (math.inf, False, 0, 0)
    t, blocked, native, symbolic = answers(1e-9, 1e30)
    assert t == pytest.approx(1e9, rel=1e-4) and (blocked, native, symbolic) == (True, 1, 1)
    rx = vec3(L, [o + 0.2 * (TURN @ [0, 1, 0])])
    out = []
    for length in (1.0, 1e-9):
        ray = make_ray(C, L, [o], [length * d])
        epc = sc.trace_refl_epc(ray, rx, 1)
        power = npv(sc.accumulate_reflections(ray, vec3(L, [o]), g, m, 1).reflection_power)
        out.append((npv(epc.valid)[0], npv(epc.path_length)[0], power.sum()))
    assert out[0][0] and out[0][2] > 0
    assert out[1][0] and out[1][1] == pytest.approx(out[0][1], rel=1e-5)
    assert out[1][2] == pytest.approx(out[0][2], rel=0.01)


def test_tx_state_builder_normalises_directions_and_normals(C, dr_jit):
    """An edge direction or face normals of other lengths give the same unit
    state and the same field: edge_line_min and edge_line_max count metres
    along the unit direction."""
    L = dr_jit
    e = TURN @ [1, 0, 0]
    up = TURN @ [0, 0, 1]
    n0 = np.cross(up, e)
    a = -20 * e
    corners = np.array([a, -a, -a + 3 * up, a + 3 * up])
    sc = scene_of(C, L, corners, [(0, 1, 2), (0, 2, 3)])
    mat = C.DfrMaterial()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (L.Float([1.0, 1.0]),) * 4
    mat.valid = L.Bool([False, False])
    o = C.DfrCoherentOptions()
    o.wavelength, o.k = 0.125, 2 * math.pi / 0.125
    tx = vec3(L, [-10 * n0 + 1.5 * up])
    g = C.DfrGrid()
    g.axis, g.position, g.resolution0, g.resolution1 = 2, 3.0, 3, 3
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -4.0, 2.0, 4.0, 10.0

    def run(d, n_0, n_n):
        edge = C.DfrCoherentEdge()
        edge.count, edge.edge_index = 1, L.Int([0])
        edge.edge_pos, edge.edge_dir = vec3(L, [a + 3 * up]), vec3(L, [d])
        edge.n0, edge.n_face_n, edge.wedge_n = vec3(L, [n_0]), vec3(L, [n_n]), L.Float([2.0])
        edge.edge_line_min, edge.edge_line_max = L.Float([0.0]), L.Float([40.0])
        edge.adjacent_face0 = edge.adjacent_face1 = L.Int([1])
        st = sc.build_dfr_coherent_tx_states(edge, tx, mat, o)
        assert st.count == 1
        f = sc.accum_dfr_coherent_direct(st, g, mat, o)
        assert npv(f.direct_count).tolist() == [1] * 9
        return npv(st.edge_dir.x), sum(np.abs(npv(dr.real(x)) + 1j * npv(dr.imag(x))) ** 2
                                        for x in (f.direct_field_x, f.direct_field_y, f.direct_field_z))

    unit_dir, unit = run(e, n0, -n0)
    for d, n_0, n_n in [(2 * e, n0, -n0), (e, 3 * n0, -0.5 * n0), (0.25 * e, 2 * n0, -2 * n0)]:
        edge_dir, field = run(d, n_0, n_n)
        assert edge_dir == pytest.approx(unit_dir, rel=1e-6) and unit_dir[0] == pytest.approx(e[0], rel=1e-6)
        np.testing.assert_allclose(field, unit, rtol=1e-4)


def test_segment_tests_keep_a_margin_at_each_end(C, dr_jit, trace):
    """A wall across a segment that ends 10 km out is missed within m of its
    end and 2 m of its start, m = 2^-19 of the largest coordinate of its
    ends (8.66 km: m = 1.65 cm), and met beyond: the figures of
    docs/accuracy.md, 1.6 cm missed and 1.7 cm met before the end, 3.3 cm
    missed and 3.4 cm met after the start."""
    L = dr_jit
    d = TURN @ [1, 0, 0]
    end = TURN @ [1e4, 0, 0]
    start = end - 50 * d
    assert 2.0 ** -19 * np.abs(np.concatenate([start, end])).max() == pytest.approx(0.0165, abs=1e-4)
    for at, along, missed in [(0.016, end, True), (0.017, end, False), (0.033, start, True), (0.034, start, False)]:
        wall = along + at * (d if along is start else -d)
        corners, faces = square(5.0, wall, TURN @ np.array([[0, 0, 1], [0, 1, 0], [-1, 0, 0]]).T)
        sc = scene_of(C, L, corners, faces, trace)
        seen = sc.visible(vec3(L, [start]), vec3(L, [end])).visible
        assert npv(seen).tolist() == [missed], (at, along is start)


def crossings(tris, a, b, lo, hi):
    """Whether each segment a-b meets a triangle between lo and hi metres
    from a (float64)."""
    d = b - a
    u = d / np.linalg.norm(d, axis=1)[:, None]
    p0, e1, e2 = tris[:, 0], tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]
    pv = np.cross(u[:, None, :], e2[None])
    det = np.einsum("tk,ntk->nt", e1, pv)
    inv = 1.0 / np.where(det != 0, det, 1.0)
    tv = a[:, None, :] - p0[None]
    qv = np.cross(tv, e1[None])
    bu = np.einsum("ntk,ntk->nt", tv, pv) * inv
    bv = np.einsum("nk,ntk->nt", u, qv) * inv
    t = np.einsum("tk,ntk->nt", e2, qv) * inv
    inside = (det != 0) & (bu >= 0) & (bv >= 0) & (bu + bv <= 1)
    return (inside & (t >= lo[:, None]) & (t <= hi[:, None])).any(1)


def test_segment_answers_1000_km_out_are_the_margins_and_the_rounding(C, dr_jit, trace):
    """A scene 20 m wide (three meshes of 40 random triangles) 1e6 m out, 300
    random segments over it: 13 of them answer otherwise than a float64 test
    of the whole segment, since the margins are 1.2 m and 2.4 m there;
    every answer is the float64 test's over the segment less its margins,
    or one that moving the ends by a float32 step of their coordinates (and
    the margins by as much) gives."""
    from test_segment_visibility import random_scene, tri_arrays
    L = dr_jit
    rng = np.random.default_rng(7)
    shift = 1e6 * np.array([0.62, -0.55, 0.56]) / np.linalg.norm([0.62, -0.55, 0.56])
    meshes = [(np.asarray(20 * v + shift, np.float32), f) for v, f in random_scene(rng)]
    sc = C.Scene("drjit", trace)
    for v, f in meshes:
        m = C.Mesh(vec3(L, v), L.Array3i(*(L.Int(f[:, k].astype(np.int32)) for k in range(3))))
        m.edges_enabled = False
        sc.add_mesh(m, False)
    sc.build()
    a, b = (np.asarray(rng.uniform(-4, 24, (300, 3)) + shift, np.float32).astype(np.float64) for _ in range(2))
    seen = npv(sc.visible(vec3(L, a), vec3(L, b)).visible).astype(bool)
    tris = tri_arrays([(v.astype(np.float64), f) for v, f in meshes])
    length = np.linalg.norm(b - a, axis=1)
    margin = lambda p, q: np.maximum(2.0 ** -19 * np.maximum(np.abs(p).max(1), np.abs(q).max(1)), 1e-5)  # noqa: E731
    whole = ~crossings(tris, a, b, np.full(300, 2e-5), length - 1e-5)
    assert (seen != whole).sum() >= 10
    m = margin(a, b)
    assert np.allclose(m, 1.18, rtol=0.01)
    less_margins = ~crossings(tris, a, b, 2 * m, length - m)
    step = 2.0 ** -23 * np.abs(np.concatenate([a, b])).max()
    jitter = np.random.default_rng(1)
    rounded = np.zeros(300, bool)
    for _ in range(24):
        pa, pb = (p + jitter.uniform(-step, step, p.shape) for p in (a, b))
        pm, pl = margin(pa, pb), np.linalg.norm(pb - pa, axis=1)
        rounded |= ~crossings(tris, pa, pb, 2 * pm + jitter.uniform(-step, step, 300),
                              pl - pm + jitter.uniform(-step, step, 300)) == seen
    assert np.all((seen == less_margins) | rounded), np.flatnonzero((seen != less_margins) & ~rounded)


def test_sampled_accumulations_share_their_samples_among_states(C, dr_jit):
    """The same edge given as 1, 2 or 10 equal states: the sampled first
    order's power falls by the number of states, the coherent accumulation
    over the same states gains that factor."""
    L = dr_jit
    e = TURN @ [1, 0, 0]
    up = TURN @ [0, 0, 1]
    n0 = np.cross(up, e)
    a = -20 * e + 3 * up
    tx = -10 * n0 + 1.5 * up
    sc = scene_of(C, L, np.array([a - 3 * up, -a + 3 * up, -a + 6 * up, a]), [(0, 1, 2), (0, 2, 3)])
    mat = C.DfrMaterial()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (L.Float([1.0, 1.0]),) * 4
    mat.valid = L.Bool([False, False])
    g = C.DfrGrid()
    g.axis, g.position, g.resolution0, g.resolution1 = 2, 1.0, 4, 4
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -6.0, 2.0, 2.0, 10.0

    def states(K):
        return edge_states(C, L, a, e, n0, 40.0, K, tx)

    so = C.DfrOptions()
    so.wavelength, so.k, so.samples, so.seed = 0.125, 2 * math.pi / 0.125, 400000, 3
    co = C.DfrCoherentOptions()
    co.wavelength, co.k = so.wavelength, so.k
    sampled, coherent = [], []
    for K in (1, 2, 10):
        sampled.append(npv(sc.accum_dfr_direct(states(K), g, mat, so).power).sum())
        f = sc.accum_dfr_coherent_direct(states(K), g, mat, co)
        coherent.append((np.abs(npv(dr.real(f.direct_field_x)) + 1j * npv(dr.imag(f.direct_field_x))) ** 2).sum())
    assert sampled[0] > 0 and coherent[0] > 0
    for K, p, q in zip((2, 10), sampled[1:], coherent[1:]):
        assert 10 * np.log10(p * K / sampled[0]) == pytest.approx(0, abs=0.1), K
        assert 10 * np.log10(q / (K * coherent[0])) == pytest.approx(0, abs=0.01), K


def test_a_wedge_relabelled_gives_the_same_field(C, dr_jit):
    """Face 0 is the face along n0 x e: a perfectly conducting right-angled
    wedge (a roof along d1 and a wall along d2 from the edge) given with
    face 0 the roof, or with the edge reversed and face 0 the wall (normals
    and face ids swapped), gives the same field at every cell; swapping only
    the normals describes another wedge and another field."""
    L = dr_jit
    d1, d2 = TURN @ [1, 0, 0], TURN @ [0, 0, -1]
    e = np.cross(d2, d1)
    p0 = -15 * e
    roof, wall = [p0, p0 + 30 * e, p0 + 30 * e + 8 * d1, p0 + 8 * d1], [p0, p0 + 8 * d2, p0 + 30 * e + 8 * d2, p0 + 30 * e]
    sc = scene_of(C, L, np.array(roof + wall), [(0, 1, 2), (0, 2, 3), (4, 5, 6), (4, 6, 7)])
    mat = C.DfrMaterial()
    mat.eta_r, mat.sigma, mat.mu_r, mat.gain = (L.Float([1.0] * 4),) * 4
    mat.valid = L.Bool([False] * 4)
    o = C.DfrCoherentOptions()
    o.wavelength, o.k = 0.125, 2 * math.pi / 0.125
    o.tx_pol_x, o.tx_pol_y, o.tx_pol_z = (TURN @ [0.3, 0.5, 0.8]).tolist()
    tx = vec3(L, [p0 + 14 * e - 6 * d1 + 4 * d2])  # below the roof's plane, beside the wall
    g = C.DfrGrid()
    g.axis, g.position, g.resolution0, g.resolution1 = 0, 0.0, 4, 4
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -8.0, 8.0, -8.0, 8.0

    def field(pos, d, n_0, n_n, f0, f1):
        edge = C.DfrCoherentEdge()
        edge.count, edge.edge_index = 1, L.Int([0])
        edge.edge_pos, edge.edge_dir = vec3(L, [pos]), vec3(L, [d])
        edge.n0, edge.n_face_n, edge.wedge_n = vec3(L, [n_0]), vec3(L, [n_n]), L.Float([1.5])
        edge.edge_line_min, edge.edge_line_max = L.Float([0.0]), L.Float([30.0])
        edge.adjacent_face0, edge.adjacent_face1 = L.Int([f0]), L.Int([f1])
        st = sc.build_dfr_coherent_tx_states(edge, tx, mat, o)
        if st.count == 0:
            return np.zeros((3, 16), complex)
        f = sc.accum_dfr_coherent_direct(st, g, mat, o)
        return np.array([npv(dr.real(x)) + 1j * npv(dr.imag(x)) for x in (f.direct_field_x, f.direct_field_y,
                                                                         f.direct_field_z)])

    # The cells outside the wedge (float64): not between the roof and the wall.
    i0, i1 = np.arange(16) % 4, np.arange(16) // 4
    cells = np.stack([np.zeros(16), -6.0 + 4 * i0, -6.0 + 4 * i1], 1) - p0
    outside = (cells @ d1 < 0) | (cells @ d2 < 0)
    given = field(p0, e, -d2, -d1, 0, 2)[:, outside]
    relabelled = field(p0 + 30 * e, -e, -d1, -d2, 2, 0)[:, outside]
    assert (np.sum(np.abs(given) ** 2, 0) > 0).sum() >= 8
    np.testing.assert_allclose(relabelled, given, rtol=1e-3, atol=1e-3 * np.abs(given).max())
    swapped = field(p0, e, -d1, -d2, 0, 2)[:, outside]
    assert np.abs(swapped - given).max() > 0.1 * np.abs(given).max()


@pytest.mark.parametrize("edge_length", [1.0, 1.1, 2.0])
def test_utd_state_edge_dir_is_read_as_given(C, dr_jit, edge_length):
    """The builder's states of the tour's screen (turned) on a grid 50 m wide
    around it: with unit edge_dir the field at three cells matches the
    float64 reference; edge_dir of length 2 moves the field of the median
    cell by 0.7 to 0.9 dB and of the worst by 30 dB or more, of length 1.1
    the worst by 5 dB or more (docs/accuracy.md: 0.81 and 37 dB, and 7.4
    dB)."""
    L = dr_jit
    start, e, n0, sc = screen(C, L, 40.0)
    up = TURN @ [0, 0, 1]
    tx = -10 * n0 + 1.5 * up
    mat = conductor(C, L, 2)
    o = C.DfrCoherentOptions()
    o.wavelength, o.k = 0.125, 2 * math.pi / 0.125
    o.tx_pol_x, o.tx_pol_y, o.tx_pol_z = up.tolist()
    st = sc.build_dfr_coherent_tx_states(tx_edge(C, L, start, e, n0, 40.0), vec3(L, [tx]), mat, o)
    g = C.DfrGrid()
    g.axis, g.position, g.resolution0, g.resolution1 = 2, 1.5, 50, 50
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -25.0, 25.0, -25.0, 25.0

    def power():
        f = sc.accum_dfr_coherent_direct(st, g, mat, o)
        return sum(np.abs(cplx(c)) ** 2 for c in (f.direct_field_x, f.direct_field_y, f.direct_field_z))

    unit = power()
    st.edge_dir = vec3(L, [edge_length * e])
    got = power()
    lit = unit > 0
    assert lit.sum() > 2000 and np.array_equal(got > 0, lit)
    db = np.abs(10 * np.log10(got[lit] / unit[lit]))
    if edge_length == 1.0:
        assert db.max() < 1e-3
        # Three cells on both sides of the screen against the float64 field.
        for i in (1230, 1533, 1838):
            R = np.array([-24.5 + i % 50, -24.5 + i // 50, 1.5])
            ref = kp.edge_diffraction(start, e, 40.0, n0, -n0, 2 * math.pi, tx, R, o.k, polarization=up).field
            assert 10 * np.log10(unit[i] / np.sum(np.abs(ref) ** 2)) == pytest.approx(0, abs=0.05), i
    elif edge_length == 2.0:
        assert 0.7 <= np.median(db) <= 0.9 and db.max() >= 30, (np.median(db), db.max())
    else:
        assert db.max() >= 5, db.max()


@pytest.mark.parametrize("route", ["coherent", "export"])
def test_diffraction_fields_follow_k_not_wavelength(C, dr_jit, dr_ad, trace, route):
    """k = 2 pi / 0.5 given with wavelength 0.125: the coherent accumulation
    over UTD states and the native path export give the float64 field at
    that k. The accumulation takes k and the polarisation from its own
    options, whatever the builder was given, the polarisation made
    transverse and unit (here of length 4); it reads no material, so an AD
    one passes. The sampled accumulation reads no k at all."""
    L = dr_jit
    start, e, n0, sc = screen(C, L, 40.0, trace)
    up = TURN @ [0, 0, 1]
    tx = -10 * n0 + 1.5 * up
    k = 2 * math.pi / 0.5
    g = C.DfrGrid()
    g.axis, g.position, g.resolution0, g.resolution1 = 2, 3.0, 3, 3
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -4.0, 2.0, 4.0, 10.0
    cells = np.array([[-3.0 + 2 * (i % 3), 5.0 + 2 * (i // 3), 3.0] for i in range(9)])
    pol = 4 * (TURN @ [0.6, 0.0, 0.8]) + 3 * n0  # partly along the rays
    mat = conductor(C, L, 2)
    if route == "coherent":
        built = C.DfrCoherentOptions()
        built.wavelength, built.k = 0.125, 2 * math.pi / 0.125
        built.tx_pol_x, built.tx_pol_y, built.tx_pol_z = e.tolist()
        # The builder needs the "optix" backend: states from there, the field on each.
        b_start, _, _, b_sc = screen(C, L, 40.0)
        st = b_sc.build_dfr_coherent_tx_states(tx_edge(C, L, b_start, e, n0, 40.0), vec3(L, [tx]), mat, built)
        o = C.DfrCoherentOptions()
        o.wavelength, o.k = 0.125, k
        o.tx_pol_x, o.tx_pol_y, o.tx_pol_z = pol.tolist()
        ad_mat = C.DfrMaterialAD()
        ad_mat.eta_r, ad_mat.sigma, ad_mat.mu_r, ad_mat.gain = (dr_ad.Float([1.0, 1.0]),) * 4
        ad_mat.valid = dr_ad.Bool([False, False])
        f = sc.accum_dfr_coherent_direct(st, g, ad_mat, o)
        got = np.stack([cplx(c) for c in (f.direct_field_x, f.direct_field_y, f.direct_field_z)], 1)
    else:
        pol = np.array([1.0, 0.0, 0.0])  # the export's
        o = C.DfrPathOptions()
        o.wavelength, o.k, o.max_paths = 0.125, k, 1
        r = sc.trace_dfr_paths(vec3(L, [tx]), vec3(L, cells), edge_states(C, L, start, e, n0, 40.0, 1, tx), mat, o)
        assert int(npv(r.count)[0]) == 9 and npv(r.rx_id)[:9].tolist() == list(range(9))
        got = np.stack([cplx(c)[:9] for c in (r.field_x, r.field_y, r.field_z)], 1)
        sampled = []
        for sampled_k in (2 * math.pi / 0.125, 0.0, math.nan):
            so = C.DfrOptions()
            so.wavelength, so.k, so.samples, so.seed = 0.125, sampled_k, 20000, 3
            sampled.append(npv(sc.accum_dfr_direct(edge_states(C, L, start, e, n0, 40.0, 1, tx), g, mat, so).power))
        assert sampled[0].sum() > 0
        for p in sampled[1:]:
            np.testing.assert_allclose(p, sampled[0], rtol=1e-5, atol=1e-6 * sampled[0].max())
    ref = np.array([kp.edge_diffraction(start, e, 40.0, n0, -n0, 2 * math.pi, tx, R, k, polarization=pol).field
                    for R in cells])
    np.testing.assert_allclose(got, ref, rtol=0, atol=2e-3 * np.abs(ref).max())


def test_max_paths_tries_the_first_states_only(C, dr_jit, trace):
    """trace_dfr_paths tries states 0 to max_paths - 1 of each pair, in the
    record's order: a 20 m knife edge given as 100 states of 0.2 m gives,
    with max_paths 8, the paths of the receiver whose stationary point lies
    in the first 1.6 m and no path to the others, nor to that one when those
    states are switched off; with max_paths 100 every receiver's paths add
    up to the float64 field of the whole edge."""
    L = dr_jit
    start, e, n0, sc = screen(C, L, 20.0, trace)
    up = TURN @ [0, 0, 1]
    tx = -10 * n0 + 1.5 * up
    rx = [8 * n0 + x * e + up for x in (-16.0, -3.0, 0.0, 5.0)]
    st = edge_states(C, L, start, e, n0, 20.0, 100, tx)
    mat = conductor(C, L, 2)

    def paths(max_paths, active=True):
        o = C.DfrPathOptions()
        o.wavelength, o.k, o.max_paths = 0.125, 2 * math.pi / 0.125, max_paths
        r = sc.trace_dfr_paths(vec3(L, [tx]), vec3(L, rx), st, mat, o, L.Bool(active))
        n = int(npv(r.count)[0])
        rows = np.stack([npv(r.rx_id)[:n], npv(r.edge0)[:n]], 1).astype(int)
        field = np.stack([cplx(c)[:n] for c in (r.field_x, r.field_y, r.field_z)], 1)
        order = np.lexsort((rows[:, 1], rows[:, 0]))
        return rows[order], field[order]

    rows, field = paths(100)
    for i, R in enumerate(rx):
        ref = kp.edge_diffraction(start, e, 20.0, n0, -n0, 2 * math.pi, tx, R, 2 * math.pi / 0.125).field
        got = field[rows[:, 0] == i].sum(0)
        assert 10 * np.log10(np.sum(np.abs(got) ** 2) / np.sum(np.abs(ref) ** 2)) == pytest.approx(0, abs=0.001), i
    first = rows[:, 1] < 8
    assert set(rows[~first, 0]) == {1, 2, 3} and set(rows[first, 0]) == {0} and first.sum() >= 2
    rows8, field8 = paths(8)
    np.testing.assert_array_equal(rows8, rows[first])
    np.testing.assert_allclose(field8, field[first], rtol=1e-5, atol=1e-6 * np.abs(field).max())
    assert paths(8, [False] * 8 + [True] * 92)[0].shape[0] == 0


def test_utd_accumulation_reads_the_incident_wave_as_each_state_says(C, dr_jit):
    """Over UTD states each state's select_stationary_point decides, not the
    options' select_diffraction_point: 1 (the builder's) makes the incident
    wave again at each receiver's stationary point, so the stored incident
    field, vector and scalar face coefficients are not read (NaN there
    changes nothing); 0 diffracts at edge_pos the wave stored in
    incident_jones_u, _v (doubled: the field doubles)."""
    L = dr_jit
    start, e, n0, sc = screen(C, L, 40.0)
    up = TURN @ [0, 0, 1]
    mat = conductor(C, L, 2)
    o = C.DfrCoherentOptions()
    o.wavelength, o.k = 0.125, 2 * math.pi / 0.125
    o.tx_pol_x, o.tx_pol_y, o.tx_pol_z = up.tolist()
    st = sc.build_dfr_coherent_tx_states(tx_edge(C, L, start, e, n0, 40.0), vec3(L, [-10 * n0 + 1.5 * up]), mat, o)
    g = C.DfrGrid()
    g.axis, g.position, g.resolution0, g.resolution1 = 2, 1.5, 4, 4
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -7.0, -3.0, 7.0, 11.0

    def field(opts=o):
        f = sc.accum_dfr_coherent_direct(st, g, mat, opts)
        return np.stack([cplx(c) for c in (f.direct_field_x, f.direct_field_y, f.direct_field_z)], 1)

    searched = field()
    assert np.all(np.abs(searched).sum(1) > 0)
    nan = L.Complex2f(L.Float([math.nan]), L.Float([math.nan]))
    st.incident_field = st.r_face0 = st.r_face_n = nan
    st.incident_vector_x = st.incident_vector_y = st.incident_vector_z = nan
    off = C.DfrCoherentOptions()
    off.wavelength, off.k, off.select_diffraction_point = o.wavelength, o.k, False
    off.tx_pol_x, off.tx_pol_y, off.tx_pol_z = up.tolist()
    np.testing.assert_array_equal(field(off), searched)
    st.select_stationary_point = L.Float([0.0])
    at_pos = field()
    assert np.all(np.isfinite(at_pos)) and np.abs(at_pos).max() > 0 and not np.allclose(at_pos, searched)
    st.incident_jones_u, st.incident_jones_v = 2 * st.incident_jones_u, 2 * st.incident_jones_v
    np.testing.assert_allclose(field(), 2 * at_pos, rtol=1e-6, atol=1e-6 * np.abs(at_pos).max())
