"""Reflection, EPC and accumulation records and their Python classes.

Defaults, member order and kinds are checked against the values the records
are specified with; the sized constructions (how the queries build their
results) are reached through zarn._testing until the queries exist.
"""

import gc
import math

import drjit as dr
import pytest

from helpers import props, read, values

INF = math.inf
Z3 = [[0], [0], [0]]


@pytest.fixture(params=["jit", "ad"])
def fl(request, dr_jit, dr_ad):
    """(array module, class suffix, hook suffix) of one record flavour."""
    return (dr_jit, "", "") if request.param == "jit" else (dr_ad, "AD", "_ad")


def kind_class(kind, mod, dr_jit):
    return {"f": mod.Float, "i": mod.Int, "b": mod.Bool, "v3": mod.Array3f, "c": mod.Complex2f,
            "ji": dr_jit.Int}[kind]


def check_members(obj, members, mod, dr_jit):
    """members: {name: (kind, expected)}, in property order; kinds n/x/t are
    int/float/bool scalars, s a str, None a member checked elsewhere."""
    assert props(type(obj)) == list(members)
    for name, member in members.items():
        if member is None:
            continue
        kind, expected = member
        got = getattr(obj, name)
        if kind in ("n", "x", "t", "s"):
            assert type(got) is {"n": int, "x": float, "t": bool, "s": str}[kind], name
            assert got == expected, name
        else:
            assert type(got) is kind_class(kind, mod, dr_jit), name
            assert read(got) == expected, name


# --------------------------------------------------------------------------
# Option and material classes

TRACE_OPTIONS = {
    "deduplicate": ("t", False), "canonical_prim_table": ("ji", []),
    "image_source_tolerance": ("x", 9.999999747378752e-06), "export_mode": ("n", 0), "return_trailing": ("t", True),
}
EPC_OPTIONS = {
    "expected_prim_ids": ("ji", []), "surface_group_id": ("ji", []), "surface_group_size": ("ji", []),
    "surface_group_members": ("ji", []), "surface_max_group_size": ("n", 0),
    "visibility_ignore_mode": ("s", "primitive"), "plane_tolerance": ("x", 9.999999747378752e-06),
    "final_ignore_group_ids": ("ji", []),
}
EPC_FIELD_OPTIONS = {
    "slot_plane_point": ("v3", Z3), "slot_plane_normal": ("v3", Z3), "slot_eta_r": ("f", [1]),
    "slot_mu_r": ("f", [1]), "slot_sigma": ("f", [0]), "slot_gain": ("f", [1]),
    "tx_polarization": ("v3", [[1], [0], [0]]), "omega": ("x", 1883651584.0), "wavelength": ("x", 1.0),
    "return_geom": ("t", False), "return_endpoints": ("t", False), "return_hit_points": ("t", True),
    "return_normals": ("t", True), "return_resolved_prim_ids": ("t", True), "return_surface_group_ids": ("t", True),
}
ACCUM_GRID = {"axis": ("n", 2), "position": ("x", 0.0), "coord0_min": ("x", 0.0), "coord0_max": ("x", 0.0),
              "coord1_min": ("x", 0.0), "coord1_max": ("x", 0.0), "resolution0": ("n", 0), "resolution1": ("n", 0)}
ACCUM_OPTIONS = {
    "wavelength": ("x", 1.0), "k": ("x", 0.0), "solid_angle_per_ray": ("x", 1.0), "cell_area": ("x", 1.0),
    "seed": ("n", 0), "rr_depth": ("n", 0), "rr_prob": ("x", 1.0), "stop_threshold": ("x", 0.0),
    "collect_wedges": ("t", False), "collect_wedge_prefixes": ("t", False), "wedge_capacity": ("n", 0),
    "wedge_sample_stride": ("n", 1),
}
MATERIAL = {"eta_r": ("f", [1]), "sigma": ("f", [0]), "gain": ("f", [1]), "mu_r": ("f", [1]),
            "valid": ("b", [False])}


