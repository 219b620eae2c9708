// One thread of the first-order sampled diffraction accumulation, shared by
// the OptiX programs of the diffraction accumulation module and the software
// backend's phase kernel: lane decomposition, strategy geometry, the two
// segment tests, the contribution and its deposit. Only the ray queries
// differ between the two, so they come in as a tracer:
//
//   bool occluded(const DfrRay &ray) const       any scene blocks the ray
//   DfrRayHit closest(const DfrRay &ray) const   nearest hit of all scenes
//                                                (the first scene on a tie)
//   static constexpr float kReceiverMinDistance  how near an edge's line a
//                                                receiver gets no field
//
// Both pass through the triangles the ray names in `skip`.
//
// A ray names up to four triangles (global ids) that no query of it sees:
// the faces carrying the edges its hop starts or ends on. Such a hop leaves
// the face's plane at the edge, where the plane is known only to the
// rounding of the face's corners, which may lie kilometres away while the
// edge point lies near the origin: no margin scaled by the hop's own end
// points keeps the face out, naming it does at any scale.
//
// Everything else is the numeric core's, so both backends draw the same
// samples, points and cells.
#pragma once

#include "platform/hd.h"
#include "shared/multipath/dfr_math.h"
#include "shared/multipath/dfr_sampling.h"
#include "shared/optix/dfr_accum_params.h"
#include "shared/optix/segment_visibility_lanes.h"
#include "shared/segment_margin.h"

#include <cstdint>

namespace zarn {

#if !defined(__CUDACC__)
// One record per process, written by the diffraction-accumulation launchers
// just before their phases run (a __constant__ of dfr_accum_kernel.cu on the
// cuda target, where only that translation unit's kernels read it).
extern shared::optix::DfrAccumParams g_dfr_accum_params;
#endif

} // namespace zarn

namespace zarn::multipath {

namespace dfr = shared::multipath;
using shared::optix::DfrAccumParams;

struct DfrRay {
    float o[3], d[3];
    float tmin, tmax;
    int32_t skip[4]; // triangles the ray passes through (-1: none)
    int32_t chain;   // the state whose chain faces it passes through too (-1: none)
};

/// Whether global triangle g is one of the faces of the chain of state s:
/// of the launch's `chain_faces` (dfr_host::chain_face_table: two per
/// state, where its chain's ranges start and their count; each range two
/// entries, the first of its ids, sorted, and their count).
ZARN_HD inline bool dfr_chain_passes(const int32_t *chain_faces, int32_t s, int32_t g) {
    if (!chain_faces || s < 0 || g < 0)
        return false;
    const int32_t *range = chain_faces + chain_faces[2 * s];
    for (int32_t k = 0; k < chain_faces[2 * s + 1]; ++k) {
        const int32_t end = range[2 * k] + range[2 * k + 1];
        int32_t lo = range[2 * k], hi = end;
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (chain_faces[mid] < g)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < end && chain_faces[lo] == g)
            return true;
    }
    return false;
}

/// State s where its chain has faces to pass through, else -1 (DfrRay::chain).
ZARN_HD inline int32_t dfr_chain_of(const int32_t *chain_faces, uint32_t s) {
    return chain_faces && chain_faces[2u * s + 1u] > 0 ? (int32_t) s : -1;
}

/// Whether global triangle g is one the ray passes through (`chain_faces`
/// the launch's, read where the ray names a chain).
ZARN_HD inline bool dfr_ray_skips(const DfrRay &ray, const int32_t *chain_faces, int32_t g) {
    return g >= 0 && (g == ray.skip[0] || g == ray.skip[1] || g == ray.skip[2] || g == ray.skip[3] ||
                      dfr_chain_passes(chain_faces, ray.chain, g));
}

/// Whether the ray passes through any triangle.
ZARN_HD inline bool dfr_ray_names_faces(const DfrRay &ray) {
    return ray.skip[0] >= 0 || ray.skip[1] >= 0 || ray.skip[2] >= 0 || ray.skip[3] >= 0 || ray.chain >= 0;
}

/// The faces of an edge state (prim0, prim1) as skip entries 2 j and 2 j + 1.
ZARN_HD inline void dfr_ray_skip_faces(DfrRay &ray, int j, int32_t f0, int32_t f1) {
    ray.skip[2 * j] = f0;
    ray.skip[2 * j + 1] = f1;
}

struct DfrRayHit {
    bool hit;
    float t;
    int32_t prim;     // index within the hit mesh
    int32_t instance; // mesh (instance) id
};

