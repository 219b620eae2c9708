// One lane of the coherent first-order diffraction accumulation, shared by
// the OptiX programs of the diffraction accumulation module and phase 4 of
// the software backend's phase kernel. A lane is one (cell, state) pair,
// state fastest; it adds at most one contribution and one count to its cell.
//
// Two routes, chosen from the record: full UTD states (vector field with
// polarisation and face operators) or sampled states with a material table
// (a scalar amplitude of the power model on the x component). The ray
// questions come in as the tracer of diffraction/dfr_accum_device.h; the
// software kernel's field differs from the programs' only in its minimum
// distances (1e-4 instead of 0.05, the `Software` form). Under the
// stationary search a segment carries the infinite edge's field at the
// stationary point times its share (edge_segment_share), so an edge that a
// mesh splits into segments gives the field of the edge in one piece.
#pragma once

#include "diffraction/dfr_accum_device.h"
#include "diffraction/dfr_paths_device.h"
#include "platform/hd.h"
#include "shared/multipath/dfr_math.h"
#include "shared/optix/dfr_accum_params.h"

#include <cstdint>

namespace zarn::multipath {

enum class DfrCoherentForm : int32_t { Programs, Software };

/// Layout tag of the UTD-state block in the launch record.
inline constexpr uint32_t kDfrUtdStateLayout = 84;

ZARN_HD inline void dfr_coherent_count(int32_t *counter, uint32_t c) {
    if (counter)
        hd::atomic_add(counter + c, (int32_t) 1);
}
ZARN_HD inline void dfr_coherent_reject_vis(const DfrAccumParams &p, uint32_t c) {
    if (p.collect_debug_counts)
        dfr_coherent_count(p.out_visibility_reject_count, c);
}
ZARN_HD inline void dfr_coherent_reject_utd(const DfrAccumParams &p, uint32_t c) {
    if (p.collect_debug_counts)
        dfr_coherent_count(p.out_utd_reject_count, c);
}

/// Element s of a complex array held as [re, im].
ZARN_HD inline dfr::DfrComplex dfr_complex_at(const float *const (&c)[2], uint32_t s) {
    return { c[0][s], c[1][s] };
}

/// unit(a), else unit(b), else the part of the y axis across d, else
/// dfr_perp_helper(d).
ZARN_HD inline DfrV dfr_coherent_unit4(const DfrV &a, const DfrV &b, const DfrV &d) {
    DfrV r;
    if (dfr_try_unit(a, r))
        return r;
    return dfr_unit_chain(b, dfr_reject(dfr::dfr_vec(0.f, 1.f, 0.f), d), d);
}

ZARN_HD inline DfrCVec3 dfr_cvec(dfr::DfrComplex a, const DfrV &u, dfr::DfrComplex b, const DfrV &v) {
    return { u.x * a + v.x * b, u.y * a + v.y * b, u.z * a + v.z * b };
}
ZARN_HD inline dfr::DfrComplex dfr_cdot(const DfrCVec3 &E, const DfrV &v) {
    return v.x * E.x + v.y * E.y + v.z * E.z;
}

/// Whether a probe ray from just beyond r along d leaves through the back of
/// the first face it meets.
template <typename Tracer>
ZARN_HD inline bool dfr_coherent_probe_inside(const DfrAccumParams &p, const DfrV &r, const DfrV &d,
                                              const Tracer &tracer) {
    DfrRay ray;
    const DfrV o = r + d * 0.001f;
    ray.o[0] = o.x, ray.o[1] = o.y, ray.o[2] = o.z;
    ray.d[0] = d.x, ray.d[1] = d.y, ray.d[2] = d.z;
    ray.tmin = kDfrSegmentTmin;
    ray.tmax = kDfrFarDistance;
    ray.skip[0] = ray.skip[1] = ray.skip[2] = ray.skip[3] = -1;
    ray.chain = -1;
    const DfrRayHit h = tracer.closest(ray);
    if (!h.hit)
        return false;
    const int32_t g = dfr_hit_global_prim(p, h.instance, h.prim);
    DfrV nrm = dfr::dfr_vec(0.f, 0.f, 0.f);
    if (g >= 0 && g < p.triangle_count && p.tri.normal[0] && p.tri.normal[1] && p.tri.normal[2])
        nrm = dfr::dfr_unit(dfr_vec_at(p.tri.normal, (uint32_t) g));
    return dfr::dfr_dot(nrm, d) > 0.f;
}

/// Whether a receiver may be reached from the diffraction point qu: outside
/// the wedge, or inside a face's margin of an open surface (the two probes do
/// not both leave through back faces).
template <typename Tracer>
ZARN_HD inline bool dfr_coherent_receiver_valid(const DfrAccumParams &p, uint32_t s, const DfrV &qu, const DfrV &S,
                                                const DfrV &R, float min_distance, bool search, const Tracer &tracer) {
    const DfrV d = dfr_vec_at(p.utd.edge_dir, s);
    const DfrV n0 = dfr_vec_at(p.utd.n0, s);
    const DfrV nn = dfr_vec_at(p.utd.n_face_n, s);
    const float n = p.utd.wedge_n[s];
    const DfrV rq = R - qu;
    const DfrV w = rq - d * dfr::dfr_dot(rq, d);
    const float lw = dfr_len(w);
    const bool outside = lw > 1e-6f && (dfr::dfr_dot(w, n0) >= -1e-6f || dfr::dfr_dot(w, nn) >= -1e-6f);
    DfrV t0;
    if (!dfr_try_unit(dfr::dfr_cross(n0, d), t0))
        t0 = dfr::dfr_vec(0.f, 1.f, 0.f);
    // The face angle is that of the direction of w.
    const float phi = dfr::detail::utd_face_angle(w * (1.f / (lw + 1e-10f)), t0, n0);
    const DfrV v = dfr_reject(S - qu, d);
    if (dfr_len(qu - S) + 1e-10f <= min_distance || dfr_len(rq) + 1e-10f <= min_distance)
        return false;
    if (dfr_len(v) <= 1e-6f || (dfr::dfr_dot(v, n0) < -1e-6f && dfr::dfr_dot(v, nn) < -1e-6f))
        return false;
    if (outside)
        return true;
    const float interior = dfr::dfr_max(dfr::kDfrTwoPi - n * dfr::kDfrPi, 0.002f);
    const float delta = phi >= dfr::kDfrTwoPi - 0.5f * interior ? dfr::kDfrTwoPi - phi : phi - n * dfr::kDfrPi;
    const float margin =
        search ? 0.5f * interior
               : dfr::dfr_min(dfr::dfr_max(interior * (0.12f * dfr::dfr_min(interior / dfr::kDfrPi, 1.f) + 0.17f),
                                           0.008f),
                              0.5f * interior);
    if (!(delta >= 0.f && delta < margin))
        return false;
    const DfrV d1 = dfr::dfr_vec(0.8123413f, 0.5231124f, 0.2584320f) * (1.f / sqrtf(1.0003321f));
    if (!dfr_coherent_probe_inside(p, R, d1, tracer))
        return true;
    const DfrV d2 = dfr::dfr_vec(-0.3713907f, 0.6011446f, 0.7075747f) * (1.f / sqrtf(0.9999679f));
    return !dfr_coherent_probe_inside(p, R, d2, tracer);
}

/// The face operator of a face on the edge-fixed bases: the state's entries,
/// or, when omega > 0, built from its material (dfr_material_face_operator).
/// A face without a material is a perfect conductor of its gain, which never
/// mixes the edge-fixed components: projecting R_te = R_tm = -gain through
/// the face's own bases would hand the hard polarisation the soft reflection
/// and rotate the two into each other at oblique incidence.
ZARN_HD inline void dfr_coherent_face_operator(const DfrAccumParams &p, uint32_t s, bool face_n, const DfrV &e,
                                               const DfrV &ki, const DfrV &kd, const DfrV in[2], const DfrV out[2],
                                               dfr::DfrComplex op[2][2]) {
    if (!(p.omega > 0.f)) {
        if (!face_n) {
            op[0][0] = dfr_complex_at(p.utd.face0_operator[0], s);
            op[0][1] = dfr_complex_at(p.utd.face0_operator[1], s);
            op[1][0] = dfr_complex_at(p.utd.face0_operator[2], s);
            op[1][1] = dfr_complex_at(p.utd.face0_operator[3], s);
        } else {
            op[0][0] = dfr_complex_at(p.utd.face1_operator[0], s);
            op[0][1] = dfr_complex_at(p.utd.face1_operator[1], s);
            op[1][0] = dfr_complex_at(p.utd.face1_operator[2], s);
            op[1][1] = dfr_complex_at(p.utd.face1_operator[3], s);
        }
        return;
    }
    const bool fresnel = (!face_n ? p.utd.face0_use_fresnel[s] : p.utd.face1_use_fresnel[s]) > 0.5f;
    if (!fresnel) {
        dfr_conductor_operator(!face_n ? p.utd.face0_gain[s] : p.utd.face1_gain[s], op);
        return;
    }
    if (!face_n)
        dfr_material_face_operator(dfr_vec_at(p.utd.n0, s), e, ki, kd, false,
                                   p.utd.face0_eta_r[s], p.utd.face0_sigma[s], p.utd.face0_mu_r[s],
                                   p.utd.face0_gain[s], p.omega, in, out, op);
    else
        dfr_material_face_operator(dfr_vec_at(p.utd.n_face_n, s), e, ki, kd,
                                   true, p.utd.face1_eta_r[s], p.utd.face1_sigma[s], p.utd.face1_mu_r[s],
                                   p.utd.face1_gain[s], p.omega, in, out, op);
}

/// The share of a segment in the field at its stationary point sp (edge
/// direction e).
ZARN_HD inline float dfr_coherent_share(const DfrStationaryPoint &sp, const DfrV &e, const DfrV &S, const DfrV &R,
                                        float k) {
    const DfrV a = S - sp.qu, b = R - sp.qu;
    const float nu = dfr::finite_edge_nu(k, dfr_len(dfr_reject(a, e)), -dfr::dfr_dot(e, a), dfr_len(dfr_reject(b, e)),
                                         dfr::dfr_dot(e, b));
    return dfr::edge_segment_share(sp.t1, sp.t2, nu);
}

/// Whether the source leg from S to the diffraction point q of state s is
/// clear: dfr_segment_visible with the faces it names at q (f0, f1) and its
/// chain's faces, and past the triangles the state's builder left out of
/// its transmitter rays. A ray names no more than four triangles, so a
/// blocked leg with such a list walks on from each listed triangle it
/// meets first; every listed triangle is met at most once.
template <typename Tracer>
ZARN_HD inline bool dfr_coherent_source_visible(const DfrAccumParams &p, uint32_t s, const DfrV &S, const DfrV &q,
                                                const Tracer &tracer, int32_t f0, int32_t f1, int32_t chain) {
    DfrRay ray;
    if (dfr_segment_ray(S, q, ray) == DfrSegment::Clear)
        return true;
    dfr_ray_skip_faces(ray, 1, f0, f1);
    ray.chain = chain;
    if (!tracer.occluded(ray))
        return true;
    const int32_t k = p.utd.ignore_count;
    if (!p.utd.ignore_prim_ids || k < 1)
        return false;
    const int32_t *listed = p.utd.ignore_prim_ids + (uint64_t) s * (uint64_t) k;
    // From a listed triangle the leg looks again from just before its
    // distance, passing it and any other listed one met at that distance
    // (the ray's free pair of faces): an unlisted triangle at the same
    // distance, coplanar or across a shared side, still blocks. Past two
    // listed triangles at one distance it steps on beyond it.
    float at = -INFINITY;
    for (int32_t met = 0; met <= 2 * k + 1; ++met) {
        const DfrRayHit h = tracer.closest(ray);
        if (!h.hit)
            return true;
        const int32_t g = dfr_hit_global_prim(p, h.instance, h.prim);
        bool pass = false;
        for (int32_t j = 0; j < k && !pass; ++j)
            pass = g >= 0 && listed[j] == g;
        if (!pass)
            return false;
        if (h.t != at) {
            at = h.t;
            dfr_ray_skip_faces(ray, 0, g, -1);
            ray.tmin = nextafterf(h.t, -INFINITY);
        } else if (ray.skip[1] < 0) {
            ray.skip[1] = g;
        } else {
            dfr_ray_skip_faces(ray, 0, -1, -1);
            ray.tmin = nextafterf(h.t, INFINITY);
        }
        if (!(ray.tmin <= ray.tmax))
            return true;
    }
    return false;
}

/// The UTD-state route of lane (cell c, state s) with receiver R.
template <typename Tracer>
ZARN_HD inline void dfr_coherent_utd(const DfrAccumParams &p, uint32_t c, uint32_t s, const DfrV &R,
                                     DfrCoherentForm form, const Tracer &tracer) {
    const bool soft = form == DfrCoherentForm::Software;
    const float min_distance = soft ? 1e-4f : 0.05f;
    const DfrV EP = dfr_vec_at(p.utd.edge_pos, s);
    const DfrV ED = dfr_vec_at(p.utd.edge_dir, s);
    const DfrV S = dfr_vec_at(p.utd.source_pos, s);
    const float lmin = p.utd.edge_line_min[s], lmax = p.utd.edge_line_max[s];
    const bool search = p.utd.select_stationary_point[s] > 0.5f;

    // Diffraction point: clamped (visibility) and unclamped (receiver tests).
    // A point off the segment counts while the segment's end step still
    // gives it a share: the neighbour that continues the edge takes the rest.
    DfrV q = EP, qu = EP;
    bool carried = true;
    if (search) {
        const DfrV t = dfr::dfr_unit(ED);
        const DfrStationaryPoint sp = dfr_stationary_point(S, R, EP, t, lmin, lmax);
        if (sp.valid) {
            q = sp.q;
            qu = sp.qu;
            carried = dfr_coherent_share(sp, t, S, R, p.k) > dfr::kDfrSegmentShareFloor;
        } else {
            carried = false;
        }
    }
    // Both legs of the path through the diffraction point: a state stands
    // for a whole segment, some of which the source may not see, so only
    // the point this receiver uses tells whether the source lights it.
    if (p.prefilter_visibility) {
        const int32_t f0 = p.utd.adjacent_face0 ? p.utd.adjacent_face0[s] : -1;
        const int32_t f1 = p.utd.adjacent_face1 ? p.utd.adjacent_face1[s] : -1;
        const int32_t chain = dfr_chain_of(p.chain_faces, s);
        if (!dfr_coherent_source_visible(p, s, S, q, tracer, f0, f1, chain) ||
            !dfr_segment_visible(q, R, tracer, f0, f1, -1, -1, chain)) {
            dfr_coherent_reject_vis(p, c);
            return;
        }
    }
    DfrV along;
    if (!dfr_try_unit(ED, along))
        along = dfr::dfr_vec(0.f, 0.f, 1.f);
    if (!carried || dfr_near_edge_line(R, qu, along, min_distance) ||
        !dfr_coherent_receiver_valid(p, s, qu, S, R, min_distance, search, tracer)) {
        dfr_coherent_reject_utd(p, c);
        return;
    }

    // The diffraction point again from the stored edge, and the segment
    // measured from it.
    float t1 = lmin, t2 = lmax;
    DfrV e;
    if (!dfr_try_unit(ED, e))
        e = dfr::dfr_vec(0.f, 0.f, 1.f);
    if (search) {
        const DfrStationaryPoint sp = dfr_stationary_point(S, R, EP, e, lmin, lmax);
        if (!sp.valid) {
            dfr_coherent_reject_utd(p, c);
            return;
        }
        q = sp.qu;
        t1 = sp.t1;
        t2 = sp.t2;
    } else {
        q = EP;
    }

    const DfrV n0 = dfr_vec_at(p.utd.n0, s);
    const DfrV nn = dfr_vec_at(p.utd.n_face_n, s);
    const float n = p.utd.wedge_n[s];
    const float k = p.k;
    const dfr::UtdWedgeAngles wa = dfr::utd_wedge_angles(q, ED, n0, nn, S, R, min_distance);
    if (!wa.accept) {
        dfr_coherent_reject_utd(p, c);
        return;
    }
    const float phi_i = wa.phi_i, phi = wa.phi;
    const bool fold = search && wa.receiver_inside;

    // Edge-fixed bases of the incident and the diffracted ray.
    const DfrV zaxis = dfr::dfr_vec(0.f, 0.f, 1.f);
    const DfrV vi = q - S, vd = R - q;
    const DfrV ki = dfr_len(vi) <= 1e-6f ? zaxis : vi * (1.f / wa.s_i);
    const DfrV kd = dfr_len(vd) <= 1e-6f ? zaxis : vd * (1.f / wa.s);
    const DfrV yaxis = dfr::dfr_vec(0.f, 1.f, 0.f);
    const DfrV pi_ = dfr_unit_chain(dfr_reject(dfr::dfr_cross(ki, e), ki), dfr_reject(e, ki), ki);
    const DfrV qi_ = dfr_unit_chain(dfr::dfr_cross(ki, pi_), dfr_reject(yaxis, ki), ki);
    const DfrV pd = dfr_coherent_unit4(dfr_reject(dfr::dfr_cross(e, kd), kd), dfr_reject(e, kd), kd);
    const DfrV qd = dfr_unit_chain(dfr::dfr_cross(kd, pd), dfr_reject(yaxis, kd), kd);

    // Incident field at the diffraction point and its slope.
    const dfr::DfrComplex zero{ 0.f, 0.f };
    DfrCVec3 E, dE{ zero, zero, zero };
    if (search) {
        // The stored field belongs to edge_pos: the transmitter's wave again at q.
        const DfrV pol = dfr::dfr_vec(p.tx_pol[0], p.tx_pol[1], p.tx_pol[2]);
        const DfrV a = fabsf(ki.z) < 0.9f ? zaxis : yaxis;
        const DfrV pt = dfr_unit_chain(dfr_reject(pol, ki), dfr_reject(a, ki), ki);
        const dfr::DfrComplex w = (1.f / (2.f * dfr::dfr_max(k, 1e-6f) * wa.s_i)) * dfr::dfr_cis(-k * wa.s_i);
        E = { pt.x * w, pt.y * w, pt.z * w };
    } else {
        const DfrV bu = dfr_vec_at(p.utd.incident_basis_u, s);
        const DfrV bv = dfr_vec_at(p.utd.incident_basis_v, s);
        E = dfr_cvec(dfr_complex_at(p.utd.incident_jones_u, s), bu,
                     dfr_complex_at(p.utd.incident_jones_v, s), bv);
        dE = dfr_cvec(dfr_complex_at(p.utd.incident_derivative_jones_u, s),
                      bu,
                      dfr_complex_at(p.utd.incident_derivative_jones_v, s),
                      bv);
    }
    const dfr::DfrComplex J[2] = { dfr_cdot(E, pi_), dfr_cdot(E, qi_) };
    const dfr::DfrComplex Jd[2] = { dfr_cdot(dE, pi_), dfr_cdot(dE, qi_) };

    const float nu = dfr::finite_edge_nu(k, wa.rho_i, dfr::dfr_dot(e, q - S), wa.rho, dfr::dfr_dot(e, R - q));
    // The terms' distances from their poles, about the edge's line through
    // its stored point (the diffraction point lies on it, rounded).
    const dfr::UtdPoleDistances pole = dfr::utd_pole_distances(EP, ED, n0, S, R, n, fold);
    auto coefficients = [&](float a_i, float a, bool slopes) {
        return dfr::utd_diffraction_coefficients(a_i, a, n, k, wa.s_i, wa.s, wa.sin_beta0, fold, slopes, pole.d);
    };
    const dfr::UtdCoefficients co = coefficients(phi_i, phi, false);

    // Face operators on the edge-fixed bases.
    const DfrV in[2] = { pi_, qi_ }, out[2] = { pd, qd };
    dfr::DfrComplex F0[2][2], Fn[2][2];
    dfr_coherent_face_operator(p, s, false, e, ki, kd, in, out, F0);
    dfr_coherent_face_operator(p, s, true, e, ki, kd, in, out, Fn);

    dfr::DfrComplex V[2];
    for (int a = 0; a < 2; ++a) {
        V[a] = zero;
        for (int b = 0; b < 2; ++b) {
            dfr::DfrComplex m = co.d_0 * F0[a][b] + co.d_n * Fn[a][b];
            if (a == b)
                m = m - co.d_i;
            V[a] = V[a] + m * J[b];
        }
    }

    // Slope term, away from grazing the faces. On and near a boundary the
    // terms' slopes keep their common one-sided value.
    const float jd2 = Jd[0].re * Jd[0].re + Jd[0].im * Jd[0].im + Jd[1].re * Jd[1].re + Jd[1].im * Jd[1].im;
    if (jd2 > 1e-24f) {
        const float hi = n * dfr::kDfrPi - 1e-4f;
        const bool regular = phi_i >= 1e-4f && phi_i <= hi && phi >= 1e-4f && phi <= hi;
        if (regular) {
            const dfr::UtdCoefficients sl = coefficients(phi_i, phi, true);
            for (int r = 0; r < 2; ++r) {
                dfr::DfrComplex acc = zero;
                for (int b = 0; b < 2; ++b) {
                    dfr::DfrComplex m = sl.dd_0 * F0[r][b] + sl.dd_n * Fn[r][b];
                    if (r == b)
                        m = m - sl.dd_i;
                    acc = acc + m * Jd[b];
                }
                // -(j / k) acc
                V[r] = V[r] + dfr::DfrComplex{ acc.im / k, -acc.re / k };
            }
        }
    }

    dfr::DfrComplex fe{ dfr::edge_segment_share(t1, t2, nu), 0.f };
    if (!search)
        fe = dfr::finite_edge_factor(lmin, lmax, nu);
    const dfr::DfrComplex f = dfr::utd_spreading(wa.s_i, wa.s, k) * fe;
    const DfrCVec3 Ed = dfr_cvec(f * V[0], pd, f * V[1], qd);

    const float m2 = Ed.x.re * Ed.x.re + Ed.x.im * Ed.x.im + Ed.y.re * Ed.y.re + Ed.y.im * Ed.y.im +
                     Ed.z.re * Ed.z.re + Ed.z.im * Ed.z.im;
    if (!(m2 > 0.f) || !dfr::dfr_finite(m2)) {
        dfr_coherent_reject_utd(p, c);
        return;
    }
    const bool multi = p.utd.owner_code && p.utd.owner_code[s] == 1;
    float *dst[6] = { multi ? p.out_multi_field[0][0] : p.out_direct_field[0][0],
                      multi ? p.out_multi_field[0][1] : p.out_direct_field[0][1],
                      multi ? p.out_multi_field[1][0] : p.out_direct_field[1][0],
                      multi ? p.out_multi_field[1][1] : p.out_direct_field[1][1],
                      multi ? p.out_multi_field[2][0] : p.out_direct_field[2][0],
                      multi ? p.out_multi_field[2][1] : p.out_direct_field[2][1] };
    const float val[6] = { Ed.x.re, Ed.x.im, Ed.y.re, Ed.y.im, Ed.z.re, Ed.z.im };
    for (int j = 0; j < 6; ++j)
        if (dst[j])
            hd::atomic_add(dst[j] + c, val[j]);
    dfr_coherent_count(multi ? p.out_multi_count : p.out_direct_count, c);
}

/// The records-and-material route: the power model's amplitude with the
/// phase of the path through the diffraction point, on the x component.
template <typename Tracer>
ZARN_HD inline void dfr_coherent_records(const DfrAccumParams &p, uint32_t c, uint32_t s, const DfrV &R,
                                         float min_distance, const Tracer &tracer) {
    const DfrV P = dfr_vec_at(p.states.edge_pos, s);
    const DfrV e = dfr::dfr_unit(dfr_vec_at(p.states.edge_dir, s));
    const float tmin = p.states.edge_t_min[s], tmax = p.states.edge_t_max[s];
    const DfrV S = dfr_vec_at(p.src, s);
    DfrV q, qu;
    if (p.select_diffraction_point) {
        const DfrStationaryPoint sp = dfr_stationary_point(S, R, P, e, tmin, tmax);
        if (!sp.valid) {
            dfr_coherent_reject_utd(p, c);
            return;
        }
        q = sp.q;
        qu = sp.qu;
    } else {
        q = qu = P + e * (0.5f * (tmin + tmax));
    }
    int32_t f0, f1;
    dfr_pass_faces(p, s, false, f0, f1);
    const int32_t chain = dfr_chain_of(p.chain_faces, s);
    if (p.prefilter_visibility && (!dfr_segment_visible(S, q, tracer, -1, -1, f0, f1, chain) ||
                                   !dfr_segment_visible(q, R, tracer, f0, f1, -1, -1, chain))) {
        dfr_coherent_reject_vis(p, c);
        return;
    }
    if (dfr_near_edge_line(R, qu, e, min_distance)) {
        dfr_coherent_reject_utd(p, c);
        return;
    }
    const dfr::DfrFaceGain fg =
        dfr::dfr_face_gain(p.states.prim0[s], p.states.prim1[s], p.mat.gain, p.mat.valid, p.material_count);
    const float d_in = dfr::dfr_max(dfr_len(qu - S), 1e-6f), d_out = dfr::dfr_max(dfr_len(R - qu), 1e-6f);
    const float power = dfr::dfr_free_space_factor(p.wavelength) * fg.gain * p.src_power[s] *
                        dfr::dfr_max(tmax - tmin, 0.f) * p.grid.cell_area *
                        dfr::dfr_wedge_factor(p.states.exterior_angle[s]) / (d_in * d_in * (d_out * d_out));
    if (!dfr::dfr_power_contributes(power)) {
        dfr_coherent_reject_utd(p, c);
        return;
    }
    const dfr::DfrComplex a = sqrtf(power) * dfr::dfr_cis(-p.k * (d_in + d_out));
    const bool multi = p.prefix_depth && p.prefix_depth[s] >= 1;
    float *re = multi ? p.out_multi_field[0][0] : p.out_direct_field[0][0];
    float *im = multi ? p.out_multi_field[0][1] : p.out_direct_field[0][1];
    if (re)
        hd::atomic_add(re + c, a.re);
    if (im)
        hd::atomic_add(im + c, a.im);
    dfr_coherent_count(multi ? p.out_multi_count : p.out_direct_count, c);
}

/// Lane i of the launch: cell i / S, state i mod S.
template <typename Tracer>
ZARN_HD inline void dfr_coherent_lane(const DfrAccumParams &p, uint32_t i, DfrCoherentForm form, const Tracer &tracer) {
    if (i >= p.total_samples || p.state_count < 1 || p.grid.resolution0 < 1 || p.grid.resolution1 < 1)
        return;
    const uint32_t S = (uint32_t) p.state_count;
    const uint32_t c = i / S, s = i % S;
    if ((uint64_t) c >= (uint64_t) p.grid.resolution0 * (uint64_t) p.grid.resolution1)
        return;
    if (!dfr_state_active(p, s))
        return;
    const DfrV R = dfr::dfr_grid_cell_point(p.grid, c);
    if (p.utd.state_layout >= kDfrUtdStateLayout && p.utd.edge_pos[0])
        dfr_coherent_utd(p, c, s, R, form, tracer);
    else
        dfr_coherent_records(p, c, s, R, form == DfrCoherentForm::Software ? 1e-4f : 0.05f, tracer);
}

} // namespace zarn::multipath
