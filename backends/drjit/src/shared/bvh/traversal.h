// The one walk of the software triangle BVH. Every software ray query (closest
// hit, occlusion, first blocker, and the visibility, reflection and
// diffraction kernels) goes through traverse_triangles with a hit policy of
// its own; the slab test, the watertight triangle test, the exact distance of
// an accepted hit and the stack live here only. Host-device code over raw
// pointers, compiled for both targets.
//
// A hit policy is a small struct with
//   float limit() const               far end of the search (hits beyond are
//                                     not wanted; shrinks for closest hit,
//                                     never grows)
//   bool skip(const TriBvhLeaf &leaf, int j) const
//                                     leave the leaf's triangle j out
//   bool accept(const TriBvhLeaf &leaf, int j, float t, float u, float v)
//                                     a hit of the leaf's triangle j in
//                                     [tmin, limit()]; true ends the walk
//                                     (any-hit queries)
#pragma once

#include "platform/hd.h"
#include "shared/bvh/triangle_layout.h"
#include "shared/plane_distance.h"

#include <cmath>
#include <cstdint>
#if !defined(__CUDA_ARCH__) && defined(__FMA__)
#  include <immintrin.h>
#endif

namespace zarn::shared::bvh {

/// Entries of the per-ray traversal stack of every software query. A visit
/// leaves one entry behind per inner slot it does not enter first, so what a
/// walk can need depends on the wide layout, not on the tree's depth: the
/// build packs the wide nodes so that no walk of a tree it accepts needs more
/// than this (packed_node_order), and only the closest-hit and occlusion
/// queries have a repair for a walk that runs out. Their entry points take a
/// lower capacity only from tests, to reach that repair.
inline constexpr int kTraversalStackCapacity = 64;

/// 1 + 2 * gamma(3), gamma(n) = n * eps / (1 - n * eps) with eps = 2^-24.
inline constexpr float kBoxFarScale = 1.0f + 2.0f * (3.0f * 5.9604645e-8f / (1.0f - 3.0f * 5.9604645e-8f));

/// Factors of rough_distance_slack, in units of eps = 2^-24, about twice what
/// the rounding analysis gives: the three weights' movement per unit of
/// reach times extent (analysis 54), a corner's own (4, extent's second
/// order term), and the depths' share (12, with wobble up to one half).
inline constexpr float kSlackWeights = 128.0f * 5.9604645e-8f;
inline constexpr float kSlackCorner = 8.0f * 5.9604645e-8f;
inline constexpr float kSlackDepths = 32.0f * 5.9604645e-8f;

// Products that must not be fused with a following add: the test's rounding
// is part of what makes it watertight, and it must agree on both targets.
ZARN_HD inline float mul_rn(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fmul_rn(a, b);
#else
    return a * b;
#endif
}

/// a * b - c * d with one correction term (Kahan's difference of products).
ZARN_HD inline float difference_of_products(float a, float b, float c, float d) {
    float w = mul_rn(c, d);
    float e = fmaf(-c, d, w);
    float f = fmaf(a, b, -w);
    return f + e;
}

// fminf / fmaxf semantics (a NaN operand yields the other one). On the host
// these stay inline instead of becoming libm calls in the hot box test.
ZARN_HD inline float min_num(float a, float b) {
#if defined(__CUDA_ARCH__)
    return fminf(a, b);
#else
    return (a < b || b != b) ? a : b;
#endif
}

ZARN_HD inline float max_num(float a, float b) {
#if defined(__CUDA_ARCH__)
    return fmaxf(a, b);
#else
    return (a > b || b != b) ? a : b;
#endif
}


// Host only: a CPU thread has nothing else to hide the latency of the next
// node's line. A hint never changes what is read; the GPU hides latency
// across warps.
ZARN_HD inline void prefetch(const void *p) {
#if !defined(__CUDA_ARCH__)
    __builtin_prefetch(p);
#else
    (void) p;
#endif
}

struct RaySetup {
    float o[3];
    float d[3];
    float inv[3];
    float tmax;
    int kx, ky, kz;
    float sx, sy, sz;
    bool degenerate; // d[kz] == 0: no triangle can be hit
};

ZARN_HD inline float safe_inverse(float d) {
    if (fabsf(d) < 1e-20f)
        return d < 0.f ? -1e20f : 1e20f; // -0.0 counts as not negative
    return 1.f / d;
}

ZARN_HD inline RaySetup setup_ray(float ox, float oy, float oz, float dx, float dy, float dz, float tmax) {
    RaySetup r;
    r.o[0] = ox;
    r.o[1] = oy;
    r.o[2] = oz;
    r.d[0] = dx;
    r.d[1] = dy;
    r.d[2] = dz;
    r.tmax = tmax;
    for (int a = 0; a < 3; ++a)
        r.inv[a] = safe_inverse(r.d[a]);
    float ax = fabsf(r.d[0]), ay = fabsf(r.d[1]), az = fabsf(r.d[2]);
    int kz = ay > ax ? 1 : 0;
    if (az > (kz == 1 ? ay : ax))
        kz = 2;
    int kx = (kz + 1) % 3;
    int ky = (kx + 1) % 3;
    if (r.d[kz] < 0.f) {
        int tmp = kx;
        kx = ky;
        ky = tmp;
    }
    r.kx = kx;
    r.ky = ky;
    r.kz = kz;
    r.degenerate = r.d[kz] == 0.f;
    if (!r.degenerate) {
        r.sx = r.d[kx] / r.d[kz];
        r.sy = r.d[ky] / r.d[kz];
        r.sz = 1.f / r.d[kz];
    } else {
        r.sx = r.sy = r.sz = 0.f;
    }
    return r;
}

/// Slab test of child slot c of `n`, NaN-aware; `near` receives the entry
/// distance.
ZARN_HD inline bool child_box_hit(const TriBvhNode &n, int c, const RaySetup &r, float tmin, float limit,
                                  float &near) {
    float t1x = mul_rn(n.lo_x[c] - r.o[0], r.inv[0]), t2x = mul_rn(n.hi_x[c] - r.o[0], r.inv[0]);
    float t1y = mul_rn(n.lo_y[c] - r.o[1], r.inv[1]), t2y = mul_rn(n.hi_y[c] - r.o[1], r.inv[1]);
    float t1z = mul_rn(n.lo_z[c] - r.o[2], r.inv[2]), t2z = mul_rn(n.hi_z[c] - r.o[2], r.inv[2]);
    near = max_num(max_num(min_num(t1x, t2x), min_num(t1y, t2y)), max_num(min_num(t1z, t2z), tmin));
    float far = min_num(min_num(max_num(t1x, t2x), max_num(t1y, t2y)), min_num(max_num(t1z, t2z), limit));
    // Each slab distance carries up to three roundings, so a ray through a
    // box's edge or corner (a vertex shared by triangles of neighbouring
    // leaves, a flat box) can find near a hair above far and skip geometry
    // it hits. Widening far by 1 + 2 * gamma(3) keeps the test conservative.
    far = mul_rn(far, kBoxFarScale);
    return near <= far; // a NaN is a miss
}

#if !defined(__CUDA_ARCH__) && defined(__AVX__)
static_assert(kTriBvhWidth == 8, "a node's slab tests are one AVX vector");

/// The eight slab tests of a node in one vector: the operations of
/// child_box_hit with the vector min / max, which agree with the NaN-aware
/// ones while no operand is NaN. A slot whose probe is NaN (some operand was, or
/// inf - inf) sets its bit in `unsure`.
inline void slab_vector(const TriBvhNode &n, const RaySetup &r, float tmin, float limit, float *near, unsigned &hit,
                        unsigned &unsure) {
    const __m256 ox = _mm256_set1_ps(r.o[0]), oy = _mm256_set1_ps(r.o[1]), oz = _mm256_set1_ps(r.o[2]);
    const __m256 ix = _mm256_set1_ps(r.inv[0]), iy = _mm256_set1_ps(r.inv[1]), iz = _mm256_set1_ps(r.inv[2]);
    const __m256 t1x = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(n.lo_x), ox), ix);
    const __m256 t2x = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(n.hi_x), ox), ix);
    const __m256 t1y = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(n.lo_y), oy), iy);
    const __m256 t2y = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(n.hi_y), oy), iy);
    const __m256 t1z = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(n.lo_z), oz), iz);
    const __m256 t2z = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(n.hi_z), oz), iz);
    const __m256 lo = _mm256_set1_ps(tmin), hi = _mm256_set1_ps(limit);
    const __m256 probe = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(t1x, t2x), _mm256_add_ps(t1y, t2y)),
                                       _mm256_add_ps(_mm256_add_ps(t1z, t2z), _mm256_add_ps(lo, hi)));
    // _mm256_min_ps(a, b) is a < b ? a : b: min_num while neither is NaN.
    const __m256 entry = _mm256_max_ps(_mm256_max_ps(_mm256_min_ps(t1x, t2x), _mm256_min_ps(t1y, t2y)),
                                       _mm256_max_ps(_mm256_min_ps(t1z, t2z), lo));
    __m256 exit = _mm256_min_ps(_mm256_min_ps(_mm256_max_ps(t1x, t2x), _mm256_max_ps(t1y, t2y)),
                                _mm256_min_ps(_mm256_max_ps(t1z, t2z), hi));
    exit = _mm256_mul_ps(exit, _mm256_set1_ps(kBoxFarScale));
    _mm256_storeu_ps(near, entry);
    hit = (unsigned) _mm256_movemask_ps(_mm256_cmp_ps(entry, exit, _CMP_LE_OQ));
    unsure = (unsigned) _mm256_movemask_ps(_mm256_cmp_ps(probe, probe, _CMP_UNORD_Q));
}
#endif

