"""Surfel records: enumerations, option classes, result classes and the input
classes SurfelGeometry, SurfelAppearance and SurfelCloud.

Array values are checked against plain Python numbers, sharing through the
Dr.Jit variable indices, gradients against hand-derived weights.
"""

import enum
import gc
import math

import drjit as dr
import pytest

from helpers import props, values

INF = math.inf


def vec_values(v):
    return [values(c) for c in v]


# --------------------------------------------------------------------------
# Enumerations


ENUMS = {
    "SurfelPrimitiveMode": [("Icosahedron20", 0), ("QuadTriangles", 1), ("SingleTriangle", 2)],
    "SurfelColorModel": [("ConstantRGB", 0), ("SH", 1), ("FeatureChannels", 2)],
    "SurfelRenderMode": [("Alpha", 0), ("Depth", 1), ("RGB", 2), ("RGBDepth", 3), ("Feature", 4)],
}


@pytest.mark.parametrize("name", list(ENUMS))
def test_enums_are_plain_enums_with_their_values(C, name):
    E = getattr(C, name)
    assert [(m.name, m.value) for m in E] == ENUMS[name]
    assert issubclass(E, enum.Enum) and not issubclass(E, int)
    first = next(iter(E))
    assert first != 0 and not isinstance(first, int)


def test_render_mode_is_not_its_integer(C):
    assert C.SurfelRenderMode.RGB != 2
    assert C.SurfelRenderMode.RGB.value == 2


# --------------------------------------------------------------------------
# Option classes

TRACE_DEFAULTS = [
    ("alpha_min", 0.003921568859368563), ("cutoff", INF), ("alpha_cap", 0.9900000095367432),
    ("proxy_epsilon", 0.0010000000474974513), ("max_candidate_hits", 8), ("primitive_mode", "Icosahedron20"),
    ("face_forward", True), ("single_launch", True), ("collect_candidate_stats", False),
    ("opacity_aware_proxy_bounds", False), ("continue_after_full_buffer", False),
    ("transmittance_min", 0.029999999329447746), ("max_trace_segments", 4),
]

RENDER_DEFAULTS = [
    ("mode", "RGB"), ("color_model", "ConstantRGB"), ("normal", False), ("sh_degree", 0), ("channel_count", 3),
    ("channel_chunk", 0), ("background_rgb", [0.0, 0.0, 0.0]),
]


def plain(v):
    """A member value in a form that compares by value."""
    if isinstance(v, enum.Enum):
        return v.name
    if type(v).__module__ == "drjit.scalar":
        return [float(x) for x in v]
    return v


def members(obj, names):
    return [(n, plain(getattr(obj, n))) for n in names]


def test_trace_options_defaults_and_member_order(C):
    o = C.SurfelTraceOptions()
    assert props(C.SurfelTraceOptions) == [n for n, _ in TRACE_DEFAULTS]
    assert members(o, props(C.SurfelTraceOptions)) == TRACE_DEFAULTS
    assert type(o.alpha_min) is float and type(o.max_candidate_hits) is int and type(o.face_forward) is bool
    assert type(o.primitive_mode) is C.SurfelPrimitiveMode


def test_render_options_defaults_and_member_order(C):
    o = C.SurfelRenderOptions()
    assert props(C.SurfelRenderOptions) == [n for n, _ in RENDER_DEFAULTS]
    assert members(o, props(C.SurfelRenderOptions)) == RENDER_DEFAULTS
    assert type(o.background_rgb) is dr.scalar.Array3f


def test_rgb_factory_without_arguments_equals_the_defaults(C):
    names = props(C.SurfelRenderOptions)
    assert members(C.SurfelRenderOptions.rgb(), names) == members(C.SurfelRenderOptions(), names)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"sh_degree": 2}, {"color_model": "SH", "sh_degree": 2}),
        ({"sh_degree": 0}, {"color_model": "ConstantRGB", "sh_degree": 0}),
        ({"sh_degree": -1}, {"color_model": "ConstantRGB", "sh_degree": -1}),
        ({"background_rgb": (0.25, 0.5, 1), "normal": True},
         {"background_rgb": [0.25, 0.5, 1.0], "normal": True, "color_model": "ConstantRGB"}),
    ],
)
def test_rgb_factory(C, kwargs, expected):
    o = C.SurfelRenderOptions.rgb(**kwargs)
    got = dict(members(o, props(C.SurfelRenderOptions)))
    assert got["mode"] == "RGB" and got["channel_count"] == 3 and got["channel_chunk"] == 0
    for k, v in expected.items():
        assert got[k] == v, k


