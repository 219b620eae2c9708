// Surfel records: the enumerations, the two option records, the three query
// results, and the input records from which a surfel scene is made.
//
// A surfel is an oriented planar Gaussian disk: centre c, tangents tu and tv
// (neither unit length nor orthogonal), a point of its plane is
// c + u·tu + v·tv with weight exp(-(u² + v²)/2).
//
// The input records (`SurfelGeometry`, `SurfelAppearance`, `SurfelCloud`)
// always hold AD arrays: a JIT constructor wraps each array as an AD array
// that tracks no gradient, so one record type serves both flavours and the AD
// queries of a scene made from AD input carry gradients back to the caller's
// variables. Records hold references to the arrays, never copies of data; the
// compiler's copy, move and destructor are the record life cycle (members in
// declaration order, released in reverse).
#pragma once

#include "platform/target.h"
#include "scene/records.h"

#include <cstdint>
#include <limits>

namespace zarn {

enum class SurfelPrimitiveMode : uint32_t { Icosahedron20 = 0, QuadTriangles = 1, SingleTriangle = 2 };
enum class SurfelColorModel : uint32_t { ConstantRGB = 0, SH = 1, FeatureChannels = 2 };
enum class SurfelRenderMode : uint32_t { Alpha = 0, Depth = 1, RGB = 2, RGBDepth = 3, Feature = 4 };

/// Scalars only, copied by value; a `SurfelScene` keeps its own copy.
struct SurfelTraceOptions {
    float alpha_min = 1.f / 255.f;
    /// Caps the proxy extent in tangent units (+inf: no cap).
    float cutoff = std::numeric_limits<float>::infinity();
    float alpha_cap = 0.99f;
    float proxy_epsilon = 0.001f;
    int32_t max_candidate_hits = 8;
    SurfelPrimitiveMode primitive_mode = SurfelPrimitiveMode::Icosahedron20;
    bool face_forward = true;
    bool single_launch = true;
    bool collect_candidate_stats = false;
    bool opacity_aware_proxy_bounds = false;
    bool continue_after_full_buffer = false;
    float transmittance_min = 0.03f;
    int32_t max_trace_segments = 4;
};

/// Scalars only, copied by value. Checked by the render that reads them,
/// never when built.
struct SurfelRenderOptions {
    using Color = dr::Array<float, 3>;

    SurfelRenderMode mode = SurfelRenderMode::RGB;
    SurfelColorModel color_model = SurfelColorModel::ConstantRGB;
    bool normal = false;
    int32_t sh_degree = 0;
    int32_t channel_count = 3;
    /// Carried by the record; no query reads it.
    int32_t channel_chunk = 0;
    Color background_rgb = Color(0.f, 0.f, 0.f);

    /// RGB rendering; the SH model when `sh_degree` > 0. Checks nothing.
    static SurfelRenderOptions rgb(int32_t sh_degree, const Color &background_rgb, bool normal);
    /// Feature-channel rendering of `channel_count` channels. Checks nothing.
    static SurfelRenderOptions feature(int32_t channel_count);
};

/// Nearest accepted surfel hit per ray; one lane per member by default.
template <typename Float_> struct SurfelIntersectionData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;
    using Array2f = dr::Array<Float, 2>;
    using Array3f = dr::Array<Float, 3>;

    Float t = Float(record_detail::kInf);
    Array3f p = record_detail::zero3<Float>();
    Array3f n = record_detail::zero3<Float>();
    Array2f local_uv = record_detail::zero2<Float>();
    Float gaussian_weight = Float(0.f);
    Float opacity = Float(0.f);
    Float alpha = Float(0.f);
    Float value = Float(0.f);
    Int32 surfel_id = Int32(-1);
    Int32 triangle_id = Int32(-1);

    Mask is_valid() const { return surfel_id >= Int32(0); }
};

/// Front-to-back alpha compositing along each ray.
template <typename Float_> struct SurfelCompositeData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;

    Float intensity = Float(0.f);
    Float alpha = Float(0.f);
    Float transmittance = Float(1.f);
    Float depth = Float(record_detail::kInf);
    Int32 candidate_count = Int32(0);
    Mask candidate_buffer_full = Mask(false);

    Mask is_valid() const { return alpha > Float(0.f); }
};

