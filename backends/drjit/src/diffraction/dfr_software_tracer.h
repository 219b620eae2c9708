// The hop questions of the diffraction programs asked of the software
// backend's triangle tree through the shared traversal, whose full-capacity
// walks never overflow on a tree the build accepted.
#pragma once

#include "launch/cuda_multipath.h"
#include "diffraction/dfr_accum_device.h"
#include "shared/bvh/traversal.h"

namespace zarn::multipath {

struct SoftwareDfrTracer {
    const CudaMultipathBvh *bvh;

    ZARN_HD bool occluded(const DfrRay &ray) const {
        const shared::bvh::RaySetup r =
            shared::bvh::setup_ray(ray.o[0], ray.o[1], ray.o[2], ray.d[0], ray.d[1], ray.d[2], ray.tmax);
        shared::bvh::AnyHitPolicy policy(ray.tmax);
        (void) shared::bvh::traverse_triangles(bvh->traversal, r, ray.tmin, policy);
        return policy.hit;
    }
    ZARN_HD DfrRayHit closest(const DfrRay &ray) const {
        const shared::bvh::RaySetup r =
            shared::bvh::setup_ray(ray.o[0], ray.o[1], ray.o[2], ray.d[0], ray.d[1], ray.d[2], ray.tmax);
        shared::bvh::ClosestHitPolicy policy(ray.tmax);
        (void) shared::bvh::traverse_triangles(bvh->traversal, r, ray.tmin, policy);
        if (policy.best < 0)
            return { false, kDfrFarDistance, 0, 0 };
        return { true, policy.best_t, policy.best_local_prim_id, policy.best_shape_id };
    }
};

} // namespace zarn::multipath
