"""Gradients of Scene.accum_dfr_direct and Scene.accum_dfr over AD records:
the worked first-order numbers, every differentiable member against central
differences of the JIT query at the same seed (direct, Keller and suffix
samples; first, second and third order), forward against reverse mode,
repeated steps, detached and zero-sample calls, members that get no
gradient, wide members, the vertex mapping and a scene deleted before
forward mode."""
import subprocess
import sys
import textwrap

import drjit as dr
import numpy as np
import pytest

from helpers import with_fields
from test_dfr_accum_chain import IDS0, IDS1, REC
from test_dfr_accum_direct import FAR, FLOOR, ROWS, WORKED

VEC = ("edge_pos", "edge_dir", "n0", "n1", "src", "wi", "d0")
SCALAR = ("edge_t_min", "edge_t_max", "exterior_angle", "src_power")
FLOOR_V = np.array(FLOOR[0], dtype=np.float64)
GAINS = [0.8, 0.6]
GRID = dict(axis=2, pos=1.0, b=(-4, 4, -3, 3), res=(4, 3), area=4.0)
# Keller samples are checked on the power summed over cells, on a grid wide
# enough that no cone hit lies near its bounds.
WIDE = dict(axis=2, pos=1.0, b=(-60, 60, -60, 60), res=(1, 1), area=4.0)


# ---------------------------------------------------------------- records

def arrays(rows, ids=None, wide=0):
    """Float64 member arrays of state rows (`wide` extra lanes on every float member)."""
    a = {}
    for k, n in (("edge_pos", "pos"), ("edge_dir", "dir"), ("src", "src")):
        a[k] = np.array([r.get(n, (0, 0, 0)) for r in rows], float)
    a["n0"] = np.tile([0.0, 0.0, 1.0], (len(rows), 1))
    a["n1"] = np.tile([0.0, 1.0, 0.0], (len(rows), 1))
    a["wi"] = np.tile([0.0, 0.3, -1.0], (len(rows), 1))
    a["d0"] = np.tile([0.0, 0.0, -1.0], (len(rows), 1))
    a["edge_t_min"] = np.array([r["t"][0] for r in rows], float)
    a["edge_t_max"] = np.array([r["t"][1] for r in rows], float)
    a["exterior_angle"] = np.array([r["alpha"] for r in rows], float)
    a["src_power"] = np.array([r.get("power", 1.0) for r in rows], float)
    for k in VEC + SCALAR:
        if wide:
            a[k] = np.concatenate([a[k], np.ones((wide,) + a[k].shape[1:])])
    a["_prim0"] = [r["prim0"] for r in rows]
    a["_prim1"] = [r["prim1"] for r in rows]
    a["_ids"] = ids if ids is not None else list(range(len(rows)))
    return a


def record(C, mod, a, ad, grads=None):
    """DfrStates(AD) of the arrays; with `grads` (a dict) every float member is
    a fresh AD array with gradients enabled, kept in `grads`."""
    st = C.DfrStatesAD() if ad else C.DfrStates()
    st.count = len(a["_ids"])
    st.edge_index = mod.Int(a["_ids"])
    st.prim0, st.prim1 = mod.Int(a["_prim0"]), mod.Int(a["_prim1"])
    st.prefix_depth = mod.Int([0] * len(a["_ids"]))
    for k in VEC + SCALAR:
        v = a[k]
        x = mod.Array3f(*(mod.Float(v[:, i]) for i in range(3))) if v.ndim == 2 else mod.Float(v)
        if grads is not None:
            dr.enable_grad(x)
            grads[k] = x
        setattr(st, k, x)
    return st


def material(C, mod, gains, ad, grads=None):
    m = C.DfrMaterialAD() if ad else C.DfrMaterial()
    n = len(gains)
    for k, v in (("eta_r", [1.5] * n), ("sigma", [0.1] * n), ("mu_r", [1.0] * n), ("gain", gains)):
        x = mod.Float(v)
        if grads is not None:
            dr.enable_grad(x)
            grads["mat_" + k] = x
        setattr(m, k, x)
    m.valid = mod.Bool([True] * n)
    return m