@pytest.mark.parametrize("count", [5, 0, -2])
def test_feature_factory_stores_any_count(C, count):
    o = C.SurfelRenderOptions.feature(channel_count=count)
    assert members(o, props(C.SurfelRenderOptions)) == [
        ("mode", "Feature"), ("color_model", "FeatureChannels"), ("normal", False), ("sh_degree", 0),
        ("channel_count", count), ("channel_chunk", 0), ("background_rgb", [0.0, 0.0, 0.0])]


@pytest.mark.parametrize(
    "call",
    [
        lambda R: R.feature(),
        lambda R: R.feature(2.0),
        lambda R: R.feature(None),
        lambda R: R.rgb(normal=1),
        lambda R: R.rgb(sh_degree=1.5),
        lambda R: R.rgb(background_rgb=None),
        lambda R: R.rgb(background_rgb="red"),
        lambda R: R.rgb(shade=1),
    ],
    ids=["feature-missing", "feature-float", "feature-none", "normal-int", "degree-float", "background-none",
         "background-str", "unknown-keyword"],
)
def test_factories_refuse_wrong_arguments(C, call):
    with pytest.raises(TypeError):
        call(C.SurfelRenderOptions)


def test_default_background_is_not_shared_state(C):
    a = C.SurfelRenderOptions.rgb()
    a.background_rgb = (1, 2, 3)
    assert plain(C.SurfelRenderOptions.rgb().background_rgb) == [0, 0, 0]


def test_enum_members_take_members_and_matching_ints(C):
    o = C.SurfelRenderOptions()
    o.mode = 2
    assert o.mode is C.SurfelRenderMode.RGB
    o.mode = C.SurfelRenderMode.Depth
    assert o.mode is C.SurfelRenderMode.Depth
    t = C.SurfelTraceOptions()
    t.primitive_mode = 1
    assert t.primitive_mode is C.SurfelPrimitiveMode.QuadTriangles


@pytest.mark.parametrize(
    "cls, member, value",
    [
        ("SurfelRenderOptions", "mode", 7),
        ("SurfelRenderOptions", "mode", -1),
        ("SurfelRenderOptions", "mode", "RGB"),
        ("SurfelRenderOptions", "color_model", 2.0),
        ("SurfelTraceOptions", "primitive_mode", "SH-of-another-enum"),
        ("SurfelTraceOptions", "primitive_mode", 5),
        ("SurfelTraceOptions", "face_forward", 1),
        ("SurfelTraceOptions", "max_candidate_hits", 8.0),
        ("SurfelTraceOptions", "max_trace_segments", 2**31),
        ("SurfelRenderOptions", "background_rgb", "white"),
        ("SurfelRenderOptions", "background_rgb", (1, 2)),
    ],
)
def test_option_setters_refuse_and_keep_the_value(C, cls, member, value):
    o = getattr(C, cls)()
    if value == "SH-of-another-enum":
        value = C.SurfelColorModel.SH
    before = plain(getattr(o, member))
    # An int field refuses an integer beyond 32 bits by name and range; the
    # enumerations refuse every int that is not a member's value as before.
    wide = type(value) is int and type(before) is int and value >= 2 ** 31
    with pytest.raises(ValueError if wide else TypeError) as e:
        setattr(o, member, value)
    if wide:
        assert str(e.value) == f"{cls}.{member} must be in [-2147483648, 2147483647]; got {value}."
    assert plain(getattr(o, member)) == before


def test_option_scalars_store_float32(C):
    t = C.SurfelTraceOptions()
    t.alpha_min = 0.1
    assert t.alpha_min == 0.10000000149011612
    t.cutoff = 3  # an int converts
    assert t.cutoff == 3.0 and type(t.cutoff) is float
    t.alpha_min = math.nan  # no check when set: the scene checks
    assert math.isnan(t.alpha_min)


def test_background_rgb_reads_a_copy_and_copies_in(C):
    o = C.SurfelRenderOptions()
    v = dr.scalar.Array3f(0.5, 0.25, 1)
    o.background_rgb = v
    v[0] = 9
    got = o.background_rgb
    got[1] = 7
    assert plain(o.background_rgb) == [0.5, 0.25, 1.0]
    o.background_rgb = [1, 2, 3]
    assert plain(o.background_rgb) == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("name", ["SurfelTraceOptions", "SurfelRenderOptions", "SurfelIntersection",
                                  "SurfelRenderAD", "SurfelCloud", "SurfelAppearance", "SurfelGeometry"])
