"""Surfel rendering: SH colour, channels, modes, the compatibility rules, and
the plain and differentiable renders against a NumPy brute force written from
the surfel model and against finite differences.

The plain render's SH and channels run in the composite raygen, the
differentiable render's in Dr.Jit arithmetic: comparing the two catches a
mismatch between the two implementations.
"""

import math

import drjit as dr
import numpy as np
import pytest

from helpers import read_png, vec3, with_fields
from references import surfel_hits
from test_surfel_queries import vals

INF = math.inf
SH_C = [0.2820948, 0.48860252, 1.0925485, 0.31539157, 0.54627424, 0.5900436, 2.8906114, 0.4570458, 0.37317634,
        1.4453057]


def sh_np(w):
    x, y, z = w
    c = SH_C
    return np.array([c[0], c[1] * y, c[1] * z, c[1] * x, c[2] * x * y, c[2] * y * z, c[3] * (3 * z * z - 1),
                     c[2] * x * z, c[4] * (x * x - y * y), c[5] * y * (3 * x * x - y * y), c[6] * x * y * z,
                     c[7] * y * (5 * z * z - 1), c[8] * z * (5 * z * z - 3), c[7] * x * (5 * z * z - 1),
                     c[9] * z * (x * x - y * y), c[5] * x * (x * x - 3 * y * y)])


def options(C, **kw):
    return with_fields(C.SurfelTraceOptions(), **kw)


def flavours(C, dr_jit, dr_ad):
    return ((dr_jit, C.Ray), (dr_ad, C.RayAD))


def np_channel(model, values, cc, sh_deg, i, ch, degree, w):
    if model == "sh":
        ka, kr = (sh_deg + 1) ** 2, (degree + 1) ** 2
        j = ch if ch < 3 else 0
        return sum(values[(i * ka + k) * 3 + j] * sh_np(w)[k] for k in range(kr))
    return values[i * cc + min(ch, cc - 1)]


def np_render(o, d, c, tu, tv, opacity, model, values, cc, sh_deg, C, degree, bg):
    """channels (N x C), alpha, transmittance, depth, normal (N x 3)."""
    out = []
    for ro, rd in zip(o, d):
        w = -rd / np.linalg.norm(rd)
        T, A, D, N = 1.0, 0.0, 0.0, np.zeros(3)
        ch = np.zeros(C)
        for t, i, a, n in surfel_hits(ro, rd, c, tu, tv, opacity):
            wt = T * a
            for k in range(C):
                ch[k] += wt * np_channel(model, values, cc, sh_deg, i, k, degree, w)
            A += wt
            D += wt * t
            N += wt * n
            T *= 1 - a
        if C > 2:
            ch[:3] += T * np.asarray(bg)
        out.append((ch, A, T, D / A if A > 0 else INF, N / A if A > 0 else np.zeros(3)))
    return out


def f32(a):
    return np.asarray(a, dtype=np.float32).astype(np.float64)


def make_appearance(C, mod, model, m, rng, sh_deg=0, cc=3):
    opacity = rng.uniform(0.2, 0.9, m)
    if model == "rgb":
        rgb = rng.uniform(0, 1, (m, 3))
        ap = C.SurfelAppearance.rgb(mod.Float(opacity), vec3(mod, rgb))
        return ap, opacity, rgb.ravel(), 3
    if model == "sh":
        coeffs = rng.normal(size=m * 3 * (sh_deg + 1) ** 2) * 0.5
        return C.SurfelAppearance.sh(mod.Float(opacity), mod.Float(coeffs), sh_deg), opacity, coeffs, 3
    values = rng.uniform(-1, 2, m * cc)
    return C.SurfelAppearance.features(mod.Float(opacity), mod.Float(values), cc), opacity, values, cc


def random_surfels(rng, m):
    c = np.stack([rng.uniform(-1, 1, m), rng.uniform(-1, 1, m), rng.uniform(1, 5, m)], 1)
    return c, rng.normal(size=(m, 3)) * 0.5, rng.normal(size=(m, 3)) * 0.5


