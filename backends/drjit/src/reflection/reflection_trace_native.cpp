// The native reflection trace: one device thread per ray (OptiX programs on
// the stand-in or the GPU, or the software backend's kernel) writes flat
// per-(ray, bounce) outputs; the host sizes and clears them, exports what the
// mode asks for and, for AD rays, recomputes the float fields with AD
// arithmetic from the ids the device found. Inside a symbolic recording it
// falls back to the lazy trace (one bounce).
#include "launch/native_query.h"
#include "reflection/reflection_dedup.h"
#include "reflection/reflection_trace.h"

#include "platform/launch_audit.h"
#include "launch/launch_pipeline.h"
#include "scene/recording.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"

#include <drjit-core/jit.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

using shared::optix::ReflectionTraceParams;
using record_detail::owned_filled;

constexpr const char *kOp = "Scene::trace_reflections()";
constexpr float kInf = record_detail::kInf;

constexpr OpError fail{kOp};

template <typename FloatT> using V3 = dr::Array<FloatT, 3>;

/// The device arrays of one launch, owned by the call.
struct ReflectionTraceOutputs {
    Int32 bounce_count, shape_ids, local_prim_ids, global_prim_ids;
    Float t, bary_u, bary_v;
    Vector3f hit, normal, image_source;
    Float trailing_t;
    Int32 trailing_prim;
    Vector3f trailing_dir, trailing_origin;

    /// `ids_only`: of the rows only the ids (full mode), of the trailing
    /// segment only its distance and primitive. Full mode (0) names a row's
    /// triangle by shape and local id, the reduced modes by its global id.
    ReflectionTraceOutputs(size_t R, int B, int mode, bool trailing, bool ids_only = false) {
        const size_t flat = record_detail::flat_lanes(kOp, (int64_t) R, B);
        bounce_count = owned_filled<Int32>(0, R);
        if (ids_only) {
            local_prim_ids = owned_filled<Int32>(-1, flat);
            shape_ids = owned_filled<Int32>(-1, flat);
            if (trailing) {
                trailing_t = owned_filled<Float>(kInf, R);
                trailing_prim = owned_filled<Int32>(-1, R);
            }
            return;
        }
        if (mode == 0 || mode == 1) {
            t = owned_filled<Float>(kInf, flat);
            local_prim_ids = owned_filled<Int32>(-1, flat);
            if (mode == 0)
                shape_ids = owned_filled<Int32>(-1, flat);
            else
                global_prim_ids = owned_filled<Int32>(-1, flat);
        }
        if (mode == 0) {
            bary_u = owned_filled<Float>(0.f, flat);
            bary_v = owned_filled<Float>(0.f, flat);
            hit = record_detail::owned_zero3<Float>(flat);
            normal = record_detail::owned_zero3<Float>(flat);
            image_source = record_detail::owned_zero3<Float>(flat);
        }
        if (trailing) {
            trailing_t = owned_filled<Float>(kInf, R);
            trailing_prim = owned_filled<Int32>(-1, R);
            trailing_dir = record_detail::owned_zero3<Float>(R);
            trailing_origin = record_detail::owned_zero3<Float>(R);
        }
    }
};

using native::ptr;

/// The JIT values of a ray member at the batch width R: a one-lane array is
/// widened, any other width than R refused (native code reads R lanes).
Float ray_field(const Float &x, size_t R) {
    native::check_width(x.size(), R, fail, "ray fields must have matching widths.");
    return native::widen(x, R);
}

/// The checks of the scene and the options, in the order callers see them.
void check_trace_call(const Scene &scene, int B, const ReflectionTraceOptions &options) {
    native::check_synced(scene, fail);
    if (B < 1)
        fail("max_bounces must be positive.");
    const int mode = options.export_mode;
    if (mode != 0 && mode != 1 && mode != 2)
        fail("invalid reflection export mode.");
    if (options.deduplicate && mode != 0)
        fail("deduplicate requires full export mode.");
}

