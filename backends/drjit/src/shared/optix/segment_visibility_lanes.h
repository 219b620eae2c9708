// What one lane of a segment-visibility launch does, written once for the
// OptiX programs and the software kernel: each supplies a tracer that answers
// whether a prepared segment ray is blocked (and by which global primitive).
//
// A segment test covers the stretch from 2m past its start to m before its
// end, with m the segment margin (1e-5, more at large coordinates; see
// shared/segment_margin.h), so triangles touching either end point do not
// block. A segment with a non-finite end point counts as blocked by no
// triangle (blocker -1), as the recorded Dr.Jit trace reports it.
#pragma once

#include "platform/hd.h"
#include "shared/optix/segment_visibility_params.h"
#include "shared/segment_margin.h"

#include <cmath>
#include <cstdint>

namespace zarn::shared::optix {

/// The ray of one segment test: origin, unit direction, tmin, tmax.
struct SegmentRay {
    float o[3];
    float d[3];
    float tmin;
    float tmax;
};

struct SegmentBlock {
    bool blocked;
    int32_t blocker;
};

ZARN_HD ZARN_INLINE bool segment_point_finite(float x, float y, float z) {
    // NaN compares false.
    return fabsf(x) < INFINITY && fabsf(y) < INFINITY && fabsf(z) < INFINITY;
}

/// Global primitive id of triangle `prim` of mesh `mesh`: the mesh's face
/// offset (0 for a mesh index outside the table) plus the triangle index.
ZARN_HD ZARN_INLINE int32_t segment_global_prim(const SegmentVisibilityParams &p, uint32_t mesh, uint32_t prim) {
    const int32_t offset = mesh < (uint32_t) p.mesh_count && p.face_offsets ? p.face_offsets[mesh] : 0;
    return (int32_t) ((uint32_t) offset + prim);
}

/// Whether `gid` is in the ignore list that starts at `offset`.
ZARN_HD ZARN_INLINE bool segment_ignores(const SegmentVisibilityParams &p, uint64_t offset, int32_t gid) {
    if (!p.ignore_prim_ids || p.ignore_count < 1)
        return false;
    const int32_t *list = p.ignore_prim_ids + offset;
    for (int32_t j = 0; j < p.ignore_count; ++j)
        if (list[j] == gid)
            return true;
    return false;
}

/// What a segment needs before anything is traced.
enum class SegmentStart { Blocked, Visible, Trace };

/// The ray of the segment from a to b: Blocked for a non-finite end point,
/// Visible for a segment of at most twice its margin m, else Trace with `ray`
/// filled: origin m along the segment, tmin m, tmax max(L - 2m, 0).
ZARN_HD ZARN_INLINE SegmentStart prepare_segment(float ax, float ay, float az, float bx, float by, float bz,
                                                 SegmentRay &ray) {
    if (!segment_point_finite(ax, ay, az) || !segment_point_finite(bx, by, bz))
        return SegmentStart::Blocked;
    const float dx = bx - ax, dy = by - ay, dz = bz - az;
    const float len = sqrtf(dx * dx + dy * dy + dz * dz);
    const float m = segment_margin(1e-5f, ax, ay, az, bx, by, bz);
    if (len <= 2.f * m)
        return SegmentStart::Visible;
    const float r = 1.f / len;
    ray.d[0] = dx * r;
    ray.d[1] = dy * r;
    ray.d[2] = dz * r;
    ray.o[0] = fmaf(m, ray.d[0], ax);
    ray.o[1] = fmaf(m, ray.d[1], ay);
    ray.o[2] = fmaf(m, ray.d[2], az);
    ray.tmin = m;
    ray.tmax = fmaxf(len - 2.f * m, 0.f);
    return SegmentStart::Trace;
}

/// Segment test from a to b with the ignore list at `ignore_offset`.
template <typename Tracer>
ZARN_HD ZARN_INLINE SegmentBlock test_segment(const Tracer &trace, float ax, float ay, float az, float bx, float by,
                                              float bz, uint64_t ignore_offset) {
    SegmentRay ray;
    switch (prepare_segment(ax, ay, az, bx, by, bz, ray)) {
        case SegmentStart::Blocked: return { true, -1 };
        case SegmentStart::Visible: return { false, -1 };
        default: return trace(ray, ignore_offset);
    }
}

/// Lane i of a launch in `mode`. Other mode values write nothing.
template <typename Tracer>
ZARN_HD ZARN_INLINE void run_segment_visibility_lane(const SegmentVisibilityParams &p, int32_t mode, uint32_t i,
                                                     const Tracer &trace) {
    if (i >= p.item_count)
        return;
    const bool active = p.active && p.active[i] != 0;
    const bool scene = p.handle != 0;
    const uint64_t own_list = (uint64_t) i * (uint64_t) (p.ignore_count > 0 ? p.ignore_count : 0);

    switch (mode) {
        case SegmentVisibilityModeSegment: {
            bool visible = false;
            if (active && scene)
                visible = !test_segment(trace, p.start[0][i], p.start[1][i], p.start[2][i], p.end[0][i], p.end[1][i],
                                        p.end[2][i], own_list).blocked;
            p.visible[i] = visible ? 1 : 0;
            break;
        }
        case SegmentVisibilityModePair: {
            bool a = false, b = false;
            if (active && scene) {
                const float sx = p.start[0][i], sy = p.start[1][i], sz = p.start[2][i];
                a = !test_segment(trace, sx, sy, sz, p.end[0][i], p.end[1][i], p.end[2][i], own_list).blocked;
                b = !test_segment(trace, sx, sy, sz, p.end_b[0][i], p.end_b[1][i], p.end_b[2][i], own_list).blocked;
            }
            p.visible[i] = a ? 1 : 0;
            p.visible_b[i] = b ? 1 : 0;
            break;
        }
        case SegmentVisibilityModeAxialEdge: {
            bool any = false;
            if (active && scene) {
                const float sx = p.start[0][i], sy = p.start[1][i], sz = p.start[2][i];
                const float px = p.end[0][i], py = p.end[1][i], pz = p.end[2][i];
                const float ex = p.edge_dir[0][i], ey = p.edge_dir[1][i], ez = p.edge_dir[2][i];
                const float t0 = p.edge_t_min[i];
                const float span = fmaxf(p.edge_t_max[i] - t0, 0.f);
#if defined(__CUDACC__)
#  pragma unroll
#endif
                for (int k = 0; k < kSegmentVisibilityMaxSamples; ++k) {
                    if (k >= p.sample_count)
                        break;
                    const float t = fmaf(span, p.sample_fractions[k], t0);
                    const bool v = !test_segment(trace, sx, sy, sz, fmaf(ex, t, px), fmaf(ey, t, py),
                                                 fmaf(ez, t, pz), 0)
                                        .blocked;
                    any = any || v;
                }
            }
            p.visible[i] = any ? 1 : 0;
            break;
        }
        case SegmentVisibilityModeChain: {
            if (!active) {
                p.visible[i] = 0;
                p.first_blocked_segment[i] = -1;
                p.first_blocked_prim[i] = -1;
                break;
            }
            int32_t nseg = p.chain_length[i];
            nseg = nseg < 0 ? 0 : nseg;
            nseg = nseg > p.max_segments ? p.max_segments : nseg;
            const uint64_t base = (uint64_t) i * (uint64_t) p.points_per_chain;
            for (int32_t s = 0; s < nseg; ++s) {
                SegmentBlock r{ true, -1 };
                if (scene) {
                    const uint64_t a = base + (uint64_t) s, b = a + 1;
                    const uint64_t list =
                        p.ignore_count > 0
                            ? ((uint64_t) i * (uint64_t) p.max_segments + (uint64_t) s) * (uint64_t) p.ignore_count
                            : 0;
                    r = test_segment(trace, p.points[0][a], p.points[1][a], p.points[2][a], p.points[0][b],
                                     p.points[1][b], p.points[2][b], list);
                }
                if (r.blocked) {
                    p.visible[i] = 0;
                    p.first_blocked_segment[i] = s;
                    p.first_blocked_prim[i] = r.blocker;
                    return;
                }
            }
            p.visible[i] = 1;
            p.first_blocked_segment[i] = -1;
            p.first_blocked_prim[i] = -1;
            break;
        }
        default: break;
    }
}

} // namespace zarn::shared::optix
