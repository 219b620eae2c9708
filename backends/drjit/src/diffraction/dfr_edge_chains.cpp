// The chain pass of dfr_edge_chains.h, on the host in double precision.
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
#include <vector>

namespace zarn::dfr_host {

namespace {

using V = std::array<double, 3>;

V sub(const V &a, const V &b) { return { a[0] - b[0], a[1] - b[1], a[2] - b[2] }; }
V add(const V &a, const V &b) { return { a[0] + b[0], a[1] + b[1], a[2] + b[2] }; }
V mul(const V &a, double s) { return { a[0] * s, a[1] * s, a[2] * s }; }
double dot(const V &a, const V &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V cross(const V &a, const V &b) {
    return { a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0] };
}
double norm(const V &a) { return std::sqrt(dot(a, a)); }
double inf(const V &a) { return std::max({ std::fabs(a[0]), std::fabs(a[1]), std::fabs(a[2]) }); }
bool finite(const V &a) { return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]); }
/// a across the unit vector w, normalised; zero when a is along w.
V across(const V &a, const V &w) {
    const V r = sub(a, mul(w, dot(a, w)));
    const double l = norm(r);
    return l > 0.0 ? mul(r, 1.0 / l) : V{ 0.0, 0.0, 0.0 };
}

/// The single-precision step relative to a magnitude: a coordinate x is
/// rounded by at most half of kStep |x|.
constexpr double kStep = 1.1920928955078125e-07;
/// The largest angle between face normals of segments that join: the planes
/// of a mesh's faces are known to their corners' rounding over the faces'
/// width, which can be a sliver's; above this the faces are others.
constexpr double kFaceCap = 0.05;
/// How far along the edge, over its width, a face may reach past its
/// segment's ends and still turn about the edge only as rounding turns it.
/// A face holds its segment, whose rounded ends tilt it along the edge by
/// a, and a corner of its own reaching l times its width past either end:
/// about the corner the plane turns about the edge by l a (a strip meshed
/// aslant, 2 cm segments 100 km out: 5 degrees), where the faces of an edge
/// in one piece turn by the rounding over their width.
constexpr double kFaceLean = 2.0;

/// How far face normals m and k of one edge may turn apart about its unit
/// direction w as the rounding of their segments turns faces reaching past
/// them: kFaceLean times how much more one tilts along the edge than the
/// other, as far as that rounding (`tilt`, of the two together) tilts them.
double lean_turn(const V &m, const V &k, const V &w, double tilt) {
    return kFaceLean * std::min(std::fabs(dot(sub(m, k), w)), tilt);
}

struct Seg {
    V a, b;     // ends: t_min and t_max
    V pos;      // the stored point
    V n[2];     // unit face normals
    double len = 0.0;
    double tol = 0.0;   // how far the ends may lie from the vertices they stand for
    double wedge = 0.0;
    float src[3] = { 0.f, 0.f, 0.f };
    bool ok = false;
    const V &end(int s) const { return s ? b : a; }
};

/// How far the rounding of its ends may tilt a segment, as `continues`
/// allows two segments to tilt apart.
double own_tilt(const Seg &s) { return 4.0 * kStep * std::max(inf(s.a), inf(s.b)) / s.len; }

/// A link from one end of a segment to an end of the next: the segment, its
/// end, and whether its faces come in the other order (0 or 1).
struct Link {
    int32_t seg = -1;
    int side = 0;
    int swap = 0;
};

std::vector<float> host(const Float &x) { return download_uint32_array(x); }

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

/// Ends of one source in one cell beyond which none of them joins: a point
/// where that many segments meet is a vertex of many edges, not a straight
/// edge split in two, and weighing every pair there would cost their square.
constexpr uint32_t kCrowdedCell = 64;

/// The ends of the usable segments by cell, each at the level of its own
/// tolerance. A far state's ends, whose tolerance is the rounding of far
/// coordinates, sit in coarse cells of their own and leave the fine cells of
/// the others as they were. A query visits its own level and the coarser
/// ones, at most two cells along each axis of each; a pair of ends at two
/// levels is met once, from the end at the finer one.
class EndCells {
public:
    explicit EndCells(const std::vector<Seg> &g) : level_(g.size(), -1) {
        std::vector<int> Ls;
        for (const Seg &s : g)
            if (s.ok)
                Ls.push_back(level_of(s.tol));
        std::sort(Ls.begin(), Ls.end());
        Ls.erase(std::unique(Ls.begin(), Ls.end()), Ls.end());
        levels_.reserve(Ls.size());
        for (int L : Ls)
            levels_.push_back({ L, 0.0 });
        size_t count = 0;
        for (size_t i = 0; i < g.size(); ++i)
            if (g[i].ok) {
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
        // the run's length, so that a query skips a crowded cell at once.
        run_.assign(count, 0);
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
                at = to;
            }
        }
    }

    /// Calls f(other end, coarser) for every end of the same source that may
    /// lie within the two tolerances of end `s` of segment i, which must be
    /// usable; `coarser`: the other end is at a coarser level, so that its
    /// own query does not meet this one. Cells holding more than
    /// kCrowdedCell such ends are not read; the result says whether the query
    /// met one (every end in such a cell meets its own).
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
                            if (run_[at] > kCrowdedCell) {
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
    size_t bucket(uint64_t key) const { return (size_t) ((key * 0x9E3779B97F4A7C15ull) >> shift_); }
    std::vector<Level> levels_;
    std::vector<int> level_;   // per segment: its index in levels_, -1 for an unusable one
    std::vector<uint32_t> first_, end_, run_;   // run_: a key's run length at its first end
    std::vector<uint64_t> key_;
    int shift_ = 63;
};

/// Whether segment j at end t continues segment i past its end s; the face
/// order in `swap`.
bool continues(const std::vector<Seg> &g, int32_t i, int s, int32_t j, int t, int &swap) {
    const Seg &p = g[i], &q = g[j];
    const V &X = p.end(s), &Y = q.end(t);
    if (inf(sub(X, Y)) > p.tol + q.tol)
        return false;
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
    auto near = [&](const V &m, const V &k) {
        return norm(sub(across(m, w), across(k, w))) <= ftol + lean_turn(m, k, w, tilt);
    };
    if (near(p.n[0], q.n[0]) && near(p.n[1], q.n[1]))
        swap = 0;
    else if (near(p.n[0], q.n[1]) && near(p.n[1], q.n[0]))
        swap = 1;
    else
        return false;
    return true;
}

struct Member {
    int32_t seg;
    int entry; // the end where the chain enters the segment
    int swap;  // face order relative to the chain's first segment
};
using Run = std::pair<size_t, size_t>;   // the first and the last member of a run

const V &near_end(const std::vector<Seg> &g, const Member &m) { return g[m.seg].end(m.entry); }
const V &far_end(const std::vector<Seg> &g, const Member &m) { return g[m.seg].end(1 - m.entry); }