/// Slab tests of all slots of `n` as a bit mask (bit c: slot c's box is
/// entered), with the entry distances near[c].
ZARN_HD inline unsigned node_box_hits(const TriBvhNode &n, const RaySetup &r, float tmin, float limit,
                                      float near[kTriBvhWidth]) {
#if !defined(__CUDA_ARCH__) && defined(__AVX__)
    unsigned hit, unsure;
    slab_vector(n, r, tmin, limit, near, hit, unsure);
    // Slots with a NaN operand take the NaN-aware test.
    while (unsure != 0) {
        const int c = __builtin_ctz(unsure);
        unsure &= unsure - 1u;
        hit = (hit & ~(1u << c)) | (unsigned) child_box_hit(n, c, r, tmin, limit, near[c]) << c;
    }
    return hit;
#else
    unsigned hit = 0;
    for (int c = 0; c < kTriBvhWidth; ++c)
        hit |= (unsigned) child_box_hit(n, c, r, tmin, limit, near[c]) << c;
    return hit;
#endif
}

/// The first pass of the watertight test (Woop, Benthin and Wald) for lane
/// j of a leaf: the sheared corners (x, y) and the scaled barycentric
/// weights. Plain arithmetic, so a loop over the lanes becomes vector code.
struct LeafLanes {
    float Ax[kTriBvhLeafSize], Ay[kTriBvhLeafSize], Bx[kTriBvhLeafSize], By[kTriBvhLeafSize];
    float Cx[kTriBvhLeafSize], Cy[kTriBvhLeafSize];
    float Az[kTriBvhLeafSize], Bz[kTriBvhLeafSize], Cz[kTriBvhLeafSize];
    float U[kTriBvhLeafSize], V[kTriBvhLeafSize], W[kTriBvhLeafSize];
};

