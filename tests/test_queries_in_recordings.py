"""Queries inside symbolic Dr.Jit recordings (a recorded loop and a recorded
conditional), on each trace backend and edge structure: each either answers
as a NumPy brute force does, or refuses with the system's message naming the
query, the backend and what to use instead. Inputs are computed from the
state of a recorded loop (values of the recording, which nothing can
evaluate), from values made before the recording, or from the arguments of a
recorded conditional (which stay ordinary values there): the paths that
launch keep serving the last two."""
import json
import os
import subprocess
import sys
import textwrap

import drjit as dr
import numpy as np
import pytest

from helpers import assert_embree_t, npv, vec3

INF = float("inf")


def message(who, what, instead=None):
    return (f"{who} cannot serve {what} inside a Dr.Jit symbolic recording region; "
            + (f"{instead} or " if instead else "") + "evaluate outside the recorded loop.")


def cuda_msg(op):
    return message("trace_backend='cuda'", op + "()", "use trace_backend='optix'")


def ignore_msg(op):
    return message("trace_backend='optix'", op + "() with an ignore list", "drop the ignore list")


def native_msg(op):
    return message("trace_backend='optix'", op + "() on its native path (ZARN_TRACE_VISIBILITY_BACKEND=native)",
                   "use ZARN_TRACE_VISIBILITY_BACKEND=auto")


def chain_msg(trace):
    return message(f"trace_backend='{trace}'", "visible_chain() with points computed",
                   "compute the points before the recorded loop")


def edge_msg(kind, op):
    return message(f"edge_bvh_backend='{kind}'", op)


# ---------------------------------------------------------------- scene and inputs

# Two unit squares at z = 1 (global triangles 0, 1) and z = 2 (2, 3);
# triangle 0 of each covers y < x.
SQUARE_F = np.array([(0, 1, 2), (0, 2, 3)], np.int64)


def square(z):
    return np.array([(0, 0, z), (1, 0, z), (1, 1, z), (0, 1, z)], np.float64)


MESHES = [(square(1.0), SQUARE_F), (square(2.0), SQUARE_F)]
TRIS = np.concatenate([v[f] for v, f in MESHES], 0)

A = np.array([(0.3, 0.2, 0), (0.7, 0.6, 0), (3, 3, 0)], np.float64)
B = np.array([(0.3, 0.2, 1.5), (0.7, 0.6, 0.5), (3, 3, 1.5)], np.float64)
B2 = np.array([(0.3, 0.2, 0.5), (0.6, 0.7, 2.5), (3, 3, 3)], np.float64)
IGNORE = np.array([0, 7, 7], np.int64)  # lane 0 passes its blocker; 7 names no triangle
EDGE_POS = np.array([(0.5, 0.5, 3)] * 3, np.float64)
EDGE_DIR = np.array([(1, 0, 0)] * 3, np.float64)
EDGE_T = (np.zeros(3), np.array([4.0, 4.0, 0.2]))
FRACTIONS = [0.0, 0.5, 1.0]
# Three chains of three points: blocked at segment 0 by triangle 0, blocked at
# segment 1 by triangle 2, free.
CHAINS = np.array([[(0.3, 0.2, 0), (0.3, 0.2, 1.5), (0.3, 0.2, 2.5)],
                   [(2, 2, 1.5), (0.7, 0.6, 1.5), (0.7, 0.6, 2.5)],
                   [(3, 3, 0), (3, 3, 1), (3, 3, 2)]], np.float64)
CHAIN_LENGTH = np.array([2, 2, 2], np.int64)
POINTS = np.array([(0.5, -0.5, 1), (0.2, 0.6, 1.3), (2, 2, 1.5)], np.float64)
RAY_O = np.array([(0.3, 0.2, 0), (1.7, 0.6, 0.4), (3, 3, 0)], np.float64)
RAY_D = np.array([(0, 0, 1), (-1, 0, 0.5), (-1, -1, 1)], np.float64)
# Lane 1 meets the lower square past its tmax. The last ray meets the upper
# square's corner (1, 1, 2) at t = 2 and ends there: a hit at tmax is no
# closest hit, yet it blocks a shadow ray. The brute force reads that tie in
# float64; the system is asked with the extent its own trace gives that hit
# (`traced_tmax`), which Embree's kernels on some CPUs put a float32 step
# short of 2.
RAY_TMAX = np.array([INF, 0.5, 2.0], np.float64)
# Between the squares, straight up: two bounces, then a lane that misses.
MIRROR_O = np.array([(0.3, 0.2, 1.5), (3, 3, 1.5)], np.float64)


# ---------------------------------------------------------------- brute force

