"""Record classes: defaults, constructors, member access, methods, life cycle.

Array values are checked against plain Python numbers; sharing of variables
is checked through the Dr.Jit variable indices and their reference counts.
"""

import gc
import importlib
import math

import drjit as dr
import pytest

from zarn import _target

INF = math.inf


@pytest.fixture(params=["jit", "ad"])
def flavour(request, C, dr_jit, dr_ad):
    """(Ray class, array module, suffix) of one record flavour."""
    if request.param == "jit":
        return C.Ray, dr_jit, ""
    return C.RayAD, dr_ad, "AD"


def lanes(a):
    return dr.width(a)


def values(a):
    """Host copy of a one-component array as a list."""
    return list(a.numpy()) if lanes(a) else []


def vec_values(v):
    return [values(v.x), values(v.y), values(v.z)]


# --------------------------------------------------------------------------
# Ray


def test_ray_default_is_one_ray_from_origin_along_z(flavour):
    Ray, mod, _ = flavour
    r = Ray()
    assert type(r.o) is mod.Array3f and type(r.d) is mod.Array3f
    assert type(r.tmax) is mod.Float
    assert vec_values(r.o) == [[0], [0], [0]]
    assert vec_values(r.d) == [[0], [0], [1]]
    assert values(r.tmax) == [INF]


def test_ray_from_o_d_gives_tmax_as_wide_as_d(flavour):
    Ray, mod, _ = flavour
    o = mod.Array3f(1, 2, 3)  # one lane
    d = mod.Array3f(mod.Float(range(1000)), 0, 1)
    r = Ray(o, d)
    assert lanes(r.tmax) == 1000
    assert all(t == INF for t in values(r.tmax))
    # Stored by reference: the record holds the very variables passed in.
    assert r.o.x.index == o.x.index and r.d.x.index == d.x.index
    assert lanes(r.o) == 1


def test_ray_from_empty_d_has_empty_tmax(flavour):
    Ray, mod, _ = flavour
    r = Ray(mod.Array3f(), mod.Array3f())
    assert lanes(r.tmax) == 0


def test_ray_constructor_converts_values(C, dr_jit, dr_ad):
    r = C.Ray((1, 2, 3), [0, 0, -1])
    assert vec_values(r.o) == [[1], [2], [3]] and vec_values(r.d) == [[0], [0], [-1]]
    # A JIT array becomes the AD class's array by its implicit conversion.
    ra = C.RayAD(dr_jit.Array3f(1, 2, 3), dr_jit.Array3f(0, 1, 0))
    assert type(ra.o) is dr_ad.Array3f
    assert vec_values(ra.d) == [[0], [1], [0]]


def test_ray_ad_tmax_is_not_differentiable(C, dr_ad):
    d = dr_ad.Array3f(0, 0, 1)
    dr.enable_grad(d)
    r = C.RayAD(dr_ad.Array3f(0, 0, 0), d)
    assert not dr.grad_enabled(r.tmax)
    assert dr.grad_enabled(r.d)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"o": (0, 0, 0), "d": (0, 0, 1)}),
        (((0, 0, 0),), {"d": (0, 0, 1)}),
        (((0, 0, 0),), {}),
        (((0, 0, 0), (0, 0, 1), 5.0), {}),
        (("origin", (0, 0, 1)), {}),
    ],
    ids=["keywords", "one-keyword", "one-arg", "three-args", "bad-value"],
)
def test_ray_constructor_refuses(flavour, args, kwargs):
    Ray, _, _ = flavour
    with pytest.raises(TypeError):
        Ray(*args, **kwargs)


def test_reversed_negates_d_and_shares_o_and_tmax(flavour):
    Ray, mod, _ = flavour
    r = Ray(mod.Array3f([1, 2], [3, 4], [5, 6]), mod.Array3f([1, -2], [0.5, 0], [0, 3]))
    r.tmax = mod.Float(7, 8)
    rr = r.reversed()
    assert type(rr) is Ray
    assert vec_values(rr.d) == [[-1, 2], [-0.5, 0], [0, -3]]
    assert rr.o.x.index == r.o.x.index and rr.tmax.index == r.tmax.index
    assert values(rr.tmax) == [7, 8]
    # The ray it is called on is unchanged, and reversing twice restores d.
    assert vec_values(r.d) == [[1, -2], [0.5, 0], [0, 3]]
    assert vec_values(r.reversed().reversed().d) == vec_values(r.d)


