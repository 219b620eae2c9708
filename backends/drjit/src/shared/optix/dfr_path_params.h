// Launch record of the diffraction path export: the OptiX "params" of its
// module and the first argument of its CUDA kernels. Identical bytes on both
// targets: every field sits at a fixed offset, pointers are 64-bit device
// addresses (null when absent), and the host zeroes the whole record before
// it fills it.
#pragma once

#include "platform/hd.h"
#include "platform/optix_abi.h"
#include "shared/optix/record_parts.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zarn::shared::optix {

struct alignas(8) DfrPathParams {
    /// Primary scene (its IAS); 0 on the CUDA backend.
    OptixTraversableHandle traversable;
    /// Dynamic scene when named and built, else 0.
    OptixTraversableHandle traversable_dynamic;
    /// Split flag; chooses the program on the host, not read by the device.
    uint32_t split;
    /// Launched threads (= capacity).
    uint32_t launch_count;
    /// Output lanes.
    int32_t capacity;
    unsigned char pad28[4];
    /// Transmitter positions (written, not read by the device).
    const float *tx[3];
    int32_t tx_count;
    unsigned char pad60[4];
    /// Receiver positions.
    const float *rx[3];
    int32_t rx_count;
    unsigned char pad92[4];
    /// Per-state mask; null means all active.
    const uint8_t *active;
    /// 1: lane 0 serves every state.
    int32_t active_width;
    int32_t state_count;
    int32_t paths_per_pair;
    unsigned char pad116[4];
    /// Per state (through src_power).
    WedgeStates states;
    const float *src[3];
    const float *src_power;
    /// Per material entry; `mat.valid` null: every entry valid.
    DfrMaterialRows mat;
    int32_t material_count;
    /// Not read by the device.
    float wavelength;
    float k;
    /// 1883651584 / wavelength, computed on the host in single precision.
    float omega;
    /// Not read.
    int32_t seed;
    int32_t max_order;
    uint32_t strategy_mask;
    /// Not read.
    int32_t sample_count;
    /// Not read.
    int32_t return_geom;
    int32_t receiver_model;
    /// Staged launches: one byte per path slot; null for the one-launch program.
    uint8_t *source_visible;
    /// Atomic path counter (one lane).
    int32_t *out_count;
    uint8_t *out_valid;
    int32_t *out_tx_id;
    int32_t *out_rx_id;
    int32_t *out_order;
    int32_t *out_edge0;
    int32_t *out_edge1;
    int32_t *out_edge2;
    float *out_delay;
    /// [x, y, z][re, im].
    float *out_field[3][2];
    float *out_p0[3];
    float *out_p1[3];
    float *out_p2[3];
    /// The scene's `mesh_face_offsets` (first global triangle of each mesh,
    /// by OptiX instance id) and its mesh count: a hop passes through the
    /// faces of its state's edge, named by global id, and the OptiX programs
    /// see a hit as an instance and a primitive of it.
    const int32_t *mesh_face_offsets;
    int32_t mesh_count;
    unsigned char pad588[4];
    /// The faces a hop from or to each state's edge passes through, two per
    /// state: those it names, else triangles holding its edge on a side (-1
    /// for none).
    const int32_t *pass_faces;
    /// The faces a hop from or to a point of a state's edge passes through
    /// too where the edge continues in other segments (two per state, where
    /// its chain's ranges of face ids start and their count, each range
    /// its first id and count, the ids sorted by global id;
    /// dfr_chain_passes); null: none.
    const int32_t *chain_faces;
};

static_assert(sizeof(DfrPathParams) == 608, "DfrPathParams is a 608-byte launch record");
static_assert(alignof(DfrPathParams) == 8, "DfrPathParams is 8-byte aligned");
static_assert(std::is_standard_layout_v<DfrPathParams> && std::is_trivially_copyable_v<DfrPathParams>,
              "DfrPathParams is copied as bytes");
