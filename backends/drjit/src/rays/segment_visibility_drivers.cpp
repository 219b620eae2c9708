// The segment-visibility drivers: lane checks, one evaluation of every input,
// the launch record, and one launch (native OptiX pipeline or software
// kernel). See rays/segment_visibility.h.
#include "rays/segment_visibility.h"

#include "platform/env.h"
#include "launch/launch_pipeline.h"
#include "scene/query_lanes.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"

#include <drjit-core/jit.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarn {

using shared::optix::SegmentVisibilityModeAxialEdge;
using shared::optix::SegmentVisibilityModeChain;
using shared::optix::SegmentVisibilityModePair;
using shared::optix::SegmentVisibilityModeSegment;

// ------------------------------------------------------------ backend choice

VisibilityBackendMode parse_visibility_backend_mode() {
    // The variable is read through env_lower, so matching ignores case, and an empty value selects
    // Auto just as "auto" does.
    const std::string s = platform::env_lower("ZARN_TRACE_VISIBILITY_BACKEND");
    if (s.empty() || s == "auto")
        return VisibilityBackendMode::Auto;
    if (s == "jit" || s == "drjit" || s == "hitobject" || s == "hit_object")
        return VisibilityBackendMode::Jit;
    if (s == "native" || s == "optixlaunch" || s == "optix_launch")
        return VisibilityBackendMode::Native;
    // Any other spelling throws instead of falling back to Auto, so a mistyped value shows up on
    // the first visibility query rather than silently changing the path.
    throw std::runtime_error("Invalid ZARN_TRACE_VISIBILITY_BACKEND. Expected one of: auto, jit, native.");
}

// After the first successful parse, the static holds the mode for the life of the process, so
// later changes to the environment variable have no effect.
VisibilityBackendMode visibility_backend_mode() {
    // A parse that throws leaves the static unset: the next call parses again.
    static const VisibilityBackendMode mode = parse_visibility_backend_mode();
    return mode;
}

// Picks the recorded Dr.Jit trace (true) or a launch (false). Native always launches. Jit accepts
// only an empty ignore list. Auto takes the trace when there is no ignore list, so an ignore_count
// of 2 under Auto goes to the launch path.
bool use_jit_visibility(int64_t ignore_count) {
    switch (visibility_backend_mode()) {
        case VisibilityBackendMode::Native: return false;
        case VisibilityBackendMode::Jit:
            if (ignore_count == 0)
                return true;
            throw std::runtime_error("ZARN_TRACE_VISIBILITY_BACKEND=jit does not support ignore lists yet.");
        // This is the Auto case: the trace path cannot apply ignore lists, so any list moves the
        // query to a launch.
        default: return ignore_count == 0;
    }
}

namespace {

// Expands to the three component widths of a vector, for the size lists that query_lane_count
// compares.
#define COMPONENTS(v) (v).x().size(), (v).y().size(), (v).z().size()

constexpr float kInf = std::numeric_limits<float>::infinity();

// A lane stays active only while each coordinate of both endpoints has |x| < inf. NaN fails the
// comparison, so NaN lanes drop too. For example, start (1, inf, 0) turns that lane off even when
// active is true.
template <typename V, typename M> M valid_mask(const V &start, const V &end, const M &active) {
    M m = active;
    for (size_t i = 0; i < 3; ++i)
        m = m && (dr::abs(start.entry(i)) < kInf) && (dr::abs(end.entry(i)) < kInf);
    return m;
}

} // namespace

Bool segment_valid_mask(const Vector3f &start, const Vector3f &end, const Bool &active) {
    return valid_mask(start, end, active);
}

// The AD inputs are detached first, so the mask is a plain Bool that carries no derivative
// tracking.
Bool segment_valid_mask(const Vector3fAD &start, const Vector3fAD &end, const BoolAD &active) {
    return valid_mask(detached(start), detached(end), detached(active));
}

// ------------------------------------------------------------ drivers

