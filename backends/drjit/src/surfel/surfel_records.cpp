/*
 * Turns caller arrays into the surfel input records and the two render option presets. Each record
 * constructor, JIT or AD, hands its arrays to its `init`; the JIT overloads first wrap every array
 * with `as_ad`, so one code path checks both flavours. Surfels are counted by the x lanes of
 * `center`, or by the lanes of `opacity` for an appearance. One-lane y or z components are widened
 * through `lanes_of_x`, and every other array is compared against that count. `flatten_rgb_values`
 * and `sh_coefficient_count` fix the value layout that `SurfelAppearance::init` then checks.
 */
#include "surfel/surfel_records.h"

#include "platform/errors.h"

#include <stdexcept>
#include <string>

namespace zarn {

namespace {

constexpr OpError fail{};

/// `v` with its y and z components as wide as x. The checks count lanes by
/// x alone while the surfel programs read y and z up to the same count, so a
/// one-lane y or z is broadcast (gradients still reach it) and any other
/// width is refused, naming the argument.
Vector3fAD lanes_of_x(const Vector3fAD &v, const char *owner, const char *name) {
    // Only x sets the width, and y and z are compared against it. For an x of 5 lanes, a 1-lane y
    // becomes 5 lanes and a 3-lane y is refused.
    size_t n = v.x().size();
    Vector3fAD out = v;
    for (size_t k = 1; k < 3; ++k) {
        size_t m = v.entry(k).size();
        if (m == n)
            continue;
        if (m != 1)
            throw std::runtime_error(std::string(owner) + "(): " + name + ".y and " + name +
                                     ".z must each have one lane or as many lanes as " + name + ".x.");
        // Adding a zero array of n lanes broadcasts the single lane while keeping it in the AD
        // graph, so gradients from all n lanes sum back into that one lane.
        out.entry(k) = v.entry(k) + dr::zeros<FloatAD>(n);
    }
    return out;
}

/// A JIT array as an AD array that tracks no gradient (same variable).
FloatAD as_ad(const Float &x) { return FloatAD(x); }
// Converted component by component, so x, y and z each keep their own lane count for `lanes_of_x`
// to check afterwards.
Vector3fAD as_ad(const Vector3f &v) { return Vector3fAD(as_ad(v.x()), as_ad(v.y()), as_ad(v.z())); }

} // namespace

// `channel_count` stays 3 for SH as well, because SH colour is three channels. `sh_degree` is not
// range-checked here; the render that reads it checks it.
SurfelRenderOptions SurfelRenderOptions::rgb(int32_t sh_degree, const Color &background_rgb, bool normal) {
    SurfelRenderOptions o;
    o.mode = SurfelRenderMode::RGB;
    o.color_model = sh_degree > 0 ? SurfelColorModel::SH : SurfelColorModel::ConstantRGB;
    o.normal = normal;
    o.sh_degree = sh_degree;
    o.channel_count = 3;
    o.channel_chunk = 0;
    o.background_rgb = background_rgb;
    return o;
}

// A non-positive `channel_count` is kept as given, and `surfel_render_channel_count` refuses it
// when a render reads it.
SurfelRenderOptions SurfelRenderOptions::feature(int32_t channel_count) {
    SurfelRenderOptions o;
    o.mode = SurfelRenderMode::Feature;
    o.color_model = SurfelColorModel::FeatureChannels;
    o.normal = false;
    o.sh_degree = 0;
    o.channel_count = channel_count;
    o.channel_chunk = 0;
    o.background_rgb = Color(0.f, 0.f, 0.f);
    return o;
}

int32_t sh_coefficient_count(int32_t degree) {
    // Compared unsigned, so negative degrees fail too. The message names the
    // SH factory whoever asks.
    if ((uint32_t) degree > 3u)
        fail("SurfelAppearance::sh(): sh_degree must be in [0, 3].");
    // Degree 0 gives 1 coefficient, 1 gives 4, 2 gives 9 and 3 gives 16.
    return (degree + 1) * (degree + 1);
}

FloatAD flatten_rgb_values(const Vector3fAD &rgb_in) {
    size_t n = rgb_in.x().size();
    // An empty red component returns an empty array before y and z are looked at, so their widths
    // are not checked in that case.
    if (n == 0)
        return FloatAD();
    Vector3fAD rgb = lanes_of_x(rgb_in, "SurfelAppearance::rgb", "rgb");
    // Surfel i starts at lane 3i and component k lands at 3i + k, so surfel 1's green is lane 4.
    // The three scatters together write each of the 3n lanes once.
    UInt32AD base = dr::arange<UInt32AD>((uint32_t) n) * 3u;
    FloatAD out = dr::zeros<FloatAD>(3 * n);
    for (uint32_t k = 0; k < 3; ++k)
        dr::scatter(out, rgb.entry(k), base + k);
    return out;
}

// --------------------------------------------------------------------------

SurfelGeometry::SurfelGeometry(const Vector3fAD &center, const Vector3fAD &tangent_u, const Vector3fAD &tangent_v) {
    init(center, tangent_u, tangent_v);
}

SurfelGeometry::SurfelGeometry(const Vector3f &center, const Vector3f &tangent_u, const Vector3f &tangent_v) {
    init(as_ad(center), as_ad(tangent_u), as_ad(tangent_v));
}

// Checks run in this order: center is non-empty, then center's y and z, then each tangent's x
// width against center before that tangent's own y and z. Members are assigned only after every
// check.
void SurfelGeometry::init(const Vector3fAD &center_in, const Vector3fAD &tangent_u_in,
                          const Vector3fAD &tangent_v_in) {
    size_t n = center_in.x().size();
    if (n == 0)
        fail("SurfelGeometry(): center must contain at least one surfel.");
    Vector3fAD c = lanes_of_x(center_in, "SurfelGeometry", "center");
    if (tangent_u_in.x().size() != n)
        fail("SurfelGeometry(): tangent_u must have the same lane count as center.");
    Vector3fAD tu = lanes_of_x(tangent_u_in, "SurfelGeometry", "tangent_u");
    if (tangent_v_in.x().size() != n)
        fail("SurfelGeometry(): tangent_v must have the same lane count as center.");
    Vector3fAD tv = lanes_of_x(tangent_v_in, "SurfelGeometry", "tangent_v");
    center = std::move(c);
    tangent_u = std::move(tu);
    tangent_v = std::move(tv);
    surfel_count = (int32_t) n;
}

// --------------------------------------------------------------------------

SurfelAppearance::SurfelAppearance(const FloatAD &opacity, const FloatAD &values, SurfelColorModel color_model,
                                   int32_t channel_count, int32_t sh_degree) {
    init(opacity, values, color_model, channel_count, sh_degree);
}

SurfelAppearance::SurfelAppearance(const Float &opacity, const Float &values, SurfelColorModel color_model,
                                   int32_t channel_count, int32_t sh_degree) {
    init(as_ad(opacity), as_ad(values), color_model, channel_count, sh_degree);
}

// Opacity and rgb may differ in lane count. When they do, `init` refuses them because the
// flattened values are not 3 × the opacity lanes.
SurfelAppearance SurfelAppearance::rgb(const FloatAD &opacity, const Vector3fAD &rgb) {
    return SurfelAppearance(opacity, flatten_rgb_values(rgb), SurfelColorModel::ConstantRGB, 3, 0);
}

SurfelAppearance SurfelAppearance::rgb(const Float &opacity, const Vector3f &rgb) {
    return SurfelAppearance(as_ad(opacity), flatten_rgb_values(as_ad(rgb)), SurfelColorModel::ConstantRGB, 3, 0);
}

SurfelAppearance SurfelAppearance::features(const FloatAD &opacity, const FloatAD &values, int32_t channel_count) {
    return SurfelAppearance(opacity, values, SurfelColorModel::FeatureChannels, channel_count, 0);
}

SurfelAppearance SurfelAppearance::features(const Float &opacity, const Float &values, int32_t channel_count) {
    return SurfelAppearance(opacity, values, SurfelColorModel::FeatureChannels, channel_count, 0);
}

// For this model `init` computes the value count as 3 × (sh_degree + 1)².
SurfelAppearance SurfelAppearance::sh(const FloatAD &opacity, const FloatAD &coeffs, int32_t sh_degree) {
    return SurfelAppearance(opacity, coeffs, SurfelColorModel::SH, 3, sh_degree);
}

SurfelAppearance SurfelAppearance::sh(const Float &opacity, const Float &coeffs, int32_t sh_degree) {
    return SurfelAppearance(opacity, coeffs, SurfelColorModel::SH, 3, sh_degree);
}

// Surfels are counted by opacity lanes, and values must hold that count times the per-surfel
// width. With SH of degree 1 and 10 surfels that is 10 × 3 × 4 = 120 lanes; with 5 feature
// channels it is 50.
void SurfelAppearance::init(const FloatAD &opacity_in, const FloatAD &values_in, SurfelColorModel color_model_in,
                            int32_t channel_count_in, int32_t sh_degree_in) {
    // channel_count first, also for SH, whose value count ignores it.
    if (channel_count_in <= 0)
        fail("SurfelAppearance(): channel_count must be positive.");
    size_t n = opacity_in.size();
    if (n == 0)
        fail("SurfelAppearance(): opacity must contain at least one surfel.");
    size_t per_surfel = color_model_in == SurfelColorModel::SH ? 3 * (size_t) sh_coefficient_count(sh_degree_in)
                                                               : (size_t) channel_count_in;
    if (values_in.size() != n * per_surfel)
        fail("SurfelAppearance(): values must have surfel_count * values_per_surfel lanes.");
    opacity = opacity_in;
    values = values_in;
    color_model = color_model_in;
    channel_count = channel_count_in;
    sh_degree = sh_degree_in;
    surfel_count = (int32_t) n;
}

// --------------------------------------------------------------------------

SurfelCloud::SurfelCloud(const Vector3fAD &center, const Vector3fAD &tangent_u, const Vector3fAD &tangent_v,
                         const FloatAD &opacity, const FloatAD &value) {
    init(center, tangent_u, tangent_v, opacity, value);
}

SurfelCloud::SurfelCloud(const Vector3f &center, const Vector3f &tangent_u, const Vector3f &tangent_v,
                         const Float &opacity, const Float &value) {
    init(as_ad(center), as_ad(tangent_u), as_ad(tangent_v), as_ad(opacity), as_ad(value));
}

// The geometry checks match `SurfelGeometry::init`. Unlike there, center and the tangents are
// assigned before opacity and value are checked.
void SurfelCloud::init(const Vector3fAD &center_in, const Vector3fAD &tangent_u_in, const Vector3fAD &tangent_v_in,
                       const FloatAD &opacity_in, const FloatAD &value_in) {
    size_t n = center_in.x().size();
    if (n == 0)
        fail("SurfelCloud(): center must contain at least one surfel.");
    Vector3fAD c = lanes_of_x(center_in, "SurfelCloud", "center");
    if (tangent_u_in.x().size() != n)
        fail("SurfelCloud(): tangent_u must have the same lane count as center.");
    Vector3fAD tu = lanes_of_x(tangent_u_in, "SurfelCloud", "tangent_u");
    if (tangent_v_in.x().size() != n)
        fail("SurfelCloud(): tangent_v must have the same lane count as center.");
    Vector3fAD tv = lanes_of_x(tangent_v_in, "SurfelCloud", "tangent_v");
    center = std::move(c);
    tangent_u = std::move(tu);
    tangent_v = std::move(tv);
    surfel_count = (int32_t) n;

    // Omitted (empty) opacity and value mean 1.0 on every surfel.
    if (opacity_in.size() == 0)
        opacity = dr::full<FloatAD>(1.f, n);
    else if (opacity_in.size() != n)
        fail("SurfelCloud(): opacity must have the same lane count as center.");
    else
        opacity = opacity_in;
    if (value_in.size() == 0)
        value = dr::full<FloatAD>(1.f, n);
    else if (value_in.size() != n)
        fail("SurfelCloud(): value must have the same lane count as center.");
    else
        value = value_in;
}

} // namespace zarn
