"""Scene.accum_dfr_direct: the worked example, every cell against a NumPy
evaluation of the draws, strategies and power model, both trace backends
staged and in one launch, rejection counters, the segment tests of the
diffraction programs, messages and routing."""
import json
import os
import subprocess
import sys
import textwrap

import drjit as dr
import numpy as np
import pytest

from helpers import TRACE_BACKENDS as BACKENDS, idx3, vec3, with_fields
from references import cell_centre, edge_weight, keller_cone, lowbias32, suffix_reflection, uniform, unit

P = "Scene::accum_dfr_direct(): "
PI32 = float(np.float32(np.pi))


# ---------------------------------------------------------------- helpers

def build_scene(C, L, meshes, trace):
    s = C.Scene("drjit", trace)
    for entry in meshes:
        verts, faces = entry[:2]
        m = C.Mesh(vec3(L, verts), idx3(L, faces))
        m.edges_enabled = False
        s.add_mesh(m, entry[2] if len(entry) > 2 else False)
    s.build()
    return s


FAR = ([(100, 100, 100), (101, 100, 100), (100, 101, 100)], [(0, 1, 2)])
FLOOR = ([(-20, -20, 0), (20, -20, 0), (20, 20, 0), (-20, 20, 0)], [(0, 1, 2), (0, 2, 3)])


def states(C, L, rows):
    """rows: dicts of pos, dir, t (t_min, t_max), src, power, alpha, prim0, prim1."""
    st = C.DfrStates()
    st.count = len(rows)
    col = lambda k: [r[k] for r in rows]
    st.edge_index = L.Int(list(range(len(rows))))
    st.edge_pos = vec3(L, col("pos"))
    st.edge_dir = vec3(L, col("dir"))
    st.edge_t_min = L.Float([r["t"][0] for r in rows])
    st.edge_t_max = L.Float([r["t"][1] for r in rows])
    st.n0 = vec3(L, [(0, 0, 1)] * len(rows))
    st.n1 = vec3(L, [(0, 1, 0)] * len(rows))
    st.prim0 = L.Int(col("prim0"))
    st.prim1 = L.Int(col("prim1"))
    st.exterior_angle = L.Float(col("alpha"))
    st.src = vec3(L, col("src"))
    st.src_power = L.Float(col("power"))
    st.wi = vec3(L, [(0, 0, -1)] * len(rows))
    st.d0 = vec3(L, [(0, 0, -1)] * len(rows))
    st.prefix_depth = L.Int([0] * len(rows))
    return st


def grid(C, axis=2, pos=-3.0, b=(0, 1, -0.5, 0.5), res=(1, 1), area=1.0):
    g = C.DfrGrid()
    g.axis, g.position = axis, pos
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = b
    g.resolution0, g.resolution1 = res
    g.cell_area = area
    return g


def material(C, L, gains, valid=None):
    m = C.DfrMaterial()
    n = len(gains)
    m.eta_r, m.sigma, m.mu_r = L.Float([1.0] * n), L.Float([0.0] * n), L.Float([1.0] * n)
    m.gain = L.Float(gains)
    m.valid = L.Bool(valid if valid is not None else [True] * n)
    return m


def options(C, **kw):
    return with_fields(C.DfrOptions(), **kw)


def counters(r):
    return {k: int(getattr(r, k)[0]) for k in ("direct_count", "keller_count", "suffix_count", "vis_rejects",
                                                "edge_vis_rejects", "utd_rejects", "edge_uses")}


WORKED = dict(pos=(0, 0, 0), dir=(1, 0, 0), t=(0, 1), src=(0, 0, 2), power=1.0, alpha=1.5 * np.pi, prim0=-1,
              prim1=-1)


# ------------------------------------------------- independent evaluation

