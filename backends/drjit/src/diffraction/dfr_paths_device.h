// The diffraction path export's device code, shared by the OptiX programs of
// the diffraction path module and the software backend's two kernels: the
// slot gate, the stationary point, the two hop tests, the UTD field of a
// path and its export. Only the hop question differs between the backends,
// so it comes in as a tracer:
//
//   bool occluded(const DfrRay &ray) const       any scene the tracer holds blocks the ray,
//                                                passing through the ray's `skip` triangles
//
// Both hops pass through the faces of the state's edge (`pass_faces`: those
// it names, or the triangles holding it): the edge point lies on them
// (dfr_accum_device.h, DfrRay); where the edge is a segment of a longer
// straight one, also through the faces of that edge's other segments and
// the triangles in their planes at its vertices (`chain_faces`,
// dfr_chain_passes): the leg's other end is S or R, which name none.
//
// The field has two forms, which differ only in their minimum distances: the
// programs' (0.05) and the software kernel's (1e-4).
//
// A GPU thread takes one path slot. A CPU thread takes a run of consecutive
// slots (dfr_path_slots_per_thread) and computes the fields of the slots
// whose hops are clear eight at a time (dfr_lanes.h); a lane computes
// exactly what one slot's thread would, up to the last bit of the library
// functions.
#pragma once

#include "diffraction/dfr_accum_device.h"
#include "platform/hd.h"
#include "shared/multipath/dfr_math.h"
#include "shared/optix/dfr_path_params.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zarn::multipath {

using shared::optix::DfrPathParams;
using shared::optix::dfr_path_t_offset;
using shared::optix::kDfrPathSlotsPerThread;

using DfrV = dfr::DfrVec3<float>;

/// The faces a hop from or to the edge of state s passes through: the
/// launch's `pass_faces`, else the state's own.
ZARN_HD inline void dfr_path_pass_faces(const DfrPathParams &p, uint32_t s, int32_t &f0, int32_t &f1) {
    f0 = p.pass_faces ? p.pass_faces[2u * s] : p.states.prim0[s];
    f1 = p.pass_faces ? p.pass_faces[2u * s + 1u] : p.states.prim1[s];
}

/// The lane type of the batched fields: eight CPU lanes where there are,
/// else a float.
#if defined(ZARN_DFR_LANES)
using DfrPathLanes = dfr::DfrLanes;
#else
using DfrPathLanes = float;
#endif
inline constexpr int kDfrPathLanes = dfr::DfrLaneCount<DfrPathLanes>::value;

ZARN_HD inline float *dfr_path_stationary_t(const DfrPathParams &p) {
    return (float *) (p.source_visible + dfr_path_t_offset(p.launch_count));
}

// ---------------------------------------------------------------------------
// Lane-generic vector helpers (T = float, or DfrLanes)

template <typename T> using DfrVT = dfr::DfrVec3<T>;

template <typename T> ZARN_HD inline T dfr_len(const DfrVT<T> &v) {
    return dfr::dfr_sqrt(dfr::dfr_max(dfr::dfr_dot(v, v), T(0.f)));
}

/// v / (|v| + 1e-10) where |v| > 1e-6 (the mask; the caller's fallback elsewhere).
template <typename T> ZARN_HD inline dfr::DfrMask<T> dfr_try_unit(const DfrVT<T> &v, DfrVT<T> &out) {
    const T l = dfr_len(v);
    out = v * (1.f / (l + 1e-10f));
    return l > 1e-6f;
}

/// v minus its component along the unit vector d.
template <typename T> ZARN_HD inline DfrVT<T> dfr_reject(const DfrVT<T> &v, const DfrVT<T> &d) {
    return v - d * dfr::dfr_dot(v, d);
}

template <typename T> ZARN_HD inline DfrVT<T> dfr_axis(float x, float y, float z) {
    return dfr::dfr_vec(T(x), T(y), T(z));
}

/// unit(a), else unit(b), else dfr_perp_helper(d).
template <typename T> ZARN_HD inline DfrVT<T> dfr_unit_chain(const DfrVT<T> &a, const DfrVT<T> &b, const DfrVT<T> &d) {
    DfrVT<T> ua, ub;
    const dfr::DfrMask<T> oka = dfr_try_unit(a, ua);
    if (dfr::dfr_all(oka))
        return ua;
    const dfr::DfrMask<T> okb = dfr_try_unit(b, ub);
    if (dfr::dfr_all(oka || okb))
        return dfr::dfr_sel(oka, ua, ub);
    return dfr::dfr_sel(oka, ua, dfr::dfr_sel(okb, ub, dfr::dfr_perp_helper(d)));
}

/// Bit i set where lane i of a mask is (a bool is lane 0).
ZARN_HD inline int dfr_mask_bits(bool m) { return m ? 1 : 0; }
#if defined(ZARN_DFR_LANES)
inline int dfr_mask_bits(const dfr::DfrLaneMask &m) { return dfr::dfr_bits(m); }
#endif
/// Per-lane values as a lane value.
ZARN_HD inline void dfr_lanes_from(const float *v, float &out) { out = v[0]; }
#if defined(ZARN_DFR_LANES)
inline void dfr_lanes_from(const float *v, dfr::DfrLanes &out) { out = dfr::dfr_lanes_of(v); }
#endif
/// A lane value's values per lane.
ZARN_HD inline void dfr_lanes_to(float v, float *out) { out[0] = v; }
#if defined(ZARN_DFR_LANES)
inline void dfr_lanes_to(const dfr::DfrLanes &v, float *out) { dfr::dfr_store_lanes(v, out); }
#endif
/// a[idx[lane]] for each lane.
template <typename T> ZARN_HD inline T dfr_gather(const float *a, const uint32_t *idx) {
    constexpr int W = dfr::DfrLaneCount<T>::value;
    float v[W];
    for (int i = 0; i < W; ++i)
        v[i] = a[idx[i]];
    T out;
    dfr_lanes_from(v, out);
    return out;
}
template <typename T>
ZARN_HD inline DfrVT<T> dfr_gather3(const float *const (&v)[3], const uint32_t *idx) {
    return { dfr_gather<T>(v[0], idx), dfr_gather<T>(v[1], idx), dfr_gather<T>(v[2], idx) };
}

// ---------------------------------------------------------------------------
// Stationary point

