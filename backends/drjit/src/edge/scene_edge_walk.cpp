// The nearest-edge walks of the software edge BVH: one Dr.Jit loop over all
// query lanes, each lane walking the tree with its own stack, in Dr.Jit's
// evaluated loop mode. One iteration is one kernel, in which every lane takes
// up to a budget of walk steps (one node each) in a loop of the kernel's
// own; lanes that have finished leave the loop state between rounds of
// iterations. No kernel of our own: everything is Dr.Jit arithmetic on
// packed copies of the tree and edge arrays, which the walks only read.
#include "edge/scene_edge.h"
#include "platform/cuda_utils.h"

#include "edge/edge_query_math.h"

#include <drjit-core/jit.h>
#include <drjit/extra.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace zarn {

namespace {

namespace em = edge_math;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int32_t kStack = SceneEdge::kTraversalStackSize;
// Evaluated loops run masked, without Dr.Jit compressing their state: its
// compressed loops lose scatters of some lanes (seen as lost stack entries,
// a wrong nearest edge). The walks retire finished lanes themselves, between
// rounds. The explicit 0 also keeps a global CompressLoops setting from
// changing the walk.
constexpr int kCompressLoopState = 0;

/// Dr.Jit's symbolic loop capture is off for the life of the guard, so that
/// the walks run as evaluated loops; the previous setting comes back on every
/// way out, exceptions included.
class EvaluatedLoopScope {
public:
    EvaluatedLoopScope() : previous(jit_flag(JitFlag::SymbolicLoops)) { jit_set_flag(JitFlag::SymbolicLoops, false); }
    ~EvaluatedLoopScope() { jit_set_flag(JitFlag::SymbolicLoops, previous); }
    EvaluatedLoopScope(const EvaluatedLoopScope &) = delete;
    EvaluatedLoopScope &operator=(const EvaluatedLoopScope &) = delete;

private:
    bool previous;
};

void check_lane_count(size_t n, const char *op) {
    if ((int64_t) n > SceneEdge::kMaxQueryLanes)
        throw std::runtime_error(std::string("SceneEdge::") + op + "(): at most " +
                                 std::to_string(SceneEdge::kMaxQueryLanes) + " query lanes are supported.");
}

Vector3f gather3(const Vector3f &source, const Int32 &index, const Bool &mask) {
    return Vector3f(dr::gather<Float>(source.x(), index, mask), dr::gather<Float>(source.y(), index, mask),
                    dr::gather<Float>(source.z(), index, mask));
}

/// Lanes of width n: a one-lane input (a Python scalar mask, say) is broadcast.
Bool widen(const Bool &mask, size_t n) { return mask.size() == n ? mask : n == 0 ? Bool() : Bool(mask) & dr::full<Bool>(true, n); }

// ------------------------------------------------------------------ bounds

Float point_box_distance_sq(const Vector3f &p, const Vector3f &lo, const Vector3f &hi) {
    const Vector3f c = dr::maximum(dr::minimum(p, hi), lo);
    const Vector3f d = p - c;
    return d.x() * d.x() + d.y() * d.y() + d.z() * d.z();
}

/// Lower bound of the squared distance between the ray o + t D, t in
/// [0, t_hi], and the box, from the box's bounding sphere; 0 for a
/// degenerate D. The point nearest to the sphere's centre is taken on the
/// ray's own range: on the whole line, boxes near the line's extension past
/// the segment's end or behind the origin would get a bound of 0.
Float ray_node_sphere_bound_sq(const Vector3f &o, const Vector3f &D, const Vector3f &lo, const Vector3f &hi,
                               float t_hi) {
    const Float a = em::dot3<Float>(D, D);
    const Bool ok = em::usable_length_sq(a);
    const Vector3f center = (lo + hi) * 0.5f, half = (hi - lo) * 0.5f;
    const Float t = dr::minimum(dr::maximum(em::dot3<Float>(center - o, D) / dr::select(ok, a, 1.f), 0.f), t_hi);
    const Vector3f q = o + D * t;
    const Vector3f cq = center - q;
    const Float dist = dr::sqrt(dr::maximum(em::dot3<Float>(cq, cq), 0.f));
    const Float radius = dr::sqrt(dr::maximum(em::dot3<Float>(half, half), 0.f));
    const Float g = dr::maximum(dist - radius, 0.f);
    return dr::select(ok, g * g, 0.f);
}

/// One axis's lower bound of the distance between the half-line and the slab
/// [lo, hi]. Only an exactly zero component is parallel: a tiny one still
/// drifts into the slab far along the half-line.
Float ray_axis_gap(const Float &o, const Float &d, const Float &lo, const Float &hi) {
    const Float above = dr::maximum(o - hi, 0.f), below = dr::maximum(lo - o, 0.f);
    return dr::select(d > 0.f, above, dr::select(d < 0.f, below, above + below));
}

Float halfline_node_bound_sq(const Vector3f &o, const Vector3f &d, const Vector3f &lo, const Vector3f &hi) {
    const Float gx = ray_axis_gap(o.x(), d.x(), lo.x(), hi.x());
    const Float gy = ray_axis_gap(o.y(), d.y(), lo.y(), hi.y());
    const Float gz = ray_axis_gap(o.z(), d.z(), lo.z(), hi.z());
    return dr::maximum(gz * gz + gy * gy + gx * gx, ray_node_sphere_bound_sq(o, d, lo, hi, kInf));
}

Float segment_node_lower_bound_sq(const Vector3f &o, const Vector3f &D, const Vector3f &lo, const Vector3f &hi) {
    const Vector3f p1 = o + D;
    const Vector3f smin = dr::minimum(o, p1), smax = dr::maximum(o, p1);
    const Vector3f gap = dr::maximum(lo - smax, 0.f) + dr::maximum(smin - hi, 0.f);
    return dr::maximum(gap.x() * gap.x() + gap.y() * gap.y() + gap.z() * gap.z(),
                       ray_node_sphere_bound_sq(o, D, lo, hi, 1.f));
}

/// Whether the segment o + [0, 1] D (or, with `halfline`, the half-line
/// o + [0, inf) D) meets the box grown by the square root of `limit_sq` on
/// every side (a slab test). A ray farther than r from the box in the
/// maximum norm is farther than r in the Euclidean one, so a box it misses
/// cannot hold anything within the limit. The sphere and gap bounds above
/// are cheap but loose along long rays; this test prunes what they leave.
/// The growth carries a margin for rounding: the test may keep a box it
/// could prune, never the reverse.
Bool ray_reaches_grown_box(const Vector3f &o, const Vector3f &D, const Vector3f &lo, const Vector3f &hi,
                           const Float &limit_sq, bool halfline) {
    const Float r = dr::sqrt(limit_sq) * 1.0001f;
    Float t_near = dr::zeros<Float>(1), t_far = halfline ? Float(kInf) : Float(1.f);
    Bool inside = true;
    for (int a = 0; a < 3; ++a) {
        const Float slack = 1e-5f * (dr::abs(o.entry(a)) + dr::abs(lo.entry(a)) + dr::abs(hi.entry(a)));
        const Float g_lo = lo.entry(a) - r - slack, g_hi = hi.entry(a) + r + slack;
        const Float d = D.entry(a);
        const Bool flat = d == 0.f;
        const Float inv = 1.f / dr::select(flat, 1.f, d);
        const Float ta = (g_lo - o.entry(a)) * inv, tb = (g_hi - o.entry(a)) * inv;
        // A NaN (an infinite limit against an infinite growth) never prunes.
        const Float t0 = dr::select(dr::isnan(ta), -kInf, dr::minimum(ta, tb));
        const Float t1 = dr::select(dr::isnan(tb), kInf, dr::maximum(ta, tb));
        t_near = dr::select(flat, t_near, dr::maximum(t_near, t0));
        t_far = dr::select(flat, t_far, dr::minimum(t_far, t1));
        inside &= !flat || (o.entry(a) >= g_lo && o.entry(a) <= g_hi) || dr::isnan(g_lo) || dr::isnan(g_hi);
    }
    return inside && t_near <= t_far * 1.0001f + 1e-30f;
}

/// Parameter at which the line o + t D enters the box (-inf when it starts
/// inside or runs parallel to a slab it is in; +inf when it misses).
Float ray_box_entry(const Vector3f &o, const Vector3f &D, const Vector3f &lo, const Vector3f &hi) {
    Float t_near = Float(-kInf), t_far = Float(kInf);
    for (int a = 0; a < 3; ++a) {
        const Float d = D.entry(a);
        const Bool flat = d == 0.f;
        const Float inv = 1.f / dr::select(flat, 1.f, d);
        const Float ta = (lo.entry(a) - o.entry(a)) * inv, tb = (hi.entry(a) - o.entry(a)) * inv;
        t_near = dr::select(flat, t_near, dr::maximum(t_near, dr::minimum(ta, tb)));
        t_far = dr::select(flat, t_far, dr::minimum(t_far, dr::maximum(ta, tb)));
    }
    return dr::select(t_near <= t_far, t_near, Float(kInf));
}

// ------------------------------------------------------------ records

using Record = dr::Array<Float, 8>;

struct NodeRecord {
    Vector3f lo, hi;
    Int32 left, right;
};

/// Record `index` (node records first, then leaf slots from `slot_base` on)
/// in one fetch; masked-off lanes read zeros.
Record fetch_record(const SceneEdge::WalkRecords &rs, const Int32 &index, const Bool &mask) {
    // Masked-off lanes point at record 0, so that no address is formed from
    // a stray index.
    return dr::gather<Record>(rs.records, UInt32(dr::select(mask, index, 0)), mask);
}

NodeRecord as_node(const Record &r) {
    return NodeRecord{ Vector3f(r[0], r[1], r[2]), Vector3f(r[3], r[4], r[5]), dr::reinterpret_array<Int32>(r[6]),
                       dr::reinterpret_array<Int32>(r[7]) };
}

// ------------------------------------------------------------ loop state

/// Walk steps a lane takes at most in one iteration of the evaluated loop:
/// every iteration is one kernel and one host sync, which cost far more than
/// a step on small batches and in the long tail of a large one. A round of
/// many lanes takes fewer steps per iteration, so that it can end (and the
/// next round compact its lanes) soon after most of them have finished.
constexpr int32_t kStepsPerIteration = 128;
constexpr int32_t kStepsPerIterationNarrow = 1024;
/// Rounds narrower than this take kStepsPerIterationNarrow steps.
constexpr size_t kNarrowRound = 4096;
/// A round of iterations ends once three quarters of its lanes have
/// finished, and the next round carries on with the others only; a round
/// narrower than kMinCompactWidth runs to its end (compacting it would cost
/// more than it saves).
constexpr size_t kCompactShrink = 4;
constexpr size_t kMinCompactWidth = 32;

/// A Dr.Jit array of `n` lanes filled with `value`, in a buffer that no other
/// array shares, so that the walks can scatter into it in place. (Equal
/// literals share one variable, and a scatter into a shared variable copies
/// every lane.)
template <typename Array> Array owned_full(dr::value_t<Array> value, size_t n) {
    Array a = fresh_array<Array>(n);
    if (n > 0)
        jit_memset_async(kJitBackend, a.data(), (uint32_t) n, sizeof(value), &value);
    return a;
}

/// `count` further handles on the memory of the evaluated array `owner`,
/// which must outlive them. Dr.Jit evaluates all pending work before a second
/// scatter into one array, so every scatter of an iteration's kernel goes
/// through a handle of its own.
template <typename Array> std::vector<Array> views_of(const Array &owner, int count) {
    std::vector<Array> views;
    if (owner.size() == 0)
        return views;
    void *ptr = (void *) owner.data();
    for (int i = 0; i < count; ++i)
        views.push_back(Array::steal(
            jit_var_mem_map(kJitBackend, dr::var_type<dr::value_t<Array>>::value, ptr, owner.size(), 0)));
    return views;
}

/// The per-lane traversal stacks: one Int32 buffer of n * 64 entries,
/// lane-major (entry base + j, base = lane * 64, lane = the query's index in
/// the batch), seen through two handles. Pops gather through `reads`; pushes
/// scatter through `writes`, a second handle on the same memory that nothing
/// else references, so that every push writes in place. (A push into an
/// array that the loop or a pending gather also holds would copy all n * 64
/// entries.) Lanes own disjoint entries. Within a step a lane pops before it
/// pushes, and what it pushes depends on what it popped; the steps of an
/// iteration follow one another in the kernel's loop, and the loop evaluates
/// each iteration before the next one runs.
struct TraversalStack {
    Int32 reads;
    Int32 writes;