/// Inside a symbolic recording: the lazy trace of one bounce, with its
/// trailing segment when asked for, in place of a launch.
template <typename FloatT>
void trace_in_recording(Scene &scene, const RayData<FloatT> &ray, int B, const ReflectionTraceOptions &options,
                        const mask_like_t<FloatT> &active, bool trailing, ReflectionChainData<FloatT> &result) {
    if (options.deduplicate)
        fail("symbolic recording does not support deduplicate=true yet.");
    if (B != 1)
        fail("symbolic recording currently supports max_bounces=1 only.");
    one_bounce_chain(scene, ray, active, options, trailing, true, result);
}

/// The rays as the device reads them: every member at R lanes.
using TraceInputs = native::RayLanes;

template <typename FloatT>
TraceInputs launch_inputs(const RayData<FloatT> &ray, const mask_like_t<FloatT> &active, size_t R) {
    constexpr bool AD = dr::is_diff_v<FloatT>;
    RayData<Float> jray = [&] {
        if constexpr (AD)
            return detached(ray);
        else
            return ray;
    }();
    TraceInputs in;
    in.ox = ray_field(jray.o.x(), R), in.oy = ray_field(jray.o.y(), R), in.oz = ray_field(jray.o.z(), R);
    in.dx = ray_field(jray.d.x(), R), in.dy = ray_field(jray.d.y(), R), in.dz = ray_field(jray.d.z(), R);
    in.tmax = ray_field(jray.tmax, R);
    const mask_like_t<FloatT> valid_t = ray_validity_mask(ray, active);
    in.valid = [&] {
        if constexpr (AD)
            return detached(valid_t);
        else
            return valid_t;
    }();
    if (in.valid.size() != R)
        in.valid = in.valid || dr::zeros<Bool>(R);
    return in;
}

/// The scene's arrays a launch reads, and what the host reads of them after.
struct SceneArrays {
    native::SceneRows rows;
    Float records;
    bool packed;
    Int32 table;

    SceneArrays(const Scene &scene, const ReflectionTraceOptions &options)
        : rows(scene), records(scene.triangle_records),
          packed(records.size() == rows.triangle_count() * shared::multipath::kTriangleRecordWords),
          table(options.canonical_prim_table) {}
};

/// What the device writes: the export mode of the launch, whether it traces
/// the trailing segment (from `trailing_tmin`), and whether of the rows it
/// writes the ids only.
struct LaunchShape {
    int mode;
    bool trailing;
    float trailing_tmin;
    bool ids_only;
};

/// Evaluates the inputs and the scene's arrays at once, clears the outputs,
/// fills the record and runs the launch.
ReflectionTraceOutputs launch_trace(native::NativeLaunch &launch, TraceInputs &in, SceneArrays &sa,
                                    const ReflectionTraceOptions &options, size_t R, int B, const LaunchShape &shape) {
    native::SceneRows &rows = sa.rows;
    dr::eval(in.ox, in.oy, in.oz, in.dx, in.dy, in.dz, in.tmax, in.valid, rows.p0, rows.e1, rows.e2, rows.normal,
             rows.face_offsets, sa.records);
    if (options.deduplicate && sa.table.size() > 0)
        dr::eval(sa.table);

    ReflectionTraceOutputs out(R, B, shape.mode, shape.trailing, shape.ids_only);

    ReflectionTraceParams params;
    std::memset(&params, 0, sizeof params);
    launch.fill_scenes(params);
    rows.fill(params);
    params.tri_records = sa.packed ? (const shared::multipath::TriangleRecord *) sa.records.data() : nullptr;
    in.put(params.ray_o, params.ray_d, params.ray_tmax);
    params.ray_active = (const uint8_t *) in.valid.data();
    params.ray_count = (uint32_t) R;
    params.max_bounces = B;
    params.export_mode = shape.mode;
    params.return_trailing = shape.trailing ? 1 : 0;
    params.trailing_tmin = shape.trailing_tmin;
    params.out_bounce_count = ptr(out.bounce_count);
    params.out_shape_ids = ptr(out.shape_ids);
    params.out_local_prim_ids = ptr(out.local_prim_ids);
    params.out_global_prim_ids = ptr(out.global_prim_ids);
    params.out_t = ptr(out.t);
    params.out_bary_u = ptr(out.bary_u);
    params.out_bary_v = ptr(out.bary_v);
    for (int a = 0; a < 3; ++a) {
        params.out_hit[a] = ptr(out.hit.entry(a));
        params.out_normal[a] = ptr(out.normal.entry(a));
        params.out_image_source[a] = ptr(out.image_source.entry(a));
        params.out_trailing_dir[a] = ptr(out.trailing_dir.entry(a));
        params.out_trailing_origin[a] = ptr(out.trailing_origin.entry(a));
    }
    params.out_trailing_t = ptr(out.trailing_t);
    params.out_trailing_prim = ptr(out.trailing_prim);

    launch.run(params, (int32_t) R, { LaunchPipelineSlot::ReflectionTrace },
               [&](CudaTraceBackend &b, ReflectionTraceParams &q) { b.run_reflection_trace(q, (int32_t) R); });
    return out;
}