def test_reversed_ad_direction_carries_gradient(C, dr_ad):
    d = dr_ad.Array3f([1, 2], [3, 4], [5, 6])
    dr.enable_grad(d)
    rr = C.RayAD(dr_ad.Array3f(0, 0, 0), d).reversed()
    dr.backward(dr.sum(rr.d.x + 2 * rr.d.z))
    assert values(dr.grad(d.x)) == [-1, -1]
    assert values(dr.grad(d.y)) == [0, 0]
    assert values(dr.grad(d.z)) == [-2, -2]


# --------------------------------------------------------------------------
# Member access


def test_getter_returns_independent_objects_sharing_variables(flavour):
    Ray, mod, _ = flavour
    r = Ray()
    r.tmax = mod.Float(5)
    a, b = r.o, r.o
    assert a is not b
    assert a.x.index == b.x.index == r.o.x.index
    t = r.tmax
    t += 1
    assert values(t) == [6]
    assert values(r.tmax) == [5]


def test_assignment_replaces_variables_without_touching_earlier_reads(flavour):
    Ray, mod, _ = flavour
    r = Ray()
    before = r.o
    before_index = before.x.index
    other = mod.Array3f([7, 8, 9], 1, 2)  # another width is accepted as is
    r.o = other
    assert before.x.index == before_index
    assert vec_values(before) == [[0], [0], [0]]
    assert r.o.x.index == other.x.index
    assert vec_values(r.o) == [[7, 8, 9], [1], [2]]  # components keep their own widths


def test_gradients_reach_a_record_through_an_assigned_array(C, dr_jit, dr_ad):
    """A member read from a record is an array of its own: enabling
    gradients on it leaves the record's member without them, so the query
    gives no derivative; an array with gradients assigned to the member gives
    the query's derivative (here t = o.z / 0.8 above the plane z = 0)."""
    s = C.Scene("drjit", "cuda")
    s.add_mesh(C.Mesh(dr_jit.Array3f([-50, 50, 0], [-50, -50, 50], [0, 0, 0]), dr_jit.Array3i([0], [1], [2])))
    s.build()
    ray = C.RayAD(dr_ad.Array3f(0.3, 0.2, 2.0), dr_ad.Array3f(0.0, 0.6, -0.8))
    dr.enable_grad(ray.o)
    assert not dr.grad_enabled(ray.o) and not dr.grad_enabled(s.intersect(ray).t)
    o = dr_ad.Array3f(0.3, 0.2, 2.0)
    dr.enable_grad(o)
    ray.o = o
    t = s.intersect(ray).t
    assert values(t) == [pytest.approx(2.5)]
    dr.backward(t)
    assert [v[0] for v in vec_values(o.grad)] == [pytest.approx(0, abs=1e-6), pytest.approx(0, abs=1e-6),
                                                 pytest.approx(1.25)]


def test_assignment_converts_values_of_other_classes(C, dr_jit, dr_ad):
    r = C.Ray()
    r.tmax = 3  # a Python number becomes a Float
    assert type(r.tmax) is dr_jit.Float and values(r.tmax) == [3]
    r.d = (0, 1, 0)
    assert vec_values(r.d) == [[0], [1], [0]]
    ra = C.RayAD()
    ra.o = dr_jit.Array3f(4, 5, 6)  # JIT into AD
    assert type(ra.o) is dr_ad.Array3f and vec_values(ra.o) == [[4], [5], [6]]


def test_refused_array_value_keeps_member(flavour):
    Ray, mod, _ = flavour
    r = Ray()
    r.tmax = mod.Float(2)
    index = r.tmax.index
    with pytest.raises(TypeError):
        r.tmax = "far"
    with pytest.raises(TypeError):
        r.o = object()
    assert r.tmax.index == index and values(r.tmax) == [2]


def test_property_of_one_flavour_rejects_the_other(C, dr_jit):
    with pytest.raises(TypeError):
        C.Ray.o.__set__(C.RayAD(), dr_jit.Array3f(1, 2, 3))
    with pytest.raises(TypeError):
        C.RayAD.tmax.__get__(C.Ray())


def test_ray_properties_cannot_be_deleted(C):
    r = C.Ray()
    with pytest.raises(AttributeError):
        del r.o