def floor_scene(C, mod, verts, grads=None):
    v = mod.Array3f(*(mod.Float(verts[:, i]) for i in range(3)))
    if grads is not None:
        dr.enable_grad(v)
        grads["verts"] = v
    m = C.Mesh(v, mod.Array3i(*(mod.Int([f[i] for f in FLOOR[1]]) for i in range(3))))
    m.edges_enabled = False
    s = C.Scene("drjit", "cuda")
    s.add_mesh(m, False)
    s.build()
    return s


def dgrid(C, g):
    r = C.DfrGrid()
    r.axis, r.position = g["axis"], g["pos"]
    r.coord0_min, r.coord0_max, r.coord1_min, r.coord1_max = g["b"]
    r.resolution0, r.resolution1 = g["res"]
    r.cell_area = g["area"]
    return r


def options(C, **kw):
    return with_fields(C.DfrOptions(), **kw)


STRATEGY = {"direct": dict(direct_samples=36, strategy_mask=1), "keller": dict(keller_samples=60, strategy_mask=2),
            "suffix": dict(suffix_samples=48, strategy_mask=4)}


class Case:
    """One accumulation: first order over ROWS, or chains over ROWS and REC."""

    def __init__(self, C, L, A, kind, order, seed=7):
        self.C, self.L, self.A, self.order = C, L, A, order
        self.g = WIDE if kind == "keller" else GRID
        self.opts = dict(STRATEGY[kind], seed=seed, wavelength=4.0, max_order=order)
        self.init = arrays(ROWS, IDS0 if order > 1 else None)
        self.rec = arrays([dict(r, src=(0, 0, 0), power=1.0) for r in REC], IDS1) if order > 1 else None
        rng = np.random.default_rng(11 + order)
        cells = self.g["res"][0] * self.g["res"][1]
        # A loss over both outputs the accumulation writes, weighted per cell.
        self.w_power = rng.uniform(0.5, 1.5, cells) if cells > 1 else np.ones(1)
        self.w_field = rng.uniform(0.5, 1.5, cells) * 1e-3 if cells > 1 else np.full(1, 1e-3)

    def call(self, s, mod, ad, init, rec, gains, grads=None, active=True):
        C = self.C
        gi = {} if grads is not None else None
        st = record(C, mod, init, ad, gi)
        m = material(C, mod, gains, ad, grads)
        o = options(C, **self.opts)
        if grads is not None:
            grads.update({"init_" + k: v for k, v in gi.items()})
        if self.order == 1:
            return s.accum_dfr_direct(st, dgrid(C, self.g), m, o, active)
        gr = {} if grads is not None else None
        rs = record(C, mod, rec, ad, gr)
        if grads is not None:
            grads.update({"rec_" + k: v for k, v in gr.items()})
        return s.accum_dfr(st, rs, dgrid(C, self.g), m, o, active)

    def loss_of(self, r):
        return float(np.dot(self.w_power, np.array(r.power, np.float64)) +
                     np.dot(self.w_field, np.array(r.field_x.real, np.float64)))

    def loss(self, init=None, rec=None, gains=None, verts=None):
        s = floor_scene(self.C, self.L, FLOOR_V if verts is None else verts)
        return self.loss_of(self.call(s, self.L, False, init or self.init, rec or self.rec, gains or GAINS))

    def ad_run(self):
        grads = {}
        s = floor_scene(self.C, self.A, FLOOR_V, grads)
        r = self.call(s, self.A, True, self.init, self.rec, GAINS, grads)
        return s, r, grads

    def ad_loss(self, r):
        A = self.A
        return dr.sum(A.Float(self.w_power) * r.power + A.Float(self.w_field) * r.field_x.real)


def np_of(x):
    if dr.depth_v(x) == 2:
        return np.stack([np.array(x[i], np.float64) for i in range(3)], axis=1)
    return np.array(x, np.float64)


