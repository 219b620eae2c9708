// Scene::trace_refl_epc_field, native forms: the EPC path search (directly
// from the transmitters over the slot planes, or along rays through
// Scene::trace_refl_epc), then the field kernel over the paths it found.
#include "reflection/reflection_epc.h"
#include "reflection/reflection_epc_field.h"

#include "launch/native_query.h"
#include "reflection/reflection_epc_field_checks.h"
#include "reflection/reflection_epc_device.h"
#include "platform/launch_audit.h"
#include "launch/launch_pipeline.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "rays/segment_visibility.h"
#include "scene/trace_cuda.h"

#include <drjit-core/jit.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

using shared::optix::ReflEpcParams;

using native::ptr;
using native::widen;
using native::widen3;
using namespace epc_field;

/// Material and normal arrays of the slots, each at n * B lanes.
struct SlotArrays {
    Vector3f normal;
    Float eta_r, mu_r, sigma, gain;
};

SlotArrays slot_arrays(const ReflEpcFieldOptions &o, size_t flat) {
    return { widen3(o.slot_plane_normal, flat), o.slot_eta_r, o.slot_mu_r, o.slot_sigma, o.slot_gain };
}

/// Fills the field record from the path search's arrays and the result's
/// outputs, then starts the field kernel.
void run_field(ReflEpcFieldData<Float> &result, const ReflEpcFieldOptions &o, size_t n, int B, Bool &valid,
               Int32 &bounce_count, Float &path_length, Vector3f &points, Vector3f &plane_normals,
               Int32 &resolved, Int32 &groups, Vector3f &start, Vector3f &receiver, SlotArrays &slots,
               Vector3f &polarization) {
    ReflEpcFieldParams fp;
    clear_refl_epc_field_params(fp);
    fp.n_rays = (int32_t) n;
    fp.max_bounces = B;
    fp.valid = (const uint8_t *) valid.data();
    fp.bounce_count = bounce_count.data();
    fp.path_length = path_length.data();
    for (size_t a = 0; a < 3; ++a) {
        fp.start[a] = start.entry(a).data();
        fp.receiver[a] = receiver.entry(a).data();
        fp.hit_point[a] = points.entry(a).data();
        fp.plane_normal[a] = plane_normals.entry(a).data();
        fp.slot_normal[a] = slots.normal.entry(a).data();
        fp.tx_polarization[a] = polarization.entry(a).data();
    }
    fp.receiver_width = (int32_t) receiver.x().size();
    const bool geom = o.return_geom;
    if (geom && o.return_resolved_prim_ids)
        fp.resolved_prim_ids = resolved.data();
    if (geom && o.return_surface_group_ids)
        fp.surface_group_ids = groups.data();
    fp.slot_eta_r = slots.eta_r.data();
    fp.slot_mu_r = slots.mu_r.data();
    fp.slot_sigma = slots.sigma.data();
    fp.slot_gain = slots.gain.data();
    fp.tx_polarization_width = (int32_t) polarization.x().size();
    fp.omega = o.omega;
    fp.wavelength = o.wavelength;
    fp.out_valid = (uint8_t *) result.valid.data();
    fp.out_bounce_count = result.bounce_count.data();
    fp.out_path_length = result.path_length.data();
    Float *fields[6] = { &result.field_x_re, &result.field_x_im, &result.field_y_re,
                         &result.field_y_im, &result.field_z_re, &result.field_z_im };
    for (size_t c = 0; c < 6; ++c)
        fp.out_field[c] = fields[c]->data();
    for (size_t a = 0; a < 3; ++a) {
        if (o.return_endpoints) {
            fp.out_tx_pos[a] = result.tx_pos.entry(a).data();
            fp.out_first_hit[a] = result.first_hit.entry(a).data();
            fp.out_last_hit[a] = result.last_hit.entry(a).data();
        }
        if (geom && o.return_hit_points)
            fp.out_hit_points[a] = result.hit_points.entry(a).data();
        if (geom && o.return_normals)
            fp.out_normals[a] = result.normals.entry(a).data();
    }
    if (geom && o.return_resolved_prim_ids)
        fp.out_resolved_prim_ids = result.resolved_prim_ids.data();
    if (geom && o.return_surface_group_ids)
        fp.out_surface_group_ids = result.surface_group_ids.data();
    // The kernel reads and writes by raw pointer: everything must be done.
    jit_sync_thread();
    reflection_epc_field_gpu(fp);
}

} // namespace

