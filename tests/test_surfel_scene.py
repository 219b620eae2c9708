"""SurfelScene: construction, option checks, proxy geometry, build and updates.

The proxy mesh is checked against an independent NumPy construction from the
shape tables; counts and messages against the documented values.
"""

import math

import drjit as dr
import numpy as np
import pytest

from helpers import vec3, with_fields

S = 0.66158456
Q = 1.0704663
ICO_VERTS = [(-S, Q, 0), (S, Q, 0), (-S, -Q, 0), (S, -Q, 0), (0, -S, Q), (0, S, Q), (0, -S, -Q), (0, S, -Q),
             (Q, 0, -S), (Q, 0, S), (-Q, 0, -S), (-Q, 0, S)]
ICO_TRIS = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
            (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11),
            (6, 2, 10), (8, 6, 7), (9, 8, 1)]
SHAPES = {  # mode: (vertex coefficients (a, b, w), triangles)
    0: (ICO_VERTS, ICO_TRIS),
    1: ([(-1, -1, 0), (1, -1, 0), (1, 1, 0), (-1, 1, 0)], [(0, 1, 2), (0, 2, 3)]),
    2: ([(-2, -1, 0), (2, -1, 0), (0, 3, 0)], [(0, 1, 2)]),
}
DEFAULT_EXTENT = math.sqrt(2 * math.log(255)) * 1.0001 + 1e-6


def geometry(C, mod, centres, tu=None, tv=None):
    centres = np.asarray(centres, dtype=np.float32)
    n = len(centres)
    tu = np.tile([1, 0, 0], (n, 1)) if tu is None else np.asarray(tu, dtype=np.float32)
    tv = np.tile([0, 1, 0], (n, 1)) if tv is None else np.asarray(tv, dtype=np.float32)
    return C.SurfelGeometry(vec3(mod, centres), vec3(mod, tu), vec3(mod, tv)), (centres, tu, tv)


def options(C, **kw):
    return with_fields(C.SurfelTraceOptions(), **kw)


def reference_proxy(centres, tu, tv, mode, extent, eps=0.001):
    """Proxy vertices and indices built straight from the tables."""
    coeffs, tris = SHAPES[mode]
    V = len(coeffs)
    verts, idx, owner = [], [], []
    for i, (c, u, v) in enumerate(zip(centres.astype(np.float64), tu.astype(np.float64), tv.astype(np.float64))):
        e = extent[i] if np.ndim(extent) else extent
        m = np.cross(u, v)
        ln = np.linalg.norm(m)
        m = m / ln if ln * ln > 1e-16 else m
        for a, b, w in coeffs:
            verts.append(c + e * (a * u + b * v) + e * eps * w * m)
        for t in tris:
            idx.extend(i * V + k for k in t)
            owner.append(i)
    return np.array(verts), np.array(idx), np.array(owner)


# --------------------------------------------------------------------------
# Construction and option checks


def test_construction_from_cloud_and_geometry(C, dr_jit):
    g, _ = geometry(C, dr_jit, [[0, 0, 0], [1, 0, 0]])
    cloud = C.SurfelCloud(g.center, g.tangent_u, g.tangent_v, dr_jit.Float([0.5, 0.25]), dr_jit.Float([3, 4]))
    for s in (C.SurfelScene(g), C.SurfelScene(cloud), C.SurfelScene(options=C.SurfelTraceOptions(), cloud=cloud),
              C.SurfelScene(geometry=g)):
        assert s.is_ready() is False
        assert (s.surfel_count, s.triangle_count, s.build_count) == (2, 0, 0)


def test_empty_inputs_are_refused(C):
    with pytest.raises(RuntimeError, match=r"^SurfelScene\(\): cloud must contain at least one surfel\.$"):
        C.SurfelScene(C.SurfelCloud())
    with pytest.raises(RuntimeError, match=r"^SurfelScene\(\): geometry must contain at least one surfel\.$"):
        C.SurfelScene(C.SurfelGeometry())


