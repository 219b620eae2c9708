"""Coherent diffraction inputs: transmitter UTD states and next-order
candidate pairs, checked against NumPy references (the states evaluated in
double precision, the candidates by a brute-force nearest edge over the probe
rays) on small scenes traced by the OptiX stand-in."""
import os
import subprocess
import sys

import numpy as np
import pytest

from helpers import np3, vec3 as v3

TX_OP = "Scene::build_dfr_coherent_tx_states(): "
PAIR_OP = "Scene::build_dfr_coherent_higher_candidates(): "
FAR = [(100, 100, 100), (101, 100, 100), (100, 101, 100)]


# ---------------------------------------------------------------- helpers

def cplx(c):
    return np.asarray(c.real.numpy(), np.float64) + 1j * np.asarray(c.imag.numpy(), np.float64)


def make_scene(C, L, tris, trace="optix", edge="drjit", edges_enabled=False, dynamic=()):
    s = C.Scene(edge, trace)
    for i, t in enumerate(tris):
        m = C.Mesh(v3(L, t), L.Array3i(L.Int([0]), L.Int([1]), L.Int([2])))
        m.edges_enabled = edges_enabled
        s.add_mesh(m, i in dynamic)
    s.build()
    return s


def edge_record(C, L, rows, cls="DfrCoherentEdge"):
    """rows: dicts with pos, dir, n0, nn and optional min, max, f0, f1, wedge."""
    e = getattr(C, cls)()
    e.count = len(rows)
    e.edge_index = L.Int([10 + i for i in range(len(rows))])
    for name, key in [("edge_pos", "pos"), ("edge_dir", "dir"), ("n0", "n0"), ("n_face_n", "nn")]:
        setattr(e, name, v3(L, [r[key] for r in rows]))
    e.wedge_n = L.Float([r.get("wedge", 1.5) for r in rows])
    e.edge_line_min = L.Float([r.get("min", -1.0) for r in rows])
    e.edge_line_max = L.Float([r.get("max", 1.0) for r in rows])
    e.adjacent_face0 = L.Int([r.get("f0", -1) for r in rows])
    e.adjacent_face1 = L.Int([r.get("f1", -1) for r in rows])
    return e


def material(C, L, eta, sigma, mu, gain, valid, cls="DfrMaterial"):
    m = getattr(C, cls)()
    m.eta_r, m.sigma, m.mu_r, m.gain = L.Float(eta), L.Float(sigma), L.Float(mu), L.Float(gain)
    m.valid = L.Bool(valid)
    return m


def coherent_options(C, k=2 * np.pi, pol=(1.0, 0.0, 0.0), **kw):
    o = C.DfrCoherentOptions()
    o.k = k
    o.tx_pol_x, o.tx_pol_y, o.tx_pol_z = pol
    for name, value in kw.items():
        setattr(o, name, value)
    return o


def unit_or(v, f):
    lv = np.linalg.norm(v, axis=-1, keepdims=True)
    lf = np.linalg.norm(f, axis=-1, keepdims=True)
    return np.where(lv > 1e-8, v / (lv + 1e-12), f / (lf + 1e-12))


def transverse(k, v):
    v = np.broadcast_to(v, k.shape)
    a = np.where(np.abs(k[:, 2:3]) < 0.9, [0.0, 0.0, 1.0], [0.0, 1.0, 0.0])
    dot = lambda x, y: np.sum(x * y, axis=-1, keepdims=True)  # noqa: E731
    return unit_or(v - dot(v, k) * k, a - dot(a, k) * k)


def reference_states(rows, tx, k, pol, mat, active):
    """What the builder must return for edges the transmitter sees unblocked."""
    dot = lambda x, y: np.sum(x * y, axis=-1)  # noqa: E731
    P = np.array([r["pos"] for r in rows], float)
    T = np.broadcast_to(np.asarray(tx, float), P.shape)
    t = unit_or(np.array([r["dir"] for r in rows], float), np.array([0.0, 0.0, 1.0]))
    n0 = np.array([r["n0"] for r in rows], float)
    nn = np.array([r["nn"] for r in rows], float)
    w = (T - P) - dot(T - P, t)[:, None] * t
    facing = (np.linalg.norm(w, axis=1) > 1e-8) & ((dot(w, n0) >= -1e-8) | (dot(w, nn) >= -1e-8))
    seg = np.array([r.get("max", 1.0) - r.get("min", -1.0) for r in rows]) > 1e-8
    keep = np.flatnonzero(facing & seg & np.asarray(active))
    P, T, t = P[keep], T[keep], t[keep]
    d = P - T
    r = np.linalg.norm(d, axis=1) + 1e-12
    kd = d / r[:, None]
    field = np.exp(-1j * k * r) / (2 * k * r)
    p = transverse(kd, np.asarray(pol, float))
    bu = transverse(kd, t)
    bv = unit_or(np.cross(kd, bu), transverse(kd, np.array([0.0, 1.0, 0.0])))
    eta, sigma, mu, gain, valid = (np.asarray(x) for x in mat)
    faces = {}
    for side, key in (("face0", "f0"), ("face1", "f1")):
        g = np.array([rows[i].get(key, -1) for i in keep])
        ok = (g >= 0) & (g < len(eta))
        ok[ok] &= valid[g[ok]]
        gi = np.where(ok, g, 0)
        faces[side] = dict(eta_r=np.where(ok, eta[gi], 1), mu_r=np.where(ok, mu[gi], 1),
                           sigma=np.where(ok, sigma[gi], 0), gain=np.where(ok, gain[gi], 1), use_fresnel=ok * 1.0)
    return dict(keep=keep, P=P, T=T, t=t, r=r, kd=kd, field=field, vector=field[:, None] * p, bu=bu, bv=bv,
                ju=field * dot(p, bu), jv=field * dot(p, bv), faces=faces)