# --------------------------------------------------------------------------
# SH colour


def sh_scene(C, mod, degree, coeffs, opts=None):
    g = C.SurfelGeometry(mod.Array3f([0], [0], [2]), mod.Array3f([1], 0, 0), mod.Array3f([0], 1, 0))
    s = C.SurfelScene(g, opts or options(C))
    s.update_appearance(C.SurfelAppearance.sh(mod.Float([0.8]), coeffs, degree))
    s.build()
    return s


def test_documented_sh_colour(C, dr_jit, dr_ad):
    ray_of = lambda mod, Ray: Ray(mod.Array3f(0.3, 0, 0), mod.Array3f(0, 0, 1))  # noqa: E731
    red = [1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0]  # red coefficients (1, 0, 1, 0)
    for mod, Ray in flavours(C, dr_jit, dr_ad):
        s = sh_scene(C, mod, 1, mod.Float(red))
        r = s.render(ray_of(mod, Ray), C.SurfelRenderOptions.rgb(sh_degree=1))
        assert vals(r.rgb.x) == pytest.approx([-0.157937], abs=1e-6) and vals(r.rgb.y) == [0]
        assert vals(r.alpha) == pytest.approx([0.764798], abs=1e-6)
        bg = C.SurfelRenderOptions.rgb(sh_degree=1, background_rgb=dr.scalar.Array3f(1, 0, 0))
        assert vals(s.render(ray_of(mod, Ray), bg).rgb.x) == pytest.approx([0.077265], abs=1e-6)

    coeffs = dr_ad.Float(red)
    dr.enable_grad(coeffs)
    s = sh_scene(C, dr_ad, 1, coeffs)
    r = s.render(ray_of(dr_ad, C.RayAD), C.SurfelRenderOptions.rgb(sh_degree=1))
    dr.backward(r.rgb.x)
    g = vals(dr.grad(coeffs))
    h = 1e-3
    f = lambda c0: vals(sh_scene(C, dr_jit, 1, dr_jit.Float([c0] + red[1:])).render(  # noqa: E731
        ray_of(dr_jit, C.Ray), C.SurfelRenderOptions.rgb(sh_degree=1)).rgb.x)[0]
    assert g[0] == pytest.approx(0.215746, abs=1e-5)
    assert g[0] == pytest.approx((f(1 + h) - f(1 - h)) / (2 * h), rel=1e-3)
    assert g[6] == pytest.approx(0.764798 * -0.48860252, abs=1e-5) and g[3] == 0 and g[1] == 0


def test_lower_render_degree_reads_the_leading_coefficients(C, dr_jit, dr_ad):
    # Degree 2 appearance (9 coefficients per colour, 27 per surfel) of two
    # surfels rendered at degree 1: only coefficients 0-3 of each colour count.
    rng = np.random.default_rng(4)
    coeffs = rng.normal(size=2 * 27)
    o, d = np.array([0.3, 0.2, 0.0]), np.array([0.1, -0.05, 1.0])
    for mod, Ray in flavours(C, dr_jit, dr_ad):
        g = C.SurfelGeometry(mod.Array3f([5, 0], [0, 0], [2, 2]), mod.Array3f([1, 1], 0, 0),
                             mod.Array3f([0, 0], 1, 0))
        s = C.SurfelScene(g)
        s.update_appearance(C.SurfelAppearance.sh(mod.Float([0.8, 0.8]), mod.Float(coeffs), 2))
        s.build()
        r = s.render(Ray(mod.Array3f(*map(float, o)), mod.Array3f(*map(float, d))),
                     C.SurfelRenderOptions.rgb(sh_degree=1))
        a = vals(r.alpha)[0]
        w = -d / np.linalg.norm(d)
        y = sh_np(w)
        expected = [a * sum(coeffs[27 + k * 3 + j] * y[k] for k in range(4)) for j in range(3)]
        assert [vals(x)[0] for x in r.rgb] == pytest.approx(expected, rel=1e-5, abs=1e-6)


