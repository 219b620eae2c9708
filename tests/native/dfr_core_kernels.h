// The diffraction numeric core evaluated on the host, compiled like the
// kernels that call it: flat float vectors in and out for the Python tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::testing::dfr_core {

std::vector<uint32_t> hash(const std::vector<uint32_t> &x);
std::vector<float> uniform(const std::vector<uint32_t> &x);
/// Every draw of one (seed, idx): u0, psi, suffix face, r1, r2, u1, u2, chain psi, chain suffix face.
std::vector<double> draws(uint32_t seed, uint32_t idx, int32_t rec_count, int32_t max_order);
/// direct, keller, suffix, total, then the class of each lane in [0, lanes).
std::vector<int64_t> counts(uint32_t mask, int32_t samples, int32_t direct, int32_t keller, int32_t suffix,
                            int32_t lanes);
std::vector<float> fresnel(const std::vector<float> &x, bool floored);
std::vector<float> fresnel_slope(const std::vector<float> &x);
std::vector<float> transition(const std::vector<float> &x);
std::vector<float> transition_slope(const std::vector<float> &x);
/// re/im of D_i, D_0, D_n, then of their phi' slopes.
std::vector<float> coefficients(float phi_i, float phi, float n, float k, float s_i, float s, float sin_beta0,
                                bool fold);
/// A segment's share of the infinite edge's field (edge_segment_share).
float segment_share(float t1, float t2, float nu);
/// The lanes' library functions (dfr_lanes.h) over x (and y), eight lanes at
/// a time where the kernels have lanes, else the float functions: kind
/// "sincos" (sines, then cosines), "exp", "exp2", "atan2" (of y, x),
/// "round", "floor". Returns the lane count, then the values.
std::vector<float> lanes_math(const std::string &kind, const std::vector<float> &x, const std::vector<float> &y);
/// value re/im, raw re/im of one term.
std::vector<float> term(float sigma, float beta, float n, float kl);
/// phi', phi, s', s, rho', rho, sin beta0, accept, receiver_inside.
std::vector<float> wedge_angles(const std::vector<float> &q_e_n0_n1_s_r, float min_distance);
std::vector<float> face_reflection(float eta_r, float sigma, float mu_r, float gain, bool valid, float sin_psi,
                                   float omega);
std::vector<float> finite_edge(float t1, float t2, float nu);
float edge_nu(float k, float rho_i, float h_i, float rho, float h);
/// grid = axis, position, c0min, c0max, c1min, c1max, res0, res1, cell_area.
std::vector<float> grid_cell_point(const std::vector<float> &grid, uint32_t c);
int32_t grid_cell_of_point(const std::vector<float> &grid, const std::vector<float> &p);
std::vector<float> face_gain(int32_t prim0, int32_t prim1, const std::vector<float> &gain,
                             const std::vector<uint8_t> &valid, bool with_gain, bool with_valid);
float edge_weight(float length, float alpha, float gain, float d_in, float d_out);
float free_space(float lambda);
std::vector<float> sample_power(float lambda, int32_t m, float cell_area, float weights, int32_t n, float factor);
std::vector<float> edge_point(const std::vector<float> &pos, const std::vector<float> &dir, float t_min, float t_max,
                              float u);
/// d, then ok, H, cell, jacobian.
std::vector<float> keller(const std::vector<float> &q, const std::vector<float> &e, const std::vector<float> &a,
                          float psi, const std::vector<float> &grid);
/// ok, face, M, factor, d_out. tri: p0, e1, e2, n per triangle (12 floats each).
std::vector<float> suffix(const std::vector<float> &q, int32_t prim0, int32_t prim1, const std::vector<float> &p,
                          uint32_t h, float lambda, const std::vector<float> &tri, const std::vector<float> &gain,
                          const std::vector<uint8_t> &valid);

} // namespace zarn::testing::dfr_core