# ---------------------------------------------------------------- transmitter states

def test_edge_at_distance_ten(C, dr_jit):
    L = dr_jit
    s = make_scene(C, L, [FAR])
    row = dict(pos=(0, 0, 0), dir=(0, 0, 2), n0=(0, 1, 0), nn=(1, 0, 0))
    e = edge_record(C, L, [row])
    m = material(C, L, [1], [0], [1], [1], [False])
    st = s.build_dfr_coherent_tx_states(e, L.Array3f(0, 10, 0), m, coherent_options(C, pol=(0, 0, 1)))
    assert st.count == 1
    f = cplx(st.incident_field)[0]
    assert abs(f.real - 1 / (40 * np.pi)) < 1e-6 and abs(f.imag) < 1e-6
    assert st.path_length_prefix.numpy()[0] == pytest.approx(10, abs=1e-5)
    kd = np3(st.incident_basis_k)[0]
    np.testing.assert_allclose(kd, [0, -1, 0], atol=1e-6)
    basis = np.stack([np3(st.incident_basis_u)[0], np3(st.incident_basis_v)[0], kd])
    np.testing.assert_allclose(basis @ basis.T, np.eye(3), atol=1e-6)
    vec = np.array([cplx(getattr(st, f"incident_vector_{c}"))[0] for c in "xyz"])
    assert cplx(st.incident_jones_u)[0] == pytest.approx(vec @ basis[0], abs=1e-7)
    assert cplx(st.incident_jones_v)[0] == pytest.approx(vec @ basis[1], abs=1e-7)
    np.testing.assert_allclose(vec, [0, 0, f], atol=1e-7)


def test_states_match_numpy(C, dr_jit):
    L = dr_jit
    s = make_scene(C, L, [FAR])
    tx = (0.3, -0.2, 0.4)
    rows = [
        dict(pos=(2, 1, 0), dir=(0, 0, 3), n0=(0, -1, 0), nn=(1, 0, 0), f0=0, f1=1),
        dict(pos=(0.3, -0.2, 0.4), dir=(0, 0, 1), n0=(1, 0, 0), nn=(0, 1, 0)),       # transmitter on the edge line
        dict(pos=(-3, 0.5, 1), dir=(0, 1, 0), n0=(0, 0, 1), nn=(1, 0, 0), f0=2, f1=7),  # invalid / out of range
        dict(pos=(1, 1, 1), dir=(0, 0, 1), n0=(1, 0, 0), nn=(0, 1, 0)),              # behind both faces
        dict(pos=(0, 3, 2), dir=(1, 0, 0), n0=(0, 1, 0), nn=(0, 0, 1), min=0.5, max=0.5 + 5e-9),  # no segment
        dict(pos=(0.5, -0.1, 6), dir=(0, 0, 0), n0=(0, 0, -1), nn=(-1, 0, 0), f0=-1, f1=0),  # zero edge_dir
        dict(pos=(-2, -2, -1), dir=(1, 1, 0), n0=(0, 0, 1), nn=(1, 0, 0), f0=1),     # inactive
        dict(pos=(0.3, -0.2, -7), dir=(1, 2, 0.5), n0=(0, 0, 1), nn=(1, 0, 0), f0=1),  # incidence near -z
    ]
    active = [True] * 6 + [False, True]
    mat = ([2.0, 5.0, 7.0], [0.1, 0.2, 0.3], [1.5, 1.25, 1.0], [0.9, 0.8, 0.7], [True, True, False])
    for pol in [(1.0, 0.5, -0.25), (-0.7, 0.2, 0.4)]:
        e = edge_record(C, L, rows)
        st = s.build_dfr_coherent_tx_states(e, v3(L, [tx]), material(C, L, *mat), coherent_options(C, 3.7, pol),
                                            L.Bool(active))
        ref = reference_states(rows, tx, 3.7, pol, mat, active)
        assert ref["keep"].tolist() == [0, 2, 5, 7]
        assert st.count == 4
        assert st.edge_index.numpy().tolist() == [10 + i for i in ref["keep"]]
        close = lambda got, want, tol=2e-6: np.testing.assert_allclose(got, want, rtol=1e-5, atol=tol)  # noqa
        close(np3(st.edge_pos), ref["P"])
        close(np3(st.source_pos), ref["T"])
        close(np3(st.first_interaction_pos), ref["P"])
        close(np3(st.edge_dir), ref["t"])
        assert np3(st.edge_dir)[2].tolist() == [0, 0, 1]
        close(st.path_length_prefix.numpy(), ref["r"], 1e-5)
        close(np3(st.incident_basis_k), ref["kd"])
        close(cplx(st.incident_field), ref["field"], 1e-6)
        for i, c in enumerate("xyz"):
            close(cplx(getattr(st, f"incident_vector_{c}")), ref["vector"][:, i], 1e-6)
        close(np3(st.incident_basis_u), ref["bu"], 1e-5)
        close(np3(st.incident_basis_v), ref["bv"], 1e-5)
        close(cplx(st.incident_jones_u), ref["ju"], 1e-6)
        close(cplx(st.incident_jones_v), ref["jv"], 1e-6)
        for side in ("face0", "face1"):
            for key, want in ref["faces"][side].items():
                close(getattr(st, f"{side}_{key}").numpy(), want)
        assert st.face0_use_fresnel.numpy().tolist() == [1, 0, 0, 1]
        assert st.face1_use_fresnel.numpy().tolist() == [1, 0, 1, 0]
        for name in ["incident_normal_derivative", "incident_derivative_jones_u", "incident_derivative_jones_v",
                     "incident_normal_derivative_vector_x", "incident_normal_derivative_vector_y",
                     "incident_normal_derivative_vector_z", "face0_operator_m01", "face0_operator_m10",
                     "face1_operator_m01", "face1_operator_m10"]:
            assert cplx(getattr(st, name)).tolist() == [0] * 4, name
        # Perfect-conductor operators on the edge-fixed bases: -1 across the
        # edge (hard), +1 in the plane of the edge and the ray (soft).
        for name in ["r_face0", "r_face_n", "face0_operator_m00", "face1_operator_m00"]:
            assert cplx(getattr(st, name)).tolist() == [-1] * 4, name
        for name in ["face0_operator_m11", "face1_operator_m11"]:
            assert cplx(getattr(st, name)).tolist() == [1] * 4, name
        assert st.select_stationary_point.numpy().tolist() == [1] * 4
        assert st.order.numpy().tolist() == [1] * 4
        for name in ["owner_code", "source_type_code", "prefix_reflection_depth", "intermediate_reflection_depth",
                     "suffix_reflection_depth", "approximation_mode_code"]:
            assert getattr(st, name).numpy().tolist() == [0] * 4, name
        assert st.adjacent_face1.numpy().tolist() == [1, 7, 0, -1]


