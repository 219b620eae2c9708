"""Diffraction hops from an edge on faces a few kilometres wide whose edge
point lies near the origin: a leg that starts or ends on the diffracting
edge is never blocked by the faces carrying the edge, whose plane is known
only to the rounding of corners kilometres away; a state that names no faces
passes through the triangles holding its edge instead.

Scene.trace_dfr_paths on perfectly conducting half planes (against the exact
float64 Sommerfeld solution) and wedges of exterior angle 1.5 pi (against the
double-precision wedge formula), rotated, lit at 45 to 60 degrees to the
edge, on both trace backends: every receiver gets its path, within 0.25 dB.
A small blocker a centimetre from the edge point still blocks either leg; a
source on a wide ground near the origin, with the edge 2 km away, keeps all
its paths. The differentiable export, the transmitter states and the sampled
accumulation keep every leg of the same geometry. The next-order candidate
filter, between points of two such edges whose states or candidates name no
faces, keeps every pair a float64 brute force finds clear, and drops the one
a blocker a centimetre from either end crosses. A triangle a state names
never blocks, but an identical one it does not name, met at the same
distance, does, in the path export and the sampled accumulation.

A triangle without area along the edge (its corners on one line, exactly
or to their float32 rounding; ahead of the faces or after them; near the
origin or 10 km out; the edge meshed whole or split) is no face: a faceless
state passes through the real faces on every route, the builders included,
as the same state naming them does. A far or non-finite state in the same
call leaves the others' faces as they were."""
import math

import numpy as np
import pytest

from helpers import idx3, vec3
import kp_reference
from test_dfr_half_plane import half_plane_diffracted, half_plane_frame
from test_dfr_coherent_builders import coherent_options, edge_record, material as coherent_material, utd_states
from test_dfr_paths import FAR, ad_inputs, build_scene, options, paths, states

K = 2 * math.pi          # wavelength 1
S_I = 2000.0             # source to diffraction point
HALF_EDGE = 2000.0       # the edge runs 2 km either way of the diffraction point
DEPTH = 4000.0           # each face reaches 4 km from the edge
Q_NEAR = np.array([3.1, -1.2, 0.45])
DISTANCES = (4.0, 6.0, 9.0)
ALONG = (-1.5, 0.0, 1.5)  # receivers on the cones of three edge points
X = np.array([1.0, 0.0, 0.0])


def _unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


def rotation(axis, degrees):
    a = _unit(axis)
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    w = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return c * np.eye(3) + s * w + (1 - c) * np.outer(a, a)


ROTATIONS = {"tilted": rotation((1, 2, 3), 37), "steep": rotation((-2, 1, 0.5), 118)}


class Wedge:
    """A perfectly conducting wedge (n 2: half plane, n 1.5: right angle)
    with its edge along e through q, lit at `beta` to the edge by a source
    S_I away in the direction r0 across the edge, face 0 at angle phi' from
    the source (about e). Each face is one mesh of two triangles, the first
    carrying the edge; a small far triangle comes first, so the faces' global
    ids (1 and 3) are not the OptiX programs' primitive indices."""

    def __init__(self, n, beta_deg, phi_i_deg, e, r0, q=Q_NEAR):
        self.n, self.beta, self.phi_i = n, math.radians(beta_deg), math.radians(phi_i_deg)
        self.q = np.asarray(q, float)
        self.e = _unit(e)
        self.x_f, self.n0 = half_plane_frame(self.e, r0, self.phi_i)
        self.di = -math.sin(self.beta) * self.rho_hat(self.phi_i) + math.cos(self.beta) * self.e
        self.src = self.q - S_I * self.di
        # Face n lies at angle n pi from face 0; its normal points into the exterior.
        self.face_n = self.rho_hat(n * math.pi)
        self.n1 = -self.n0 if n == 2 else -self.x_f

    @classmethod
    def rotated(cls, n, beta_deg, phi_i_deg, rot):
        return cls(n, beta_deg, phi_i_deg, rot @ np.array([0.0, 0.0, 1.0]), rot @ X)

    def rho_hat(self, p):
        return math.cos(p) * self.x_f + math.sin(p) * self.n0

    def face(self, direction):
        a, b = self.q - HALF_EDGE * self.e, self.q + HALF_EDGE * self.e
        return [tuple(v) for v in (a, b, b + DEPTH * direction, a + DEPTH * direction)], [(0, 1, 2), (0, 2, 3)]

    def meshes(self):
        faces = [self.face(self.x_f)]
        if self.n != 2:
            faces.append(self.face(self.face_n))
        return [FAR] + faces

    def row(self, named=True):
        f0, fn = (1, 1 if self.n == 2 else 3) if named else (-1, -1)
        return dict(edge=5, pos=tuple(self.q - HALF_EDGE * self.e), dir=tuple(self.e), t=(0.0, 2 * HALF_EDGE),
                    n0=tuple(self.n0), n1=tuple(self.n1), alpha=self.n * math.pi, src=tuple(self.src), power=1.0,
                    prim0=f0, prim1=fn)

    def phis(self, count=12):
        """Receiver angles in the exterior, 4 degrees or more from the faces
        and the shadow and reflection boundaries."""
        pi, p_i = math.pi, self.phi_i
        bounds = [0.0, self.n * pi, p_i + pi, pi - p_i, (2 * self.n - 1) * pi - p_i]
        out = []
        for p in np.linspace(math.radians(7), self.n * pi - math.radians(7), 4 * count):
            if min(abs((p - b + pi) % (2 * pi) - pi) for b in bounds) > math.radians(4):
                out.append(p)
        return [out[i] for i in np.linspace(0, len(out) - 1, count).round().astype(int)]

    def receivers(self):
        b = self.beta
        return [self.q + u * self.e + d * (math.sin(b) * self.rho_hat(p) + math.cos(b) * self.e)
                for p in self.phis() for d in DISTANCES for u in ALONG]