    explicit TraversalStack(size_t entries) {
        // Left unfilled: a lane reads only entries it has pushed.
        reads = fresh_array<Int32>(entries);
        writes = views_of(reads, 1)[0];
    }
};

/// The loop state in the order Dr.Jit sees it: current node, stack depth,
/// the lane's index in the batch, the query, then the answer: `slots`
/// distances followed by `slots` ids (1 slot for the nearest-edge walks, k
/// for the top-k walk). The stack entries travel beside the state
/// (TraversalStack).
struct WalkState {
    Int32 node;
    Int32 depth;
    // The lane's index in the batch: its stack base is lane * 64, its answer
    // goes to lane (top-k: lane * k + slot).
    Int32 lane;
    int slots = 1;
    Float dist[SceneEdge::kMaxTopK];
    Int32 ids[SceneEdge::kMaxTopK];
};

/// The answer of a walk, one entry per lane of the batch (top-k: `slots`
/// entries per lane), written by each lane when it finishes; each slot
/// writes through views of its own.
struct WalkAnswer {
    int slots = 1;
    bool flagged = false;  // top-k: `valid` marks the filled slots
    Float dist;
    Int32 ids;
    Bool valid;
    std::vector<Float> dist_views;
    std::vector<Int32> id_views;
    std::vector<Bool> valid_views;

