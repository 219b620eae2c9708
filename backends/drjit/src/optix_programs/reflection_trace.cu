// OptiX programs of the reflection trace module (parameter record
// `ReflectionTraceParams` as the constant "params"). The raygen program only
// supplies the closest-hit query; the rest of the thread is the source it
// shares with the software backend's kernel.
#include "reflection/reflection_trace_device.h"
#include "optix_programs/nearest_segment.h"
#include "platform/optix_device.h"
#include "shared/optix/reflection_trace_params.h"

using zarn::optix_programs::NearestInScenes;
using zarn::shared::optix::ReflectionTraceParams;

ZARN_OPTIX_LAUNCH_PARAMS(reflection_trace, ReflectionTraceParams, params);

#if !defined(__CUDACC__)
namespace {
void prefetch_record(const void *ctx, unsigned instance_id, unsigned primitive_index) {
    zarn::multipath::reflection_prefetch(*(const ReflectionTraceParams *) ctx,
                                         zarn::multipath::SegmentHit{ true, 0.f, 0.f, 0.f, (int32_t) primitive_index,
                                                                      (int32_t) instance_id });
}
} // namespace
#endif

ZARN_OPTIX_PROGRAM(reflection_trace, __raygen__reflection_trace) {
    const ReflectionTraceParams p = params;
#if !defined(__CUDACC__)
    // The record of the triangle a segment hits is asked for as soon as the
    // traversal commits to it, so that it arrives while the traversal ends.
    zarn::optix_standin::set_commit_hint(&prefetch_record, &p);
#endif
    zarn::multipath::reflection_trace_thread(p, optixGetLaunchIndex().x,
                                             NearestInScenes{ p.traversable, p.traversable_dynamic,
                                                              p.trace_dynamic != 0 });
#if !defined(__CUDACC__)
    zarn::optix_standin::set_commit_hint(nullptr, nullptr);
#endif
}

ZARN_OPTIX_PROGRAM(reflection_trace, __closesthit__reflection) { zarn::optix_programs::report_nearest_hit(); }

ZARN_OPTIX_PROGRAM(reflection_trace, __miss__reflection) { optixSetPayload_0(0u); }
