"""What the diffraction queries do with the records a caller hands them.

A loop of calls with fresh records of one shape reaches a steady state in
compiled kernels: Dr.Jit keeps every kernel it compiles for the life of the
process, and a query whose kernels hang on where the caller's arrays start
in memory (NumPy arrays are mapped as they lie) or on the values in them
would compile without end. Counted with Dr.Jit's kernel history on a
kilometre wedge, every array at either alignment, the values new each call.

The answer must not hang on that storage either (the same records aligned
and not give the same paths, fields and gradients), and the fields a query
never reads may stay one lane wide without changing its answer. What it
does read, cut short, is refused (the diffraction rows of the bad-input
sweep).
"""
import drjit as dr
import numpy as np
import pytest

K = 1000.0
# A right-angled wedge along the x axis, 2 km long: faces y = 0 (z < 0) and
# z = 0 (y < 0), each two triangles; the transmitter above it, the
# receivers beside it (y > 0, z < 0).
WEDGE_V = [(-K, 0, 0), (K, 0, 0), (K, 0, -K), (-K, 0, -K), (K, -K, 0), (-K, -K, 0)]
WEDGE_F = [(0, 1, 2), (0, 2, 3), (0, 4, 1), (0, 5, 4)]
N = 10       # states or edges per call
CALLS = 12   # calls per loop
WARM = 2     # calls that may compile


@pytest.fixture(scope="module")
def wedge(C, dr_jit):
    s = C.Scene("drjit", "optix")
    v, f = np.asarray(WEDGE_V, np.float32), np.asarray(WEDGE_F, np.int32)
    s.add_mesh(C.Mesh(dr_jit.Array3f(*(dr_jit.Float(v[:, i]) for i in range(3))),
                      dr_jit.Array3i(*(dr_jit.Int(f[:, i]) for i in range(3)))), False)
    s.build()
    return s


class Arrays:
    """Dr.Jit arrays over NumPy memory (mapped, not copied), each starting
    on a 64-byte boundary or off it as `aligned` says (None: at random)."""

    def __init__(self, mod, aligned=None, seed=0):
        self.mod, self.aligned, self.rng = mod, aligned, np.random.default_rng(seed)

    def _mapped(self, cls, values, dtype):
        v = np.asarray(values, dtype).ravel()
        buf = np.zeros(v.size + 128, dtype)
        at = (-buf.ctypes.data % 64) // buf.itemsize
        aligned = self.rng.integers(0, 2) == 1 if self.aligned is None else self.aligned
        at += 0 if aligned else 1 + int(self.rng.integers(0, 7))
        view = buf[at:at + v.size]
        view[:] = v
        return getattr(self.mod, cls)(view)

    def f(self, v):
        return self._mapped("Float", v, np.float32)

    def i(self, v):
        return self._mapped("Int", v, np.int32)

    def b(self, v):
        return self._mapped("Bool", v, np.bool_)

    def v3(self, pts):
        p = np.asarray(pts, np.float32).reshape(-1, 3)
        return self.mod.Array3f(*(self.f(p[:, k]) for k in range(3)))

    def c(self, z):
        z = np.asarray(z, np.complex64)
        return self.mod.Complex2f(self.f(z.real), self.f(z.imag))


# ---------------------------------------------------------------- records

def segments(step):
    """N segments of one straight edge along x, shifted `step` cm per call."""
    xs = np.linspace(-900.0, 900.0, N + 1) + 0.01 * step
    return xs[:-1], np.diff(xs)


def states(C, a, step, ad=False):
    st = (C.DfrStatesAD if ad else C.DfrStates)()
    st.count = N
    x0, length = segments(step)
    st.edge_index = a.i(np.arange(N))
    st.edge_pos, st.edge_dir = a.v3([(x, 0, 0) for x in x0]), a.v3([(1, 0, 0)] * N)
    st.edge_t_min, st.edge_t_max = a.f(np.zeros(N)), a.f(length)
    st.n0, st.n1 = a.v3([(0, 1, 0)] * N), a.v3([(0, 0, 1)] * N)
    st.prim0, st.prim1 = a.i([-1] * N), a.i([-1] * N)
    st.exterior_angle = a.f([1.5 * np.pi] * N)
    st.src, st.src_power = a.v3([(3.0 * step, 300.0 + step, 200.0)] * N), a.f([1.0 + 0.1 * step] * N)
    st.wi, st.d0 = a.v3([(0, -0.8, -0.6)] * N), a.v3([(0, 0.8, 0.6)] * N)
    st.prefix_depth = a.i([0] * N)
    return st