# --------------------------------------------------------------------------
# channels, rules, modes


def one_surfel(C, mod, appearance, opts=None, z=2.0):
    g = C.SurfelGeometry(mod.Array3f([0], [0], [z]), mod.Array3f([1], 0, 0), mod.Array3f([0], 1, 0))
    s = C.SurfelScene(g, opts or options(C))
    s.update_appearance(appearance)
    s.build()
    return s


def test_channel_rules(C, dr_jit, dr_ad):
    RO, M = C.SurfelRenderOptions, C.SurfelColorModel
    for mod, Ray in flavours(C, dr_jit, dr_ad):
        ray = Ray(mod.Array3f(0, 0, 0), mod.Array3f(0, 0, 1))
        feat = one_surfel(C, mod, C.SurfelAppearance.features(mod.Float([0.5]), mod.Float([3.0, 7.0]), 2))
        r = feat.render(ray)  # a ConstantRGB request on two feature channels: (c0, c1, c1)
        assert [vals(x) for x in r.rgb] == [[1.5], [3.5], [3.5]]
        rgb = one_surfel(C, mod, C.SurfelAppearance.rgb(mod.Float([0.5]), mod.Array3f([0.2], [0.4], [0.6])))
        sh = one_surfel(C, mod, C.SurfelAppearance.sh(mod.Float([0.5]), mod.Float([1.0] * 12), 1))

        def ro(**kw):
            o = RO()
            for k, v in kw.items():
                setattr(o, k, v)
            return o

        cases = [
            (feat, ro(mode=C.SurfelRenderMode.Feature, channel_count=0),
             "SurfelRenderOptions.feature(): channel_count must be positive."),
            # the channel count comes before the degree
            (feat, ro(mode=C.SurfelRenderMode.Feature, channel_count=0, sh_degree=9),
             "SurfelRenderOptions.feature(): channel_count must be positive."),
            (rgb, ro(sh_degree=4), "SurfelScene::render(): sh_degree must be in [0, 3]."),
            (rgb, ro(sh_degree=-1, color_model=M.SH), "SurfelScene::render(): sh_degree must be in [0, 3]."),
            (rgb, ro(color_model=M.FeatureChannels), "SurfelScene::render(): render color model must match the "
                                                      "current appearance."),
            (rgb, RO.feature(3), "SurfelScene::render(): render color model must match the current appearance."),
            (sh, ro(color_model=M.ConstantRGB), "SurfelScene::render(): render color model must match the current "
                                                 "appearance."),
            (sh, RO.rgb(sh_degree=2), "SurfelScene::render(): sh_degree exceeds appearance SH degree."),
            (feat, RO.feature(3), "SurfelScene::render(): requested feature channel_count exceeds appearance."),
        ]
        for scene, opts, msg in cases:
            with pytest.raises(RuntimeError) as e:
                scene.render(ray, opts)
            assert str(e.value) == msg
        # Passing requests: SH of lower degree, features at or below the count, ConstantRGB on features.
        assert vals(sh.render(ray, ro(color_model=M.SH, sh_degree=0)).alpha) == [0.5]
        assert vals(feat.render(ray, RO.feature(2)).channels) == [1.5, 3.5]
        assert vals(rgb.render(ray, ro(sh_degree=3)).rgb.z) == pytest.approx([0.3])
        with pytest.raises(RuntimeError) as e:
            C.SurfelScene(C.SurfelGeometry(mod.Array3f([0], [0], [2]), mod.Array3f([1], 0, 0),
                                           mod.Array3f([0], 1, 0))).render(ray)
        assert str(e.value) == "SurfelScene::render(): scene is not built."