CASES = {
    "half plane, beta 45": (2.0, 45, 50),
    "half plane, beta 60": (2.0, 60, 125),
    "wedge 1.5, beta 45": (1.5, 45, 40),
    "wedge 1.5, beta 55": (1.5, 55, 110),
}


def export(C, L, trace, w, rxs, row=None, extra=()):
    s = build_scene(C, L, w.meshes() + list(extra), trace)
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = L.Bool([False])
    r = s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, rxs), states(C, L, [row or w.row()]), m,
                          options(C, k=K, wavelength=1.0))
    got = paths(r)
    return got[:, 1].astype(int), got[:, 7:13:2] + 1j * got[:, 8:13:2], got[:, 4:7]


def sommerfeld(w, R):
    """Exact soft (E . e) and hard ((d x E) . e) diffracted components at R
    of the half plane lit by the source's x-polarised wave, plane over the
    receivers, its phase along the edge taken from the point w.q."""
    di = w.di
    s_i = np.linalg.norm(w.q - w.src)
    E0 = _unit(X - (X @ di) * di) * np.exp(-1j * K * s_i) / (2 * K * s_i)
    rel = R - w.q
    z = rel @ w.e
    across = rel - z * w.e
    phi = math.atan2(across @ w.n0, across @ w.x_f) % (2 * math.pi)
    soft, hard = half_plane_diffracted(K, np.linalg.norm(across), z, phi, w.phi_i, w.beta)
    return np.array([(E0 @ w.e) * soft, (np.cross(di, E0) @ w.e) * hard])


def reference(w, R):
    """The reference field at R and its components to compare: soft and hard
    for the half plane (exact), the field vector for the wedge (the formula)."""
    ref = kp_reference.edge_diffraction(edge_start=w.q - HALF_EDGE * w.e, edge_dir=w.e, edge_length=2 * HALF_EDGE,
                                        n0=w.n0, n1=w.n1, exterior_angle=w.n * math.pi, src=w.src, rx=R, k=K)
    assert ref.interior
    return ref


def within_db(got, want, what, db=0.25):
    """|got| within db of |want|, and got within the same fraction of want
    as a complex number (phase included)."""
    ratio = 10 ** (db / 20) - 1
    assert abs(20 * math.log10(abs(got) / abs(want))) <= db, (what, got, want)
    assert abs(got - want) <= ratio * abs(want), (what, got, want)


@pytest.mark.parametrize("faces", ["named", "none"])
@pytest.mark.parametrize("rot", list(ROTATIONS))
@pytest.mark.parametrize("case", list(CASES))
def test_every_receiver_keeps_its_path_on_kilometre_faces(C, dr_jit, trace, case, rot, faces):
    """Both legs of all 108 paths leave the faces carrying the edge near the
    origin, faces whose corners lie up to 4.5 km away: each receiver gets its
    one path, with the reference field within 0.25 dB, whether the state
    names its faces (they never block) or not (the triangles holding its
    edge are passed through alike)."""
    w = Wedge.rotated(*CASES[case], ROTATIONS[rot])
    rxs = w.receivers()
    assert len(rxs) == 108
    ids, fields, points = export(C, dr_jit, trace, w, rxs, row=w.row(faces == "named"))
    missing = sorted(set(range(len(rxs))) - set(ids.tolist()))
    assert not missing and len(ids) == len(rxs), (len(missing), missing[:10])
    for i, E, p in zip(ids, fields, points):
        R = rxs[i]
        ref = reference(w, R)
        np.testing.assert_allclose(p, ref.point, atol=5e-3)
        if w.n == 2:
            dd = _unit(R - ref.point)
            got = np.array([E @ w.e, np.cross(dd, E) @ w.e])
            want = sommerfeld(w, R)
            scale = np.abs(want).max()
            for what, g, v in zip(("soft", "hard"), got, want):
                if abs(v) > 0.05 * scale:
                    within_db(g, v, (case, rot, i, what))
        else:
            j = int(np.argmax(np.abs(ref.field)))
            within_db(np.linalg.norm(E), np.linalg.norm(ref.field), (case, rot, i, "norm"))
            within_db(E[j], ref.field[j], (case, rot, i, "component"))


@pytest.mark.parametrize("faces", ["named", "none"])
@pytest.mark.parametrize("case", ["half plane, beta 60", "wedge 1.5, beta 45"])
def test_differentiable_export_keeps_every_receiver(C, dr_jit, dr_ad, trace, case, faces):
    """The differentiable export tests both legs from the edge segment's
    middle (the edge point here) with the segment visibility query: every
    receiver gets its path, with the delay of its two legs."""
    w = Wedge.rotated(*CASES[case], ROTATIONS["steep"])
    rxs = w.receivers()
    s = build_scene(C, dr_jit, w.meshes(), trace)
    st, m, rxa = ad_inputs(C, dr_ad, [w.row(faces == "named")], rxs)
    r = s.trace_dfr_paths(vec3(dr_ad, [(0, 0, 0)]), rxa, st, m, options(C, k=K, max_paths=1))
    assert list(r.count) == [len(rxs)] and all(np.array(r.valid))
    rx_id = np.array(r.rx_id)
    length = [np.linalg.norm(w.q - w.src) + np.linalg.norm(rxs[i] - w.q) for i in rx_id]
    np.testing.assert_allclose(np.array(r.delay, np.float64) * 299792448.0, length, rtol=1e-6)


def plate(centre, normal, half=0.001):
    """A square of side 2 half across `normal` around `centre`, as a mesh."""
    a = _unit(np.cross(normal, (0.3, 0.5, 0.8)))
    b = np.cross(normal, a)
    c = np.asarray(centre, float)
    verts = [tuple(c + half * (sa * a + sb * b)) for sa, sb in ((-1, -1), (1, -1), (1, 1), (-1, 1))]
    return verts, [(0, 1, 2), (0, 2, 3)]


