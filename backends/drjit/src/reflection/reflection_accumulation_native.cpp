// The native reflection accumulation: one device thread per ray (OptiX
// programs on the stand-in or the GPU, or the software backend's kernel)
// adds the field of every reflected segment to the cell where it crosses the
// receiver plane; the host checks the call, clears the outputs and hands
// them to the result without copies. Also the software backend's run entry
// point of the accumulation kernel.
#include "launch/cuda_multipath.h"
#include "reflection/reflection_trace.h"

#include "platform/launch_audit.h"
#include "launch/launch_pipeline.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"
#include "shared/multipath/triangle_record.h"

#include <drjit-core/jit.h>
#include <drjit/complex.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace zarn {

void CudaTraceBackend::run_reflection_accumulation(shared::optix::AccumParams &params, int32_t n) {
    ScopedAuditGroup group(kAuditAccumulateReflections);
    if (!built)
        throw std::runtime_error("CudaTraceBackend::run_reflection_accumulation(): backend is not built.");
    // One scene only on this path.
    params.traversable = 0;
    params.traversable_dynamic = 0;
    params.trace_dynamic = 0;
    prepare_device_arrays();
    CudaMultipathBvh view = make_multipath_bvh_view();
    launch_reflection_accumulation_cuda(params, view, n);
}

namespace accum_detail {

constexpr const char *kOp = "Scene::accumulate_reflections()";

[[noreturn]] void fail(const char *what) { throw std::runtime_error(std::string(kOp) + ": " + what); }

/// The checks of the scene, the bounce count, the grid and the options, in
/// the order callers see them; returns the cell count.
int64_t check_call(const Scene &scene, int max_bounces, const AccumGrid &grid, const AccumOptions &o) {
    if (!scene.is_ready())
        fail("scene is not built.");
    if (scene.pending_updates)
        fail("scene has pending updates. Call Scene::sync() first.");
    if (max_bounces < 1)
        fail("max_bounces must be positive.");
    if ((unsigned) grid.axis > 2u)
        fail("grid.axis must be 0, 1, or 2.");
    if (!(grid.resolution0 > 0 && grid.resolution1 > 0))
        fail("grid resolution must be positive.");
    if (!(grid.coord0_max > grid.coord0_min && grid.coord1_max > grid.coord1_min))
        fail("grid bounds must be ordered.");
    if (!(o.wavelength > 0.f))
        fail("wavelength must be positive.");
    if (!(o.cell_area > 0.f))
        fail("cell_area must be positive.");
    if (!(o.solid_angle_per_ray >= 0.f))
        fail("solid_angle_per_ray must be non-negative.");
    if (!(o.wedge_capacity >= 0))
        fail("wedge_capacity must be non-negative.");
    if (!(o.wedge_sample_stride >= 1))
        fail("wedge_sample_stride must be >= 1.");
    // The cell arrays are sized by this product: it must not wrap.
    const int64_t cells = (int64_t) grid.resolution0 * (int64_t) grid.resolution1;
    if (cells > (int64_t) INT32_MAX)
        fail("grid resolution is too large.");
    return cells;
}

} // namespace accum_detail

namespace {

using accum_detail::check_call;
using accum_detail::fail;
using record_detail::owned_filled;

template <typename T> auto *ptr(T &a) { return a.size() == 0 ? nullptr : a.data(); }

/// A member read at R lanes: one lane is broadcast, any other width than R
/// refused with `message` (native code reads R lanes of every component).
template <typename T> T at_width(const T &x, size_t R, const char *message) {
    if (x.size() == R)
        return x;
    if (x.size() == 1)
        return dr::gather<T>(x, dr::zeros<UInt32>(R));
    fail(message);
}

Vector3f at_width3(const Vector3f &v, size_t R, const char *message) {
    return Vector3f(at_width(v.x(), R, message), at_width(v.y(), R, message), at_width(v.z(), R, message));
}

/// Writes the material words of the scene's triangle records (the first T
/// entries of the payload; an invalid entry's gain as 0); false when the
/// scene has no records.
bool write_record_material(Float &records, size_t T, const Float &eta_r, const Float &sigma, const Float &gain,
                           const Float &mu_r, const Bool &valid) {
    using namespace shared::multipath;
    if (T == 0 || records.size() != T * kTriangleRecordWords)
        return false;
    const UInt32 row = dr::arange<UInt32>(T);
    const UInt32 base = row * kTriangleRecordWords;
    auto first = [&](const Float &x) { return x.size() == T ? x : dr::gather<Float>(x, row); };
    const Bool ok = valid.size() == T ? valid : dr::gather<Bool>(valid, row);
    dr::scatter(records, first(eta_r), base + kTriangleRecordEtaR);
    dr::scatter(records, first(sigma), base + kTriangleRecordSigma);
    dr::scatter(records, dr::select(ok, first(gain), 0.f), base + kTriangleRecordGain);
    dr::scatter(records, first(mu_r), base + kTriangleRecordMuR);
    return true;
}

/// The device output arrays of one launch, owned by the call.
struct AccumOutputs {
    Float power, field[6];
    Int32 reflection_count, wedge_count, ray_index, prim_id, bounce_depth;
    Vector3f hit, normal, dir, source, initial_dir;
    Float src_power;

