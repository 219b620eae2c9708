// One thread of the diffraction path export, shared by the OptiX programs of
// the diffraction path module and the software backend's two kernels: the
// slot gate, the stationary point, the two hop tests, the UTD field of a
// path and its export. Only the hop question differs between the backends,
// so it comes in as a tracer:
//
//   bool occluded(const DfrRay &ray) const       any scene the tracer holds blocks the ray
//
// The field has two forms: the programs' (finite-edge ratio and taper, the
// folded angle for a receiver inside the wedge) and the software kernel's
// (coverage and interior weights smoothing the coefficients, angles snapped
// onto the faces).
#pragma once

#include "multipath/dfr_accum_device.h"
#include "platform/hd.h"
#include "shared/multipath/dfr_math.h"
#include "shared/optix/dfr_path_params.h"

#include <cstdint>

namespace zarn::multipath {

using shared::optix::DfrPathParams;

using DfrV = dfr::DfrVec3<float>;

/// The stationary point of a source, a receiver and an edge segment.
struct DfrStationaryPoint {
    bool valid;
    float t;       // distance along the edge from P0 (unclamped)
    DfrV q;        // clamped point
    DfrV qu;       // unclamped point
    bool interior; // 0 < t < L
    float t1, t2;  // segment ends measured from qu
};

ZARN_HD inline float dfr_len(const DfrV &v) { return sqrtf(dfr::dfr_max(dfr::dfr_dot(v, v), 0.f)); }

/// v / (|v| + 1e-10), or false when |v| <= 1e-6 (the caller's fallback then).
ZARN_HD inline bool dfr_try_unit(const DfrV &v, DfrV &out) {
    const float l = dfr_len(v);
    if (!(l > 1e-6f))
        return false;
    out = v * (1.f / (l + 1e-10f));
    return true;
}

/// v minus its component along the unit vector d.
ZARN_HD inline DfrV dfr_reject(const DfrV &v, const DfrV &d) { return v - d * dfr::dfr_dot(v, d); }

/// unit(a), else unit(b), else dfr_perp_helper(d).
ZARN_HD inline DfrV dfr_unit_chain(const DfrV &a, const DfrV &b, const DfrV &d) {
    DfrV r;
    if (dfr_try_unit(a, r) || dfr_try_unit(b, r))
        return r;
    return dfr::dfr_perp_helper(d);
}

/// The point of the segment P0 + e t, t in [0, L], where the ray from S
/// diffracts towards R: the crossing of the edge line by the straight line
/// from S to R unfolded about the edge, in closed form from the heights h
/// along the edge and the distances rho from it, t = (h_S rho_R + h_R rho_S)
/// / (rho_S + rho_R). Rotating R about the edge (the textbook unfolding)
/// swings the long component along the edge with every rounding of the
/// rotation axis: 0.3 m at 5 km from P0 in single precision.
ZARN_HD inline DfrStationaryPoint dfr_stationary_point(const DfrV &S, const DfrV &R, const DfrV &P0, const DfrV &e,
                                                       float L) {
    DfrStationaryPoint sp;
    sp.valid = false;
    const float le = dfr_len(e);
    const DfrV th = le > 1e-6f ? e * (1.f / (le + 1e-10f)) : dfr::dfr_vec(0.f, 0.f, 1.f) * (1.f / (1.f + 1e-10f));
    const DfrV a = R - P0, b = S - P0;
    const float ha = dfr::dfr_dot(a, th), hb = dfr::dfr_dot(b, th);
    const float ra = dfr_len(dfr_reject(a, th)), rb = dfr_len(dfr_reject(b, th));
    // Both on the edge line: P0 (as the unfolding gives); NaN stays NaN.
    const float den = ra + rb;
    const float t = den > 0.f ? (hb * ra + ha * rb) / den : (den == 0.f ? 0.f : den);
    if (L <= 1e-6f || !dfr::dfr_finite(t))
        return sp;
    sp.valid = true;
    sp.t = t;
    sp.q = P0 + e * dfr::dfr_clamp(t, 0.f, L);
    sp.qu = P0 + e * t;
    sp.interior = 0.f < t && t < L;
    sp.t1 = -t;
    sp.t2 = L - t;
    return sp;
}

struct DfrCVec3 {
    dfr::DfrComplex x, y, z;
};

/// Whether a face has a material: a triangle id in [0, M) whose valid byte is
/// set (a null table of valid bytes counts as valid).
ZARN_HD inline bool dfr_path_face_material(const DfrPathParams &p, int32_t prim) {
    if (!p.mat_gain || prim < 0 || prim >= p.material_count)
        return false;
    return !p.mat_valid || p.mat_valid[prim] != 0;
}

/// Edge-fixed bases of a ray of direction d at the edge e: incident
/// (phi' = unit(d x e), beta' = d x phi') and diffracted (phi = unit(e x d),
/// beta = d x phi), each with the export's fallbacks for a ray along the edge.
ZARN_HD inline void dfr_incident_basis(const DfrV &d, const DfrV &e, DfrV b[2]) {
    b[0] = dfr_unit_chain(dfr_reject(dfr::dfr_cross(d, e), d), dfr_reject(e, d), d);
    b[1] = dfr_unit_chain(dfr::dfr_cross(d, b[0]), dfr_reject(dfr::dfr_vec(0.f, 1.f, 0.f), d), d);
}
ZARN_HD inline void dfr_diffracted_basis(const DfrV &d, const DfrV &e, DfrV b[2]) {
    b[0] = dfr_unit_chain(dfr_reject(dfr::dfr_cross(e, d), d), dfr_reject(e, d), d);
    b[1] = dfr_unit_chain(dfr::dfr_cross(d, b[0]), dfr_reject(dfr::dfr_vec(0.f, 1.f, 0.f), d), d);
}

/// The operator of a face with a material on the edge-fixed components
/// (in = the incident ray's phi', beta'; out = the diffracted ray's phi,
/// beta): the face's Fresnel reflection of its own specular pair of rays,
/// expressed on their edge-fixed bases. Face 0 reflects the incident ray di
/// into its mirror image, face n the ray whose mirror image is the
/// diffracted ray dd (the incidence the face-n term stands for); the Fresnel
/// coefficients take the true incidence angle of that pair. On a specular
/// pair the edge-fixed bases are mirror images of each other, so a perfect
/// conductor (R_te = -1, R_tm = +1) gives exactly diag(-g, +g) at any
/// obliquity, like a face without a material, while a lossy face keeps the
/// mixing of the two components that its plane of incidence brings; on the
/// reflection boundary (dd the mirror image of di) the pair is the physical
/// reflection of the incident ray, whose field the term has to match.
ZARN_HD inline void dfr_material_face_operator(const DfrV &nf, const DfrV &e, const DfrV &di, const DfrV &dd,
                                               bool face_n, float eta_r, float sigma, float mu_r, float gain,
                                               float omega, const DfrV in[2], const DfrV out[2],
                                               dfr::DfrComplex op[2][2]) {
    const DfrV n = dfr::dfr_unit(nf);
    const DfrV a = face_n ? dd - n * (2.f * dfr::dfr_dot(dd, n)) : di; // onto the face
    const DfrV b = face_n ? dd : di - n * (2.f * dfr::dfr_dot(di, n)); // off the face
    DfrV ib[2] = { in[0], in[1] }, ob[2] = { out[0], out[1] };
    if (face_n)
        dfr_incident_basis(a, e, ib);
    else
        dfr_diffracted_basis(b, e, ob);
    const dfr::DfrFaceReflection r = dfr::face_reflection_coefficients(
        eta_r, sigma, mu_r, gain, true, dfr::dfr_clamp(fabsf(dfr::dfr_dot(a, n)), 1e-6f, 1.f), omega);
    // TE along n x a; at normal incidence on the face both coefficients act
    // alike on every transverse direction, and the edge is one.
    DfrV t;
    if (!dfr_try_unit(dfr::dfr_cross(n, a), t))
        t = dfr_unit_chain(dfr_reject(e, a), dfr_reject(dfr::dfr_vec(0.f, 0.f, 1.f), a), a);
    const DfrV m_in = dfr::dfr_cross(a, t), m_out = dfr::dfr_cross(b, t);
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col) {
            const float te = dfr::dfr_dot(ib[col], t) * dfr::dfr_dot(ob[row], t);
            const float tm = dfr::dfr_dot(ib[col], m_in) * dfr::dfr_dot(ob[row], m_out);
            op[row][col] = te * r.r_te + tm * r.r_tm;
        }
}

