// The software backend's EPC reflection paths: the shared item of
// reflection_epc_device.h over walks of the triangle tree
// (shared/bvh/traversal.h), and the launcher that starts them.
#include "launch/cuda_multipath_launch.h"
#include "reflection/reflection_epc_device.h"
#include "shared/bvh/traversal.h"

namespace zarn {

namespace {

/// Nearest hit for both ray kinds; a visibility ray passes over the
/// triangles the any-hit rule of the OptiX programs ignores, so its answer
/// is the nearest accepted blocker (equal distances: the lower index).
struct EpcHitPolicy : shared::bvh::ClosestHitPolicy {
    const ReflEpcParams *params = nullptr;
    int32_t ignore[3] = { -1, -1, -1 };
    bool visibility = false;

    ZARN_HD EpcHitPolicy() {}
    ZARN_HD EpcHitPolicy(float tmax, const ReflEpcParams *p, const multipath::EpcItem &it)
        : ClosestHitPolicy(tmax), params(p), visibility(it.visibility) {
        for (int a = 0; a < 3; ++a)
            ignore[a] = it.ignore[a];
    }
    ZARN_HD bool skip(const TriBvhLeaf &leaf, int lane) const {
        return visibility && multipath::epc_ignored(*params, leaf.index[lane], ignore);
    }
};

} // namespace

/// One thread per item; on the CPU several items' walks are in flight at
/// once (each step is one traversal step; the shared item's code runs
/// between queries). Without Primary, a query is repeated where the OptiX
/// program would trace the second scene (split flag set), which the software
/// backend never sets. The walk keeps its stack in the traversal state, so
/// the launcher's stack buffer is not read.
template <bool Direct, bool Primary> struct reflection_epc_kernel {
    struct State {
        uint32_t i;
        bool repeat;  // the walk under way is the second-scene repeat
        multipath::EpcItem item;
        shared::bvh::TraversalState<EpcHitPolicy> walk;
    };

    static ZARN_HD void begin_walk(const ReflEpcParams &params, const CudaMultipathBvh &bvh, State &s) {
        using namespace shared::bvh;
        const multipath::EpcItem &it = s.item;
        // A path ray searches past its extent (search_past) and
        // epc_after_path keeps its hit by the solved distance; a segment test
        // ends at its own.
        const float reach = it.visibility ? it.qtmax : multipath::search_past(it.qtmax, multipath::kEpcFarDistance);
        const RaySetup ray = setup_ray(it.qo[0], it.qo[1], it.qo[2], it.qd[0], it.qd[1], it.qd[2], reach);
        const float tmin = it.visibility ? multipath::kEpcTmin : it.qtmin;
        traversal_begin(s.walk, bvh.traversal, ray, tmin, EpcHitPolicy(reach, &params, it));
    }

    ZARN_HD bool start(uint32_t i, const ReflEpcParams &params, const CudaMultipathBvh &bvh, State &s,
                       int32_t *stack, int32_t n) const {
        (void) stack;
        if (i >= (uint32_t) n || !multipath::epc_begin<Direct>(params, i, s.item))
            return false;
        s.i = i;
        s.repeat = false;
        begin_walk(params, bvh, s);
        return true;
    }

    /// A walk that outgrows its stack ends with the best hit found so far.
    ZARN_HD bool step(const ReflEpcParams &params, const CudaMultipathBvh &bvh, State &s) const {
        if (shared::bvh::traversal_step(s.walk, bvh.traversal))
            return true;
        const EpcHitPolicy &best = s.walk.policy;
        multipath::EpcItem &it = s.item;
        const bool split = !Primary && params.trace_dynamic != 0;
        bool more;
        if (it.visibility) {
            if (best.best < 0 && split && !s.repeat) {
                s.repeat = true;
                begin_walk(params, bvh, s);
                return true;
            }
            const int32_t blocker =
                best.best >= 0 ? multipath::epc_global_id(params, best.best_shape_id, best.best_local_prim_id) : -1;
            more = multipath::epc_after_visibility(params, s.i, it, best.best >= 0, blocker);
        } else {
            // The repeat of a path ray finds the same nearest hit on the one
            // tree, which the first scene's hit keeps (equal distances).
            if (split && !s.repeat) {
                s.repeat = true;
                const EpcHitPolicy first = best;
                begin_walk(params, bvh, s);
                s.walk.policy.best_t = first.best >= 0 ? first.best_t : s.walk.policy.best_t;
                s.walk.policy.best = first.best;
                s.walk.policy.best_shape_id = first.best_shape_id;
                s.walk.policy.best_local_prim_id = first.best_local_prim_id;
                s.walk.policy.best_u = first.best_u;
                s.walk.policy.best_v = first.best_v;
                return true;
            }
            multipath::SegmentHit h{ false, 0.f, 0.f, 0.f, -1, -1 };
            if (best.best >= 0)
                h = multipath::SegmentHit{ true, best.best_t, best.best_u, best.best_v, best.best_local_prim_id,
                                           best.best_shape_id };
            more = multipath::epc_after_path(params, s.i, it, h);
        }
        if (!more)
            return false;
        s.repeat = false;
        begin_walk(params, bvh, s);
        return true;
    }

    ZARN_HD void finish(uint32_t, const ReflEpcParams &, const CudaMultipathBvh &, State &) const {}
};

void launch_reflection_epc_cuda(const ReflEpcParams &params, CudaMultipathBvh bvh, bool direct, bool primary,
                                int32_t n) {
    multipath::reflection_epc_launcher<reflection_epc_kernel>(params, bvh, direct, primary, n);
}

} // namespace zarn