@pytest.mark.parametrize("name, members", [
    ("ReflectionTraceOptions", TRACE_OPTIONS), ("ReflEpcOptions", EPC_OPTIONS),
    ("AccumGrid", ACCUM_GRID), ("AccumOptions", ACCUM_OPTIONS),
], ids=lambda x: x if isinstance(x, str) else "")
def test_option_defaults(C, dr_jit, name, members):
    check_members(getattr(C, name)(), members, dr_jit, dr_jit)


def test_material_defaults(C, fl, dr_jit):
    mod, suffix, _ = fl
    check_members(getattr(C, "Material" + suffix)(), MATERIAL, mod, dr_jit)


def test_field_options_extend_epc_options(C, fl, dr_jit):
    mod, suffix, _ = fl
    o = getattr(C, "ReflEpcFieldOptions" + suffix)()
    assert isinstance(o, C.ReflEpcOptions)
    check_members(o, EPC_FIELD_OPTIONS, mod, dr_jit)  # own properties, in order
    for name, (kind, expected) in EPC_OPTIONS.items():  # inherited ones, id tables JIT in both
        got = getattr(o, name)
        assert (got == expected) if kind in ("n", "x", "s") else (type(got) is dr_jit.Int and values(got) == []), name
    o.plane_tolerance = 0.25
    assert o.plane_tolerance == 0.25 and C.ReflEpcOptions.plane_tolerance.__get__(o) == 0.25


def test_field_options_ad_slot_arrays_keep_their_gradients(C, dr_ad):
    o = C.ReflEpcFieldOptionsAD()
    assert o.slot_eta_r.index_ad == 0  # defaults carry no derivative
    eta = dr_ad.Float([2, 3])
    dr.enable_grad(eta)
    o.slot_eta_r = eta
    assert o.slot_eta_r.index_ad == eta.index_ad != 0


def test_option_setters(C, dr_jit):
    o = C.ReflEpcFieldOptions()
    o.omega = 0.1
    assert o.omega == 0.10000000149011612
    o.visibility_ignore_mode = "SURFACE_GROUP"
    assert o.visibility_ignore_mode == "SURFACE_GROUP"  # stored unchecked
    o.visibility_ignore_mode = "no such mode"
    assert o.visibility_ignore_mode == "no such mode"
    for bad in (1, None, b"primitive"):
        with pytest.raises(TypeError):
            o.visibility_ignore_mode = bad
    assert o.visibility_ignore_mode == "no such mode"
    t = C.ReflectionTraceOptions()
    t.export_mode = 7  # validated by the query, not here
    t.canonical_prim_table = [3, 1, 2]
    assert t.export_mode == 7 and type(t.canonical_prim_table) is dr_jit.Int
    assert values(t.canonical_prim_table) == [3, 1, 2]
    with pytest.raises(TypeError):
        t.deduplicate = 1
    g = C.AccumGrid()
    g.axis = 7
    assert g.axis == 7
    with pytest.raises(TypeError):
        g.resolution0 = 2.0


@pytest.mark.parametrize("name", ["ReflectionTraceOptions", "ReflEpcOptions", "ReflEpcFieldOptions",
                                  "ReflEpcFieldOptionsAD", "AccumGrid", "AccumOptions", "Material", "MaterialAD"])
def test_option_constructors_take_no_arguments(C, name):
    cls = getattr(C, name)
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(axis=1)


# --------------------------------------------------------------------------
# Result classes

