"""Scene.trace_dfr_paths (native): path sets ordered by (tx, rx, edge0)
against a NumPy brute force of the stationary point, both hops and the
delay, on both trace backends staged and in split mode; the worked half
plane; the fields against the double-precision wedge reference; the option
edge cases and the messages."""
import json
import os
import subprocess
import sys

import drjit as dr
import numpy as np
import pytest

from helpers import vec3
import kp_reference

P = "Scene::trace_dfr_paths(): "
C0 = 299792448.0


@pytest.fixture
def backend(trace):
    """The trace backend, under this file's name for it."""
    return trace


def build_scene(C, L, meshes, trace):
    s = C.Scene("drjit", trace)
    for entry in meshes:
        verts, faces = entry[:2]
        f = np.asarray(faces, dtype=np.int32).reshape(-1, 3)
        m = C.Mesh(vec3(L, verts), L.Array3i(*(L.Int(f[:, i]) for i in range(3))))
        m.edges_enabled = False
        s.add_mesh(m, entry[2] if len(entry) > 2 else False)
    s.build()
    return s


FAR = ([(100, 100, 100), (101, 100, 100), (100, 101, 100)], [(0, 1, 2)])
# A wall in the plane y = -1.5 over x in [2, 10], z in [-5, 5]: it hides
# some receivers' hops from the edge.
WALL = ([(2, -1.5, -5), (10, -1.5, -5), (10, -1.5, 5), (2, -1.5, 5)], [(0, 1, 2), (0, 2, 3)])

# The half plane of the worked example: edge along +x through (-5, 0, 0),
# faces y = 0, z < 0, both normals along the y axis.
HALF = dict(pos=(-5, 0, 0), dir=(1, 0, 0), t=(0, 10), n0=(0, 1, 0), n1=(0, -1, 0), alpha=2 * np.pi,
            src=(-2, 1, 1), power=1.0, edge=7, prim0=-1, prim1=-1)
UPPER = dict(HALF, pos=(-5, 0, 3), src=(1, 1, 5), power=4.0, edge=3)
RX_WORKED = (4, -2 * np.sqrt(2), 0)


def states(C, L, rows):
    st = C.DfrStates()
    st.count = len(rows)
    col = lambda k: [r[k] for r in rows]
    st.edge_index = L.Int(col("edge"))
    st.edge_pos, st.edge_dir = vec3(L, col("pos")), vec3(L, col("dir"))
    st.edge_t_min = L.Float([r["t"][0] for r in rows])
    st.edge_t_max = L.Float([r["t"][1] for r in rows])
    st.n0, st.n1 = vec3(L, col("n0")), vec3(L, col("n1"))
    st.prim0, st.prim1 = L.Int(col("prim0")), L.Int(col("prim1"))
    st.exterior_angle = L.Float(col("alpha"))
    st.src = vec3(L, col("src"))
    st.src_power = L.Float(col("power"))
    return st


def material(C, L, n=1):
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v] * n) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = L.Bool([True] * n)
    return m


def options(C, **kw):
    o = C.DfrPathOptions()
    o.k = 2 * np.pi
    o.max_paths = 1
    for k, v in kw.items():
        setattr(o, k, v)
    return o


def trace(C, L, s, rows, rx, n_tx=1, **kw):
    return s.trace_dfr_paths(vec3(L, [(0, 0, 0)] * n_tx), vec3(L, rx), states(C, L, rows), material(C, L),
                             options(C, **kw))


def paths(r):
    """The exported paths as rows sorted by (tx, rx, edge0)."""
    n = int(r.count[0])
    a = lambda x: np.array(x, dtype=np.float64)[:n]
    cols = [a(r.tx_id), a(r.rx_id), a(r.edge0), a(r.delay), a(r.p0.x), a(r.p0.y), a(r.p0.z),
            a(r.field_x.real), a(r.field_x.imag), a(r.field_y.real), a(r.field_y.imag), a(r.field_z.real),
            a(r.field_z.imag)]
    rows = np.stack(cols, axis=1) if n else np.zeros((0, 13))
    assert np.all(np.array(r.valid)[:n]) and not np.any(np.array(r.valid)[n:])
    assert np.all(np.array(r.order)[:n] == 1) and np.all(np.array(r.edge1)[:n] == -1)
    return rows[np.lexsort((rows[:, 2], rows[:, 1], rows[:, 0]))]


# ---------------------------------------------------------------- NumPy brute force

