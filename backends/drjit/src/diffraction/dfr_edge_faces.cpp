// The face search of dfr_accum_host.h (edge_faces), on the host in double
// precision: the segments of the states that name no faces in a tree of
// their boxes, and every triangle walking that tree once.
#include "diffraction/dfr_accum_host.h"

#include "platform/cuda_utils.h"
#include "platform/pool.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace zarn::dfr_host {

namespace {

using V = std::array<double, 3>;

V sub(const V &a, const V &b) { return { a[0] - b[0], a[1] - b[1], a[2] - b[2] }; }
double dot(const V &a, const V &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V cross(const V &a, const V &b) {
    return { a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0] };
}
double inf(const V &a) { return std::max({ std::fabs(a[0]), std::fabs(a[1]), std::fabs(a[2]) }); }

/// How far a side may lie from the segment it holds, per unit of the largest
/// coordinate of the triangle and the segment (the segment margin's scale).
constexpr double kHold = (double) shared::kSegmentMarginScale;
/// A tolerance of a pair never exceeds kHold times the triangle's largest
/// coordinate by more than this factor: a segment it may hold lies within
/// its box widened by that tolerance, so its own largest coordinate exceeds
/// the triangle's by at most kHold of itself.
constexpr double kHoldReach = 1.0 + 0x1p-16;
/// States a leaf of the tree holds at most.
constexpr int32_t kLeaf = 4;
/// Segments a triangle's walk meets at most before the triangle is set
/// aside with its coincident copies.
constexpr size_t kCrowd = 64;

struct Segment {
    V a, b;
    double ends = 0.0; // the largest |coordinate| of a and b
};

/// fn(begin, end) over runs of [0, n) in parallel: on the cpu target on
/// the pool Dr.Jit's kernels run on, whose workers still spin from the
/// evaluation of the inputs (platform/pool.h).
template <typename Fn> void in_parallel(size_t n, size_t grain, Fn &&fn) {
#if defined(ZARN_TARGET_CUDA)
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                      [&](const tbb::blocked_range<size_t> &r) { fn(r.begin(), r.end()); });
#else
    platform::parallel_ranges(n, grain, std::forward<Fn>(fn));
#endif
}

/// A segment of a tree's leaf: its box [lo, hi] (its ends are floats, so
/// the box is exact), and the segment's index.
struct Item {
    float lo[3], hi[3];
    float a[3], b[3];   // its ends
    int32_t seg;
};

/// A node of the tree over the segments: the greatest lower corner and the
/// least upper corner of its segments' boxes, per axis. A segment within a
/// query box has both corners in it, so a node none of whose lower corners
/// reaches the box's lower side, or none of whose upper corners its upper
/// side, is passed by: the long sides of a fan or of strips laid slantwise
/// pass through every box near them, their corners only near their own. A
/// leaf holds the items [first, first + count), an inner node (count 0) has
/// its children at first and first + 1. The boxes of its segments' first and
/// second ends too: a side holds a segment only with both ends near its
/// line, so a query along one side passes by a node either of whose boxes
/// lies farther from it than the tolerance. A long side slanting across a
/// crowd of segments (a fan's spoke over a ground) then meets only those
/// near its line, and the spokes of a fan, all ending at its corner, only
/// the few whose other ends lie near its own.
struct Node {
    float lo_max[3], hi_min[3];
    float a_lo[3], a_hi[3], b_lo[3], b_hi[3];   // the boxes of its segments' two ends
    int32_t first = 0, count = 0;
};

/// A subtree still to build: its node and its items [begin, end).
struct Task {
    int32_t node, begin, end;
};

