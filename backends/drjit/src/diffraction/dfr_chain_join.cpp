// Joining segments into chains and cutting chains into straight runs:
// join_edge_chains, on the host in double precision.
#include "diffraction/dfr_accum_host.h"
#include "diffraction/dfr_chain_common.h"
#include "diffraction/dfr_edge_chains.h"

#include "platform/cuda_utils.h"
#include "scene/scene.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

namespace zarn::dfr_host {

using namespace chain;

namespace {


/// A face of a segment as its triangle fixes it about the edge: the
/// triangle's corner nearer the segment's line (`x`, on the edge where the
/// triangle holds it) and the one farthest off it (`c`), and their rounding
/// across the face together (`r`). The plane through the edge's line and
/// x -> c is the face's, known to r over how far c reaches off the line
/// (the face's depth), however short the segment: a corner is known to its
/// float32 rounding across the face, whatever else the face is.
struct Reach {
    V x{}, c{};
    double r = 0.0;
    bool known = false;
};

struct Seg {
    V a, b;     // ends: t_min and t_max
    V pos;      // the stored point
    V n[2];     // unit face normals
    Reach reach[2];   // the faces' triangles, where known
    double len = 0.0;
    double tol = 0.0;   // how far the ends may lie from the vertices they stand for
    double composed = 0.0;   // of which the rounding of the parameters the state composes them with
    double wedge = 0.0;
    float src[3] = { 0.f, 0.f, 0.f };
    float dir[3] = { 0.f, 0.f, 0.f };   // the direction as the state holds it
    bool ok = false;
    /// Usable but no longer than the rounding of its ends: it joins
    /// nothing, unless a run carries it (carry_short).
    bool bare = false;
    /// A run carries it: too short for a direction of its own, it takes
    /// the run's line and faces, and its faces do not judge the run's.
    bool carried = false;
    const V &end(int s) const { return s ? b : a; }
};

/// How far the rounding of its ends may tilt a segment, as `continues`
/// allows two segments to tilt apart.
double own_tilt(const Seg &s) { return 4.0 * kStep * std::max(inf(s.a), inf(s.b)) / s.len; }

/// No longer than twice the rounding of its ends (bare, or usable): far out
/// its direction is known only to about a radian.
bool too_short(const Seg &s) { return (s.ok || s.bare) && !(s.len > 2.0 * s.tol); }
bool own_direction(const Seg &s) { return s.ok && s.len > 2.0 * s.tol; }

/// A link from one end of a segment to an end of the next: the segment, its
/// end, and whether its faces come in the other order (0 or 1).
struct Link {
    int32_t seg = -1;
    int side = 0;
    int swap = 0;
};


/// The level of a tolerance: cells of 2^L > 4 tol.
int level_of(double tol) {
    int L = 0;
    std::frexp(4.0 * tol, &L);
    return L;
}
/// Cell coordinate along one axis at level L. An end's coordinate is at most
/// 1 / (2 kStep) of its own level's cells (its tolerance holds half a step of
/// it), so the coordinate fits at its level and every coarser one.
int64_t cell(double x, int L) { return (int64_t) std::floor(std::ldexp(x, -L)); }
uint64_t cell_key(int L, int64_t x, int64_t y, int64_t z, uint64_t source) {
    uint64_t k = (uint64_t) x * 0x9E3779B97F4A7C15ull ^ source;
    k ^= (uint64_t) y * 0xC2B2AE3D27D4EB4Full + (k << 6) + (k >> 2);
    k ^= (uint64_t) z * 0x165667B19E3779F9ull + (k << 6) + (k >> 2);
    k ^= (uint64_t) (int64_t) L * 0xD6E8FEB86659FD93ull + (k << 6) + (k >> 2);
    return k;
}

/// The bits of a segment's source: segments continue each other only under
/// one source, so ends of different sources sit in cells of their own and a
/// vertex shared by the states of many transmitters is not crowded.
uint64_t source_bits(const float src[3]) {
    uint32_t b[3];
    std::memcpy(b, src, sizeof b);
    return ((uint64_t) b[0] * 0xA24BAED4963EE407ull) ^ ((uint64_t) b[1] * 0x9FB21C651E98DF25ull) ^
           ((uint64_t) b[2] << 21) ^ ((uint64_t) b[2] >> 11);
}

/// Whether two segments hold one float direction, up to its sense.
bool held_alike(const Seg &p, const Seg &q) {
    const bool same = p.dir[0] == q.dir[0] && p.dir[1] == q.dir[1] && p.dir[2] == q.dir[2];
    const bool opposite = p.dir[0] == -q.dir[0] && p.dir[1] == -q.dir[1] && p.dir[2] == -q.dir[2];
    return same || opposite;
}

/// Whether end s of segment i and end t of segment j are one vertex: apart
/// by no more than the rounding the states composed them with (along the
/// direction both hold, where they hold one: such states keep points of
/// their own, rounded across it), not the rounding of their coordinates.
/// A mesh hands the vertex two segments share to both as one float point.
bool one_vertex(const std::vector<Seg> &g, int32_t i, int s, int32_t j, int t) {
    const Seg &p = g[(size_t) i], &q = g[(size_t) j];
    const V r = sub(p.end(s), q.end(t));
    double gap = inf(r);
    if (held_alike(p, q)) {
        const V u{ p.dir[0], p.dir[1], p.dir[2] };
        gap = std::fabs(dot(r, u)) / norm(u);
    }
    return gap <= p.composed + q.composed;
}

/// Ends of one source in one cell beyond which none of them joins: a point
/// where that many segments meet is a vertex of many edges, not a straight
/// edge split in two, and weighing every pair there would cost their square.
/// Only ends that make such a pile count: those of segments with a
/// direction of their own, and those of shorter ones but where exactly two
/// of the cell's ends are one vertex (one_vertex) and no piece holds
/// another end inside it. Far out a row of pieces shorter than the
/// rounding (0.5 mm pieces of an edge 100 km out, 62 to a cell) fills a
/// cell end to end, each vertex the two ends of its two pieces; a pile of
/// pieces at one joint puts many ends at one vertex, or each at a vertex
/// of its own, or overlaps them.
constexpr uint32_t kCrowdedCell = 64;
/// Ends of one source in one cell, of a row or not, beyond which none of
/// them joins: weighing each end of such a row against the others within
/// the rounding costs the square of the ends there (a row along y at
/// x = 100 km steps by micrometres), whatever they make.
constexpr uint32_t kCrowdedRowCell = 512;

/// Whether segment s takes part in a search of ends: usable, or with
/// `bare` also too short to join on its own.
bool searched(const Seg &s, bool bare) { return s.ok || (bare && s.bare); }

/// The ends of the usable segments (with `bare`, the bare ones too) by
/// cell, each at the level of its own tolerance. A far state's ends, whose tolerance is the rounding of far
/// coordinates, sit in coarse cells of their own and leave the fine cells of
/// the others as they were. A query visits its own level and the coarser
/// ones, at most two cells along each axis of each; a pair of ends at two
/// levels is met once, from the end at the finer one.
class EndCells {
public:
    EndCells(const std::vector<Seg> &g, bool bare) : level_(g.size(), -1) {
        std::vector<int> Ls;
        for (const Seg &s : g)
            if (searched(s, bare))
                Ls.push_back(level_of(s.tol));
        std::sort(Ls.begin(), Ls.end());
        Ls.erase(std::unique(Ls.begin(), Ls.end()), Ls.end());
        levels_.reserve(Ls.size());
        for (int L : Ls)
            levels_.push_back({ L, 0.0 });
        size_t count = 0;
        for (size_t i = 0; i < g.size(); ++i)
            if (searched(g[i], bare)) {
                const int L = level_of(g[i].tol);
                level_[i] = (int) (std::lower_bound(Ls.begin(), Ls.end(), L) - Ls.begin());
                levels_[(size_t) level_[i]].tol = std::max(levels_[(size_t) level_[i]].tol, g[i].tol);
                count += 2;
            }
        // Buckets by key, at least twice as many as ends, filled in one pass.
        int bits = 1;
        while (((size_t) 1 << bits) < 2 * count)
            ++bits;
        shift_ = 64 - bits;
        first_.assign(((size_t) 1 << bits) + 1, 0);
        std::vector<uint64_t> keys(2 * g.size(), 0);
        for (size_t i = 0; i < g.size(); ++i)
            if (level_[i] >= 0)
                for (int s = 0; s < 2; ++s) {
                    const V &X = g[i].end(s);
                    const int L = levels_[(size_t) level_[i]].L;
                    keys[2 * i + s] = cell_key(L, cell(X[0], L), cell(X[1], L), cell(X[2], L), source_bits(g[i].src));
                    ++first_[bucket(keys[2 * i + s]) + 1];
                }
        for (size_t b = 1; b < first_.size(); ++b)
            first_[b] += first_[b - 1];
        key_.resize(count);
        end_.resize(count);
        std::vector<uint32_t> fill(first_.begin(), first_.end() - 1);
        for (size_t i = 0; i < g.size(); ++i)
            if (level_[i] >= 0)
                for (int s = 0; s < 2; ++s) {
                    const uint32_t at = fill[bucket(keys[2 * i + s])]++;
                    key_[at] = keys[2 * i + s];
                    end_[at] = (uint32_t) (2 * i + s);
                }
        // Each bucket's ends by key, and at the first end of each key's run
        // the run's length and whether it is crowded, so that a query skips
        // a crowded cell at once.
        run_.assign(count, 0);
        crowded_.assign(count, 0);
        std::vector<std::pair<uint64_t, uint32_t>> b;
        for (size_t k = 0; k + 1 < first_.size(); ++k) {
            const uint32_t lo = first_[k], hi = first_[k + 1];
            if (hi - lo > 1) {
                b.clear();
                for (uint32_t at = lo; at < hi; ++at)
                    b.emplace_back(key_[at], end_[at]);
                std::sort(b.begin(), b.end());
                for (uint32_t at = lo; at < hi; ++at)
                    key_[at] = b[at - lo].first, end_[at] = b[at - lo].second;
            }
            for (uint32_t at = lo; at < hi;) {
                uint32_t to = at + 1;
                while (to < hi && key_[to] == key_[at])
                    ++to;
                run_[at] = to - at;
                crowded_[at] = to - at > kCrowdedRowCell ||
                               (to - at > kCrowdedCell && piled(g, at, to) > kCrowdedCell);
                at = to;
            }
        }
    }

