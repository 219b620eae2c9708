"""Every software query on a tree built to exhaust the walk's stack, against
the OptiX backend and NumPy brute forces.

The scene is a flat mesh in z = 0 whose triangles' boxes all contain one
corner region: per Morton level, slivers centred in the three quadrants
around it that miss it, and one small triangle in it that blocks whatever
crosses it. A ray crossing the plane there enters every box at the same
distance, so the walk takes the slots in their order, down the deepest path
first, keeping every sibling it passes on its stack: laid out fully eight
wide, that path needs more than the 64 entries a software walk has. A mirror
at z = -2 gives the paths that cross the plane something to end on.
"""
import numpy as np
import pytest

from helpers import TRACE_BACKENDS as BACKENDS, np3, npv, vec3 as v3
from test_dfr_accum_direct import counters, grid as dfr_grid, material as dfr_material, options as dfr_options
from test_dfr_accum_direct import states as dfr_states
from test_dfr_paths import options as path_options, paths as path_rows, reference as path_reference
from test_dfr_paths import states as path_states, HALF, RX_WORKED, C0
from test_dfr_accum_coherent import cplx, grid as coherent_grid, options as coherent_options, records
from test_reflection_accumulation import (grid as accum_grid, material as accum_material,
                                          options as accum_options, reference as accum_reference, result_arrays)
from test_reflection_trace import chain_tracer
from test_refl_epc_field import field as epc_field, fopts, reference as field_reference
from test_segment_visibility import brute_visible

SIZE = 16.0
E = SIZE * 2.0 ** -14  # the blocker's scale


def nested_slivers(levels=10, per=64, seed=0):
    """Triangles (n, 3, 3) of the flat mesh; the blocker is the last one."""
    rng = np.random.default_rng(seed)
    tris = []
    for k in range(1, levels + 1):
        s = SIZE * 2.0 ** -k
        for qx, qy in ((1, 0), (0, 1), (1, 1)):
            # Box [0, X] x [0, Y], centred in quadrant (qx, qy) of [0, s]^2
            # and well inside it; the sliver hugs the box's far diagonal.
            X = 2 * (qx * 0.5 + rng.uniform(0.1, 0.4, per)) * s
            Y = 2 * (qy * 0.5 + rng.uniform(0.1, 0.4, per)) * s
            f = rng.uniform(0.02, 0.1, per)
            z = np.zeros(per)
            tris.append(np.stack([np.stack([z, Y, z], 1), np.stack([X, z, z], 1),
                                  np.stack([(0.5 + f) * X, (0.5 + f) * Y, z], 1)], 1))
    tris.append(np.array([[[0, SIZE, 0], [SIZE, 0, 0], [SIZE, SIZE, 0]]]))
    tris.append(np.array([[[0.5 * E, 0.5 * E, 0], [3 * E, 0.5 * E, 0], [0.5 * E, 3 * E, 0]]]))
    return np.concatenate(tris).astype(np.float32).astype(np.float64)


FLAT = nested_slivers()
MIRROR = np.array([[[1, 1, -2], [10, 1, -2], [1, 10, -2]]], np.float64)
TRIS = np.concatenate([FLAT, MIRROR])
BLOCKER, MIRROR_ID, N = len(FLAT) - 1, len(FLAT), len(TRIS)
# Where paths cross the plane: inside the blocker, and in the gap beside it
# (inside every box, on no triangle).
B = np.array([1.25 * E, 1.25 * E, 0.0])
G = np.array([0.25 * E, 0.25 * E, 0.0])
DOWN = np.array([1.0, 1.0, -1.0])
UNIT = DOWN / np.sqrt(3.0)


@pytest.fixture(scope="module")
def scenes(C, dr_jit):
    out = {}
    L = dr_jit
    for trace in BACKENDS:
        s = C.Scene("drjit", trace)
        for tris in (FLAT, MIRROR):
            faces = np.arange(3 * len(tris), dtype=np.int32).reshape(-1, 3)
            m = C.Mesh(v3(L, tris.reshape(-1, 3)), L.Array3i(*(L.Int(faces[:, i]) for i in range(3))))
            m.edges_enabled = False
            s.add_mesh(m, False)
        s.build()
        out[trace] = s
    return out


def each(scenes, run):
    """run(scene, trace) on both backends."""
    return {trace: run(scenes[trace], trace) for trace in BACKENDS}