def test_classes_have_no_docstring_or_repr(C, name):
    cls = getattr(C, name)
    assert cls.__doc__ is None
    assert "__repr__" not in vars(cls)


# --------------------------------------------------------------------------
# Result classes

RESULTS = {
    "surfel_intersection": ("SurfelIntersection", {
        "t": ("f", [INF]), "p": ("v3", [[0], [0], [0]]), "n": ("v3", [[0], [0], [0]]),
        "local_uv": ("v2", [[0], [0]]), "gaussian_weight": ("f", [0]), "opacity": ("f", [0]),
        "alpha": ("f", [0]), "value": ("f", [0]), "surfel_id": ("i", [-1]), "triangle_id": ("i", [-1])}),
    "surfel_composite": ("SurfelComposite", {
        "intensity": ("f", [0]), "alpha": ("f", [0]), "transmittance": ("f", [1]), "depth": ("f", [INF]),
        "candidate_count": ("i", [0]), "candidate_buffer_full": ("b", [False])}),
    "surfel_render": ("SurfelRender", {
        "channels": ("f", []), "rgb": ("v3", [[0], [0], [0]]), "normal": ("v3", [[0], [0], [0]]),
        "alpha": ("f", [0]), "transmittance": ("f", [1]), "depth": ("f", [INF]), "candidate_count": ("i", [0]),
        "candidate_buffer_full": ("b", [False]), "channel_count": ("n", 0)}),
}


@pytest.fixture(params=["", "_ad"], ids=["jit", "ad"])
def suffix(request):
    return request.param


@pytest.mark.parametrize("factory", list(RESULTS))
def test_result_defaults_members_and_order(C, hooks, dr_jit, dr_ad, suffix, factory):
    mod = dr_ad if suffix else dr_jit
    cls_name, expected = RESULTS[factory]
    r = getattr(hooks, "default_" + factory + suffix)()
    assert type(r) is getattr(C, cls_name + ("AD" if suffix else ""))
    assert props(type(r)) == list(expected)
    array_cls = {"f": mod.Float, "i": mod.Int, "b": mod.Bool, "v3": mod.Array3f, "v2": mod.Array2f}
    for name, (kind, want) in expected.items():
        got = getattr(r, name)
        if kind == "n":
            assert type(got) is int and got == want
        elif kind in ("v3", "v2"):
            assert type(got) is array_cls[kind] and vec_values(got) == want, name
        else:
            assert type(got) is array_cls[kind] and values(got) == want, name


@pytest.mark.parametrize("name", ["SurfelIntersection", "SurfelComposite", "SurfelRender"])
def test_result_classes_refuse_construction_and_assignment(C, hooks, suffix, name):
    cls_name = name + ("AD" if suffix else "")
    with pytest.raises(TypeError, match=cls_name + ": no constructor defined!"):
        getattr(C, cls_name)()
    factory = {"SurfelIntersection": "surfel_intersection", "SurfelComposite": "surfel_composite",
               "SurfelRender": "surfel_render"}[name]
    r = getattr(hooks, "default_" + factory + suffix)()
    for member in props(type(r)):
        with pytest.raises(AttributeError):
            setattr(r, member, getattr(r, member))
        with pytest.raises(AttributeError):
            delattr(r, member)


def test_is_valid_masks(hooks, dr_jit, dr_ad, suffix):
    mod = dr_ad if suffix else dr_jit
    m = getattr(hooks, "make_surfel_intersection" + suffix)(mod.Int([0, -1, 5, -3])).is_valid()
    assert type(m) is mod.Bool and values(m) == [True, False, True, False]
    alpha = mod.Float([0.0, 1e-30, math.nan, -0.5, 0.75])
    want = [False, True, False, False, True]
    m = getattr(hooks, "make_surfel_composite" + suffix)(alpha).is_valid()
    assert type(m) is mod.Bool and values(m) == want
    r = getattr(hooks, "make_surfel_render" + suffix)(alpha, mod.Float([1, 2, 3]), 3)
    assert values(r.is_valid()) == want and r.channel_count == 3
    assert values(getattr(hooks, "default_surfel_composite" + suffix)().is_valid()) == [False]
    assert values(getattr(hooks, "default_surfel_intersection" + suffix)().is_valid()) == [False]


