// The two ray overloads of a query method, JIT then AD. `ray` never converts,
// so the ray record's class picks the overload; the mask converts in the
// second pass (its default is the Python True).
#pragma once

#include "platform/target.h"
#include "scene/records.h"

#include <nanobind/nanobind.h>

#include <utility>

namespace zarn::binding {

/// `call(self, ray, active)` is generic over the flavour.
template <typename Class, typename Call> void def_ray_overloads(Class &cls, const char *name, Call call) {
    namespace nb = nanobind;
    using Self = typename Class::Type;
    cls.def(
        name, [call](Self &self, const RayData<Float> &ray, Bool active) { return call(self, ray, std::move(active)); },
        nb::arg("ray").noconvert(), nb::arg("active") = true);
    cls.def(
        name,
        [call](Self &self, const RayData<FloatAD> &ray, BoolAD active) { return call(self, ray, std::move(active)); },
        nb::arg("ray").noconvert(), nb::arg("active") = true);
}

} // namespace zarn::binding