def nearest(o, d):
    """Brute-force nearest hit (t, triangle) of each ray over TRIS, float64."""
    chains = chain_tracer(TRIS, None, o, d, np.full(len(o), np.inf), 1, 1e-5, 1e8)
    return [(rows[0][0], rows[0][1]) if rows else (np.inf, -1) for rows, _ in chains]


# ---------------------------------------------------------------- segment visibility

SEG_A = np.array([B - DOWN, B + (0.5, -0.25, -1), B + (0, 0, 1), G - DOWN, G - (0, 0, 1)])
SEG_B = np.array([B + DOWN, B - (0.5, -0.25, -1), B - (0, 0, 1), G + DOWN, G + (0, 0, 1)])


def test_segment_visibility(scenes, dr_jit):
    L = dr_jit
    n = len(SEG_A)
    want, certain, _ = brute_visible(TRIS, SEG_A, SEG_B)
    assert certain.all() and want.tolist() == [False, False, False, True, True]
    ignore = np.tile([BLOCKER, -1], n)
    want_ign, certain_ign, _ = brute_visible(TRIS, SEG_A, SEG_B, ignore.reshape(n, 2))
    assert certain_ign.all() and want_ign.all()
    # Pair: the second target is reached through the gap.
    b2 = 2 * G - SEG_A
    want_b2, certain_b2, _ = brute_visible(TRIS, SEG_A, b2)
    assert certain_b2.all() and want_b2.all()
    # Edge: a short edge under the crossing point, the source above it.
    src = np.array([B + (0, 0, 1), G + (0, 0, 1)])
    epos = np.array([B - (5e-5, 0, 1), G - (5e-5, 0, 1)])
    ends = np.concatenate([epos, epos + (1e-4, 0, 0)])
    edge_vis, edge_certain, _ = brute_visible(TRIS, np.concatenate([src, src]), ends)
    assert edge_certain.all() and edge_vis.tolist() == [False, True, False, True]
    # Chains of three points: above the plane, then across it.
    pts = np.array([[X - 2 * DOWN, X - DOWN, X + DOWN] for X in (B, G)])
    first = [brute_visible(TRIS, pts[:, j], pts[:, j + 1]) for j in range(2)]
    assert all(f[1].all() for f in first) and first[0][0].all() and first[1][0].tolist() == [False, True]

    def run(s, trace):
        r = {}
        r["visible"] = npv(s.visible(v3(L, SEG_A), v3(L, SEG_B)).visible)
        r["ignored"] = npv(s.visible(v3(L, SEG_A), v3(L, SEG_B), L.Int(ignore.astype(np.int32))).visible)
        p = s.visible_pair(v3(L, SEG_A), v3(L, SEG_B), v3(L, b2))
        r["pair"] = npv(p.visible_a), npv(p.visible_b)
        r["edge"] = npv(s.visible_edge(v3(L, src), v3(L, epos), v3(L, [(1, 0, 0)] * 2), L.Float([0, 0]),
                                       L.Float([1e-4, 1e-4]), [0.0, 0.5, 1.0]).any_visible)
        c = s.visible_chain(v3(L, pts.reshape(-1, 3)), L.Int([3, 3]))
        r["chain"] = npv(c.all_visible), npv(c.first_blocked_segment), npv(c.first_blocked_prim)
        return r

    for trace, r in each(scenes, run).items():
        assert r["visible"].tolist() == want.tolist(), trace
        assert r["ignored"].all(), trace
        assert r["pair"][0].tolist() == want.tolist() and r["pair"][1].all(), trace
        assert r["edge"].tolist() == [False, True], trace
        # The blocker is the chain's only candidate, so both backends name it.
        assert [x.tolist() for x in r["chain"]] == [[False, True], [1, -1], [BLOCKER, -1]], trace


# ---------------------------------------------------------------- ray queries

def test_closest_hit_occlusion_and_first_blocker(scenes, C, dr_jit):
    L = dr_jit
    o = np.array([B - DOWN, G - DOWN, B + (0, 0, 1)])
    d = np.array([UNIT, UNIT, (0, 0, -1)])
    want = nearest(o, d)
    assert [k for _, k in want] == [BLOCKER, MIRROR_ID, BLOCKER]

    def run(s, trace):
        hit = s.intersect(C.Ray(v3(L, o), v3(L, d)))
        shadow = C.Ray(v3(L, o), v3(L, d))
        shadow.tmax = L.Float([2.0, 2.0, 2.0])
        r = dict(t=npv(hit.t), prim=npv(hit.global_prim_id), occluded=npv(s.shadow_test(shadow)))
        if trace == "cuda":
            tmax = L.Float([10.0] * 3)
            r["first"] = list(s._cuda_first_blocker_selftest(v3(L, o), v3(L, d), tmax))
            r["first_ignoring"] = list(s._cuda_first_blocker_selftest(v3(L, o), v3(L, d), tmax, [BLOCKER]))
        return r

    for trace, r in each(scenes, run).items():
        assert r["prim"].tolist() == [k for _, k in want], trace
        np.testing.assert_allclose(r["t"], [t for t, _ in want], rtol=1e-5)
        assert r["occluded"].tolist() == [True, False, True], trace
        if trace == "cuda":
            assert r["first"] == [BLOCKER, MIRROR_ID, BLOCKER]
            assert r["first_ignoring"] == [MIRROR_ID, MIRROR_ID, -1]


