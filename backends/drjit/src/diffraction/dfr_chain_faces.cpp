// The faces a leg from a chain passes through, and the tree that finds them
// at a vertex where many chains meet: find_chain_faces.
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
#include <vector>

namespace zarn::dfr_host {

using namespace chain;

namespace {

/// Triangles a hub's shared list holds at least; fewer go into each chain's
/// own list.
constexpr size_t kSharedList = 16;
/// Planes a hub asks its tree for one by one (with each one's line): more
/// in one cell of normals ask once for all.
constexpr size_t kFewPlanes = 4;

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

/// The first `n` states on the host, and the faces they carry.
struct HostLanes {
    std::vector<float> P[3], D[3], N0[3], N1[3], T0, T1;
    std::vector<int32_t> A, B;
};

HostLanes read_lanes(const DfrSegmentLines &seg, const Int32 &f0, const Int32 &f1, size_t n) {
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
    HostLanes h;
    h.P[0] = host(px), h.P[1] = host(py), h.P[2] = host(pz);
    h.D[0] = host(dx), h.D[1] = host(dy), h.D[2] = host(dz);
    h.N0[0] = host(ax), h.N0[1] = host(ay), h.N0[2] = host(az);
    h.N1[0] = host(bx), h.N1[1] = host(by), h.N1[2] = host(bz);
    h.T0 = host(t0), h.T1 = host(t1);
    h.A = download_uint32_array(g0), h.B = download_uint32_array(g1);
    return h;
}

/// Triangle rows as float32 holds them, with their mesh vertices.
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

Rows fetch_rows(const Scene &scene, const std::vector<int32_t> &ids) {
    const MeshTriangleInfo<Float> &rows = scene.triangle_info_jit;
    const Vector3i &corners = scene.geometry.faces;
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
}

/// A triangle lies in a plane of the chain when its corners' heights off
/// it, each from a corner of the same triangle on the chain's line (a
/// mesh vertex the triangle shares with the edge), are what the plane
/// gives within their rounding. Within one row the rounding of where
/// the triangle is placed cancels and the line's own rounding stays out:
/// a height is known to the float32 rounding of its two corners across
/// the plane, of the row's sides, of the plane's normal over their
/// distance, and, along the edge, to the tilt of the chain's direction
/// (ChainFrame::height adds that).
double rounding_error(const Rows &rw, size_t r, int k, int j, const V &f) {
    const V y = rw.corner(r, k), v = rw.corner(r, j), d = sub(y, v);
    return step_across(f, y) + step_across(f, v) + kStep * (norm(rw.side(r, k)) + norm(rw.side(r, j)) + norm(d));
}

/// (vertex, chain) pairs: the chains' vertices.
using AtLine = std::vector<std::pair<int32_t, int32_t>>;

/// Per chain its line and planes (kept in `out`) and what rounding allows
/// off them; per segment its ends on the line.
struct ChainFrame {
    ChainFaces &out;
    size_t count;
    std::vector<std::array<V, 2>> normal;
    std::vector<char> framed;
    std::vector<V> end_a, end_b;
    std::vector<double> tol;
    /// Per chain and plane, how far its direction may tilt out of the plane.
    std::vector<std::array<double, 2>> tilt;
    /// Per chain and plane, the turn about the line that its own faces
    /// allow: each corner off the line bounds it to its height's error over
    /// its distance from the line, so the plane is known to the rounding of
    /// its faces' corners over the faces' width. Faces that do not share one
    /// plane within that (a chain may join faces turned by up to kFaceCap)
    /// allow the turns between theirs.
    std::vector<std::array<double, 2>> turn_lo, turn_hi;

