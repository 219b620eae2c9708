"""Diffraction hops of states that name no faces (prim0 = prim1 = -1).

Their hops pass through the triangles holding the state's edge, and keep no
margin but that of their own end points: a small triangle far away changes
no answer. A half plane within 9 m of the origin (or its edge alone, held by
no triangle), one unrelated triangle 100 m, 1e5 m or 1e6 m away, a small plate across the source leg or the receiver
leg near either of its ends: the native path export, the differentiable
export, the sampled first-order accumulation and the coherent accumulation
agree on both trace backends with a float64 test of the legs against every
triangle, and the transmitter states keep the edge exactly when the source
leg is clear. On faces kilometres wide, meshed whole or with the edge split in
segments, near the origin or 3 km from it, a faceless state keeps the path of
every receiver on every route."""
import math

import numpy as np
import pytest

from helpers import vec3
import test_dfr_accum_coherent as coh
import test_dfr_accum_direct as acc
import test_dfr_coherent_builders as tb
from test_dfr_edge_faces import ALONG, CASES, DEPTH, HALF_EDGE, ROTATIONS, Wedge, plate
from test_dfr_paths import ad_inputs, options, paths, states
from test_segment_visibility import build_scene as scene_of


def _unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


def crossed(a, b, meshes, clear=1e-3):
    """Whether a triangle crosses the segment ab more than `clear` from
    either end: float64 on the triangles' float32 corners."""
    a, b = (np.asarray(x, np.float32).astype(np.float64) for x in (a, b))
    d = b - a
    length = np.linalg.norm(d)
    for verts, faces in meshes:
        v = np.asarray(verts, np.float32).astype(np.float64)
        for f in faces:
            p0, p1, p2 = v[list(f)]
            e1, e2 = p1 - p0, p2 - p0
            h = np.cross(d, e2)
            det = e1 @ h
            if abs(det) < 1e-300:
                continue
            s = a - p0
            q = np.cross(s, e1)
            u, w, t = (s @ h) / det, (q @ d) / det, (e2 @ q) / det
            if u >= 0 and w >= 0 and u + w <= 1 and clear < t * length < length - clear:
                return True
    return False


# ------------------------------------------------------------------ a far triangle

E = _unit((1.0, 2.0, 2.0))                 # the edge
X_F = _unit(np.cross(E, (0.0, 0.0, 1.0)))  # the face, from the edge
N0 = np.cross(E, X_F)
M = np.array([0.7, -1.3, 0.4])             # the middle of the state's segment
HALF_SEGMENT = 0.005


def across(phi):
    """The unit vector at angle phi (degrees) from the face about the edge."""
    p = math.radians(phi)
    return math.cos(p) * X_F + math.sin(p) * N0


# Source and receiver in the plane across the edge through M: the
# stationary point is M, the middle of the segment, for every route.
SRC = M + 4.0 * across(60)
RX = M + 5.0 * across(200)
FACE = ([tuple(M + u * E + w * X_F) for u, w in ((-4, 0), (4, 0), (4, 4), (-4, 4))], [(0, 1, 2), (0, 2, 3)])
ROW = dict(edge=3, pos=tuple(M - HALF_SEGMENT * E), dir=tuple(E), t=(0.0, 2 * HALF_SEGMENT), n0=tuple(N0),
           n1=tuple(-N0), alpha=2 * math.pi, src=tuple(SRC), power=1.0, prim0=-1, prim1=-1)

TO_RX, TO_SRC = _unit(RX - M), _unit(SRC - M)
PLATES = {
    "none": None,
    "1.5 m from the edge point": plate(M + 1.5 * TO_RX, TO_RX, half=0.05),
    "5 cm from the edge point": plate(M + 0.05 * TO_RX, TO_RX, half=0.02),
    "1 m before the receiver": plate(RX - 1.0 * TO_RX, TO_RX, half=0.05),
    "1 m after the source": plate(SRC - 1.0 * TO_SRC, TO_SRC, half=0.05),
    "5 cm from the edge point, source leg": plate(M + 0.05 * TO_SRC, TO_SRC, half=0.02),
}