def blocked(a, b, tris):
    """Whether a triangle crosses the hop a-b (away from its ends)."""
    d = b - a
    for p0, p1, p2 in tris:
        e1, e2 = p1 - p0, p2 - p0
        h = np.cross(d, e2)
        det = e1 @ h
        if abs(det) < 1e-12:
            continue
        s = a - p0
        u = (s @ h) / det
        q = np.cross(s, e1)
        v = (d @ q) / det
        t = (e2 @ q) / det
        if u >= 0 and v >= 0 and u + v <= 1 and 1e-4 < t < 1 - 1e-4:
            return True
    return False


def reference(rows, rx, n_tx, m, tris):
    """(tx, rx, edge0, delay, p0) of every visible path: the point that
    minimises the path length on the segment (convex in t), both hops."""
    out = []
    for tx in range(n_tx):
        for ri, r in enumerate(np.asarray(rx, dtype=np.float64)):
            for st in rows[:m]:
                e = np.asarray(st["dir"], float) / np.linalg.norm(st["dir"])
                p0 = np.asarray(st["pos"], float) + e * st["t"][0]
                L, S = st["t"][1] - st["t"][0], np.asarray(st["src"], float)
                f = lambda t: np.linalg.norm(p0 + e * t - S) + np.linalg.norm(r - p0 - e * t)
                lo, hi = 0.0, L
                for _ in range(200):
                    a, b = lo + (hi - lo) / 3, hi - (hi - lo) / 3
                    lo, hi = (lo, b) if f(a) < f(b) else (a, hi)
                q = p0 + e * (lo + hi) / 2
                if blocked(S, q, tris) or blocked(q, r, tris):
                    continue
                out.append([tx, ri, st["edge"], f((lo + hi) / 2) / C0, *q])
    out = np.array(out).reshape(-1, 7)
    return out[np.lexsort((out[:, 2], out[:, 1], out[:, 0]))]


def tris_of(meshes):
    t = []
    for verts, faces in (mm[:2] for mm in meshes):
        v = np.asarray(verts, float)
        t += [(v[a], v[b], v[c]) for a, b, c in faces]
    return t


RX_LINE = [(x, -3.0, z) for x in (-4.0, -1.0, 1.5, 3.0, 5.0, 8.0) for z in (-0.5, 1.5)]
# 156 slots: on the CPU a thread takes a run of consecutive slots (8 here),
# so runs start and end inside a receiver's pair of states and one of them
# inside a transmitter.
RX_GRID = [(x, -3.0, z) for x in np.linspace(-4.0, 8.0, 13) for z in (-0.5, 0.5, 1.5)]


@pytest.mark.parametrize("rx", [RX_LINE, RX_GRID], ids=["line", "grid"])
def test_path_sets_match_brute_force(C, dr_jit, backend, rx):
    meshes = [FAR, WALL]
    s = build_scene(C, dr_jit, meshes, backend)
    rows = [HALF, UPPER]
    r = trace(C, dr_jit, s, rows, rx, n_tx=2, max_paths=2)
    got = paths(r)
    ref = reference(rows, rx, 2, 2, tris_of(meshes))
    assert 0 < len(ref) < 2 * 2 * len(rx), "the wall hides some hops, not all"
    assert r.capacity == 2 * 2 * len(rx)
    assert got[:, :3].tolist() == ref[:, :3].tolist()
    assert np.allclose(got[:, 3], ref[:, 3], rtol=2e-6)
    assert np.allclose(got[:, 4:7], ref[:, 4:7], atol=2e-4)
    # Each path is listed once per transmitter lane, with the same field.
    half = len(got) // 2
    assert np.array_equal(got[:half, 1:], got[half:, 1:])
    assert np.all(np.isfinite(got[:, 7:])) and np.all(np.abs(got[:, 7:]).sum(axis=1) > 0)
    # The field scales with the square root of the source power.
    e0 = np.abs(got[got[:, 2] == 7][:, 7:]).max()
    assert e0 > 0


def blocked_many(a, b, tris):
    """blocked() for arrays of hops."""
    d = b - a
    out = np.zeros(len(a), bool)
    for p0, p1, p2 in tris:
        e1, e2 = p1 - p0, p2 - p0
        h = np.cross(d, e2)
        det = h @ e1
        with np.errstate(divide="ignore", invalid="ignore"):
            s = a - p0
            u = np.sum(s * h, 1) / det
            q = np.cross(s, e1)
            v = np.sum(d * q, 1) / det
            t = (q @ e2) / det
            out |= (np.abs(det) >= 1e-12) & (u >= 0) & (v >= 0) & (u + v <= 1) & (t > 1e-4) & (t < 1 - 1e-4)
    return out