def test_result_copy_and_move(hooks, dr_jit):
    src = hooks.make_surfel_render(dr_jit.Float([0.5, 0]), dr_jit.Float([1, 2, 3, 4, 5, 6]), 3)
    index = src.channels.index
    refs = hooks.jit_ref_count(index)
    cp = hooks.record_copy(src)
    assert cp.channels.index == index and cp.channel_count == 3
    assert hooks.jit_ref_count(index) == refs + 1
    moved = hooks.record_move(src)
    assert dr.width(src.channels) == 0 and dr.width(src.alpha) == 0
    del src, cp
    gc.collect()
    assert values(moved.channels) == [1, 2, 3, 4, 5, 6] and moved.channel_count == 3


# --------------------------------------------------------------------------
# Input classes: SurfelGeometry, SurfelAppearance, SurfelCloud


def test_input_defaults(C):
    g, c, a = C.SurfelGeometry(), C.SurfelCloud(), C.SurfelAppearance()
    assert props(C.SurfelGeometry) == ["surfel_count", "center", "tangent_u", "tangent_v"]
    assert props(C.SurfelCloud) == ["surfel_count", "center", "tangent_u", "tangent_v", "opacity", "value"]
    assert props(C.SurfelAppearance) == ["surfel_count", "channel_count", "sh_degree", "color_model", "opacity",
                                         "values"]
    assert g.surfel_count == 0 and c.surfel_count == 0
    assert all(dr.width(getattr(g, n)) == 0 for n in props(C.SurfelGeometry)[1:])
    assert all(dr.width(getattr(c, n)) == 0 for n in props(C.SurfelCloud)[1:])
    assert a.color_model is C.SurfelColorModel.FeatureChannels
    assert (a.channel_count, a.sh_degree, a.surfel_count) == (0, 0, 0)
    assert dr.width(a.opacity) == 0 and dr.width(a.values) == 0


def test_input_properties_are_read_only(C, dr_jit):
    c = C.SurfelCloud(dr_jit.Array3f([0, 1], 0, 0), dr_jit.Array3f([1, 1], 0, 0), dr_jit.Array3f([0, 0], 1, 0))
    for obj in (c, C.SurfelAppearance(), C.SurfelGeometry()):
        for name in props(type(obj)):
            with pytest.raises(AttributeError):
                setattr(obj, name, getattr(obj, name))


def v3(mod, n, y=0.0, z=0.0):
    return mod.Array3f(mod.Float(list(range(n))), y, z)


def lanes3(mod, n):
    return mod.Array3f(mod.Float([1.0] * n), mod.Float([0.0] * n), mod.Float([0.0] * n))