/// Appends the nodes of the items [begin, end) to `nodes`, the first one
/// theirs, children indices into `nodes`; with `rest`, a subtree of at most
/// `cutoff` items is not split but left there for a builder of its own.
void build_nodes(std::vector<Item> &items, int32_t begin, int32_t end, std::vector<Node> &nodes, int32_t cutoff,
                 std::vector<Task> *rest) {
    nodes.push_back(Node{});
    std::vector<Task> stack{ { (int32_t) nodes.size() - 1, begin, end } };
    while (!stack.empty()) {
        const Task t = stack.back();
        stack.pop_back();
        if (rest && t.end - t.begin <= cutoff) {
            rest->push_back(t);
            continue;
        }
        Node nd;
        float clo[3], chi[3];
        for (int k = 0; k < 3; ++k) {
            nd.hi_min[k] = nd.a_lo[k] = nd.b_lo[k] = clo[k] = INFINITY;
            nd.lo_max[k] = nd.a_hi[k] = nd.b_hi[k] = chi[k] = -INFINITY;
        }
        for (int32_t i = t.begin; i < t.end; ++i) {
            const Item &it = items[(size_t) i];
            for (int k = 0; k < 3; ++k) {
                nd.lo_max[k] = std::max(nd.lo_max[k], it.lo[k]);
                nd.hi_min[k] = std::min(nd.hi_min[k], it.hi[k]);
                nd.a_lo[k] = std::min(nd.a_lo[k], it.a[k]);
                nd.a_hi[k] = std::max(nd.a_hi[k], it.a[k]);
                nd.b_lo[k] = std::min(nd.b_lo[k], it.b[k]);
                nd.b_hi[k] = std::max(nd.b_hi[k], it.b[k]);
                // Half each, so that no sum overflows.
                const float c = 0.5f * it.lo[k] + 0.5f * it.hi[k];
                clo[k] = std::min(clo[k], c);
                chi[k] = std::max(chi[k], c);
            }
        }
        if (t.end - t.begin <= kLeaf) {
            nd.first = t.begin;
            nd.count = t.end - t.begin;
            nodes[(size_t) t.node] = nd;
            continue;
        }
        // Halves by count along the widest spread of the boxes' centres:
        // the depth stays logarithmic however far apart the segments lie.
        int axis = 0;
        for (int k = 1; k < 3; ++k)
            if (chi[k] - clo[k] > chi[axis] - clo[axis])
                axis = k;
        const int32_t mid = t.begin + (t.end - t.begin) / 2;
        std::nth_element(items.begin() + t.begin, items.begin() + mid, items.begin() + t.end,
                         [axis](const Item &p, const Item &q) {
                             return 0.5f * p.lo[axis] + 0.5f * p.hi[axis] < 0.5f * q.lo[axis] + 0.5f * q.hi[axis];
                         });
        nd.first = (int32_t) nodes.size();
        nd.count = 0;
        nodes[(size_t) t.node] = nd;
        nodes.push_back(Node{});
        nodes.push_back(Node{});
        stack.push_back({ nd.first, t.begin, mid });
        stack.push_back({ nd.first + 1, mid, t.end });
    }
}

/// A side of a triangle as the slab test wants it: its start, and per axis
/// its length and that length's inverse (none where it is 0).
struct Side {
    V p, d, inv;
    Side() = default;
    Side(const V &a, const V &b) {
        for (int k = 0; k < 3; ++k) {
            p[k] = a[k];
            d[k] = b[k] - a[k];
            inv[k] = d[k] != 0.0 ? 1.0 / d[k] : 0.0;
        }
    }
};

/// Whether the side meets the box [lo, hi] widened by r along each axis
/// (slabs in double; a box that holds a point within r of the side along
/// every axis is met).
bool meets(const float lo[3], const float hi[3], const Side &s, double r) {
    double t0 = 0.0, t1 = 1.0;
    for (int k = 0; k < 3; ++k) {
        const double a = (double) lo[k] - r, b = (double) hi[k] + r;
        if (s.d[k] == 0.0) {
            if (!(s.p[k] >= a && s.p[k] <= b))
                return false;
            continue;
        }
        double u = (a - s.p[k]) * s.inv[k], v = (b - s.p[k]) * s.inv[k];
        if (u > v)
            std::swap(u, v);
        t0 = std::max(t0, u);
        t1 = std::min(t1, v);
        if (!(t0 <= t1))
            return false;
    }
    return true;
}