def reference(rows, g, tris, gains, valid, D, K, X, seed, lam):
    """Per-cell power and class counts of a scene that blocks no hop."""
    S, cells = len(rows), g["res"][0] * g["res"][1]
    power, counts, accepted = np.zeros(cells), [0, 0, 0], {}
    kf = (lam / (4 * np.pi)) ** 2
    for idx in range(D + K + X):
        s, c = idx % S, (idx // S) % cells
        r = rows[s]
        u0 = float(uniform(seed ^ idx))
        e = unit(np.array(r["dir"], float))
        src = np.array(r["src"], float)
        q = np.array(r["pos"], float) + e * (r["t"][0] + u0 * (r["t"][1] - r["t"][0]))
        C = cell_centre(g, c)
        cls = 0 if idx < D else (1 if idx < D + K else 2)
        factor, cell, R = 1.0, c, C
        if cls == 1:
            psi = float(np.float32(6.28318548) * uniform(idx ^ seed ^ 0x9E3779B9))
            cone = keller_cone(q, src, e, psi, g)
            if cone is None:
                continue
            R, cell, factor = cone
        elif cls == 2:
            refl = suffix_reflection(q, r["prim0"], r["prim1"], C, lowbias32(idx ^ seed ^ 0x81AF1549), tris, gains,
                                     valid, kf)
            if refl is None:
                continue
            R, factor = refl
        wgt = edge_weight(r, gains, valid, np.linalg.norm(q - src), np.linalg.norm(R - q))
        N = max([D, K, X][cls], 1)
        pw = kf * g["area"] * r["power"] * wgt / N * factor
        if pw > 0 and np.isfinite(pw):
            power[cell] += pw
            counts[cls] += 1
            accepted[idx] = (s, cell, u0)
    reference.accepted = accepted
    return power, counts


# Edges above a floor of two triangles (global ids 0 and 1), sources above
# them, the grid between edges and floor: no hop is blocked, Keller cones
# going up are rejected, suffix samples reflect on the floor.
ROWS = [
    dict(pos=(-1, 0.5, 2.5), dir=(1, 0.2, 0), t=(0, 2), src=(0.5, 3, 5), power=1.5, alpha=1.5 * np.pi, prim0=0,
         prim1=1),
    dict(pos=(0.5, -1, 3), dir=(0, 1, 0.1), t=(0.5, 2.5), src=(-2, 0, 6), power=1.0, alpha=1.2 * np.pi, prim0=1,
         prim1=-1),
    dict(pos=(-2, -2, 2), dir=(1, 1, 0), t=(0, 1.5), src=(1, -3, 4), power=0.7, alpha=1.8 * np.pi, prim0=0,
         prim1=0),
]
GRID = dict(axis=2, pos=1.0, b=(-4, 4, -3, 3), res=(4, 3), area=4.0)
GAINS, VALID = [0.8, 0.6], [True, True]
OPTS = dict(direct_samples=48, keller_samples=60, suffix_samples=45, strategy_mask=7, seed=5, wavelength=0.5,
            collect_debug_counts=True, collect_edge_use=True)


def floor_tris():
    v, f = FLOOR
    return [[v[i] for i in face] for face in f]


def run(C, L, s, rows=ROWS, g=GRID, gains=GAINS, valid=VALID, **kw):
    opts = dict(OPTS, **kw)
    return s.accum_dfr_direct(states(C, L, rows), grid(C, g["axis"], g["pos"], g["b"], g["res"], g["area"]),
                              material(C, L, gains, valid), options(C, **opts))


# ---------------------------------------------------------------- tests

def test_worked_example(C, dr_jit, trace):
    s = build_scene(C, dr_jit, [FAR], trace)
    r = s.accum_dfr_direct(states(C, dr_jit, [WORKED]), grid(C), material(C, dr_jit, [1.0], [False]),
                           options(C, direct_samples=1, strategy_mask=1))
    assert r.grid_cell_count == 1
    assert np.allclose(np.array(r.power), [1.28363e-4], rtol=1e-5)
    assert np.allclose(np.array(r.field_x.real), [0.0113297], rtol=1e-5)
    assert np.array(r.field_x.imag).tolist() == [0.0]
    assert counters(r)["direct_count"] == 1


def test_cells_match_numpy(C, dr_jit, trace):
    s = build_scene(C, dr_jit, [FLOOR], trace)
    r = run(C, dr_jit, s)
    power, counts = reference(ROWS, GRID, floor_tris(), GAINS, VALID, 48, 60, 45, 5, 0.5)
    got = np.array(r.power, dtype=np.float64)
    assert counts[0] == 48 and counts[1] > 0 and counts[2] > 0, counts
    assert np.allclose(got, power, rtol=1e-5, atol=1e-12), (got, power)
    c = counters(r)
    assert [c["direct_count"], c["keller_count"], c["suffix_count"]] == counts
    assert c["edge_uses"] == sum(counts)
    assert c["vis_rejects"] + c["utd_rejects"] + sum(counts) == 48 + 60 + 45
    assert c["vis_rejects"] == 0 and c["edge_vis_rejects"] == 0
    for k in ("field_y", "field_z"):
        assert not np.any(np.array(getattr(r, k).real)) and not np.any(np.array(getattr(r, k).imag))


def test_backends_agree_and_counters_off(C, dr_jit):
    results = []
    for trace in BACKENDS:
        s = build_scene(C, dr_jit, [FLOOR], trace)
        results.append(run(C, dr_jit, s, seed=11))
        quiet = run(C, dr_jit, s, seed=11, collect_debug_counts=False, collect_edge_use=False)
        cq = counters(quiet)
        assert cq["vis_rejects"] == cq["utd_rejects"] == cq["edge_uses"] == 0
        assert np.allclose(np.array(quiet.power), np.array(results[-1].power), rtol=1e-6)
    a, b = results
    assert counters(a) == counters(b)
    assert np.allclose(np.array(a.power), np.array(b.power), rtol=1e-6, atol=1e-14)


def test_blocker_rejects_every_sample(C, dr_jit, trace):
    blocker = ([(-5, -5, -1), (5, -5, -1), (0, 5, -1)], [(0, 1, 2)])
    s = build_scene(C, dr_jit, [blocker], trace)
    r = s.accum_dfr_direct(states(C, dr_jit, [WORKED]), grid(C, res=(2, 2)), material(C, dr_jit, [1.0]),
                           options(C, direct_samples=16, strategy_mask=1, collect_debug_counts=True))
    assert not np.any(np.array(r.power))
    c = counters(r)
    assert c["vis_rejects"] == 16 and c["direct_count"] == 0


def test_staged_counts_inactive_and_bad_states(C, dr_jit, trace):
    s = build_scene(C, dr_jit, [FLOOR], trace)
    rows = [dict(ROWS[0]), dict(ROWS[1], src=(np.nan, 0, 6)), dict(ROWS[2])]
    st = states(C, dr_jit, rows)
    g = grid(C, 2, 1.0, GRID["b"], GRID["res"], 4.0)
    m = material(C, dr_jit, GAINS, VALID)
    o = options(C, **OPTS)
    r = s.accum_dfr_direct(st, g, m, o, dr_jit.Bool([True, True, False]))
    c = counters(r)
    # Staged launches count every sample: those of the NaN and of the inactive
    # state as blocked source hops.
    assert c["vis_rejects"] + c["utd_rejects"] + c["direct_count"] + c["keller_count"] + c["suffix_count"] == 153
    assert c["vis_rejects"] >= 2 * 153 // 3
    only = run(C, dr_jit, s, rows=[ROWS[0]])
    assert c["direct_count"] == 16
    # A one-lane mask acts on every state.
    off = s.accum_dfr_direct(st, g, m, o, False)
    assert not np.any(np.array(off.power)) and counters(off)["vis_rejects"] == 153
    assert counters(only)["direct_count"] == 48


def test_audit_staged_and_software_labels(C, dr_jit):
    labels = ["dfr_accum_source_visibility_cuda_kernel", "dfr_accum_no_suffix_target_cuda_kernel",
              "dfr_accum_suffix_first_visibility_cuda_kernel", "dfr_accum_suffix_target_cuda_kernel"]
    cases = [(dict(suffix_samples=0), 108, [0, 1]), (dict(direct_samples=0, keller_samples=0), 45, [0, 2, 3]),
             ({}, 153, [0, 1, 2, 3])]
    for kw, total, phases in cases:
        s = build_scene(C, dr_jit, [FLOOR], "optix")
        C.native_launch_audit_clear()
        run(C, dr_jit, s, **kw)
        assert C.native_launch_audit()["accum_dfr"]["optix_launch"] == len(phases), kw
        s = build_scene(C, dr_jit, [FLOOR], "cuda")
        C.native_launch_audit_clear()
        run(C, dr_jit, s, **kw)
        kernels = C.native_launch_audit()["accum_dfr"]["kernels"]
        assert sorted(k["label"] for k in kernels) == sorted(labels[p] for p in phases), kw
        assert all(k["launches"] == 1 and k["total_items"] == total for k in kernels), kernels


SPLIT = """
import json, os, sys
sys.path.insert(0, {here!r})
import numpy as np
import drjit as dr
from zarn import _C as C, _target
import importlib
L = importlib.import_module(_target.ARRAY_MODULE)
import test_dfr_accum_direct as t
half = ([(-20, -20, 0), (20, -20, 0), (20, 20, 0)], [(0, 1, 2)])
other = ([(-20, -20, 0), (20, 20, 0), (-20, 20, 0)], [(0, 1, 2)], True)
out = []
for split in [os.environ["ZARN_OPTIX_SPLIT_MODE"]]:
    for trace in ("optix", "cuda"):
        s = t.build_scene(C, L, [half, other], trace)
        for kw in (dict(), dict(suffix_samples=0), dict(direct_samples=0, keller_samples=0)):
            C.native_launch_audit_clear()
            r = t.run(C, L, s, seed=3, **kw)
            audit = C.native_launch_audit()["accum_dfr"]
            c = t.counters(r)
            out.append([split, trace, audit["optix_launch"], [c[k] for k in ("direct_count", "keller_count",
                        "suffix_count")], np.array(r.power, dtype=np.float64).tolist()])
print(json.dumps(out))
"""


def test_split_mode_one_launch_matches_staged(C):
    import zarn
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    code = SPLIT.format(here=os.path.dirname(os.path.abspath(__file__)))
    rows = []
    for split in ("on", "off"):  # read once per process
        run_ = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, PYTHONPATH=pkg, ZARN_OPTIX_SPLIT_MODE=split))
        assert run_.returncode == 0, run_.stderr[-3000:]
        rows += json.loads(run_.stdout.strip().splitlines()[-1])
    got = {(r[0], r[1], i % 3): r[2:] for i, r in enumerate(rows)}
    assert [got["on", "optix", k][0] for k in range(3)] == [1, 1, 1]
    assert [got["off", "optix", k][0] for k in range(3)] == [4, 2, 3]
    for k in range(3):
        ref = got["off", "cuda", k]
        assert sum(ref[1]) > 0
        for split in ("on", "off"):
            for trace in ("optix", "cuda"):
                assert got[split, trace, k][1] == ref[1], (split, trace, k)
                assert np.allclose(got[split, trace, k][2], ref[2], rtol=1e-6, atol=1e-14)