@pytest.mark.parametrize("mode", ["Alpha", "Depth", "RGB", "RGBDepth", "Feature2", "Feature4"])
def test_render_modes(C, dr_jit, dr_ad, mode):
    RO = C.SurfelRenderOptions
    bg = dr.scalar.Array3f(1, 0, 0)
    for mod, Ray in flavours(C, dr_jit, dr_ad):
        s = C.SurfelScene(C.SurfelGeometry(mod.Array3f([0, 0], [0, 0], [1, 2]), mod.Array3f([1, 1], 0, 0),
                                           mod.Array3f([0, 0], 1, 0)))
        s.update_appearance(C.SurfelAppearance.features(mod.Float([0.5, 0.5]),
                                                        mod.Float([1, 2, 3, 4, 5, 6, 7, 8]), 4))
        s.build()
        if mode.startswith("Feature"):
            ro = RO.feature(int(mode[-1]))
        else:
            ro = RO()
            ro.mode = getattr(C.SurfelRenderMode, mode)
        ro.background_rgb = bg
        # hit, miss, inactive
        ray = Ray(mod.Array3f([0, 9, 0], 0, 0), mod.Array3f(0, 0, 1))
        r = s.render(ray, ro, mod.Bool([True, True, False]))
        assert type(r) is (C.SurfelRenderAD if Ray is C.RayAD else C.SurfelRender)
        assert vals(r.alpha) == pytest.approx([0.75, 0, 0]) and vals(r.transmittance) == pytest.approx([0.25, 1, 1])
        assert vals(r.depth) == pytest.approx([(0.5 * 1 + 0.25 * 2) / 0.75, INF, INF])
        assert list(r.is_valid().numpy()) == [True, False, False]
        assert [vals(x) for x in r.normal] == [[0] * 3] * 3
        C_ = {"Alpha": 0, "Depth": 0, "RGB": 3, "RGBDepth": 3, "Feature2": 2, "Feature4": 4}[mode]
        assert r.channel_count == C_
        w = [0.5, 0.25]
        colour = lambda ch: w[0] * [1, 2, 3, 4][ch] + w[1] * [5, 6, 7, 8][ch]  # noqa: E731
        if C_ == 0:
            assert dr.width(r.channels) == 0 and [vals(x) for x in r.rgb] == [[0] * 3] * 3
        elif C_ == 2:
            assert vals(r.channels) == pytest.approx([colour(0), colour(1), 0, 0, 0, 0])
            assert [vals(x) for x in r.rgb] == [[0] * 3] * 3
        else:
            expected = [colour(ch) + (0.25 if ch == 0 else 0) for ch in range(C_)] + [1] + [0] * (C_ - 1) + [0] * C_
            assert vals(r.channels) == pytest.approx(expected)
            assert sum([vals(x) for x in r.rgb], []) == pytest.approx(
                [colour(0) + 0.25, 1, 0, colour(1), 0, 0, colour(2), 0, 0])


def test_normals(C, dr_jit, dr_ad):
    RO = C.SurfelRenderOptions
    for mod, Ray in flavours(C, dr_jit, dr_ad):
        tu = mod.Array3f([1, 1], [0, 0], [0, 0.5])
        s = C.SurfelScene(C.SurfelGeometry(mod.Array3f([0, 0], [0, 0], [1, 2]), tu, mod.Array3f([0, 0], 1, 0)),
                          options(C, transmittance_min=0.0))
        s.build()
        ray = Ray(mod.Array3f([0, 9], 0, 0), mod.Array3f(0, 0, 1))
        r = s.render(ray, RO.rgb(normal=True))
        n1 = np.array([-0.5, 0, 1]) / math.sqrt(1.25)
        expected = (0.99 * np.array([0, 0, -1.0]) + 0.0099 * -n1) / (0.99 + 0.0099)
        assert [vals(x)[0] for x in r.normal] == pytest.approx(list(expected), abs=1e-6)
        assert [vals(x)[1] for x in r.normal] == [0, 0, 0]
        assert [vals(x) for x in s.render(ray).normal] == [[0, 0]] * 3


