"""Diffraction records and their Python classes, and the layout of the
diffraction AD launch records.

The default table below is written from the member tables of the records;
every class is read-write, so each member is also assigned once.
"""

import gc

import drjit as dr
import pytest

from helpers import props, read, values

Z3 = [[0], [0], [0]]
C0 = [[0], [0]]


# kinds: n int, x float, t bool (scalars); f Float, i Int, b Bool, v3 Array3f, c Complex2f (arrays)
GRID = {"axis": ("n", 2), "position": ("x", 0.0), "coord0_min": ("x", 0.0), "coord0_max": ("x", 0.0),
        "coord1_min": ("x", 0.0), "coord1_max": ("x", 0.0), "resolution0": ("n", 0), "resolution1": ("n", 0),
        "cell_area": ("x", 1.0)}
OPTIONS = {"wavelength": ("x", 1.0), "k": ("x", 0.0), "seed": ("n", 0), "samples": ("n", 0), "max_order": ("n", 1),
           "direct_samples": ("n", 0), "keller_samples": ("n", 0), "suffix_samples": ("n", 0),
           "strategy_mask": ("n", 3), "sample_sequence": ("n", 0), "receiver_model": ("n", 0),
           "collect_edge_use": ("t", False), "collect_debug_counts": ("t", False)}
COHERENT_OPTIONS = {
    "wavelength": ("x", 1.0), "k": ("x", 0.0), "max_order": ("n", 1), "receiver_model": ("n", 0),
    "select_diffraction_point": ("t", True), "prefilter_visibility": ("t", True), "collect_debug_counts": ("t", False),
    "omega": ("x", 0.0), "tx_pol_x": ("x", 1.0), "tx_pol_y": ("x", 0.0), "tx_pol_z": ("x", 0.0),
    "higher_probe_radius_scale": ("x", 0.6000000238418579), "higher_probe_radius_min": ("x", 0.5),
    "higher_probe_radius_max": ("x", 4.0), "higher_filter_visibility": ("t", False)}
PATH_OPTIONS = {"wavelength": ("x", 1.0), "k": ("x", 0.0), "seed": ("n", 0), "max_order": ("n", 1),
                "max_paths": ("n", 0), "max_rx": ("n", 0), "strategy_mask": ("n", 1), "sample_count": ("n", 0),
                "return_geom": ("n", 0), "receiver_model": ("n", 0)}
MATERIAL = {"eta_r": ("f", [1]), "sigma": ("f", [0]), "mu_r": ("f", [1]), "gain": ("f", [1]),
            "valid": ("b", [False])}
EDGE_FRAME = {"edge_index": ("i", [-1]), "edge_pos": ("v3", Z3), "edge_dir": ("v3", Z3), "n0": ("v3", Z3),
              "n_face_n": ("v3", Z3), "wedge_n": ("f", [0]), "edge_line_min": ("f", [0]),
              "edge_line_max": ("f", [0])}
UTD_STATES = {
    "count": ("n", 0), **EDGE_FRAME, "source_pos": ("v3", Z3),
    **{n: ("c", C0) for n in ["incident_field", "incident_normal_derivative", "r_face0", "r_face_n",
                              "incident_vector_x", "incident_vector_y", "incident_vector_z",
                              "incident_normal_derivative_vector_x", "incident_normal_derivative_vector_y",
                              "incident_normal_derivative_vector_z", "incident_jones_u", "incident_jones_v",
                              "incident_derivative_jones_u", "incident_derivative_jones_v"]},
    "incident_basis_u": ("v3", Z3), "incident_basis_v": ("v3", Z3), "incident_basis_k": ("v3", Z3),
    **{f"face{f}_operator_m{r}{c}": ("c", C0) for f in (0, 1) for r in (0, 1) for c in (0, 1)},
    **{f"face{f}_{m}": ("f", [v]) for f in (0, 1)
       for m, v in [("eta_r", 0), ("mu_r", 1), ("sigma", 0), ("gain", 1), ("use_fresnel", 0)]},
    "select_stationary_point": ("f", [0]), "owner_code": ("i", [0]), "adjacent_face0": ("i", [-1]),
    "adjacent_face1": ("i", [-1]), "path_length_prefix": ("f", [0]), "first_interaction_pos": ("v3", Z3),
    "source_type_code": ("i", [0]), "prefix_reflection_depth": ("i", [0]),
    "intermediate_reflection_depth": ("i", [0]), "suffix_reflection_depth": ("i", [0]),
    "approximation_mode_code": ("i", [0]), "order": ("i", [1]), "ignore_prim_ids": ("i", []), "ignore_k": ("n", 0),
}
EDGE = {"count": ("n", 0), **EDGE_FRAME, "adjacent_face0": ("i", [-1]), "adjacent_face1": ("i", [-1]),
        "ignore_prim_ids": ("i", []), "ignore_k": ("n", 0)}