@pytest.mark.parametrize("faces", ["named", "none"])
@pytest.mark.parametrize("leg", ["source", "receiver"])
def test_a_blocker_a_centimetre_from_the_edge_point_still_blocks(C, dr_jit, trace, leg, faces):
    """A 2 mm square across one leg, its centre 1 cm from the edge point:
    the paths through it lose their path (the receivers on the cone of
    that point for the source leg, those in the one direction for the
    receiver leg), every other receiver keeps its path."""
    w = Wedge.rotated(*CASES["wedge 1.5, beta 45"], ROTATIONS["tilted"])
    rxs = w.receivers()
    on_q = [i for i in range(len(rxs)) if i % len(ALONG) == ALONG.index(0.0)]
    if leg == "source":
        lost = set(on_q)
        blocker = plate(w.q - 0.01 * w.di, w.di)
    else:
        k = on_q[len(on_q) // 2]
        d = _unit(rxs[k] - w.q)
        # The receivers of the point at that angle lie on one ray from it.
        lost = {i for i in on_q if np.linalg.norm(_unit(rxs[i] - w.q) - d) < 1e-9}
        assert len(lost) == len(DISTANCES)
        blocker = plate(w.q + 0.01 * d, d)
    ids, _, _ = export(C, dr_jit, trace, w, rxs, row=w.row(faces == "named"), extra=[blocker])
    assert set(ids.tolist()) == set(range(len(rxs))) - lost


def test_source_on_a_wide_ground_near_the_origin_with_the_edge_far_away(C, dr_jit, trace):
    """The source lies on a tilted ground triangle 10 km wide near the
    origin (2e-4 under the plane of its rounded corners: on it, to their
    rounding), the half plane's edge 2 km away and 500 m above the ground.
    The source leg leaves the ground at 15 degrees, so its margin has to
    follow the edge end of the leg, not only the source's. All 108
    receivers keep their path, with the exact field within 0.25 dB."""
    up = ROTATIONS["tilted"] @ np.array([0.0, 0.0, 1.0])
    e = _unit(np.cross(up, (0.3, -0.8, 0.2)))          # a horizontal edge
    h = np.cross(up, e)
    beta = 50
    lift = -math.sin(math.radians(15)) / math.sin(math.radians(beta))
    r0 = math.sqrt(1 - lift ** 2) * h + lift * up         # the source leg rises at 15 degrees
    w = Wedge(2.0, beta, 120, e, r0, q=(0, 0, 0))
    if w.x_f @ up < 0:                                    # the face reaching up, away from the ground
        w = Wedge(2.0, beta, 120, -e, r0, q=(0, 0, 0))
    assert w.x_f @ up > 0.5 and abs(math.degrees(math.asin(w.di @ up)) - 15) < 1e-6
    corners = np.array([c for c in (-5000 * h - 2500 * w.e, 5000 * h - 2500 * w.e, 5000 * w.e)], np.float32)
    c = corners.astype(np.float64)
    normal = _unit(np.cross(c[1] - c[0], c[2] - c[0]))
    normal = normal if normal @ up > 0 else -normal
    base = np.array([0.7, -0.4, 1.3])
    base = base - ((base - c[0]) @ normal + 2e-4) * normal
    w.src = base
    w.q = base + S_I * w.di
    assert np.linalg.norm(w.src) < 1.6 and abs(np.linalg.norm(w.q) - S_I) < 2
    ground = ([tuple(v) for v in corners], [(0, 1, 2)])
    rxs = w.receivers()
    ids, fields, _ = export(C, dr_jit, trace, w, rxs, extra=[ground])
    missing = sorted(set(range(len(rxs))) - set(ids.tolist()))
    assert not missing, (len(missing), missing[:10])
    for i, E in zip(ids, fields):
        R = rxs[i]
        ref = reference(w, R)
        dd = _unit(R - ref.point)
        want = sommerfeld(w, R)
        scale = np.abs(want).max()
        for what, gv, v in zip(("soft", "hard"), (E @ w.e, np.cross(dd, E) @ w.e), want):
            if abs(v) > 0.05 * scale:
                within_db(gv, v, (i, what))


@pytest.mark.parametrize("faces", ["named", "none"])
@pytest.mark.parametrize("rot", list(ROTATIONS))
@pytest.mark.parametrize("case", ["half plane, beta 60", "wedge 1.5, beta 45"])
def test_transmitter_states_see_every_point_of_the_edge(C, dr_jit, case, rot, faces):
    """A transmitter 10 m from the edge, near the origin, sees 24 points
    along the edge of kilometre faces: the segment to each point ends on the
    faces carrying the edge, which never block it, whatever the caller's
    own exclusion list (or, named by no edge, are found holding it)."""
    L = dr_jit
    w = Wedge.rotated(*CASES[case], ROTATIONS[rot])
    s = build_scene(C, L, w.meshes(), "optix")
    row = w.row(faces == "named")
    along = np.linspace(-8.0, 8.0, 24)
    rows = [dict(pos=tuple(w.q + u * w.e), dir=tuple(w.e), n0=row["n0"], nn=row["n1"], wedge=w.n, f0=row["prim0"],
                 f1=row["prim1"]) for u in along]
    e = edge_record(C, L, rows)
    m = coherent_material(C, L, [1], [0], [1], [1], [False])
    tx = vec3(L, [tuple(w.q - 10.0 * w.di)])
    assert s.build_dfr_coherent_tx_states(e, tx, m, coherent_options(C)).count == len(rows)
    e.ignore_k = 1
    e.ignore_prim_ids = L.Int([0] * len(rows))
    assert s.build_dfr_coherent_tx_states(e, tx, m, coherent_options(C)).count == len(rows)


@pytest.mark.parametrize("case", ["half plane, beta 45", "half plane, beta 60"])
def test_sampled_accumulation_rejects_no_hop_of_a_half_plane(C, dr_jit, trace, case):
    """The sampled first-order accumulation on 10 m of the edge around the
    point near the origin, with direct and Keller samples to a grid around
    it: a hop from a point of a half plane's edge never crosses the half
    plane, so no sample is rejected for visibility. (The state names its
    face: cells within a degree or two of the face's plane are beyond the
    reach of any margin.)"""
    import test_dfr_accum_direct as acc
    w = Wedge.rotated(*CASES[case], ROTATIONS["tilted"])
    s = build_scene(C, dr_jit, w.meshes(), trace)
    row = dict(w.row(), t=(HALF_EDGE - 5.0, HALF_EDGE + 5.0))
    st = states(C, dr_jit, [row])
    st.wi, st.d0 = vec3(dr_jit, [(0, 0, -1)]), vec3(dr_jit, [(0, 0, -1)])
    st.prefix_depth = dr_jit.Int([0])
    g = acc.grid(C, 2, float(w.q[2]) + 2.5, (w.q[0] - 8, w.q[0] + 8, w.q[1] - 8, w.q[1] + 8), (6, 6), 1.0)
    r = s.accum_dfr_direct(st, g, acc.material(C, dr_jit, [1.0], [False]),
                           acc.options(C, direct_samples=720, keller_samples=720, strategy_mask=3, seed=3,
                                       wavelength=1.0, collect_debug_counts=True))
    c = acc.counters(r)
    assert c["vis_rejects"] == 0 and c["direct_count"] == 720 and c["keller_count"] > 0, c


def mirrored(w, gap=6.0, turn=30.0):
    """A second copy of w's faces, its edge through the point `gap` along
    the bisector of w's exterior: w's faces mirrored through the midpoint,
    then turned `turn` degrees about that bisector. The segment between a
    point of either edge and one of the other leaves both wedges through
    their exteriors. Returns the meshes, the edge point and direction."""
    m = w.rho_hat(w.n * math.pi / 2)
    q = w.q + gap * m
    turn_m = rotation(m, turn)
    meshes = [([tuple(q - turn_m @ (np.asarray(v) - w.q)) for v in verts], faces) for verts, faces in w.meshes()[1:]]
    return meshes, q, -(turn_m @ w.e)


def segment_blocked(a, b, meshes, clear=0.005):
    """Whether a triangle crosses the segment ab more than `clear` from
    either end: float64 on the triangles' float32 corners."""
    tris = np.concatenate([np.asarray(v, np.float32).astype(np.float64)[np.asarray(f)] for v, f, *_ in meshes])
    a = np.asarray(a, np.float32).astype(np.float64)
    d = np.asarray(b, np.float32).astype(np.float64) - a
    length = np.linalg.norm(d)
    e1, e2 = tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0]
    h = np.cross(d, e2)
    det = np.sum(e1 * h, -1)
    s = a - tris[:, 0]
    q = np.cross(s, e1)
    with np.errstate(divide="ignore", invalid="ignore"):
        u, v, t = np.sum(s * h, -1) / det, (q @ d) / det, np.sum(e2 * q, -1) / det
    return bool(np.any((u >= 0) & (v >= 0) & (u + v <= 1) & (t * length > clear) & (t * length < length - clear)))