@pytest.mark.parametrize("kd_z", [0.0, 0.95])
def test_polarisation_along_the_ray_falls_back(C, dr_jit, kd_z):
    L = dr_jit
    s = make_scene(C, L, [FAR])
    kd = np.array([np.sqrt(1 - kd_z ** 2), 0.0, kd_z])
    row = dict(pos=tuple(5 * kd), dir=(0, 1, 0), n0=tuple(-kd), nn=(0, 0, 1))
    st = s.build_dfr_coherent_tx_states(edge_record(C, L, [row]), L.Array3f(0, 0, 0),
                                        material(C, L, [1], [0], [1], [1], [False]),
                                        coherent_options(C, pol=tuple(2 * kd)))
    axis = np.array([0.0, 0.0, 1.0]) if kd_z < 0.9 else np.array([0.0, 1.0, 0.0])
    p = axis - (axis @ kd) * kd
    p /= np.linalg.norm(p)
    f = cplx(st.incident_field)[0]
    vec = np.array([cplx(getattr(st, f"incident_vector_{c}"))[0] for c in "xyz"])
    np.testing.assert_allclose(vec, f * p, atol=1e-6)


@pytest.mark.parametrize("dynamic", [(), (1,)], ids=["static", "split"])
def test_blockers_and_per_edge_exclusion_lists(C, dr_jit, dynamic):
    L = dr_jit
    # Triangle 1 (the second mesh) lies between the transmitter and both
    # edges; as a dynamic mesh it is traced in the main scene all the same.
    wall = [(-5, -5, 1), (5, -5, 1), (0, 5, 1)]
    s = make_scene(C, L, [FAR, wall], dynamic=dynamic)
    rows = [dict(pos=(0.2, 0, 2), dir=(1, 0, 0), n0=(0, 0, -1), nn=(0, -1, 0)),
            dict(pos=(-0.2, 0.5, 2), dir=(1, 0, 0), n0=(0, 0, -1), nn=(0, -1, 0)),
            dict(pos=(0.1, 0.1, 0.5), dir=(1, 0, 0), n0=(0, 0, -1), nn=(0, -1, 0))]
    m = material(C, L, [1], [0], [1], [1], [False])
    tx = L.Array3f(0, 0, 0)
    e = edge_record(C, L, rows)
    assert s.build_dfr_coherent_tx_states(e, tx, m, coherent_options(C)).edge_index.numpy().tolist() == [12]
    e.ignore_k = 2
    for ids, kept in [([-1, 0, 1, -1, -1, -1], [11, 12]), ([1, 5, -1, -1, -1, -1], [10, 12]),
                      ([-1, -1, -1, -1, 1, 1], [12])]:
        e.ignore_prim_ids = L.Int(ids)
        st = s.build_dfr_coherent_tx_states(e, tx, m, coherent_options(C))
        assert st.edge_index.numpy().tolist() == kept
        assert st.count == len(kept)


