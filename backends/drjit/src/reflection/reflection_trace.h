// Shared pieces of the reflection trace's two paths (lazy and native).
#pragma once

#include "reflection/records_reflection.h"
#include "scene/records.h"
#include "shared/segment_margin.h"

namespace zarn {

namespace trace_detail {
template <typename FloatT> struct ArrayMarginOps {
    static FloatT abs(const FloatT &x) { return dr::abs(x); }
    static FloatT max(const FloatT &x, const FloatT &y) { return dr::maximum(x, y); }
};
} // namespace trace_detail

/// Where the query of a segment leaving reflection point p starts: lifted off
/// the surface along its unit normal n (which faces the side the segment
/// leaves to) by the rounding of p's coordinates, never less than 1e-5. An
/// offset along the segment alone is lost to that rounding from a few hundred
/// metres out, and the query then finds the surface it leaves again.
template <typename FloatT>
dr::Array<FloatT, 3> lifted_query_start(const dr::Array<FloatT, 3> &p, const dr::Array<FloatT, 3> &n) {
    const FloatT lift = shared::segment_margin<FloatT, trace_detail::ArrayMarginOps<FloatT>>(
        1e-5f, p.x(), p.y(), p.z(), p.x(), p.y(), p.z());
    return dr::fmadd(n, lift, p);
}

/// The distance from o along d of a hit that the query from q (o, or o
/// lifted) found at distance t on a plane of normal ng (any length or sign).
/// The lifted query's line runs beside the segment; the two distances to the
/// plane differ by the lift's part along ng over d's, which is small and
/// computed exactly enough wherever the coordinates are.
template <typename FloatT>
FloatT distance_from_start(const FloatT &t, const dr::Array<FloatT, 3> &q, const dr::Array<FloatT, 3> &o,
                           const dr::Array<FloatT, 3> &d, const dr::Array<FloatT, 3> &ng) {
    const FloatT den = dr::dot(d, ng);
    return t + dr::select(den != 0.f, dr::dot(q - o, ng) / den, FloatT(0.f));
}

/// Lanes that a reflection query traces: active, finite origin and
/// direction, a non-zero direction, and a positive or non-finite tmax. Other
/// lanes are not errors, they simply have no bounce.
Bool ray_validity_mask(const RayData<Float> &ray, const Bool &active);
/// The same test on the detached values of an AD ray.
BoolAD ray_validity_mask(const RayData<FloatAD> &ray, const BoolAD &active);

class Scene;
struct ReflectionTraceOptions;

/// The lazy chain of one bounce into `chain` (sized by the caller), with
/// its trailing segment when `trailing`: traced from just past the hit point
/// along the mirrored direction. `fused_dot`: the mirror's dot product with
/// fused multiply-adds, as the reflection trace computes it (the
/// differentiable accumulation computes it without).
void one_bounce_chain(Scene &scene, const RayData<Float> &ray, const Bool &active,
                      const ReflectionTraceOptions &options, bool trailing, bool fused_dot,
                      ReflectionChainData<Float> &chain);
void one_bounce_chain(Scene &scene, const RayData<FloatAD> &ray, const BoolAD &active,
                      const ReflectionTraceOptions &options, bool trailing, bool fused_dot,
                      ReflectionChainData<FloatAD> &chain);

/// The chains of `Scene::trace_reflections_native` with the default options
/// for the differentiable accumulation, which only compares the trailing
/// segment's distance: that distance and primitive are the device's, so the
/// segment is traced once (the public trace traces it again differentiably).
ReflectionChainData<FloatAD> trace_reflection_chains_for_accumulation(Scene &scene, const RayData<FloatAD> &ray,
                                                                      int max_bounces, const BoolAD &active);

} // namespace zarn