# --------------------------------------------------------------------------
# plain and AD against a brute force


CASES = [("rgb", 0, 3, "RGB"), ("sh", 0, 3, "RGB"), ("sh", 1, 3, "RGB"), ("sh", 2, 3, "RGB"), ("sh", 3, 3, "RGB"),
         ("feature", 0, 5, "Feature"), ("feature", 0, 2, "RGB")]


@pytest.mark.parametrize("model, degree, cc, mode", CASES)
def test_render_matches_brute_force(C, dr_jit, dr_ad, model, degree, cc, mode):
    rng = np.random.default_rng(degree * 7 + cc)
    m, nrays = 7, 50
    c, tu, tv = random_surfels(rng, m)
    o = np.stack([rng.uniform(-1.5, 1.5, nrays), rng.uniform(-1.5, 1.5, nrays), np.zeros(nrays)], 1)
    d = np.tile([0.0, 0.0, 1.0], (nrays, 1)) + rng.normal(size=(nrays, 3)) * 0.2
    bg = (0.2, 0.5, 0.9)
    ro = C.SurfelRenderOptions.feature(cc) if mode == "Feature" else C.SurfelRenderOptions.rgb(
        sh_degree=degree, background_rgb=dr.scalar.Array3f(*bg), normal=True)
    ro.normal = True
    if model == "sh":
        ro.color_model = C.SurfelColorModel.SH
    Cn = cc if mode == "Feature" else 3
    got = {}
    for mod, Ray in flavours(C, dr_jit, dr_ad):
        ap, opacity, values, _ = make_appearance(C, mod, model, m, np.random.default_rng(11), degree, cc)
        s = C.SurfelScene(C.SurfelGeometry(vec3(mod, c), vec3(mod, tu), vec3(mod, tv)),
                          options(C, transmittance_min=0.0, max_candidate_hits=m))
        s.update_appearance(ap)
        s.build()
        r = s.render(Ray(vec3(mod, o), vec3(mod, d)), ro)
        got[mod] = r
    ref = np_render(f32(o), f32(d), f32(c), f32(tu), f32(tv), f32(opacity), model, f32(values), cc, degree, Cn,
                    degree, bg if mode != "Feature" else (0, 0, 0))
    assert sum(1 for x in ref if x[1] > 0) > 15
    for mod, r in got.items():
        assert r.channel_count == Cn
        ch = np.array(vals(r.channels)).reshape(nrays, Cn)
        assert np.allclose(ch, [x[0] for x in ref], rtol=1e-4, atol=2e-5)
        assert np.allclose(vals(r.alpha), [x[1] for x in ref], rtol=1e-5, atol=1e-6)
        assert np.allclose(vals(r.transmittance), [x[2] for x in ref], rtol=1e-5, atol=1e-6)
        assert np.allclose(vals(r.depth), [x[3] for x in ref], rtol=1e-5, atol=1e-6)
        assert np.allclose(np.array([vals(x) for x in r.normal]).T, [x[4] for x in ref], atol=2e-5)
        if Cn > 2:
            assert np.allclose(np.array([vals(x) for x in r.rgb]).T, ch[:, :3])
    for name in ("alpha", "transmittance", "depth", "channels"):
        assert vals(getattr(got[dr_jit], name)) == pytest.approx(vals(getattr(got[dr_ad], name)), rel=1e-5,
                                                                  abs=1e-6)