def test_suffix_hop_clear_on_own_face_blocked_by_another(C, dr_jit, trace):
    # The edge's face is a small floor patch under the edge; a roof over the
    # receiver path blocks the reflected hop only when it is present.
    patch = ([(-3, -3, 0), (3, -3, 0), (0, 3, 0)], [(0, 1, 2)])
    row = dict(pos=(-0.5, 0, 1.5), dir=(1, 0, 0), t=(0, 1), src=(0, 0, 4), power=1.0, alpha=1.5 * np.pi, prim0=0,
               prim1=-1)
    g = dict(axis=2, pos=1.0, b=(1.0, 2.0, -0.5, 0.5), res=(1, 1), area=1.0)
    kw = dict(direct_samples=0, keller_samples=0, suffix_samples=8, strategy_mask=4, seed=1)
    s = build_scene(C, dr_jit, [patch], trace)
    clear = run(C, dr_jit, s, rows=[row], g=g, gains=[0.9], valid=[True], **kw)
    power, counts = reference([row], g, [[patch[0][i] for i in patch[1][0]]], [0.9], [True], 0, 0, 8, 1, 0.5)
    assert counts[2] == 8 and counters(clear)["suffix_count"] == 8
    assert np.allclose(np.array(clear.power), power, rtol=1e-5)
    # A small plate just above the reflection point, under the cell: blocks
    # the hop from the floor to the cell.
    roof = ([(0.5, -1.0, 0.5), (2.5, -1.0, 0.5), (1.5, 1.5, 0.5)], [(0, 1, 2)])
    s = build_scene(C, dr_jit, [patch, roof], trace)
    blocked = run(C, dr_jit, s, rows=[row], g=g, gains=[0.9, 1.0], valid=[True, True], **kw)
    c = counters(blocked)
    assert c["suffix_count"] == 0 and c["vis_rejects"] == 8 and not np.any(np.array(blocked.power))


