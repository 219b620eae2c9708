// Direct Embree traversal over host arrays: the baseline that the ray-query
// benchmark compares Scene.intersect and Scene.shadow_test with on the cpu
// target. Embree's default scene (medium build quality, not robust; or the
// robust mode, whose watertight hits the OptiX stand-in keeps), one
// rtcIntersect1 / rtcOccluded1 per ray over TBB's threads, or 16-wide packets
// the way Dr.Jit's own CPU ray tracing calls Embree. The cuda target has no
// Embree: the hook group is empty there.
#include <nanobind/nanobind.h>

#if defined(ZARN_TARGET_CPU)
#include <embree3/rtcore.h>
#include <nanobind/ndarray.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#endif

namespace nb = nanobind;

namespace zarn::testing {

#if defined(ZARN_TARGET_CPU)
namespace {

using Points = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Faces = nb::ndarray<const int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Floats = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using OutFloats = nb::ndarray<float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using OutInts = nb::ndarray<int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Width of the packet path, matching the 16-ray rtcIntersect16 and rtcOccluded16 calls.
constexpr size_t kPacket = 16;
// Hits nearer than this are ignored, as by the scene's own queries.
constexpr float kMinHitDistance = 0.001f;

// Owns one Embree device and a scene holding a single triangle mesh copied from the host arrays.
// Queries read NumPy inputs and write into output arrays supplied by the caller.
class EmbreeBenchScene {
public:
    EmbreeBenchScene(Points vertices, Faces faces, bool robust) {
        if (vertices.shape(1) != 3 || faces.shape(1) != 3)
            throw std::runtime_error("EmbreeBenchScene(): vertices and faces must have three columns.");
        const size_t nv = vertices.shape(0), nf = faces.shape(0);
        const int32_t *f = faces.data();
        // Every index is checked against the vertex count before Embree reads vertices through it.
        for (size_t i = 0; i < nf * 3; ++i)
            if (f[i] < 0 || (size_t) f[i] >= nv)
                throw std::runtime_error("EmbreeBenchScene(): face index out of range.");
        device_ = rtcNewDevice(nullptr);
        if (!device_)
            throw std::runtime_error("EmbreeBenchScene(): rtcNewDevice failed.");
        scene_ = rtcNewScene(device_);
        if (robust)
            rtcSetSceneFlags(scene_, RTC_SCENE_FLAG_ROBUST);
        RTCGeometry geom = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_TRIANGLE);
        // The buffers belong to Embree and the data is copied in, so the NumPy arrays need not
        // outlive construction. A stride of three floats matches the C-contiguous (nv, 3) layout.
        float *vb = (float *) rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                      3 * sizeof(float), nv);
        std::memcpy(vb, vertices.data(), nv * 3 * sizeof(float));
        uint32_t *ib = (uint32_t *) rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                            3 * sizeof(uint32_t), nf);
        // The int32 indices are copied bitwise as uint32; the range check above has already ruled
        // out negatives.
        std::memcpy(ib, f, nf * 3 * sizeof(uint32_t));
        rtcCommitGeometry(geom);
        rtcAttachGeometry(scene_, geom);
        // Once attached, the scene holds its own reference, so the local geometry reference can be
        // released at once.
        rtcReleaseGeometry(geom);
        rtcCommitScene(scene_);
    }
    // Releases the scene before the device that created it.
    ~EmbreeBenchScene() {
        if (scene_)
            rtcReleaseScene(scene_);
        if (device_)
            rtcReleaseDevice(device_);
    }
    EmbreeBenchScene(const EmbreeBenchScene &) = delete;
    EmbreeBenchScene &operator=(const EmbreeBenchScene &) = delete;

    /// Closest hit per ray: distance (+inf on a miss) and primitive id (-1);
    /// one rtcIntersect1 per ray, or rtcIntersect16 per packet of 16.
    void intersect(Points o, Points d, Floats tmax, OutFloats t_out, OutInts prim_out, bool packets) const {
        // Fails unless o, d, tmax and both outputs all have n rows.
        const size_t n = check(o, d, tmax, t_out.shape(0), prim_out.shape(0), "intersect");
        const float *po = o.data(), *pd = d.data(), *pt = tmax.data();
        float *ot = t_out.data();
        int32_t *op = prim_out.data();
        RTCScene scene = scene_;
        if (!packets) {
            for_each_range(n, [&](RTCIntersectContext &ctx, size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) {
                    RTCRayHit rh;
                    fill(rh.ray, po, pd, pt, i);
                    // Embree leaves geomID untouched on a miss, so presetting it to invalid is
                    // what marks a miss afterwards.
                    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
                    rtcIntersect1(scene, &ctx, &rh);
                    const bool hit = rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
                    // On a hit, Embree has shortened tfar to the hit distance; a miss reports +inf
                    // and primitive -1.
                    ot[i] = hit ? rh.ray.tfar : std::numeric_limits<float>::infinity();
                    op[i] = hit ? (int32_t) rh.hit.primID : -1;
                }
            });
            return;
        }
        for_each_packet(n, [&](RTCIntersectContext &ctx, size_t base, size_t count) {
            // The packet valid mask holds -1 for live lanes and 0 for padding; packet data is kept
            // 64-byte aligned, as the 16-wide calls expect.
            alignas(64) int valid[kPacket];
            alignas(64) RTCRayHit16 rh;
            fill(rh.ray, valid, po, pd, pt, base, count);
            // All 16 lanes are reset, padding included.
            for (size_t k = 0; k < kPacket; ++k) {
                rh.hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
                rh.hit.instID[0][k] = RTC_INVALID_GEOMETRY_ID;
            }
            rtcIntersect16(valid, scene, &ctx, &rh);
            // Only the count real lanes are written back; padding lanes are dropped.
            for (size_t k = 0; k < count; ++k) {
                const bool hit = rh.hit.geomID[k] != RTC_INVALID_GEOMETRY_ID;
                ot[base + k] = hit ? rh.ray.tfar[k] : std::numeric_limits<float>::infinity();
                op[base + k] = hit ? (int32_t) rh.hit.primID[k] : -1;
            }
        });
    }

    /// Whether anything blocks each ray in [0.001, tmax]; one rtcOccluded1
    /// per ray, or rtcOccluded16 per packet of 16.
    void occluded(Points o, Points d, Floats tmax, OutInts out, bool packets) const {
        // There is only one output array, so it fills both output slots of the length check.
        const size_t n = check(o, d, tmax, out.shape(0), out.shape(0), "occluded");
        const float *po = o.data(), *pd = d.data(), *pt = tmax.data();
        int32_t *oo = out.data();
        RTCScene scene = scene_;
        if (!packets) {
            for_each_range(n, [&](RTCIntersectContext &ctx, size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) {
                    RTCRay ray;
                    fill(ray, po, pd, pt, i);
                    rtcOccluded1(scene, &ctx, &ray);
                    // Embree sets tfar to -inf when it finds an occluder, so a negative tfar means
                    // blocked.
                    oo[i] = ray.tfar < 0.f ? 1 : 0;
                }
            });
            return;
        }
        for_each_packet(n, [&](RTCIntersectContext &ctx, size_t base, size_t count) {
            alignas(64) int valid[kPacket];
            alignas(64) RTCRay16 ray;
            fill(ray, valid, po, pd, pt, base, count);
            rtcOccluded16(valid, scene, &ctx, &ray);
            for (size_t k = 0; k < count; ++k)
                oo[base + k] = ray.tfar[k] < 0.f ? 1 : 0;
        });
    }

