// Small records a scene exchanges with its trace backends, and the scene's record of one mesh.
#pragma once

#include "scene/mesh.h"

#include <array>
#include <cstdint>
#include <memory>

namespace zarn {

class OptixLaunchPipeline;

/// Number of launch-pipeline slots a scene holds, one per native query
/// variant.
inline constexpr int kLaunchPipelineSlotCount = 27;

/// The scene's launch-pipeline slots, each empty or holding one reference to
/// a pipeline that also lives in the process-wide cache.
using LaunchPipelineCache = std::array<std::shared_ptr<OptixLaunchPipeline>, kLaunchPipelineSlotCount>;

/// One mesh as the OptiX backend sees it at build and sync; the scene passes
/// one per mesh, in mesh_id order. The mesh belongs to the scene.
struct SceneMeshRef {
    Mesh *mesh = nullptr;
    bool dynamic = false;
    int32_t face_offset = 0;
    int32_t mesh_id = 0;
};

/// What changed in one mesh since the last sync; one per updated mesh, in
/// mesh_id order.
struct MeshUpdate {
    int32_t mesh_id = 0;
    bool vertices_changed = false;
    bool transform_changed = false;
};

/// A run of changed scene edges: global ids start .. start + count - 1, the
/// unit in which changed edges reach the edge structures' refit.
struct EdgeRange {
    int32_t start = 0;
    int32_t count = 0;
};

/// The scene's record of one mesh: its private copy and where its rows sit
/// in the scene-wide arrays.
struct MeshEntry {
    std::unique_ptr<Mesh> mesh;
    bool dynamic = false;
    // New vertex positions wait for the sync.
    bool vertices_dirty = false;
    // A new transform waits for the sync.
    bool transform_dirty = false;
    // The mesh's rows of the scene's edge geometry must be written again.
    bool edges_dirty = false;
    int32_t vertex_offset = 0;
    int32_t face_offset = 0;
    int32_t edge_offset = 0;
    // The mesh's new data is in the scene-wide arrays but the trace backend
    // has not taken it yet: kept until a sync gets the backend through, so
    // that a sync failing there loses no update.
    bool backend_vertices_pending = false;
    bool backend_transform_pending = false;
};

} // namespace zarn