def test_transmittance_stop_and_continued_segments(C, dr_jit, dr_ad):
    for mod, Ray, expected in ((dr_jit, C.Ray, (0.6, 0.4)), (dr_ad, C.RayAD, (0.84, 0.16))):
        s = C.SurfelScene(C.SurfelGeometry(mod.Array3f([0, 0], 0, [1, 2]), mod.Array3f([1, 1], 0, 0),
                                           mod.Array3f([0, 0], 1, 0)), options(C, transmittance_min=0.5))
        s.update_appearance(C.SurfelAppearance.rgb(mod.Float([0.6, 0.6]), mod.Array3f([1.0] * 2, 1, 1)))
        s.build()
        r = s.render(Ray(mod.Array3f(0, 0, 0), mod.Array3f(0, 0, 1)))
        assert vals(r.alpha) == pytest.approx([expected[0]]) and vals(r.transmittance) == pytest.approx([expected[1]])
    # Continued segments: plain composites all four; AD keeps to one segment of K = 2.
    for mod, Ray, alpha in ((dr_jit, C.Ray, 1 - 0.5 ** 4), (dr_ad, C.RayAD, 0.75)):
        s = C.SurfelScene(C.SurfelGeometry(mod.Array3f([0] * 4, 0, [1, 2, 3, 4]), mod.Array3f([1.0] * 4, 0, 0),
                                           mod.Array3f([0.0] * 4, 1, 0)),
                          options(C, transmittance_min=0.0, max_candidate_hits=2, continue_after_full_buffer=True,
                                  collect_candidate_stats=True))
        s.update_appearance(C.SurfelAppearance.rgb(mod.Float([0.5] * 4), mod.Array3f([1.0] * 4, 1, 1)))
        s.build()
        r = s.render(Ray(mod.Array3f(0, 0, 0), mod.Array3f(0, 0, 1)))
        assert vals(r.alpha) == pytest.approx([alpha])
        assert vals(r.candidate_count) == ([4] if mod is dr_jit else [2])


def test_render_gradients_match_finite_differences(C, dr_ad):
    rng = np.random.default_rng(5)
    base = dict(c=np.array([[0.1, 0.0, 1.0], [-0.2, 0.1, 2.0], [0.0, -0.1, 3.0]]),
                tu=np.array([[0.9, 0.1, 0.0], [1.1, 0.0, 0.1], [1.0, -0.1, 0.0]]),
                op=np.array([0.5, 0.7, 0.4]), sh=rng.normal(size=3 * 3 * 4) * 0.5,
                o=np.array([[0.05, 0.02, 0.0], [0.3, -0.1, 0.0], [9.0, 9.0, 0.0]]))  # the last ray misses

    def run(p, grad=False):
        c, tu, o = vec3(dr_ad, p["c"]), vec3(dr_ad, p["tu"]), vec3(dr_ad, p["o"])
        op, sh = dr_ad.Float(p["op"]), dr_ad.Float(p["sh"])
        if grad:
            dr.enable_grad(c, tu, op, sh, o)
        s = C.SurfelScene(C.SurfelGeometry(c, tu, dr_ad.Array3f([0.0] * 3, 1, 0)), options(C, transmittance_min=0.0))
        s.update_appearance(C.SurfelAppearance.sh(op, sh, 1))
        s.build()
        r = s.render(C.RayAD(o, dr_ad.Array3f(0.05, 0, 1)),
                     C.SurfelRenderOptions.rgb(sh_degree=1, background_rgb=dr.scalar.Array3f(0.3, 0.2, 0.1)))
        depth = dr.select(r.alpha > 0, r.depth, 0)
        loss = dr.sum(r.rgb.x + 2 * r.rgb.y - r.rgb.z + 0.5 * depth + r.alpha)
        return loss, dict(c=c, tu=tu, op=op, sh=sh, o=o)

    loss, v = run(base, grad=True)
    dr.backward(loss)
    h = 1e-3
    for name, idx in [("c", (1, 2)), ("c", (0, 0)), ("tu", (2, 1)), ("op", (1,)), ("sh", (0,)), ("sh", (13,)),
                      ("sh", (29,)), ("o", (0, 0)), ("o", (1, 1))]:
        g = v[name] if name in ("op", "sh") else v[name][idx[1]]
        grad = vals(dr.grad(g))[idx[0]]
        hi = {k: np.array(x, dtype=float) for k, x in base.items()}
        lo = {k: np.array(x, dtype=float) for k, x in base.items()}
        hi[name][idx] += h
        lo[name][idx] -= h
        fd = (vals(run(hi)[0])[0] - vals(run(lo)[0])[0]) / (2 * h)
        assert grad == pytest.approx(fd, rel=5e-3, abs=2e-4), (name, idx)
    for name in ("c", "tu", "o"):
        assert all(np.isfinite(vals(dr.grad(x))).all() for x in v[name])
    assert vals(dr.grad(v["o"].x))[2] == 0