# ---------------------------------------------------------------- reflections

RAY_O = np.array([B - DOWN, G - DOWN])
RAY_D = np.array([UNIT, UNIT])


@pytest.mark.parametrize("symbolic", [False, True], ids=["native", "lazy"])
def test_reflection_trace(scenes, C, dr_jit, symbolic):
    L = dr_jit
    # One bounce: the trailing ray off the mirror meets overlapping slivers,
    # whose equal distances make only its distance comparable.
    tmin = 1e-3 if symbolic else 1e-5
    ref = chain_tracer(TRIS, None, RAY_O, RAY_D, np.full(2, np.inf), 1, tmin, 1e8)
    assert [len(rows) for rows, _ in ref] == [1, 1]
    ids = [rows[0][1] for rows, _ in ref]
    t = [rows[0][0] for rows, _ in ref]
    trailing_t = [trail[0] for _, trail in ref]
    assert ids == [BLOCKER, MIRROR_ID] and trailing_t[0] == np.inf and trailing_t[1] < np.inf

    def run(s, trace):
        tr = s.trace_reflections(C.Ray(v3(L, RAY_O), v3(L, RAY_D)), 1, symbolic=symbolic)
        if symbolic:  # per-bounce records, no trailing ray
            return npv(tr.bounce_count), npv(tr.bounces[0].global_prim_ids), npv(tr.bounces[0].t), None
        return npv(tr.bounce_count), npv(tr.global_prim_ids), npv(tr.t), npv(tr.trailing_t)

    for trace, (count, got_ids, got_t, got_trailing) in each(scenes, run).items():
        assert count.tolist() == [1, 1] and got_ids.tolist() == ids, trace
        np.testing.assert_allclose(got_t, t, rtol=1e-5)
        if got_trailing is not None:
            np.testing.assert_allclose(got_trailing, trailing_t, rtol=1e-5)


def test_reflection_accumulation(scenes, C, dr_jit):
    L = dr_jit
    g = dict(axis=2, position=0.5, lo=(B[0] - 1, B[1] - 1), hi=(B[0] + 5, B[1] + 5), res=(3, 3))
    opt = dict(wavelength=0.7, solid_angle_per_ray=0.01, cell_area=0.5)
    mat = dict(eta_r=[4.0] * N, sigma=[0.01] * N, gain=[1.0] * N, mu_r=[1.0] * N, valid=[True] * N)
    pol = np.tile([0.3, 1.0, 0.2], (2, 1))
    ref_p, ref_f, ref_c = accum_reference(TRIS, mat, RAY_O, RAY_D, RAY_O, pol, 1, g, opt)
    assert ref_c == 1

    def run(s, trace):
        return result_arrays(s.accumulate_reflections(
            C.Ray(v3(L, RAY_O), v3(L, RAY_D)), v3(L, RAY_O), accum_grid(C, g["axis"], g["position"], g["lo"],
                                                                         g["hi"], g["res"]),
            accum_material(C, L, N, eta_r=4.0, sigma=0.01), 1, accum_options(C, **opt), True, v3(L, pol)))

    for trace, (power, field, count) in each(scenes, run).items():
        assert count == ref_c, trace
        np.testing.assert_allclose(power, ref_p, rtol=1e-4, atol=1e-4 * ref_p.max())
        np.testing.assert_allclose(field, ref_f, rtol=1e-3, atol=1e-3 * np.abs(ref_f).max())


