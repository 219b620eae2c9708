// The lazy reflection trace: every bounce is one Scene::intersect followed by
// plain Dr.Jit arithmetic, nothing is evaluated here, so the whole chain can
// sit inside a recorded loop (on a backend whose intersect can) and the AD
// form carries gradients to rays and geometry.
#include "reflection/reflection_trace.h"

#include "platform/launch_audit.h"
#include "reflection/reflection_trace_device.h"
#include "scene/recording.h"
#include "scene/scene.h"

#include <drjit-core/jit.h>

#include <cfloat>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

template <typename FloatT> using V3 = dr::Array<FloatT, 3>;

template <typename FloatT> FloatT dot3(const V3<FloatT> &a, const V3<FloatT> &b) {
    return dr::fmadd(a.z(), b.z(), dr::fmadd(a.y(), b.y(), a.x() * b.x()));
}

// Bounces traced into one kernel between two evaluations of the lazy trace.
constexpr int kBouncesPerKernel = 16;

/// Schedules the arrays of one bounce record (evaluated by the next jit_eval).
template <typename FloatT> void schedule_bounce(const ReflectionBounceData<FloatT> &bounce) {
    dr::schedule(bounce.t, bounce.hit_points, bounce.geo_normals, bounce.image_sources, bounce.plane_points,
                 bounce.plane_normals, bounce.shape_ids, bounce.prim_ids, bounce.local_prim_ids, bounce.global_prim_ids);
}

} // namespace

Bool ray_validity_mask(const RayData<Float> &ray, const Bool &active) {
    const float inf = record_detail::kInf;
    Bool m = active;
    for (size_t a = 0; a < 3; ++a)
        m = m && (dr::abs(ray.o.entry(a)) < inf) && (dr::abs(ray.d.entry(a)) < inf);
    m = m && (dot3<Float>(ray.d, ray.d) > 0.f);
    // The extent must be positive: +inf is no limit, while NaN and -inf bound
    // nothing and the ray meets nothing, as in the scene's ray queries.
    m = m && (ray.tmax > 0.f);
    return m;
}

BoolAD ray_validity_mask(const RayData<FloatAD> &ray, const BoolAD &active) {
    return BoolAD(ray_validity_mask(detached(ray), detached(active)));
}