def check_candidate_filter(C, L, w, faceless, extra=()):
    """Previous states at nine points of w's edge, 2 m apart, each paired by
    the candidate builder with a point of the mirrored edge (every edge the
    probes find maps to that one candidate), for three points of it: the
    filtered pairs are the unfiltered ones whose segment the float64 brute
    force finds clear. `faceless` says which ends name no faces. Returns
    the number of segments the brute force finds blocked."""
    other, q_b, e_b = mirrored(w)
    meshes = [(FAR[0], FAR[1], True)] + w.meshes()[1:] + other + list(extra)
    s = C.Scene("drjit", "optix")
    for verts, faces, *edges in meshes:
        m = C.Mesh(vec3(L, verts), idx3(L, faces))
        m.edges_enabled = bool(edges)  # the far triangle's edges answer every probe
        s.add_mesh(m, False)
    s.build()
    # Global ids of the triangles carrying the edges (the far one is 0).
    first_b = 1 + 2 * len(w.meshes()[1:])
    a_faces = (-1, -1) if faceless in ("state", "both") else (1, 1 if w.n == 2 else 3)
    b_faces = (-1, -1) if faceless in ("candidate", "both") else (first_b, first_b if w.n == 2 else first_b + 2)
    P = np.array([w.q + u * w.e for u in np.linspace(-8.0, 8.0, 9)])
    st, _ = utd_states(C, L, P, P - 10.0 * w.di, [0] * len(P))
    st.adjacent_face0, st.adjacent_face1 = (L.Int([f] * len(P)) for f in a_faces)
    blocked = 0
    for Q in (q_b + v * e_b for v in (-5.0, 0.0, 5.0)):
        e = C.DfrCoherentEdge()
        e.count = 2
        e.edge_pos = vec3(L, [Q, Q])
        e.adjacent_face0, e.adjacent_face1 = (L.Int([f, f]) for f in b_faces)
        to_one = L.Int([1] * 8)
        every = s.build_dfr_coherent_higher_candidates(st, e, to_one)
        kept = s.build_dfr_coherent_higher_candidates(st, e, to_one, coherent_options(C, higher_filter_visibility=True))
        prev = np.asarray(every.prev_index.numpy())
        assert every.count == 18 * len(P) and sorted(set(prev)) == list(range(len(P)))
        clear = [not segment_blocked(P[i], Q, meshes) for i in range(len(P))]
        blocked += clear.count(False)
        want = prev[np.array(clear)[prev]]
        got = np.asarray(kept.prev_index.numpy()) if kept.count else np.array([], int)
        assert got.tolist() == want.tolist(), (sorted(set(want.tolist()) - set(got.tolist())), Q)
    return blocked


