#include "scene/mesh_area.h"

#include "platform/cuda_utils.h"
#include "platform/launch.h"
#include "platform/triangle_area.h"
#include "scene/lbvh_build_steps.h"

namespace zarn {

namespace {

constexpr uint32_t kBlock = 256;

ZARN_HD inline void flag_face_kernel(uint32_t f, const float *vertices, int64_t vertex_count,
                                     const int32_t *indices, bool *out) {
    float c[3][3];
    for (int k = 0; k < 3; ++k) {
        const int32_t v = indices[3 * (int64_t) f + k];
        if (v < 0 || v >= vertex_count) {
            out[f] = false;
            return;
        }
        for (int a = 0; a < 3; ++a)
            c[k][a] = vertices[3 * (int64_t) v + a];
    }
    out[f] = platform::triangle_without_area(c[0], c[1], c[2]);
}

} // namespace

void flag_faces_without_area_gpu(int64_t face_count, const float *vertices, int64_t vertex_count,
                                 const int32_t *indices, bool *out) {
    if (face_count <= 0)
        return;
    CudaStreamGuard guard;
    check_cuda(rt::stream_create_nonblocking(&guard.stream), "mesh_area(): failed to create CUDA stream");
    rt::Error err = platform::launch("flag_faces_without_area_kernel", (uint64_t) face_count, kBlock, guard.stream,
                                     [=] ZARN_HD(uint32_t f) { flag_face_kernel(f, vertices, vertex_count, indices, out); });
    check_cuda(err, "flag_faces_without_area_gpu(): failed to launch");
    lbvh::synchronize_step(guard.stream, "flag_faces_without_area_gpu(): failed to complete");
}

} // namespace zarn
