/*
 * Turns a surfel set into a traceable scene. The constructors copy the geometry and either take
 * opacity and one value channel from a cloud or use an appearance of ones, then check the options.
 * build() first makes a small proxy mesh around each surfel, sized to the radius where
 * o·exp(-r²/2) falls to alpha_min. It then takes plain copies of geometry and appearance,
 * evaluates them in one go and hands the mesh to the OptiX scene. update_geometry needs a built
 * scene with the same surfel count; update_appearance only refreshes the plain appearance copies.
 */
#include "surfel/surfel_scene.h"

#include "platform/errors.h"

#include <drjit/math.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

// Called with a message wherever a check below fails.
constexpr OpError fail{};

// Proxy shapes: coefficients of each vertex along tangent_u, tangent_v and
// the unit normal, and the triangles by local vertex index.
constexpr float kS = 0.66158456f; // sqrt(3) / phi^2
constexpr float kQ = 1.0704663f;  // sqrt(3) / phi: every face at distance 1

// Vertex k of the 12 takes entry k of these three tables. The W entry is later scaled by
// proxy_epsilon, so the solid is flattened towards the surfel plane.
constexpr float kIcoA[12] = { -kS, kS, -kS, kS, 0, 0, 0, 0, kQ, kQ, -kQ, -kQ };
constexpr float kIcoB[12] = { kQ, kQ, -kQ, -kQ, -kS, kS, -kS, kS, 0, 0, 0, 0 };
constexpr float kIcoW[12] = { 0, 0, 0, 0, kQ, kQ, -kQ, -kQ, -kS, kS, -kS, kS };
// Twenty triangles, three local vertex indices (0 to 11) each.
constexpr int32_t kIcoTris[60] = { 0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4,
                                   11, 10, 2, 10, 7, 6, 7, 1, 8, 3, 9, 4, 3, 4, 2, 3, 2, 6, 3, 6, 8,
                                   3, 8, 9, 4, 9, 5, 2, 4, 11, 6, 2, 10, 8, 6, 7, 9, 8, 1 };
// A square with corners (±1, ±1) in tangent coordinates, so every edge is at distance 1 from the
// centre; it is split into triangles 0-1-2 and 0-2-3.
constexpr float kQuadA[4] = { -1, 1, 1, -1 };
constexpr float kQuadB[4] = { -1, -1, 1, 1 };
constexpr int32_t kQuadTris[6] = { 0, 1, 2, 0, 2, 3 };
// The bottom edge y = -1 is at distance 1 from the centre, and the slanted edges 4|x| + 2y = 6 are
// at 6/√20 ≈ 1.34, so the unit disc fits inside.
constexpr float kSingleA[3] = { -2, 2, 0 };
constexpr float kSingleB[3] = { -1, -1, 3 };
constexpr int32_t kSingleTris[3] = { 0, 1, 2 };

// V vertices and T triangles per surfel, with the per-vertex coefficient tables and triangle list
// of one shape.
struct ProxyShape {
    uint32_t V, T;
    const float *a, *b, *w; // w null: flat in the surfel plane
    const int32_t *tris;
};

// Any mode other than the two named ones falls back to the single triangle.
ProxyShape proxy_shape(SurfelPrimitiveMode mode) {
    switch (mode) {
        case SurfelPrimitiveMode::Icosahedron20: return { 12, 20, kIcoA, kIcoB, kIcoW, kIcoTris };
        case SurfelPrimitiveMode::QuadTriangles: return { 4, 2, kQuadA, kQuadB, nullptr, kQuadTris };
        default: return { 3, 1, kSingleA, kSingleB, nullptr, kSingleTris };
    }
}

} // namespace

FloatAD first_channel_values(const SurfelAppearance &a) {
    if (a.surfel_count > 0 && a.channel_count > 0 && a.values.size() > 0) {
        // Stride between surfel rows: 3·coefficients for SH, else channel_count. For example, 3
        // surfels with 4 channels read lanes 0, 4 and 8.
        uint32_t per_surfel = a.color_model == SurfelColorModel::SH
                                  ? 3u * (uint32_t) sh_coefficient_count(a.sh_degree)
                                  : (uint32_t) a.channel_count;
        UInt32AD index = dr::arange<UInt32AD>((uint32_t) a.surfel_count) * per_surfel;
        return dr::gather<FloatAD>(a.values, index);
    }
    // max(1, ·) keeps the result from being a zero-lane array when surfel_count is 0.
    return dr::full<FloatAD>(1.f, (size_t) std::max(1, a.surfel_count));
}

SurfelScene::SurfelScene(const SurfelCloud &cloud, const SurfelTraceOptions &options_in) {
    if (cloud.surfel_count <= 0)
        fail("SurfelScene(): cloud must contain at least one surfel.");
    geometry.init(cloud.center, cloud.tangent_u, cloud.tangent_v);
    // One feature channel with SH degree 0, holding the cloud's per-surfel value.
    appearance.init(cloud.opacity, cloud.value, SurfelColorModel::FeatureChannels, 1, 0);
    options = options_in;
    validate_options();
}

