// The nearest-edge walks of the software edge BVH: one Dr.Jit loop over all
// query lanes, each lane walking the tree with its own stack, in Dr.Jit's
// evaluated loop mode (one kernel per iteration, one node per lane and
// iteration). No kernel of our own: everything is Dr.Jit arithmetic on the
// tree arrays, which the walks only read.
#include "edge/scene_edge.h"

#include "edge/edge_query_math.h"

#include <drjit-core/jit.h>
#include <drjit/extra.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

namespace em = edge_math;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int32_t kStack = SceneEdge::kTraversalStackSize;
// Evaluated loops run masked, without compressing their state: compressed
// loops lost stack entries of some lanes when other lanes of the batch had
// finished (seen as a wrong nearest edge). The explicit 0 also keeps a
// global CompressLoops setting from changing the walk.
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

bool any_lane(const Bool &mask) { return mask.size() > 0 && jit_var_any(mask.index()); }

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

// ------------------------------------------------------------ loop state

/// The per-lane traversal stacks: one Int32 buffer of n * 64 entries,
/// lane-major (entry base + j, base = lane * 64), seen through two handles.
/// Pops gather through `reads`; pushes scatter through `writes`, a second
/// handle on the same memory that nothing else references, so that every push
/// writes in place. (A push into an array that the loop or a pending gather
/// also holds would copy all n * 64 entries in every iteration.) Within one
/// iteration a lane pops before it pushes and lanes own disjoint entries, and
/// the loop evaluates each iteration before the next one reads.
struct TraversalStack {
    Int32 reads;
    Int32 writes;

    explicit TraversalStack(size_t entries) {
        reads = dr::full<Int32>(-1, entries);
        dr::eval(reads);
        void *ptr = (void *) reads.data();
        jit_sync_thread();
        writes = Int32::steal(jit_var_mem_map(kJitBackend, VarType::Int32, ptr, entries, 0));
    }
};

/// The loop state in the order Dr.Jit sees it: current node, stack depth,
/// then the answer: `slots` distances followed by `slots` ids (1 slot for the
/// nearest-edge walks, 16 for the top-k walk). The stack entries travel
/// beside the state (TraversalStack).
struct WalkState {
    Int32 node;
    Int32 depth;
    // The lane's index in the batch (its stack base is lane * 64).
    Int32 lane;
    int slots = 1;
    Float dist[SceneEdge::kMaxTopK];
    Int32 ids[SceneEdge::kMaxTopK];
};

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