namespace {

using Vector3d = dr::Array<Float64, 3>;

/// The JIT array of a JIT or AD array.
template <typename T> dr::detached_t<T> as_jit(const T &x) {
    if constexpr (dr::is_diff_v<T>)
        return detached(x);
    else
        return x;
}

/// The plane of global primitive g on lanes m, through the corners its
/// record gives (the first, and the others as it plus its float32 edge
/// rounded to float32), in double: a point, a normal of any length, how
/// far rounding the corners may tilt it (`held_tilt` of the device
/// programs) and a float32 step of its largest corner coordinate
/// (`held_corner_step`).
struct HeldPlane {
    Vector3d c, n;
    Float64 tilt, step;
    Bool m;
};

HeldPlane held_plane(const Scene &scene, const Int32 &g, const Bool &active) {
    const MeshTriangleInfo<Float> &info = scene.triangle_info_jit;
    const Bool m = active && (g >= 0) && (g < (int32_t) dr::width(info.p0.x()));
    const UInt32 index = UInt32(dr::select(m, g, Int32(0)));
    Vector3d c, e1, e2;
    Float extent(0.f);
    for (size_t a = 0; a < 3; ++a) {
        const Float p0 = dr::gather<Float>(info.p0.entry(a), index, m);
        const Float u = dr::gather<Float>(info.e1.entry(a), index, m);
        const Float v = dr::gather<Float>(info.e2.entry(a), index, m);
        const Float p1 = p0 + u, p2 = p0 + v;
        c.entry(a) = Float64(p0);
        e1.entry(a) = Float64(p1) - c.entry(a);
        e2.entry(a) = Float64(p2) - c.entry(a);
        extent = dr::maximum(extent, dr::maximum(dr::maximum(dr::abs(p0), dr::abs(p1)), dr::abs(p2)));
    }
    const Vector3d n = dr::cross(e1, e2);
    const Float64 perimeter = dr::norm(e1) + dr::norm(e2) + dr::norm(e2 - e1);
    const Float64 tilt = 2.0 * multipath::kCornerRoundingScale * Float64(extent) * perimeter / dr::norm(n);
    // A unit in the last place of the extent: its exponent less 23 (below
    // 2^-103 the smallest normal float's, as `held_corner_step`); none where
    // it is not finite.
    const UInt32 biased = (dr::reinterpret_array<UInt32>(extent) >> 23) & 0xffu;
    const Float unit = dr::reinterpret_array<Float>(dr::maximum(biased, UInt32(24)) - 23u << 23);
    const Float64 step(dr::select(biased < 0xffu, unit, Float(0.f)));
    return { c, n, tilt, step, m };
}

/// The start of segments (o, d) over the plane `leaving` of the triangle
/// they leave, on the side they head for, and their climb from it per unit
/// of d: `leave_plane` of the device programs.
struct LeftHeight {
    Float64 height, rise;
};

LeftHeight left_height(const HeldPlane &leaving, const Vector3f &o, const Vector3f &d) {
    const Vector3d od(Float64(o.x()), Float64(o.y()), Float64(o.z())), dd(Float64(d.x()), Float64(d.y()), Float64(d.z()));
    const Float64 len = dr::norm(leaving.n), den = dr::dot(leaving.n, dd), h = dr::dot(leaving.n, od - leaving.c);
    // The device programs keep both in float.
    return { Float64(Float(dr::select(den < 0.0, -h, h) / len)), Float64(Float(dr::abs(den) / len)) };
}

/// Lanes of a hit on plane `pl` (of global primitive g, at distance `t`
/// solved along the segment (o, d) where it crosses that plane ahead, 0
/// where it does not) that float32 cannot tell from the surface the segment
/// leaves (`leaving`, the plane of the triangle left, its start `at` over
/// it): `skip_left_surface` of the device programs.
Bool on_left_surface(const HeldPlane &pl, const Int32 &g, const Float &t, const HeldPlane &leaving,
                     const LeftHeight &at, const LeftSurfaceLanes &left) {
    const Float64 step = dr::maximum(pl.step, leaving.step);
    const Float64 hq = at.height + Float64(t) * at.rise;
    // A triangle of no area, or a corner not finite, holds no plane. The
    // segment only climbs from its start, so only its height over the
    // left plane bounds it.
    const Bool within = pl.m && leaving.m && (leaving.step > 0.0) && (hq <= step);
    const Vector3d x = dr::cross(pl.n, leaving.n);
    const Float64 tilt = pl.tilt + leaving.tilt;
    const Bool coplanar = dr::dot(x, x) <= tilt * tilt * dr::dot(pl.n, pl.n) * dr::dot(leaving.n, leaving.n);
    return (leaving.m && (leaving.step > 0.0) && (g == left.g)) || (within && coplanar);
}

/// Distance from o along d to plane `pl`, solved in double as the device
/// programs solve it; `fallback` where it runs along d, lies behind o or is
/// not there.
Float held_plane_distance(const HeldPlane &pl, const Vector3f &o, const Vector3f &d, const Float &fallback) {
    const Vector3d od(Float64(o.x()), Float64(o.y()), Float64(o.z())), dd(Float64(d.x()), Float64(d.y()), Float64(d.z()));
    const Float64 den = dr::dot(pl.n, dd);
    const Float t = Float(dr::dot(pl.n, pl.c - od) / dr::select(den != 0.0, den, Float64(1.0)));
    // A plane the segment runs along, or one behind its start, keeps the
    // query's answer.
    return dr::select(pl.m && (den != 0.0) && (t >= 0.f) && (t < record_detail::kInf), t, fallback);
}

/// The power of two that, scaling a segment's direction, takes where
/// Scene::intersect starts (0.001 along the direction) to twice t or beyond.
Float beyond_scale(const Float &t) {
    const UInt32 bits = dr::reinterpret_array<UInt32>(Float(2.f) * t / 0.001f);
    const Int32 e = Int32((bits >> 23) & 0xffu) - 127;
    Int32 k = e + dr::select((bits & 0x7fffffu) != 0u, Int32(1), Int32(0));
    k = dr::clip(k, Int32(0), Int32(120));
    return dr::reinterpret_array<Float>(UInt32(k + 127) << 23);
}

/// A hit's distance from the segment's start, its value solved on the hit
/// triangle's plane `pl` as the device programs solve it (on the OptiX
/// backend the trace's own loses digits with the size of the triangle and
/// the slant of the ray; the software walk's is exact on the mesh's corners,
/// which the plane's triangle matches only to their rounding), its
/// derivative the formula's.
template <typename FloatT>
FloatT exact_distance(const HeldPlane &pl, const RayData<FloatT> &segment, const FloatT &t) {
    const Float solved = held_plane_distance(pl, as_jit(segment.o), as_jit(segment.d), as_jit(t));
    if constexpr (dr::is_diff_v<FloatT>)
        return FloatT(solved) + (t - dr::detach(t));
    else
        return solved;
}

/// `hit` with its lanes off `keep` turned into misses.
template <typename FloatT> void keep_hits(IntersectionData<FloatT> &hit, const mask_like_t<FloatT> &keep) {
    using Int = int32_like_t<FloatT>;
    const V3<FloatT> zero(FloatT(0.f), FloatT(0.f), FloatT(0.f));
    hit.t = dr::select(keep, hit.t, FloatT(record_detail::kInf));
    hit.p = dr::select(keep, hit.p, zero);
    hit.n = dr::select(keep, hit.n, zero);
    hit.geo_n = dr::select(keep, hit.geo_n, zero);
    hit.barycentric = dr::select(keep, hit.barycentric, zero);
    hit.uv = dr::select(keep, hit.uv, dr::Array<FloatT, 2>(FloatT(0.f), FloatT(0.f)));
    hit.shape_id = dr::select(keep, hit.shape_id, Int(-1));
    hit.prim_id = dr::select(keep, hit.prim_id, Int(-1));
    hit.local_prim_id = dr::select(keep, hit.local_prim_id, Int(-1));
    hit.global_prim_id = dr::select(keep, hit.global_prim_id, Int(-1));
}

/// The first hit of `Scene::intersect` along `segment` beyond twice
/// distance `beyond` (where positive), its distance solved as `exact_distance`
/// does, given along the segment's own direction; `plane` the hit
/// triangle's, `found` the distance the query itself found (along the same
/// direction), from which a query past that hit starts.
///
/// The query searches past the segment's extent (as multipath::search_past
/// does for the device programs), and the hit counts where its solved distance, the one
/// reported, lies short of the extent (1e8 for an infinite one), as the
/// device programs decide it: the trace's own distance may lie on either
/// side of tmax where the solved one does not, and a hit exactly at tmax is
/// then none on either backend.
template <typename FloatT>
IntersectionData<FloatT> query_beyond(Scene &scene, const RayData<FloatT> &segment, const mask_like_t<FloatT> &active,
                                      const Float &beyond, HeldPlane &plane, Float &found) {
    using Mask = mask_like_t<FloatT>;
    const FloatT s(dr::select(beyond > 0.f, beyond_scale(beyond), Float(1.f)));
    const FloatT far(multipath::kReflectionFarDistance);
    const FloatT reach = dr::select(dr::abs(segment.tmax) < record_detail::kInf, segment.tmax, far);
    const FloatT search = dr::maximum(far, dr::minimum(2.f * reach, FloatT(FLT_MAX)));
    const RayData<FloatT> past(segment.o, segment.d * s, search / s);
    IntersectionData<FloatT> hit = scene.intersect(past, active, RayFlags::Geometric);
    const Mask valid = hit.is_valid();
    plane = held_plane(scene, as_jit(hit.global_prim_id), as_jit(valid));
    found = as_jit(hit.t) * as_jit(s);
    const FloatT t = exact_distance<FloatT>(plane, past, hit.t) * s;
    const Mask keep = valid && Mask(as_jit(t) < as_jit(reach));
    hit.t = dr::select(valid, t, hit.t);
    keep_hits<FloatT>(hit, keep);
    return hit;
}

template <typename FloatT>
IntersectionData<FloatT> segment_intersect_impl(Scene &scene, const RayData<FloatT> &segment,
                                                const mask_like_t<FloatT> &active, const LeftSurfaceLanes &left) {
    using Mask = mask_like_t<FloatT>;
    HeldPlane plane;
    Float found;
    if (dr::width(left.g) == 0) {
        IntersectionData<FloatT> hit = query_beyond<FloatT>(scene, segment, active, Float(0.f), plane, found);
        hit.p = dr::select(hit.is_valid(), dr::fmadd(segment.d, hit.t, segment.o), hit.p);
        return hit;
    }
    const HeldPlane leaving = held_plane(scene, left.g, left.g >= 0);
    const Vector3f o = as_jit(segment.o), d = as_jit(segment.d);
    const Float ahead = held_plane_distance(leaving, o, d, Float(0.f));
    const LeftHeight at = left_height(leaving, o, d);
    IntersectionData<FloatT> hit = query_beyond<FloatT>(scene, segment, active, ahead, plane, found);
    // The software backend answers at once: it runs the device programs'
    // passes, each skipped where no lane needs one. On the OptiX backend the
    // trace stays lazy and every pass is another trace in the kernel, which
    // grows its compile time by about as much as the first; there one pass,
    // from beyond twice the distance the trace found, clears the backend's
    // rounding of a grazing hit on the surface left.
    const bool software = scene.trace_backend_kind == TraceBackendKind::cuda;
    const int passes = software ? multipath::kMaxLeftSurfaceSkips : 1;
    for (int k = 0; k < passes; ++k) {
        const Float crossing = held_plane_distance(plane, o, d, Float(0.f));
        const Bool again = on_left_surface(plane, as_jit(hit.global_prim_id), crossing, leaving, at, left);
        if (software && !dr::any(again))
            break;
        HeldPlane next_plane;
        Float next_found;
        IntersectionData<FloatT> next =
            query_beyond<FloatT>(scene, segment, Mask(again), found, next_plane, next_found);
        const Mask take(again);
        hit.t = dr::select(take, next.t, hit.t);
        hit.n = dr::select(take, next.n, hit.n);
        hit.geo_n = dr::select(take, next.geo_n, hit.geo_n);
        hit.uv = dr::select(take, next.uv, hit.uv);
        hit.barycentric = dr::select(take, next.barycentric, hit.barycentric);
        hit.shape_id = dr::select(take, next.shape_id, hit.shape_id);
        hit.prim_id = dr::select(take, next.prim_id, hit.prim_id);
        hit.local_prim_id = dr::select(take, next.local_prim_id, hit.local_prim_id);
        hit.global_prim_id = dr::select(take, next.global_prim_id, hit.global_prim_id);
        plane = HeldPlane{ dr::select(again, next_plane.c, plane.c), dr::select(again, next_plane.n, plane.n),
                           dr::select(again, next_plane.tilt, plane.tilt), dr::select(again, next_plane.step, plane.step),
                           dr::select(again, next_plane.m, plane.m) };
        found = dr::select(again, next_found, found);
    }
    hit.p = dr::select(hit.is_valid(), dr::fmadd(segment.d, hit.t, segment.o), hit.p);
    return hit;
}

} // namespace