PAIRS = {"count": ("n", 0), "visibility_filtered": ("n", 0), "prev_index": ("i", [-1]), "edge_index": ("i", [-1])}
STATES = {"count": ("n", 0), "edge_index": ("i", [-1]), "edge_pos": ("v3", Z3), "edge_dir": ("v3", Z3),
          "edge_t_min": ("f", [0]), "edge_t_max": ("f", [0]), "n0": ("v3", Z3), "n1": ("v3", Z3),
          "prim0": ("i", [-1]), "prim1": ("i", [-1]), "exterior_angle": ("f", [0]), "src": ("v3", Z3),
          "src_power": ("f", [0]), "wi": ("v3", Z3), "d0": ("v3", Z3), "prefix_depth": ("i", [0])}
ACCUM = {"grid_cell_count": ("n", 0), "power": ("f", [0]), "field_x": ("c", C0), "field_y": ("c", C0),
         "field_z": ("c", C0), **{n: ("i", [0]) for n in ["direct_count", "keller_count", "suffix_count",
                                                         "vis_rejects", "edge_vis_rejects", "utd_rejects",
                                                         "edge_uses"]}}
COHERENT_ACCUM = {"grid_cell_count": ("n", 0),
                  **{f"{w}_field_{a}": ("c", C0) for w in ("direct", "multi") for a in "xyz"},
                  **{n: ("i", [0]) for n in ["direct_count", "multi_count", "visibility_reject_count",
                                            "utd_reject_count"]}}
PATHS = {"capacity": ("n", 0), "count": ("i", [0]), "valid": ("b", [False]), "tx_id": ("i", [-1]),
         "rx_id": ("i", [-1]), "order": ("i", [0]), "edge0": ("i", [-1]), "edge1": ("i", [-1]),
         "edge2": ("i", [-1]), "delay": ("f", [0]), "field_x": ("c", C0), "field_y": ("c", C0),
         "field_z": ("c", C0), "p0": ("v3", Z3), "p1": ("v3", Z3), "p2": ("v3", Z3)}

# (class, members, has an AD twin), in registration order
CLASSES = [
    ("DfrGrid", GRID, False), ("DfrOptions", OPTIONS, False), ("DfrCoherentOptions", COHERENT_OPTIONS, False),
    ("DfrMaterial", MATERIAL, True), ("DfrCoherentUtdStates", UTD_STATES, True), ("DfrCoherentEdge", EDGE, True),
    ("DfrCoherentCandidatePairs", PAIRS, True), ("DfrStates", STATES, True), ("DfrAccum", ACCUM, True),
    ("DfrCoherentAccum", COHERENT_ACCUM, True), ("DfrPathOptions", PATH_OPTIONS, False), ("DfrPaths", PATHS, True),
]
INSTANCES = [(n + s, m, s == "AD") for n, m, twin in CLASSES for s in (("", "AD") if twin else ("",))]


def test_class_table_counts():
    assert len(INSTANCES) == 20 and len(UTD_STATES) == 59