/// One walk: the tree, the per-walk plug-ins (`Walk::bound` of a box,
/// `Walk::threshold` of the state, `Walk::offer` of a candidate edge), and
/// the state the loop carries.
template <typename Walk> struct WalkPayload {
    const SceneEdge *bvh;
    Walk walk;
    WalkState state;
    TraversalStack stack;
    // The condition of the last test; Dr.Jit borrows its index.
    Bool running;

    void read(dr::vector<uint64_t> &out) {
        auto add = [&](uint32_t index) {
            jit_var_inc_ref(index);
            out.push_back(index);
        };
        add(state.node.index());
        add(state.depth.index());
        add(state.lane.index());
        walk.each_query([&](Float &x) { add(x.index()); });
        for (int i = 0; i < state.slots; ++i)
            add(state.dist[i].index());
        for (int i = 0; i < state.slots; ++i)
            add(state.ids[i].index());
    }

    void write(const dr::vector<uint64_t> &in) {
        size_t pos = 0;
        auto take = [&](auto &array) { array = std::decay_t<decltype(array)>::borrow((uint32_t) in[pos++]); };
        take(state.node);
        take(state.depth);
        take(state.lane);
        walk.each_query([&](Float &x) { take(x); });
        for (int i = 0; i < state.slots; ++i)
            take(state.dist[i]);
        for (int i = 0; i < state.slots; ++i)
            take(state.ids[i]);
    }

    uint32_t condition() {
        running = state.depth > 0 || state.node >= 0;
        return running.index();
    }

    void iterate() {
        const SceneEdge &t = *bvh;
        WalkState &st = state;

        const Int32 base = st.lane * kStack;
        const Bool pop = st.node < 0 && st.depth > 0;
        const Int32 popped = traversal_stack_pop(stack, base, st.depth, pop);
        const Int32 node = dr::select(pop, popped, st.node);
        const Bool valid = node >= 0;

        Bool live = valid;
        if (!t.all_active)
            live &= dr::gather<Int32>(t.node_active_count, node, valid) > 0;
        const Float threshold = walk.threshold(st);
        const Vector3f node_lo = gather3(t.node_bbox_min, node, valid), node_hi = gather3(t.node_bbox_max, node, valid);
        const Bool visit = live && walk.bound(node_lo, node_hi) <= threshold && walk.reaches(node_lo, node_hi, threshold);

        const Int32 left = dr::gather<Int32>(t.left_child, node, valid);
        const Int32 right = dr::gather<Int32>(t.right_child, node, valid);
        const Bool leaf = valid && left < 0;
        const Bool process = visit && leaf;

        // A leaf's slots in order; every merge needs a strictly smaller
        // distance, so of equal edges the one met first stays.
        const Int32 first = -left - 1;
        for (int i = 0; i < SceneEdge::kMaxLeafSize; ++i) {
            const Bool slot_ok = process && right > i;
            const Int32 edge = dr::gather<Int32>(t.edge_primitive_list, first + i, slot_ok);
            Bool candidate = slot_ok;
            if (!t.all_active)
                candidate &= dr::gather<Int32>(t.primitive_mask, edge, slot_ok) > 0;
            walk.offer(st, edge, gather3(t.edge_start, edge, candidate), gather3(t.edge_vector, edge, candidate),
                       candidate);
        }

        const Bool expand = visit && !leaf;
        const Int32 L = dr::select(expand, left, -1), R = dr::select(expand, right, -1);
        const Vector3f l_lo = gather3(t.node_bbox_min, L, expand), l_hi = gather3(t.node_bbox_max, L, expand);
        const Vector3f r_lo = gather3(t.node_bbox_min, R, expand), r_hi = gather3(t.node_bbox_max, R, expand);
        const Float bl = walk.bound(l_lo, l_hi), br = walk.bound(r_lo, r_hi);
        Bool go_l = expand && bl <= threshold && walk.reaches(l_lo, l_hi, threshold);
        Bool go_r = expand && br <= threshold && walk.reaches(r_lo, r_hi, threshold);
        if (!t.all_active) {
            go_l &= dr::gather<Int32>(t.node_active_count, L, expand) > 0;
            go_r &= dr::gather<Int32>(t.node_active_count, R, expand) > 0;
        }
        const Bool both = go_l && go_r, only_l = go_l && !go_r, only_r = go_r && !go_l;
        // Equal bounds: the left child first.
        // Nearer bound first. The ray walks break equal bounds (typically
        // both 0: the line passes through both boxes) by the order in which
        // the ray enters them, so that they reach the first crossing early
        // and prune with a small threshold; otherwise the left child first.
        const Bool left_first = bl < br || (bl == br && walk.ahead(l_lo, l_hi, r_lo, r_hi));
        const Int32 near_child = dr::select(left_first, L, R), far_child = dr::select(left_first, R, L);
        traversal_stack_push(stack, base, st.depth, far_child, both);
        const Int32 next = dr::select(both, near_child, dr::select(only_l, L, dr::select(only_r, R, Int32(-1))));
        st.node = dr::select(valid, next, Int32(-1));
    }
};

/// Runs the walk over n lanes from the root on the lanes of `active`; the
/// answer comes back in `state`.
template <typename Walk>
void run_walk(const SceneEdge &bvh, const char *name, size_t n, const Bool &active, Walk walk, WalkState &state) {
    using Payload = WalkPayload<Walk>;
    std::unique_ptr<Payload> payload(new Payload{&bvh, std::move(walk), std::move(state),
                                                 TraversalStack(n * (size_t) kStack), Bool()});
    WalkState &st = payload->state;
    st.node = dr::select(widen(active, n), Int32(0), Int32(-1));
    st.depth = dr::zeros<Int32>(n);
    st.lane = dr::arange<Int32>(n);
    // Every per-lane value travels in the loop state, and one-lane query
    // components are widened, so that every state variable has the lane
    // count of the loop.
    payload->walk.each_query([&](Float &x) {
        if (x.size() != n)
            x = x + dr::zeros<Float>(n);
    });

    ad_loop_read read_cb = [](void *p, dr::vector<uint64_t> &out) { ((Payload *) p)->read(out); };
    ad_loop_write write_cb = [](void *p, const dr::vector<uint64_t> &in, bool) { ((Payload *) p)->write(in); };
    ad_loop_cond cond_cb = [](void *p) -> uint32_t { return ((Payload *) p)->condition(); };
    ad_loop_body body_cb = [](void *p) { ((Payload *) p)->iterate(); };
    ad_loop_delete delete_cb = [](void *p) { delete (Payload *) p; };

    bool done = false;
    try {
        done = ad_loop(kJitBackend, -1, kCompressLoopState, 0, name, payload.get(), read_cb, write_cb, cond_cb, body_cb, delete_cb,
                       true);
    } catch (...) {
        // A failing loop has destroyed the payload already.
        payload.release();
        throw;
    }
    for (int i = 0; i < st.slots; ++i) {
        state.dist[i] = st.dist[i];
        state.ids[i] = st.ids[i];
    }
    state.slots = st.slots;
    if (!done)
        payload.release();
}