# (constructor, args builder, message); each row with JIT and with AD arrays.
def ctor_cases():
    return [
        ("geometry-empty-centre", lambda C, m: C.SurfelGeometry(m.Array3f(), lanes3(m, 2), lanes3(m, 5)),
         "SurfelGeometry(): center must contain at least one surfel."),
        ("geometry-tangent_u", lambda C, m: C.SurfelGeometry(lanes3(m, 3), lanes3(m, 2), lanes3(m, 3)),
         "SurfelGeometry(): tangent_u must have the same lane count as center."),
        ("geometry-tangent_v", lambda C, m: C.SurfelGeometry(lanes3(m, 3), lanes3(m, 3), lanes3(m, 4)),
         "SurfelGeometry(): tangent_v must have the same lane count as center."),
        ("cloud-empty-centre", lambda C, m: C.SurfelCloud(m.Array3f(), m.Array3f(), m.Array3f()),
         "SurfelCloud(): center must contain at least one surfel."),
        ("cloud-tangent_u-before-tangent_v", lambda C, m: C.SurfelCloud(lanes3(m, 3), lanes3(m, 1), lanes3(m, 1)),
         "SurfelCloud(): tangent_u must have the same lane count as center."),
        ("cloud-tangent_v", lambda C, m: C.SurfelCloud(lanes3(m, 3), lanes3(m, 3), lanes3(m, 2)),
         "SurfelCloud(): tangent_v must have the same lane count as center."),
        ("cloud-opacity", lambda C, m: C.SurfelCloud(lanes3(m, 2), lanes3(m, 2), lanes3(m, 2), m.Float([1, 1, 1])),
         "SurfelCloud(): opacity must have the same lane count as center."),
        ("cloud-value", lambda C, m: C.SurfelCloud(lanes3(m, 2), lanes3(m, 2), lanes3(m, 2), m.Float(),
                                                   m.Float([1])),
         "SurfelCloud(): value must have the same lane count as center."),
        ("appearance-channels-first", lambda C, m: C.SurfelAppearance(m.Float(), m.Float(), C.SurfelColorModel.SH, 0, 9),
         "SurfelAppearance(): channel_count must be positive."),
        ("appearance-sh-channels-0", lambda C, m: C.SurfelAppearance(m.Float([1]), m.Float([0] * 12),
                                                                     C.SurfelColorModel.SH, 0, 1),
         "SurfelAppearance(): channel_count must be positive."),
        ("appearance-empty-opacity", lambda C, m: C.SurfelAppearance(m.Float(), m.Float([1]),
                                                                     C.SurfelColorModel.FeatureChannels, 1),
         "SurfelAppearance(): opacity must contain at least one surfel."),
        ("appearance-degree-4", lambda C, m: C.SurfelAppearance(m.Float([1]), m.Float([0] * 75),
                                                                C.SurfelColorModel.SH, 3, 4),
         "SurfelAppearance::sh(): sh_degree must be in [0, 3]."),
        ("sh-degree-4", lambda C, m: C.SurfelAppearance.sh(m.Float([1]), m.Float([0] * 75), 4),
         "SurfelAppearance::sh(): sh_degree must be in [0, 3]."),
        ("sh-degree-minus-1", lambda C, m: C.SurfelAppearance.sh(m.Float([1]), m.Float([0] * 3), -1),
         "SurfelAppearance::sh(): sh_degree must be in [0, 3]."),
        ("sh-269-lanes", lambda C, m: C.SurfelAppearance.sh(m.Float([1] * 10), m.Float([0] * 269), 2),
         "SurfelAppearance(): values must have surfel_count * values_per_surfel lanes."),
        ("features-lanes", lambda C, m: C.SurfelAppearance.features(m.Float([1] * 3), m.Float([0] * 11), 4),
         "SurfelAppearance(): values must have surfel_count * values_per_surfel lanes."),
        ("rgb-lanes", lambda C, m: C.SurfelAppearance.rgb(m.Float([1] * 3), lanes3(m, 2)),
         "SurfelAppearance(): values must have surfel_count * values_per_surfel lanes."),
    ]


@pytest.mark.parametrize("case", ctor_cases(), ids=[c[0] for c in ctor_cases()])
def test_constructor_checks_raise_the_exact_messages_in_order(C, dr_jit, dr_ad, suffix, case):
    _, call, message = case
    mod = dr_ad if suffix else dr_jit
    with pytest.raises(RuntimeError) as e:
        call(C, mod)
    assert str(e.value) == message


def test_sh_coefficient_count(hooks):
    assert [hooks.sh_coefficient_count(d) for d in range(4)] == [1, 4, 9, 16]
    for d in (-1, 4, -(2**31)):
        with pytest.raises(RuntimeError, match=r"^SurfelAppearance::sh\(\): sh_degree must be in \[0, 3\]\.$"):
            hooks.sh_coefficient_count(d)


def test_accepted_appearances(C, dr_jit, dr_ad, suffix):
    mod = dr_ad if suffix else dr_jit
    a = C.SurfelAppearance.sh(mod.Float([1] * 10), mod.Float([0] * 270), 2)
    assert (a.color_model, a.channel_count, a.sh_degree, a.surfel_count) == (C.SurfelColorModel.SH, 3, 2, 10)
    a = C.SurfelAppearance.features(mod.Float([1] * 3), mod.Float([0] * 12), 4)
    assert (a.color_model, a.channel_count, a.sh_degree, a.surfel_count) == (
        C.SurfelColorModel.FeatureChannels, 4, 0, 3)
    # ConstantRGB through the general constructor with one channel; the
    # degree is stored unchanged even where the model does not read it.
    a = C.SurfelAppearance(mod.Float([1, 1]), mod.Float([0, 0]), C.SurfelColorModel.ConstantRGB, 1, 7)
    assert (a.color_model, a.channel_count, a.sh_degree, a.surfel_count) == (C.SurfelColorModel.ConstantRGB, 1, 7, 2)
    a = C.SurfelAppearance(mod.Float([1]), mod.Float([0] * 48), C.SurfelColorModel.SH, 5, 3)
    assert a.sh_degree == 3 and a.channel_count == 5


