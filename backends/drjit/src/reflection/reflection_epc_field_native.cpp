// Scene::trace_refl_epc_field, native forms: the EPC path search (directly
// from the transmitters over the slot planes, or along rays through
// Scene::trace_refl_epc), then the field kernel over the paths it found.
#include "reflection/reflection_epc.h"
#include "reflection/reflection_epc_field.h"

#include "launch/cuda_multipath.h"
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

// Prefix of every error message of the native field forms; fail puts it before the text, followed
// by ": ".
constexpr const char *kOp = "Scene::trace_refl_epc_field()";

// Throws a std::runtime_error and never returns, so a failed check ends the call before any
// evaluation or launch.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(std::string(kOp) + ": " + what); }

// Gives nullptr for an empty array and its data pointer otherwise; used for scene and group tables
// that may legitimately have no lanes.
template <typename T> auto *ptr(T &a) { return a.size() == 0 ? nullptr : a.data(); }

// Broadcasts a one-lane array by adding zeros of the target width (one lane and width 4 gives four
// copies), and returns the array unchanged when it already has that width.
template <typename T> T widen(const T &x, size_t width) { return x.size() == width ? x : x + dr::zeros<T>(width); }

/// Width of a 3-vector whose x component must have one of the widths `a`
/// or `b`: y and z must have x's width or one lane (broadcast), else the
/// member's message. Returns x's width.
template <typename V> size_t width3(const V &v, size_t a, size_t b, const std::string &message) {
    const size_t w = v.x().size();
    if (w != a && w != b)
        fail(message);
    // Component 0 fixed w, so only y and z are checked here. With a = b = 4, widths (4, 1, 4) pass
    // and (4, 3, 4) fail.
    for (size_t c = 1; c < 3; ++c)
        if (v.entry(c).size() != w && v.entry(c).size() != 1)
            fail(message);
    return w;
}

/// Width of a 3-vector shared by every path or given per path: each
/// component has one lane or `n`; n when any has n, else 1.
template <typename T> size_t shared_width3(const T &v, size_t n, const std::string &message) {
    // Example with n = 5: widths (1, 5, 1) give 5, (1, 1, 1) give 1, and (5, 3, 1) fail on the 3.
    size_t w = 1;
    for (size_t c = 0; c < 3; ++c) {
        const size_t s = v.entry(c).size();
        if (s != 1 && s != n)
            fail(message);
        if (s == n)
            w = n;
    }
    return w;
}

// Widens each component on its own; a component that already has w lanes is kept as it is.
template <typename V> V widen3(const V &v, size_t w) { return V(widen(v.x(), w), widen(v.y(), w), widen(v.z(), w)); }

/// The checks every form makes first; false when there is nothing to do.
template <typename Opts> void common_checks(Scene &scene, int B, const Opts &options) {
    // Checks run in this order, so a scene that is not built is reported before pending updates,
    // and scene state before any argument.
    if (!scene.is_ready())
        fail("scene is not built.");
    if (scene.pending_updates)
        fail("scene has pending updates. Call Scene::sync() first.");
    if (B < 1)
        fail("max_bounces must be positive.");
    if (B > multipath::kEpcMaxBounces)
        fail("max_bounces exceeds the native EPC limit.");
    // Written as a negated comparison so that NaN fails as well as zero and negative values.
    if (!(options.omega > 0.f))
        fail("omega must be positive.");
    if (!(options.wavelength > 0.f))
        fail("wavelength must be positive.");
}

// The text lives in a thread-local buffer that each call overwrites, so the pointer stays valid
// only until the next call on the same thread; every caller passes it straight to fail, which
// copies it.
const char *slot_message(const char *name) {
    static thread_local std::string text;
    text = std::string(name) + " width must be n_rays * max_bounces.";
    return text.c_str();
}

/// Material and normal arrays of the slots, each at n * B lanes.
struct SlotArrays {
    // The normal is widened to flat lanes; the four material arrays are kept as given, having been
    // checked to be exactly flat lanes.
    Vector3f normal;
    Float eta_r, mu_r, sigma, gain;
};

// Unlike the normal, whose y and z may broadcast, each material array must have exactly flat
// lanes. The normal is checked first, then eta_r, mu_r, sigma and gain, and the first failure is
// reported.
SlotArrays check_slots(const ReflEpcFieldOptions &o, size_t flat) {
    width3(o.slot_plane_normal, flat, flat, slot_message("slot_plane_normal"));
    const std::pair<const char *, const Float *> materials[] = {
        { "slot_eta_r", &o.slot_eta_r }, { "slot_mu_r", &o.slot_mu_r },
        { "slot_sigma", &o.slot_sigma }, { "slot_gain", &o.slot_gain } };
    for (const auto &m : materials)
        if (m.second->size() != flat)
            fail(slot_message(m.first));
    return { widen3(o.slot_plane_normal, flat), o.slot_eta_r, o.slot_mu_r, o.slot_sigma, o.slot_gain };
}

