// The native reflection accumulation: one device thread per ray (OptiX
// programs on the stand-in or the GPU, or the software backend's kernel)
// adds the field of every reflected segment to the cell where it crosses the
// receiver plane; the host checks the call, clears the outputs and hands
// them to the result without copies.
#include "reflection/reflection_accumulation.h"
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


namespace {

using accum_detail::check_call;
using shared::optix::AccumParams;
using accum_detail::fail;
using native::at_width;
using native::at_width3;
using native::ptr;
using record_detail::owned_filled;

/// Writes the material words of the scene's triangle records (the first T
/// entries of the payload; an invalid entry's gain as 0); false when the
/// scene has no records.
bool write_record_material(Float &records, size_t T, const Float &eta_r, const Float &sigma, const Float &gain,
                           const Float &mu_r, const Bool &valid) {
    using namespace shared::multipath;
    // Returns false when there are no triangles or the payload is not exactly T records; the
    // caller then passes no records, and the device reads the material rows instead.
    if (T == 0 || records.size() != T * kTriangleRecordWords)
        return false;
    const UInt32 row = dr::arange<UInt32>(T);
    // Word offset of each record: with kTriangleRecordWords words per record, row 3 starts at word
    // 3 * kTriangleRecordWords, and each field adds its own word index.
    const UInt32 base = row * kTriangleRecordWords;
    // Uses an array as is when it has exactly T entries and otherwise gathers its first T entries;
    // accumulation_inputs has already required the material payload to be at least as wide as the
    // scene's triangles.
    auto first = [&](const Float &x) { return x.size() == T ? x : dr::gather<Float>(x, row); };
    const Bool ok = valid.size() == T ? valid : dr::gather<Bool>(valid, row);
    dr::scatter(records, first(eta_r), base + kTriangleRecordEtaR);
    dr::scatter(records, first(sigma), base + kTriangleRecordSigma);
    // An invalid material gets gain 0, so the device's Fresnel coefficients for that triangle come
    // out 0 and it does not reflect.
    dr::scatter(records, dr::select(ok, first(gain), 0.f), base + kTriangleRecordGain);
    dr::scatter(records, first(mu_r), base + kTriangleRecordMuR);
    return true;
}

/// The device output arrays of one launch, owned by the call.
struct AccumOutputs {
    // The six field arrays hold x real, x imaginary, y real, y imaginary, z real, z imaginary, in
    // the order fill and into pair them.
    Float power, field[6];
    Int32 reflection_count, wedge_count, ray_index, prim_id, bounce_depth;
    Vector3f hit, normal, dir, source, initial_dir;
    Float src_power;