@pytest.mark.parametrize(
    "call",
    [lambda C, g: C.SurfelScene(g, None), lambda C, g: C.SurfelScene(None), lambda C, g: C.SurfelScene(g, 3),
     lambda C, g: C.SurfelScene(C.SurfelAppearance()), lambda C, g: C.SurfelScene(g, C.SurfelRenderOptions())],
    ids=["options-none", "none", "options-int", "appearance", "render-options"],
)
def test_constructor_refuses_other_types(C, dr_jit, call):
    g, _ = geometry(C, dr_jit, [[0, 0, 0]])
    with pytest.raises(TypeError):
        call(C, g)


OPTION_CASES = [
    ("alpha_min", 0.0, "alpha_min must be in (0, 1)."),
    ("alpha_min", 1.0, "alpha_min must be in (0, 1)."),
    ("alpha_min", math.nan, "alpha_min must be in (0, 1)."),
    ("cutoff", 0.0, "cutoff must be positive."),
    ("cutoff", -math.inf, "cutoff must be positive."),
    ("cutoff", math.nan, "cutoff must be positive."),
    ("alpha_cap", 0.0, "alpha_cap must be in (0, 1]."),
    ("alpha_cap", 1.5, "alpha_cap must be in (0, 1]."),
    ("alpha_cap", math.nan, "alpha_cap must be in (0, 1]."),
    ("proxy_epsilon", 0.0, "proxy_epsilon must be positive."),
    ("proxy_epsilon", math.nan, "proxy_epsilon must be positive."),
    ("max_candidate_hits", 0, "max_candidate_hits must be positive."),
    ("transmittance_min", 1.0, "transmittance_min must be in [0, 1)."),
    ("transmittance_min", -0.1, "transmittance_min must be in [0, 1)."),
    ("transmittance_min", math.nan, "transmittance_min must be in [0, 1)."),
    ("max_trace_segments", 0, "max_trace_segments must be positive."),
]


@pytest.mark.parametrize("member, value, message", OPTION_CASES)
def test_option_checks(C, dr_jit, member, value, message):
    g, _ = geometry(C, dr_jit, [[0, 0, 0]])
    cloud = C.SurfelCloud(g.center, g.tangent_u, g.tangent_v)
    for source in (g, cloud):
        with pytest.raises(RuntimeError) as e:
            C.SurfelScene(source, options(C, **{member: value}))
        assert str(e.value) == "SurfelScene(): " + message


def test_option_checks_run_in_order_and_boundaries_pass(C, dr_jit):
    g, _ = geometry(C, dr_jit, [[0, 0, 0]])
    with pytest.raises(RuntimeError, match=r"alpha_min"):
        C.SurfelScene(g, options(C, alpha_min=0.0, cutoff=0.0, max_trace_segments=0))
    with pytest.raises(RuntimeError, match=r"cutoff"):
        C.SurfelScene(g, options(C, cutoff=0.0, max_trace_segments=0))
    s = C.SurfelScene(g, options(C, alpha_cap=1.0, transmittance_min=0.0, max_candidate_hits=1,
                                 max_trace_segments=1, cutoff=math.inf, primitive_mode=2))
    s.build()
    assert s.triangle_count == 1


def test_scene_keeps_its_own_option_copy(C, dr_jit):
    g, _ = geometry(C, dr_jit, [[0, 0, 0], [0, 0, 1]])
    o = options(C, primitive_mode=C.SurfelPrimitiveMode.QuadTriangles)
    s = C.SurfelScene(g, o)
    o.primitive_mode = C.SurfelPrimitiveMode.SingleTriangle
    o.alpha_min = 0.0  # would fail the build's check if the scene read it
    s.build()
    assert s.triangle_count == 4


# --------------------------------------------------------------------------
# Build, proxy geometry, updates