def segment_blockers(a, b, ignore=None):
    """Per segment, the triangles crossing the stretch the segment test
    traces (2e-5 past a to 1e-5 before b), in float64."""
    out = []
    for i, (p, q) in enumerate(zip(a, b)):
        L = np.linalg.norm(q - p)
        hits = []
        for t_id, tri in enumerate(TRIS):
            t = ray_triangle(p, (q - p) / L, tri)
            if 2e-5 <= t <= L - 1e-5 and (ignore is None or ignore[i] != t_id):
                hits.append(t_id)
        out.append(hits)
    return out


def ray_triangle(o, d, tri):
    e1, e2 = tri[1] - tri[0], tri[2] - tri[0]
    p = np.cross(d, e2)
    det = e1 @ p
    if abs(det) < 1e-12:
        return INF
    tv = o - tri[0]
    u = (tv @ p) / det
    q = np.cross(tv, e1)
    v = (d @ q) / det
    t = (e2 @ q) / det
    return t if u >= 0 and v >= 0 and u + v <= 1 else INF


def traced_tmax(s, C, L):
    """RAY_TMAX with the tie's extent where the scene's trace puts that hit."""
    t = npv(s.intersect(C.Ray(vec3(L, RAY_O[2:]), vec3(L, RAY_D[2:]))).t)[0]
    # Within the rounding promised for either backend's distances.
    assert abs(t - RAY_TMAX[2]) <= 8 * 2.0 ** -23 * RAY_TMAX[2]
    return np.array([RAY_TMAX[0], RAY_TMAX[1], t], np.float64)


def closest_t(o, d, tmax, at_tmax=False):
    """The nearest hit within tmax, or inf; a hit exactly at tmax counts with
    `at_tmax` (as it does for a shadow ray)."""
    t = np.array([min([ray_triangle(oi, di, tri) for tri in TRIS]) for oi, di in zip(o, d)])
    return np.where((t <= tmax) if at_tmax else (t < tmax), t, INF)


def point_segment_d2(p, s, e):
    L = (e * e).sum(-1)
    t = np.clip(((p - s) * e).sum(-1) / L, 0, 1)
    return (((s + t[..., None] * e) - p) ** 2).sum(-1)


def ray_edge_distance(o, d, tmax, s, e):
    """Closest approach of each ray (a segment for a finite tmax, else a
    half-line) to each edge: golden-section search over the ray parameter of
    the distance to the edge, which is convex in it."""
    out = np.empty((len(o), len(s)))
    for i in range(len(o)):
        lo, hi = 0.0, (tmax[i] if np.isfinite(tmax[i]) else 100.0)
        lo, hi = np.full(len(s), lo), np.full(len(s), hi)
        f = lambda u: point_segment_d2(o[i] + u[:, None] * d[i], s, e)
        g = (np.sqrt(5) - 1) / 2
        for _ in range(200):
            m1, m2 = hi - g * (hi - lo), lo + g * (hi - lo)
            left = f(m1) < f(m2)
            hi, lo = np.where(left, m2, hi), np.where(left, lo, m1)
        out[i] = np.sqrt(f((lo + hi) / 2))
    return out


def edge_arrays(s):
    info = s.edge_info()
    to = lambda a: np.stack([np.array(a[k], np.float64) for k in range(3)], -1)
    return to(info.start), to(info.edge)


def check_answer(got, ref):
    """A query's outputs against the brute force's, member by member."""
    assert len(got) == len(ref)
    for g, r in zip(got, ref):
        r = np.asarray(r)
        g = np.array(g, dtype=r.dtype)
        if r.dtype.kind == "f":
            np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)
        else:
            assert g.tolist() == r.tolist()


def expected_answer(query, s):
    """The answer of a query as the brute force gives it: a tuple of arrays
    in the order the query functions below return theirs."""
    if query == "intersect":
        return (closest_t(RAY_O, RAY_D, RAY_TMAX),)
    if query == "shadow_test":
        return (np.isfinite(closest_t(RAY_O, RAY_D, RAY_TMAX, at_tmax=True)),)
    if query in ("visible", "visible_ignore"):
        blk = segment_blockers(A, B, IGNORE if query == "visible_ignore" else None)
        return (np.array([not h for h in blk]),)
    if query == "visible_pair":
        return (np.array([not h for h in segment_blockers(A, B)]), np.array([not h for h in segment_blockers(A, B2)]))
    if query == "visible_edge":
        span = np.maximum(EDGE_T[1] - EDGE_T[0], 0)
        seen = np.zeros(3, bool)
        for f in FRACTIONS:
            target = EDGE_POS + (EDGE_T[0] + f * span)[:, None] * EDGE_DIR
            seen |= np.array([not h for h in segment_blockers(A, target)])
        return (seen,)
    if query.startswith("visible_chain"):
        ok, seg, prim = [], [], []
        for pts, n in zip(CHAINS, CHAIN_LENGTH):
            blk = segment_blockers(pts[:-1][:n], pts[1:][:n])
            first = next((k for k, h in enumerate(blk) if h), -1)
            ok.append(first < 0)
            seg.append(first)
            prim.append(blk[first][0] if first >= 0 else -1)
        return np.array(ok), np.array(seg), np.array(prim)
    start, edge = edge_arrays(s)
    if query == "nearest_edge":
        return (np.sqrt(point_segment_d2(POINTS[:, None], start[None], edge[None]).min(1)),)
    if query == "nearest_edge_ray":
        return (ray_edge_distance(RAY_O, RAY_D, RAY_TMAX, start, edge).min(1),)
    if query == "nearest_edges":
        d = np.sqrt(np.sort(point_segment_d2(POINTS[:, None], start[None], edge[None]), 1)[:, :2])
        return (d.ravel(),)
    if query == "trace":
        # Straight up from z 1.5: the upper square after 0.5, then the lower
        # one after the gap less the 1e-5 start offset; the other lane misses.
        return np.array([2, 0]), np.array([0.5, INF]), np.array([1 - 1e-5, INF])
    raise AssertionError(query)