/// Half the float32 step at x: how far rounding x to single precision
/// moved it at most.
double half_step(double x) {
    const double a = std::fabs(x);
    if (!(a >= 0x1p-126))
        return 0x1p-150;
    int E = 0;
    std::frexp(a, &E);
    return std::ldexp(1.0, E - 25);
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
/// cuts read them from one array however often they read a member.
struct ChainEnds {
    std::vector<V> x;
    std::vector<double> allow;
    ChainEnds(const std::vector<Seg> &g, const std::vector<Member> &c) : x(2 * c.size()), allow(2 * c.size()) {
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

} // namespace

bool join_edge_chains(DfrSegmentLines &seg, const Vector3f &source, const Float &wedge, const Bool &use, size_t n) {
    if (n < 2)
        return false;
    const Float on = dr::select(use, Float(1.f), Float(0.f));
    Vector3f pos = seg.pos, dir = seg.dir, n0 = seg.n0, n1 = seg.n1, src = source;
    Float t_min = seg.t_min, t_max = seg.t_max, wd = wedge, act = on;
    dr::schedule(pos, dir, n0, n1, src, t_min, t_max, wd, act);
    dr::eval();
    const std::vector<float> P[3] = { host(pos.x()), host(pos.y()), host(pos.z()) };
    const std::vector<float> D[3] = { host(dir.x()), host(dir.y()), host(dir.z()) };
    const std::vector<float> N0[3] = { host(n0.x()), host(n0.y()), host(n0.z()) };
    const std::vector<float> N1[3] = { host(n1.x()), host(n1.y()), host(n1.z()) };
    const std::vector<float> S[3] = { host(src.x()), host(src.y()), host(src.z()) };
    const std::vector<float> T0 = host(t_min), T1 = host(t_max), W = host(wd), A = host(act);
    auto at = [&](const std::vector<float> &v, size_t i) { return v.size() == 1 ? v[0] : v[i]; };

    std::vector<Seg> g(n);
    size_t n_ok = 0;
    for (size_t i = 0; i < n; ++i) {
        Seg &s = g[i];
        const V p{ P[0][i], P[1][i], P[2][i] }, d{ D[0][i], D[1][i], D[2][i] };
        const V a{ N0[0][i], N0[1][i], N0[2][i] }, b{ N1[0][i], N1[1][i], N1[2][i] };
        const double t0 = T0[i], t1 = T1[i], ld = norm(d), la = norm(a), lb = norm(b);
        s.wedge = W[i];
        for (int k = 0; k < 3; ++k)
            s.src[k] = at(S[k], i);
        const bool usable = finite(p) && finite(d) && finite(a) && finite(b) && std::isfinite(t0) &&
                            std::isfinite(t1) && std::isfinite(s.wedge) && std::isfinite(s.src[0]) &&
                            std::isfinite(s.src[1]) && std::isfinite(s.src[2]);
        if (!usable || at(A, i) == 0.f || !(ld > 0.0) || !(la > 0.0) || !(lb > 0.0) || !(t1 > t0))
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
        s.tol = 8.0 * kStep * (std::fabs(t0) + std::fabs(t1)) + 0.5 * kStep * std::max(inf(s.a), inf(s.b));
        // A segment whose ends are not told apart from its neighbours' far
        // ends joins nothing.
        if (!(s.len > 2.0 * s.tol) || !finite(s.a) || !finite(s.b))
            continue;
        s.ok = true;
    }
    // A state whose parameters dwarf its coordinates (its point far from its
    // segment) has ends known only to a share of their distance from the
    // origin that no mesh rounding gives, and joins nothing.
    for (Seg &s : g)
        s.ok = s.ok && s.tol <= 1e-4 * (std::max(inf(s.a), inf(s.b)) + 1.0);
    for (const Seg &s : g)
        n_ok += s.ok ? 1 : 0;
    if (n_ok < 2)
        return false;

    // Each end's one continuing neighbour, if it has exactly one. A pair of
    // ends that one query alone meets is weighed both ways there.
    const EndCells cells(g);
    std::vector<Link> link(2 * n), one(2 * n);
    std::vector<uint8_t> count(2 * n, 0);
    auto meet = [&](int32_t i, int s, int32_t j, int t) {
        const size_t e = 2 * (size_t) i + s;
        int swap = 0;
        if (count[e] < 2 && continues(g, i, s, j, t, swap)) {
            ++count[e];
            one[e] = Link{ j, t, swap };
        }
    };
    for (size_t i = 0; i < n; ++i) {
        if (!g[i].ok)
            continue;
        for (int s = 0; s < 2; ++s) {
            const bool crowded = cells.near(g, i, s, [&](uint32_t e, bool coarser) {
                const int32_t j = (int32_t) (e / 2);
                const int t = (int) (e % 2);
                if (j == (int32_t) i)
                    return;
                meet((int32_t) i, s, j, t);
                if (coarser)
                    meet(j, t, (int32_t) i, s);
            });
            if (crowded)
                count[2 * i + s] = 2;   // as an end with two neighbours: no link
        }
    }
    for (size_t e = 0; e < 2 * n; ++e)
        if (count[e] == 1)
            link[e] = one[e];
    // Only links both ends agree on.
    auto linked = [&](int32_t i, int s) -> const Link * {
        const Link &l = link[2 * (size_t) i + s];
        if (l.seg < 0)
            return nullptr;
        const Link &back = link[2 * (size_t) l.seg + l.side];
        return back.seg == i && back.side == s ? &l : nullptr;
    };

    std::vector<float> out[12], out_t[2];
    std::vector<int32_t> next;
    bool any = false;
    std::vector<char> seen(n, 0);
    std::vector<Member> chain;
    std::vector<Run> runs;
    std::vector<char> cut_at;
    std::vector<float> vertex_at;
    // The chain from segment `from`, entered at its end `entry`, on to a free
    // end or round to `from` again (then true: a closed loop).
    auto walk = [&](int32_t from, int entry) {
        chain.clear();
        int32_t cur = from;
        int swap = 0;
        for (size_t steps = 0; steps <= n; ++steps) {
            chain.push_back({ cur, entry, swap });
            const Link *l = linked(cur, 1 - entry);
            if (!l)
                return false;
            if (l->seg == from)
                return true;
            cur = l->seg;
            entry = l->side;
            swap ^= l->swap;
        }
        return false;
    };
    // The float direction every member of [lo, hi] already holds, up to its
    // sense, turned along the chain (false where they differ): members an
    // earlier pass put on one line, handed back (the builder's states in an
    // accumulation), keep that line's direction rather than take the chord
    // through their rounded ends, which would tilt it by that rounding over
    // the run's length. It must still pass every end as `straight` asks.
    auto held_direction = [&](size_t lo, size_t hi, float (&ef)[3], V &e) {
        const size_t i = (size_t) chain[lo].seg;
        const float h[3] = { D[0][i], D[1][i], D[2][i] };
        for (size_t c = lo + 1; c <= hi; ++c) {
            const size_t j = (size_t) chain[c].seg;
            const bool same = D[0][j] == h[0] && D[1][j] == h[1] && D[2][j] == h[2];
            const bool opposite = D[0][j] == -h[0] && D[1][j] == -h[1] && D[2][j] == -h[2];
            if (!same && !opposite)
                return false;
        }
        const float sense = chain[lo].entry == 0 ? 1.f : -1.f;
        const V d{ sense * h[0], sense * h[1], sense * h[2] };
        if (!(norm(d) > 0.0))
            return false;
        e = mul(d, 1.0 / norm(d));
        for (int k = 0; k < 3; ++k)
            ef[k] = (float) d[k];
        return passes(g, chain, lo, hi, e);
    };
    // Members [lo, hi] of the chain on one line along e, with the run's
    // faces; false where their faces are not one pair. The line is written
    // once for the whole run: its origin, the run's first vertex rounded to
    // float32, and its direction, and each vertex between members once, as
    // its distance from that origin rounded to float32, so that the end one
    // member's stretch stops at is the float the next one's starts at. Every
    // member holds that origin (its own stretch as its parameters), so that
    // a route measures one stationary point from it for all of them and the
    // end steps inside the run add up to one: the run steps only at its two
    // ends. With `own_points` each member holds its own entry vertex on the
    // line instead (the first member's is the origin itself), its entry at
    // parameter 0.
    auto put_on_line = [&](size_t lo, size_t hi, const V &chord) {
        float ef[3];
        V e;
        if (!held_direction(lo, hi, ef, e)) {
            e = chord;
            for (int k = 0; k < 3; ++k)
                ef[k] = (float) e[k];
        }
        // The run's faces: the segments' normals across the line, weighted
        // by length, each within the cap of the mean.
        V F[2] = { { 0.0, 0.0, 0.0 }, { 0.0, 0.0, 0.0 } };
        for (size_t c = lo; c <= hi; ++c)
            for (int f = 0; f < 2; ++f)
                F[f] = add(F[f], mul(across(g[chain[c].seg].n[f ^ chain[c].swap], e), g[chain[c].seg].len));
        bool faces = norm(F[0]) > 0.0 && norm(F[1]) > 0.0;
        for (int f = 0; f < 2 && faces; ++f)
            F[f] = mul(F[f], 1.0 / norm(F[f]));
        for (size_t c = lo; c <= hi; ++c)
            for (int f = 0; f < 2 && faces; ++f) {
                const Seg &m = g[chain[c].seg];
                const V &nf = m.n[f ^ chain[c].swap];
                faces = norm(sub(across(nf, e), F[f])) <= kFaceCap + lean_turn(nf, F[f], e, own_tilt(m));
            }
        if (!faces)
            return false;

        if (!any) {
            any = true;
            const std::vector<float> *src[12] = { &P[0], &P[1], &P[2], &D[0], &D[1], &D[2],
                                                  &N0[0], &N0[1], &N0[2], &N1[0], &N1[1], &N1[2] };
            for (int k = 0; k < 12; ++k)
                out[k].assign(src[k]->begin(), src[k]->begin() + (std::ptrdiff_t) n);
            out_t[0].assign(T0.begin(), T0.begin() + (std::ptrdiff_t) n);
            out_t[1].assign(T1.begin(), T1.begin() + (std::ptrdiff_t) n);
            next.assign(2 * n, -1);
        }
        for (size_t c = lo; c <= hi; ++c) {
            const Member &m = chain[c];
            if (c > lo)
                next[2 * (size_t) m.seg + m.entry] = chain[c - 1].seg;
            if (c < hi)
                next[2 * (size_t) m.seg + 1 - m.entry] = chain[c + 1].seg;
        }
        // The origin and the vertices along the line from it, the one
        // between two members where their ends meet (each within its
        // rounding of the other), never behind the one before.
        const V O = near_end(g, chain[lo]);
        const float of[3] = { (float) O[0], (float) O[1], (float) O[2] };
        const V Of{ of[0], of[1], of[2] };
        vertex_at.assign(hi - lo + 2, 0.f);
        for (size_t c = lo + 1; c <= hi + 1; ++c) {
            const V x = c <= hi ? mul(add(far_end(g, chain[c - 1]), near_end(g, chain[c])), 0.5)
                                : far_end(g, chain[hi]);
            vertex_at[c - lo] = std::max(vertex_at[c - 1 - lo], (float) dot(sub(x, Of), e));
        }
        for (size_t c = lo; c <= hi; ++c) {
            const Member &m = chain[c];
            const size_t i = (size_t) m.seg;
            // Its own direction where it enters at its start, else reversed.
            const float sign = m.entry == 0 ? 1.f : -1.f;
            const float in = vertex_at[c - lo], to = vertex_at[c + 1 - lo];
            if (seg.own_points) {
                const V p = add(Of, mul(e, (double) in));
                const float span = (float) ((double) to - (double) in);
                for (int k = 0; k < 3; ++k)
                    out[k][i] = (float) p[k];
                out_t[0][i] = sign > 0.f ? 0.f : -span;
                out_t[1][i] = sign > 0.f ? span : 0.f;
            } else {
                for (int k = 0; k < 3; ++k)
                    out[k][i] = of[k];
                out_t[0][i] = sign > 0.f ? in : -to;
                out_t[1][i] = sign > 0.f ? to : -in;
            }
            for (int k = 0; k < 3; ++k)
                out[3 + k][i] = sign * ef[k];
            for (int f = 0; f < 2; ++f) {
                const V &nf = F[f ^ m.swap];
                for (int k = 0; k < 3; ++k)
                    out[6 + 3 * f + k][i] = (float) nf[k];
            }
        }
        return true;
    };
    // The runs of states an earlier pass put on lines, handed back: each
    // stretch of the chain whose members hold one direction (up to sense),
    // and pass every end as held_direction asks, is the run that pass cut,
    // read as it is. Cutting such members again from their rounded ends
    // may put the bend a member or two elsewhere (far out a bend of a few
    // degrees hides within the rounding for several members), which moves
    // those members onto the other line and tilts the run that lost its
    // one direction. The members between such stretches are cut as before.
    // Fills `runs`, and `held` (per run, whether it is one held); leaves
    // `held` empty where the chain has no such stretch.
    std::vector<char> held;
    std::vector<Member> part;
    std::vector<Run> part_runs;
    auto held_runs = [&](size_t M) {
        auto same = [&](size_t c) {
            const size_t i = (size_t) chain[c - 1].seg, j = (size_t) chain[c].seg;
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
                      held_direction(stretches[k].first, stretches[k].second, ef, e);
            any_held = any_held || kept[k];
        }
        if (!any_held || stretches.size() < 2)
            return;
        auto rest = [&](size_t lo, size_t hi) {
            V e;
            if (hi == lo || straight(g, chain, lo, hi, e)) {
                runs.emplace_back(lo, hi);
                held.push_back(0);
                return;
            }
            part.assign(chain.begin() + (std::ptrdiff_t) lo, chain.begin() + (std::ptrdiff_t) hi + 1);
            part_runs.clear();
            cut(g, part, part_runs, cut_at);
            for (const Run &r : part_runs) {
                runs.emplace_back(r.first + lo, r.second + lo);
                held.push_back(0);
            }
        };
        size_t from = 0;
        for (size_t k = 0; k < stretches.size(); ++k) {
            if (!kept[k])
                continue;
            if (stretches[k].first > from)
                rest(from, stretches[k].first - 1);
            runs.push_back(stretches[k]);
            held.push_back(1);
            from = stretches[k].second + 1;
        }
        if (from < M)
            rest(from, M - 1);
    };
    for (size_t i0 = 0; i0 < n; ++i0) {
        if (seen[i0] || !g[i0].ok || (!linked((int32_t) i0, 0) && !linked((int32_t) i0, 1)))
            continue;
        // Back to the free end through the start side, then forward.
        int32_t cur = (int32_t) i0;
        int out_side = 0;
        bool cycle = false;
        for (size_t steps = 0;; ++steps) {
            const Link *l = linked(cur, out_side);
            if (!l)
                break;
            cur = l->seg;
            out_side = 1 - l->side;
            if (cur == (int32_t) i0 || steps > n) {
                cycle = true;
                break;
            }
        }
        const bool closed = cycle ? walk((int32_t) i0, 0) : walk(cur, out_side);
        for (const Member &m : chain)
            seen[(size_t) m.seg] = 1;
        if (chain.size() < 2)
            continue;
        // A chain that is not straight, a closed one always, is cut at its
        // bends into straight runs. A closed one is opened at a bend that
        // both passes stop at and cut again, so that no run ends where it
        // was opened; one without such a bend stays as it is.
        runs.clear();
        held.clear();
        V e;
        if (seg.held_runs && !closed)
            held_runs(chain.size());
        if (held.empty()) {
            if (!closed && straight(g, chain, 0, chain.size() - 1, e))
                runs.emplace_back(0, chain.size() - 1);
            else
                cut(g, chain, runs, cut_at);
        }
        if (closed) {
            const auto at = std::find(cut_at.begin() + 1, cut_at.end() - 1, 1);
            runs.clear();
            if (at != cut_at.end() - 1) {
                const Member m = chain[(size_t) (at - cut_at.begin())];
                walk(m.seg, m.entry);
                cut(g, chain, runs, cut_at);
            }
        }
        for (size_t r = 0; r < runs.size(); ++r) {
            const Run &run = runs[r];
            if (run.second > run.first && ((!held.empty() && held[r]) || straight(g, chain, run.first, run.second, e)))
                put_on_line(run.first, run.second, e);
        }
    }
    if (!any)
        return false;
    auto load = [&](const std::vector<float> &v) { return dr::load<Float>(v.data(), n); };
    seg.pos = Vector3f(load(out[0]), load(out[1]), load(out[2]));
    seg.dir = Vector3f(load(out[3]), load(out[4]), load(out[5]));
    seg.n0 = Vector3f(load(out[6]), load(out[7]), load(out[8]));
    seg.n1 = Vector3f(load(out[9]), load(out[10]), load(out[11]));
    seg.t_min = load(out_t[0]);
    seg.t_max = load(out_t[1]);
    seg.neighbours = dr::load<Int32>(next.data(), 2 * n);
    return true;
}

namespace {

/// Triangles a hub's shared list holds at least; fewer go into each chain's
/// own list.
constexpr size_t kSharedList = 16;

/// A triangle at a hub: the unit direction of its farther corner from the
/// hub, the inverse of that corner's distance, the rounding of the two
/// corners and of their sides over that distance (`beta`), and how far its
/// hub corner lies from the hub's first one over that distance (`gap`).
struct HubItem {
    double u[3];
    double inv, beta, gap;
    int32_t row;
};

/// The items in a tree of their directions' boxes, each node holding the
/// largest inv, beta and gap below it, to find the items whose direction
/// may lie within a chain plane's allowance of that plane (query).
class HubTree {
public:
    explicit HubTree(std::vector<HubItem> items) : items_(std::move(items)) {
        if (items_.empty())
            return;
        std::vector<std::array<size_t, 3>> stack{ { 0, 0, items_.size() } };
        nodes_.emplace_back();
        while (!stack.empty()) {
            const auto [at, b, e] = stack.back();
            stack.pop_back();
            Node nd;
            for (int k = 0; k < 3; ++k)
                nd.lo[k] = INFINITY, nd.hi[k] = -INFINITY;
            for (size_t i = b; i < e; ++i) {
                const HubItem &it = items_[i];
                for (int k = 0; k < 3; ++k)
                    nd.lo[k] = std::min(nd.lo[k], it.u[k]), nd.hi[k] = std::max(nd.hi[k], it.u[k]);
                nd.inv = std::max(nd.inv, it.inv);
                nd.beta = std::max(nd.beta, it.beta);
                nd.gap = std::max(nd.gap, it.gap);
            }
            if (e - b <= 8) {
                nd.first = b, nd.count = e - b;
                nodes_[at] = nd;
                continue;
            }
            int axis = 0;
            for (int k = 1; k < 3; ++k)
                if (nd.hi[k] - nd.lo[k] > nd.hi[axis] - nd.lo[axis])
                    axis = k;
            const size_t mid = b + (e - b) / 2;
            std::nth_element(items_.begin() + (std::ptrdiff_t) b, items_.begin() + (std::ptrdiff_t) mid,
                             items_.begin() + (std::ptrdiff_t) e,
                             [axis](const HubItem &p, const HubItem &q) { return p.u[axis] < q.u[axis]; });
            nd.first = nodes_.size(), nd.count = 0;
            nodes_[at] = nd;
            nodes_.emplace_back();
            nodes_.emplace_back();
            stack.push_back({ nd.first, b, mid });
            stack.push_back({ nd.first + 1, mid, e });
        }
    }

    /// Appends to `out` the rows of the items within the allowance of the
    /// plane of unit normal f (a superset: each is weighed after): A + T s
    /// + W inv + T gap + beta, s the sine of the item's direction to the
    /// nearest of the unit `lines` (1 without lines: a plane is turned about
    /// its chain's line by at most T, so near that line it is held closer).
    void query(const V &f, double A, double W, double T, const std::vector<V> &lines,
               std::vector<int32_t> &out) const {
        if (nodes_.empty())
            return;
        const double slack = 1.0 + 1e-6;
        // The largest sine to the lines over a box (by the cosine's range).
        const auto sine = [&](const double (&lo)[3], const double (&hi)[3]) {
            if (lines.empty())
                return 1.0;
            double best = 0.0;
            for (const V &e : lines) {
                double mid = 0.0, half = 0.0, ll = 0.0;
                for (int k = 0; k < 3; ++k) {
                    mid += 0.5 * (lo[k] + hi[k]) * e[k];
                    half += 0.5 * (hi[k] - lo[k]) * std::fabs(e[k]);
                    ll += std::max(lo[k] * lo[k], hi[k] * hi[k]);
                }
                // |u|^2 at most ll over the box; the cosine at least `least`.
                const double least = std::max(0.0, std::fabs(mid) - half * slack - 1e-12);
                best = std::max(best, std::sqrt(std::max(0.0, ll * slack - least * least)));
                if (best >= 1.0)
                    return 1.0;
            }
            return std::min(best, 1.0);
        };
        std::vector<size_t> stack{ 0 };
        while (!stack.empty()) {
            const Node &nd = nodes_[stack.back()];
            stack.pop_back();
            double mid = 0.0, half = 0.0;
            for (int k = 0; k < 3; ++k) {
                mid += 0.5 * (nd.lo[k] + nd.hi[k]) * f[k];
                half += 0.5 * (nd.hi[k] - nd.lo[k]) * std::fabs(f[k]);
            }
            const double least = std::max(0.0, std::fabs(mid) - half * slack - 1e-12);
            if (least > (A + T * sine(nd.lo, nd.hi) + W * nd.inv + T * nd.gap + nd.beta) * slack + 1e-12)
                continue;
            if (nd.count == 0) {
                stack.push_back(nd.first);
                stack.push_back(nd.first + 1);
                continue;
            }
            for (size_t i = nd.first; i < nd.first + nd.count; ++i) {
                const HubItem &it = items_[i];
                const double h = std::fabs(it.u[0] * f[0] + it.u[1] * f[1] + it.u[2] * f[2]);
                const double one[3] = { it.u[0], it.u[1], it.u[2] };
                if (!(h > (A + T * sine(one, one) + W * it.inv + T * it.gap + it.beta) * slack + 1e-12))
                    out.push_back(it.row);
            }
        }
    }

private:
    struct Node {
        double lo[3], hi[3];
        double inv = 0.0, beta = 0.0, gap = 0.0;
        size_t first = 0, count = 0;
    };
    std::vector<HubItem> items_;
    std::vector<Node> nodes_;
};

/// Segments joined through `neighbours` (two per segment, -1 for none), by
/// union: the chain of each segment (-1 for a segment alone) and the count.
std::vector<int32_t> chains_of(const std::vector<int32_t> &next, size_t n, int32_t &count) {
    std::vector<int32_t> up(n);
    for (size_t i = 0; i < n; ++i)
        up[i] = (int32_t) i;
    auto root = [&](int32_t i) {
        while (up[(size_t) i] != i)
            i = up[(size_t) i] = up[(size_t) up[(size_t) i]];
        return i;
    };
    std::vector<char> linked(n, 0);
    for (size_t i = 0; i < n; ++i)
        for (int s = 0; s < 2; ++s) {
            const int32_t j = next[2 * i + s];
            if (j < 0 || (size_t) j >= n || (size_t) j == i)
                continue;
            linked[i] = linked[(size_t) j] = 1;
            const int32_t a = root((int32_t) i), b = root(j);
            if (a != b)
                up[(size_t) std::max(a, b)] = std::min(a, b);
        }
    std::vector<int32_t> id(n, -1), chain(n, -1);
    count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!linked[i])
            continue;
        int32_t &c = id[(size_t) root((int32_t) i)];
        if (c < 0)
            c = count++;
        chain[i] = c;
    }
    return chain;
}


} // namespace