def test_no_survivors_and_no_edges_keep_defaults(C, dr_jit):
    L = dr_jit
    s = make_scene(C, L, [FAR])
    m = material(C, L, [1], [0], [1], [1], [False])
    e = edge_record(C, L, [dict(pos=(0, 0, 0), dir=(0, 0, 1), n0=(1, 0, 0), nn=(0, 1, 0))])
    for st in [s.build_dfr_coherent_tx_states(e, L.Array3f(0, 0, 0), m, coherent_options(C)),
               s.build_dfr_coherent_tx_states(e, L.Array3f(1, 1, 0), m, coherent_options(C), False),
               s.build_dfr_coherent_tx_states(C.DfrCoherentEdge(), L.Array3f(1, 1, 0), m, coherent_options(C))]:
        assert st.count == 0
        assert st.edge_index.numpy().tolist() == [-1] and st.order.numpy().tolist() == [1]
        assert st.face0_eta_r.numpy().tolist() == [0]
    # No edges: the defaults come back before any OptiX check.
    cuda = make_scene(C, L, [FAR], trace="cuda")
    assert cuda.build_dfr_coherent_tx_states(C.DfrCoherentEdge(), [0, 0, 0], m, coherent_options(C)).count == 0


def tx_message_cases(C, L):
    row = dict(pos=(0, 0, 0), dir=(0, 0, 1), n0=(1, 0, 0), nn=(0, 1, 0))
    good = lambda: edge_record(C, L, [row, row])  # noqa: E731
    m = lambda: material(C, L, [1], [0], [1], [1], [False])  # noqa: E731

    def with_(**kw):
        e = good()
        for name, value in kw.items():
            setattr(e, name, value)
        return e

    short_m = material(C, L, [1, 2], [0], [1, 1], [1, 1], [False, False])
    return [
        ("k zero, no edges", C.DfrCoherentEdge(), [0, 0, 0], m(), coherent_options(C, k=0.0), True,
         "k must be positive."),
        ("wavelength", good(), [0, 0, 0], m(), coherent_options(C, wavelength=0.0, k=0.0), True,
         "wavelength must be positive."),
        ("count", with_(count=-1), [0, 0, 0], m(), coherent_options(C), True,
         "invalid edge count. edges.count is -1; it must not be negative."),
        ("fields", with_(wedge_n=L.Float([1])), [0, 0, 0], m(), coherent_options(C), True,
         "edge fields must cover edge count. wedge_n has 1 lane for 2 edges."),
        ("vector component", with_(n0=L.Array3f(L.Float([1, 1]), L.Float([0]), L.Float([0, 0]))), [0, 0, 0], m(),
         coherent_options(C), True, "edge fields must cover edge count. n0 has 1 lane for 2 edges."),
        ("material empty", good(), [0, 0, 0], material(C, L, [], [], [], [], []), coherent_options(C), True,
         "material payload must not be empty."),
        ("material widths", good(), [0, 0, 0], short_m, coherent_options(C), True,
         "material payload fields must have matching widths."),
        ("ignore_k", with_(ignore_prim_ids=L.Int([1, 2])), [0, 0, 0], m(), coherent_options(C), True,
         "ignore_k must be positive when ignore_prim_ids is provided."),
        ("ignore width", with_(ignore_prim_ids=L.Int([1, 2, 3]), ignore_k=2), [0, 0, 0], m(), coherent_options(C),
         True, "ignore_prim_ids width must equal edge count * ignore_k."),
        ("tx width", good(), v3(L, [(0, 0, 0)] * 3), m(), coherent_options(C), True,
         "tx_position width must be 1 or match edge count."),
        ("active width", good(), [0, 0, 0], m(), coherent_options(C), L.Bool([True] * 3),
         "active width must be 1 or match edge count."),
    ]


def test_tx_state_messages(C, dr_jit):
    L = dr_jit
    s = make_scene(C, L, [FAR])
    for name, e, tx, m, o, act, msg in tx_message_cases(C, L):
        with pytest.raises(RuntimeError) as err:
            s.build_dfr_coherent_tx_states(e, tx, m, o, act)
        assert str(err.value) == TX_OP + msg, name
    # Without options: the default object has k = 0.
    with pytest.raises(RuntimeError, match=r"k must be positive\.$"):
        s.build_dfr_coherent_tx_states(C.DfrCoherentEdge(), [0, 0, 0], material(C, L, [1], [0], [1], [1], [False]))
    row = dict(pos=(0, 0, 0), dir=(0, 0, 1), n0=(1, 0, 0), nn=(0, 1, 0))
    cuda = make_scene(C, L, [FAR], trace="cuda")
    with pytest.raises(RuntimeError) as err:
        cuda.build_dfr_coherent_tx_states(edge_record(C, L, [row]), [1, 1, 0],
                                          material(C, L, [1], [0], [1], [1], [False]), coherent_options(C))
    assert str(err.value) == TX_OP + "OptiX scene is not ready."