# ---------------------------------------------------------------- the queries

def query_fn(query, s, C, L):
    """fn(shift, shift_len) -> tuple of result arrays. Every floating input is
    a prepared array plus `shift` (a zero), chain lengths plus `shift_len`:
    passing a value of the recording makes the inputs values of it too."""
    a, b, b2 = vec3(L, A), vec3(L, B), vec3(L, B2)
    ign = L.Int(IGNORE)
    pos, dirv = vec3(L, EDGE_POS), vec3(L, EDGE_DIR)
    tmin, tmax_e = L.Float(EDGE_T[0]), L.Float(EDGE_T[1])
    pts, clen = vec3(L, CHAINS.reshape(-1, 3)), L.Int(CHAIN_LENGTH)
    points = vec3(L, POINTS)
    ro, rd, rt = vec3(L, RAY_O), vec3(L, RAY_D), L.Float(traced_tmax(s, C, L))
    mo = vec3(L, MIRROR_O)

    def ray(o, d, t, x):
        r = C.Ray(o + x, d + x)
        r.tmax = t + x
        return r

    table = {
        "intersect": lambda x, xi: (s.intersect(ray(ro, rd, rt, x)).t,),
        "shadow_test": lambda x, xi: (s.shadow_test(ray(ro, rd, rt, x)),),
        "visible": lambda x, xi: (s.visible(a + x, b + x).visible,),
        "visible_ignore": lambda x, xi: (s.visible(a + x, b + x, ign).visible,),
        "visible_pair": lambda x, xi: (lambda r: (r.visible_a, r.visible_b))(s.visible_pair(a + x, b + x, b2 + x)),
        "visible_edge": lambda x, xi: (s.visible_edge(a + x, pos + x, dirv + x, tmin + x, tmax_e + x,
                                                      FRACTIONS).any_visible,),
        "visible_chain": lambda x, xi: (lambda r: (r.all_visible, r.first_blocked_segment, r.first_blocked_prim))(
            s.visible_chain(pts + x, clen + xi)),
        # Points made before any recording, chain lengths inside it.
        "visible_chain_length": lambda x, xi: (lambda r: (r.all_visible, r.first_blocked_segment,
                                                          r.first_blocked_prim))(s.visible_chain(pts, clen + xi)),
        "nearest_edge": lambda x, xi: (s.nearest_edge(points + x).distance,),
        "nearest_edge_ray": lambda x, xi: (s.nearest_edge(ray(ro, rd, rt, x)).distance,),
        "nearest_edges": lambda x, xi: (s.nearest_edges(points + x, 2).distances,),
        "trace": lambda x, xi: (lambda r: (r.bounce_count, r.bounces[0].t, r.bounces[1].t))(
            s.trace_reflections(ray(mo, vec3(L, [(0, 0, 1)] * 2), L.Float([INF, INF]), x), 2, symbolic=True)),
    }
    return table[query]


def expected(query, edge, trace, where):
    """The system's message for a query that cannot run there, else None."""
    inside = where == "loop"
    if query in ("intersect", "trace"):
        return cuda_msg("intersect") if trace == "cuda" else None
    if query == "shadow_test":
        return cuda_msg("shadow_test") if trace == "cuda" else None
    if query in ("visible", "visible_pair", "visible_edge", "visible_chain_length"):
        op = "visible_chain" if query == "visible_chain_length" else query
        return cuda_msg(op) if inside and trace == "cuda" else None
    if query == "visible_ignore":
        return None if not inside else cuda_msg("visible") if trace == "cuda" else ignore_msg("visible")
    if query == "visible_chain":
        return chain_msg(trace) if inside else None
    op = {"nearest_edge": "nearest_edge(point)", "nearest_edge_ray": "nearest_edge(ray)",
          "nearest_edges": "nearest_edges(point)"}[query]
    software = edge == "drjit" or (edge == "optix_drjit" and query != "nearest_edge_ray")
    # The OptiX structure's point and ray queries launch on inputs evaluated
    # where they are; top-k and the software walk never run in a recording.
    if query == "nearest_edges" or software or inside:
        return edge_msg(edge, op)
    return None