BOUNCE = {
    "t": ("f", [INF]), "hit_points": ("v3", Z3), "geo_normals": ("v3", Z3), "image_sources": ("v3", Z3),
    "plane_points": ("v3", Z3), "plane_normals": ("v3", Z3), "shape_ids": ("i", [-1]), "prim_ids": ("i", [-1]),
    "local_prim_ids": ("i", [-1]), "global_prim_ids": ("i", [-1]),
}
CHAIN = {
    "max_bounces": ("n", 0), "ray_count": ("n", 0), "bounce_count": ("i", [0]), "discovery_count": ("i", [0]),
    "representative_ray_index": ("i", [-1]), **BOUNCE,
    "trailing_t": ("f", [INF]), "trailing_prim": ("i", [-1]), "trailing_dir": ("v3", Z3),
    "trailing_origin": ("v3", Z3),
}
TRACE = {
    "max_bounces": ("n", 0), "ray_count": ("n", 0), "deduplicate_requested": ("t", False),
    "deduplicate_applied": ("t", False), "bounce_count": ("i", [0]), "discovery_count": ("i", [0]),
    "representative_ray_index": ("i", [-1]), "dedup_keep_mask": ("b", [False]),
}
WEDGE = {
    "capacity": ("n", 0), "count": ("i", [0]), "ray_index": ("i", [-1]), "hit_points": ("v3", Z3),
    "normals": ("v3", Z3), "prim_id": ("i", [-1]), "directions": ("v3", Z3), "source_points": ("v3", Z3),
    "src_power": ("f", [0]), "initial_directions": ("v3", Z3), "bounce_depth": ("i", [-1]),
}
ACCUM_RESULT = {
    "ray_count": ("n", 0), "max_bounces": ("n", 0), "grid_cell_count": ("n", 0), "reflection_power": ("f", [0]),
    "reflection_field_x": ("c", [[0], [0]]), "reflection_field_y": ("c", [[0], [0]]),
    "reflection_field_z": ("c", [[0], [0]]), "reflection_count": ("i", [0]),
}
EPC = {
    "ray_count": ("n", 0), "max_bounces": ("n", 0), "valid": ("b", [False]), "bounce_count": ("i", [0]),
    "path_length": ("f", [INF]), "reflection_points": ("v3", Z3), "prim_ids": ("i", [-1]),
    "trace_prim_ids": ("i", [-1]), "resolved_prim_ids": ("i", [-1]), "surface_group_ids": ("i", [-1]),
    "plane_normals": ("v3", Z3), "first_blocked_segment": ("i", [-1]), "first_blocked_prim": ("i", [-1]),
    "first_blocked_group": ("i", [-1]),
}
EPC_FIELD = {
    "ray_count": ("n", 0), "max_bounces": ("n", 0), "valid": ("b", [False]), "bounce_count": ("i", [0]),
    "path_length": ("f", [INF]),
    **{f"field_{c}_{p}": ("f", [0]) for c in "xyz" for p in ("re", "im")},
    "tx_pos": ("v3", Z3), "first_hit": ("v3", Z3), "last_hit": ("v3", Z3), "hit_points": ("v3", Z3),
    "normals": ("v3", Z3), "resolved_prim_ids": ("i", [-1]), "surface_group_ids": ("i", [-1]),
}
RESULTS = [
    ("reflection_bounce", "ReflectionBounce", BOUNCE), ("reflection_chain", "ReflectionChain", CHAIN),
    ("reflection_trace", "ReflectionTrace", {**TRACE, "bounces": None}),
    ("wedge_events", "WedgeEvents", WEDGE), ("accum_result", "AccumResult", {**ACCUM_RESULT, "wedge_events": None}),
    ("refl_epc", "ReflEpc", EPC), ("refl_epc_field", "ReflEpcField", EPC_FIELD),
]


@pytest.mark.parametrize("factory, cls_name, members", RESULTS, ids=[r[1] for r in RESULTS])
def test_result_defaults(C, hooks, fl, dr_jit, factory, cls_name, members):
    mod, suffix, hsuffix = fl
    r = getattr(hooks, "default_" + factory + hsuffix)()
    assert type(r) is getattr(C, cls_name + suffix)
    check_members(r, members, mod, dr_jit)
    if cls_name == "ReflectionTrace":
        assert r.bounces == []
    if cls_name == "AccumResult":
        assert type(r.wedge_events) is getattr(C, "WedgeEvents" + suffix) and r.wedge_events.capacity == 0
    with pytest.raises(TypeError, match="no constructor defined!"):
        type(r)()
    for name in members:
        with pytest.raises(AttributeError):
            setattr(r, name, getattr(r, name))