@pytest.mark.parametrize("mode, per_surfel", [(0, 20), (1, 2), (2, 1)])
def test_triangle_count_per_primitive_mode(C, dr_jit, hooks, mode, per_surfel):
    g, _ = geometry(C, dr_jit, [[0, 0, 0], [2, 0, 0], [4, 0, 0]])
    s = C.SurfelScene(g, options(C, primitive_mode=mode))
    s.build()
    assert s.is_ready() is True and s.build_count == 1
    assert s.triangle_count == 3 * per_surfel
    verts, idx, owner, nv = hooks.surfel_proxy(s)
    assert nv == 3 * len(SHAPES[mode][0]) and dr.width(verts) == 3 * nv and dr.width(idx) == 3 * s.triangle_count
    assert list(owner.numpy()) == [i for i in range(3) for _ in range(per_surfel)]
    state = hooks.surfel_optix_state(s)
    assert state[0] != 0 and state[3:] == (nv, s.triangle_count)


@pytest.mark.parametrize("mode", [0, 1, 2])
def test_proxy_matches_the_tables(C, dr_jit, hooks, mode):
    rng = np.random.default_rng(mode)
    centres = rng.normal(size=(4, 3))
    tu = rng.normal(size=(4, 3))
    tv = rng.normal(size=(4, 3))
    g, (c, u, v) = geometry(C, dr_jit, centres, tu, tv)
    s = C.SurfelScene(g, options(C, primitive_mode=mode))
    s.build()
    verts, idx, owner, _ = hooks.surfel_proxy(s)
    ref_v, ref_i, ref_o = reference_proxy(c, u, v, mode, DEFAULT_EXTENT)
    assert np.allclose(np.asarray(verts.numpy()).reshape(-1, 3), ref_v, rtol=1e-5, atol=1e-5)
    assert list(idx.numpy()) == list(ref_i) and list(owner.numpy()) == list(ref_o)


def test_documented_proxy_indices(C, dr_jit, hooks):
    g, _ = geometry(C, dr_jit, [[0, 0, 0], [1, 0, 0], [2, 0, 0]])
    s = C.SurfelScene(g)
    s.build()
    idx = list(hooks.surfel_proxy(s)[1].numpy())
    assert idx[60:63] == [12, 23, 17]
    s = C.SurfelScene(g, options(C, primitive_mode=1))
    s.build()
    assert list(hooks.surfel_proxy(s)[1].numpy())[6:12] == [4, 5, 6, 4, 6, 7]


@pytest.mark.parametrize(
    "opts, opacities, expected",
    [
        ({}, [1.0, 0.5], [DEFAULT_EXTENT] * 2),
        ({"cutoff": 2.0}, [1.0, 0.5], [2 * 1.0001 + 1e-6] * 2),
        ({"opacity_aware_proxy_bounds": True}, [1.0, 0.5, 1 / 255, 0.001],
         [DEFAULT_EXTENT, math.sqrt(2 * math.log(0.5 * 255)) * 1.0001 + 1e-6, 1e-6, 1e-6]),
        ({"opacity_aware_proxy_bounds": True, "cutoff": 2.0}, [1.0, 0.001], [2 * 1.0001 + 1e-6, 1e-6]),
        ({"alpha_min": 0.5}, [1.0], [math.sqrt(2 * math.log(2)) * 1.0001 + 1e-6]),
    ],
)
def test_proxy_extent(C, dr_jit, hooks, opts, opacities, expected):
    n = len(opacities)
    g, _ = geometry(C, dr_jit, [[3 * i, 0, 0] for i in range(n)])
    cloud = C.SurfelCloud(g.center, g.tangent_u, g.tangent_v, dr_jit.Float(opacities))
    s = C.SurfelScene(cloud, options(C, primitive_mode=1, **opts))
    s.build()
    verts = hooks.surfel_proxy(s)[0]
    # vertex 0 of a quad is c - e*tu - e*tv: its x is c_x - e.
    got = [3 * i - np.asarray(verts.numpy()).reshape(-1, 3)[4 * i][0] for i in range(n)]
    assert np.allclose(got, expected, rtol=1e-5, atol=1e-7)