def test_ad_routes_run_their_first_checks(C, dr_jit, dr_ad):
    L, A = dr_jit, dr_ad
    row = dict(pos=(0, 0, 0), dir=(0, 0, 1), n0=(1, 0, 0), nn=(0, 1, 0))
    e = edge_record(C, A, [row], "DfrCoherentEdgeAD")
    m = material(C, A, [1], [0], [1], [1], [False], "DfrMaterialAD")
    st, ed = C.DfrCoherentUtdStatesAD(), C.DfrCoherentEdgeAD()
    unbuilt = C.Scene("drjit", "optix")
    s = make_scene(C, L, [FAR])
    cases = [
        (unbuilt, lambda x: x.build_dfr_coherent_tx_states(e, A.Array3f(1, 0, 0), m, coherent_options(C)),
         TX_OP + "scene is not built."),
        (s, lambda x: x.build_dfr_coherent_tx_states(e, A.Array3f(1, 0, 0), m, coherent_options(C, k=0.0)),
         TX_OP + "k must be positive."),
        (s, lambda x: x.build_dfr_coherent_tx_states(e, A.Array3f(1, 0, 0), m, coherent_options(C)),
         TX_OP + "AD inputs are not supported yet."),
        (unbuilt, lambda x: x.build_dfr_coherent_higher_candidates(st, ed, A.Int([0])),
         PAIR_OP + "scene is not built."),
        (s, lambda x: x.build_dfr_coherent_higher_candidates(st, ed, A.Int([0]),
                                                             coherent_options(C, higher_probe_radius_min=9.0)),
         PAIR_OP + "probe radius bounds must be ordered."),
        (s, lambda x: x.build_dfr_coherent_higher_candidates(st, ed, [0]), PAIR_OP + "AD inputs are not supported yet."),
    ]
    for scene, call, msg in cases:
        with pytest.raises(RuntimeError) as err:
            call(scene)
        assert str(err.value) == msg


def test_binding_routes(C, dr_jit, dr_ad):
    L, A = dr_jit, dr_ad
    s = make_scene(C, L, [FAR])
    m, mad = material(C, L, [1], [0], [1], [1], [False]), material(C, A, [1], [0], [1], [1], [False], "DfrMaterialAD")
    e = edge_record(C, L, [dict(pos=(0, 0, 0), dir=(0, 0, 1), n0=(1, 0, 0), nn=(0, 1, 0))])
    o = coherent_options(C)
    st = s.build_dfr_coherent_tx_states(e, [0, 5, 0], m, o)       # a list becomes a one-lane point
    assert type(st) is C.DfrCoherentUtdStates and st.count == 1
    st2 = s.build_dfr_coherent_tx_states(edges=e, tx_position=A.Array3f(0, 5, 0), material=m, options=o,
                                         active=L.Bool([True]))
    assert st2.count == 1
    pairs = s.build_dfr_coherent_higher_candidates(st, C.DfrCoherentEdge(), [0])
    assert type(pairs) is C.DfrCoherentCandidatePairs
    assert (pairs.count, pairs.visibility_filtered, pairs.prev_index.numpy().tolist()) == (0, 0, [-1])
    bad_cast = [lambda: s.build_dfr_coherent_tx_states(e, [0, 5, 0], mad, o),
                lambda: s.build_dfr_coherent_tx_states(e, "x", m, o),
                lambda: s.build_dfr_coherent_tx_states(e, [0, 5, 0], m, o, "x"),
                lambda: s.build_dfr_coherent_higher_candidates(st, e, "x")]
    for call in bad_cast:
        with pytest.raises(RuntimeError, match="^bad cast$"):
            call()
    type_errors = [lambda: s.build_dfr_coherent_tx_states(st, [0, 5, 0], m, o),
                   lambda: s.build_dfr_coherent_tx_states(e, [0, 5, 0], None, o),
                   lambda: s.build_dfr_coherent_tx_states(e, [0, 5, 0], m, C.DfrOptions()),
                   lambda: s.build_dfr_coherent_higher_candidates(st, C.DfrCoherentEdgeAD(), [0]),
                   lambda: s.build_dfr_coherent_higher_candidates(C.DfrCoherentUtdStatesAD(), e, [0]),
                   lambda: s.build_dfr_coherent_higher_candidates(e, e, [0])]
    for call in type_errors:
        with pytest.raises(TypeError):
            call()


def test_one_visibility_launch_under_the_callers_group(C, dr_jit):
    L = dr_jit
    s = make_scene(C, L, [FAR])
    e = edge_record(C, L, [dict(pos=(0, 0, 0), dir=(0, 0, 1), n0=(1, 0, 0), nn=(0, 1, 0))] * 3)
    m = material(C, L, [1], [0], [1], [1], [False])
    groups = lambda: {k: dict(v) for k, v in C.native_launch_audit().items()}  # noqa: E731
    before = groups()
    st = s.build_dfr_coherent_tx_states(e, [1, 1, 0], m, coherent_options(C))
    after = groups()
    assert set(after) == set(before)
    assert after["unknown"]["optix_launch"] - before["unknown"]["optix_launch"] == 1
    e2 = edge_record(C, L, [dict(pos=(0, 0, 0), dir=(0, 0, 1), n0=(1, 0, 0), nn=(0, 1, 0))] * 2)
    s.build_dfr_coherent_higher_candidates(st, e2, L.Int([1] * 3), coherent_options(C, higher_filter_visibility=True))
    last = groups()
    assert set(last) == set(before)
    assert last["unknown"]["optix_launch"] - after["unknown"]["optix_launch"] == 1