/// Keeps one ray of every distinct path (the rows of the first R rays
/// become the paths'), with each path's discovery count and representative
/// ray. Returns the number of paths; 0 when no ray found one.
size_t deduplicate(Scene &scene, ReflectionTraceOutputs &out, SceneArrays &sa, const ReflectionTraceOptions &options,
                   size_t R, int B, Int32 &discovery, Int32 &representative) {
    ReflectionTraceOutputs target(R, B, 0, false);
    shared::multipath::ReflectionDedupArrays a{};
    Int32 *irows[2] = { &out.shape_ids, &out.local_prim_ids };
    Int32 *irows_out[2] = { &target.shape_ids, &target.local_prim_ids };
    Float *frows[12] = { &out.t, &out.bary_u, &out.bary_v, &out.hit.x(), &out.hit.y(), &out.hit.z(),
                         &out.normal.x(), &out.normal.y(), &out.normal.z(), &out.image_source.x(),
                         &out.image_source.y(), &out.image_source.z() };
    Float *frows_out[12] = { &target.t, &target.bary_u, &target.bary_v, &target.hit.x(), &target.hit.y(),
                             &target.hit.z(), &target.normal.x(), &target.normal.y(), &target.normal.z(),
                             &target.image_source.x(), &target.image_source.y(), &target.image_source.z() };
    a.bounce_count = out.bounce_count.data();
    for (int k = 0; k < 2; ++k) {
        a.rows[k] = irows[k]->data();
        a.rows_out[k] = irows_out[k]->data();
    }
    for (int k = 0; k < 12; ++k) {
        a.rows[2 + k] = frows[k]->data();
        a.rows_out[2 + k] = frows_out[k]->data();
    }
    Int32 &table = sa.table;
    a.face_offsets = ptr(sa.rows.face_offsets);
    a.mesh_count = scene.num_meshes;
    a.canonical_table = table.size() > 0 ? table.data() : nullptr;
    a.canonical_count = (int32_t) table.size();
    a.image_source_tolerance = options.image_source_tolerance;
    a.bounce_count_out = target.bounce_count.data();
    Int32 discovery_all = owned_filled<Int32>(0, R), representative_all = owned_filled<Int32>(-1, R);
    a.discovery_out = discovery_all.data();
    a.representative_out = representative_all.data();
    jit_sync_thread(); // the cleared target is complete before the device writes it
    const int unique = shared::multipath::reflection_dedup_gpu((int) R, B, a);
    const size_t paths = (size_t) unique;
    if (paths == 0)
        return 0;
    const UInt32 first = dr::arange<UInt32>(paths), first_rows = dr::arange<UInt32>(paths * (size_t) B);
    out.bounce_count = dr::gather<Int32>(target.bounce_count, first);
    discovery = dr::gather<Int32>(discovery_all, first);
    representative = dr::gather<Int32>(representative_all, first);
    for (int k = 0; k < 2; ++k)
        *irows[k] = dr::gather<Int32>(*irows_out[k], first_rows);
    for (int k = 0; k < 12; ++k)
        *frows[k] = dr::gather<Float>(*frows_out[k], first_rows);
    if (out.trailing_t.size()) {
        // The trailing segment of a path is its representative's.
        const UInt32 rep = UInt32(representative);
        out.trailing_t = dr::gather<Float>(out.trailing_t, rep);
        out.trailing_prim = dr::gather<Int32>(out.trailing_prim, rep);
        out.trailing_dir = dr::gather<Vector3f>(out.trailing_dir, rep);
        out.trailing_origin = dr::gather<Vector3f>(out.trailing_origin, rep);
    }
    return paths;
}