namespace {

/// The arrays one launch reads or writes: each given its lane count, then
/// evaluated together, their device pointers written into the record.
class LaunchArrays {
public:
    // The driver name is used only to prefix error messages. lanes_ is the width given to every
    // output made by output().
    LaunchArrays(const char *driver, size_t lanes) : driver_(driver), lanes_(lanes) {}
    // Drops the reference taken for each staged array, or for its evaluated replacement once
    // evaluate() has run.
    ~LaunchArrays() {
        for (uint32_t index : held_)
            jit_var_dec_ref(index);
    }
    // Copying is disabled because both copies would release the same held references.
    LaunchArrays(const LaunchArrays &) = delete;
    LaunchArrays &operator=(const LaunchArrays &) = delete;

    /// `array` with `lanes` lanes (a one-lane array is broadcast); false when
    /// its width is anything else.
    template <typename T> bool fit(const T &array, size_t lanes, T &out) const {
        // An array that already has the requested width is taken as it is; no gather is made.
        if (array.size() == lanes) {
            out = array;
            return true;
        }
        if (array.size() == 1) {
            // Gathering index 0 at every lane repeats the single value, so a one-lane array
            // becomes `lanes` equal entries.
            out = dr::gather<T>(array, dr::zeros<UInt32>(lanes));
            return true;
        }
        return false;
    }

    /// Stages `array` (already of its lane count) for `*target`.
    template <typename T, typename P> size_t stage(const T &array, P **target) {
        // Staging takes its own reference, so the variable stays alive after the caller's array
        // goes. The returned slot is what result() later reads.
        jit_var_inc_ref(array.index());
        held_.push_back(array.index());
        // The target is stored untyped so that evaluate() can write any element type's device
        // pointer into the record through one list.
        targets_.push_back((void **) target);
        return held_.size() - 1;
    }

    /// Stages each component of `v`, with `lanes` lanes.
    bool stage3(const Vector3f &v, size_t lanes, const float *(&target)[3]) {
        // All three components are fitted before any is staged, so a width mismatch refuses
        // without staging part of the vector.
        Float c[3];
        for (int i = 0; i < 3; ++i)
            if (!fit(v.entry(i), lanes, c[i]))
                return false;
        for (int i = 0; i < 3; ++i)
            stage(c[i], &target[i]);
        return true;
    }

    // This is the single-array form of stage3, used for per-lane scalars such as the edge t-range,
    // with the same one-lane broadcast.
    template <typename T> bool stage_lanes(const T &array, size_t lanes, const typename T::Value **target) {
        T fitted;
        if (!fit(array, lanes, fitted))
            return false;
        stage(fitted, target);
        return true;
    }

    /// An uninitialised output of `lanes` entries for `*target`.
    template <typename T, typename P> size_t output(P **target) { return stage(dr::empty<T>(lanes_), target); }

    // Errors read "<driver>(): <text>", which names the driver that refused.
    [[noreturn]] void refuse(const char *what) const { throw std::runtime_error(std::string(driver_) + "(): " + what); }

    /// One evaluation of everything staged, then the device pointers.
    void evaluate() {
        // Every staged variable is scheduled first, then one jit_eval runs them all together. When
        // nothing was pending, the evaluation is skipped.
        bool any = false;
        for (uint32_t index : held_)
            any |= jit_var_schedule(index) != 0;
        if (any)
            jit_eval();
        // jit_var_data can hand back a different, evaluated variable. Its index replaces the old
        // one (whose reference is released), so held_ keeps alive the memory whose pointer goes
        // into the record.
        for (size_t k = 0; k < held_.size(); ++k) {
            void *ptr = nullptr;
            uint32_t evaluated = jit_var_data(held_[k], &ptr);
            jit_var_dec_ref(held_[k]);
            held_[k] = evaluated;
            *targets_[k] = ptr;
        }
    }

    // The result takes its own reference to the evaluated variable, so it stays valid after this
    // object's destructor releases held_.
    template <typename T> T result(size_t slot) const { return T::borrow(held_[slot]); }