@pytest.mark.parametrize(
    "member, value",
    [("flag", 1), ("flag", 0), ("flag", None), ("count", 2.5), ("count", 8.0), ("count", 2**31), ("count", "3")],
)
def test_scalar_setters_refuse_and_keep_previous_value(hooks, member, value):
    p = hooks.AccessorProbe()
    p.flag = True
    p.count = 11
    # An integer beyond 32 bits is refused by name and range, anything else
    # as matching no setter.
    if type(value) is int and member == "count":
        with pytest.raises(ValueError, match=rf"^AccessorProbe\.count must be in \[-2147483648, 2147483647\]; "
                                             rf"got {value}\.$"):
            setattr(p, member, value)
    else:
        with pytest.raises(TypeError):
            setattr(p, member, value)
    assert p.flag is True and p.count == 11


def test_scalar_setters_accept(hooks):
    p = hooks.AccessorProbe()
    p.flag = False
    assert p.flag is False
    p.count = -(2**31)
    assert p.count == -(2**31)
    p.scale = 3  # an int converts to float
    assert p.scale == 3.0 and type(p.scale) is float
    p.scale = 0.1
    assert p.scale == 0.10000000149011612  # stored as float32


def test_int_list_getter_copies(hooks):
    p = hooks.AccessorProbe()
    h = p.histogram
    h.append(4)
    assert p.histogram == [1, 2, 3]
    assert p.histogram is not p.histogram


# --------------------------------------------------------------------------
# Query results: no constructor, read-only, defaults, is_valid

RESULT_CLASSES = [
    "Intersection",
    "NearestPointEdge",
    "NearestRayEdge",
    "NearestEdgesTopK",
    "SegmentVisibility",
    "SegmentPairVisibility",
    "AxialEdgeVisibility",
    "SegmentChainVisibility",
]


@pytest.mark.parametrize("name", [n + s for n in RESULT_CLASSES for s in ("", "AD")] + ["SceneSyncProfile", "SceneEdgeBVHStats"])
def test_result_classes_have_no_constructor(C, name):
    with pytest.raises(TypeError, match="no constructor defined!"):
        getattr(C, name)()


# (factory suffix of hooks.default_*, class name, {member: (kind, expected)})
# kinds: f = Float, i = Int, b = Bool, v3 = Array3f, v2 = Array2f, n = int
DEFAULTS = [
    ("intersection", "Intersection", {
        "t": ("f", [INF]), "p": ("v3", [[0], [0], [0]]), "n": ("v3", [[0], [0], [0]]),
        "geo_n": ("v3", [[0], [0], [0]]), "uv": ("v2", [[0], [0]]), "barycentric": ("v3", [[0], [0], [0]]),
        "shape_id": ("i", [-1]), "prim_id": ("i", [-1]), "local_prim_id": ("i", [-1]),
        "global_prim_id": ("i", [-1])}),
    ("nearest_point_edge", "NearestPointEdge", {
        "distance": ("f", [INF]), "point": ("v3", [[0], [0], [0]]), "edge_t": ("f", [0]),
        "edge_point": ("v3", [[0], [0], [0]]), "shape_id": ("i", [-1]), "edge_id": ("i", [-1]),
        "global_edge_id": ("i", [-1]), "is_boundary": ("b", [False])}),
    ("nearest_ray_edge", "NearestRayEdge", {
        "distance": ("f", [INF]), "ray_t": ("f", [0]), "point": ("v3", [[0], [0], [0]]), "edge_t": ("f", [0]),
        "edge_point": ("v3", [[0], [0], [0]]), "shape_id": ("i", [-1]), "edge_id": ("i", [-1]),
        "global_edge_id": ("i", [-1]), "is_boundary": ("b", [False])}),
    ("nearest_edges_top_k", "NearestEdgesTopK", {
        "query_count": ("n", 0), "k": ("n", 0), "is_valid": ("b", [False]), "distances": ("f", [INF]),
        "points": ("v3", [[0], [0], [0]]), "edge_t": ("f", [0]), "edge_points": ("v3", [[0], [0], [0]]),
        "shape_ids": ("i", [-1]), "edge_ids": ("i", [-1]), "global_edge_ids": ("i", [-1]),
        "is_boundary": ("b", [False])}),
    ("segment_visibility", "SegmentVisibility", {"ray_count": ("n", 0), "visible": ("b", [False])}),
    ("segment_pair_visibility", "SegmentPairVisibility", {
        "ray_count": ("n", 0), "visible_a": ("b", [False]), "visible_b": ("b", [False])}),
    ("axial_edge_visibility", "AxialEdgeVisibility", {"state_count": ("n", 0), "any_visible": ("b", [False])}),
    ("segment_chain_visibility", "SegmentChainVisibility", {
        "chain_count": ("n", 0), "max_segments": ("n", 0), "all_visible": ("b", [False]),
        "first_blocked_segment": ("i", [-1]), "first_blocked_prim": ("i", [-1])}),
]