    void open_views() {
        dist_views = views_of(dist, slots);
        id_views = views_of(ids, slots);
        if (flagged)
            valid_views = views_of(valid, slots);
    }
    void close_views() {
        dist_views.clear();
        id_views.clear();
        valid_views.clear();
    }
};

/// Writes the answer of the lanes in `mask` (those that finished) to their
/// places in the batch's answer.
void finish_lanes(const WalkState &st, const Bool &mask, WalkAnswer &answer) {
    const UInt32 place = UInt32(st.lane) * (uint32_t) answer.slots;
    for (int i = 0; i < answer.slots; ++i) {
        const Bool ok = mask && st.ids[i] >= 0;
        dr::scatter(answer.id_views[i], st.ids[i], place + (uint32_t) i, ok);
        dr::scatter(answer.dist_views[i], st.dist[i], place + (uint32_t) i, ok);
        if (answer.flagged)
            dr::scatter(answer.valid_views[i], Bool(true), place + (uint32_t) i, ok);
    }
}

void traversal_stack_push(TraversalStack &stack, const Int32 &base, Int32 &depth, const Int32 &value,
                          const Bool &mask) {
    dr::scatter(stack.writes, value, UInt32(base + depth), mask);
    depth = dr::select(mask, depth + 1, depth);
}

Int32 traversal_stack_pop(const TraversalStack &stack, const Int32 &base, Int32 &depth, const Bool &mask) {
    const Bool ok = mask && depth > 0;
    const Int32 index = dr::select(ok, base + depth - 1, 0);
    const Int32 value = dr::gather<Int32>(stack.reads, UInt32(index), ok);
    depth = dr::select(ok, depth - 1, depth);
    return dr::select(ok, value, -1);
}

/// On the CPU target, Dr.Jit hands a kernel to its threads in blocks of
/// 16384 lanes, so a narrow round would walk on one thread while the others
/// idle, for a long time: its lanes are the slow ones. For the life of the
/// scope, a round that would give the threads fewer than four blocks each
/// gets blocks small enough for about sixteen; the previous size comes back
/// on every way out. (The size is Dr.Jit's global setting: meanwhile, float
/// reductions that other threads run may sum in another order.)
class WorkSplitScope {
public:
    explicit WorkSplitScope(size_t width) {
        if constexpr (kJitBackend == JitBackend::LLVM) {
            previous = jit_llvm_block_size();
            const size_t threads = std::max<uint32_t>(1, jit_llvm_thread_count());
            if (width >= (size_t) previous * 4 * threads)
                return;
            uint32_t size = 32;  // Dr.Jit's least: a power of two above the packet width
            while (size < previous && (size_t) size * 2 * 16 * threads <= width)
                size *= 2;
            if (size != previous)
                jit_llvm_set_block_size(size);
        }
    }
    ~WorkSplitScope() {
        if constexpr (kJitBackend == JitBackend::LLVM)
            if (jit_llvm_block_size() != previous)
                jit_llvm_set_block_size(previous);
    }
    WorkSplitScope(const WorkSplitScope &) = delete;
    WorkSplitScope &operator=(const WorkSplitScope &) = delete;

private:
    uint32_t previous = 0;
};

/// The rounds of one walk and the arrays that outlive a round: the stacks, the
/// answer, and a running total of the lanes still walking after each
/// iteration (added up in the iteration's kernel, read on the host to decide
/// whether the round goes on).
template <typename Walk> struct WalkRun {
    const SceneEdge *bvh;
    const SceneEdge::WalkRecords *records;
    Walk walk;
    TraversalStack stack;
    WalkAnswer answer;
    UInt32 counter;
    // The counter's total when last read.
    uint32_t counted = 0;

    WalkRun(const SceneEdge *bvh, Walk walk, size_t n, WalkAnswer answer)
        : bvh(bvh), records(&bvh->walk_records()), walk(std::move(walk)), stack(n * (size_t) kStack),
          answer(std::move(answer)), counter(dr::zeros<UInt32>(1)) {
        this->answer.open_views();
    }

    void count(const Bool &running) {
        // One atomic per SIMD packet, in the iteration's kernel (Dr.Jit's
        // default for a one-entry target reduces through separate kernels).
        dr::scatter_reduce(ReduceOp::Add, counter, UInt32(1), UInt32(0), running, ReduceMode::Local);
    }

    /// The total after the last evaluated iteration.
    uint32_t read_counter() {
        uint32_t total = 0;
        if constexpr (kJitBackend == JitBackend::LLVM) {
            // Host memory: a wait and a load, no copy queued behind the kernels.
            const uint32_t *ptr = counter.data();
            jit_sync_thread();
            total = *ptr;
        } else {
            jit_var_read(counter.index(), 0, &total);
        }
        return total;
    }
};

/// Dr.Jit's hold on a loop's state: the variables of the payload's
/// `each_variable`, read and written in its order.
template <typename Payload> void read_loop_state(void *p, dr::vector<uint64_t> &out) {
    ((Payload *) p)->each_variable([&](auto &array) {
        jit_var_inc_ref(array.index());
        out.push_back(array.index());
    });
}

template <typename Payload> void write_loop_state(void *p, const dr::vector<uint64_t> &in, bool) {
    size_t pos = 0;
    ((Payload *) p)->each_variable(
        [&](auto &array) { array = std::decay_t<decltype(array)>::borrow((uint32_t) in[pos++]); });
}

template <typename Payload> uint32_t loop_condition(void *p) { return ((Payload *) p)->condition(); }

/// The walk's answer slots of a state, distances first.
template <typename Fn> void each_slot_variable(WalkState &st, Fn &fn) {
    for (int i = 0; i < st.slots; ++i)
        fn(st.dist[i]);
    for (int i = 0; i < st.slots; ++i)
        fn(st.ids[i]);
}

/// The steps of one iteration of the walk, a loop within the iteration's
/// kernel that each SIMD packet of lanes leaves as soon as its lanes have
/// finished or have taken `budget` steps.
template <typename Walk> struct StepLoop {
    WalkRun<Walk> *run;
    WalkState *state;
    Int32 base;
    Int32 budget;
    Int32 steps;
    Bool go;

    template <typename Fn> void each_variable(Fn &&fn) {
        fn(state->node);
        fn(state->depth);
        fn(steps);
        each_slot_variable(*state, fn);
    }

    uint32_t condition() {
        go = (state->depth > 0 || state->node >= 0) && steps < budget;
        return go.index();
    }

    void body() {
        step(*run, *state, base);
        steps = steps + 1;
    }

    void loop(size_t width) {
        steps = dr::zeros<Int32>(width);
        ad_loop_body body_cb = [](void *p) { ((StepLoop *) p)->body(); };
        // The loop object lives on the caller's stack.
        ad_loop_delete delete_cb = [](void *) {};
        ad_loop(kJitBackend, 1, 0, 0, "nearest_edge_walk_steps", this, read_loop_state<StepLoop>,
                write_loop_state<StepLoop>, loop_condition<StepLoop>, body_cb, delete_cb, false);
    }

    /// One walk step: one node per lane (pop, node test, leaf slots, child order).
    static void step(WalkRun<Walk> &run, WalkState &st, const Int32 &base) {
        const SceneEdge &t = *run.bvh;
        const SceneEdge::WalkRecords &rs = *run.records;
        Walk &walk = run.walk;
        const Bool pop = st.node < 0 && st.depth > 0;
        const Int32 popped = traversal_stack_pop(run.stack, base, st.depth, pop);
        const Int32 node = dr::select(pop, popped, st.node);
        const Bool valid = node >= 0;

        Bool live = valid;
        if (!t.all_active)
            live &= dr::gather<Int32>(t.node_active_count, node, valid) > 0;
        const Float threshold = walk.threshold(st);
        const NodeRecord rec = as_node(fetch_record(rs, node, valid));
        const Bool visit = live && walk.bound(rec.lo, rec.hi) <= threshold && walk.reaches(rec.lo, rec.hi, threshold);

        const Int32 left = rec.left, right = rec.right;
        const Bool leaf = valid && left < 0;
        const Bool process = visit && leaf;
        const Bool expand = visit && !leaf;

        // Four fetches serve both kinds of node: the edges of a leaf's slots,
        // or an internal node's two children (in the first two).
        const Int32 first = -left - 1;
        Bool slot_ok[SceneEdge::kMaxLeafSize];
        Record fetched[SceneEdge::kMaxLeafSize];
        for (int i = 0; i < SceneEdge::kMaxLeafSize; ++i) {
            slot_ok[i] = process && right > i;
            const Int32 slot = rs.slot_base + first + i;
            if (i < 2)
                fetched[i] = fetch_record(rs, dr::select(slot_ok[i], slot, i == 0 ? left : right), slot_ok[i] || expand);
            else
                fetched[i] = fetch_record(rs, slot, slot_ok[i]);
        }

        // A leaf's slots in order; every merge needs a strictly smaller
        // distance, so of equal edges the one met first stays.
        for (int i = 0; i < SceneEdge::kMaxLeafSize; ++i) {
            const Record &slot = fetched[i];
            const Int32 edge = dr::reinterpret_array<Int32>(slot[6]);
            Bool candidate = slot_ok[i];
            if (!t.all_active)
                candidate &= dr::gather<Int32>(t.primitive_mask, edge, slot_ok[i]) > 0;
            walk.offer(st, edge, Vector3f(slot[0], slot[1], slot[2]), Vector3f(slot[3], slot[4], slot[5]), candidate);
        }

        const Int32 L = dr::select(expand, left, -1), R = dr::select(expand, right, -1);
        const NodeRecord l_rec = as_node(fetched[0]), r_rec = as_node(fetched[1]);
        const Vector3f &l_lo = l_rec.lo, &l_hi = l_rec.hi, &r_lo = r_rec.lo, &r_hi = r_rec.hi;
        const Float bl = walk.bound(l_lo, l_hi), br = walk.bound(r_lo, r_hi);
        Bool go_l = expand && bl <= threshold && walk.reaches(l_lo, l_hi, threshold);
        Bool go_r = expand && br <= threshold && walk.reaches(r_lo, r_hi, threshold);
        if (!t.all_active) {
            go_l &= dr::gather<Int32>(t.node_active_count, L, expand) > 0;
            go_r &= dr::gather<Int32>(t.node_active_count, R, expand) > 0;
        }
        const Bool both = go_l && go_r, only_l = go_l && !go_r, only_r = go_r && !go_l;
        // Nearer bound first. The ray walks break equal bounds (typically
        // both 0: the line passes through both boxes) by the order in which
        // the ray enters them, so that they reach the first crossing early
        // and prune with a small threshold; otherwise the left child first.
        const Bool left_first = bl < br || (bl == br && walk.ahead(l_lo, l_hi, r_lo, r_hi));
        const Int32 near_child = dr::select(left_first, L, R), far_child = dr::select(left_first, R, L);
        traversal_stack_push(run.stack, base, st.depth, far_child, both);
        const Int32 next = dr::select(both, near_child, dr::select(only_l, L, dr::select(only_r, R, Int32(-1))));
        st.node = dr::select(valid, next, Int32(-1));
    }
};

/// One round of one walk: the state the evaluated loop carries (width w).
template <typename Walk> struct WalkPayload {
    WalkRun<Walk> *run;
    WalkState state;
    size_t width = 0;
    int iterations = 0;
    // The round ends with the current iteration (enough of its lanes finished).
    bool paused = false;
    // The lanes still walking after the last iteration.
    Bool running;
    // The condition of the last test; Dr.Jit borrows its index.
    Bool go_mask;

    template <typename Fn> void each_variable(Fn &&fn) {
        fn(state.node);
        fn(state.depth);
        fn(state.lane);
        run->walk.each_query(fn);
        each_slot_variable(state, fn);
    }

    /// The lanes still walking, or none once the round ends. Dr.Jit
    /// evaluates the state and the condition in one kernel, then tests it.
    uint32_t condition() {
        if (iterations == 0) {
            go_mask = dr::full<Bool>(true, width);
        } else if (paused) {
            // The next round starts from this mask: it must come from the same
            // kernel as the state. Computed again later, it would read the
            // stack entries as the iteration left them, not as it found them.
            dr::schedule(running);
            go_mask = dr::full<Bool>(false, 1);
        } else {
            go_mask = running;
        }
        return go_mask.index();
    }

    void iterate() {
        if (iterations > 0) {
            // The last iteration's kernel has run (its condition was tested):
            // once three quarters of the round's lanes have finished, this
            // iteration is the round's last. The count comes from that
            // kernel, so deciding costs no reduction.
            const uint32_t total = run->read_counter();
            // A running total: the difference wraps correctly past 2^32.
            const uint32_t live = total - run->counted;
            run->counted = total;
            paused = live > 0 && width >= kMinCompactWidth && (size_t) live * kCompactShrink <= width;
        }
        ++iterations;
        WalkState &st = state;
        const Bool was_running = st.depth > 0 || st.node >= 0;
        // Not a literal, so that one kernel serves every budget.
        const int32_t budget = width < kNarrowRound ? kStepsPerIterationNarrow : kStepsPerIteration;
        StepLoop<Walk> steps{run, &st, st.lane * kStack, dr::opaque<Int32>(budget)};
        steps.loop(width);
        running = st.depth > 0 || st.node >= 0;
        finish_lanes(st, was_running && !running, run->answer);
        run->count(running);
    }
};

// ------------------------------------------------------------ lane order

/// Batches at least this wide are walked in spatial order.
constexpr size_t kOrderMinLanes = 4096;
/// Cells per side of the ordering grid: 2^5, 32768 cells in all.
constexpr int kOrderBits = 5;

/// The point of the ray o + t D, t in [0, t_hi], nearest to `center`: where
/// the walk of a ray through the scene spends its steps.
Vector3f line_anchor(const Vector3f &o, const Vector3f &D, const Vector3f &center, float t_hi) {
    const Float a = em::dot3<Float>(D, D);
    const Float t = em::dot3<Float>(center - o, D) / dr::select(em::usable_length_sq(a), a, 1.f);
    return o + D * dr::select(em::usable_length_sq(a), dr::minimum(dr::maximum(t, 0.f), t_hi), 0.f);
}

/// Spreads the low five bits of v to every third bit.
UInt32 spread_bits(UInt32 v) {
    v = (v | (v << 8)) & 0x0300F00Fu;
    v = (v | (v << 4)) & 0x030C30C3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}

/// The lanes `keep` reordered by the cell of a coarse grid over the tree's
/// box that holds each lane's anchor (cells in Morton order, lanes of a cell
/// in their order): lanes that walk the same part of the tree then share
/// SIMD packets and the cache lines of the records they fetch. A lane's
/// answer does not depend on its place in the batch.
template <typename Walk>
UInt32 spatial_order(const SceneEdge::WalkRecords &rs, const Walk &walk, const UInt32 &keep) {
    const size_t w = keep.size();
    Walk q = walk;
    q.each_query([&](Float &x) { x = dr::gather<Float>(x, keep); });
    const Record root = dr::gather<Record>(rs.records, dr::zeros<UInt32>(w));
    const Vector3f lo(root[0], root[1], root[2]), hi(root[3], root[4], root[5]);
    const Vector3f p = q.anchor((lo + hi) * 0.5f);
    const float cells = (float) (1 << kOrderBits);
    UInt32 key(0u);
    for (int a = 0; a < 3; ++a) {
        const Float extent = hi.entry(a) - lo.entry(a);
        Float u = (p.entry(a) - lo.entry(a)) / dr::select(extent > 0.f, extent, 1.f) * cells;
        // Outside the box (or NaN): the nearest cell on the border.
        u = dr::select(dr::isnan(u), 0.f, dr::minimum(dr::maximum(u, 0.f), cells - 1.f));
        key = key | (spread_bits(UInt32(u)) << a);
    }
    dr::eval(key);
    UInt32 perm = fresh_array<UInt32>(w);
    uint32_t *perm_ptr = perm.data();
    const uint32_t *key_ptr = key.data();
    jit_sync_thread();
    jit_block_mkperm(kJitBackend, key_ptr, (uint32_t) w, (uint32_t) w, 1u << (3 * kOrderBits), perm_ptr, nullptr);
    return dr::gather<UInt32>(keep, perm);
}

/// Runs the walk from the root on the lanes of `active` (n lanes) and writes
/// each lane's answer into `answer`, whose arrays hold the empty answer on
/// entry and are not referenced elsewhere. The walk is one Dr.Jit loop per
/// round: the first round carries the active lanes, every later round the
/// lanes that the previous one left unfinished.
template <typename Walk>
void run_walk(const SceneEdge &bvh, const char *name, size_t n, const Bool &active, Walk walk, WalkAnswer &answer) {
    using Payload = WalkPayload<Walk>;
    const int slots = answer.slots;
    // Every per-lane value travels in the loop state, and one-lane query
    // components are widened, so that every state variable has the lane
    // count of the loop.
    walk.each_query([&](Float &x) {
        if (x.size() != n)
            x = x + dr::zeros<Float>(n);
    });
    UInt32 keep = dr::compress(widen(active, n));
    if (keep.size() == 0)
        return;
    WalkRun<Walk> run(&bvh, std::move(walk), n, std::move(answer));
    if (keep.size() >= kOrderMinLanes)
        keep = spatial_order(*run.records, run.walk, keep);

    // The first state is computed in the loop's first kernel, together with
    // the gathered query: literals would each be filled separately.
    const size_t w = keep.size();
    const Int32 zero = dr::opaque<Int32>(0) + dr::zeros<Int32>(w);
    const Float inf = dr::reinterpret_array<Float>(zero + 0x7f800000);
    WalkState st;
    st.slots = slots;
    st.node = zero;
    st.depth = zero;
    st.lane = Int32(keep);
    for (int i = 0; i < slots; ++i) {
        st.dist[i] = inf;
        st.ids[i] = zero - 1;
    }
    Walk query = run.walk;
    query.each_query([&](Float &x) { x = dr::gather<Float>(x, keep); });

    ad_loop_body body_cb = [](void *p) { ((Payload *) p)->iterate(); };
    ad_loop_delete delete_cb = [](void *p) { delete (Payload *) p; };

    for (;;) {
        const size_t width = st.node.size();
        const WorkSplitScope split(width);
        // The round's query components live in the walk object that the loop
        // body reads; the run's copy keeps the batch-wide ones of round one
        // only until they are replaced here.
        run.walk = query;
        std::unique_ptr<Payload> payload(new Payload{&run, std::move(st), width});
        bool done = false;
        try {
            done = ad_loop(kJitBackend, -1, kCompressLoopState, 0, name, payload.get(), read_loop_state<Payload>,
                           write_loop_state<Payload>, loop_condition<Payload>, body_cb, delete_cb, true);
        } catch (...) {
            // A failing loop has destroyed the payload already.
            payload.release();
            throw;
        }
        // A loop that keeps its payload (it never does without gradients)
        // frees it itself, later; its state can still be read now.
        Payload *round = done ? payload.get() : payload.release();
        if (!round->paused)
            break;
        // Carry on with the lanes still walking.
        keep = dr::compress(round->running);
        // The round's last iteration counted its lanes too.
        run.counted = run.read_counter();
        if (keep.size() == 0)
            break;
        st = WalkState();
        st.slots = slots;
        const WalkState &old = round->state;
        st.node = dr::gather<Int32>(old.node, keep);
        st.depth = dr::gather<Int32>(old.depth, keep);
        st.lane = dr::gather<Int32>(old.lane, keep);
        for (int i = 0; i < slots; ++i) {
            st.dist[i] = dr::gather<Float>(old.dist[i], keep);
            st.ids[i] = dr::gather<Int32>(old.ids[i], keep);
        }
        query = run.walk;
        query.each_query([&](Float &x) { x = dr::gather<Float>(x, keep); });
    }
    run.answer.close_views();
    answer = std::move(run.answer);
}

// ------------------------------------------------------------ the walks

/// What every walk from a query point shares: the point is its own anchor,
/// every box is reached and no child order is preferred.
struct FromPoint {
    Vector3f p;
    template <typename Fn> void each_query(Fn &&fn) {
        for (int i = 0; i < 3; ++i)
            fn(p.entry(i));
    }
    Vector3f anchor(const Vector3f &) const { return p; }
    Float bound(const Vector3f &lo, const Vector3f &hi) const { return point_box_distance_sq(p, lo, hi); }
    Bool reaches(const Vector3f &, const Vector3f &, const Float &) const { return Bool(true); }
    Bool ahead(const Vector3f &, const Vector3f &, const Vector3f &, const Vector3f &) const { return Bool(true); }
};

struct PointWalk : FromPoint {
    Float threshold(const WalkState &st) const { return st.dist[0]; }
    void offer(WalkState &st, const Int32 &edge, const Vector3f &s, const Vector3f &e, const Bool &mask) const {
        const Float d2 = em::project_point_on_edge<Float>(p, s, e).distance_sq;
        const Bool take = mask && d2 < st.dist[0];
        st.dist[0] = dr::select(take, d2, st.dist[0]);
        st.ids[0] = dr::select(take, edge, st.ids[0]);
    }
};

/// Branch-free insertion into the sorted list of the first k entries: a
/// candidate goes behind equal distances, a displaced real entry moves one
/// down, the entry pushed out of slot k - 1 is dropped; NaN never enters.
void topk_insert(WalkState &st, int k, const Int32 &id, const Float &d, const Bool &mask) {
    Bool carry = mask;
    Float cd = d;
    Int32 cid = id;
    for (int i = 0; i < k; ++i) {
        const Bool take = carry && cd < st.dist[i];
        const Float old_d = st.dist[i];
        const Int32 old_id = st.ids[i];
        st.dist[i] = dr::select(take, cd, old_d);
        st.ids[i] = dr::select(take, cid, old_id);
        cd = dr::select(take, old_d, cd);
        cid = dr::select(take, old_id, cid);
        carry = (carry && !take) || (take && old_id >= 0);
    }
}

struct TopKWalk : FromPoint {
    int k;
    Float threshold(const WalkState &st) const { return st.dist[k - 1]; }
    void offer(WalkState &st, const Int32 &edge, const Vector3f &s, const Vector3f &e, const Bool &mask) const {
        topk_insert(st, k, edge, em::project_point_on_edge<Float>(p, s, e).distance_sq, mask);
    }
};

/// A walk along a line: the segment o + t d for t in [0, 1], or with
/// `HalfLine` the half-line for t >= 0.
template <bool HalfLine> struct LineWalk {
    Vector3f o, d;
    template <typename Fn> void each_query(Fn &&fn) {
        for (int i = 0; i < 3; ++i) {
            fn(o.entry(i));
            fn(d.entry(i));
        }
    }
    Vector3f anchor(const Vector3f &center) const { return line_anchor(o, d, center, HalfLine ? kInf : 1.f); }
    Float bound(const Vector3f &lo, const Vector3f &hi) const {
        if constexpr (HalfLine)
            return halfline_node_bound_sq(o, d, lo, hi);
        else
            return segment_node_lower_bound_sq(o, d, lo, hi);
    }
    Bool reaches(const Vector3f &lo, const Vector3f &hi, const Float &limit) const {
        return ray_reaches_grown_box(o, d, lo, hi, limit, HalfLine);
    }
    Bool ahead(const Vector3f &l_lo, const Vector3f &l_hi, const Vector3f &r_lo, const Vector3f &r_hi) const {
        return ray_box_entry(o, d, l_lo, l_hi) <= ray_box_entry(o, d, r_lo, r_hi);
    }
    Float threshold(const WalkState &st) const { return st.dist[0]; }
    void offer(WalkState &st, const Int32 &edge, const Vector3f &s, const Vector3f &e, const Bool &mask) const {
        Float d2;
        if constexpr (HalfLine)
            d2 = em::closest_halfline_edge<Float>(o, d, s, e).distance_sq;
        else
            d2 = em::closest_segment_edge<Float>(o, d, s, e).distance_sq;
        const Bool take = mask && d2 < st.dist[0];
        st.dist[0] = dr::select(take, d2, st.dist[0]);
        st.ids[0] = dr::select(take, edge, st.ids[0]);
    }
};

using SegmentWalk = LineWalk<false>;
using HalfLineWalk = LineWalk<true>;

/// The empty answer of n lanes with `slots` entries each (and their flags),
/// in arrays that the walk may write in place.
WalkAnswer empty_answer(size_t n, int slots, bool flagged) {
    WalkAnswer a;
    a.slots = slots;
    a.flagged = flagged;
    a.dist = owned_full<Float>(kInf, n * (size_t) slots);
    a.ids = owned_full<Int32>(-1, n * (size_t) slots);
    if (flagged)
        a.valid = owned_full<Bool>(false, n * (size_t) slots);
    return a;
}

/// Walks whose loop is skipped keep the empty answer. Whether any lane is
/// active is found by the walk itself, when it gathers the active lanes.
bool walk_needed(const SceneEdge &bvh) { return bvh.primitive_count > 0 && bvh.active_count > 0; }

template <typename Walk>
void nearest_walk(const SceneEdge &bvh, const char *name, size_t n, const Bool &active, Walk walk,
                  WalkAnswer &answer) {
    if (walk_needed(bvh))
        run_walk(bvh, name, n, active, std::move(walk), answer);
}

void require_built(const SceneEdge &bvh, const char *op) {
    if (!bvh.is_built())
        throw std::runtime_error(std::string("SceneEdge::") + op + "(): BVH is not built.");
}

} // namespace