/// Scene-wide primitive ids of the rows: written by the device in the
/// reduced modes, from the shape and local ids in full mode.
Int32 global_prim_ids(const ReflectionTraceOutputs &out, const Int32 &face_offsets, bool full) {
    if (!full)
        return out.global_prim_ids;
    const int32_t offsets = (int32_t) face_offsets.size();
    const Int32 &s = out.shape_ids;
    const Bool ok = (out.local_prim_ids >= 0) && (s >= 0) && (s < offsets - 1);
    return dr::select(ok, dr::gather<Int32>(face_offsets, UInt32(s), ok) + out.local_prim_ids, -1);
}

/// The ids of the chains, as both forms return them.
template <typename FloatT>
void export_ids(ReflectionChainData<FloatT> &result, const ReflectionTraceOutputs &out, const Int32 &global_ids,
                const Int32 &discovery, const Int32 &representative, bool full) {
    using IntT = int32_like_t<FloatT>;
    result.bounce_count = IntT(out.bounce_count);
    if (full) {
        result.discovery_count = IntT(discovery);
        result.representative_ray_index = IntT(representative);
    }
    if (out.local_prim_ids.size()) {
        result.prim_ids = IntT(out.local_prim_ids);
        result.local_prim_ids = IntT(out.local_prim_ids);
        result.global_prim_ids = IntT(global_ids);
    }
    if (out.shape_ids.size())
        result.shape_ids = IntT(out.shape_ids);
}

/// The device's float rows, handed over as the JIT chain's fields.
void export_chain(ReflectionChainData<Float> &result, const ReflectionTraceOutputs &out, bool full, bool trailing) {
    if (out.t.size())
        result.t = out.t;
    if (full) {
        result.hit_points = out.hit;
        result.plane_points = out.hit;
        result.geo_normals = out.normal;
        result.plane_normals = out.normal;
        result.image_sources = out.image_source;
    }
    if (trailing) {
        result.trailing_t = out.trailing_t;
        result.trailing_prim = out.trailing_prim;
        result.trailing_dir = out.trailing_dir;
        result.trailing_origin = out.trailing_origin;
    }
}

/// Where an AD chain's walk ends: the start of its trailing segment, and the
/// surface that segment leaves.
struct AdWalkEnd {
    V3<FloatAD> o, d;
    FloatAD extent;
    LeftSurfaceLanes left;
};