ZARN_HD inline void shear_leaf(const TriBvhLeaf &leaf, const RaySetup &r, LeafLanes &q) {
    // Rows at the ray's permuted axes: nothing is indexed through a local array.
    const int kx = r.kx, ky = r.ky, kz = r.kz;
    const float ox = r.o[kx], oy = r.o[ky], oz = r.o[kz];
    const float *p0x = leaf.p0[kx], *p0y = leaf.p0[ky], *p0z = leaf.p0[kz];
    const float *p1x = leaf.p1[kx], *p1y = leaf.p1[ky], *p1z = leaf.p1[kz];
    const float *p2x = leaf.p2[kx], *p2y = leaf.p2[ky], *p2z = leaf.p2[kz];
    for (int j = 0; j < kTriBvhLeafSize; ++j) {
        const float Akz = p0z[j] - oz, Bkz = p1z[j] - oz, Ckz = p2z[j] - oz;
        const float Ax = (p0x[j] - ox) - mul_rn(r.sx, Akz), Ay = (p0y[j] - oy) - mul_rn(r.sy, Akz);
        const float Bx = (p1x[j] - ox) - mul_rn(r.sx, Bkz), By = (p1y[j] - oy) - mul_rn(r.sy, Bkz);
        const float Cx = (p2x[j] - ox) - mul_rn(r.sx, Ckz), Cy = (p2y[j] - oy) - mul_rn(r.sy, Ckz);
        q.Ax[j] = Ax;
        q.Ay[j] = Ay;
        q.Bx[j] = Bx;
        q.By[j] = By;
        q.Cx[j] = Cx;
        q.Cy[j] = Cy;
        q.Az[j] = mul_rn(r.sz, Akz);
        q.Bz[j] = mul_rn(r.sz, Bkz);
        q.Cz[j] = mul_rn(r.sz, Ckz);
        q.U[j] = difference_of_products(Cx, By, Cy, Bx);
        q.V[j] = difference_of_products(Ax, Cy, Ay, Cx);
        q.W[j] = difference_of_products(Bx, Ay, By, Ax);
    }
}

