/*
 * Builds the zarn extension module. init_module imports Dr.Jit's array modules, sets the module's
 * doc and name, and defines the device, capability and launch-audit functions. It then runs the
 * core types, surfel, mesh and scene binding sections in that order. The device functions call
 * checked_device_count first, so with no usable CUDA device each raises the same runtime error.
 * run_binding_section turns a section's C++ exception into a runtime error that starts with the
 * section's name.
 */
#include "sections.h"

#include "platform/device.h"
#include "platform/target.h"
#include "platform/launch_audit.h"
#include "platform/optix_common.h"

#include <drjit-core/jit.h>
#include <nanobind/stl/string.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace zarn {

namespace {

// Message of the error each device function raises when platform::device_count() reports no
// device.
constexpr const char *kNoDevices = "No Dr.Jit-compatible CUDA devices are available.";

// Returns the count only when it is positive, so callers can take it as the exclusive upper bound
// of valid device indices; a zero or negative count throws.
int checked_device_count() {
    int n = platform::device_count();
    if (n <= 0)
        throw std::runtime_error(kNoDevices);
    return n;
}

// Checks the index against the live count before changing anything: with 2 devices, 0 and 1 pass,
// while 2 or -1 throw with a message naming both the index and the count.
int set_device(int device, bool initialize_optix) {
    int n = checked_device_count();
    if (device < 0 || device >= n)
        throw std::runtime_error("set_device(): device index " + std::to_string(device) +
                                 " is out of range for " + std::to_string(n) +
                                 " Dr.Jit-compatible CUDA device(s).");
    // Waits for work queued from this thread before the current device changes underneath it.
    jit_sync_thread();
    platform::set_current_device(device);
    // OptiX is loaded only when asked for and when the probe finds a usable driver; a failed probe
    // is not an error, and the call still succeeds for CUDA-only work.
    if (initialize_optix && probe_optix_capability())
        load_optix_api();
    // Returns what the platform reports as current after the switch, not the argument that was
    // passed in.
    return platform::current_device();
}

// Copies a launch audit table into a dict keyed by kLaunchAuditGroupNames, one entry for each of
// the kLaunchAuditGroupCount groups; each entry holds the group's counters and launch timings plus
// a "kernels" list with one dict per kernel entry, in the table's order.
nb::dict audit_to_dict(const LaunchAuditTable &table) {
    nb::dict result;
    for (int id = 0; id < kLaunchAuditGroupCount; ++id) {
        const LaunchAuditGroup &g = table.groups[id];
        nb::dict d;
        d["cuda_kernel_launches"] = g.cuda_kernel_launches;
        d["cuda_kernel_total_threads"] = g.cuda_kernel_total_threads;
        d["cuda_memcpy"] = g.cuda_memcpy;
        d["cuda_memcpy_async"] = g.cuda_memcpy_async;
        d["cuda_memset_async"] = g.cuda_memset_async;
        d["cuda_stream_synchronize"] = g.cuda_stream_synchronize;
        d["cuda_event_record"] = g.cuda_event_record;
        d["cuda_stream_wait_event"] = g.cuda_stream_wait_event;
        d["cub_reduce"] = g.cub_reduce;
        d["cub_sort"] = g.cub_sort;
        d["cub_scan"] = g.cub_scan;
        d["jit_memcpy"] = g.jit_memcpy;
        d["jit_memcpy_async"] = g.jit_memcpy_async;
        d["optix_accel_build"] = g.optix_accel_build;
        d["optix_accel_compact"] = g.optix_accel_compact;
        d["optix_launch"] = g.optix_launch;
        d["optix_launch_time_ms"] = g.optix_launch_time_ms;
        d["optix_launch_time_min_ms"] = g.optix_launch_time_min_ms;
        d["optix_launch_time_max_ms"] = g.optix_launch_time_max_ms;
        nb::list kernels;
        for (const LaunchAuditKernelEntry &k : g.kernels) {
            nb::dict kd;
            // The length is passed explicitly, so the Python string takes the label's full size
            // rather than stopping at an embedded NUL.
            kd["label"] = nb::str(k.label.c_str(), k.label.size());
            kd["launches"] = k.launches;
            kd["total_threads"] = k.total_threads;
            kd["max_threads"] = k.max_threads;
            kd["total_items"] = k.total_items;
            kd["max_items"] = k.max_items;
            kernels.append(kd);
        }
        d["kernels"] = kernels;
        result[kLaunchAuditGroupNames[id]] = d;
    }
    return result;
}

using SectionFn = void (*)(nb::module_ &);

// Runs one section; a std::exception escaping it is rethrown as std::runtime_error "<name>:
// <what>", for example "mesh: <message>", while other exception types pass through unchanged.
void run_binding_section(const char *name, SectionFn fn, nb::module_ &m) {
    try {
        fn(m);
    } catch (const std::exception &e) {
        // One message form for every section, so an import failure names
        // the section that broke.
        size_t len = std::snprintf(nullptr, 0, "%s: %s", name, e.what());
        // The sizing call returned the length without the terminator; msg holds that many
        // characters, and the second call writes len + 1 bytes, the last being the NUL the string
        // already keeps after them.
        std::string msg(len, '\0');
        std::snprintf(msg.data(), len + 1, "%s: %s", name, e.what());
        throw std::runtime_error(msg);
    }
}

} // namespace