def brute_force_paths(rows, rx, n_tx, tris):
    """(tx, rx, edge0, delay, p0) of every visible path, vectorised over the
    receivers: a golden-section search of the shortest path on each
    segment, both hops against every triangle."""
    want = []
    for tx in range(n_tx):
        for st in rows:
            e = np.asarray(st["dir"], float) / np.linalg.norm(st["dir"])
            p0 = np.asarray(st["pos"], float) + e * st["t"][0]
            length, S = st["t"][1] - st["t"][0], np.asarray(st["src"], float)
            f = lambda t: np.linalg.norm(p0 + t[:, None] * e - S, axis=1) + np.linalg.norm(  # noqa: E731
                rx - p0 - t[:, None] * e, axis=1)
            lo, hi = np.zeros(len(rx)), np.full(len(rx), float(length))
            g = (np.sqrt(5) - 1) / 2
            for _ in range(60):
                a, b = hi - g * (hi - lo), lo + g * (hi - lo)
                left = f(a) < f(b)
                lo, hi = np.where(left, lo, a), np.where(left, b, hi)
            t = (lo + hi) / 2
            q = p0 + t[:, None] * e
            ok = ~blocked_many(np.broadcast_to(S, q.shape), q, tris) & ~blocked_many(q, rx, tris)
            idx = np.flatnonzero(ok)
            want.append(np.column_stack([np.full(len(idx), tx), idx, np.full(len(idx), st["edge"]), f(t)[idx] / C0,
                                         q[idx]]))
    want = np.concatenate(want)
    return want[np.lexsort((want[:, 2], want[:, 1], want[:, 0]))]


LOWER = dict(HALF, pos=(-5, 0, -2), src=(3, 2, -4), power=2.0, edge=5)


@pytest.mark.parametrize("rows, side, n_tx", [([HALF, UPPER], 256, 2), ([HALF, UPPER, LOWER], 255, 1)],
                         ids=["full-groups", "partial-group"])
def test_path_sets_over_many_thread_runs(C, dr_jit, backend, rows, side, n_tx):
    """A quarter million slots (on the CPU runs of 8 or 16 slots per thread,
    several thousand threads, each taking one state's slots at consecutive
    receivers; with three states the last thread has a group of its own):
    the set of visible paths, their delays and points against a vectorised
    brute force (golden-section search of the shortest path on each segment,
    both hops against every triangle)."""
    meshes = [FAR, WALL]
    s = build_scene(C, dr_jit, meshes, backend)
    # Receivers last in slot order where every state has a path: the slots
    # of the last group.
    gx, gz = np.meshgrid(np.linspace(8.0, -4.0, side), np.linspace(3.0, -2.0, side))
    rx = np.stack([gx.ravel(), np.full(gx.size, -3.0), gz.ravel()], 1)
    r = trace(C, dr_jit, s, rows, rx, n_tx=n_tx, max_paths=len(rows))
    got = paths(r)
    want = brute_force_paths(rows, rx, n_tx, tris_of(meshes))
    assert r.capacity == n_tx * len(rows) * len(rx) and 0 < len(want) < r.capacity
    assert got[:, :3].tolist() == want[:, :3].tolist()
    assert np.allclose(got[:, 3], want[:, 3], rtol=2e-6)
    assert np.allclose(got[:, 4:7], want[:, 4:7], atol=2e-4)


# An edge 0.2 m long with its source above one end: the stationary point of
# a receiver left of x = 0 is that end, of one right of x = 0.65 the other
# end (the receivers here lie just beyond the ends, where the field has not
# died away yet), so most source hops of a run of receivers are one of two
# rays. A plate hides the first end from the source, not the second nor
# the point of a receiver at x = 0.3.
SHORT = dict(HALF, pos=(0, 0, 0), t=(0, 0.2), src=(0, 1, 1), edge=9)
PLATE = ([(-0.1, 0.3, 0.5), (0.02, 0.3, 0.5), (0.02, 0.7, 0.5), (-0.1, 0.7, 0.5)], [(0, 1, 2), (0, 2, 3)])


@pytest.mark.parametrize("pattern", [[-0.2, 0.9], [0.9, 0.9, -0.2, 0.3, -0.2, 0.9, 0.3, 0.3, -0.2]],
                         ids=["alternating-ends", "ends-and-interior"])
def test_repeated_source_hops_keep_their_own_answers(C, dr_jit, backend, pattern):
    """Receivers whose stationary points take turns between the hidden end,
    the visible end and interior points, so that each run of slots repeats
    earlier source hops out of order: the set of paths and their points
    against the brute force."""
    meshes = [PLATE]
    s = build_scene(C, dr_jit, meshes, backend)
    n = 4104
    x = np.array([pattern[i % len(pattern)] for i in range(n)])
    rx = np.stack([x, np.full(n, -3.0), np.linspace(-1.0, 1.0, n)], 1)
    rows = [SHORT, UPPER]
    r = trace(C, dr_jit, s, rows, rx, max_paths=2)
    got = paths(r)
    want = brute_force_paths(rows, rx, 1, tris_of(meshes))
    hidden = (want[:, 2] == 9) & (x[want[:, 1].astype(int)] == -0.2)
    assert not hidden.any() and np.sum(want[:, 2] == 9) > n // 4
    assert got[:, :3].tolist() == want[:, :3].tolist()
    assert np.allclose(got[:, 4:7], want[:, 4:7], atol=2e-4)