/// How far the watertight test's distance of lane j, `rcp` = 1 / det, may lie
/// from the exact one. Its sheared corners round relative to their distance
/// from the ray origin (up to |x| + 2 |z| |d_kz| per corner), which moves the
/// weights by that much times the projected triangle's extent. While the
/// weights move by less than half of det (`wobble`), their share of the
/// distance is at most twice that share of the spread of the corners'
/// depths; beyond, the rough distance says nothing. The depths' own rounding
/// and the sum's add a few units of the largest depth. The bound only widens
/// the range a lane must lie in before the exact distance decides, so it
/// errs on the large side, and a large triangle seen near its middle, whose
/// corners lie kilometres from a hit a few metres away, gets a slack that is
/// a share of those kilometres.
ZARN_HD inline float rough_distance_slack(const LeafLanes &q, int j, float dz_abs, float rcp) {
    const float mxy = max_num(max_num(max_num(fabsf(q.Ax[j]), fabsf(q.Ay[j])), max_num(fabsf(q.Bx[j]), fabsf(q.By[j]))),
                              max_num(fabsf(q.Cx[j]), fabsf(q.Cy[j])));
    const float zhi = max_num(max_num(q.Az[j], q.Bz[j]), q.Cz[j]);
    const float zlo = min_num(min_num(q.Az[j], q.Bz[j]), q.Cz[j]);
    const float mz = max_num(fabsf(zhi), fabsf(zlo));
    const float reach = fmaf(2.f * dz_abs, mz, mxy);
    const float extent = fmaf(kSlackCorner, reach, mxy);
    const float wobble = kSlackWeights * reach * extent * fabsf(rcp);
    const float slack = fmaf(2.f * wobble, zhi - zlo, kSlackDepths * mz);
    return wobble <= 0.5f ? slack : INFINITY; // a NaN wobble too
}

/// The rest of the watertight test for lane j, so that a ray through a
/// shared edge or vertex cannot slip between the triangles that meet there.
/// On a hit whose distance may lie in [tmin, limit] (its rough distance
/// within rough_distance_slack of that range) gives the rough t and the
/// weights u (of p1) and v (of p2); the caller decides on the exact distance.
ZARN_HD inline bool finish_lane(const LeafLanes &q, int j, float dz_abs, float tmin, float limit, float &t_out,
                                float &u_out, float &v_out) {
    float U = q.U[j], V = q.V[j], W = q.W[j];
    if (U == 0.f || V == 0.f || W == 0.f) {
        // On an edge the sign decides which triangle owns the hit: settle it
        // with the exact products.
        const double Ax = q.Ax[j], Ay = q.Ay[j], Bx = q.Bx[j], By = q.By[j], Cx = q.Cx[j], Cy = q.Cy[j];
        U = (float) (Cx * By - Cy * Bx);
        V = (float) (Ax * Cy - Ay * Cx);
        W = (float) (Bx * Ay - By * Ax);
    }
    if ((U < 0.f || V < 0.f || W < 0.f) && (U > 0.f || V > 0.f || W > 0.f))
        return false;
    const float det = U + V + W;
    if (det == 0.f)
        return false;
    const float T = fmaf(W, q.Cz[j], fmaf(U, q.Az[j], mul_rn(V, q.Bz[j])));
    const float rcp = 1.f / det;
    const float t = mul_rn(T, rcp);
    if (!(t >= tmin && t <= limit)) {
        // Near the range or NaN: the slack decides. A NaN slack (an overflow
        // times zero) rejects nothing; a NaN t is out.
        const float slack = rough_distance_slack(q, j, dz_abs, rcp);
        if (t != t || t < tmin - slack || t > limit + slack)
            return false;
    }
    t_out = t;
    u_out = mul_rn(V, rcp);
    v_out = mul_rn(W, rcp);
    return true;
}

/// The distance to the plane of the leaf's triangle j along the ray, for a
/// lane the watertight test accepted at `t`. That test works on corners
/// relative to the ray origin, and the sheared differences that give its
/// distance cancel when the corners lie far from the hit, so its error grows
/// with the triangle's size rather than with the distance. In double the
/// corner differences are exact and the plane's offset keeps its digits.
/// Which triangle is hit stays the watertight test's decision; only the
/// distance is solved again. A plane the ray runs along keeps `t`.
ZARN_HD inline float plane_distance(const TriBvhLeaf &leaf, int j, const RaySetup &r, float t) {
    double p0[3], e1[3], e2[3];
    for (int a = 0; a < 3; ++a) {
        p0[a] = leaf.p0[a][j];
        e1[a] = (double) leaf.p1[a][j] - p0[a];
        e2[a] = (double) leaf.p2[a][j] - p0[a];
    }
    const float s = exact_plane_distance(p0, e1, e2, r.o, r.d);
    return fabsf(s) < INFINITY ? s : t;
}