// ------------------------------------------------------------ the walks

struct PointWalk {
    Vector3f p;
    template <typename Fn> void each_query(Fn &&fn) {
        for (int i = 0; i < 3; ++i)
            fn(p.entry(i));
    }
    Float bound(const Vector3f &lo, const Vector3f &hi) const { return point_box_distance_sq(p, lo, hi); }
    Bool reaches(const Vector3f &, const Vector3f &, const Float &) const { return Bool(true); }
    Bool ahead(const Vector3f &, const Vector3f &, const Vector3f &, const Vector3f &) const { return Bool(true); }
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

struct TopKWalk {
    Vector3f p;
    int k;
    template <typename Fn> void each_query(Fn &&fn) {
        for (int i = 0; i < 3; ++i)
            fn(p.entry(i));
    }
    Float bound(const Vector3f &lo, const Vector3f &hi) const { return point_box_distance_sq(p, lo, hi); }
    Bool reaches(const Vector3f &, const Vector3f &, const Float &) const { return Bool(true); }
    Bool ahead(const Vector3f &, const Vector3f &, const Vector3f &, const Vector3f &) const { return Bool(true); }
    Float threshold(const WalkState &st) const { return st.dist[k - 1]; }
    void offer(WalkState &st, const Int32 &edge, const Vector3f &s, const Vector3f &e, const Bool &mask) const {
        topk_insert(st, k, edge, em::project_point_on_edge<Float>(p, s, e).distance_sq, mask);
    }
};

struct SegmentWalk {
    Vector3f o, D;
    template <typename Fn> void each_query(Fn &&fn) {
        for (int i = 0; i < 3; ++i) {
            fn(o.entry(i));
            fn(D.entry(i));
        }
    }
    Float bound(const Vector3f &lo, const Vector3f &hi) const { return segment_node_lower_bound_sq(o, D, lo, hi); }
    Bool reaches(const Vector3f &lo, const Vector3f &hi, const Float &limit) const {
        return ray_reaches_grown_box(o, D, lo, hi, limit, false);
    }
    Bool ahead(const Vector3f &l_lo, const Vector3f &l_hi, const Vector3f &r_lo, const Vector3f &r_hi) const {
        return ray_box_entry(o, D, l_lo, l_hi) <= ray_box_entry(o, D, r_lo, r_hi);
    }
    Float threshold(const WalkState &st) const { return st.dist[0]; }
    void offer(WalkState &st, const Int32 &edge, const Vector3f &s, const Vector3f &e, const Bool &mask) const {
        const Float d2 = em::closest_segment_edge<Float>(o, D, s, e).distance_sq;
        const Bool take = mask && d2 < st.dist[0];
        st.dist[0] = dr::select(take, d2, st.dist[0]);
        st.ids[0] = dr::select(take, edge, st.ids[0]);
    }
};

struct HalfLineWalk {
    Vector3f o, d;
    template <typename Fn> void each_query(Fn &&fn) {
        for (int i = 0; i < 3; ++i) {
            fn(o.entry(i));
            fn(d.entry(i));
        }
    }
    Float bound(const Vector3f &lo, const Vector3f &hi) const { return halfline_node_bound_sq(o, d, lo, hi); }
    Bool reaches(const Vector3f &lo, const Vector3f &hi, const Float &limit) const {
        return ray_reaches_grown_box(o, d, lo, hi, limit, true);
    }
    Bool ahead(const Vector3f &l_lo, const Vector3f &l_hi, const Vector3f &r_lo, const Vector3f &r_hi) const {
        return ray_box_entry(o, d, l_lo, l_hi) <= ray_box_entry(o, d, r_lo, r_hi);
    }
    Float threshold(const WalkState &st) const { return st.dist[0]; }
    void offer(WalkState &st, const Int32 &edge, const Vector3f &s, const Vector3f &e, const Bool &mask) const {
        const Float d2 = em::closest_halfline_edge<Float>(o, d, s, e).distance_sq;
        const Bool take = mask && d2 < st.dist[0];
        st.dist[0] = dr::select(take, d2, st.dist[0]);
        st.ids[0] = dr::select(take, edge, st.ids[0]);
    }
};

WalkState empty_answer(size_t n, int slots) {
    WalkState st;
    st.slots = slots;
    for (int i = 0; i < slots; ++i) {
        st.dist[i] = dr::full<Float>(kInf, n);
        st.ids[i] = dr::full<Int32>(-1, n);
    }
    return st;
}

/// Walks whose loop is skipped keep the empty answer.
bool walk_needed(const SceneEdge &bvh, const Bool &active) {
    return bvh.primitive_count > 0 && bvh.active_count > 0 && any_lane(active);
}

template <typename Walk>
EdgeCandidateData nearest_walk(const SceneEdge &bvh, const char *name, size_t n, const Bool &active, Walk walk) {
    WalkState st = empty_answer(n, 1);
    if (walk_needed(bvh, active))
        run_walk(bvh, name, n, active, std::move(walk), st);
    return EdgeCandidateData{st.ids[0], st.dist[0]};
}

void require_built(const SceneEdge &bvh, const char *op) {
    if (!bvh.is_built())
        throw std::runtime_error(std::string("SceneEdge::") + op + "(): BVH is not built.");
}

} // namespace