ChainFaces find_chain_faces(const Scene &scene, const DfrSegmentLines &seg, const Int32 &pass, size_t n,
                            bool shared_hubs, size_t hub_work) {
    if (seg.neighbours.size() < 2 * n || n == 0 || pass.size() < 2 * n)
        return ChainFaces();
    const UInt32 i = dr::arange<UInt32>(n);
    return find_chain_faces(scene, seg, dr::gather<Int32>(pass, 2u * i), dr::gather<Int32>(pass, 2u * i + 1u), n,
                            shared_hubs, hub_work);
}

ChainFaces find_chain_faces(const Scene &scene, const DfrSegmentLines &seg, const Int32 &f0, const Int32 &f1,
                            size_t n, bool shared_hubs, size_t hub_work) {
    ChainFaces out;
    if (seg.neighbours.size() < 2 * n || n == 0 || f0.size() < n || f1.size() < n)
        return out;
    const std::vector<int32_t> next = download_uint32_array(seg.neighbours);
    int32_t chains = 0;
    out.chain = chains_of(next, n, chains);
    if (chains == 0) {
        out.chain.clear();
        return out;
    }
    const MeshTriangleInfo<Float> &rows = scene.triangle_info_jit;
    const size_t T = rows.p0.x().size();
    const Vector3i &corners = scene.geometry.faces;
    const size_t NV = (size_t) scene.geometry.vertex_count();

    const UInt32 lane = dr::arange<UInt32>(n);
    const auto head = [&](const Float &x) { return dr::gather<Float>(x, lane); };
    Float px = head(seg.pos.x()), py = head(seg.pos.y()), pz = head(seg.pos.z());
    Float dx = head(seg.dir.x()), dy = head(seg.dir.y()), dz = head(seg.dir.z());
    Float ax = head(seg.n0.x()), ay = head(seg.n0.y()), az = head(seg.n0.z());
    Float bx = head(seg.n1.x()), by = head(seg.n1.y()), bz = head(seg.n1.z());
    Float t0 = head(seg.t_min), t1 = head(seg.t_max);
    Int32 g0 = dr::gather<Int32>(f0, lane), g1 = dr::gather<Int32>(f1, lane);
    dr::schedule(px, py, pz, dx, dy, dz, ax, ay, az, bx, by, bz, t0, t1, g0, g1);
    dr::eval();
    const std::vector<float> P[3] = { host(px), host(py), host(pz) }, D[3] = { host(dx), host(dy), host(dz) };
    const std::vector<float> N0[3] = { host(ax), host(ay), host(az) }, N1[3] = { host(bx), host(by), host(bz) };
    const std::vector<float> T0 = host(t0), T1 = host(t1);
    const std::vector<int32_t> A = download_uint32_array(g0), B = download_uint32_array(g1);

    // Each chain's line (that of its first segment, which the pass put on
    // it) and its two face normals.
    out.faces.assign((size_t) chains, {});
    out.line.assign((size_t) chains, {});
    out.normal.assign((size_t) chains, {});
    out.uses.assign((size_t) chains, {});
    std::vector<std::array<V, 2>> normal((size_t) chains);
    std::vector<char> framed((size_t) chains, 0);
    std::vector<V> end_a(n), end_b(n);
    std::vector<double> tol(n, 0.0);
    for (size_t k = 0; k < n; ++k) {
        const int32_t c = out.chain[k];
        if (c < 0)
            continue;
        const V p{ P[0][k], P[1][k], P[2][k] }, d0{ D[0][k], D[1][k], D[2][k] };
        const double ld = norm(d0);
        const V d = ld > 0.0 ? mul(d0, 1.0 / ld) : V{ 0.0, 0.0, 0.0 };
        end_a[k] = add(p, mul(d, T0[k]));
        end_b[k] = add(p, mul(d, T1[k]));
        // The ends as the state composes them against the vertices they
        // stand for, and those vertices as the triangle rows give them.
        tol[k] = 8.0 * kStep * (std::fabs(T0[k]) + std::fabs(T1[k])) +
                 2.0 * kStep * std::max(inf(end_a[k]), inf(end_b[k]));
        if (!framed[(size_t) c] && ld > 0.0 && finite(p) && finite(d)) {
            framed[(size_t) c] = 1;
            out.line[(size_t) c] = { p[0], p[1], p[2], d[0], d[1], d[2] };
            const V m0{ N0[0][k], N0[1][k], N0[2][k] }, m1{ N1[0][k], N1[1][k], N1[2][k] };
            const double l0 = norm(m0), l1 = norm(m1);
            normal[(size_t) c] = { l0 > 0.0 ? mul(m0, 1.0 / l0) : V{ 0.0, 0.0, 0.0 },
                                   l1 > 0.0 ? mul(m1, 1.0 / l1) : V{ 0.0, 0.0, 0.0 } };
            const V &u = normal[(size_t) c][0], &w = normal[(size_t) c][1];
            out.normal[(size_t) c] = { u[0], u[1], u[2], w[0], w[1], w[2] };
        }
    }
    const auto along = [&](int32_t c, const V &x) {
        const auto &l = out.line[(size_t) c];
        return dot(sub(x, V{ l[0], l[1], l[2] }), V{ l[3], l[4], l[5] });
    };
    const auto valid = [&](int32_t g) { return g >= 0 && (size_t) g < T; };

    // The rows of the faces the segments carry: their vertices and corners.
    std::vector<int32_t> own;
    for (size_t k = 0; k < n; ++k)
        if (out.chain[k] >= 0)
            for (int32_t g : { A[k], B[k] })
                if (valid(g))
                    own.push_back(g);
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    struct Rows {
        std::vector<int32_t> id, vertex[3];
        std::vector<float> p[3], e1[3], e2[3];
        /// Side k of row r (none for k = 0), as float32 holds it.
        V side(size_t r, int k) const {
            if (k == 0)
                return V{ 0.0, 0.0, 0.0 };
            const std::vector<float>(&e)[3] = k == 1 ? e1 : e2;
            return V{ e[0][r], e[1][r], e[2][r] };
        }
        V corner(size_t r, int k) const {
            const V p0{ p[0][r], p[1][r], p[2][r] };
            if (k == 0)
                return p0;
            const std::vector<float>(&e)[3] = k == 1 ? e1 : e2;
            return add(p0, V{ e[0][r], e[1][r], e[2][r] });
        }
    };
    const auto fetch = [&](const std::vector<int32_t> &ids) {
        Rows r;
        r.id = ids;
        if (ids.empty())
            return r;
        const UInt32 at = dr::load<UInt32>(ids.data(), ids.size());
        Int32 v[3];
        Float q[9];
        for (int k = 0; k < 3; ++k) {
            v[k] = dr::gather<Int32>(corners[k], at);
            q[k] = dr::gather<Float>(rows.p0[k], at);
            q[3 + k] = dr::gather<Float>(rows.e1[k], at);
            q[6 + k] = dr::gather<Float>(rows.e2[k], at);
        }
        dr::schedule(v[0], v[1], v[2], q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8]);
        dr::eval();
        for (int k = 0; k < 3; ++k) {
            r.vertex[k] = download_uint32_array(v[k]);
            r.p[k] = host(q[k]);
            r.e1[k] = host(q[3 + k]);
            r.e2[k] = host(q[6 + k]);
        }
        return r;
    };
    const Rows carried = fetch(own);

    // How far a point x lies from plane h of chain c, measured from the
    // line: only to tell which of the chain's planes holds a face.
    const auto off_plane = [&](int32_t c, int h, const V &x) {
        const auto &l = out.line[(size_t) c];
        return std::fabs(dot(sub(x, V{ l[0], l[1], l[2] }), normal[(size_t) c][h]));
    };
    const auto from_line = [&](int32_t c, const V &x) {
        const auto &l = out.line[(size_t) c];
        const V r = sub(x, V{ l[0], l[1], l[2] }), e{ l[3], l[4], l[5] };
        return norm(sub(r, mul(e, dot(r, e))));
    };
    // The float32 rounding of a point's coordinates across the unit normal f.
    const auto step_across = [](const V &f, const V &x) {
        return std::fabs(f[0]) * half_step(x[0]) + std::fabs(f[1]) * half_step(x[1]) +
               std::fabs(f[2]) * half_step(x[2]);
    };

    // Per chain and plane, how far its direction may tilt out of the plane:
    // it runs through the chain's extreme ends, each known to the rounding
    // of its coordinates (and of the state that composes it) across it.
    std::vector<double> first((size_t) chains, INFINITY), last((size_t) chains, -INFINITY);
    std::vector<std::array<V, 2>> extreme((size_t) chains);
    std::vector<std::array<double, 2>> composed((size_t) chains, { 0.0, 0.0 });
    for (size_t k = 0; k < n; ++k) {
        const int32_t c = out.chain[k];
        if (c < 0 || !framed[(size_t) c])
            continue;
        for (const V &X : { end_a[k], end_b[k] }) {
            const double t = along(c, X), slack = 8.0 * kStep * (std::fabs(T0[k]) + std::fabs(T1[k]));
            if (t < first[(size_t) c])
                first[(size_t) c] = t, extreme[(size_t) c][0] = X, composed[(size_t) c][0] = slack;
            if (t > last[(size_t) c])
                last[(size_t) c] = t, extreme[(size_t) c][1] = X, composed[(size_t) c][1] = slack;
        }
    }
    std::vector<std::array<double, 2>> tilt((size_t) chains, { 1.0, 1.0 });
    for (size_t c = 0; c < (size_t) chains; ++c)
        for (int h = 0; h < 2 && framed[c] && last[c] > first[c]; ++h)
            tilt[c][h] = (2.0 * step_across(normal[c][h], extreme[c][0]) + composed[c][0] +
                          2.0 * step_across(normal[c][h], extreme[c][1]) + composed[c][1]) /
                         (last[c] - first[c]);

    // A triangle lies in a plane of the chain when its corners' heights off
    // it, each from a corner of the same triangle on the chain's line (a
    // mesh vertex the triangle shares with the edge), are what the plane
    // gives within their rounding. Within one row the rounding of where
    // the triangle is placed cancels and the line's own rounding stays out:
    // a height is known to the float32 rounding of its two corners across
    // the plane, of the row's sides, of the plane's normal over their
    // distance, and, along the edge, to the tilt of the chain's direction.
    const auto rounding_error = [&](const Rows &rw, size_t r, int k, int j, const V &f) {
        const V y = rw.corner(r, k), v = rw.corner(r, j), d = sub(y, v);
        return step_across(f, y) + step_across(f, v) + kStep * (norm(rw.side(r, k)) + norm(rw.side(r, j)) + norm(d));
    };
    const auto height = [&](const Rows &rw, size_t r, int k, int j, int32_t c, int h, double &error) {
        const V &f = normal[(size_t) c][h];
        const V y = rw.corner(r, k), v = rw.corner(r, j), d = sub(y, v);
        const auto &l = out.line[(size_t) c];
        error = rounding_error(rw, r, k, j, f) + tilt[(size_t) c][h] * std::fabs(dot(d, V{ l[3], l[4], l[5] }));
        return dot(d, f);
    };
    // Per chain and plane, the turn about the line that its own faces
    // allow: each corner off the line bounds it to its height's error over
    // its distance from the line, so the plane is known to the rounding of
    // its faces' corners over the faces' width. Faces that do not share one
    // plane within that (a chain may join faces turned by up to kFaceCap)
    // allow the turns between theirs.
    std::vector<std::array<double, 2>> turn_lo((size_t) chains, { -INFINITY, -INFINITY }),
        turn_hi((size_t) chains, { INFINITY, INFINITY });
    // The nearest along the line of the corners `on` of a triangle to its corner q.
    const auto nearest = [&](int32_t c, const V (&x)[3], const bool (&on)[3], int q) {
        int j = -1;
        double best = INFINITY;
        for (int p = 0; p < 3; ++p) {
            const double gap = std::fabs(along(c, x[p]) - along(c, x[q]));
            if (on[p] && gap < best)
                best = gap, j = p;
        }
        return j;
    };

    // A face of chain c with corners x, those `on` its line touching it
    // over [lo, hi]: how it leans off that stretch (ChainFace).
    const auto leaning = [&](int32_t c, int32_t g, const V (&x)[3], const bool (&on)[3], double lo, double hi,
                             int8_t plane) {
        ChainFace f{ g, plane, lo, hi };
        double down = INFINITY, up = -INFINITY;
        for (int q = 0; q < 3; ++q) {
            if (on[q] || !finite(x[q]))
                continue;
            // A corner within the rounding of its coordinates of the line
            // (one a large triangle's side holds beyond the segment) lies
            // where it touches it.
            const double w = from_line(c, x[q]), a = along(c, x[q]);
            if (!(w > 2.0 * kStep * inf(x[q]))) {
                f.t_lo = std::min(f.t_lo, a);
                f.t_hi = std::max(f.t_hi, a);
                continue;
            }
            down = std::min(down, (a - lo) / w);
            up = std::max(up, (a - hi) / w);
            f.depth = std::max(f.depth, w);
        }
        if (f.depth > 0.0)
            f.lean_lo = down, f.lean_hi = up;
        return f;
    };

    // The chains' vertices: the corners of their faces at their segments'
    // ends, as (vertex, chain) pairs, and each face's plane.
    std::vector<std::pair<int32_t, int32_t>> at_line;
    std::vector<std::vector<ChainFace>> &faces = out.faces;
    for (size_t k = 0; k < n; ++k) {
        const int32_t c = out.chain[k];
        if (c < 0 || !framed[(size_t) c])
            continue;
        for (int32_t g : { A[k], B[k] }) {
            if (!valid(g))
                continue;
            const size_t r = (size_t) (std::lower_bound(own.begin(), own.end(), g) - own.begin());
            double lo = along(c, end_a[k]), hi = along(c, end_b[k]);
            if (lo > hi)
                std::swap(lo, hi);
            double worst[2] = { 0.0, 0.0 };
            const V x[3] = { carried.corner(r, 0), carried.corner(r, 1), carried.corner(r, 2) };
            bool on[3] = { false, false, false };
            for (int q = 0; q < 3; ++q) {
                const int32_t v = carried.vertex[q][r];
                if (!finite(x[q]))
                    continue;
                on[q] = inf(sub(x[q], end_a[k])) <= tol[k] || inf(sub(x[q], end_b[k])) <= tol[k];
                if (on[q] && v >= 0 && (size_t) v < NV)
                    at_line.emplace_back(v, c);
                for (int h = 0; h < 2; ++h)
                    worst[h] = std::max(worst[h], off_plane(c, h, x[q]));
            }
            const int8_t plane = worst[0] <= worst[1] ? 0 : 1;
            for (int q = 0; q < 3; ++q) {
                const int j = nearest(c, x, on, q);
                const double w = from_line(c, x[q]);
                if (on[q] || j < 0 || !finite(x[q]) || !(w > 0.0))
                    continue;
                double error = 0.0;
                const double up = height(carried, r, q, j, c, plane, error);
                turn_lo[(size_t) c][plane] = std::max(turn_lo[(size_t) c][plane], (up - error) / w);
                turn_hi[(size_t) c][plane] = std::min(turn_hi[(size_t) c][plane], (up + error) / w);
            }
            faces[(size_t) c].push_back(leaning(c, g, x, on, lo, hi, plane));
        }
    }
    for (size_t c = 0; c < (size_t) chains; ++c)
        for (int h = 0; h < 2; ++h) {
            double &lo = turn_lo[c][h], &hi = turn_hi[c][h];
            if (!std::isfinite(lo) || !std::isfinite(hi))
                lo = hi = 0.0;
            else if (lo > hi)
                std::swap(lo, hi);
        }
    std::sort(at_line.begin(), at_line.end());
    at_line.erase(std::unique(at_line.begin(), at_line.end()), at_line.end());

    // Every triangle with a corner at one of those vertices, in one pass
    // over the faces of the meshes that hold the chains' faces (a vertex
    // is a mesh's own).
    std::vector<int32_t> touching;
    if (!at_line.empty() && NV > 0 && corners[0].size() == T) {
        std::vector<int32_t> vs;
        for (const auto &[v, c] : at_line)
            vs.push_back(v);
        vs.erase(std::unique(vs.begin(), vs.end()), vs.end());
        std::vector<uint32_t> range;   // first triangle and count of each such mesh
        size_t span = 0;
        for (const MeshEntry &m : scene.meshes) {
            const size_t first = (size_t) std::max(m.face_offset, 0), count = m.mesh ? (size_t) m.mesh->num_faces : 0;
            const auto at = std::lower_bound(own.begin(), own.end(), (int32_t) first);
            if (count == 0 || first + count > T || at == own.end() || (size_t) *at >= first + count)
                continue;
            range.push_back((uint32_t) first);
            range.push_back((uint32_t) count);
            span += count;
        }
        if (span > 0) {
            std::vector<uint32_t> ids;
            ids.reserve(span);
            for (size_t r = 0; r < range.size(); r += 2)
                for (uint32_t j = 0; j < range[r + 1]; ++j)
                    ids.push_back(range[r] + j);
            const UInt32 tri = span == T ? dr::arange<UInt32>(T) : dr::load<UInt32>(ids.data(), ids.size());
            Int32 flag = dr::opaque<Int32>(0, NV);
            dr::scatter(flag, Int32(1), dr::load<UInt32>(vs.data(), vs.size()));
            const auto on = [&](int k) {
                return dr::gather<Int32>(flag, UInt32(dr::gather<Int32>(corners[k], tri))) != 0;
            };
            const UInt32 hit = dr::gather<UInt32>(tri, dr::compress(on(0) || on(1) || on(2)));
            touching = download_uint32_array(Int32(hit));
        }
    }
    const Rows near = fetch(touching);
    // Triangle r of `near` as chain c's face: where it touches the line and
    // in which of the chain's planes it lies (-1: none).
    const auto judge = [&](size_t r, int32_t c, ChainFace &face) {
        const V x[3] = { near.corner(r, 0), near.corner(r, 1), near.corner(r, 2) };
        // Its corners on the chain's line and where.
        bool on[3] = { false, false, false };
        double lo = INFINITY, hi = -INFINITY;
        for (int h = 0; h < 3; ++h) {
            on[h] = std::binary_search(at_line.begin(), at_line.end(), std::make_pair(near.vertex[h][r], c));
            if (!on[h])
                continue;
            lo = std::min(lo, along(c, x[h]));
            hi = std::max(hi, along(c, x[h]));
        }
        int8_t plane = -1;
        for (int8_t h = 0; h < 2 && plane < 0; ++h) {
            if (!(norm(normal[(size_t) c][h]) > 0.0))
                continue;
            bool flat = true;
            for (int p = 0; p < 3 && flat; ++p) {
                const int j = nearest(c, x, on, p);
                if (on[p] || j < 0)
                    continue;
                double error = 0.0;
                const double up = height(near, r, p, j, c, h, error), far = from_line(c, x[p]);
                flat = up >= far * turn_lo[(size_t) c][h] - error && up <= far * turn_hi[(size_t) c][h] + error;
            }
            if (flat)
                plane = h;
        }
        face = leaning(c, near.id[r], x, on, lo, hi, plane);
        return plane >= 0;
    };
    const auto usable = [&](size_t r) {
        const V x[3] = { near.corner(r, 0), near.corner(r, 1), near.corner(r, 2) };
        if (!finite(x[0]) || !finite(x[1]) || !finite(x[2]))
            return false;
        return norm(cross(sub(x[1], x[0]), sub(x[2], x[0]))) > 0.0;
    };

    // The triangles at each vertex of a chain, and the vertices where many
    // chains meet many triangles (a fan's apex, a disc's centre): there
    // each chain would weigh every triangle, and in a flat fan keep every
    // one, the square of the chains in time and memory.
    std::vector<std::array<int32_t, 3>> at_vertex;   // (vertex, row, corner)
    for (size_t r = 0; r < near.id.size(); ++r)
        for (int q = 0; q < 3; ++q) {
            const int32_t v = near.vertex[q][r];
            if (std::binary_search(at_line.begin(), at_line.end(), std::make_pair(v, INT32_MIN), [](const auto &a,
                                                                                                 const auto &b) {
                    return a.first < b.first;
                }))
                at_vertex.push_back({ v, (int32_t) r, q });
        }
    std::sort(at_vertex.begin(), at_vertex.end());
    const auto chains_at = [&](int32_t v) {
        return std::make_pair(std::lower_bound(at_line.begin(), at_line.end(), std::make_pair(v, INT32_MIN)),
                              std::upper_bound(at_line.begin(), at_line.end(), std::make_pair(v, INT32_MAX)));
    };
    std::vector<int32_t> hubs;
    for (size_t a = 0; a < at_vertex.size();) {
        size_t b = a;
        while (b < at_vertex.size() && at_vertex[b][0] == at_vertex[a][0])
            ++b;
        const auto [c0, c1] = chains_at(at_vertex[a][0]);
        const size_t count = (size_t) (c1 - c0);
        if (count >= 2 && count * (b - a) > hub_work)
            hubs.push_back(at_vertex[a][0]);
        a = b;
    }
    const auto is_hub = [&](int32_t v) { return std::binary_search(hubs.begin(), hubs.end(), v); };

    // Every other vertex as before: each triangle weighed for the chains at
    // its corners, each once, in the order of the rows.
    std::vector<std::vector<ChainFace>> found((size_t) chains), extra((size_t) chains);
    // For the table, a hub's triangles as ids alone: a flat fan's chains
    // may each keep most of them, and an id is an eighth of a face record.
    std::vector<std::vector<int32_t>> extra_ids(shared_hubs ? (size_t) chains : 0);
    const auto keep = [&](int32_t c, const ChainFace &face) {
        if (shared_hubs)
            extra_ids[(size_t) c].push_back(face.id);
        else
            extra[(size_t) c].push_back(face);
    };
    for (size_t r = 0; r < near.id.size(); ++r) {
        if (!usable(r))
            continue;
        int32_t seen[3] = { -1, -1, -1 };
        for (int q = 0; q < 3; ++q) {
            const int32_t v = near.vertex[q][r];
            if (!hubs.empty() && is_hub(v))
                continue;
            auto it = std::lower_bound(at_line.begin(), at_line.end(), std::make_pair(v, INT32_MIN));
            for (; it != at_line.end() && it->first == v; ++it) {
                const int32_t c = it->second;
                if (c == seen[0] || c == seen[1] || c == seen[2])
                    continue;
                for (int32_t &sl : seen)
                    if (sl < 0) {
                        sl = c;
                        break;
                    }
                ChainFace face;
                if (judge(r, c, face))
                    found[(size_t) c].push_back(face);
            }
        }
    }

    // At a hub, a triangle touching a chain's line there alone lies in one
    // of its planes only if its corners' directions from the hub lie near
    // that plane: within its turn and tilt, plus the corners' rounding over
    // their distance. The triangles by one such direction in a tree, each
    // chain plane asks it for those near enough, and only those are weighed.
    // Chains whose plane has the same normal (up to sign) ask once; the
    // triangles that lie in it for any of them (every height within the
    // rounding alone) are one list all of them share in the table.
    std::vector<char> surely(hubs.empty() ? 0 : near.id.size(), 0);   // rows of a group's shared list
    for (const int32_t v : hubs) {
        const auto span = std::equal_range(at_vertex.begin(), at_vertex.end(), std::array<int32_t, 3>{ v, 0, 0 },
                                           [](const auto &a, const auto &b) { return a[0] < b[0]; });
        std::vector<std::pair<int32_t, int>> rows_v;   // (row, corner at v)
        for (auto it = span.first; it != span.second; ++it)
            if (usable((size_t) (*it)[1]))
                rows_v.emplace_back((*it)[1], (*it)[2]);
        if (rows_v.empty())
            continue;
        const auto [c0, c1] = chains_at(v);
        // A triangle touching a chain's line at another of its vertices too
        // is weighed for that chain as everywhere else.
        std::vector<std::pair<int32_t, int32_t>> special;   // (chain, row)
        std::vector<char> special_ok;
        for (const auto &[r, qv] : rows_v)
            for (int q = 0; q < 3; ++q) {
                if (q == qv)
                    continue;
                const auto [u0, u1] = chains_at(near.vertex[q][(size_t) r]);
                for (auto it = u0; it != u1; ++it)
                    if (std::binary_search(c0, c1, std::make_pair(v, it->second)))
                        special.emplace_back(it->second, r);
            }
        std::sort(special.begin(), special.end());
        special.erase(std::unique(special.begin(), special.end()), special.end());
        for (const auto &[c, r] : special) {
            ChainFace face;
            const bool in = judge((size_t) r, c, face);
            special_ok.push_back(in);
            if (in)
                keep(c, face);
        }
        const auto rounding = [](const V &x) { return half_step(x[0]) + half_step(x[1]) + half_step(x[2]); };
        // What the rounding of corners p and qv of row r allows between them:
        // the tree and may_lie must allow the same, or the tree drops a
        // triangle may_lie would keep.
        const auto corner_slack = [&](size_t r, int p, int qv) {
            return rounding(near.corner(r, p)) + rounding(near.corner(r, qv)) +
                   kStep * (norm(near.side(r, p)) + norm(near.side(r, qv)));
        };
        // The tree's items: per triangle its farther corner's direction from
        // the hub, and what its rounding allows over that corner's distance.
        const V X = near.corner((size_t) rows_v[0].first, rows_v[0].second);
        std::vector<HubItem> items;
        items.reserve(rows_v.size());
        for (size_t i = 0; i < rows_v.size(); ++i) {
            const auto [r, qv] = rows_v[i];
            const V xv = near.corner((size_t) r, qv);
            int p = -1;
            double best = -1.0;
            for (int q = 0; q < 3; ++q)
                if (q != qv && norm(sub(near.corner((size_t) r, q), xv)) > best)
                    best = norm(sub(near.corner((size_t) r, q), xv)), p = q;
            const V xp = near.corner((size_t) r, p), d = sub(xp, xv);
            const double ld = norm(d);
            const double B = corner_slack((size_t) r, p, qv);
            HubItem it;
            for (int k = 0; k < 3; ++k)
                it.u[k] = d[k] / ld;
            it.inv = 1.0 / ld;
            it.beta = B / ld;
            it.gap = norm(sub(xv, X)) / ld;
            it.row = (int32_t) i;
            items.push_back(it);
        }
        const HubTree tree(items);
        // The chain planes at the hub by normal (up to sign), and what each
        // allows off it.
        struct Group {
            V f;
            double A = 0.0, W = 0.0, T = 0.0;
            std::vector<std::pair<int32_t, int>> members;
        };
        std::vector<Group> groups;
        struct Plane {
            std::array<double, 3> key;
            int32_t c;
            int h;
            double A, W, T;
        };
        std::vector<Plane> planes;
        std::vector<int32_t> every;   // chains to weigh every triangle for
        for (auto it = c0; it != c1; ++it) {
            const int32_t c = it->second;
            for (int h = 0; h < 2; ++h) {
                V f = normal[(size_t) c][h];
                if (!(norm(f) > 0.0))
                    continue;
                const double T = std::max(std::fabs(turn_lo[(size_t) c][h]), std::fabs(turn_hi[(size_t) c][h]));
                const double A = tilt[(size_t) c][h] * (1.0 + 1e-6) + 2.0 * kStep;
                const double W = T * (from_line(c, X) * (1.0 + 1e-6) + 1e-300);
                if (!std::isfinite(A) || !std::isfinite(W) || !(tilt[(size_t) c][h] >= 0.0)) {
                    every.push_back(c);
                    continue;
                }
                if (f[0] != 0.0 ? f[0] < 0.0 : f[1] != 0.0 ? f[1] < 0.0 : f[2] < 0.0)
                    f = mul(f, -1.0);
                planes.push_back({ { f[0], f[1], f[2] }, c, h, A, W, T });
            }
        }
        std::sort(planes.begin(), planes.end(), [](const Plane &a, const Plane &b) { return a.key < b.key; });
        for (size_t i = 0; i < planes.size(); ++i) {
            if (i == 0 || planes[i].key != planes[i - 1].key)
                groups.push_back({ V{ planes[i].key[0], planes[i].key[1], planes[i].key[2] } });
            Group &G = groups.back();
            G.A = std::max(G.A, planes[i].A);
            G.W = std::max(G.W, planes[i].W);
            G.T = std::max(G.T, planes[i].T);
            G.members.emplace_back(planes[i].c, planes[i].h);
        }
        std::sort(every.begin(), every.end());
        every.erase(std::unique(every.begin(), every.end()), every.end());
        for (const int32_t c : every)
            for (size_t i = 0; i < rows_v.size(); ++i) {
                ChainFace face;
                if (judge((size_t) rows_v[i].first, c, face))
                    keep(c, face);
            }
        // Whether triangle i of the hub may lie in plane h of chain c: each
        // corner off the line within what the plane allows at its distance
        // from the chain's line (the tree asked with its whole distance from
        // the hub; near the line a fan's neighbours lie well inside that).
        const auto may_lie = [&](size_t i, int32_t c, int h) {
            const auto [r, qv] = rows_v[i];
            const auto &l = out.line[(size_t) c];
            const V e{ l[3], l[4], l[5] }, &f = normal[(size_t) c][h];
            const V xv = near.corner((size_t) r, qv);
            const double T = std::max(std::fabs(turn_lo[(size_t) c][h]), std::fabs(turn_hi[(size_t) c][h]));
            const double base = from_line(c, xv);
            for (int p = 0; p < 3; ++p) {
                if (p == qv)
                    continue;
                const V xp = near.corner((size_t) r, p), d = sub(xp, xv);
                const double ld = norm(d);
                const double B = corner_slack((size_t) r, p, qv);
                const double allow = T * (norm(cross(d, e)) + base) + B + (2.0 * kStep + tilt[(size_t) c][h]) * ld;
                if (std::fabs(dot(d, f)) > allow * (1.0 + 1e-6) + 1e-300)
                    return false;
            }
            return true;
        };
        std::vector<int32_t> near_rows;
        std::vector<V> lines;
        for (const Group &G : groups) {
            near_rows.clear();
            // Each member's line, where they are few (a cone's sector plane,
            // its two spokes); a flat fan's plane is asked once for all.
            lines.clear();
            if (G.members.size() <= 4)
                for (const auto &[c, h] : G.members) {
                    const auto &l = out.line[(size_t) c];
                    lines.push_back(V{ l[3], l[4], l[5] });
                }
            tree.query(G.f, G.A, G.W, G.T * (1.0 + 1e-6), lines, near_rows);
            if (near_rows.empty())
                continue;
            if (!shared_hubs) {
                for (const auto &[c, h] : G.members)
                    for (const int32_t i : near_rows) {
                        ChainFace face;
                        if (may_lie((size_t) i, c, h) && judge((size_t) rows_v[(size_t) i].first, c, face))
                            keep(c, face);
                    }
                continue;
            }
            // Those every chain of the group keeps: each corner's height off
            // the plane within its rounding alone, which every chain's bounds
            // hold when its turn allows the plane itself.
            std::vector<int32_t> sure, rest;
            for (const int32_t i : near_rows) {
                const auto [r, qv] = rows_v[(size_t) i];
                bool in = true;
                for (int p = 0; p < 3 && in; ++p) {
                    if (p == qv)
                        continue;
                    const V d = sub(near.corner((size_t) r, p), near.corner((size_t) r, qv));
                    in = std::fabs(dot(d, G.f)) <= rounding_error(near, (size_t) r, p, qv, G.f);
                }
                (in ? sure : rest).push_back(i);
            }
            for (const int32_t i : sure)
                surely[(size_t) rows_v[(size_t) i].first] = 1;
            std::vector<int32_t> sharing;
            for (const auto &[c, h] : G.members) {
                bool all = !sure.empty() && turn_lo[(size_t) c][h] <= 0.0 && turn_hi[(size_t) c][h] >= 0.0;
                // A triangle that touches the chain's line elsewhere too is
                // kept only as weighed there (or as the chain's own face).
                const auto s0 = std::lower_bound(special.begin(), special.end(), std::make_pair(c, INT32_MIN));
                for (auto it = s0; all && it != special.end() && it->first == c; ++it)
                    if (!special_ok[(size_t) (it - special.begin())] &&
                        surely[(size_t) it->second]) {
                        bool named = false;
                        for (const ChainFace &o : faces[(size_t) c])
                            named = named || o.id == near.id[(size_t) it->second];
                        all = named;
                    }
                const std::vector<int32_t> &weigh = all ? rest : near_rows;
                for (const int32_t i : weigh) {
                    ChainFace face;
                    if (may_lie((size_t) i, c, h) && judge((size_t) rows_v[(size_t) i].first, c, face))
                        keep(c, face);
                }
                if (all)
                    sharing.push_back(c);
            }
            for (const int32_t i : sure)
                surely[(size_t) rows_v[(size_t) i].first] = 0;
            if (sharing.empty())
                continue;
            std::vector<int32_t> ids;
            for (const int32_t i : sure)
                ids.push_back(near.id[(size_t) rows_v[(size_t) i].first]);
            std::sort(ids.begin(), ids.end());
            if (ids.size() < kSharedList) {
                for (const int32_t c : sharing)
                    extra_ids[(size_t) c].insert(extra_ids[(size_t) c].end(), ids.begin(), ids.end());
                continue;
            }
            const int32_t list = (int32_t) out.shared.size();
            out.shared.push_back(std::move(ids));
            for (const int32_t c : sharing)
                out.uses[(size_t) c].push_back(list);
        }
    }
    // Each chain's triangles at its vertices in the order of the rows, those
    // weighed at a hub among them once; for the table, those of the hubs a
    // list of its own.
    // Where a hub was looked up, each record as often as the walk over every
    // vertex pushed it (once where the chain was among the first three met
    // at the triangle's corners, else once per corner on its line): a
    // triangle kept in two planes keeps the plane it kept before.
    const auto times = [&](size_t r, int32_t c) {
        int32_t met[3] = { -1, -1, -1 };
        int count = 0;
        for (int q = 0; q < 3 && count < 3; ++q) {
            const auto [a, b] = chains_at(near.vertex[q][r]);
            for (auto it = a; it != b && count < 3; ++it)
                if (it->second != met[0] && it->second != met[1] && it->second != met[2])
                    met[count++] = it->second;
        }
        if (c == met[0] || c == met[1] || c == met[2])
            return 1;
        int n = 0;
        for (int q = 0; q < 3; ++q)
            n += std::binary_search(at_line.begin(), at_line.end(), std::make_pair(near.vertex[q][r], c));
        return n;
    };
    for (size_t c = 0; c < (size_t) chains; ++c) {
        std::vector<ChainFace> f, x;
        f.swap(found[c]);
        x.swap(extra[c]);
        if (!hubs.empty() && !shared_hubs) {
            x.insert(x.end(), f.begin(), f.end());
            f.clear();
            std::sort(x.begin(), x.end(), [](const ChainFace &a, const ChainFace &b) { return a.id < b.id; });
            for (size_t j = 0; j < x.size(); ++j) {
                if (j > 0 && x[j].id == x[j - 1].id)
                    continue;
                const size_t r = (size_t) (std::lower_bound(near.id.begin(), near.id.end(), x[j].id) - near.id.begin());
                for (int k = times(r, (int32_t) c); k > 0; --k)
                    f.push_back(x[j]);
            }
            x.clear();
        }
        if (!x.empty()) {
            std::sort(x.begin(), x.end(), [](const ChainFace &a, const ChainFace &b) { return a.id < b.id; });
            std::vector<ChainFace> merged;
            merged.reserve(f.size() + x.size());
            size_t i = 0;
            for (size_t j = 0; j < x.size(); ++j) {
                if (j > 0 && x[j].id == x[j - 1].id)
                    continue;
                while (i < f.size() && f[i].id < x[j].id)
                    merged.push_back(f[i++]);
                if (i >= f.size() || f[i].id != x[j].id)
                    merged.push_back(x[j]);
            }
            while (i < f.size())
                merged.push_back(f[i++]);
            f.swap(merged);
        }
        faces[c].insert(faces[c].end(), f.begin(), f.end());
        if (shared_hubs && !extra_ids[c].empty()) {
            std::vector<int32_t> ids;
            ids.swap(extra_ids[c]);
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            out.uses[c].push_back((int32_t) out.shared.size());
            out.shared.push_back(std::move(ids));
        }
    }
    for (std::vector<ChainFace> &f : faces) {
        std::sort(f.begin(), f.end(), [](const ChainFace &a, const ChainFace &b) { return a.id < b.id; });
        // One entry per triangle, over every stretch it touches.
        size_t w = 0;
        for (size_t r = 0; r < f.size(); ++r) {
            if (w > 0 && f[w - 1].id == f[r].id) {
                f[w - 1].t_lo = std::min(f[w - 1].t_lo, f[r].t_lo);
                f[w - 1].t_hi = std::max(f[w - 1].t_hi, f[r].t_hi);
                f[w - 1].lean_lo = std::min(f[w - 1].lean_lo, f[r].lean_lo);
                f[w - 1].lean_hi = std::max(f[w - 1].lean_hi, f[r].lean_hi);
                f[w - 1].depth = std::max(f[w - 1].depth, f[r].depth);
                if (f[w - 1].plane < 0)
                    f[w - 1].plane = f[r].plane;
            } else {
                f[w++] = f[r];
            }
        }
        f.resize(w);
    }
    return out;
}