private:
    /// Runs `f(context, base, count)` for every packet of up to kPacket rays
    /// of the `n`, packets in parallel, one context per task.
    template <typename F> static void for_each_packet(size_t n, const F &f) {
        // The packet count is ceil(n / 16): n = 40 gives 3 packets, the last holding 8 rays. The
        // grain size is 64 packets per task.
        tbb::parallel_for(tbb::blocked_range<size_t>(0, (n + kPacket - 1) / kPacket, 64),
                          [&](const tbb::blocked_range<size_t> &r) {
            RTCIntersectContext ctx;
            rtcInitIntersectContext(&ctx);
            for (size_t p = r.begin(); p != r.end(); ++p) {
                const size_t base = p * kPacket;
                // min trims the last packet; count is at least 1, since a packet exists only for
                // base < n.
                f(ctx, base, std::min(kPacket, n - base));
            }
        });
    }

    /// Runs `f(context, begin, end)` over ranges of the `n` rays in
    /// parallel, one context per task.
    template <typename F> static void for_each_range(size_t n, const F &f) {
        // The grain size is 1024 rays. Each task initialises its own context before tracing.
        tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1024), [&](const tbb::blocked_range<size_t> &r) {
            RTCIntersectContext ctx;
            rtcInitIntersectContext(&ctx);
            f(ctx, r.begin(), r.end());
        });
    }

    static void fill(RTCRay &ray, const float *o, const float *d, const float *tmax, size_t i) {
        ray.org_x = o[3 * i];
        ray.org_y = o[3 * i + 1];
        ray.org_z = o[3 * i + 2];
        ray.dir_x = d[3 * i];
        ray.dir_y = d[3 * i + 1];
        ray.dir_z = d[3 * i + 2];
        // tnear excludes any hit nearer than kMinHitDistance, so a ray leaving a surface does not
        // hit its own origin.
        ray.tnear = kMinHitDistance;
        ray.tfar = tmax[i];
        ray.time = 0.f;
        // An all-ones mask lets every ray see every geometry.
        ray.mask = 0xFFFFFFFFu;
        ray.id = 0;
        ray.flags = 0;
    }

    static size_t check(const Points &o, const Points &d, const Floats &tmax, size_t out_a, size_t out_b,
                        const char *op) {
        // n is taken from o, and every other array must match it.
        const size_t n = o.shape(0);
        if (o.shape(1) != 3 || d.shape(1) != 3 || d.shape(0) != n || tmax.shape(0) != n || out_a != n ||
            out_b != n)
            throw std::runtime_error(std::string("EmbreeBenchScene::") + op +
                                     "(): o and d must be (n, 3), tmax and the outputs n long.");
        return n;
    }

    static void fill(RTCRay16 &ray, int *valid, const float *o, const float *d, const float *tmax, size_t base,
                     size_t count) {
        for (size_t k = 0; k < kPacket; ++k) {
            // Padding lanes repeat the last real ray so their reads stay in bounds. For example,
            // count 8 makes lanes 8 to 15 copy ray base + 7 with valid set to 0.
            const size_t i = base + std::min(k, count - 1);
            valid[k] = k < count ? -1 : 0;
            ray.org_x[k] = o[3 * i];
            ray.org_y[k] = o[3 * i + 1];
            ray.org_z[k] = o[3 * i + 2];
            ray.dir_x[k] = d[3 * i];
            ray.dir_y[k] = d[3 * i + 1];
            ray.dir_z[k] = d[3 * i + 2];
            ray.tnear[k] = kMinHitDistance;
            ray.tfar[k] = tmax[i];
            ray.time[k] = 0.f;
            ray.mask[k] = 0xFFFFFFFFu;
            // The ray id is the lane index within the packet.
            ray.id[k] = (unsigned) k;
            ray.flags[k] = 0;
        }
    }

    RTCDevice device_ = nullptr;
    RTCScene scene_ = nullptr;
};

} // namespace
#endif