inline constexpr float kDfrSegmentTmin = 1e-5f;
inline constexpr float kDfrFarDistance = 1e8f;

enum class DfrSegment : int32_t { Clear, Trace };

/// The faces a hop from or to the edge of state s passes through (record
/// `rec` false) or of recursive state s (`rec` true): the launch's
/// `pass_faces`, which hold the triangles carrying the edge of a state that
/// names none, else the state's own.
ZARN_HD inline void dfr_pass_faces(const DfrAccumParams &p, uint32_t s, bool rec, int32_t &f0, int32_t &f1) {
    if (p.pass_faces) {
        const uint32_t i = 2u * (s + (rec ? (uint32_t) p.state_count : 0u));
        f0 = p.pass_faces[i], f1 = p.pass_faces[i + 1];
    } else {
        f0 = rec ? p.rec.prim0[s] : p.states.prim0[s];
        f1 = rec ? p.rec.prim1[s] : p.states.prim1[s];
    }
}

/// The ray of a hop from a to b: the ray of a segment test of the scene
/// (shared/optix/segment_visibility_lanes.h, `prepare_segment`), so that a
/// leg tested here and the same leg tested by the builders and the
/// differentiable export through the segment-visibility launch cover the
/// same stretch: from 2m past a to m before b, m the segment margin of the
/// two end points. Clear: a hop of at most 2m (or with an end point that is
/// not finite, which every caller has refused before).
ZARN_HD inline DfrSegment dfr_segment_ray(const dfr::DfrVec3<float> &a, const dfr::DfrVec3<float> &b, DfrRay &ray) {
    shared::optix::SegmentRay seg;
    if (shared::optix::prepare_segment(a.x, a.y, a.z, b.x, b.y, b.z, seg) != shared::optix::SegmentStart::Trace)
        return DfrSegment::Clear;
    for (int c = 0; c < 3; ++c)
        ray.o[c] = seg.o[c], ray.d[c] = seg.d[c];
    ray.tmin = seg.tmin;
    ray.tmax = seg.tmax;
    ray.skip[0] = ray.skip[1] = ray.skip[2] = ray.skip[3] = -1;
    ray.chain = -1;
    return DfrSegment::Trace;
}

/// Whether nothing blocks the hop from a to b but the faces it names: those
/// of the edge at a (fa0, fa1) and of the edge at b (fb0, fb1), -1 for none
/// (dfr_pass_faces), and those of the chain of state `chain` (-1: none;
/// dfr_chain_of) where the hop leaves or reaches a point of that chain's
/// line. Every diffraction leg is decided here, so that all routes agree on
/// what blocks it.
template <typename Tracer>
ZARN_HD inline bool dfr_segment_visible(const dfr::DfrVec3<float> &a, const dfr::DfrVec3<float> &b,
                                        const Tracer &tracer, int32_t fa0 = -1, int32_t fa1 = -1,
                                        int32_t fb0 = -1, int32_t fb1 = -1, int32_t chain = -1) {
    DfrRay ray;
    if (dfr_segment_ray(a, b, ray) == DfrSegment::Clear)
        return true;
    dfr_ray_skip_faces(ray, 0, fa0, fa1);
    dfr_ray_skip_faces(ray, 1, fb0, fb1);
    ray.chain = chain;
    return !tracer.occluded(ray);
}

/// Global triangle id of a hit: the mesh's first triangle plus the primitive
/// when the instance is a mesh of the scene, else the primitive index.
ZARN_HD inline int32_t dfr_global_prim(const int32_t *mesh_face_offsets, int32_t mesh_count, int32_t instance,
                                       int32_t prim) {
    if (mesh_face_offsets && instance >= 0 && instance < mesh_count)
        return mesh_face_offsets[instance] + prim;
    return prim;
}
ZARN_HD inline int32_t dfr_hit_global_prim(const DfrAccumParams &p, int32_t instance, int32_t prim) {
    return dfr_global_prim(p.mesh_face_offsets, p.mesh_count, instance, prim);
}

/// A hop around a specular reflection on `face`: clear when nothing is hit
/// or the nearest hit is the face itself; the faces of the edge at a (f0,
/// f1) are passed through.
template <typename Tracer>
ZARN_HD inline bool dfr_segment_clear_to_face(const DfrAccumParams &p, const dfr::DfrVec3<float> &a,
                                              const dfr::DfrVec3<float> &b, int32_t face, const Tracer &tracer,
                                              int32_t f0 = -1, int32_t f1 = -1) {
    DfrRay ray;
    if (dfr_segment_ray(a, b, ray) == DfrSegment::Clear)
        return true;
    dfr_ray_skip_faces(ray, 0, f0, f1);
    const DfrRayHit h = tracer.closest(ray);
    if (!h.hit)
        return true;
    return dfr_hit_global_prim(p, h.instance, h.prim) == face;
}

