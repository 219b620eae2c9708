// The scene's ray queries: closest hit with hit attributes, and occlusion.
//
// The trace backend only picks the triangle. Everything after that is a lazy
// Dr.Jit expression over the scene-wide triangle rows, so on the OptiX backend
// the whole query, trace included, lands in the kernel that evaluates the
// result (and may be recorded symbolically), and the AD form can re-solve the
// hit from differentiable data.
#include "scene/scene.h"

#include "scene/query_lanes.h"
#include "scene/recording.h"
#include "scene/records.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"

#include <drjit-core/jit.h>

#include <limits>
#include <stdexcept>
#include <type_traits>

namespace zarn {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

[[noreturn]] void refuse_cuda_in_recording(const char *op) {
    refuse_in_recording("trace_backend='cuda'", std::string(op) + "()", "use trace_backend='optix'");
}

/// The scene's per-triangle rows in the flavour of one overload.
template <typename FloatT> struct SceneRows;

template <> struct SceneRows<Float> {
    static const MeshTriangleInfo<Float> &info(const Scene &s) { return s.triangle_info_jit; }
    static const std::array<Vector2f, 3> &corner_uv(const Scene &s) { return s.corner_uv_jit; }
    static const Bool &flat(const Scene &s) { return s.face_use_face_normals_jit; }
};

template <> struct SceneRows<FloatAD> {
    static const MeshTriangleInfoAD &info(const Scene &s) { return s.triangle_info_ad; }
    static const std::array<Vector2fAD, 3> &corner_uv(const Scene &s) { return s.corner_uv_ad; }
    static const BoolAD &flat(const Scene &s) { return s.face_use_face_normals_ad; }
};

template <typename FloatT> using V3 = dr::Array<FloatT, 3>;
template <typename FloatT> using V2 = dr::Array<FloatT, 2>;

template <typename FloatT>
V3<FloatT> gather3(const V3<FloatT> &src, const uint32_like_t<FloatT> &index, const mask_like_t<FloatT> &mask) {
    return V3<FloatT>(dr::gather<FloatT>(src.x(), index, mask), dr::gather<FloatT>(src.y(), index, mask),
                      dr::gather<FloatT>(src.z(), index, mask));
}

template <typename FloatT>
V2<FloatT> gather2(const V2<FloatT> &src, const uint32_like_t<FloatT> &index, const mask_like_t<FloatT> &mask) {
    return V2<FloatT>(dr::gather<FloatT>(src.x(), index, mask), dr::gather<FloatT>(src.y(), index, mask));
}

/// x x' first, then y and z as fused multiply-adds.
template <typename FloatT> FloatT dot3(const V3<FloatT> &a, const V3<FloatT> &b) {
    return dr::fmadd(a.z(), b.z(), dr::fmadd(a.y(), b.y(), a.x() * b.x()));
}

/// Corner UVs uv0, uv1, uv2 of the indexed triangles; (0, 0) off the mask.
template <typename FloatT>
std::array<V2<FloatT>, 3> gather_face_uv(const std::array<V2<FloatT>, 3> &corner_uv,
                                         const uint32_like_t<FloatT> &index, const mask_like_t<FloatT> &mask) {
    return {gather2<FloatT>(corner_uv[0], index, mask), gather2<FloatT>(corner_uv[1], index, mask),
            gather2<FloatT>(corner_uv[2], index, mask)};
}

/// uv0 + u d1 + v d2.
template <typename FloatT>
V2<FloatT> interpolate_uv(const V2<FloatT> &uv0, const V2<FloatT> &d1, const V2<FloatT> &d2, const FloatT &u,
                          const FloatT &v) {
    return V2<FloatT>(dr::fmadd(d1.x(), u, dr::fmadd(d2.x(), v, uv0.x())), dr::fmadd(d1.y(), u, dr::fmadd(d2.y(), v, uv0.y())));
}

/// Distance and barycentrics of the chosen triangle, solved again from
/// differentiable data. No range test: the backend's choice stands, and a
/// degenerate triangle gives t = +inf.
struct TriangleHitAD {
    FloatAD u, v, t;
};

TriangleHitAD resolve_hit(const MeshTriangleInfoAD &info, const RayData<FloatAD> &ray, const UInt32AD &index,
                          const BoolAD &mask) {
    const Vector3fAD p0 = gather3<FloatAD>(info.p0, index, mask);
    const Vector3fAD e1 = gather3<FloatAD>(info.e1, index, mask);
    const Vector3fAD e2 = gather3<FloatAD>(info.e2, index, mask);
    const Vector3fAD pvec = dr::cross(ray.d, e2);
    const FloatAD det = dot3<FloatAD>(e1, pvec);
    const BoolAD ok = det != 0.f;
    const FloatAD inv = 1.f / dr::select(ok, det, FloatAD(1.f));
    const Vector3fAD tvec = ray.o - p0;
    FloatAD u = inv * dot3<FloatAD>(tvec, pvec);
    const Vector3fAD qvec = dr::cross(tvec, e1);
    FloatAD v = inv * dot3<FloatAD>(ray.d, qvec);
    FloatAD t = inv * dot3<FloatAD>(e2, qvec);
    return {dr::select(ok, u, FloatAD(0.f)), dr::select(ok, v, FloatAD(0.f)), dr::select(ok, t, FloatAD(kInf))};
}

/// Closest hits by the scene's trace backend; `h` becomes the hit mask.
template <typename RayT> OptixIntersection trace_closest(Scene &scene, const RayT &ray, Bool &h) {
    if (scene.trace_backend_kind == TraceBackendKind::cuda) {
        if (in_symbolic_recording())
            refuse_cuda_in_recording("intersect");
        return scene.cuda_backend().intersect(ray, h);
    }
    // A recorded kernel traces one scene: the main one holds every mesh.
    if (!scene.optix_split_mode() || in_symbolic_recording())
        return scene.optix_scene()->intersect(ray, h);

    Bool hs = h, hd = h;
    OptixIntersection s = scene.static_optix_scene()->intersect(ray, hs);
    OptixIntersection d = scene.dynamic_optix_scene()->intersect(ray, hd);
    // The static hit wins ties.
    const Bool take_d = hd && (!hs || d.t < s.t);
    OptixIntersection merged;
    merged.reserve((int64_t) dr::width(s.t));
    merged.t = dr::select(take_d, d.t, s.t);
    merged.barycentric = Vector2f(dr::select(take_d, d.barycentric.x(), s.barycentric.x()),
                                  dr::select(take_d, d.barycentric.y(), s.barycentric.y()));
    merged.shape_id = dr::select(take_d, d.shape_id, s.shape_id);
    merged.prim_id = dr::select(take_d, d.prim_id, s.prim_id);
    h = hs || hd;
    return merged;
}

template <typename FloatT>
IntersectionData<FloatT> intersect_impl(Scene &scene, const RayData<FloatT> &ray, const Bool &active,
                                        RayFlags flags, size_t n) {
    using Mask = mask_like_t<FloatT>;
    using Int = int32_like_t<FloatT>;
    using UInt = uint32_like_t<FloatT>;
    using Vec3 = V3<FloatT>;
    using Vec2 = V2<FloatT>;
    constexpr bool is_ad = std::is_same_v<FloatT, FloatAD>;

    const uint32_t bits = (uint32_t) flags;
    const bool want_geo = (bits & (uint32_t) RayFlags::Geometric) != 0;
    const bool want_shading = (bits & (uint32_t) RayFlags::ShadingN) != 0;
    const bool want_uv = (bits & (uint32_t) RayFlags::UV) != 0;

    IntersectionData<FloatT> r;
    r.t = dr::full<FloatT>(kInf, n);
    r.p = dr::zeros<Vec3>(n);
    r.n = dr::zeros<Vec3>(n);
    r.geo_n = dr::zeros<Vec3>(n);
    r.uv = dr::zeros<Vec2>(n);
    r.barycentric = dr::zeros<Vec3>(n);
    r.shape_id = dr::full<Int>(-1, n);
    r.prim_id = dr::full<Int>(-1, n);
    r.local_prim_id = dr::full<Int>(-1, n);
    r.global_prim_id = dr::full<Int>(-1, n);

    // The software backend refuses an empty batch with its own message; a
    // lazy trace of no lanes has nothing to find.
    if (n == 0 && scene.trace_backend_kind != TraceBackendKind::cuda) {
        (void) scene.optix_scene();
        return r;
    }

    Bool h_jit = active;
    OptixIntersection hit = trace_closest(scene, ray, h_jit);

    // Lanes off the hit mask gather an offset of 0, so their global id stays -1.
    const Int32 global_jit =
        hit.prim_id + dr::gather<Int32>(scene.mesh_face_offsets, dr::reinterpret_array<UInt32>(hit.shape_id), h_jit);
    const Mask h(h_jit);
    const Int shape(hit.shape_id), local(hit.prim_id), global(global_jit);
    const UInt index(dr::reinterpret_array<UInt32>(global_jit));

    FloatT u, v, t;
    if constexpr (is_ad) {
        // On the OptiX backend the trace is part of the lazy expression, and
        // the gradient kernels read the hit triangle's index, mask and
        // distance: left lazy, every backward pass would trace the rays
        // again. Scheduled, they are stored by whichever kernel evaluates the
        // result first and read back afterwards. (Inside a recording nothing
        // can be scheduled; without gradients nothing reads them back.)
        const MeshTriangleInfoAD &rows = scene.triangle_info_ad;
        const auto &uv = scene.corner_uv_ad;
        if (scene.trace_backend_kind != TraceBackendKind::cuda && !in_symbolic_recording() &&
            dr::grad_enabled(ray.o, ray.d, rows.p0, rows.e1, rows.e2, rows.face_normal, rows.corner_normal0,
                             rows.corner_normal1, rows.corner_normal2, uv[0], uv[1], uv[2]))
            dr::schedule(global_jit, h_jit, hit.t);
        TriangleHitAD solved = resolve_hit(scene.triangle_info_ad, ray, index, h);
        u = solved.u;
        v = solved.v;
        // The distance's value is the trace's: the formula subtracts corners
        // from the ray's origin and loses digits with the triangle's size,
        // where the software walk's distance is exact. Its derivative is the
        // formula's.
        const BoolAD solvable = dr::isfinite(solved.t);
        t = dr::select(solvable, FloatAD(hit.t) + (solved.t - dr::detach(solved.t)), solved.t);
    } else {
        u = hit.barycentric.x();
        v = hit.barycentric.y();
        t = hit.t;
    }

    const auto &info = SceneRows<FloatT>::info(scene);
    if (want_geo || want_shading) {
        const Vec3 fn = gather3<FloatT>(info.face_normal, index, h);
        if (want_shading) {
            const Vec3 n0 = gather3<FloatT>(info.corner_normal0, index, h);
            const Vec3 n1 = gather3<FloatT>(info.corner_normal1, index, h);
            const Vec3 n2 = gather3<FloatT>(info.corner_normal2, index, h);
            const FloatT bu = dr::select(h, u, FloatT(0.f)), bv = dr::select(h, v, FloatT(0.f));
            Vec3 m = dr::fmadd(n1 - n0, bu, dr::fmadd(n2 - n0, bv, n0));
            m = m * dr::rsqrt(dr::squared_norm(m));
            const Mask flat = dr::gather<Mask>(SceneRows<FloatT>::flat(scene), index, h);
            r.n = dr::select(h, dr::select(flat, fn, m), Vec3(0.f));
        }
        if (want_geo)
            r.geo_n = dr::select(h, fn, Vec3(0.f));
    }
    if (want_uv) {
        const std::array<Vec2, 3> c = gather_face_uv<FloatT>(SceneRows<FloatT>::corner_uv(scene), index, h);
        const FloatT bu = dr::select(h, u, FloatT(0.f)), bv = dr::select(h, v, FloatT(0.f));
        r.uv = dr::select(h, interpolate_uv<FloatT>(c[0], c[1] - c[0], c[2] - c[0], bu, bv), Vec2(0.f));
    }

    // A closest hit lies short of the extent searched (OptiX reports one
    // exactly there; the software walk does not).
    const Mask valid = h && (t < searched_extent(ray.tmax)) && (dr::abs(t) < kInf);
    const FloatT ts = dr::select(valid, t, FloatT(0.f));
    r.t = dr::select(valid, ts, FloatT(kInf));
    const FloatT bu = dr::select(valid, u, FloatT(0.f)), bv = dr::select(valid, v, FloatT(0.f));
    r.barycentric = dr::select(valid, Vec3(1.f - bu - bv, bu, bv), Vec3(0.f));
    r.p = dr::select(valid, dr::fmadd(ray.d, ts, ray.o), Vec3(0.f));
    r.shape_id = dr::select(valid, shape, Int(-1));
    r.prim_id = dr::select(valid, local, Int(-1));
    r.local_prim_id = dr::select(valid, local, Int(-1));
    r.global_prim_id = dr::select(valid, global, Int(-1));
    return r;
}

/// Occlusion by the scene's trace backend; `active` is not changed.
template <typename RayT> Bool trace_occluded(Scene &scene, const RayT &ray, const Bool &active) {
    if (scene.trace_backend_kind == TraceBackendKind::cuda) {
        if (in_symbolic_recording())
            refuse_cuda_in_recording("shadow_test");
        return scene.cuda_backend().shadow_test(ray, active);
    }
    if (!scene.optix_split_mode() || in_symbolic_recording())
        return scene.optix_scene()->shadow_test(ray, Bool(active));
    const Bool s = scene.static_optix_scene()->shadow_test(ray, Bool(active));
    const Bool d = scene.dynamic_optix_scene()->shadow_test(ray, Bool(active));
    return s || d;
}

/// The answer to an empty batch: an empty mask, once the scene is known to
/// have a trace backend.
Bool empty_occlusion(Scene &scene) {
    if (scene.trace_backend_kind != TraceBackendKind::cuda)
        (void) scene.optix_scene();
    return Bool();
}

} // namespace

