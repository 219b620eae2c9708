// The chain pass of dfr_edge_chains.h, on the host in double precision.
#include "diffraction/dfr_edge_chains.h"

#include "platform/cuda_utils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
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

/// A link from one end of a segment to an end of the next: the segment, its
/// end, and whether its faces come in the other order (0 or 1).
struct Link {
    int32_t seg = -1;
    int side = 0;
    int swap = 0;
};

std::vector<float> host(const Float &x) { return download_uint32_array(x); }

/// Cell coordinate along one axis.
int64_t cell(double x, double h) { return (int64_t) std::floor(x / h); }
uint64_t cell_key(int64_t x, int64_t y, int64_t z) {
    uint64_t k = (uint64_t) x * 0x9E3779B97F4A7C15ull;
    k ^= (uint64_t) y * 0xC2B2AE3D27D4EB4Full + (k << 6) + (k >> 2);
    k ^= (uint64_t) z * 0x165667B19E3779F9ull + (k << 6) + (k >> 2);
    return k;
}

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
    auto near = [&](const V &m, const V &k) { return norm(sub(across(m, w), across(k, w))) <= ftol; };
    if (near(p.n[0], q.n[0]) && near(p.n[1], q.n[1]))
        swap = 0;
    else if (near(p.n[0], q.n[1]) && near(p.n[1], q.n[0]))
        swap = 1;
    else
        return false;
    return true;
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
    double tol_max = 0.0, coord_max = 0.0;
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
        coord_max = std::max({ coord_max, inf(s.a), inf(s.b) });
    }
    // The ends' tolerance sets the cells of the hash below; a state whose
    // parameters dwarf the scene's coordinates (its point far from its
    // segment) would make one cell of everything, and joins nothing.
    for (Seg &s : g) {
        s.ok = s.ok && s.tol <= 1e-4 * (coord_max + 1.0);
        if (s.ok)
            tol_max = std::max(tol_max, s.tol);
    }

    // Ends by cell: a query of half-width 2 tol_max spans at most two cells
    // along each axis.
    const double h = std::max({ 4.0 * tol_max, 1e-9 * coord_max, 1e-30 });
    std::vector<std::pair<uint64_t, uint32_t>> cells;
    cells.reserve(2 * n);
    for (size_t i = 0; i < n; ++i)
        if (g[i].ok)
            for (int s = 0; s < 2; ++s) {
                const V &X = g[i].end(s);
                cells.emplace_back(cell_key(cell(X[0], h), cell(X[1], h), cell(X[2], h)), (uint32_t) (2 * i + s));
            }
    if (cells.size() < 4)
        return false;
    std::sort(cells.begin(), cells.end());

    // Each end's one continuing neighbour, if it has exactly one.
    std::vector<Link> link(2 * n);
    std::vector<uint32_t> found;
    for (size_t i = 0; i < n; ++i) {
        if (!g[i].ok)
            continue;
        for (int s = 0; s < 2; ++s) {
            const V &X = g[i].end(s);
            const double w = g[i].tol + tol_max;
            found.clear();
            int64_t lo[3], hi[3];
            for (int k = 0; k < 3; ++k)
                lo[k] = cell(X[k] - w, h), hi[k] = cell(X[k] + w, h);
            for (int64_t x = lo[0]; x <= hi[0]; ++x)
                for (int64_t y = lo[1]; y <= hi[1]; ++y)
                    for (int64_t z = lo[2]; z <= hi[2]; ++z) {
                        const uint64_t key = cell_key(x, y, z);
                        auto r = std::equal_range(cells.begin(), cells.end(), std::make_pair(key, 0u),
                                                  [](const auto &u, const auto &v) { return u.first < v.first; });
                        for (auto it = r.first; it != r.second; ++it)
                            found.push_back(it->second);
                    }
            std::sort(found.begin(), found.end());
            found.erase(std::unique(found.begin(), found.end()), found.end());
            Link one;
            int count = 0;
            for (uint32_t e : found) {
                const int32_t j = (int32_t) (e / 2);
                const int t = (int) (e % 2);
                int swap = 0;
                if (j == (int32_t) i || !continues(g, (int32_t) i, s, j, t, swap))
                    continue;
                ++count;
                one = Link{ j, t, swap };
            }
            if (count == 1)
                link[2 * i + s] = one;
        }
    }
    // Only links both ends agree on.
    auto linked = [&](int32_t i, int s) -> const Link * {
        const Link &l = link[2 * (size_t) i + s];
        if (l.seg < 0)
            return nullptr;
        const Link &back = link[2 * (size_t) l.seg + l.side];
        return back.seg == i && back.side == s ? &l : nullptr;
    };

    std::vector<float> out[12], out_t[2];
    bool any = false;
    std::vector<char> seen(n, 0);
    struct Member {
        int32_t seg;
        int entry; // the end where the chain enters the segment
        int swap;  // face order relative to the chain's first segment
    };
    std::vector<Member> chain;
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
        chain.clear();
        int entry = out_side, swap = 0;
        for (size_t steps = 0; !cycle; ++steps) {
            chain.push_back({ cur, entry, swap });
            seen[cur] = 1;
            const Link *l = linked(cur, 1 - entry);
            if (!l || steps > n)
                break;
            cur = l->seg;
            entry = l->side;
            swap ^= l->swap;
        }
        if (cycle) {
            seen[i0] = 1;
            continue;
        }
        if (chain.size() < 2)
            continue;

        const Seg &first = g[chain.front().seg], &last = g[chain.back().seg];
        const V O = first.end(chain.front().entry), Z = last.end(1 - chain.back().entry);
        const V ez = sub(Z, O);
        const double lz = norm(ez);
        if (!(lz > 0.0))
            continue;
        const V e = mul(ez, 1.0 / lz);
        // Straight as a whole: every end within the rounding of its own and
        // the extreme ends' coordinates of the line, not only its neighbours'.
        const double ends = std::max(inf(O), inf(Z));
        bool straight = true;
        for (const Member &m : chain)
            for (int s = 0; s < 2 && straight; ++s) {
                const V r = sub(g[m.seg].end(s), O);
                const double off = norm(sub(r, mul(e, dot(r, e))));
                straight = off <= 2.0 * kStep * (inf(g[m.seg].end(s)) + ends) + g[m.seg].tol;
            }
        if (!straight)
            continue;
        // The chain's faces: the segments' normals across the line, weighted
        // by length, each within the cap of the mean.
        V F[2] = { { 0.0, 0.0, 0.0 }, { 0.0, 0.0, 0.0 } };
        for (const Member &m : chain)
            for (int c = 0; c < 2; ++c)
                F[c] = add(F[c], mul(across(g[m.seg].n[c ^ m.swap], e), g[m.seg].len));
        bool faces = norm(F[0]) > 0.0 && norm(F[1]) > 0.0;
        for (int c = 0; c < 2 && faces; ++c)
            F[c] = mul(F[c], 1.0 / norm(F[c]));
        for (const Member &m : chain)
            for (int c = 0; c < 2 && faces; ++c)
                faces = norm(sub(across(g[m.seg].n[c ^ m.swap], e), F[c])) <= kFaceCap;
        if (!faces)
            continue;

        if (!any) {
            any = true;
            const std::vector<float> *src[12] = { &P[0], &P[1], &P[2], &D[0], &D[1], &D[2],
                                                  &N0[0], &N0[1], &N0[2], &N1[0], &N1[1], &N1[2] };
            for (int k = 0; k < 12; ++k)
                out[k].assign(src[k]->begin(), src[k]->begin() + (std::ptrdiff_t) n);
            out_t[0].assign(T0.begin(), T0.begin() + (std::ptrdiff_t) n);
            out_t[1].assign(T1.begin(), T1.begin() + (std::ptrdiff_t) n);
        }
        const float ef[3] = { (float) e[0], (float) e[1], (float) e[2] };
        for (const Member &m : chain) {
            const Seg &s = g[m.seg];
            // Its own direction where it enters at its start, else reversed.
            const double sign = m.entry == 0 ? 1.0 : -1.0;
            const double sp = dot(sub(s.pos, O), e);
            const V p = add(O, mul(e, sp));
            const size_t i = (size_t) m.seg;
            for (int k = 0; k < 3; ++k) {
                out[k][i] = (float) p[k];
                out[3 + k][i] = (float) sign * ef[k];
            }
            for (int c = 0; c < 2; ++c) {
                const V &f = F[c ^ m.swap];
                for (int k = 0; k < 3; ++k)
                    out[6 + 3 * c + k][i] = (float) f[k];
            }
            out_t[0][i] = (float) (sign * (dot(sub(s.a, O), e) - sp));
            out_t[1][i] = (float) (sign * (dot(sub(s.b, O), e) - sp));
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
    return true;
}

} // namespace zarn::dfr_host