/// Recomputes the float fields of the AD chains with AD arithmetic from the
/// ids the device found, bounce by bounce from each path's representative ray.
AdWalkEnd resolve_chain_ad(Scene &scene, const RayData<FloatAD> &ray, const ReflectionTraceOutputs &out,
                           const SceneArrays &sa, const Int32 &representative, const Bool &valid, size_t paths, int B,
                           ReflectionChainData<FloatAD> &result) {
    using FloatT = FloatAD;
    using Vec = V3<FloatT>;
    const MeshTriangleInfoAD &info = scene.triangle_info_ad;
    const Int32 &face_offsets = sa.rows.face_offsets;
    const Float &records = sa.records;
    const int32_t mesh_count = (int32_t) face_offsets.size() - 1;
    const int32_t tri_count = (int32_t) sa.rows.triangle_count();
    const UInt32 src = UInt32(representative);
    auto take = [&](const FloatT &x) {
        return x.size() == 1 ? x + dr::zeros<FloatT>(paths) : dr::gather<FloatT>(x, UInt32AD(src));
    };
    Vec o(take(ray.o.x()), take(ray.o.y()), take(ray.o.z()));
    Vec d(take(ray.d.x()), take(ray.d.y()), take(ray.d.z()));
    FloatT extent = take(ray.tmax);
    LeftSurfaceLanes left{ dr::full<Int32>(-1, paths) };
    Bool alive = dr::gather<Bool>(valid, src);
    Vec I = o;
    const size_t flat = paths * (size_t) B;
    FloatT t_all = dr::full<FloatT>(kInf, flat);
    Vec zero_flat(dr::zeros<FloatT>(flat));
    Vec P_all = zero_flat, n_all = zero_flat, I_all = zero_flat;
    const UInt32 rows_idx = dr::arange<UInt32>(paths) * (uint32_t) B;
    // Rows that carry no derivative are the same numbers as the packed
    // records, whose one line per triangle is read instead of twelve.
    const bool from_records = sa.packed && !dr::grad_enabled(info.p0) && !dr::grad_enabled(info.e1) &&
                              !dr::grad_enabled(info.e2) && !dr::grad_enabled(info.face_normal);
    for (int k = 0; k < B; ++k) {
        const UInt32 e = rows_idx + (uint32_t) k;
        const Int32 sid = dr::gather<Int32>(out.shape_ids, e);
        const Int32 lid = dr::gather<Int32>(out.local_prim_ids, e);
        // Only ids that index the tables are gathered.
        const Bool in_mesh = (sid >= 0) && (sid < mesh_count) && (lid >= 0);
        alive = alive && in_mesh;
        if (!dr::any(alive))
            break;
        const Int32 g = dr::gather<Int32>(face_offsets, UInt32(sid), in_mesh) + lid;
        alive = alive && (g >= 0) && (g < tri_count);
        const BoolAD m = BoolAD(alive);
        const UInt32AD gi = UInt32AD(UInt32(g));
        const UInt32 word = UInt32(g) * shared::multipath::kTriangleRecordWords;
        auto g3 = [&](const Vector3fAD &v, uint32_t first) {
            if (from_records)
                return Vec(FloatT(dr::gather<Float>(records, word + first, alive)),
                           FloatT(dr::gather<Float>(records, word + (first + 1), alive)),
                           FloatT(dr::gather<Float>(records, word + (first + 2), alive)));
            return Vec(dr::gather<FloatT>(v.x(), gi, m), dr::gather<FloatT>(v.y(), gi, m),
                       dr::gather<FloatT>(v.z(), gi, m));
        };
        using namespace shared::multipath;
        const Vec tp0 = g3(info.p0, kTriangleRecordP0), te1 = g3(info.e1, kTriangleRecordE1),
                  te2 = g3(info.e2, kTriangleRecordE2);
        Vec nrm = g3(info.face_normal, kTriangleRecordNormal);
        const Vec pv = dr::cross(d, te2);
        const FloatT det = dr::dot(te1, pv);
        const Vec qv = dr::cross(o - tp0, te1);
        FloatT t = dr::select(det == 0.f, FloatT(kInf), dr::dot(te2, qv) / det);
        // The value as the device solves it, from the segment's start in
        // double (the formula loses digits with the triangle's size and the
        // ray's slant); the derivative the formula's.
        const Float solved = plane_distance(scene, g, alive, detached(o), detached(d), detached(t));
        t = dr::select(det == 0.f, t, FloatT(solved) + (t - dr::detach(t)));
        const BoolAD ok = m && (dr::abs(t) < kInf) && (t < extent);
        nrm = dr::select(m, nrm, Vec(FloatT(0.f), FloatT(0.f), FloatT(1.f)));
        nrm = nrm / dr::norm(nrm);
        nrm = dr::select(dr::dot(d, nrm) > 0.f, -nrm, nrm);
        const Vec P = o + dr::select(ok, t, FloatT(0.f)) * d;
        const Vec In = I - FloatT(2.f) * dr::dot(I - P, nrm) * nrm;
        const UInt32AD eAD = UInt32AD(e);
        dr::scatter(t_all, t, eAD, ok);
        for (size_t a = 0; a < 3; ++a) {
            dr::scatter(P_all.entry(a), P.entry(a), eAD, ok);
            dr::scatter(n_all.entry(a), nrm.entry(a), eAD, ok);
            dr::scatter(I_all.entry(a), In.entry(a), eAD, ok);
        }
        left.g = dr::select(detached(ok), g, left.g);
        const Vec dn = d - FloatT(2.f) * dr::dot(d, nrm) * nrm;
        d = dr::select(ok, dn, d);
        o = dr::select(ok, P + FloatT(1e-5f) * dn, o);
        I = dr::select(ok, In, I);
        extent = dr::select(ok, FloatT(kInf), extent);
        alive = detached(ok);
    }
    result.t = t_all;
    result.hit_points = P_all;
    result.plane_points = P_all;
    result.geo_normals = n_all;
    result.plane_normals = n_all;
    result.image_sources = I_all;
    return { o, d, extent, left };
}

