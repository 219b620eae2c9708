// Scene edge queries. Points are plain objects routed by the class of the
// point array (JIT or AD Array3f); once routed, the mask is forced to the
// route's bool type ("bad cast" on failure). Rays are a typed JIT/AD pair in
// which `ray` never converts. The point overload of nearest_edge comes first
// and declines anything that is not a point array, so rays reach the typed
// overloads.
#include "bindings/sections.h"

#include "bindings/conversion.h"
#include "bindings/ray_overloads.h"
#include "platform/target.h"
#include "scene/records.h"
#include "scene/scene.h"

#include <drjit/python.h>

namespace zarn {

using namespace binding;

namespace {

nb::object nearest_edge_point(Scene &scene, nb::handle point, nb::handle active) {
    switch (array_flavour(point, "Array3f")) {
        case Flavour::AD: {
            Vector3fAD p = force_cast<Vector3fAD>(point);
            BoolAD mask = force_cast<BoolAD>(active);
            return nb::cast(scene.nearest_edge(p, std::move(mask)), nb::rv_policy::move);
        }
        case Flavour::Jit: {
            Vector3f p = force_cast<Vector3f>(point);
            Bool mask = force_cast<Bool>(active);
            return nb::cast(scene.nearest_edge(p, std::move(mask)), nb::rv_policy::move);
        }
        default: decline();
    }
}

nb::object nearest_edges_point(Scene &scene, nb::handle point, int32_t k, nb::handle active) {
    switch (array_flavour(point, "Array3f")) {
        case Flavour::AD: {
            Vector3fAD p = force_cast<Vector3fAD>(point);
            BoolAD mask = force_cast<BoolAD>(active);
            return nb::cast(scene.nearest_edges(p, k, std::move(mask)), nb::rv_policy::move);
        }
        case Flavour::Jit: {
            Vector3f p = force_cast<Vector3f>(point);
            Bool mask = force_cast<Bool>(active);
            return nb::cast(scene.nearest_edges(p, k, std::move(mask)), nb::rv_policy::move);
        }
        default: decline();
    }
}

} // namespace

void bind_scene_edge_queries(nb::class_<Scene> &cls) {
    cls.def("nearest_edge", &nearest_edge_point, nb::arg("point"), nb::arg("active") = true);
    binding::def_ray_overloads(cls, "nearest_edge", [](Scene &scene, const auto &ray, auto active) {
        return scene.nearest_edge(ray, std::move(active));
    });
    cls.def("nearest_edges", &nearest_edges_point, nb::arg("point"), nb::arg("k"), nb::arg("active") = true);
}

} // namespace zarn
