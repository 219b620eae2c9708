// The software triangle trace backend: every scene triangle and a BVH over
// them as device arrays. The hierarchy is built on the device: the triangles
// clustered bottom-up over their Morton order and collapsed into leaves of
// at most four triangles (where that tree would be too tall, a binary LBVH
// collapsed on the host instead), with the per-height node lists that drive
// an in-place refit when dynamic meshes move.
#pragma once

#include "platform/target.h"
#include "scene/mesh_triangle_info.h"
#include "scene/trace_backend.h"
#include "shared/bvh/multipath_bvh.h"
#include "shared/bvh/build.h"
#include "shared/bvh/triangle_layout.h"
#include "shared/bvh/triangle_ptrs.h"
#include "shared/optix/segment_visibility_params.h"
#include "shared/optix/reflection_trace_params.h"
#include "shared/optix/dfr_accum_params.h"
#include "shared/optix/dfr_path_params.h"
#include "shared/optix/accum_params.h"
#include "shared/optix/refl_epc_params.h"

#include <cstdint>
#include <vector>

namespace zarn {

// Ray queries
struct OptixIntersection;
struct TriBvhPackedArrays;
template <typename Float_> struct RayData;
// Ray queries (end)

/// The scene's triangles by their three corners, one lane per scene-wide
/// triangle, in world space: the vertices themselves, so that the faces on
/// either side of an edge hold its two ends bit for bit.
struct TriangleCorners {
    Vector3f p0, p1, p2;
};

class CudaTraceBackend final : public TraceBackend {
public:
    bool built = false;
    int32_t triangle_count = 0;
    int32_t node_count = 0;
    TriangleCorners corners;
    Int32 shape_id;
    Int32 local_prim_id;
    // Per triangle, whether it has no area (packed so that no ray meets it);
    // no lanes: none.
    Bool without_area;
    Vector3f node_bbox_min;
    Vector3f node_bbox_max;
    Int32 left_child;
    Int32 right_child;
    Int32 primitive_list;
    // Every leaf, ascending.
    Int32 leaf_nodes;
    // Every internal node grouped by height (1 first), ascending within one.
    Int32 level_nodes;
    // 0, then the end of each height's group in level_nodes.
    std::vector<int32_t> level_offsets;
    // The traversal layout every software query walks (eight-wide nodes with
    // their children's boxes, triangle records in leaf order), kept in step
    // with the boxes above by build and refit.
    int32_t packed_node_count = 0;
    Int32 packed_slots;       // collapsed node of each slot of each packed node
    Int32 packed_index;       // packed node of each collapsed inner node
    UInt32 packed_nodes;      // kTriBvhNodeWords per node
    UInt32 packed_leaves;     // kTriBvhLeafWords per leaf, leaves in leaf_nodes order

    CudaTraceBackend() = default;
    ~CudaTraceBackend() override = default;

    TraceBackendKind kind() const override { return TraceBackendKind::cuda; }
    TraceBackendCapabilities capabilities() const override { return kCudaTraceBackendCapabilities; }
    bool is_built() const override { return built; }

    /// `without_area`: one flag per triangle (Scene::triangle_without_area),
    /// or no lanes for none.
    void build(const TriangleCorners &triangles, const Int32 &shape_id, const Int32 &local_prim_id,
               const Bool &without_area);
    /// Refits the boxes of the last build over the moved triangles.
    void sync(const TriangleCorners &triangles, const Int32 &shape_id, const Int32 &local_prim_id,
              const Bool &without_area);
    void build_or_refit(const TriangleCorners &triangles, const Int32 &shape_id, const Int32 &local_prim_id,
                        const Bool &without_area, bool refit);

    /// Per ray, the global id of the nearest triangle blocking the segment
    /// origin + [0.001, tmax] * direction that is not in `ignore`; -1 where
    /// nothing blocks.
    std::vector<int32_t> first_blocker_selftest(const Vector3f &origin, const Vector3f &direction, const Float &tmax,
                                                const std::vector<int32_t> &ignore);

    // Ray queries
    /// Closest hit per ray in [0.001, tmax] (an infinite tmax searches to
    /// 1e8); `active` becomes the mask of the lanes that hit. The AD rays'
    /// derivatives are ignored.
    OptixIntersection intersect(const RayData<Float> &ray, Bool &active);
    OptixIntersection intersect(const RayData<FloatAD> &ray, Bool &active);
    /// Whether any triangle blocks each active ray in [0.001, tmax].
    Bool shadow_test(const RayData<Float> &ray, Bool active);
    Bool shadow_test(const RayData<FloatAD> &ray, Bool active);
    // Ray queries (end)

    /// Runs the reflection trace kernel over `n` rays of the record, whose
    /// leading handle fields it clears for the software path; the outputs
    /// are complete on return.
    void run_reflection_trace(shared::optix::ReflectionTraceParams &params, int32_t n);
    /// Runs the first-order diffraction phases (0; 1 when no_suffix; 2 and 3
    /// when suffix) over `n` samples, clearing the record's handle fields and
    /// split flag; the outputs are complete on return.
    void run_dfr_accum_direct(shared::optix::DfrAccumParams &params, bool no_suffix, bool suffix, int32_t n);
    /// Runs the coherent first-order phase (4) over `n` (cell, state) lanes,
    /// likewise.
    void run_dfr_accum_coherent(shared::optix::DfrAccumParams &params, int32_t n);
    /// Runs the chained diffraction phase (5) over `n` samples, likewise.
    void run_dfr_accum_chain(shared::optix::DfrAccumParams &params, int32_t n);
    /// The two diffraction path kernels over `n` path slots, clearing the
    /// record's handle fields and split flag; the outputs are complete on
    /// return.
    void run_dfr_paths(shared::optix::DfrPathParams &params, int32_t n);
    /// The same for the reflection accumulation kernel.
    void run_reflection_accumulation(shared::optix::AccumParams &params, int32_t n);

    // EPC paths
    /// Runs reflection_epc_kernel<direct, primary> ((false, false) unless
    /// direct) over `n` items of the record, whose handle fields it clears
    /// for the software path; the outputs are complete on return.
    void run_reflection_epc(shared::optix::ReflEpcParams &params, bool direct, bool primary, int32_t n);
    // EPC paths (end)

    /// Device pointers of the traversal layout; its arrays must be evaluated
    /// (each handle becomes its evaluated variable).
    TriBvhView traversal_view();
    /// Device pointers of the traversal layout's arrays, for packing them.
    TriBvhPackedArrays packed_arrays();

    // Segment visibility
    /// Starts segment_visibility_kernel over `n` lanes in `mode` and returns
    /// when its outputs are written; marks the record's scene present
    /// (`handle` 1) and leaves every other field as the caller set it.
    void run_segment_visibility(shared::optix::SegmentVisibilityParams &params, int32_t mode, int32_t n);
    // Segment visibility (end)

    /// Makes every array of the device view resident and waits for Dr.Jit.
    void prepare_device_arrays();
    /// Device pointers of the BVH arrays; does not wait (see
    /// prepare_device_arrays).
    CudaMultipathBvh make_multipath_bvh_view();
};

/// Device pointers of two boxes' components; each component handle is
/// replaced by its evaluated variable. The count is left to the GPU code.
shared::bvh::MutableAabbSoAView make_aabb_soa_view(Vector3f &box_min, Vector3f &box_max);
/// Device pointers of the triangles' corners, each component handle
/// replaced by its evaluated variable.
TriBvhTrianglePtrs make_tri_bvh_triangle_ptrs(TriangleCorners &corners);

} // namespace zarn
