// The trace functions that recorded Dr.Jit kernels call: packets of rays go
// to Embree directly, with the filter off, unless their flags need OptiX's
// rules applied per candidate, which the stand-in's traversal does.
#include "optix_standin_internal.h"

#include <cmath>
#include <limits>
#include <optional>

namespace zarn::optix_standin {

namespace {

/// Lane `i` of a packet field, or the field itself for single rays.
template <typename T, size_t N> inline T &lane(T (&field)[N], int i) { return field[i]; }
template <typename T> inline T &lane(T &field, int) { return field; }

inline void embree_intersect(const int *, RTCScene s, RTCIntersectContext *c, RTCRayHit *rh) { rtcIntersect1(s, c, rh); }
inline void embree_intersect(const int *v, RTCScene s, RTCIntersectContext *c, RTCRayHit4 *rh) { rtcIntersect4(v, s, c, rh); }
inline void embree_intersect(const int *v, RTCScene s, RTCIntersectContext *c, RTCRayHit8 *rh) { rtcIntersect8(v, s, c, rh); }
inline void embree_intersect(const int *v, RTCScene s, RTCIntersectContext *c, RTCRayHit16 *rh) { rtcIntersect16(v, s, c, rh); }
inline void embree_occluded(const int *, RTCScene s, RTCIntersectContext *c, RTCRay *r) { rtcOccluded1(s, c, r); }
inline void embree_occluded(const int *v, RTCScene s, RTCIntersectContext *c, RTCRay4 *r) { rtcOccluded4(v, s, c, r); }
inline void embree_occluded(const int *v, RTCScene s, RTCIntersectContext *c, RTCRay8 *r) { rtcOccluded8(v, s, c, r); }
inline void embree_occluded(const int *v, RTCScene s, RTCIntersectContext *c, RTCRay16 *r) { rtcOccluded16(v, s, c, r); }

/// The lanes of a packet that Embree must not trace, replaced by a ray that
/// passes its checks and meets nothing (mask 0, tnear above tfar) for as long
/// as this lives, then given back as the caller wrote them.
template <typename RayHitW, int W> class StashedLanes {
    using Ray = decltype(RayHitW::ray);
    Ray &ray_;
    const int *active_;
    float org_[3][W], dir_[3][W], tnear_[W], tfar_[W];
    unsigned int mask_[W];

public:
    StashedLanes(Ray &ray, const int *active) : ray_(ray), active_(active) {
        for (int i = 0; i < W; ++i) {
            if (active[i])
                continue;
            org_[0][i] = lane(ray.org_x, i), org_[1][i] = lane(ray.org_y, i), org_[2][i] = lane(ray.org_z, i);
            dir_[0][i] = lane(ray.dir_x, i), dir_[1][i] = lane(ray.dir_y, i), dir_[2][i] = lane(ray.dir_z, i);
            tnear_[i] = lane(ray.tnear, i), tfar_[i] = lane(ray.tfar, i), mask_[i] = lane(ray.mask, i);
            lane(ray.org_x, i) = lane(ray.org_y, i) = lane(ray.org_z, i) = 0.f;
            lane(ray.dir_x, i) = lane(ray.dir_y, i) = 0.f;
            lane(ray.dir_z, i) = 1.f;
            lane(ray.tnear, i) = 1.f;
            lane(ray.tfar, i) = 0.f;
            lane(ray.mask, i) = 0u;
        }
    }
    ~StashedLanes() {
        for (int i = 0; i < W; ++i) {
            if (active_[i])
                continue;
            lane(ray_.org_x, i) = org_[0][i], lane(ray_.org_y, i) = org_[1][i], lane(ray_.org_z, i) = org_[2][i];
            lane(ray_.dir_x, i) = dir_[0][i], lane(ray_.dir_y, i) = dir_[1][i], lane(ray_.dir_z, i) = dir_[2][i];
            lane(ray_.tnear, i) = tnear_[i], lane(ray_.tfar, i) = tfar_[i], lane(ray_.mask, i) = mask_[i];
        }
    }
    StashedLanes(const StashedLanes &) = delete;
    StashedLanes &operator=(const StashedLanes &) = delete;
};

/// Ray flags whose rules look at each candidate (culling by facing or by
/// any-hit enablement): rays with them go through the stand-in's filter.
constexpr unsigned int kCandidateRuleFlags =
    OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES | OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES |
    OPTIX_RAY_FLAG_CULL_DISABLED_ANYHIT | OPTIX_RAY_FLAG_CULL_ENFORCED_ANYHIT;

/// The build input a hit of Embree's names (geometry id = input index,
/// instance id = instance index), or null.
const GeometryInput *hit_input(const AccelObject &root, unsigned int instance, unsigned int geometry) {
    const AccelObject *gas = &root;
    if (root.is_ias()) {
        if (instance >= root.instances.size() || !root.instances[instance].child)
            return nullptr;
        gas = root.instances[instance].child.get();
    }
    return geometry < gas->inputs.size() ? gas->inputs[geometry].get() : nullptr;
}

/// One ray at a time through trace_ray: for rays whose flags need the rules
/// applied per candidate. Lanes whose `active` is 0 are left as they are.
template <typename RayHitW, int W> void trace_lanes(const int *active, const OptixTraversableHandle handle,
                                                    RayHitW *rh, bool shadow) {
    auto &ray = rh->ray;
    for (int i = 0; i < W; ++i) {
        if (active[i] == 0)
            continue;
        RayQuery q;
        q.handle = handle;
        q.origin[0] = lane(ray.org_x, i), q.origin[1] = lane(ray.org_y, i), q.origin[2] = lane(ray.org_z, i);
        q.direction[0] = lane(ray.dir_x, i), q.direction[1] = lane(ray.dir_y, i), q.direction[2] = lane(ray.dir_z, i);
        q.tmin = lane(ray.tnear, i);
        q.tmax = lane(ray.tfar, i);
        q.time = lane(ray.time, i);
        q.mask = lane(ray.mask, i);
        q.ray_flags = lane(ray.flags, i);
        if (shadow)
            q.ray_flags |= OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT | OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT;
        q.hit_only = shadow;
        HitResult r = trace_ray(q, nullptr);
        if (shadow) {
            if (r.hit)
                lane(ray.tfar, i) = -std::numeric_limits<float>::infinity();
            continue;
        }
        if (r.hit) {
            lane(ray.tfar, i) = r.t;
            lane(rh->hit.u, i) = r.u;
            lane(rh->hit.v, i) = r.v;
            lane(rh->hit.primID, i) = r.primitive;
            lane(rh->hit.geomID, i) = r.geometry;
            lane(rh->hit.instID[0], i) = r.instance_index == ~0u ? RTC_INVALID_GEOMETRY_ID : r.instance_index;
        }
    }
}

/// The trace function of recorded Dr.Jit traces, for packets of W rays (one
/// ray for W = 1, where `valid` is null). Rays Embree refuses are misses and
/// never reach it; the others go to Embree with the filter off, unless their
/// flags need the per-candidate rules.
template <typename RayHitW, int W, bool Shadow> void jit_trace(const int *valid, void *scene, RayHitW *rh) {
    const OptixTraversableHandle handle = ((const JitTraceScene *) scene)->handle;
    const AccelObject *root = accel_from_handle(handle);
    auto &ray = rh->ray;
    if constexpr (!Shadow) {
        for (int i = 0; i < W; ++i) {
            lane(rh->hit.geomID, i) = RTC_INVALID_GEOMETRY_ID;
            lane(rh->hit.primID, i) = RTC_INVALID_GEOMETRY_ID;
            lane(rh->hit.instID[0], i) = RTC_INVALID_GEOMETRY_ID;
        }
    }
    if (!root || !root->scene) {
        if constexpr (Shadow)
            for (int i = 0; i < W; ++i)
                lane(ray.tfar, i) = lane(ray.tfar, i) < 0.f ? 0.f : lane(ray.tfar, i);
        return;
    }
    // An IAS of one untransformed instance is traced in its GAS, with the
    // instance's visibility mask applied here.
    const AccelObject *direct = root->direct_child;
    const unsigned int instance_mask = direct ? root->direct_mask : ~0u;
    const int mask_free = direct ? 0 : 1;
    alignas(64) int active[W];
    unsigned int flags = 0;
    int any = 0, all = 1;
    for (int i = 0; i < W; ++i) {
        int ok = embree_accepts(*root, lane(ray.org_x, i), lane(ray.org_y, i), lane(ray.org_z, i),
                                lane(ray.dir_x, i), lane(ray.dir_y, i), lane(ray.dir_z, i), lane(ray.tnear, i),
                                lane(ray.tfar, i)) &
                 (((lane(ray.mask, i) & instance_mask) != 0) | mask_free);
        if (valid)
            ok &= valid[i] != 0;
        if constexpr (Shadow) {
            // A negative extent reads as "occluded" (the caller tests tfar <
            // 0), and Embree takes it as already occluded: such a ray meets
            // nothing, so it is not traced and its extent becomes 0.
            const int negative = lane(ray.tfar, i) < 0.f;
            lane(ray.tfar, i) = negative ? 0.f : lane(ray.tfar, i);
            ok &= !negative;
        }
        active[i] = -ok;
        flags |= lane(ray.flags, i) & (0u - (unsigned int) ok);
        any |= ok;
        all &= ok;
    }
    if (!any)
        return;
    // A closest-hit query that ends at the first hit still reports that hit,
    // which only the filter sees.
    if ((flags & kCandidateRuleFlags) || (!Shadow && (flags & OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT))) {
        trace_lanes<RayHitW, W>(active, handle, rh, Shadow);
        return;
    }
    // Visibility masks apply to instances only; Embree's flags field is
    // reserved (it carried OptiX's flags into this call).
    const unsigned int mask_or = root->is_ias() && !direct ? 0u : ~0u;
    for (int i = 0; i < W; ++i) {
        lane(ray.mask, i) |= mask_or;
        lane(ray.flags, i) = 0;
    }
    // Some of Embree's packet kernels (width 16 on a CPU without AVX-512)
    // check or trace every lane whatever `valid` says: a lane left out gets
    // a harmless ray that meets nothing, and its own again afterwards.
    std::optional<StashedLanes<RayHitW, W>> stash;
    if (!all)
        stash.emplace(ray, active);
    RTCScene target = direct ? direct->scene : root->scene;
    // Custom primitives reach their callbacks with this context; without a
    // launch they run nothing (as in trace_ray) and only read the state.
    static const TraceState kNoLaunch{};
    TraceContext ctx;
    rtcInitIntersectContext(&ctx.rtc);
    ctx.state = const_cast<TraceState *>(&kNoLaunch);
    if constexpr (Shadow) {
        embree_occluded(active, target, &ctx.rtc, &ray);
    } else {
        embree_intersect(active, target, &ctx.rtc, rh);
        if (direct) {
            for (int i = 0; i < W; ++i)
                if (lane(rh->hit.geomID, i) != RTC_INVALID_GEOMETRY_ID)
                    lane(rh->hit.instID[0], i) = root->direct_instance;
            if (!direct->has_index_offsets)
                return;
        }
        for (int i = 0; i < W; ++i) {
            unsigned int geometry = lane(rh->hit.geomID, i);
            if (geometry == RTC_INVALID_GEOMETRY_ID)
                continue;
            const GeometryInput *g = hit_input(*root, lane(rh->hit.instID[0], i), geometry);
            if (g)
                lane(rh->hit.primID, i) += g->primitive_index_offset;
        }
    }
}

template <typename RayHitW, int W, bool Shadow>
void jit_trace_packet(const int *valid, void *scene, RTCIntersectContext *, RayHitW *rh) {
    jit_trace<RayHitW, W, Shadow>(valid, scene, rh);
}

template <bool Shadow> void jit_trace_single(void *scene, RTCIntersectContext *, RTCRayHit *rh) {
    jit_trace<RTCRayHit, 1, Shadow>(nullptr, scene, rh);
}

} // namespace

void *jit_trace_function(uint32_t width, bool shadow) {
    switch (width) {
        case 1: return shadow ? (void *) &jit_trace_single<true> : (void *) &jit_trace_single<false>;
        case 4: return shadow ? (void *) &jit_trace_packet<RTCRayHit4, 4, true> : (void *) &jit_trace_packet<RTCRayHit4, 4, false>;
        case 8: return shadow ? (void *) &jit_trace_packet<RTCRayHit8, 8, true> : (void *) &jit_trace_packet<RTCRayHit8, 8, false>;
        case 16: return shadow ? (void *) &jit_trace_packet<RTCRayHit16, 16, true> : (void *) &jit_trace_packet<RTCRayHit16, 16, false>;
        default: return nullptr;
    }
}

} // namespace zarn::optix_standin