/// The parameter t of the point of the line P0 + e t where the ray from S
/// diffracts towards R: the crossing of the edge line by the straight line
/// from S to R unfolded about the edge, in closed form from the heights h
/// along the edge and the distances rho from it, t = (h_S rho_R + h_R rho_S)
/// / (rho_S + rho_R). Rotating R about the edge (the textbook unfolding)
/// swings the long component along the edge with every rounding of the
/// rotation axis: 0.3 m at 5 km from P0 in single precision. NaN stays NaN.
template <typename T>
ZARN_HD inline T dfr_stationary_t(const DfrVT<T> &S, const DfrVT<T> &R, const DfrVT<T> &P0, const DfrVT<T> &e) {
    const T le = dfr_len(e);
    const DfrVT<T> th = dfr::dfr_sel(le > 1e-6f, e * (1.f / (le + 1e-10f)),
                                     dfr_axis<T>(0.f, 0.f, 1.f) * (1.f / (1.f + 1e-10f)));
    const DfrVT<T> a = R - P0, b = S - P0;
    const T ha = dfr::dfr_dot(a, th), hb = dfr::dfr_dot(b, th);
    const T ra = dfr_len(dfr_reject(a, th)), rb = dfr_len(dfr_reject(b, th));
    // Both on the edge line: P0 (as the unfolding gives).
    const T den = ra + rb;
    return dfr::dfr_sel(den > 0.f, (hb * ra + ha * rb) / den, dfr::dfr_sel(den == 0.f, T(0.f), den));
}

/// The stationary point of a source, a receiver and an edge segment.
template <typename T> struct DfrStationaryT {
    dfr::DfrMask<T> valid;
    T t;                       // distance along the edge from the state's point (unclamped)
    DfrVT<T> q;                // clamped point
    DfrVT<T> qu;               // unclamped point
    dfr::DfrMask<T> interior;  // t_min < t < t_max
    T t1, t2;                  // segment ends measured from qu
};
using DfrStationaryPoint = DfrStationaryT<float>;

/// The stationary point at parameter t of the line P + e t, on the segment
/// t in [t_min, t_max] of it; valid when the segment is longer than 1e-6
/// (a NaN end is none) and t is finite. Every parameter is measured from P
/// itself: the segments a chain put on one line share its P and the ends
/// between them, so their ends measured from one stationary point are the
/// same floats and their end steps add up to one exactly, where rebuilding
/// each segment's start P + e t_min in float32 would move each end by the
/// rounding of P.
template <typename T>
ZARN_HD inline DfrStationaryT<T> dfr_stationary_at(const T &t, const DfrVT<T> &P, const DfrVT<T> &e, const T &t_min,
                                                    const T &t_max) {
    DfrStationaryT<T> sp;
    sp.valid = t_max - t_min > 1e-6f && dfr::dfr_finite(t);
    sp.t = t;
    sp.q = P + e * dfr::dfr_clamp(t, t_min, t_max);
    sp.qu = P + e * t;
    sp.interior = t_min < t && t < t_max;
    sp.t1 = t_min - t;
    sp.t2 = t_max - t;
    return sp;
}

ZARN_HD inline DfrStationaryPoint dfr_stationary_point(const DfrV &S, const DfrV &R, const DfrV &P, const DfrV &e,
                                                       float t_min, float t_max) {
    return dfr_stationary_at(dfr_stationary_t(S, R, P, e), P, e, t_min, t_max);
}

// ---------------------------------------------------------------------------
// Field

template <typename T> struct DfrCVec3T {
    dfr::DfrCx<T> x, y, z;
};
using DfrCVec3 = DfrCVec3T<float>;

/// Whether a face has a material: a triangle id in [0, M) whose valid byte is
/// set (a null table of valid bytes counts as valid).
ZARN_HD inline bool dfr_path_face_material(const DfrPathParams &p, int32_t prim) {
    if (!p.mat.gain || prim < 0 || prim >= p.material_count)
        return false;
    return !p.mat.valid || p.mat.valid[prim] != 0;
}

/// Edge-fixed bases of a ray of direction d at the edge e: incident
/// (phi' = unit(d x e), beta' = d x phi') and diffracted (phi = unit(e x d),
/// beta = d x phi), each with the export's fallbacks for a ray along the edge.
template <typename T> ZARN_HD inline void dfr_incident_basis(const DfrVT<T> &d, const DfrVT<T> &e, DfrVT<T> b[2]) {
    b[0] = dfr_unit_chain(dfr_reject(dfr::dfr_cross(d, e), d), dfr_reject(e, d), d);
    b[1] = dfr_unit_chain(dfr::dfr_cross(d, b[0]), dfr_reject(dfr_axis<T>(0.f, 1.f, 0.f), d), d);
}
template <typename T> ZARN_HD inline void dfr_diffracted_basis(const DfrVT<T> &d, const DfrVT<T> &e, DfrVT<T> b[2]) {
    b[0] = dfr_unit_chain(dfr_reject(dfr::dfr_cross(e, d), d), dfr_reject(e, d), d);
    b[1] = dfr_unit_chain(dfr::dfr_cross(d, b[0]), dfr_reject(dfr_axis<T>(0.f, 1.f, 0.f), d), d);
}