class SegmentTree {
public:
    explicit SegmentTree(const std::vector<Segment> &segs) {
        const int32_t n = (int32_t) segs.size();
        items_.resize((size_t) n);
        for (int32_t i = 0; i < n; ++i) {
            const Segment &s = segs[(size_t) i];
            Item &it = items_[(size_t) i];
            // The ends in one order whichever way the state runs, so that
            // segments sharing an end keep it in one of the two boxes.
            const bool swap = s.b < s.a;
            for (int k = 0; k < 3; ++k) {
                it.lo[k] = (float) std::min(s.a[k], s.b[k]);
                it.hi[k] = (float) std::max(s.a[k], s.b[k]);
                it.a[k] = (float) (swap ? s.b[k] : s.a[k]);
                it.b[k] = (float) (swap ? s.a[k] : s.b[k]);
            }
            it.seg = i;
        }
        // The top of the tree here, the subtrees below it in parallel, then
        // appended with their children's indices moved.
        std::vector<Task> rest;
        build_nodes(items_, 0, n, nodes_, std::max<int32_t>(n / 64, 2048), &rest);
        std::vector<std::vector<Node>> parts(rest.size());
        in_parallel(rest.size(), 1, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i)
                build_nodes(items_, rest[i].begin, rest[i].end, parts[i], 0, nullptr);
        });
        for (size_t i = 0; i < rest.size(); ++i) {
            const int32_t base = (int32_t) nodes_.size() - 1;
            for (size_t k = 0; k < parts[i].size(); ++k) {
                Node nd = parts[i][k];
                if (nd.count == 0)
                    nd.first += base;
                if (k == 0)
                    nodes_[(size_t) rest[i].node] = nd;
                else
                    nodes_.push_back(nd);
            }
        }
    }

    /// Calls f(j) for each segment j whose box lies within [lo, hi], among
    /// those whose ends both come within `reach` (per axis) of one side of
    /// the triangle c, until f returns false; whether none did.
    template <typename Fn>
    bool within(const float lo[3], const float hi[3], const V (&c)[3], double reach, Fn &&f) const {
        const Side sides[3] = { Side(c[0], c[1]), Side(c[1], c[2]), Side(c[2], c[0]) };
        int32_t stack[128];
        int top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const Node &nd = nodes_[(size_t) stack[--top]];
            if (!((nd.lo_max[0] >= lo[0]) & (nd.lo_max[1] >= lo[1]) & (nd.lo_max[2] >= lo[2]) &
                  (nd.hi_min[0] <= hi[0]) & (nd.hi_min[1] <= hi[1]) & (nd.hi_min[2] <= hi[2])))
                continue;
            bool near = false;
            for (int i = 0; i < 3 && !near; ++i)
                near = meets(nd.a_lo, nd.a_hi, sides[i], reach) && meets(nd.b_lo, nd.b_hi, sides[i], reach);
            if (!near)
                continue;
            if (nd.count == 0) {
                stack[top++] = nd.first;
                stack[top++] = nd.first + 1;
                continue;
            }
            for (int32_t i = nd.first; i < nd.first + nd.count; ++i) {
                const Item &it = items_[(size_t) i];
                bool in = true;
                for (int k = 0; k < 3; ++k)
                    in = in && it.lo[k] >= lo[k] && it.hi[k] <= hi[k];
                if (in && !f(it.seg))
                    return false;
            }
        }
        return true;
    }

private:
    std::vector<Item> items_;
    std::vector<Node> nodes_;
};

/// Whether a side of the triangle c holds the segment s: both ends within
/// tol of the side's line and of its extent, and within the triangle's box
/// [lo, hi] widened by tol, tol being kHold of the largest coordinate of
/// the triangle (`corners`) and the segment.
bool holds(const V (&c)[3], const V &lo, const V &hi, double corners, const Segment &s) {
    const double tol = kHold * std::max(corners, s.ends);
    for (int k = 0; k < 3; ++k)
        if (!(s.a[k] >= lo[k] - tol && s.a[k] <= hi[k] + tol && s.b[k] >= lo[k] - tol && s.b[k] <= hi[k] + tol))
            return false;
    for (int i = 0; i < 3; ++i) {
        const V &p = c[i];
        const V v = sub(c[(i + 1) % 3], p);
        const double vv = dot(v, v);
        if (!(vv > 0.0))
            continue;
        const double len = std::sqrt(vv);
        const auto on = [&](const V &x) {
            const V w = sub(x, p);
            const double along = dot(w, v), f = along / vv;
            const V r = { w[0] - v[0] * f, w[1] - v[1] * f, w[2] - v[2] * f };
            return dot(r, r) <= tol * tol && along >= -tol * len && along <= vv + tol * len;
        };
        if (on(s.a) && on(s.b))
            return true;
    }
    return false;
}

/// The floats of an evaluated array: its own memory on the cpu target, else
/// a copy in `copy`.
const float *host_floats(const Float &x, std::vector<float> &copy) {
    if constexpr (kJitBackend == JitBackend::LLVM)
        return x.data();
    copy = download_uint32_array(x);
    return copy.data();
}

