// Segment visibility as the tests reach it: the native drivers called
// directly (as the diffraction queries call visible_native), and the launch
// record a driver fills, caught by a probe raygen (cpu target only).
#include "platform/target.h"

#if !defined(ZARN_TARGET_CUDA)
#include "launch/launch_pipeline.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "rays/segment_visibility.h"
#include "platform/optix_device.h"

#include <drjit/python.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#endif

#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#if defined(ZARN_TARGET_CPU)
#include <embree3/rtcore.h>
#include <nanobind/ndarray.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#endif

namespace nb = nanobind;

#if !defined(ZARN_TARGET_CUDA)
using zarn::shared::optix::SegmentVisibilityParams;

namespace {
// Holds a copy of the launch parameters as lane 0 of the probe raygen saw them. It is global
// because the raygen is a free program with no other way to hand data back.
SegmentVisibilityParams g_caught;
// `g_runs` counts raygen invocations over all lanes. `g_width` holds the launch's x dimension as
// read by lane 0.
std::atomic<uint32_t> g_runs{ 0 };
std::atomic<uint32_t> g_width{ 0 };
} // namespace

// Declares the probe module's launch parameters with the same type the segment-visibility driver
// fills, so the driver's record lands in `params` unchanged.
ZARN_OPTIX_LAUNCH_PARAMS(zarn_segvis_probe, SegmentVisibilityParams, params);

// Every lane adds to `g_runs`, but only lane 0 writes `g_caught` and `g_width`, so each launch
// writes them once.
ZARN_OPTIX_PROGRAM(zarn_segvis_probe, __raygen__catch) {
    g_runs.fetch_add(1);
    if (optixGetLaunchIndex().x == 0) {
        std::memcpy(&g_caught, &params, sizeof params);
        g_width.store(optixGetLaunchDimensions().x);
    }
}
// The miss and closest-hit programs do nothing. They exist because the probe pipeline
// configuration names them.
ZARN_OPTIX_PROGRAM(zarn_segvis_probe, __miss__catch) {}
ZARN_OPTIX_PROGRAM(zarn_segvis_probe, __closesthit__catch) {}
#endif

namespace zarn::testing {

#if !defined(ZARN_TARGET_CUDA)
namespace {

// A function-local static mutex. Each catch hook holds it while it resets, launches and reads the
// shared globals, so two catches cannot mix their results.
std::mutex &catch_mutex() {
    static std::mutex m;
    return m;
}

// The module is named by its string, with the string's length as its size. `params_size` equals
// the parameter struct, so the driver's record fits the probe's launch parameters exactly.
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

// `ignore_entries` is the number of ignore ids to copy. The caller derives it from the result's
// sizes, and the ids are copied only when the pointer is non-null.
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
    d["start_null"] = p.start[0] == nullptr;
    d["points_null"] = p.points[0] == nullptr;
    d["chain_length_null"] = p.chain_length == nullptr;
    d["visible_null"] = p.visible == nullptr;
    // If the raygen never ran, `g_caught` still holds the 0xff fill from the hook. In that case
    // `runs` is 0 and this check is false.
    bool reserved_zero = true;
    for (unsigned char c : p.reserved)
        reserved_zero = reserved_zero && c == 0;
    d["reserved_zero"] = reserved_zero;
    return d;
}

} // namespace
#endif