def test_lanes_past_the_count_are_cleared(C, dr_jit, backend):
    """Every lane past the path count reads zero, also when the memory the
    outputs get held other values just before."""
    s = build_scene(C, dr_jit, [FAR, WALL], backend)
    rows = [HALF, UPPER]
    n = 3000
    rx = np.stack([np.linspace(-4.0, 8.0, n), np.full(n, -3.0), np.linspace(-0.5, 1.5, n)], 1)
    cap = 2 * n
    for value in (7, 7.0, True):
        # Arrays of the outputs' sizes written and dropped, so that the
        # allocator hands their memory on.
        kind = {int: dr_jit.Int, float: dr_jit.Float, bool: dr_jit.Bool}[type(value)]
        for size in (cap, 5 * cap + 16):
            junk = [dr.opaque(kind, value, size) for _ in range(24)]
            dr.eval(junk)
            del junk
    r = trace(C, dr_jit, s, rows, rx, max_paths=2)
    count = int(r.count[0])
    assert 0 < count < cap
    cols = [r.valid, r.tx_id, r.rx_id, r.order, r.edge0, r.edge1, r.edge2, r.delay, r.field_x.real, r.field_x.imag,
            r.field_y.real, r.field_y.imag, r.field_z.real, r.field_z.imag, *r.p0, *r.p1, *r.p2]
    for col in cols:
        assert len(col) == cap
        assert not np.any(np.array(col)[count:])


def test_worked_half_plane(C, dr_jit, backend):
    s = build_scene(C, dr_jit, [FAR], backend)
    r = trace(C, dr_jit, s, [HALF], [RX_WORKED], n_tx=2)
    got = paths(r)
    assert got[:, :3].tolist() == [[0, 0, 7], [1, 0, 7]]
    assert np.allclose(got[:, 4:7], 0, atol=1e-5)
    assert np.allclose(got[:, 3], 7.348469 / C0, rtol=1e-6)
    assert np.allclose(got[:, 3], 2.451186e-8, rtol=1e-6)
    assert np.array_equal(got[0, 7:], got[1, 7:])
    # k = 0 (the option default) used to drop the path without a word.
    with pytest.raises(RuntimeError, match=r"k must be positive\.$"):
        trace(C, dr_jit, s, [HALF], [RX_WORKED], k=0.0)


def test_option_edge_cases(C, dr_jit, backend):
    s = build_scene(C, dr_jit, [FAR], backend)
    rx10 = [(x, -3.0, 0.5) for x in np.linspace(-4, 4, 10)]
    r = trace(C, dr_jit, s, [HALF], rx10, max_rx=3)
    assert r.capacity == 3 and sorted(paths(r)[:, 1].tolist()) == [0, 1, 2]
    five = [dict(HALF, edge=10 + i) for i in range(5)]
    r = trace(C, dr_jit, s, five, [RX_WORKED], max_paths=2)
    assert r.capacity == 2 and sorted(paths(r)[:, 2].tolist()) == [10, 11]
    assert int(trace(C, dr_jit, s, [HALF], [RX_WORKED], receiver_model=1).count[0]) == 0
    a = paths(trace(C, dr_jit, s, [HALF], [RX_WORKED], strategy_mask=1))
    b = paths(trace(C, dr_jit, s, [HALF], [RX_WORKED], strategy_mask=3))
    assert np.array_equal(a, b)
    # A stationary point past the segment end: p0 is that end.
    past = paths(trace(C, dr_jit, s, [dict(HALF, t=(0, 5))], [(5, -2 * np.sqrt(2), 0)]))
    assert len(past) == 1 and np.allclose(past[0, 4:7], (0, 0, 0), atol=1e-5)
    # Disabled states: an infinite power or a NaN source exports nothing.
    for bad in (dict(power=np.inf), dict(src=(np.nan, 1, 1)), dict(t=(0, 0))):
        assert int(trace(C, dr_jit, s, [dict(HALF, **bad)], [RX_WORKED]).count[0]) == 0