// ---------------------------------------------------------------------------
// Per-lane values

ZARN_HD inline void dfr_count(int32_t *counter) {
    if (counter)
        hd::atomic_add(counter, (int32_t) 1);
}
ZARN_HD inline void dfr_reject_vis(const DfrAccumParams &p) {
    if (p.collect_debug_counts)
        dfr_count(p.out_vis_rejects);
}
ZARN_HD inline void dfr_reject_utd(const DfrAccumParams &p) {
    if (p.collect_debug_counts)
        dfr_count(p.out_utd_rejects);
}

ZARN_HD inline bool dfr_state_active(const DfrAccumParams &p, uint32_t s) { return !p.active || p.active[s] != 0; }

/// Element i of a vector array held as [x, y, z].
ZARN_HD inline dfr::DfrVec3<float> dfr_vec_at(const float *const (&v)[3], uint32_t i) {
    return { v[0][i], v[1][i], v[2][i] };
}

struct DfrSample {
    dfr::DfrSampleCounts counts;
    dfr::DfrLaneClass cls;
    uint32_t idx, s;
    float u0;
    dfr::DfrVec3<float> src, q;   // source and diffraction point
    dfr::DfrVec3<float> centre;   // default cell centre (the suffix target)
    dfr::DfrVec3<float> r;        // receiver
    int32_t cell;                 // receiving cell
    float factor;                 // strategy factor
    float d_out;                  // suffix: |M - Q|
    int32_t face;                 // suffix: reflecting face
    dfr::DfrVec3<float> m;        // suffix: reflection point
};

/// u0, Q and the default cell of lane idx (state s = idx mod S).
ZARN_HD inline void dfr_sample_begin(const DfrAccumParams &p, uint32_t idx, const dfr::DfrSampleCounts &counts,
                                     dfr::DfrLaneClass cls, DfrSample &x) {
    x.counts = counts;
    x.cls = cls;
    x.idx = idx;
    const dfr::DfrGridParams g = p.grid;
    const dfr::DfrLane lane = dfr::dfr_lane(idx, p.state_count, g.resolution0 * g.resolution1);
    x.s = lane.state;
    x.u0 = dfr::dfr_draw_u0(p.seed, idx);
    const uint32_t s = x.s;
    x.src = dfr_vec_at(p.src, s);
    x.q = dfr::dfr_edge_point(dfr_vec_at(p.states.edge_pos, s),
                              dfr_vec_at(p.states.edge_dir, s), p.states.edge_t_min[s],
                              p.states.edge_t_max[s], x.u0);
    x.cell = (int32_t) lane.cell;
    x.centre = dfr::dfr_grid_cell_point(g, lane.cell);
    x.r = x.centre;
    x.factor = 1.f;
    x.d_out = 0.f;
    x.face = -1;
    x.m = x.q;
}

/// Whether receiver r lies within `min_distance` of the line through q
/// along the unit direction e (or is not finite): a receiver that close to
/// an edge gets no diffracted field, on every route (0.05 where the OptiX
/// programs answer, 1e-4 on the software backend). On the line the
/// diffracted ray runs along the edge, where the field has no limit.
ZARN_HD inline bool dfr_near_edge_line(const dfr::DfrVec3<float> &r, const dfr::DfrVec3<float> &q,
                                       const dfr::DfrVec3<float> &e, float min_distance) {
    const dfr::DfrVec3<float> v = r - q;
    const dfr::DfrVec3<float> w = v - e * dfr::dfr_dot(v, e);
    return !(dfr::dfr_dot(w, w) > min_distance * min_distance);
}