    /// Calls f(other end, coarser) for every end of the same source that may
    /// lie within the two tolerances of end `s` of segment i, which must be
    /// searched; `coarser`: the other end is at a coarser level, so that its
    /// own query does not meet this one. Crowded cells (more than
    /// kCrowdedCell such ends that make a pile, or kCrowdedRowCell in all)
    /// are not read; the result says whether the query met one (every end
    /// in such a cell meets its own).
    template <typename F> bool near(const std::vector<Seg> &g, size_t i, int s, F &&f) const {
        const V &X = g[i].end(s);
        const uint64_t source = source_bits(g[i].src);
        bool crowded = false;
        for (size_t k = (size_t) level_[i]; k < levels_.size(); ++k) {
            const int L = levels_[k].L;
            const double w = g[i].tol + levels_[k].tol;
            int64_t lo[3], hi[3];
            for (int a = 0; a < 3; ++a)
                lo[a] = cell(X[a] - w, L), hi[a] = cell(X[a] + w, L);
            for (int64_t x = lo[0]; x <= hi[0]; ++x)
                for (int64_t y = lo[1]; y <= hi[1]; ++y)
                    for (int64_t z = lo[2]; z <= hi[2]; ++z) {
                        const uint64_t key = cell_key(L, x, y, z, source);
                        const size_t b = bucket(key);
                        for (uint32_t at = first_[b]; at < first_[b + 1]; at += run_[at]) {
                            if (key_[at] != key)
                                continue;
                            if (crowded_[at]) {
                                crowded = true;
                                continue;
                            }
                            for (uint32_t e = at; e < at + run_[at]; ++e)
                                f(end_[e], k > (size_t) level_[i]);
                        }
                    }
        }
        return crowded;
    }

private:
    struct Level {
        int L;
        double tol;   // the largest tolerance of the level's ends
    };
    /// Of the ends end_[lo, hi) (one cell, at most kCrowdedRowCell), those
    /// that make a pile (kCrowdedCell), counted up to one past it: of a
    /// segment with a direction of its own, or the end of a shorter one
    /// that is one vertex with no other end of the cell, or with more than
    /// one, or whose segment holds another end of the cell inside it.
    /// Pieces that overlap (1 mm pieces each 0.1 mm on from the one before
    /// at one joint) meet end to end too, each the one ten pieces on, in
    /// rows side by side along one stretch.
    uint32_t piled(const std::vector<Seg> &g, uint32_t lo, uint32_t hi) const {
        uint32_t count = 0;
        for (uint32_t x = lo; x < hi && count <= kCrowdedCell; ++x) {
            const int32_t i = (int32_t) (end_[x] / 2);
            const int s = (int) (end_[x] % 2);
            const Seg &p = g[(size_t) i];
            uint32_t same = 0;
            bool over = false;
            for (uint32_t y = lo; y < hi && same < 2 && !over && !own_direction(p); ++y) {
                const int32_t j = (int32_t) (end_[y] / 2);
                const int t = (int) (end_[y] % 2);
                if (j == i)
                    continue;
                over = inside(g, i, j, t);
                if (!own_direction(g[(size_t) j]) && one_vertex(g, i, s, j, t))
                    ++same;
            }
            count += own_direction(p) || same != 1 || over ? 1 : 0;
        }
        return count;
    }
    /// Whether end t of segment j lies inside segment i, apart from both
    /// its ends by more than the rounding the states composed them with:
    /// along the direction both hold, where they hold one, else within the
    /// box of i's ends along every axis. A row's vertices round one way
    /// along every axis, so that no other vertex of it lies in a piece's box.
    static bool inside(const std::vector<Seg> &g, int32_t i, int32_t j, int t) {
        const Seg &p = g[(size_t) i], &q = g[(size_t) j];
        const V &X = q.end(t);
        const double r = p.composed + q.composed;
        if (held_alike(p, q)) {
            const V u{ p.dir[0], p.dir[1], p.dir[2] };
            const double a = dot(p.a, u), b = dot(p.b, u), x = dot(X, u), l = norm(u);
            return x - std::min(a, b) > r * l && std::max(a, b) - x > r * l;
        }
        for (size_t k = 0; k < 3; ++k)
            if (X[k] < std::min(p.a[k], p.b[k]) || X[k] > std::max(p.a[k], p.b[k]))
                return false;
        return inf(sub(X, p.a)) > r && inf(sub(X, p.b)) > r;
    }
    size_t bucket(uint64_t key) const { return (size_t) ((key * 0x9E3779B97F4A7C15ull) >> shift_); }
    std::vector<Level> levels_;
    std::vector<int> level_;   // per segment: its index in levels_, -1 for an unusable one
    std::vector<uint32_t> first_, end_, run_;   // run_: a key's run length at its first end
    std::vector<char> crowded_;                  // at a key's first end: whether its cell is crowded
    std::vector<uint64_t> key_;
    int shift_ = 63;
};

/// The reach of a triangle (corners `c`, and the sides `e` its second and
/// third corners were composed from, each rounded too) that holds the
/// segment from a along the unit u: its corner farthest off that line, and
/// of the others near the line the nearer to where that corner stands
/// along it. A triangle with two corners near the line holds it along a
/// side; one with a single corner there (a strip's triangle that touches
/// the edge at a vertex) holds it only where its plane holds u within the
/// cap and the segment's own tilt (`tilt`), as a face does: a fin standing
/// across the edge does not.
Reach reach_of(const std::array<V, 3> &c, const std::array<V, 3> &e, const V &a, const V &u, double tilt) {
    Reach out;
    double off[3];
    for (size_t k = 0; k < 3; ++k)
        off[k] = norm(cross(sub(c[k], a), u));
    size_t far = 0;
    for (size_t k = 1; k < 3; ++k)
        if (off[k] > off[far])
            far = k;
    const size_t i = (far + 1) % 3, j = (far + 2) % 3;
    const bool near_i = off[i] <= 0.1 * off[far], near_j = off[j] <= 0.1 * off[far];
    if (!(off[far] > 0.0) || !(near_i || near_j))
        return out;
    const V m = cross(sub(c[1], c[0]), sub(c[2], c[0]));
    if (!(norm(m) > 0.0) || !finite(m))
        return out;
    const V f = mul(m, 1.0 / norm(m));
    if (!(near_i && near_j) && !(std::fabs(dot(f, u)) <= kFaceCap + tilt))
        return out;
    const size_t near = near_i && near_j
                            ? (std::fabs(dot(sub(c[far], c[i]), u)) <= std::fabs(dot(sub(c[far], c[j]), u)) ? i : j)
                            : (near_i ? i : j);
    out.x = c[near], out.c = c[far];
    out.r = step_across(f, c[near]) + step_across(f, e[near]) + step_across(f, c[far]) + step_across(f, e[far]);
    out.known = true;
    return out;
}

/// A face about the unit direction w of its edge, from its reach: the unit
/// normal of the plane through w and x -> c (on the side of the state's
/// normal `n`), the rounding that may turn that plane about w (`turn`), and
/// how far x -> c runs along w per unit across it (`lean`). Where w tilts
/// out of the true face by an angle a, that plane turns about w by about
/// lean times a: a face meshed aslant reaches metres along the edge for
/// each metre off it, and far out a short segment's direction is known to
/// a few degrees; two faces that lean alike turn alike.
struct FaceAbout {
    V n{};
    double turn = 0.0, lean = 0.0;
};
bool face_about(const Reach &f, const V &w, const V &n, FaceAbout &out) {
    if (!f.known)
        return false;
    const V d = sub(f.c, f.x), m = cross(w, d);
    const double h = norm(m);
    if (!(h > 0.0))
        return false;
    out.n = mul(m, (dot(m, n) < 0.0 ? -1.0 : 1.0) / h);
    out.turn = f.r / h;
    out.lean = dot(d, w) / h;
    return true;
}

/// Whether two faces about w lie in one plane within their rounding: apart
/// by no more than each one's turn (within the cap) and what a tilt of w
/// out of the true face, up to `tilt`, turns one more than the other.
bool one_plane(const FaceAbout &a, const FaceAbout &b, double tilt) {
    return norm(sub(a.n, b.n)) <= std::min(kFaceCap, 1e-3 + a.turn + b.turn) + tilt * std::fabs(a.lean - b.lean);
}

/// Whether segment j at end t continues the line of segment i past its
/// end s, wherever those ends lie; the face order in `swap`.
bool in_line(const std::vector<Seg> &g, int32_t i, int s, int32_t j, int t, int &swap) {
    const Seg &p = g[i], &q = g[j];
    const V &X = p.end(s), &Y = q.end(t);
    if (p.src[0] != q.src[0] || p.src[1] != q.src[1] || p.src[2] != q.src[2])
        return false;
    const V ui = mul(sub(X, p.end(1 - s)), 1.0 / p.len);   // out of i
    const V uj = mul(sub(q.end(1 - t), Y), 1.0 / q.len);   // on into j
    if (!(dot(ui, uj) > 0.0))
        return false;
    // Each end lies within half a step of its coordinates off the straight
    // edge, which tilts each segment by those offsets over its length.
    const double d = kStep * std::max({ inf(p.end(1 - s)), inf(X), inf(q.end(1 - t)) });
    if (norm(cross(ui, uj)) > 4.0 * d * (1.0 / p.len + 1.0 / q.len) + 8.0 * kStep)
        return false;
    const V w = mul(add(ui, uj), 1.0 / norm(add(ui, uj)));
    const double ftol = std::min(kFaceCap, 1e-3 + 8.0 * d / p.len + 8.0 * d / q.len);
    if (std::fabs(p.wedge - q.wedge) > 2.0 * ftol * std::max({ 1.0, std::fabs(p.wedge), std::fabs(q.wedge) }))
        return false;
    const double tilt = own_tilt(p) + own_tilt(q);
    // The normals of faces holding their segments are square to them, and
    // tilt apart along w by at most 2 tan of half the angle between the
    // segments: a tilt apart beyond that is the normals' own, not what the
    // rounding did to the segments, and turns no face (normals tilted 0.02
    // along a 1 m segmented edge 10 km out would let a 1 degree fold pass).
    const double apart = std::min(tilt, 2.0 * norm(sub(ui, uj)) / norm(add(ui, uj)) + 8.0 * kStep);
    auto near = [&](const V &m, const V &k) {
        return norm(sub(across(m, w), across(k, w))) <= ftol + lean_turn(m, k, w, apart);
    };
    if (near(p.n[0], q.n[0]) && near(p.n[1], q.n[1]))
        swap = 0;
    else if (near(p.n[0], q.n[1]) && near(p.n[1], q.n[0]))
        swap = 1;
    else
        return false;
    // Where both triangles of a face are known, they must lie in one plane
    // about the edge within their corners' rounding over their depth: the
    // normals' allowance above grows with the rounding over the segments'
    // lengths, and far out lets a fold of a degree or two pass. Only where
    // the two segments know their own direction within the cap: a face's
    // turn about a direction known to a tenth of a radian or worse (2 cm
    // segments 100 km out) says nothing, and a run's line judges its faces
    // (faces_on_line).
    for (int f = 0; f < 2 && tilt <= kFaceCap; ++f) {
        FaceAbout x, y;
        if (face_about(p.reach[f], w, p.n[f], x) && face_about(q.reach[f ^ swap], w, q.n[f ^ swap], y) &&
            !one_plane(x, y, tilt))
            return false;
    }
    return true;
}

/// Whether segment j at end t continues segment i past its end s, the two
/// ends within their tolerances; the face order in `swap`.
bool continues(const std::vector<Seg> &g, int32_t i, int s, int32_t j, int t, int &swap) {
    if (inf(sub(g[i].end(s), g[j].end(t))) > g[i].tol + g[j].tol)
        return false;
    return in_line(g, i, s, j, t, swap);
}

struct Member {
    int32_t seg;
    int entry; // the end where the chain enters the segment
    int swap;  // face order relative to the chain's first segment
};
using Run = std::pair<size_t, size_t>;   // the first and the last member of a run

const V &near_end(const std::vector<Seg> &g, const Member &m) { return g[m.seg].end(m.entry); }
const V &far_end(const std::vector<Seg> &g, const Member &m) { return g[m.seg].end(1 - m.entry); }


/// Whether each face of members [lo, hi] of a chain lies in the run's one
/// plane about its line e where the triangles of all its members are
/// known: each member's within its rounding and the mean's (weighted by
/// length, as the run's faces are), the mean turned by rounding at most as
/// much as the members on average; a member the run carries takes the
/// run's faces and is not weighed. The line through the run's extreme ends
/// tilts out of the true face by their rounding over the run's length.
bool faces_on_line(const std::vector<Seg> &g, const std::vector<Member> &c, size_t lo, size_t hi, const V &e) {
    const V O = near_end(g, c[lo]), Z = far_end(g, c[hi]);
    const double span = norm(sub(Z, O));
    if (!(span > 0.0))
        return true;
    const double tilt = 4.0 * kStep * std::max(inf(O), inf(Z)) / span + 8.0 * kStep;
    std::vector<FaceAbout> at;
    at.reserve(hi - lo + 1);
    for (int f = 0; f < 2; ++f) {
        FaceAbout mean;
        V sum{ 0.0, 0.0, 0.0 };
        double weight = 0.0;
        bool all = true;
        at.clear();
        for (size_t k = lo; k <= hi && all; ++k) {
            const Seg &m = g[c[k].seg];
            if (m.carried)
                continue;
            const int side = f ^ c[k].swap;
            FaceAbout a;
            all = face_about(m.reach[side], e, m.n[side], a);
            at.push_back(a);
            sum = add(sum, mul(a.n, m.len));
            mean.turn += m.len * a.turn, mean.lean += m.len * a.lean, weight += m.len;
        }
        if (!all || !(norm(sum) > 0.0) || !(weight > 0.0))
            continue;
        mean.n = mul(sum, 1.0 / norm(sum));
        mean.turn /= weight, mean.lean /= weight;
        for (const FaceAbout &a : at)
            if (!one_plane(a, mean, tilt))
                return false;
    }
    return true;
}

/// How far the single-precision rounding of its coordinates moves a point:
/// half a step of its largest coordinate along each axis. A bend is told
/// from the rounding only past this, so no more is allowed: far out, twice
/// as much hides a bend a member or two from a run's end.
double rounded(const V &x) {
    const double m = inf(x);
    return m > 0.0 ? 1.7320508075688772 * half_step(m) : 0.0;
}

/// Whether every end of members [lo, hi] of a chain lies within the
/// rounding of its own and the extreme ends' coordinates of the line along
/// the unit `e` through the first member's near end.
bool passes(const std::vector<Seg> &g, const std::vector<Member> &c, size_t lo, size_t hi, const V &e) {
    const V O = near_end(g, c[lo]);
    const double ends = std::max(rounded(O), rounded(far_end(g, c[hi])));
    for (size_t k = lo; k <= hi; ++k)
        for (int s = 0; s < 2; ++s) {
            const V r = sub(g[c[k].seg].end(s), O);
            const double off = norm(sub(r, mul(e, dot(r, e))));
            if (!(off <= rounded(g[c[k].seg].end(s)) + ends + g[c[k].seg].tol))
                return false;
        }
    return true;
}

/// Whether members [lo, hi] of a chain are straight as a whole: every end
/// within the rounding of its own and the extreme ends' coordinates of the
/// line through the extreme ends, not only its neighbours'. The line's unit
/// direction in `e`.
bool straight(const std::vector<Seg> &g, const std::vector<Member> &c, size_t lo, size_t hi, V &e) {
    const V ez = sub(far_end(g, c[hi]), near_end(g, c[lo]));
    const double lz = norm(ez);
    if (!(lz > 0.0))
        return false;
    e = mul(ez, 1.0 / lz);
    return passes(g, c, lo, hi, e);
}

/// The ends of a chain's members in its order (member k's entry end at
/// 2 k, its exit end at 2 k + 1), each with the rounding `straight` allows
/// it besides that of the extreme ends: read once per chain, so that the
/// cuts read them from one array however often they read a member; and
/// which members have a direction of their own (own_direction).
struct ChainEnds {
    std::vector<V> x;
    std::vector<double> allow;
    std::vector<char> own;
    ChainEnds(const std::vector<Seg> &g, const std::vector<Member> &c)
        : x(2 * c.size()), allow(2 * c.size()), own(c.size()) {
        for (size_t k = 0; k < c.size(); ++k)
            own[k] = own_direction(g[(size_t) c[k].seg]);
        for (size_t k = 0; k < c.size(); ++k)
            for (int s = 0; s < 2; ++s) {
                x[2 * k + (size_t) s] = s ? far_end(g, c[k]) : near_end(g, c[k]);
                allow[2 * k + (size_t) s] = rounded(x[2 * k + (size_t) s]) + g[c[k].seg].tol;
            }
    }
};

/// How far the ends of members [lo, hi] of a chain lie off the line through
/// the first one's entry end and the last one's exit end, each over the
/// rounding `straight` allows it: the largest share (at most 1 where the
/// members are straight), and in `at` the vertex v, lo < v <= hi (between
/// members v - 1 and v), where it lies. Where those two ends are not told
/// apart (a closed loop) there is no line: each end's distance from the
/// entry end counts, and the members are never straight.
double farthest(const ChainEnds &E, size_t lo, size_t hi, size_t &at) {
    const V &O = E.x[2 * lo], &Z = E.x[2 * hi + 1];
    const double ends = std::max(rounded(O), rounded(Z));
    const V ez = sub(Z, O);
    const double lz = norm(ez);
    const bool line = lz > 2.0 * (E.allow[2 * lo] + E.allow[2 * hi + 1]);
    const V e = line ? mul(ez, 1.0 / lz) : V{ 0.0, 0.0, 0.0 };
    double worst = line || lo == hi ? 0.0 : 4.0;   // squared
    at = lo + (hi - lo + 1) / 2;
    for (size_t j = 2 * lo; j <= 2 * hi + 1; ++j) {
        const V r = sub(E.x[j], O);
        const V off = cross(r, e);
        const double a = E.allow[j] + ends;
        const double share = (line ? dot(off, off) : dot(r, r)) / (a * a);
        const size_t v = j / 2 + (j & 1);
        if (share > worst && v > lo && v <= hi)
            worst = share, at = v;
    }
    return std::sqrt(worst);
}

/// Where a bend lies between two straight runs, [a, v - 1] and [v, b] of a
/// chain. A vertex lies off its line by the rounding of its coordinates,
/// far out more than a member's share of a bend of a degree, so neither the
/// farthest vertex from a line nor the vertices near the bend tell it to a
/// member, and a run that takes a member or two past the bend holds them on
/// a line that misses them by the bend's angle. Each side's line fitted to
/// its vertices by least squares averages that rounding over all of them,
/// and the two lines meet at the bend: of the vertices w where both sides
/// stay straight, the bend is the one whose two lines, fitted to vertices
/// [a, w] and [w, b + 1], meet nearer w than any other vertex, with the
/// least sum of squares left; failing that, the one with the least sum.
/// The fits are read from sums along the two runs' chord (offsets across it
/// against the distance along it), so that every vertex costs the same;
/// `spent` counts the members read.
size_t bend(const ChainEnds &E, size_t a, size_t v, size_t b, size_t &spent) {
    const size_t n = b - a + 2;   // vertices a .. b + 1
    auto vertex = [&](size_t k) {
        if (k == a)
            return E.x[2 * a];
        if (k == b + 1)
            return E.x[2 * b + 1];
        return mul(add(E.x[2 * k - 1], E.x[2 * k]), 0.5);
    };
    const V O = vertex(a), ez = sub(vertex(b + 1), O);
    if (!(norm(ez) > 0.0))
        return v;
    const V e = mul(ez, 1.0 / norm(ez));
    int ax = 0;
    for (int k = 1; k < 3; ++k)
        if (std::fabs(e[(size_t) k]) < std::fabs(e[(size_t) ax]))
            ax = k;
    V axis{ 0.0, 0.0, 0.0 };
    axis[(size_t) ax] = 1.0;
    const V p = across(axis, e), q = cross(e, p);
    // Running sums from vertex a of 1, s, s^2, then of y, y^2, s y and of
    // z, z^2, s z: s along the chord, y and z across it.
    std::vector<std::array<double, 9>> sum(n + 1);
    std::vector<double> along(n);
    sum[0].fill(0.0);
    for (size_t k = 0; k < n; ++k) {
        const V r = sub(vertex(a + k), O);
        const double s = dot(r, e), y = dot(r, p), z = dot(r, q);
        const double row[9] = { 1.0, s, s * s, y, y * y, s * y, z, z * z, s * z };
        for (size_t j = 0; j < 9; ++j)
            sum[k + 1][j] = sum[k][j] + row[j];
        along[k] = s;
    }
    spent += 2 * n;
    // The line fitted to vertices [i, j] (relative to a): y and z at s = 0
    // and their slopes, and the sum of squares it leaves.
    auto fit = [&](size_t i, size_t j, double (&l)[4]) {
        double m[9];
        for (size_t k = 0; k < 9; ++k)
            m[k] = sum[j + 1][k] - sum[i][k];
        const double ss = m[2] - m[1] * m[1] / m[0];
        double left = 0.0;
        for (size_t k = 0; k < 2; ++k) {
            const double *y = m + 3 + 3 * k;
            const double yy = y[1] - y[0] * y[0] / m[0], sy = y[2] - m[1] * y[0] / m[0];
            l[2 * k + 1] = ss > 0.0 ? sy / ss : 0.0;
            l[2 * k] = (y[0] - l[2 * k + 1] * m[1]) / m[0];
            left += yy - l[2 * k + 1] * sy;
        }
        return std::max(left, 0.0);
    };
    // Per vertex w: whether the lines meet nearer it than its neighbours
    // (0) or not (1), then the sum of squares.
    std::vector<std::tuple<int, double, size_t>> order;
    order.reserve(n);
    for (size_t w = 1; w + 1 < n; ++w) {
        double A[4], B[4];
        const double left = fit(0, w, A) + fit(w, n - 1, B);
        const double dy = A[0] - B[0], ky = A[1] - B[1], dz = A[2] - B[2], kz = A[3] - B[3];
        const double kk = ky * ky + kz * kz, meet = -(dy * ky + dz * kz) / kk;
        const bool near = kk > 0.0 && 2.0 * meet >= along[w - 1] + along[w] && 2.0 * meet <= along[w] + along[w + 1];
        order.emplace_back(near ? 0 : 1, left, a + w);
    }
    constexpr size_t kTries = 4;
    const size_t tries = std::min(kTries, order.size());
    std::partial_sort(order.begin(), order.begin() + (std::ptrdiff_t) tries, order.end());
    for (size_t t = 0; t < tries; ++t) {
        const size_t w = std::get<2>(order[t]);
        if (w == v)
            return v;
        size_t at = 0;
        spent += b - a + 1;
        if (farthest(E, a, w - 1, at) <= 1.0 && farthest(E, w, b, at) <= 1.0)
            return w;
    }
    return v;
}

/// How far a curve may turn the members of one run off the run's line: this
/// share of how far the rounding of their own ends tilts each member. A run
/// holds its members better than they hold themselves only while its line
/// misses them by much less than their own rounding. An edge bent the same
/// way every 5 m, by a tenth of a degree 10 km out or a degree 100 km out,
/// looks like such a curve's runs, and stays within it (a sixth).
constexpr double kCurveShare = 0.25;

/// The line through the entry end of member lo and the exit end of member
/// hi of a chain: its unit direction, middle and length.
struct Chord {
    V e, mid;
    double len = 0.0;
};
Chord chord(const ChainEnds &E, size_t lo, size_t hi) {
    const V &O = E.x[2 * lo], &Z = E.x[2 * hi + 1];
    Chord c;
    c.len = norm(sub(Z, O));
    c.e = c.len > 0.0 ? mul(sub(Z, O), 1.0 / c.len) : V{ 0.0, 0.0, 0.0 };
    c.mid = mul(add(O, Z), 0.5);
    return c;
}

/// Whether run r of a chain, straight to its rounding, is a stretch of a
/// curve that turns its members off its line by more than kCurveShare of
/// their own tilt. A curve turns each member a little, by less than a short
/// run's rounding shows far out (a 10 m rim in 128 segments turns 0.7
/// degree a member; two members lie within 0.7 mm of their chord, where
/// 10 km out the rounding allows 1.7 mm), so the cut takes two or three of
/// its members for straight, and puts them on a line that misses each by
/// a third of a degree. The stretches either side, as long as the run (two
/// members or more) each, counted in members of a direction of their own,
/// tell such a curve from bends: on a curve they turn the same way about
/// the run (on a zigzag, the other way), and by angles that, spread along
/// the chain as a curve spreads them, would put the run's middle off its
/// line by no more than the rounding lets the cut see (past twice that the
/// turns sit at the run's ends: bends between straight pieces, which the
/// cut found). The curve's curvature is the two turns over the distance
/// between the stretches' middles; it turns the run's end members off its
/// line by half its length times that.
bool on_curve(const ChainEnds &E, const Run &r) {
    const size_t M = E.x.size() / 2;
    if (r.second == r.first || r.first == 0 || r.second + 1 >= M)
        return false;
    // The run and the stretches either side counted in members of a
    // direction of their own, not in pieces too short for one (carried, or
    // linked in a row end to end): counted so, the stretch beside a run of
    // two segments may be a row of such pieces a millimetre long, whose
    // chord points wherever the rounding puts it, and the run's turn to it
    // looks like a bend at its end.
    size_t k = 0;
    for (size_t m = r.first; m <= r.second; ++m)
        k += E.own[m] ? 1 : 0;
    const size_t w = std::max<size_t>(k, 2);
    size_t a = r.first, z = r.second;
    for (size_t seen = 0; a > 0 && seen < w;)
        seen += E.own[--a] ? 1 : 0;
    for (size_t seen = 0; z + 1 < M && seen < w;)
        seen += E.own[++z] ? 1 : 0;
    const Chord A = chord(E, a, r.first - 1), B = chord(E, r.first, r.second), Z = chord(E, r.second + 1, z);
    const V ta = cross(A.e, B.e), tz = cross(B.e, Z.e);
    const double span = norm(sub(B.mid, A.mid)) + norm(sub(Z.mid, B.mid));
    if (!(A.len > 0.0 && B.len > 0.0 && Z.len > 0.0 && span > 0.0) || !(dot(ta, tz) > 0.0))
        return false;
    const double kappa = (std::atan2(norm(ta), dot(A.e, B.e)) + std::atan2(norm(tz), dot(B.e, Z.e))) / span;
    // What the cut allows the run's vertices off its line, and how far the
    // rounding of their ends tilts its members, each a mean over the run's
    // members of a direction of their own: a piece too short for one is
    // tilted a radian by its rounding, whatever the curve does.
    const double ends = std::max(rounded(E.x[2 * r.first]), rounded(E.x[2 * r.second + 1]));
    double allow = 0.0, tilt = 0.0, own = 0.0;
    for (size_t m = r.first; m <= r.second; ++m) {
        if (!E.own[m])
            continue;
        allow += 0.5 * (E.allow[2 * m] + E.allow[2 * m + 1]) + ends;
        tilt += (E.allow[2 * m] + E.allow[2 * m + 1]) / norm(sub(E.x[2 * m + 1], E.x[2 * m]));
        own += 1.0;
    }
    if (!(own > 0.0))
        return false;
    allow /= own;
    tilt /= own;
    if (kappa * B.len * B.len / 8.0 > 2.0 * allow)
        return false;
    return 0.5 * kappa * B.len > kCurveShare * tilt;
}

/// Leaves the members of each run of a chain that lies on such a curve to
/// themselves: each a run of its own, on its own float32 line as the
/// segment alone. Cut shorter, the runs would still hold members the
/// curve turns off their lines, with the rounding of fewer members to
/// average, and give neither what the segments give alone nor better.
/// Runs an earlier pass left (`held`, per run; empty for none) stay as
/// they are: that pass weighed them on the same chain.
void leave_curves(const ChainEnds &E, std::vector<Run> &runs, std::vector<char> &held) {
    std::vector<Run> out;
    std::vector<char> out_held;
    out.reserve(runs.size());
    for (size_t k = 0; k < runs.size(); ++k) {
        const Run &r = runs[k];
        const bool kept = !held.empty() && held[k];
        if (kept || !on_curve(E, r)) {
            out.push_back(r);
            out_held.push_back(kept);
            continue;
        }
        for (size_t m = r.first; m <= r.second; ++m) {
            out.emplace_back(m, m);
            out_held.push_back(0);
        }
    }
    runs.swap(out);
    if (!held.empty())
        held.swap(out_held);
}

/// Cuts a chain into straight runs: every end of a run within the rounding
/// of its own and the run's extreme ends' coordinates of the line through
/// those extreme ends, as `straight` asks. A member keeps its own line only
/// where it is a run of its own; a bend that leaves every vertex within
/// that rounding (hidden by it) is joined over.
///
/// A stretch that is not straight is split at its vertex farthest off its
/// line (over that vertex's rounding), and each side again, until every
/// stretch is. Two neighbouring runs that are straight as one are joined,
/// and between two that are not, the bend is put where the lines fitted to
/// either side meet (`bend`). `cut_at` marks the vertices where a run ends
/// at a bend.
///
/// Splitting reads each stretch once; a chain whose farthest vertices keep
/// lying near the ends of its stretches (a spiral) would be read once per
/// vertex, so past a few dozen reads of the chain stretches are halved
/// instead. Joining and placing the bends read each pair of neighbouring
/// runs a few times, within the same kind of cap: the cuts cost a few
/// passes over the chain, whatever its shape.
void cut(const std::vector<Seg> &g, const std::vector<Member> &c, std::vector<Run> &runs, std::vector<char> &cut_at) {
    const size_t M = c.size();
    const ChainEnds E(g, c);
    const size_t budget = 48 * M + 256;
    size_t spent = 0, at = 0;
    std::vector<Run> todo{ { 0, M - 1 } }, split;
    while (!todo.empty()) {
        const Run r = todo.back();
        todo.pop_back();
        spent += r.second - r.first + 1;
        if (farthest(E, r.first, r.second, at) <= 1.0) {
            split.push_back(r);
            continue;
        }
        if (spent > budget)
            at = r.first + (r.second - r.first + 1) / 2;
        todo.emplace_back(at, r.second);
        todo.emplace_back(r.first, at - 1);
    }
    spent = 0;
    for (const Run &r : split) {
        if (!runs.empty() && spent <= budget) {
            Run &l = runs.back();
            spent += r.second - l.first + 1;
            if (farthest(E, l.first, r.second, at) <= 1.0) {
                l.second = r.second;
                continue;
            }
            const size_t v = bend(E, l.first, r.first, r.second, spent);
            l.second = v - 1;
            runs.emplace_back(v, r.second);
            continue;
        }
        runs.push_back(r);
    }
    cut_at.assign(M + 1, 0);
    for (size_t k = 1; k < runs.size(); ++k)
        cut_at[runs[k].first] = 1;
}

/// The states as the host reads them, one float per lane of the first `n`
/// (the source and `use` may be one lane for all).
struct HostSegments {
    std::vector<float> P[3], D[3], N0[3], N1[3], S[3];
    std::vector<float> T0, T1, W, A;
};

HostSegments read_segments(const DfrSegmentLines &seg, const Vector3f &source, const Float &wedge, const Bool &use) {
    const Float on = dr::select(use, Float(1.f), Float(0.f));
    Vector3f pos = seg.pos, dir = seg.dir, n0 = seg.n0, n1 = seg.n1, src = source;
    Float t_min = seg.t_min, t_max = seg.t_max, wd = wedge, act = on;
    dr::schedule(pos, dir, n0, n1, src, t_min, t_max, wd, act);
    dr::eval();
    HostSegments h;
    for (int k = 0; k < 3; ++k) {
        h.P[k] = host(pos[k]), h.D[k] = host(dir[k]), h.S[k] = host(src[k]);
        h.N0[k] = host(n0[k]), h.N1[k] = host(n1[k]);
    }
    h.T0 = host(t_min), h.T1 = host(t_max), h.W = host(wd), h.A = host(act);
    return h;
}

float lane(const std::vector<float> &v, size_t i) { return v.size() == 1 ? v[0] : v[i]; }

/// The first `n` states as segments in double precision; `ok` only where
/// one may join.
std::vector<Seg> to_segments(const HostSegments &h, size_t n) {
    std::vector<Seg> g(n);
    for (size_t i = 0; i < n; ++i) {
        Seg &s = g[i];
        const V p{ h.P[0][i], h.P[1][i], h.P[2][i] }, d{ h.D[0][i], h.D[1][i], h.D[2][i] };
        const V a{ h.N0[0][i], h.N0[1][i], h.N0[2][i] }, b{ h.N1[0][i], h.N1[1][i], h.N1[2][i] };
        const double t0 = h.T0[i], t1 = h.T1[i], ld = norm(d), la = norm(a), lb = norm(b);
        s.wedge = h.W[i];
        for (int k = 0; k < 3; ++k)
            s.src[k] = lane(h.S[k], i), s.dir[k] = h.D[k][i];
        const bool usable = finite(p) && finite(d) && finite(a) && finite(b) && std::isfinite(t0) &&
                            std::isfinite(t1) && std::isfinite(s.wedge) && std::isfinite(s.src[0]) &&
                            std::isfinite(s.src[1]) && std::isfinite(s.src[2]);
        if (!usable || lane(h.A, i) == 0.f || !(ld > 0.0) || !(la > 0.0) || !(lb > 0.0) || !(t1 > t0))
            continue;
        s.pos = p;
        s.a = add(p, mul(d, t0 / ld));
        s.b = add(p, mul(d, t1 / ld));
        s.n[0] = mul(a, 1.0 / la);
        s.n[1] = mul(b, 1.0 / lb);
        s.len = norm(sub(s.b, s.a));
        // The ends as the state composes them (point, direction and
        // parameters, each rounded) against the vertices they stand for:
        // a vertex is met exactly, or within the rounding of its coordinates
        // where the state's point was rounded on its own.
        s.composed = 8.0 * kStep * (std::fabs(t0) + std::fabs(t1));
        s.tol = s.composed + 0.5 * kStep * std::max(inf(s.a), inf(s.b));
        // A segment no longer than the rounding of its ends has no
        // direction of its own, and joins nothing but a run that carries
        // it (carry_short). One a little longer may still have its far
        // end, and its neighbour's near end, within the rounding of its
        // near end (far out, along a diagonal): that neighbour is told from
        // its own by the segment between them (link_ends).
        if (!finite(s.a) || !finite(s.b) || !(s.len > 0.0))
            continue;
        s.ok = s.len > s.tol;
        s.bare = !s.ok;
    }
    // A state whose parameters dwarf its coordinates (its point far from its
    // segment) has ends known only to a share of their distance from the
    // origin that no mesh rounding gives, and joins nothing.
    for (Seg &s : g) {
        const bool held = s.tol <= 1e-4 * (std::max(inf(s.a), inf(s.b)) + 1.0);
        s.ok = s.ok && held;
        s.bare = s.bare && held;
    }
    return g;
}

/// Per segment, the triangles (global ids in `scene`) that may be its two
/// faces: those it names (`seg.f0`, `seg.f1`: one lane for all or one per
/// segment), and where a usable segment names neither, the triangles that
/// hold it as every route looks them up for the faces its legs pass
/// through (edge_faces: the lowest and highest id). -1: none.
std::vector<std::array<int32_t, 2>> face_ids(const Scene &scene, const DfrSegmentLines &seg, const std::vector<Seg> &g,
                                             size_t T) {
    const size_t n = g.size();
    std::vector<std::array<int32_t, 2>> ids(n, { -1, -1 });
    const Int32 *named[2] = { &seg.f0, &seg.f1 };
    for (int f = 0; f < 2; ++f) {
        const size_t w = named[f]->size();
        if (w != 1 && w < n)
            continue;
        const std::vector<int32_t> id = download_uint32_array(*named[f]);
        for (size_t i = 0; i < n; ++i)
            ids[i][(size_t) f] = id.size() == 1 ? id[0] : id[i];
    }
    std::vector<uint32_t> ask;
    for (size_t i = 0; i < n; ++i)
        if (g[i].ok && ids[i][0] < 0 && ids[i][1] < 0)
            ask.push_back((uint32_t) i);
    if (!ask.empty()) {
        const size_t F = ask.size();
        const UInt32 at = dr::load<UInt32>(ask.data(), F);
        const auto gather3 = [&](const Vector3f &v) {
            return Vector3f(dr::gather<Float>(v.x(), at), dr::gather<Float>(v.y(), at), dr::gather<Float>(v.z(), at));
        };
        const Vector3f dir = gather3(seg.dir);
        const EdgeFaces found = edge_faces(scene, gather3(seg.pos), dir / dr::norm(dir), dr::gather<Float>(seg.t_min, at),
                                           dr::gather<Float>(seg.t_max, at), dr::full<Int32>(-1, F),
                                           dr::full<Int32>(-1, F));
        const std::vector<int32_t> f0 = download_uint32_array(found.f0), f1 = download_uint32_array(found.f1);
        for (size_t j = 0; j < F; ++j)
            ids[ask[j]] = { f0[j], f1[j] };
    }
    for (auto &id : ids)
        for (int32_t &t : id)
            if (t < 0 || (size_t) t >= T)
                t = -1;
    return ids;
}

/// Triangles by id (sorted, each once): their corners as every route
/// composes them (the first corner plus each side) and the sides, which
/// are rounded too; `flat`: without area, no face.
struct Triangles {
    std::vector<int32_t> id;
    std::vector<std::array<V, 3>> c, e;
    std::vector<char> flat;
    /// The index of triangle t, which must be one of `id`.
    size_t at(int32_t t) const { return (size_t) (std::lower_bound(id.begin(), id.end(), t) - id.begin()); }
};

Triangles read_triangles(const Scene &scene, std::vector<int32_t> want) {
    const MeshTriangleInfo<Float> &rows = scene.triangle_info_jit;
    const size_t T = rows.p0.x().size();
    Triangles out;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    if (want.empty())
        return out;
    const UInt32 at = dr::load<UInt32>(want.data(), want.size());
    Float q[9];
    for (int k = 0; k < 3; ++k) {
        q[k] = dr::gather<Float>(rows.p0[k], at);
        q[3 + k] = dr::gather<Float>(rows.e1[k], at);
        q[6 + k] = dr::gather<Float>(rows.e2[k], at);
    }
    const bool flags = scene.triangle_without_area.size() == T;
    UInt32 flat = flags ? dr::select(dr::gather<Bool>(scene.triangle_without_area, at), UInt32(1u), UInt32(0u))
                        : dr::zeros<UInt32>(want.size());
    dr::schedule(q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8], flat);
    dr::eval();
    std::vector<float> h[9];
    for (int k = 0; k < 9; ++k)
        h[k] = host(q[k]);
    const std::vector<uint32_t> without_area = download_uint32_array(flat);
    out.id = std::move(want);
    out.c.resize(out.id.size()), out.e.resize(out.id.size()), out.flat.resize(out.id.size());
    for (size_t r = 0; r < out.id.size(); ++r) {
        const V p0{ h[0][r], h[1][r], h[2][r] }, e1{ h[3][r], h[4][r], h[5][r] }, e2{ h[6][r], h[7][r], h[8][r] };
        out.c[r] = { p0, add(p0, e1), add(p0, e2) };
        out.e[r] = { V{ 0.0, 0.0, 0.0 }, e1, e2 };
        out.flat[r] = without_area[r] != 0;
    }
    return out;
}

/// Each face of segment s as the one of its candidate triangles (`cand`,
/// their reaches) that lies in that face's plane about the segment: its
/// plane about the segment's line within the cap of the face's normal, as
/// far again as its own rounding and the segment's tilt turn it, the
/// nearer where both do. A triangle holding the segment that lies in
/// neither face's plane (a fin, or the other face of a wedge where only
/// one holds the whole segment) is none of its faces. Names are matched
/// too, so that a face is its own triangle whichever order they come in.
void match_faces(Seg &s, const Reach (&cand)[2]) {
    const V u = mul(sub(s.b, s.a), 1.0 / s.len);
    for (int f = 0; f < 2; ++f) {
        const V nf = across(s.n[f], u);
        double best = INFINITY;
        for (const Reach &r : cand) {
            FaceAbout a;
            if (!face_about(r, u, s.n[f], a))
                continue;
            const double off = norm(sub(a.n, nf));
            if (off <= kFaceCap + a.turn + own_tilt(s) * std::fabs(a.lean) && off < best)
                best = off, s.reach[f] = r;
        }
    }
}

/// The reach of each face of the usable segments (match_faces), of the
/// triangles they name or that hold them (face_ids), their rows read once.
void read_reaches(const Scene &scene, const DfrSegmentLines &seg, std::vector<Seg> &g) {
    const size_t T = scene.triangle_info_jit.p0.x().size();
    if (T == 0)
        return;
    const std::vector<std::array<int32_t, 2>> ids = face_ids(scene, seg, g, T);
    std::vector<int32_t> want;
    for (size_t i = 0; i < g.size(); ++i)
        for (const int32_t t : ids[i])
            if (g[i].ok && t >= 0)
                want.push_back(t);
    const Triangles tri = read_triangles(scene, std::move(want));
    if (tri.id.empty())
        return;
    for (size_t i = 0; i < g.size(); ++i) {
        Seg &s = g[i];
        if (!s.ok)
            continue;
        Reach cand[2];
        for (int k = 0; k < 2; ++k) {
            const int32_t t = ids[i][(size_t) k];
            if (t < 0 || (k == 1 && t == ids[i][0]))
                continue;
            const size_t r = tri.at(t);
            if (!tri.flat[r])
                cand[k] = reach_of(tri.c[r], tri.e[r], s.a, mul(sub(s.b, s.a), 1.0 / s.len), own_tilt(s));
        }
        match_faces(s, cand);
    }
}

/// Each end's one continuing neighbour, if it has exactly one (two per
/// segment, by end).
struct Links {
    std::vector<Link> link;
    /// Only links both ends agree on.
    const Link *linked(int32_t i, int s) const {
        const Link &l = link[2 * (size_t) i + s];
        if (l.seg < 0)
            return nullptr;
        const Link &back = link[2 * (size_t) l.seg + l.side];
        return back.seg == i && back.side == s ? &l : nullptr;
    }
};

/// Per end (2 i + s), the ends of other segments within the two ends'
/// tolerances, as index ranges into `other`; `crowded`: the end lies in a
/// cell too crowded to read (a vertex of many edges), and links nothing.
struct NearEnds {
    std::vector<uint32_t> first, other;
    std::vector<uint8_t> crowded;
};

/// A pair of ends that one query alone meets (the other end at a coarser
/// level) is counted both ways there. With `bare`, the bare segments' ends
/// too.
NearEnds near_ends(const std::vector<Seg> &g, bool bare = false) {
    const size_t n = g.size();
    const EndCells cells(g, bare);
    NearEnds N;
    N.crowded.assign(2 * n, 0);
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (size_t i = 0; i < n; ++i) {
        if (!searched(g[i], bare))
            continue;
        for (int s = 0; s < 2; ++s) {
            const uint32_t e = (uint32_t) (2 * i + s);
            const bool crowded = cells.near(g, i, s, [&](uint32_t f, bool coarser) {
                const Seg &q = g[f / 2];
                if (f / 2 == i || inf(sub(g[i].end(s), q.end((int) (f % 2)))) > g[i].tol + q.tol)
                    return;
                pairs.emplace_back(e, f);
                if (coarser)
                    pairs.emplace_back(f, e);
            });
            N.crowded[e] = crowded ? 1 : 0;
        }
    }
    N.first.assign(2 * n + 1, 0);
    for (const auto &p : pairs)
        ++N.first[p.first + 1];
    for (size_t e = 0; e < 2 * n; ++e)
        N.first[e + 1] += N.first[e];
    N.other.resize(pairs.size());
    std::vector<uint32_t> fill(N.first.begin(), N.first.end() - 1);
    for (const auto &p : pairs)
        N.other[fill[p.first]++] = p.second;
    return N;
}

/// Whether the end of candidate `c` that meets end `e` is the far end of
/// another segment that starts at `e`: it stands nearer that far end than
/// `e` itself, and that segment's near end stands nearer `e` than it does.
/// Far out, where the rounding of the coordinates spans more than a segment
/// across each axis (2 cm segments along a diagonal 100 km out), the end
/// after an end's true neighbour lies within that rounding too, one segment
/// along; the neighbour between them tells it apart. A segment shorter
/// than that rounding has both ends at `e`: read from its far end, it
/// would seem to start there and end at the true neighbour's end. Points
/// are apart as the tolerances measure them (along the unit `along` where
/// given), and where the rounding puts two at the same such distance (one
/// step of the coordinates apart), the nearer in space is the nearer. Along
/// a held direction too: a piece of a row along an axis whose ends rounded
/// across the axis alone (one step of another coordinate) spans nothing
/// along it, and read so its two ends tied with the ends of the pieces
/// either side, which then seemed to meet over it.
bool beyond(const std::vector<Seg> &g, const NearEnds &N, size_t e, const Link &c, const V *along = nullptr) {
    const Seg &q = g[(size_t) c.seg];
    const V &X = g[e / 2].end((int) (e % 2)), &Y = q.end(c.side);
    auto apart = [&](const V &x, const V &y) {
        const V r = sub(x, y);
        return std::make_pair(along ? std::fabs(dot(r, *along)) : inf(r), norm(r));
    };
    const auto gap = apart(X, Y);
    for (uint32_t k = N.first[e]; k < N.first[e + 1]; ++k) {
        const size_t m = N.other[k] / 2;
        const int t = (int) (N.other[k] % 2);
        if ((int32_t) m == c.seg)
            continue;
        const auto d = apart(g[m].end(1 - t), Y);
        if (d.first <= g[m].tol + q.tol && d < gap && apart(g[m].end(t), X) < gap)
            return true;
    }
    return false;
}

/// Whether segment p, left at its end ps, and segment m, entered at its end
/// t, meet there: those two ends nearer each other than either is to the
/// other segment's far end. A short segment between two segments of an
/// edge meets each at a vertex; the short edge of another wedge at a vertex
/// the two share leaves it for elsewhere, and meets neither at its far end.
/// Segments an earlier pass put on one line along the unit `along` (null
/// for none) are measured along it: each holds a point of its own rounded
/// across the line by more than a short stretch of it, while along it
/// their ends stand where that pass put them. With `in_space`, where the
/// rounding puts two at the same such distance, the nearer in space is
/// the nearer (as `beyond` reads them).
bool meet(const std::vector<Seg> &g, int32_t p, int ps, int32_t m, int t, const V *along, bool in_space = false) {
    const V &X = g[(size_t) p].end(ps), &Y = g[(size_t) m].end(t);
    auto apart = [&](const V &x, const V &y) {
        const V r = sub(x, y);
        return std::make_pair(along ? std::fabs(dot(r, *along)) : inf(r), in_space ? norm(r) : 0.0);
    };
    const auto d = apart(X, Y);
    return d < apart(X, g[(size_t) m].end(1 - t)) && d < apart(g[(size_t) p].end(1 - ps), Y);
}

/// Segments too short for a direction of their own in a row between end
/// `from.side` of segment `from.seg` and end `to.side` of `to.seg`, each
/// entered at its end `side`; `to.swap`: the face order of `to` against
/// `from`.
struct Bridge {
    Link from, to;
    std::vector<Link> shorts;
};

/// Whether the row of short segments `path` from end sa of segment a to end
/// t of segment m runs straight on: along each axis (along the unit `along`
/// where given) its ends, in order, move one way only, and so no farther
/// in all than from a's end to m's, but for the rounding the states
/// composed their ends with. The vertices of one straight edge round so
/// along every axis; the short edges of another wedge at two vertices of a
/// short piece run off and back, within the rounding of the line far out.
bool straight_on(const std::vector<Seg> &g, int32_t a, int sa, const std::vector<Link> &path, int32_t m, int t,
                 const V *along) {
    std::vector<V> at{ g[(size_t) a].end(sa) };
    double slack = g[(size_t) a].composed + g[(size_t) m].composed;
    for (const Link &l : path) {
        const Seg &S = g[(size_t) l.seg];
        at.push_back(S.end(l.side));
        at.push_back(S.end(1 - l.side));
        slack += 2.0 * S.composed;
    }
    at.push_back(g[(size_t) m].end(t));
    slack += 1e-12 * inf(at.front());
    for (int k = 0; k < (along ? 1 : 3); ++k) {
        auto x = [&](const V &p) { return along ? dot(p, *along) : p[(size_t) k]; };
        double run = 0.0;
        for (size_t j = 1; j < at.size(); ++j)
            run += std::fabs(x(at[j]) - x(at[j - 1]));
        if (!(run <= std::fabs(x(at.back()) - x(at.front())) + slack))
            return false;
    }
    return true;
}

/// The most bridges weighed from one end; past this, none is taken.
constexpr size_t kBridges = 8;

/// The most rows of short segments tried from one end: each a row the
/// search finished (it reached a segment continuing the line) or gave up
/// on (no short segment meets its last end). A straight edge's row of
/// short pieces, however many, is one row (each step of it meets its next
/// piece and, far out, a piece or two beyond it, which stand beyond that
/// next piece); short pieces crowding one joint give rows as a power of
/// their number, and none of those is a row of one straight edge.
constexpr size_t kRows = 64;

/// The most short pieces that go on from one end of a row: its next piece
/// and, where the rounding puts them at the same distance, one or two
/// beyond it.
constexpr size_t kNextPieces = 4;

/// What the search of rows from one end keeps between its steps, and
/// reuses from one end to the next: the row so far (`path`, the short
/// segments in order, each entered at its end `side`), the segments on it,
/// and per step of it the next of that end's near ends to try.
struct RowSearch {
    /// Per step of the row: how far its ends have run along each axis and
    /// along a's direction (3), one way or the other, added up, and the
    /// rounding the states composed them with (4).
    using Run = std::array<double, 5>;
    std::vector<Run> run;
    std::vector<Link> path;
    std::vector<char> on_path;   // per segment
    /// Per step, the near ends of its end that may go on (those `open`
    /// weighed as a piece to enter or a segment that may end the row), as
    /// indices into N.other: weighing one reads the ends near it, and a
    /// step's others are weighed again only where they may go on.
    std::vector<uint32_t> ways;
    std::vector<std::array<uint32_t, 3>> next;   // per step: its first way, the next to try, past its last
    std::vector<char> mark;       // per end: one_bridge's and carry_short's
    explicit RowSearch(size_t n) : on_path(n, 0), mark(2 * n, 0) {}
};

/// The bridges from end sa of segment a (found, at most kBridges + 1) over
/// short segments meeting end to end, of a's source and wedge, on to the
/// end of a segment with a direction of its own that continues a's line
/// (in_line; its end may lie farther than the tolerances from a's), the
/// row running straight on (straight_on). A candidate that lies beyond
/// another segment from the row's end is no next piece: the row would step
/// over that segment. Depth first, one step after the other on a stack of
/// its own, not the call stack: a row of ten thousand pieces is ten
/// thousand steps deep. `rows`: the rows tried so far; past kRows the end
/// counts as crowded. `crowded`: an end on the way lies in a cell too
/// crowded to read, or more than kNextPieces pieces go on from it.
void bridges_from(const std::vector<Seg> &g, const NearEnds &N, int32_t a, int sa, RowSearch &S,
                  std::vector<Bridge> &found, size_t &rows, bool &crowded) {
    const Seg &A = g[(size_t) a];
    const V ua = mul(V{ A.dir[0], A.dir[1], A.dir[2] }, 1.0 / norm(V{ A.dir[0], A.dir[1], A.dir[2] }));
    std::vector<Link> &path = S.path;
    path.clear();
    S.next.clear();
    S.ways.clear();
    S.on_path[(size_t) a] = 1;
    const V &O = A.end(sa);
    S.run.assign(1, { 0.0, 0.0, 0.0, 0.0, A.composed + 1e-12 * inf(O) });
    size_t unheld = 0;   // pieces of the row not holding a's float direction
    enum Step { skip, enter, bridge };
    // Candidate N.other[k] at end ps of p, the row's end: a piece to enter
    // (its run in `r`), a segment that may end the row, or neither.
    auto weigh = [&](int32_t p, int ps, uint32_t k, RowSearch::Run &r) {
        const int32_t m = (int32_t) (N.other[k] / 2);
        const int t = (int) (N.other[k] % 2);
        const Seg &M = g[(size_t) m];
        const bool carry = too_short(M);
        if (S.on_path[(size_t) m] || (!carry && (path.empty() || !own_direction(M))))
            return skip;
        const bool held = held_alike(A, M) && held_alike(A, g[(size_t) p]);
        const size_t e = 2 * (size_t) p + (size_t) ps;
        if (!meet(g, p, ps, m, t, held ? &ua : nullptr) || beyond(g, N, e, { m, t, 0 }, held ? &ua : nullptr))
            return skip;
        if (!carry)
            return bridge;
        const bool kin = M.src[0] == A.src[0] && M.src[1] == A.src[1] && M.src[2] == A.src[2] &&
                         std::fabs(M.wedge - A.wedge) <=
                             2.0 * kFaceCap * std::max({ 1.0, std::fabs(M.wedge), std::fabs(A.wedge) });
        if (!kin)
            return skip;
        // The row so far must run straight on as straight_on asks of the
        // whole, along the axes or, held, along a's direction: its ends
        // have run back nowhere by more than the rounding of what it holds
        // so far. A way off the row and back (the short edges of other
        // wedges at its vertices, side by side) ends there, not at the
        // row's far end after every way round.
        const bool all_held = held && unheld == 0;
        r = S.run.back();
        const V &X = g[(size_t) p].end(ps), &Y = M.end(t), &Z = M.end(1 - t);
        r[4] += 2.0 * M.composed;
        for (int j = 0; j < (all_held ? 1 : 3); ++j) {
            auto x = [&](const V &q) { return all_held ? dot(q, ua) : q[(size_t) j]; };
            const size_t at = all_held ? 3 : (size_t) j;
            r[at] += std::fabs(x(Y) - x(X)) + std::fabs(x(Z) - x(Y));
            if (r[at] > std::fabs(x(Z) - x(O)) + r[4])
                return skip;
        }
        return enter;
    };
    // A new end of the row: crowded where more pieces go on from it than
    // a row's next one and those round to its distance (short pieces
    // overlapping at one joint, where every row through them is tried).
    auto open = [&](int32_t p, int ps) {
        const size_t e = 2 * (size_t) p + (size_t) ps;
        crowded = crowded || N.crowded[e];
        const uint32_t from = (uint32_t) S.ways.size();
        size_t ways = 0;
        RowSearch::Run r;
        for (uint32_t k = N.first[e]; k < N.first[e + 1] && !crowded; ++k) {
            const Step step = weigh(p, ps, k, r);
            if (step != skip)
                S.ways.push_back(k);
            if (step == enter && ++ways > kNextPieces)
                crowded = true;
        }
        S.next.push_back({ from, from, (uint32_t) S.ways.size() });
    };
    open(a, sa);
    // Whether the step on top entered a piece or found a bridge: one that
    // did neither is a dead end, a row tried.
    std::vector<char> went{ 0 };
    while (!S.next.empty() && !crowded && found.size() <= kBridges) {
        const int32_t p = path.empty() ? a : path.back().seg;
        const int ps = path.empty() ? sa : 1 - path.back().side;
        std::array<uint32_t, 3> &at = S.next.back();
        if (at[1] >= at[2]) {
            if (!went.back() && ++rows > kRows)
                crowded = true;
            S.ways.resize(at[0]);
            S.next.pop_back();
            went.pop_back();
            S.run.pop_back();
            if (!path.empty()) {
                S.on_path[(size_t) path.back().seg] = 0;
                unheld -= held_alike(A, g[(size_t) path.back().seg]) ? 0 : 1;
                path.pop_back();
            }
            continue;
        }
        const uint32_t c = S.ways[at[1]++];
        const int32_t m = (int32_t) (N.other[c] / 2);
        const int t = (int) (N.other[c] % 2);
        RowSearch::Run r;
        const Step step = weigh(p, ps, c, r);
        if (step == enter) {
            went.back() = 1;
            S.run.push_back(r);
            path.push_back({ m, t, 0 });
            S.on_path[(size_t) m] = 1;
            unheld += held_alike(A, g[(size_t) m]) ? 0 : 1;
            went.push_back(0);
            open(m, 1 - t);
            continue;
        }
        if (step != bridge)
            continue;
        const bool row_held = held_alike(A, g[(size_t) m]) && held_alike(A, g[(size_t) p]) && unheld == 0;
        int swap = 0;
        if (in_line(g, a, sa, m, t, swap) && straight_on(g, a, sa, path, m, t, row_held ? &ua : nullptr)) {
            found.push_back({ { a, sa, 0 }, { m, t, swap }, path });
            went.back() = 1;
            if (++rows > kRows)
                crowded = true;
        }
    }
    for (const Link &l : path)
        S.on_path[(size_t) l.seg] = 0;
    S.on_path[(size_t) a] = 0;
    path.clear();
}

/// The one bridge of those found from an end: the one holding the most
/// short segments, where every other ends at the same segment end over
/// some of those (the short ends of two short segments in a row lie
/// within the rounding of each other's, and a bridge may step over one);
/// null where they differ. `mark`: per end, cleared, left cleared.
const Bridge *one_bridge(const std::vector<Bridge> &found, std::vector<char> &mark) {
    if (found.empty() || found.size() > kBridges)
        return nullptr;
    const Bridge *best = &found[0];
    for (const Bridge &b : found)
        if (b.shorts.size() > best->shorts.size())
            best = &b;
    for (const Link &m : best->shorts)
        mark[2 * (size_t) m.seg + (size_t) m.side] = 1;
    bool one = true;
    for (const Bridge &b : found) {
        one = one && b.to.seg == best->to.seg && b.to.side == best->to.side;
        for (const Link &l : b.shorts)
            one = one && mark[2 * (size_t) l.seg + (size_t) l.side];
    }
    for (const Link &m : best->shorts)
        mark[2 * (size_t) m.seg + (size_t) m.side] = 0;
    return one ? best : nullptr;
}

/// The face order of short segment c against segment a about the unit u
/// (0 or 1; -1 where neither pair of its faces lies with a's): as in_line
/// weighs faces, with the cap and the lean that c's tilt allows. That tilt
/// is a radian or more, and the lean it allows may pass both orders (a
/// piece's triangle, its side along the edge a radian off, has a normal
/// turned as far along the edge): then the order whose faces lie nearer
/// a's across u is c's. A face turned about its own depth, as the
/// rounding of that side turns it, keeps its normal across u; the other
/// order lies the wedge's angle away. A segment no longer than a 256th of
/// the float32 step of its coordinates has a length the rounding alone
/// left it (one coordinate near zero, whose steps are fine, keeps a trace
/// of a piece the others round away): its triangles hold no plane (a mesh
/// gives such a face a normal along z), and its stretch of the run is
/// nothing; it takes a's order.
int carried_swap(const Seg &a, const Seg &c, const V &u) {
    if (c.len <= 0x1p-8 * half_step(std::max(inf(c.a), inf(c.b))))
        return 0;
    const double tilt = own_tilt(a) + own_tilt(c);
    auto apart = [&](const V &m, const V &k) { return norm(sub(across(m, u), across(k, u))); };
    auto off = [&](const V &m, const V &k) { return apart(m, k) - lean_turn(m, k, u, tilt); };
    const double o0 = std::max(off(a.n[0], c.n[0]), off(a.n[1], c.n[1]));
    const double o1 = std::max(off(a.n[0], c.n[1]), off(a.n[1], c.n[0]));
    if (!(std::min(o0, o1) <= kFaceCap))
        return -1;
    if (o0 <= kFaceCap && o1 <= kFaceCap)
        return std::max(apart(a.n[0], c.n[1]), apart(a.n[1], c.n[0])) <
                       std::max(apart(a.n[0], c.n[0]), apart(a.n[1], c.n[1]))
                   ? 1
                   : 0;
    return o0 <= kFaceCap ? 0 : 1;
}

/// Segments too short for a direction of their own between two segments of
/// one straight edge, carried by their run. Far out a piece shorter than
/// the rounding of its coordinates (a 1 mm piece of an edge split every
/// 2 cm, 100 km out, rounds to a 7.8 mm step along one axis) lies on a
/// float32 line a radian off the edge: the ends either side of it find it
/// no continuation, and the piece beyond it stands beyond it, so the run
/// broke there and the piece diffracted on its own line (a path where the
/// edge gives none). Where such pieces, in a row of any number, meet end
/// to end from a segment with a direction of its own to another that
/// continues its line, and only there (one such row from either end; none
/// of their ends linked elsewhere but to a segment as short: link_ends
/// does not see the row's bare pieces, and where one is the end's only
/// neighbour, the 9 mm edge of another wedge at a vertex a millimetre
/// into the row takes the end), they are linked between the two and
/// carried: the run's line and faces, each its own stretch of it. A longer
/// row is no less one edge: left to themselves, or the row's halves to the
/// runs either side, such pieces cut the edge into runs as short as the
/// stretch between two rows, on lines known to their rounding over that.
void carry_short(std::vector<Seg> &g, const NearEnds &N, Links &links) {
    RowSearch S(g.size());
    std::vector<Bridge> found, back;
    for (size_t e = 0; e < links.link.size(); ++e) {
        const int32_t a = (int32_t) (e / 2);
        const int sa = (int) (e % 2);
        if (!own_direction(g[(size_t) a]) || N.crowded[e])
            continue;
        bool any = false;
        for (uint32_t k = N.first[e]; k < N.first[e + 1] && !any; ++k)
            any = too_short(g[N.other[k] / 2]);
        if (!any)
            continue;
        found.clear();
        bool crowded = false;
        size_t rows = 0;
        bridges_from(g, N, a, sa, S, found, rows, crowded);
        const Bridge *one = crowded ? nullptr : one_bridge(found, S.mark);
        if (!one)
            continue;
        const Bridge &b = *one;
        // The same row read from the far end.
        back.clear();
        rows = 0;
        bridges_from(g, N, b.to.seg, b.to.side, S, back, rows, crowded);
        const Bridge *r = crowded ? nullptr : one_bridge(back, S.mark);
        if (!r || r->to.seg != a || r->to.side != sa || r->shorts.size() != b.shorts.size())
            continue;
        // Its ends in order, each end's partner next to it.
        std::vector<size_t> ends{ e };
        for (const Link &l : b.shorts)
            ends.push_back(2 * (size_t) l.seg + (size_t) l.side), ends.push_back(2 * (size_t) l.seg + 1 - (size_t) l.side);
        ends.push_back(2 * (size_t) b.to.seg + (size_t) b.to.side);
        bool in_order = true, elsewhere = false;
        for (const size_t x : ends)
            S.mark[x] = 1;
        for (size_t k = 0; k < ends.size(); ++k) {
            const Link *l = links.linked((int32_t) (ends[k] / 2), (int) (ends[k] % 2));
            const size_t partner = k % 2 ? ends[k - 1] : ends[k + 1];
            in_order = in_order && l && 2 * (size_t) l->seg + (size_t) l->side == partner;
            if (l && !S.mark[2 * (size_t) l->seg + (size_t) l->side] && !too_short(g[(size_t) l->seg]))
                elsewhere = true;
        }
        for (const size_t x : ends)
            S.mark[x] = 0;
        if (in_order || elsewhere)
            continue;
        const Seg &A = g[(size_t) a], &B = g[(size_t) b.to.seg];
        const V span = sub(B.end(1 - b.to.side), A.end(1 - sa));
        if (!(norm(span) > 0.0))
            continue;
        const V u = mul(span, 1.0 / norm(span));
        std::vector<int> swap;
        for (const Link &l : b.shorts)
            swap.push_back(carried_swap(A, g[(size_t) l.seg], u));
        if (std::find(swap.begin(), swap.end(), -1) != swap.end())
            continue;
        swap.push_back(b.to.swap);
        // Each joint links both ways, with the face order across it.
        int before = 0;
        for (size_t k = 0; k + 1 < ends.size(); k += 2) {
            const int next = swap[k / 2], across = before ^ next;
            links.link[ends[k]] = { (int32_t) (ends[k + 1] / 2), (int) (ends[k + 1] % 2), across };
            links.link[ends[k + 1]] = { (int32_t) (ends[k] / 2), (int) (ends[k] % 2), across };
            before = next;
        }
        for (const Link &l : b.shorts)
            g[(size_t) l.seg].carried = true;
    }
}

/// Each end's one continuing neighbour, if it has exactly one among the
/// ends that meet it and do not lie beyond another segment there. A
/// segment no longer than twice the rounding of its ends has a direction
/// known far out only to about a radian, and `continues` lets it pass for
/// whatever meets its ends (the short edge of another wedge at a vertex of
/// a split edge): it is the neighbour only where no segment of a direction
/// of its own continues the end too. Where several continue it, the one
/// whose end is the same vertex is, if only one is (one_vertex): far out a
/// row of short pieces puts the far end of a piece a little longer than
/// twice its rounding within the rounding of the end beyond them, and
/// `beyond` does not see past a row. A segment continues an end only
/// where the two ends meet (`meet`, ties in the rounding read in space):
/// far out a piece a little longer than twice the rounding of its ends may
/// have its far end within the rounding of the end before it, and read
/// from there it continued that end backwards (two such pieces of a row
/// linked each other at both ends, a loop of two, and the row broke
/// there). Then the runs carry the short pieces between their members
/// (carry_short).
Links link_ends(std::vector<Seg> &g) {
    const size_t n = g.size();
    const NearEnds N = near_ends(g);
    Links links;
    links.link.resize(2 * n);
    for (size_t e = 0; e < 2 * n; ++e) {
        const int32_t i = (int32_t) (e / 2);
        const int s = (int) (e % 2);
        if (!g[(size_t) i].ok || N.crowded[e])
            continue;
        Link one[2];   // by whether its direction is its own
        size_t count[2] = { 0, 0 };
        // Measured along the direction both hold, where they hold one (meet).
        auto ahead = [&](const Link &c) {
            const Seg &p = g[(size_t) i];
            if (!held_alike(p, g[(size_t) c.seg]))
                return meet(g, i, s, c.seg, c.side, nullptr, true);
            const V u{ p.dir[0], p.dir[1], p.dir[2] };
            const V along = mul(u, 1.0 / norm(u));
            return meet(g, i, s, c.seg, c.side, &along, true);
        };
        for (uint32_t k = N.first[e]; k < N.first[e + 1] && count[1] < 2; ++k) {
            Link c{ (int32_t) (N.other[k] / 2), (int) (N.other[k] % 2), 0 };
            if (continues(g, i, s, c.seg, c.side, c.swap) && ahead(c) && !beyond(g, N, e, c)) {
                const int own = g[(size_t) c.seg].len > 2.0 * g[(size_t) c.seg].tol ? 1 : 0;
                one[own] = c, ++count[own];
            }
        }
        if (count[1] == 1 || (count[1] == 0 && count[0] == 1)) {
            links.link[e] = one[count[1] == 1 ? 1 : 0];
            continue;
        }
        // Several continue the end: the one whose end is the same vertex,
        // where only one is.
        Link at{};
        size_t same = 0;
        for (uint32_t k = N.first[e]; k < N.first[e + 1] && same < 2; ++k) {
            Link c{ (int32_t) (N.other[k] / 2), (int) (N.other[k] % 2), 0 };
            if (one_vertex(g, i, s, c.seg, c.side) && continues(g, i, s, c.seg, c.side, c.swap) && !beyond(g, N, e, c))
                at = c, ++same;
        }
        if (same == 1)
            links.link[e] = at;
    }
    bool bare = false;
    for (const Seg &s : g)
        bare = bare || s.bare;
    carry_short(g, bare ? near_ends(g, true) : N, links);
    return links;
}

/// What the steps over one chain share: the states as handed in, their
/// segments and links, and the chain last walked, its members in order.
struct ChainWalk {
    const HostSegments &in;
    const std::vector<Seg> &g;
    const Links &links;
    std::vector<Member> chain;
};

/// The chain from segment `from`, entered at its end `entry`, on to a free
/// end or round to `from` again (then true: a closed loop).
bool walk(ChainWalk &w, int32_t from, int entry) {
    const size_t n = w.g.size();
    w.chain.clear();
    int32_t cur = from;
    int swap = 0;
    for (size_t steps = 0; steps <= n; ++steps) {
        w.chain.push_back({ cur, entry, swap });
        const Link *l = w.links.linked(cur, 1 - entry);
        if (!l)
            return false;
        if (l->seg == from)
            return true;
        cur = l->seg;
        entry = l->side;
        swap ^= l->swap;
    }
    return false;
}

/// The chain through segment i0: back to its free end through i0's start
/// side, then forward. Whether it is a closed loop.
bool walk_through(ChainWalk &w, int32_t i0) {
    const size_t n = w.g.size();
    int32_t cur = i0;
    int out_side = 0;
    bool cycle = false;
    for (size_t steps = 0;; ++steps) {
        const Link *l = w.links.linked(cur, out_side);
        if (!l)
            break;
        cur = l->seg;
        out_side = 1 - l->side;
        if (cur == i0 || steps > n) {
            cycle = true;
            break;
        }
    }
    return cycle ? walk(w, i0, 0) : walk(w, cur, out_side);
}

/// The float direction every member of [lo, hi] already holds, up to its
/// sense, turned along the chain (false where they differ): members an
/// earlier pass put on one line, handed back (the builder's states in an
/// accumulation), keep that line's direction rather than take the chord
/// through their rounded ends, which would tilt it by that rounding over
/// the run's length. It must still pass every end as `straight` asks.
bool held_direction(const ChainWalk &w, size_t lo, size_t hi, float (&ef)[3], V &e) {
    const std::vector<float>(&D)[3] = w.in.D;
    const size_t i = (size_t) w.chain[lo].seg;
    const float h[3] = { D[0][i], D[1][i], D[2][i] };
    for (size_t c = lo + 1; c <= hi; ++c) {
        const size_t j = (size_t) w.chain[c].seg;
        const bool same = D[0][j] == h[0] && D[1][j] == h[1] && D[2][j] == h[2];
        const bool opposite = D[0][j] == -h[0] && D[1][j] == -h[1] && D[2][j] == -h[2];
        if (!same && !opposite)
            return false;
    }
    const float sense = w.chain[lo].entry == 0 ? 1.f : -1.f;
    const V d{ sense * h[0], sense * h[1], sense * h[2] };
    if (!(norm(d) > 0.0))
        return false;
    e = mul(d, 1.0 / norm(d));
    for (int k = 0; k < 3; ++k)
        ef[k] = (float) d[k];
    return passes(w.g, w.chain, lo, hi, e);
}

/// A chain's runs, and per run whether it is one an earlier pass cut
/// (empty where none is); `cut_at` as `cut` leaves it; the rest scratch.
struct ChainRuns {
    std::vector<Run> runs;
    std::vector<char> held;
    std::vector<char> cut_at;
    std::vector<Member> part;
    std::vector<Run> part_runs;
};

/// Members [lo, hi] between held runs, cut as any chain is.
void cut_between_held(const ChainWalk &w, size_t lo, size_t hi, ChainRuns &R) {
    V e;
    if (hi == lo || straight(w.g, w.chain, lo, hi, e)) {
        R.runs.emplace_back(lo, hi);
        R.held.push_back(0);
        return;
    }
    R.part.assign(w.chain.begin() + (std::ptrdiff_t) lo, w.chain.begin() + (std::ptrdiff_t) hi + 1);
    R.part_runs.clear();
    cut(w.g, R.part, R.part_runs, R.cut_at);
    for (const Run &r : R.part_runs) {
        R.runs.emplace_back(r.first + lo, r.second + lo);
        R.held.push_back(0);
    }
}

/// The runs of states an earlier pass put on lines, handed back: each
/// stretch of the chain whose members hold one direction (up to sense),
/// and pass every end as held_direction asks, is the run that pass cut,
/// read as it is. Cutting such members again from their rounded ends
/// may put the bend a member or two elsewhere (far out a bend of a few
/// degrees hides within the rounding for several members), which moves
/// those members onto the other line and tilts the run that lost its
/// one direction. The members between such stretches are cut as before.
/// Fills `runs`, and `held` (per run, whether it is one held); leaves
/// `held` empty where the chain has no such stretch.
void held_runs(const ChainWalk &w, ChainRuns &R) {
    const std::vector<float>(&D)[3] = w.in.D;
    const size_t M = w.chain.size();
    auto same = [&](size_t c) {
        const size_t i = (size_t) w.chain[c - 1].seg, j = (size_t) w.chain[c].seg;
        return (D[0][j] == D[0][i] && D[1][j] == D[1][i] && D[2][j] == D[2][i]) ||
               (D[0][j] == -D[0][i] && D[1][j] == -D[1][i] && D[2][j] == -D[2][i]);
    };
    std::vector<Run> stretches;
    for (size_t lo = 0, c = 1; c <= M; ++c)
        if (c == M || !same(c)) {
            stretches.emplace_back(lo, c - 1);
            lo = c;
        }
    std::vector<char> kept(stretches.size(), 0);
    bool any_held = false;
    for (size_t k = 0; k < stretches.size(); ++k) {
        float ef[3];
        V e;
        kept[k] = stretches[k].second > stretches[k].first &&
                  held_direction(w, stretches[k].first, stretches[k].second, ef, e);
        any_held = any_held || kept[k];
    }
    if (!any_held || stretches.size() < 2)
        return;
    size_t from = 0;
    for (size_t k = 0; k < stretches.size(); ++k) {
        if (!kept[k])
            continue;
        if (stretches[k].first > from)
            cut_between_held(w, from, stretches[k].first - 1, R);
        R.runs.push_back(stretches[k]);
        R.held.push_back(1);
        from = stretches[k].second + 1;
    }
    if (from < M)
        cut_between_held(w, from, M - 1, R);
}

/// A chain that is not straight, a closed one always, is cut at its
/// bends into straight runs. A closed one is opened at a bend that
/// both passes stop at and cut again, so that no run ends where it
/// was opened; one without such a bend stays as it is. Last, each run
/// that lies on a curve hidden in its rounding is left to its members
/// (`on_curve`), weighed against the whole chain on either side of it
/// (runs between held ones are cut from their stretch alone).
void cut_into_runs(ChainWalk &w, bool closed, bool keep_held, ChainRuns &R) {
    R.runs.clear();
    R.held.clear();
    V e;
    if (keep_held && !closed)
        held_runs(w, R);
    if (R.held.empty()) {
        if (!closed && straight(w.g, w.chain, 0, w.chain.size() - 1, e))
            R.runs.emplace_back(0, w.chain.size() - 1);
        else
            cut(w.g, w.chain, R.runs, R.cut_at);
    }
    if (closed) {
        const auto at = std::find(R.cut_at.begin() + 1, R.cut_at.end() - 1, 1);
        R.runs.clear();
        if (at != R.cut_at.end() - 1) {
            const Member m = w.chain[(size_t) (at - R.cut_at.begin())];
            walk(w, m.seg, m.entry);
            cut(w.g, w.chain, R.runs, R.cut_at);
        }
    }
    if (R.runs.size() > 2)
        leave_curves(ChainEnds(w.g, w.chain), R.runs, R.held);
}

/// The run's faces: the segments' normals across the line along e,
/// weighted by length, each within the cap of the mean; false where
/// they are not one pair. A member the run carries takes them.
bool run_faces(const ChainWalk &w, size_t lo, size_t hi, const V &e, V (&F)[2]) {
    const std::vector<Seg> &g = w.g;
    const std::vector<Member> &chain = w.chain;
    F[0] = { 0.0, 0.0, 0.0 }, F[1] = { 0.0, 0.0, 0.0 };
    for (size_t c = lo; c <= hi; ++c)
        for (int f = 0; f < 2 && !g[chain[c].seg].carried; ++f)
            F[f] = add(F[f], mul(across(g[chain[c].seg].n[f ^ chain[c].swap], e), g[chain[c].seg].len));
    bool faces = norm(F[0]) > 0.0 && norm(F[1]) > 0.0;
    for (int f = 0; f < 2 && faces; ++f)
        F[f] = mul(F[f], 1.0 / norm(F[f]));
    for (size_t c = lo; c <= hi; ++c)
        for (int f = 0; f < 2 && faces && !g[chain[c].seg].carried; ++f) {
            const Seg &m = g[chain[c].seg];
            const V &nf = m.n[f ^ chain[c].swap];
            faces = norm(sub(across(nf, e), F[f])) <= kFaceCap + lean_turn(nf, F[f], e, own_tilt(m));
        }
    return faces;
}

/// Whether members [lo, hi] of a chain are flat about the line along e:
/// their faces one pair (run_faces) and each in one plane about the line
/// within its triangles' rounding (faces_on_line).
bool flat(const ChainWalk &w, size_t lo, size_t hi, const V &e) {
    V F[2];
    return run_faces(w, lo, hi, e, F) && faces_on_line(w.g, w.chain, lo, hi, e);
}

/// Where the faces of members [lo, hi] of a chain turn most: the member v,
/// lo < v <= hi, that parts [lo, v - 1] from [v, hi] so that the two
/// sides' mean faces (weighted by length, a member the run carries not at
/// all; a face is its triangle's plane about the line along e where known,
/// else its state's normal across e)
/// lie farthest apart, weighed by how much of the members each side holds,
/// as a step stands out of the rounding: at a fold, or in the middle of
/// faces that turn evenly over the members.
size_t face_turn(const ChainWalk &w, size_t lo, size_t hi, const V &e) {
    const size_t M = hi - lo + 1;
    // Running sums of the length, then of each face's normal times it.
    std::vector<std::array<double, 7>> sum(M + 1);
    sum[0].fill(0.0);
    for (size_t k = 0; k < M; ++k) {
        const Member &m = w.chain[lo + k];
        const Seg &s = w.g[(size_t) m.seg];
        std::array<double, 7> row{};
        row[0] = s.carried ? 0.0 : s.len;
        for (int f = 0; f < 2 && !s.carried; ++f) {
            const int side = f ^ m.swap;
            FaceAbout a;
            const V x = face_about(s.reach[side], e, s.n[side], a) ? a.n : across(s.n[side], e);
            for (size_t j = 0; j < 3; ++j)
                row[1 + 3 * (size_t) f + j] = s.len * x[j];
        }
        for (size_t j = 0; j < 7; ++j)
            sum[k + 1][j] = sum[k][j] + row[j];
    }
    size_t at = lo + M / 2;
    double best = -1.0;
    for (size_t v = 1; v < M; ++v) {
        const double wl = sum[v][0], wr = sum[M][0] - wl;
        if (!(wl > 0.0) || !(wr > 0.0))
            continue;
        double apart = 0.0;
        for (size_t j = 1; j < 7; ++j) {
            const double d = sum[v][j] / wl - (sum[M][j] - sum[v][j]) / wr;
            apart += d * d;
        }
        const double score = apart * wl * wr / (wl + wr);
        if (score > best)
            best = score, at = lo + v;
    }
    return at;
}

/// Cuts members [lo, hi] of a chain, straight along e, where its faces
/// turn, as a bend in its line is cut: a fold spread over several members
/// links member to member within their rounding, yet its two sides are
/// two faces. A stretch that is not flat is split where its faces turn
/// most (face_turn), and each side again, until every stretch is flat or
/// one member; then neighbouring stretches that are flat as one are
/// joined. Within the same kind of cap as `cut`, past which stretches are
/// halved and no more joined: a few passes over the members, whatever
/// their faces.
void cut_at_face_turns(const ChainWalk &w, size_t lo, size_t hi, const V &e, std::vector<Run> &pieces) {
    pieces.clear();
    const size_t budget = 48 * (hi - lo + 1) + 256;
    size_t spent = 0;
    std::vector<Run> todo{ { lo, hi } }, split;
    while (!todo.empty()) {
        const Run r = todo.back();
        todo.pop_back();
        const size_t M = r.second - r.first + 1;
        spent += M;
        if (M == 1 || flat(w, r.first, r.second, e)) {
            split.push_back(r);
            continue;
        }
        spent += M;
        const size_t at = spent > budget ? r.first + M / 2 : face_turn(w, r.first, r.second, e);
        todo.emplace_back(at, r.second);
        todo.emplace_back(r.first, at - 1);
    }
    for (const Run &r : split) {
        if (!pieces.empty() && spent <= budget) {
            Run &l = pieces.back();
            spent += r.second - l.first + 1;
            if (flat(w, l.first, r.second, e)) {
                l.second = r.second;
                continue;
            }
        }
        pieces.push_back(r);
    }
}

/// The states written back: copies of the inputs made at the first run
/// put on a line, and the neighbours (`any`: one was).
struct LinesOut {
    std::vector<float> out[12], out_t[2];
    std::vector<int32_t> next;
    bool any = false;

