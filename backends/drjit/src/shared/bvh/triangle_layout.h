// The traversal layout of the software triangle BVH, read by every software
// ray query on both targets. A node has four children and holds their boxes
// axis by axis (two lines), so one step tests four boxes in one vectorised
// loop; the triangles are stored in leaf order, one 48-byte record each with
// their corners already formed and the ids a hit reports, so a leaf is one
// contiguous run of memory and a hit needs no further lookup.
#pragma once

#include <cstdint>

namespace zarn {

inline constexpr int kTriBvhWidth = 4;

/// Child slot c of a node: box [lo, hi] per axis. child[c] >= 0 is the index
/// of an inner node; child[c] < 0 is a leaf: ~(its first triangle record)
/// with count[c] records. An unused slot is a leaf of no records.
struct TriBvhNode {
    float lo_x[kTriBvhWidth], hi_x[kTriBvhWidth];
    float lo_y[kTriBvhWidth], hi_y[kTriBvhWidth];
    float lo_z[kTriBvhWidth], hi_z[kTriBvhWidth];
    int32_t child[kTriBvhWidth];
    int32_t count[kTriBvhWidth];
};

/// Corners p0, p1 = p0 + e1, p2 = p0 + e2 (the sums rounded as the triangle
/// test formed them before), the scene-wide triangle index, and the mesh id
/// and index within the mesh of that triangle.
struct TriBvhTriangle {
    float p0[3];
    float p1[3];
    float p2[3];
    int32_t index;
    int32_t shape_id;
    int32_t local_prim_id;
};

static_assert(sizeof(TriBvhNode) == 128, "a node is two cache lines");
static_assert(sizeof(TriBvhTriangle) == 48, "a triangle record is twelve words");

/// 32-bit words per node and per triangle record in the device arrays.
inline constexpr int kTriBvhNodeWords = 32;
inline constexpr int kTriBvhTriangleWords = 12;

/// What a traversal reads. node_count 0 makes every ray a miss; node 0 is
/// the root (a one-leaf tree has one node whose slot 0 is the leaf).
struct TriBvhView {
    const TriBvhNode *nodes = nullptr;
    int64_t node_count = 0;
    const TriBvhTriangle *triangles = nullptr; // leaf order
    int64_t triangle_count = 0;
};

} // namespace zarn