@pytest.mark.parametrize("factory, cls_name, members", DEFAULTS, ids=[d[1] for d in DEFAULTS])
def test_result_defaults_members_and_order(C, hooks, flavour, factory, cls_name, members):
    _, mod, suffix = flavour
    r = getattr(hooks, "default_" + factory + ("_ad" if suffix else ""))()
    assert type(r) is getattr(C, cls_name + suffix)
    # Properties installed in field order.
    props = [k for k, v in vars(type(r)).items() if isinstance(v, property)]
    assert props == list(members)
    array_cls = {"f": mod.Float, "i": mod.Int, "b": mod.Bool, "v3": mod.Array3f, "v2": mod.Array2f}
    for name, (kind, expected) in members.items():
        got = getattr(r, name)
        if kind == "n":
            assert type(got) is int and got == expected, name
            continue
        assert type(got) is array_cls[kind], name
        if kind in ("v3", "v2"):
            assert [values(c) for c in got] == expected, name
        else:
            assert values(got) == expected, name


def test_default_ad_records_are_not_attached_to_the_ad_graph(hooks, C):
    for r in (C.RayAD(), hooks.default_intersection_ad(), hooks.default_nearest_ray_edge_ad()):
        for name in ("o", "d", "tmax", "t", "p", "distance", "point"):
            if hasattr(r, name):
                v = getattr(r, name)
                comps = [v.x, v.y, v.z] if dr.size_v(v) == 3 else [v]
                assert all(c.index_ad == 0 for c in comps), name


@pytest.mark.parametrize("cls_name", ["Intersection", "NearestPointEdge", "SegmentChainVisibility", "SceneEdgeInfo", "SceneGeometry"])
def test_read_only_members_refuse_assignment(C, hooks, cls_name):
    objs = {
        "Intersection": hooks.default_intersection,
        "NearestPointEdge": hooks.default_nearest_point_edge,
        "SegmentChainVisibility": hooks.default_segment_chain_visibility,
        "SceneEdgeInfo": C.SceneEdgeInfo,
        "SceneGeometry": C.SceneGeometry,
    }
    r = objs[cls_name]()
    for name, v in vars(type(r)).items():
        if isinstance(v, property):
            with pytest.raises(AttributeError):
                setattr(r, name, getattr(r, name))
            with pytest.raises(AttributeError):
                delattr(r, name)


def test_scene_stats_members_are_read_only(hooks):
    p = hooks.make_sync_profile(1.5, 3)
    s = hooks.make_bvh_stats([0, 4], 1.0)
    with pytest.raises(AttributeError):
        p.total_ms = 2.0
    with pytest.raises(AttributeError):
        s.node_count = 2


def test_intersection_is_valid(C, hooks, dr_jit):
    r = hooks.make_intersection(dr_jit.Int([0, -1, 3, -7]))
    m = r.is_valid()
    assert type(m) is dr_jit.Bool
    assert values(m) == [True, False, True, False]
    assert values(hooks.default_intersection().is_valid()) == [False]


@pytest.mark.parametrize("suffix", ["", "_ad"])
def test_nearest_ray_edge_is_valid(hooks, dr_jit, dr_ad, suffix):
    mod = dr_ad if suffix else dr_jit
    r = getattr(hooks, "make_nearest_ray_edge" + suffix)(mod.Int([3, -1]))
    m = r.is_valid()
    assert type(m) is mod.Bool
    assert values(m) == [True, False]


def test_nearest_point_edge_is_valid_on_default(hooks, dr_ad):
    m = hooks.default_nearest_point_edge_ad().is_valid()
    assert type(m) is dr_ad.Bool and values(m) == [False]