/// The strategy's receiver, cell and factor; false rejects the sample,
/// also where its receiver (the cell centre, or where a Keller ray lands)
/// lies within `min_distance` of the state's edge line.
ZARN_HD inline bool dfr_sample_geometry(const DfrAccumParams &p, DfrSample &x, float min_distance) {
    const uint32_t s = x.s;
    const dfr::DfrVec3<float> e = dfr::dfr_unit(dfr_vec_at(p.states.edge_dir, s));
    if (x.cls == dfr::DfrLaneClass::Keller) {
        const dfr::DfrVec3<float> a = dfr::dfr_unit(x.q - x.src);
        const dfr::DfrKellerCone<float> cone = dfr::dfr_keller_direction(e, a, dfr::dfr_draw_keller_psi(p.seed, x.idx));
        const dfr::DfrKellerHit<float> h = dfr::dfr_keller_hit(x.q, e, cone, p.grid);
        if (!h.ok)
            return false;
        x.r = h.point;
        x.cell = h.cell;
        x.factor = h.jacobian;
        return !dfr_near_edge_line(x.r, x.q, e, min_distance);
    }
    if (dfr_near_edge_line(x.centre, x.q, e, min_distance))
        return false;
    if (x.cls == dfr::DfrLaneClass::Suffix) {
        const dfr::DfrMaterialGains mat{ p.mat.gain, p.mat.valid, p.material_count };
        const dfr::DfrSuffixReflection<float> r =
            dfr::dfr_suffix_reflection(x.q, p.states.prim0[s], p.states.prim1[s], x.centre,
                                       dfr::dfr_draw_suffix_face(p.seed, x.idx), p.wavelength,
                                       dfr::dfr_triangles_of(p), mat);
        if (!r.ok)
            return false;
        x.face = r.face;
        x.m = r.point;
        x.factor = r.factor;
        x.d_out = r.d_out;
        return true;
    }
    return true;
}

/// Contribution and deposit of a sample whose hops are clear.
ZARN_HD inline void dfr_sample_deposit(const DfrAccumParams &p, const DfrSample &x) {
    const uint32_t s = x.s;
    const dfr::DfrFaceGain fg =
        dfr::dfr_face_gain(p.states.prim0[s], p.states.prim1[s], p.mat.gain, p.mat.valid, p.material_count);
    const dfr::DfrVec3<float> vin = x.q - x.src;
    const float d_in = sqrtf(dfr::dfr_dot(vin, vin));
    float d_out = x.d_out;
    if (x.cls != dfr::DfrLaneClass::Suffix) {
        const dfr::DfrVec3<float> vout = x.r - x.q;
        d_out = sqrtf(dfr::dfr_dot(vout, vout));
    }
    const float w = p.src_power[s] * dfr::dfr_edge_weight(p.states.edge_t_max[s] - p.states.edge_t_min[s],
                                                          p.states.exterior_angle[s], fg.gain, d_in, d_out);
    const int32_t n = x.cls == dfr::DfrLaneClass::Direct
                          ? x.counts.direct
                          : (x.cls == dfr::DfrLaneClass::Keller ? x.counts.keller : x.counts.suffix);
    const float power = dfr::dfr_sample_power(p.wavelength, 1, p.grid.cell_area, w, n, x.factor);
    if (!dfr::dfr_power_contributes(power)) {
        dfr_reject_utd(p);
        return;
    }
    const uint32_t i = x.idx;
    if (p.capture_valid) {
        p.capture_valid[i] = 1;
        if (p.capture_state)
            p.capture_state[i] = (int32_t) s;
        if (p.capture_cell)
            p.capture_cell[i] = x.cell;
        if (p.capture_material)
            p.capture_material[i] = fg.face;
        if (p.capture_u)
            p.capture_u[i] = x.u0;
    }
    if (p.out_power)
        hd::atomic_add(p.out_power + x.cell, power);
    if (p.out_field[0][0])
        hd::atomic_add(p.out_field[0][0] + x.cell, sqrtf(dfr::dfr_max(power, 0.f)));
    dfr_count(x.cls == dfr::DfrLaneClass::Direct
                  ? p.out_direct_count
                  : (x.cls == dfr::DfrLaneClass::Keller ? p.out_keller_count : p.out_suffix_count));
    if (p.collect_edge_use)
        dfr_count(p.out_edge_uses);
}

// ---------------------------------------------------------------------------
// Programs

/// Lanes of a one-launch program.
enum class DfrLanes : int32_t { All, NoSuffix, SuffixOnly };