@pytest.mark.parametrize("named", [True, False], ids=["named", "not named"])
def test_suffix_hop_passes_a_named_face_it_does_not_reflect_on(C, dr_jit, trace, named):
    """The hop from the edge down to the floor patch it reflects on crosses
    a plate half way. Named as the edge's second face (without a material,
    so no sample reflects on it) the plate never blocks: all 30 suffix
    samples arrive with the field of the NumPy evaluation; not named, it
    blocks all 30. The reflected hop up to the cell passes beside it."""
    patch = ([(-3, -3, 0), (3, -3, 0), (0, 3, 0)], [(0, 1, 2)])
    plate = ([(-0.6, -1.5, 0.75), (-0.6, 1.5, 0.75), (1.2, 0, 0.75)], [(0, 1, 2)])
    row = dict(pos=(-0.5, 0, 1.5), dir=(1, 0, 0), t=(0, 1), src=(0, 0, 4), power=1.0, alpha=1.5 * np.pi, prim0=0,
               prim1=1 if named else -1)
    g = dict(axis=2, pos=1.0, b=(1.0, 2.0, -0.5, 0.5), res=(1, 1), area=1.0)
    kw = dict(direct_samples=0, keller_samples=0, suffix_samples=30, strategy_mask=4, seed=1)
    s = build_scene(C, dr_jit, [patch, plate], trace)
    r = run(C, dr_jit, s, rows=[row], g=g, gains=[0.9, 1.0], valid=[True, False], **kw)
    c = counters(r)
    if named:
        tris = [[m[0][i] for i in m[1][0]] for m in (patch, plate)]
        power, counts = reference([row], g, tris, [0.9, 1.0], [True, False], 0, 0, 30, 1, 0.5)
        assert counts[2] == 30 and (c["suffix_count"], c["vis_rejects"]) == (30, 0), c
        assert np.allclose(np.array(r.power), power, rtol=1e-5)
    else:
        assert (c["suffix_count"], c["vis_rejects"]) == (0, 30) and not np.any(np.array(r.power)), c