    size_t lanes() const { return lanes_; }

private:
    const char *driver_;
    size_t lanes_;
    std::vector<uint32_t> held_;
    std::vector<void **> targets_;
};

/// Where a driver sends its record.
struct Target {
    // A native target sets scene and pipeline. A software target sets only backend, and run()
    // checks backend first.
    OptixScene *scene = nullptr;
    OptixLaunchPipeline *pipeline = nullptr;
    CudaTraceBackend *backend = nullptr;
};

/// The common part: face offsets, mesh count, ignore list, mask, item count.
void stage_common(LaunchArrays &arrays, SegmentVisibilityParams &p, const Int32 &face_offsets, int32_t mesh_count,
                  const Int32 &ignore_ids, int32_t ignore_count, const Bool &active, const char *ignore_text,
                  const char *lanes_text) {
    // The lane count must fit in int32 because run() passes it as an int32 launch size. item_count
    // takes the same value.
    const size_t n = arrays.lanes();
    if (n > (size_t) std::numeric_limits<int32_t>::max())
        arrays.refuse("at most 2147483647 lanes are supported.");
    // face_offsets may hold more entries than mesh_count. With zero meshes nothing is staged, and
    // the record's pointer stays null from the memset.
    if (mesh_count < 0 || face_offsets.size() < (size_t) mesh_count)
        arrays.refuse("face_offsets must hold mesh_count entries.");
    // The ignore list is flat, with ignore_count entries per lane. For example, 4 lanes with
    // ignore_count 2 need exactly 8 entries, and a zero count accepts any width.
    if (ignore_count < 0 || (ignore_count > 0 && ignore_ids.size() != n * (size_t) ignore_count))
        arrays.refuse(ignore_text);
    if (mesh_count > 0)
        arrays.stage(face_offsets, &p.face_offsets);
    p.mesh_count = mesh_count;
    if (ignore_count > 0)
        arrays.stage(ignore_ids, &p.ignore_prim_ids);
    p.ignore_count = ignore_count;
    // active may be one lane; fit broadcasts it to n, and any other width refuses with the
    // caller's lane message.
    Bool mask;
    if (!arrays.fit(active, n, mask))
        arrays.refuse(lanes_text);
    arrays.stage(mask, &p.active);
    p.item_count = (uint32_t) n;
}

// The software backend gets the record as it is. The native path first stores the scene's IAS
// handle, which the memset left at zero, and then launches n threads.
void run(const Target &target, SegmentVisibilityParams &p, int32_t mode, size_t n) {
    if (target.backend) {
        target.backend->run_segment_visibility(p, mode, (int32_t) n);
        return;
    }
    p.handle = target.scene->ias_handle();
    target.pipeline->launch(0, &p, sizeof(SegmentVisibilityParams), (int32_t) n);
}

template <typename FloatT>
SegmentVisibilityData<FloatT> drive_segment(const char *driver, const Target &target, const Int32 &face_offsets,
                                            int32_t mesh_count, const Vector3f &start, const Vector3f &end,
                                            const Int32 &ignore_ids, int32_t ignore_count, const Bool &active) {
    SegmentVisibilityData<FloatT> r;
    // The lane count is taken over every component width together with active, so each input is
    // judged against the same n.
    const size_t n = query_lane_count(driver, "start, end and active", { COMPONENTS(start), COMPONENTS(end),
                                                                         active.size() });
    // With zero lanes, nothing is evaluated or launched. The result gets an empty mask, and
    // ray_count keeps its default.
    if (n == 0) {
        r.visible = mask_like_t<FloatT>();
        return r;
    }
    static constexpr const char *kLanes = "start, end and active must have one lane or one lane per ray.";
    LaunchArrays arrays(driver, n);
    SegmentVisibilityParams p;
    // Zeroing the record leaves every field the segment mode does not set (end_b, points, chain
    // fields, samples) null or zero.
    std::memset(&p, 0, sizeof p);
    stage_common(arrays, p, face_offsets, mesh_count, ignore_ids, ignore_count, active,
                 "ignore_prim_ids must hold ignore_count entries per segment.", kLanes);
    // Start and end go to the record's start and end slots. Either vector with a width other than
    // 1 or n refuses.
    if (!arrays.stage3(start, n, p.start) || !arrays.stage3(end, n, p.end))
        arrays.refuse(kLanes);
    const size_t out = arrays.output<Bool>(&p.visible);
    // evaluate() must come before run(): the record's pointers are written only there, and the
    // launch reads them.
    arrays.evaluate();
    run(target, p, SegmentVisibilityModeSegment, n);
    r.ray_count = (int) n;
    // The visible flags are read from the output slot after the launch. They are borrowed, so they
    // outlive `arrays`.
    r.visible = as_flavour<FloatT>(arrays.result<Bool>(out));
    return r;
}

template <typename FloatT>
SegmentPairVisibilityData<FloatT> drive_pair(const char *driver, const Target &target, const Int32 &face_offsets,
                                             int32_t mesh_count, const Vector3f &start, const Vector3f &end_a,
                                             const Vector3f &end_b, const Int32 &ignore_ids, int32_t ignore_count,
                                             const Bool &active) {
    // The same flow as drive_segment, with a second endpoint and a second output for it, launched
    // in pair mode.
    SegmentPairVisibilityData<FloatT> r;
    const size_t n = query_lane_count(driver, "start, end_a, end_b and active",
                                      { COMPONENTS(start), COMPONENTS(end_a), COMPONENTS(end_b), active.size() });
    if (n == 0) {
        r.visible_a = mask_like_t<FloatT>();
        r.visible_b = mask_like_t<FloatT>();
        return r;
    }
    static constexpr const char *kLanes =
        "start, end_a, end_b and active must have one lane or one lane per ray.";
    LaunchArrays arrays(driver, n);
    SegmentVisibilityParams p;
    std::memset(&p, 0, sizeof p);
    stage_common(arrays, p, face_offsets, mesh_count, ignore_ids, ignore_count, active,
                 "ignore_prim_ids must hold ignore_count entries per segment.", kLanes);
    // Both segments share start. end_a uses the end slot and end_b its own slot, so one thread
    // tests both.
    if (!arrays.stage3(start, n, p.start) || !arrays.stage3(end_a, n, p.end) || !arrays.stage3(end_b, n, p.end_b))
        arrays.refuse(kLanes);
    // Two outputs are made, one per segment. They are written into the visible and visible_b slots
    // and read back by their slot numbers.
    const size_t out_a = arrays.output<Bool>(&p.visible);
    const size_t out_b = arrays.output<Bool>(&p.visible_b);
    arrays.evaluate();
    run(target, p, SegmentVisibilityModePair, n);
    r.ray_count = (int) n;
    r.visible_a = as_flavour<FloatT>(arrays.result<Bool>(out_a));
    r.visible_b = as_flavour<FloatT>(arrays.result<Bool>(out_b));
    return r;
}

template <typename FloatT>
AxialEdgeVisibilityData<FloatT> drive_edge(const char *driver, const Target &target, const Int32 &face_offsets,
                                           int32_t mesh_count, const Vector3f &src, const Vector3f &edge_pos,
                                           const Vector3f &edge_dir, const Float &edge_t_min, const Float &edge_t_max,
                                           const std::vector<float> &fractions, const Bool &active) {
    AxialEdgeVisibilityData<FloatT> r;
    const size_t n = query_lane_count(
        driver, "src, edge_pos, edge_dir, edge_t_min, edge_t_max and active",
        { COMPONENTS(src), COMPONENTS(edge_pos), COMPONENTS(edge_dir), edge_t_min.size(), edge_t_max.size(),
          active.size() });
    if (n == 0) {
        r.any_visible = mask_like_t<FloatT>();
        return r;
    }
    static constexpr const char *kLanes =
        "src, edge_pos, edge_dir, edge_t_min, edge_t_max and active must have one lane or one lane per ray.";
    LaunchArrays arrays(driver, n);
    SegmentVisibilityParams p;
    std::memset(&p, 0, sizeof p);
    // The edge query has no ignore list: it passes an empty Int32 with count zero, so the empty
    // ignore message can never be shown.
    stage_common(arrays, p, face_offsets, mesh_count, Int32(), 0, active, "", kLanes);
    // src fills the start slot and edge_pos the end slot, so the edge mode reuses the segment
    // layout. The direction and t-range take their own slots.
    if (!arrays.stage3(src, n, p.start) || !arrays.stage3(edge_pos, n, p.end) ||
        !arrays.stage3(edge_dir, n, p.edge_dir) ||
        !arrays.stage_lanes(edge_t_min, n, &p.edge_t_min) || !arrays.stage_lanes(edge_t_max, n, &p.edge_t_max))
        arrays.refuse(kLanes);
    // The programs read at most 16 fractions; the rest of the array stays 0.
    const size_t count = fractions.size() < (size_t) shared::optix::kSegmentVisibilityMaxSamples
                             ? fractions.size()
                             : (size_t) shared::optix::kSegmentVisibilityMaxSamples;
    // For example, 20 fractions give a sample_count of 16, and only the first 16 are copied into
    // the record.
    p.sample_count = (int32_t) count;
    for (size_t k = 0; k < count; ++k)
        p.sample_fractions[k] = fractions[k];
    const size_t out = arrays.output<Bool>(&p.visible);
    arrays.evaluate();
    run(target, p, SegmentVisibilityModeAxialEdge, n);
    // Edge results count states, not rays; there is one per lane.
    r.state_count = (int) n;
    r.any_visible = as_flavour<FloatT>(arrays.result<Bool>(out));
    return r;
}

template <typename FloatT>
SegmentChainVisibilityData<FloatT> drive_chain(const char *driver, const Target &target, const Int32 &face_offsets,
                                               int32_t mesh_count, const Vector3f &points, const Int32 &chain_length,
                                               int32_t points_per_chain, const Int32 &ignore_ids, int32_t ignore_count,
                                               const Bool &active) {
    SegmentChainVisibilityData<FloatT> r;
    // There is one lane per chain, so the chain count is chain_length's width, and active and the
    // outputs use it too.
    const size_t c = chain_length.size();
    if (c == 0) {
        r.all_visible = mask_like_t<FloatT>();
        r.first_blocked_segment = int32_like_t<FloatT>();
        r.first_blocked_prim = int32_like_t<FloatT>();
        return r;
    }
    LaunchArrays arrays(driver, c);
    // The check comes before m - 1 is computed, so the segment count below is never formed from
    // fewer than two points.
    if (points_per_chain < 2)
        arrays.refuse("each chain must contain at least two points.");
    const size_t m = (size_t) points_per_chain;
    const size_t segments = c * (m - 1);
    // The division detects a wrap of c * m in size_t. c itself must also fit the int32 launch
    // size.
    if (c > (size_t) std::numeric_limits<int32_t>::max() || c * m / m != c)
        arrays.refuse("at most 2147483647 lanes are supported.");
    // The ignore list is per segment. For example, 3 chains of 4 points make 9 segments, so
    // ignore_count 2 needs 18 entries.
    if (ignore_count < 0 || (ignore_count > 0 && ignore_ids.size() != segments * (size_t) ignore_count))
        arrays.refuse("ignore_prim_per_segment must hold ignore_count entries per chain segment.");
    // The points must make up c * m lanes; for example, 3 chains of 4 points need 12.
    if (query_lane_count(driver, "points", { COMPONENTS(points) }) != c * m)
        arrays.refuse("points must hold points_per_chain points per chain.");
    // Passing c as the first width pins the lane count to c, so active must be 1 or c lanes.
    if (query_lane_count(driver, "chain_length and active", { c, active.size() }) != c)
        arrays.refuse("chain_length and active must have one lane or one lane per ray.");

    SegmentVisibilityParams p;
    std::memset(&p, 0, sizeof p);
    static constexpr const char *kLanes = "points must have one lane or one lane per ray.";
    // The ignore list was checked against the segments above.
    stage_common(arrays, p, face_offsets, mesh_count, Int32(), 0, active, "", kLanes);
    // The ignore list is staged here rather than in stage_common, because its width was checked
    // against segments, not lanes.
    if (ignore_count > 0)
        arrays.stage(ignore_ids, &p.ignore_prim_ids);
    p.ignore_count = ignore_count;
    // The points are fitted to c * m lanes, not to the chain count that the other arrays use.
    if (!arrays.stage3(points, c * m, p.points))
        arrays.refuse(kLanes);
    arrays.stage(chain_length, &p.chain_length);
    p.points_per_chain = points_per_chain;
    // Each chain has at most points_per_chain - 1 segments; for example, 4 points give 3.
    p.max_segments = points_per_chain - 1;
    const size_t out_visible = arrays.output<Bool>(&p.visible);
    // The three outputs each have one entry per chain: the all-visible flag, the first blocked
    // segment, and the primitive that blocked it.
    const size_t out_segment = arrays.output<Int32>(&p.first_blocked_segment);
    const size_t out_prim = arrays.output<Int32>(&p.first_blocked_prim);
    arrays.evaluate();
    run(target, p, SegmentVisibilityModeChain, c);
    r.chain_count = (int) c;
    r.max_segments = points_per_chain - 1;
    r.all_visible = as_flavour<FloatT>(arrays.result<Bool>(out_visible));
    r.first_blocked_segment = as_flavour<FloatT>(arrays.result<Int32>(out_segment));
    r.first_blocked_prim = as_flavour<FloatT>(arrays.result<Int32>(out_prim));
    return r;
}

// These build the two targets. native leaves backend null, which makes run() take the OptiX
// launch.
Target native(OptixScene &scene, OptixLaunchPipeline &pipeline) { return Target{ &scene, &pipeline, nullptr }; }
Target software(CudaTraceBackend &backend) { return Target{ nullptr, nullptr, &backend }; }

} // namespace

