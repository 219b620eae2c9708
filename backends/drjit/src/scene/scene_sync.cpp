// In-place updates of a built scene and the sync that applies them.
//
// Updates only record the change; `sync` rewrites the changed meshes' rows,
// refits the edge structures over the changed edge ranges and updates the
// trace backend. A sync that fails part-way keeps what is still to apply
// (pending flags, queued ranges, the entries' backend-pending flags), so a
// later sync finishes the work instead of skipping it.
#include "scene/scene.h"

#include "platform/pool.h"
#include "platform/launch_audit.h"
#include "scene/scene_backends.h"
#include "scene/scene_change.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarn {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time in milliseconds. The span is counted in nanoseconds and then divided by 1e6, so
// sub-millisecond parts survive as fractions: 2,500,000 ns gives 2.5.
double ms_since(Clock::time_point start) {
    return (double) std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1e6;
}

} // namespace

// Shared guard of the three update methods. It checks that the scene is ready, looks up the entry,
// and throws, naming the operation, when the mesh is not dynamic.
MeshEntry &Scene::require_dynamic(const char *op, int32_t mesh_id) {
    require_ready(op);
    MeshEntry &entry = mesh_entry(mesh_id);
    if (!entry.dynamic)
        throw std::runtime_error(std::string("Scene::") + op + "(): target mesh is not dynamic.");
    return entry;
}

// The lane count must equal num_vertices, because the scene-wide rows and the GAS refit both rely
// on the counts the mesh was built with. The scene-wide arrays are written later, by sync.
void Scene::update_mesh_vertices(int32_t mesh_id, const Vector3fAD &positions) {
    MeshEntry &entry = require_dynamic("update_mesh_vertices", mesh_id);
    if ((int64_t) positions.x().size() != (int64_t) entry.mesh->num_vertices)
        throw std::runtime_error("Scene::update_mesh_vertices(): vertex count must remain unchanged.");
    entry.mesh->set_vertex_positions(positions);
    entry.vertices_dirty = true;
    pending_updates = true;
}

void Scene::set_mesh_transform(int32_t mesh_id, const Matrix4fAD &mat, bool set_left) {
    MeshEntry &entry = require_dynamic("set_mesh_transform", mesh_id);
    // Only the mesh and its flag change here; sync rewrites the mesh's rows and hands the
    // transform to the trace backend.
    entry.mesh->set_transform(mat, set_left);
    entry.transform_dirty = true;
    pending_updates = true;
}

void Scene::append_mesh_transform(int32_t mesh_id, const Matrix4fAD &mat, bool append_left) {
    MeshEntry &entry = require_dynamic("append_mesh_transform", mesh_id);
    entry.mesh->append_transform(mat, append_left);
    entry.transform_dirty = true;
    pending_updates = true;
}

// The size must equal edge_count. A mask equal to the current one returns without marking
// anything. Comparing sizes first keeps dr::all from comparing arrays of different lengths, and
// two empty masks count as equal.
void Scene::set_edge_mask(const Bool &mask) {
    require_ready("set_edge_mask");
    if ((int64_t) mask.size() != (int64_t) edge_count)
        throw std::runtime_error("Scene::set_edge_mask(): mask size must match the scene edge count.");
    // One device reduction spares an identical mask its refit.
    if (mask.size() == edge_mask.size() && (mask.size() == 0 || dr::all(mask == edge_mask)))
        return;
    // Setting both flags makes refresh_edge_bvh push the new mask into every edge structure, even
    // when no edge range is queued.
    edge_mask = mask;
    pending_updates = true;
    edge_mask_dirty = true;
    edges_need_refit = true;
}

