// Scene segment-visibility queries. Points and masks arrive as plain objects:
// the class of the leading point argument ("Array3f" of the target's JIT or
// AD array module) picks the route, every further point, range and mask is
// then converted to that route's type ("bad cast" when it cannot be). The
// integer arrays and the fraction list are converted by the dispatcher and
// used as they are on both routes.
#include "bindings/sections.h"

#include "bindings/conversion.h"
#include "platform/target.h"
#include "scene/records.h"
#include "scene/scene.h"

#include <drjit/python.h>
#include <nanobind/stl/vector.h>

#include <vector>

namespace zarn {

namespace {

using binding::array_flavour;
using binding::decline;
using binding::Flavour;
using binding::force_cast;

// Looks only at the class of the leading argument. An AD-module Array3f gives AD, a JIT-module
// Array3f gives Jit, and anything else, such as a Python list or tuple, declines through
// nb::next_overload before any native work.
Flavour route(nb::handle leading) {
    Flavour f = array_flavour(leading, "Array3f");
    if (f == Flavour::None)
        decline();
    return f;
}

// Only start is routed. end and active are then force_cast to that route's types, so a value that
// cannot convert raises "bad cast" instead of trying another overload.
nb::object visible(Scene &scene, nb::handle start, nb::handle end, const Int32 &ignore, nb::handle active) {
    // Only AD is tested here: route has already declined None, so every other case is Jit and
    // falls through to the JIT body.
    if (route(start) == Flavour::AD) {
        Vector3fAD s = force_cast<Vector3fAD>(start), e = force_cast<Vector3fAD>(end);
        // The shared default True is cast to a mask of the route's flavour, so one default object
        // serves both routes.
        BoolAD a = force_cast<BoolAD>(active);
        return nb::cast(scene.visible(s, e, ignore, a), nb::rv_policy::move);
    }
    Vector3f s = force_cast<Vector3f>(start), e = force_cast<Vector3f>(end);
    Bool a = force_cast<Bool>(active);
    return nb::cast(scene.visible(s, e, ignore, a), nb::rv_policy::move);
}

// Routed like visible, with two end points per start; ignore is the same dispatcher-converted
// Int32 on both routes.
nb::object visible_pair(Scene &scene, nb::handle start, nb::handle end_a, nb::handle end_b, const Int32 &ignore,
                        nb::handle active) {
    if (route(start) == Flavour::AD) {
        Vector3fAD s = force_cast<Vector3fAD>(start), ea = force_cast<Vector3fAD>(end_a),
                   eb = force_cast<Vector3fAD>(end_b);
        BoolAD a = force_cast<BoolAD>(active);
        return nb::cast(scene.visible_pair(s, ea, eb, ignore, a), nb::rv_policy::move);
    }
    Vector3f s = force_cast<Vector3f>(start), ea = force_cast<Vector3f>(end_a), eb = force_cast<Vector3f>(end_b);
    Bool a = force_cast<Bool>(active);
    return nb::cast(scene.visible_pair(s, ea, eb, ignore, a), nb::rv_policy::move);
}

// Routed on src; the edge position, direction and the t range all follow its flavour, while
// fractions stays the std::vector<float> that the dispatcher converted.
nb::object visible_edge(Scene &scene, nb::handle src, nb::handle edge_pos, nb::handle edge_dir, nb::handle t_min,
                        nb::handle t_max, const std::vector<float> &fractions, nb::handle active) {
    if (route(src) == Flavour::AD) {
        Vector3fAD s = force_cast<Vector3fAD>(src), p = force_cast<Vector3fAD>(edge_pos),
                   d = force_cast<Vector3fAD>(edge_dir);
        FloatAD t0 = force_cast<FloatAD>(t_min), t1 = force_cast<FloatAD>(t_max);
        BoolAD a = force_cast<BoolAD>(active);
        return nb::cast(scene.visible_edge(s, p, d, t0, t1, fractions, a), nb::rv_policy::move);
    }
    Vector3f s = force_cast<Vector3f>(src), p = force_cast<Vector3f>(edge_pos), d = force_cast<Vector3f>(edge_dir);
    Float t0 = force_cast<Float>(t_min), t1 = force_cast<Float>(t_max);
    Bool a = force_cast<Bool>(active);
    return nb::cast(scene.visible_edge(s, p, d, t0, t1, fractions, a), nb::rv_policy::move);
}

// Only points and active are routed; chain_length and ignore reach both routes as the same Int32.
nb::object visible_chain(Scene &scene, nb::handle points, const Int32 &chain_length, const Int32 &ignore,
                         nb::handle active) {
    if (route(points) == Flavour::AD) {
        Vector3fAD p = force_cast<Vector3fAD>(points);
        BoolAD a = force_cast<BoolAD>(active);
        return nb::cast(scene.visible_chain(p, chain_length, ignore, a), nb::rv_policy::move);
    }
    Vector3f p = force_cast<Vector3f>(points);
    Bool a = force_cast<Bool>(active);
    return nb::cast(scene.visible_chain(p, chain_length, ignore, a), nb::rv_policy::move);
}

} // namespace

void bind_scene_visibility_queries(nb::class_<Scene> &cls) {
    // Made once at import; every call that omits the argument shares them.
    nb::object no_ignore_visible = binding::default_object(Int32());
    nb::object no_ignore_pair = binding::default_object(Int32());
    nb::object no_ignore_chain = binding::default_object(Int32());
    // Five evenly spaced fractions along the edge (0, 0.25, 0.5, 0.75, 1), kept as a Python list
    // so the dispatcher converts them to std::vector<float> just as it would a list from a caller.
    nb::list fractions;
    for (double f : {0.0, 0.25, 0.5, 0.75, 1.0})
        fractions.append(f);

    // none(false) makes the dispatcher reject None for these handles before the body runs, so
    // route and force_cast never see None.
    cls.def("visible", &visible, nb::arg("start").none(false), nb::arg("end").none(false),
            nb::arg("ignore_prim_ids") = no_ignore_visible, nb::arg("active").none(false) = true);
    cls.def("visible_pair", &visible_pair, nb::arg("start").none(false), nb::arg("end_a").none(false),
            nb::arg("end_b").none(false), nb::arg("ignore_prim_ids") = no_ignore_pair,
            nb::arg("active").none(false) = true);
    cls.def("visible_edge", &visible_edge, nb::arg("src").none(false), nb::arg("edge_pos").none(false),
            nb::arg("edge_dir").none(false), nb::arg("edge_t_min").none(false), nb::arg("edge_t_max").none(false),
            nb::arg("sample_fractions") = fractions, nb::arg("active").none(false) = true);
    // chain_length has no default and is a typed Int32 that the dispatcher converts, like
    // ignore_prim_per_segment.
    cls.def("visible_chain", &visible_chain, nb::arg("points").none(false), nb::arg("chain_length"),
            nb::arg("ignore_prim_per_segment") = no_ignore_chain, nb::arg("active").none(false) = true);
}

} // namespace zarn
