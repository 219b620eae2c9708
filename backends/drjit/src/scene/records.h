// Query records: the ray every ray query takes, the intersection result, the
// segment-visibility results and the nearest-edge results.
//
// Each record is a template over the float array type and exists over the
// target's JIT float (Python class without suffix) and AD float (suffix "AD").
// Members are Dr.Jit handles: copying one takes a new reference, moving steals
// the index and leaves 0 behind, destroying releases it, and index 0 releases
// nothing. So the compiler's copy, move and destructor are exactly the record
// life cycle, in declaration order (reverse order on destruction and on the
// rollback of a failed construction), and a moved-from record is empty and
// safe to destroy. Nothing here evaluates a variable or touches device memory.
#pragma once

#include "platform/target.h"

#include <cstdint>
#include <limits>

namespace zarn {

/// Hit attributes that `Scene::intersect` computes; combined as bits.
enum class RayFlags : uint32_t { None = 0, Geometric = 1, ShadingN = 2, UV = 4, All = 7 };

namespace record_detail {

constexpr float kInf = std::numeric_limits<float>::infinity();

template <typename Float> dr::Array<Float, 3> zero3() {
    return dr::Array<Float, 3>(Float(0.f), Float(0.f), Float(0.f));
}

template <typename Float> dr::Array<Float, 2> zero2() {
    return dr::Array<Float, 2>(Float(0.f), Float(0.f));
}

} // namespace record_detail

template <typename Float_> struct RayData {
    using Float = Float_;
    using Array3f = dr::Array<Float, 3>;

    Array3f o = record_detail::zero3<Float>();
    Array3f d = Array3f(Float(0.f), Float(0.f), Float(1.f));
    Float tmax = Float(record_detail::kInf);

    RayData() = default;

    /// The three members take new references to the given arrays; no data is
    /// copied and nothing is broadcast.
    RayData(const Array3f &o, const Array3f &d, const Float &tmax) : o(o), d(d), tmax(tmax) {}

    /// `tmax` becomes a +inf literal with as many lanes as the x component of
    /// `d`, whatever the width of `o`.
    RayData(const Array3f &o, const Array3f &d)
        : o(o), d(d), tmax(dr::full<Float>(record_detail::kInf, d.x().size())) {}

    /// Same origin and `tmax` variables, direction negated (lazily).
    RayData reversed() const { return RayData(o, -d, tmax); }
};

/// The JIT ray sharing the variables of an AD ray (no AD graph).
inline RayData<Float> detached(const RayData<FloatAD> &ray) {
    return RayData<Float>(detached(ray.o), detached(ray.d), detached(ray.tmax));
}

template <typename Float_> struct IntersectionData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;
    using Array2f = dr::Array<Float, 2>;
    using Array3f = dr::Array<Float, 3>;

    Float t = Float(record_detail::kInf);
    Array3f p = record_detail::zero3<Float>();
    Array3f n = record_detail::zero3<Float>();
    Array3f geo_n = record_detail::zero3<Float>();
    Array2f uv = record_detail::zero2<Float>();
    Array3f barycentric = record_detail::zero3<Float>();
    Int32 shape_id = Int32(-1);
    Int32 prim_id = Int32(-1);
    Int32 local_prim_id = Int32(-1);
    Int32 global_prim_id = Int32(-1);

    /// Lanes with a hit; carries no derivative.
    Mask is_valid() const { return prim_id >= Int32(0); }
};

template <typename Float_> struct SegmentVisibilityData {
    using Float = Float_;
    using Mask = mask_like_t<Float>;

    int ray_count = 0;
    Mask visible = Mask(false);
};

template <typename Float_> struct SegmentPairVisibilityData {
    using Float = Float_;
    using Mask = mask_like_t<Float>;

    int ray_count = 0;
    Mask visible_a = Mask(false);
    Mask visible_b = Mask(false);
};

template <typename Float_> struct AxialEdgeVisibilityData {
    using Float = Float_;
    using Mask = mask_like_t<Float>;

    int state_count = 0;
    Mask any_visible = Mask(false);
};

template <typename Float_> struct SegmentChainVisibilityData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;

    int chain_count = 0;
    int max_segments = 0;
    Mask all_visible = Mask(false);
    Int32 first_blocked_segment = Int32(-1);
    Int32 first_blocked_prim = Int32(-1);
};

template <typename Float_> struct NearestPointEdgeData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    Float distance = Float(record_detail::kInf);
    Array3f point = record_detail::zero3<Float>();
    Float edge_t = Float(0.f);
    Array3f edge_point = record_detail::zero3<Float>();
    Int32 shape_id = Int32(-1);
    Int32 edge_id = Int32(-1);
    Int32 global_edge_id = Int32(-1);
    Mask is_boundary = Mask(false);

    NearestPointEdgeData() = default;

    /// Every member `n` lanes wide, holding the value of a lane without an edge.
    explicit NearestPointEdgeData(size_t n)
        : distance(dr::full<Float>(record_detail::kInf, n)), point(dr::zeros<Array3f>(n)),
          edge_t(dr::zeros<Float>(n)), edge_point(dr::zeros<Array3f>(n)), shape_id(dr::full<Int32>(-1, n)),
          edge_id(dr::full<Int32>(-1, n)), global_edge_id(dr::full<Int32>(-1, n)),
          is_boundary(dr::full<Mask>(false, n)) {}

    Mask is_valid() const { return edge_id >= Int32(0); }
};

template <typename Float_> struct NearestRayEdgeData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    Float distance = Float(record_detail::kInf);
    Float ray_t = Float(0.f);
    Array3f point = record_detail::zero3<Float>();
    Float edge_t = Float(0.f);
    Array3f edge_point = record_detail::zero3<Float>();
    Int32 shape_id = Int32(-1);
    Int32 edge_id = Int32(-1);
    Int32 global_edge_id = Int32(-1);
    Mask is_boundary = Mask(false);

    NearestRayEdgeData() = default;

    /// Every member `n` lanes wide, holding the value of a lane without an edge.
    explicit NearestRayEdgeData(size_t n)
        : distance(dr::full<Float>(record_detail::kInf, n)), ray_t(dr::zeros<Float>(n)),
          point(dr::zeros<Array3f>(n)), edge_t(dr::zeros<Float>(n)), edge_point(dr::zeros<Array3f>(n)),
          shape_id(dr::full<Int32>(-1, n)), edge_id(dr::full<Int32>(-1, n)), global_edge_id(dr::full<Int32>(-1, n)),
          is_boundary(dr::full<Mask>(false, n)) {}

    Mask is_valid() const { return edge_id >= Int32(0); }
};

/// The k nearest edges of each query point as flat arrays of
/// `query_count` * `k` lanes; the validity mask is a stored member here.
template <typename Float_> struct NearestEdgesTopKData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int query_count = 0;
    int k = 0;
    Mask is_valid = Mask(false);
    Float distances = Float(record_detail::kInf);
    Array3f points = record_detail::zero3<Float>();
    Float edge_t = Float(0.f);
    Array3f edge_points = record_detail::zero3<Float>();
    Int32 shape_ids = Int32(-1);
    Int32 edge_ids = Int32(-1);
    Int32 global_edge_ids = Int32(-1);
    Mask is_boundary = Mask(false);
};

} // namespace zarn