@pytest.mark.parametrize("name, members, ad", INSTANCES, ids=[i[0] for i in INSTANCES])
def test_defaults_order_and_read_write(C, dr_jit, dr_ad, name, members, ad):
    mod = dr_ad if ad else dr_jit
    cls = getattr(C, name)
    r = cls()
    assert props(cls) == list(members)
    array_cls = {"f": mod.Float, "i": mod.Int, "b": mod.Bool, "v3": mod.Array3f, "c": mod.Complex2f}
    for member, (kind, expected) in members.items():
        got = getattr(r, member)
        if kind in ("n", "x", "t"):
            assert type(got) is {"n": int, "x": float, "t": bool}[kind] and got == expected, member
            continue
        assert type(got) is array_cls[kind], member
        assert read(got) == expected, member
        if ad and kind in ("f", "v3", "c"):
            comps = [got[i] for i in range(dr.size_v(got))] if dr.size_v(got) > 0 else [got]
            assert all(c.index_ad == 0 for c in comps), member  # defaults carry no derivative
    # Every member is writable; an array member then refers to the assigned variables.
    for member, (kind, _) in members.items():
        if kind == "n":
            setattr(r, member, -7)
            assert getattr(r, member) == -7
        elif kind == "x":
            setattr(r, member, 0.1)
            assert getattr(r, member) == 0.10000000149011612
        elif kind == "t":
            setattr(r, member, True)
            assert getattr(r, member) is True
        else:
            new = array_cls[kind](*{"f": ([2.5, 3.5],), "i": ([4, 5],), "b": ([True, False],),
                                   "v3": ([1, 2], 3, 4), "c": ([1, 2], [3, 4])}[kind])
            setattr(r, member, new)
            got = getattr(r, member)
            first = (lambda v: v[0] if dr.size_v(v) > 0 else v)
            assert first(got).index == first(new).index, member
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(count=1)
    assert cls.__doc__ is None and "__repr__" not in vars(cls)


def test_examples_of_the_defaults(C, dr_jit, dr_ad):
    assert C.DfrOptions().strategy_mask == C.ZARN_DFR_DIRECT | C.ZARN_DFR_KELLER == 3
    assert C.DfrPathOptions().strategy_mask == C.ZARN_DFR_DIRECT == 1
    pairs = C.DfrCoherentCandidatePairsAD()
    assert type(pairs.prev_index) is dr_ad.Int and values(pairs.prev_index) == [-1]
    edge = C.DfrCoherentEdge()
    assert type(edge.ignore_prim_ids) is dr_jit.Int and dr.width(edge.ignore_prim_ids) == 0
    assert dr.width(C.DfrCoherentEdgeAD().ignore_prim_ids) == 0


def test_material_orders_mu_r_before_gain_and_keeps_them_apart(C):
    assert props(C.DfrMaterial) == props(C.DfrMaterialAD) == ["eta_r", "sigma", "mu_r", "gain", "valid"]
    assert props(C.Material) == ["eta_r", "sigma", "gain", "mu_r", "valid"]
    for cls in (C.DfrMaterial, C.DfrMaterialAD):
        m = cls()
        m.gain = [0.5, 0.25]
        assert values(m.mu_r) == [1] and values(m.gain) == [0.5, 0.25]
        m.mu_r = 3
        assert values(m.gain) == [0.5, 0.25] and values(m.mu_r) == [3]
    # Same default values although the last two floats are declared in opposite order.
    d, r = C.DfrMaterial(), C.Material()
    assert {n: values(getattr(d, n)) for n in props(C.DfrMaterial)} == {n: values(getattr(r, n)) for n in
                                                                          props(C.Material)}


@pytest.mark.parametrize("name, member, value", [
    ("DfrStates", "count", 2.0), ("DfrGrid", "resolution0", 1.5), ("DfrOptions", "collect_edge_use", 1),
    ("DfrPathOptions", "max_paths", "3"), ("DfrCoherentEdge", "ignore_k", 2**31), ("DfrCoherentOptions", "omega", "x"),
    ("DfrStates", "edge_pos", "far"), ("DfrPaths", "valid", "x"),
])
def test_refused_values_leave_the_member(C, name, member, value):
    r = getattr(C, name)()
    before = repr(getattr(r, member))
    # An integer beyond 32 bits is refused by name and range, anything else
    # as matching no setter.
    wide = type(value) is int and abs(value) >= 2 ** 31
    with pytest.raises(ValueError if wide else TypeError) as e:
        setattr(r, member, value)
    if wide:
        assert str(e.value) == f"{name}.{member} must be in [-2147483648, 2147483647]; got {value}."
    assert repr(getattr(r, member)) == before