SurfelScene::SurfelScene(const SurfelGeometry &geometry_in, const SurfelTraceOptions &options_in) {
    if (geometry_in.surfel_count <= 0)
        fail("SurfelScene(): geometry must contain at least one surfel.");
    geometry = geometry_in;
    size_t n = (size_t) geometry.surfel_count;
    // No appearance is given, so every surfel gets opacity 1 and value 1.
    appearance.init(dr::full<FloatAD>(1.f, n), dr::full<FloatAD>(1.f, n), SurfelColorModel::FeatureChannels, 1, 0);
    options = options_in;
    validate_options();
}

void SurfelScene::validate_options() const {
    // Written so that NaN fails every test.
    const SurfelTraceOptions &o = options;
    // NaN makes both comparisons false, so the negated test fails it.
    if (!(o.alpha_min > 0.f && o.alpha_min < 1.f))
        fail("SurfelScene(): alpha_min must be in (0, 1).");
    if (!(o.cutoff > 0.f))
        fail("SurfelScene(): cutoff must be positive.");
    if (!(o.alpha_cap > 0.f && o.alpha_cap <= 1.f))
        fail("SurfelScene(): alpha_cap must be in (0, 1].");
    if (!(o.proxy_epsilon > 0.f))
        fail("SurfelScene(): proxy_epsilon must be positive.");
    if (!(o.max_candidate_hits >= 1))
        fail("SurfelScene(): max_candidate_hits must be positive.");
    if (!(o.transmittance_min >= 0.f && o.transmittance_min < 1.f))
        fail("SurfelScene(): transmittance_min must be in [0, 1).");
    if (!(o.max_trace_segments >= 1))
        fail("SurfelScene(): max_trace_segments must be positive.");
}

// Builds a bounding proxy mesh for every surfel into the proxy_* members; caller only labels the
// error message.
void SurfelScene::build_surfel_proxy_geometry(const char *caller) {
    ProxyShape shape = proxy_shape(options.primitive_mode);
    uint32_t n = (uint32_t) geometry.surfel_count;
    // Proxy arrays have 3·V·n and 3·T·n lanes, and Dr.Jit counts lanes in
    // 32 bits: refuse before any array is made.
    uint64_t limit = (uint64_t) UINT32_MAX / (3u * std::max(shape.V, shape.T));
    // Ico uses 3·max(12, 20) = 60, giving a limit of 71582788 surfels; quad uses 12 (357913941);
    // single uses 9 (477218588).
    if ((uint64_t) n > limit)
        throw std::runtime_error(std::string(caller) + "(): surfel_count is too large for the proxy mesh (at most " +
                                 std::to_string(limit) + " surfels with this primitive_mode).");

    // Plain copies, so the proxy mesh is built without any differentiation graph.
    Vector3f c = detached(geometry.center), tu = detached(geometry.tangent_u), tv = detached(geometry.tangent_v);

    Float o = Float(1.f);
    if (options.opacity_aware_proxy_bounds)
        o = dr::maximum(Float(options.alpha_min), detached(appearance.opacity));
    // With o = 1 and alpha_min = 0.01: 2·ln(100) ≈ 9.21, so r ≈ 3.03. A surfel at or below
    // alpha_min gets r = 0.
    Float r = dr::sqrt(dr::maximum(Float(0.f), 2.f * dr::log(o / options.alpha_min)));
    if (std::isfinite(options.cutoff))
        r = dr::minimum(r, Float(options.cutoff));
    // The slight 0.01% growth plus 1e-6 keeps the proxy just outside r and still non-degenerate
    // when r is 0.
    Float e = dr::fmadd(r, Float(1.0001f), Float(1e-6f));

    // One lane per proxy vertex: surfel i = v / V, shape vertex k = v % V.
    uint32_t nv = shape.V * n;
    UInt32 v = dr::arange<UInt32>(nv);
    UInt32 surfel = v / shape.V;
    UInt32 k = v - surfel * shape.V;
    Float a = dr::gather<Float>(dr::load<Float>(shape.a, shape.V), k);
    Float b = dr::gather<Float>(dr::load<Float>(shape.b, shape.V), k);
    Vector3f ci = dr::gather<Vector3f>(c, surfel), tui = dr::gather<Vector3f>(tu, surfel),
             tvi = dr::gather<Vector3f>(tv, surfel);
    // Without opacity-aware bounds, e stays one lane shared by every surfel, so it is used as is.
    Float ei = dr::width(e) == 1 ? e : dr::gather<Float>(e, surfel);
    // The tangents are not normalised here, so their lengths stretch the shape along each axis.
    Vector3f vertex = ci + ei * (a * tui + b * tvi);
    if (shape.w) {
        Vector3f cross = dr::cross(tui, tvi);
        Float len2 = dr::squared_norm(cross);
        // A cross product with |·|² ≤ 1e-16 is divided by 1 instead, so a degenerate surfel gets a
        // near-zero out-of-plane offset rather than NaN.
        Vector3f m = cross / dr::select(len2 > 1e-16f, dr::sqrt(len2), Float(1.f));
        Float w = dr::gather<Float>(dr::load<Float>(shape.w, shape.V), k);
        vertex += (ei * options.proxy_epsilon * w) * m;
    }
    // Interleaved: vertex v puts x, y and z at lanes 3v, 3v+1 and 3v+2.
    Float vertices = dr::zeros<Float>(3 * (size_t) nv);
    for (uint32_t j = 0; j < 3; ++j)
        dr::scatter(vertices, vertex.entry(j), 3u * v + j);

    // One lane per proxy triangle: surfel s = t / T, shape triangle l = t % T.
    uint32_t nt = shape.T * n;
    UInt32 t = dr::arange<UInt32>(nt);
    UInt32 s = t / shape.T;
    UInt32 l = t - s * shape.T;
    Int32 tris = dr::load<Int32>(shape.tris, 3 * shape.T);
    // Moves local indices to surfel s's first vertex. For example, with the icosahedron, t = 45
    // gives s = 2, l = 5 and base 24.
    Int32 base = Int32(s * shape.V);
    Int32 indices = dr::zeros<Int32>(3 * (size_t) nt);
    for (uint32_t j = 0; j < 3; ++j)
        dr::scatter(indices, base + dr::gather<Int32>(tris, 3u * l + j), 3u * t + j);

    proxy_vertices = vertices;
    proxy_indices = indices;
    // Maps each proxy triangle back to its surfel, so a triangle hit can be turned into a surfel
    // id.
    proxy_triangle_surfel = Int32(s);
    proxy_vertex_count = (int32_t) nv;
    triangle_count = (int32_t) nt;
}