def run_recorded(fn, L, where):
    """Runs fn inside a symbolic loop ('loop': on the loop's state; 'before':
    on values made before it) or a symbolic conditional ('cond': on its
    argument) and returns what it computed there."""
    before = dr.opaque(L.Float, 0.0) * L.Float(1.0)  # unevaluated, not a value of any recording
    before_len = L.Int(before)
    init = tuple(dr.zeros(type(r), dr.width(r)) for r in fn(before, before_len))
    if where == "cond":
        # A recorded conditional runs at one width: the queries' own.
        zero = dr.opaque(L.Float, 0.0, dr.width(init[0]))
        out = dr.if_stmt((zero,), zero >= 0, lambda x: tuple(fn(x, L.Int(x))), lambda x: init, mode="symbolic")
        return out

    def body(i, x, *_):
        if where == "before":
            return (i + 1, x) + tuple(fn(before, before_len))
        return (i + 1, x) + tuple(fn(x, L.Int(x)))

    out = dr.while_loop((L.UInt32(0), L.Float(0.0)) + init, lambda i, *_: i < 1, body, mode="symbolic")
    return out[2:]


def messages_of(err):
    out = []
    while err is not None:
        out.append(str(err))
        err = err.__cause__ or err.__context__
    return out


TRIANGLE_QUERIES = ["intersect", "shadow_test", "visible", "visible_ignore", "visible_pair", "visible_edge", "visible_chain",
                    "visible_chain_length", "trace"]
EDGE_QUERIES = ["nearest_edge", "nearest_edge_ray", "nearest_edges"]
CASES = ([(q, "drjit", t) for q in TRIANGLE_QUERIES for t in ("cuda", "optix")]
         + [(q, e, "optix") for q in EDGE_QUERIES for e in ("drjit", "optix", "optix_drjit")])


@pytest.fixture(scope="module")
def scenes(C, dr_jit):
    out = {}

    def get(edge, trace):
        if (edge, trace) not in out:
            s = C.Scene(edge, trace)
            for v, f in MESHES:
                m = C.Mesh(vec3(dr_jit, v), dr_jit.Array3i(*(dr_jit.Int(f[:, i]) for i in range(3))))
                s.add_mesh(m, False)
            s.build()
            out[(edge, trace)] = s
        return out[(edge, trace)]
    return get


@pytest.mark.parametrize("where", ["loop", "cond", "before"])
@pytest.mark.parametrize("query,edge,trace", CASES)
def test_query_in_recording(C, dr_jit, scenes, query, edge, trace, where):
    if where == "cond" and query in ("visible_chain", "visible_chain_length", "nearest_edges"):
        pytest.skip("a recorded conditional runs at one width; these queries answer at another than they read")
    s = scenes(edge, trace)
    fn = query_fn(query, s, C, dr_jit)
    want = expected(query, edge, trace, where)
    if want is not None:
        with pytest.raises(RuntimeError) as e:
            run_recorded(fn, dr_jit, where)
        assert want in messages_of(e.value)
        return
    got = run_recorded(fn, dr_jit, where)
    check_answer(got, expected_answer(query, s))


@pytest.mark.parametrize("where", ["loop", "cond", "before"])
def test_extent_that_bounds_nothing_in_recording(C, dr_jit, scenes, where):
    """A NaN or -inf tmax bounds nothing in a recorded trace too: that lane
    misses and is not blocked, beside lanes of the same ray that hit."""
    s = scenes("drjit", "optix")
    tmax = np.array([INF, float("nan"), -INF, 2.0])
    o, d = np.repeat(RAY_O[:1], 4, 0), np.repeat(RAY_D[:1], 4, 0)

    def fn(x, _):
        r = C.Ray(vec3(dr_jit, o) + x, vec3(dr_jit, d) + x)
        r.tmax = dr_jit.Float(tmax) + x
        return s.intersect(r).t, s.shadow_test(r)

    t, blocked = run_recorded(fn, dr_jit, where)
    want = closest_t(o, d, tmax)
    assert np.isfinite(want).tolist() == [True, False, False, True]
    assert_embree_t(npv(t), want)
    assert npv(blocked).tolist() == np.isfinite(closest_t(o, d, tmax, at_tmax=True)).tolist()