def fd_member(case, name, direction, h):
    """Central difference of the JIT loss along `direction` in one member."""
    def at(sign):
        init = dict(case.init)
        rec = dict(case.rec) if case.rec is not None else None
        gains, verts = list(GAINS), FLOOR_V
        if name.startswith("init_"):
            init[name[5:]] = case.init[name[5:]] + sign * h * direction
        elif name.startswith("rec_"):
            rec[name[4:]] = case.rec[name[4:]] + sign * h * direction
        elif name == "mat_gain":
            gains = list(np.array(GAINS) + sign * h * direction)
        elif name == "verts":
            verts = FLOOR_V + sign * h * direction
        return case.loss(init, rec, gains, verts)
    return (at(1) - at(-1)) / (2 * h)


def differentiable(kind, order):
    names = ["init_" + k for k in ("edge_pos", "edge_dir", "edge_t_min", "edge_t_max", "src", "src_power",
                                   "exterior_angle")]
    if order > 1:
        names += ["rec_" + k for k in ("edge_pos", "edge_dir", "edge_t_min", "edge_t_max", "exterior_angle")]
    names.append("mat_gain")
    if kind == "suffix":
        names.append("verts")
    return names


# ---------------------------------------------------------------- tests

def test_worked_example_gradients(C, dr_jit, dr_ad):
    A = dr_ad
    s = C.Scene("drjit", "cuda")
    m = C.Mesh(A.Array3f(*(A.Float([p[i] for p in FAR[0]]) for i in range(3))),
               A.Array3i(A.Int([0]), A.Int([1]), A.Int([2])))
    m.edges_enabled = False
    s.add_mesh(m, False)
    s.build()
    g = {}
    st = record(C, A, arrays([WORKED]), True, g)
    mat = C.DfrMaterialAD()
    mat.gain, mat.valid = A.Float([1.0]), A.Bool([False])
    mat.eta_r, mat.sigma, mat.mu_r = A.Float([1.0]), A.Float([0.0]), A.Float([1.0])
    grid = dgrid(C, dict(axis=2, pos=-3.0, b=(0, 1, -0.5, 0.5), res=(1, 1), area=1.0))
    r = s.accum_dfr_direct(st, grid, mat, options(C, direct_samples=1, strategy_mask=1))
    assert isinstance(r, C.DfrAccumAD)
    assert np.allclose(np.array(r.power), [1.28363e-4], rtol=1e-5)
    dr.backward(r.power)
    expect = {"src_power": [1.28363e-4], "src": [[0, 0, -1.28363e-4]], "edge_t_min": [-1.14486e-4],
              "edge_t_max": [1.28363e-4], "edge_pos": [[1.38771e-5, 0, 4.51005e-5]]}
    for k, v in expect.items():
        assert np.allclose(np_of(dr.grad(g[k])), v, rtol=1e-4, atol=1e-10), k


CASES = [(k, o) for o in (1, 2, 3) for k in ("direct", "keller", "suffix")]


@pytest.mark.parametrize("kind,order", CASES)
def test_gradients_match_central_differences(C, dr_jit, dr_ad, kind, order):
    case = Case(C, dr_jit, dr_ad, kind, order)
    s, r, grads = case.ad_run()
    assert np.any(np.array(r.power) > 0)
    dr.backward(case.ad_loss(r))
    base = case.loss()
    assert np.isclose(case.ad_loss(r)[0], base, rtol=1e-5)
    rng = np.random.default_rng(order * 10 + len(kind))
    for name in differentiable(kind, order):
        ad_grad = np_of(dr.grad(grads[name]))
        direction = rng.normal(size=ad_grad.shape)
        h = 1e-3
        fd = fd_member(case, name, direction, h)
        an = float(np.sum(ad_grad * direction))
        assert abs(an - fd) <= 1e-3 * abs(fd) + 2e-4 * abs(base), (name, an, fd, base)
        assert abs(fd) > 1e-3 * abs(base), (name, fd)  # the member matters for this case