/// Fills the field record from the path search's arrays and the result's
/// outputs, then starts the field kernel.
void run_field(ReflEpcFieldData<Float> &result, const ReflEpcFieldOptions &o, size_t n, int B, Bool &valid,
               Int32 &bounce_count, Float &path_length, Vector3f &points, Vector3f &plane_normals,
               Int32 &resolved, Int32 &groups, Vector3f &start, Vector3f &receiver, SlotArrays &slots,
               Vector3f &polarization) {
    // Cleared first so that every member not set below keeps the value clear_refl_epc_field_params
    // gives it. Per-path inputs have n lanes and per-slot inputs flat lanes; all pointers point
    // into the caller's arrays, which must outlive the kernel.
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
    // Receiver and polarization widths (1 or n) are passed alongside their pointers so the kernel
    // can tell a shared value from a per-path one.
    fp.receiver_width = (int32_t) receiver.x().size();
    // Geometry outputs and their inputs are wired only when return_geom and the matching flag are
    // both set.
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
    // The six arrays are filled in the order x re, x im, y re, y im, z re, z im, matching
    // out_field[0] to out_field[5].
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

// Transmitter form: the path search starts directly at the transmitters and uses the caller's slot
// planes, running on the software backend or an OptiX pipeline.
ReflEpcFieldData<Float> Scene::trace_refl_epc_field(const Vector3f &tx_position, const Vector3f &receiver,
                                                    int max_bounces, const ReflEpcFieldOptions &options,
                                                    const Bool &active) {
    ScopedAuditGroup group(kAuditTraceReflections);
    const int B = max_bounces;
    common_checks(*this, B, options);
    const size_t n = tx_position.x().size();
    // The record is built before the width checks, so n == 0 returns an empty record even if other
    // members have mismatched widths.
    ReflEpcFieldData<Float> result(n, B, options, kOp);
    if (n == 0)
        return result;
    // For example, n = 3 transmitters and B = 2 bounces give 6 slots.
    const size_t flat = n * (size_t) B;

    // x fixes n, so this only checks that y and z also have n lanes; transmitters may not
    // broadcast.
    width3(tx_position, n, n, "tx_position components must have matching widths.");
    const size_t receivers =
        shared_width3(receiver, n, "receiver width must be 1 or match transmitter count.");
    // Here expected_prim_ids is required at exactly flat lanes; an empty array is rejected.
    const int64_t E = (int64_t) options.expected_prim_ids.size();
    if (E != (int64_t) flat)
        fail(slot_message("expected_prim_ids"));
    width3(options.slot_plane_point, flat, flat, slot_message("slot_plane_point"));
    SlotArrays slots = check_slots(options, flat);
    const size_t pol_width = shared_width3(options.tx_polarization, n,
                                    "tx_polarization width must be 1 or match transmitter count.");
    const ReflEpcIgnoreMode mode = options.ignore_mode();
    // The group tables are checked against the scene's triangle count and the transmitter count;
    // the stride is the largest group size the device reads.
    const EpcGroupTables tables =
        check_epc_group_tables(options, mode, (int64_t) triangle_info_jit.p0.x().size(), (int64_t) n,
                               "final_ignore_group_ids width must be 1 or match transmitter count.", fail);
    const int64_t I = tables.ids, G = tables.groups_count, F = tables.finals, stride = tables.stride;
    const bool groups = tables.present;

    Vector3f tx = widen3(tx_position, n);
    Vector3f rx = widen3(receiver, receivers);
    // The mask is read at n lanes as well.
    if (active.size() != 1 && active.size() != n)
        fail("active width must be 1 or match transmitter count.");
    // The validity mask of the segments from tx to rx, combined with active, is widened to n so
    // the device reads n lanes.
    Bool mask = widen(segment_valid_mask(tx, rx, active), n);
    // Returning here skips the launch entirely.
    if (!dr::any(mask)) {
        // Unwritten lanes keep the record's sentinels; the start points are
        // known without any path.
        if (options.return_endpoints)
            result.tx_pos = Vector3f(Float(tx.x()), Float(tx.y()), Float(tx.z()));
        return result;
    }

    // The CUDA software backend needs no OptiX pipeline; otherwise the pipeline slot and
    // configuration depend on whether the scenes are split.
    const bool cuda = trace_backend_kind == TraceBackendKind::cuda;
    OptixLaunchScenes launch_scenes;
    std::shared_ptr<OptixLaunchPipeline> *slot = nullptr;
    if (!cuda) {
        launch_scenes = optix_launch_scenes();
        check_launch_ready(launch_scenes, fail);
        const bool split = launch_scenes.split;
        slot = &launch_pipelines[(size_t) (split ? LaunchPipelineSlot::ReflectionEpcDirect
                                                 : LaunchPipelineSlot::ReflectionEpcDirectPrimary)];
        ensure_launch_pipeline(*slot, launch_scenes.primary->context(), launch_scenes.mesh_count,
                               split ? reflection_epc_direct_config() : reflection_epc_direct_primary_config());
    }

    Int32 expected = options.expected_prim_ids;
    Vector3f plane_point = widen3(options.slot_plane_point, flat);
    Vector3f pol = widen3(options.tx_polarization, pol_width);
    // Evaluating here materialises every input, so the raw data() pointers taken below refer to
    // computed memory. The optional group tables are evaluated in a second pass, only when they
    // are present.
    dr::schedule(tx, rx, mask, expected, plane_point, slots.normal, slots.eta_r, slots.mu_r, slots.sigma,
                 slots.gain, pol);
    dr::eval();
    Int32 group_id = options.surface_group_id, group_size = options.surface_group_size,
          members = options.surface_group_members, final_groups = options.final_ignore_group_ids;
    if (groups)
        dr::schedule(group_id, group_size, members);
    if (F > 0)
        dr::schedule(final_groups);
    dr::eval();
    // The triangle arrays and face offsets are read next by pointer, so the global geometry must
    // be evaluated first.
    ensure_global_geometry_evaluated();
    Vector3f p0 = triangle_info_jit.p0, e1 = triangle_info_jit.e1, e2 = triangle_info_jit.e2,
             fn = triangle_info_jit.face_normal;
    Int32 face_offsets = mesh_face_offsets;

    // Fresh output arrays, filled with sentinels, that the path search writes into.
    ReflEpcOutputs out(n, B);
    ReflEpcParams params;
    // Zeroing makes every pointer the code below does not set null and every count zero.
    std::memset(&params, 0, sizeof params);
    if (!cuda) {
        params.traversable = launch_scenes.primary->ias_handle();
        // The dynamic traversable is set only when the scenes are split and a built dynamic scene
        // exists, while trace_dynamic follows split alone.
        if (launch_scenes.split && launch_scenes.dynamic && launch_scenes.dynamic->is_built())
            params.traversable_dynamic = launch_scenes.dynamic->ias_handle();
        params.trace_dynamic = launch_scenes.split ? 1 : 0;
    }
    for (size_t a = 0; a < 3; ++a) {
        // Triangle arrays go through ptr because the scene may have no triangles; the widened
        // inputs always have lanes.
        params.tri.p0[a] = ptr(p0.entry(a));
        params.tri.e1[a] = ptr(e1.entry(a));
        params.tri.e2[a] = ptr(e2.entry(a));
        params.tri.normal[a] = ptr(fn.entry(a));
        params.source[a] = tx.entry(a).data();
        params.plane_point[a] = plane_point.entry(a).data();
        params.plane_normal[a] = slots.normal.entry(a).data();
        params.receiver[a] = rx.entry(a).data();
    }
    params.face_offsets = ptr(face_offsets);
    params.mesh_count = num_meshes;
    params.triangle_count = (int32_t) p0.x().size();
    params.expected_prim_ids = expected.data();
    params.expected_prim_count = (int32_t) E;
    if (groups) {
        params.surface_group_id = ptr(group_id);
        params.surface_group_size = ptr(group_size);
        params.surface_group_members = ptr(members);
        params.surface_max_group_size = (int32_t) stride;
    }
    params.surface_group_id_count = (int32_t) I;
    params.group_count = (int32_t) G;
    // Mode 1 is used only for the SurfaceGroup ignore mode, and 0 for every other mode.
    params.visibility_mode = mode == ReflEpcIgnoreMode::SurfaceGroup ? 1 : 0;
    params.final_ignore_group_ids = F > 0 ? final_groups.data() : nullptr;
    params.final_ignore_count = (int32_t) F;
    params.receiver_count = (int32_t) receivers;
    params.active = (const uint8_t *) mask.data();
    params.item_count = (uint32_t) n;
    params.max_bounces = B;
    params.plane_tolerance = options.plane_tolerance;
    out.fill(params);
    // Pending JIT work must finish before the device reads and writes through raw pointers.
    jit_sync_thread();

    if (cuda)
        cuda_backend().run_reflection_epc(params, true, true, (int32_t) n);
    else
        (*slot)->launch(0, &params, sizeof(ReflEpcParams), (int32_t) n);

    // The field kernel reads the path search's outputs directly; releasing out afterwards drops
    // them, so only the field record is returned.
    run_field(result, options, n, B, out.valid, out.bounce_count, out.path_length, out.points, out.plane_normals,
              out.resolved_prim_ids, out.surface_group_ids, tx, rx, slots, pol);
    out.release();
    return result;
}

// Ray form: the path search is trace_refl_epc, which checks the rays, groups and expected ids
// through options.epc_options(). This form only checks the receiver, slot normals and materials,
// and polarization.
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
    SlotArrays slots = check_slots(options, flat);
    const size_t pol_width =
        shared_width3(options.tx_polarization, n, "tx_polarization width must be 1 or match ray count.");
    Vector3f pol = widen3(options.tx_polarization, pol_width);
    // These arrays are evaluated before the path search so that its own synchronisation covers
    // them before run_field reads them.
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

// Entry point for the AD types: it runs the shared checks and builds the record, then throws for
// any non-empty input. Receiver and active are unused.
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
