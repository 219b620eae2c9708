// The software backend's reflection trace: the shared thread of
// reflection_trace_device.h over closest-hit walks of the triangle tree, and
// the launcher that starts it.
#include "reflection/reflection_trace_device.h"
#include "reflection/segment_chain_kernel.h"

namespace zarn {

struct ReflectionTraceThread {
    using Ray = multipath::ReflectionRay;
    static ZARN_HD bool begin(const ReflectionTraceParams &p, uint32_t i, Ray &r) {
        return multipath::reflection_begin(p, i, r);
    }
    static ZARN_HD bool after(const ReflectionTraceParams &p, uint32_t i, Ray &r, const multipath::SegmentHit &h) {
        return multipath::reflection_after(p, i, r, h);
    }
    static ZARN_HD shared::bvh::RaySetup setup(const Ray &r, float reach) {
        return shared::bvh::setup_ray(r.o[0], r.o[1], r.o[2], r.d[0], r.d[1], r.d[2], reach);
    }
    static ZARN_HD float tmin(const Ray &r) { return r.tmin; }
    static ZARN_HD void prefetch(const ReflectionTraceParams &p, const multipath::SegmentHit &h) {
        multipath::reflection_prefetch(p, h);
    }
};

struct reflection_trace_kernel : multipath::SegmentChainKernel<ReflectionTraceParams, ReflectionTraceThread> {};

void launch_reflection_trace_cuda(const ReflectionTraceParams &params, CudaMultipathBvh bvh, int32_t n) {
    multipath::reflection_trace_launcher<reflection_trace_kernel>(params, bvh, n);
}

} // namespace zarn