ReflEpcFieldData<Float> Scene::trace_refl_epc_field(const Vector3f &tx_position, const Vector3f &receiver,
                                                    int max_bounces, const ReflEpcFieldOptions &options,
                                                    const Bool &active) {
    ScopedAuditGroup group(kAuditTraceReflections);
    const int B = max_bounces;
    common_checks(*this, B, options);
    const size_t n = tx_position.x().size();
    ReflEpcFieldData<Float> result(n, B, options, kOp);
    if (n == 0)
        return result;
    const size_t flat = n * (size_t) B;

    const TxFormWidths widths = check_tx_form(options, tx_position, receiver, n, flat);
    const size_t receivers = widths.receivers, pol_width = widths.polarizations;
    const int64_t E = (int64_t) options.expected_prim_ids.size();
    SlotArrays slots = slot_arrays(options, flat);
    const ReflEpcIgnoreMode mode = options.ignore_mode();
    const EpcGroupTables tables =
        check_epc_group_tables(options, mode, (int64_t) triangle_info_jit.p0.x().size(), (int64_t) n,
                               "final_ignore_group_ids width must be 1 or match transmitter count.", fail);
    const int64_t F = tables.finals;
    const bool groups = tables.present;

    Vector3f tx = widen3(tx_position, n);
    Vector3f rx = widen3(receiver, receivers);
    // The mask is read at n lanes as well.
    if (active.size() != 1 && active.size() != n)
        fail("active width must be 1 or match transmitter count.");
    Bool mask = widen(segment_valid_mask(tx, rx, active), n);
    if (!dr::any(mask)) {
        // Unwritten lanes keep the record's sentinels; the start points are
        // known without any path.
        if (options.return_endpoints)
            result.tx_pos = Vector3f(Float(tx.x()), Float(tx.y()), Float(tx.z()));
        return result;
    }

    native::NativeLaunch launch(*this, fail);
    const LaunchPipelineSlot slot =
        launch.split() ? LaunchPipelineSlot::ReflectionEpcDirect : LaunchPipelineSlot::ReflectionEpcDirectPrimary;
    if (!launch.software())
        launch.pipeline(slot);

    EpcTableArrays tables_in{ options.expected_prim_ids, options.surface_group_id, options.surface_group_size,
                              options.surface_group_members, options.final_ignore_group_ids };
    Int32 &expected = tables_in.expected;
    Vector3f plane_point = widen3(options.slot_plane_point, flat);
    Vector3f pol = widen3(options.tx_polarization, pol_width);
    dr::schedule(tx, rx, mask, expected, plane_point, slots.normal, slots.eta_r, slots.mu_r, slots.sigma,
                 slots.gain, pol);
    dr::eval();
    if (groups)
        dr::schedule(tables_in.group_id, tables_in.group_size, tables_in.members);
    if (F > 0)
        dr::schedule(tables_in.final_groups);
    dr::eval();
    ensure_global_geometry_evaluated();
    native::SceneRows rows(*this);

    ReflEpcOutputs out(n, B);
    ReflEpcParams params;
    std::memset(&params, 0, sizeof params);
    launch.fill_scenes(params);
    for (size_t a = 0; a < 3; ++a) {
        params.source[a] = tx.entry(a).data();
        params.plane_point[a] = plane_point.entry(a).data();
        params.plane_normal[a] = slots.normal.entry(a).data();
        params.receiver[a] = rx.entry(a).data();
    }
    rows.fill(params);
    fill_epc_tables(params, tables_in, tables, E, mode);
    params.receiver_count = (int32_t) receivers;
    params.active = (const uint8_t *) mask.data();
    params.item_count = (uint32_t) n;
    params.max_bounces = B;
    params.plane_tolerance = options.plane_tolerance;
    out.fill(params);
    launch.run(params, (int32_t) n, { slot },
               [&](CudaTraceBackend &b, ReflEpcParams &q) { b.run_reflection_epc(q, true, true, (int32_t) n); });

    run_field(result, options, n, B, out.valid, out.bounce_count, out.path_length, out.points, out.plane_normals,
              out.resolved_prim_ids, out.surface_group_ids, tx, rx, slots, pol);
    out.release();
    return result;
}

ReflEpcFieldData<Float> Scene::trace_refl_epc_field(const RayData<Float> &ray, const Vector3f &receiver,
                                                    int max_bounces, const ReflEpcFieldOptions &options,
                                                    const Bool &active) {
    ScopedAuditGroup group(kAuditTraceReflections);
    const int B = max_bounces;
    common_checks(*this, B, options);
    const size_t n = ray.o.x().size();
    ReflEpcFieldData<Float> result(n, B, options, kOp);
    if (n == 0)
        return result;
    const size_t flat = n * (size_t) B;
    const size_t receivers = shared_width3(receiver, n, "receiver width must be 1 or match ray count.");
    check_slot_arrays(options, flat);
    SlotArrays slots = slot_arrays(options, flat);
    const size_t pol_width =
        shared_width3(options.tx_polarization, n, "tx_polarization width must be 1 or match ray count.");
    Vector3f pol = widen3(options.tx_polarization, pol_width);
    dr::schedule(slots.normal, slots.eta_r, slots.mu_r, slots.sigma, slots.gain, pol);
    dr::eval();

    ReflEpcData<Float> paths = trace_refl_epc(ray, receiver, B, options.epc_options(), active);
    // trace_refl_epc accepted the ray arrays: each has n lanes or one.
    Vector3f start = widen3(ray.o, n);
    Vector3f rx = widen3(receiver, receivers);
    run_field(result, options, n, B, paths.valid, paths.bounce_count, paths.path_length, paths.reflection_points,
              paths.plane_normals, paths.resolved_prim_ids, paths.surface_group_ids, start, rx, slots, pol);
    return result;
}

ReflEpcFieldData<FloatAD> Scene::trace_refl_epc_field(const RayData<FloatAD> &ray, const Vector3fAD &,
                                                      int max_bounces, const ReflEpcFieldOptionsAD &options,
                                                      const BoolAD &) {
    ScopedAuditGroup group(kAuditTraceReflections);
    common_checks(*this, max_bounces, options);
    const size_t n = ray.o.x().size();
    ReflEpcFieldData<FloatAD> result(n, max_bounces, options, kOp);
    if (n > 0)
        fail("native EPC field is a non-AD native fast path. Pass a non-AD Ray and detached receiver positions.");
    return result;
}

} // namespace zarn