ChainWindows::ChainWindows(const ChainFaces &c, const DfrSegmentLines &seg, const Vector3f &source, size_t n)
    : chains(c) {
    if (c.empty() || c.chain.size() < n || n == 0)
        return;
    const UInt32 lane = dr::arange<UInt32>(n);
    const auto head = [&](const Float &x) { return dr::gather<Float>(x, lane); };
    const auto lanes = [&](const Float &x) { return x.size() == 1 ? dr::gather<Float>(x, dr::zeros<UInt32>(n)) : head(x); };
    Float px = head(seg.pos.x()), py = head(seg.pos.y()), pz = head(seg.pos.z());
    Float dx = head(seg.dir.x()), dy = head(seg.dir.y()), dz = head(seg.dir.z());
    Float sx = lanes(source.x()), sy = lanes(source.y()), sz = lanes(source.z());
    Float t0 = head(seg.t_min), t1 = head(seg.t_max);
    dr::schedule(px, py, pz, dx, dy, dz, sx, sy, sz, t0, t1);
    dr::eval();
    Float *f[11] = { &px, &py, &pz, &dx, &dy, &dz, &sx, &sy, &sz, &t0, &t1 };
    for (int k = 0; k < 11; ++k)
        rows[k] = host(*f[k]);
    // Each chain's faces by plane and where they start along it: a leg
    // grazing one plane runs over that plane's faces the whole chain long,
    // while it leaves the other's within a few segments, and a walk per
    // plane stops at that plane's own window. Faces spanning more than four
    // times the chain's typical face (a large triangle whose side holds
    // several segments, one reaching far along the edge) are kept apart and
    // looked at for every segment; the rest bound how far back a face
    // reaching a segment starts.
    by_t.assign(c.faces.size(), {});
    narrow.assign(c.faces.size(), { 0.0, 0.0, 0.0 });
    wide.assign(c.faces.size(), {});
    for (size_t k = 0; k < c.faces.size(); ++k) {
        const std::vector<ChainFace> &f = c.faces[k];
        if (f.empty())
            continue;
        std::vector<Reach> all(f.size());
        std::vector<double> span(f.size());
        for (size_t j = 0; j < f.size(); ++j) {
            const ChainFace &g = f[j];
            all[j] = { &g, std::min(g.t_lo, g.t_lo + g.lean_lo * g.depth),
                       std::max(g.t_hi, g.t_hi + g.lean_hi * g.depth) };
            span[j] = all[j].hi - all[j].lo;
        }
        std::nth_element(span.begin(), span.begin() + (std::ptrdiff_t) (span.size() / 2), span.end());
        const double limit = 4.0 * span[span.size() / 2];
        for (const Reach &g : all) {
            const double w = g.hi - g.lo;
            const int h = g.face->plane == 0 || g.face->plane == 1 ? g.face->plane : 2;
            if (w > limit || !(w == w)) {
                wide[k].push_back(g);
            } else {
                by_t[k][(size_t) h].push_back(g);
                narrow[k][(size_t) h] = std::max(narrow[k][(size_t) h], w);
            }
        }
        for (std::vector<Reach> &l : by_t[k])
            std::sort(l.begin(), l.end(), [](const Reach &x, const Reach &y) { return x.lo < y.lo; });
    }
}

