// The checks every form of Scene::trace_refl_epc_field makes (native and
// differentiable), in their order and wording.
#pragma once

#include "launch/native_query.h"
#include "platform/wave.h"
#include "reflection/records_reflection.h"
#include "reflection/reflection_epc_device.h"
#include "scene/scene.h"

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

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

/// The slot normals and materials: n * B lanes each (the normals' y and z
/// may have one).
template <typename Opts> void check_slot_arrays(const Opts &o, size_t flat) {
    width3(o.slot_plane_normal, flat, flat, slot_message("slot_plane_normal"));
    using FloatT = std::decay_t<decltype(o.slot_eta_r)>;
    const std::pair<const char *, const FloatT *> materials[] = {
        { "slot_eta_r", &o.slot_eta_r }, { "slot_mu_r", &o.slot_mu_r },
        { "slot_sigma", &o.slot_sigma }, { "slot_gain", &o.slot_gain } };
    for (const auto &m : materials)
        if (m.second->size() != flat)
            fail(slot_message(m.first));
}

/// The widths of the members the transmitter form shares or gives per path.
struct TxFormWidths {
    size_t receivers, polarizations;
};

/// The width checks of the transmitter form, JIT or AD, in their order.
template <typename Opts, typename V>
TxFormWidths check_tx_form(const Opts &o, const V &tx_position, const V &receiver, size_t n, size_t flat) {
    TxFormWidths w;
    width3(tx_position, n, n, "tx_position components must have matching widths.");
    w.receivers = shared_width3(receiver, n, "receiver width must be 1 or match transmitter count.");
    if (o.expected_prim_ids.size() != flat)
        fail(slot_message("expected_prim_ids"));
    width3(o.slot_plane_point, flat, flat, slot_message("slot_plane_point"));
    check_slot_arrays(o, flat);
    w.polarizations =
        shared_width3(o.tx_polarization, n, "tx_polarization width must be 1 or match transmitter count.");
    return w;
}

/// The checks every form makes first.
template <typename Opts> void common_checks(const Scene &scene, int B, const Opts &options) {
    native::check_synced(scene, fail);
    if (B < 1)
        fail("max_bounces must be positive.");
    if (B > multipath::kEpcMaxBounces)
        fail("max_bounces exceeds the native EPC limit.");
    if (!(options.omega > 0.f))
        fail("omega must be positive.");
    wave::check_wavelength(options.wavelength, fail);
}

} // namespace zarn::epc_field
