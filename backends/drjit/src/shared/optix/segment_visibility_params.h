// Launch record of the segment-visibility queries, read by the OptiX
// programs of the segment_visibility module (as the constant "params") and by
// segment_visibility_kernel (by value). Pointers are device addresses; every
// field a mode does not use is zero.
//
// The fields end at byte 304; 32 reserved zero bytes bring the record to the
// 336 bytes that the pipelines' parameter size, their cache keys and every
// launch use, so a copy of the pipeline's size never reads past the record.
#pragma once

#include "platform/optix_abi.h"

#include <cstddef>
#include <cstdint>

namespace zarn::shared::optix {

/// Query of a launch: the kernel's mode argument (the OptiX module has one
/// raygen per mode instead).
enum SegmentVisibilityMode : int32_t {
    SegmentVisibilityModeSegment = 0,
    SegmentVisibilityModePair = 1,
    SegmentVisibilityModeAxialEdge = 2,
    SegmentVisibilityModeChain = 3,
};

inline constexpr int kSegmentVisibilityMaxSamples = 16;

struct alignas(8) SegmentVisibilityParams {
    /// IAS of the main scene; on the CUDA path a non-zero marker; 0: no scene.
    OptixTraversableHandle handle;
    const int32_t *face_offsets;
    int32_t mesh_count;
    // Segment start (Segment, Pair), source point (AxialEdge).
    const float *start[3];
    // Segment end (Segment), end_a (Pair), edge point (AxialEdge).
    const float *end[3];
    const float *end_b[3];
    const float *edge_dir[3];
    const float *edge_t_min;
    const float *edge_t_max;
    // Chain i's points start at i * points_per_chain.
    const float *points[3];
    const int32_t *chain_length;
    int32_t points_per_chain;
    int32_t max_segments;
    /// Global primitive ids, ignore_count per lane (per chain segment); null
    /// when there are none.
    const int32_t *ignore_prim_ids;
    int32_t ignore_count;
    /// One byte per lane, non-zero = active.
    const uint8_t *active;
    /// Lanes (chains); equals the launch width.
    uint32_t item_count;
    int32_t sample_count;
    float sample_fractions[kSegmentVisibilityMaxSamples];
    uint8_t *visible;
    uint8_t *visible_b;
    int32_t *first_blocked_segment;
    int32_t *first_blocked_prim;
    unsigned char reserved[32];
};

static_assert(sizeof(SegmentVisibilityParams) == 336, "SegmentVisibilityParams is a 336-byte launch record");
static_assert(alignof(SegmentVisibilityParams) == 8, "SegmentVisibilityParams is 8-byte aligned");
static_assert(offsetof(SegmentVisibilityParams, handle) == 0, "");
static_assert(offsetof(SegmentVisibilityParams, face_offsets) == 8, "");
static_assert(offsetof(SegmentVisibilityParams, mesh_count) == 16, "");
static_assert(offsetof(SegmentVisibilityParams, start) == 24, "");
static_assert(offsetof(SegmentVisibilityParams, end) == 48, "");
static_assert(offsetof(SegmentVisibilityParams, end_b) == 72, "");
static_assert(offsetof(SegmentVisibilityParams, edge_dir) == 96, "");
static_assert(offsetof(SegmentVisibilityParams, edge_t_min) == 120, "");
static_assert(offsetof(SegmentVisibilityParams, edge_t_max) == 128, "");
static_assert(offsetof(SegmentVisibilityParams, points) == 136, "");
static_assert(offsetof(SegmentVisibilityParams, chain_length) == 160, "");
static_assert(offsetof(SegmentVisibilityParams, points_per_chain) == 168, "");
static_assert(offsetof(SegmentVisibilityParams, max_segments) == 172, "");
static_assert(offsetof(SegmentVisibilityParams, ignore_prim_ids) == 176, "");
static_assert(offsetof(SegmentVisibilityParams, ignore_count) == 184, "");
static_assert(offsetof(SegmentVisibilityParams, active) == 192, "");
static_assert(offsetof(SegmentVisibilityParams, item_count) == 200, "");
static_assert(offsetof(SegmentVisibilityParams, sample_count) == 204, "");
static_assert(offsetof(SegmentVisibilityParams, sample_fractions) == 208, "");
static_assert(offsetof(SegmentVisibilityParams, visible) == 272, "");
static_assert(offsetof(SegmentVisibilityParams, visible_b) == 280, "");
static_assert(offsetof(SegmentVisibilityParams, first_blocked_segment) == 288, "");
static_assert(offsetof(SegmentVisibilityParams, first_blocked_prim) == 296, "");
static_assert(offsetof(SegmentVisibilityParams, reserved) == 304, "");

} // namespace zarn::shared::optix