@pytest.mark.parametrize("order", [1, 2, 3])
def test_forward_is_reverse_dotted_with_the_tangent(C, dr_jit, dr_ad, order):
    case = Case(C, dr_jit, dr_ad, "direct", order)
    case.opts = dict(direct_samples=36, keller_samples=60, suffix_samples=48, strategy_mask=7, seed=3,
                     wavelength=0.5, max_order=order)
    case.g = GRID
    s, r, grads = case.ad_run()
    keep = dr.ADFlag.ClearInterior | dr.ADFlag.ClearInput  # keep the graph for the next traversals
    dr.backward(case.ad_loss(r), flags=keep)
    g1 = {k: np_of(dr.grad(v)) for k, v in grads.items()}
    # Backward twice adds.
    dr.backward(case.ad_loss(r), flags=keep)
    for k, v in grads.items():
        assert np.allclose(np_of(dr.grad(v)), 2 * g1[k], rtol=1e-5, atol=1e-12), k
    # Forward with a tangent on every differentiable member at once.
    rng = np.random.default_rng(5)
    names = differentiable("suffix", order)
    tangents = {k: rng.normal(size=g1[k].shape) for k in names}
    expect = sum(float(np.sum(g1[k] * tangents[k])) for k in names)
    for twice in range(2):
        for k, v in grads.items():
            dr.clear_grad(v)
        for k in names:
            t = tangents[k]
            x = grads[k]
            dr.set_grad(x, dr_ad.Array3f(*(dr_ad.Float(t[:, i]) for i in range(3))) if t.ndim == 2
                        else dr_ad.Float(t))
        dr.forward_to(r.power, r.field_x.real)
        got = float(np.dot(case.w_power, np_of(dr.grad(r.power))) +
                    np.dot(case.w_field, np_of(dr.grad(r.field_x.real))))
        assert np.isclose(got, expect, rtol=1e-4), (twice, got, expect)
    # The outputs the kernels do not write have zero tangents.
    for x in (r.field_x.imag, r.field_y.real, r.field_z.imag):
        assert not np.any(np_of(dr.grad(x)))


@pytest.mark.parametrize("order", [1, 2])
def test_members_without_gradient_and_wide_members(C, dr_jit, dr_ad, order):
    case = Case(C, dr_jit, dr_ad, "suffix", order)
    case.opts.update(direct_samples=20, keller_samples=30, strategy_mask=7)
    case.init = arrays(ROWS, IDS0 if order > 1 else None, wide=2)
    s, r, grads = case.ad_run()
    dr.backward(case.ad_loss(r))
    zero = ["init_n0", "init_n1", "init_d0", "mat_eta_r", "mat_sigma", "mat_mu_r", "init_wi"]
    if order > 1:
        zero += ["rec_src", "rec_src_power", "rec_wi", "rec_n0"]
    for k in zero:
        assert not np.any(np_of(dr.grad(grads[k]))), k
    # Members wider than the state count get their gradient, zero past it.
    for k in ("init_src_power", "init_edge_pos", "init_exterior_angle"):
        g = np_of(dr.grad(grads[k]))
        assert g.shape[0] == len(ROWS) + 2 and np.any(g[:len(ROWS)]) and not np.any(g[len(ROWS):]), k
    narrow = Case(C, dr_jit, dr_ad, "suffix", order)
    narrow.opts = case.opts
    _, r2, g2 = narrow.ad_run()
    dr.backward(narrow.ad_loss(r2))
    assert np.allclose(np_of(dr.grad(g2["init_src_power"])), np_of(dr.grad(grads["init_src_power"]))[:len(ROWS)],
                       rtol=1e-5)