def test_scalar_conversions(C):
    g = C.DfrGrid()
    g.cell_area = 2
    assert g.cell_area == 2.0 and type(g.cell_area) is float
    p = C.DfrPathOptions()
    p.return_geom = True
    assert p.return_geom == 1 and type(p.return_geom) is int
    g.axis = 7  # stored unchecked; the queries refuse it
    o = C.DfrOptions()
    o.max_order = -1
    assert g.axis == 7 and o.max_order == -1


def test_other_flavour_converts_implicitly(C, dr_jit, dr_ad):
    s = C.DfrStatesAD()
    s.src_power = dr_jit.Float(1, 2)
    assert type(s.src_power) is dr_ad.Float and values(s.src_power) == [1, 2]
    j = C.DfrStates()
    j.prim0 = dr_ad.Int([3])
    assert type(j.prim0) is dr_jit.Int and values(j.prim0) == [3]


def test_reading_twice_shares_variables_and_component_writes_stay_local(C, dr_jit):
    p = C.DfrPaths()
    a, b = p.field_x, p.field_x
    assert a is not b and a.real.index == b.real.index
    a.real = dr_jit.Float(9)
    assert values(p.field_x.real) == [0]
    c = p.p0
    c.x = dr_jit.Float(5)
    assert read(p.p0) == Z3
    p.capacity = -3  # ties to no array
    assert p.capacity == -3 and values(p.count) == [0]


def test_copy_of_ad_states_shares_every_variable_and_outlives_the_source(C, hooks, dr_ad):
    src = C.DfrStatesAD()
    edge_pos = dr_ad.Array3f([1, 2], [3, 4], [5, 6])
    dr.enable_grad(edge_pos)
    src.edge_pos = edge_pos
    src.count = 2
    src.prim1 = dr_ad.Int([8, 9])
    cp = hooks.record_copy(src)
    assert type(cp) is C.DfrStatesAD and cp.count == 2
    for member, (kind, _) in STATES.items():
        if kind == "n":
            continue
        a, b = getattr(src, member), getattr(cp, member)
        comps = (lambda v: [v[i] for i in range(3)] if dr.size_v(v) == 3 else [v])
        assert [x.index for x in comps(a)] == [x.index for x in comps(b)], member
    assert cp.edge_pos.x.index_ad == edge_pos.x.index_ad != 0
    del src
    gc.collect()
    assert read(cp.edge_pos) == [[1, 2], [3, 4], [5, 6]] and values(cp.prim1) == [8, 9]
    dr.backward(dr.sum(cp.edge_pos.y * 2))
    assert values(dr.grad(edge_pos.y)) == [2, 2]


@pytest.mark.parametrize("name", ["DfrCoherentUtdStates", "DfrCoherentEdgeAD", "DfrPaths", "DfrAccumAD",
                                  "DfrCoherentCandidatePairs", "DfrCoherentAccum", "DfrMaterialAD"])
def test_copy_and_move_of_array_records(C, hooks, name):
    src = getattr(C, name)()
    names = props(type(src))
    before = {n: repr(getattr(src, n)) for n in names}
    cp = hooks.record_copy(src)
    assert type(cp) is type(src) and {n: repr(getattr(cp, n)) for n in names} == before
    moved = hooks.record_move(src)
    del src
    gc.collect()
    assert {n: repr(getattr(moved, n)) for n in names} == before


def test_ad_launch_record_layout(hooks):
    layout = dict(hooks.dfr_ad_params_layout())
    assert layout == {
        "direct.size": 768, "direct.align": 8, "direct.zeroed": 1, "direct.capture_valid": 72,
        "direct.mat_valid": 360, "direct.out_d_power": 552, "direct.g_tri_normal_z": 760,
        "chain.size": 928, "chain.align": 8, "chain.zeroed": 1, "chain.grid_cell_area": 48,
        "chain.tri_normal_z": 408, "chain.d_rec_exterior_angle": 600, "chain.g_tri_normal_z": 920,
    }