// Each public driver below only names itself for errors and picks a target; all the work is in the
// matching drive_* template.
template <typename FloatT>
SegmentVisibilityData<FloatT> visible_native(OptixScene &scene, OptixLaunchPipeline &pipeline,
                                             const Int32 &face_offsets, int32_t mesh_count, const Vector3f &start,
                                             const Vector3f &end, const Int32 &ignore_ids, int32_t ignore_count,
                                             const Bool &active) {
    return drive_segment<FloatT>("visible_native", native(scene, pipeline), face_offsets, mesh_count, start, end,
                                 ignore_ids, ignore_count, active);
}

template <typename FloatT>
SegmentPairVisibilityData<FloatT> visible_pair_native(OptixScene &scene, OptixLaunchPipeline &pipeline,
                                                      const Int32 &face_offsets, int32_t mesh_count,
                                                      const Vector3f &start, const Vector3f &end_a,
                                                      const Vector3f &end_b, const Int32 &ignore_ids,
                                                      int32_t ignore_count, const Bool &active) {
    return drive_pair<FloatT>("visible_pair_native", native(scene, pipeline), face_offsets, mesh_count, start, end_a,
                              end_b, ignore_ids, ignore_count, active);
}

template <typename FloatT>
AxialEdgeVisibilityData<FloatT> visible_edge_native(OptixScene &scene, OptixLaunchPipeline &pipeline,
                                                    const Int32 &face_offsets, int32_t mesh_count,
                                                    const Vector3f &src, const Vector3f &edge_pos,
                                                    const Vector3f &edge_dir, const Float &edge_t_min,
                                                    const Float &edge_t_max, const std::vector<float> &fractions,
                                                    const Bool &active) {
    return drive_edge<FloatT>("visible_edge_native", native(scene, pipeline), face_offsets, mesh_count, src, edge_pos,
                              edge_dir, edge_t_min, edge_t_max, fractions, active);
}