/// Face reflection coefficients lane by lane (the material formulas branch
/// on their inputs; they run one lane at a time).
ZARN_HD inline dfr::DfrFaceReflection dfr_face_reflection_lanes(float eta_r, float sigma, float mu_r, float gain,
                                                                float sin_psi, float omega) {
    return dfr::face_reflection_coefficients(eta_r, sigma, mu_r, gain, true, sin_psi, omega);
}
#if defined(ZARN_DFR_LANES)
struct DfrFaceReflectionLanes {
    dfr::DfrCx<dfr::DfrLanes> r_te, r_tm;
};
inline DfrFaceReflectionLanes dfr_face_reflection_lanes(const dfr::DfrLanes &eta_r, const dfr::DfrLanes &sigma,
                                                        const dfr::DfrLanes &mu_r, const dfr::DfrLanes &gain,
                                                        const dfr::DfrLanes &sin_psi, float omega) {
    float v[4][8];
    for (int i = 0; i < 8; ++i) {
        const dfr::DfrFaceReflection r = dfr::face_reflection_coefficients(
            dfr::dfr_lane(eta_r, i), dfr::dfr_lane(sigma, i), dfr::dfr_lane(mu_r, i), dfr::dfr_lane(gain, i), true,
            dfr::dfr_lane(sin_psi, i), omega);
        v[0][i] = r.r_te.re, v[1][i] = r.r_te.im, v[2][i] = r.r_tm.re, v[3][i] = r.r_tm.im;
    }
    return { { dfr::dfr_lanes_of(v[0]), dfr::dfr_lanes_of(v[1]) }, { dfr::dfr_lanes_of(v[2]), dfr::dfr_lanes_of(v[3]) } };
}
#endif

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
template <typename T>
ZARN_HD inline void dfr_material_face_operator(const DfrVT<T> &nf, const DfrVT<T> &e, const DfrVT<T> &di,
                                               const DfrVT<T> &dd, bool face_n, const T &eta_r, const T &sigma,
                                               const T &mu_r, const T &gain, float omega, const DfrVT<T> in[2],
                                               const DfrVT<T> out[2], dfr::DfrCx<T> op[2][2]) {
    const DfrVT<T> n = dfr::dfr_unit(nf);
    const DfrVT<T> a = face_n ? dd - n * (2.f * dfr::dfr_dot(dd, n)) : di; // onto the face
    const DfrVT<T> b = face_n ? dd : di - n * (2.f * dfr::dfr_dot(di, n)); // off the face
    DfrVT<T> ib[2] = { in[0], in[1] }, ob[2] = { out[0], out[1] };
    if (face_n)
        dfr_incident_basis(a, e, ib);
    else
        dfr_diffracted_basis(b, e, ob);
    const auto r =
        dfr_face_reflection_lanes(eta_r, sigma, mu_r, gain, dfr::dfr_clamp(dfr::dfr_abs(dfr::dfr_dot(a, n)), 1e-6f, 1.f),
                                  omega);
    // TE along n x a; at normal incidence on the face both coefficients act
    // alike on every transverse direction, and the edge is one.
    DfrVT<T> t;
    const dfr::DfrMask<T> ok = dfr_try_unit(dfr::dfr_cross(n, a), t);
    if (!dfr::dfr_all(ok))
        t = dfr::dfr_sel(ok, t, dfr_unit_chain(dfr_reject(e, a), dfr_reject(dfr_axis<T>(0.f, 0.f, 1.f), a), a));
    const DfrVT<T> m_in = dfr::dfr_cross(a, t), m_out = dfr::dfr_cross(b, t);
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col) {
            const T te = dfr::dfr_dot(ib[col], t) * dfr::dfr_dot(ob[row], t);
            const T tm = dfr::dfr_dot(ib[col], m_in) * dfr::dfr_dot(ob[row], m_out);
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
template <typename T> ZARN_HD inline void dfr_conductor_operator(const T &g, dfr::DfrCx<T> op[2][2]) {
    op[0][0] = dfr::DfrCx<T>{ -g, T(0.f) };
    op[0][1] = dfr::DfrCx<T>{ T(0.f), T(0.f) };
    op[1][0] = dfr::DfrCx<T>{ T(0.f), T(0.f) };
    op[1][1] = dfr::DfrCx<T>{ g, T(0.f) };
}

/// A face of the lanes' states: whether it has a material, its gain, and the
/// material's constants (1, 0, 1 where it has none).
template <typename T> struct DfrPathFace {
    dfr::DfrMask<T> material;
    T gain, eta_r, sigma, mu_r;
};

template <typename T>
ZARN_HD inline DfrPathFace<T> dfr_path_face(const DfrPathParams &p, const int32_t *prims, const uint32_t *state) {
    constexpr int W = dfr::DfrLaneCount<T>::value;
    float has[W], g[W], eta[W], sig[W], mu[W];
    for (int i = 0; i < W; ++i) {
        const int32_t prim = prims[state[i]];
        const bool m = dfr_path_face_material(p, prim);
        has[i] = m ? 1.f : 0.f;
        g[i] = m ? dfr::dfr_max(p.mat.gain[prim], 0.f) : 1.f;
        eta[i] = m ? p.mat.eta_r[prim] : 1.f;
        sig[i] = m ? p.mat.sigma[prim] : 0.f;
        mu[i] = m ? p.mat.mu_r[prim] : 1.f;
    }
    DfrPathFace<T> f;
    T h;
    dfr_lanes_from(has, h);
    f.material = h != 0.f;
    dfr_lanes_from(g, f.gain);
    dfr_lanes_from(eta, f.eta_r);
    dfr_lanes_from(sig, f.sigma);
    dfr_lanes_from(mu, f.mu_r);
    return f;
}

/// The operator of a face: its Fresnel reflection when it has a material and
/// omega > 0, else a perfect conductor of its gain.
template <typename T>
ZARN_HD inline void dfr_path_face_operator(const DfrPathFace<T> &f, const DfrVT<T> &nf, const DfrVT<T> &e,
                                           const DfrVT<T> &di, const DfrVT<T> &dd, bool face_n, float omega,
                                           const DfrVT<T> in[2], const DfrVT<T> out[2], dfr::DfrCx<T> op[2][2]) {
    dfr_conductor_operator(f.gain, op);
    const dfr::DfrMask<T> mat = omega > 0.f ? f.material : dfr::DfrMask<T>();
    if (!dfr::dfr_any(mat))
        return;
    dfr::DfrCx<T> m[2][2];
    dfr_material_face_operator(nf, e, di, dd, face_n, f.eta_r, f.sigma, f.mu_r, f.gain, omega, in, out, m);
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
            op[a][b] = dfr::dfr_sel(mat, m[a][b], op[a][b]);
}

/// The terms' pole distances of each lane (utd_pole_distances about the
/// line through the state's stored edge point), as lanes.
template <typename T>
ZARN_HD inline void dfr_path_pole_distances(const DfrPathParams &p, const uint32_t *state, const DfrVT<T> &S,
                                            const DfrVT<T> &R, const T &n, const dfr::DfrMask<T> &fold, T out[4]) {
    constexpr int W = dfr::DfrLaneCount<T>::value;
    float sx[W], sy[W], sz[W], rx[W], ry[W], rz[W], nv[W], d[4][W];
    dfr_lanes_to(S.x, sx), dfr_lanes_to(S.y, sy), dfr_lanes_to(S.z, sz);
    dfr_lanes_to(R.x, rx), dfr_lanes_to(R.y, ry), dfr_lanes_to(R.z, rz);
    dfr_lanes_to(n, nv);
    const int bits = dfr_mask_bits(fold);
    for (int i = 0; i < W; ++i) {
        const uint32_t st = state[i];
        const dfr::UtdPoleDistances pd = dfr::utd_pole_distances(
            dfr_vec_at(p.states.edge_pos, st), dfr_vec_at(p.states.edge_dir, st), dfr_vec_at(p.states.n0, st),
            dfr::dfr_vec(sx[i], sy[i], sz[i]), dfr::dfr_vec(rx[i], ry[i], rz[i]), nv[i], ((bits >> i) & 1) != 0);
        for (int j = 0; j < 4; ++j)
            d[j][i] = pd.d[j];
    }
    for (int j = 0; j < 4; ++j)
        dfr_lanes_from(d[j], out[j]);
}

/// Field at the receiver of a unit-power source diffracted at the lanes'
/// edges (states `state`, one per lane), at the stationary points `sp`; zero
/// where the interaction is rejected. `segment`: the software kernel's form
/// (its minimum distances).
template <typename T>
ZARN_HD inline DfrCVec3T<T> dfr_path_field(const DfrPathParams &p, const uint32_t *state, const DfrVT<T> &S,
                                           const DfrVT<T> &R, const DfrVT<T> &e, const DfrStationaryT<T> &sp,
                                           bool segment) {
    const dfr::DfrCx<T> zero{ T(0.f), T(0.f) };
    DfrCVec3T<T> E{ zero, zero, zero };
    if (!dfr::dfr_any(sp.valid))
        return E;
    const DfrVT<T> n0 = dfr_gather3<T>(p.states.n0, state);
    const DfrVT<T> n1 = dfr_gather3<T>(p.states.n1, state);
    const T n = dfr_gather<T>(p.states.exterior_angle, state) / dfr::kDfrPi;
    const float k = p.k;
    const float min_distance = segment ? 1e-4f : 0.05f;
    const dfr::UtdWedgeAnglesT<T> wa = dfr::utd_wedge_angles(sp.qu, e, n0, n1, S, R, min_distance);
    // Nor a receiver within that distance of the edge's line (wa.rho).
    const dfr::DfrMask<T> ok = sp.valid && wa.accept && wa.rho > min_distance;
    if (!dfr::dfr_any(ok))
        return E;
    const DfrVT<T> vi = sp.qu - S, vd = R - sp.qu;
    const DfrVT<T> zaxis = dfr_axis<T>(0.f, 0.f, 1.f);
    const DfrVT<T> di = dfr::dfr_sel(dfr_len(vi) <= 1e-6f, zaxis, vi * (1.f / wa.s_i));
    const DfrVT<T> dd = dfr::dfr_sel(dfr_len(vd) <= 1e-6f, zaxis, vd * (1.f / wa.s));
    // Ray-fixed bases of the incident and the diffracted ray.
    DfrVT<T> in[2], out[2];
    dfr_incident_basis(di, e, in);
    dfr_diffracted_basis(dd, e, out);
    const DfrVT<T> b1 = in[0], b2 = in[1], u = out[0], v = out[1];
    // Incident field at the diffraction point.
    DfrVT<T> pol;
    const dfr::DfrMask<T> pol_ok = dfr_try_unit(dfr_reject(dfr_axis<T>(1.f, 0.f, 0.f), di), pol);
    if (!dfr::dfr_all(pol_ok))
        pol = dfr::dfr_sel(pol_ok, pol, dfr::dfr_perp_helper(di));
    const dfr::DfrCx<T> ei = (1.f / (2.f * dfr::dfr_max(k, 1e-6f) * wa.s_i)) * dfr::dfr_cis(-k * wa.s_i);
    const dfr::DfrCx<T> e1 = dfr::dfr_dot(pol, b1) * ei, e2 = dfr::dfr_dot(pol, b2) * ei;
    // Faces.
    const DfrPathFace<T> f0 = dfr_path_face<T>(p, p.states.prim0, state);
    const DfrPathFace<T> f1 = dfr_path_face<T>(p, p.states.prim1, state);
    // The Keller sine stays in the coefficients for conducting faces too: a
    // perfect conductor and a material of huge conductivity diffract alike.
    const T sin_b0 = wa.sin_beta0;
    // The segment carries its share of the infinite edge's field at the
    // stationary point: the paths of an edge split into segments add up to
    // the path of the edge in one piece.
    const DfrVT<T> hv_i = sp.qu - S;
    const T nu = dfr::finite_edge_nu(k, wa.rho_i, dfr::dfr_dot(e, hv_i), wa.rho, dfr::dfr_dot(e, vd));
    T pole[4];
    dfr_path_pole_distances(p, state, S, R, n, wa.receiver_inside, pole);
    const dfr::UtdCoefficientsT<T> co = dfr::utd_diffraction_coefficients(wa.phi_i, wa.phi, n, k, wa.s_i, wa.s, sin_b0,
                                                                          wa.receiver_inside, false, pole);
    const T share = dfr::edge_segment_share(sp.t1, sp.t2, nu);
    const dfr::DfrCx<T> fe{ share, T(0.f) };
    // Face operators: a material face reflects through its Fresnel
    // coefficients; any other face is a perfect conductor of gain g.
    dfr::DfrCx<T> op0[2][2], op1[2][2];
    dfr_path_face_operator(f0, n0, e, di, dd, false, p.omega, in, out, op0);
    dfr_path_face_operator(f1, n1, e, di, dd, true, p.omega, in, out, op1);
    dfr::DfrCx<T> D[2][2];
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
            D[a][b] = co.d_0 * op0[a][b] + co.d_n * op1[a][b];
            if (a == b)
                D[a][b] = D[a][b] - co.d_i;
        }
    const dfr::DfrCx<T> c1 = D[0][0] * e1 + D[0][1] * e2;
    const dfr::DfrCx<T> c2 = D[1][0] * e1 + D[1][1] * e2;
    const dfr::DfrCx<T> f = dfr::utd_spreading(wa.s_i, wa.s, k) * fe;
    const dfr::DfrCx<T> a1 = f * c1, a2 = f * c2;
    const dfr::DfrMask<T> carried = ok && share > dfr::kDfrSegmentShareFloor;
    E.x = dfr::dfr_sel(carried, u.x * a1 + v.x * a2, zero);
    E.y = dfr::dfr_sel(carried, u.y * a1 + v.y * a2, zero);
    E.z = dfr::dfr_sel(carried, u.z * a1 + v.z * a2, zero);
    return E;
}