def far_triangle(d):
    return [(d, 0.0, 0.0), (d, 1.0, 0.0), (d, 0.0, 1.0)], [(0, 1, 2)]


def routes(C, L, A, trace, meshes, row, rx):
    """Whether each route finds the path from the row's source over its edge
    to rx: all or none of its samples for the sampled accumulation."""
    s = scene_of(C, L, meshes, trace)
    got = {}
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = L.Bool([False])
    r = s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, [rx]), states(C, L, [row]), m, options(C, k=2 * math.pi))
    got["native export"] = len(paths(r)) == 1

    st, ma, rxa = ad_inputs(C, A, [row], [rx])
    r = s.trace_dfr_paths(vec3(A, [(0, 0, 0)]), rxa, st, ma, options(C, k=2 * math.pi))
    got["differentiable export"] = int(r.count[0]) == 1

    g = coh.cell_grid(C, rx)
    st = states(C, L, [row])
    st.wi, st.d0 = vec3(L, [(0, 0, -1)]), vec3(L, [(0, 0, -1)])
    st.prefix_depth = L.Int([0])
    c = acc.counters(s.accum_dfr_direct(st, g, acc.material(C, L, [1.0], [False]),
                                        acc.options(C, direct_samples=200, strategy_mask=1, seed=3, wavelength=1.0,
                                                    collect_debug_counts=True)))
    assert (c["direct_count"], c["vis_rejects"]) in ((200, 0), (0, 200)), c
    got["sampled accumulation"] = c["direct_count"] == 200

    r = s.accum_dfr_coherent_direct(st, g, C.DfrMaterial(),
                                    coh.options(C, wavelength=1.0, select_diffraction_point=True,
                                                prefilter_visibility=True))
    n = coh.counts(r)
    got["coherent accumulation"] = n["direct_count"] == [1]
    return got


@pytest.mark.parametrize("held", ["held by the face", "held by none"])
@pytest.mark.parametrize("far", [100.0, 1e5, 1e6])
@pytest.mark.parametrize("where", list(PLATES))
def test_a_far_triangle_changes_no_answer(C, dr_jit, dr_ad, trace, where, far, held):
    """Every route finds the path exactly when float64 finds both legs
    clear, wherever the one unrelated triangle lies, whether a triangle
    holds the edge or none does."""
    meshes = [far_triangle(far)] + ([FACE] if held == "held by the face" else []) + (
        [PLATES[where]] if PLATES[where] else [])
    want = not (crossed(SRC, M, meshes) or crossed(M, RX, meshes))
    assert want == (where == "none")
    got = routes(C, dr_jit, dr_ad, trace, meshes, ROW, RX)
    assert got == {k: want for k in got}, (where, far, held)
    if trace == "optix":
        # The transmitter's state of the same edge, tested from the source
        # to the edge point (the builders run on the OptiX backend only).
        s = scene_of(C, dr_jit, meshes, trace)
        e = tb.edge_record(C, dr_jit, [dict(pos=tuple(M), dir=tuple(E), n0=tuple(N0), nn=tuple(-N0), wedge=2.0,
                                            min=-HALF_SEGMENT, max=HALF_SEGMENT)])
        st = s.build_dfr_coherent_tx_states(e, vec3(dr_jit, [tuple(SRC)]),
                                            tb.material(C, dr_jit, [1], [0], [1], [1], [False]), tb.coherent_options(C))
        assert st.count == (0 if crossed(SRC, M, meshes) else 1), (where, far, held)


# ------------------------------------------------------------ kilometre faces