void bind_embree_bench_hooks(nb::module_ &m) {
#if defined(ZARN_TARGET_CPU)
    nb::class_<EmbreeBenchScene>(m, "EmbreeBenchScene")
        .def(nb::init<Points, Faces, bool>(), nb::arg("vertices"), nb::arg("faces"), nb::arg("robust") = false)
        .def("intersect", &EmbreeBenchScene::intersect, nb::arg("o"), nb::arg("d"), nb::arg("tmax"),
             nb::arg("t_out"), nb::arg("prim_out"), nb::arg("packets") = false)
        .def("occluded", &EmbreeBenchScene::occluded, nb::arg("o"), nb::arg("d"), nb::arg("tmax"), nb::arg("out"),
             nb::arg("packets") = false);
#else
    (void) m;
#endif
}

} // namespace zarn::testing

// Raw Embree build time of one triangle mesh (medium quality, default scene
// flags, all threads): the reference of the scene-build benchmark.
#if defined(ZARN_TARGET_CPU)
#include <chrono>
#endif

namespace zarn::testing {

#if defined(ZARN_TARGET_CPU)
namespace {

// Validates and builds the mesh like EmbreeBenchScene, but times only the construction and then
// discards the scene.
double embree_build_seconds(Points vertices, Faces faces) {
    if (vertices.shape(1) != 3 || faces.shape(1) != 3)
        throw std::runtime_error("embree_build_seconds(): vertices and faces must have three columns.");
    const size_t nv = vertices.shape(0), nf = faces.shape(0);
    const int32_t *f = faces.data();
    for (size_t i = 0; i < nf * 3; ++i)
        if (f[i] < 0 || (size_t) f[i] >= nv)
            throw std::runtime_error("embree_build_seconds(): face index out of range.");
    RTCDevice device = rtcNewDevice(nullptr);
    if (!device)
        throw std::runtime_error("embree_build_seconds(): rtcNewDevice failed.");
    // Timing starts after device creation, so device startup is excluded; it covers scene
    // creation, the buffer copies and the commit.
    const auto start = std::chrono::steady_clock::now();
    RTCScene scene = rtcNewScene(device);
    rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_MEDIUM);
    RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    std::memcpy(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), nv),
                vertices.data(), nv * 3 * sizeof(float));
    std::memcpy(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(uint32_t), nf),
                f, nf * 3 * sizeof(uint32_t));
    rtcCommitGeometry(geom);
    rtcAttachGeometry(scene, geom);
    rtcReleaseGeometry(geom);
    rtcCommitScene(scene);
    // The time is read before the release calls, so teardown is not counted.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
    return seconds;
}

} // namespace
#endif

// Registers embree_build_seconds only on the CPU target; otherwise the module is left unchanged.
void bind_embree_build_hooks(nb::module_ &m) {
#if defined(ZARN_TARGET_CPU)
    m.def("embree_build_seconds", &embree_build_seconds, nb::arg("vertices"), nb::arg("faces"));
#else
    (void) m;
#endif
}

} // namespace zarn::testing
