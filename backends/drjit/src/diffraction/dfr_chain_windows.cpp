// Per segment, the chain faces near it that a leg may run over
// (ChainWindows), and the launch table the routes read them from.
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

ChainWindows::Reach ChainWindows::reach(const ChainFace &g) {
    return { &g, std::min(g.t_lo, g.t_lo + g.lean_lo * g.depth), std::max(g.t_hi, g.t_hi + g.lean_hi * g.depth) };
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
            all[j] = reach(f[j]);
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
    // the leg's, twice over. The leg is traced from the source: its origin
    // rounds at the source's coordinates and the corners, taken to that
    // origin, at the leg's length, so a source kilometres off an edge near
    // the origin sets the rounding, not the edge's coordinates.
    const double r = 4.0 * kStep * std::max({ inf(a), inf(b), inf(src), lt });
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
    // The lists the chain shares at hubs (a flat fan's apex: all its
    // triangles there), each face once, its record made as it is read (a
    // face the chain keeps in its own faces was read there). Where the
    // window lies off the hub, only the faces whose stretch may reach it;
    // else all, in id order: one at least as far as the farthest kept
    // (none is nearer than 0) with a larger id cannot enter.
    const std::vector<int32_t> *uses =
        chains.hub && (size_t) ch < chains.uses.size() ? &chains.uses[(size_t) ch] : nullptr;
    if (cap > 0 && uses && !uses->empty()) {
        const std::vector<ChainFace> &own = chains.faces[(size_t) ch];
        const auto offer_new = [&](size_t u, size_t j) {
            const int32_t id = chains.shared[(size_t) (*uses)[u]][j];
            if (std::binary_search(own.begin(), own.end(), ChainFace{ id, 0, 0.0, 0.0 },
                                   [](const ChainFace &x, const ChainFace &y) { return x.id < y.id; }))
                return;
            for (size_t v = 0; v < u; ++v) {
                const std::vector<int32_t> &l = chains.shared[(size_t) (*uses)[v]];
                if (std::binary_search(l.begin(), l.end(), id))
                    return;
            }
            const ChainFace g = hub_record(chains, ch, u, j);
            offer(reach(g));
        };
        std::vector<uint32_t> some;
        for (size_t u = 0; u < uses->size(); ++u) {
            const std::vector<int32_t> &l = chains.shared[(size_t) (*uses)[u]];
            some.clear();
            if (hub_reaching(chains, ch, u, from_any, upto_any, some)) {
                for (const uint32_t j : some)
                    offer_new(u, j);
                continue;
            }
            for (size_t j = 0; j < l.size(); ++j) {
                if (heap.size() >= cap && heap.front() < Entry{ 0.0, l[j] })
                    break;
                offer_new(u, j);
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