def test_epc_paths_and_fields(scenes, C, dr_jit):
    L = dr_jit
    # Path rays: off the blocker to a receiver above it, off the mirror (the
    # ray crosses the gap) to one below the plane.
    rx = np.array([B + (1, 1, 1), G + (3, 3, -1)])
    want = nearest(RAY_O, RAY_D)
    assert [k for _, k in want] == [BLOCKER, MIRROR_ID]
    hits = RAY_O + RAY_D * np.array([t for t, _ in want])[:, None]
    length = np.linalg.norm(hits - RAY_O, axis=1) + np.linalg.norm(rx - hits, axis=1)
    for a, b in ((RAY_O, hits), (hits, rx)):
        vis, certain, _ = brute_visible(TRIS, a, b, [[BLOCKER, MIRROR_ID]] * 2)
        assert certain.all() and vis.all()
    # Fields from transmitters over the mirror: the first path crosses the
    # plane in the blocker, the second in the gap.
    field_rx = np.array([B + (3, 3, -1), G + (3, 3, -1)])
    planes = [((0, 0, -2), (0, 0, 1))]
    refs = [field_reference(tx, r, planes, (1, 0, 0), [4.0], [1.0], [0.0], [1.0]) for tx, r in zip(RAY_O, field_rx)]
    mirror_points = np.array([r[1][0] for r in refs])
    np.testing.assert_allclose(mirror_points, np.array([B, G]) + (2, 2, -2), atol=1e-9)
    vis, certain, _ = brute_visible(TRIS, RAY_O, mirror_points, [[MIRROR_ID]] * 2)
    assert certain.all() and vis.tolist() == [False, True]

    def run(s, trace):
        p = s.trace_refl_epc(C.Ray(v3(L, RAY_O), v3(L, RAY_D)), v3(L, rx), 1)
        o = fopts(C, L, [(0, 0, -2)] * 2, [(0, 0, 1)] * 2, [MIRROR_ID] * 2)
        f = s.trace_refl_epc_field(v3(L, RAY_O), v3(L, field_rx), 1, o)
        return (npv(p.valid), npv(p.prim_ids), npv(p.path_length), np3(p.reflection_points), npv(f.valid),
                epc_field(f))

    for trace, (valid, prims, plen, points, fvalid, E) in each(scenes, run).items():
        assert valid.tolist() == [True, True] and prims.tolist() == [BLOCKER, MIRROR_ID], trace
        np.testing.assert_allclose(plen, length, rtol=1e-5)
        np.testing.assert_allclose(points, hits, atol=1e-5)
        assert fvalid.tolist() == [False, True], trace
        assert not E[0].any()
        np.testing.assert_allclose(E[1], refs[1][2], rtol=1e-4, atol=1e-9)


# ---------------------------------------------------------------- diffraction

DELTA = 1e-4  # edge length: every hop of a state crosses the plane within DELTA / 4 of its point


def test_first_order_and_chained_diffraction(scenes, C, dr_jit):
    L = dr_jit
    gains, valid = [1.0] * N, [False] * N

    def direct(X):
        # An edge below the plane, the source above: the source hops cross it at X.
        T = X - (DELTA / 4, 0, 1)
        row = dict(pos=tuple(T), dir=(1, 0, 0), t=(0, DELTA), src=tuple(T + (0, 0, 2)), power=1.0,
                   alpha=1.5 * np.pi, prim0=-1, prim1=-1)
        g = dfr_grid(C, pos=T[2] - 3, b=(T[0], T[0] + 1, T[1] - 0.5, T[1] + 0.5), res=(2, 2))
        hops = (T + (0, 0, 2), T), (T + (0, 0, 2), T + (DELTA, 0, 0))
        return row, g, hops

    def chained(X):
        # The source and the first edge above the plane, the second edge
        # below it: the hops between the edges cross it at X.
        T = X - (DELTA / 4, DELTA / 4, -0.5)
        first = dict(pos=tuple(T), dir=(1, 0, 0), t=(0, DELTA), src=tuple(T + (0, 0, 2)), power=1.0,
                     alpha=1.5 * np.pi, prim0=-1, prim1=-1)
        second = dict(first, pos=tuple(T - (0, 0, 1)), dir=(0, 1, 0), src=(0, 0, 0))
        g = dfr_grid(C, pos=T[2] - 3, b=(T[0], T[0] + 1, T[1], T[1] + 1), res=(2, 2))
        hops = (T, T - (0, 0, 1)), (T + (DELTA, 0, 0), T + (0, DELTA, -1))
        return (first, second), g, hops

    samples = 16
    expected = {}
    for X, name in ((B, "blocked"), (G, "clear")):
        for kind, make in (("direct", direct), ("chained", chained)):
            hops = make(X)[2]
            vis, certain, _ = brute_visible(TRIS, [a for a, _ in hops], [b for _, b in hops])
            assert certain.all() and vis.tolist() == [name == "clear"] * 2
            expected[kind, name] = name == "clear"

    def run(s, trace):
        r = {}
        for X, name in ((B, "blocked"), (G, "clear")):
            row, g, _ = direct(X)
            r["direct", name] = s.accum_dfr_direct(
                dfr_states(C, L, [row]), g, dfr_material(C, L, gains, valid),
                dfr_options(C, direct_samples=samples, strategy_mask=1, collect_debug_counts=True))
            (first, second), g, _ = chained(X)
            init, rec = dfr_states(C, L, [first]), dfr_states(C, L, [second])
            init.edge_index, rec.edge_index = L.Int([0]), L.Int([1])
            r["chained", name] = s.accum_dfr(
                init, rec, g, dfr_material(C, L, gains, valid),
                dfr_options(C, direct_samples=samples, strategy_mask=1, max_order=2, collect_debug_counts=True))
        return {k: (counters(v), np.array(v.power, np.float64)) for k, v in r.items()}

    got = each(scenes, run)
    for key, clear in expected.items():
        for trace in BACKENDS:
            c, power = got[trace][key]
            if clear:
                assert c["vis_rejects"] == c["edge_vis_rejects"] == 0 and power.sum() > 0, (trace, key, c)
            else:
                assert c["direct_count"] == 0 and not power.any(), (trace, key, c)
                assert c["vis_rejects"] + c["edge_vis_rejects"] == samples, (trace, key, c)
        assert got["cuda"][key][0] == got["optix"][key][0], key
        np.testing.assert_allclose(got["cuda"][key][1], got["optix"][key][1], rtol=1e-6, atol=1e-16)