/// The operator of a perfectly conducting face on the ray-fixed bases. The
/// bases are edge-fixed (b1, u across the edge, b2, v in the plane of the
/// edge and the ray), and a perfect conductor never mixes these components,
/// whatever the obliquity: it reflects the soft one (in the plane of the
/// edge) with -g and the hard one with +g. D = -D_i + D_0 R_0 + D_n R_n
/// carries the opposite sign of those reflections, so the operator is
/// diag(-g, g) and the field gets -D_h = -(D_i + D_0 + D_n) on b1 -> u and
/// -D_s = -(D_i - D_0 - D_n) on b2 -> v.
ZARN_HD inline void dfr_conductor_operator(float g, dfr::DfrComplex op[2][2]) {
    op[0][0] = dfr::DfrComplex{ -g, 0.f };
    op[0][1] = dfr::DfrComplex{ 0.f, 0.f };
    op[1][0] = dfr::DfrComplex{ 0.f, 0.f };
    op[1][1] = dfr::DfrComplex{ g, 0.f };
}

/// Field at the receiver of a unit-power source diffracted at the state's
/// edge, at the slot's stationary point `sp`; zero when the interaction is
/// rejected. `segment`: the software kernel's form.
ZARN_HD inline DfrCVec3 dfr_path_field(const DfrPathParams &p, uint32_t state, const DfrV &S, const DfrV &R,
                                       const DfrV &e, const DfrStationaryPoint &sp, bool segment) {
    const dfr::DfrComplex zero{ 0.f, 0.f };
    DfrCVec3 E{ zero, zero, zero };
    if (!sp.valid)
        return E;
    const DfrV n0 = dfr_vec_at(p.n0_x, p.n0_y, p.n0_z, state);
    const DfrV n1 = dfr_vec_at(p.n1_x, p.n1_y, p.n1_z, state);
    const float n = p.exterior_angle[state] / dfr::kDfrPi;
    const float k = p.k;
    const dfr::UtdWedgeAngles wa = dfr::utd_wedge_angles(sp.qu, e, n0, n1, S, R, segment ? 1e-4f : 0.05f);
    if (!wa.accept)
        return E;
    const DfrV vi = sp.qu - S, vd = R - sp.qu;
    const DfrV zaxis = dfr::dfr_vec(0.f, 0.f, 1.f);
    const DfrV di = dfr_len(vi) <= 1e-6f ? zaxis : vi * (1.f / wa.s_i);
    const DfrV dd = dfr_len(vd) <= 1e-6f ? zaxis : vd * (1.f / wa.s);
    const DfrV xaxis = dfr::dfr_vec(1.f, 0.f, 0.f);
    // Ray-fixed bases of the incident and the diffracted ray.
    DfrV in[2], out[2];
    dfr_incident_basis(di, e, in);
    dfr_diffracted_basis(dd, e, out);
    const DfrV b1 = in[0], b2 = in[1], u = out[0], v = out[1];
    // Incident field at the diffraction point.
    DfrV pol;
    if (!dfr_try_unit(dfr_reject(xaxis, di), pol))
        pol = dfr::dfr_perp_helper(di);
    const dfr::DfrComplex ei = (1.f / (2.f * dfr::dfr_max(k, 1e-6f) * wa.s_i)) * dfr::dfr_cis(-k * wa.s_i);
    const dfr::DfrComplex e1 = dfr::dfr_dot(pol, b1) * ei, e2 = dfr::dfr_dot(pol, b2) * ei;
    // Faces.
    const int32_t prim0 = p.prim0[state], prim1 = p.prim1[state];
    const bool has0 = dfr_path_face_material(p, prim0), has1 = dfr_path_face_material(p, prim1);
    const float g0 = has0 ? dfr::dfr_max(p.mat_gain[prim0], 0.f) : 1.f;
    const float g1 = has1 ? dfr::dfr_max(p.mat_gain[prim1], 0.f) : 1.f;
    // The Keller sine stays in the coefficients for conducting faces too: a
    // perfect conductor and a material of huge conductivity diffract alike.
    const float sin_b0 = wa.sin_beta0;
    float phi_i = wa.phi_i, phi = wa.phi;
    dfr::UtdCoefficients co;
    dfr::DfrComplex fe{ 1.f, 0.f };
    const DfrV hv_i = sp.qu - S;
    const float nu = dfr::finite_edge_nu(k, wa.rho_i, dfr::dfr_dot(e, hv_i), wa.rho, dfr::dfr_dot(e, vd));
    if (segment) {
        phi_i = dfr::utd_snap_exterior_angle(phi_i, n);
        phi = dfr::utd_snap_exterior_angle(phi, n);
        co = dfr::utd_diffraction_coefficients_segment(phi_i, phi, n, k, wa.s_i, wa.s, sin_b0,
                                                       dfr::utd_segment_weights(sp.t1, sp.t2, nu), false);
    } else {
        co = dfr::utd_diffraction_coefficients(phi_i, phi, n, k, wa.s_i, wa.s, sin_b0, wa.receiver_inside, false);
        fe = dfr::finite_edge_ratio(sp.t1, sp.t2, nu, k, sp.interior);
    }
    // Face operators: a material face reflects through its Fresnel
    // coefficients; any other face is a perfect conductor of gain g.
    dfr::DfrComplex op0[2][2], op1[2][2];
    if (has0 && p.omega > 0.f)
        dfr_material_face_operator(n0, e, di, dd, false, p.mat_eta_r[prim0], p.mat_sigma[prim0], p.mat_mu_r[prim0],
                                   g0, p.omega, in, out, op0);
    else
        dfr_conductor_operator(g0, op0);
    if (has1 && p.omega > 0.f)
        dfr_material_face_operator(n1, e, di, dd, true, p.mat_eta_r[prim1], p.mat_sigma[prim1], p.mat_mu_r[prim1],
                                   g1, p.omega, in, out, op1);
    else
        dfr_conductor_operator(g1, op1);
    dfr::DfrComplex D[2][2];
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
            D[a][b] = co.d_0 * op0[a][b] + co.d_n * op1[a][b];
            if (a == b)
                D[a][b] = D[a][b] - co.d_i;
        }
    const dfr::DfrComplex c1 = D[0][0] * e1 + D[0][1] * e2;
    const dfr::DfrComplex c2 = D[1][0] * e1 + D[1][1] * e2;
    const dfr::DfrComplex f = dfr::utd_spreading(wa.s_i, wa.s, k) * fe;
    const dfr::DfrComplex a1 = f * c1, a2 = f * c2;
    E.x = u.x * a1 + v.x * a2;
    E.y = u.y * a1 + v.y * a2;
    E.z = u.z * a1 + v.z * a2;
    return E;
}