def test_default_ad_results_are_not_attached(hooks):
    r = hooks.default_reflection_chain_ad()
    assert r.t.index_ad == 0 and r.hit_points.x.index_ad == 0
    assert hooks.default_accum_result_ad().reflection_field_x.real.index_ad == 0


@pytest.mark.parametrize("hsuffix", ["", "_ad"])
def test_is_valid_methods(hooks, dr_jit, dr_ad, hsuffix):
    mod = dr_ad if hsuffix else dr_jit
    ids = mod.Int([2, -1, 0, -5])
    for maker in ("make_reflection_chain", "make_reflection_bounce"):
        m = getattr(hooks, maker + hsuffix)(ids).is_valid()
        assert type(m) is mod.Bool and values(m) == [True, False, True, False]
    t = getattr(hooks, "make_reflection_trace" + hsuffix)(3, 2, mod.Int([0, 2, 1]))
    assert values(t.is_valid()) == [False, True, True]


# --------------------------------------------------------------------------
# The symbolic trace's bounce list


@pytest.fixture(params=["", "_ad"])
def trace3(request, hooks, dr_jit, dr_ad):
    """A trace of 2 rays and 3 bounces, bounce k holding t = k + 1."""
    mod = dr_ad if request.param else dr_jit
    return getattr(hooks, "make_reflection_trace" + request.param)(2, 3, mod.Int()), request.param


def test_bounces_are_views_and_bounce_is_an_owned_copy(C, hooks, trace3):
    trace, hsuffix = trace3
    suffix = "AD" if hsuffix else ""
    items = trace.bounces
    assert len(items) == 3 and items is not trace.bounces
    assert all(type(b) is getattr(C, "ReflectionBounce" + suffix) for b in items)
    assert [values(b.t) for b in items] == [[1, 1], [2, 2], [3, 3]]
    # Two reads view the same element: the same variables, not copies.
    assert items[1].t.index == trace.bounces[1].t.index
    copy = trace.bounce(2)
    assert copy.t.index == items[2].t.index and values(copy.prim_ids) == [2, 2]
    view = items[0]
    del trace, items
    gc.collect()
    assert values(view.t) == [1, 1]  # the view kept the trace alive
    assert values(copy.t) == [3, 3]


def test_bounce_copy_outlives_its_trace(hooks, dr_jit):
    trace = hooks.make_reflection_trace(2, 2, dr_jit.Int())
    b = trace.bounce(1)
    refs = hooks.jit_ref_count(b.t.index)
    del trace
    gc.collect()
    after = hooks.jit_ref_count(b.t.index)  # (outside the assert, which would keep b.t alive)
    assert after == refs - 1  # the trace's reference went, the copy's stayed
    assert values(b.t) == [2, 2]


def test_ad_bounce_shares_the_ad_variable(hooks, dr_ad):
    trace = hooks.make_reflection_trace_ad(2, 1, dr_ad.Int())
    assert trace.bounce(0).t.index == trace.bounces[0].t.index


@pytest.mark.parametrize("index", [3, -1, 2**31 - 1])
def test_bounce_index_out_of_range(trace3, index):
    trace, hsuffix = trace3
    name = "ReflectionTraceAD" if hsuffix else "ReflectionTrace"
    with pytest.raises(IndexError) as e:
        trace.bounce(index)
    assert str(e.value) == name + ".bounce(): index out of range."


@pytest.mark.parametrize("index", [1.0, "0", 2**31, None])
def test_bounce_index_of_wrong_type(trace3, index):
    with pytest.raises(TypeError):
        trace3[0].bounce(index)


@pytest.mark.parametrize("hsuffix", ["", "_ad"])
def test_zero_ray_trace_has_no_bounces(hooks, dr_jit, dr_ad, hsuffix):
    mod = dr_ad if hsuffix else dr_jit
    trace = getattr(hooks, "make_reflection_trace" + hsuffix)(0, 3, mod.Int())
    assert trace.max_bounces == 3 and trace.ray_count == 0 and trace.bounces == []
    for index in (0, 2):
        with pytest.raises(IndexError, match=r"bounce\(\): index out of range\."):
            trace.bounce(index)