/// Whether a path's field is exported: non-zero and finite.
ZARN_HD inline bool dfr_path_exported(const DfrCVec3 &E) {
    const float m2 = E.x.re * E.x.re + E.x.im * E.x.im + E.y.re * E.y.re + E.y.im * E.y.im + E.z.re * E.z.re +
                     E.z.im * E.z.im;
    return m2 > 1e-30f && dfr::dfr_finite(m2);
}

/// Writes an exported path into lane j of the outputs (a lane the path
/// counter handed out; one at or past `capacity` is dropped).
ZARN_HD inline void dfr_path_write(const DfrPathParams &p, int32_t j, uint32_t tx, uint32_t rx, uint32_t state,
                                   const DfrV &S, const DfrV &R, const DfrV &Q, const DfrCVec3 &E) {
    if (j < 0 || j >= p.capacity)
        return;
    const float a = sqrtf(dfr::dfr_max(p.src_power[state], 0.f));
    const float length = dfr_len(Q - S) + dfr_len(R - Q);
    p.out_valid[j] = 1;
    p.out_tx_id[j] = (int32_t) tx;
    p.out_rx_id[j] = (int32_t) rx;
    p.out_order[j] = 1;
    p.out_edge0[j] = p.states.edge_index[state];
    p.out_edge1[j] = -1;
    p.out_edge2[j] = -1;
    p.out_delay[j] = length / 299792448.f;
    p.out_field[0][0][j] = a * E.x.re;
    p.out_field[0][1][j] = a * E.x.im;
    p.out_field[1][0][j] = a * E.y.re;
    p.out_field[1][1][j] = a * E.y.im;
    p.out_field[2][0][j] = a * E.z.re;
    p.out_field[2][1][j] = a * E.z.im;
    if (p.out_p0[0] && p.out_p0[1] && p.out_p0[2])
        p.out_p0[0][j] = Q.x, p.out_p0[1][j] = Q.y, p.out_p0[2][j] = Q.z;
    if (p.out_p1[0] && p.out_p1[1] && p.out_p1[2])
        p.out_p1[0][j] = 0.f, p.out_p1[1][j] = 0.f, p.out_p1[2][j] = 0.f;
    if (p.out_p2[0] && p.out_p2[1] && p.out_p2[2])
        p.out_p2[0][j] = 0.f, p.out_p2[1][j] = 0.f, p.out_p2[2][j] = 0.f;
}