/// The lane's class when idx lies in the program's range (with the launch
/// guard of every accumulation program), else false.
ZARN_HD inline bool dfr_accum_lane(const DfrAccumParams &p, uint32_t idx, DfrLanes lanes,
                                   dfr::DfrSampleCounts &counts, dfr::DfrLaneClass &cls) {
    if (idx >= p.total_samples || p.state_count < 1 || p.grid.resolution0 < 1 || p.grid.resolution1 < 1)
        return false;
    counts = dfr::dfr_sample_counts_of(p);
    const int64_t i = (int64_t) idx, dk = (int64_t) counts.direct + (int64_t) counts.keller;
    switch (lanes) {
        case DfrLanes::All:
            if (counts.total < 1 || i >= counts.total)
                return false;
            break;
        case DfrLanes::NoSuffix:
            if (dk < 1 || i >= dk)
                return false;
            break;
        case DfrLanes::SuffixOnly:
            if (counts.suffix < 1 || i >= (int64_t) counts.suffix)
                return false;
            cls = dfr::DfrLaneClass::Suffix;
            return true;
    }
    cls = dfr::dfr_lane_class(idx, counts);
    return true;
}

/// A one-launch program (slots 2 to 7): every hop against every scene the
/// tracer holds.
template <typename Tracer>
ZARN_HD inline void dfr_order1_one_launch(const DfrAccumParams &p, uint32_t idx, DfrLanes lanes, const Tracer &tracer) {
    dfr::DfrSampleCounts counts;
    dfr::DfrLaneClass cls;
    if (!dfr_accum_lane(p, idx, lanes, counts, cls))
        return;
    DfrSample x;
    x.s = idx % (uint32_t) p.state_count;
    if (!dfr_state_active(p, x.s))
        return;
    dfr_sample_begin(p, idx, counts, cls, x);
    if (!dfr_sample_geometry(p, x, Tracer::kReceiverMinDistance)) {
        dfr_reject_utd(p);
        return;
    }
    int32_t f0, f1;
    dfr_pass_faces(p, x.s, false, f0, f1);
    bool clear = dfr_segment_visible(x.src, x.q, tracer, -1, -1, f0, f1);
    if (clear) {
        if (cls != dfr::DfrLaneClass::Suffix)
            clear = dfr_segment_visible(x.q, x.r, tracer, f0, f1, -1, -1);
        else
            clear = dfr_segment_clear_to_face(p, x.q, x.m, x.face, tracer, f0, f1) &&
                    dfr_segment_clear_to_face(p, x.m, x.centre, x.face, tracer);
    }
    if (!clear) {
        dfr_reject_vis(p);
        return;
    }
    dfr_sample_deposit(p, x);
}

/// Stage 1 (slot 8, phase 0): whether the source hop of each sample is clear.
template <typename Tracer>
ZARN_HD inline void dfr_order1_source_visibility(const DfrAccumParams &p, uint32_t idx, const Tracer &tracer) {
    if (idx >= p.total_samples || p.state_count < 1 || !p.source_visible)
        return;
    p.source_visible[idx] = 0;
    const dfr::DfrSampleCounts counts = dfr::dfr_sample_counts_of(p);
    if (counts.total < 1 || (int64_t) idx >= counts.total)
        return;
    const uint32_t s = idx % (uint32_t) p.state_count;
    if (!dfr_state_active(p, s))
        return;
    const float u0 = dfr::dfr_draw_u0(p.seed, idx);
    const dfr::DfrVec3<float> q = dfr::dfr_edge_point(dfr_vec_at(p.states.edge_pos, s),
                                                      dfr_vec_at(p.states.edge_dir, s),
                                                      p.states.edge_t_min[s], p.states.edge_t_max[s], u0);
    int32_t f0, f1;
    dfr_pass_faces(p, s, false, f0, f1);
    if (dfr_segment_visible(dfr_vec_at(p.src, s), q, tracer, -1, -1, f0, f1))
        p.source_visible[idx] = 1;
}

/// Stage 2 (slot 9, phase 1): direct and Keller samples after the source hop.
template <typename Tracer>
ZARN_HD inline void dfr_order1_no_suffix_target(const DfrAccumParams &p, uint32_t idx, const Tracer &tracer) {
    dfr::DfrSampleCounts counts;
    dfr::DfrLaneClass cls;
    if (!dfr_accum_lane(p, idx, DfrLanes::NoSuffix, counts, cls))
        return;
    if (p.source_visible && p.source_visible[idx] == 0) {
        dfr_reject_vis(p);
        return;
    }
    DfrSample x;
    x.s = idx % (uint32_t) p.state_count;
    if (!dfr_state_active(p, x.s))
        return;
    dfr_sample_begin(p, idx, counts, cls, x);
    if (!dfr_sample_geometry(p, x, Tracer::kReceiverMinDistance)) {
        dfr_reject_utd(p);
        return;
    }
    int32_t f0, f1;
    dfr_pass_faces(p, x.s, false, f0, f1);
    if (!dfr_segment_visible(x.q, x.r, tracer, f0, f1, -1, -1)) {
        dfr_reject_vis(p);
        return;
    }
    dfr_sample_deposit(p, x);
}