def test_copied_trace_holds_the_same_bounce_variables(hooks, trace3):
    trace, _ = trace3
    cp = hooks.record_copy(trace)
    assert type(cp) is type(trace)
    assert [b.t.index for b in cp.bounces] == [b.t.index for b in trace.bounces]
    moved = hooks.record_move(trace)
    assert trace.bounces == [] and len(moved.bounces) == 3
    empty = hooks.record_copy(hooks.default_reflection_trace())
    assert empty.bounces == []


# --------------------------------------------------------------------------
# Nested wedge events


def test_wedge_events_view_keeps_result_alive_and_is_reused(hooks):
    result = hooks.sized_accum_result(5, 2, 6, 3)
    w = result.wedge_events
    assert result.wedge_events is w  # the same object while the view lives
    index = w.ray_index.index
    del result
    gc.collect()
    assert w.capacity == 3 and values(w.count) == [0] and values(w.ray_index) == [-1, -1, -1]
    assert w.ray_index.index == index


def test_copied_accum_result_shares_its_wedge_variables(hooks):
    result = hooks.sized_accum_result_ad(4, 1, 2, 2)
    cp = hooks.record_copy(result)
    assert cp.wedge_events.prim_id.index == result.wedge_events.prim_id.index
    assert cp.reflection_field_y.imag.index == result.reflection_field_y.imag.index
    assert cp.wedge_events.capacity == 2


# --------------------------------------------------------------------------
# Sized constructions


def lanes_of(r, names):
    return {n: dr.width(getattr(r, n)) for n in names}


CHAIN_FLAT = ["t", "prim_ids", "local_prim_ids", "global_prim_ids"]
CHAIN_GEOM = ["hit_points", "geo_normals", "image_sources", "plane_points", "plane_normals"]
CHAIN_TRAIL = ["trailing_t", "trailing_prim", "trailing_dir", "trailing_origin"]


@pytest.mark.parametrize("mode, trailing, shape", [
    (0, True, True), (0, False, False), (1, True, False), (1, False, True), (2, True, True),
])
def test_sized_chain_fills_what_the_export_mode_asks(hooks, fl, mode, trailing, shape):
    _, _, hsuffix = fl
    R, B = 3, 2
    c = getattr(hooks, "sized_reflection_chain" + hsuffix)(R, B, mode, trailing, shape)
    assert (c.ray_count, c.max_bounces) == (R, B)
    assert dr.width(c.bounce_count) == R and values(c.bounce_count) == [0] * R
    full, flat = mode == 0, mode in (0, 1)
    assert lanes_of(c, ["discovery_count", "representative_ray_index"]) == dict.fromkeys(
        ["discovery_count", "representative_ray_index"], R if full else 1)
    assert lanes_of(c, CHAIN_FLAT) == dict.fromkeys(CHAIN_FLAT, R * B if flat else 1)
    assert dr.width(c.shape_ids) == (R * B if flat and shape else 1)
    assert lanes_of(c, CHAIN_GEOM) == dict.fromkeys(CHAIN_GEOM, R * B if full else 1)
    assert lanes_of(c, CHAIN_TRAIL) == dict.fromkeys(CHAIN_TRAIL, R if trailing else 1)
    # Sentinels everywhere, sized or not.
    assert set(values(c.t)) == {INF} and set(values(c.prim_ids)) == {-1}
    assert set(values(c.representative_ray_index)) == {-1} and set(values(c.trailing_t)) == {INF}
    assert set(values(c.hit_points.z)) == {0}


def test_sized_chain_of_zero_rays(hooks):
    c = hooks.sized_reflection_chain(0, 4, 0, True, True)
    assert (c.ray_count, c.max_bounces) == (0, 4)
    assert dr.width(c.t) == 0 and dr.width(c.trailing_dir) == 0 and dr.width(c.bounce_count) == 0
    # Count-only, as the trace asks for it (no trailing flag): only the counts are sized.
    c = hooks.sized_reflection_chain(0, 4, 2, False, False)
    assert dr.width(c.bounce_count) == 0 and dr.width(c.t) == 1 and dr.width(c.trailing_t) == 1