def test_visibility_backend_setting_is_ignored(C):
    code = (
        "import sys; sys.path.insert(0, %r)\n"
        "import numpy as np, drjit.llvm as L, test_dfr_coherent_builders as t\n"
        "from zarn import _C as C\n"
        "s = t.make_scene(C, L, [t.FAR, [(-5, -5, 1), (5, -5, 1), (0, 5, 1)]])\n"
        "e = t.edge_record(C, L, [dict(pos=(0.2, 0, 2), dir=(1, 0, 0), n0=(0, 0, -1), nn=(0, -1, 0))] * 2)\n"
        "e.ignore_k = 1; e.ignore_prim_ids = L.Int([1, -1])\n"
        "m = t.material(C, L, [1], [0], [1], [1], [False])\n"
        "print(s.build_dfr_coherent_tx_states(e, [0, 0, 0], m, t.coherent_options(C)).edge_index)\n"
    ) % os.path.dirname(os.path.abspath(__file__))
    import zarn
    env = dict(os.environ, ZARN_TRACE_VISIBILITY_BACKEND="jit",
               PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__))))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[10]"


# ---------------------------------------------------------------- candidate pairs

def utd_states(C, L, P, X, edge_index, basis=None):
    """States at points P from sources X with the builder's basis rules."""
    P, X = np.asarray(P, float), np.asarray(X, float)
    st = C.DfrCoherentUtdStates()
    st.count = len(P)
    st.edge_index = L.Int(edge_index)
    st.edge_pos, st.source_pos = v3(L, P), v3(L, X)
    d = P - X
    kd = unit_or(d, np.array([1.0, 0.0, 0.0]))
    bu = transverse(kd, np.array([0.0, 0.0, 1.0]))
    bv = unit_or(np.cross(kd, bu), transverse(kd, np.array([0.0, 1.0, 0.0])))
    st.incident_basis_u, st.incident_basis_v, st.incident_basis_k = v3(L, bu), v3(L, bv), v3(L, kd)
    return st, (P, X, bu, bv, kd)


def seg_seg_distance(p1, q1, p2, q2):
    """Closest distance between segments p1-q1 and p2-q2 (vectorised over the
    first pair's leading axis)."""
    d1, d2, r = q1 - p1, q2 - p2, p1 - p2
    a = np.sum(d1 * d1, -1)
    e = np.sum(d2 * d2, -1)
    f = np.sum(d2 * r, -1)
    c = np.sum(d1 * r, -1)
    b = np.sum(d1 * d2, -1)
    den = a * e - b * b
    s = np.clip(np.where(den > 1e-12, (b * f - c * e) / np.where(den > 1e-12, den, 1), 0), 0, 1)
    t = (b * s + f) / e
    t_c = np.clip(t, 0, 1)
    s = np.where(t != t_c, np.clip((b * t_c - c) / a, 0, 1), s)
    return np.linalg.norm(p1 + d1 * s[..., None] - (p2 + d2 * t_c[..., None]), axis=-1)