template <typename FloatT>
SegmentChainVisibilityData<FloatT> visible_chain_native(OptixScene &scene, OptixLaunchPipeline &pipeline,
                                                        const Int32 &face_offsets, int32_t mesh_count,
                                                        const Vector3f &points, const Int32 &chain_length,
                                                        int32_t points_per_chain, const Int32 &ignore_ids,
                                                        int32_t ignore_count, const Bool &active) {
    return drive_chain<FloatT>("visible_chain_native", native(scene, pipeline), face_offsets, mesh_count, points,
                               chain_length, points_per_chain, ignore_ids, ignore_count, active);
}

template <typename FloatT>
SegmentVisibilityData<FloatT> visible_cuda(CudaTraceBackend &backend, const Int32 &face_offsets, int32_t mesh_count,
                                           const Vector3f &start, const Vector3f &end, const Int32 &ignore_ids,
                                           int32_t ignore_count, const Bool &active) {
    return drive_segment<FloatT>("visible_cuda", software(backend), face_offsets, mesh_count, start, end, ignore_ids,
                                 ignore_count, active);
}

template <typename FloatT>
SegmentPairVisibilityData<FloatT> visible_pair_cuda(CudaTraceBackend &backend, const Int32 &face_offsets,
                                                    int32_t mesh_count, const Vector3f &start, const Vector3f &end_a,
                                                    const Vector3f &end_b, const Int32 &ignore_ids,
                                                    int32_t ignore_count, const Bool &active) {
    return drive_pair<FloatT>("visible_pair_cuda", software(backend), face_offsets, mesh_count, start, end_a, end_b,
                              ignore_ids, ignore_count, active);
}