    double along(int32_t c, const V &x) const {
        const auto &l = out.line[(size_t) c];
        return dot(sub(x, V{ l[0], l[1], l[2] }), V{ l[3], l[4], l[5] });
    }
    /// How far a point x lies from plane h of chain c, measured from the
    /// line: only to tell which of the chain's planes holds a face.
    double off_plane(int32_t c, int h, const V &x) const {
        const auto &l = out.line[(size_t) c];
        return std::fabs(dot(sub(x, V{ l[0], l[1], l[2] }), normal[(size_t) c][h]));
    }
    double from_line(int32_t c, const V &x) const {
        const auto &l = out.line[(size_t) c];
        const V r = sub(x, V{ l[0], l[1], l[2] }), e{ l[3], l[4], l[5] };
        return norm(sub(r, mul(e, dot(r, e))));
    }
    /// The height of corner k of row r over its corner j off plane h of
    /// chain c, and in `error` what the rounding allows it (rounding_error).
    double height(const Rows &rw, size_t r, int k, int j, int32_t c, int h, double &error) const {
        const V &f = normal[(size_t) c][h];
        const V y = rw.corner(r, k), v = rw.corner(r, j), d = sub(y, v);
        const auto &l = out.line[(size_t) c];
        error = rounding_error(rw, r, k, j, f) + tilt[(size_t) c][h] * std::fabs(dot(d, V{ l[3], l[4], l[5] }));
        return dot(d, f);
    }
    /// The nearest along the line of the corners `on` of a triangle to its corner q.
    int nearest(int32_t c, const V (&x)[3], const bool (&on)[3], int q) const {
        int j = -1;
        double best = INFINITY;
        for (int p = 0; p < 3; ++p) {
            const double gap = std::fabs(along(c, x[p]) - along(c, x[q]));
            if (on[p] && gap < best)
                best = gap, j = p;
        }
        return j;
    }
    /// A face of chain c with corners x, those `on` its line touching it
    /// over [lo, hi]: how it leans off that stretch (ChainFace).
    ChainFace leaning(int32_t c, int32_t g, const V (&x)[3], const bool (&on)[3], double lo, double hi,
                      int8_t plane) const {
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
    }
};

/// Each chain's line (that of its first segment, which the pass put on
/// it) and its two face normals; each segment's ends.
void frame_chains(ChainFrame &C, const HostLanes &in, size_t n) {
    ChainFaces &out = C.out;
    out.faces.assign(C.count, {});
    out.line.assign(C.count, {});
    out.normal.assign(C.count, {});
    out.uses.assign(C.count, {});
    C.normal.assign(C.count, {});
    C.framed.assign(C.count, 0);
    C.end_a.assign(n, {});
    C.end_b.assign(n, {});
    C.tol.assign(n, 0.0);
    std::vector<double> reach(C.count, 0.0);   // per chain, its ends' largest coordinate
    for (size_t k = 0; k < n; ++k) {
        const int32_t c = out.chain[k];
        if (c < 0)
            continue;
        const V p{ in.P[0][k], in.P[1][k], in.P[2][k] }, d0{ in.D[0][k], in.D[1][k], in.D[2][k] };
        const double ld = norm(d0);
        const V d = ld > 0.0 ? mul(d0, 1.0 / ld) : V{ 0.0, 0.0, 0.0 };
        C.end_a[k] = add(p, mul(d, in.T0[k]));
        C.end_b[k] = add(p, mul(d, in.T1[k]));
        for (const V &x : { C.end_a[k], C.end_b[k] })
            if (finite(x))
                reach[(size_t) c] = std::max(reach[(size_t) c], inf(x));
        if (!C.framed[(size_t) c] && ld > 0.0 && finite(p) && finite(d)) {
            C.framed[(size_t) c] = 1;
            out.line[(size_t) c] = { p[0], p[1], p[2], d[0], d[1], d[2] };
            const V m0{ in.N0[0][k], in.N0[1][k], in.N0[2][k] }, m1{ in.N1[0][k], in.N1[1][k], in.N1[2][k] };
            const double l0 = norm(m0), l1 = norm(m1);
            C.normal[(size_t) c] = { l0 > 0.0 ? mul(m0, 1.0 / l0) : V{ 0.0, 0.0, 0.0 },
                                     l1 > 0.0 ? mul(m1, 1.0 / l1) : V{ 0.0, 0.0, 0.0 } };
            const V &u = C.normal[(size_t) c][0], &w = C.normal[(size_t) c][1];
            out.normal[(size_t) c] = { u[0], u[1], u[2], w[0], w[1], w[2] };
        }
    }
    // The ends as the state composes them against the vertices they stand
    // for, and those vertices as the triangle rows give them. A split edge
    // put on one line has its ends where that line puts them: the line runs
    // through the chain's extreme ends, each rounded, and every end is
    // measured along it from a point that may lie at the chain's far end,
    // so an end rounds at the chain's largest coordinate, not its own (a
    // 40 m edge about the origin in 2 cm segments left ends 0.7 um off
    // their vertices, over twice what their own coordinates allowed).
    for (size_t k = 0; k < n; ++k) {
        const int32_t c = out.chain[k];
        if (c >= 0)
            C.tol[k] = 8.0 * kStep * (std::fabs(in.T0[k]) + std::fabs(in.T1[k])) + 2.0 * kStep * reach[(size_t) c];
    }
}

/// Per chain and plane, how far its direction may tilt out of the plane:
/// it runs through the chain's extreme ends, each known to the rounding
/// of its coordinates (and of the state that composes it) across it.
void chain_tilts(ChainFrame &C, const HostLanes &in, size_t n) {
    const size_t chains = C.count;
    std::vector<double> first(chains, INFINITY), last(chains, -INFINITY);
    std::vector<std::array<V, 2>> extreme(chains);
    std::vector<std::array<double, 2>> composed(chains, { 0.0, 0.0 });
    for (size_t k = 0; k < n; ++k) {
        const int32_t c = C.out.chain[k];
        if (c < 0 || !C.framed[(size_t) c])
            continue;
        for (const V &X : { C.end_a[k], C.end_b[k] }) {
            const double t = C.along(c, X), slack = 8.0 * kStep * (std::fabs(in.T0[k]) + std::fabs(in.T1[k]));
            if (t < first[(size_t) c])
                first[(size_t) c] = t, extreme[(size_t) c][0] = X, composed[(size_t) c][0] = slack;
            if (t > last[(size_t) c])
                last[(size_t) c] = t, extreme[(size_t) c][1] = X, composed[(size_t) c][1] = slack;
        }
    }
    C.tilt.assign(chains, { 1.0, 1.0 });
    for (size_t c = 0; c < chains; ++c)
        for (int h = 0; h < 2 && C.framed[c] && last[c] > first[c]; ++h)
            C.tilt[c][h] = (2.0 * step_across(C.normal[c][h], extreme[c][0]) + composed[c][0] +
                            2.0 * step_across(C.normal[c][h], extreme[c][1]) + composed[c][1]) /
                           (last[c] - first[c]);
}

bool valid_row(int32_t g, size_t T) { return g >= 0 && (size_t) g < T; }

/// The rows of the faces the segments carry, sorted, each once.
std::vector<int32_t> carried_rows(const ChainFrame &C, const HostLanes &in, size_t n, size_t T) {
    std::vector<int32_t> own;
    for (size_t k = 0; k < n; ++k)
        if (C.out.chain[k] >= 0)
            for (int32_t g : { in.A[k], in.B[k] })
                if (valid_row(g, T))
                    own.push_back(g);
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    return own;
}

/// The chains' own faces (`carried`, rows `own`), each with its plane;
/// the turns their corners allow each plane; and the chains' vertices:
/// the corners of their faces at their segments' ends, sorted.
AtLine own_faces(ChainFrame &C, const HostLanes &in, size_t n, const std::vector<int32_t> &own, const Rows &carried,
                 size_t T, size_t NV) {
    C.turn_lo.assign(C.count, { -INFINITY, -INFINITY });
    C.turn_hi.assign(C.count, { INFINITY, INFINITY });
    AtLine at_line;
    std::vector<std::vector<ChainFace>> &faces = C.out.faces;
    for (size_t k = 0; k < n; ++k) {
        const int32_t c = C.out.chain[k];
        if (c < 0 || !C.framed[(size_t) c])
            continue;
        for (int32_t g : { in.A[k], in.B[k] }) {
            if (!valid_row(g, T))
                continue;
            const size_t r = (size_t) (std::lower_bound(own.begin(), own.end(), g) - own.begin());
            double lo = C.along(c, C.end_a[k]), hi = C.along(c, C.end_b[k]);
            if (lo > hi)
                std::swap(lo, hi);
            double worst[2] = { 0.0, 0.0 };
            const V x[3] = { carried.corner(r, 0), carried.corner(r, 1), carried.corner(r, 2) };
            bool on[3] = { false, false, false };
            for (int q = 0; q < 3; ++q) {
                const int32_t v = carried.vertex[q][r];
                if (!finite(x[q]))
                    continue;
                on[q] = inf(sub(x[q], C.end_a[k])) <= C.tol[k] || inf(sub(x[q], C.end_b[k])) <= C.tol[k];
                if (on[q] && v >= 0 && (size_t) v < NV)
                    at_line.emplace_back(v, c);
                for (int h = 0; h < 2; ++h)
                    worst[h] = std::max(worst[h], C.off_plane(c, h, x[q]));
            }
            const int8_t plane = worst[0] <= worst[1] ? 0 : 1;
            for (int q = 0; q < 3; ++q) {
                const int j = C.nearest(c, x, on, q);
                const double w = C.from_line(c, x[q]);
                if (on[q] || j < 0 || !finite(x[q]) || !(w > 0.0))
                    continue;
                double error = 0.0;
                const double up = C.height(carried, r, q, j, c, plane, error);
                C.turn_lo[(size_t) c][plane] = std::max(C.turn_lo[(size_t) c][plane], (up - error) / w);
                C.turn_hi[(size_t) c][plane] = std::min(C.turn_hi[(size_t) c][plane], (up + error) / w);
            }
            faces[(size_t) c].push_back(C.leaning(c, g, x, on, lo, hi, plane));
        }
    }
    for (size_t c = 0; c < C.count; ++c)
        for (int h = 0; h < 2; ++h) {
            double &lo = C.turn_lo[c][h], &hi = C.turn_hi[c][h];
            if (!std::isfinite(lo) || !std::isfinite(hi))
                lo = hi = 0.0;
            else if (lo > hi)
                std::swap(lo, hi);
        }
    std::sort(at_line.begin(), at_line.end());
    at_line.erase(std::unique(at_line.begin(), at_line.end()), at_line.end());
    return at_line;
}

/// Every triangle with a corner at one of the chains' vertices, in one
/// pass over the faces of the meshes that hold the chains' faces (a vertex
/// is a mesh's own).
std::vector<int32_t> touching_rows(const Scene &scene, const std::vector<int32_t> &own, const AtLine &at_line,
                                   size_t T, size_t NV) {
    const Vector3i &corners = scene.geometry.faces;
    std::vector<int32_t> touching;
    if (at_line.empty() || NV == 0 || corners[0].size() != T)
        return touching;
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
    if (span == 0)
        return touching;
    std::vector<uint32_t> ids;
    ids.reserve(span);
    for (size_t r = 0; r < range.size(); r += 2)
        for (uint32_t j = 0; j < range[r + 1]; ++j)
            ids.push_back(range[r] + j);
    const UInt32 tri = span == T ? dr::arange<UInt32>(T) : dr::load<UInt32>(ids.data(), ids.size());
    Int32 flag = dr::opaque<Int32>(0, NV);
    dr::scatter(flag, Int32(1), dr::load<UInt32>(vs.data(), vs.size()));
    const auto on = [&](int k) { return dr::gather<Int32>(flag, UInt32(dr::gather<Int32>(corners[k], tri))) != 0; };
    const UInt32 hit = dr::gather<UInt32>(tri, dr::compress(on(0) || on(1) || on(2)));
    return download_uint32_array(Int32(hit));
}

/// The triangles touching the chains' vertices (`near`), as the chains
/// weigh them.
struct Candidates {
    const ChainFrame &C;
    const Rows &near;
    const AtLine &at_line;