// The profile is reset before the early return, so last_sync_profile always describes this call.
// Steps run in this order: per-mesh runtime update and row scatter, face normals, edge scatter and
// refit, trace backend, and only then clearing of the backend-pending flags.
void Scene::sync() {
    ScopedAuditGroup audit(kAuditSync);
    platform::BuildScope pool;
    require_ready("sync");
    last_sync_profile = SceneSyncProfile();
    if (!pending_updates)
        return;
    SceneChange change;

    SceneSyncProfile &profile = last_sync_profile;
    const Clock::time_point start = Clock::now();
    // Captured now because refresh_edge_bvh clears edge_mask_dirty, and edge_version still has to
    // see it at the end.
    const bool mask_was_dirty = edge_mask_dirty;
    // Edge work left over by a sync that failed part-way counts as an edge
    // change of this one.
    const bool edge_work_left = edges_need_refit;

    std::vector<SceneMeshRef> refs;
    std::vector<MeshUpdate> updates;
    refs.reserve(meshes.size());
    for (size_t i = 0; i < meshes.size(); ++i) {
        MeshEntry &entry = meshes[i];
        Mesh &mesh = *entry.mesh;
        // Every mesh gets a ref, changed or not, since the OptiX sync takes the full list in
        // mesh_id order.
        refs.push_back(SceneMeshRef{&mesh, entry.dynamic, entry.face_offset, (int32_t) i});

        const bool vertices = entry.vertices_dirty, transform = entry.transform_dirty;
        if (vertices || transform) {
            Clock::time_point t = Clock::now();
            mesh.update_runtime_data(vertices, transform);
            profile.mesh_update_ms += ms_since(t);

            t = Clock::now();
            scatter_mesh_geometry(entry, false);
            scatter_mesh_vertices(entry);
            profile.triangle_scatter_ms += ms_since(t);

            const int32_t n = (int32_t) mesh.edge_v0.size();
            // The edges_dirty guard keeps a mesh from queuing its range twice when an earlier
            // failed sync left it dirty. For example, 30 edges at edge_offset 100 queue {100, 30}.
            if (mesh.edges_enabled && n > 0 && !entry.edges_dirty) {
                queued_edge_ranges.push_back(EdgeRange{entry.edge_offset, n});
                entry.edges_dirty = true;
                edges_need_refit = true;
                profile.updated_edge_meshes += 1;
                profile.updated_edges += n;
            }

            // The rows are rewritten; what the trace backend still has to
            // take stays recorded until it has taken it.
            entry.backend_vertices_pending |= vertices;
            entry.backend_transform_pending |= transform;
            entry.vertices_dirty = false;
            entry.transform_dirty = false;
        }

        // This also catches meshes whose backend work was left over by a failed sync, even when
        // they are not dirty now.
        if (entry.backend_vertices_pending || entry.backend_transform_pending) {
            updates.push_back(
                MeshUpdate{(int32_t) i, entry.backend_vertices_pending, entry.backend_transform_pending});
            profile.updated_meshes += 1;
            profile.updated_vertex_meshes += entry.backend_vertices_pending ? 1 : 0;
            profile.updated_transform_meshes += entry.backend_transform_pending ? 1 : 0;
        }
    }
    const bool mesh_updated = !updates.empty();

    // Normals are taken again only when some mesh reached the update list.
    if (mesh_updated)
        geometry.face_normal = triangle_info_ad.face_normal;

    // Also true after set_edge_mask, or when a failed sync left edge work queued.
    if (edges_need_refit) {
        Clock::time_point t = Clock::now();
        for (MeshEntry &entry : meshes) {
            if (entry.edges_dirty) {
                scatter_mesh_edges(entry, false);
                entry.edges_dirty = false;
            }
        }
        profile.edge_scatter_ms = ms_since(t);
        t = Clock::now();
        refresh_edge_bvh();
        profile.edge_refit_ms = ms_since(t);
    }

    if (trace_backend) {
        Clock::time_point t = Clock::now();
        if (trace_backend_kind == TraceBackendKind::cuda) {
            // The CUDA backend is resynced from the full world-space triangle corners, and only
            // when meshes changed.
            if (mesh_updated)
                cuda_backend().sync(world_triangle_corners(geometry), geometry.shape_id, geometry.local_prim_id,
                                    triangle_without_area);
        } else if (trace_backend_kind == TraceBackendKind::optix) {
            // times[0] receives the GAS update time and times[1] the IAS update time. The OptiX
            // sync is called even when the update list is empty.
            double times[2] = {0.0, 0.0};
            optix_backend().sync(times, refs, updates);
            profile.optix_gas_update_ms = times[0];
            profile.optix_ias_update_ms = times[1];
        }
        profile.optix_sync_ms = ms_since(t);
    }
    change.finish();
    // Reached only after the backend sync returned; a throw before this point keeps these flags
    // for the next sync.
    for (MeshEntry &entry : meshes)
        entry.backend_vertices_pending = entry.backend_transform_pending = false;

    pending_updates = false;
    // Clearing the flag makes ensure_global_geometry_evaluated evaluate the triangle arrays again.
    if (mesh_updated) {
        global_geometry_evaluated = false;
        ++version;
    }
    // Bumped for a mask change, leftover edge work or newly queued edges.
    if (mask_was_dirty || edge_work_left || profile.updated_edge_meshes > 0)
        ++edge_version;
    profile.total_ms = ms_since(start);
}

void Scene::refresh_edge_bvh() {
    if (!edges_need_refit)
        return;
    // drjit and optix_drjit keep the software structure; optix and optix_drjit keep the OptiX one.
    // optix_drjit also materializes the software one after each change.
    const bool software = edge_bvh_backend_kind != EdgeBvhBackendKind::optix;
    const bool optix = edge_bvh_backend_requires_optix(edge_bvh_backend_kind);
    const bool both = edge_bvh_backend_kind == EdgeBvhBackendKind::optix_drjit;
    if (edge_mask_dirty) {
        if (software)
            scene_edge->set_mask(edge_mask);
        if (both)
            scene_edge->materialize();
        if (optix)
            scene_edge_optix->set_mask(edge_mask);
        edge_mask_dirty = false;
    }
    // The mask is applied before the refits, and the queue is cleared only after every structure
    // has refit.
    if (!queued_edge_ranges.empty()) {
        if (software)
            scene_edge->refit(edge_geometry, queued_edge_ranges);
        if (both)
            scene_edge->materialize();
        if (optix)
            scene_edge_optix->refit(edge_geometry, queued_edge_ranges);
        queued_edge_ranges.clear();
    }
    edges_need_refit = false;
}

// The edge half of sync, run outside it: no timing and no version bump.
void Scene::refresh_dirty_edges() {
    if (!edges_need_refit)
        return;
    for (MeshEntry &entry : meshes) {
        if (entry.edges_dirty) {
            scatter_mesh_edges(entry, false);
            entry.edges_dirty = false;
        }
    }
    refresh_edge_bvh();
}

// All arrays are scheduled first so that a single dr::eval computes them together. Sync clears the
// flag whenever meshes change.
void Scene::ensure_global_geometry_evaluated() {
    if (global_geometry_evaluated)
        return;
    const MeshTriangleInfo<Float> &t = triangle_info_jit;
    dr::schedule(t.p0, t.e1, t.e2, t.face_normal, mesh_face_offsets);
    dr::eval();
    global_geometry_evaluated = true;
}

} // namespace zarn
