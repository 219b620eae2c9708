// zarn._testing: hooks that let the Python tests reach native code that
// has no public entry point of its own. Built only with ZARN_TEST_HOOKS.
#include "platform_hooks.h"

#include "platform/target.h"
#include "platform/cuda_utils.h"
#include "platform/launch_audit.h"

#include <drjit/python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/function.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <stdexcept>

namespace nb = nanobind;
using namespace zarn;

namespace zarn::testing {
// X-macro: hook_registry.h lists ZARN_HOOK(topic) entries, and here each becomes a declaration,
// e.g. ZARN_HOOK(surfel) declares bind_surfel_hooks; the module body redefines the macro so the
// same list becomes calls.
#define ZARN_HOOK(topic) void bind_##topic##_hooks(nb::module_ &m);
#include "hook_registry.h"
#undef ZARN_HOOK
} // namespace zarn::testing

namespace {

// Returns the host values together with the array itself, so a test can compare the copy with the
// still-live variable.
template <typename Array> nb::tuple copy_to_host_hook(const Array &a, size_t capacity) {
    using Value = dr::scalar_t<Array>;
    std::vector<Value> host(capacity);
    uint32_t index = a.index();
    // An extra reference keeps the variable alive during the copy; on an exception it is dropped
    // before rethrowing, and on success Array::steal adopts it without adding another.
    jit_var_inc_ref(index);
    try {
        copy_to_host(index, host.data(), capacity);
    } catch (...) {
        jit_var_dec_ref(index);
        throw;
    }
    // The buffer is sized to capacity and then set to the variable's element count, e.g. capacity
    // 8 with a 5-element array returns 5 values.
    host.resize(jit_var_size(index));
    return nb::make_tuple(host, Array::steal(index));
}

void bind_audit(nb::module_ &m) {
    m.def("audit_record_kernel",
          [](std::optional<std::string> label, uint32_t gx, uint32_t gy, uint32_t gz, uint32_t bx, uint32_t by,
             uint32_t bz, uint64_t items) {
              // A missing label (None) is passed on as nullptr.
              launch_audit_record_kernel(label ? label->c_str() : nullptr, gx, gy, gz, bx, by, bz, items);
          });
    m.def("audit_record_optix_time", &launch_audit_record_optix_time);
    m.def("audit_timing_enabled", &launch_audit_timing_enabled);
    m.def("audit_current_group", &launch_audit_current_group);
    m.def("audit_count", [](const std::string &name) {
        using Fn = void (*)();
        // The table is static, so it is built once and reused on every call.
        static const std::pair<const char *, Fn> counters[] = {
            { "cuda_memcpy", launch_audit_count_cuda_memcpy },
            { "cuda_memcpy_async", launch_audit_count_cuda_memcpy_async },
            { "cuda_memset_async", launch_audit_count_cuda_memset_async },
            { "cuda_stream_synchronize", launch_audit_count_cuda_stream_synchronize },
            { "cuda_event_record", launch_audit_count_cuda_event_record },
            { "cuda_stream_wait_event", launch_audit_count_cuda_stream_wait_event },
            { "cub_reduce", launch_audit_count_cub_reduce },
            { "cub_sort", launch_audit_count_cub_sort },
            { "cub_scan", launch_audit_count_cub_scan },
            { "jit_memcpy", launch_audit_count_jit_memcpy },
            { "jit_memcpy_async", launch_audit_count_jit_memcpy_async },
            { "optix_accel_build", launch_audit_count_optix_accel_build },
            { "optix_accel_compact", launch_audit_count_optix_accel_compact },
            { "optix_launch", launch_audit_count_optix_launch },
        };
        // Names are matched by linear string comparison and the matching function is called; an
        // unknown name throws invalid_argument, which nanobind raises as ValueError.
        for (auto &c : counters)
            if (name == c.first)
                return c.second();
        throw std::invalid_argument("unknown counter " + name);
    });
    // Runs `fn` with the calling thread's audit group set to `group`.
    m.def("in_audit_group", [](LaunchAuditGroupId group, nb::callable fn) {
        // The scope object lives until fn returns or raises, so its destructor runs in both cases.
        ScopedAuditGroup scope(group);
        return fn();
    });
}

void bind_platform(nb::module_ &m) {
    // measure_concurrency and cpu_run default to false and 0; only out and max_concurrency are
    // returned.
    m.def("launch_probe_kernel", [](uint32_t items, uint32_t block, bool measure, uint32_t cpu_run) {
        testing::LaunchProbe p = testing::launch_probe_kernel(items, block, measure, cpu_run);
        return nb::make_tuple(p.out, p.max_concurrency);
    }, nb::arg("items"), nb::arg("block"), nb::arg("measure_concurrency") = false, nb::arg("cpu_run") = 0);
    // The vectors are converted copies of the Python lists, sorted in place, and returned, so the
    // caller's lists are not changed.
    m.def("sort_pairs_u32", [](std::vector<uint32_t> k, std::vector<int32_t> v, int b0, int b1) {
        testing::sort_pairs_u32(k, v, b0, b1);
        return nb::make_tuple(k, v);
    });
    m.def("sort_pairs_u64", [](std::vector<uint64_t> k, std::vector<uint32_t> v, int b0, int b1) {
        testing::sort_pairs_u64(k, v, b0, b1);
        return nb::make_tuple(k, v);
    });
    m.def("scan_sum", &testing::scan_sum);
    m.def("reduce_max", &testing::reduce_max);
    m.def("reduce_box_union", &testing::reduce_box_union);
    m.def("reduce_ordered_hash", &testing::reduce_ordered_hash);
}

void bind_host_utils(nb::module_ &m) {
    m.def("check_or_throw", [](bool c, const std::string &msg) { check_or_throw(c, msg.c_str()); });
    // The int is cast to rt::Error, so tests can pass any numeric code.
    m.def("check_cuda", [](int code, const std::string &msg) { check_cuda((rt::Error) code, msg.c_str()); });
    m.def("error_string", [](int code) { return std::string(rt::error_string((rt::Error) code)); });
    // The three overloads share one name; nanobind picks one by the array type passed.
    m.def("copy_to_host", &copy_to_host_hook<Float>);
    m.def("copy_to_host", &copy_to_host_hook<Int32>);
    m.def("copy_to_host", &copy_to_host_hook<UInt32>);
    // Allocation sequence of one CudaBuffer: after each requested count,
    // whether it holds memory and the count it reports.
    m.def("cuda_buffer_sequence", [](std::vector<uint64_t> counts) {
        CudaBuffer<float> b;
        std::vector<std::pair<bool, uint64_t>> states;
        for (uint64_t c : counts) {
            b.allocate(c);
            states.emplace_back(b.data() != nullptr, b.count());
        }
        // After the loop the buffer is moved out and its state recorded once more, so the last
        // entry describes the moved-from buffer; counts [4, 0] give three entries.
        CudaBuffer<float> moved(std::move(b));
        states.emplace_back(b.data() != nullptr, b.count());
        return states;
    });
}

} // namespace

NB_MODULE(_testing, m) {
    // zarn._C is imported first so the types it binds are registered before these functions
    // convert their arguments.
    nb::module_::import_("zarn._C");
    bind_audit(m);
    bind_platform(m);
    bind_host_utils(m);
// Second expansion of the registry: each ZARN_HOOK(topic) entry now becomes a call to
// bind_<topic>_hooks(m).
#define ZARN_HOOK(topic) zarn::testing::bind_##topic##_hooks(m);
#include "hook_registry.h"
#undef ZARN_HOOK
}
