// OptiX programs of the reflection accumulation module (parameter record
// `AccumParams` as the constant "params"). The raygen program only supplies
// the closest-hit query; the rest of the thread is the source it shares with
// the software backend's kernel.
#include "reflection/reflection_accumulation_device.h"
#include "optix_programs/nearest_segment.h"
#include "shared/optix/accum_params.h"
#include "platform/optix_device.h"

using zarn::optix_programs::NearestInScenes;
using zarn::shared::optix::AccumParams;

ZARN_OPTIX_LAUNCH_PARAMS(reflection_accumulation, AccumParams, params);

#if !defined(__CUDACC__)
namespace {
void prefetch_record(const void *ctx, unsigned instance_id, unsigned primitive_index) {
    zarn::multipath::accum_prefetch(*(const AccumParams *) ctx,
                                    zarn::multipath::SegmentHit{ true, 0.f, 0.f, 0.f, (int32_t) primitive_index,
                                                                 (int32_t) instance_id });
}
} // namespace
#endif

ZARN_OPTIX_PROGRAM(reflection_accumulation, __raygen__reflection_accumulation) {
    const AccumParams p = params;
#if !defined(__CUDACC__)
    // The record of the triangle a segment hits is asked for as soon as the
    // traversal commits to it, so that it arrives while the traversal ends.
    zarn::optix_standin::set_commit_hint(&prefetch_record, &p);
#endif
    zarn::multipath::accum_thread(p, optixGetLaunchIndex().x,
                                  NearestInScenes{ p.traversable, p.traversable_dynamic, p.trace_dynamic != 0 });
#if !defined(__CUDACC__)
    zarn::optix_standin::set_commit_hint(nullptr, nullptr);
#endif
}

ZARN_OPTIX_PROGRAM(reflection_accumulation, __closesthit__reflection_accumulation) {
    zarn::optix_programs::report_nearest_hit();
}

ZARN_OPTIX_PROGRAM(reflection_accumulation, __miss__reflection_accumulation) { optixSetPayload_0(0u); }