def edges(C, a, step):
    e = C.DfrCoherentEdge()
    e.count = N
    x0, length = segments(step)
    e.edge_index = a.i(np.arange(N))
    e.edge_pos, e.edge_dir = a.v3([(x, 0, 0) for x in x0]), a.v3([(1, 0, 0)] * N)
    e.n0, e.n_face_n, e.wedge_n = a.v3([(0, 1, 0)] * N), a.v3([(0, 0, 1)] * N), a.f([1.5] * N)
    e.edge_line_min, e.edge_line_max = a.f(np.zeros(N)), a.f(length)
    e.adjacent_face0, e.adjacent_face1 = a.i([-1] * N), a.i([-1] * N)
    return e


def material(C, a, ad=False):
    m = (C.DfrMaterialAD if ad else C.DfrMaterial)()
    m.eta_r, m.sigma, m.mu_r, m.gain = a.f([3.0] * 4), a.f([0.1] * 4), a.f([1.0] * 4), a.f([0.9] * 4)
    m.valid = a.b([True] * 4)
    return m


def utd_copy(C, a, st):
    """UTD states with every member copied into the caller's own arrays."""
    out = C.DfrCoherentUtdStates()
    out.count = st.count
    for name, prop in vars(type(st)).items():
        v = getattr(st, name) if isinstance(prop, property) else None
        if not dr.is_array_v(v):
            continue
        if dr.size_v(v) == 3:
            setattr(out, name, a.v3(np.stack([np.asarray(v[k]) for k in range(3)], -1)))
        elif dr.size_v(v) == 2:
            setattr(out, name, a.c(np.asarray(v.real) + 1j * np.asarray(v.imag)))
        elif dr.width(v):
            setattr(out, name, (a.i if "Int" in type(v).__name__ else a.f)(np.asarray(v)))
    return out


def tx_states(C, L, s, step=0):
    return s.build_dfr_coherent_tx_states(edges(C, Arrays(L, True), step), L.Array3f(0, 300, 200),
                                          material(C, Arrays(L, True)), coherent_options(C))


def grid(C):
    g = C.DfrGrid()
    g.axis, g.position = 2, -100.0
    g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max = -500.0, 500.0, 100.0, 500.0
    g.resolution0 = g.resolution1 = 4
    g.cell_area = 1e4
    return g


def sampled_options(C, order=1):
    o = C.DfrOptions()
    o.wavelength, o.k, o.max_order, o.seed = 0.1, 2 * np.pi / 0.1, order, 3
    o.direct_samples, o.keller_samples, o.strategy_mask = 64, 16, 3
    return o


def path_options(C):
    o = C.DfrPathOptions()
    o.wavelength, o.k, o.max_paths = 0.1, 2 * np.pi / 0.1, N
    return o


def coherent_options(C):
    o = C.DfrCoherentOptions()
    o.wavelength, o.k = 0.1, 2 * np.pi / 0.1
    return o


def tx_rx(a, step):
    return a.v3([(1.0 * step, 300.0, 200.0)]), a.v3([(100.0 + step, 300.0, -100.0), (-50.0, 200.0, -300.0)])


# ---------------------------------------------------------------- the queries

def q_paths(C, L, A, s, a, step):
    tx, rx = tx_rx(a, step)
    return s.trace_dfr_paths(tx, rx, states(C, a, step), material(C, a), path_options(C), a.b([True] * N))


def q_paths_ad(C, L, A, s, a, step):
    b = Arrays(A, a.aligned, int(a.rng.integers(1 << 30)))
    tx, rx = tx_rx(b, step)
    st = states(C, b, step, ad=True)
    pos = st.edge_pos
    dr.enable_grad(pos)
    st.edge_pos = pos
    r = s.trace_dfr_paths(tx, rx, st, material(C, b, ad=True), path_options(C), b.b([True] * N))
    dr.backward(dr.sum(r.delay))
    return r, dr.grad(pos)


def q_direct(C, L, A, s, a, step):
    return s.accum_dfr_direct(states(C, a, step), grid(C), material(C, a), sampled_options(C), a.b([True] * N))


def q_direct_ad(C, L, A, s, a, step):
    b = Arrays(A, a.aligned, int(a.rng.integers(1 << 30)))
    st = states(C, b, step, ad=True)
    pos = st.edge_pos
    dr.enable_grad(pos)
    st.edge_pos = pos
    r = s.accum_dfr_direct(st, grid(C), material(C, b, ad=True), sampled_options(C), b.b([True] * N))
    dr.backward(dr.sum(r.power))
    return r, dr.grad(pos)