def brute_probe_edges(states, edges_start, edges_end, scale, lo, hi):
    """Distances of the 18 probe half-lines of each state to every edge."""
    P, X, u, v, k = states
    rows = []
    for s in range(len(P)):
        h = min(max(np.linalg.norm(P[s] - X[s]) * scale, lo), hi)
        for r in range(18):
            q = r % 9
            o = P[s] + h * (q // 3 - 1) * u[s] + h * (q % 3 - 1) * v[s]
            d = k[s] if r < 9 else -k[s]
            far = o + 1e4 * d
            rows.append(seg_seg_distance(np.broadcast_to(o, edges_start.shape), np.broadcast_to(far, edges_start.shape),
                                         edges_start, edges_end))
    return np.array(rows)


def test_candidates_match_brute_force_nearest_edges(C, dr_jit):
    L = dr_jit
    rng = np.random.default_rng(3)
    tris = [c + rng.uniform(-0.6, 0.6, (3, 3)) for c in [(0, 0, 0), (4, 1, 0), (-3, 4, 1), (1, -4, 3), (2, 2, 6)]]
    s = make_scene(C, L, tris, edges_enabled=True)
    info = s.edge_info()
    start, end = np3(info.start), np3(info.end)
    ids = np.asarray(info.global_edge_id.numpy())
    n_edges = len(ids)
    P = [(0.5, 0.2, 0.3), (2.0, 0.5, 0.1), (-1, 2, 2), (1, 1, 1)]
    X = [(-5, 0.2, 0.3), (2.0, 0.5, 0.1), (-40, -30, 20), (1, 1, 8)]     # L = 0 and a long segment included
    st, geo = utd_states(C, L, P, X, [-5] * len(P))
    edges = C.DfrCoherentEdge()
    edges.count = n_edges
    o = coherent_options(C, higher_probe_radius_scale=0.3, higher_probe_radius_min=0.25, higher_probe_radius_max=2.0)
    pairs = s.build_dfr_coherent_higher_candidates(st, edges, L.Int(np.arange(n_edges, dtype=np.int32)), o)
    assert pairs.count == 18 * len(P)
    assert pairs.prev_index.numpy().tolist() == [i // 18 for i in range(18 * len(P))]
    got = np.asarray(pairs.edge_index.numpy())
    dist = brute_probe_edges(geo, start, end, 0.3, 0.25, 2.0)
    order = np.argsort(ids)
    best = dist.min(axis=1)
    got_dist = dist[np.arange(len(got)), order[got]]
    assert np.all(got_dist <= best + 1e-4)
    second = np.sort(dist, axis=1)[:, 1]
    unique = second > best + 1e-3
    assert unique.sum() >= 8          # most probes pass nearest a vertex, shared by two edges
    assert (ids[np.argmin(dist, axis=1)] == got)[unique].all()
    # Only states whose mask is set give pairs; a map naming local lanes the
    # edge record does not have gives none (nor does a negative entry).
    act = L.Bool([True, False, False, True])
    part = s.build_dfr_coherent_higher_candidates(st, edges, L.Int(np.arange(n_edges, dtype=np.int32)), o, act)
    keep = np.isin(np.arange(len(got)) // 18, [0, 3])
    assert part.edge_index.numpy().tolist() == got[keep].tolist()
    cut = n_edges // 2
    edges.count = cut
    smaller = s.build_dfr_coherent_higher_candidates(st, edges, L.Int(np.arange(n_edges, dtype=np.int32)), o)
    assert smaller.edge_index.numpy().tolist() == got[got < cut].tolist()
    neg = np.where(np.arange(n_edges) % 2 == 0, np.arange(n_edges), -1).astype(np.int32)
    edges.count = n_edges
    odd = s.build_dfr_coherent_higher_candidates(st, edges, L.Int(neg), o)
    assert odd.edge_index.numpy().tolist() == got[got % 2 == 0].tolist()


def test_every_probe_gives_its_own_pair(C, dr_jit):
    L = dr_jit
    s = make_scene(C, L, [[(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(3, 0, 0), (4, 0, 0), (3, 1, 0)]],
                   edges_enabled=True)
    st, _ = utd_states(C, L, [(0.5, 0.0, 0.0)], [(0.5, -3.0, 0.0)], [0])
    edges = C.DfrCoherentEdge()
    edges.count = 2
    six = L.Int([1] * 6)
    pairs = s.build_dfr_coherent_higher_candidates(st, edges, six)
    assert (pairs.count, pairs.visibility_filtered) == (18, 0)
    assert pairs.prev_index.numpy().tolist() == [0] * 18 and pairs.edge_index.numpy().tolist() == [1] * 18
    own = s.build_dfr_coherent_higher_candidates(st, edges, L.Int([0] * 6))
    assert (own.count, own.prev_index.numpy().tolist(), own.edge_index.numpy().tolist()) == (0, [-1], [-1])
    beyond = s.build_dfr_coherent_higher_candidates(st, edges, L.Int([2] * 6))
    assert beyond.count == 0 and beyond.edge_index.numpy().tolist() == [-1]
    # A map narrower than the scene's edge ids: ids past its end give no pair.
    other, _ = utd_states(C, L, [(0.5, 0.0, 0.0)], [(0.5, -3.0, 0.0)], [-5])
    edges.count = 6
    ids = s.build_dfr_coherent_higher_candidates(other, edges, L.Int(list(range(6)))).edge_index.numpy().tolist()
    assert len(ids) == 18 and 0 in ids and set(ids) != {0}
    short = s.build_dfr_coherent_higher_candidates(other, edges, L.Int([3]))
    assert short.count == ids.count(0) and set(short.edge_index.numpy().tolist()) == {3}


def test_visibility_filter(C, dr_jit):
    L = dr_jit
    a = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    b = [(0, 0, 4), (1, 0, 4), (0, 1, 4)]
    wall = [(-5, -5, 2), (5, -5, 2), (0, 5, 2)]
    s = make_scene(C, L, [a, b, wall], edges_enabled=True)
    st, _ = utd_states(C, L, [(0.3, 0.3, 0.0)], [(0.3, 0.3, -3.0)], [0])
    st.adjacent_face0, st.adjacent_face1 = L.Int([0]), L.Int([-1])
    edges = C.DfrCoherentEdge()
    edges.count = 2
    edges.edge_pos = v3(L, [(0, 0, 0), (0.3, 0.3, 4.0)])
    edges.adjacent_face0, edges.adjacent_face1 = L.Int([0, 1]), L.Int([-1, -1])
    to_one = L.Int([1] * 16)
    filt = coherent_options(C, higher_filter_visibility=True)
    r = s.build_dfr_coherent_higher_candidates(st, edges, to_one, filt)
    assert (r.count, r.visibility_filtered, r.prev_index.numpy().tolist(), r.edge_index.numpy().tolist()) == \
        (0, 1, [-1], [-1])
    assert s.build_dfr_coherent_higher_candidates(st, edges, to_one).count == 18
    for place in ["prev0", "prev1", "edge0", "edge1"]:
        st.adjacent_face0, st.adjacent_face1 = L.Int([2 if place == "prev0" else 0]), L.Int([2 if place == "prev1" else -1])
        edges.adjacent_face0 = L.Int([0, 2 if place == "edge0" else 1])
        edges.adjacent_face1 = L.Int([-1, 2 if place == "edge1" else -1])
        r = s.build_dfr_coherent_higher_candidates(st, edges, to_one, filt)
        assert (r.count, r.visibility_filtered) == (18, 1), place
    cuda = make_scene(C, L, [a, b, wall], trace="cuda", edges_enabled=True)
    assert cuda.build_dfr_coherent_higher_candidates(st, edges, to_one).count == 18
    with pytest.raises(RuntimeError) as err:
        cuda.build_dfr_coherent_higher_candidates(st, edges, to_one, filt)
    assert str(err.value) == PAIR_OP + "OptiX scene is not ready."
    bare = C.DfrCoherentEdge()
    bare.count = 2
    with pytest.raises(RuntimeError) as err:
        s.build_dfr_coherent_higher_candidates(st, bare, to_one, filt)
    assert str(err.value) == PAIR_OP + "visibility filtering requires edge positions and adjacent faces."


def test_candidate_messages(C, dr_jit):
    L = dr_jit
    s = make_scene(C, L, [FAR])
    st, _ = utd_states(C, L, [(0, 0, 0), (1, 0, 0)], [(0, -1, 0), (1, -1, 0)], [0, 1])
    e = C.DfrCoherentEdge()
    e.count = 2
    none_st, none_e = C.DfrCoherentUtdStates(), C.DfrCoherentEdge()
    neg_e = C.DfrCoherentEdge()
    neg_e.count = -1
    short = C.DfrCoherentUtdStates()
    short.count = 2
    O = lambda **kw: coherent_options(C, **kw)  # noqa: E731
    cases = [
        (none_st, none_e, [0], O(higher_probe_radius_scale=0.0), True, "probe radius scale must be positive."),
        (none_st, none_e, [0], O(higher_probe_radius_scale=float("nan")), True,
         "probe radius scale must be positive."),
        (none_st, none_e, [0], O(higher_probe_radius_min=-0.1), True, "probe radius bounds must be ordered."),
        (none_st, none_e, [0], O(higher_probe_radius_min=5.0), True, "probe radius bounds must be ordered."),
        (st, neg_e, [0], O(), True, "invalid state or edge count. edges.count is -1; it must not be negative."),
        (short, e, [0], O(), True,
         "previous state fields must cover state count. edge_index has 1 lane for 2 states."),
        (st, e, L.Int(), O(), True, "global-to-local edge index map must not be empty."),
        (st, e, [0], O(), L.Bool([True] * 3), "active width must be 1 or match previous state count."),
    ]
    for prev, edges, gmap, o, act, msg in cases:
        with pytest.raises(RuntimeError) as err:
            s.build_dfr_coherent_higher_candidates(prev, edges, gmap, o, act)
        assert str(err.value) == PAIR_OP + msg
    # With no states or no edges: the default result, map and mask unchecked.
    for prev, edges in [(none_st, e), (st, none_e)]:
        r = s.build_dfr_coherent_higher_candidates(prev, edges, L.Int(), O(higher_filter_visibility=True),
                                                   L.Bool([True] * 5))
        assert (r.count, r.visibility_filtered, r.prev_index.numpy().tolist(), r.edge_index.numpy().tolist()) == \
            (0, 0, [-1], [-1])
    unbuilt = C.Scene("drjit", "optix")
    with pytest.raises(RuntimeError) as err:
        unbuilt.build_dfr_coherent_higher_candidates(st, e, [0])
    assert str(err.value) == PAIR_OP + "scene is not built."


def test_each_builder_owns_its_default_options(C, dr_jit):
    L = dr_jit
    tx_default = C.Scene.build_dfr_coherent_tx_states.__nb_signature__[0][2][0]
    pair_default = C.Scene.build_dfr_coherent_higher_candidates.__nb_signature__[0][2][0]
    assert type(tx_default) is C.DfrCoherentOptions and type(pair_default) is C.DfrCoherentOptions
    assert tx_default is not pair_default
    assert (pair_default.higher_probe_radius_scale, pair_default.higher_probe_radius_min,
            pair_default.higher_probe_radius_max) == pytest.approx((0.6, 0.5, 4.0))
    s = make_scene(C, L, [FAR])
    e = edge_record(C, L, [dict(pos=(0, 0, 0), dir=(0, 0, 1), n0=(1, 0, 0), nn=(0, 1, 0))])
    m = material(C, L, [1], [0], [1], [1], [False])
    # Calls without options read the shared object in place.
    tx_default.k = 2.0
    try:
        assert s.build_dfr_coherent_tx_states(e, [1, 1, 0], m).count == 1
    finally:
        tx_default.k = 0.0
    with pytest.raises(RuntimeError, match=r"k must be positive\.$"):
        s.build_dfr_coherent_tx_states(e, [1, 1, 0], m)