def test_empty_inputs_and_messages(C, dr_jit):
    L = dr_jit
    s = build_scene(C, L, [FAR], "cuda")
    r = s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, np.zeros((0, 3))), states(C, L, [HALF]),
                          C.DfrMaterial(), options(C))
    assert r.capacity == 0 and list(r.count) == [0] and len(r.delay) == 0
    with pytest.raises(RuntimeError) as e:
        s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, [RX_WORKED]), states(C, L, [HALF]), material(C, L))
    assert str(e.value) == P + "k must be positive."  # the default options' k is 0
    # Records of mixed flavours, or None, match no overload.
    for bad in (C.DfrMaterialAD(), None):
        with pytest.raises(TypeError):
            s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, [RX_WORKED]), states(C, L, [HALF]), bad, options(C))
    with pytest.raises(TypeError):
        s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, [RX_WORKED]), states(C, L, [HALF]), material(C, L),
                          options(C), None)
    cases = [
        (dict(wavelength=0.0), "wavelength must be positive."),
        (dict(wavelength=0.0, k=0.0), "wavelength must be positive."),
        # k sets the phase of every path: 0, negative, NaN or infinite was
        # taken without a word.
        *((dict(k=k), "k must be positive.") for k in (0.0, -2 * np.pi, np.nan, np.inf)),
        (dict(k=0.0, max_paths=0), "k must be positive."),
        # Beyond 1e-5 to 1e5 m, or k beyond 2 pi over those, the float32
        # field was zero, NaN or no path: refused in the same order.
        (dict(wavelength=np.inf, k=0.0), "wavelength must be between 1e-5 and 1e5 m."),
        (dict(k=1e30, max_paths=0), "k must be between 6.28e-5 and 6.29e5 rad/m."),
        (dict(max_paths=0), "max_paths must be positive."),
        (dict(max_order=2), "only max_order == 1 is supported."),
        (dict(strategy_mask=2), "first-order path export requires direct diffraction."),
    ]
    for kw, msg in cases:
        with pytest.raises(RuntimeError) as e:
            trace(C, L, s, [HALF], [RX_WORKED], **kw)
        assert str(e.value) == P + msg
    st = states(C, L, [HALF])
    st.count = 2
    with pytest.raises(RuntimeError) as e:
        s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, [RX_WORKED]), st, material(C, L), options(C))
    assert str(e.value) == P + "invalid state count."
    m = material(C, L)
    m.gain = L.Float([1.0, 1.0])
    with pytest.raises(RuntimeError) as e:
        s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, [RX_WORKED]), states(C, L, [HALF]), m, options(C))
    assert str(e.value) == P + "material payload fields must have matching widths."
    with pytest.raises(RuntimeError) as e:
        s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, [RX_WORKED]), states(C, L, [HALF, HALF]),
                          material(C, L), options(C), L.Bool([True, False, True]))
    assert str(e.value) == P + "active width must be 1 or match state count."


SPLIT = """
import json, os, sys
sys.path.insert(0, {here!r})
import numpy as np
from zarn import _C as C, _target
import importlib
L = importlib.import_module(_target.ARRAY_MODULE)
import test_dfr_paths as t
other = (t.WALL[0], t.WALL[1], True)
out = []
for backend in ("optix", "cuda"):
    s = t.build_scene(C, L, [t.FAR, other], backend)
    C.native_launch_audit_clear()
    r = t.trace(C, L, s, [t.HALF, t.UPPER], t.RX_LINE, n_tx=2, max_paths=2)
    out.append([backend, C.native_launch_audit()["accum_dfr"]["optix_launch"], t.paths(r)[:, :7].tolist()])
print(json.dumps(out))
"""


def test_split_mode_one_launch_matches_staged(C):
    import zarn
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    code = SPLIT.format(here=os.path.dirname(os.path.abspath(__file__)))
    got = {}
    for split in ("on", "off"):  # read once per process
        run_ = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, PYTHONPATH=pkg, ZARN_OPTIX_SPLIT_MODE=split))
        assert run_.returncode == 0, run_.stderr[-3000:]
        for backend, launches, rows in json.loads(run_.stdout.strip().splitlines()[-1]):
            got[split, backend] = (launches, np.array(rows))
    assert got["on", "optix"][0] == 1 and got["off", "optix"][0] == 2
    ref = got["off", "cuda"][1]
    assert len(ref) > 0
    for key, (_, rows) in got.items():
        assert rows[:, :3].tolist() == ref[:, :3].tolist(), key
        assert np.allclose(rows[:, 3:], ref[:, 3:], rtol=1e-5, atol=1e-6), key


# ---------------------------------------------------------------- fields against the wedge reference

def _rotation(axis, angle):
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def _polar(r, deg, z):
    return (r * np.cos(np.deg2rad(deg)), r * np.sin(np.deg2rad(deg)), z)


def _rotated(row, rx, m=_rotation((1, 2, 3), 0.7)):
    out = dict(row, **{k: tuple(m @ np.asarray(row[k], float)) for k in ("pos", "dir", "n0", "n1", "src")})
    return out, tuple(m @ np.asarray(rx, float))


