// The hop questions of the diffraction programs asked of the software
// backend's triangle tree through the shared traversal, whose full-capacity
// walks never overflow on a tree the build accepted.
#pragma once

#include "launch/cuda_multipath.h"
#include "diffraction/dfr_accum_device.h"
#include "shared/bvh/traversal.h"

namespace zarn::multipath {

/// A walk (any hit or nearest hit) that ignores the triangles the ray passes
/// through (those it names and its chain's, of the launch's `chain_faces`);
/// the tree's triangle index is the global id.
template <class Base> struct DfrSkipPolicy : Base {
    int32_t pass[4];
    const int32_t *chain_faces;
    int32_t chain;

    ZARN_HD DfrSkipPolicy() : pass{ -1, -1, -1, -1 }, chain_faces(nullptr), chain(-1) {}
    ZARN_HD DfrSkipPolicy(const DfrRay &ray, const int32_t *chain_faces)
        : Base(ray.tmax), pass{ ray.skip[0], ray.skip[1], ray.skip[2], ray.skip[3] }, chain_faces(chain_faces),
          chain(ray.chain) {}
    ZARN_HD bool skip(const TriBvhLeaf &leaf, int lane) const {
        const int32_t k = leaf.index[lane];
        return k == pass[0] || k == pass[1] || k == pass[2] || k == pass[3] ||
               (chain >= 0 && dfr_chain_passes(chain_faces, chain, k));
    }
};
using DfrSkipAnyHitPolicy = DfrSkipPolicy<shared::bvh::AnyHitPolicy>;
using DfrSkipClosestHitPolicy = DfrSkipPolicy<shared::bvh::ClosestHitPolicy>;

struct SoftwareDfrTracer {
    const CudaMultipathBvh *bvh;
    /// The launch's `chain_faces` (null: none).
    const int32_t *chain_faces = nullptr;
    /// Receivers this close to an edge's line get no field.
    static constexpr float kReceiverMinDistance = 1e-4f;

    ZARN_HD bool occluded(const DfrRay &ray) const {
        const shared::bvh::RaySetup r =
            shared::bvh::setup_ray(ray.o[0], ray.o[1], ray.o[2], ray.d[0], ray.d[1], ray.d[2], ray.tmax);
        DfrSkipAnyHitPolicy policy(ray, chain_faces);
        (void) shared::bvh::traverse_triangles(bvh->traversal, r, ray.tmin, policy);
        return policy.hit;
    }
    ZARN_HD DfrRayHit closest(const DfrRay &ray) const {
        const shared::bvh::RaySetup r =
            shared::bvh::setup_ray(ray.o[0], ray.o[1], ray.o[2], ray.d[0], ray.d[1], ray.d[2], ray.tmax);
        DfrSkipClosestHitPolicy policy(ray, chain_faces);
        (void) shared::bvh::traverse_triangles(bvh->traversal, r, ray.tmin, policy);
        if (policy.best < 0)
            return { false, kDfrFarDistance, 0, 0 };
        return { true, policy.best_t, policy.best_local_prim_id, policy.best_shape_id };
    }
};

} // namespace zarn::multipath
