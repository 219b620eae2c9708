// Compiled as a kernel source (nvcc on the cuda target, the kernels' flags on
// the cpu target), so that the tests see the numbers the programs compute.
#include "dfr_core_kernels.h"

#include "shared/multipath/dfr_math.h"
#include "shared/multipath/dfr_sampling.h"

#include <stdexcept>

namespace zarn::testing::dfr_core {

using namespace zarn::shared::multipath;

namespace {
DfrVec3<float> v3(const std::vector<float> &v, size_t o = 0) { return { v.at(o), v.at(o + 1), v.at(o + 2) }; }
void push(std::vector<float> &out, DfrComplex c) {
    out.push_back(c.re);
    out.push_back(c.im);
}
void push(std::vector<float> &out, const DfrVec3<float> &v) {
    out.push_back(v.x);
    out.push_back(v.y);
    out.push_back(v.z);
}
DfrGridParams grid_of(const std::vector<float> &g) {
    return { (int32_t) g.at(0), g.at(1), g.at(2), g.at(3), g.at(4), g.at(5), (int32_t) g.at(6), (int32_t) g.at(7),
             g.at(8) };
}

} // namespace

#if defined(__CUDACC__)
// Never launched: instantiates every function in device code, so that the
// cuda target's compile proves what the programs and kernels will call.
__global__ void dfr_core_device_instances(float *out, const uint32_t *keys) {
    uint32_t i = keys[0];
    DfrGridParams g = { 2, 0.f, 0.f, 1.f, 0.f, 1.f, 2, 2, 1.f };
    DfrVec3<float> q = { out[0], out[1], out[2] }, e = dfr_unit(DfrVec3<float>{ out[3], out[4], out[5] });
    DfrSampleCounts c = dfr_sample_counts(keys[1], 1, 2, 3, 4);
    DfrLane lane = dfr_lane(i, 3, 4);
    float acc = dfr_draw_u0(i, 1) + dfr_draw_keller_psi(i, 2) + (float) dfr_draw_suffix_face(i, 3) +
                (float) dfr_draw_r1(i, 4, 5) + (float) dfr_draw_r2(i, 5, 6) + dfr_draw_u1(i, 6) + dfr_draw_u2(i, 7) +
                dfr_draw_chain_keller_psi(i, 8, 3) + (float) dfr_draw_chain_suffix_face(i, 9, 2) +
                dfr_class_count(dfr_lane_class(i, c), c) + (float) (lane.state + lane.cell);
    DfrKellerCone<float> k = dfr_keller_direction(e, dfr_unit(q), out[6]);
    DfrKellerHit<float> hit = dfr_keller_hit(q, e, k, g);
    DfrVec3<float> p = dfr_edge_point(q, e, 0.f, 1.f, out[7]);
    DfrTriangles tri = { out, out, out, out, out, out, out, out, out, out, out, out, 1 };
    DfrMaterialGains mat = { out, nullptr, 1 };
    DfrSuffixReflection<float> sr = dfr_suffix_reflection(q, 0, 0, p, i, 1.f, tri, mat);
    DfrFaceGain fg = dfr_face_gain(0, 1, out, nullptr, 1);
    UtdWedgeAngles w = utd_wedge_angles(q, e, e, e, p, q);
    UtdCoefficients uc = utd_diffraction_coefficients(w.phi_i, w.phi, 1.5f, 6.f, w.s_i, w.s, w.sin_beta0,
                                                      w.receiver_inside);
    DfrFaceReflection fr = face_reflection_coefficients(4.f, 0.1f, 1.f, 1.f, true, utd_face0_sin_psi(w.phi_i), 1e9f);
    float nu = finite_edge_nu(6.f, w.rho_i, 1.f, w.rho, 1.f);
    DfrComplex fe = finite_edge_factor(-1.f, 2.f, nu) * utd_spreading(w.s_i, w.s, 6.f);
    float power = dfr_edge_weight(1.f, 2.f, fg.gain, w.s_i, w.s) * dfr_free_space_factor(1.f);
    DfrVec3<float> cell = dfr_grid_cell_point(g, (uint32_t) dfr_grid_cell_of_point(g, q));
    out[8] = acc + dfr_sample_power(1.f, 2, 1.f, power, 3, 1.f) + edge_segment_share(-1.f, 2.f, 0.5f) + hit.jacobian +
             sr.factor + uc.d_i.re + uc.dd_n.im + fr.r_te.re + fr.r_tm.im + fe.re + power + cell.x +
             utd_face_n_sin_psi(1.5f, w.phi);
}
#endif

std::vector<uint32_t> hash(const std::vector<uint32_t> &x) {
    std::vector<uint32_t> out;
    for (uint32_t v : x)
        out.push_back(dfr_hash(v));
    return out;
}
std::vector<float> uniform(const std::vector<uint32_t> &x) {
    std::vector<float> out;
    for (uint32_t v : x)
        out.push_back(dfr_uniform(v));
    return out;
}
std::vector<double> draws(uint32_t seed, uint32_t idx, int32_t rec_count, int32_t max_order) {
    return { dfr_draw_u0(seed, idx),
             dfr_draw_keller_psi(seed, idx),
             (double) dfr_draw_suffix_face(seed, idx),
             (double) dfr_draw_r1(seed, idx, rec_count),
             (double) dfr_draw_r2(seed, idx, rec_count),
             dfr_draw_u1(seed, idx),
             dfr_draw_u2(seed, idx),
             dfr_draw_chain_keller_psi(seed, idx, max_order),
             (double) dfr_draw_chain_suffix_face(seed, idx, max_order) };
}
std::vector<int64_t> counts(uint32_t mask, int32_t samples, int32_t direct, int32_t keller, int32_t suffix,
                            int32_t lanes) {
    DfrSampleCounts c = dfr_sample_counts(mask, samples, direct, keller, suffix);
    std::vector<int64_t> out = { c.direct, c.keller, c.suffix, c.total };
    for (int32_t i = 0; i < lanes; ++i)
        out.push_back((int64_t) dfr_lane_class((uint32_t) i, c));
    DfrSampleCounts again = dfr_sample_counts(mask, samples, c.direct, c.keller, c.suffix);
    out.push_back(again.direct == c.direct && again.keller == c.keller && again.suffix == c.suffix ? 1 : 0);
    return out;
}
std::vector<float> fresnel(const std::vector<float> &x, bool floored) {
    std::vector<float> out;
    for (float v : x) {
        DfrFresnel f = fresnel_boersma(v, floored);
        out.push_back(f.c);
        out.push_back(f.s);
    }
    return out;
}
std::vector<float> fresnel_slope(const std::vector<float> &x) {
    std::vector<float> out;
    for (float v : x) {
        DfrFresnel f = fresnel_boersma_slope(v);
        out.push_back(f.c);
        out.push_back(f.s);
    }
    return out;
}
std::vector<float> transition(const std::vector<float> &x) {
    std::vector<float> out;
    for (float v : x)
        push(out, utd_transition(v));
    return out;
}
std::vector<float> transition_slope(const std::vector<float> &x) {
    std::vector<float> out;
    for (float v : x)
        push(out, utd_transition_slope(v));
    return out;
}
std::vector<float> coefficients(float phi_i, float phi, float n, float k, float s_i, float s, float sin_beta0,
                                bool fold) {
    UtdCoefficients c = utd_diffraction_coefficients(phi_i, phi, n, k, s_i, s, sin_beta0, fold);
    std::vector<float> out;
    for (DfrComplex z : { c.d_i, c.d_0, c.d_n, c.dd_i, c.dd_0, c.dd_n })
        push(out, z);
    return out;
}
float segment_share(float t1, float t2, float nu) { return edge_segment_share(t1, t2, nu); }
std::vector<float> lanes_math(const std::string &kind, const std::vector<float> &x, const std::vector<float> &y) {
#if defined(ZARN_DFR_LANES)
    using T = DfrLanes;
#else
    using T = float;
#endif
    constexpr int W = DfrLaneCount<T>::value;
    const size_t n = x.size();
    std::vector<float> a((n + W - 1) / W * W, 0.f), b(a.size(), 1.f), r1(a.size()), r2(a.size());
    for (size_t i = 0; i < n; ++i)
        a[i] = x[i], b[i] = i < y.size() ? y[i] : 1.f;
#if defined(ZARN_DFR_LANES)
    auto load = [](const float *p) { return dfr_lanes_of(p); };
    auto store = [](const T &v, float *p) { dfr_store_lanes(v, p); };
#else
    auto load = [](const float *p) { return p[0]; };
    auto store = [](const T &v, float *p) { p[0] = v; };
#endif
    for (size_t i = 0; i < a.size(); i += W) {
        const T u = load(&a[i]), v = load(&b[i]);
        T s, c;
        if (kind == "sincos")
            dfr_sincos(u, s, c);
        else if (kind == "exp")
            s = dfr_exp(u);
        else if (kind == "exp2")
            s = dfr_exp2(u);
        else if (kind == "atan2")
            s = dfr_atan2(v, u);
        else if (kind == "round")
            s = dfr_round(u);
        else if (kind == "floor")
            s = dfr_floor(u);
        else
            throw std::runtime_error("lanes_math(): unknown kind.");
        store(s, &r1[i]);
        if (kind == "sincos")
            store(c, &r2[i]);
    }
    std::vector<float> out = { (float) W };
    out.insert(out.end(), r1.begin(), r1.begin() + n);
    if (kind == "sincos")
        out.insert(out.end(), r2.begin(), r2.begin() + n);
    return out;
}

std::vector<float> term(float sigma, float beta, float n, float kl) {
    UtdTerm t = utd_term(sigma, beta, n, kl);
    std::vector<float> out;
    push(out, t.value);
    push(out, t.raw);
    return out;
}
std::vector<float> wedge_angles(const std::vector<float> &g, float min_distance) {
    UtdWedgeAngles w = utd_wedge_angles(v3(g, 0), v3(g, 3), v3(g, 6), v3(g, 9), v3(g, 12), v3(g, 15), min_distance);
    return { w.phi_i, w.phi, w.s_i, w.s, w.rho_i, w.rho, w.sin_beta0, w.accept ? 1.f : 0.f,
             w.receiver_inside ? 1.f : 0.f };
}
std::vector<float> face_reflection(float eta_r, float sigma, float mu_r, float gain, bool valid, float sin_psi,
                                   float omega) {
    DfrFaceReflection r = face_reflection_coefficients(eta_r, sigma, mu_r, gain, valid, sin_psi, omega);
    std::vector<float> out;
    push(out, r.r_te);
    push(out, r.r_tm);
    return out;
}
std::vector<float> finite_edge(float t1, float t2, float nu) {
    std::vector<float> out;
    push(out, finite_edge_factor(t1, t2, nu));
    return out;
}
float edge_nu(float k, float rho_i, float h_i, float rho, float h) { return finite_edge_nu(k, rho_i, h_i, rho, h); }
std::vector<float> grid_cell_point(const std::vector<float> &grid, uint32_t c) {
    std::vector<float> out;
    push(out, dfr_grid_cell_point(grid_of(grid), c));
    return out;
}
int32_t grid_cell_of_point(const std::vector<float> &grid, const std::vector<float> &p) {
    return dfr_grid_cell_of_point(grid_of(grid), v3(p));
}
std::vector<float> face_gain(int32_t prim0, int32_t prim1, const std::vector<float> &gain,
                             const std::vector<uint8_t> &valid, bool with_gain, bool with_valid) {
    DfrFaceGain g = dfr_face_gain(prim0, prim1, with_gain ? gain.data() : nullptr,
                                  with_valid ? valid.data() : nullptr, (int32_t) gain.size());
    return { g.gain, (float) g.face };
}
float edge_weight(float length, float alpha, float gain, float d_in, float d_out) {
    return dfr_edge_weight(length, alpha, gain, d_in, d_out);
}
float free_space(float lambda) { return dfr_free_space_factor(lambda); }
std::vector<float> sample_power(float lambda, int32_t m, float cell_area, float weights, int32_t n, float factor) {
    float p = dfr_sample_power(lambda, m, cell_area, weights, n, factor);
    return { p, dfr_power_contributes(p) ? 1.f : 0.f };
}
std::vector<float> edge_point(const std::vector<float> &pos, const std::vector<float> &dir, float t_min, float t_max,
                              float u) {
    std::vector<float> out;
    push(out, dfr_edge_point(v3(pos), v3(dir), t_min, t_max, u));
    return out;
}
std::vector<float> keller(const std::vector<float> &q, const std::vector<float> &e, const std::vector<float> &a,
                          float psi, const std::vector<float> &grid) {
    DfrVec3<float> ue = dfr_unit(v3(e));
    DfrKellerCone<float> k = dfr_keller_direction(ue, dfr_unit(v3(a)), psi);
    DfrKellerHit<float> h = dfr_keller_hit(v3(q), ue, k, grid_of(grid));
    std::vector<float> out;
    push(out, k.d);
    out.push_back(h.ok ? 1.f : 0.f);
    push(out, h.point);
    out.push_back((float) h.cell);
    out.push_back(h.jacobian);
    return out;
}
std::vector<float> suffix(const std::vector<float> &q, int32_t prim0, int32_t prim1, const std::vector<float> &p,
                          uint32_t h, float lambda, const std::vector<float> &tri, const std::vector<float> &gain,
                          const std::vector<uint8_t> &valid) {
    size_t n = tri.size() / 12;
    std::vector<float> cols(12 * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < 12; ++j)
            cols[j * n + i] = tri[i * 12 + j];
    auto col = [&](size_t j) { return n ? cols.data() + j * n : nullptr; };
    DfrTriangles t = { col(0), col(1), col(2), col(3), col(4), col(5), col(6), col(7), col(8), col(9), col(10), col(11),
                       (int32_t) n };
    DfrMaterialGains m = { gain.data(), valid.empty() ? nullptr : valid.data(), (int32_t) gain.size() };
    DfrSuffixReflection<float> r = dfr_suffix_reflection(v3(q), prim0, prim1, v3(p), h, lambda, t, m);
    std::vector<float> out = { r.ok ? 1.f : 0.f, (float) r.face };
    push(out, r.point);
    out.push_back(r.factor);
    out.push_back(r.d_out);
    return out;
}

} // namespace zarn::testing::dfr_core