@pytest.mark.parametrize("faceless", ["state", "candidate", "both"])
@pytest.mark.parametrize("rot", list(ROTATIONS))
@pytest.mark.parametrize("case", ["half plane, beta 60", "wedge 1.5, beta 45"])
def test_higher_candidates_keep_every_clear_pair(C, dr_jit, case, rot, faceless):
    """The next-order candidate filter tests the segment from a state's edge
    point to the candidate edge's point, both on kilometre faces near the
    origin: a state or candidate naming no faces passes through the
    triangles holding its edge point, so no clear pair is lost."""
    w = Wedge.rotated(*CASES[case], ROTATIONS[rot])
    assert check_candidate_filter(C, dr_jit, w, faceless) == 0


@pytest.mark.parametrize("end", ["state", "candidate"])
def test_higher_candidates_blocked_a_centimetre_from_a_faceless_end(C, dr_jit, end):
    """A 2 mm square across one segment, its centre 1 cm from the state's or
    the candidate's point: that pair goes, beyond the reach of the margin
    (under 1 cm here), every other one stays."""
    w = Wedge.rotated(*CASES["wedge 1.5, beta 45"], ROTATIONS["tilted"])
    _, q_b, _ = mirrored(w)
    p = w.q
    d = _unit(q_b - p)
    blocker = plate(p + 0.01 * d, d) if end == "state" else plate(q_b - 0.01 * d, d)
    assert check_candidate_filter(C, dr_jit, w, "both", extra=[blocker]) == 1


def _sampled_counts(C, L, trace, w, chain):
    """Counters of 720 direct samples (and 720 Keller samples for first
    order) from 10 m of w's edge around its point near the origin, states
    naming no faces. First order: to a grid 2.5 m above the point. Chain:
    on to 10 m of the mirrored copy's edge and a grid 3 m beyond it, every
    hop of which the float64 brute force finds clear."""
    import test_dfr_accum_direct as acc
    from test_dfr_accum_chain import init_states
    row = dict(w.row(named=False), t=(HALF_EDGE - 5.0, HALF_EDGE + 5.0))
    if not chain:
        s = build_scene(C, L, w.meshes(), trace)
        st = states(C, L, [row])
        st.wi, st.d0 = vec3(L, [(0, 0, -1)]), vec3(L, [(0, 0, -1)])
        st.prefix_depth = L.Int([0])
        g = acc.grid(C, 2, float(w.q[2]) + 2.5, (w.q[0] - 8, w.q[0] + 8, w.q[1] - 8, w.q[1] + 8), (6, 6), 1.0)
        return acc.counters(s.accum_dfr_direct(st, g, acc.material(C, L, [1.0], [False]), acc.options(
            C, direct_samples=720, keller_samples=720, strategy_mask=3, seed=3, wavelength=1.0,
            collect_debug_counts=True)))
    from test_dfr_accum_coherent import centres
    other, q_b, e_b = mirrored(w)
    meshes = w.meshes() + other
    row = {k: row[k] for k in ("pos", "dir", "t", "src", "power", "alpha", "prim0", "prim1")}
    rec = dict(row, pos=tuple(q_b - 5.0 * e_b), dir=tuple(e_b), t=(0.0, 10.0), src=(0.0, 0.0, 0.0))
    c = q_b + 3.0 * _unit(q_b - w.q)
    ax = int(np.argmax(np.abs(q_b - w.q)))
    o0, o1 = (i for i in range(3) if i != ax)
    g = acc.grid(C, ax, float(c[ax]), (c[o0] - 1.5, c[o0] + 1.5, c[o1] - 1.5, c[o1] + 1.5), (4, 4), 1.0)
    along = np.linspace(-5.0, 5.0, 11)
    a_pts, b_pts = [w.q + u * w.e for u in along], [q_b + u * e_b for u in along]
    hops = [(w.src, p) for p in a_pts] + [(p, b) for p in a_pts for b in b_pts] + [
        (b, x) for b in b_pts for x in centres(g)]
    assert not any(segment_blocked(a, b, meshes[1:]) for a, b in hops)
    s = build_scene(C, L, meshes, trace)
    return acc.counters(s.accum_dfr(init_states(C, L, [row], [0]), init_states(C, L, [rec], [1]), g,
                                    acc.material(C, L, [1.0], [False]),
                                    acc.options(C, direct_samples=720, strategy_mask=1, seed=3, max_order=2,
                                                wavelength=1.0, collect_debug_counts=True)))


@pytest.mark.parametrize("chain, case, rot", [
    (False, "half plane, beta 45", "tilted"), (False, "half plane, beta 45", "steep"),
    (False, "half plane, beta 60", "steep"), (True, "half plane, beta 45", "tilted"),
    (True, "wedge 1.5, beta 45", "tilted"), (True, "wedge 1.5, beta 45", "steep")],
    ids=lambda v: {False: "first order", True: "chain"}.get(v, v) if isinstance(v, bool) else v)
def test_sampled_accumulations_keep_every_hop_of_faceless_states(C, dr_jit, trace, chain, case, rot):
    """States that name no faces on kilometre faces near the origin: the
    sampled first order and a chain over two such edges reject no sample
    for visibility, the faces carrying the edges being kept out of every
    hop that starts or ends on them."""
    w = Wedge.rotated(*CASES[case], ROTATIONS[rot])
    c = _sampled_counts(C, dr_jit, trace, w, chain)
    assert (c["vis_rejects"], c["edge_vis_rejects"], c["direct_count"]) == (0, 0, 720), c


def triangle_across(point, normal, radius=5.0):
    """One triangle across `normal` with its centroid at `point`, as a mesh."""
    a = _unit(np.cross(normal, (0.3, 0.5, 0.8)))
    b = np.cross(normal, a)
    c = np.asarray(point, float)
    verts = [tuple(c + radius * (math.cos(u) * a + math.sin(u) * b)) for u in (0.0, 2.1, 4.2)]
    return verts, [(0, 1, 2)]