/// The trailing segment of the AD chains: the device's distance and
/// primitive (`device_trailing`), else traced again differentiably from
/// where the walk ended.
void trailing_segment_ad(Scene &scene, const AdWalkEnd &end, const ReflectionTraceOutputs &out,
                         bool return_trailing, bool device_trailing, ReflectionChainData<FloatAD> &result) {
    using Vec = V3<FloatAD>;
    if (!return_trailing) {
        result.trailing_t = FloatAD();
        result.trailing_prim = Int32AD();
        result.trailing_dir = Vec();
        result.trailing_origin = Vec();
        return;
    }
    const BoolAD m = BoolAD(out.bounce_count > 0);
    const Vec zero(FloatAD(0.f), FloatAD(0.f), FloatAD(0.f));
    if (device_trailing) {
        result.trailing_t = FloatAD(out.trailing_t);
        result.trailing_prim = Int32AD(out.trailing_prim);
    } else {
        IntersectionData<FloatAD> hit =
            segment_intersect(scene, RayData<FloatAD>(end.o, end.d, end.extent), m, end.left);
        const BoolAD h = m && (hit.prim_id >= 0);
        result.trailing_t = dr::select(h, hit.t, FloatAD(kInf));
        result.trailing_prim = dr::select(h, hit.global_prim_id, Int32AD(-1));
    }
    result.trailing_dir = dr::select(m, end.d, zero);
    result.trailing_origin = dr::select(m, end.o, zero);
}