# Each query's inputs by name, and the query called on them: a recording
# may compute any one of them alone, the others being ordinary values.
SPLIT_QUERIES = {
    "intersect": (("origin", "direction", "tmax", "active"),
                  lambda s, C, o, d, t, act: (s.intersect(ray_of(C, o, d, t), act).t,)),
    "visible": (("start", "end", "active"), lambda s, C, a, b, act: (s.visible(a, b, active=act).visible,)),
    "visible_ignore": (("start", "end", "ignore", "active"),
                       lambda s, C, a, b, ign, act: (s.visible(a, b, ign, act).visible,)),
    "visible_pair": (("start", "end_a", "end_b", "active"),
                     lambda s, C, a, b, b2, act: (lambda r: (r.visible_a, r.visible_b))(
                         s.visible_pair(a, b, b2, active=act))),
    "visible_edge": (("src", "edge_pos", "edge_dir", "edge_t_min", "edge_t_max", "active"),
                     lambda s, C, a, pos, dirv, t0, t1, act: (s.visible_edge(a, pos, dirv, t0, t1, FRACTIONS,
                                                                             active=act).any_visible,)),
    "visible_chain": (("points", "chain_length", "active"),
                      lambda s, C, pts, n, act: (lambda r: (r.all_visible, r.first_blocked_segment,
                                                            r.first_blocked_prim))(s.visible_chain(pts, n,
                                                                                                   active=act))),
    "nearest_edge": (("point", "active"), lambda s, C, p, act: (s.nearest_edge(p, act).distance,)),
    "nearest_edge_ray": (("origin", "direction", "tmax", "active"),
                         lambda s, C, o, d, t, act: (s.nearest_edge(ray_of(C, o, d, t), act).distance,)),
    "nearest_edges": (("point", "active"), lambda s, C, p, act: (s.nearest_edges(p, 2, act).distances,)),
}


def ray_of(C, o, d, tmax):
    r = C.Ray(o, d)
    r.tmax = tmax
    return r


def split_inputs(query, L, tmax):
    """The query's inputs as ordinary values, in SPLIT_QUERIES order; `tmax`
    the rays' extents."""
    three = L.Bool([True] * 3)
    ray = [vec3(L, RAY_O), vec3(L, RAY_D), L.Float(tmax)]
    return {
        "intersect": ray + [three],
        "visible": [vec3(L, A), vec3(L, B), three],
        "visible_ignore": [vec3(L, A), vec3(L, B), L.Int(IGNORE), three],
        "visible_pair": [vec3(L, A), vec3(L, B), vec3(L, B2), three],
        "visible_edge": [vec3(L, A), vec3(L, EDGE_POS), vec3(L, EDGE_DIR), L.Float(EDGE_T[0]), L.Float(EDGE_T[1]),
                         three],
        "visible_chain": [vec3(L, CHAINS.reshape(-1, 3)), L.Int(CHAIN_LENGTH), three],
        "nearest_edge": [vec3(L, POINTS), three],
        "nearest_edge_ray": ray + [three],
        "nearest_edges": [vec3(L, POINTS), three],
    }[query]


SPLIT_CASES = [(q, e, t, name) for q, e, t in CASES if q in SPLIT_QUERIES for name in SPLIT_QUERIES[q][0]]


@pytest.mark.parametrize("query,edge,trace,name", SPLIT_CASES)
def test_one_input_from_the_loop(C, dr_jit, scenes, query, edge, trace, name):
    """Only the input `name` is a value of a recorded loop: a query that
    cannot serve it refuses in the system's words as when every input comes
    from the loop, and one that can answers."""
    L = dr_jit
    s = scenes(edge, trace)
    names, call = SPLIT_QUERIES[query]
    k = names.index(name)
    tmax = traced_tmax(s, C, L)

    def body(i, x, *_):
        args = split_inputs(query, L, tmax)
        v = args[k]
        args[k] = v & (x >= 0) if isinstance(v, L.Bool) else v + L.Int(x) if isinstance(v, L.Int) else v + x
        return (i + 1, x) + tuple(call(s, C, *args))

    init = tuple(dr.zeros(type(r), dr.width(r)) for r in call(s, C, *split_inputs(query, L, tmax)))
    # Chain lengths or masks from the loop are read lane by lane: the lazy
    # path serves them where it serves the chains' points made before it.
    key = "visible_chain_length" if query == "visible_chain" and name != "points" else query
    want = expected(key, edge, trace, "loop")
    if want is not None:
        with pytest.raises(RuntimeError) as e:
            dr.while_loop((L.UInt32(0), L.Float(0.0)) + init, lambda i, *_: i < 1, body, mode="symbolic")
        assert want in messages_of(e.value)
        return
    got = dr.while_loop((L.UInt32(0), L.Float(0.0)) + init, lambda i, *_: i < 1, body, mode="symbolic")[2:]
    check_answer(got, expected_answer(query, s))