def test_detached_inputs_and_zero_samples(C, dr_jit, dr_ad):
    for order in (1, 2):
        case = Case(C, dr_jit, dr_ad, "direct", order)
        s = floor_scene(C, dr_ad, FLOOR_V)
        r = case.call(s, dr_ad, True, case.init, case.rec, GAINS)
        assert isinstance(r, C.DfrAccumAD) and not dr.grad_enabled(r.power)
        jit = case.call(floor_scene(C, dr_jit, FLOOR_V), dr_jit, False, case.init, case.rec, GAINS)
        assert np.array_equal(np.array(r.power), np.array(jit.power))
        assert np.array_equal(np.array(r.field_x.real), np.array(jit.field_x.real))
        # No samples: zero result, zero tangents, nothing added in reverse mode.
        case.opts = dict(strategy_mask=7, max_order=order)
        s, r, grads = case.ad_run()
        assert not np.any(np.array(r.power))
        dr.backward(case.ad_loss(r), flags=dr.ADFlag.Default | dr.ADFlag.AllowNoGrad)
        assert all(not np.any(np_of(dr.grad(v))) for v in grads.values())
        dr.set_grad(grads["init_src_power"], dr_ad.Float([1.0] * len(ROWS)))
        dr.forward_to(r.power, flags=dr.ADFlag.Default | dr.ADFlag.AllowNoGrad)
        assert not np.any(np_of(dr.grad(r.power)))


def test_inactive_samples_pass_nothing(C, dr_jit, dr_ad):
    case = Case(C, dr_jit, dr_ad, "direct", 1)
    grads = {}
    s = floor_scene(C, dr_ad, FLOOR_V, grads)
    r = case.call(s, dr_ad, True, case.init, None, GAINS, grads, active=dr_ad.Bool([True, False, True]))
    dr.backward(case.ad_loss(r))
    g = np_of(dr.grad(grads["init_src_power"]))
    assert g[0] > 0 and g[1] == 0 and g[2] > 0


def numpy_normal(v):
    c = np.cross(v[1] - v[0], v[2] - v[0])
    return c / np.linalg.norm(c)


def test_vertex_mapping_against_numpy(C, dr_jit, hooks):
    L = dr_jit
    rng = np.random.default_rng(2)
    verts = rng.normal(size=(5, 3))
    verts[4] = verts[3] + 1e-7  # face 1 is degenerate: (3, 4, 3)
    faces = np.array([[0, 1, 2], [3, 4, 3], [2, 1, 3]])
    V = L.Array3f(*(L.Float(verts[:, i]) for i in range(3)))
    F = L.Array3i(*(L.Int(faces[:, i]) for i in range(3)))
    gp0, gn = rng.normal(size=(3, 3)), rng.normal(size=(3, 3))
    out = np_of(hooks.dfr_triangle_vertex_grads(V, F, L.Array3f(*(L.Float(gp0[:, i]) for i in range(3))),
                                                L.Array3f(*(L.Float(gn[:, i]) for i in range(3))), 5))
    # Central differences of sum(gp0 . p0 + gn . n) over the two proper faces,
    # plus the degenerate face's first-corner share alone.
    def f(x):
        return sum(gp0[t] @ x[faces[t][0]] + gn[t] @ numpy_normal(x[faces[t]]) for t in (0, 2))
    ref = np.zeros_like(verts)
    for i in range(5):
        for k in range(3):
            d = np.zeros_like(verts)
            d[i, k] = 1e-6
            ref[i, k] = (f(verts + d) - f(verts - d)) / 2e-6
    ref[3] += gp0[1]
    assert np.allclose(out, ref, rtol=1e-3, atol=1e-4)
    # Tangents: the same map forward.
    dv = rng.normal(size=(5, 3))
    dp0, dn = hooks.dfr_triangle_tangents(V, F, L.Array3f(*(L.Float(dv[:, i]) for i in range(3))), 3)
    dp0, dn = np_of(dp0), np_of(dn)
    assert np.allclose(dp0, dv[faces[:, 0]], rtol=1e-6)
    for t in (0, 2):
        fd = (numpy_normal(verts[faces[t]] + 1e-6 * dv[faces[t]]) -
              numpy_normal(verts[faces[t]] - 1e-6 * dv[faces[t]])) / 2e-6
        assert np.allclose(dn[t], fd, rtol=1e-3, atol=1e-4)
    assert not np.any(dn[1])