def test_sized_trace_and_bounce(hooks, fl, C):
    mod, suffix, hsuffix = fl
    t = getattr(hooks, "sized_reflection_trace" + hsuffix)(4, 3)
    assert (t.ray_count, t.max_bounces, t.deduplicate_requested, t.deduplicate_applied) == (4, 3, False, False)
    assert values(t.representative_ray_index) == [-1] * 4 and values(t.dedup_keep_mask) == [False] * 4
    assert values(t.bounce_count) == [0] * 4 and t.bounces == []
    b = getattr(hooks, "sized_reflection_bounce" + hsuffix)(5)
    assert values(b.t) == [INF] * 5 and values(b.global_prim_ids) == [-1] * 5 and read(b.plane_normals) == [[0] * 5] * 3


@pytest.mark.parametrize("capacity, slots", [(0, 1), (1, 1), (4, 4)])
def test_sized_accum_result(hooks, capacity, slots):
    r = hooks.sized_accum_result(10, 3, 6, capacity)
    assert (r.ray_count, r.max_bounces, r.grid_cell_count) == (10, 3, 6)
    assert values(r.reflection_power) == [0] * 6 and read(r.reflection_field_z) == [[0] * 6, [0] * 6]
    assert values(r.reflection_count) == [0]
    w = r.wedge_events
    assert w.capacity == capacity and values(w.count) == [0]
    assert values(w.ray_index) == [-1] * slots and values(w.bounce_depth) == [-1] * slots
    assert values(w.src_power) == [0] * slots and read(w.initial_directions) == [[0] * slots] * 3


def test_sized_epc(hooks, fl):
    _, _, hsuffix = fl
    e = getattr(hooks, "sized_refl_epc" + hsuffix)(2, 3)
    assert (e.ray_count, e.max_bounces) == (2, 3)
    assert values(e.valid) == [False] * 2 and values(e.path_length) == [INF] * 2
    assert values(e.first_blocked_group) == [-1] * 2
    assert values(e.trace_prim_ids) == [-1] * 6 and read(e.reflection_points) == [[0] * 6] * 3
    z = getattr(hooks, "sized_refl_epc" + hsuffix)(0, 3)
    assert (z.ray_count, z.max_bounces) == (0, 3)
    assert all(dr.width(getattr(z, n)) == 0 for n in EPC if n not in ("ray_count", "max_bounces"))


FIELD_PER_PATH = ["valid", "bounce_count", "path_length"] + [f"field_{c}_{p}" for c in "xyz" for p in ("re", "im")]
FIELD_ENDS = ["tx_pos", "first_hit", "last_hit"]
FIELD_SLOTS = ["hit_points", "normals", "resolved_prim_ids", "surface_group_ids"]


@pytest.mark.parametrize("flags, ends, slots", [
    ({}, False, set()),
    ({"return_geom": True}, False, set(FIELD_SLOTS)),
    ({"return_geom": True, "return_hit_points": False}, False, {"normals", "resolved_prim_ids", "surface_group_ids"}),
    ({"return_geom": False, "return_hit_points": True}, False, set()),
    ({"return_endpoints": True}, True, set()),
    ({"return_geom": True, "return_endpoints": True, "return_normals": False, "return_surface_group_ids": False},
     True, {"hit_points", "resolved_prim_ids"}),
])
def test_sized_epc_field_presence_follows_the_flags(C, hooks, fl, flags, ends, slots):
    _, suffix, hsuffix = fl
    o = getattr(C, "ReflEpcFieldOptions" + suffix)()
    for k, v in flags.items():
        setattr(o, k, v)
    n, B = 3, 2
    r = getattr(hooks, "sized_refl_epc_field" + hsuffix)(n, B, o)
    assert (r.ray_count, r.max_bounces) == (n, B)
    assert lanes_of(r, FIELD_PER_PATH) == dict.fromkeys(FIELD_PER_PATH, n)
    assert lanes_of(r, FIELD_ENDS) == dict.fromkeys(FIELD_ENDS, n if ends else 0)
    assert lanes_of(r, FIELD_SLOTS) == {k: n * B if k in slots else 0 for k in FIELD_SLOTS}


