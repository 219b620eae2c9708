// The EPC item in plane mode, started as the EPC field query from
// transmitters starts it: the direct programs (slot 21, or 22 for the
// primary scene only) on the OptiX backend, the direct software kernel
// (true, primary) on the CUDA backend. Scene.trace_refl_epc reaches only the
// traced mode.
#include "reflection/records_reflection.h"
#include "reflection/reflection_epc.h"
#include "launch/launch_pipeline.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"

#include <drjit-core/jit.h>
#include <drjit/python.h>

#include <cstring>
#include <stdexcept>

namespace nb = nanobind;

namespace zarn::testing {

namespace {

// Returns nullptr for an empty array, so an absent optional input reaches the params as a null
// pointer rather than as the data pointer of an empty array.
template <typename T> auto *ptr(T &a) { return a.size() == 0 ? nullptr : a.data(); }

// Shapes: n is the transmitter count, and each item has B planes, so plane_point and plane_normal
// hold n*B entries. rx holds either one receiver shared by every item or one receiver per item.
// For example, n=4 and B=3 need planes of width 12, and expected of width 0 or 12.
nb::tuple refl_epc_planes(Scene &scene, Vector3f tx, Vector3f rx, int B, Int32 expected, Vector3f plane_point,
                          Vector3f plane_normal, bool primary, const ReflEpcOptions &options) {
    // The triangle arrays, mesh offsets and traversables below are read from the scene, so it must
    // be built with no pending updates.
    if (!scene.is_ready() || scene.pending_updates)
        throw std::runtime_error("refl_epc_planes: the scene must be built and synced.");
    const size_t n = tx.x().size();
    if (B < 1 || B > 8)
        throw std::runtime_error("refl_epc_planes: max_bounces must lie in [1, 8].");
    for (size_t a = 0; a < 3; ++a) {
        // Each component must match its own array's width, and the last test keeps rx's three
        // components at the same width as rx.x.
        if (tx.entry(a).size() != n || plane_point.entry(a).size() != n * B ||
            plane_normal.entry(a).size() != n * B || (rx.entry(a).size() != 1 && rx.entry(a).size() != n) ||
            rx.entry(a).size() != rx.x().size())
            throw std::runtime_error("refl_epc_planes: array widths do not fit.");
    }
    if (expected.size() != 0 && expected.size() != n * B)
        throw std::runtime_error("refl_epc_planes: expected_prim_ids width does not fit.");
    // Groups are used only when all three group arrays are non-empty, members covers group_size
    // times the max group size, and there is one group id per triangle. For example, 10 groups
    // with a max size of 4 need at least 40 members. Otherwise the group pointers stay null from
    // the memset.
    const bool groups = options.surface_group_id.size() && options.surface_group_size.size() &&
                        options.surface_group_members.size() &&
                        options.surface_group_members.size() >=
                            options.surface_group_size.size() * (size_t) options.surface_max_group_size &&
                        options.surface_group_id.size() == scene.triangle_info_jit.p0.x().size();
    ReflEpcOutputs out(n, B);
    Int32 group_id = options.surface_group_id, group_size = options.surface_group_size,
          members = options.surface_group_members, final_groups = options.final_ignore_group_ids;
    if (final_groups.size() != 0 && final_groups.size() != 1 && final_groups.size() != n)
        throw std::runtime_error("refl_epc_planes: final_ignore_group_ids width does not fit.");
    // Evaluates every input before the raw pointers are taken below, so that those pointers name
    // computed buffers.
    dr::eval(tx, rx, expected, plane_point, plane_normal, group_id, group_size, members, final_groups);
    scene.ensure_global_geometry_evaluated();
    // The local copies hold references to the scene's triangle buffers for the duration of the
    // launch.
    Vector3f p0 = scene.triangle_info_jit.p0, e1 = scene.triangle_info_jit.e1, e2 = scene.triangle_info_jit.e2,
             fn = scene.triangle_info_jit.face_normal;
    Int32 offsets = scene.mesh_face_offsets;

    shared::optix::ReflEpcParams p;
    // Zeroing covers every field not set below: traversable_dynamic, trace_dynamic and, when
    // groups is false, the group pointers and surface_max_group_size.
    std::memset(&p, 0, sizeof p);
    for (size_t a = 0; a < 3; ++a) {
        p.tri.p0[a] = ptr(p0.entry(a));
        p.tri.e1[a] = ptr(e1.entry(a));
        p.tri.e2[a] = ptr(e2.entry(a));
        p.tri.normal[a] = ptr(fn.entry(a));
        p.source[a] = ptr(tx.entry(a));
        p.plane_point[a] = ptr(plane_point.entry(a));
        p.plane_normal[a] = ptr(plane_normal.entry(a));
        p.receiver[a] = ptr(rx.entry(a));
    }
    p.face_offsets = ptr(offsets);
    p.mesh_count = scene.num_meshes;
    p.triangle_count = (int32_t) p0.x().size();
    p.expected_prim_ids = ptr(expected);
    p.expected_prim_count = (int32_t) expected.size();
    if (groups) {
        p.surface_group_id = ptr(group_id);
        p.surface_group_size = ptr(group_size);
        p.surface_group_members = ptr(members);
        p.surface_max_group_size = options.surface_max_group_size;
    }
    // The counts come from the arrays even when groups is false and their pointers stay null.
    p.surface_group_id_count = (int32_t) group_id.size();
    p.group_count = (int32_t) group_size.size();
    // Visibility mode 1 selects surface-group ignoring, and 0 covers every other ignore mode.
    p.visibility_mode = options.ignore_mode() == ReflEpcIgnoreMode::SurfaceGroup ? 1 : 0;
    p.final_ignore_group_ids = ptr(final_groups);
    p.final_ignore_count = (int32_t) final_groups.size();
    p.receiver_count = (int32_t) rx.x().size();
    p.item_count = (uint32_t) n;
    p.max_bounces = B;
    p.plane_tolerance = options.plane_tolerance;
    // out was sized for n items of B bounces and supplies its own output pointers to p.
    out.fill(p);
    // Waits for queued Dr.Jit work, so the evaluated inputs are written before the native launch
    // reads them through p.
    jit_sync_thread();

    // The CUDA backend takes p as filled so far and sets no OptiX traversable.
    if (scene.trace_backend_kind == TraceBackendKind::cuda) {
        scene.cuda_backend().run_reflection_epc(p, true, primary, (int32_t) n);
    } else {
        OptixLaunchScenes s = scene.optix_launch_scenes();
        p.traversable = s.primary->ias_handle();
        // The dynamic scene is traced only for the non-primary query. Its handle is set only when
        // it is built, and trace_dynamic only when the scene is split.
        if (!primary && s.dynamic && s.dynamic->is_built())
            p.traversable_dynamic = s.dynamic->ias_handle();
        p.trace_dynamic = !primary && s.split ? 1 : 0;
        auto &slot = scene.launch_pipelines[(size_t) (primary ? LaunchPipelineSlot::ReflectionEpcDirectPrimary
                                                              : LaunchPipelineSlot::ReflectionEpcDirect)];
        // Builds the slot's pipeline, or reuses it, for this scene's context and mesh count before
        // the launch; each slot keeps its own configuration.
        ensure_launch_pipeline(slot, s.primary->context(), s.mesh_count,
                               primary ? reflection_epc_direct_primary_config() : reflection_epc_direct_config());
        slot->launch(0, &p, sizeof p, (int32_t) n);
    }
    // The tuple takes its references to the output arrays before out.release() runs.
    nb::tuple r = nb::make_tuple(out.valid, out.bounce_count, out.path_length, out.points, out.prim_ids,
                                 out.resolved_prim_ids, out.surface_group_ids, out.plane_normals,
                                 out.first_blocked_segment, out.first_blocked_prim, out.first_blocked_group);
    out.release();
    return r;
}

} // namespace

void bind_epc_hooks(nb::module_ &m) {
    // The Python argument names follow the C++ parameters in order; max_bounces is B and
    // expected_prim_ids is expected.
    m.def("refl_epc_planes", &refl_epc_planes, nb::arg("scene"), nb::arg("tx"), nb::arg("rx"), nb::arg("max_bounces"),
          nb::arg("expected_prim_ids"), nb::arg("plane_point"), nb::arg("plane_normal"), nb::arg("primary"),
          nb::arg("options"));
}

} // namespace zarn::testing