    void start(const HostSegments &h, size_t n) {
        if (any)
            return;
        any = true;
        const std::vector<float> *src[12] = { &h.P[0],  &h.P[1],  &h.P[2],  &h.D[0],  &h.D[1],  &h.D[2],
                                              &h.N0[0], &h.N0[1], &h.N0[2], &h.N1[0], &h.N1[1], &h.N1[2] };
        for (int k = 0; k < 12; ++k)
            out[k].assign(src[k]->begin(), src[k]->begin() + (std::ptrdiff_t) n);
        out_t[0].assign(h.T0.begin(), h.T0.begin() + (std::ptrdiff_t) n);
        out_t[1].assign(h.T1.begin(), h.T1.begin() + (std::ptrdiff_t) n);
        next.assign(2 * n, -1);
    }
};

/// A run's line as written: its float32 origin (`of`, and in `Of` the
/// same point in double precision) and direction (`ef`; `e` its unit
/// direction in double precision), from which every vertex of the run is
/// measured.
struct RunLine {
    float of[3], ef[3];
    V Of, e;
};

/// The float32 origin of a run's line through its first end O along e:
/// O rounded, or a point a member holds, whichever lies nearest the line,
/// the rounding of the run's parameters measured from it counted too. A
/// point rounded on its own leaves the line by up to that rounding (3 mm
/// 100 km out), and the run's stationary points move with it, by as much
/// along the edge; states that all keep one point of the line (far from
/// their segments) hold the line exactly there.
V line_origin(const ChainWalk &w, size_t lo, size_t hi, const V &e) {
    const V O = near_end(w.g, w.chain[lo]);
    const double reach = std::fabs(dot(sub(far_end(w.g, w.chain[hi]), O), e));
    auto cost = [&](const float (&x)[3]) {
        const V r = sub(V{ x[0], x[1], x[2] }, O);
        return norm(cross(r, e)) + kStep * (std::fabs(dot(r, e)) + reach);
    };
    float best[3] = { (float) O[0], (float) O[1], (float) O[2] };
    double least = cost(best);
    for (size_t c = lo; c <= hi; ++c) {
        const size_t i = (size_t) w.chain[c].seg;
        const float x[3] = { w.in.P[0][i], w.in.P[1][i], w.in.P[2][i] };
        const double k = cost(x);
        if (k < least) {
            least = k;
            std::copy(x, x + 3, best);
        }
    }
    return V{ best[0], best[1], best[2] };
}

/// The vertices of members [lo, hi] along the line from its origin, each
/// rounded to float32 once (member c's stretch runs from vertex c - lo to
/// vertex c - lo + 1): the run's first end where it lies (not at the
/// origin, which is that end rounded or a point far from it), each one
/// between two members where their ends meet (each within its rounding of
/// the other), never behind the one before, and the run's far end.
void run_vertices(const ChainWalk &w, size_t lo, size_t hi, const RunLine &l, std::vector<float> &vertex_at) {
    const std::vector<Seg> &g = w.g;
    vertex_at.assign(hi - lo + 2, 0.f);
    vertex_at[0] = (float) dot(sub(near_end(g, w.chain[lo]), l.Of), l.e);
    for (size_t c = lo + 1; c <= hi + 1; ++c) {
        const V x = c <= hi ? mul(add(far_end(g, w.chain[c - 1]), near_end(g, w.chain[c])), 0.5)
                            : far_end(g, w.chain[hi]);
        vertex_at[c - lo] = std::max(vertex_at[c - 1 - lo], (float) dot(sub(x, l.Of), l.e));
    }
}

/// The face order (as Member::swap) a member of a run takes on the run's
/// line along the unit e, whose faces are F: the walk's (`swap`), but for a
/// member whose direction is known only to more than the cap, the order
/// that puts its normals across e nearer F. The walk read such a member's
/// order across a line through its own or its neighbours' ends, tilted by
/// their rounding; far out a piece a few float32 steps long has triangles
/// whose side along the edge the rounding turned by up to a radian, their
/// normals as far toward the edge, and what they keep across it (a tenth,
/// 84 degrees over) is less than such a line's tilt can turn to the other
/// side: the piece diffracted with its faces swapped, its field reversed.
/// The run's line is known to the rounding of its extreme ends. A piece no
/// longer than a 256th of the float32 step of its coordinates holds no
/// plane (carried_swap) and keeps the walk's order.
int face_order(const Seg &s, const V &e, const V (&F)[2], int swap) {
    if (!(own_tilt(s) > kFaceCap) || s.len <= 0x1p-8 * half_step(std::max(inf(s.a), inf(s.b))))
        return swap;
    auto off = [&](int k) { return norm(sub(across(s.n[k], e), F[0])) + norm(sub(across(s.n[1 - k], e), F[1])); };
    return off(1 - swap) < off(swap) ? 1 - swap : swap;
}

/// Member c's state on the run's line, between vertices `in` and `to`. With
/// `own_points` it holds its own entry vertex on the line, rounded to
/// float32, and its stretch measured from that rounded point, so that its
/// ends stay where the line has them.
void write_member(const Member &m, const RunLine &l, const V (&F)[2], float in, float to, bool own_points,
                  LinesOut &L) {
    const size_t i = (size_t) m.seg;
    // Its own direction where it enters at its start, else reversed.
    const float sign = m.entry == 0 ? 1.f : -1.f;
    if (own_points) {
        const V p = add(l.Of, mul(l.e, (double) in));
        const float pf[3] = { (float) p[0], (float) p[1], (float) p[2] };
        const double off = dot(sub(p, V{ pf[0], pf[1], pf[2] }), l.e), len = (double) to - (double) in;
        for (int k = 0; k < 3; ++k)
            L.out[k][i] = pf[k];
        L.out_t[0][i] = sign > 0.f ? (float) off : (float) (-off - len);
        L.out_t[1][i] = sign > 0.f ? (float) (off + len) : (float) -off;
    } else {
        for (int k = 0; k < 3; ++k)
            L.out[k][i] = l.of[k];
        L.out_t[0][i] = sign > 0.f ? in : -to;
        L.out_t[1][i] = sign > 0.f ? to : -in;
    }
    for (int k = 0; k < 3; ++k)
        L.out[3 + k][i] = sign * l.ef[k];
    for (int f = 0; f < 2; ++f) {
        const V &nf = F[f ^ m.swap];
        for (int k = 0; k < 3; ++k)
            L.out[6 + 3 * f + k][i] = (float) nf[k];
    }
}

/// Members [lo, hi] of the chain on one line along e, with the run's
/// faces; false where their faces are not one pair. The line is written
/// once for the whole run: its origin (line_origin) and its direction,
/// and each vertex once, as its distance from that origin rounded to
/// float32, so that the end one member's stretch stops at is the float the
/// next one's starts at. Every member holds that origin (its own stretch
/// as its parameters), so that a route measures one stationary point from
/// it for all of them and the end steps inside the run add up to one: the
/// run steps only at its two ends. With `own_points` each member holds its
/// own entry vertex on the line instead (write_member).
bool put_on_line(const ChainWalk &w, size_t lo, size_t hi, const V &chord, bool own_points,
                 std::vector<float> &vertex_at, LinesOut &L) {
    const std::vector<Member> &chain = w.chain;
    RunLine l;
    if (!held_direction(w, lo, hi, l.ef, l.e)) {
        l.e = chord;
        for (int k = 0; k < 3; ++k)
            l.ef[k] = (float) l.e[k];
    }
    V F[2];
    if (!run_faces(w, lo, hi, l.e, F) || !faces_on_line(w.g, chain, lo, hi, l.e))
        return false;

    L.start(w.in, w.g.size());
    for (size_t c = lo; c <= hi; ++c) {
        const Member &m = chain[c];
        if (c > lo)
            L.next[2 * (size_t) m.seg + m.entry] = chain[c - 1].seg;
        if (c < hi)
            L.next[2 * (size_t) m.seg + 1 - m.entry] = chain[c + 1].seg;
    }
    l.Of = line_origin(w, lo, hi, l.e);
    for (int k = 0; k < 3; ++k)
        l.of[k] = (float) l.Of[k];
    run_vertices(w, lo, hi, l, vertex_at);
    for (size_t c = lo; c <= hi; ++c) {
        Member m = chain[c];
        m.swap = face_order(w.g[(size_t) m.seg], l.e, F, m.swap);
        write_member(m, l, F, vertex_at[c - lo], vertex_at[c + 1 - lo], own_points, L);
    }
    return true;
}

/// A run of two or more members that is held or straight put on its
/// line, or where its faces turn (a fold about its line), each piece of
/// two or more members that is flat on its own line.
void put_run_on_lines(const ChainWalk &w, const Run &run, bool held, bool own_points, std::vector<float> &vertex_at,
                      std::vector<Run> &pieces, LinesOut &L) {
    float ef[3];
    V e{};
    if (held ? !held_direction(w, run.first, run.second, ef, e) : !straight(w.g, w.chain, run.first, run.second, e))
        return;
    if (put_on_line(w, run.first, run.second, e, own_points, vertex_at, L))
        return;
    cut_at_face_turns(w, run.first, run.second, e, pieces);
    if (pieces.size() < 2)
        return;
    for (const Run &p : pieces) {
        V ep;
        if (p.second > p.first && (held || straight(w.g, w.chain, p.first, p.second, ep)))
            put_on_line(w, p.first, p.second, held ? e : ep, own_points, vertex_at, L);
    }
}

/// Every chain walked once, cut into runs, each run put on its line
/// (put_run_on_lines).
LinesOut put_chains_on_lines(const HostSegments &in, const std::vector<Seg> &g, const Links &links, bool own_points,
                             bool keep_held) {
    const size_t n = g.size();
    LinesOut L;
    ChainWalk w{ in, g, links, {} };
    ChainRuns R;
    std::vector<char> seen(n, 0);
    std::vector<float> vertex_at;
    std::vector<Run> pieces;
    for (size_t i0 = 0; i0 < n; ++i0) {
        if (seen[i0] || !g[i0].ok || (!links.linked((int32_t) i0, 0) && !links.linked((int32_t) i0, 1)))
            continue;
        const bool closed = walk_through(w, (int32_t) i0);
        for (const Member &m : w.chain)
            seen[(size_t) m.seg] = 1;
        if (w.chain.size() < 2)
            continue;
        cut_into_runs(w, closed, keep_held, R);
        for (size_t r = 0; r < R.runs.size(); ++r)
            if (R.runs[r].second > R.runs[r].first)
                put_run_on_lines(w, R.runs[r], !R.held.empty() && R.held[r], own_points, vertex_at, pieces, L);
    }
    return L;
}

void write_back(DfrSegmentLines &seg, const LinesOut &L, size_t n) {
    auto load = [&](const std::vector<float> &v) { return dr::load<Float>(v.data(), n); };
    seg.pos = Vector3f(load(L.out[0]), load(L.out[1]), load(L.out[2]));
    seg.dir = Vector3f(load(L.out[3]), load(L.out[4]), load(L.out[5]));
    seg.n0 = Vector3f(load(L.out[6]), load(L.out[7]), load(L.out[8]));
    seg.n1 = Vector3f(load(L.out[9]), load(L.out[10]), load(L.out[11]));
    seg.t_min = load(L.out_t[0]);
    seg.t_max = load(L.out_t[1]);
    seg.neighbours = dr::load<Int32>(L.next.data(), 2 * n);
}

} // namespace

bool join_edge_chains(DfrSegmentLines &seg, const Vector3f &source, const Float &wedge, const Bool &use, size_t n) {
    if (n < 2)
        return false;
    const HostSegments in = read_segments(seg, source, wedge, use);
    std::vector<Seg> g = to_segments(in, n);
    size_t n_ok = 0;
    for (const Seg &s : g)
        n_ok += s.ok ? 1 : 0;
    if (n_ok < 2)
        return false;
    if (seg.scene)
        read_reaches(*seg.scene, seg, g);
    Links links = link_ends(g);
    const LinesOut L = put_chains_on_lines(in, g, links, seg.own_points, seg.held_runs);
    if (!L.any)
        return false;
    write_back(seg, L, n);
    return true;
}

} // namespace zarn::dfr_host