def test_render_lanes_beyond_32_bits_are_refused(C, dr_jit):
    # Literal rays take no memory: the refusal comes before any array is made.
    n = 2 ** 30 + 1
    s = one_surfel(C, dr_jit, C.SurfelAppearance.features(dr_jit.Float([0.5]), dr_jit.Float([1, 2, 3, 4]), 4))
    ray = C.Ray(dr_jit.Array3f(dr.zeros(dr_jit.Float, n), 0, 0), dr_jit.Array3f(0, 0, 1))
    with pytest.raises(RuntimeError) as e:
        s.render(ray, C.SurfelRenderOptions.feature(4))
    assert str(e.value) == (f"SurfelScene::render(): {n} rays with 4 channels need {4 * n} channel lanes, more "
                            "than the 4294967295 lanes of one array.")
    with pytest.raises(RuntimeError, match=r"^SurfelOptixScene::composite_alpha\(\): .* candidate slots"):
        s.composite_alpha(C.Ray(dr_jit.Array3f(dr.zeros(dr_jit.Float, 2 ** 29 + 1), 0, 0), dr_jit.Array3f(0, 0, 1)))


def test_render_binding(C, dr_jit, dr_ad):
    s = one_surfel(C, dr_jit, C.SurfelAppearance.rgb(dr_jit.Float([0.5]), dr_jit.Array3f([0.2], [0.4], [0.6])))
    ray = C.Ray(dr_jit.Array3f(0, 0, 0), dr_jit.Array3f(0, 0, 1))
    a = s.render(ray)
    b = s.render(ray, C.SurfelRenderOptions())
    c = s.render(ray=ray, active=True)
    for x in (a, b, c):
        assert [vals(v)[0] for v in x.rgb] == pytest.approx([0.1, 0.2, 0.3])
    assert type(s.render(C.RayAD())) is C.SurfelRenderAD
    assert vals(s.render(ray, active=False).alpha) == [0]
    for bad in ((None,), (ray, None), ("ray",), (ray, C.SurfelRenderOptions(), None)):
        with pytest.raises(TypeError):
            s.render(*bad)


# --------------------------------------------------------------------------
# example


def test_example_writes_its_pngs(tmp_path):
    import os
    import subprocess
    import sys

    import zarn
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(zarn.__file__)))
    rgb, depth = tmp_path / "rgb.png", tmp_path / "depth.png"
    run = subprocess.run([sys.executable, os.path.join(root, "examples", "surfel_render.py"), str(rgb), str(depth)],
                         capture_output=True, text=True, cwd=tmp_path, env=dict(os.environ, PYTHONPATH=pkg),
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert "M rays/s" in run.stdout
    colour, img = read_png(rgb)
    assert colour == 2 and img.shape == (480, 640, 3)
    background = np.all(img == [13, 13, 20], axis=-1)  # (0.05, 0.05, 0.08) in 8 bits
    assert 0.2 < 1 - background.mean() < 0.6 and img[240, 320].sum() > 150  # the sphere, in colour
    colour, grey = read_png(depth)
    # Depth where the sphere is (faint silhouette pixels may round to the background colour).
    assert colour == 0 and np.mean((grey[..., 0] > 0) != ~background) < 0.01 and grey[240, 320, 0] > 200
