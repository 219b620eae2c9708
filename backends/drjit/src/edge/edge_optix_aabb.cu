// The padded edge boxes that the OptiX edge stages are built from. Runs on
// the default stream and waits for the whole device, so the boxes are
// complete before an acceleration build on another stream reads them.
#include "edge/edge_bvh.h"

#include "platform/cuda_utils.h"
#include "platform/launch_audit.h"
#include "platform/errors.h"
#include "shared/edge/edge_aabb.h"

#include <stdexcept>

namespace zarn {

void compute_edge_optix_aabbs_gpu(int32_t primitive_count, const float *start_x, const float *start_y,
                                  const float *start_z, const float *vector_x, const float *vector_y,
                                  const float *vector_z, float radius, void *output) {
    if (primitive_count < 0)
        throw std::runtime_error("compute_edge_optix_aabbs_gpu(): primitive_count must be non-negative.");
    if (primitive_count == 0)
        return;
    if (!start_x || !start_y || !start_z)
        throw std::runtime_error("compute_edge_optix_aabbs_gpu(): edge start pointer is null.");
    if (!vector_x || !vector_y || !vector_z)
        throw std::runtime_error("compute_edge_optix_aabbs_gpu(): edge vector pointer is null.");
    if (!output)
        throw std::runtime_error("compute_edge_optix_aabbs_gpu(): output pointer is null.");
    try {
        shared::edge::EdgeAabbParams p;
        p.count = primitive_count;
        p.start_x = start_x;
        p.start_y = start_y;
        p.start_z = start_z;
        p.vector_x = vector_x;
        p.vector_y = vector_y;
        p.vector_z = vector_z;
        p.radius = radius;
        p.output = (float *) output;
        p.stream = nullptr;
        check_cuda(p.launch_compute_edge_aabbs(), "compute_edge_optix_aabbs_gpu(): failed to launch AABB kernel");
        launch_audit_count_cuda_stream_synchronize();
        check_cuda(rt::device_synchronize(), "compute_edge_optix_aabbs_gpu(): failed to finish AABB kernel");
    } catch (...) {
        shared::bvh::rethrow_with_entry_name("compute_edge_optix_aabbs_gpu");
    }
}

} // namespace zarn