@pytest.mark.parametrize("given", ["omitted", "empty", "keyword-empty"])
def test_cloud_opacity_and_value_default_to_one(C, dr_jit, dr_ad, suffix, given):
    mod = dr_ad if suffix else dr_jit
    args = (v3(mod, 4), lanes3(mod, 4), lanes3(mod, 4))
    if given == "omitted":
        c = C.SurfelCloud(*args)
    elif given == "empty":
        c = C.SurfelCloud(*args, mod.Float(), mod.Float())
    else:
        c = C.SurfelCloud(*args, value=mod.Float())
    assert c.surfel_count == 4
    assert values(c.opacity) == [1.0] * 4 and values(c.value) == [1.0] * 4


def test_records_share_the_given_variables(C, dr_jit, dr_ad):
    centre, op, val = v3(dr_jit, 3), dr_jit.Float([0.1, 0.2, 0.3]), dr_jit.Float([4, 5, 6])
    c = C.SurfelCloud(centre, lanes3(dr_jit, 3), lanes3(dr_jit, 3), op, val)
    got = c.center
    assert type(got) is dr_ad.Array3f and type(c.opacity) is dr_ad.Float
    assert got.x.index == centre.x.index and c.opacity.index == op.index and c.value.index == val.index
    assert not dr.grad_enabled(got) and not dr.grad_enabled(c.opacity)
    # Two reads are two objects over the record's variables.
    assert c.center is not c.center and c.center.x.index == c.center.x.index
    a = C.SurfelAppearance.features(op, val, 1)
    assert type(a.values) is dr_ad.Float and a.values.index == val.index
    g = C.SurfelGeometry(centre, lanes3(dr_jit, 3), lanes3(dr_jit, 3))
    assert type(g.tangent_v) is dr_ad.Array3f and g.center.x.index == centre.x.index


def test_ad_records_keep_the_ad_variables(C, dr_ad):
    centre, op = v3(dr_ad, 2), dr_ad.Float([0.5, 0.25])
    dr.enable_grad(centre, op)
    c = C.SurfelCloud(centre, lanes3(dr_ad, 2), lanes3(dr_ad, 2), op)
    assert c.center.x.index_ad == centre.x.index_ad and c.opacity.index_ad == op.index_ad
    dr.backward(dr.sum(2 * c.center.x + 3 * c.opacity))
    assert values(dr.grad(centre.x)) == [2, 2] and values(dr.grad(op)) == [3, 3]


def test_rgb_interleaves_and_passes_weighted_gradients(C, dr_jit, dr_ad, suffix):
    mod = dr_ad if suffix else dr_jit
    rgb = mod.Array3f([1, 2, 3], [10, 20, 30], [100, 200, 300])
    a = C.SurfelAppearance.rgb(mod.Float([1, 1, 1]), rgb)
    assert values(a.values) == [1, 10, 100, 2, 20, 200, 3, 30, 300]
    assert (a.color_model, a.channel_count, a.sh_degree, a.surfel_count) == (C.SurfelColorModel.ConstantRGB, 3, 0, 3)
    if not suffix:
        return
    dr.enable_grad(rgb)
    a = C.SurfelAppearance.rgb(mod.Float([1, 1, 1]), rgb)
    w = dr_ad.Float([float(k + 1) for k in range(9)])
    dr.backward(dr.sum(w * a.values))
    # values[3i + k] holds component k of surfel i, so it receives weight 3i + k + 1.
    assert vec_values(dr.grad(rgb)) == [[1, 4, 7], [2, 5, 8], [3, 6, 9]]


def test_appearance_copy_and_move(C, hooks, dr_ad):
    src = C.SurfelAppearance.features(dr_ad.Float([1, 2]), dr_ad.Float([3, 4, 5, 6]), 2)
    index = src.values.index
    refs = hooks.jit_ref_count(index)
    cp = hooks.record_copy(src)
    assert type(cp) is C.SurfelAppearance and cp.values.index == index
    assert hooks.jit_ref_count(index) == refs + 1
    moved = hooks.record_move(src)
    assert dr.width(src.values) == 0 and dr.width(src.opacity) == 0
    assert (moved.channel_count, moved.surfel_count, moved.color_model) == (2, 2, C.SurfelColorModel.FeatureChannels)
    del cp
    gc.collect()
    assert hooks.jit_ref_count(index) == refs
    for make in (lambda: C.SurfelCloud(v3(dr_ad, 2), lanes3(dr_ad, 2), lanes3(dr_ad, 2)),
                 lambda: C.SurfelGeometry(v3(dr_ad, 2), lanes3(dr_ad, 2), lanes3(dr_ad, 2))):
        s = make()
        cp = hooks.record_copy(s)
        mv = hooks.record_move(s)
        assert s.center.x.index == 0 and mv.center.x.index == cp.center.x.index
        assert mv.surfel_count == cp.surfel_count == 2