// ---------------------------------------------------------------------------
// Slots

/// A path slot that passed the gate: the state's edge is P + e t, t in
/// [t_min, t_max].
struct DfrPathSlot {
    uint32_t tx, rx, state;
    DfrV S, R, P, e;
    float t_min, t_max;
};

enum class DfrPathPass : int32_t { Source, Target, OneLaunch };

// ---------------------------------------------------------------------------
// Passes. A thread first gates its slots and finds the ray of each slot's
// hop (eight lanes at a time on the CPU), then the tracer answers the hops
// (here one by one, or in walks the caller interleaves), and the export pass
// batches the slots whose hops are clear for their fields.

enum class DfrHop : uint8_t { Done, Clear, Trace, Same };

/// Whether the launch's record lets any slot through (the record's part of
/// the gate).
ZARN_HD inline bool dfr_path_launch_open(const DfrPathParams &p) {
    return !(p.capacity < 1 || p.tx_count < 1 || p.rx_count < 1 || p.state_count < 1 || p.paths_per_pair < 1 ||
             p.max_order != 1 || (p.strategy_mask & 1u) == 0u || p.receiver_model != 0);
}

/// (state, receiver, transmitter) of a slot, and of the next slot in turn.
struct DfrSlotIndex {
    uint32_t state, rx, tx;
};
ZARN_HD inline DfrSlotIndex dfr_slot_index(const DfrPathParams &p, uint32_t i) {
    const uint32_t m = (uint32_t) p.paths_per_pair, nrx = (uint32_t) p.rx_count;
    return { i % m, (i / m) % nrx, (i / m) / nrx };
}
ZARN_HD inline void dfr_slot_next(const DfrPathParams &p, DfrSlotIndex &c) {
    if (++c.state == (uint32_t) p.paths_per_pair) {
        c.state = 0;
        if (++c.rx == (uint32_t) p.rx_count) {
            c.rx = 0;
            ++c.tx;
        }
    }
}

/// The slot's part of the gate, in a launch that passed dfr_path_launch_open.
ZARN_HD inline bool dfr_path_slot(const DfrPathParams &p, const DfrSlotIndex &c, DfrPathSlot &s) {
    if (c.tx >= (uint32_t) p.tx_count || c.state >= (uint32_t) p.state_count)
        return false;
    if (p.active && !(p.active_width == 1 ? p.active[0] != 0 : p.active[c.state] != 0))
        return false;
    const uint32_t st = c.state;
    s.state = st;
    s.rx = c.rx;
    s.tx = c.tx;
    s.S = dfr_vec_at(p.src, st);
    s.R = dfr_vec_at(p.rx, c.rx);
    s.e = dfr::dfr_unit(dfr_vec_at(p.states.edge_dir, st));
    s.P = dfr_vec_at(p.states.edge_pos, st);
    s.t_min = p.states.edge_t_min[st];
    s.t_max = p.states.edge_t_max[st];
    return true;
}

/// The gated slots of one thread, each with its stationary parameter t and
/// the hop it asks for.
struct DfrHopRun {
    uint32_t count;
    uint32_t index[kDfrPathSlotsPerThread];  // position in the staged buffer
    DfrPathSlot slot[kDfrPathSlotsPerThread];
    float t[kDfrPathSlotsPerThread];
    DfrHop hop[kDfrPathSlotsPerThread];
    DfrRay ray[kDfrPathSlotsPerThread];
    uint8_t same[kDfrPathSlotsPerThread];  // a Same hop: the slot whose traced hop it repeats
};
static_assert(kDfrPathSlotsPerThread <= 256, "DfrHopRun::same holds a slot of the run in a byte");

/// Path slots first + stride * j, j < count (each below the launch count):
/// the slots one thread takes. Slot j keeps its visibility byte and t at
/// position stage + j of the staged buffer: the positions of all spans
/// cover the slots once, and a thread's own are consecutive (a thread that
/// wrote every stride-th byte would share each cache line it writes with the
/// threads next to it).
struct DfrSlotSpan {
    uint32_t first, stride, count, stage;
};

/// The slots [first, end) as a span (those at or past `launch_count` left out).
ZARN_HD inline DfrSlotSpan dfr_slot_span(const DfrPathParams &p, uint32_t first, uint32_t end) {
    if (end > p.launch_count)
        end = p.launch_count;
    return { first, 1u, first < end ? end - first : 0u, first };
}

/// The gate of every program and kernel (after the kernels' own thread-count
/// test) over the slots of `span`: the source pass clears the visibility
/// bytes of its slots first (and does nothing without them); the export pass
/// takes only the slots the source pass found visible.
ZARN_HD inline void dfr_hop_run_gate(const DfrPathParams &p, DfrSlotSpan span, DfrPathPass pass, DfrHopRun &run) {
    run.count = 0;
    if (span.count == 0)
        return;
    if (pass == DfrPathPass::Source) {
        if (!p.source_visible)
            return;
        for (uint32_t j = 0; j < span.count; ++j)
            p.source_visible[span.stage + j] = 0;
    }
    if (!dfr_path_launch_open(p))
        return;
    DfrSlotIndex c = dfr_slot_index(p, span.first);
    for (uint32_t j = 0, i = span.first; j < span.count; ++j, i += span.stride) {
        if (j > 0) {
            if (span.stride == 1u)
                dfr_slot_next(p, c);
            else
                c = dfr_slot_index(p, i);
        }
        if (pass == DfrPathPass::Target && p.source_visible && p.source_visible[span.stage + j] == 0)
            continue;
        if (dfr_path_slot(p, c, run.slot[run.count]))
            run.index[run.count++] = span.stage + j;
    }
}

/// The gate over the slots [first, end) (slots at or past `launch_count`
/// never come in).
ZARN_HD inline void dfr_hop_run_gate(const DfrPathParams &p, uint32_t first, uint32_t end, DfrPathPass pass,
                                     DfrHopRun &run) {
    dfr_hop_run_gate(p, dfr_slot_span(p, first, end), pass, run);
}