/// Appends the path of a slot whose field is non-zero and finite.
ZARN_HD inline void dfr_path_export(const DfrPathParams &p, uint32_t tx, uint32_t rx, uint32_t state, const DfrV &S,
                                    const DfrV &R, const DfrV &Q, const DfrCVec3 &E) {
    const float m2 = E.x.re * E.x.re + E.x.im * E.x.im + E.y.re * E.y.re + E.y.im * E.y.im + E.z.re * E.z.re +
                     E.z.im * E.z.im;
    if (!(m2 > 1e-30f) || !dfr::dfr_finite(m2))
        return;
    if (!p.out_count)
        return;
    const int32_t j = hd::atomic_add(p.out_count, (int32_t) 1);
    if (j < 0 || j >= p.capacity)
        return;
    const float a = sqrtf(dfr::dfr_max(p.src_power[state], 0.f));
    const float length = dfr_len(Q - S) + dfr_len(R - Q);
    p.out_valid[j] = 1;
    p.out_tx_id[j] = (int32_t) tx;
    p.out_rx_id[j] = (int32_t) rx;
    p.out_order[j] = 1;
    p.out_edge0[j] = p.edge_index[state];
    p.out_edge1[j] = -1;
    p.out_edge2[j] = -1;
    p.out_delay[j] = length / 299792448.f;
    p.out_field_x_re[j] = a * E.x.re;
    p.out_field_x_im[j] = a * E.x.im;
    p.out_field_y_re[j] = a * E.y.re;
    p.out_field_y_im[j] = a * E.y.im;
    p.out_field_z_re[j] = a * E.z.re;
    p.out_field_z_im[j] = a * E.z.im;
    if (p.out_p0_x && p.out_p0_y && p.out_p0_z)
        p.out_p0_x[j] = Q.x, p.out_p0_y[j] = Q.y, p.out_p0_z[j] = Q.z;
    if (p.out_p1_x && p.out_p1_y && p.out_p1_z)
        p.out_p1_x[j] = 0.f, p.out_p1_y[j] = 0.f, p.out_p1_z[j] = 0.f;
    if (p.out_p2_x && p.out_p2_y && p.out_p2_z)
        p.out_p2_x[j] = 0.f, p.out_p2_y[j] = 0.f, p.out_p2_z[j] = 0.f;
}