def q_chain(C, L, A, s, a, step):
    return s.accum_dfr(states(C, a, step), states(C, a, step + 50), grid(C), material(C, a), sampled_options(C, 2),
                       a.b([True] * N))


def q_chain_ad(C, L, A, s, a, step):
    b = Arrays(A, a.aligned, int(a.rng.integers(1 << 30)))
    st = states(C, b, step, ad=True)
    pos = st.edge_pos
    dr.enable_grad(pos)
    st.edge_pos = pos
    r = s.accum_dfr(st, states(C, b, step + 50, ad=True), grid(C), material(C, b, ad=True), sampled_options(C, 2),
                    b.b([True] * N))
    dr.backward(dr.sum(r.power))
    return r, dr.grad(pos)


def q_coherent_states(C, L, A, s, a, step):
    return s.accum_dfr_coherent_direct(states(C, a, step), grid(C), material(C, a), coherent_options(C),
                                       a.b([True] * N))


def q_coherent_utd(C, L, A, s, a, step):
    return s.accum_dfr_coherent_direct(utd_copy(C, a, tx_states(C, L, s, step)), grid(C), 0, coherent_options(C),
                                       a.b([True] * N))


def q_tx_states(C, L, A, s, a, step):
    return s.build_dfr_coherent_tx_states(edges(C, a, step), a.v3([(1.0 * step, 300.0, 200.0)] * N), material(C, a),
                                          coherent_options(C), a.b([True] * N))


def q_candidates(C, L, A, s, a, step, filtered=False):
    o = coherent_options(C)
    o.higher_filter_visibility = filtered
    return s.build_dfr_coherent_higher_candidates(utd_copy(C, a, tx_states(C, L, s, step)), edges(C, a, step),
                                                  a.i(np.arange(12)), o, a.b([True] * N))


def q_candidates_filtered(C, L, A, s, a, step):
    return q_candidates(C, L, A, s, a, step, True)


QUERIES = {
    "trace_dfr_paths": q_paths, "trace_dfr_paths ad": q_paths_ad,
    "accum_dfr_direct": q_direct, "accum_dfr_direct ad": q_direct_ad,
    "accum_dfr": q_chain, "accum_dfr ad": q_chain_ad,
    "accum_dfr_coherent_direct states": q_coherent_states, "accum_dfr_coherent_direct utd": q_coherent_utd,
    "build_dfr_coherent_tx_states": q_tx_states, "build_dfr_coherent_higher_candidates": q_candidates,
    "build_dfr_coherent_higher_candidates filtered": q_candidates_filtered,
}


def evaluated(r):
    """Every array of a result (records through their properties), evaluated."""
    if isinstance(r, (list, tuple)):
        for x in r:
            evaluated(x)
    elif dr.is_array_v(r):
        dr.eval(r)
    elif type(r).__module__.startswith("zarn"):
        for name, prop in vars(type(r)).items():
            if isinstance(prop, property) and dr.is_array_v(getattr(r, name)):
                dr.eval(getattr(r, name))
    dr.sync_thread()
    return r


def compiled(history):
    return {k["hash"] for k in history if k["type"] == dr.KernelType.JIT}


@pytest.mark.parametrize("query", list(QUERIES))
def test_repeated_calls_compile_nothing_new(C, dr_jit, dr_ad, wedge, query):
    """After two calls, ten more with fresh records of the same shape (new
    values, each array at either alignment) compile no kernel that the
    first two did not."""
    run = QUERIES[query]
    a = Arrays(dr_jit, None, seed=7)
    was = dr.flag(dr.JitFlag.KernelHistory)
    dr.set_flag(dr.JitFlag.KernelHistory, True)
    try:
        dr.kernel_history()
        seen, new = set(), []
        for step in range(CALLS):
            if query.startswith(("accum_dfr_coherent_direct utd", "build_dfr_coherent_higher")):
                evaluated(tx_states(C, dr_jit, wedge, step))  # the builder's own kernels are not the query's
                dr.kernel_history()
            evaluated(run(C, dr_jit, dr_ad, wedge, a, step))
            got = compiled(dr.kernel_history())
            new.append(len(got - seen))
            seen |= got
    finally:
        dr.set_flag(dr.JitFlag.KernelHistory, was)
    assert new[0] > 0, new  # the loop did run kernels
    assert sum(new[WARM:]) == 0, new


