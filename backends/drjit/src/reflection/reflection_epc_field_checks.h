// The checks every form of Scene::trace_refl_epc_field makes (native and
// differentiable), in their order and wording.
#pragma once

#include "launch/native_query.h"
#include "reflection/records_reflection.h"
#include "reflection/reflection_epc_device.h"
#include "scene/scene.h"

#include <cstddef>
#include <string>

namespace zarn::epc_field {

constexpr const char *kOp = "Scene::trace_refl_epc_field()";

constexpr OpError fail{kOp};

/// Width of a 3-vector whose x component must have one of the widths `a`
/// or `b`: y and z must have x's width or one lane (broadcast), else the
/// member's message. Returns x's width.
template <typename V> size_t width3(const V &v, size_t a, size_t b, const std::string &message) {
    const size_t w = v.x().size();
    if (w != a && w != b)
        fail(message);
    for (size_t c = 1; c < 3; ++c)
        if (v.entry(c).size() != w && v.entry(c).size() != 1)
            fail(message);
    return w;
}

/// Width of a 3-vector shared by every path or given per path (1 or n).
template <typename V> size_t shared_width3(const V &v, size_t n, const std::string &message) {
    return native::shared_width3(v, n, fail, message);
}

/// The message of a per-slot member of the wrong width.
inline std::string slot_message(const char *name) { return std::string(name) + " width must be n_rays * max_bounces."; }

/// The checks every form makes first.
template <typename Opts> void common_checks(const Scene &scene, int B, const Opts &options) {
    native::check_synced(scene, fail);
    if (B < 1)
        fail("max_bounces must be positive.");
    if (B > multipath::kEpcMaxBounces)
        fail("max_bounces exceeds the native EPC limit.");
    if (!(options.omega > 0.f))
        fail("omega must be positive.");
    if (!(options.wavelength > 0.f))
        fail("wavelength must be positive.");
}

} // namespace zarn::epc_field
