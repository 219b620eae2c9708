// Merging the rays of a native reflection trace that found the same path:
// grouped by a 64-bit hash of their (possibly remapped) primitive sequences,
// split by the grid cell of their last image source, one representative
// (the lowest ray index) per cluster, compacted into dense outputs.
#pragma once

#include "platform/runtime.h"

#include <cstddef>
#include <cstdint>

namespace zarn::shared::multipath {

struct alignas(8) ReflectionDedupBuildKeysParams {
    int32_t n_rays;
    int32_t max_bounces;
    const int32_t *bounce_count;
    const int32_t *shape_ids;
    const int32_t *local_prim_ids;
    const int32_t *face_offsets;
    int32_t mesh_count;
    int32_t pad0;
    const int32_t *canonical_table;
    int32_t canonical_count;
    int32_t pad1;
    uint64_t *keys_out;
    int32_t *ray_index_out;
    void *stream;
};

struct alignas(8) ReflectionDedupSubClusterParams {
    int32_t n_rays;
    int32_t max_bounces;
    const uint64_t *sorted_keys;
    const int32_t *sorted_ray_index;
    const int32_t *group_ids;
    const int32_t *bounce_count;
    const float *image_source[3];
    float image_source_tolerance;
    int32_t pad0;
    uint64_t *second_keys_out;
    int32_t *second_ray_index_out;
    void *stream;
};

/// Row arrays in and out, in this order: shape ids, local primitive ids, t,
/// barycentric u, v, hit x, y, z, normal x, y, z, image source x, y, z.
struct alignas(8) ReflectionDedupCompactParams {
    int32_t n_rays;
    int32_t max_bounces;
    const uint64_t *sorted_second_keys;
    const int32_t *sorted_second_ray_index;
    const int32_t *cluster_ids;
    const int32_t *bounce_count_in;
    const void *rows_in[14];
    int32_t *unique_counter;
    int32_t *bounce_count_out;
    void *rows_out[14];
    int32_t *discovery_out;
    int32_t *representative_out;
    void *stream;
};

static_assert(sizeof(ReflectionDedupBuildKeysParams) == 88, "build-keys record is 88 bytes");
static_assert(sizeof(ReflectionDedupSubClusterParams) == 96, "sub-cluster record is 96 bytes");
static_assert(sizeof(ReflectionDedupCompactParams) == 304, "compact record is 304 bytes");
static_assert(offsetof(ReflectionDedupBuildKeysParams, canonical_table) == 48, "");
static_assert(offsetof(ReflectionDedupBuildKeysParams, keys_out) == 64, "");
static_assert(offsetof(ReflectionDedupSubClusterParams, image_source_tolerance) == 64, "");
static_assert(offsetof(ReflectionDedupSubClusterParams, second_keys_out) == 72, "");
static_assert(offsetof(ReflectionDedupCompactParams, rows_in) == 40, "");
static_assert(offsetof(ReflectionDedupCompactParams, unique_counter) == 152, "");
static_assert(offsetof(ReflectionDedupCompactParams, rows_out) == 168, "");
static_assert(offsetof(ReflectionDedupCompactParams, discovery_out) == 280, "");
static_assert(offsetof(ReflectionDedupCompactParams, representative_out) == 288, "");

/// Inputs and outputs of one deduplication (device pointers).
struct ReflectionDedupArrays {
    const int32_t *bounce_count;
    const void *rows[14];
    const int32_t *face_offsets;
    int32_t mesh_count;
    const int32_t *canonical_table; // null: no remapping
    int32_t canonical_count;
    float image_source_tolerance;
    int32_t *bounce_count_out;
    void *rows_out[14];
    int32_t *discovery_out;
    int32_t *representative_out;
};

/// Returns the number of unique paths U; the first U entries (U * B of the
/// rows) of the outputs hold them, in the order of (key, spatial hash).
int reflection_dedup_gpu(int n_rays, int max_bounces, const ReflectionDedupArrays &a);

} // namespace zarn::shared::multipath