static_assert(offsetof(DfrPathParams, traversable) == 0, "DfrPathParams::traversable");
static_assert(offsetof(DfrPathParams, traversable_dynamic) == 8, "DfrPathParams::traversable_dynamic");
static_assert(offsetof(DfrPathParams, split) == 16, "DfrPathParams::split");
static_assert(offsetof(DfrPathParams, launch_count) == 20, "DfrPathParams::launch_count");
static_assert(offsetof(DfrPathParams, capacity) == 24, "DfrPathParams::capacity");
static_assert(offsetof(DfrPathParams, tx) == 32, "DfrPathParams::tx");
static_assert(offsetof(DfrPathParams, tx_count) == 56, "DfrPathParams::tx_count");
static_assert(offsetof(DfrPathParams, rx) == 64, "DfrPathParams::rx");
static_assert(offsetof(DfrPathParams, rx_count) == 88, "DfrPathParams::rx_count");
static_assert(offsetof(DfrPathParams, active) == 96, "DfrPathParams::active");
static_assert(offsetof(DfrPathParams, active_width) == 104, "DfrPathParams::active_width");
static_assert(offsetof(DfrPathParams, state_count) == 108, "DfrPathParams::state_count");
static_assert(offsetof(DfrPathParams, paths_per_pair) == 112, "DfrPathParams::paths_per_pair");
static_assert(offsetof(DfrPathParams, states) == 120, "DfrPathParams::states");
static_assert(offsetof(DfrPathParams, src) == 264, "DfrPathParams::src");
static_assert(offsetof(DfrPathParams, src_power) == 288, "DfrPathParams::src_power");
static_assert(offsetof(DfrPathParams, mat) == 296, "DfrPathParams::mat");
static_assert(offsetof(DfrPathParams, material_count) == 336, "DfrPathParams::material_count");
static_assert(offsetof(DfrPathParams, wavelength) == 340, "DfrPathParams::wavelength");
static_assert(offsetof(DfrPathParams, k) == 344, "DfrPathParams::k");
static_assert(offsetof(DfrPathParams, omega) == 348, "DfrPathParams::omega");
static_assert(offsetof(DfrPathParams, seed) == 352, "DfrPathParams::seed");
static_assert(offsetof(DfrPathParams, max_order) == 356, "DfrPathParams::max_order");
static_assert(offsetof(DfrPathParams, strategy_mask) == 360, "DfrPathParams::strategy_mask");
static_assert(offsetof(DfrPathParams, sample_count) == 364, "DfrPathParams::sample_count");
static_assert(offsetof(DfrPathParams, return_geom) == 368, "DfrPathParams::return_geom");
static_assert(offsetof(DfrPathParams, receiver_model) == 372, "DfrPathParams::receiver_model");
static_assert(offsetof(DfrPathParams, source_visible) == 376, "DfrPathParams::source_visible");
static_assert(offsetof(DfrPathParams, out_count) == 384, "DfrPathParams::out_count");
static_assert(offsetof(DfrPathParams, out_valid) == 392, "DfrPathParams::out_valid");
static_assert(offsetof(DfrPathParams, out_tx_id) == 400, "DfrPathParams::out_tx_id");
static_assert(offsetof(DfrPathParams, out_rx_id) == 408, "DfrPathParams::out_rx_id");
static_assert(offsetof(DfrPathParams, out_order) == 416, "DfrPathParams::out_order");
static_assert(offsetof(DfrPathParams, out_edge0) == 424, "DfrPathParams::out_edge0");
static_assert(offsetof(DfrPathParams, out_edge1) == 432, "DfrPathParams::out_edge1");
static_assert(offsetof(DfrPathParams, out_edge2) == 440, "DfrPathParams::out_edge2");
static_assert(offsetof(DfrPathParams, out_delay) == 448, "DfrPathParams::out_delay");
static_assert(offsetof(DfrPathParams, out_field) == 456, "DfrPathParams::out_field");
static_assert(offsetof(DfrPathParams, out_p0) == 504, "DfrPathParams::out_p0");
static_assert(offsetof(DfrPathParams, out_p1) == 528, "DfrPathParams::out_p1");
static_assert(offsetof(DfrPathParams, out_p2) == 552, "DfrPathParams::out_p2");
static_assert(offsetof(DfrPathParams, mesh_face_offsets) == 576, "DfrPathParams::mesh_face_offsets");
static_assert(offsetof(DfrPathParams, mesh_count) == 584, "DfrPathParams::mesh_count");
static_assert(offsetof(DfrPathParams, pass_faces) == 592, "DfrPathParams::pass_faces");
static_assert(offsetof(DfrPathParams, chain_faces) == 600, "DfrPathParams::chain_faces");

/// Clears every byte (padding and reserved slots included) before a fill.
inline void zero_fill(DfrPathParams &params) { std::memset(&params, 0, sizeof(params)); }

/// Path slots per launched thread: one on the GPU; on the CPU a run of
/// consecutive slots, whose fields are computed several lanes at a time. A
/// run is 8 to kDfrPathSlotsPerThread slots, the longest that still leaves
/// 16384 threads (64 blocks of the software kernels to share out) where the
/// slots allow; host and device find it alike from the slot count.
#if defined(ZARN_TARGET_CUDA)
inline constexpr uint32_t kDfrPathSlotsPerThread = 1;
#else
inline constexpr uint32_t kDfrPathSlotsPerThread = 64;
#endif

ZARN_HD inline uint32_t dfr_path_slots_per_thread(uint32_t slots) {
    uint32_t k = kDfrPathSlotsPerThread;
    while (k > 8 && (uint64_t) k * 16384u > slots)
        k >>= 1;
    return k;
}

/// Threads that cover `slots` path slots.
ZARN_HD inline uint32_t dfr_path_threads(uint32_t slots) {
    const uint32_t k = dfr_path_slots_per_thread(slots);
    return (uint32_t) (((uint64_t) slots + k - 1) / k);
}

/// Staged launches keep each slot's stationary parameter t (a float) behind
/// the slots' visibility bytes, 16-byte aligned: the source pass finds it,
/// the export pass of the slots it found visible reads it back.
ZARN_HD inline uint64_t dfr_path_t_offset(uint32_t slots) { return ((uint64_t) slots + 15u) & ~(uint64_t) 15u; }
/// Bytes of the staged launches' per-slot buffer.
ZARN_HD inline uint64_t dfr_path_slot_bytes(uint32_t slots) {
    return dfr_path_t_offset(slots) + (uint64_t) slots * sizeof(float);
}

} // namespace zarn::shared::optix