IntersectionData<Float> Scene::intersect(const RayData<Float> &ray, Bool active, RayFlags flags) {
    require_synced("intersect");
    const size_t n = ray_lane_count("Scene::intersect", ray, active);
    return intersect_impl<Float>(*this, ray, active, flags, n);
}

IntersectionData<FloatAD> Scene::intersect(const RayData<FloatAD> &ray, BoolAD active, RayFlags flags) {
    require_synced("intersect");
    const size_t n = ray_lane_count("Scene::intersect", ray, active);
    // Masks carry no derivative: the AD mask is the JIT variable.
    return intersect_impl<FloatAD>(*this, ray, Bool::borrow(active.index()), flags, n);
}

Bool Scene::shadow_test(const RayData<Float> &ray, Bool active) {
    require_synced("shadow_test");
    if (ray_lane_count("Scene::shadow_test", ray, active) == 0)
        return empty_occlusion(*this);
    return trace_occluded(*this, ray, active);
}

BoolAD Scene::shadow_test(const RayData<FloatAD> &ray, BoolAD active) {
    require_synced("shadow_test");
    if (ray_lane_count("Scene::shadow_test", ray, active) == 0)
        return BoolAD(empty_occlusion(*this));
    return BoolAD(trace_occluded(*this, ray, Bool::borrow(active.index())));
}

} // namespace zarn