/// A path slot that passed the gate.
struct DfrPathSlot {
    uint32_t tx, rx, state;
    DfrV S, R, P0, e;
    float L;
};

enum class DfrPathPass : int32_t { Source, Target, OneLaunch };

/// The gate of every program and kernel (after the kernels' own thread-count
/// test). The source pass clears its visibility byte first.
ZARN_HD inline bool dfr_path_gate(const DfrPathParams &p, uint32_t i, DfrPathPass pass, DfrPathSlot &s) {
    if (i >= p.launch_count)
        return false;
    if (pass == DfrPathPass::Source) {
        if (!p.source_visible)
            return false;
        p.source_visible[i] = 0;
    }
    if (pass == DfrPathPass::Target && p.source_visible && p.source_visible[i] == 0)
        return false;
    if (p.capacity < 1 || p.tx_count < 1 || p.rx_count < 1 || p.state_count < 1 || p.paths_per_pair < 1 ||
        p.max_order != 1 || (p.strategy_mask & 1u) == 0u || p.receiver_model != 0)
        return false;
    const uint32_t m = (uint32_t) p.paths_per_pair, nrx = (uint32_t) p.rx_count;
    s.state = i % m;
    s.rx = (i / m) % nrx;
    s.tx = (i / m) / nrx;
    if (s.tx >= (uint32_t) p.tx_count || s.state >= (uint32_t) p.state_count)
        return false;
    if (p.active && !(p.active_width == 1 ? p.active[0] != 0 : p.active[s.state] != 0))
        return false;
    const uint32_t st = s.state;
    s.S = dfr_vec_at(p.src_x, p.src_y, p.src_z, st);
    s.R = dfr_vec_at(p.rx_x, p.rx_y, p.rx_z, s.rx);
    s.e = dfr::dfr_unit(dfr_vec_at(p.edge_dir_x, p.edge_dir_y, p.edge_dir_z, st));
    s.P0 = dfr_vec_at(p.edge_pos_x, p.edge_pos_y, p.edge_pos_z, st) + s.e * p.edge_t_min[st];
    s.L = p.edge_t_max[st] - p.edge_t_min[st];
    return true;
}