EdgeCandidateData SceneEdge::nearest_edge(const Vector3f &points, Bool &active) const {
    require_built(*this, "nearest_edge(point)");
    const size_t n = points.x().size();
    check_lane_count(n, "nearest_edge(point)");
    EvaluatedLoopScope scope;
    if (primitive_count == 0 || n == 0) {
        active = dr::full<Bool>(false, n);
        return EdgeCandidateData{dr::full<Int32>(-1, n), dr::full<Float>(kInf, n)};
    }
    EdgeCandidateData answer =
        nearest_walk(*this, "nearest_edge_point_bvh", n, Bool(active), PointWalk{points});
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
    const size_t slots = n * (size_t) k;
    EdgeTopKCandidateData answer;
    answer.query_count = (int32_t) n;
    answer.k = k;
    answer.valid = dr::full<Bool>(false, slots);
    answer.edge_ids = dr::full<Int32>(-1, slots);
    answer.distances = dr::full<Float>(kInf, slots);
    if (primitive_count == 0 || n == 0) {
        active = dr::full<Bool>(false, n);
        return answer;
    }
    const Bool pending = widen(active, n);
    if (walk_needed(*this, pending)) {
        WalkState st = empty_answer(n, kMaxTopK);
        run_walk(*this, "nearest_edges_point_bvh", n, pending, TopKWalk{points, k}, st);
        const UInt32 lane = dr::arange<UInt32>(n) * (uint32_t) k;
        for (int i = 0; i < k; ++i) {
            const Bool ok = st.ids[i] >= 0;
            dr::scatter(answer.edge_ids, st.ids[i], lane + (uint32_t) i, ok);
            dr::scatter(answer.distances, st.dist[i], lane + (uint32_t) i, ok);
            dr::scatter(answer.valid, Bool(true), lane + (uint32_t) i, ok);
        }
    }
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
    if (!any_lane(pending))
        return answer;
    const Bool bounded = dr::abs(ray.tmax) < kInf;
    const Bool finite = pending && bounded, unbounded = pending && !bounded;
    if (any_lane(finite)) {
        const Vector3f D = ray.d * ray.tmax;
        const EdgeCandidateData r =
            nearest_walk(*this, "nearest_edge_finite_ray_bvh", n, finite, SegmentWalk{ray.o, D});
        answer.edge_id = dr::select(finite, r.edge_id, answer.edge_id);
        answer.distance = dr::select(finite, r.distance, answer.distance);
    }
    if (any_lane(unbounded)) {
        const EdgeCandidateData r =
            nearest_walk(*this, "nearest_edge_infinite_ray_bvh", n, unbounded, HalfLineWalk{ray.o, ray.d});
        answer.edge_id = dr::select(unbounded, r.edge_id, answer.edge_id);
        answer.distance = dr::select(unbounded, r.distance, answer.distance);
    }
    active = pending && answer.edge_id >= 0;
    return answer;
}

EdgeCandidateData SceneEdge::nearest_edge(const RayData<FloatAD> &ray, Bool &active) const {
    return nearest_edge(detached(ray), active);
}

} // namespace zarn