const SceneEdge::WalkRecords &SceneEdge::walk_records() const {
    WalkRecords &r = walk_records_;
    if (r.made && r.generation == layout_generation)
        return r;
    const size_t nodes = left_child.size(), slots = edge_primitive_list.size();
    // A scatter of whole records takes its eight values as they stand:
    // unlike a gather or a one-value scatter, it does not first run the
    // writes still pending on them (a refit's, when nothing has run since
    // the sync), and Dr.Jit aborts on the kernel that would read them.
    dr::eval(node_bbox_min, node_bbox_max, left_child, right_child, edge_start, edge_vector, edge_primitive_list);
    r.records = dr::zeros<Float>((nodes + slots) * 8);
    if (nodes > 0)
        dr::scatter(r.records,
                    Record(node_bbox_min.x(), node_bbox_min.y(), node_bbox_min.z(), node_bbox_max.x(),
                           node_bbox_max.y(), node_bbox_max.z(), dr::reinterpret_array<Float>(left_child),
                           dr::reinterpret_array<Float>(right_child)),
                    dr::arange<UInt32>(nodes));
    if (slots > 0) {
        const Vector3f s = gather3(edge_start, edge_primitive_list, Bool(true));
        const Vector3f e = gather3(edge_vector, edge_primitive_list, Bool(true));
        dr::scatter(r.records,
                    Record(s.x(), s.y(), s.z(), e.x(), e.y(), e.z(), dr::reinterpret_array<Float>(edge_primitive_list),
                           dr::zeros<Float>(slots)),
                    dr::arange<UInt32>(slots) + (uint32_t) nodes);
    }
    dr::eval(r.records);
    // Not a literal: one kernel serves every tree.
    r.slot_base = dr::opaque<Int32>((int32_t) nodes);
    r.generation = layout_generation;
    r.made = true;
    return r;
}

