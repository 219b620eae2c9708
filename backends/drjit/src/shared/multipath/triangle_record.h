// What a multipath kernel reads of the triangle it hit, packed into one
// 64-byte record per global primitive so that a bounce costs one cache line
// instead of a load from each of a dozen scene-wide arrays (on a large
// scene every one of them a miss). The scene writes the geometry when it is
// built and again for the meshes a sync updates; a query that reflects off
// materials writes the material words of its own payload before it launches.
#pragma once

#include "platform/hd.h"

#include <cstdint>

namespace zarn::shared::multipath {

struct alignas(64) TriangleRecord {
    /// First corner, both edge vectors and the face normal (any length):
    /// the rows of the scene-wide triangle arrays, bit for bit.
    float p0[3], e1[3], e2[3], normal[3];
    /// The query's material of this primitive as given, except that `gain`
    /// is 0 where the material is not valid: a zero gain reflects nothing,
    /// which is what an invalid entry means.
    float eta_r, sigma, gain, mu_r;
};

static_assert(sizeof(TriangleRecord) == 64, "a triangle record is one cache line");

/// Float words per record and where its members start (the host writes the
/// records as a flat float array).
inline constexpr uint32_t kTriangleRecordWords = 16;
inline constexpr uint32_t kTriangleRecordP0 = 0, kTriangleRecordE1 = 3, kTriangleRecordE2 = 6,
                          kTriangleRecordNormal = 9, kTriangleRecordEtaR = 12, kTriangleRecordSigma = 13,
                          kTriangleRecordGain = 14, kTriangleRecordMuR = 15;

/// Asks for record `r` ahead of reading it (host only: the GPU hides the
/// latency across warps; a hint never changes what is read).
ZARN_HD inline void prefetch_record(const TriangleRecord *r) {
#if defined(__CUDA_ARCH__)
    (void) r;
#elif defined(__x86_64__)
    // Not __builtin_prefetch: GCC deems a function whose only effect is that
    // builtin pure and drops the calls to it that it does not inline.
    asm volatile("prefetcht0 %0" : : "m"(*(const char *) r));
#else
    __builtin_prefetch(r);
#endif
}

} // namespace zarn::shared::multipath