Float plane_distance(const Scene &scene, const Int32 &g, const Bool &active, const Vector3f &o, const Vector3f &d,
                     const Float &fallback) {
    return held_plane_distance(held_plane(scene, g, active), o, d, fallback);
}

IntersectionData<Float> segment_intersect(Scene &scene, const RayData<Float> &segment, const Bool &active,
                                          const LeftSurfaceLanes &left) {
    return segment_intersect_impl<Float>(scene, segment, active, left);
}

IntersectionData<FloatAD> segment_intersect(Scene &scene, const RayData<FloatAD> &segment, const BoolAD &active,
                                            const LeftSurfaceLanes &left) {
    return segment_intersect_impl<FloatAD>(scene, segment, active, left);
}

namespace {

template <typename FloatT>
ReflectionTraceData<FloatT> trace_symbolic(Scene &scene, const RayData<FloatT> &ray, int max_bounces,
                                           const ReflectionTraceOptions &options,
                                           const mask_like_t<FloatT> &active) {
    using Int = int32_like_t<FloatT>;
    using Mask = mask_like_t<FloatT>;
    using Vec = V3<FloatT>;

    ScopedAuditGroup group(kAuditTraceReflections);
    if (!scene.is_ready())
        throw std::runtime_error("Scene::trace_reflections(): scene is not built.");
    if (scene.pending_updates)
        throw std::runtime_error("Scene::trace_reflections(): scene has pending updates. Call Scene::sync() first.");
    if (max_bounces <= 0)
        throw std::runtime_error("Scene::trace_reflections(): max_bounces must be positive.");
    if (options.deduplicate)
        throw std::runtime_error(
            "Scene::trace_reflections(): deduplicate=true is not implemented with symbolic=true yet.");

    const size_t R = ray.o.x().size();
    // Every bounce is a traced kernel of R lanes: the same bound on R * B as
    // the native trace's flat arrays.
    (void) record_detail::flat_lanes("Scene::trace_reflections()", (int64_t) R, max_bounces);
    ReflectionTraceData<FloatT> result(R, max_bounces);
    result.deduplicate_requested = options.deduplicate;
    if (R == 0)
        return result;

    Mask alive = ray_validity_mask(ray, active);
    // A segment leaves `origin`; the ones after the first leave a surface at
    // `left` (as the native trace's segments; empty before the first).
    Vec origin = ray.o, direction = ray.d, image = ray.o;
    FloatT extent = ray.tmax;
    LeftSurfaceLanes left;
    const FloatT inf(record_detail::kInf);
    const Vec zero(FloatT(0.f), FloatT(0.f), FloatT(0.f));
    const Int none(-1);
    Int count = dr::zeros<Int>(R);
    // Outside a recording, the bounce records and the loop state are
    // evaluated every kBouncesPerKernel bounces. One kernel holding every
    // bounce compiles in time that grows much faster than the bounce count
    // (LLVM over one body in which the outputs and array pointers of every
    // bounce stay live across all later traces), and on the software
    // backend, whose every bounce evaluates its inputs, the unevaluated masks
    // and extents of all earlier bounces re-entered each bounce's kernel.
    // Evaluated in runs of a bounded length, the trace compiles the same run
    // kernel once and reuses it, so its cost grows linearly; a trace of at
    // most kBouncesPerKernel bounces stays wholly lazy and fuses with the
    // caller's work.
    const bool recording = in_symbolic_recording();

    for (int b = 0; b < max_bounces; ++b) {
        if (!recording && b > 0 && b % kBouncesPerKernel == 0) {
            for (int k = b - kBouncesPerKernel; k < b; ++k)
                schedule_bounce(result.bounces[(size_t) k]);
            dr::eval(origin, direction, extent, image, alive, count, left.g);
        }
        // The software backend evaluates each bounce's rays at once (the
        // query reads them scaled): the state is stored with them, instead of
        // computed again from the first bounce by every later one.
        if (!recording && scene.trace_backend_kind == TraceBackendKind::cuda)
            dr::schedule(origin, direction, extent, image, alive, count, left.g);
        IntersectionData<FloatT> hit =
            segment_intersect(scene, RayData<FloatT>(origin, direction, extent), alive, left);
        const Mask H = alive && (hit.prim_id >= Int(0));
        const Vec n = dr::select(dot3<FloatT>(direction, hit.geo_n) > 0.f, -hit.geo_n, hit.geo_n);
        const FloatT t = hit.t;
        const Vec p = dr::fmadd(direction, t, origin);
        const Vec image_next = image - FloatT(2.f) * dot3<FloatT>(image - p, n) * n;

        ReflectionBounceData<FloatT> bounce;
        bounce.t = dr::select(H, t, inf);
        bounce.hit_points = dr::select(H, p, zero);
        bounce.geo_normals = dr::select(H, n, zero);
        bounce.image_sources = dr::select(H, image_next, zero);
        bounce.plane_points = bounce.hit_points;
        bounce.plane_normals = bounce.geo_normals;
        bounce.shape_ids = dr::select(H, hit.shape_id, none);
        bounce.prim_ids = dr::select(H, hit.prim_id, none);
        bounce.local_prim_ids = dr::select(H, hit.local_prim_id, none);
        bounce.global_prim_ids = dr::select(H, hit.global_prim_id, none);
        result.bounces.push_back(std::move(bounce));

        count = dr::select(H, count + 1, count);
        const Vec r = direction - FloatT(2.f) * dot3<FloatT>(direction, n) * n;
        const Bool Hj = as_jit(H);
        if (b == 0)
            left = { dr::full<Int32>(-1, R) };
        left.g = dr::select(Hj, as_jit(hit.global_prim_id), left.g);
        origin = dr::select(H, p + FloatT(1e-5f) * r, origin);
        direction = dr::select(H, r, direction);
        extent = dr::select(H, inf, extent);
        image = dr::select(H, image_next, image);
        alive = H;
    }

    const Mask keep = count > Int(0);
    result.bounce_count = count;
    result.dedup_keep_mask = keep;
    result.discovery_count = dr::select(keep, Int(1), Int(0));
    result.representative_ray_index = dr::select(keep, dr::arange<Int>(R), none);
    return result;
}

ReflectionTraceOptions default_trace_options() { return ReflectionTraceOptions(); }

template <typename FloatT>
void one_bounce_chain_impl(Scene &scene, const RayData<FloatT> &ray, const mask_like_t<FloatT> &active,
                           const ReflectionTraceOptions &options, bool trailing, bool fused_dot,
                           ReflectionChainData<FloatT> &chain) {
    using IntT = int32_like_t<FloatT>;
    using MaskT = mask_like_t<FloatT>;
    using Vec = V3<FloatT>;
    constexpr float kInf = record_detail::kInf;
    ReflectionTraceData<FloatT> sym = scene.trace_reflections_symbolic(ray, 1, options, active);
    chain.bounce_count = sym.bounce_count;
    chain.discovery_count = sym.discovery_count;
    chain.representative_ray_index = sym.representative_ray_index;
    if (sym.bounces.empty())
        return;
    const ReflectionBounceData<FloatT> &b = sym.bounces[0];
    chain.t = b.t;
    chain.hit_points = b.hit_points;
    chain.geo_normals = b.geo_normals;
    chain.image_sources = b.image_sources;
    chain.plane_points = b.plane_points;
    chain.plane_normals = b.plane_normals;
    chain.shape_ids = b.shape_ids;
    chain.prim_ids = b.prim_ids;
    chain.local_prim_ids = b.local_prim_ids;
    chain.global_prim_ids = b.global_prim_ids;
    if (!trailing)
        return;
    const MaskT m = sym.bounce_count > IntT(0);
    const Vec &d = ray.d, &n = b.geo_normals;
    const FloatT dn = fused_dot ? dot3<FloatT>(d, n) : d.x() * n.x() + d.y() * n.y() + d.z() * n.z();
    const Vec r = d - FloatT(2.f) * dn * n;
    const Vec q = b.hit_points + FloatT(1e-5f) * r;
    // The segment leaves q, just past the bounce's point on its triangle.
    const LeftSurfaceLanes left{ dr::select(as_jit(m), as_jit(b.global_prim_ids), Int32(-1)) };
    IntersectionData<FloatT> hit = segment_intersect(scene, RayData<FloatT>(q, r, FloatT(kInf)), m, left);
    const MaskT h = m && hit.is_valid();
    const Vec zero(FloatT(0.f), FloatT(0.f), FloatT(0.f));
    chain.trailing_t = dr::select(h, hit.t, FloatT(kInf));
    chain.trailing_prim = dr::select(h, hit.global_prim_id, IntT(-1));
    chain.trailing_dir = dr::select(m, r, zero);
    chain.trailing_origin = dr::select(m, q, zero);
}

} // namespace