ZARN_HD inline bool dfr_finite3(const DfrV &v) {
    return dfr::dfr_finite(v.x) && dfr::dfr_finite(v.y) && dfr::dfr_finite(v.z);
}

/// The clamped stationary point, NaN when invalid.
ZARN_HD inline DfrV dfr_path_point(const DfrStationaryPoint &sp) {
    if (sp.valid)
        return sp.q;
    const float nan = __builtin_nanf("");
    return dfr::dfr_vec(nan, nan, nan);
}

/// Staged pass 1 (slot 17; the software source-visibility kernel).
template <typename Tracer>
ZARN_HD inline void dfr_paths_source_visibility(const DfrPathParams &p, uint32_t i, const Tracer &tracer) {
    DfrPathSlot s;
    if (!dfr_path_gate(p, i, DfrPathPass::Source, s))
        return;
    const DfrV q = dfr_path_point(dfr_stationary_point(s.S, s.R, s.P0, s.e, s.L));
    if (!dfr_finite3(s.S) || !dfr_finite3(q))
        return;
    p.source_visible[i] = dfr_segment_visible(s.S, q, tracer) ? 1 : 0;
}

/// Staged pass 2 (slot 18; the software export kernel with `segment`).
template <typename Tracer>
ZARN_HD inline void dfr_paths_target_export(const DfrPathParams &p, uint32_t i, bool segment, const Tracer &tracer) {
    DfrPathSlot s;
    if (!dfr_path_gate(p, i, DfrPathPass::Target, s))
        return;
    const DfrStationaryPoint sp = dfr_stationary_point(s.S, s.R, s.P0, s.e, s.L);
    const DfrV q = dfr_path_point(sp);
    if (!dfr_finite3(s.S) || !dfr_finite3(q) || !dfr_finite3(s.R))
        return;
    if (!dfr_segment_visible(q, s.R, tracer))
        return;
    dfr_path_export(p, s.tx, s.rx, s.state, s.S, s.R, q, dfr_path_field(p, s.state, s.S, s.R, s.e, sp, segment));
}

/// The one-launch program (slot 19): both hops against every scene the
/// tracer holds.
template <typename Tracer>
ZARN_HD inline void dfr_paths_one_launch(const DfrPathParams &p, uint32_t i, const Tracer &tracer) {
    DfrPathSlot s;
    if (!dfr_path_gate(p, i, DfrPathPass::OneLaunch, s))
        return;
    if (!dfr_finite3(s.S) || !dfr_finite3(dfr_vec_at(p.edge_pos_x, p.edge_pos_y, p.edge_pos_z, s.state)) ||
        !dfr_finite3(s.R) || !(s.L > 1e-6f))
        return;
    const DfrStationaryPoint sp = dfr_stationary_point(s.S, s.R, s.P0, s.e, s.L);
    if (!sp.valid)
        return;
    const DfrV q = sp.q;
    if (!dfr_segment_visible(s.S, q, tracer) || !dfr_segment_visible(q, s.R, tracer))
        return;
    dfr_path_export(p, s.tx, s.rx, s.state, s.S, s.R, q, dfr_path_field(p, s.state, s.S, s.R, s.e, sp, false));
}

} // namespace zarn::multipath