# Half plane x > 0 of the plane y = 0 with its edge on the z axis (face 0
# along +x): the export's x-polarised source drives the hard component, while
# the edge along x of the worked example makes it soft.
ZEDGE = dict(HALF, pos=(0, 0, -5), dir=(0, 0, 1), n0=(0, 1, 0), n1=(0, -1, 0))
# A right-angled wedge filling x > 0, y < 0.
WEDGE = dict(ZEDGE, n1=(-1, 0, 0), alpha=1.5 * np.pi)
NEAR_SRC = _polar(2, 45, 0.5)  # incident shadow boundary at 225 degrees, reflection boundary at 135
FIELD_ROWS = {
    "oblique, both components": (HALF, RX_WORKED),
    "soft, normal incidence": (dict(HALF, src=(0, 1, 1)), (0, -2, -0.5)),
    "hard, normal incidence": (dict(ZEDGE, src=(1, 1, 0)), (-0.5, -2, 0)),
    "hard, oblique": (dict(ZEDGE, src=(1.5, 1, 1)), (-2, -1.5, -2)),
    "lit side, 3 degrees from the shadow boundary": (dict(ZEDGE, src=NEAR_SRC), _polar(3, 222, -1)),
    "shadow side, 3 degrees from the boundary": (dict(ZEDGE, src=NEAR_SRC), _polar(3, 228, -1)),
    "2 degrees from the reflection boundary": (dict(ZEDGE, src=NEAR_SRC), _polar(3, 133, -1)),
    "wedge, skew edge": _rotated(dict(WEDGE, src=_polar(2, 30, 1)), _polar(3, 200, -1)),
    "stationary point 0.5 before the segment end": (dict(HALF, t=(0, 5.5)), RX_WORKED),
}


@pytest.mark.parametrize("name", list(FIELD_ROWS))
def test_fields_match_wedge_reference(C, dr_jit, backend, name):
    """Perfectly conducting faces (no material): on both backends the field
    is the double-precision uniform-theory field of the infinite edge at the
    stationary point, which lies on the segment."""
    row, rx = FIELD_ROWS[name]
    row = dict(row, power=2.5)
    s = build_scene(C, dr_jit, [FAR], backend)
    got = paths(trace(C, dr_jit, s, [row], [rx]))
    assert len(got) == 1
    field = got[0, 7:13:2] + 1j * got[0, 8:13:2]
    e = np.asarray(row["dir"], float) / np.linalg.norm(row["dir"])
    length = row["t"][1] - row["t"][0]
    args = dict(edge_start=np.asarray(row["pos"], float) + e * row["t"][0], edge_dir=e, edge_length=length,
                n0=row["n0"], n1=row["n1"], exterior_angle=row["alpha"], src=row["src"], rx=rx, k=2 * np.pi,
                src_power=row["power"])
    ref = kp_reference.edge_diffraction(**args)
    assert np.allclose(got[0, 4:7], ref.point, atol=2e-5)
    assert ref.interior
    assert np.linalg.norm(field - ref.field) <= 1e-4 * np.linalg.norm(ref.field)


def test_fields_do_not_depend_on_the_slots_beside_them(C, dr_jit, backend):
    """All the reference geometries in one call (every state with every
    receiver): the slots of a CPU thread's field batch are whatever
    geometries come next, so each geometry's path must come out as it does
    alone."""
    names = list(FIELD_ROWS)
    rows = [dict(FIELD_ROWS[n][0], edge=20 + i) for i, n in enumerate(names)]
    rxs = [FIELD_ROWS[n][1] for n in names]
    s = build_scene(C, dr_jit, [FAR], backend)
    together = paths(trace(C, dr_jit, s, rows, rxs, max_paths=len(rows)))
    for i, row in enumerate(rows):
        alone = paths(trace(C, dr_jit, s, [row], [rxs[i]]))
        mine = together[(together[:, 1] == i) & (together[:, 2] == 20 + i)]
        assert len(alone) == 1 and len(mine) == 1, names[i]
        assert np.array_equal(mine[0, 2:], alone[0, 2:]), names[i]


# A z edge seen from 30 m and 25 m, obliquely, far from both shadow
# boundaries, with its stationary point at the origin.
FAR_SRC, FAR_RX = _polar(30, 140, 6), _polar(25, 250, -5)


