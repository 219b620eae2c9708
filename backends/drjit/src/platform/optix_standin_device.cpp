// Device API of the OptiX stand-in: the per-thread state that programs read
// and the trace call they make. Report, ignore and terminate live with the
// traversal (optix_standin_traversal.cpp), whose state they change.
#include "optix_standin_internal.h"

namespace zarn::optix_standin {

LaunchContext *&current_launch() {
    thread_local LaunchContext *launch = nullptr;
    return launch;
}

DeviceState *&current_device_state() {
    thread_local DeviceState *state = nullptr;
    return state;
}

DeviceState *device_state() { return current_device_state(); }

void trace(OptixTraversableHandle handle, const float origin[3], const float direction[3], float tmin, float tmax,
           float time, unsigned mask, unsigned ray_flags, unsigned sbt_offset, unsigned sbt_stride,
           unsigned miss_index, unsigned *payload, unsigned payload_count) {
    LaunchContext *launch = current_launch();
    if (!launch)
        return;
    // A trace deeper than the pipeline allows is an exception on the device;
    // here it fails the launch and leaves the payload as it was.
    if (launch->depth >= launch->pipeline->max_trace_depth || payload_count > 32) {
        launch->failed->store(true);
        return;
    }
    RayQuery q;
    q.handle = handle;
    for (int i = 0; i < 3; ++i) {
        q.origin[i] = origin[i];
        q.direction[i] = direction[i];
    }
    q.tmin = tmin;
    q.tmax = tmax;
    q.time = time;
    q.mask = mask;
    q.ray_flags = ray_flags;
    q.sbt_offset = sbt_offset;
    q.sbt_stride = sbt_stride;
    q.miss_index = miss_index;
    q.payload = payload;
    q.payload_count = payload_count;
    ++launch->depth;
    trace_ray(q, launch);
    --launch->depth;
}

} // namespace zarn::optix_standin