def flat(r):
    """A result as a dict of NumPy arrays (gradients under 'grad')."""
    if isinstance(r, tuple):
        out = flat(r[0])
        out["grad"] = np.stack([np.asarray(r[1][k]) for k in range(3)])
        return out
    out = {}
    for name, prop in vars(type(r)).items():
        v = getattr(r, name) if isinstance(prop, property) else None
        if dr.is_array_v(v):
            out[name] = np.stack([np.asarray(v[k]) for k in range(dr.size_v(v))]) if dr.size_v(v) in (2, 3) \
                else np.asarray(v)
        elif isinstance(v, int):
            out[name] = v
    return out


def same(a, b):
    """Two answers alike: integers exactly, floats to the order in which
    threads added them into shared cells (a few units in the last place of
    the field's largest value)."""
    assert a.keys() == b.keys()
    for name in a:
        x, y = np.asarray(a[name]), np.asarray(b[name])
        if x.dtype.kind == "f":
            np.testing.assert_allclose(x, y, rtol=1e-5, atol=1e-6 * np.max(np.abs(x), initial=0.0), err_msg=name)
        else:
            np.testing.assert_array_equal(x, y, err_msg=name)


@pytest.mark.parametrize("query", list(QUERIES))
def test_answers_do_not_hang_on_storage(C, dr_jit, dr_ad, wedge, query):
    """The same records, every array aligned or every one off its
    alignment, give the same answer; gradients reach the caller's own
    variable either way."""
    run = QUERIES[query]
    answers = [flat(evaluated(run(C, dr_jit, dr_ad, wedge, Arrays(dr_jit, aligned, seed=3), 5)))
               for aligned in (True, False)]
    same(*answers)
    if "grad" in answers[0]:
        assert np.any(answers[0]["grad"] != 0)


def cut(record, field):
    """`record` with every component of `field` cut to its first lane."""
    v = getattr(record, field)
    if dr.size_v(v) in (2, 3):
        setattr(record, field, type(v)(*(type(v[k])(v[k][0]) for k in range(dr.size_v(v)))))
    else:
        setattr(record, field, type(v)(v[0]))
    return record


def unread_cases():
    """(query, record, field): members a query never reads, or reads only to
    tell a wedge, where one lane stands for all (the records here are
    uniform in them)."""
    yield from (("trace_dfr_paths", "states", f) for f in ("wi", "d0", "prefix_depth"))
    yield from (("accum_dfr", "initial", f) for f in ("n0", "n1", "wi", "d0", "prefix_depth"))
    yield from (("accum_dfr", "recursive", f) for f in ("n0", "n1", "src", "src_power", "wi", "d0", "prefix_depth"))
    yield from (("accum_dfr_coherent_direct", "utd", f)
                for f in ("edge_index", "path_length_prefix", "first_interaction_pos", "source_type_code",
                          "prefix_reflection_depth", "intermediate_reflection_depth", "suffix_reflection_depth",
                          "approximation_mode_code", "order"))
    yield from (("build_dfr_coherent_higher_candidates", "edges", f)
                for f in ("edge_index", "edge_pos", "n0", "n_face_n", "wedge_n", "adjacent_face0", "adjacent_face1"))


def with_one_lane(C, L, s, query, record, field):
    a = Arrays(L, True)
    trim = (lambda r, which: cut(r, field) if which == record else r) if field else (lambda r, which: r)
    if query == "trace_dfr_paths":
        tx, rx = tx_rx(a, 5)
        return s.trace_dfr_paths(tx, rx, trim(states(C, a, 5), "states"), material(C, a), path_options(C))
    if query == "accum_dfr":
        return s.accum_dfr(trim(states(C, a, 5), "initial"), trim(states(C, a, 55), "recursive"), grid(C),
                           material(C, a), sampled_options(C, 2))
    if query == "accum_dfr_coherent_direct":
        return s.accum_dfr_coherent_direct(trim(utd_copy(C, a, tx_states(C, L, s, 5)), "utd"), grid(C), 0,
                                           coherent_options(C))
    return s.build_dfr_coherent_higher_candidates(tx_states(C, L, s, 5), trim(edges(C, a, 5), "edges"),
                                                  a.i(np.arange(12)), coherent_options(C))


@pytest.mark.parametrize("query, record, field", list(unread_cases()))
def test_fields_never_read_may_stay_one_lane(C, dr_jit, wedge, query, record, field):
    whole = flat(evaluated(with_one_lane(C, dr_jit, wedge, query, record, None)))
    cut_short = flat(evaluated(with_one_lane(C, dr_jit, wedge, query, record, field)))
    same(whole, cut_short)