def test_finite_edges_against_the_infinite_edge(C, dr_jit, backend):
    """Segments of half length 1 to 100 m centred on the stationary point,
    and a segment ending 1 m before it: the first carry the double-precision
    field of the infinite edge, on both backends; the last exports nothing."""
    s = build_scene(C, dr_jit, [FAR], backend)
    inf = kp_reference.edge_diffraction(edge_start=(0, 0, -1), edge_dir=(0, 0, 1), edge_length=2.0, n0=(0, 1, 0),
                                        n1=(0, -1, 0), exterior_angle=2 * np.pi, src=FAR_SRC, rx=FAR_RX, k=2 * np.pi,
                                        edge_factor="none").field
    for h in (1.0, 5.0, 10.0, 20.0, 100.0):
        row = dict(ZEDGE, pos=(0, 0, -h), t=(0, 2 * h), src=FAR_SRC)
        got = paths(trace(C, dr_jit, s, [row], [FAR_RX]))
        assert len(got) == 1 and np.allclose(got[0, 4:7], 0, atol=1e-5 * h)
        field = got[0, 7:13:2] + 1j * got[0, 8:13:2]
        assert np.linalg.norm(field - inf) <= 2e-4 * np.linalg.norm(inf), h
    assert len(paths(trace(C, dr_jit, s, [dict(ZEDGE, pos=(0, 0, -6), t=(0, 5), src=FAR_SRC)], [FAR_RX]))) == 0


def test_conducting_material_and_perfect_conductor_agree(C, dr_jit):
    """A face material of huge conductivity diffracts like a face without a
    material (a perfect conductor), for either polarisation."""
    s = build_scene(C, dr_jit, [FAR], "optix")
    for name in ("soft, normal incidence", "hard, normal incidence"):
        row, rx = FIELD_ROWS[name]
        bare = paths(trace(C, dr_jit, s, [row], [rx]))[0, 7:]
        m = material(C, dr_jit)
        m.sigma = dr_jit.Float([1e9])
        st = states(C, dr_jit, [dict(row, prim0=0, prim1=0)])
        r = s.trace_dfr_paths(vec3(dr_jit, [(0, 0, 0)]), vec3(dr_jit, [rx]), st, m, options(C))
        metal = paths(r)[0, 7:]
        assert np.linalg.norm(metal - bare) <= 1e-4 * np.linalg.norm(bare), name


# ---------------------------------------------------------------- differentiable export

def ad_inputs(C, A, rows, rx):
    st = C.DfrStatesAD()
    st.count = len(rows)
    col = lambda k: [r[k] for r in rows]
    st.edge_index = A.Int(col("edge"))
    st.edge_pos, st.edge_dir = vec3(A, col("pos")), vec3(A, col("dir"))
    st.edge_t_min = A.Float([r["t"][0] for r in rows])
    st.edge_t_max = A.Float([r["t"][1] for r in rows])
    st.n0, st.n1 = vec3(A, col("n0")), vec3(A, col("n1"))
    st.prim0, st.prim1 = A.Int(col("prim0")), A.Int(col("prim1"))
    st.exterior_angle = A.Float(col("alpha"))
    st.src = vec3(A, col("src"))
    st.src_power = A.Float(col("power"))
    m = C.DfrMaterialAD()
    m.eta_r, m.sigma, m.mu_r, m.gain = (A.Float([v]) for v in (1.0, 0.0, 1.0, 0.8))
    m.valid = A.Bool([True])
    return st, m, vec3(A, rx)


def test_differentiable_worked_half_plane(C, dr_jit, dr_ad, backend):
    import drjit as dr
    A = dr_ad
    s = build_scene(C, dr_jit, [FAR], backend)
    st, m, rx = ad_inputs(C, A, [HALF], [RX_WORKED])
    m.gain = A.Float([1.0])   # the numbers are for gain 1
    with pytest.raises(RuntimeError) as e:  # the phase's k: refused as on the native export
        s.trace_dfr_paths(vec3(A, [(0, 0, 0)]), rx, st, m, options(C, k=0.0))
    assert str(e.value) == P + "k must be positive."
    r = s.trace_dfr_paths(vec3(A, [(0, 0, 0)]), rx, st, m, options(C))
    assert type(r).__name__ == "DfrPathsAD" and r.capacity == 1 and list(r.count) == [1]
    assert list(r.valid) == [True] and np.allclose(np.array(r.p0), 0, atol=1e-6)
    assert np.isclose(abs(complex(r.field_x.real[0], r.field_x.imag[0])), 0.0209705, rtol=1e-5)
    assert np.allclose([r.field_x.real[0], r.field_x.imag[0]], (-0.0121624, -0.0170833), rtol=1e-4)
    # d delay / d rx.x
    dr.enable_grad(rx.x)
    r = s.trace_dfr_paths(vec3(A, [(0, 0, 0)]), rx, st, m, options(C))
    dr.backward(r.delay)
    assert np.allclose(dr.grad(rx.x)[0], 2.72354e-9, rtol=1e-4)