#if defined(ZARN_TARGET_CPU)
namespace {

using HostPoints = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using HostFaces = nb::ndarray<const int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using HostFlags = nb::ndarray<uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

/// The benchmark's baseline: one rtcOccluded1 per segment over the same
/// stretch the queries test (2e-5 past the start to 1e-5 before the end).
class EmbreeSegments {
public:
    // Requires three columns in both arrays and every face index in [0, nv). Both buffers use a
    // 12-byte stride: three floats per vertex, three 32-bit indices per face.
    EmbreeSegments(HostPoints vertices, HostFaces faces) {
        const size_t nv = vertices.shape(0), nf = faces.shape(0);
        if (vertices.shape(1) != 3 || faces.shape(1) != 3)
            throw std::runtime_error("EmbreeSegments(): vertices and faces must have three columns.");
        for (size_t i = 0; i < nf * 3; ++i)
            if (faces.data()[i] < 0 || (size_t) faces.data()[i] >= nv)
                throw std::runtime_error("EmbreeSegments(): face index out of range.");
        device_ = rtcNewDevice(nullptr);
        scene_ = rtcNewScene(device_);
        RTCGeometry g = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_TRIANGLE);
        std::memcpy(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, nv),
                    vertices.data(), nv * 12);
        std::memcpy(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, nf), faces.data(),
                    nf * 12);
        rtcCommitGeometry(g);
        rtcAttachGeometry(scene_, g);
        // The geometry handle is released right after attaching, because the scene keeps its own
        // reference.
        rtcReleaseGeometry(g);
        rtcCommitScene(scene_);
    }
    // The scene is released before the device it was created on.
    ~EmbreeSegments() {
        rtcReleaseScene(scene_);
        rtcReleaseDevice(device_);
    }
    // Copying is deleted because two copies would each release the same Embree handles.
    EmbreeSegments(const EmbreeSegments &) = delete;
    EmbreeSegments &operator=(const EmbreeSegments &) = delete;

    /// visible[i] = 1 when nothing lies on segment a[i] -> b[i].
    void visible(HostPoints a, HostPoints b, HostFlags out) const {
        const size_t n = a.shape(0);
        if (a.shape(1) != 3 || b.shape(1) != 3 || b.shape(0) != n || out.shape(0) != n)
            throw std::runtime_error("EmbreeSegments::visible(): a and b must be (n, 3), out n long.");
        const float *pa = a.data(), *pb = b.data();
        uint8_t *po = out.data();
        RTCScene scene = scene_;
        // Work is split into chunks of at least 1024 segments, and each chunk initialises its own
        // intersect context.
        tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1024), [&](const tbb::blocked_range<size_t> &r) {
            RTCIntersectContext ctx;
            rtcInitIntersectContext(&ctx);
            for (size_t i = r.begin(); i != r.end(); ++i) {
                const float *p = pa + 3 * i, *q = pb + 3 * i;
                const float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
                const float len = std::sqrt(dx * dx + dy * dy + dz * dz);
                // A segment of length 2e-5 or less, or a NaN length, is counted visible without
                // tracing a ray.
                if (!(len > 2e-5f)) {
                    po[i] = 1;
                    continue;
                }
                const float inv = 1.f / len;
                RTCRay ray;
                ray.dir_x = dx * inv, ray.dir_y = dy * inv, ray.dir_z = dz * inv;
                // The origin moves 1e-5 along the direction, and tnear adds another 1e-5. For len
                // 1, the test runs from 2e-5 to 1e-5 + 0.99998 = 0.99999 along the segment, which
                // ends 1e-5 before b.
                ray.org_x = p[0] + 1e-5f * ray.dir_x, ray.org_y = p[1] + 1e-5f * ray.dir_y;
                ray.org_z = p[2] + 1e-5f * ray.dir_z;
                ray.tnear = 1e-5f;
                ray.tfar = std::max(len - 2e-5f, 0.f);
                ray.time = 0.f;
                ray.mask = 0xFFFFFFFFu;
                ray.id = 0;
                ray.flags = 0;
                rtcOccluded1(scene, &ctx, &ray);
                // rtcOccluded1 sets tfar to negative infinity when it finds a hit, so a negative
                // tfar marks the segment blocked.
                po[i] = ray.tfar < 0.f ? 0 : 1;
            }
        });
    }

private:
    RTCDevice device_ = nullptr;
    RTCScene scene_ = nullptr;
};

} // namespace
#endif

// On the CUDA target nothing is registered, and `m` is left untouched.
void bind_segvis_hooks(nb::module_ &m) {
#if !defined(ZARN_TARGET_CUDA)
    m.def("segvis_catch_segment", [](Scene &scene, const Vector3f &start, const Vector3f &end, const Int32 &ignore,
                                     int32_t k, const Bool &active) {
        // `g_runs` is reset and `g_caught` is filled with 0xff, so values left over from an
        // earlier catch cannot pass as this launch's.
        std::lock_guard<std::mutex> guard(catch_mutex());
        auto pipeline = probe_pipeline(scene);
        g_runs = 0;
        std::memset(&g_caught, 0xff, sizeof g_caught);
        SegmentVisibilityData<Float> r = visible_native<Float>(*scene.optix_scene(), *pipeline,
                                                               scene.mesh_face_offsets, scene.num_meshes, start, end,
                                                               ignore, k, active);
        // The ignore table holds ray_count × k ids, and a negative k counts as 0. For example, 4
        // rays with k = 2 gives 8 ids to copy.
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
        // Each chain of m_ points has m_ − 1 segments with k ids each. For example, 3 chains with
        // m_ = 4 and k = 2 gives 3 × 3 × 2 = 18 ids.
        return caught((uint64_t) r.chain_count * (uint64_t) (m_ - 1) * (uint64_t) (k > 0 ? k : 0));
    });
    // visible_native on the scene's own slot-23 pipeline, as other queries call it.
    m.def("segvis_visible_native", [](Scene &scene, const Vector3f &start, const Vector3f &end, const Int32 &ignore,
                                      int32_t k, const Bool &active) {
        // The scene's own segment-visibility slot is used here, not the probe pipeline.
        // ensure_launch_pipeline creates that pipeline from segment_visibility_config() when the
        // slot is empty.
        std::shared_ptr<OptixLaunchPipeline> &slot =
            launch_pipeline_slot(scene.launch_pipelines, LaunchPipelineSlot::SegmentVisibility);
        ensure_launch_pipeline(slot, scene.optix_scene()->context(), scene.num_meshes, segment_visibility_config());
        SegmentVisibilityData<Float> r = visible_native<Float>(*scene.optix_scene(), *slot, scene.mesh_face_offsets,
                                                               scene.num_meshes, start, end, ignore, k, active);
        return nb::make_tuple(r.ray_count, r.visible);
    });
    m.def("segvis_mode", [] { return (int) visibility_backend_mode(); });
#if defined(ZARN_TARGET_CPU)
    // This baseline class is bound only on the CPU target, where Embree and TBB are included.
    nb::class_<EmbreeSegments>(m, "EmbreeSegments")
        .def(nb::init<HostPoints, HostFaces>(), nb::arg("vertices"), nb::arg("faces"))
        .def("visible", &EmbreeSegments::visible, nb::arg("a"), nb::arg("b"), nb::arg("out"));
#endif
#else
    (void) m;
#endif
}

} // namespace zarn::testing