def test_sized_epc_field_arrays_hold_sentinels_in_storage_of_their_own(C, hooks):
    o = C.ReflEpcFieldOptions()
    o.return_geom = o.return_endpoints = True
    r = hooks.sized_refl_epc_field(2, 2, o)
    expect = {"valid": [False] * 2, "bounce_count": [0] * 2, "path_length": [INF] * 2, "field_y_im": [0] * 2,
              "tx_pos": [[0] * 2] * 3, "normals": [[0] * 4] * 3, "resolved_prim_ids": [-1] * 4,
              "surface_group_ids": [-1] * 4}
    assert {k: read(getattr(r, k)) for k in expect} == expect
    arrays = []
    for name in FIELD_PER_PATH + FIELD_ENDS + FIELD_SLOTS:
        v = getattr(r, name)
        arrays += [v[i] for i in range(3)] if dr.size_v(v) == 3 else [v]
    assert all(a.state == dr.VarState.Evaluated for a in arrays)
    assert len({a.index for a in arrays}) == len(arrays)  # no two members share a variable
    # Native code writes through the data pointer; the writes land in the
    # record and nowhere else (not in a sibling, not in another record).
    other = hooks.sized_refl_epc_field(2, 2, o)
    hooks.write_epc_field_lane0(r)
    assert values(r.valid) == [True, False] and values(r.bounce_count) == [3, 0]
    assert values(r.field_x_re) == [5, 0] and values(r.field_x_im) == [0, 0] and values(r.field_y_re) == [0, 0]
    assert values(other.valid) == [False, False] and values(other.field_x_re) == [0, 0]


def test_sized_epc_field_of_zero_paths(C, hooks):
    o = C.ReflEpcFieldOptionsAD()
    o.return_geom = o.return_endpoints = True
    r = hooks.sized_refl_epc_field_ad(0, 5, o)
    assert (r.ray_count, r.max_bounces) == (0, 5)
    assert all(dr.width(getattr(r, n)) == 0 for n in FIELD_PER_PATH + FIELD_ENDS + FIELD_SLOTS)


@pytest.mark.parametrize("make, prefix", [
    (lambda H, C, R, B: H.sized_reflection_chain(R, B, 0, True, True), "Scene::trace_reflections()"),
    (lambda H, C, R, B: H.sized_reflection_chain_ad(R, B, 1, False, False), "Scene::trace_reflections()"),
    (lambda H, C, R, B: H.sized_refl_epc(R, B), "Scene::trace_refl_epc()"),
    (lambda H, C, R, B: H.sized_refl_epc_field(R, B, C.ReflEpcFieldOptions()), "Scene::trace_refl_epc_field()"),
], ids=["chain", "chain-ad", "epc", "epc-field"])
def test_ray_times_bounce_count_beyond_32_bits_is_refused(C, hooks, make, prefix):
    for R, B in [(2, 2**31 - 1), (65536, 32768), (2**31 - 1, 2)]:
        with pytest.raises(RuntimeError) as e:
            make(hooks, C, R, B)
        assert str(e.value) == prefix + ": ray_count * max_bounces is too large."


def test_ray_times_bounce_count_at_the_32_bit_limit_is_accepted(hooks):
    c = hooks.sized_reflection_chain(1, 2**31 - 1, 1, False, False)  # literals: nothing is allocated
    assert dr.width(c.t) == 2**31 - 1 and dr.width(c.bounce_count) == 1


# --------------------------------------------------------------------------
# Visibility ignore mode