EdgeCandidateData SceneEdge::nearest_edge(const Vector3f &points, Bool &active) const {
    require_built(*this, "nearest_edge(point)");
    const size_t n = points.x().size();
    check_lane_count(n, "nearest_edge(point)");
    EvaluatedLoopScope scope;
    if (primitive_count == 0 || n == 0) {
        active = dr::full<Bool>(false, n);
        return EdgeCandidateData{dr::full<Int32>(-1, n), dr::full<Float>(kInf, n)};
    }
    WalkAnswer found = empty_answer(n, 1, false);
    nearest_walk(*this, "nearest_edge_point_bvh", n, active, PointWalk{points}, found);
    EdgeCandidateData answer{found.ids, found.dist};
    active = widen(active, n) && answer.edge_id >= 0;
    return answer;
}

EdgeCandidateData SceneEdge::nearest_edge(const Vector3fAD &points, Bool &active) const {
    return nearest_edge(detached(points), active);
}

EdgeTopKCandidateData SceneEdge::nearest_edges(const Vector3f &points, int32_t k, Bool &active) const {
    require_built(*this, "nearest_edges(point)");
    if (k <= 0)
        throw std::runtime_error("SceneEdge::nearest_edges(point): k must be positive.");
    if (k > kMaxTopK)
        throw std::runtime_error("SceneEdge::nearest_edges(point): k must be <= 16.");
    const size_t n = points.x().size();
    check_lane_count(n, "nearest_edges(point)");
    EvaluatedLoopScope scope;
    EdgeTopKCandidateData answer = EdgeTopKCandidateData::empty(n, k);
    if (primitive_count == 0 || n == 0) {
        active = dr::full<Bool>(false, n);
        return answer;
    }
    const Bool pending = widen(active, n);
    WalkAnswer found = empty_answer(n, k, true);
    nearest_walk(*this, "nearest_edges_point_bvh", n, pending, TopKWalk{points, k}, found);
    answer.valid = found.valid;
    answer.edge_ids = found.ids;
    answer.distances = found.dist;
    const Bool first = dr::gather<Bool>(answer.valid, dr::arange<UInt32>(n) * (uint32_t) k, pending);
    active = pending && first;
    return answer;
}

