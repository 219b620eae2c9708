// Scene.trace_refl_epc_field: two routing overloads (JIT or AD options) that
// serve every call with an AD input, then the typed overloads over AD rays,
// AD positions, JIT rays and JIT positions.
#include "bindings/sections.h"

#include "bindings/conversion.h"
#include "reflection/records_reflection.h"
#include "platform/target.h"
#include "scene/scene.h"

#include <drjit/python.h>

#include <type_traits>

namespace zarn {

namespace {

/// The JIT options as an AD record over the same variables, without
/// gradients; the caller's record is left as it is.
ReflEpcFieldOptionsAD to_ad(const ReflEpcFieldOptions &o) {
    // The AD record starts from its defaults; assigning through the base class copies every field
    // declared on ReflEpcOptions in one step.
    ReflEpcFieldOptionsAD r;
    static_cast<ReflEpcOptions &>(r) = static_cast<const ReflEpcOptions &>(o);
    // Each JIT array is wrapped in its AD type. That type carries no gradient, so derivatives flow
    // only from AD values passed elsewhere in the call.
    r.slot_plane_point = Vector3fAD(o.slot_plane_point);
    r.slot_plane_normal = Vector3fAD(o.slot_plane_normal);
    r.slot_eta_r = FloatAD(o.slot_eta_r);
    r.slot_mu_r = FloatAD(o.slot_mu_r);
    r.slot_sigma = FloatAD(o.slot_sigma);
    r.slot_gain = FloatAD(o.slot_gain);
    r.tx_polarization = Vector3fAD(o.tx_polarization);
    // The frequency terms and return flags are plain values and are copied unchanged.
    r.omega = o.omega;
    r.wavelength = o.wavelength;
    r.return_geom = o.return_geom;
    r.return_endpoints = o.return_endpoints;
    r.return_hit_points = o.return_hit_points;
    r.return_normals = o.return_normals;
    r.return_resolved_prim_ids = o.return_resolved_prim_ids;
    r.return_surface_group_ids = o.return_surface_group_ids;
    return r;
}

/// The AD route of the object overloads; declines when no input is AD.
template <typename Opts>
ReflEpcFieldData<FloatAD> route(Scene &scene, nb::handle source, nb::handle receiver, int max_bounces,
                                const Opts &options, nb::handle active) {
    // Passes AD options to `call`, converting JIT options first. The converted record lives only
    // for this call, so the caller's JIT options are never changed.
    auto run = [&](auto &&call) {
        if constexpr (std::is_same_v<Opts, ReflEpcFieldOptions>) {
            ReflEpcFieldOptionsAD ad = to_ad(options);
            return call(ad);
        } else {
            return call(options);
        }
    };
    // An AD ray picks this route by its class alone; receiver and mask are then cast to AD, so a
    // JIT receiver is lifted to AD.
    if (nb::isinstance<RayData<FloatAD>>(source)) {
        RayData<FloatAD> ray = nb::cast<const RayData<FloatAD> &>(source);
        Vector3fAD rx = binding::force_cast<Vector3fAD>(receiver);
        BoolAD mask = binding::force_cast<BoolAD>(active);
        return run([&](const ReflEpcFieldOptionsAD &o) {
            return scene.trace_refl_epc_field(ray, rx, max_bounces, o, mask);
        });
    }
    // With no AD object among the source, the receiver and the mask, the call is left to the typed
    // overloads registered after these two.
    if (!binding::is_ad_array_object(source) && !binding::is_ad_array_object(receiver) &&
        !binding::is_ad_array_object(active))
        binding::decline();
    // Any other source reaching this point is taken as a transmitter position.
    Vector3fAD tx = binding::force_cast<Vector3fAD>(source);
    Vector3fAD rx = binding::force_cast<Vector3fAD>(receiver);
    BoolAD mask = binding::force_cast<BoolAD>(active);
    return run([&](const ReflEpcFieldOptionsAD &o) {
        return scene.trace_refl_epc_field(tx, rx, max_bounces, o, mask);
    });
}

/// One typed overload, with a default mask of its own.
template <typename Source, typename Receiver, typename Options, typename Mask>
void def_typed(nb::class_<Scene> &cls, nb::arg source, nb::arg receiver) {
    // Built once at bind time, one default mask per typed overload, each of its own mask type.
    nb::object active = binding::default_object(Mask(true));
    cls.def(
        "trace_refl_epc_field",
        [](Scene &scene, const Source &source, const Receiver &receiver, int max_bounces, const Options &options,
           const Mask &active) { return scene.trace_refl_epc_field(source, receiver, max_bounces, options, active); },
        source, receiver, nb::arg("max_bounces"), nb::arg("options"), nb::arg("active") = active);
}

} // namespace

void bind_scene_refl_epc_field(nb::class_<Scene> &cls) {
    // First routing overload, for JIT options; it returns only when some input is AD.
    cls.def(
        "trace_refl_epc_field",
        [](Scene &scene, nb::handle source, nb::handle receiver, int max_bounces, const ReflEpcFieldOptions &options,
           nb::handle active) -> nb::object {
            return nb::cast(route(scene, source, receiver, max_bounces, options, active), nb::rv_policy::move);
        },
        nb::arg("source"), nb::arg("receiver"), nb::arg("max_bounces"), nb::arg("options"),
        nb::arg("active") = nb::bool_(true));
    // Routing overload for AD options; all-JIT inputs still decline here.
    cls.def(
        "trace_refl_epc_field",
        [](Scene &scene, nb::handle source, nb::handle receiver, int max_bounces,
           const ReflEpcFieldOptionsAD &options, nb::handle active) -> nb::object {
            return nb::cast(route(scene, source, receiver, max_bounces, options, active), nb::rv_policy::move);
        },
        nb::arg("source"), nb::arg("receiver"), nb::arg("max_bounces"), nb::arg("options"),
        nb::arg("active") = nb::bool_(true));
    // `noconvert` on both array arguments means only genuine AD objects match, so a JIT value
    // never reaches this overload.
    def_typed<RayData<FloatAD>, Vector3fAD, ReflEpcFieldOptionsAD, BoolAD>(cls, nb::arg("ray").noconvert(),
                                                                          nb::arg("receiver").noconvert());
    def_typed<Vector3fAD, Vector3fAD, ReflEpcFieldOptionsAD, BoolAD>(cls, nb::arg("tx_position").noconvert(),
                                                                    nb::arg("receiver").noconvert());
    // The JIT ray must be exact, but the receiver may convert during the dispatcher's second pass.
    def_typed<RayData<Float>, Vector3f, ReflEpcFieldOptions, Bool>(cls, nb::arg("ray").noconvert(),
                                                                  nb::arg("receiver"));
    // Last resort: JIT positions, where both source and receiver may convert.
    def_typed<Vector3f, Vector3f, ReflEpcFieldOptions, Bool>(cls, nb::arg("tx_position"), nb::arg("receiver"));
}

} // namespace zarn