template <typename FloatT>
AxialEdgeVisibilityData<FloatT> visible_edge_cuda(CudaTraceBackend &backend, const Int32 &face_offsets,
                                                  int32_t mesh_count, const Vector3f &src, const Vector3f &edge_pos,
                                                  const Vector3f &edge_dir, const Float &edge_t_min,
                                                  const Float &edge_t_max, const std::vector<float> &fractions,
                                                  const Bool &active) {
    return drive_edge<FloatT>("visible_edge_cuda", software(backend), face_offsets, mesh_count, src, edge_pos,
                              edge_dir, edge_t_min, edge_t_max, fractions, active);
}

template <typename FloatT>
SegmentChainVisibilityData<FloatT> visible_chain_cuda(CudaTraceBackend &backend, const Int32 &face_offsets,
                                                      int32_t mesh_count, const Vector3f &points,
                                                      const Int32 &chain_length, int32_t points_per_chain,
                                                      const Int32 &ignore_ids, int32_t ignore_count,
                                                      const Bool &active) {
    return drive_chain<FloatT>("visible_chain_cuda", software(backend), face_offsets, mesh_count, points,
                               chain_length, points_per_chain, ignore_ids, ignore_count, active);
}

// Explicit instantiations of all eight drivers for one float flavour. The templates are defined
// only in this file, so other files link against these.
#define ZARN_SEGMENT_VISIBILITY_DRIVERS(F)                                                                          \
    template SegmentVisibilityData<F> visible_native<F>(OptixScene &, OptixLaunchPipeline &, const Int32 &, int32_t, \
                                                        const Vector3f &, const Vector3f &, const Int32 &, int32_t,  \
                                                        const Bool &);                                               \
    template SegmentPairVisibilityData<F> visible_pair_native<F>(                                                    \
        OptixScene &, OptixLaunchPipeline &, const Int32 &, int32_t, const Vector3f &, const Vector3f &,             \
        const Vector3f &, const Int32 &, int32_t, const Bool &);                                                     \
    template AxialEdgeVisibilityData<F> visible_edge_native<F>(                                                      \
        OptixScene &, OptixLaunchPipeline &, const Int32 &, int32_t, const Vector3f &, const Vector3f &,             \
        const Vector3f &, const Float &, const Float &, const std::vector<float> &, const Bool &);                    \
    template SegmentChainVisibilityData<F> visible_chain_native<F>(OptixScene &, OptixLaunchPipeline &,             \
                                                                   const Int32 &, int32_t, const Vector3f &,         \
                                                                   const Int32 &, int32_t, const Int32 &, int32_t,   \
                                                                   const Bool &);                                    \
    template SegmentVisibilityData<F> visible_cuda<F>(CudaTraceBackend &, const Int32 &, int32_t, const Vector3f &,  \
                                                      const Vector3f &, const Int32 &, int32_t, const Bool &);       \
    template SegmentPairVisibilityData<F> visible_pair_cuda<F>(CudaTraceBackend &, const Int32 &, int32_t,           \
                                                               const Vector3f &, const Vector3f &, const Vector3f &, \
                                                               const Int32 &, int32_t, const Bool &);                \
    template AxialEdgeVisibilityData<F> visible_edge_cuda<F>(                                                        \
        CudaTraceBackend &, const Int32 &, int32_t, const Vector3f &, const Vector3f &, const Vector3f &,            \
        const Float &, const Float &, const std::vector<float> &, const Bool &);                                     \
    template SegmentChainVisibilityData<F> visible_chain_cuda<F>(CudaTraceBackend &, const Int32 &, int32_t,         \
                                                                 const Vector3f &, const Int32 &, int32_t,           \
                                                                 const Int32 &, int32_t, const Bool &);

// Instantiated for Float and FloatAD. The FloatAD results still come from detached inputs and
// carry no derivative.
ZARN_SEGMENT_VISIBILITY_DRIVERS(Float)
ZARN_SEGMENT_VISIBILITY_DRIVERS(FloatAD)

} // namespace zarn