void SurfelScene::detach_geometry() {
    detached_center = detached(geometry.center);
    detached_tangent_u = detached(geometry.tangent_u);
    detached_tangent_v = detached(geometry.tangent_v);
}

// Shared by build and update_appearance, which is why the message names update_appearance.
void SurfelScene::refresh_appearance() {
    if (appearance.surfel_count != geometry.surfel_count)
        fail("SurfelScene::update_appearance(): appearance surfel count must match geometry.");
    detached_opacity = detached(appearance.opacity);
    detached_values = detached(appearance.values);
    detached_first_channel = detached(first_channel_values(appearance));
    cached_channel_count = appearance.channel_count;
    cached_sh_degree = appearance.sh_degree;
    cached_color_model = appearance.color_model;
    dr::eval(detached_opacity, detached_values, detached_first_channel);
}

void SurfelScene::build() {
    if (geometry.surfel_count <= 0)
        fail("SurfelScene::build(): geometry is empty.");
    validate_options();
    // The proxy radii read appearance.opacity directly, so they use whatever appearance the scene
    // holds at this point.
    build_surfel_proxy_geometry("SurfelScene::build");
    detach_geometry();
    refresh_appearance();
    // Everything the trace programs read, in one evaluation.
    dr::eval(proxy_vertices, proxy_indices, proxy_triangle_surfel, detached_center, detached_tangent_u,
             detached_tangent_v, detached_opacity, detached_first_channel, detached_values);
    optix_scene.build(proxy_vertices, proxy_indices, proxy_vertex_count, triangle_count, !options.single_launch);
    is_ready = true;
    build_count += 1;
}

void SurfelScene::update_geometry(const SurfelGeometry &geometry_in) {
    if (!is_ready)
        fail("SurfelScene::update_geometry(): scene is not built.");
    if (geometry_in.surfel_count != geometry.surfel_count)
        fail("SurfelScene::update_geometry(): geometry surfel count must match the built scene.");
    // Options are not checked again and the appearance copies are kept; only the proxies, the
    // plain geometry copies and the OptiX scene are remade.
    geometry = geometry_in;
    build_surfel_proxy_geometry("SurfelScene::update_geometry");
    detach_geometry();
    dr::eval(proxy_vertices, proxy_indices, proxy_triangle_surfel, detached_center, detached_tangent_u,
             detached_tangent_v);
    optix_scene.build(proxy_vertices, proxy_indices, proxy_vertex_count, triangle_count, !options.single_launch);
    build_count += 1;
}

void SurfelScene::update_appearance(const SurfelAppearance &appearance_in) {
    if (appearance_in.surfel_count != geometry.surfel_count)
        fail("SurfelScene::update_appearance(): appearance surfel count must match geometry.");
    // The proxy mesh is not rebuilt, so opacity-aware bounds keep the radii from the last build or
    // update_geometry.
    appearance = appearance_in;
    refresh_appearance();
}

} // namespace zarn