def test_messages_in_order(C, dr_jit):
    L = dr_jit
    s = build_scene(C, L, [FAR], "cuda")
    st, m = states(C, L, [WORKED]), material(C, L, [1.0])
    good = dict(direct_samples=1, strategy_mask=1)

    def call(g=None, st_=None, m_=None, active=True, scene=s, **kw):
        return scene.accum_dfr_direct(st_ or st, g or grid(C), m_ or m, options(C, **dict(good, **kw)), active)

    cases = [
        (lambda: call(scene=C.Scene("drjit", "cuda")), "scene is not built."),
        (lambda: call(g=grid(C, axis=-1)), "grid.axis must be 0, 1, or 2."),
        (lambda: call(g=grid(C, res=(0, 1))), "grid resolution must be positive."),
        (lambda: call(g=grid(C, b=(0, np.nan, 0, 1))), "grid bounds must be ordered."),
        (lambda: call(g=grid(C, area=0.0)), "grid.cell_area must be positive."),
        (lambda: call(wavelength=0.0), "wavelength must be positive."),
        (lambda: call(max_order=2), "only max_order == 1 is supported."),
        (lambda: call(g=grid(C, res=(65536, 32768))),
         "grid cell count exceeds int range. 65536 x 32768 is 2147483648 cells; at most 2147483647."),
        (lambda: call(st_=(lambda x: (setattr(x, "count", 2), x)[1])(states(C, L, [WORKED]))),
         "invalid state count."),
        (lambda: call(st_=(lambda x: (setattr(x, "src_power", L.Float()), x)[1])(states(C, L, [WORKED]))),
         "state fields must cover state count. src_power has 0 lanes for 1 state."),
        (lambda: call(m_=material(C, L, [])), "material payload must not be empty."),
        (lambda: call(m_=(lambda x: (setattr(x, "valid", L.Bool([True, True])), x)[1])(material(C, L, [1.0]))),
         "material payload fields must have matching widths."),
        (lambda: call(direct_samples=2 ** 31 - 1, keller_samples=5, strategy_mask=3),
         "sample count exceeds int range."),
        (lambda: call(active=L.Bool([True, False])), "active width must be 1 or match state count."),
    ]
    for fn, msg in cases:
        with pytest.raises(RuntimeError) as e:
            fn()
        assert str(e.value) == P + msg
    # Suffix samples with a short material table fail before any launch.
    s2 = build_scene(C, L, [FLOOR], "optix")
    C.native_launch_audit_clear()
    with pytest.raises(RuntimeError, match="suffix reflection requires per-triangle materials"):
        call(scene=s2, suffix_samples=1, strategy_mask=5)
    audit = C.native_launch_audit().get("accum_dfr", {})
    assert not audit.get("optix_launch") and not audit.get("kernels")