/// Index of the lowest set bit of a non-zero mask.
ZARN_HD inline int lowest_bit(unsigned mask) {
#if defined(__CUDA_ARCH__)
    return __ffs((int) mask) - 1;
#else
    return __builtin_ctz(mask);
#endif
}

/// Lanes that finish_lane could accept with this limit: every lane on an
/// edge (its exact weights decide), and the others whose weights share a
/// sign and whose rough distance lies within its slack of [tmin, limit]. The
/// same arithmetic as finish_lane, so no lane it would accept is left out.
ZARN_HD inline unsigned candidate_lanes(const LeafLanes &q, float dz_abs, float tmin, float limit) {
#if !defined(__CUDA_ARCH__) && defined(__FMA__)
    // The same operations on all four lanes at once (SSE compares are
    // false on a NaN, as the scalar ones; det != 0 is true on it). The
    // vector min / max differ from min_num / max_num only on a NaN, and a
    // lane with a NaN corner has a NaN distance, out of any range.
    static_assert(kTriBvhLeafSize == 4, "one SSE vector per leaf");
    const __m128 zero = _mm_setzero_ps();
    const __m128 U = _mm_loadu_ps(q.U), V = _mm_loadu_ps(q.V), W = _mm_loadu_ps(q.W);
    const __m128 edge = _mm_or_ps(_mm_or_ps(_mm_cmpeq_ps(U, zero), _mm_cmpeq_ps(V, zero)), _mm_cmpeq_ps(W, zero));
    const __m128 neg = _mm_or_ps(_mm_or_ps(_mm_cmplt_ps(U, zero), _mm_cmplt_ps(V, zero)), _mm_cmplt_ps(W, zero));
    const __m128 pos = _mm_or_ps(_mm_or_ps(_mm_cmpgt_ps(U, zero), _mm_cmpgt_ps(V, zero)), _mm_cmpgt_ps(W, zero));
    const __m128 det = _mm_add_ps(_mm_add_ps(U, V), W);
    const __m128 Az = _mm_loadu_ps(q.Az), Bz = _mm_loadu_ps(q.Bz), Cz = _mm_loadu_ps(q.Cz);
    const __m128 T = _mm_fmadd_ps(W, Cz, _mm_fmadd_ps(U, Az, _mm_mul_ps(V, Bz)));
    const __m128 rcp = _mm_div_ps(_mm_set1_ps(1.f), det);
    const __m128 t = _mm_mul_ps(T, rcp);
    const __m128 hits = _mm_andnot_ps(_mm_and_ps(neg, pos), _mm_cmpneq_ps(det, zero));
    const __m128 in_range = _mm_and_ps(_mm_cmpge_ps(t, _mm_set1_ps(tmin)), _mm_cmple_ps(t, _mm_set1_ps(limit)));
    __m128 take = _mm_or_ps(edge, _mm_and_ps(hits, in_range));
    // Most leaves have no lane that hits out of range (most have none that
    // hits at all): only those pay for the slack.
    const __m128 outside = _mm_andnot_ps(in_range, _mm_and_ps(hits, _mm_cmpord_ps(t, t)));
    if (_mm_movemask_ps(outside) != 0) {
        // rough_distance_slack, lane by lane.
        const __m128 sign = _mm_set1_ps(-0.f);
        const __m128 mxy = _mm_max_ps(_mm_max_ps(_mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(q.Ax)), _mm_andnot_ps(sign, _mm_loadu_ps(q.Ay))),
                                                 _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(q.Bx)), _mm_andnot_ps(sign, _mm_loadu_ps(q.By)))),
                                      _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(q.Cx)), _mm_andnot_ps(sign, _mm_loadu_ps(q.Cy))));
        const __m128 zhi = _mm_max_ps(_mm_max_ps(Az, Bz), Cz), zlo = _mm_min_ps(_mm_min_ps(Az, Bz), Cz);
        const __m128 mz = _mm_max_ps(_mm_andnot_ps(sign, zhi), _mm_andnot_ps(sign, zlo));
        const __m128 reach = _mm_fmadd_ps(_mm_set1_ps(2.f * dz_abs), mz, mxy);
        const __m128 extent = _mm_fmadd_ps(_mm_set1_ps(kSlackCorner), reach, mxy);
        const __m128 wobble = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(kSlackWeights), reach), extent),
                                         _mm_andnot_ps(sign, rcp));
        const __m128 slack = _mm_blendv_ps(_mm_set1_ps(INFINITY),
                                           _mm_fmadd_ps(_mm_add_ps(wobble, wobble), _mm_sub_ps(zhi, zlo),
                                                        _mm_mul_ps(_mm_set1_ps(kSlackDepths), mz)),
                                           _mm_cmple_ps(wobble, _mm_set1_ps(0.5f)));
        const __m128 lo = _mm_sub_ps(_mm_set1_ps(tmin), slack), hi = _mm_add_ps(_mm_set1_ps(limit), slack);
        // A NaN slack (an overflow times zero) rejects nothing.
        take = _mm_or_ps(take, _mm_and_ps(outside, _mm_and_ps(_mm_cmpnlt_ps(t, lo), _mm_cmpngt_ps(t, hi))));
    }
    return (unsigned) _mm_movemask_ps(take);