EdgeTopKCandidateData SceneEdge::nearest_edges(const Vector3fAD &points, int32_t k, Bool &active) const {
    return nearest_edges(detached(points), k, active);
}

EdgeCandidateData SceneEdge::nearest_edge(const RayData<Float> &ray, Bool &active) const {
    require_built(*this, "nearest_edge(ray)");
    const size_t n = ray.o.x().size();
    check_lane_count(n, "nearest_edge(ray)");
    EvaluatedLoopScope scope;
    EdgeCandidateData answer{dr::full<Int32>(-1, n), dr::full<Float>(kInf, n)};
    if (primitive_count == 0 || n == 0) {
        active = dr::full<Bool>(false, n);
        return answer;
    }
    const Bool pending = widen(active, n);
    const Bool bounded = dr::abs(ray.tmax) < kInf;
    const Bool finite = pending && bounded, unbounded = pending && !bounded;
    // Each walk answers its own lanes (none, when it has none), so both
    // write into one answer.
    WalkAnswer found = empty_answer(n, 1, false);
    const Vector3f D = ray.d * ray.tmax;
    nearest_walk(*this, "nearest_edge_finite_ray_bvh", n, finite, SegmentWalk{ray.o, D}, found);
    nearest_walk(*this, "nearest_edge_infinite_ray_bvh", n, unbounded, HalfLineWalk{ray.o, ray.d}, found);
    answer = EdgeCandidateData{found.ids, found.dist};
    active = pending && answer.edge_id >= 0;
    return answer;
}

EdgeCandidateData SceneEdge::nearest_edge(const RayData<FloatAD> &ray, Bool &active) const {
    return nearest_edge(detached(ray), active);
}

} // namespace zarn