/// Suffix lanes [D + K, T) of a staged launch.
ZARN_HD inline bool dfr_suffix_stage_lane(const DfrAccumParams &p, uint32_t idx, dfr::DfrSampleCounts &counts) {
    counts = dfr::dfr_sample_counts_of(p);
    const int64_t i = (int64_t) idx, dk = (int64_t) counts.direct + (int64_t) counts.keller;
    return counts.suffix >= 1 && i >= dk && i < counts.total;
}

/// Stage 3 (slot 10, phase 2): the hop from the diffraction point to the
/// reflection point; source_visible keeps whether both hops are clear.
template <typename Tracer>
ZARN_HD inline void dfr_order1_suffix_first_visibility(const DfrAccumParams &p, uint32_t idx, const Tracer &tracer) {
    if (idx >= p.total_samples || p.state_count < 1 || !p.source_visible)
        return;
    dfr::DfrSampleCounts counts;
    if (!dfr_suffix_stage_lane(p, idx, counts))
        return;
    if (p.source_visible[idx] == 0) {
        dfr_reject_vis(p);
        return;
    }
    DfrSample x;
    x.s = idx % (uint32_t) p.state_count;
    if (!dfr_state_active(p, x.s)) {
        p.source_visible[idx] = 0;
        return;
    }
    dfr_sample_begin(p, idx, counts, dfr::DfrLaneClass::Suffix, x);
    if (!dfr_sample_geometry(p, x, Tracer::kReceiverMinDistance)) {
        p.source_visible[idx] = 0;
        dfr_reject_utd(p);
        return;
    }
    int32_t f0, f1;
    dfr_pass_faces(p, x.s, false, f0, f1);
    if (dfr_segment_clear_to_face(p, x.q, x.m, x.face, tracer, f0, f1)) {
        p.source_visible[idx] = 1;
    } else {
        p.source_visible[idx] = 0;
        dfr_reject_vis(p);
    }
}

/// Stage 4 (slot 11, phase 3): the hop from the reflection point to the
/// cell, then the deposit.
template <typename Tracer>
ZARN_HD inline void dfr_order1_suffix_target(const DfrAccumParams &p, uint32_t idx, const Tracer &tracer) {
    if (idx >= p.total_samples || p.state_count < 1 || p.grid.resolution0 < 1 || p.grid.resolution1 < 1)
        return;
    dfr::DfrSampleCounts counts;
    if (!dfr_suffix_stage_lane(p, idx, counts))
        return;
    if (p.source_visible && p.source_visible[idx] == 0)
        return;
    DfrSample x;
    x.s = idx % (uint32_t) p.state_count;
    if (!dfr_state_active(p, x.s))
        return;
    dfr_sample_begin(p, idx, counts, dfr::DfrLaneClass::Suffix, x);
    if (!dfr_sample_geometry(p, x, Tracer::kReceiverMinDistance)) {
        dfr_reject_utd(p);
        return;
    }
    if (!dfr_segment_clear_to_face(p, x.m, x.centre, x.face, tracer)) {
        dfr_reject_vis(p);
        return;
    }
    dfr_sample_deposit(p, x);
}

// ---------------------------------------------------------------------------
// Chains of two or three edges (slots 12 and 13, phase 5)

ZARN_HD inline bool dfr_rec_active(const DfrAccumParams &p, uint32_t r) { return !p.rec_active || p.rec_active[r] != 0; }

ZARN_HD inline dfr::DfrVec3<float> dfr_rec_edge_point(const DfrAccumParams &p, uint32_t r, float u) {
    return dfr::dfr_edge_point(dfr_vec_at(p.rec.edge_pos, r),
                               dfr_vec_at(p.rec.edge_dir, r),
                               p.rec.edge_t_min[r], p.rec.edge_t_max[r], u);
}

ZARN_HD inline float dfr_rec_weight(const DfrAccumParams &p, uint32_t r, float d_in, float d_out) {
    const dfr::DfrFaceGain fg =
        dfr::dfr_face_gain(p.rec.prim0[r], p.rec.prim1[r], p.mat.gain, p.mat.valid, p.material_count);
    return dfr::dfr_edge_weight(p.rec.edge_t_max[r] - p.rec.edge_t_min[r], p.rec.exterior_angle[r], fg.gain, d_in,
                                d_out);
}

