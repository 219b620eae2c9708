// Ray, intersection and RayFlags classes.
#include "record_accessors.h"
#include "record_classes.h"

#include "scene/records.h"

#include <string>

namespace zarn::records {

namespace {

// Unlike the result records, ray classes can be constructed from Python, and their fields go
// through prop_rw rather than prop_ro.
template <typename F> void bind_ray(nb::module_ &m, const char *name) {
    using R = RayData<F>;
    using Array3f = typename R::Array3f;
    nb::class_<R> cls(m, name);
    // Default constructor, so Ray() works with no arguments. The overload below takes the origin
    // and the direction.
    cls.def(nb::init<>());
    // Unnamed parameters: the two arguments are positional only.
    cls.def("__init__", [](R *self, nb::handle o, nb::handle d) {
        // Both handles are converted before the placement new, so a failing conversion throws
        // while self is still unconstructed.
        Array3f o_ = array_argument<Array3f>(o);
        Array3f d_ = array_argument<Array3f>(d);
        new (self) R(o_, d_);
    });
    cls.def("reversed", &R::reversed);
    prop_rw(cls, "o", &R::o);
    prop_rw(cls, "d", &R::d);
    prop_rw(cls, "tmax", &R::tmax);
}

// Intersection results have no constructor. is_valid is a method, and the prim id comes in three
// forms: prim_id, local_prim_id and global_prim_id.
template <typename F> void bind_intersection(nb::module_ &m, const char *name) {
    using R = IntersectionData<F>;
    nb::class_<R> cls(m, name);
    cls.def("is_valid", &R::is_valid);
    prop_ro(cls, "t", &R::t);
    prop_ro(cls, "p", &R::p);
    prop_ro(cls, "n", &R::n);
    prop_ro(cls, "geo_n", &R::geo_n);
    prop_ro(cls, "uv", &R::uv);
    prop_ro(cls, "barycentric", &R::barycentric);
    prop_ro(cls, "shape_id", &R::shape_id);
    prop_ro(cls, "prim_id", &R::prim_id);
    prop_ro(cls, "local_prim_id", &R::local_prim_id);
    prop_ro(cls, "global_prim_id", &R::global_prim_id);
}

} // namespace

void bind_ray_classes(nb::module_ &m) {
    bind_ray<Float>(m, "Ray");
    bind_ray<FloatAD>(m, "RayAD");
}

void bind_ray_flags(nb::module_ &m) {
    // nb::is_arithmetic lets Python treat RayFlags values as integers, unlike the surfel enums.
    nb::enum_<RayFlags>(m, "RayFlags", nb::is_arithmetic())
        .value("None", RayFlags::None)
        .value("Geometric", RayFlags::Geometric)
        .value("ShadingN", RayFlags::ShadingN)
        .value("UV", RayFlags::UV)
        .value("All", RayFlags::All);
}

void bind_intersection_classes(nb::module_ &m) {
    bind_intersection<Float>(m, "Intersection");
    bind_intersection<FloatAD>(m, "IntersectionAD");
}

} // namespace zarn::records