@pytest.mark.parametrize("field", ["edge_pos", "edge_dir", "n0", "n1", "src", "wi", "d0"])
@pytest.mark.parametrize("axis", [1, 2])
def test_short_vector_components_are_refused(C, dr_jit, trace, field, axis):
    """The native side reads every component of a state vector as far as the
    state count: a y or z component one lane short of it is refused, not read
    past its end."""
    L = dr_jit
    s = build_scene(C, L, [FLOOR], trace)
    st = states(C, L, [WORKED] * 3)
    comps = list(getattr(st, field))
    comps[axis] = L.Float(np.asarray(comps[axis])[:2])
    setattr(st, field, L.Array3f(*comps))
    with pytest.raises(RuntimeError) as e:
        s.accum_dfr_direct(st, grid(C), material(C, L, [1.0, 1.0]), options(C, direct_samples=4, strategy_mask=1))
    assert str(e.value) == P + f"state fields must cover state count. {field} has 2 lanes for 3 states."


def test_zero_results_launch_nothing(C, dr_jit):
    L = dr_jit
    for trace in BACKENDS:
        s = build_scene(C, L, [FAR], trace)
        C.native_launch_audit_clear()
        empty = C.DfrStates()
        empty.edge_index = L.Int()
        g = grid(C, res=(3, 2))
        r0 = s.accum_dfr_direct(empty, g, C.DfrMaterial())  # before the material checks
        r1 = s.accum_dfr_direct(states(C, L, [WORKED]), g, material(C, L, [1.0]))  # default: no samples
        r2 = s.accum_dfr_direct(states(C, L, [WORKED]), g, material(C, L, [1.0]),
                                options(C, keller_samples=-4, strategy_mask=2))
        for r in (r0, r1, r2):
            assert r.grid_cell_count == 6 and np.array(r.power).tolist() == [0.0] * 6
            assert all(v == 0 for v in counters(r).values())
        audit = C.native_launch_audit().get("accum_dfr", {})
        assert not audit.get("optix_launch") and not audit.get("kernels")


def test_routing(C, dr_jit, dr_ad):
    s = build_scene(C, dr_jit, [FAR], "cuda")
    st = states(C, dr_jit, [WORKED])
    with pytest.raises(RuntimeError, match="^bad cast$"):
        s.accum_dfr_direct(st, grid(C), C.DfrMaterialAD())
    with pytest.raises(TypeError):
        s.accum_dfr_direct(C.DfrAccum(), grid(C), C.DfrMaterial())
    with pytest.raises(TypeError):
        s.accum_dfr_direct(st, grid(C), None)
    with pytest.raises(RuntimeError, match="^bad cast$"):
        s.accum_dfr_direct(C.DfrStatesAD(), grid(C), C.DfrMaterial())
    assert isinstance(s.accum_dfr_direct(C.DfrStatesAD(), grid(C), C.DfrMaterialAD()), C.DfrAccumAD)
    r = s.accum_dfr_direct(st, grid(C), material(C, dr_jit, [1.0]), options(C, direct_samples=1, strategy_mask=1),
                           dr_jit.Bool([True]))
    assert isinstance(r, C.DfrAccum)
    names = [n for n in C.Scene.__dict__ if not n.startswith("__")]
    assert names.index("trace_reflections") < names.index("accum_dfr_direct") < names.index("shadow_test")