def split_face(w, direction, pieces):
    """w's face toward `direction`, its edge split into `pieces` segments:
    one strip of two triangles per segment, each strip's first triangle
    carrying its segment."""
    verts, faces = [], []
    cuts = np.linspace(-HALF_EDGE, HALF_EDGE, pieces + 1)
    for u0, u1 in zip(cuts[:-1], cuts[1:]):
        a, b = w.q + u0 * w.e, w.q + u1 * w.e
        k = len(verts)
        verts += [tuple(a), tuple(b), tuple(b + DEPTH * direction), tuple(a + DEPTH * direction)]
        faces += [(k, k + 1, k + 2), (k, k + 2, k + 3)]
    return verts, faces


MESHINGS = {"whole": 1, "split in 7": 7}
SHIFTS = {"near the origin": np.zeros(3), "3 km away": np.array([2100.0, -1500.0, 1400.0])}


@pytest.mark.parametrize("shift", list(SHIFTS))
@pytest.mark.parametrize("meshing", list(MESHINGS))
@pytest.mark.parametrize("case", ["half plane, beta 60", "wedge 1.5, beta 45"])
def test_faceless_state_on_kilometre_faces_keeps_every_path(C, dr_jit, dr_ad, trace, case, meshing, shift):
    """Faces 4 km wide carry the edge of a state naming none of them; each
    receiver is 4 to 9 m from the edge. The state's segment is the middle 10
    m of the edge (a side of the split mesh holds it, as does the whole
    one's). Every receiver keeps its path in the native export; the
    differentiable export, the coherent accumulation and the sampled
    accumulation (samples all along the segment: a hop from the edge to a
    point outside the wedge never enters it) keep every receiver on the cone
    of the segment's middle."""
    w = Wedge.rotated(*CASES[case], ROTATIONS["tilted"])
    shift = SHIFTS[shift]
    w.q, w.src = w.q + shift, w.src + shift
    pieces = MESHINGS[meshing]
    faces = [split_face(w, w.x_f, pieces)] + ([split_face(w, w.face_n, pieces)] if w.n != 2 else [])
    s = scene_of(C, dr_jit, faces, trace)
    row = dict(w.row(named=False), pos=tuple(w.q - 5.0 * w.e), t=(0.0, 10.0))
    rxs = w.receivers()

    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (dr_jit.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = dr_jit.Bool([False])
    r = s.trace_dfr_paths(vec3(dr_jit, [(0, 0, 0)]), vec3(dr_jit, rxs), states(C, dr_jit, [row]), m,
                          options(C, k=2 * math.pi))
    ids = paths(r)[:, 1].astype(int)
    assert sorted(ids.tolist()) == list(range(len(rxs)))

    # The differentiable export and the coherent accumulation test the
    # segment's middle, w.q: the receivers on its cone.
    on_q = [rxs[i] for i in range(len(rxs)) if ALONG[i % len(ALONG)] == 0.0]
    st, ma, rxa = ad_inputs(C, dr_ad, [row], on_q)
    r = s.trace_dfr_paths(vec3(dr_ad, [(0, 0, 0)]), rxa, st, ma, options(C, k=2 * math.pi))
    assert int(r.count[0]) == len(on_q)

    st = states(C, dr_jit, [row])
    st.wi, st.d0 = vec3(dr_jit, [(0, 0, -1)]), vec3(dr_jit, [(0, 0, -1)])
    st.prefix_depth = dr_jit.Int([0])
    for R in on_q[::4]:
        r = s.accum_dfr_coherent_direct(st, coh.cell_grid(C, R), C.DfrMaterial(),
                                        coh.options(C, wavelength=1.0, prefilter_visibility=True))
        assert coh.counts(r)["visibility_reject_count"] == [0] and coh.counts(r)["direct_count"] == [1], R

    for R in on_q[1::4]:
        c = acc.counters(s.accum_dfr_direct(st, coh.cell_grid(C, R), acc.material(C, dr_jit, [1.0], [False]),
                                            acc.options(C, direct_samples=100, strategy_mask=1, seed=3,
                                                        wavelength=1.0, collect_debug_counts=True)))
        assert c["vis_rejects"] == 0 and c["direct_count"] == 100, (c, R)