/// The slots ks[0 .. n) of the run as lanes of type T (lanes past n repeat
/// slot ks[0]): S, R, P, e, t_min and t_max.
template <typename T> struct DfrSlotLanes {
    DfrVT<T> S, R, P, e;
    T t_min, t_max;
};
template <typename T>
ZARN_HD inline DfrSlotLanes<T> dfr_slot_lanes(const DfrHopRun &run, const uint32_t *ks, int n) {
    constexpr int W = dfr::DfrLaneCount<T>::value;
    float v[14][W];
    for (int l = 0; l < W; ++l) {
        const DfrPathSlot &s = run.slot[ks[l < n ? l : 0]];
        const DfrV *vs[4] = { &s.S, &s.R, &s.P, &s.e };
        for (int q = 0; q < 4; ++q) {
            v[3 * q][l] = vs[q]->x;
            v[3 * q + 1][l] = vs[q]->y;
            v[3 * q + 2][l] = vs[q]->z;
        }
        v[12][l] = s.t_min;
        v[13][l] = s.t_max;
    }
    DfrSlotLanes<T> out;
    DfrVT<T> *vt[4] = { &out.S, &out.R, &out.P, &out.e };
    for (int q = 0; q < 4; ++q) {
        dfr_lanes_from(v[3 * q], vt[q]->x);
        dfr_lanes_from(v[3 * q + 1], vt[q]->y);
        dfr_lanes_from(v[3 * q + 2], vt[q]->z);
    }
    dfr_lanes_from(v[12], out.t_min);
    dfr_lanes_from(v[13], out.t_max);
    return out;
}

/// Clears lanes [first, end) of the outputs. The staged source pass clears
/// the lanes of its launch index, so the host hands the launch unwritten
/// outputs: every lane is cleared before the export pass hands any out,
/// and the clearing runs across the whole launch instead of ahead of it.
ZARN_HD inline void dfr_path_clear_lanes(const DfrPathParams &p, uint32_t first, uint32_t end) {
    if (end > (uint32_t) p.capacity)
        end = p.capacity > 0 ? (uint32_t) p.capacity : 0u;
    if (first >= end)
        return;
    const uint32_t n = end - first;
    auto zero = [&](auto *a) {
        if (a)
            for (uint32_t j = 0; j < n; ++j)
                a[first + j] = 0;
    };
    zero(p.out_valid);
    zero(p.out_tx_id), zero(p.out_rx_id), zero(p.out_order);
    zero(p.out_edge0), zero(p.out_edge1), zero(p.out_edge2);
    zero(p.out_delay);
    for (int c = 0; c < 3; ++c) {
        zero(p.out_field[c][0]), zero(p.out_field[c][1]);
        zero(p.out_p0[c]), zero(p.out_p1[c]), zero(p.out_p2[c]);
    }
}

/// The segment margin of dfr_segment_ray on lanes.
template <typename T> struct DfrMarginOps {
    static ZARN_HD T abs(const T &x) { return dfr::dfr_abs(x); }
    static ZARN_HD T max(const T &a, const T &b) { return dfr::dfr_max(a, b); }
};

template <typename T> ZARN_HD inline dfr::DfrMask<T> dfr_finite3(const DfrVT<T> &v) {
    return dfr::dfr_finite(v.x) && dfr::dfr_finite(v.y) && dfr::dfr_finite(v.z);
}

/// The hops of the run's slots, lanes of type T at a time: the source pass
/// from S to the stationary point (finding t), the export pass from the
/// point at the kept t to R. A slot whose end points are not all finite is
/// done; a hop of at most twice its margin is clear (the rays and both
/// tests are those of dfr_segment_ray).
template <typename T> ZARN_HD inline void dfr_hop_run_rays(const DfrPathParams &p, DfrPathPass pass, DfrHopRun &run) {
    constexpr int W = dfr::DfrLaneCount<T>::value;
    using Ops = std::conditional_t<std::is_same_v<T, float>, shared::SegmentMarginScalarOps, DfrMarginOps<T>>;
    const bool target = pass == DfrPathPass::Target;
    // The export pass reads the t its source pass kept (a launch of it
    // without the staged buffer, which the host never makes, finds t again).
    const float *kept = target && p.source_visible ? dfr_path_stationary_t(p) : nullptr;
    for (uint32_t b = 0; b < run.count; b += W) {
        uint32_t ks[W];
        const int n = run.count - b < (uint32_t) W ? (int) (run.count - b) : W;
        for (int l = 0; l < n; ++l)
            ks[l] = b + l;
        const DfrSlotLanes<T> in = dfr_slot_lanes<T>(run, ks, n);
        const DfrVT<T> &S = in.S, &R = in.R, &P = in.P, &e = in.e;
        T t;
        if (kept) {
            float tk[W];
            for (int l = 0; l < W; ++l)
                tk[l] = kept[run.index[ks[l < n ? l : 0]]];
            dfr_lanes_from(tk, t);
        } else {
            t = dfr_stationary_t(S, R, P, e);
        }
        const DfrStationaryT<T> sp = dfr_stationary_at(t, P, e, in.t_min, in.t_max);
        // The clamped point, NaN when invalid.
        const T nan(__builtin_nanf(""));
        const DfrVT<T> q = dfr::dfr_sel(sp.valid, sp.q, dfr::dfr_vec(nan, nan, nan));
        dfr::DfrMask<T> finite = dfr_finite3(S) && dfr_finite3(q);
        if (target)
            finite = finite && dfr_finite3(R);
        const DfrVT<T> a = target ? q : S, z = target ? R : q;
        const DfrVT<T> d0 = z - a;
        const T len = dfr::dfr_sqrt(dfr::dfr_dot(d0, d0));
        const T m = shared::segment_margin<T, Ops>(1e-5f, a.x, a.y, a.z, z.x, z.y, z.z);
        const T inv = 1.f / len;
        const DfrVT<T> d = d0 * inv;
        const DfrVT<T> o = a + d * m;
        const T tmax = dfr::dfr_max(len - 2.f * m, T(0.f));
        const dfr::DfrMask<T> clear = !(len > 2.f * m);
        float tv[W], ox[W], oy[W], oz[W], dx[W], dy[W], dz[W], tm[W], tn[W];
        dfr_lanes_to(t, tv);
        dfr_lanes_to(m, tn);
        dfr_lanes_to(o.x, ox), dfr_lanes_to(o.y, oy), dfr_lanes_to(o.z, oz);
        dfr_lanes_to(d.x, dx), dfr_lanes_to(d.y, dy), dfr_lanes_to(d.z, dz);
        dfr_lanes_to(tmax, tm);
        const int finite_bits = dfr_mask_bits(finite), clear_bits = dfr_mask_bits(clear);
        for (int l = 0; l < n; ++l) {
            const uint32_t k = ks[l];
            run.t[k] = tv[l];
            run.hop[k] = !((finite_bits >> l) & 1) ? DfrHop::Done
                         : ((clear_bits >> l) & 1) ? DfrHop::Clear
                                                    : DfrHop::Trace;
            DfrRay &r = run.ray[k];
            r.o[0] = ox[l], r.o[1] = oy[l], r.o[2] = oz[l];
            r.d[0] = dx[l], r.d[1] = dy[l], r.d[2] = dz[l];
            r.tmin = tn[l];
            r.tmax = tm[l];
            const uint32_t st = run.slot[k].state;
            int32_t f0, f1;
            dfr_path_pass_faces(p, st, f0, f1);
            dfr_ray_skip_faces(r, 0, f0, f1);
            dfr_ray_skip_faces(r, 1, -1, -1);
            r.chain = dfr_chain_of(p.chain_faces, st);
        }
    }
}