size_t ChainWindows::near(size_t i, size_t cap, std::vector<int32_t> &out) const {
    if (rows[0].size() <= i || chains.chain.size() <= i)
        return 0;
    const int32_t ch = chains.chain[i];
    if (ch < 0 || (size_t) ch >= by_t.size())
        return 0;
    const auto &l = chains.line[(size_t) ch];
    const V O{ l[0], l[1], l[2] }, e{ l[3], l[4], l[5] };
    const V p{ rows[0][i], rows[1][i], rows[2][i] }, d0{ rows[3][i], rows[4][i], rows[5][i] },
        src{ rows[6][i], rows[7][i], rows[8][i] };
    const double ld = norm(d0);
    if (!(ld > 0.0) || !finite(p) || !finite(d0) || !finite(src))
        return 0;
    const V a = add(p, mul(d0, rows[9][i] / ld)), b = add(p, mul(d0, rows[10][i] / ld));
    double lo = dot(sub(a, O), e), hi = dot(sub(b, O), e);
    if (lo > hi)
        std::swap(lo, hi);
    const V to = sub(src, mul(add(a, b), 0.5));
    const double lt = norm(to);
    if (!(lt > 0.0) || !std::isfinite(lo) || !std::isfinite(hi))
        return 0;
    const V u = mul(to, 1.0 / lt);
    // The rounding of the points near the segment, the faces' corners and
    // the leg's, twice over.
    const double r = 4.0 * kStep * std::max(inf(a), inf(b));
    // Per face plane (the chain's, in its first segment's order), the leg
    // within r of it: the stretch of the edge it runs over, and how far
    // along the edge (`ue`) and away from it in the plane (`out_of`) it
    // moves for each unit of its length, up to `length`.
    double from[2], upto[2], ue = dot(u, e), out_of[2], length[2];
    const auto &fn = chains.normal[(size_t) ch];
    const V planes[2] = { V{ fn[0], fn[1], fn[2] }, V{ fn[3], fn[4], fn[5] } };
    for (int h = 0; h < 2; ++h) {
        const double lm = norm(planes[h]);
        const double sine = lm > 0.0 ? std::fabs(dot(u, planes[h])) / lm : 0.0;
        length[h] = r / std::max(sine, 1e-9);
        const double ahead = length[h] * ue;
        from[h] = lo - r + std::min(ahead, 0.0);
        upto[h] = hi + r + std::max(ahead, 0.0);
        out_of[h] = std::sqrt(std::max(0.0, 1.0 - ue * ue - sine * sine));
    }
    const double from_any = std::min(from[0], from[1]), upto_any = std::max(upto[0], upto[1]);
    // Whether the leg, within r of plane h up to its `length`, comes within
    // r of a point of face g: at a length l it lies out_of l from the line,
    // along it between lo - r + ue l and hi + r + ue l, where the face lies
    // between t_lo + lean_lo x and t_hi + lean_hi x (r further across the
    // line moves those by r times the lean). Each bound holds l to one
    // side of a point; the leg meets the face where the two leave some l.
    const auto meets = [&](const ChainFace &g, int h) {
        double a = 0.0, b = g.depth > 0.0 && out_of[h] > 0.0 ? std::min(length[h], (g.depth + r) / out_of[h])
                                                               : length[h];
        const auto bound = [&](double A, double B) {   // A + B l <= 0
            if (!std::isfinite(A) || !std::isfinite(B))
                return;
            if (B > 0.0)
                b = std::min(b, -A / B);
            else if (B < 0.0)
                a = std::max(a, -A / B);
            else if (A > 0.0)
                b = -1.0;
        };
        bound(g.t_lo - hi - r * (2.0 + std::fabs(g.lean_lo)), g.lean_lo * out_of[h] - ue);
        bound(lo - g.t_hi - r * (2.0 + std::fabs(g.lean_hi)), ue - g.lean_hi * out_of[h]);
        return a <= b;
    };
    const auto inside = [&](const Reach &g) {
        const int h = g.face->plane;
        if (h == 0 || h == 1)
            return !(g.hi < from[h] || g.lo > upto[h]) && meets(*g.face, h);
        return !(g.hi < from_any || g.lo > upto_any) && (meets(*g.face, 0) || meets(*g.face, 1));
    };
    // The `cap` nearest by (distance, id), kept in a heap whose top is the
    // farthest of them: near grazing the window spans the whole chain, and
    // a walk outwards from the segment that stops once nothing nearer can
    // come keeps the cost at about `cap` faces a segment, not the chain's.
    using Entry = std::pair<double, int32_t>;
    std::vector<Entry> heap;
    const auto offer = [&](const Reach &g) {
        if (!inside(g))
            return;
        const Entry e{ std::max({ 0.0, g.lo - hi, lo - g.hi }), g.face->id };
        if (heap.size() < cap) {
            heap.push_back(e);
            std::push_heap(heap.begin(), heap.end());
        } else if (e < heap.front()) {
            std::pop_heap(heap.begin(), heap.end());
            heap.back() = e;
            std::push_heap(heap.begin(), heap.end());
        }
    };
    // Whether no face at least `d` away can enter.
    const auto full_below = [&](double d) { return heap.size() >= cap && d > heap.front().first; };
    if (cap > 0) {
        for (const Reach &g : wide[(size_t) ch])
            offer(g);
        for (size_t h = 0; h < 3; ++h) {
            const std::vector<Reach> &sorted = by_t[(size_t) ch][h];
            const double reach = narrow[(size_t) ch][h];
            const double first = h < 2 ? from[h] : from_any, last = h < 2 ? upto[h] : upto_any;
            const auto mid = std::lower_bound(sorted.begin(), sorted.end(), lo,
                                              [](const Reach &g, double t) { return g.lo < t; });
            // Ahead: each face at least its lo - hi away, which only grows.
            for (auto it = mid; it != sorted.end() && it->lo <= last && !full_below(it->lo - hi); ++it)
                offer(*it);
            // Behind: each face at least lo - its lo - reach away.
            for (auto it = mid; it != sorted.begin();) {
                --it;
                if (it->lo < first - reach || full_below(lo - it->lo - reach))
                    break;
                offer(*it);
            }
        }
    }
    std::sort(heap.begin(), heap.end());
    const size_t count = heap.size();
    for (const Entry &e : heap)
        out.push_back(e.second);
    return count;
}