/// Rendered channels per ray (ray-major, `channel_count` per ray).
template <typename Float_> struct SurfelRenderData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    Float channels;
    Array3f rgb = record_detail::zero3<Float>();
    Array3f normal = record_detail::zero3<Float>();
    Float alpha = Float(0.f);
    Float transmittance = Float(1.f);
    Float depth = Float(record_detail::kInf);
    Int32 candidate_count = Int32(0);
    Mask candidate_buffer_full = Mask(false);
    int32_t channel_count = 0;

    Mask is_valid() const { return alpha > Float(0.f); }
};

/// (degree + 1)² coefficients per colour for degrees 0 to 3; any other
/// degree (negative ones included) raises.
int32_t sh_coefficient_count(int32_t degree);

/// The colours interleaved r, g, b per surfel (3n lanes, n the lane count of
/// the red component), written by a differentiable scatter. One-lane green or
/// blue components are broadcast; other lane counts raise.
FloatAD flatten_rgb_values(const Vector3fAD &rgb);

struct SurfelGeometry {
    Vector3fAD center;
    Vector3fAD tangent_u;
    Vector3fAD tangent_v;
    int32_t surfel_count = 0;

    SurfelGeometry() = default;
    SurfelGeometry(const Vector3fAD &center, const Vector3fAD &tangent_u, const Vector3fAD &tangent_v);
    SurfelGeometry(const Vector3f &center, const Vector3f &tangent_u, const Vector3f &tangent_v);

    void init(const Vector3fAD &center, const Vector3fAD &tangent_u, const Vector3fAD &tangent_v);
};

struct SurfelAppearance {
    FloatAD opacity;
    /// surfel_count × values-per-surfel lanes, surfel-major; SH holds
    /// (surfel × coefficients + coefficient) × 3 + colour.
    FloatAD values;
    SurfelColorModel color_model = SurfelColorModel::FeatureChannels;
    int32_t channel_count = 0;
    int32_t sh_degree = 0;
    int32_t surfel_count = 0;

    SurfelAppearance() = default;
    SurfelAppearance(const FloatAD &opacity, const FloatAD &values, SurfelColorModel color_model,
                     int32_t channel_count, int32_t sh_degree = 0);
    SurfelAppearance(const Float &opacity, const Float &values, SurfelColorModel color_model, int32_t channel_count,
                     int32_t sh_degree = 0);

    static SurfelAppearance rgb(const FloatAD &opacity, const Vector3fAD &rgb);
    static SurfelAppearance rgb(const Float &opacity, const Vector3f &rgb);
    static SurfelAppearance features(const FloatAD &opacity, const FloatAD &values, int32_t channel_count);
    static SurfelAppearance features(const Float &opacity, const Float &values, int32_t channel_count);
    static SurfelAppearance sh(const FloatAD &opacity, const FloatAD &coeffs, int32_t sh_degree);
    static SurfelAppearance sh(const Float &opacity, const Float &coeffs, int32_t sh_degree);

    void init(const FloatAD &opacity, const FloatAD &values, SurfelColorModel color_model, int32_t channel_count,
              int32_t sh_degree);
};

struct SurfelCloud {
    Vector3fAD center;
    Vector3fAD tangent_u;
    Vector3fAD tangent_v;
    FloatAD opacity;
    /// One scalar feature per surfel.
    FloatAD value;
    int32_t surfel_count = 0;

    SurfelCloud() = default;
    /// An empty `opacity` or `value` becomes 1.0 on every surfel.
    SurfelCloud(const Vector3fAD &center, const Vector3fAD &tangent_u, const Vector3fAD &tangent_v,
                const FloatAD &opacity = FloatAD(), const FloatAD &value = FloatAD());
    SurfelCloud(const Vector3f &center, const Vector3f &tangent_u, const Vector3f &tangent_v,
                const Float &opacity = Float(), const Float &value = Float());

    void init(const Vector3fAD &center, const Vector3fAD &tangent_u, const Vector3fAD &tangent_v,
              const FloatAD &opacity, const FloatAD &value);
};

} // namespace zarn
