// Device view of the software triangle BVH, passed by value to the kernels
// that walk it. Plain C++: shared by host code and kernel translation units.
#pragma once

#include "shared/bvh/triangle_layout.h"
#include "shared/bvh/triangle_ptrs.h"

#include <cstdint>

namespace zarn {

struct CudaMultipathBvh {
    // Per triangle: its three corners.
    TriBvhTrianglePtrs triangles;
    // Per node: box corners.
    const float *node_bbox_min_x = nullptr;
    const float *node_bbox_min_y = nullptr;
    const float *node_bbox_min_z = nullptr;
    const float *node_bbox_max_x = nullptr;
    const float *node_bbox_max_y = nullptr;
    const float *node_bbox_max_z = nullptr;
    // Internal node: child indices; leaf: ~first offset in primitive_list,
    // and the triangle count.
    const int32_t *left_child = nullptr;
    const int32_t *right_child = nullptr;
    const int32_t *primitive_list = nullptr;
    // Per triangle: mesh id and index within the mesh.
    const int32_t *shape_id = nullptr;
    const int32_t *local_prim_id = nullptr;
    int32_t triangle_count = 0;
    int32_t node_count = 0;
    int32_t primitive_list_size = 0;
    // What shared::bvh::traverse_triangles walks: every kernel that looks
    // for triangles along a ray goes through it.
    TriBvhView traversal;
};

} // namespace zarn