#else
    unsigned mask = 0;
    for (int j = 0; j < kTriBvhLeafSize; ++j) {
        const float U = q.U[j], V = q.V[j], W = q.W[j];
        const bool edge = U == 0.f || V == 0.f || W == 0.f;
        const bool mixed = (U < 0.f || V < 0.f || W < 0.f) && (U > 0.f || V > 0.f || W > 0.f);
        const float det = U + V + W;
        const float T = fmaf(W, q.Cz[j], fmaf(U, q.Az[j], mul_rn(V, q.Bz[j])));
        const float rcp = 1.f / det;
        const float t = mul_rn(T, rcp);
        bool take = edge || (!mixed && det != 0.f && t >= tmin && t <= limit);
        if (!take && !mixed && det != 0.f && t == t) {
            const float slack = rough_distance_slack(q, j, dz_abs, rcp);
            take = !(t < tmin - slack) && !(t > limit + slack);
        }
        if (take)
            mask |= 1u << j;
    }
    return mask;
#endif
}

// ---------------------------------------------------------------- hit policies

/// Nearest hit; equal distances go to the lower triangle index, so the answer
/// does not depend on the order of the walk.
struct ClosestHitPolicy {
    float best_t;
    int32_t best = -1; // scene-wide index, -1: no hit
    int32_t best_shape_id = -1, best_local_prim_id = -1;
    float best_u = 0.f, best_v = 0.f;

    ZARN_HD ClosestHitPolicy() : best_t(0.f) {}
    ZARN_HD explicit ClosestHitPolicy(float tmax) : best_t(tmax) {}
    ZARN_HD float limit() const { return best_t; }
    ZARN_HD bool skip(const TriBvhLeaf &, int) const { return false; }
    ZARN_HD bool accept(const TriBvhLeaf &leaf, int j, float t, float u, float v) {
        const int32_t k = leaf.index[j];
        if (t < best_t || (t == best_t && k < best)) {
            best_t = t;
            best = k;
            best_shape_id = leaf.shape_id[j];
            best_local_prim_id = leaf.local_prim_id[j];
            best_u = u;
            best_v = v;
        }
        return false;
    }
};

/// Any hit in [tmin, tmax] ends the walk.
struct AnyHitPolicy {
    float tmax;
    bool hit = false;

    ZARN_HD AnyHitPolicy() : tmax(0.f) {}
    ZARN_HD explicit AnyHitPolicy(float tmax_) : tmax(tmax_) {}
    ZARN_HD float limit() const { return tmax; }
    ZARN_HD bool skip(const TriBvhLeaf &, int) const { return false; }
    ZARN_HD bool accept(const TriBvhLeaf &, int, float, float, float) {
        hit = true;
        return true;
    }
};

/// The nearest hit among the triangles not in the ray's ignore list.
struct IgnoringClosestHitPolicy : ClosestHitPolicy {
    const int32_t *ignore; // `ignore_count` entries
    int32_t ignore_count;

    ZARN_HD IgnoringClosestHitPolicy() : ignore(nullptr), ignore_count(0) {}
    ZARN_HD IgnoringClosestHitPolicy(float tmax, const int32_t *ignore_, int32_t count)
        : ClosestHitPolicy(tmax), ignore(ignore_), ignore_count(ignore_ ? count : 0) {}
    ZARN_HD bool skip(const TriBvhLeaf &leaf, int lane) const {
        const int32_t k = leaf.index[lane];
        for (int32_t j = 0; j < ignore_count; ++j)
            if (ignore[j] == k)
                return true;
        return false;
    }
};

// ---------------------------------------------------------------- the walk

ZARN_HD inline void prefetch_node(const TriBvhView &bvh, int32_t node) {
    const char *p = (const char *) (bvh.nodes + node);
    for (int b = 0; b < (int) sizeof(TriBvhNode); b += 64)
        prefetch(p + b);
}