void init_module(nb::module_ &m) {
    // Dr.Jit's own module gives every array type of both backends, JIT and
    // AD, its Python type, and this module shares its nanobind domain: the
    // imports are all the registration the arrays zarn takes and returns
    // need. Registering them again here found each one already there and
    // cost the build its longest compile.
    nb::module_::import_("drjit");
    nb::module_::import_(kArrayModuleName);
    nb::module_::import_(kADArrayModuleName);

    m.attr("__doc__") = nb::str("Differentiable geometry queries built on Dr.Jit and OptiX.");
    // Replaces the name taken from NB_MODULE (_C), so the module reports itself as zarn.
    m.attr("__name__") = nb::str("zarn");

    m.def("device_count", &checked_device_count,
          "Return the number of Dr.Jit-compatible CUDA devices visible to Zarn.");
    // Checks the count first so that, with no device, this raises the same error as device_count
    // instead of returning an index.
    m.def("current_device", [] {
              checked_device_count();
              return platform::current_device();
          },
          "Return the current thread's active Dr.Jit CUDA device index.");
    m.attr("REFLECTION_EXPORT_FULL") = 0;
    m.attr("REFLECTION_EXPORT_MINIMAL") = 1;
    m.attr("REFLECTION_EXPORT_COUNT_ONLY") = 2;
    m.def("native_launch_audit_clear", &native_launch_audit_clear,
          "Clear grouped native launch audit counters.");
    // Each call builds a new dict from a fresh snapshot; reading does not reset the counters, only
    // native_launch_audit_clear does.
    m.def("native_launch_audit", [] { return audit_to_dict(launch_audit_snapshot()); },
          "Return grouped native launch audit counters.");
    m.def("set_device", &set_device, nb::arg("device"), nb::arg("initialize_optix") = true,
          "Set the current thread's active CUDA device for Zarn.\n\n"
          "Call this before constructing Zarn meshes, scenes, cameras, or Dr.Jit arrays that you "
          "intend to use with them. When initialize_optix=True, Zarn also initializes the OptiX "
          "device context when OptiX is available; otherwise CUDA-only operation remains available.");
    m.def("optix_available", &probe_optix_capability,
          "Return True when a usable OptiX driver is present on this system.\n\n"
          "This is a non-throwing capability probe (safe on machines without OptiX). Set the "
          "environment variable ZARN_DISABLE_OPTIX=1 to force a False result, which lets an "
          "OptiX-capable machine exercise the OptiX-less code paths.");

    // A section that throws ends init_module there, so later sections stay unregistered and the
    // import fails with that section's name.
    run_binding_section("core types", &bind_core_types, m);
    run_binding_section("surfel", &bind_surfel_classes, m);
    run_binding_section("mesh", &bind_mesh_class, m);
    run_binding_section("scene", &bind_scene_class, m);
}

} // namespace zarn

// Asks the NVIDIA driver of a hybrid-graphics machine to run CUDA work on the
// discrete GPU.
extern "C" NB_EXPORT int NvOptimusEnablementCuda = 1;

// Defines the extension module _C, whose initialisation runs init_module on the new module object.
NB_MODULE(_C, m) { zarn::init_module(m); }