@pytest.mark.parametrize("scene", ["alone", "named first", "copy first"])
def test_a_copy_of_a_named_triangle_still_blocks(C, dr_jit, trace, scene):
    """A triangle the state names (as prim1) crosses every source leg half
    way: alone it blocks nothing, every receiver keeps its path. An
    identical triangle in another mesh, which the state does not name, meets
    each leg at the same distance, bit for bit: it blocks every leg, whichever
    of the two the scene holds first. Both the path export and the sampled
    accumulation."""
    w = Wedge.rotated(*CASES["half plane, beta 60"], ROTATIONS["tilted"])
    tri = triangle_across(w.q - 0.5 * S_I * w.di, w.di)
    copy = scene != "alone"
    extra = [tri, tri] if copy else [tri]
    # The far triangle and the half plane's two come first (ids 0 to 2).
    named = 4 if scene == "copy first" else 3
    row = dict(w.row(), prim1=named)
    rxs = w.receivers()
    ids, _, _ = export(C, dr_jit, trace, w, rxs, row=row, extra=extra)
    assert sorted(ids.tolist()) == ([] if copy else list(range(len(rxs))))

    import test_dfr_accum_direct as acc
    s = build_scene(C, dr_jit, w.meshes() + extra, trace)
    st = states(C, dr_jit, [dict(row, t=(HALF_EDGE - 5.0, HALF_EDGE + 5.0))])
    st.wi, st.d0 = vec3(dr_jit, [(0, 0, -1)]), vec3(dr_jit, [(0, 0, -1)])
    st.prefix_depth = dr_jit.Int([0])
    g = acc.grid(C, 2, float(w.q[2]) + 2.5, (w.q[0] - 8, w.q[0] + 8, w.q[1] - 8, w.q[1] + 8), (6, 6), 1.0)
    r = s.accum_dfr_direct(st, g, acc.material(C, dr_jit, [1.0], [False]),
                           acc.options(C, direct_samples=720, strategy_mask=1, seed=3, wavelength=1.0,
                                       collect_debug_counts=True))
    c = acc.counters(r)
    assert (c["direct_count"], c["vis_rejects"]) == ((0, 720) if copy else (720, 0)), c


# ------------------------------------------------- triangles without area

SLIVER_SHIFTS = {"near the origin": np.zeros(3), "10 km out": np.array([7000.0, -6000.0, 3600.0])}


def collinear_corners(a, b, exact):
    """Three float32 corners on the line from a to b: its two ends and a
    point between. Exactly collinear: b moved by units in the last place
    until a + b is a float32, the third corner their exact midpoint. Nearly
    collinear: three points of the line, each rounded to float32."""
    a, b = np.asarray(a, float), np.asarray(b, float)
    if exact:
        p, q = a.astype(np.float32), b.astype(np.float32)
        for k in range(3):
            while float(np.float32(float(p[k]) + float(q[k]))) != float(p[k]) + float(q[k]):
                q[k] = np.nextafter(q[k], np.float32(np.inf))
        c = np.array([p, q, (p.astype(np.float64) + q) / 2], np.float32)
    else:
        c = np.array([a, b, a + 0.37 * (b - a)], np.float32)
    c64 = c.astype(np.float64)
    twice_area = np.linalg.norm(np.cross(c64[1] - c64[0], c64[2] - c64[0]))
    assert (twice_area == 0) == exact, twice_area
    return [tuple(v) for v in c64], [(0, 1, 2)]


