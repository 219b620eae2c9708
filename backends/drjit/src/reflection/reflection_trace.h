// Shared pieces of the reflection trace's two paths (lazy and native).
#pragma once

#include "reflection/records_reflection.h"
#include "scene/records.h"

namespace zarn {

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