    // C is the number of receiver cells and W the number of wedge slots. Wedge index arrays start
    // at -1 and the others at 0, so a slot the device never writes reads as empty.
    AccumOutputs(size_t C, size_t W) {
        power = owned_filled<Float>(0.f, C);
        for (Float &f : field)
            f = owned_filled<Float>(0.f, C);
        // Single-element counters that the device raises with 32-bit atomic adds, through the
        // unsigned pointers set in fill.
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

    /// Points the record at the outputs.
    void fill(AccumParams &p) {
        p.out_power = power.data();
        for (int j = 0; j < 3; ++j)
            for (int c = 0; c < 2; ++c)
                p.out_field[j][c] = field[2 * j + c].data();
        p.out_reflection_count = (uint32_t *) reflection_count.data();
        p.out_wedge_count = (uint32_t *) wedge_count.data();
        p.out_wedge_ray_index = ray_index.data();
        p.out_wedge_prim_id = prim_id.data();
        p.out_wedge_bounce_depth = bounce_depth.data();
        p.out_wedge_src_power = src_power.data();
        for (int a = 0; a < 3; ++a) {
            p.out_wedge_hit[a] = hit.entry(a).data();
            p.out_wedge_normal[a] = normal.entry(a).data();
            p.out_wedge_dir[a] = dir.entry(a).data();
            p.out_wedge_source[a] = source.entry(a).data();
            p.out_wedge_initial_dir[a] = initial_dir.entry(a).data();
        }
    }

    /// Hands the outputs to the result without copies.
    void into(AccumResultData<Float> &result, int cap) const {
        // The result takes references to the same device arrays, so into must run only after the
        // launch has written them.
        result.reflection_power = power;
        result.reflection_field_x = dr::Complex<Float>(field[0], field[1]);
        result.reflection_field_y = dr::Complex<Float>(field[2], field[3]);
        result.reflection_field_z = dr::Complex<Float>(field[4], field[5]);
        result.reflection_count = reflection_count;
        WedgeEventsData<Float> &we = result.wedge_events;
        we.capacity = cap;
        we.count = wedge_count;
        we.ray_index = ray_index;
        we.hit_points = hit;
        we.normals = normal;
        we.prim_id = prim_id;
        we.directions = dir;
        we.source_points = source;
        we.src_power = src_power;
        we.initial_directions = initial_dir;
        we.bounce_depth = bounce_depth;
    }
};

/// Every member the device reads at R lanes (one lane broadcast), and the
/// material width, checked in the order callers see the messages.
struct AccumInputs {
    // Ray and transmitter vectors, each brought to R lanes, and the checked material width M.
    Vector3f o, d;
    Float tmax;
    Vector3f tx, pol;
    size_t M;
};

// Each at_width call accepts width 1 (broadcast) or R and calls fail with its message otherwise.
// The order of the checks decides which message a caller sees first.
AccumInputs accumulation_inputs(const Scene &scene, const RayData<Float> &ray, const Vector3f &tx_position,
                                const Vector3f &tx_polarization, const MaterialData<Float> &material, size_t R) {
    const char *ray_msg = "ray fields must have matching widths.";
    AccumInputs in;
    in.o = at_width3(ray.o, R, fail, ray_msg);
    in.d = at_width3(ray.d, R, fail, ray_msg);
    in.tmax = at_width(ray.tmax, R, fail, ray_msg);
    in.tx = at_width3(tx_position, R, fail, "tx_position width must be 1 or match ray count.");
    in.pol = at_width3(tx_polarization, R, fail, "tx_polarization width must be 1 or match ray count.");
    in.M = native::check_material(material, material.eta_r.size(), fail);
    // M must cover every global primitive, because the device indexes materials by global id.
    if (in.M < scene.triangle_info_jit.p0.x().size())
        fail("material payload must provide one entry per global primitive.");
    // M is handed to the device as an int32 material_count.
    if (in.M > (size_t) INT32_MAX)
        fail("material payload fields must have matching widths.");
    return in;
}

/// The scalars of the options and the grid.
void fill_options(AccumParams &p, const AccumOptions &options, const AccumGrid &grid) {
    // Plain copies of the options. The seed is cut to 32 bits for the device's hash draw.
    p.wavelength = options.wavelength;
    p.k = options.k;
    p.solid_angle_per_ray = options.solid_angle_per_ray;
    p.cell_area = options.cell_area;
    p.seed = (uint32_t) options.seed;
    p.rr_depth = options.rr_depth;
    p.rr_prob = options.rr_prob;
    p.stop_threshold = options.stop_threshold;
    p.grid = native::grid_record(grid);
    p.collect_wedges = options.collect_wedges ? 1 : 0;
    p.collect_wedge_prefixes = options.collect_wedge_prefixes ? 1 : 0;
    p.wedge_capacity = options.wedge_capacity;
    p.wedge_sample_stride = options.wedge_sample_stride;
}

} // namespace

AccumResultData<Float> Scene::accumulate_reflections(const RayData<Float> &ray, const Vector3f &tx_position,
                                                     const AccumGrid &grid, const MaterialData<Float> &material,
                                                     int max_bounces, const AccumOptions &options,
                                                     const Bool &active, const Vector3f &tx_polarization) {
    // check_call validates the bounce count, grid and options and returns the receiver cell count.
    const int64_t cells = check_call(*this, max_bounces, grid, options);
    const size_t R = ray.o.x().size();
    // The ray count goes to the device as ray_count and as the launch width, so it must fit in
    // int32.
    if (R > (size_t) INT32_MAX)
        fail("ray fields must have matching widths.");
    const int C = (int) cells;
    const int cap = options.wedge_capacity;
    ScopedAuditGroup group(kAuditAccumulateReflections);
    // The result is built at full size before either early return, so a call with no rays, or no
    // valid ray, returns it as constructed.
    AccumResultData<Float> result((int) R, max_bounces, C, cap);
    if (R == 0)
        return result;

    AccumInputs in = accumulation_inputs(*this, ray, tx_position, tx_polarization, material, R);

    native::NativeLaunch launch(*this, fail);
    if (!launch.software())
        launch.pipeline(LaunchPipelineSlot::ReflectionAccumulation);

    // Rays the device follows: valid rays whose transmitter vectors are finite.
    Bool valid = ray_validity_mask(RayData<Float>(in.o, in.d, in.tmax), active);
    // A ray is followed only if its transmitter position and polarization are finite in every
    // component.
    for (size_t a = 0; a < 3; ++a)
        valid = valid && (dr::abs(in.tx.entry(a)) < record_detail::kInf) &&
                (dr::abs(in.pol.entry(a)) < record_detail::kInf);
    // When every input was one lane the mask has width 1; OR with R zeros broadcasts it to R
    // lanes, because the device reads ray_active per ray.
    if (valid.size() != R)
        valid = valid || dr::zeros<Bool>(R);
    if (!dr::any(valid))
        return result;

    native::SceneRows rows(*this);
    MaterialData<Float> mat = material;
    // When packed, the material fields are written into the scene's triangle records so that one
    // record read gives both the normal and the material.
    const bool packed =
        write_record_material(triangle_records, rows.triangle_count(), mat.eta_r, mat.sigma, mat.gain, mat.mu_r, mat.valid);
    Vector3f ro = in.o, rd = in.d, txp = in.tx, txq = in.pol;
    Float &tmax = in.tmax;
    // Evaluates every array whose data() pointer goes into the record, so the pointers refer to
    // materialised device memory before the launch.
    dr::eval(ro, rd, tmax, txp, txq, valid, rows.p0, rows.e1, rows.e2, rows.normal, rows.face_offsets, mat.eta_r,
             mat.sigma, mat.gain, mat.mu_r, mat.valid, triangle_records);

    // At least one wedge slot is allocated even when the capacity is 0 or negative. The device
    // writes a slot only below wedge_capacity, so with such a capacity it writes none.
    const size_t W = (size_t) (cap > 1 ? cap : 1);
    AccumOutputs out((size_t) C, W);

    AccumParams params;
    // Zeroing the record leaves every unset pointer null and every unset count 0. The device
    // checks ray_tmax, ray_active and tri_records against null.
    std::memset(&params, 0, sizeof params);
    launch.fill_scenes(params);
    rows.fill(params);
    for (int a = 0; a < 3; ++a) {
        params.ray_o[a] = ro.entry(a).data();
        params.ray_d[a] = rd.entry(a).data();
        params.tx_position[a] = txp.entry(a).data();
        params.tx_polarization[a] = txq.entry(a).data();
    }
    // A null tri_records sends the device to the per-material rows in params.mat.
    params.tri_records = packed ? (const shared::multipath::TriangleRecord *) triangle_records.data() : nullptr;
    params.ray_tmax = tmax.data();
    params.ray_active = (const uint8_t *) valid.data();
    params.ray_count = (uint32_t) R;
    params.max_bounces = max_bounces;
    fill_options(params, options, grid);
    params.mat = native::material_rows(mat);
    params.material_count = (int32_t) in.M;
    out.fill(params);
    // Runs the launch on the software kernel or the OptiX pipeline. The callback is used for the
    // CUDA trace backend's own reflection accumulation entry point.
    launch.run(params, (int32_t) R, { LaunchPipelineSlot::ReflectionAccumulation },
               [&](CudaTraceBackend &b, AccumParams &q) { b.run_reflection_accumulation(q, (int32_t) R); });

    // The outputs are handed over only after the launch, so the result holds the accumulated
    // fields, counts and wedge events.
    out.into(result, cap);
    return result;
}

} // namespace zarn
