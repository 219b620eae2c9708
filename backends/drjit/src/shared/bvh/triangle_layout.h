// The traversal layout of the software triangle BVH, read by every software
// ray query on both targets. A node is 64 bytes and holds the boxes of both
// children, so one line answers both slab tests of a step; the triangles are
// stored in leaf order, one 64-byte record each with their corners already
// formed, so a leaf is a run of consecutive lines.
#pragma once

#include <cstdint>

namespace zarn {

/// Child slot c of a node: box [lo, hi] per axis. child[c] >= 0 is the index
/// of an inner node; child[c] < 0 is a leaf: ~(its first triangle record)
/// with count[c] records (0 for the unused slot of a one-leaf tree).
struct TriBvhNode {
    float lo_x[2], hi_x[2];
    float lo_y[2], hi_y[2];
    float lo_z[2], hi_z[2];
    int32_t child[2];
    int32_t count[2];
};

/// Corners p0, p1 = p0 + e1, p2 = p0 + e2 (the sums rounded as the triangle
/// test formed them before), and the scene-wide triangle index.
struct TriBvhTriangle {
    float p0[3];
    float p1[3];
    float p2[3];
    int32_t index;
    int32_t pad[6];
};

static_assert(sizeof(TriBvhNode) == 64, "a node is one cache line");
static_assert(sizeof(TriBvhTriangle) == 64, "a triangle record is one cache line");

/// 32-bit words per node and per triangle record in the device arrays.
inline constexpr int kTriBvhNodeWords = 16;
inline constexpr int kTriBvhTriangleWords = 16;

/// What a traversal reads. node_count 0 makes every ray a miss; node 0 is
/// the root (a one-leaf tree has one node whose slot 0 is the leaf).
struct TriBvhView {
    const TriBvhNode *nodes = nullptr;
    int64_t node_count = 0;
    const TriBvhTriangle *triangles = nullptr; // leaf order
    int64_t triangle_count = 0;
};

} // namespace zarn