Int32 chain_face_table(const ChainFaces &c, size_t n) {
    if (c.empty() || c.chain.size() < n)
        return Int32();
    // The shared lists once, then per chain its own ids and its ranges.
    std::vector<int32_t> table(2 * n, 0), at(c.shared.size(), 0), block(c.faces.size(), 0),
        ranges(c.faces.size(), 0);
    for (size_t s = 0; s < c.shared.size(); ++s) {
        at[s] = (int32_t) table.size();
        table.insert(table.end(), c.shared[s].begin(), c.shared[s].end());
    }
    for (size_t k = 0; k < c.faces.size(); ++k) {
        const int32_t first = (int32_t) table.size();
        for (const ChainFace &f : c.faces[k])
            table.push_back(f.id);
        const int32_t own = (int32_t) table.size() - first;
        block[k] = (int32_t) table.size();
        if (own > 0) {
            table.push_back(first);
            table.push_back(own);
            ++ranges[k];
        }
        if (k < c.uses.size())
            for (const int32_t s : c.uses[k])
                if (!c.shared[(size_t) s].empty()) {
                    table.push_back(at[(size_t) s]);
                    table.push_back((int32_t) c.shared[(size_t) s].size());
                    ++ranges[k];
                }
    }
    for (size_t i = 0; i < n; ++i) {
        const int32_t k = c.chain[i];
        if (k < 0)
            continue;
        table[2 * i] = block[(size_t) k];
        table[2 * i + 1] = ranges[(size_t) k];
    }
    return dr::load<Int32>(table.data(), table.size());
}

} // namespace zarn::dfr_host