ZARN_HD inline float dfr_distance(const dfr::DfrVec3<float> &a, const dfr::DfrVec3<float> &b) {
    const dfr::DfrVec3<float> v = b - a;
    return sqrtf(dfr::dfr_dot(v, v));
}

/// One chained sample: initial edge, one or two recursive edges, then the
/// strategy's receiver. Every hop is traced before the sample is classed, so
/// a blocked source or receiver hop counts as a visibility rejection even when
/// an edge hop is blocked too.
template <typename Tracer>
ZARN_HD inline void dfr_chain_sample(const DfrAccumParams &p, uint32_t idx, const Tracer &tracer) {
    if (idx >= p.total_samples || p.state_count < 1 || p.rec_state_count < 1 || p.grid.resolution0 < 1 ||
        p.grid.resolution1 < 1)
        return;
    const int32_t order = p.max_order;
    if (order != 2 && order != 3)
        return;
    if ((p.strategy_mask & (dfr::kDfrStrategyDirect | dfr::kDfrStrategyKeller | dfr::kDfrStrategySuffix)) == 0u)
        return;
    const dfr::DfrSampleCounts counts = dfr::dfr_sample_counts_of(p);
    if (counts.total < 1 || (int64_t) idx >= counts.total)
        return;
    const dfr::DfrLaneClass cls = dfr::dfr_lane_class(idx, counts);

    const uint32_t i0 = idx % (uint32_t) p.state_count;
    const uint32_t r1 = dfr::dfr_draw_r1(p.seed, idx, p.rec_state_count);
    if (!dfr_state_active(p, i0) || !dfr_rec_active(p, r1))
        return;
    uint32_t r2 = r1;
    if (order == 3) {
        r2 = dfr::dfr_draw_r2(p.seed, idx, p.rec_state_count);
        if (!dfr_rec_active(p, r2))
            return;
    }
    const int32_t e0 = p.states.edge_index[i0], e1 = p.rec.edge_index[r1], e2 = p.rec.edge_index[r2];
    if (e0 == e1 || (order == 3 && (e1 == e2 || e0 == e2))) {
        dfr_reject_utd(p);
        return;
    }

    const float u0 = dfr::dfr_draw_u0(p.seed, idx);
    const dfr::DfrVec3<float> src = dfr_vec_at(p.src, i0);
    const dfr::DfrVec3<float> p1 = dfr::dfr_edge_point(dfr_vec_at(p.states.edge_pos, i0),
                                                       dfr_vec_at(p.states.edge_dir, i0),
                                                       p.states.edge_t_min[i0], p.states.edge_t_max[i0], u0);
    const dfr::DfrVec3<float> p2 = dfr_rec_edge_point(p, r1, dfr::dfr_draw_u1(p.seed, idx));
    const dfr::DfrVec3<float> p3 = order == 3 ? dfr_rec_edge_point(p, r2, dfr::dfr_draw_u2(p.seed, idx)) : p2;
    const uint32_t last = order == 3 ? r2 : r1;
    const dfr::DfrVec3<float> q = p3, before = order == 3 ? p2 : p1;

    const dfr::DfrGridParams g = p.grid;
    const dfr::DfrLane lane = dfr::dfr_lane(idx, p.state_count, g.resolution0 * g.resolution1);
    const dfr::DfrVec3<float> centre = dfr::dfr_grid_cell_point(g, lane.cell);
    dfr::DfrVec3<float> receiver = centre;
    int32_t cell = (int32_t) lane.cell;
    float factor = 1.f;
    int32_t face = -1;
    if (cls == dfr::DfrLaneClass::Keller) {
        const dfr::DfrVec3<float> e =
            dfr::dfr_unit(dfr_vec_at(p.rec.edge_dir, last));
        const dfr::DfrKellerCone<float> cone = dfr::dfr_keller_direction(
            e, dfr::dfr_unit(q - before), dfr::dfr_draw_chain_keller_psi(p.seed, idx, order));
        const dfr::DfrKellerHit<float> h = dfr::dfr_keller_hit(q, e, cone, g);
        if (!h.ok) {
            dfr_reject_utd(p);
            return;
        }
        receiver = h.point;
        cell = h.cell;
        factor = h.jacobian;
    } else if (cls == dfr::DfrLaneClass::Suffix) {
        const dfr::DfrMaterialGains mat{ p.mat.gain, p.mat.valid, p.material_count };
        const dfr::DfrSuffixReflection<float> r = dfr::dfr_suffix_reflection(
            q, p.rec.prim0[last], p.rec.prim1[last], centre, dfr::dfr_draw_chain_suffix_face(p.seed, idx, order),
            p.wavelength, dfr::dfr_triangles_of(p), mat);
        if (!r.ok) {
            dfr_reject_utd(p);
            return;
        }
        receiver = r.point;
        face = r.face;
        factor = r.factor;
    }

    // A receiver (the cell centre, or where a Keller ray lands) at the last
    // edge's line gets no field.
    if (dfr_near_edge_line(cls == dfr::DfrLaneClass::Suffix ? centre : receiver, q,
                           dfr::dfr_unit(dfr_vec_at(p.rec.edge_dir, last)), Tracer::kReceiverMinDistance)) {
        dfr_reject_utd(p);
        return;
    }

    // Every hop passes through the faces of the edges it starts or ends on.
    int32_t a0, a1, b0, b1, z0, z1;
    dfr_pass_faces(p, i0, false, a0, a1);
    dfr_pass_faces(p, r1, true, b0, b1);
    dfr_pass_faces(p, last, true, z0, z1);
    const bool source_clear = dfr_segment_visible(src, p1, tracer, -1, -1, a0, a1);
    bool edges_clear = dfr_segment_visible(p1, p2, tracer, a0, a1, b0, b1);
    if (order == 3)
        edges_clear = dfr_segment_visible(p2, p3, tracer, b0, b1, z0, z1) && edges_clear;
    bool receiver_clear;
    if (cls != dfr::DfrLaneClass::Suffix)
        receiver_clear = dfr_segment_visible(q, receiver, tracer, z0, z1, -1, -1);
    else
        receiver_clear = dfr_segment_clear_to_face(p, q, receiver, face, tracer, z0, z1) &&
                         dfr_segment_clear_to_face(p, receiver, centre, face, tracer);
    if (!source_clear || !receiver_clear) {
        dfr_reject_vis(p);
        return;
    }
    if (!edges_clear) {
        if (p.collect_debug_counts)
            dfr_count(p.out_edge_vis_rejects);
        return;
    }

    const dfr::DfrFaceGain fg0 =
        dfr::dfr_face_gain(p.states.prim0[i0], p.states.prim1[i0], p.mat.gain, p.mat.valid, p.material_count);
    const float d01 = dfr_distance(src, p1), d12 = dfr_distance(p1, p2);
    float weights = p.src_power[i0] * dfr::dfr_edge_weight(p.states.edge_t_max[i0] - p.states.edge_t_min[i0],
                                                           p.states.exterior_angle[i0], fg0.gain, d01, d12);
    if (order == 3) {
        const float d23 = dfr_distance(p2, p3);
        weights *= dfr_rec_weight(p, r1, d12, d23) * dfr_rec_weight(p, r2, d23, dfr_distance(p3, receiver));
    } else {
        weights *= dfr_rec_weight(p, r1, d12, dfr_distance(p2, receiver));
    }
    const int32_t n = cls == dfr::DfrLaneClass::Direct
                          ? counts.direct
                          : (cls == dfr::DfrLaneClass::Keller ? counts.keller : counts.suffix);
    const float power = dfr::dfr_sample_power(p.wavelength, order - 1, p.grid.cell_area, weights, n, factor);
    if (!dfr::dfr_power_contributes(power)) {
        dfr_reject_utd(p);
        return;
    }
    if (p.capture_valid) {
        p.capture_valid[idx] = 1;
        if (p.capture_state)
            p.capture_state[idx] = (int32_t) i0;
        if (p.capture_cell)
            p.capture_cell[idx] = cell;
        if (p.capture_material)
            p.capture_material[idx] = fg0.face;
        if (p.capture_u)
            p.capture_u[idx] = u0;
    }
    if (p.out_power)
        hd::atomic_add(p.out_power + cell, power);
    if (p.out_field[0][0])
        hd::atomic_add(p.out_field[0][0] + cell, sqrtf(dfr::dfr_max(power, 0.f)));
    dfr_count(cls == dfr::DfrLaneClass::Direct
                  ? p.out_direct_count
                  : (cls == dfr::DfrLaneClass::Keller ? p.out_keller_count : p.out_suffix_count));
    if (p.collect_edge_use)
        dfr_count(p.out_edge_uses);
}

} // namespace zarn::multipath