def test_coherent_diffraction_and_path_export(scenes, C, dr_jit):
    L = dr_jit
    # The half plane of the worked examples (edge along x through the origin,
    # source (-2, 1, 1)) moved so that its source hop crosses the plane at X:
    # the stationary point is the moved origin.
    shift = {name: X + (1, -0.5, -0.5) for X, name in ((B, "blocked"), (G, "clear"))}
    rx = np.asarray(RX_WORKED, float)
    rows = {name: dict(HALF, pos=tuple(np.asarray(HALF["pos"]) + T), src=tuple(np.asarray(HALF["src"]) + T))
            for name, T in shift.items()}
    ref = {name: path_reference([row], [rx + shift[name]], 1, 1, [tuple(t) for t in TRIS])
           for name, row in rows.items()}
    assert len(ref["blocked"]) == 0 and len(ref["clear"]) == 1
    np.testing.assert_allclose(ref["clear"][0, 3], 7.348469 / C0, rtol=1e-6)
    cell = {name: (4 + T[0], -2 + T[2]) for name, T in shift.items()}

    def run(s, trace):
        r = {}
        for name, T in shift.items():
            exported = s.trace_dfr_paths(v3(L, [(0, 0, 0)]), v3(L, [rx + T]), path_states(C, L, [rows[name]]),
                                         dfr_material(C, L, [1.0] * N, [True] * N), path_options(C))
            st = records(C, L)
            st.edge_pos = v3(L, [np.array((-5, 0, 0)) + T])
            st.src = v3(L, [np.array((-2, 1, 1)) + T])
            x, z = cell[name]
            g = coherent_grid(C, axis=1, pos=-2 + T[1], b=(x - 0.5, x + 0.5, z - 0.5, z + 0.5), res=(1, 1))
            c = s.accum_dfr_coherent_direct(st, g, C.DfrMaterial(), coherent_options(C, wavelength=1.0, collect_debug_counts=True))
            r[name] = (path_rows(exported), int(c.direct_count[0]), int(c.visibility_reject_count[0]),
                       cplx(c.direct_field_x)[0])
        return r

    for trace, r in each(scenes, run).items():
        for name in shift:
            exported, count, rejected, fx = r[name]
            want = ref[name]
            assert exported[:, :3].tolist() == want[:, :3].tolist(), (trace, name)
            np.testing.assert_allclose(exported[:, 3], want[:, 3], rtol=2e-6)
            np.testing.assert_allclose(exported[:, 4:7], want[:, 4:7], atol=2e-4)
            assert (count, rejected) == ((1, 0) if name == "clear" else (0, 1)), (trace, name)
            # The worked example's amplitude, wherever it is moved to.
            assert abs(fx) == pytest.approx(0.0209705 if name == "clear" else 0.0, rel=1e-4, abs=1e-12)