@pytest.mark.parametrize(
    "call",
    [
        lambda C, m: C.SurfelCloud(None, lanes3(m, 1), lanes3(m, 1)),
        lambda C, m: C.SurfelCloud(lanes3(m, 1), lanes3(m, 1), lanes3(m, 1), None),
        lambda C, m: C.SurfelGeometry(lanes3(m, 1), lanes3(m, 1)),
        lambda C, m: C.SurfelGeometry("centre", lanes3(m, 1), lanes3(m, 1)),
        lambda C, m: C.SurfelAppearance(m.Float([1]), m.Float([1]), "FeatureChannels", 1),
        lambda C, m: C.SurfelAppearance(m.Float([1]), m.Float([1]), 9, 1),
        lambda C, m: C.SurfelAppearance(m.Float([1]), m.Float([1]), C.SurfelColorModel.SH, 1.0),
        lambda C, m: C.SurfelAppearance(m.Float([1]), m.Float([1]), C.SurfelRenderMode.RGB, 1),
        lambda C, m: C.SurfelAppearance.sh(m.Float([1]), m.Float([1] * 3), None),
        lambda C, m: C.SurfelAppearance.rgb(m.Float([1]), None),
    ],
    ids=["cloud-none-centre", "cloud-none-opacity", "geometry-missing", "geometry-str", "model-str",
         "model-int-out-of-range", "count-float", "model-of-another-enum", "sh-none", "rgb-none"],
)
def test_inputs_refuse_unconvertible_arguments(C, dr_ad, call):
    with pytest.raises(TypeError):
        call(C, dr_ad)


# --------------------------------------------------------------------------
# AD input that needs the converting pass keeps its gradients


def test_model_as_int_with_ad_arrays_keeps_gradients(C, dr_ad):
    op, vals = dr_ad.Float([0.5, 0.75]), dr_ad.Float([1, 2])
    dr.enable_grad(op, vals)
    a = C.SurfelAppearance(op, vals, 2, 1)
    assert a.color_model is C.SurfelColorModel.FeatureChannels
    dr.backward(dr.sum(dr_ad.Float([3, 5]) * a.opacity + a.values))
    assert values(dr.grad(op)) == [3, 5] and values(dr.grad(vals)) == [1, 1]


def test_mixed_flavours_reach_the_ad_overload(C, dr_jit, dr_ad):
    centre = v3(dr_ad, 2)
    dr.enable_grad(centre)
    g = C.SurfelGeometry(centre, lanes3(dr_jit, 2), lanes3(dr_jit, 2))
    c = C.SurfelCloud(centre, lanes3(dr_jit, 2), ([0, 0], 1, 0), dr_jit.Float([1, 1]))
    assert g.center.x.index_ad == centre.x.index_ad and c.center.x.index_ad == centre.x.index_ad
    rgb = dr_ad.Array3f([1, 2], [3, 4], [5, 6])
    dr.enable_grad(rgb)
    a = C.SurfelAppearance.rgb(dr_jit.Float([1, 1]), rgb)
    op = dr_ad.Float([1, 1])
    dr.enable_grad(op)
    f = C.SurfelAppearance.features(op, dr_jit.Float([1, 2, 3, 4]), 2)
    s = C.SurfelAppearance.sh(op, [0.0] * 6, 0)
    dr.backward(dr.sum(g.center.y + c.center.x) + dr.sum(a.values) + dr.sum(f.opacity + s.opacity))
    # x has a lane per surfel; the one-lane y was broadcast to both surfels.
    assert vec_values(dr.grad(centre)) == [[1, 1], [2], [0]]
    assert vec_values(dr.grad(rgb)) == [[1, 1], [1, 1], [1, 1]]
    assert values(dr.grad(op)) == [2, 2]


