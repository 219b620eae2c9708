// One thread of the reflection trace: everything after the closest-hit query
// (mesh base, reflection point, normal, image source, mirroring, outputs,
// trailing segment), shared by the OptiX raygen program and the software
// backend's kernel. `nearest(o, d, tmax)` is the only part that differs.
#pragma once

#include "platform/hd.h"
#include "shared/optix/reflection_trace_params.h"

#include <cmath>
#include <cstdint>

namespace zarn::multipath {

// Result of one closest-hit query; t, u, v, prim and instance are read only when hit is true, and
// prim plus the mesh base gives the global triangle index.
struct SegmentHit {
    bool hit;
    float t, u, v;
    int32_t prim;     // index within the hit mesh
    int32_t instance; // mesh (instance) id
};

inline constexpr float kReflectionFarDistance = 1e8f;
inline constexpr float kReflectionTmin = 1e-5f;

// Offset of the mesh's first face in the shared triangle arrays, or 0 for an out-of-range instance
// or a missing offset table; for example, face_offsets[2] = 300 and prim 5 give global triangle
// 305.
ZARN_HD inline int32_t reflection_mesh_base(const shared::optix::ReflectionTraceParams &p, int32_t instance) {
    return (instance >= 0 && (uint32_t) instance < p.mesh_count && p.face_offsets) ? p.face_offsets[instance] : 0;
}

template <typename Nearest>
ZARN_HD inline void reflection_trace_thread(const shared::optix::ReflectionTraceParams &p, uint32_t i,
                                            Nearest &&nearest) {
    if (i >= p.ray_count)
        return;
    // An inactive ray writes only a bounce count of 0.
    if (p.ray_active && p.ray_active[i] == 0) {
        if (p.out_bounce_count)
            p.out_bounce_count[i] = 0;
        return;
    }
    float o[3] = { p.ray_o[0][i], p.ray_o[1][i], p.ray_o[2][i] };
    float d[3] = { p.ray_d[0][i], p.ray_d[1][i], p.ray_d[2][i] };
    // The image source starts at the ray origin and is mirrored across each hit plane in turn.
    float I[3] = { o[0], o[1], o[2] };
    // Image sources are tracked only when all three output components are present.
    const bool track_image = p.out_image_source[0] && p.out_image_source[1] && p.out_image_source[2];
    int32_t k = 0;
    // B is the row stride of the per-bounce outputs; a non-positive max_bounces gives 0 and the
    // loop never runs.
    const uint64_t B = p.max_bounces > 0 ? (uint64_t) p.max_bounces : 0;
    while (k < p.max_bounces) {
        float extent = k == 0 ? p.ray_tmax[i] : kReflectionFarDistance;
        // The test fails for both infinity and NaN.
        if (!(fabsf(extent) < INFINITY))
            extent = kReflectionFarDistance; // infinite or NaN
        SegmentHit h = nearest(o, d, extent);
        if (!h.hit)
            break;
        const int32_t g = reflection_mesh_base(p, h.instance) + h.prim;
        float P[3], n[3];
        // A global index outside the triangle arrays falls back to o + t·d as the point and +z as
        // the normal.
        if (g >= 0 && (uint32_t) g < p.triangle_count) {
            for (int a = 0; a < 3; ++a)
                P[a] = p.tri_p0[a][g] + h.u * p.tri_e1[a][g] + h.v * p.tri_e2[a][g];
            const float nx = p.tri_normal[0][g], ny = p.tri_normal[1][g], nz = p.tri_normal[2][g];
            float len2 = nx * nx + ny * ny + nz * nz;
            // Clamping the squared length avoids a division by zero, and a zero normal stays zero.
            const float s = 1.f / sqrtf(len2 > 1e-12f ? len2 : 1e-12f);
            n[0] = nx * s;
            n[1] = ny * s;
            n[2] = nz * s;
        } else {
            for (int a = 0; a < 3; ++a)
                P[a] = o[a] + h.t * d[a];
            n[0] = 0.f;
            n[1] = 0.f;
            n[2] = 1.f;
        }
        // The normal is turned to face the incoming ray, so mirroring and reflection use the side
        // that was hit.
        if (d[0] * n[0] + d[1] * n[1] + d[2] * n[2] > 0.f)
            for (int a = 0; a < 3; ++a)
                n[a] = -n[a];
        if (track_image) {
            // I' = I − 2((I−P)·n)n; for example, P = 0, n = (0,0,1) and I = (1,2,3) give w = 6 and
            // I' = (1,2,−3).
            const float w = 2.f * ((I[0] - P[0]) * n[0] + (I[1] - P[1]) * n[1] + (I[2] - P[2]) * n[2]);
            for (int a = 0; a < 3; ++a)
                I[a] = I[a] - w * n[a];
        }
        // The 64-bit product keeps i·B from wrapping for large launches.
        const uint64_t e = (uint64_t) i * B + (uint64_t) k;
        if (p.out_shape_ids)
            p.out_shape_ids[e] = h.instance;
        if (p.out_local_prim_ids)
            p.out_local_prim_ids[e] = h.prim;
        if (p.out_global_prim_ids)
            p.out_global_prim_ids[e] = g;
        if (p.out_t)
            p.out_t[e] = h.t;
        if (p.out_bary_u)
            p.out_bary_u[e] = h.u;
        if (p.out_bary_v)
            p.out_bary_v[e] = h.v;
        for (int a = 0; a < 3; ++a) {
            if (p.out_hit[a])
                p.out_hit[a][e] = P[a];
            if (p.out_normal[a])
                p.out_normal[a][e] = n[a];
            if (track_image)
                p.out_image_source[a][e] = I[a];
        }
        // d' = d − 2(d·n)n; for example, d = (1,0,−1) and n = (0,0,1) give dn = −2 and d' =
        // (1,0,1).
        const float dn = 2.f * (d[0] * n[0] + d[1] * n[1] + d[2] * n[2]);
        for (int a = 0; a < 3; ++a) {
            d[a] = d[a] - dn * n[a];
            // The new origin steps 1e-5 along the reflected direction so the next query does not
            // hit the same surface again.
            o[a] = P[a] + 1e-5f * d[a];
        }
        ++k;
    }
    // The trailing segment starts from the origin and direction after the last recorded
    // reflection, even when the loop ended on a miss.
    if (p.return_trailing && k > 0) {
        for (int a = 0; a < 3; ++a) {
            if (p.out_trailing_dir[a])
                p.out_trailing_dir[a][i] = d[a];
            if (p.out_trailing_origin[a])
                p.out_trailing_origin[a][i] = o[a];
        }
        SegmentHit h = nearest(o, d, kReflectionFarDistance);
        // On a miss, the trailing distance and primitive are left unwritten.
        if (h.hit) {
            if (p.out_trailing_t)
                p.out_trailing_t[i] = h.t;
            if (p.out_trailing_prim)
                p.out_trailing_prim[i] = reflection_mesh_base(p, h.instance) + h.prim;
        }
    }
    // k counts the recorded hits, so rows i·B to i·B+k−1 are the filled ones.
    if (p.out_bounce_count)
        p.out_bounce_count[i] = k;
}

} // namespace zarn::multipath
