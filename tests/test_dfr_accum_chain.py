"""Scene.accum_dfr: chains of two and three edges against a NumPy evaluation
of the draws, strategies and power model, on both trace backends and both
chain programs, rejection classes, scaling laws, the capture block, messages
and routing."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from helpers import TRACE_BACKENDS as BACKENDS
from references import (M32, cell_centre, edge_point, edge_weight, keller_cone, lowbias32, suffix_reflection,
                        uniform, unit)
from test_dfr_accum_direct import FAR, FLOOR, WORKED, build_scene, counters, floor_tris, grid, material, options, states

P = "Scene::accum_dfr(): "
PHI = 0x9E3779B9


def rec_states(C, L, rows, ids):
    st = states(C, L, [dict(r, src=(0, 0, 0), power=1.0) for r in rows])
    st.edge_index = L.Int(ids)
    return st


def init_states(C, L, rows, ids):
    st = states(C, L, rows)
    st.edge_index = L.Int(ids)
    return st


# ------------------------------------------------- independent evaluation

def chain_reference(init, ids0, rec, ids1, g, tris, gains, valid, D, K, X, seed, lam, order):
    """Per-cell power, class counts and rejections (utd) of a scene that
    blocks no hop; `accepted` maps idx to (state, cell, face, u0)."""
    S, R, cells = len(init), len(rec), g["res"][0] * g["res"][1]
    power, counts, utd, accepted = np.zeros(cells), [0, 0, 0], 0, {}
    kf = (lam / (4 * np.pi)) ** 2
    for idx in range(D + K + X):
        s, c = idx % S, (idx // S) % cells
        r1 = lowbias32(idx ^ ((seed * PHI) & M32) ^ 0x51ED270B) % R
        r2 = lowbias32(idx ^ ((seed * 0x85EBCA6B) & M32) ^ 0xC2B2AE35) % R
        e0, e1, e2 = ids0[s], ids1[r1], ids1[r2]
        if e0 == e1 or (order == 3 and (e1 == e2 or e0 == e2)):
            utd += 1
            continue
        u0 = float(uniform(seed ^ idx))
        p1 = edge_point(init[s], u0)
        p2 = edge_point(rec[r1], float(uniform(seed ^ idx ^ 0x3C6EF372)))
        p3 = edge_point(rec[r2], float(uniform(idx ^ seed ^ 0x78DDE6E4))) if order == 3 else p2
        last = rec[r2] if order == 3 else rec[r1]
        q, prev = (p3, p2) if order == 3 else (p2, p1)
        centre = cell_centre(g, c)
        cls = 0 if idx < D else (1 if idx < D + K else 2)
        recv, cell, factor = centre, c, 1.0
        if cls == 1:
            key = (order * PHI + 0x5384540F) & M32
            psi = float(np.float32(6.28318548) * uniform(idx ^ seed ^ key))
            hit = keller_cone(q, prev, unit(np.array(last["dir"], float)), psi, g)
            if hit is None:
                utd += 1
                continue
            recv, cell, factor = hit
        elif cls == 2:
            h = lowbias32(idx ^ seed ^ ((order * PHI + 0x36FBEF9F) & M32))
            refl = suffix_reflection(q, last["prim0"], last["prim1"], centre, h, tris, gains, valid, kf)
            if refl is None:
                utd += 1
                continue
            recv, factor = refl
        src = np.array(init[s]["src"], float)
        d01, d12 = np.linalg.norm(p1 - src), np.linalg.norm(p2 - p1)
        w = init[s]["power"] * edge_weight(init[s], gains, valid, d01, d12)
        if order == 3:
            d23 = np.linalg.norm(p3 - p2)
            w *= edge_weight(rec[r1], gains, valid, d12, d23) * edge_weight(rec[r2], gains, valid, d23,
                                                                              np.linalg.norm(recv - p3))
        else:
            w *= edge_weight(rec[r1], gains, valid, d12, np.linalg.norm(recv - p2))
        N = max([D, K, X][cls], 1)
        pw = kf ** (order - 1) * g["area"] * w / N * factor
        if pw > 0 and np.isfinite(pw):
            power[cell] += pw
            counts[cls] += 1
            face = next((f for f in (init[s]["prim0"], init[s]["prim1"]) if 0 <= f < len(gains) and valid[f]), -1)
            accepted[idx] = (s, cell, face, u0)
        else:
            utd += 1
    return power, counts, utd, accepted


# Initial edges and their sources as in the first-order tests (edge ids 0, 1,
# 2); recursive edges above the floor (ids 1, 3, 4, 5; id 1 is also an
# initial edge, so some chains are refused); the grid between edges and
# floor: no hop is blocked, cones going up miss the grid, suffix samples
# reflect on the floor (triangles 0 and 1).
from test_dfr_accum_direct import ROWS as INIT  # noqa: E402

IDS0 = [0, 1, 2]
REC = [
    dict(pos=(1, -1, 2.5), dir=(0.3, 1, 0.2), t=(0, 2), alpha=1.4 * np.pi, prim0=1, prim1=0),
    dict(pos=(-2, 1, 3.5), dir=(1, -0.4, 0), t=(0.2, 1.8), alpha=1.6 * np.pi, prim0=0, prim1=-1),
    dict(pos=(0, 0, 4), dir=(0, 1, -0.5), t=(0, 1.5), alpha=1.5 * np.pi, prim0=-1, prim1=1),
    dict(pos=(2, 2, 2), dir=(-1, 0.2, 0.3), t=(0.5, 2.5), alpha=1.9 * np.pi, prim0=1, prim1=1),
]
IDS1 = [1, 3, 4, 5]
GRID = dict(axis=2, pos=1.0, b=(-4, 4, -3, 3), res=(4, 3), area=4.0)
GAINS, VALID = [0.8, 0.6], [True, True]
OPTS = dict(direct_samples=72, keller_samples=90, suffix_samples=60, strategy_mask=7, seed=9, wavelength=0.5,
            collect_debug_counts=True, collect_edge_use=True)
TOTAL = 72 + 90 + 60


def grid_of(C, g):
    return grid(C, g["axis"], g["pos"], g["b"], g["res"], g["area"])


def rec_rows(rows):
    return [dict(r, src=(0, 0, 0), power=1.0) for r in rows]


def args(C, L, order, init=INIT, ids0=IDS0, rec=REC, ids1=IDS1, g=GRID, gains=GAINS, valid=VALID, **kw):
    opts = dict(OPTS, max_order=order, **kw)
    return (init_states(C, L, init, ids0), init_states(C, L, rec_rows(rec), ids1), grid_of(C, g),
            material(C, L, gains, valid), options(C, **opts))


def reference(order, g=GRID, **kw):
    o = dict(OPTS, **kw)
    return chain_reference(INIT, IDS0, rec_rows(REC), IDS1, g, floor_tris(), GAINS, VALID, o["direct_samples"],
                           o["keller_samples"], o["suffix_samples"], o["seed"], o["wavelength"], order)


# ---------------------------------------------------------------- tests

def test_closed_form_second_order(C, dr_jit, trace):
    L = dr_jit
    s = build_scene(C, L, [FAR], trace)
    rec = dict(pos=(0, 0, -1), dir=(0, 1, 0), t=(0, 1), alpha=1.5 * np.pi, prim0=-1, prim1=-1)
    assert float(uniform(0x3C6EF372)) == pytest.approx(0.9719638, abs=1e-7)
    r = s.accum_dfr(init_states(C, L, [WORKED], [0]), init_states(C, L, rec_rows([rec]), [1]),
                    grid(C, b=(0, 1, 0, 1)), material(C, L, [1.0], [False]),
                    options(C, direct_samples=1, strategy_mask=1, max_order=2))
    assert r.grid_cell_count == 1
    assert np.allclose(np.array(r.power), [5.2645e-5], rtol=1e-4)
    assert np.allclose(np.array(r.field_x.real), np.sqrt(np.array(r.power)), rtol=1e-6)
    assert counters(r)["direct_count"] == 1


@pytest.mark.parametrize("order", [2, 3])
def test_cells_match_numpy(C, dr_jit, trace, order):
    s = build_scene(C, dr_jit, [FLOOR], trace)
    r = s.accum_dfr(*args(C, dr_jit, order))
    power, counts, utd, _ = reference(order)
    assert all(n > 0 for n in counts) and utd > 0, (counts, utd)
    got = np.array(r.power, dtype=np.float64)
    assert np.allclose(got, power, rtol=1e-5, atol=1e-14), (got, power)
    c = counters(r)
    assert [c["direct_count"], c["keller_count"], c["suffix_count"]] == counts
    assert c["utd_rejects"] == utd and c["vis_rejects"] == c["edge_vis_rejects"] == 0
    assert c["edge_uses"] == sum(counts) and sum(counts) + utd == TOTAL
    for k in ("field_y", "field_z"):
        assert not np.any(np.array(getattr(r, k).real)) and not np.any(np.array(getattr(r, k).imag))


def test_backends_agree_and_counters_off(C, dr_jit):
    for order in (2, 3):
        results = []
        for trace in BACKENDS:
            s = build_scene(C, dr_jit, [FLOOR], trace)
            results.append(s.accum_dfr(*args(C, dr_jit, order, seed=21)))
            quiet = s.accum_dfr(*args(C, dr_jit, order, seed=21, collect_debug_counts=False, collect_edge_use=False))
            cq = counters(quiet)
            assert cq["vis_rejects"] == cq["utd_rejects"] == cq["edge_vis_rejects"] == cq["edge_uses"] == 0
            assert np.allclose(np.array(quiet.power), np.array(results[-1].power), rtol=1e-6)
        a, b = results
        assert counters(a) == counters(b)
        assert np.allclose(np.array(a.power), np.array(b.power), rtol=1e-6, atol=1e-16)


def test_refused_and_vanishing_chains(C, dr_jit, trace):
    L = dr_jit
    s = build_scene(C, L, [FLOOR], trace)
    one = [REC[0]]
    # One initial and one recursive state on the same edge.
    r = s.accum_dfr(*args(C, L, 2, init=[INIT[0]], ids0=[7], rec=one, ids1=[7]))
    assert not np.any(np.array(r.power)) and counters(r)["utd_rejects"] == TOTAL
    # Third order over one recursive state: r2 = r1 always.
    r = s.accum_dfr(*args(C, L, 3, rec=one, ids1=[9]))
    assert not np.any(np.array(r.power)) and counters(r)["utd_rejects"] == TOTAL
    # A recursive state with a NaN edge_pos: the samples drawing it vanish.
    bad = [dict(REC[0], pos=(np.nan, 0, 2))] + REC[1:]
    full = counters(s.accum_dfr(*args(C, L, 2)))
    c = counters(s.accum_dfr(*args(C, L, 2, rec=bad)))
    seed = OPTS["seed"]
    draws0 = sum(1 for i in range(TOTAL) if lowbias32(i ^ ((seed * PHI) & M32) ^ 0x51ED270B) % 4 == 0)
    assert 0 < draws0 < TOTAL
    assert sum(c.values()) - c["edge_uses"] == TOTAL - draws0
    assert sum(full.values()) - full["edge_uses"] == TOTAL
    # An inactive initial state vanishes too; a one-lane False mask silences all.
    st, rs, g, m, o = args(C, L, 2)
    assert all(v == 0 for v in counters(s.accum_dfr(st, rs, g, m, o, False)).values())


WALL_Z1 = ([(-5, -5, 1), (5, -5, 1), (0, 5, 1)], [(0, 1, 2)])


def test_walls_class_rejections(C, dr_jit, trace):
    L = dr_jit
    init = dict(WORKED, src=(0.3, 0.2, 2))  # source above z = 1, edge at z = 0
    rec = dict(pos=(0, 0, -1), dir=(0, 1, 0), t=(0, 1), alpha=1.5 * np.pi, prim0=-1, prim1=-1)
    wall = ([(-5, -5, -0.5), (5, -5, -0.5), (0, 5, -0.5)], [(0, 1, 2)])
    g = dict(axis=2, pos=-3.0, b=(0, 1, 0, 1), res=(2, 2), area=1.0)
    kw = dict(direct_samples=24, keller_samples=0, suffix_samples=0, strategy_mask=1)
    # Between the two edges only.
    s = build_scene(C, L, [wall], trace)
    c = counters(s.accum_dfr(*args(C, L, 2, init=[init], ids0=[0], rec=[rec], ids1=[1], g=g, **kw)))
    assert c["edge_vis_rejects"] == 24 and c["vis_rejects"] == 0 and c["direct_count"] == 0
    # Between source and first edge as well: the source hop decides.
    s = build_scene(C, L, [wall, WALL_Z1], trace)
    c = counters(s.accum_dfr(*args(C, L, 2, init=[init], ids0=[0], rec=[rec], ids1=[1], g=g, **kw)))
    assert c["vis_rejects"] == 24 and c["edge_vis_rejects"] == 0 and c["direct_count"] == 0
    # Only the source hop blocked.
    s = build_scene(C, L, [WALL_Z1], trace)
    c = counters(s.accum_dfr(*args(C, L, 2, init=[init], ids0=[0], rec=[rec], ids1=[1], g=g, **kw)))
    assert c["vis_rejects"] == 24 and c["edge_vis_rejects"] == 0


def test_wavelength_and_cell_area_laws(C, dr_jit):
    L = dr_jit
    s = build_scene(C, L, [FLOOR], "cuda")
    direct = dict(keller_samples=0, suffix_samples=0, strategy_mask=1)
    kel = dict(direct_samples=0, suffix_samples=0, strategy_mask=2)
    for order, ratio in ((2, 4.0), (3, 16.0)):
        a = np.array(s.accum_dfr(*args(C, L, order, wavelength=1.0, **direct)).power, dtype=np.float64)
        b = np.array(s.accum_dfr(*args(C, L, order, wavelength=0.5, **direct)).power, dtype=np.float64)
        assert a.sum() > 0 and np.allclose(a, ratio * b, rtol=1e-5)
        wide = dict(GRID, area=8.0)
        a2 = np.array(s.accum_dfr(*args(C, L, order, g=wide, **direct)).power, dtype=np.float64)
        assert np.allclose(a2, 2 * np.array(s.accum_dfr(*args(C, L, order, **direct)).power), rtol=1e-6)
        k1 = np.array(s.accum_dfr(*args(C, L, order, **kel)).power, dtype=np.float64)
        k2 = np.array(s.accum_dfr(*args(C, L, order, g=wide, **kel)).power, dtype=np.float64)
        assert k1.sum() > 0 and np.allclose(k1, k2, rtol=1e-5)


SPLIT = """
import json, sys
sys.path.insert(0, {here!r})
import numpy as np
from zarn import _C as C, _target
import importlib
L = importlib.import_module(_target.ARRAY_MODULE)
import test_dfr_accum_chain as t
far = ([(50, 50, 50), (51, 50, 50), (50, 51, 50)], [(0, 1, 2)], True)
out = []
for trace in ("optix", "cuda"):
    s = t.build_scene(C, L, [t.FLOOR, far], trace)
    for order in (2, 3):
        C.native_launch_audit_clear()
        r = s.accum_dfr(*t.args(C, L, order, seed=4, gains=[0.8, 0.6, 1.0], valid=[True] * 3))
        audit = C.native_launch_audit()["accum_dfr"]
        out.append([trace, order, audit.get("optix_launch", 0), [k["label"] for k in audit.get("kernels", [])],
                    t.counters(r), np.array(r.power, dtype=np.float64).tolist()])