@pytest.mark.parametrize("text, mode", [
    ("primitive", 0), ("PRIMITIVE", 0), ("", 0), ("prim", 0), ("exact", 0), ("Exact", 0),
    ("surface_group", 1), ("Surface-Group", 1), ("surface-group", 1), ("group", 1), ("GROUP", 1),
])
def test_visibility_ignore_mode_parses(hooks, text, mode):
    assert hooks.parse_visibility_ignore_mode(text) == mode


@pytest.mark.parametrize("text", ["primitives", "surface group", " primitive", "surfacegroup", "groups", "none"])
def test_visibility_ignore_mode_refuses(hooks, text):
    with pytest.raises(RuntimeError) as e:
        hooks.parse_visibility_ignore_mode(text)
    assert str(e.value) == ("Invalid ReflEpcOptions.visibility_ignore_mode. "
                            "Expected one of: 'primitive', 'surface_group'.")


# --------------------------------------------------------------------------
# Life cycle of the EPC options


def test_epc_options_copy_has_its_own_string(C, hooks, dr_jit):
    src = C.ReflEpcOptions()
    src.expected_prim_ids = dr_jit.Int([4, 5, 6])
    cp = hooks.record_copy(src)
    assert type(cp) is C.ReflEpcOptions
    assert cp.expected_prim_ids.index == src.expected_prim_ids.index
    cp.visibility_ignore_mode = "group"
    assert src.visibility_ignore_mode == "primitive" and cp.visibility_ignore_mode == "group"


def test_epc_options_assignment_and_self_assignment(C, hooks, dr_jit):
    a = C.ReflEpcOptions()
    a.surface_group_id = dr_jit.Int([1, 2])
    a.visibility_ignore_mode = "surface_group"
    a.plane_tolerance = 0.5
    hooks.epc_options_assign(a, a)
    assert a.visibility_ignore_mode == "surface_group" and a.plane_tolerance == 0.5
    assert values(a.surface_group_id) == [1, 2]
    b = C.ReflEpcOptions()
    hooks.epc_options_assign(b, a)
    assert b.surface_group_id.index == a.surface_group_id.index and b.visibility_ignore_mode == "surface_group"


@pytest.mark.parametrize("suffix", ["", "AD"])
def test_moved_from_field_options_are_empty(C, hooks, dr_jit, suffix):
    src = getattr(C, "ReflEpcFieldOptions" + suffix)()
    src.expected_prim_ids = dr_jit.Int([1, 2])
    src.omega = 5.0
    moved = hooks.record_move(src)
    assert type(moved) is type(src)
    assert src.visibility_ignore_mode == "" and dr.width(src.expected_prim_ids) == 0
    assert dr.width(src.slot_eta_r) == 0 and dr.width(src.tx_polarization) == 0
    del src
    gc.collect()
    assert moved.visibility_ignore_mode == "primitive" and values(moved.expected_prim_ids) == [1, 2]
    assert moved.omega == 5.0 and read(moved.tx_polarization) == [[1], [0], [0]]


def test_epc_part_of_field_options(C, hooks, dr_jit):
    for cls in (C.ReflEpcFieldOptions, C.ReflEpcFieldOptionsAD):
        o = cls()
        o.plane_tolerance = 0.125
        o.visibility_ignore_mode = "Group"
        o.final_ignore_group_ids = dr_jit.Int([7])
        part = hooks.epc_options_of(o)
        assert type(part) is C.ReflEpcOptions
        assert part.plane_tolerance == 0.125 and part.visibility_ignore_mode == "Group"
        assert part.final_ignore_group_ids.index == o.final_ignore_group_ids.index


def test_result_copies_share_variables(hooks, fl):
    _, _, hsuffix = fl
    for factory in ("sized_refl_epc", "default_refl_epc_field"):
        src = getattr(hooks, factory + hsuffix)(*((2, 2) if factory == "sized_refl_epc" else ()))
        cp = hooks.record_copy(src)
        assert type(cp) is type(src)
        assert cp.valid.index == src.valid.index and cp.path_length.index == src.path_length.index
        assert cp.max_bounces == src.max_bounces