def test_ad_inputs_refused_alike(C, dr_jit, dr_ad, scenes):
    """The AD overloads read the same values and refuse in the same words."""
    for (edge, trace), call, want in (
            (("drjit", "cuda"), lambda s, x: s.visible(vec3(dr_ad, A) + x, vec3(dr_ad, B) + x).visible,
             cuda_msg("visible")),
            (("drjit", "optix"), lambda s, x: s.visible_chain(vec3(dr_ad, CHAINS.reshape(-1, 3)) + x,
                                                              dr_jit.Int(CHAIN_LENGTH)).all_visible,
             chain_msg("optix")),
            (("optix", "optix"), lambda s, x: s.nearest_edge(vec3(dr_ad, POINTS) + x).distance,
             edge_msg("optix", "nearest_edge(point)"))):
        s = scenes(edge, trace)

        def body(i, x):
            call(s, x)
            return i + 1, x

        with pytest.raises(RuntimeError) as e:
            dr.while_loop((dr_ad.UInt32(0), dr_ad.Float(0.0)), lambda i, x: i < 1, body, mode="symbolic")
        assert want in messages_of(e.value)


def test_ad_intersect_with_gradients_in_recorded_loop(C, dr_jit, dr_ad, scenes):
    """On the OptiX backend the AD intersect of rays computed in a recorded
    loop from an origin and direction that carry gradients is recorded like
    any other: nothing is scheduled there, and it answers as the brute force
    does."""
    s = scenes("drjit", "optix")
    o, d = vec3(dr_ad, RAY_O), vec3(dr_ad, RAY_D)
    tmax = dr_ad.Float(traced_tmax(s, C, dr_jit))
    dr.enable_grad(o, d)

    def body(i, x, t):
        ray = C.RayAD(o + x, d + x)
        ray.tmax = tmax
        return i + 1, x, s.intersect(ray).t

    _, _, t = dr.while_loop((dr_ad.UInt32(0), dr_ad.Float(0.0), dr.zeros(dr_ad.Float, 3)), lambda i, *_: i < 1,
                            body, mode="symbolic")
    np.testing.assert_allclose(np.array(t), closest_t(RAY_O, RAY_D, RAY_TMAX), rtol=1e-5, atol=1e-5)


NATIVE_CHILD = """
import importlib, importlib.util, json, sys
import drjit as dr
import numpy as np
from zarn import _C as C, _target
import os
sys.path.insert(0, os.path.dirname({path!r}))  # the shared helpers beside it
found = importlib.util.spec_from_file_location("rec", {path!r})
T = importlib.util.module_from_spec(found)
found.loader.exec_module(T)
L = importlib.import_module(_target.ARRAY_MODULE)
s = C.Scene("drjit", "optix")
for v, f in T.MESHES:
    s.add_mesh(C.Mesh(T.vec3(L, v), L.Array3i(*(L.Int(f[:, i]) for i in range(3)))), False)
s.build()
out = {{}}
for q in ("visible", "visible_ignore", "visible_pair", "visible_edge", "visible_chain_length"):
    for where in ("loop", "before"):
        try:
            got = T.run_recorded(T.query_fn(q, s, C, L), L, where)
            ref = T.expected_answer(q, s)
            out[q + "/" + where] = all(np.array(g, dtype=np.asarray(r).dtype).tolist() == np.asarray(r).tolist()
                                       for g, r in zip(got, ref))
        except RuntimeError as e:
            out[q + "/" + where] = T.messages_of(e)
print(json.dumps(out))
"""


def test_native_path_in_recording():
    """With ZARN_TRACE_VISIBILITY_BACKEND=native every visibility query of an
    OptiX scene launches: it refuses the recording's values and still serves
    inputs made before the recording."""
    import zarn
    env = dict(os.environ, ZARN_TRACE_VISIBILITY_BACKEND="native",
               PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__))))
    code = textwrap.dedent(NATIVE_CHILD.format(path=os.path.abspath(__file__)))
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert p.returncode == 0, p.stderr[-3000:]
    out = json.loads(p.stdout.strip().splitlines()[-1])
    for q, op in (("visible", "visible"), ("visible_pair", "visible_pair"), ("visible_edge", "visible_edge"),
                  ("visible_chain_length", "visible_chain")):
        assert native_msg(op) in out[q + "/loop"], out[q + "/loop"]
        assert out[q + "/before"] is True
    # An ignore list chooses the native path in every mode: its message names the list.
    assert ignore_msg("visible") in out["visible_ignore/loop"]
    assert out["visible_ignore/before"] is True


# ---------------------------------------------------------------- answers read where they are made

