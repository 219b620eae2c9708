// The software backend's reflection accumulation: the shared thread of
// reflection_accumulation_device.h over closest-hit walks of the triangle
// tree, and the launcher that starts it.
#include "reflection/reflection_accumulation_device.h"
#include "reflection/segment_chain_kernel.h"

namespace zarn {

struct ReflectionAccumulationThread {
    using Ray = multipath::AccumRay;
    static ZARN_HD bool begin(const AccumParams &p, uint32_t i, Ray &r) { return multipath::accum_begin(p, i, r); }
    static ZARN_HD bool after(const AccumParams &p, uint32_t i, Ray &r, const multipath::SegmentHit &h) {
        return multipath::accum_after(p, i, r, h);
    }
    static ZARN_HD shared::bvh::RaySetup setup(const Ray &r, float reach) {
        return shared::bvh::setup_ray(r.o.x, r.o.y, r.o.z, r.d.x, r.d.y, r.d.z, reach);
    }
    static ZARN_HD float tmin(const Ray &r) { return r.tmin; }
    static ZARN_HD void prefetch(const AccumParams &p, const multipath::SegmentHit &h) {
        multipath::accum_prefetch(p, h);
    }
};

struct reflection_accumulation_kernel : multipath::SegmentChainKernel<AccumParams, ReflectionAccumulationThread> {};

void launch_reflection_accumulation_cuda(const AccumParams &params, CudaMultipathBvh bvh, int32_t n) {
    multipath::reflection_accumulation_launcher<reflection_accumulation_kernel>(params, bvh, n);
}

} // namespace zarn