    AccumOutputs(size_t C, size_t W) {
        power = owned_filled<Float>(0.f, C);
        for (Float &f : field)
            f = owned_filled<Float>(0.f, C);
        reflection_count = owned_filled<Int32>(0, 1);
        wedge_count = owned_filled<Int32>(0, 1);
        ray_index = owned_filled<Int32>(-1, W);
        prim_id = owned_filled<Int32>(-1, W);
        bounce_depth = owned_filled<Int32>(-1, W);
        hit = record_detail::owned_zero3<Float>(W);
        normal = record_detail::owned_zero3<Float>(W);
        dir = record_detail::owned_zero3<Float>(W);
        source = record_detail::owned_zero3<Float>(W);
        initial_dir = record_detail::owned_zero3<Float>(W);
        src_power = owned_filled<Float>(0.f, W);
    }
};

} // namespace

AccumResultData<Float> Scene::accumulate_reflections(const RayData<Float> &ray, const Vector3f &tx_position,
                                                     const AccumGrid &grid, const MaterialData<Float> &material,
                                                     int max_bounces, const AccumOptions &options,
                                                     const Bool &active, const Vector3f &tx_polarization) {
    const int64_t cells = check_call(*this, max_bounces, grid, options);
    const size_t R = ray.o.x().size();
    if (R > (size_t) INT32_MAX)
        fail("ray fields must have matching widths.");
    const int C = (int) cells;
    const int cap = options.wedge_capacity;
    ScopedAuditGroup group(kAuditAccumulateReflections);
    AccumResultData<Float> result((int) R, max_bounces, C, cap);
    if (R == 0)
        return result;

    // Widths: every component the device reads, one lane broadcast.
    const char *ray_msg = "ray fields must have matching widths.";
    const Vector3f o = at_width3(ray.o, R, ray_msg), d = at_width3(ray.d, R, ray_msg);
    Float tmax = at_width(ray.tmax, R, ray_msg);
    const Vector3f tx = at_width3(tx_position, R, "tx_position width must be 1 or match ray count.");
    const Vector3f pol = at_width3(tx_polarization, R, "tx_polarization width must be 1 or match ray count.");
    const size_t M = material.eta_r.size();
    if (M < 1)
        fail("material payload must not be empty.");
    if (material.sigma.size() != M || material.gain.size() != M || material.mu_r.size() != M ||
        material.valid.size() != M)
        fail("material payload fields must have matching widths.");
    const MeshTriangleInfo<Float> &rows = triangle_info_jit;
    if (M < rows.p0.x().size())
        fail("material payload must provide one entry per global primitive.");
    if (M > (size_t) INT32_MAX)
        fail("material payload fields must have matching widths.");

    const bool cuda = trace_backend_kind == TraceBackendKind::cuda;
    OptixLaunchScenes launch_scenes;
    std::shared_ptr<OptixLaunchPipeline> *slot = nullptr;
    if (!cuda) {
        launch_scenes = optix_launch_scenes();
        check_launch_ready(launch_scenes, fail);
        slot = &launch_pipelines[(size_t) LaunchPipelineSlot::ReflectionAccumulation];
        ensure_launch_pipeline(*slot, launch_scenes.primary->context(), launch_scenes.mesh_count,
                               reflection_accumulation_config());
    }

    // Rays the device follows: valid rays whose transmitter vectors are finite.
    Bool valid = ray_validity_mask(RayData<Float>(o, d, tmax), active);
    for (size_t a = 0; a < 3; ++a)
        valid = valid && (dr::abs(tx.entry(a)) < record_detail::kInf) && (dr::abs(pol.entry(a)) < record_detail::kInf);
    if (valid.size() != R)
        valid = valid || dr::zeros<Bool>(R);
    if (!dr::any(valid))
        return result;

    Vector3f p0 = rows.p0, e1 = rows.e1, e2 = rows.e2, fn = rows.face_normal;
    Int32 face_offsets = mesh_face_offsets;
    Float eta_r = material.eta_r, sigma = material.sigma, gain = material.gain, mu_r = material.mu_r;
    Bool mat_valid = material.valid;
    const bool packed = write_record_material(triangle_records, p0.x().size(), eta_r, sigma, gain, mu_r, mat_valid);
    Vector3f ro = o, rd = d, txp = tx, txq = pol;
    dr::eval(ro, rd, tmax, txp, txq, valid, p0, e1, e2, fn, face_offsets, eta_r, sigma, gain, mu_r, mat_valid,
             triangle_records);

    const size_t W = (size_t) (cap > 1 ? cap : 1);
    AccumOutputs out((size_t) C, W);

    shared::optix::AccumParams params;
    std::memset(&params, 0, sizeof params);
    if (!cuda) {
        params.traversable = launch_scenes.primary->ias_handle();
        if (launch_scenes.dynamic && launch_scenes.dynamic->is_built())
            params.traversable_dynamic = launch_scenes.dynamic->ias_handle();
        params.trace_dynamic = launch_scenes.split;
    }
    for (int a = 0; a < 3; ++a) {
        params.tri.p0[a] = ptr(p0.entry(a));
        params.tri.e1[a] = ptr(e1.entry(a));
        params.tri.e2[a] = ptr(e2.entry(a));
        params.tri.normal[a] = ptr(fn.entry(a));
        params.ray_o[a] = ro.entry(a).data();
        params.ray_d[a] = rd.entry(a).data();
        params.tx_position[a] = txp.entry(a).data();
        params.tx_polarization[a] = txq.entry(a).data();
    }
    params.face_offsets = ptr(face_offsets);
    params.tri_records = packed ? (const shared::multipath::TriangleRecord *) triangle_records.data() : nullptr;
    params.mesh_count = (uint32_t) num_meshes;
    params.triangle_count = (uint32_t) p0.x().size();
    params.ray_tmax = tmax.data();
    params.ray_active = (const uint8_t *) valid.data();
    params.ray_count = (uint32_t) R;
    params.max_bounces = max_bounces;
    params.wavelength = options.wavelength;
    params.k = options.k;
    params.solid_angle_per_ray = options.solid_angle_per_ray;
    params.cell_area = options.cell_area;
    params.seed = (uint32_t) options.seed;
    params.rr_depth = options.rr_depth;
    params.rr_prob = options.rr_prob;
    params.stop_threshold = options.stop_threshold;
    params.grid = { grid.axis,       grid.position,   grid.coord0_min, grid.coord0_max,
                    grid.coord1_min, grid.coord1_max, grid.resolution0, grid.resolution1 };
    params.mat = { eta_r.data(), sigma.data(), gain.data(), mu_r.data(), (const uint8_t *) mat_valid.data() };
    params.material_count = (int32_t) M;
    params.collect_wedges = options.collect_wedges ? 1 : 0;
    params.collect_wedge_prefixes = options.collect_wedge_prefixes ? 1 : 0;
    params.wedge_capacity = cap;
    params.wedge_sample_stride = options.wedge_sample_stride;
    params.out_power = out.power.data();
    for (int j = 0; j < 3; ++j)
        for (int c = 0; c < 2; ++c)
            params.out_field[j][c] = out.field[2 * j + c].data();
    params.out_reflection_count = (uint32_t *) out.reflection_count.data();
    params.out_wedge_count = (uint32_t *) out.wedge_count.data();
    params.out_wedge_ray_index = out.ray_index.data();
    params.out_wedge_prim_id = out.prim_id.data();
    params.out_wedge_bounce_depth = out.bounce_depth.data();
    params.out_wedge_src_power = out.src_power.data();
    for (int a = 0; a < 3; ++a) {
        params.out_wedge_hit[a] = out.hit.entry(a).data();
        params.out_wedge_normal[a] = out.normal.entry(a).data();
        params.out_wedge_dir[a] = out.dir.entry(a).data();
        params.out_wedge_source[a] = out.source.entry(a).data();
        params.out_wedge_initial_dir[a] = out.initial_dir.entry(a).data();
    }
    // Native code reads the inputs and writes the cleared outputs by raw
    // pointer: both must be complete first.
    jit_sync_thread();

    if (cuda)
        cuda_backend().run_reflection_accumulation(params, (int32_t) R);
    else
        (*slot)->launch(0, &params, sizeof(shared::optix::AccumParams), (int32_t) R);

    result.reflection_power = out.power;
    result.reflection_field_x = dr::Complex<Float>(out.field[0], out.field[1]);
    result.reflection_field_y = dr::Complex<Float>(out.field[2], out.field[3]);
    result.reflection_field_z = dr::Complex<Float>(out.field[4], out.field[5]);
    result.reflection_count = out.reflection_count;
    WedgeEventsData<Float> &we = result.wedge_events;
    we.capacity = cap;
    we.count = out.wedge_count;
    we.ray_index = out.ray_index;
    we.hit_points = out.hit;
    we.normals = out.normal;
    we.prim_id = out.prim_id;
    we.directions = out.dir;
    we.source_points = out.source;
    we.src_power = out.src_power;
    we.initial_directions = out.initial_dir;
    we.bounce_depth = out.bounce_depth;
    return result;
}

} // namespace zarn
