// Scene.accumulate_reflections: one overload for both array flavours. The
// array arguments are plain objects; the class of `ray` picks the route and
// every other value is converted to that route's flavour ("bad cast" when it
// cannot be).
#include "bindings/sections.h"

#include "bindings/conversion.h"
#include "reflection/records_reflection.h"
#include "platform/target.h"
#include "scene/scene.h"

#include <drjit/python.h>

namespace zarn {

namespace {

using binding::force_cast;

/// A value of array class T: an instance is taken as it is, anything else
/// goes through T's constructor.
template <typename T> T take_array(nb::handle value) {
    if (nb::isinstance<T>(value))
        return nb::cast<T>(value);
    nb::object converted;
    try {
        converted = nb::type<T>()(value);
    } catch (const nb::python_error &) {
        throw std::runtime_error("bad cast");
    }
    return force_cast<T>(converted);
}

template <typename FloatT>
nb::object run(Scene &scene, nb::handle ray, nb::handle tx_position, const AccumGrid &grid, nb::handle material,
               int max_bounces, const AccumOptions &options, nb::handle active, nb::handle tx_polarization) {
    using Vec = dr::Array<FloatT, 3>;
    using MaskT = mask_like_t<FloatT>;
    const RayData<FloatT> r = nb::cast<RayData<FloatT>>(ray);
    const Vec tx = take_array<Vec>(tx_position);
    const Vec pol = take_array<Vec>(tx_polarization);
    if (!nb::isinstance<MaterialData<FloatT>>(material))
        throw std::runtime_error("bad cast");
    const MaterialData<FloatT> mat = nb::cast<MaterialData<FloatT>>(material);
    const MaskT mask = take_array<MaskT>(active);
    return nb::cast(scene.accumulate_reflections(r, tx, grid, mat, max_bounces, options, mask, pol),
                    nb::rv_policy::move);
}

} // namespace

void bind_scene_accumulate_reflections(nb::class_<Scene> &cls) {
    nb::object options_default = binding::default_object(AccumOptions());
    nb::object polarization_default = binding::default_object(Vector3f(1.f, 0.f, 0.f));
    cls.def(
        "accumulate_reflections",
        [](Scene &scene, nb::object ray, nb::object tx_position, const AccumGrid &grid, nb::object material,
           int max_bounces, const AccumOptions &options, nb::object active, nb::object tx_polarization) -> nb::object {
            if (nb::isinstance<RayData<Float>>(ray))
                return run<Float>(scene, ray, tx_position, grid, material, max_bounces, options, active,
                                  tx_polarization);
            if (nb::isinstance<RayData<FloatAD>>(ray))
                return run<FloatAD>(scene, ray, tx_position, grid, material, max_bounces, options, active,
                                    tx_polarization);
            binding::decline();
        },
        nb::arg("ray"), nb::arg("tx_position"), nb::arg("grid"), nb::arg("material"), nb::arg("max_bounces"),
        nb::arg("options") = options_default, nb::arg("active") = nb::bool_(true),
        nb::arg("tx_polarization") = polarization_default);
}

} // namespace zarn
