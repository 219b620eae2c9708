// Shared pieces of the reflection trace's two paths (lazy and native).
#pragma once

#include "reflection/records_reflection.h"
#include "scene/records.h"

namespace zarn {

class Scene;
struct ReflectionTraceOptions;

/// Distance from o along d to the plane of global primitive g on the lanes
/// of `active`: the triangle its record gives, solved in double as
/// the device programs and the software walk solve their distances; `fallback`
/// where it runs along d, lies behind o or is not there.
Float plane_distance(const Scene &scene, const Int32 &g, const Bool &active, const Vector3f &o, const Vector3f &d,
                     const Float &fallback);

/// The surface the segments of a lazy trace leave, lane by lane: the
/// global id of the triangle the reflection point each starts at (or just
/// before it) lies on (-1 on lanes whose segment leaves no surface; an empty
/// array where no lane's does).
struct LeftSurfaceLanes {
    Int32 g;
};

/// The first hit of `Scene::intersect` (geometric attributes) along the
/// segments (o, d, extent) that is not on the surface they leave. A segment
/// starts at its reflection point (or just past it), where it crosses that
/// surface only to the point's rounding, so it may meet it again a little
/// ahead, or farther as it grazes it. Where it crosses the plane of the
/// triangle it leaves ahead of its start, it is queried from beyond twice
/// that distance; a hit that float32 cannot tell from that surface (the
/// triangle left, or one coplanar with it to the rounding of their corners,
/// met where the segment is still within that rounding of the left plane:
/// `skip_left_surface` of the device programs) is queried again from the
/// same start, beyond twice the hit's distance. A query starts beyond a distance by a direction scaled by a
/// power of two, which moves where `Scene::intersect` starts (1e-3 along
/// it) and leaves the line as it is. Distances are those along d, solved
/// again as `plane_distance` does (their derivatives the formula's).
IntersectionData<Float> segment_intersect(Scene &scene, const RayData<Float> &segment, const Bool &active,
                                          const LeftSurfaceLanes &left);
IntersectionData<FloatAD> segment_intersect(Scene &scene, const RayData<FloatAD> &segment, const BoolAD &active,
                                            const LeftSurfaceLanes &left);

/// Lanes that a reflection query traces: active, finite origin and
/// direction, a non-zero direction, and a positive or non-finite tmax. Other
/// lanes are not errors, they simply have no bounce.
Bool ray_validity_mask(const RayData<Float> &ray, const Bool &active);
/// The same test on the detached values of an AD ray.
BoolAD ray_validity_mask(const RayData<FloatAD> &ray, const BoolAD &active);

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
