// The traversal layout of the software triangle BVH, read by every software
// ray query on both targets. A node has eight children and holds their boxes
// axis by axis (four lines), so one step tests eight boxes in one vectorised
// loop (one 8-lane vector on the host); each leaf is one block of up to four
// triangles stored lane by lane (corners already formed, and the ids a hit
// reports), so one loop tests a leaf's triangles together and a hit needs no
// further lookup.
#pragma once

#include <cstdint>

namespace zarn {

// Eight slots rather than four: a walk makes about a third fewer node visits,
// and the box tests of a visit still take one vector on the host.
inline constexpr int kTriBvhWidth = 8;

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

inline constexpr int kTriBvhLeafSize = 4;

/// The triangles of one leaf, lane j per triangle, [axis][lane]: corners p0,
/// p1, p2, the mesh's vertices as they are (so faces sharing an edge test it
/// alike; NaN for a triangle without area, which no ray meets), the
/// scene-wide triangle index (-1 in unused lanes, which repeat lane 0's
/// corners), and the mesh id and index within the mesh.
struct TriBvhLeaf {
    float p0[3][kTriBvhLeafSize];
    float p1[3][kTriBvhLeafSize];
    float p2[3][kTriBvhLeafSize];
    int32_t index[kTriBvhLeafSize];
    int32_t shape_id[kTriBvhLeafSize];
    int32_t local_prim_id[kTriBvhLeafSize];
};

static_assert(sizeof(TriBvhNode) == 256, "a node is four cache lines");
static_assert(sizeof(TriBvhLeaf) == 192, "a leaf is three cache lines");

/// 32-bit words per node and per triangle record in the device arrays.
inline constexpr int kTriBvhNodeWords = 64;
inline constexpr int kTriBvhLeafWords = 48;

/// What a traversal reads. node_count 0 makes every ray a miss; node 0 is
/// the root (a one-leaf tree has one node whose slot 0 is the leaf).
struct TriBvhView {
    const TriBvhNode *nodes = nullptr;
    int64_t node_count = 0;
    const TriBvhLeaf *leaves = nullptr;
    int64_t leaf_count = 0;
};

} // namespace zarn