def test_top_k_is_valid_is_a_member_not_a_method(hooks, dr_jit):
    r = hooks.default_nearest_edges_top_k()
    assert type(r.is_valid) is dr_jit.Bool
    with pytest.raises(TypeError):
        r.is_valid()


# --------------------------------------------------------------------------
# Scene records


SCENE_RECORDS = {
    "SecondaryEdgeInfo": ["start", "edge", "normal0", "normal1", "opposite", "is_boundary"],
    "SceneEdgeInfo": ["start", "edge", "end", "length", "normal0", "normal1", "is_boundary", "shape_id",
                      "local_edge_id", "global_edge_id"],
    "SceneEdgeTopology": ["v0", "v1", "v0_global", "v1_global", "face0_local", "face1_local", "face0_global",
                          "face1_global", "opposite_vertex0", "opposite_vertex1", "opposite_vertex0_global",
                          "opposite_vertex1_global"],
    "SceneGeometry": ["vertices", "faces", "face_normal", "shape_id", "local_prim_id", "global_prim_id"],
}


@pytest.mark.parametrize("name", list(SCENE_RECORDS))
def test_scene_records_default_to_empty_arrays(C, name):
    r = getattr(C, name)()
    props = [k for k, v in vars(type(r)).items() if isinstance(v, property)]
    assert props == SCENE_RECORDS[name]
    for member in props:
        assert lanes(getattr(r, member)) == 0, member
    if name == "SceneGeometry":
        assert r.vertex_count() == 0 and r.face_count() == 0
    else:
        assert r.size() == 0


def test_scene_record_member_classes(C, dr_jit, dr_ad):
    g = C.SceneGeometry()
    assert type(g.vertices) is dr_ad.Array3f and type(g.faces) is dr_jit.Array3i
    assert type(g.face_normal) is dr_ad.Array3f and type(g.shape_id) is dr_jit.Int
    e = C.SceneEdgeInfo()
    assert type(e.length) is dr_ad.Float and type(e.is_boundary) is dr_ad.Bool
    assert type(e.global_edge_id) is dr_jit.Int
    assert type(C.SecondaryEdgeInfo().is_boundary) is dr_ad.Bool
    assert type(C.SceneEdgeTopology().v0) is dr_jit.Int


def test_scene_geometry_lane_counts(hooks, dr_ad, dr_jit):
    g = hooks.make_scene_geometry(dr_ad.Array3f([0, 1, 2, 3, 4], 0, 0), dr_jit.Int([0, 1, 2]))
    assert g.vertex_count() == 5 and g.face_count() == 3


def test_bvh_stats_and_sync_profile_values(hooks):
    s = hooks.make_bvh_stats([0, 7, 2], 1.0 / 3.0)
    assert s.leaf_node_count == 3 and s.avg_leaf_size == 1.0 / 3.0  # full 64-bit value
    h = s.leaf_size_histogram
    h[0] = 99
    assert s.leaf_size_histogram == [0, 7, 2]
    p = hooks.make_sync_profile(0.1, 12)
    assert p.total_ms == 0.1 and p.updated_edges == 12 and p.mesh_update_ms == 0.0
    d = hooks.default_scene_sync_profile()
    names = [k for k, v in vars(type(d)).items() if isinstance(v, property)]
    assert names == ["mesh_update_ms", "triangle_scatter_ms", "triangle_eval_ms", "edge_scatter_ms",
                     "edge_refit_ms", "optix_sync_ms", "total_ms", "optix_gas_update_ms",
                     "optix_ias_update_ms", "updated_meshes", "updated_vertex_meshes",
                     "updated_transform_meshes", "updated_edge_meshes", "updated_edges"]
    assert all(getattr(d, n) == 0 for n in names)


# --------------------------------------------------------------------------
# Life cycle


def test_copy_keeps_values_after_source_is_destroyed(flavour, hooks):
    Ray, mod, _ = flavour
    src = Ray(mod.Array3f([1, 2], [3, 4], [5, 6]), mod.Array3f(0, 0, 1))
    index = src.o.x.index
    refs = hooks.jit_ref_count(index)
    cp = hooks.record_copy(src)
    assert type(cp) is Ray
    assert cp.o.x.index == index  # shared, not duplicated
    assert hooks.jit_ref_count(index) == refs + 1
    del src
    gc.collect()
    assert vec_values(cp.o) == [[1, 2], [3, 4], [5, 6]]
    assert values(cp.tmax) == [INF]  # as wide as d


