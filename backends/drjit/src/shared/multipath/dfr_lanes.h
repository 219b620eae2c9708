// Eight lanes of the diffraction numeric core at once, for the CPU target's
// kernels and programs: the lane-generic functions of dfr_math.h take either
// a float (one GPU thread, or one CPU lane) or a DfrLanes (eight CPU lanes in
// one AVX register), and this header gives DfrLanes the arithmetic, masks and
// library functions they use. Without AVX (or on the CUDA target) there are
// no lanes: callers then run one lane at a time (a float).
//
// Every operation rounds as its float counterpart does (IEEE single
// precision, no contraction), so a lane computes bit for bit what the scalar
// code computes, except for the library functions: sine and cosine, exp,
// exp2 and atan2 are evaluated in double precision and rounded once to
// float, which agrees with the C library's float functions to within their
// last bit. Arguments beyond the reach of the double-precision reduction go
// to the C library.
#pragma once

#include "platform/hd.h"

#if defined(__AVX__) && !defined(__CUDACC__)
#  define ZARN_DFR_LANES 1
#  include <immintrin.h>
#  include <cmath>
#  include <cstdint>
#endif

namespace zarn::shared::multipath {

/// Lanes in a value of lane type T: 1 for a float.
template <typename T> struct DfrLaneCount {
    static constexpr int value = 1;
};

#if defined(ZARN_DFR_LANES)

/// One boolean per lane: all bits set or clear.
struct DfrLaneMask {
    __m256 v;
};

struct DfrLanes {
    __m256 v;
    DfrLanes() : v(_mm256_setzero_ps()) {}
    DfrLanes(float s) : v(_mm256_set1_ps(s)) {}  // NOLINT: lanes mix with float constants
    explicit DfrLanes(__m256 x) : v(x) {}
};
template <> struct DfrLaneCount<DfrLanes> {
    static constexpr int value = 8;
};

inline DfrLanes operator+(DfrLanes a, DfrLanes b) { return DfrLanes(_mm256_add_ps(a.v, b.v)); }
inline DfrLanes operator-(DfrLanes a, DfrLanes b) { return DfrLanes(_mm256_sub_ps(a.v, b.v)); }
inline DfrLanes operator*(DfrLanes a, DfrLanes b) { return DfrLanes(_mm256_mul_ps(a.v, b.v)); }
inline DfrLanes operator/(DfrLanes a, DfrLanes b) { return DfrLanes(_mm256_div_ps(a.v, b.v)); }
inline DfrLanes operator+(DfrLanes a, float b) { return a + DfrLanes(b); }
inline DfrLanes operator-(DfrLanes a, float b) { return a - DfrLanes(b); }
inline DfrLanes operator*(DfrLanes a, float b) { return a * DfrLanes(b); }
inline DfrLanes operator/(DfrLanes a, float b) { return a / DfrLanes(b); }
inline DfrLanes operator+(float a, DfrLanes b) { return DfrLanes(a) + b; }
inline DfrLanes operator-(float a, DfrLanes b) { return DfrLanes(a) - b; }
inline DfrLanes operator*(float a, DfrLanes b) { return DfrLanes(a) * b; }
inline DfrLanes operator/(float a, DfrLanes b) { return DfrLanes(a) / b; }
inline DfrLanes operator-(DfrLanes a) { return DfrLanes(_mm256_xor_ps(a.v, _mm256_set1_ps(-0.f))); }
inline DfrLanes &operator+=(DfrLanes &a, DfrLanes b) { return a = a + b; }
inline DfrLanes &operator-=(DfrLanes &a, DfrLanes b) { return a = a - b; }
inline DfrLanes &operator*=(DfrLanes &a, DfrLanes b) { return a = a * b; }

// Comparisons as in C: false with a NaN operand, except !=.
#define ZARN_DFR_LANE_COMPARE(op, pred)                                                                           \
    inline DfrLaneMask operator op(DfrLanes a, DfrLanes b) { return { _mm256_cmp_ps(a.v, b.v, pred) }; }         \
    inline DfrLaneMask operator op(DfrLanes a, float b) { return a op DfrLanes(b); }                                 \
    inline DfrLaneMask operator op(float a, DfrLanes b) { return DfrLanes(a) op b; }
ZARN_DFR_LANE_COMPARE(<, _CMP_LT_OQ)
ZARN_DFR_LANE_COMPARE(<=, _CMP_LE_OQ)
ZARN_DFR_LANE_COMPARE(>, _CMP_GT_OQ)
ZARN_DFR_LANE_COMPARE(>=, _CMP_GE_OQ)
ZARN_DFR_LANE_COMPARE(==, _CMP_EQ_OQ)
ZARN_DFR_LANE_COMPARE(!=, _CMP_NEQ_UQ)
#undef ZARN_DFR_LANE_COMPARE

inline DfrLaneMask operator&&(DfrLaneMask a, DfrLaneMask b) { return { _mm256_and_ps(a.v, b.v) }; }
inline DfrLaneMask operator||(DfrLaneMask a, DfrLaneMask b) { return { _mm256_or_ps(a.v, b.v) }; }
inline DfrLaneMask operator!(DfrLaneMask a) {
    return { _mm256_xor_ps(a.v, _mm256_castsi256_ps(_mm256_set1_epi32(-1))) };
}

/// Lane-wise m ? a : b, as bit operations: GCC rewrites a blend into an
/// integer comparison per lane, which AVX without AVX2 runs lane by lane.
inline __m256 dfr_blend(__m256 m, __m256 a, __m256 b) { return _mm256_or_ps(_mm256_and_ps(m, a), _mm256_andnot_ps(m, b)); }
inline DfrLanes dfr_sel(DfrLaneMask m, DfrLanes a, DfrLanes b) { return DfrLanes(dfr_blend(m.v, a.v, b.v)); }
inline DfrLaneMask dfr_sel(DfrLaneMask m, DfrLaneMask a, DfrLaneMask b) { return { dfr_blend(m.v, a.v, b.v) }; }
inline bool dfr_any(DfrLaneMask m) { return _mm256_movemask_ps(m.v) != 0; }
inline bool dfr_all(DfrLaneMask m) { return _mm256_movemask_ps(m.v) == 0xff; }
/// Bit i set when lane i is.
inline int dfr_bits(DfrLaneMask m) { return _mm256_movemask_ps(m.v); }

inline float dfr_lane(DfrLanes a, int i) {
    alignas(32) float f[8];
    _mm256_store_ps(f, a.v);
    return f[i];
}
inline DfrLanes dfr_lanes_of(const float f[8]) { return DfrLanes(_mm256_loadu_ps(f)); }
inline void dfr_store_lanes(DfrLanes a, float f[8]) { _mm256_storeu_ps(f, a.v); }

inline DfrLanes dfr_sqrt(DfrLanes a) { return DfrLanes(_mm256_sqrt_ps(a.v)); }
inline DfrLanes dfr_abs(DfrLanes a) { return DfrLanes(_mm256_andnot_ps(_mm256_set1_ps(-0.f), a.v)); }
// max_ps / min_ps return their second operand for a NaN or equal operands,
// as a > b ? a : b and a < b ? a : b do.
inline DfrLanes dfr_max(DfrLanes a, DfrLanes b) { return DfrLanes(_mm256_max_ps(a.v, b.v)); }
inline DfrLanes dfr_min(DfrLanes a, DfrLanes b) { return DfrLanes(_mm256_min_ps(a.v, b.v)); }
inline DfrLanes dfr_clamp(DfrLanes x, DfrLanes lo, DfrLanes hi) { return dfr_sel(x < lo, lo, dfr_sel(x > hi, hi, x)); }
inline DfrLanes dfr_value(DfrLanes a) { return a; }
inline DfrLaneMask dfr_finite(DfrLanes a) { return dfr_abs(a) <= 3.40282347e38f; }
inline DfrLanes dfr_floor(DfrLanes a) { return DfrLanes(_mm256_floor_ps(a.v)); }
/// roundf: halves away from zero. 0.49999997 is the float below 1/2, so
/// that x + 0.49999997 only reaches the next integer from a half or above.
inline DfrLanes dfr_round(DfrLanes a) {
    const __m256 sign = _mm256_and_ps(a.v, _mm256_set1_ps(-0.f));
    const __m256 h = _mm256_or_ps(_mm256_set1_ps(0.49999997f), sign);
    return DfrLanes(_mm256_round_ps(_mm256_add_ps(a.v, h), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
}

namespace lanes_detail {

inline __m256d lo(DfrLanes a) { return _mm256_cvtps_pd(_mm256_castps256_ps128(a.v)); }
inline __m256d hi(DfrLanes a) { return _mm256_cvtps_pd(_mm256_extractf128_ps(a.v, 1)); }
inline DfrLanes join(__m256d l, __m256d h) {
    return DfrLanes(_mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(l)), _mm256_cvtpd_ps(h), 1));
}
inline __m256d dsplat(double x) { return _mm256_set1_pd(x); }
inline __m256d dadd(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
inline __m256d dsub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
inline __m256d dmul(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
inline __m256d dsel(__m256d m, __m256d a, __m256d b) { return _mm256_or_pd(_mm256_and_pd(m, a), _mm256_andnot_pd(m, b)); }
/// a b + c, fused where the host has FMA (double rounding either way stays
/// far below a float's last bit).
inline __m256d dfma(__m256d a, __m256d b, __m256d c) {
#if defined(__FMA__)
    return _mm256_fmadd_pd(a, b, c);
#else
    return dadd(dmul(a, b), c);
#endif
}
/// c[0] + x (c[1] + x (c[2] + ...)).
template <int N> inline __m256d horner(__m256d x, const double (&c)[N]) {
    __m256d acc = dsplat(c[N - 1]);
    for (int i = N - 2; i >= 0; --i)
        acc = dfma(acc, x, dsplat(c[i]));
    return acc;
}

/// sin and cos of four doubles of magnitude below 2^23 (Cody-Waite
/// reduction by pi/2 in three parts, each product exact, then Taylor series
/// on [-pi/4, pi/4], accurate to about 1e-11, a ten-thousandth of a float's
/// last bit).
inline void sincos4(__m256d x, __m256d &s, __m256d &c) {
    const __m256d k =
        _mm256_round_pd(dmul(x, dsplat(0.6366197723675814)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d mk = _mm256_xor_pd(k, dsplat(-0.0));
    __m256d r = dfma(mk, dsplat(1.570796325802803), x);
    r = dfma(mk, dsplat(9.920935791635221e-10), r);
    r = dfma(mk, dsplat(5.170182981794105e-19), r);
    const __m256d r2 = dmul(r, r);
    static constexpr double ks[] = { -1.0 / 6, 1.0 / 120, -1.0 / 5040, 1.0 / 362880, -1.0 / 39916800 };
    static constexpr double kc[] = { -1.0 / 2,       1.0 / 24,      -1.0 / 720,
                                     1.0 / 40320,    -1.0 / 3628800, 1.0 / 479001600.0 };
    const __m256d sr = dfma(dmul(r, r2), horner(r2, ks), r);
    const __m256d cr = dfma(r2, horner(r2, kc), dsplat(1.0));
    // Quadrant k mod 4.
    const __m256d q = dsub(k, dmul(dsplat(4.0), _mm256_floor_pd(dmul(k, dsplat(0.25)))));
    // q is 0..3 exactly: odd quadrants swap sine and cosine.
    const __m256d q1 = _mm256_cmp_pd(q, dsplat(1.0), _CMP_EQ_OQ), q2 = _mm256_cmp_pd(q, dsplat(2.0), _CMP_EQ_OQ),
                  q3 = _mm256_cmp_pd(q, dsplat(3.0), _CMP_EQ_OQ);
    const __m256d neg = dsplat(-0.0);
    const __m256d sin_sign = _mm256_and_pd(_mm256_or_pd(q2, q3), neg);
    const __m256d cos_sign = _mm256_and_pd(_mm256_or_pd(q1, q2), neg);
    const __m256d swap = _mm256_or_pd(q1, q3);
    s = _mm256_xor_pd(dsel(swap, cr, sr), sin_sign);
    c = _mm256_xor_pd(dsel(swap, sr, cr), cos_sign);
}

/// e^x of four doubles in [-745, 709] (reduction by ln 2, Taylor series on
/// [-ln2/2, ln2/2] accurate to about 1e-12, scaling by 2^k through the
/// exponent bits).
inline __m256d exp4(__m256d x) {
    const __m256d k = _mm256_round_pd(dmul(x, dsplat(1.4426950408889634)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d mk = _mm256_xor_pd(k, dsplat(-0.0));
    __m256d f = dfma(mk, dsplat(0.6931471803691238), x);
    f = dfma(mk, dsplat(1.9082149292705877e-10), f);
    static constexpr double kt[] = { 1.0,         1.0,          1.0 / 2,      1.0 / 6,
                                     1.0 / 24,    1.0 / 120,    1.0 / 720,    1.0 / 5040,
                                     1.0 / 40320, 1.0 / 362880, 1.0 / 3628800 };
    const __m256d p = horner(f, kt);
    // 2^k in two steps (k up to about +-1075 needs two factors in range).
    const __m256d k1 = _mm256_round_pd(dmul(k, dsplat(0.5)), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d k2 = dsub(k, k1);
    auto pow2 = [](__m256d e) {
        const __m128i e32 = _mm256_cvtpd_epi32(e);
        const __m128i a = _mm_slli_epi64(_mm_add_epi64(_mm_cvtepi32_epi64(e32), _mm_set1_epi64x(1023)), 52);
        const __m128i b =
            _mm_slli_epi64(_mm_add_epi64(_mm_cvtepi32_epi64(_mm_srli_si128(e32, 8)), _mm_set1_epi64x(1023)), 52);
        return _mm256_castsi256_pd(_mm256_insertf128_si256(_mm256_castsi128_si256(a), b, 1));
    };
    return dmul(dmul(p, pow2(k1)), pow2(k2));
}

/// atan2(y, x) of four doubles (quadrants by the signs; two halvings of the
/// angle bring the ratio below tan(pi/16), where eight terms of the series
/// are accurate to about 1e-15).
inline __m256d atan2_4(__m256d y, __m256d x) {
    const __m256d sign = dsplat(-0.0);
    const __m256d ax = _mm256_andnot_pd(sign, x), ay = _mm256_andnot_pd(sign, y);
    const __m256d swap = _mm256_cmp_pd(ay, ax, _CMP_GT_OQ);
    const __m256d num = dsel(swap, ax, ay), den = dsel(swap, ay, ax);
    // Both zero: the angle is that of (0, x): 0 or pi, by x's sign.
    const __m256d zero = _mm256_cmp_pd(den, dsplat(0.0), _CMP_EQ_OQ);
    __m256d t = _mm256_div_pd(num, dsel(zero, dsplat(1.0), den));
    // t in [0, 1]: atan t = 2 atan(t / (1 + sqrt(1 + t^2))), twice.
    for (int i = 0; i < 2; ++i)
        t = _mm256_div_pd(t, dadd(dsplat(1.0), _mm256_sqrt_pd(dadd(dsplat(1.0), dmul(t, t)))));
    const __m256d t2 = dmul(t, t);
    static constexpr double ka[] = { -1.0 / 3,  1.0 / 5,  -1.0 / 7,  1.0 / 9,
                                     -1.0 / 11, 1.0 / 13, -1.0 / 15, 1.0 / 17 };
    __m256d a = dmul(dsplat(4.0), dfma(dmul(t, t2), horner(t2, ka), t));
    a = dsel(swap, dsub(dsplat(1.5707963267948966), a), a);
    // x with its sign bit set (-0 included, as in atan2): pi - a. The lowest
    // bit set keeps the sign and makes a zero compare by it.
    const __m256d neg = _mm256_cmp_pd(_mm256_or_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(1))), dsplat(0.0),
                                      _CMP_LT_OQ);
    a = dsel(neg, dsub(dsplat(3.141592653589793), a), a);
    // The sign of y, zeros included; NaN stays NaN through the arithmetic.
    return _mm256_or_pd(a, _mm256_and_pd(y, sign));
}

} // namespace lanes_detail

inline void dfr_sincos(DfrLanes x, DfrLanes &s, DfrLanes &c) {
    using namespace lanes_detail;
    __m256d sl, cl, sh, ch;
    sincos4(lo(x), sl, cl);
    sincos4(hi(x), sh, ch);
    // sin(-0) = -0, as in the library.
    s = dfr_sel(x == 0.f, x, join(sl, sh));
    c = join(cl, ch);
    // Lanes beyond the reduction's reach (NaN and infinity included) go to
    // the library, each on its own: a lane's value never depends on its
    // neighbours.
    const int far = dfr_bits(!(dfr_abs(x) <= 8.0e6f));
    if (far == 0)
        return;
    alignas(32) float v[8], sv[8], cv[8];
    _mm256_store_ps(v, x.v);
    _mm256_store_ps(sv, s.v);
    _mm256_store_ps(cv, c.v);
    for (int i = 0; i < 8; ++i)
        if ((far >> i) & 1)
            sincosf(v[i], &sv[i], &cv[i]);
    s = DfrLanes(_mm256_load_ps(sv));
    c = DfrLanes(_mm256_load_ps(cv));
}

inline DfrLanes dfr_exp(DfrLanes x) {
    using namespace lanes_detail;
    // Beyond +-104 the float result is 0 or infinity; NaN stays NaN.
    const DfrLanes xc = DfrLanes(_mm256_min_ps(_mm256_set1_ps(104.f), _mm256_max_ps(_mm256_set1_ps(-104.f), x.v)));
    return join(exp4(lo(xc)), exp4(hi(xc)));
}

inline DfrLanes dfr_exp2(DfrLanes x) {
    using namespace lanes_detail;
    const DfrLanes xc = DfrLanes(_mm256_min_ps(_mm256_set1_ps(150.f), _mm256_max_ps(_mm256_set1_ps(-150.f), x.v)));
    const __m256d ln2 = dsplat(0.6931471805599453);
    return join(exp4(dmul(lo(xc), ln2)), exp4(dmul(hi(xc), ln2)));
}

inline DfrLanes dfr_atan2(DfrLanes y, DfrLanes x) {
    using namespace lanes_detail;
    return join(atan2_4(lo(y), lo(x)), atan2_4(hi(y), hi(x)));
}

#endif

} // namespace zarn::shared::multipath