void one_bounce_chain(Scene &scene, const RayData<Float> &ray, const Bool &active,
                      const ReflectionTraceOptions &options, bool trailing, bool fused_dot,
                      ReflectionChainData<Float> &chain) {
    one_bounce_chain_impl<Float>(scene, ray, active, options, trailing, fused_dot, chain);
}

void one_bounce_chain(Scene &scene, const RayData<FloatAD> &ray, const BoolAD &active,
                      const ReflectionTraceOptions &options, bool trailing, bool fused_dot,
                      ReflectionChainData<FloatAD> &chain) {
    one_bounce_chain_impl<FloatAD>(scene, ray, active, options, trailing, fused_dot, chain);
}

ReflectionTraceData<Float> Scene::trace_reflections_symbolic(const RayData<Float> &ray, int max_bounces,
                                                             const ReflectionTraceOptions &options, Bool active) {
    return trace_symbolic<Float>(*this, ray, max_bounces, options, active);
}

ReflectionTraceData<FloatAD> Scene::trace_reflections_symbolic(const RayData<FloatAD> &ray, int max_bounces,
                                                               const ReflectionTraceOptions &options,
                                                               BoolAD active) {
    return trace_symbolic<FloatAD>(*this, ray, max_bounces, options, active);
}

ReflectionTraceData<Float> Scene::trace_reflections_symbolic(const RayData<Float> &ray, int max_bounces,
                                                             Bool active) {
    return trace_symbolic<Float>(*this, ray, max_bounces, default_trace_options(), active);
}

ReflectionTraceData<FloatAD> Scene::trace_reflections_symbolic(const RayData<FloatAD> &ray, int max_bounces,
                                                               BoolAD active) {
    return trace_symbolic<FloatAD>(*this, ray, max_bounces, default_trace_options(), active);
}

} // namespace zarn