def test_destroying_a_copy_releases_its_references(hooks, dr_jit):
    inter = hooks.make_intersection(dr_jit.Int([4, 5]))
    index = inter.prim_id.index
    refs = hooks.jit_ref_count(index)
    cp = hooks.record_copy(inter)
    assert hooks.jit_ref_count(index) == refs + 1
    del cp
    gc.collect()
    assert hooks.jit_ref_count(index) == refs


def test_moved_from_record_is_empty_and_safe_to_destroy(flavour, hooks):
    Ray, mod, _ = flavour
    src = Ray(mod.Array3f(1, 2, 3), mod.Array3f(0, 1, 0))
    moved = hooks.record_move(src)
    assert lanes(src.o) == 0 and lanes(src.d) == 0 and lanes(src.tmax) == 0
    del src
    gc.collect()
    assert vec_values(moved.o) == [[1], [2], [3]] and values(moved.tmax) == [INF]


def filled_scene(C):
    """A built scene with two meshes and edges, so that every scene record it
    hands out has non-empty members of distinct values."""
    mod = importlib.import_module(_target.ARRAY_MODULE)
    s = C.Scene("drjit", "cuda")
    meshes = []
    for z in (0.0, 2.0):
        m = C.Mesh(mod.Array3f([0, 1, 0, 1], [0, 0, 1, 1], z), mod.Array3i([0, 1], [1, 3], [2, 2]))
        s.add_mesh(m)
        meshes.append(m)
    s.build()
    meshes[1].build()
    return s, meshes[1]


@pytest.mark.parametrize(
    "make, make_default",
    [
        (lambda C, H: filled_scene(C)[0].global_geometry(), lambda C, H: C.SceneGeometry()),
        (lambda C, H: filled_scene(C)[0].edge_info(), lambda C, H: C.SceneEdgeInfo()),
        (lambda C, H: filled_scene(C)[0].edge_topology(), lambda C, H: C.SceneEdgeTopology()),
        (lambda C, H: filled_scene(C)[1].secondary_edges(), lambda C, H: C.SecondaryEdgeInfo()),
        (lambda C, H: H.make_segment_chain_visibility_ad(), lambda C, H: H.default_segment_chain_visibility_ad()),
        (lambda C, H: H.make_nearest_edges_top_k(), lambda C, H: H.default_nearest_edges_top_k()),
    ],
    ids=["SceneGeometry", "SceneEdgeInfo", "SceneEdgeTopology", "SecondaryEdgeInfo", "SegmentChainVisibilityAD",
         "NearestEdgesTopK"],
)
def test_copy_and_move_of_every_kind_of_record(C, hooks, make, make_default):
    src = make(C, hooks)
    props = [k for k, v in vars(type(src)).items() if isinstance(v, property)]
    before = {p: repr(getattr(src, p)) for p in props}
    # Every member differs from a default record's, so a copy or move that
    # made a fresh record instead of taking the source's members would fail.
    default = make_default(C, hooks)
    assert all(before[p] != repr(getattr(default, p)) for p in props), before
    cp = hooks.record_copy(src)
    assert type(cp) is type(src)
    assert {p: repr(getattr(cp, p)) for p in props} == before
    moved = hooks.record_move(src)
    del src
    gc.collect()
    assert {p: repr(getattr(moved, p)) for p in props} == before


def test_copied_bvh_stats_keeps_its_histogram(hooks):
    src = hooks.make_bvh_stats([3, 1, 4], 2.0)
    cp = hooks.record_copy(src)
    moved = hooks.record_move(src)
    assert src.leaf_size_histogram == []  # the move took the storage
    del src, moved
    gc.collect()
    assert cp.leaf_size_histogram == [3, 1, 4] and cp.avg_leaf_size == 2.0


# --------------------------------------------------------------------------
# Enumeration, module integers, registration


def test_ray_flags(C):
    F = C.RayFlags
    assert [(m.name, int(m)) for m in F] == [("None", 0), ("Geometric", 1), ("ShadingN", 2), ("UV", 4), ("All", 7)]
    assert F.Geometric | F.UV == 5
    assert F.All == 7
    assert isinstance(F.UV, int)


def test_module_integers(C):
    assert (C.ZARN_DFR_DIRECT, C.ZARN_DFR_KELLER, C.ZARN_DFR_SUFFIX_REFL) == (1, 2, 4)
    assert (C.ZARN_DFR_HASH, C.ZARN_DFR_SOBOL, C.ZARN_DFR_MATCHED_ISO) == (0, 1, 0)


