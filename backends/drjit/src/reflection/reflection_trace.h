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
/// The chains of `Scene::trace_reflections_native` with the default options
/// for the differentiable accumulation, which only compares the trailing
/// segment's distance: that distance and primitive are the device's, so the
/// segment is traced once (the public trace traces it again differentiably).
ReflectionChainData<FloatAD> trace_reflection_chains_for_accumulation(Scene &scene, const RayData<FloatAD> &ray,
                                                                      int max_bounces, const BoolAD &active);

} // namespace zarn