def test_segment_tests_of_the_programs(C, dr_jit):
    """A hop of at most 1e-5 needs no ray; a hop ending on a surface stops
    2e-4 short of it and is clear; a surface crossed inside the hop blocks."""
    L = dr_jit
    plate = ([(-1, -1, 0), (1, -1, 0), (0, 1, 0)], [(0, 1, 2)])
    g = grid(C, pos=-2.0, b=(-0.5, 0.5, -0.5, 0.5))
    cases = [((0, 0, 0), (0, 0, 5e-6), (1, 0)),   # on the plate, source within 1e-5
             ((0, 0, 0), (0, 0, 1), (1, 0)),      # the source hop ends on the plate
             ((0, 0, -1e-3), (0, 0, 1), (0, 1)),  # the source hop crosses it
             ((0, 0, 1), (0, 0, 2), (0, 1))]      # the receiver hop crosses it
    for trace in BACKENDS:
        s = build_scene(C, L, [plate], trace)
        for pos, src, want in cases:
            row = dict(pos=pos, dir=(1, 0, 0), t=(0, 1e-3), src=src, power=1.0, alpha=1.5 * np.pi, prim0=-1,
                       prim1=-1)
            r = s.accum_dfr_direct(states(C, L, [row]), g, material(C, L, [1.0]),
                                   options(C, direct_samples=1, strategy_mask=1, collect_debug_counts=True))
            c = counters(r)
            assert (c["direct_count"], c["vis_rejects"]) == want, (trace, pos, src, c)


def test_capture_block(C, dr_jit, hooks):
    """With the thread's capture slot holding a record of the sample count,
    every added sample leaves its state, cell, wedge-material face and edge
    parameter; the others keep the record's values; a record of another
    count is not written."""
    power, counts = reference(ROWS, GRID, floor_tris(), GAINS, VALID, 48, 60, 45, 5, 0.5)
    accepted = reference.accepted
    args = (states(C, dr_jit, ROWS), grid(C, 2, 1.0, GRID["b"], GRID["res"], 4.0), material(C, dr_jit, GAINS, VALID),
            options(C, **OPTS))
    for trace in BACKENDS:
        s = build_scene(C, dr_jit, [FLOOR], trace)
        r, valid, state, cell, mat, u = hooks.dfr_accum_capture(s, *args, 153)
        assert hooks.dfr_capture_slot_is_null()
        assert np.allclose(np.array(r.power), power, rtol=1e-5, atol=1e-12)
        assert sorted(i for i in range(153) if valid[i]) == sorted(accepted)
        for i in range(153):
            if i in accepted:
                st, c, u0 = accepted[i]
                assert (state[i], cell[i], mat[i]) == (st, c, ROWS[st]["prim0"]) and u[i] == np.float32(u0), i
            else:
                assert (state[i], cell[i], mat[i], u[i]) == (-1, -1, -2, -1.0), i
        r, valid, state, cell, mat, u = hooks.dfr_accum_capture(s, *args, 152)
        assert not any(valid) and set(state) == {-1} and set(u) == {-1.0}
        assert np.allclose(np.array(r.power), power, rtol=1e-5, atol=1e-12)


def test_module_programs_fill_every_first_order_slot(C, dr_jit, hooks):
    """The ten first-order raygens (the three unlaunched primary forms
    included) with the module's closest-hit and miss programs."""
    s = build_scene(C, dr_jit, [FAR], "optix")
    for slot in range(2, 12):
        hooks.scene_ensure_launch_pipeline(s, slot)
        assert hooks.scene_launch_pipeline(s, slot) is not None, slot