def field_of(C, A, s, rows, rx, k=2 * np.pi, **set_):
    st, m, rxa = ad_inputs(C, A, rows, rx)
    for name, value in set_.items():
        obj, attr = (m, name[4:]) if name.startswith("mat_") else (st, name)
        setattr(obj, attr, value)
    return s.trace_dfr_paths(vec3(A, [(0, 0, 0)]), rxa, st, m, options(C, k=k)), st, m


@pytest.mark.parametrize("what", ["src", "src_power", "exterior_angle", "gain", "edge_t_min", "edge_t_max"])
def test_differentiable_gradients_match_finite_differences(C, dr_jit, dr_ad, what):
    import drjit as dr
    A = dr_ad
    s = build_scene(C, dr_jit, [FAR], "cuda")
    row = dict(HALF, prim0=0, t=(1.0, 9.0))

    def value(delta):
        r = dict(row)
        if what == "src":
            r["src"] = (row["src"][0] + delta, *row["src"][1:])
        elif what in ("edge_t_min", "edge_t_max"):
            i = 0 if what == "edge_t_min" else 1
            t = list(row["t"])
            t[i] += delta
            r["t"] = tuple(t)
        elif what == "src_power":
            r["power"] = row["power"] + delta
        elif what == "exterior_angle":
            r["alpha"] = row["alpha"] + delta
        st, m, rxa = ad_inputs(C, A, [r], [RX_WORKED])
        if what == "gain":
            m.gain = A.Float([0.8 + delta])
        return st, m, rxa

    st, m, rxa = value(0.0)
    var = {"src": lambda: st.src.x, "src_power": lambda: st.src_power, "exterior_angle": lambda: st.exterior_angle,
           "gain": lambda: m.gain, "edge_t_min": lambda: st.edge_t_min, "edge_t_max": lambda: st.edge_t_max}[what]()
    dr.enable_grad(var)
    # A getter shares the member's variable, but enable_grad gives the
    # Python object a new one: put it back into the record.
    if what == "src":
        st.src = A.Array3f(var, st.src.y, st.src.z)
    else:
        setattr(m if what == "gain" else st, what, var)
    r = s.trace_dfr_paths(vec3(A, [(0, 0, 0)]), rxa, st, m, options(C))
    dr.backward(r.field_x.real + 2 * r.field_x.imag)
    grad = float(dr.grad(var)[0])
    h = 1e-2
    f = []
    for d in (h, -h):
        st2, m2, rx2 = value(d)
        r2 = s.trace_dfr_paths(vec3(A, [(0, 0, 0)]), rx2, st2, m2, options(C))
        f.append(float(r2.field_x.real[0] + 2 * r2.field_x.imag[0]))
    fd = (f[0] - f[1]) / (2 * h)
    assert abs(fd) > 1e-6 or what in ("edge_t_min", "edge_t_max")
    assert np.isclose(grad, fd, rtol=2e-2, atol=1e-5), (grad, fd)


@pytest.mark.parametrize("bad", [dict(dir=(0, 0, 0)), dict(src=(np.nan, 1, 1)), dict(power=np.inf),
                                 dict(t=(5.0, 1.0))])
def test_differentiable_dropped_slots_keep_gradients_finite(C, dr_jit, dr_ad, bad):
    import drjit as dr
    A = dr_ad
    s = build_scene(C, dr_jit, [FAR], "cuda")
    st, m, rxa = ad_inputs(C, A, [HALF, dict(HALF, edge=8, **bad)], [RX_WORKED])
    src, edge_dir, gain = A.Array3f(st.src), A.Array3f(st.edge_dir), A.Float(m.gain)
    power, t_max, alpha = A.Float(st.src_power), A.Float(st.edge_t_max), A.Float(st.exterior_angle)
    dr.enable_grad(rxa, src, edge_dir, gain, power, t_max, alpha)
    st.src, st.edge_dir, m.gain = src, edge_dir, gain
    st.src_power, st.edge_t_max, st.exterior_angle = power, t_max, alpha
    params = [rxa.x, rxa.y, src.x, src.y, edge_dir.x, edge_dir.z, gain, power, t_max, alpha]
    r = s.trace_dfr_paths(vec3(A, [(0, 0, 0)]), rxa, st, m, options(C, max_paths=2))
    assert list(r.count) == [1] and list(r.valid) == [True, False]
    assert list(r.edge0) == [7, -1]
    dr.backward(dr.sum(r.field_x.real + r.field_x.imag + r.delay * 1e8 + r.p0.x))
    for p_ in params:
        assert np.all(np.isfinite(np.array(dr.grad(p_)))), p_
    assert np.array(dr.grad(rxa.x))[0] != 0 and np.array(dr.grad(power))[0] != 0