def test_jit_arrays_and_python_values_still_take_the_jit_overload(C, dr_jit, dr_ad):
    c = C.SurfelCloud(([0.0, 1.0, 2.0], 0, 0), ([1, 1, 1], 0, 0), dr_jit.Array3f([0, 0, 0], 1, 0))
    assert c.surfel_count == 3 and type(c.center) is dr_ad.Array3f
    assert vec_values(c.tangent_u) == [[1, 1, 1], [0, 0, 0], [0, 0, 0]]
    a = C.SurfelAppearance(dr_jit.Float([1]), [1, 2, 3], 0, 3)
    assert a.color_model is C.SurfelColorModel.ConstantRGB and values(a.values) == [1, 2, 3]


# --------------------------------------------------------------------------
# 3-vectors: y and z are read up to the lane count of x


def test_one_lane_y_and_z_are_broadcast_keeping_gradients(C, dr_jit, dr_ad, suffix):
    mod = dr_ad if suffix else dr_jit
    c = C.SurfelCloud(mod.Array3f([1, 2, 3], 0, 0), mod.Array3f([1, 1, 1], 0, 0), mod.Array3f([0, 0, 0], 1, 0))
    assert vec_values(c.center) == [[1, 2, 3], [0, 0, 0], [0, 0, 0]]
    assert vec_values(c.tangent_v) == [[0, 0, 0], [1, 1, 1], [0, 0, 0]]
    assert [dr.width(x) for x in c.tangent_u] == [3, 3, 3]
    g = C.SurfelGeometry(mod.Array3f([1, 2], 5, 6), mod.Array3f([1, 1], 0, 0), mod.Array3f([0, 0], 1, 0))
    assert vec_values(g.center) == [[1, 2], [5, 5], [6, 6]]
    if suffix:
        y = dr_ad.Float(5)
        dr.enable_grad(y)
        g = C.SurfelGeometry(dr_ad.Array3f(dr_ad.Float([1, 2, 3]), y, 0), lanes3(dr_ad, 3), lanes3(dr_ad, 3))
        dr.backward(dr.sum(g.center.y))
        assert values(dr.grad(y)) == [3]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda C, m: C.SurfelCloud(m.Array3f([1, 2, 3], m.Float([0, 1]), 0), lanes3(m, 3), lanes3(m, 3)),
         "SurfelCloud(): center.y and center.z must each have one lane or as many lanes as center.x."),
        (lambda C, m: C.SurfelGeometry(lanes3(m, 3), m.Array3f([1, 2, 3], 0, m.Float()), lanes3(m, 3)),
         "SurfelGeometry(): tangent_u.y and tangent_u.z must each have one lane or as many lanes as tangent_u.x."),
        (lambda C, m: C.SurfelGeometry(m.Array3f(1, m.Float([1, 2]), 0), lanes3(m, 1), lanes3(m, 1)),
         "SurfelGeometry(): center.y and center.z must each have one lane or as many lanes as center.x."),
        (lambda C, m: C.SurfelCloud(lanes3(m, 2), lanes3(m, 2), m.Array3f([1, 2], 0, m.Float([1, 2, 3]))),
         "SurfelCloud(): tangent_v.y and tangent_v.z must each have one lane or as many lanes as tangent_v.x."),
        (lambda C, m: C.SurfelAppearance.rgb(m.Float([1, 1, 1]), m.Array3f([1, 2, 3], m.Float([1, 2]), 0)),
         "SurfelAppearance::rgb(): rgb.y and rgb.z must each have one lane or as many lanes as rgb.x."),
    ],
    ids=["cloud-centre-y", "geometry-tangent_u-z-empty", "geometry-one-surfel-wide-y", "cloud-tangent_v-z",
         "rgb-green"],
)
def test_other_y_or_z_lane_counts_are_refused(C, dr_jit, dr_ad, suffix, call, message):
    mod = dr_ad if suffix else dr_jit
    with pytest.raises(RuntimeError) as e:
        call(C, mod)
    assert str(e.value) == message


def test_rgb_broadcasts_one_lane_components(C, dr_jit):
    a = C.SurfelAppearance.rgb(dr_jit.Float([1, 1]), dr_jit.Array3f([1, 2], 0.5, 0.25))
    assert values(a.values) == [1, 0.5, 0.25, 2, 0.5, 0.25]


def test_surfel_section_registers_after_core_types_and_before_mesh(C):
    names = list(vars(C))
    order = ["SceneEdgeBVHStats", "SurfelGeometry", "SurfelAppearance", "SurfelCloud", "Mesh", "Scene"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
