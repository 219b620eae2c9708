// Which faces of a mesh have no area (platform/triangle_area.h), judged on
// the mesh's own flat buffers: the corners as the mesh was given them,
// before its transform, which are what its OptiX structure is built from.
// The scene keeps the answer per triangle for the software tree and the face
// search, so that every route leaves out the same faces however the mesh is
// placed.
#pragma once

#include <cstdint>

namespace zarn {

/// out[f] for f < face_count: whether face f has no area. `vertices` holds
/// vertex_count corners as x, y, z floats, `indices` three vertex indices per
/// face, all on the device; a face naming a vertex past them has area (it
/// reaches no test). Returns when `out` is written.
void flag_faces_without_area_gpu(int64_t face_count, const float *vertices, int64_t vertex_count,
                                 const int32_t *indices, bool *out);

} // namespace zarn