/// The run's exported paths, in slot order, until one increment of the path
/// counter hands them their lanes: a counter every thread bumps for each
/// batch of eight is a contended line.
struct DfrRunExports {
    uint32_t count;
    uint32_t k[kDfrPathSlotsPerThread];  // slot of the run
    DfrCVec3 E[kDfrPathSlotsPerThread];
    DfrV q[kDfrPathSlotsPerThread];
};

/// Fields of the slots ks[0 .. n) of the run, one lane each; the exported
/// ones join `ex`.
ZARN_HD inline void dfr_fields_of(const DfrPathParams &p, const DfrHopRun &run, const uint32_t *ks, int n,
                                  bool segment, DfrRunExports &ex) {
    using T = DfrPathLanes;
    constexpr int W = kDfrPathLanes;
    const DfrSlotLanes<T> in = dfr_slot_lanes<T>(run, ks, n);
    uint32_t state[W];
    float tv[W];
    for (int l = 0; l < W; ++l) {
        state[l] = run.slot[ks[l < n ? l : 0]].state;
        tv[l] = run.t[ks[l < n ? l : 0]];
    }
    T t;
    dfr_lanes_from(tv, t);
    const DfrStationaryT<T> sp = dfr_stationary_at(t, in.P, in.e, in.t_min, in.t_max);
    const DfrCVec3T<T> E = dfr_path_field(p, state, in.S, in.R, in.e, sp, segment);
    float f[6][W], q[3][W];
    const dfr::DfrCx<T> *c[3] = { &E.x, &E.y, &E.z };
    for (int i = 0; i < 3; ++i) {
        dfr_lanes_to(c[i]->re, f[2 * i]);
        dfr_lanes_to(c[i]->im, f[2 * i + 1]);
    }
    dfr_lanes_to(sp.q.x, q[0]), dfr_lanes_to(sp.q.y, q[1]), dfr_lanes_to(sp.q.z, q[2]);
    for (int l = 0; l < n; ++l) {
        const DfrCVec3 El{ { f[0][l], f[1][l] }, { f[2][l], f[3][l] }, { f[4][l], f[5][l] } };
        if (!dfr_path_exported(El))
            continue;
        const uint32_t j = ex.count++;
        ex.k[j] = ks[l];
        ex.E[j] = El;
        ex.q[j] = dfr::dfr_vec(q[0][l], q[1][l], q[2][l]);
    }
}

/// Fields and exports of the run's slots whose hops are clear. The run's
/// exported paths take consecutive lanes of the outputs from one increment
/// of the path counter by their number.
ZARN_HD inline void dfr_run_fields(const DfrPathParams &p, const DfrHopRun &run, bool segment) {
    DfrRunExports ex;
    ex.count = 0;
    uint32_t ks[kDfrPathLanes];
    int n = 0;
    for (uint32_t k = 0; k < run.count; ++k) {
        if (run.hop[k] != DfrHop::Clear)
            continue;
        ks[n++] = k;
        if (n == kDfrPathLanes) {
            dfr_fields_of(p, run, ks, n, segment, ex);
            n = 0;
        }
    }
    if (n > 0)
        dfr_fields_of(p, run, ks, n, segment, ex);
    if (ex.count == 0 || !p.out_count)
        return;
    int32_t j = hd::atomic_add(p.out_count, (int32_t) ex.count);
    for (uint32_t i = 0; i < ex.count; ++i) {
        const DfrPathSlot &s = run.slot[ex.k[i]];
        dfr_path_write(p, j++, s.tx, s.rx, s.state, s.S, s.R, ex.q[i], ex.E[i]);
    }
}

/// The slots of launched thread i: [first, end).
ZARN_HD inline void dfr_path_thread_slots(const DfrPathParams &p, uint32_t i, uint32_t &first, uint32_t &end) {
    const uint32_t k = shared::optix::dfr_path_slots_per_thread(p.launch_count);
    const uint64_t f = (uint64_t) i * k, e = f + k;
    first = f < p.launch_count ? (uint32_t) f : p.launch_count;
    end = e < p.launch_count ? (uint32_t) e : p.launch_count;
}

/// The slots of launched thread i of the staged passes on the CPU (the
/// software kernels and the OptiX programs alike), as many as
/// dfr_path_thread_slots gives it but taken across the pairs: the
/// threads of a group of paths_per_pair (at most all of them) share out the
/// group's consecutive slots with a stride of the group's thread count, so
/// that on full groups a thread's slots are one state (one source, one edge)
/// at consecutive receivers. Its hops then walk nearly the same nodes one
/// after another, where a contiguous run's hops (one receiver, a state each)
/// scatter over the whole scene. The spans of all threads cover every slot
/// once; the paths' export order is the counter's anyway.
ZARN_HD inline DfrSlotSpan dfr_path_thread_tile(const DfrPathParams &p, uint32_t i) {
    const uint32_t slots = p.launch_count;
    const uint32_t k = shared::optix::dfr_path_slots_per_thread(slots);
    const uint32_t n = shared::optix::dfr_path_threads(slots);
    if (i >= n)
        return { 0u, 1u, 0u, 0u };
    uint32_t g = p.paths_per_pair > 1 ? (uint32_t) p.paths_per_pair : 1u;
    if (g > n)
        g = n;
    const uint32_t lead = i - i % g;           // the group's first thread
    const uint32_t width = n - lead < g ? n - lead : g; // its threads (the last group may have fewer)
    const uint64_t base = (uint64_t) lead * k, first = base + (i - lead);
    uint64_t end = base + (uint64_t) width * k;
    if (end > slots)
        end = slots;
    if (first >= end)
        return { 0u, 1u, 0u, 0u };
    // The group's slots [base, end) are its positions too: thread o of the
    // group has q + (o < r) slots, after the o * q + min(o, r) of the threads before it.
    const uint64_t o = i - lead, q = (end - base) / width, r = (end - base) % width;
    const uint64_t stage = base + o * q + (o < r ? o : r);
    return { (uint32_t) first, width, (uint32_t) ((end - first + width - 1) / width), (uint32_t) stage };
}

