// Segment visibility as the tests reach it: the native drivers called
// directly (as the diffraction queries call visible_native), and the launch
// record a driver fills, caught by a probe raygen (cpu target only).
#include "platform/target.h"

#if !defined(ZARN_TARGET_CUDA)
#include "scene/launch_pipeline.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "scene/segment_visibility.h"
#include "shared/optix/optix_device.h"

#include <drjit/python.h>

#include <atomic>
#include <cstring>
#include <mutex>
#endif

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;

#if !defined(ZARN_TARGET_CUDA)
using zarn::shared::optix::SegmentVisibilityParams;

namespace {
SegmentVisibilityParams g_caught;
std::atomic<uint32_t> g_runs{ 0 };
std::atomic<uint32_t> g_width{ 0 };
} // namespace

ZARN_OPTIX_LAUNCH_PARAMS(zarn_segvis_probe, SegmentVisibilityParams, params);

ZARN_OPTIX_PROGRAM(zarn_segvis_probe, __raygen__catch) {
    g_runs.fetch_add(1);
    if (optixGetLaunchIndex().x == 0) {
        std::memcpy(&g_caught, &params, sizeof params);
        g_width.store(optixGetLaunchDimensions().x);
    }
}
ZARN_OPTIX_PROGRAM(zarn_segvis_probe, __miss__catch) {}
ZARN_OPTIX_PROGRAM(zarn_segvis_probe, __closesthit__catch) {}
#endif

namespace zarn::testing {

#if !defined(ZARN_TARGET_CUDA)
namespace {

std::mutex &catch_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<OptixLaunchPipeline> probe_pipeline(Scene &scene) {
    OptixLaunchPipelineConfig c;
    c.module_ptx = "zarn_segvis_probe";
    c.module_size = std::strlen(c.module_ptx);
    c.raygen_entries = { "__raygen__catch" };
    c.miss_entry = "__miss__catch";
    c.closesthit_entry = "__closesthit__catch";
    c.payload_count = 3;
    c.params_size = sizeof(SegmentVisibilityParams);
    return acquire_launch_pipeline(scene.optix_scene()->context(), scene.num_meshes, c);
}

nb::dict caught(uint64_t ignore_entries) {
    const SegmentVisibilityParams &p = g_caught;
    nb::dict d;
    d["runs"] = g_runs.load();
    d["width"] = g_width.load();
    d["size"] = sizeof(SegmentVisibilityParams);
    d["handle"] = p.handle;
    d["mesh_count"] = p.mesh_count;
    d["ignore_null"] = p.ignore_prim_ids == nullptr;
    d["ignore_count"] = p.ignore_count;
    std::vector<int32_t> entries;
    if (p.ignore_prim_ids)
        entries.assign(p.ignore_prim_ids, p.ignore_prim_ids + ignore_entries);
    d["ignore"] = entries;
    d["item_count"] = p.item_count;
    d["points_per_chain"] = p.points_per_chain;
    d["max_segments"] = p.max_segments;
    d["start_null"] = p.start_x == nullptr;
    d["points_null"] = p.points_x == nullptr;
    d["chain_length_null"] = p.chain_length == nullptr;
    d["visible_null"] = p.visible == nullptr;
    bool reserved_zero = true;
    for (unsigned char c : p.reserved)
        reserved_zero = reserved_zero && c == 0;
    d["reserved_zero"] = reserved_zero;
    return d;
}

} // namespace
#endif

void bind_segvis_hooks(nb::module_ &m) {
#if !defined(ZARN_TARGET_CUDA)
    m.def("segvis_catch_segment", [](Scene &scene, const Vector3f &start, const Vector3f &end, const Int32 &ignore,
                                     int32_t k, const Bool &active) {
        std::lock_guard<std::mutex> guard(catch_mutex());
        auto pipeline = probe_pipeline(scene);
        g_runs = 0;
        std::memset(&g_caught, 0xff, sizeof g_caught);
        SegmentVisibilityData<Float> r = visible_native<Float>(*scene.optix_scene(), *pipeline,
                                                               scene.mesh_face_offsets, scene.num_meshes, start, end,
                                                               ignore, k, active);
        return caught((uint64_t) r.ray_count * (uint64_t) (k > 0 ? k : 0));
    });
    m.def("segvis_catch_chain", [](Scene &scene, const Vector3f &points, const Int32 &chain_length, int32_t m_,
                                   const Int32 &ignore, int32_t k, const Bool &active) {
        std::lock_guard<std::mutex> guard(catch_mutex());
        auto pipeline = probe_pipeline(scene);
        g_runs = 0;
        std::memset(&g_caught, 0xff, sizeof g_caught);
        SegmentChainVisibilityData<Float> r = visible_chain_native<Float>(
            *scene.optix_scene(), *pipeline, scene.mesh_face_offsets, scene.num_meshes, points, chain_length, m_,
            ignore, k, active);
        return caught((uint64_t) r.chain_count * (uint64_t) (m_ - 1) * (uint64_t) (k > 0 ? k : 0));
    });
    // visible_native on the scene's own slot-23 pipeline, as other queries call it.
    m.def("segvis_visible_native", [](Scene &scene, const Vector3f &start, const Vector3f &end, const Int32 &ignore,
                                      int32_t k, const Bool &active) {
        std::shared_ptr<OptixLaunchPipeline> &slot =
            launch_pipeline_slot(scene.launch_pipelines, LaunchPipelineSlot::SegmentVisibility);
        ensure_launch_pipeline(slot, scene.optix_scene()->context(), scene.num_meshes, segment_visibility_config());
        SegmentVisibilityData<Float> r = visible_native<Float>(*scene.optix_scene(), *slot, scene.mesh_face_offsets,
                                                               scene.num_meshes, start, end, ignore, k, active);
        return nb::make_tuple(r.ray_count, r.visible);
    });
    m.def("segvis_mode", [] { return (int) visibility_backend_mode(); });
#else
    (void) m;
#endif
}

} // namespace zarn::testing