print(json.dumps(out))
"""


def test_split_and_primary_programs_agree(C):
    """Slot 12 (split mode, a dynamic mesh away from every hop), slot 13 and
    the software backend give one result."""
    import zarn
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    code = SPLIT.format(here=os.path.dirname(os.path.abspath(__file__)))
    rows = {}
    for split in ("on", "off"):
        run_ = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, PYTHONPATH=pkg, ZARN_OPTIX_SPLIT_MODE=split))
        assert run_.returncode == 0, run_.stderr[-3000:]
        for row in json.loads(run_.stdout.strip().splitlines()[-1]):
            rows[split, row[0], row[1]] = row[2:]
    for order in (2, 3):
        ref = rows["off", "cuda", order]
        assert ref[0] == 0 and ref[1] == ["dfr_accum_chain_cuda_kernel"]
        power, counts, _, _ = reference(order, seed=4)
        assert np.allclose(ref[3], power, rtol=1e-5, atol=1e-14)
        for split in ("on", "off"):
            got = rows[split, "optix", order]
            assert got[0] == 1 and got[1] == []
            assert got[2] == ref[2], (split, order)
            assert np.allclose(got[3], ref[3], rtol=1e-6, atol=1e-16)


def test_capture_block(C, dr_jit, hooks):
    """An accepted sample records its initial state, receiving cell, the
    initial edge's wedge-material face and u0; a record of another count is
    not written."""
    for order in (2, 3):
        power, counts, _, accepted = reference(order)
        a = args(C, dr_jit, order)
        for trace in BACKENDS:
            s = build_scene(C, dr_jit, [FLOOR], trace)
            r, valid, state, cell, mat, u = hooks.dfr_chain_accum_capture(s, *a, TOTAL)
            assert hooks.dfr_capture_slot_is_null()
            assert np.allclose(np.array(r.power), power, rtol=1e-5, atol=1e-14)
            assert sorted(i for i in range(TOTAL) if valid[i]) == sorted(accepted)
            for i in range(TOTAL):
                want = accepted.get(i)
                got = (state[i], cell[i], mat[i], u[i])
                if want:
                    assert got[:3] == want[:3] and got[3] == np.float32(want[3]), (i, got, want)
                else:
                    assert got == (-1, -1, -2, -1.0), i
            r, valid, *_ = hooks.dfr_chain_accum_capture(s, *a, TOTAL - 1)
            assert not any(valid)


def test_messages_in_order(C, dr_jit):
    L = dr_jit
    s = build_scene(C, L, [FLOOR], "cuda")

    def call(order=2, scene=s, active=True, mutate=None, **kw):
        a = list(args(C, L, order, **kw))
        if mutate:
            mutate(a)
        return scene.accum_dfr(*a, active)

    def setf(i, name, value):
        return lambda a: setattr(a[i], name, value)

    empty = lambda a: (setattr(a[0], "count", 0), setattr(a[0], "edge_index", L.Int()))
    cases = [
        (lambda: call(scene=C.Scene("drjit", "cuda")), "scene is not built."),
        (lambda: call(g=dict(GRID, axis=3)), "grid.axis must be 0, 1, or 2."),
        (lambda: call(g=dict(GRID, res=(1, 0))), "grid resolution must be positive."),
        (lambda: call(g=dict(GRID, b=(1, 1, 0, 1))), "grid bounds must be ordered."),
        (lambda: call(g=dict(GRID, area=float("nan"))), "grid.cell_area must be positive."),
        (lambda: call(wavelength=-1.0), "wavelength must be positive."),
        (lambda: call(1, mutate=empty), "only max_order 2 or 3 is supported."),
        (lambda: call(4, mutate=empty), "only max_order 2 or 3 is supported."),
        (lambda: call(g=dict(GRID, res=(65536, 32768))),
         "grid cell count exceeds int range. 65536 x 32768 is 2147483648 cells; at most 2147483647."),
        (lambda: call(mutate=setf(0, "count", 4)), "invalid initial state count."),
        (lambda: call(mutate=setf(1, "count", 5)), "invalid recursive state count."),
        (lambda: call(mutate=setf(0, "src_power", L.Float([1, 1]))),
         "initial state fields must cover state count. src_power has 2 lanes for 3 states."),
        (lambda: call(mutate=setf(0, "src", L.Array3f(L.Float([0, 0, 0]), L.Float([0, 0, 0]), L.Float([1, 1])))),
         "initial state fields must cover state count. src has 2 lanes for 3 states."),
        (lambda: call(mutate=setf(1, "exterior_angle", L.Float([1]))),
         "recursive state fields must cover state count. exterior_angle has 1 lane for 4 states."),
        (lambda: call(mutate=setf(3, "eta_r", L.Float())), "material payload must not be empty."),
        (lambda: call(mutate=setf(3, "gain", L.Float([1]))), "material payload fields must have matching widths."),
        (lambda: call(direct_samples=2 ** 31 - 1, keller_samples=1), "sample count exceeds int range."),
        (lambda: call(active=L.Bool([True, False])), "active width must be 1 or match initial state count."),
        (lambda: call(gains=[1.0], valid=[True]), "suffix reflection requires per-triangle materials."),
    ]
    for fn, msg in cases:
        with pytest.raises(RuntimeError) as e:
            fn()
        assert str(e.value) == P + msg, msg
    # A strategy mask of 0 returns the zero result before the mask is examined;
    # so do empty recursive states; direct and Keller samples need no
    # per-triangle materials.
    C.native_launch_audit_clear()
    for r in (call(strategy_mask=0, active=L.Bool([True, False])),
              call(mutate=lambda a: (setattr(a[1], "count", 0), setattr(a[1], "edge_index", L.Int())))):
        assert r.grid_cell_count == 12 and np.array(r.power).tolist() == [0.0] * 12
        assert all(v == 0 for v in counters(r).values())
    assert not C.native_launch_audit().get("accum_dfr", {}).get("kernels")
    r = call(gains=[1.0], valid=[True], strategy_mask=3)
    assert counters(r)["direct_count"] > 0


def test_routing_and_defaults(C, dr_jit):
    L = dr_jit
    s = build_scene(C, L, [FAR], "cuda")
    st, rs, g, m, _ = args(C, L, 2, gains=[1.0], valid=[True])
    with pytest.raises(RuntimeError, match="^bad cast$"):
        s.accum_dfr(st, C.DfrStatesAD(), g, m)
    with pytest.raises(RuntimeError, match="^bad cast$"):
        s.accum_dfr(st, rs, g, C.DfrMaterialAD())
    with pytest.raises(TypeError):
        s.accum_dfr(C.DfrAccum(), rs, g, m)
    with pytest.raises(RuntimeError, match="^bad cast$"):
        s.accum_dfr(C.DfrStatesAD(), rs, g, C.DfrMaterialAD())
    with pytest.raises(RuntimeError, match="^bad cast$"):
        s.accum_dfr(C.DfrStatesAD(), C.DfrStatesAD(), g, m)
    with pytest.raises(RuntimeError, match="max_order 2 or 3"):  # the differentiable route, default options
        s.accum_dfr(C.DfrStatesAD(), C.DfrStatesAD(), g, C.DfrMaterialAD())
    # The default options keep max_order 1.
    with pytest.raises(RuntimeError) as e:
        s.accum_dfr(st, rs, g, m)
    assert str(e.value) == P + "only max_order 2 or 3 is supported."
    sig = C.Scene.accum_dfr.__nb_signature__[0][0]
    assert re.findall(r"(\w+): ", sig) == ["initial_states", "recursive_states", "grid", "material", "options",
                                            "active"]
    names = [n for n in C.Scene.__dict__ if not n.startswith("__")]
    assert names.index("accum_dfr_direct") < names.index("accum_dfr") < names.index("shadow_test")


def test_chain_programs_fill_their_slots(C, dr_jit, hooks):
    s = build_scene(C, dr_jit, [FAR], "optix")
    for slot in (12, 13):
        hooks.scene_ensure_launch_pipeline(s, slot)
        assert hooks.scene_launch_pipeline(s, slot) is not None, slot