def faceless_routes(C, L, A, trace, meshes, w, row, rxs):
    """What every route that takes the faceless state `row` answers: the
    native export's paths (receiver ids and fields), the differentiable
    export's count over the receivers on the cone of the segment's middle
    w.q, and per receiver of a few of those the coherent accumulation's
    (direct, visibility rejects) counts and the sampled accumulation's
    (direct samples, visibility rejects)."""
    s = build_scene(C, L, meshes, trace)
    got = {}
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (L.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = L.Bool([False])
    p = paths(s.trace_dfr_paths(vec3(L, [(0, 0, 0)]), vec3(L, rxs), states(C, L, [row]), m, options(C, k=K)))
    order = np.argsort(p[:, 1])
    got["native export"] = (p[order, 1].astype(int).tolist(), (p[:, 7:13:2] + 1j * p[:, 8:13:2])[order])

    on_q = [rxs[i] for i in range(len(rxs)) if ALONG[i % len(ALONG)] == 0.0]
    st, ma, rxa = ad_inputs(C, A, [row], on_q)
    got["differentiable export"] = int(s.trace_dfr_paths(vec3(A, [(0, 0, 0)]), rxa, st, ma, options(C, k=K)).count[0])

    import test_dfr_accum_coherent as coh
    import test_dfr_accum_direct as acc
    st = states(C, L, [row])
    st.wi, st.d0 = vec3(L, [(0, 0, -1)]), vec3(L, [(0, 0, -1)])
    st.prefix_depth = L.Int([0])
    coherent, sampled = [], []
    for R in on_q[::6]:
        n = coh.counts(s.accum_dfr_coherent_direct(st, coh.cell_grid(C, R), C.DfrMaterial(),
                                                   coh.options(C, wavelength=1.0, prefilter_visibility=True)))
        coherent.append((n["direct_count"], n["visibility_reject_count"]))
        c = acc.counters(s.accum_dfr_direct(st, coh.cell_grid(C, R), acc.material(C, L, [1.0], [False]),
                                            acc.options(C, direct_samples=100, strategy_mask=1, seed=3,
                                                        wavelength=1.0, collect_debug_counts=True)))
        sampled.append((c["direct_count"], c["vis_rejects"]))
    got["coherent accumulation"], got["sampled accumulation"] = coherent, sampled
    return got


@pytest.mark.parametrize("edge", ["whole", "split in 7"])
@pytest.mark.parametrize("shift", list(SLIVER_SHIFTS))
@pytest.mark.parametrize("corners", ["exactly collinear", "nearly collinear"])
@pytest.mark.parametrize("order", ["lowest id", "highest id"])
def test_a_triangle_without_area_along_the_edge_is_no_face(C, dr_jit, dr_ad, trace, order, corners, shift, edge):
    """A triangle without area whose long side lies on the whole edge of the
    kilometre right-angled wedge, its corners on one line exactly or to
    their float32 rounding, near the origin or 10 km out, ahead of every
    face or after them. The wedge is meshed whole (the state takes the whole
    edge) or with its edge split in 7 (the state takes the middle 10 m, held
    by one piece's side). A state naming no faces passes through the
    triangles holding its segment: the two real faces, never the one
    without area, which would leave a real face to block its legs. So every
    route answers for it exactly as for the same state naming the two real
    faces (the native export with the same paths and fields), and that is
    what it answers without the thin triangle: every receiver keeps its
    path."""
    from test_dfr_faceless_hops import split_face
    w = Wedge.rotated(*CASES["wedge 1.5, beta 45"], ROTATIONS["tilted"])
    d = SLIVER_SHIFTS[shift]
    w.q, w.src = w.q + d, w.src + d
    pieces = 1 if edge == "whole" else 7
    faces = [FAR, split_face(w, w.x_f, pieces), split_face(w, w.face_n, pieces)]
    thin = collinear_corners(w.q - HALF_EDGE * w.e, w.q + HALF_EDGE * w.e, corners == "exactly collinear")
    row = w.row(named=False)
    if edge != "whole":
        row = dict(row, pos=tuple(w.q - 5.0 * w.e), t=(0.0, 10.0))
    rxs = w.receivers()
    alone = faceless_routes(C, dr_jit, dr_ad, trace, faces, w, row, rxs)
    assert alone["native export"][0] == list(range(len(rxs)))
    assert alone["differentiable export"] == len(rxs) // len(ALONG)
    assert all(c == ([1], [0]) for c in alone["coherent accumulation"]), alone["coherent accumulation"]
    assert all(c == (100, 0) for c in alone["sampled accumulation"]), alone["sampled accumulation"]

    # Global ids of the triangles carrying the state's segment: the far
    # triangle first, then two per piece of each face.
    first = 1 if order == "lowest id" else 0
    piece = pieces // 2
    named = dict(row, prim0=first + 1 + 2 * piece, prim1=first + 1 + 2 * pieces + 2 * piece)
    meshes = [thin] + faces if order == "lowest id" else faces + [thin]
    want = faceless_routes(C, dr_jit, dr_ad, trace, meshes, w, named, rxs)
    got = faceless_routes(C, dr_jit, dr_ad, trace, meshes, w, row, rxs)
    ids, fields = got.pop("native export")
    want_ids, want_fields = want.pop("native export")
    assert ids == want_ids, (len(ids), len(want_ids), sorted(set(want_ids) ^ set(ids))[:10])
    if ids:
        np.testing.assert_allclose(fields, want_fields, rtol=1e-6, atol=1e-6 * np.abs(want_fields).max())
    assert got == want
    # The triangle without area blocks nothing either.
    alone_ids, alone_fields = alone.pop("native export")
    assert ids == alone_ids
    np.testing.assert_allclose(fields, alone_fields, rtol=1e-6, atol=1e-6 * np.abs(alone_fields).max())
    assert got == alone


@pytest.mark.parametrize("corners", ["exactly collinear", "nearly collinear"])
@pytest.mark.parametrize("order", ["lowest id", "highest id"])
def test_builders_pass_through_the_real_faces_not_one_without_area(C, dr_jit, order, corners):
    """The coherent builders with a triangle without area along the edge of
    the kilometre wedge (as above, near the origin): the transmitter states
    of 24 points of the edge, and the next-order candidates between nine
    points of it and three of the mirrored wedge's edge, keep exactly what
    they keep for the same edges naming their two real faces when the edges
    name none (the triangles holding an edge point, found for them)."""
    L = dr_jit
    w = Wedge.rotated(*CASES["wedge 1.5, beta 45"], ROTATIONS["steep"])
    thin = collinear_corners(w.q - HALF_EDGE * w.e, w.q + HALF_EDGE * w.e, corners == "exactly collinear")
    other, q_b, e_b = mirrored(w)
    scene = [(FAR[0], FAR[1], True)] + w.meshes()[1:] + other
    meshes = [thin] + scene if order == "lowest id" else scene + [thin]
    s = C.Scene("drjit", "optix")
    for verts, faces, *edges in meshes:
        m = C.Mesh(vec3(L, verts), idx3(L, faces))
        m.edges_enabled = bool(edges)  # the far triangle's edges answer every probe
        s.add_mesh(m, False)
    s.build()
    # The far triangle, then two per face: the first of each carries the edge.
    first = 1 if order == "lowest id" else 0
    faces_a, faces_b = (first + 1, first + 3), (first + 5, first + 7)

    def kept(named):
        fa, fb = (faces_a, faces_b) if named else ((-1, -1), (-1, -1))
        along = np.linspace(-8.0, 8.0, 24)
        rows = [dict(pos=tuple(w.q + u * w.e), dir=tuple(w.e), n0=tuple(w.n0), nn=tuple(w.n1), wedge=w.n,
                     f0=fa[0], f1=fa[1]) for u in along]
        tx = vec3(L, [tuple(w.q - 10.0 * w.di)])
        m = coherent_material(C, L, [1], [0], [1], [1], [False])
        tx_states = s.build_dfr_coherent_tx_states(edge_record(C, L, rows), tx, m, coherent_options(C)).count
        P = np.array([w.q + u * w.e for u in np.linspace(-8.0, 8.0, 9)])
        st, _ = utd_states(C, L, P, P - 10.0 * w.di, [0] * len(P))
        st.adjacent_face0, st.adjacent_face1 = (L.Int([f] * len(P)) for f in fa)
        pairs = []
        for Q in (q_b + v * e_b for v in (-5.0, 0.0, 5.0)):
            e = C.DfrCoherentEdge()
            e.count = 2
            e.edge_pos = vec3(L, [Q, Q])
            e.adjacent_face0, e.adjacent_face1 = (L.Int([f, f]) for f in fb)
            r = s.build_dfr_coherent_higher_candidates(st, e, L.Int([1] * 8),
                                                       coherent_options(C, higher_filter_visibility=True))
            pairs.append(np.asarray(r.prev_index.numpy()).tolist() if r.count else [])
        return tx_states, pairs

    got, want = kept(named=False), kept(named=True)
    assert want[0] == 24 and all(len(p) == 18 * 9 for p in want[1]), want[0]
    assert got == want


OTHER_STATES = {"1e9 m away": (1e9, -1e9, 5e8), "1e30 m away": (1e30, 1e30, -1e30), "NaN": (math.nan, 0.0, 0.0),
                "Inf": (math.inf, 0.0, 0.0)}


@pytest.mark.parametrize("other", list(OTHER_STATES))
def test_a_far_or_broken_state_leaves_the_faces_of_the_others(C, dr_jit, trace, other):
    """Each state's faces are found with the tolerance of its own segment and
    the triangle: a second faceless state in the same call, 1e9 or 1e30 m
    away or not finite, leaves the kilometre wedge's state passing through
    its two real faces, so all 108 receivers keep their path (the far state
    finds none)."""
    w = Wedge.rotated(*CASES["wedge 1.5, beta 45"], ROTATIONS["tilted"])
    far = dict(w.row(named=False), edge=6, pos=OTHER_STATES[other], t=(0.0, 1.0))
    far["src"] = tuple(np.asarray(far["pos"]) + (0.0, 0.0, 1e3))
    s = build_scene(C, dr_jit, w.meshes(), trace)
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (dr_jit.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = dr_jit.Bool([False])
    rxs = w.receivers()
    r = s.trace_dfr_paths(vec3(dr_jit, [(0, 0, 0)]), vec3(dr_jit, rxs), states(C, dr_jit, [w.row(named=False), far]),
                          m, options(C, k=K))
    got = paths(r)
    assert set(got[:, 2].astype(int).tolist()) <= {5}
    assert sorted(got[:, 1].astype(int).tolist()) == list(range(len(rxs)))


# name: (edge along x or the tilted one, offset across the edge (toward -n0 or -n1), past each end, held)
NEAR_SIDES = {
    "1 mm behind face 0": ("along x", "n0", 1e-3, 0.0, True),
    "1 mm behind face n": ("along x", "n1", 1e-3, 0.0, True),
    "1 mm past both ends": ("tilted", None, 0.0, 1e-3, True),
    # past half the tolerance: more than that of the triangle's first corner
    "5 mm behind face 0": ("along x", "n0", 5e-3, 0.0, True),
    "7 mm behind face n": ("tilted", "n1", 7e-3, 0.0, True),
    "2 cm behind face 0": ("along x", "n0", 2e-2, 0.0, False),
    "5 cm past both ends": ("tilted", None, 0.0, 5e-2, False),
}


@pytest.mark.parametrize("where", list(NEAR_SIDES))
def test_a_segment_near_its_side_is_held_within_the_tolerance(C, dr_jit, trace, where):
    """A faceless state's segment off the edge of the kilometre wedge (3.9
    to 4.4 km corners: the rule's tolerance is 2^-19 of that, 7.4 to 8.4
    mm, that of the corner the edge starts from half as much): 1, 5 or 7 mm
    behind one face, where the segment leaves the triangles' boxes (the
    edge along x, the faces rising from it), or 1 mm past both ends of the
    side. Within the tolerance the sides still hold it and every receiver
    keeps its path, as for the state naming the faces; 2 cm behind a face
    or 5 cm past the ends they do not, and the faces block some legs."""
    kind, across, off, past, held = NEAR_SIDES[where]
    if kind == "along x":
        w = Wedge(1.5, 45, 40, X, (0.0, 0.6, 0.8))
    else:
        w = Wedge.rotated(*CASES["wedge 1.5, beta 45"], ROTATIONS["tilted"])
    # The tolerance of each face's triangle carrying the edge (its first).
    tol = min(2.0 ** -19 * np.abs(np.asarray(verts[:3], np.float32)).max() for verts, _ in w.meshes()[1:])
    assert held == (max(off, past) < tol)
    shift = np.zeros(3) if across is None else -off * getattr(w, across)
    row = dict(w.row(named=False), pos=tuple(w.q - (HALF_EDGE + past) * w.e + shift),
               t=(0.0, 2 * HALF_EDGE + 2 * past))
    rxs = w.receivers()
    got = export(C, dr_jit, trace, w, rxs, row=row)[0]
    if held:
        assert sorted(got.tolist()) == list(range(len(rxs)))
    else:
        assert len(got) < len(rxs)


@pytest.mark.parametrize("roll", [0, 1, 2])
def test_faces_are_found_on_whichever_side_holds_the_edge(C, dr_jit, trace, roll):
    """The kilometre wedge with the corners of every face triangle listed
    from another one, so that the edge lies on their first, second or third
    side: the faceless state still passes through both faces and every
    receiver keeps its path."""
    w = Wedge.rotated(*CASES["wedge 1.5, beta 45"], ROTATIONS["tilted"])
    meshes = [(v, [tuple(np.roll(np.asarray(f).ravel(), roll)) for f in np.asarray(fs).reshape(-1, 3)])
              for v, fs in w.meshes()]
    s = build_scene(C, dr_jit, meshes, trace)
    m = C.DfrMaterial()
    m.eta_r, m.sigma, m.mu_r, m.gain = (dr_jit.Float([v]) for v in (1.0, 0.0, 1.0, 1.0))
    m.valid = dr_jit.Bool([False])
    rxs = w.receivers()
    r = s.trace_dfr_paths(vec3(dr_jit, [(0, 0, 0)]), vec3(dr_jit, rxs), states(C, dr_jit, [w.row(named=False)]), m,
                          options(C, k=K, wavelength=1.0))
    assert sorted(paths(r)[:, 1].astype(int).tolist()) == list(range(len(rxs)))