EVAL_CHILD = """
import importlib, importlib.util, json, os, sys, types
import drjit as dr
import numpy as np
from zarn import _C as C, _target
sys.path.insert(0, os.path.dirname({path!r}))  # the shared helpers beside it
found = importlib.util.spec_from_file_location("rec", {path!r})
T = importlib.util.module_from_spec(found)
found.loader.exec_module(T)
L = importlib.import_module(_target.AD_ARRAY_MODULE if {ad!r} else _target.ARRAY_MODULE)
Z = types.SimpleNamespace(Ray=C.RayAD if {ad!r} else C.Ray)
scenes = {{}}


def scene(edge, trace):
    if (edge, trace) not in scenes:
        s = C.Scene(edge, trace)
        for v, f in T.MESHES:
            s.add_mesh(C.Mesh(T.vec3(L, v), L.Array3i(*(L.Int(f[:, i]) for i in range(3)))), False)
        s.build()
        scenes[(edge, trace)] = s
    return scenes[(edge, trace)]


def values(r):
    return [np.array(a).tolist() for a in r]


def run(query, edge, trace, where, use):
    fn = T.query_fn(query, scene(edge, trace), Z, L)
    points, edges = T.vec3(L, T.POINTS), scene("optix", "optix")
    seen = []

    def use_answer(r):
        # What the recording does with the answer: evaluates it, or hands it
        # to a query that evaluates its inputs (the OptiX edge structure).
        try:
            if use == "eval":
                dr.eval(*r)
                seen.append({{"values": values(r)}})
            else:
                first = r[0]
                first = dr.select(first, 1.0, 0.0) if dr.is_mask_v(first) else type(first)(first)
                d = edges.nearest_edge(points + dr.minimum(dr.select(dr.isfinite(first), first, 0.0), 0.0)).distance
                dr.eval(d)
                seen.append({{"values": values([d])}})
        except RuntimeError as e:
            seen.append({{"refused": T.messages_of(e)}})

    def fn_used(x, xi):
        r = fn(x, xi)
        if dr.flag(dr.JitFlag.SymbolicScope):  # not where the recording's initial state is made
            use_answer(r)
        return r

    if where == "apart":
        # A recorded loop of another width than the query's: Dr.Jit leaves
        # the query's own lanes unmasked, and the answer is no loop state.
        before = dr.opaque(L.Float, 0.0) * L.Float(1.0)

        def body(i, x):
            fn_used(before, L.Int(before))
            return i + 1, x
        dr.while_loop((dr.zeros(L.UInt32, 5), L.Float(0.0)), lambda i, x: i < 1, body, mode="symbolic")
        got = None
    elif where == "wide":
        # A recorded loop as wide as the query, on inputs made before it.
        before = dr.opaque(L.Float, 0.0) * L.Float(1.0)
        init = tuple(dr.zeros(type(r), dr.width(r)) for r in fn(before, L.Int(before)))

        def body(i, x, *_):
            return (i + 1, x) + tuple(fn_used(before, L.Int(before)))
        n = dr.width(init[0])
        got = dr.while_loop((dr.zeros(L.UInt32, n), L.Float(0.0)) + init, lambda i, *_: i < 1, body,
                            mode="symbolic")[2:]
    elif where == "nested":
        # A symbolic conditional in a recorded loop, on inputs made before both.
        before = dr.opaque(L.Float, 0.0) * L.Float(1.0)
        init = tuple(dr.zeros(type(r), dr.width(r)) for r in fn(before, L.Int(before)))

        def body(i, x, *_):
            return (i + 1, x) + tuple(dr.if_stmt((x,), x >= 0, lambda x: tuple(fn_used(before, L.Int(before))),
                                                 lambda x: init, mode="symbolic"))
        got = dr.while_loop((L.UInt32(0), L.Float(0.0)) + init, lambda i, *_: i < 1, body, mode="symbolic")[2:]
    else:
        got = T.run_recorded(fn_used, L, where)
    return {{"answer": got and values(got), "reads": seen}}


for case in {cases!r}:
    print(json.dumps(["start", case]), flush=True)
    try:
        print(json.dumps(["done", case, run(*case)]), flush=True)
    except RuntimeError as e:
        print(json.dumps(["done", case, {{"error": T.messages_of(e)}}]), flush=True)
"""


def eval_cases():
    """Every query that serves inputs made before a recorded loop, in each
    recording that can hold it: the loop ('before'; 'wide' when its lanes are
    the query's, 'apart' when they are neither the query's nor one, which
    leaves the query's lanes unmasked), a symbolic conditional in it ('nested'), a symbolic
    conditional alone ('cond'), and the loop on its own state ('loop', where
    Dr.Jit records the body again once it finds that state unchanged: its
    inputs are then ordinary values)."""
    out = []
    for query, edge, trace in CASES:
        for where in ("before", "wide", "apart", "nested", "cond", "loop"):
            if where in ("nested", "cond") and query in ("visible_chain", "visible_chain_length", "nearest_edges"):
                continue  # these answer at another width than they read
            if expected(query, edge, trace, "loop" if where == "loop" else "before") is not None:
                continue
            for use in ("eval", "later"):
                if use == "later" and query == "trace":
                    continue  # its answer has two lanes, the edge query's points three
                out.append((query, edge, trace, where, use))
    return out