/// The flags of an evaluated array: its own memory on the cpu target, else
/// a copy in `copy`.
const uint8_t *host_flags(const Bool &x, std::vector<uint8_t> &copy) {
    if constexpr (kJitBackend == JitBackend::LLVM)
        return (const uint8_t *) x.data();
    const std::vector<uint32_t> words = download_uint32_array(UInt32(dr::select(x, 1u, 0u)));
    copy.assign(words.begin(), words.end());
    return copy.data();
}

/// x as a float rounded down, and up: rounding keeps the order of values,
/// so a box within the query box stays within it.
float down(double x) {
    const float f = (float) x;
    return (double) f > x ? std::nextafter(f, -INFINITY) : f;
}
float up(double x) {
    const float f = (float) x;
    return (double) f < x ? std::nextafter(f, INFINITY) : f;
}

void lower(std::atomic<int32_t> &x, int32_t v) {
    int32_t cur = x.load(std::memory_order_relaxed);
    while (v < cur && !x.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

void raise(std::atomic<int32_t> &x, int32_t v) {
    int32_t cur = x.load(std::memory_order_relaxed);
    while (v > cur && !x.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

} // namespace

EdgeFaces edge_faces(const Scene &scene, const Vector3f &pos, const Vector3f &dir, const Float &t_min,
                     const Float &t_max, const Int32 &f0, const Int32 &f1) {
    EdgeFaces out{ f0, f1 };
    const size_t n = f0.size();
    const MeshTriangleInfo<Float> &rows = scene.triangle_info_jit;
    const size_t T = rows.p0.x().size();
    if (n == 0 || T == 0)
        return out;
    const Vector3f a = pos + dir * t_min, b = pos + dir * t_max;
    const auto finite = [](const Vector3f &v) {
        return dr::abs(v.x()) < record_detail::kInf && dr::abs(v.y()) < record_detail::kInf &&
               dr::abs(v.z()) < record_detail::kInf;
    };
    const Bool faceless = f0 < 0 && f1 < 0;
    const UInt32 asked = dr::compress(faceless && finite(a) && finite(b));
    const size_t F = asked.size();
    if (F == 0)
        return out;

    std::vector<Segment> segs(F);
    {
        const Vector3f A = dr::gather<Vector3f>(a, asked), B = dr::gather<Vector3f>(b, asked);
        dr::eval(A, B);
        for (int k = 0; k < 3; ++k) {
            const std::vector<float> ha = download_uint32_array(A.entry(k)), hb = download_uint32_array(B.entry(k));
            for (size_t j = 0; j < F; ++j) {
                segs[j].a[k] = ha[j];
                segs[j].b[k] = hb[j];
            }
        }
        for (Segment &s : segs)
            s.ends = std::max(inf(s.a), inf(s.b));
    }
    const SegmentTree tree(segs);

    // The triangle rows where the host reads them: their own memory on the
    // cpu target, else copies.
    std::vector<float> copies[9];
    const float *p0[3], *e1[3], *e2[3];
    for (int k = 0; k < 3; ++k) {
        p0[k] = host_floats(rows.p0.entry(k), copies[k]);
        e1[k] = host_floats(rows.e1.entry(k), copies[3 + k]);
        e2[k] = host_floats(rows.e2.entry(k), copies[6 + k]);
    }
    std::vector<uint8_t> flag_copy;
    const uint8_t *without_area = host_flags(scene.triangle_without_area, flag_copy);
    jit_sync_thread();
    std::vector<std::atomic<int32_t>> first(F), last(F);
    for (size_t j = 0; j < F; ++j) {
        first[j].store(INT32_MAX, std::memory_order_relaxed);
        last[j].store(-1, std::memory_order_relaxed);
    }
    // A triangle's corners as every route takes them (the first corner plus
    // each side, in float), its box and its reach: whether to ask the tree.
    struct Asked {
        V c[3], lo, hi;
        double corners, reach;
        float qlo[3], qhi[3];
    };
    const auto ask = [&](size_t t, Asked &q) {
        for (int k = 0; k < 3; ++k) {
            q.c[0][k] = p0[k][t];
            q.c[1][k] = (float) (p0[k][t] + e1[k][t]);
            q.c[2][k] = (float) (p0[k][t] + e2[k][t]);
        }
        q.corners = std::max({ inf(q.c[0]), inf(q.c[1]), inf(q.c[2]) });
        if (!std::isfinite(q.corners))
            return false;
        // A triangle without area is no face, as it meets no ray (judged
        // in its mesh's own coordinates, as every route judges it).
        if (without_area[t])
            return false;
        q.reach = kHold * kHoldReach * q.corners;
        for (int k = 0; k < 3; ++k) {
            q.lo[k] = std::min({ q.c[0][k], q.c[1][k], q.c[2][k] });
            q.hi[k] = std::max({ q.c[0][k], q.c[1][k], q.c[2][k] });
            q.qlo[k] = down(q.lo[k] - q.reach);
            q.qhi[k] = up(q.hi[k] + q.reach);
        }
        return true;
    };
    // A triangle whose box holds more than kCrowd segments near its sides
    // is set aside: coincident copies of one triangle (a mesh handed over
    // several times) over a side split in as many segments would each
    // weigh every segment, the square of the copies. The copies hold the
    // same segments, so each set of them asks once, for its lowest and
    // highest id.
    std::vector<std::vector<int32_t>> crowded_parts;
    std::mutex crowded_lock;
    in_parallel(T, 2048, [&](size_t begin, size_t end) {
        std::vector<int32_t> held, crowded;
        for (size_t t = begin; t != end; ++t) {
            Asked q;
            if (!ask(t, q))
                continue;
            held.clear();
            size_t seen = 0;
            const bool all = tree.within(q.qlo, q.qhi, q.c, q.reach, [&](int32_t j) {
                if (++seen > kCrowd)
                    return false;
                if (holds(q.c, q.lo, q.hi, q.corners, segs[(size_t) j]))
                    held.push_back(j);
                return true;
            });
            if (!all) {
                crowded.push_back((int32_t) t);
                continue;
            }
            for (const int32_t j : held) {
                lower(first[(size_t) j], (int32_t) t);
                raise(last[(size_t) j], (int32_t) t);
            }
        }
        if (!crowded.empty()) {
            std::lock_guard<std::mutex> g(crowded_lock);
            crowded_parts.push_back(std::move(crowded));
        }
    });
    std::vector<int32_t> crowded;
    for (const std::vector<int32_t> &part : crowded_parts)
        crowded.insert(crowded.end(), part.begin(), part.end());
    if (!crowded.empty()) {
        // The copies by their corners' bits, then each set once.
        using Key = std::array<uint64_t, 9>;
        std::vector<std::pair<Key, int32_t>> keyed(crowded.size());
        for (size_t i = 0; i < crowded.size(); ++i) {
            Asked q;
            ask((size_t) crowded[i], q);
            for (int k = 0; k < 9; ++k)
                std::memcpy(&keyed[i].first[(size_t) k], &q.c[k / 3][k % 3], sizeof(double));
            keyed[i].second = crowded[i];
        }
        std::sort(keyed.begin(), keyed.end());
        std::vector<std::array<int32_t, 2>> sets;   // (lowest id, highest id)
        for (size_t a = 0; a < keyed.size();) {
            size_t b = a;
            while (b < keyed.size() && keyed[b].first == keyed[a].first)
                ++b;
            sets.push_back({ keyed[a].second, keyed[b - 1].second });
            a = b;
        }
        in_parallel(sets.size(), 1, [&](size_t begin, size_t end) {
            for (size_t i = begin; i != end; ++i) {
                Asked q;
                ask((size_t) sets[i][0], q);
                tree.within(q.qlo, q.qhi, q.c, q.reach, [&](int32_t j) {
                    if (holds(q.c, q.lo, q.hi, q.corners, segs[(size_t) j])) {
                        lower(first[(size_t) j], sets[i][0]);
                        raise(last[(size_t) j], sets[i][1]);
                    }
                    return true;
                });
            }
        });
    }

    std::vector<int32_t> h0(F), h1(F);
    for (size_t j = 0; j < F; ++j) {
        const int32_t lo = first[j].load(std::memory_order_relaxed), hi = last[j].load(std::memory_order_relaxed);
        h0[j] = hi >= 0 ? lo : -1;
        h1[j] = hi >= 0 && hi != lo ? hi : -1;
    }
    Int32 g0 = dr::full<Int32>(-1, n), g1 = dr::full<Int32>(-1, n);
    dr::scatter(g0, dr::load<Int32>(h0.data(), F), asked);
    dr::scatter(g1, dr::load<Int32>(h1.data(), F), asked);
    out.f0 = dr::select(faceless, g0, f0);
    out.f1 = dr::select(faceless, g1, f1);
    dr::eval(out.f0, out.f1);
    return out;
}

} // namespace zarn::dfr_host