/// Tests the first `count` triangles of leaf `index` under the policy, in
/// lane order; true when the policy ended the walk.
template <typename Policy>
ZARN_HD inline bool visit_leaf(const TriBvhView &bvh, int32_t index, int32_t count, const RaySetup &r, float tmin,
                               Policy &policy) {
    if (r.degenerate)
        return false; // no triangle can be hit
    const TriBvhLeaf &leaf = bvh.leaves[index];
    LeafLanes q;
    shear_leaf(leaf, r, q);
    // Most lanes miss: find the few that may hit in one loop without
    // branches, then finish only those, in lane order as before.
    const float dz_abs = fabsf(r.d[r.kz]);
    unsigned lanes = candidate_lanes(q, dz_abs, tmin, policy.limit()) & ((1u << count) - 1u);
    while (lanes != 0) {
        const int j = lowest_bit(lanes);
        lanes &= lanes - 1u;
        if (policy.skip(leaf, j))
            continue;
        float t, u, v;
        if (!finish_lane(q, j, dz_abs, tmin, policy.limit(), t, u, v))
            continue;
        // Only a lane that may lie in range pays for the exact distance, and
        // the range is decided on that one alone: the rough one may err
        // either way by more than the gap between a hit and tmax.
        t = plane_distance(leaf, j, r, t);
        if (t >= tmin && t <= policy.limit() && policy.accept(leaf, j, t, u, v))
            return true;
    }
    return false;
}

/// One ray's walk, resumable: traversal_step advances it by one node visit
/// or one batch of leaves and says whether anything is left to do. A GPU
/// thread runs `while (traversal_step(s, bvh));`; a CPU thread keeps several
/// walks in flight and steps them in turn (platform::launch_walks), so the
/// line one walk waits for arrives while the others compute. Each step ends
/// by prefetching what the walk reads next.
template <typename Policy> struct TraversalState {
    RaySetup r;
    float tmin;
    Policy policy;
    int32_t node;        // inner node to visit next, -1: none
    int32_t leaves;      // leaves to test next, in this order
    float node_near;     // entry distance of `node`'s box
    int32_t leaf_first[kTriBvhWidth];
    int32_t leaf_count[kTriBvhWidth];
    float leaf_near[kTriBvhWidth];
    int32_t sp;
    int32_t capacity;
    bool overflowed;
    int32_t stack_node[kTraversalStackCapacity];
    float stack_near[kTraversalStackCapacity];
};

/// Starts the walk of ray `r` under `policy`; at most `stack_capacity`
/// stack entries (never more than kTraversalStackCapacity).
template <typename Policy>
ZARN_HD inline void traversal_begin(TraversalState<Policy> &s, const TriBvhView &bvh, const RaySetup &r, float tmin,
                                    const Policy &policy, int stack_capacity = kTraversalStackCapacity) {
    s.r = r;
    s.tmin = tmin;
    s.policy = policy;
    s.node = bvh.node_count > 0 ? 0 : -1;
    s.node_near = tmin;
    s.leaves = 0;
    s.sp = 0;
    s.capacity = stack_capacity < kTraversalStackCapacity ? stack_capacity : kTraversalStackCapacity;
    s.overflowed = false;
    if (s.node >= 0)
        prefetch_node(bvh, 0);
}

/// Whether the walk finished without a stack overflow (the policy's answer is
/// complete; otherwise the caller must answer the ray another way).
template <typename Policy> ZARN_HD inline bool traversal_complete(const TraversalState<Policy> &s) {
    return !s.overflowed;
}

// On the host the step stays one out-of-line function per policy (inlined
// into a loop over several walks it runs slower), called directly rather
// than through the shared library's symbol table.
#if defined(__CUDACC__)
#  define ZARN_WALK_STEP ZARN_HD inline
#else
#  define ZARN_WALK_STEP __attribute__((noinline, visibility("hidden")))
#endif