/// `device_trailing`: AD chains take the trailing segment's distance and
/// primitive from the device's trace instead of tracing it again
/// differentiably (for callers that only compare that distance).
template <typename FloatT>
ReflectionChainData<FloatT> trace_native(Scene &scene, const RayData<FloatT> &ray, int B,
                                         const ReflectionTraceOptions &options, const mask_like_t<FloatT> &active,
                                         bool device_trailing = false) {
    constexpr bool AD = dr::is_diff_v<FloatT>;

    ScopedAuditGroup group(kAuditTraceReflections);
    check_trace_call(scene, B, options);
    const int mode = options.export_mode;
    const bool trailing = options.return_trailing && (AD || mode != 2);
    const size_t R = ray.o.x().size();
    ReflectionChainData<FloatT> result =
        AD ? ReflectionChainData<FloatT>(R, B, 0, options.return_trailing, true, kOp)
           : ReflectionChainData<FloatT>(R, B, mode, trailing, mode == 0, kOp);
    if (R == 0)
        return result;
    if (in_symbolic_recording()) {
        trace_in_recording(scene, ray, B, options, active, trailing, result);
        return result;
    }

    native::NativeLaunch launch(scene, fail);
    if (!launch.software())
        launch.pipeline(LaunchPipelineSlot::ReflectionTrace);
    TraceInputs in = launch_inputs(ray, active, R);
    if (!dr::any(in.valid))
        return result;

    // AD chains recompute every float row from the ids (deduplication alone
    // compares the device's rows): the device writes the ids only. They trace
    // their trailing segment differentiably (unless they take the device's):
    // the device need not trace it too. `trailing_tmin`: the distance
    // Scene::intersect starts at, which the differentiable trailing segment
    // would otherwise be traced with.
    const LaunchShape shape{ AD ? 0 : mode, AD ? options.return_trailing && device_trailing : trailing,
                             device_trailing ? 0.001f : 0.f, AD && !options.deduplicate };
    SceneArrays sa(scene, options);
    ReflectionTraceOutputs out = launch_trace(launch, in, sa, options, R, B, shape);

    const bool full = shape.mode == 0;
    Int32 discovery, representative;
    size_t paths = R;
    if (options.deduplicate) {
        paths = deduplicate(scene, out, sa, options, R, B, discovery, representative);
        if (paths == 0) // no ray found a path: the sentinels of an empty result
            return AD ? ReflectionChainData<FloatT>(0, B, 0, true, true, kOp)
                      : ReflectionChainData<FloatT>(0, B, 0, trailing, true, kOp);
        result.ray_count = (int) paths;
    } else if (full) {
        discovery = dr::select(out.bounce_count > 0, Int32(1), Int32(0));
        representative = dr::arange<Int32>(R);
    }
    if constexpr (AD)
        result = ReflectionChainData<FloatT>(paths, B, 0, true, true, kOp);
    export_ids(result, out, global_prim_ids(out, sa.rows.face_offsets, full), discovery, representative, full);
    if constexpr (!AD) {
        export_chain(result, out, full, trailing);
    } else {
        const AdWalkEnd end = resolve_chain_ad(scene, ray, out, sa, representative, in.valid, paths, B, result);
        trailing_segment_ad(scene, end, out, options.return_trailing, device_trailing, result);
    }
    return result;
}

ReflectionTraceOptions default_options() { return ReflectionTraceOptions(); }

} // namespace

ReflectionChainData<FloatAD> trace_reflection_chains_for_accumulation(Scene &scene, const RayData<FloatAD> &ray,
                                                                      int max_bounces, const BoolAD &active) {
    return trace_native<FloatAD>(scene, ray, max_bounces, default_options(), active, true);
}

ReflectionChainData<Float> Scene::trace_reflections_native(const RayData<Float> &ray, int max_bounces,
                                                           const ReflectionTraceOptions &options, Bool active) {
    return trace_native<Float>(*this, ray, max_bounces, options, active);
}

ReflectionChainData<FloatAD> Scene::trace_reflections_native(const RayData<FloatAD> &ray, int max_bounces,
                                                             const ReflectionTraceOptions &options, BoolAD active) {
    return trace_native<FloatAD>(*this, ray, max_bounces, options, active);
}

ReflectionChainData<Float> Scene::trace_reflections_native(const RayData<Float> &ray, int max_bounces, Bool active) {
    return trace_native<Float>(*this, ray, max_bounces, default_options(), active);
}

ReflectionChainData<FloatAD> Scene::trace_reflections_native(const RayData<FloatAD> &ray, int max_bounces,
                                                             BoolAD active) {
    return trace_native<FloatAD>(*this, ray, max_bounces, default_options(), active);
}

} // namespace zarn