REGISTRATION_ORDER = """
Ray RayAD SecondaryEdgeInfo SceneEdgeInfo SceneEdgeTopology SceneGeometry RayFlags SurfelPrimitiveMode
SurfelColorModel SurfelRenderMode SurfelTraceOptions SurfelRenderOptions ReflectionTraceOptions ReflEpcOptions
ReflEpcFieldOptions ReflEpcFieldOptionsAD Intersection IntersectionAD SurfelIntersection SurfelIntersectionAD
SurfelComposite SurfelCompositeAD SurfelRender SurfelRenderAD ReflectionChain ReflectionChainAD AccumGrid
AccumOptions Material MaterialAD WedgeEvents WedgeEventsAD AccumResult AccumResultAD ZARN_DFR_DIRECT
ZARN_DFR_KELLER ZARN_DFR_SUFFIX_REFL ZARN_DFR_HASH ZARN_DFR_SOBOL ZARN_DFR_MATCHED_ISO DfrGrid DfrOptions
DfrCoherentOptions DfrMaterial DfrMaterialAD DfrCoherentUtdStates DfrCoherentUtdStatesAD DfrCoherentEdge
DfrCoherentEdgeAD DfrCoherentCandidatePairs DfrCoherentCandidatePairsAD DfrStates DfrStatesAD DfrAccum DfrAccumAD
DfrCoherentAccum DfrCoherentAccumAD DfrPathOptions DfrPaths DfrPathsAD ReflEpc ReflEpcAD ReflEpcField
ReflEpcFieldAD ReflectionBounce ReflectionBounceAD ReflectionTrace ReflectionTraceAD NearestPointEdge
NearestPointEdgeAD NearestRayEdge NearestRayEdgeAD NearestEdgesTopK NearestEdgesTopKAD SegmentVisibility
SegmentVisibilityAD SegmentPairVisibility SegmentPairVisibilityAD AxialEdgeVisibility AxialEdgeVisibilityAD
SegmentChainVisibility SegmentChainVisibilityAD SceneSyncProfile SceneEdgeBVHStats
""".split()


def test_registration_follows_the_fixed_order(C):
    present = [n for n in vars(C) if n in REGISTRATION_ORDER]
    assert present == [n for n in REGISTRATION_ORDER if n in present]
    built = """Ray RayAD SecondaryEdgeInfo SceneEdgeInfo SceneEdgeTopology SceneGeometry RayFlags Intersection
    IntersectionAD NearestPointEdge NearestRayEdge NearestEdgesTopK SegmentVisibility SegmentChainVisibilityAD
    SceneSyncProfile SceneEdgeBVHStats""".split()
    # Reflection and diffraction families, ZARN_DFR_DIRECT to DfrPathsAD standing together.
    built += """ReflectionTraceOptions ReflEpcOptions ReflEpcFieldOptions ReflEpcFieldOptionsAD ReflectionChain
    ReflectionChainAD AccumGrid AccumOptions Material MaterialAD WedgeEvents WedgeEventsAD AccumResult AccumResultAD
    ReflEpc ReflEpcAD ReflEpcField ReflEpcFieldAD ReflectionBounce ReflectionBounceAD ReflectionTrace
    ReflectionTraceAD""".split()
    dfr = REGISTRATION_ORDER[REGISTRATION_ORDER.index("ZARN_DFR_DIRECT"):REGISTRATION_ORDER.index("DfrPathsAD") + 1]
    built += dfr
    start = present.index("ZARN_DFR_DIRECT")
    assert present[start:start + len(dfr)] == dfr
    built += """SurfelPrimitiveMode SurfelColorModel SurfelRenderMode SurfelTraceOptions SurfelRenderOptions
    SurfelIntersection SurfelIntersectionAD SurfelComposite SurfelCompositeAD SurfelRender SurfelRenderAD""".split()
    assert set(built) <= set(present)


@pytest.mark.parametrize("name", ["Ray", "RayAD", "Intersection", "SceneGeometry", "SceneEdgeBVHStats"])
def test_classes_have_no_docstring_or_repr(C, name):
    cls = getattr(C, name)
    assert cls.__doc__ is None
    assert "__repr__" not in vars(cls)