template <typename Policy> ZARN_WALK_STEP bool traversal_step(TraversalState<Policy> &s, const TriBvhView &bvh) {
    if (s.leaves > 0) {
        // A box entered beyond the current reach holds no wanted hit (see
        // the pop below): skip it, and the node waiting after the leaves.
        for (int32_t j = 0; j < s.leaves; ++j) {
            if (s.leaf_near[j] > mul_rn(s.policy.limit(), kBoxFarScale))
                break;
            if (visit_leaf(bvh, s.leaf_first[j], s.leaf_count[j], s.r, s.tmin, s.policy))
                return false;
        }
        s.leaves = 0;
        if (s.node >= 0 && s.node_near > mul_rn(s.policy.limit(), kBoxFarScale))
            s.node = -1;
    } else if (s.node >= 0) {
        const TriBvhNode &n = bvh.nodes[s.node];
        float near[kTriBvhWidth];
        const unsigned hit = node_box_hits(n, s.r, s.tmin, s.policy.limit(), near);
        // Hit slots split into leaves (tested next step) and inner nodes; a
        // slot of no records is neither. Walking the set bits instead of
        // testing every slot keeps the branches few.
        unsigned leaf_slots = 0, inner_slots = 0;
        for (int c = 0; c < kTriBvhWidth; ++c) {
            leaf_slots |= (unsigned) ((n.child[c] < 0) & (n.count[c] > 0)) << c;
            inner_slots |= (unsigned) (n.child[c] >= 0) << c;
        }
        unsigned leaf_hits = hit & leaf_slots, inner_hits = hit & inner_slots;
        if (inner_hits != 0 && (inner_hits & (inner_hits - 1u)) == 0 && leaf_hits == 0) {
            // One inner child: straight down, nothing to sort or keep.
            const int c = lowest_bit(inner_hits);
            s.node = n.child[c];
            s.node_near = near[c];
            prefetch_node(bvh, s.node);
            return true;
        }
        // Nearest first (equal entries by slot).
        float *leaf_near = s.leaf_near;
        while (leaf_hits != 0) {
            const int c = lowest_bit(leaf_hits);
            leaf_hits &= leaf_hits - 1u;
            const int32_t ref = n.child[c];
            const float t = near[c];
            int k = s.leaves++;
            for (; k > 0 && leaf_near[k - 1] > t; --k) {
                leaf_near[k] = leaf_near[k - 1];
                s.leaf_first[k] = s.leaf_first[k - 1];
                s.leaf_count[k] = s.leaf_count[k - 1];
            }
            leaf_near[k] = t;
            s.leaf_first[k] = ~ref;
            s.leaf_count[k] = n.count[c];
            const char *block = (const char *) (bvh.leaves + ~ref);
            for (int b = 0; b < (int) sizeof(TriBvhLeaf); b += 64)
                prefetch(block + b);
        }
        int32_t inner[kTriBvhWidth];
        float inner_near[kTriBvhWidth];
        int inner_count = 0;
        while (inner_hits != 0) {
            const int c = lowest_bit(inner_hits);
            inner_hits &= inner_hits - 1u;
            const float t = near[c];
            int k = inner_count++;
            for (; k > 0 && inner_near[k - 1] > t; --k) {
                inner_near[k] = inner_near[k - 1];
                inner[k] = inner[k - 1];
            }
            inner_near[k] = t;
            inner[k] = n.child[c];
        }
        s.node = -1;
        if (inner_count > 1) {
            if (s.sp + inner_count - 1 > s.capacity) {
                s.overflowed = true;
                return false;
            }
            // Farthest first, so the nearer ones come off the stack first.
            for (int k = inner_count - 1; k >= 1; --k) {
                prefetch_node(bvh, inner[k]);
                s.stack_node[s.sp] = inner[k];
                s.stack_near[s.sp] = inner_near[k];
                ++s.sp;
            }
        }
        if (inner_count > 0) {
            s.node = inner[0];
            s.node_near = inner_near[0];
        }
        if (s.leaves > 0) {
            if (s.node >= 0)
                prefetch_node(bvh, s.node);
            return true;
        }
    }
    if (s.node < 0) {
        // Pop the next entry that can still hold a wanted hit: its box was
        // hit with an older, larger limit; an entry beyond the current one
        // fails the test its children would get, so it is dropped here.
        const float reach = mul_rn(s.policy.limit(), kBoxFarScale);
        while (true) {
            if (s.sp == 0)
                return false;
            --s.sp;
            if (s.stack_near[s.sp] <= reach || s.stack_near[s.sp] != s.stack_near[s.sp]) {
                s.node = s.stack_node[s.sp];
                s.node_near = s.stack_near[s.sp];
                break;
            }
        }
    }
    prefetch_node(bvh, s.node);
    return true;
}

/// The whole walk of one ray in one go. Returns false when the stack
/// overflowed: the policy's answer is then incomplete.
template <typename Policy>
ZARN_HD inline bool traverse_triangles(const TriBvhView &bvh, const RaySetup &r, float tmin, Policy &policy,
                                       int stack_capacity = kTraversalStackCapacity) {
    TraversalState<Policy> s;
    traversal_begin(s, bvh, r, tmin, policy, stack_capacity);
    while (traversal_step(s, bvh))
        ;
    policy = s.policy;
    return traversal_complete(s);
}

} // namespace zarn::shared::bvh
