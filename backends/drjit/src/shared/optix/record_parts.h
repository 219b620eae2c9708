// Named parts of the launch records: blocks that several records carry with
// the same members in the same order. Each part holds members of one size at
// offsets aligned to it (8-byte pointers; 4-byte scalars in the grids), so a
// record that nests a part at an offset it would have had anyway keeps its
// bytes. A part's own offsets are pinned here, once; each record pins only
// where its parts start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zarn::shared::optix {

/// Per scene triangle (global primitive id): first corner, both edge vectors
/// (p1 - p0, p2 - p0) and the face normal (any length).
struct TriangleRows {
    const float *p0[3], *e1[3], *e2[3], *normal[3];
};

static_assert(sizeof(TriangleRows) == 96 && alignof(TriangleRows) == 8, "TriangleRows: twelve pointers");
static_assert(offsetof(TriangleRows, e1) == 24 && offsetof(TriangleRows, e2) == 48 &&
                  offsetof(TriangleRows, normal) == 72,
              "TriangleRows: p0, e1, e2, normal");

/// Per diffraction state: the wedge (edge line and segment, the normals of
/// face 0 and face n, their global triangle ids, exterior angle in radians).
struct WedgeStates {
    const int32_t *edge_index;
    const float *edge_pos[3], *edge_dir[3], *edge_t_min, *edge_t_max;
    const float *n0[3], *n1[3];
    const int32_t *prim0, *prim1;
    const float *exterior_angle;
};

static_assert(sizeof(WedgeStates) == 144 && alignof(WedgeStates) == 8, "WedgeStates: eighteen pointers");
static_assert(offsetof(WedgeStates, edge_pos) == 8 && offsetof(WedgeStates, edge_dir) == 32 &&
                  offsetof(WedgeStates, edge_t_min) == 56 && offsetof(WedgeStates, edge_t_max) == 64,
              "WedgeStates: the edge");
static_assert(offsetof(WedgeStates, n0) == 72 && offsetof(WedgeStates, n1) == 96 &&
                  offsetof(WedgeStates, prim0) == 120 && offsetof(WedgeStates, prim1) == 128 &&
                  offsetof(WedgeStates, exterior_angle) == 136,
              "WedgeStates: the faces");

/// The differentiable edge segment of a state: `T` is `const float` for
/// inputs and tangents, `float` for gradients.
template <typename T> struct EdgeArrays {
    T *pos[3], *dir[3], *t_min, *t_max;
};

static_assert(sizeof(EdgeArrays<const float>) == 64 && sizeof(EdgeArrays<float>) == 64 &&
                  alignof(EdgeArrays<float>) == 8,
              "EdgeArrays: eight pointers, the same for inputs and gradients");
static_assert(offsetof(EdgeArrays<const float>, dir) == 24 && offsetof(EdgeArrays<const float>, t_min) == 48 &&
                  offsetof(EdgeArrays<float>, t_max) == 56,
              "EdgeArrays: pos, dir, t_min, t_max");

/// Per-triangle material of the reflection accumulation (MaterialData order);
/// `valid` null = no primitive reflects.
struct MaterialRows {
    const float *eta_r, *sigma, *gain, *mu_r;
    const uint8_t *valid;
};

/// Per-triangle material of the diffraction launches (DfrMaterialData order);
/// `valid` null = every entry valid.
struct DfrMaterialRows {
    const float *eta_r, *sigma, *mu_r, *gain;
    const uint8_t *valid;
};

static_assert(sizeof(MaterialRows) == 40 && sizeof(DfrMaterialRows) == 40 && alignof(MaterialRows) == 8 &&
                  alignof(DfrMaterialRows) == 8,
              "material rows: five pointers");
static_assert(offsetof(MaterialRows, gain) == 16 && offsetof(MaterialRows, mu_r) == 24 &&
                  offsetof(MaterialRows, valid) == 32 && offsetof(DfrMaterialRows, mu_r) == 16 &&
                  offsetof(DfrMaterialRows, gain) == 24 && offsetof(DfrMaterialRows, valid) == 32,
              "material rows: eta_r, sigma, then gain and mu_r in their data's order, valid");

/// Receiver grid: the plane `axis` = `position`, cells over
/// [coord0_min, coord0_max) x [coord1_min, coord1_max).
struct GridRecord {
    int32_t axis;
    float position, coord0_min, coord0_max, coord1_min, coord1_max;
    int32_t resolution0, resolution1;
};

/// The receiver grid of the diffraction launches: GridRecord's fields and the
/// cell area their power model divides by.
struct DfrGridParams {
    int32_t axis;
    float position, coord0_min, coord0_max, coord1_min, coord1_max;
    int32_t resolution0, resolution1;
    float cell_area;
};

static_assert(sizeof(GridRecord) == 32 && alignof(GridRecord) == 4, "GridRecord: eight 4-byte fields");
static_assert(offsetof(GridRecord, position) == 4 && offsetof(GridRecord, coord0_min) == 8 &&
                  offsetof(GridRecord, coord0_max) == 12 && offsetof(GridRecord, coord1_min) == 16 &&
                  offsetof(GridRecord, coord1_max) == 20 && offsetof(GridRecord, resolution0) == 24 &&
                  offsetof(GridRecord, resolution1) == 28,
              "GridRecord: axis, position, bounds, resolutions");
static_assert(sizeof(DfrGridParams) == 36 && alignof(DfrGridParams) == 4 &&
                  offsetof(DfrGridParams, resolution1) == offsetof(GridRecord, resolution1) &&
                  offsetof(DfrGridParams, cell_area) == 32,
              "DfrGridParams: GridRecord's fields, then cell_area");

static_assert(std::is_standard_layout_v<TriangleRows> && std::is_standard_layout_v<WedgeStates> &&
                  std::is_standard_layout_v<EdgeArrays<float>> && std::is_standard_layout_v<MaterialRows> &&
                  std::is_standard_layout_v<DfrMaterialRows> && std::is_standard_layout_v<GridRecord> &&
                  std::is_standard_layout_v<DfrGridParams>,
              "parts are copied as bytes");

} // namespace zarn::shared::optix
