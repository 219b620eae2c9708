// Scene construction, backend choice, readiness and the small accessors
// through which the query subsystems reach the backends.
#include "scene/scene.h"

#include "platform/env.h"
#include "platform/optix_common.h"
#include "scene/scene_backends.h"

#include <stdexcept>
#include <string>

namespace zarn {

// Resolves the two backend names, checks readiness and hands out the backends and meshes that
// queries use. Names are lower-cased before matching, and "auto" or an empty name asks the OptiX
// probe. `is_ready` joins the `ready` flag with whether the trace backend and each edge structure
// the edge kind needs are built; the `require_` helpers turn a failed check into an error. The
// backend accessors check the backend kind before casting down. `add_mesh` stores a private copy
// and discards everything the last build derived, so `is_ready` stays false until `ready` is set
// again.
TraceBackendKind parse_trace_backend(const std::string &value) {
    const std::string s = platform::lower_copy(value);
    if (s.empty() || s == "auto")
        return probe_optix_capability() ? TraceBackendKind::optix : TraceBackendKind::cuda;
    if (s == "optix")
        return TraceBackendKind::optix;
    if (s == "cuda")
        return TraceBackendKind::cuda;
    if (s == "none")
        return TraceBackendKind::none;
    if (s == "embree")
        throw std::runtime_error("trace_backend 'embree' is not implemented yet (planned: Embree in P5)");
    throw std::runtime_error("Invalid trace_backend. Expected one of: 'auto', 'optix', 'cuda', 'none'.");
}

// Several aliases map to each kind. With "auto", a failed probe falls back to drjit here, where
// the trace backend falls back to cuda.
EdgeBvhBackendKind parse_edge_bvh_backend(const std::string &value) {
    const std::string s = platform::lower_copy(value);
    if (s.empty() || s == "auto")
        return probe_optix_capability() ? EdgeBvhBackendKind::optix : EdgeBvhBackendKind::drjit;
    if (s == "optix" || s == "custom_aabb")
        return EdgeBvhBackendKind::optix;
    if (s == "drjit" || s == "dr_jit" || s == "software")
        return EdgeBvhBackendKind::drjit;
    if (s == "optix_drjit" || s == "hybrid" || s == "mixed" || s == "optix_ray" || s == "ray_optix")
        return EdgeBvhBackendKind::optix_drjit;
    throw std::runtime_error("Invalid edge_bvh_backend. Expected one of: 'auto', 'drjit', 'optix', 'optix_drjit'.");
}

// Matches exactly the non-canonical names that map to optix_drjit above; "optix_drjit" itself
// gives false.
bool is_deprecated_edge_backend_alias(const std::string &value) {
    const std::string s = platform::lower_copy(value);
    return s == "hybrid" || s == "mixed" || s == "optix_ray" || s == "ray_optix";
}

Scene::Scene(const std::string &edge_bvh_backend, const std::string &trace_backend) {
    // The trace backend string is resolved (and "auto" probed) before the
    // edge backend string, so its message wins when both are invalid.
    trace_backend_kind = parse_trace_backend(trace_backend);
    // Both edge structures are created whatever the edge kind; `is_ready` only asks for the ones
    // that kind needs.
    scene_edge = std::make_unique<SceneEdge>();
    scene_edge_optix = std::make_unique<SceneEdgeOptix>();
    // If this parse throws, the two structures already created are released while the failed
    // construction unwinds.
    edge_bvh_backend_kind = parse_edge_bvh_backend(edge_bvh_backend);
}

// Members go in reverse declaration order: the edge structures, the pipeline
// slots (last to first), the backend through its virtual destructor, the
// arrays, and last the mesh copies.
Scene::~Scene() = default;

bool Scene::is_ready() const {
    if (!ready)
        return false;
    // A missing trace backend does not block readiness; only one that exists but is not built
    // does.
    if (trace_backend && !trace_backend->is_built())
        return false;
    // optix_drjit needs both structures, optix needs only the OptiX one, and drjit needs only the
    // Dr.Jit one.
    const bool wants_optix = edge_bvh_backend_kind == EdgeBvhBackendKind::optix ||
                             edge_bvh_backend_kind == EdgeBvhBackendKind::optix_drjit;
    const bool wants_drjit = edge_bvh_backend_kind != EdgeBvhBackendKind::optix;
    if (wants_optix && !(scene_edge_optix && scene_edge_optix->is_built()))
        return false;
    if (wants_drjit && !(scene_edge && scene_edge->is_built()))
        return false;
    return true;
}

void Scene::require_ready(const char *op) const {
    if (!is_ready())
        throw std::runtime_error(std::string("Scene::") + op + "(): scene is not built.");
}

// Readiness is checked first, so an unbuilt scene reports "not built" even when updates are
// pending.
void Scene::require_synced(const char *op) const {
    require_ready(op);
    if (pending_updates)
        throw std::runtime_error(std::string("Scene::") + op +
                                 "(): scene has pending updates. Call Scene::sync() first.");
}

// The negative check comes before the cast, so a negative id cannot wrap to a large index.
MeshEntry &Scene::mesh_entry(int32_t mesh_id) {
    if (mesh_id < 0 || (size_t) mesh_id >= meshes.size())
        throw std::runtime_error("Scene: mesh_id is out of range.");
    return meshes[(size_t) mesh_id];
}

CudaTraceBackend &Scene::cuda_backend() {
    // Checks the kind stored at construction, where `optix_backend` asks the backend object for
    // its kind.
    if (trace_backend && trace_backend_kind == TraceBackendKind::cuda)
        return static_cast<CudaTraceBackend &>(*trace_backend);
    throw std::runtime_error("Scene: this operation requires the CUDA trace backend.");
}

OptixTraceBackend &Scene::optix_backend() {
    if (!trace_backend)
        throw std::runtime_error("Scene: this operation requires a triangle trace backend, but the scene was built "
                                 "with trace_backend='none' (or OptiX is unavailable).");
    if (trace_backend->kind() == TraceBackendKind::optix)
        return static_cast<OptixTraceBackend &>(*trace_backend);
    throw std::runtime_error("Scene: this operation requires the OptiX trace backend; the scene was built with "
                             "trace_backend='cuda'. CUDA multipath arrives with the CudaFusedExecutor (P4).");
}

// Each of these three goes through `optix_backend`, so it throws when there is no trace backend or
// it is not OptiX.
OptixScene *Scene::optix_scene() { return optix_backend().main_scene.get(); }
OptixScene *Scene::static_optix_scene() { return optix_backend().static_scene.get(); }
OptixScene *Scene::dynamic_optix_scene() { return optix_backend().dynamic_scene.get(); }

bool Scene::optix_split_mode() {
    // Returns false instead of throwing when the scene's backend kind is not OptiX.
    if (trace_backend_kind != TraceBackendKind::optix)
        return false;
    return optix_backend().split;
}

OptixLaunchScenes Scene::optix_launch_scenes() { return optix_backend().launch_scenes(); }

void Scene::reset_launch_pipelines() {
    // Emptying every slot means later launches start from new pipelines; global geometry is also
    // marked as not evaluated.
    for (auto &slot : launch_pipelines)
        slot.reset();
    global_geometry_evaluated = false;
}

int32_t Scene::add_mesh(const Mesh &mesh, bool dynamic) {
    auto copy = std::make_unique<Mesh>(mesh);
    // The id is the mesh's index in `meshes`: the third mesh added gets id 2, the same value
    // returned below.
    copy->id = (int32_t) meshes.size();
    MeshEntry entry;
    entry.mesh = std::move(copy);
    entry.dynamic = dynamic;
    meshes.push_back(std::move(entry));
    num_meshes = (int32_t) meshes.size();

    // What the last build derived no longer describes the mesh list.
    ready = false;
    // Updates recorded against the old build are dropped with it.
    pending_updates = false;
    mesh_vertex_offsets = Int32();
    geometry = SceneGeometry();
    edge_mask = Bool();
    queued_edge_ranges.clear();
    edges_need_refit = false;
    edge_mask_dirty = false;
    trace_backend.reset();
    reset_launch_pipelines();
    return num_meshes - 1;
}

std::string Scene::to_string() const {
    // Reports `is_ready`, not the raw flag, so it shows 1 only when the needed backends are built
    // too.
    return "Scene[num_meshes=" + std::to_string(num_meshes) + ", ready=" + (is_ready() ? "1" : "0") +
           ", pending_updates=" + (pending_updates ? "1" : "0") + "]";
}

} // namespace zarn