/// The slots of launched thread i in the staged passes: its one slot on the
/// GPU, its tile on the CPU.
ZARN_HD inline DfrSlotSpan dfr_path_thread_span(const DfrPathParams &p, uint32_t i) {
#if defined(__CUDA_ARCH__)
    uint32_t first, end;
    dfr_path_thread_slots(p, i, first, end);
    return dfr_slot_span(p, first, end);
#else
    return dfr_path_thread_tile(p, i);
#endif
}

/// Whether two hops are the same ray, bit for bit (and so have the same answer).
ZARN_HD inline bool dfr_same_ray(const DfrRay &a, const DfrRay &b) {
    uint32_t x[13], y[13];
    static_assert(sizeof(DfrRay) == sizeof x, "DfrRay is eight floats, four triangle ids and a state");
    memcpy(x, &a, sizeof x);
    memcpy(y, &b, sizeof y);
    uint32_t d = 0;
    for (int i = 0; i < 13; ++i)
        d |= x[i] ^ y[i];
    return d == 0;
}

/// Marks the run's traced hops that repeat one of the last two distinct
/// traced hops before them as Same. A thread's source hops run from one
/// source to the stationary points of its receivers, and wherever the
/// stationary point is clamped to an end of the edge (most receivers of a
/// short edge) that hop is one and the same ray.
ZARN_HD inline void dfr_hop_run_share(DfrHopRun &run) {
    int recent[2] = { -1, -1 };
    for (uint32_t k = 0; k < run.count; ++k) {
        if (run.hop[k] != DfrHop::Trace)
            continue;
        int hit = -1;
        for (int c = 0; c < 2 && hit < 0; ++c)
            if (recent[c] >= 0 && dfr_same_ray(run.ray[k], run.ray[recent[c]]))
                hit = recent[c];
        if (hit >= 0) {
            run.hop[k] = DfrHop::Same;
            run.same[k] = (uint8_t) hit;
        } else {
            recent[1] = recent[0];
            recent[0] = (int) k;
        }
    }
}

/// The visibility bytes of the Same hops, from the hops they repeat (traced by now).
ZARN_HD inline void dfr_source_copy_same(const DfrPathParams &p, const DfrHopRun &run) {
    for (uint32_t k = 0; k < run.count; ++k)
        if (run.hop[k] == DfrHop::Same)
            p.source_visible[run.index[k]] = p.source_visible[run.index[run.same[k]]];
}

/// Staged pass 1 (slot 17; the software source-visibility kernel) over the
/// slots of `span`: a slot's byte becomes 1 when its source hop is clear,
/// and a slot with finite end points keeps its t for pass 2. The caller
/// traces the Trace hops, then copies the Same ones (dfr_source_copy_same).
ZARN_HD inline void dfr_source_run(const DfrPathParams &p, DfrSlotSpan span, DfrHopRun &run) {
    dfr_hop_run_gate(p, span, DfrPathPass::Source, run);
    dfr_hop_run_rays<DfrPathLanes>(p, DfrPathPass::Source, run);
    dfr_hop_run_share(run);
    float *kept = run.count ? dfr_path_stationary_t(p) : nullptr;
    for (uint32_t k = 0; k < run.count; ++k) {
        if (run.hop[k] == DfrHop::Done)
            continue;
        kept[run.index[k]] = run.t[k];
        if (run.hop[k] == DfrHop::Clear)
            p.source_visible[run.index[k]] = 1;
    }
}

/// Clears the output lanes of launched thread i (dfr_path_thread_slots).
ZARN_HD inline void dfr_path_clear_thread_lanes(const DfrPathParams &p, uint32_t i) {
    uint32_t first, end;
    dfr_path_thread_slots(p, i, first, end);
    dfr_path_clear_lanes(p, first, end);
}

template <typename Tracer>
ZARN_HD inline void dfr_paths_source_visibility(const DfrPathParams &p, uint32_t i, const Tracer &tracer) {
    dfr_path_clear_thread_lanes(p, i);
    DfrHopRun run;
    dfr_source_run(p, dfr_path_thread_span(p, i), run);
    for (uint32_t k = 0; k < run.count; ++k)
        if (run.hop[k] == DfrHop::Trace)
            p.source_visible[run.index[k]] = tracer.occluded(run.ray[k]) ? 0 : 1;
    dfr_source_copy_same(p, run);
}

/// Staged pass 2 (slot 18; the software export kernel with `segment`) over
/// the slots of `span`: the slots whose receiver hop is clear get their
/// fields and exports.
ZARN_HD inline void dfr_target_run(const DfrPathParams &p, DfrSlotSpan span, DfrHopRun &run) {
    dfr_hop_run_gate(p, span, DfrPathPass::Target, run);
    dfr_hop_run_rays<DfrPathLanes>(p, DfrPathPass::Target, run);
}

template <typename Tracer>
ZARN_HD inline void dfr_paths_target_export(const DfrPathParams &p, uint32_t i, bool segment, const Tracer &tracer) {
    DfrHopRun run;
    dfr_target_run(p, dfr_path_thread_span(p, i), run);
    for (uint32_t k = 0; k < run.count; ++k)
        if (run.hop[k] == DfrHop::Trace)
            run.hop[k] = tracer.occluded(run.ray[k]) ? DfrHop::Done : DfrHop::Clear;
    dfr_run_fields(p, run, segment);
}

/// The one-launch program (slot 19) over the slots [first, end): both hops
/// against every scene the tracer holds.
template <typename Tracer>
ZARN_HD inline void dfr_paths_one_launch(const DfrPathParams &p, uint32_t first, uint32_t end, const Tracer &tracer) {
    DfrHopRun run;
    dfr_hop_run_gate(p, first, end, DfrPathPass::OneLaunch, run);
    for (uint32_t k = 0; k < run.count; ++k) {
        const DfrPathSlot &s = run.slot[k];
        run.hop[k] = DfrHop::Done;
        if (!dfr_finite3(s.S) || !dfr_finite3(s.P) || !dfr_finite3(s.R) || !(s.t_max - s.t_min > 1e-6f))
            continue;
        run.t[k] = dfr_stationary_t(s.S, s.R, s.P, s.e);
        const DfrStationaryPoint sp = dfr_stationary_at(run.t[k], s.P, s.e, s.t_min, s.t_max);
        int32_t f0, f1;
        dfr_path_pass_faces(p, s.state, f0, f1);
        const int32_t chain = dfr_chain_of(p.chain_faces, s.state);
        if (sp.valid && dfr_segment_visible(s.S, sp.q, tracer, -1, -1, f0, f1, chain) &&
            dfr_segment_visible(sp.q, s.R, tracer, f0, f1, -1, -1, chain))
            run.hop[k] = DfrHop::Clear;
    }
    dfr_run_fields(p, run, false);
}


} // namespace zarn::multipath