def test_degenerate_tangents_give_a_flat_finite_proxy(C, dr_jit, hooks):
    g, _ = geometry(C, dr_jit, [[0, 0, 0]], tu=[[1, 0, 0]], tv=[[2, 0, 0]])
    s = C.SurfelScene(g)
    s.build()
    v = np.asarray(hooks.surfel_proxy(s)[0].numpy()).reshape(-1, 3)
    assert np.all(np.isfinite(v))
    assert np.all(v[:, 1] == 0) and np.all(v[:, 2] == 0)


def test_build_and_update_counts(C, dr_jit, hooks):
    g, _ = geometry(C, dr_jit, [[0, 0, 0], [1, 0, 0]])
    s = C.SurfelScene(g)
    with pytest.raises(RuntimeError) as e:
        s.update_geometry(g)
    assert str(e.value) == "SurfelScene::update_geometry(): scene is not built."
    s.build()
    s.build()
    assert s.build_count == 2 and s.triangle_count == 40
    g3, _ = geometry(C, dr_jit, [[0, 0, 0], [1, 0, 0], [2, 0, 0]])
    before = list(hooks.surfel_proxy(s)[0].numpy())
    with pytest.raises(RuntimeError) as e:
        s.update_geometry(g3)
    assert str(e.value) == "SurfelScene::update_geometry(): geometry surfel count must match the built scene."
    assert s.build_count == 2 and s.surfel_count == 2 and list(hooks.surfel_proxy(s)[0].numpy()) == before
    moved, _ = geometry(C, dr_jit, [[0, 0, 5], [1, 0, 5]])
    s.update_geometry(moved)
    assert s.build_count == 3 and s.is_ready()
    v = np.asarray(hooks.surfel_proxy(s)[0].numpy()).reshape(-1, 3)
    assert np.allclose(v[:, 2].mean(), 5)
    app = C.SurfelAppearance.features(dr_jit.Float([1, 1]), dr_jit.Float([1, 2, 3, 4]), 2)
    s.update_appearance(app)
    assert s.build_count == 3


def test_update_appearance(C, dr_jit, hooks):
    g, _ = geometry(C, dr_jit, [[0, 0, 0], [1, 0, 0]])
    s = C.SurfelScene(g)
    for bad in (C.SurfelAppearance(), C.SurfelAppearance.features(dr_jit.Float([1]), dr_jit.Float([1]), 1)):
        with pytest.raises(RuntimeError) as e:
            s.update_appearance(bad)
        assert str(e.value) == "SurfelScene::update_appearance(): appearance surfel count must match geometry."
    # Before a build, and the caches follow the appearance.
    coeffs = dr_jit.Float([float(k) for k in range(2 * 12)])
    s.update_appearance(C.SurfelAppearance.sh(dr_jit.Float([0.5, 0.25]), coeffs, 1))
    _, opacity, first, values, channels, degree, model = hooks.surfel_caches(s)
    assert list(opacity.numpy()) == [0.5, 0.25] and list(first.numpy()) == [0, 12]
    assert (channels, degree, model) == (3, 1, C.SurfelColorModel.SH)
    s.build()
    assert s.is_ready()


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda C, m: C.SurfelAppearance.features(m.Float([1, 1, 1]), m.Float([1, 2, 3, 4, 5, 6]), 2), [1, 3, 5]),
        (lambda C, m: C.SurfelAppearance.rgb(m.Float([1, 1]), m.Array3f([7, 8], [0, 0], [0, 0])), [7, 8]),
        (lambda C, m: C.SurfelAppearance.sh(m.Float([1, 1]), m.Float([float(k) for k in range(54)]), 2), [0, 27]),
        (lambda C, m: C.SurfelAppearance(), [1]),
    ],
    ids=["features", "rgb", "sh", "default"],
)
def test_first_channel_values(C, hooks, dr_ad, make, expected):
    assert list(hooks.first_channel_values(make(C, dr_ad)).numpy()) == expected