def test_scene_deleted_before_forward():
    code = textwrap.dedent("""
        import gc, sys
        sys.path.insert(0, %r)
        import drjit as dr, numpy as np, zarn, importlib
        from test_dfr_accum_ad import Case
        L = importlib.import_module(zarn._target.ARRAY_MODULE)
        A = importlib.import_module(zarn._target.AD_ARRAY_MODULE)
        for step in ("backward", "forward"):
            case = Case(zarn._C, L, A, "suffix", 1)
            s, r, grads = case.ad_run()
            loss = case.ad_loss(r)
            del s
            gc.collect()
            if step == "backward":
                dr.backward(loss)
                print("BACKWARD", bool(np.any(np.array(dr.grad(grads["init_src_power"])))),
                      bool(np.any(np.array(dr.grad(grads["verts"].z)))))
                continue
            dr.set_grad(grads["verts"], A.Array3f(0.0, 0.0, [1.0] * 4))
            try:
                dr.forward_to(r.power)
                print("NO ERROR")
            except Exception as e:
                print("ERROR", type(e).__name__, str(e))
    """ % str(__import__("pathlib").Path(__file__).parent))
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    assert "BACKWARD True True" in p.stdout, p.stdout
    assert "ERROR RuntimeError Scene::global_geometry(): scene is not built." in p.stdout, p.stdout


@pytest.mark.parametrize("order", [1, 2])
def test_first_checks_and_the_capture_slot(C, dr_jit, dr_ad, hooks, order):
    A = dr_ad
    case = Case(C, dr_jit, dr_ad, "direct", order)
    op = "Scene::accum_dfr_direct(): " if order == 1 else "Scene::accum_dfr(): "
    unbuilt = C.Scene("drjit", "cuda")
    unbuilt.add_mesh(C.Mesh(A.Array3f(*(A.Float(FLOOR_V[:, i]) for i in range(3))),
                            A.Array3i(*(A.Int([f[i] for f in FLOOR[1]]) for i in range(3)))), False)
    built = floor_scene(C, A, FLOOR_V)

    def call(s, g=None, gains=GAINS, **opts):
        case.opts = dict(STRATEGY["direct"], **{"max_order": order, **opts})
        if g is not None:
            case.g = g
        return case.call(s, A, True, case.init, case.rec, gains, {})

    table = [
        (lambda: call(unbuilt), "scene is not built."),
        (lambda: call(built, dict(GRID, axis=3)), "grid.axis must be 0, 1, or 2."),
        (lambda: call(built, dict(GRID, area=0.0)), "grid.cell_area must be positive."),
        (lambda: call(built, GRID, wavelength=-1.0), "wavelength must be positive."),
        (lambda: call(built, GRID, max_order=4), "only max_order == 1 is supported." if order == 1
         else "only max_order 2 or 3 is supported."),
        # Raised by the primal run, with the capture slot set.
        (lambda: call(built, GRID, gains=[]), "material payload must not be empty."),
    ]
    for fn, message in table:
        with pytest.raises(RuntimeError) as e:
            fn()
        assert str(e.value) == op + message
        assert hooks.dfr_capture_slot_is_null()


def test_kernels_in_the_callers_audit_group(C, dr_jit, dr_ad):
    for order, prefix in ((1, "dfr_direct_accum"), (2, "dfr_chain_accum")):
        case = Case(C, dr_jit, dr_ad, "direct", order)
        s, r, grads = case.ad_run()
        loss = case.ad_loss(r)
        C.native_launch_audit_clear()
        dr.set_grad(grads["init_src_power"], dr_ad.Float([1.0] * len(ROWS)))
        dr.forward_to(r.power, flags=dr.ADFlag.ClearInterior | dr.ADFlag.ClearInput)
        dr.backward(loss)
        audit = C.native_launch_audit()
        kernels = [k for group in audit.values() for k in group.get("kernels", [])]
        assert sorted(k["label"] for k in kernels) == [prefix + "_jvp_kernel", prefix + "_vjp_kernel"], kernels
        assert all(k["launches"] == 1 and k["total_items"] == 36 and k["total_threads"] == 128 for k in kernels)
        assert [k["label"] for k in audit["unknown"]["kernels"]] == sorted(k["label"] for k in kernels)
