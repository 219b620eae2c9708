// OptiX programs of the reflection trace module (parameter record
// `ReflectionTraceParams` as the constant "params"). The raygen program only
// supplies the closest-hit query; the rest of the thread is the source it
// shares with the software backend's kernel.
#include "multipath/reflection_trace_device.h"
#include "optix_programs/nearest_segment.h"
#include "shared/optix/optix_device.h"
#include "shared/optix/reflection_trace_params.h"

using zarn::optix_programs::NearestInScenes;
using zarn::shared::optix::ReflectionTraceParams;

ZARN_OPTIX_LAUNCH_PARAMS(reflection_trace, ReflectionTraceParams, params);

ZARN_OPTIX_PROGRAM(reflection_trace, __raygen__reflection_trace) {
    const ReflectionTraceParams p = params;
    zarn::multipath::reflection_trace_thread(p, optixGetLaunchIndex().x,
                                             NearestInScenes{ p.traversable, p.traversable_dynamic,
                                                              p.trace_dynamic != 0 });
}

ZARN_OPTIX_PROGRAM(reflection_trace, __closesthit__reflection) { zarn::optix_programs::report_nearest_hit(); }

ZARN_OPTIX_PROGRAM(reflection_trace, __miss__reflection) { optixSetPayload_0(0u); }