def test_first_channel_values_is_differentiable(C, hooks, dr_ad):
    values = dr_ad.Float([1, 2, 3, 4])
    dr.enable_grad(values)
    a = C.SurfelAppearance.features(dr_ad.Float([1, 1]), values, 2)
    dr.backward(dr.sum(hooks.first_channel_values(a) * dr_ad.Float([3, 5])))
    assert list(dr.grad(values).numpy()) == [3, 0, 5, 0]


def test_cloud_scene_appearance_is_one_feature_channel(C, dr_jit, hooks):
    g, _ = geometry(C, dr_jit, [[0, 0, 0], [1, 0, 0]])
    s = C.SurfelScene(C.SurfelCloud(g.center, g.tangent_u, g.tangent_v, dr_jit.Float([0.5, 0.8]),
                                    dr_jit.Float([2, 4])))
    s.build()
    _, opacity, first, values, channels, degree, model = hooks.surfel_caches(s)
    assert list(values.numpy()) == [2, 4] and list(first.numpy()) == [2, 4]
    assert (channels, degree, model) == (1, 0, C.SurfelColorModel.FeatureChannels)
    s = C.SurfelScene(g)
    s.build()
    _, opacity, first, values, *_ = hooks.surfel_caches(s)
    assert list(opacity.numpy()) == [1, 1] and list(values.numpy()) == [1, 1]


# --------------------------------------------------------------------------
# The legacy pipeline and the surfel retired list


def test_legacy_pipeline_only_without_single_launch(C, dr_jit, hooks):
    g, _ = geometry(C, dr_jit, [[0, 0, 0]])
    s = C.SurfelScene(g)
    s.build()
    assert hooks.surfel_optix_state(s)[1:3] == (0, 0)
    legacy = C.SurfelScene(g, options(C, single_launch=False))
    legacy.build()
    assert all(v != 0 for v in hooks.surfel_optix_state(legacy)[1:3])


def test_rebuilds_park_legacy_pipelines_and_flush_at_32(C, dr_jit, hooks):
    g, _ = geometry(C, dr_jit, [[0, 0, 0]])
    s = C.SurfelScene(g, options(C, single_launch=False))
    s.build()
    seen = []
    for _ in range(34):
        s.build()  # the previous state's pair is parked
        seen.append(hooks.retired_surfel_pipeline_count())
    # Every rebuild parks one pair; reaching 32 flushes the list.
    assert all(b == (a + 1) % 32 for a, b in zip(seen, seen[1:]))
    assert 0 in seen


def test_surfel_count_overflowing_the_proxy_lanes_is_refused(C, dr_jit):
    def literal_geometry(n):
        x = dr.zeros(dr_jit.Float, n)
        return C.SurfelGeometry(dr_jit.Array3f(x, 0, 0), dr_jit.Array3f(x, 0, 0), dr_jit.Array3f(x, 1, 0))

    limit = (2**32 - 1) // 60  # 3 * 20 index lanes per surfel
    s = C.SurfelScene(literal_geometry(limit + 1))
    with pytest.raises(RuntimeError) as e:
        s.build()
    assert str(e.value) == ("SurfelScene::build(): surfel_count is too large for the proxy mesh "
                            f"(at most {limit} surfels with this primitive_mode).")
    assert not s.is_ready() and s.build_count == 0


def test_surfel_scene_members_in_order(C):
    names = [n for n in vars(C.SurfelScene) if not n.startswith("_")]
    assert names == ["build", "is_ready", "update_geometry", "update_appearance", "surfel_count", "triangle_count",
                     "build_count", "intersect", "composite_alpha", "composite_alpha_reference", "render",
                     "shadow_test", "visible"]
    assert C.SurfelScene.__doc__ is None
