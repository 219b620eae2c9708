// The root object of every query: private copies of the meshes, their
// scene-wide triangle and edge arrays, the triangle trace backend, the two
// edge structures and the launch-pipeline slots.
//
// A scene is used by one thread at a time and holds no lock. Updates of
// dynamic meshes and of the edge mask only record the change; queries refuse
// until `sync` has applied them.
#pragma once

#include "platform/target.h"
#include "scene/mesh.h"
#include "scene/mesh_triangle_info.h"
#include "scene/scene_records.h"
#include "scene/scene_types.h"
#include "scene/trace_backend.h"
// Ray queries
#include "scene/records.h"
// Ray queries (end)

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarn {

class SceneEdge;
class SceneEdgeOptix;
class CudaTraceBackend;
class OptixTraceBackend;
class OptixScene;
struct OptixLaunchScenes;
struct ReflectionTraceOptions;
template <typename Float_> struct ReflectionTraceData;
template <typename Float_> struct ReflectionChainData;
template <typename Float_> struct DfrStatesData;
template <typename Float_> struct DfrMaterialData;
template <typename Float_> struct DfrAccumData;
template <typename Float_> struct DfrPathsData;
struct DfrPathOptions;
struct DfrGrid;
struct DfrOptions;
struct AccumGrid;
struct AccumOptions;
template <typename Float_> struct MaterialData;
template <typename Float_> struct AccumResultData;
// EPC paths
struct ReflEpcOptions;
template <typename Float_> struct ReflEpcData;
template <int IsJit> struct ReflEpcFieldOptionsT;
template <typename Float_> struct ReflEpcFieldData;
// EPC paths (end)
struct DfrCoherentOptions;
template <typename Float_> struct DfrCoherentEdgeData;
template <typename Float_> struct DfrMaterialData;
template <typename Float_> struct DfrCoherentUtdStatesData;
template <typename Float_> struct DfrCoherentCandidatePairsData;
template <typename Float_> struct DfrCoherentAccumData;

/// Lower-cases the string and resolves it; "auto" and the empty string ask
/// the OptiX probe.
TraceBackendKind parse_trace_backend(const std::string &value);
EdgeBvhBackendKind parse_edge_bvh_backend(const std::string &value);
/// True for the legacy names of the optix_drjit edge backend ("hybrid",
/// "mixed", "optix_ray", "ray_optix"), in any letter case, untrimmed.
bool is_deprecated_edge_backend_alias(const std::string &value);

class Scene {
public:
    int32_t num_meshes = 0;
    std::vector<MeshEntry> meshes;
    Int32 mesh_face_offsets;
    Int32 mesh_edge_offsets;
    Int32 mesh_vertex_offsets;
    MeshTriangleInfoAD triangle_info_ad;
    MeshTriangleInfo<Float> triangle_info_jit;
    /// The rows of `triangle_info_jit` the multipath kernels read, packed as
    /// one `shared::multipath::TriangleRecord` per triangle (16 floats: p0,
    /// e1, e2, face normal, then material words that each query writes).
    Float triangle_records;
    /// Per triangle, whether it has no area in its mesh's own coordinates
    /// (Mesh::face_without_area): the software tree packs it so that no ray
    /// meets it, and the face search passes it by.
    Bool triangle_without_area;
    std::array<Vector2fAD, 3> corner_uv_ad;
    std::array<Vector2f, 3> corner_uv_jit;
    BoolAD face_use_face_normals_ad;
    Bool face_use_face_normals_jit;
    SceneGeometry geometry;
    SecondaryEdgeInfoAD edge_geometry;
    SceneEdgeTopology topology;
    Int32 edge_shape_id;
    Int32 edge_local_id;
    Bool edge_mask;
    // Slot 0: corners 0-1, slot 1: corners 1-2, slot 2: corners 2-0; -1
    // where no edge was found.
    std::array<Int32, 3> face_edge_ids;
    bool ready = false;
    bool pending_updates = false;
    bool edge_mask_dirty = false;
    uint64_t version = 0;
    uint64_t edge_version = 0;
    int32_t edge_count = 0;
    bool edges_need_refit = false;
    std::vector<EdgeRange> queued_edge_ranges;
    TraceBackendKind trace_backend_kind = TraceBackendKind::none;
    std::unique_ptr<TraceBackend> trace_backend;
    LaunchPipelineCache launch_pipelines;
    bool global_geometry_evaluated = false;
    std::unique_ptr<SceneEdge> scene_edge;
    std::unique_ptr<SceneEdgeOptix> scene_edge_optix;
    EdgeBvhBackendKind edge_bvh_backend_kind = EdgeBvhBackendKind::drjit;
    SceneSyncProfile last_sync_profile;
    /// Expires with the scene: what keeps a pointer to the scene without
    /// owning it (a custom AD operation) can tell whether it still exists.
    std::shared_ptr<const void> liveness = std::make_shared<int>(0);

    Scene(const std::string &edge_bvh_backend, const std::string &trace_backend);
    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;
    ~Scene();

    // --- backends and readiness -------------------------------------------
    std::string edge_bvh_backend() const { return edge_bvh_backend_name(edge_bvh_backend_kind); }
    bool is_ready() const;
    MeshEntry &mesh_entry(int32_t mesh_id);
    CudaTraceBackend &cuda_backend();
    OptixTraceBackend &optix_backend();
    OptixScene *optix_scene();
    OptixScene *static_optix_scene();
    OptixScene *dynamic_optix_scene();
    bool optix_split_mode();
    OptixLaunchScenes optix_launch_scenes();
    void reset_launch_pipelines();

    // --- meshes and build --------------------------------------------------
    int32_t add_mesh(const Mesh &mesh, bool dynamic);
    void build();
    void scatter_mesh_geometry(MeshEntry &entry, bool building);
    void scatter_mesh_edges(MeshEntry &entry, bool building);
    void scatter_mesh_vertices(MeshEntry &entry);

    // --- updates and sync -------------------------------------------------
    void update_mesh_vertices(int32_t mesh_id, const Vector3fAD &positions);
    void set_mesh_transform(int32_t mesh_id, const Matrix4fAD &mat, bool set_left);
    void append_mesh_transform(int32_t mesh_id, const Matrix4fAD &mat, bool append_left);
    void set_edge_mask(const Bool &mask);
    void sync();
    void refresh_dirty_edges();
    void refresh_edge_bvh();
    void ensure_global_geometry_evaluated();

    // --- read accessors ----------------------------------------------------
    const SceneGeometry &global_geometry() const;
    SceneEdgeInfo edge_info();
    const Bool &checked_edge_mask() const;
    const SceneEdgeTopology &edge_topology() const;
    SceneEdgeBVHStats edge_bvh_stats();
    std::array<Int32, 3> triangle_edge_indices(const Int32 &prim_id, bool global_) const;
    std::array<Int32, 2> edge_adjacent_faces(const Int32 &edge_id, bool global_) const;
    std::string to_string() const;

    // Ray queries
    /// Closest hit of each ray with the attributes `flags` asks for; the AD
    /// form re-solves distance and barycentrics so that they carry gradients.
    IntersectionData<Float> intersect(const RayData<Float> &ray, Bool active, RayFlags flags);
    IntersectionData<FloatAD> intersect(const RayData<FloatAD> &ray, BoolAD active, RayFlags flags);
    /// Whether any triangle blocks each ray within its range.
    Bool shadow_test(const RayData<Float> &ray, Bool active);
    BoolAD shadow_test(const RayData<FloatAD> &ray, BoolAD active);
    // Ray queries (end)

    // Segment visibility
    /// Whether each segment start -> end is free of triangles, passing the
    /// lane's ignore list (width 0 or k per lane) as if absent.
    SegmentVisibilityData<Float> visible(const Vector3f &start, const Vector3f &end, const Int32 &ignore_prim_ids,
                                         const Bool &active);
    SegmentVisibilityData<FloatAD> visible(const Vector3fAD &start, const Vector3fAD &end,
                                           const Int32 &ignore_prim_ids, const BoolAD &active);
    /// Two segments per lane from one start, sharing one ignore list.
    SegmentPairVisibilityData<Float> visible_pair(const Vector3f &start, const Vector3f &end_a, const Vector3f &end_b,
                                                  const Int32 &ignore_prim_ids, const Bool &active);
    SegmentPairVisibilityData<FloatAD> visible_pair(const Vector3fAD &start, const Vector3fAD &end_a,
                                                    const Vector3fAD &end_b, const Int32 &ignore_prim_ids,
                                                    const BoolAD &active);
    /// Whether any of up to 16 samples along each edge is visible from src.
    AxialEdgeVisibilityData<Float> visible_edge(const Vector3f &src, const Vector3f &edge_pos,
                                                const Vector3f &edge_dir, const Float &edge_t_min,
                                                const Float &edge_t_max, const std::vector<float> &sample_fractions,
                                                const Bool &active);
    AxialEdgeVisibilityData<FloatAD> visible_edge(const Vector3fAD &src, const Vector3fAD &edge_pos,
                                                  const Vector3fAD &edge_dir, const FloatAD &edge_t_min,
                                                  const FloatAD &edge_t_max,
                                                  const std::vector<float> &sample_fractions, const BoolAD &active);
    /// Per chain of points: all tested segments free, else the first blocked
    /// segment and its blocker.
    SegmentChainVisibilityData<Float> visible_chain(const Vector3f &points, const Int32 &chain_length,
                                                    const Int32 &ignore_prim_per_segment, const Bool &active);
    SegmentChainVisibilityData<FloatAD> visible_chain(const Vector3fAD &points, const Int32 &chain_length,
                                                      const Int32 &ignore_prim_per_segment, const BoolAD &active);
    // Segment visibility (end)
    // Reflection trace: lazily over `intersect` (usable inside recorded
    // loops), or natively with export modes and deduplication.
    ReflectionTraceData<Float> trace_reflections_symbolic(const RayData<Float> &ray, int max_bounces,
                                                          const ReflectionTraceOptions &options, Bool active);
    ReflectionTraceData<FloatAD> trace_reflections_symbolic(const RayData<FloatAD> &ray, int max_bounces,
                                                            const ReflectionTraceOptions &options, BoolAD active);
    ReflectionTraceData<Float> trace_reflections_symbolic(const RayData<Float> &ray, int max_bounces, Bool active);
    ReflectionTraceData<FloatAD> trace_reflections_symbolic(const RayData<FloatAD> &ray, int max_bounces,
                                                            BoolAD active);
    ReflectionChainData<Float> trace_reflections_native(const RayData<Float> &ray, int max_bounces,
                                                        const ReflectionTraceOptions &options, Bool active);
    ReflectionChainData<FloatAD> trace_reflections_native(const RayData<FloatAD> &ray, int max_bounces,
                                                          const ReflectionTraceOptions &options, BoolAD active);
    ReflectionChainData<Float> trace_reflections_native(const RayData<Float> &ray, int max_bounces, Bool active);
    ReflectionChainData<FloatAD> trace_reflections_native(const RayData<FloatAD> &ray, int max_bounces,
                                                          BoolAD active);
    // Reflection trace (end)
    // Coherent diffraction builders (diffraction/dfr_coherent_builders.cpp)
    /// First-order UTD states of the edges the transmitter sees, compacted in
    /// edge order. The AD form only runs its first checks, then refuses.
    DfrCoherentUtdStatesData<Float> build_dfr_coherent_tx_states(const DfrCoherentEdgeData<Float> &edges,
                                                                 const Vector3f &tx_position,
                                                                 const DfrMaterialData<Float> &material,
                                                                 const DfrCoherentOptions &options,
                                                                 const Bool &active);
    DfrCoherentUtdStatesData<FloatAD> build_dfr_coherent_tx_states(const DfrCoherentEdgeData<FloatAD> &edges,
                                                                   const Vector3fAD &tx_position,
                                                                   const DfrMaterialData<FloatAD> &material,
                                                                   const DfrCoherentOptions &options,
                                                                   const BoolAD &active);
    /// (previous state, next edge) pairs found by 18 probe rays per state,
    /// optionally filtered by edge-to-edge visibility.
    DfrCoherentCandidatePairsData<Float>
    build_dfr_coherent_higher_candidates(const DfrCoherentUtdStatesData<Float> &prev_states,
                                         const DfrCoherentEdgeData<Float> &edges,
                                         const Int32 &global_to_local_edge_index, const DfrCoherentOptions &options,
                                         const Bool &active);
    DfrCoherentCandidatePairsData<FloatAD>
    build_dfr_coherent_higher_candidates(const DfrCoherentUtdStatesData<FloatAD> &prev_states,
                                         const DfrCoherentEdgeData<FloatAD> &edges,
                                         const Int32AD &global_to_local_edge_index,
                                         const DfrCoherentOptions &options, const BoolAD &active);
    // Coherent diffraction builders (end)
    // Edge queries (edge/scene_edge_queries.cpp)
    /// Nearest edge to each point; every field recomputed from the scene's
    /// edge arrays, differentiably in the AD form.
    NearestPointEdgeData<Float> nearest_edge(const Vector3f &point, Bool active);
    NearestPointEdgeData<FloatAD> nearest_edge(const Vector3fAD &point, BoolAD active);
    /// The k (1 to 16) nearest edges to each point, n * k slots query-major.
    NearestEdgesTopKData<Float> nearest_edges(const Vector3f &point, int32_t k, Bool active);
    NearestEdgesTopKData<FloatAD> nearest_edges(const Vector3fAD &point, int32_t k, BoolAD active);
    /// Edge of closest approach to each ray: a segment for finite tmax, a
    /// half-line otherwise.
    NearestRayEdgeData<Float> nearest_edge(const RayData<Float> &ray, Bool active);
    NearestRayEdgeData<FloatAD> nearest_edge(const RayData<FloatAD> &ray, BoolAD active);
    // Edge queries (end)
    // First-order sampled diffraction onto a receiver grid.
    DfrAccumData<Float> accum_dfr_direct(const DfrStatesData<Float> &states, const DfrGrid &grid,
                                         const DfrMaterialData<Float> &material, const DfrOptions &options,
                                         const Bool &active);
    /// The differentiable form: its first checks, then the custom AD
    /// operation, whose primal run is the form above.
    DfrAccumData<FloatAD> accum_dfr_direct(const DfrStatesData<FloatAD> &states, const DfrGrid &grid,
                                           const DfrMaterialData<FloatAD> &material, const DfrOptions &options,
                                           const BoolAD &active);
    // First-order sampled diffraction (end)
    // Coherent first-order diffraction onto a receiver grid
    // (diffraction/dfr_accum_coherent.cpp): one lane per (cell, state). The AD
    // forms run the scene, grid and option checks, then refuse.
    DfrCoherentAccumData<Float> accum_dfr_coherent_direct(const DfrCoherentUtdStatesData<Float> &states,
                                                          const DfrGrid &grid, const DfrCoherentOptions &options,
                                                          const Bool &active);
    DfrCoherentAccumData<Float> accum_dfr_coherent_direct(const DfrStatesData<Float> &states, const DfrGrid &grid,
                                                          const DfrMaterialData<Float> &material,
                                                          const DfrCoherentOptions &options, const Bool &active);
    DfrCoherentAccumData<FloatAD> accum_dfr_coherent_direct(const DfrCoherentUtdStatesData<FloatAD> &states,
                                                            const DfrGrid &grid, const DfrCoherentOptions &options,
                                                            const BoolAD &active);
    DfrCoherentAccumData<FloatAD> accum_dfr_coherent_direct(const DfrStatesData<FloatAD> &states,
                                                            const DfrGrid &grid, const DfrMaterialData<FloatAD> &material,
                                                            const DfrCoherentOptions &options, const BoolAD &active);
    // Coherent first-order diffraction (end)
    // Chained (second- and third-order) sampled diffraction onto a receiver grid.
    DfrAccumData<Float> accum_dfr(const DfrStatesData<Float> &initial_states,
                                  const DfrStatesData<Float> &recursive_states, const DfrGrid &grid,
                                  const DfrMaterialData<Float> &material, const DfrOptions &options,
                                  const Bool &active);
    DfrAccumData<FloatAD> accum_dfr(const DfrStatesData<FloatAD> &initial_states,
                                    const DfrStatesData<FloatAD> &recursive_states, const DfrGrid &grid,
                                    const DfrMaterialData<FloatAD> &material, const DfrOptions &options,
                                    const BoolAD &active);
    // Chained sampled diffraction (end)
    // Diffraction path export: natively over JIT arrays, with Dr.Jit AD
    // arithmetic over AD arrays.
    DfrPathsData<Float> trace_dfr_paths(const Vector3f &tx_positions, const Vector3f &rx_positions,
                                        const DfrStatesData<Float> &states, const DfrMaterialData<Float> &material,
                                        const DfrPathOptions &options, const Bool &active);
    DfrPathsData<FloatAD> trace_dfr_paths(const Vector3fAD &tx_positions, const Vector3fAD &rx_positions,
                                          const DfrStatesData<FloatAD> &states,
                                          const DfrMaterialData<FloatAD> &material, const DfrPathOptions &options,
                                          const BoolAD &active);
    // Diffraction path export (end)
    // Reflection accumulation on a receiver grid: natively over JIT arrays,
    // with Dr.Jit AD arithmetic over AD arrays.
    AccumResultData<Float> accumulate_reflections(const RayData<Float> &ray, const Vector3f &tx_position,
                                                  const AccumGrid &grid, const MaterialData<Float> &material,
                                                  int max_bounces, const AccumOptions &options, const Bool &active,
                                                  const Vector3f &tx_polarization);
    AccumResultData<FloatAD> accumulate_reflections(const RayData<FloatAD> &ray, const Vector3fAD &tx_position,
                                                    const AccumGrid &grid, const MaterialData<FloatAD> &material,
                                                    int max_bounces, const AccumOptions &options,
                                                    const BoolAD &active, const Vector3fAD &tx_polarization);
    // Reflection accumulation (end)
    // EPC paths
    /// Per ray, one candidate path of exactly `max_bounces` (1 to 8)
    /// specular reflections from the ray's origin along the ray to its
    /// receiver (one for all rays or one per ray): where it reflects, how
    /// long it is and whether every segment is free.
    ReflEpcData<Float> trace_refl_epc(const RayData<Float> &ray, const Vector3f &receiver, int max_bounces,
                                      const ReflEpcOptions &options, const Bool &active);
    // EPC paths (end)
    // EPC fields
    /// Per transmitter, the complex field vector at its receiver of the path
    /// of exactly `max_bounces` reflections on the options' slot planes (the
    /// path found by the direct EPC search, then the field kernel).
    ReflEpcFieldData<Float> trace_refl_epc_field(const Vector3f &tx_position, const Vector3f &receiver,
                                                 int max_bounces, const ReflEpcFieldOptionsT<1> &options,
                                                 const Bool &active);
    /// The same from rays: the paths of `trace_refl_epc`, then the field.
    ReflEpcFieldData<Float> trace_refl_epc_field(const RayData<Float> &ray, const Vector3f &receiver,
                                                 int max_bounces, const ReflEpcFieldOptionsT<1> &options,
                                                 const Bool &active);
    /// The differentiable field from transmitters: image-method paths on the
    /// slot planes and the field as Dr.Jit expressions (no launch).
    ReflEpcFieldData<FloatAD> trace_refl_epc_field(const Vector3fAD &tx_position, const Vector3fAD &receiver,
                                                   int max_bounces, const ReflEpcFieldOptionsT<0> &options,
                                                   const BoolAD &active);
    /// AD rays: only an empty batch is answered (the native field is not
    /// differentiable).
    ReflEpcFieldData<FloatAD> trace_refl_epc_field(const RayData<FloatAD> &ray, const Vector3fAD &receiver,
                                                   int max_bounces, const ReflEpcFieldOptionsT<0> &options,
                                                   const BoolAD &active);
    // EPC fields (end)
    /// Test hook of the CUDA trace backend (closest blocker per ray).
    std::vector<int32_t> cuda_first_blocker_selftest(const Vector3f &origin, const Vector3f &direction,
                                                     const Float &tmax, const std::vector<int32_t> &ignore);

private:
    /// Raises "Scene::<op>(): scene is not built." unless ready.
    void require_ready(const char *op) const;
    /// Ready, then no pending updates.
    void require_synced(const char *op) const;
    /// Ready, then the mesh's entry if the mesh is dynamic.
    MeshEntry &require_dynamic(const char *op, int32_t mesh_id);
    /// The first checks of the coherent builders, shared by both flavours.
    void dfr_tx_states_checks(const DfrCoherentOptions &options) const;
    void dfr_candidates_checks(const DfrCoherentOptions &options) const;
};

} // namespace zarn