@pytest.mark.parametrize("flavour", ["jit", "ad"])
def test_answer_evaluated_in_the_recording(scenes, flavour):
    """A query's answer read inside the recording that made it (evaluated, or
    handed to a query that evaluates its inputs): Dr.Jit's refusal to
    evaluate a value of the recording, the edge structure's refusal in the
    system's words, or the right numbers, never an abort; and the answer the
    recording returns is the brute force's all the same. Dr.Jit masks a trace
    or gather made in a recorded loop by the loop's lanes without counting it
    as a value of the loop: read there, such an answer aborted the process."""
    import zarn
    cases = eval_cases()
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__))))
    code = textwrap.dedent(EVAL_CHILD.format(path=os.path.abspath(__file__), ad=flavour == "ad", cases=cases))
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=600)
    lines = [json.loads(line) for line in p.stdout.splitlines() if line.startswith("[")]
    started = [tuple(c) for kind, c, *_ in lines if kind == "start"]
    assert p.returncode == 0, (started[-1:], p.stderr[-2000:])
    outcomes = {tuple(c): out for kind, c, *rest in lines if kind == "done" for out in rest}
    assert sorted(outcomes) == sorted(cases)
    distances = expected_answer("nearest_edge", scenes("optix", "optix"))
    for (query, edge, trace, where, use), out in outcomes.items():
        case = (query, edge, trace, where, use)
        assert "error" not in out, (case, out)
        ref = expected_answer(query, scenes(edge, trace))
        if where != "apart":
            check_answer(out["answer"], ref)
        assert out["reads"], case
        for read in out["reads"]:
            if "values" in read:
                check_answer(read["values"], ref if use == "eval" else distances)
                continue
            # Refused by Dr.Jit (a value of the recording) or by the edge structure (an input that is one).
            refused = read["refused"]
            assert any("tried to evalute a *symbolic*" in m for m in refused) or (
                use == "later" and edge_msg("optix", "nearest_edge(point)") in refused), (case, refused)
            # Masked by an ordinary value (a symbolic conditional alone) or not
            # masked at all (a loop of other lanes), the answers stay readable.
            assert where not in ("cond", "apart"), (case, refused)


SURFEL_CHILD = """
import importlib, json
import drjit as dr
import numpy as np
from zarn import _C as C, _target
L = importlib.import_module(_target.ARRAY_MODULE)
opts = C.SurfelTraceOptions()
opts.single_launch = {single!r}
cloud = C.SurfelCloud(L.Array3f([0], [0], [2]), L.Array3f([1], [0], [0]), L.Array3f([0], [1], [0]), L.Float([0.8]))
s = C.SurfelScene(cloud, opts)
s.build()
ray = C.Ray(L.Array3f([0.3, 5], [0, 0], [0, 0]), L.Array3f([0, 0], [0, 0], [1, 1]))
reads = []


def body(i, x, *t):
    h = s.intersect(ray)
    try:
        dr.eval(h.t)
        reads.append(np.array(h.t).tolist())
    except RuntimeError as e:
        reads.append(str(e))
    return (i + 1, x) + ((h.t,) if t else ())


_, _, t = dr.while_loop((L.UInt32(0), L.Float(0.0), dr.zeros(L.Float, 2)), lambda i, *_: i < 1, body,
                        mode="symbolic")
loop_reads, reads = reads, []
# A loop of five lanes leaves the query's two unmasked: its answer stays readable.
dr.while_loop((dr.zeros(L.UInt32, 5), L.Float(0.0)), lambda i, *_: i < 1, body, mode="symbolic")
print(json.dumps([np.array(t).tolist(), loop_reads, reads]))
"""


@pytest.mark.parametrize("single_launch", [True, False])
def test_surfel_answer_evaluated_in_recorded_loop(single_launch):
    """A surfel scene's hit on rays made before a recorded loop, evaluated in
    it: Dr.Jit's refusal or the plane's distance, never an abort (the single
    launch's answer is gathered by the loop's lanes); the loop returns the
    distance, 2 for the ray under the surfel and none for the one beside it.
    In a loop of other lanes the single launch's answer is read as outside
    any."""
    import zarn
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__))))
    code = textwrap.dedent(SURFEL_CHILD.format(single=single_launch))
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert p.returncode == 0, p.stderr[-2000:]
    t, loop_reads, apart_reads = json.loads(p.stdout.strip().splitlines()[-1])
    np.testing.assert_allclose(t, [2, INF], rtol=1e-6)
    assert loop_reads and apart_reads
    for read in loop_reads:
        assert "tried to evalute a *symbolic*" in read if isinstance(read, str) else read == pytest.approx([2, INF])
    for read in apart_reads:
        if isinstance(read, str) and not single_launch:
            # The search without the single launch is a recorded loop of its own.
            assert "tried to evalute a *symbolic*" in read
        else:
            assert read == pytest.approx([2, INF])