    std::pair<AtLine::const_iterator, AtLine::const_iterator> chains_at(int32_t v) const {
        return std::make_pair(std::lower_bound(at_line.begin(), at_line.end(), std::make_pair(v, INT32_MIN)),
                              std::upper_bound(at_line.begin(), at_line.end(), std::make_pair(v, INT32_MAX)));
    }
    /// Triangle r's corners, those on chain c's line (`on`, where known),
    /// and the stretch of the line they touch.
    struct Touch {
        V x[3];
        bool on[3] = { false, false, false };
        double lo = INFINITY, hi = -INFINITY;
    };
    Touch touch(size_t r, int32_t c, const bool *on = nullptr) const {
        Touch t;
        for (int h = 0; h < 3; ++h)
            t.x[h] = near.corner(r, h);
        for (int h = 0; h < 3; ++h) {
            t.on[h] = on ? on[h]
                         : std::binary_search(at_line.begin(), at_line.end(), std::make_pair(near.vertex[h][r], c));
            if (!t.on[h])
                continue;
            t.lo = std::min(t.lo, C.along(c, t.x[h]));
            t.hi = std::max(t.hi, C.along(c, t.x[h]));
        }
        return t;
    }
    /// Whether triangle r (touching c's line as `t` says) lies in plane h
    /// of chain c: each corner off the line at the height the plane gives,
    /// within the turns its faces allow and the rounding.
    bool flat(const Touch &t, size_t r, int32_t c, int h) const {
        if (!(norm(C.normal[(size_t) c][h]) > 0.0))
            return false;
        for (int p = 0; p < 3; ++p) {
            const int j = C.nearest(c, t.x, t.on, p);
            if (t.on[p] || j < 0)
                continue;
            double error = 0.0;
            const double up = C.height(near, r, p, j, c, h, error), far = C.from_line(c, t.x[p]);
            if (!(up >= far * C.turn_lo[(size_t) c][h] - error && up <= far * C.turn_hi[(size_t) c][h] + error))
                return false;
        }
        return true;
    }
    /// Triangle r as chain c's face: where it touches the line and in
    /// which of the chain's planes it lies (-1: none).
    bool judge(size_t r, int32_t c, ChainFace &face) const {
        const Touch t = touch(r, c);
        const int8_t plane = flat(t, r, c, 0) ? 0 : flat(t, r, c, 1) ? 1 : -1;
        face = C.leaning(c, near.id[r], t.x, t.on, t.lo, t.hi, plane);
        return plane >= 0;
    }
    bool usable(size_t r) const {
        const V x[3] = { near.corner(r, 0), near.corner(r, 1), near.corner(r, 2) };
        if (!finite(x[0]) || !finite(x[1]) || !finite(x[2]))
            return false;
        return norm(cross(sub(x[1], x[0]), sub(x[2], x[0]))) > 0.0;
    }
};

/// A shared list's face: its row and its corner at the hub.
struct ListRow {
    int32_t r, qv;
};

/// Per chain, the faces kept besides its own: by the walk over every
/// vertex (`found`) and at hubs (`extra`; for the table, with HubLists::ids,
/// a hub's triangles as ids alone: a flat fan's chains may each keep most
/// of them, and an id is an eighth of a face record).
struct Kept {
    HubLists lists;
    std::vector<std::vector<ChainFace>> found, extra;
    std::vector<std::vector<int32_t>> extra_ids;
    /// With HubLists::shared_records: per shared list its rows, and per
    /// chain and list it uses the planes it shares that list in (bit h:
    /// plane h).
    std::vector<std::vector<ListRow>> list_rows;
    std::vector<std::vector<uint8_t>> via;

    Kept(HubLists l, size_t chains)
        : lists(l), found(chains), extra(chains), extra_ids(l == HubLists::ids ? chains : 0),
          via(l == HubLists::shared_records ? chains : 0) {}
    void keep(int32_t c, const ChainFace &face) {
        if (lists == HubLists::ids)
            extra_ids[(size_t) c].push_back(face.id);
        else
            extra[(size_t) c].push_back(face);
    }
};

/// (vertex, row, corner): the corners of the triangles at the chains'
/// vertices, sorted.
using AtVertex = std::vector<std::array<int32_t, 3>>;

AtVertex corners_on_lines(const Candidates &K) {
    AtVertex at_vertex;
    for (size_t r = 0; r < K.near.id.size(); ++r)
        for (int q = 0; q < 3; ++q) {
            const int32_t v = K.near.vertex[q][r];
            if (std::binary_search(K.at_line.begin(), K.at_line.end(), std::make_pair(v, INT32_MIN),
                                   [](const auto &a, const auto &b) { return a.first < b.first; }))
                at_vertex.push_back({ v, (int32_t) r, q });
        }
    std::sort(at_vertex.begin(), at_vertex.end());
    return at_vertex;
}

/// The vertices where many chains meet many triangles (a fan's apex, a
/// disc's centre): there each chain would weigh every triangle, and in a
/// flat fan keep every one, the square of the chains in time and memory.
std::vector<int32_t> find_hubs(const Candidates &K, const AtVertex &at_vertex, size_t hub_work) {
    std::vector<int32_t> hubs;
    for (size_t a = 0; a < at_vertex.size();) {
        size_t b = a;
        while (b < at_vertex.size() && at_vertex[b][0] == at_vertex[a][0])
            ++b;
        const auto [c0, c1] = K.chains_at(at_vertex[a][0]);
        const size_t count = (size_t) (c1 - c0);
        if (count >= 2 && count * (b - a) > hub_work)
            hubs.push_back(at_vertex[a][0]);
        a = b;
    }
    return hubs;
}

/// Every vertex but the hubs: each triangle weighed for the chains at its
/// corners, each once, in the order of the rows.
void weigh_at_vertices(const Candidates &K, const std::vector<int32_t> &hubs, Kept &kept) {
    const auto is_hub = [&](int32_t v) { return std::binary_search(hubs.begin(), hubs.end(), v); };
    for (size_t r = 0; r < K.near.id.size(); ++r) {
        if (!K.usable(r))
            continue;
        int32_t seen[3] = { -1, -1, -1 };
        for (int q = 0; q < 3; ++q) {
            const int32_t v = K.near.vertex[q][r];
            if (!hubs.empty() && is_hub(v))
                continue;
            auto it = std::lower_bound(K.at_line.begin(), K.at_line.end(), std::make_pair(v, INT32_MIN));
            for (; it != K.at_line.end() && it->first == v; ++it) {
                const int32_t c = it->second;
                if (c == seen[0] || c == seen[1] || c == seen[2])
                    continue;
                for (int32_t &sl : seen)
                    if (sl < 0) {
                        sl = c;
                        break;
                    }
                ChainFace face;
                if (K.judge(r, c, face))
                    kept.found[(size_t) c].push_back(face);
            }
        }
    }
}

/// One hub: its usable triangles, (row, corner at the hub), and its chains;
/// `X` the first triangle's corner there.
struct Hub {
    int32_t v;
    std::vector<std::pair<int32_t, int>> rows;
    AtLine::const_iterator c0, c1;
    V X;
    /// (chain, row): triangles touching a chain's line at another of its
    /// vertices too, and whether each was kept.
    std::vector<std::pair<int32_t, int32_t>> special;
    std::vector<char> special_ok;
};

/// The hub at vertex v; false where it has no usable triangle.
bool hub_at(const Candidates &K, const AtVertex &at_vertex, int32_t v, Hub &H) {
    const auto span = std::equal_range(at_vertex.begin(), at_vertex.end(), std::array<int32_t, 3>{ v, 0, 0 },
                                       [](const auto &a, const auto &b) { return a[0] < b[0]; });
    H.v = v;
    for (auto it = span.first; it != span.second; ++it)
        if (K.usable((size_t) (*it)[1]))
            H.rows.emplace_back((*it)[1], (*it)[2]);
    if (H.rows.empty())
        return false;
    std::tie(H.c0, H.c1) = K.chains_at(v);
    H.X = K.near.corner((size_t) H.rows[0].first, H.rows[0].second);
    return true;
}

/// A triangle touching a chain's line at another of its vertices too
/// is weighed for that chain as everywhere else.
void weigh_special(const Candidates &K, Hub &H, Kept &kept) {
    for (const auto &[r, qv] : H.rows)
        for (int q = 0; q < 3; ++q) {
            if (q == qv)
                continue;
            const auto [u0, u1] = K.chains_at(K.near.vertex[q][(size_t) r]);
            for (auto it = u0; it != u1; ++it)
                if (std::binary_search(H.c0, H.c1, std::make_pair(H.v, it->second)))
                    H.special.emplace_back(it->second, r);
        }
    std::sort(H.special.begin(), H.special.end());
    H.special.erase(std::unique(H.special.begin(), H.special.end()), H.special.end());
    for (const auto &[c, r] : H.special) {
        ChainFace face;
        const bool in = K.judge((size_t) r, c, face);
        H.special_ok.push_back(in);
        if (in)
            kept.keep(c, face);
    }
}

double rounding(const V &x) { return half_step(x[0]) + half_step(x[1]) + half_step(x[2]); }

/// What the rounding of corners p and qv of row r allows between them:
/// the tree and may_lie must allow the same, or the tree drops a
/// triangle may_lie would keep.
double corner_slack(const Rows &near, size_t r, int p, int qv) {
    return rounding(near.corner(r, p)) + rounding(near.corner(r, qv)) +
           kStep * (norm(near.side(r, p)) + norm(near.side(r, qv)));
}

/// The tree's items: per triangle its farther corner's direction from
/// the hub, and what its rounding allows over that corner's distance.
HubTree hub_tree(const Candidates &K, const Hub &H) {
    const Rows &near = K.near;
    std::vector<HubItem> items;
    items.reserve(H.rows.size());
    for (size_t i = 0; i < H.rows.size(); ++i) {
        const auto [r, qv] = H.rows[i];
        const V xv = near.corner((size_t) r, qv);
        int p = -1;
        double best = -1.0;
        for (int q = 0; q < 3; ++q)
            if (q != qv && norm(sub(near.corner((size_t) r, q), xv)) > best)
                best = norm(sub(near.corner((size_t) r, q), xv)), p = q;
        const V xp = near.corner((size_t) r, p), d = sub(xp, xv);
        const double ld = norm(d);
        const double B = corner_slack(near, (size_t) r, p, qv);
        HubItem it;
        for (int k = 0; k < 3; ++k)
            it.u[k] = d[k] / ld;
        it.inv = 1.0 / ld;
        it.beta = B / ld;
        it.gap = norm(sub(xv, H.X)) / ld;
        it.row = (int32_t) i;
        items.push_back(it);
    }
    return HubTree(std::move(items));
}

/// A chain plane at a hub: its unit normal (turned so that its largest
/// component is positive: a plane's normal up to sign), its chain and which
/// of the chain's planes, and what it allows off itself (HubTree::query).
struct HubPlane {
    V f;
    int32_t c;
    int h;
    double A, W, T;
};

/// Chain planes at a hub whose normals lie in one box: the box's centre `f`
/// and half widths `w`, the widest allowance of its members, and the
/// members.
struct Group {
    V f, w;
    double A = 0.0, W = 0.0, T = 0.0;
    std::vector<HubPlane> members;
};

/// The planes in groups by a grid over their normals, each plane's cell a
/// power of two within a quarter of what it allows off itself (its tilt and
/// its turn about its line). Each chain's normal is its own float32 mean
/// across its line, so off the axes no two agree bitwise, and a sliver's
/// normal is known only to its corners' rounding over its width; grouped,
/// one lookup and one shared list serve them all (share_group). A cell of
/// a few planes keeps to those that agree bitwise: apart, each asks with
/// its own line.
std::vector<Group> group_planes(const std::vector<HubPlane> &planes) {
    struct Key {
        int e;
        std::array<double, 3> at;
        bool operator<(const Key &o) const { return std::tie(e, at) < std::tie(o.e, o.at); }
        bool operator==(const Key &o) const { return e == o.e && at == o.at; }
    };
    std::vector<std::pair<Key, size_t>> order(planes.size());
    for (size_t i = 0; i < planes.size(); ++i) {
        const HubPlane &p = planes[i];
        int e = 0;
        std::frexp(0.25 * (p.A + p.T), &e);
        const double q = std::ldexp(1.0, e - 1);
        order[i] = { Key{ e, { std::floor(p.f[0] / q), std::floor(p.f[1] / q), std::floor(p.f[2] / q) } }, i };
    }
    std::sort(order.begin(), order.end(), [&](const auto &a, const auto &b) {
        const HubPlane &p = planes[a.second], &q = planes[b.second];
        return a.first == b.first ? std::tie(p.f, p.c, p.h) < std::tie(q.f, q.c, q.h) : a.first < b.first;
    });
    std::vector<Group> groups;
    const auto group = [&](size_t b, size_t e) {
        Group G;
        V lo = planes[order[b].second].f, hi = lo;
        for (size_t i = b; i < e; ++i) {
            const HubPlane &p = planes[order[i].second];
            for (int k = 0; k < 3; ++k)
                lo[k] = std::min(lo[k], p.f[k]), hi[k] = std::max(hi[k], p.f[k]);
            G.A = std::max(G.A, p.A);
            G.W = std::max(G.W, p.W);
            G.T = std::max(G.T, p.T);
            G.members.push_back(p);
        }
        for (int k = 0; k < 3; ++k) {
            G.f[k] = 0.5 * (lo[k] + hi[k]);
            G.w[k] = std::max(hi[k] - G.f[k], G.f[k] - lo[k]);
        }
        groups.push_back(std::move(G));
    };
    for (size_t b = 0; b < order.size();) {
        size_t e = b + 1;
        while (e < order.size() && order[e].first == order[b].first)
            ++e;
        if (e - b > kFewPlanes) {
            group(b, e);
        } else {
            for (size_t i = b; i < e;) {
                size_t j = i + 1;
                while (j < e && planes[order[j].second].f == planes[order[i].second].f)
                    ++j;
                group(i, j);
                i = j;
            }
        }
        b = e;
    }
    return groups;
}

/// The chain planes at the hub in groups by normal; in `every` the chains
/// whose allowance is not finite, to weigh every triangle for.
std::vector<Group> hub_groups(const Candidates &K, const Hub &H, std::vector<int32_t> &every) {
    const ChainFrame &C = K.C;
    std::vector<HubPlane> planes;
    for (auto it = H.c0; it != H.c1; ++it) {
        const int32_t c = it->second;
        for (int h = 0; h < 2; ++h) {
            V f = C.normal[(size_t) c][h];
            if (!(norm(f) > 0.0))
                continue;
            const double T = std::max(std::fabs(C.turn_lo[(size_t) c][h]), std::fabs(C.turn_hi[(size_t) c][h]));
            const double A = C.tilt[(size_t) c][h] * (1.0 + 1e-6) + 2.0 * kStep;
            const double W = T * (C.from_line(c, H.X) * (1.0 + 1e-6) + 1e-300);
            if (!std::isfinite(A) || !std::isfinite(W) || !(C.tilt[(size_t) c][h] >= 0.0)) {
                every.push_back(c);
                continue;
            }
            int big = 0;
            for (int k = 1; k < 3; ++k)
                if (std::fabs(f[k]) > std::fabs(f[big]))
                    big = k;
            if (f[big] < 0.0)
                f = mul(f, -1.0);
            planes.push_back({ f, c, h, A, W, T });
        }
    }
    std::sort(every.begin(), every.end());
    every.erase(std::unique(every.begin(), every.end()), every.end());
    return group_planes(planes);
}

/// Whether triangle i of the hub may lie in plane h of chain c: each
/// corner off the line within what the plane allows at its distance
/// from the chain's line (the tree asked with its whole distance from
/// the hub; near the line a fan's neighbours lie well inside that).
bool may_lie(const Candidates &K, const Hub &H, size_t i, int32_t c, int h) {
    const ChainFrame &C = K.C;
    const auto [r, qv] = H.rows[i];
    const auto &l = C.out.line[(size_t) c];
    const V e{ l[3], l[4], l[5] }, &f = C.normal[(size_t) c][h];
    const V xv = K.near.corner((size_t) r, qv);
    const double T = std::max(std::fabs(C.turn_lo[(size_t) c][h]), std::fabs(C.turn_hi[(size_t) c][h]));
    const double base = C.from_line(c, xv);
    for (int p = 0; p < 3; ++p) {
        if (p == qv)
            continue;
        const V xp = K.near.corner((size_t) r, p), d = sub(xp, xv);
        const double ld = norm(d);
        const double B = corner_slack(K.near, (size_t) r, p, qv);
        const double allow = T * (norm(cross(d, e)) + base) + B + (2.0 * kStep + C.tilt[(size_t) c][h]) * ld;
        if (std::fabs(dot(d, f)) > allow * (1.0 + 1e-6) + 1e-300)
            return false;
    }
    return true;
}

/// The unit axis of least spread of the unit directions `e`: the normal of
/// the plane they lie in (the eigenvector of the least eigenvalue of their
/// second moment, by Jacobi rotations).
V least_axis(const std::vector<V> &e) {
    double a[3][3] = {}, v[3][3] = { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } };
    for (const V &x : e)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                a[i][j] += x[i] * x[j];
    for (int sweep = 0; sweep < 50; ++sweep) {
        if (!(a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2] > 1e-300))
            break;
        for (int p = 0; p < 2; ++p)
            for (int q = p + 1; q < 3; ++q) {
                if (a[p][q] == 0.0)
                    continue;
                const double th = 0.5 * (a[q][q] - a[p][p]) / a[p][q];
                const double t = (th >= 0.0 ? 1.0 : -1.0) / (std::fabs(th) + std::sqrt(th * th + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < 3; ++k) {
                    const double kp = a[k][p], kq = a[k][q];
                    a[k][p] = c * kp - s * kq, a[k][q] = s * kp + c * kq;
                }
                for (int k = 0; k < 3; ++k) {
                    const double pk = a[p][k], qk = a[q][k];
                    a[p][k] = c * pk - s * qk, a[q][k] = s * pk + c * qk;
                }
                for (int k = 0; k < 3; ++k) {
                    const double kp = v[k][p], kq = v[k][q];
                    v[k][p] = c * kp - s * kq, v[k][q] = s * kp + c * kq;
                }
            }
    }
    int lo = 0;
    for (int k = 1; k < 3; ++k)
        if (a[k][k] < a[lo][lo])
            lo = k;
    const V axis{ v[0][lo], v[1][lo], v[2][lo] };
    const double l = norm(axis);
    return l > 0.0 ? mul(axis, 1.0 / l) : V{ 0.0, 0.0, 0.0 };
}

/// Which members of a group keep every triangle of its list (`held`), the
/// triangles of that list (`sure`), the others (`rest`), and what weighing
/// the rest costs (members times triangles).
struct Verdict {
    std::vector<char> held;
    std::vector<int32_t> sure, rest;
    size_t cost = 0;
};

/// The group's triangles every member it holds keeps, judged against the
/// unit normal `ref` (any near the group's box). A member's normal lies off
/// `ref` by a turn about its own line (theta), a tilt along that line
/// (beta) and the rest (alpha); the member keeps every triangle whose
/// corners lie off the plane of `ref` within their rounding (at the box's
/// smallest components) less alpha over their distance and theta over the
/// hub corner's distance from the member's line, when its turn bounds
/// allow theta on both sides (a corner moves by theta times its distance
/// from the line, which that allows) and its tilt allows beta (judge adds
/// the tilt along the line). Normals that agree bitwise need neither.
Verdict certify(const Candidates &K, const Hub &H, const Group &G, const std::vector<int32_t> &near_rows,
                const V &ref) {
    const ChainFrame &C = K.C;
    const Rows &near = K.near;
    const bool one = G.w[0] == 0.0 && G.w[1] == 0.0 && G.w[2] == 0.0;
    const V least{ std::max(0.0, std::fabs(G.f[0]) - G.w[0]), std::max(0.0, std::fabs(G.f[1]) - G.w[1]),
                   std::max(0.0, std::fabs(G.f[2]) - G.w[2]) };
    Verdict out;
    out.held.assign(G.members.size(), 0);
    double theta_most = 0.0, alpha_most = 0.0, base_most = 0.0;
    size_t held = 0;
    for (size_t m = 0; m < G.members.size(); ++m) {
        const HubPlane &P = G.members[m];
        const double allow = std::min(-C.turn_lo[(size_t) P.c][P.h], C.turn_hi[(size_t) P.c][P.h]);
        if (one) {
            out.held[m] = allow >= 0.0;
            held += out.held[m];
            continue;
        }
        const auto &l = C.out.line[(size_t) P.c];
        const V e{ l[3], l[4], l[5] }, delta = sub(P.f, ref);
        const V g = across(cross(e, ref), e);
        const double theta = dot(delta, g), beta = dot(delta, e);
        const V alpha = sub(sub(delta, mul(g, theta)), mul(e, beta));
        if (!(std::fabs(theta) * (1.0 + 1e-9) <= allow) ||
            !(std::fabs(beta) * (1.0 + 1e-9) <= C.tilt[(size_t) P.c][P.h]))
            continue;
        out.held[m] = 1;
        ++held;
        theta_most = std::max(theta_most, std::fabs(theta));
        alpha_most = std::max(alpha_most, norm(alpha) + 1e-15 * norm(delta));
        base_most = std::max(base_most, C.from_line(P.c, H.X));
    }
    for (const int32_t i : near_rows) {
        const auto [r, qv] = H.rows[(size_t) i];
        const V xv = near.corner((size_t) r, qv);
        const double base = base_most + norm(sub(xv, H.X));
        bool in = held > 0;
        for (int p = 0; p < 3 && in; ++p) {
            if (p == qv)
                continue;
            const V d = sub(near.corner((size_t) r, p), xv);
            if (one) {
                in = std::fabs(dot(d, ref)) <= rounding_error(near, (size_t) r, p, qv, ref);
                continue;
            }
            const double l1 = std::fabs(d[0]) + std::fabs(d[1]) + std::fabs(d[2]);
            const double most = std::fabs(dot(d, ref)) + theta_most * base + alpha_most * norm(d);
            in = most * (1.0 + 1e-12) + 1e-12 * l1 <= rounding_error(near, (size_t) r, p, qv, least) * (1.0 - 1e-12);
        }
        (in ? out.sure : out.rest).push_back(i);
    }
    out.cost = held * out.rest.size() + (G.members.size() - held) * near_rows.size();
    return out;
}

/// The hub's triangles the tree gave a group (`near_rows`) with shared
/// hubs: those every member the group holds keeps (certify, against the
/// box's centre or, where that leaves more to weigh, the normal of the
/// plane the members' lines lie in, which their turns about their own
/// lines leave where it is) one list those chains share; the rest weighed
/// per chain. `surely`: per row, scratch left all zero.
void share_group(const Candidates &K, const Hub &H, const Group &G, const std::vector<int32_t> &near_rows,
                 std::vector<char> &surely, Kept &kept, ChainFaces &out) {
    const Rows &near = K.near;
    Verdict best = certify(K, H, G, near_rows, G.f);
    if (best.cost > 0 && G.members.size() > 2 && (G.w[0] != 0.0 || G.w[1] != 0.0 || G.w[2] != 0.0)) {
        std::vector<V> lines;
        for (const HubPlane &P : G.members) {
            const auto &l = out.line[(size_t) P.c];
            lines.push_back(V{ l[3], l[4], l[5] });
        }
        V axis = least_axis(lines);
        if (dot(axis, G.f) < 0.0)
            axis = mul(axis, -1.0);
        if (norm(axis) > 0.0) {
            Verdict other = certify(K, H, G, near_rows, axis);
            if (other.cost < best.cost)
                best = std::move(other);
        }
    }
    const std::vector<int32_t> &sure = best.sure, &rest = best.rest;
    for (const int32_t i : sure)
        surely[(size_t) H.rows[(size_t) i].first] = 1;
    std::vector<int32_t> sharing;
    std::vector<std::pair<int32_t, int>> planes;   // (chain, plane) of the members sharing
    for (size_t m = 0; m < G.members.size(); ++m) {
        const int32_t c = G.members[m].c;
        const int h = G.members[m].h;
        bool all = !sure.empty() && best.held[m];
        // A triangle that touches the chain's line elsewhere too is
        // kept only as weighed there (or as the chain's own face).
        const auto s0 = std::lower_bound(H.special.begin(), H.special.end(), std::make_pair(c, INT32_MIN));
        for (auto it = s0; all && it != H.special.end() && it->first == c; ++it)
            if (!H.special_ok[(size_t) (it - H.special.begin())] && surely[(size_t) it->second]) {
                bool named = false;
                for (const ChainFace &o : out.faces[(size_t) c])
                    named = named || o.id == near.id[(size_t) it->second];
                all = named;
            }
        const std::vector<int32_t> &weigh = all ? rest : near_rows;
        for (const int32_t i : weigh) {
            ChainFace face;
            if (may_lie(K, H, (size_t) i, c, h) && K.judge((size_t) H.rows[(size_t) i].first, c, face))
                kept.keep(c, face);
        }
        if (all) {
            sharing.push_back(c);
            planes.emplace_back(c, h);
        }
    }
    for (const int32_t i : sure)
        surely[(size_t) H.rows[(size_t) i].first] = 0;
    // A chain whose two planes share the group reads its list once.
    std::sort(sharing.begin(), sharing.end());
    sharing.erase(std::unique(sharing.begin(), sharing.end()), sharing.end());
    if (sharing.empty())
        return;
    std::vector<std::pair<int32_t, int32_t>> by_id;   // (id, index in the hub's triangles)
    for (const int32_t i : sure)
        by_id.emplace_back(near.id[(size_t) H.rows[(size_t) i].first], i);
    std::sort(by_id.begin(), by_id.end());
    std::vector<int32_t> ids;
    for (const auto &e : by_id)
        ids.push_back(e.first);
    // With records, what a member weighing the list keeps of it: all of a
    // small list; of a shared one, the faces it also names itself, whose
    // records merge with its own as they did when it weighed them.
    const bool records = kept.lists == HubLists::shared_records;
    const auto weigh_own = [&](bool every) {
        std::vector<std::pair<int32_t, int32_t>> pick;
        for (const auto &[c, h] : planes) {
            pick.clear();
            if (every)
                pick = by_id;
            else
                for (const ChainFace &o : out.faces[(size_t) c]) {
                    const auto it = std::lower_bound(by_id.begin(), by_id.end(), std::make_pair(o.id, INT32_MIN));
                    if (it != by_id.end() && it->first == o.id)
                        pick.push_back(*it);
                }
            for (const auto &[id, i] : pick) {
                ChainFace face;
                if (may_lie(K, H, (size_t) i, c, h) && K.judge((size_t) H.rows[(size_t) i].first, c, face))
                    kept.keep(c, face);
            }
        }
    };
    if (ids.size() < kSharedList) {
        if (records) {
            weigh_own(true);
            return;
        }
        for (const int32_t c : sharing)
            kept.extra_ids[(size_t) c].insert(kept.extra_ids[(size_t) c].end(), ids.begin(), ids.end());
        return;
    }
    const int32_t list = (int32_t) out.shared.size();
    out.shared.push_back(std::move(ids));
    for (const int32_t c : sharing)
        out.uses[(size_t) c].push_back(list);
    if (!records)
        return;
    std::vector<ListRow> rows;
    for (const auto &e : by_id)
        rows.push_back({ H.rows[(size_t) e.second].first, H.rows[(size_t) e.second].second });
    kept.list_rows.push_back(std::move(rows));
    for (const int32_t c : sharing) {
        uint8_t mask = 0;
        for (const auto &[pc, h] : planes)
            if (pc == c)
                mask |= (uint8_t) (1u << h);
        kept.via[(size_t) c].push_back(mask);
    }
    weigh_own(false);
}

/// At a hub, a triangle touching a chain's line there alone lies in one
/// of its planes only if its corners' directions from the hub lie near
/// that plane: within its turn and tilt, plus the corners' rounding over
/// their distance. The triangles by one such direction in a tree, each
/// chain plane asks it for those near enough, and only those are weighed.
/// Chains whose planes' normals (up to sign) fall in one cell of a grid
/// finer than what they allow ask once (group_planes); the triangles they
/// all keep are one list all of them share in the table (share_group).
void weigh_at_hub(const Candidates &K, const AtVertex &at_vertex, int32_t v, std::vector<char> &surely, Kept &kept,
                  ChainFaces &out) {
    Hub H;
    if (!hub_at(K, at_vertex, v, H))
        return;
    weigh_special(K, H, kept);
    const HubTree tree = hub_tree(K, H);
    std::vector<int32_t> every;
    const std::vector<Group> groups = hub_groups(K, H, every);
    for (const int32_t c : every)
        for (size_t i = 0; i < H.rows.size(); ++i) {
            ChainFace face;
            if (K.judge((size_t) H.rows[i].first, c, face))
                kept.keep(c, face);
        }
    std::vector<int32_t> near_rows;
    std::vector<V> lines;
    for (const Group &G : groups) {
        near_rows.clear();
        // Each member's line, where they are few (a cone's sector plane,
        // its two spokes); a flat fan's plane is asked once for all.
        lines.clear();
        if (G.members.size() <= kFewPlanes)
            for (const HubPlane &P : G.members) {
                const auto &l = out.line[(size_t) P.c];
                lines.push_back(V{ l[3], l[4], l[5] });
            }
        // A unit direction lies off the box's centre plane by at most the
        // box's half widths more than off a member's.
        const double spread = (G.w[0] + G.w[1] + G.w[2]) * (1.0 + 1e-6);
        tree.query(G.f, G.A + spread, G.W, G.T * (1.0 + 1e-6), lines, near_rows);
        if (near_rows.empty())
            continue;
        if (kept.lists != HubLists::records) {
            share_group(K, H, G, near_rows, surely, kept, out);
            continue;
        }
        for (const HubPlane &P : G.members)
            for (const int32_t i : near_rows) {
                ChainFace face;
                if (may_lie(K, H, (size_t) i, P.c, P.h) && K.judge((size_t) H.rows[(size_t) i].first, P.c, face))
                    kept.keep(P.c, face);
            }
    }
}

/// How often the walk over every vertex would have pushed chain c's record
/// of row r: once where the chain was among the first three met at the
/// triangle's corners, else once per corner on its line.
int times_walked(const Candidates &K, size_t r, int32_t c) {
    int32_t met[3] = { -1, -1, -1 };
    int count = 0;
    for (int q = 0; q < 3 && count < 3; ++q) {
        const auto [a, b] = K.chains_at(K.near.vertex[q][r]);
        for (auto it = a; it != b && count < 3; ++it)
            if (it->second != met[0] && it->second != met[1] && it->second != met[2])
                met[count++] = it->second;
    }
    if (c == met[0] || c == met[1] || c == met[2])
        return 1;
    int n = 0;
    for (int q = 0; q < 3; ++q)
        n += std::binary_search(K.at_line.begin(), K.at_line.end(), std::make_pair(K.near.vertex[q][r], c));
    return n;
}

/// Each chain's triangles at its vertices in the order of the rows, those
/// weighed at a hub among them once; for the table, those of the hubs a
/// list of its own. Where a hub was looked up, each record as often as the
/// walk over every vertex pushed it (times_walked): a triangle kept in two
/// planes keeps the plane it kept before.
void add_kept(const Candidates &K, bool any_hub, Kept &kept, ChainFaces &out) {
    const auto by_id = [](const ChainFace &a, const ChainFace &b) { return a.id < b.id; };
    for (size_t c = 0; c < K.C.count; ++c) {
        std::vector<ChainFace> f, x;
        f.swap(kept.found[c]);
        x.swap(kept.extra[c]);
        if (any_hub && kept.lists != HubLists::ids) {
            x.insert(x.end(), f.begin(), f.end());
            f.clear();
            std::sort(x.begin(), x.end(), by_id);
            for (size_t j = 0; j < x.size(); ++j) {
                if (j > 0 && x[j].id == x[j - 1].id)
                    continue;
                const size_t r =
                    (size_t) (std::lower_bound(K.near.id.begin(), K.near.id.end(), x[j].id) - K.near.id.begin());
                for (int k = times_walked(K, r, (int32_t) c); k > 0; --k)
                    f.push_back(x[j]);
            }
            x.clear();
        }
        if (!x.empty()) {
            std::sort(x.begin(), x.end(), by_id);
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
        out.faces[c].insert(out.faces[c].end(), f.begin(), f.end());
        if (kept.lists == HubLists::ids && !kept.extra_ids[c].empty()) {
            std::vector<int32_t> ids;
            ids.swap(kept.extra_ids[c]);
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            out.uses[c].push_back((int32_t) out.shared.size());
            out.shared.push_back(std::move(ids));
        }
    }
}

/// One entry per triangle, over every stretch it touches.
void one_record_per_face(std::vector<ChainFace> &f) {
    std::sort(f.begin(), f.end(), [](const ChainFace &a, const ChainFace &b) { return a.id < b.id; });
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

} // namespace

/// The records find_chain_faces keeps with HubLists::shared_records: each
/// chain's frame (its line, planes, turns and tilts), the triangles at the
/// chains' vertices, and the rows of each shared list.
struct HubRecords {
    ChainFaces lines;   // `line` alone: the frame reads lines there
    ChainFrame C;
    Rows near;
    AtLine at_line;
    std::vector<std::vector<ListRow>> list_rows;
    std::vector<std::vector<uint8_t>> via;
    /// Per shared list, its faces by the directions of their corners from
    /// the hub in the plane they share: X the first face's hub corner,
    /// `gamma` how far another's lies from it, `n`, `b1`, `b2` the plane's
    /// normal and axes, `slant` the most a corner's direction leaves the
    /// plane, the nearest and farthest corner, `width` the widest angle a
    /// face spans at the hub, `big` the largest coordinate, and each face's
    /// first angle (from b1 towards b2) with its index, sorted; `fan`
    /// false where the faces give no plane.
    struct Fan {
        V X{}, n{}, b1{}, b2{};
        double gamma = 0.0, slant = 0.0, d_min = INFINITY, d_max = 0.0, width = 0.0, big = 0.0;
        std::vector<std::pair<double, uint32_t>> start;
        bool fan = false;
    };
    std::vector<Fan> fans;
    /// How far from its chain's line a vertex on it may lie (ChainFrame::tol).
    double tol = 0.0;

    HubRecords(ChainFrame &&frame, Rows &&rows, AtLine &&at, Kept &kept)
        : lines(), C{ lines, frame.count, std::move(frame.normal), {}, {}, {}, {}, std::move(frame.tilt),
                      std::move(frame.turn_lo), std::move(frame.turn_hi) },
          near(std::move(rows)), at_line(std::move(at)), list_rows(std::move(kept.list_rows)),
          via(std::move(kept.via)) {
        lines.line = frame.out.line;
        for (const double x : frame.tol)
            tol = std::max(tol, x);
        for (const auto &l : list_rows)
            fans.push_back(fan_of(l));
    }

    Fan fan_of(const std::vector<ListRow> &l) const {
        Fan F;
        if (l.empty())
            return F;
        const auto corner = [&](size_t j, int q) { return near.corner((size_t) l[j].r, q); };
        F.X = corner(0, l[0].qv);
        V sum{ 0.0, 0.0, 0.0 };
        for (size_t j = 0; j < l.size(); ++j) {
            const int qv = l[j].qv;
            const V X = corner(j, qv), a = sub(corner(j, (qv + 1) % 3), X), b = sub(corner(j, (qv + 2) % 3), X);
            V m = cross(a, b);
            if (dot(m, sum) < 0.0)
                m = mul(m, -1.0);
            sum = add(sum, m);
            F.gamma = std::max(F.gamma, norm(sub(X, F.X)));
            for (int q = 0; q < 3; ++q)
                F.big = std::max(F.big, inf(corner(j, q)));
        }
        const double ls = norm(sum);
        if (!(ls > 0.0) || !finite(sum))
            return F;
        F.n = mul(sum, 1.0 / ls);
        const V a0 = sub(corner(0, (l[0].qv + 1) % 3), F.X);
        F.b1 = across(a0, F.n);
        F.b2 = cross(F.n, F.b1);
        if (!(norm(F.b1) > 0.0))
            return F;
        for (size_t j = 0; j < l.size(); ++j) {
            const int qv = l[j].qv;
            const V X = corner(j, qv);
            double phi[2];
            for (int k = 0; k < 2; ++k) {
                const V d = sub(corner(j, (qv + 1 + k) % 3), X);
                const double ld = norm(d);
                if (!(ld > 0.0) || !std::isfinite(ld))
                    return F;
                const V u = mul(d, 1.0 / ld);
                F.d_min = std::min(F.d_min, ld);
                F.d_max = std::max(F.d_max, ld);
                F.slant = std::max(F.slant, std::fabs(dot(u, F.n)));
                phi[k] = std::atan2(dot(u, F.b2), dot(u, F.b1));
            }
            // A face spans the smaller arc between its corners' directions.
            double span = phi[1] - phi[0];
            if (span > M_PI)
                span -= 2.0 * M_PI;
            else if (span < -M_PI)
                span += 2.0 * M_PI;
            const double first = span >= 0.0 ? phi[0] : phi[1];
            F.width = std::max(F.width, std::fabs(span));
            F.start.emplace_back(first, (uint32_t) j);
        }
        std::sort(F.start.begin(), F.start.end());
        F.fan = F.slant < 1e-3 && F.width < 0.5 * M_PI;
        return F;
    }
};

ChainFaces find_chain_faces(const Scene &scene, const DfrSegmentLines &seg, const Int32 &pass, size_t n,
                            HubLists lists, size_t hub_work) {
    if (seg.neighbours.size() < 2 * n || n == 0 || pass.size() < 2 * n)
        return ChainFaces();
    const UInt32 i = dr::arange<UInt32>(n);
    return find_chain_faces(scene, seg, dr::gather<Int32>(pass, 2u * i), dr::gather<Int32>(pass, 2u * i + 1u), n,
                            lists, hub_work);
}

ChainFaces find_chain_faces(const Scene &scene, const DfrSegmentLines &seg, const Int32 &f0, const Int32 &f1,
                            size_t n, HubLists lists, size_t hub_work) {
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
    const size_t T = scene.triangle_info_jit.p0.x().size();
    const size_t NV = (size_t) scene.geometry.vertex_count();
    const HostLanes in = read_lanes(seg, f0, f1, n);

    ChainFrame C{ out, (size_t) chains, {}, {}, {}, {}, {}, {}, {}, {} };
    frame_chains(C, in, n);
    const std::vector<int32_t> own = carried_rows(C, in, n, T);
    const Rows carried = fetch_rows(scene, own);
    chain_tilts(C, in, n);
    AtLine at_line = own_faces(C, in, n, own, carried, T, NV);

    Rows near = fetch_rows(scene, touching_rows(scene, own, at_line, T, NV));
    const Candidates K{ C, near, at_line };
    const AtVertex at_vertex = corners_on_lines(K);
    const std::vector<int32_t> hubs = find_hubs(K, at_vertex, hub_work);
    Kept kept(lists, (size_t) chains);
    weigh_at_vertices(K, hubs, kept);
    std::vector<char> surely(hubs.empty() ? 0 : near.id.size(), 0);   // rows of a group's shared list
    for (const int32_t v : hubs)
        weigh_at_hub(K, at_vertex, v, surely, kept, out);
    add_kept(K, !hubs.empty(), kept, out);
    for (std::vector<ChainFace> &f : out.faces)
        one_record_per_face(f);
    if (lists == HubLists::shared_records && !out.shared.empty())
        out.hub = std::make_shared<const HubRecords>(std::move(C), std::move(near), std::move(at_line), kept);
    return out;
}

ChainFace hub_record(const ChainFaces &chains, int32_t c, size_t use, size_t j) {
    const HubRecords &h = *chains.hub;
    const Candidates K{ h.C, h.near, h.at_line };
    const size_t s = (size_t) chains.uses[(size_t) c][use];
    const ListRow &row = h.list_rows[s][j];
    const size_t r = (size_t) row.r;
    // It touches the chain's line at the hub alone: one touching it at
    // another vertex too was weighed for the chain there (weigh_special),
    // and kept in its faces or, not kept, shared only where the chain
    // names it.
    const bool on[3] = { row.qv == 0, row.qv == 1, row.qv == 2 };
    const Candidates::Touch t = K.touch(r, c, on);
    // A chain sharing the list in its plane 0 keeps the face there (judge
    // tries that plane first); one sharing it in plane 1 alone, there
    // unless the face lies in plane 0 too.
    const int8_t plane = (h.via[(size_t) c][use] & 1u) || K.flat(t, r, c, 0) ? 0 : 1;
    return h.C.leaning(c, h.near.id[r], t.x, t.on, t.lo, t.hi, plane);
}

bool hub_reaching(const ChainFaces &chains, int32_t c, size_t use, double from, double upto,
                  std::vector<uint32_t> &out) {
    const HubRecords &h = *chains.hub;
    const HubRecords::Fan &F = h.fans[(size_t) chains.uses[(size_t) c][use]];
    if (!F.fan || !(from <= upto))
        return false;
    const auto &l = h.lines.line[(size_t) c];
    const V e{ l[3], l[4], l[5] };
    // Each face touches the line at its hub corner, within gamma of X:
    // there, off the line by at most `off`.
    const double t = h.C.along(c, F.X), off = h.C.from_line(c, F.X) + F.gamma;
    const double slack = 1e-9 * (std::fabs(from) + std::fabs(upto) + std::fabs(t) + F.gamma + F.d_max);
    double gap = 0.0;
    V w = e;
    if (t + F.gamma < from) {
        gap = from - (t + F.gamma) - slack;
    } else if (t - F.gamma > upto) {
        gap = (t - F.gamma) - upto - slack;
        w = mul(e, -1.0);
    }
    if (!(gap > 0.0))
        return false;
    // A corner at an angle a to the line, at a distance d from the hub,
    // lies d cos a along it from the hub and at least d sin a - off from
    // it; a face's stretch (ChainFrame::leaning) then reaches past the hub
    // by at most the largest cot of its corners' angles (their distance
    // along over their distance from the line) times its depth (the
    // largest distance from the line), which for a face whose corners'
    // directions lie within `width` of each other is what `reach` bounds.
    // A face all of whose corners lie at least `least` from the line's
    // direction w reaches past the hub less than `gap`; each corner is then
    // off the line by more than its rounding, as leaning takes it, and a
    // corner on the line (a face touching it at another vertex too, whose
    // stretch runs there) lies nearer w.
    const double tilt_w = std::fabs(dot(w, F.n));
    if (!(tilt_w < 1e-3))
        return false;
    const double floor_sin = (off + 2.0 * h.tol + 4.0 * kStep * F.big) / F.d_min;
    if (!(floor_sin < 0.5))
        return false;
    const auto reach = [&](double a) -> double {
        const double s = std::sin(a) - off / F.d_min;
        if (!(s > 0.0))
            return INFINITY;
        const double outer = std::sin(std::min(a + F.width + 1e-6, 0.5 * M_PI));
        return std::cos(a) * (F.d_max * outer + off) / s;
    };
    double lo = std::asin(floor_sin) * (1.0 + 1e-6) + 1e-12, hi = 0.5 * M_PI;
    if (reach(lo) * (1.0 + 1e-6) > gap) {
        for (int k = 0; k < 60; ++k) {
            const double mid = 0.5 * (lo + hi);
            (reach(mid) * (1.0 + 1e-6) > gap ? lo : hi) = mid;
        }
        lo = hi;
    }
    const double least = lo;
    // Angles in the plane against those in space: a corner direction
    // `slant` out of the plane and w `tilt_w` out of it meet at an angle
    // at least their angle in the plane less `pad`.
    const double pad = 4.0 * F.slant * tilt_w / std::max(std::sin(least), 1e-300) + 1e-9;
    const double psi = std::atan2(dot(w, F.b2), dot(w, F.b1));
    const double a = psi - least - pad - F.width, b = psi + least + pad;
    if (!(b - a < 2.0 * M_PI - 1e-9) || !std::isfinite(a) || !std::isfinite(b))
        return false;
    const auto take = [&](double x, double y) {
        auto it = std::lower_bound(F.start.begin(), F.start.end(), std::make_pair(x, (uint32_t) 0));
        for (; it != F.start.end() && it->first <= y; ++it)
            out.push_back(it->second);
    };
    // The window [a, b] in angles from -pi to pi, cut where it wraps.
    const double two = 2.0 * M_PI;
    if (a < -M_PI) {
        take(-M_PI - 1.0, b);
        take(a + two, M_PI + 1.0);
    } else if (b > M_PI) {
        take(a, M_PI + 1.0);
        take(-M_PI - 1.0, b - two);
    } else {
        take(a, b);
    }
    return true;
}

} // namespace zarn::dfr_host
