// The launch layer as the tests reach it: probe OptiX programs (module
// "zarn_launch_probe") built and launched through OptixLaunchPipeline, the
// process-wide cache and the scene slots, the 27 configurations, and the
// multipath launch shapes over probe kernels (launch_kernel_hooks.cu).
#include "platform/hd.h"
#include "platform/optix_device.h"

#include <cstdint>

#if !defined(ZARN_OPTIX_PROGRAMS_ONLY)
#include "launch_hooks.h"

#include "platform/optix_driver.h"
#include "platform/target.h"
#include "platform/runtime.h"
#include "launch/launch_pipeline.h"
#include "platform/optix_common.h"
#include "platform/optix_target.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"

#include <drjit-core/jit.h>
#include <drjit/python.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nb = nanobind;
#endif

// ------------------------------------------------------------ programs
namespace {

/// 1712 bytes, so that every params size the tests use fits the module's
/// variable; the probes read its first and its last words.
struct alignas(8) LaunchProbeParams {
    // Word 0 of each triple counts invocations, word 1 is tag*16 plus the raygen's number, and
    // word 2 echoes input or tail.
    uint32_t *out;         // 3 words per launch index
    const uint32_t *input; // optional: one word per launch index, echoed
    uint32_t tag;
    uint32_t count;
    // The pad puts tail in the last four bytes. The 28 bytes are out and input at 8 each, tag and
    // count at 4 each, and tail's own 4, so tail sits at offset 1708.
    unsigned char pad[1712 - 28];
    uint32_t tail;
};
static_assert(sizeof(LaunchProbeParams) == 1712, "");

} // namespace

#if !defined(ZARN_TARGET_CUDA) || defined(ZARN_OPTIX_PROGRAMS_ONLY)
ZARN_OPTIX_LAUNCH_PARAMS(zarn_launch_probe, LaunchProbeParams, params);

namespace {
// Indices at or past count write nothing, so a launch wider than count shows the extra indices
// idle. The offset is computed in 64 bits before it is added to out.
ZARN_DEVICE void probe_raygen(uint32_t k) {
    uint32_t i = optixGetLaunchIndex().x;
    if (i >= params.count)
        return;
    uint32_t *out = params.out + 3 * (uint64_t) i;
    // Atomic increment, so a word 0 of exactly 1 means this index ran once.
    zarn::hd::atomic_add(out, 1u);
    // For example, tag 5 and raygen 2 give 5*16+2 = 82.
    out[1] = params.tag * 16u + k;
    // With no input this reads the record's last word, which shows the whole record reached the
    // device.
    out[2] = params.input ? params.input[i] : params.tail;
}
} // namespace

// The three raygens differ only in k, so word 1 tells which raygen entry ran.
ZARN_OPTIX_PROGRAM(zarn_launch_probe, __raygen__probe_0) { probe_raygen(0); }
ZARN_OPTIX_PROGRAM(zarn_launch_probe, __raygen__probe_1) { probe_raygen(1); }
ZARN_OPTIX_PROGRAM(zarn_launch_probe, __raygen__probe_2) { probe_raygen(2); }
// These programs do nothing; they exist so that configurations can name miss, closest-hit and
// any-hit entries.
ZARN_OPTIX_PROGRAM(zarn_launch_probe, __miss__probe) {}
ZARN_OPTIX_PROGRAM(zarn_launch_probe, __closesthit__probe) {}
ZARN_OPTIX_PROGRAM(zarn_launch_probe, __anyhit__probe) {}
#endif

#if !defined(ZARN_OPTIX_PROGRAMS_ONLY)
namespace zarn::optix_modules {
// The probe module's text and its byte length, which ConfigDesc::make uses for the default module.
extern const char zarn_launch_probe[];
extern const size_t zarn_launch_probe_size;
} // namespace zarn::optix_modules

namespace zarn::testing {

namespace {

/// Strings a config points at must live for the process (cache keys and
/// configs do not own them).
const char *intern(const std::string &s) {
    // Heap-allocated and never freed, so the set outlives every static destructor that might still
    // use an interned pointer.
    static std::mutex *m = new std::mutex();
    static std::set<std::string> *strings = new std::set<std::string>();
    std::lock_guard<std::mutex> guard(*m);
    // Set nodes never move, so each c_str stays valid as more strings are inserted; a repeated
    // string returns the existing node's pointer.
    return strings->insert(s).first->c_str();
}

/// A configuration as the tests describe it; module "zarn_launch_probe" is
/// the probe module's own text, any other name an interned text of its own.
struct ConfigDesc {
    std::string module = "zarn_launch_probe";
    std::vector<std::string> raygens{ "__raygen__probe_0" };
    std::string miss = "__miss__probe";
    std::string closesthit = "__closesthit__probe";
    std::string anyhit;  // empty: none
    int32_t payload_count = 3;
    uint64_t params_size = 1712;

    // Builds a pipeline configuration whose strings are interned and so live for the process.
    OptixLaunchPipelineConfig make() const {
        OptixLaunchPipelineConfig c;
        if (module == "zarn_launch_probe") {
            c.module_ptx = optix_modules::zarn_launch_probe;
            c.module_size = optix_modules::zarn_launch_probe_size;
        } else {
            c.module_ptx = intern(module);
            // A custom module's size is its string length, without a terminating zero.
            c.module_size = module.size();
        }
        for (const std::string &r : raygens)
            c.raygen_entries.push_back(intern(r));
        c.miss_entry = intern(miss);
        c.closesthit_entry = intern(closesthit);
        // An empty anyhit name maps to a null entry rather than an empty string.
        c.anyhit_entry = anyhit.empty() ? nullptr : intern(anyhit);
        c.payload_count = payload_count;
        c.params_size = params_size;
        return c;
    }
};

// Turns a configuration back into a dict for tests. The module is read up to its first zero byte,
// so module_size is reported separately, and a null anyhit becomes None.
nb::dict config_dict(const OptixLaunchPipelineConfig &c) {
    nb::dict d;
    d["module"] = std::string(c.module_ptx, std::strlen(c.module_ptx));
    d["module_size"] = c.module_size;
    nb::list raygens;
    for (const char *r : c.raygen_entries)
        raygens.append(std::string(r));
    d["raygens"] = raygens;
    d["miss"] = string_or_empty(c.miss_entry);
    d["closesthit"] = string_or_empty(c.closesthit_entry);
    d["anyhit"] = c.anyhit_entry ? nb::object(nb::str(c.anyhit_entry)) : nb::none();
    d["payload_count"] = c.payload_count;
    d["params_size"] = c.params_size;
    return d;
}

std::vector<uint32_t> launch_probe(OptixLaunchPipeline &p, int32_t raygen, int32_t width, uint32_t tag,
                                   uint32_t tail, uint64_t size, int32_t count, const uint32_t *input = nullptr) {
    // A negative count means every index of the launch: width 8 with count -1 gives count 8 and a
    // 24-word output.
    if (count < 0)
        count = width;
    if (width < 0 || count > width)
        throw std::invalid_argument("launch_probe: 0 <= count <= width");
    std::vector<uint32_t> out((size_t) count * 3, 0);
    // The record sent: at least `size` bytes (the launch may read that many).
    std::vector<unsigned char> record(std::max<uint64_t>(size, sizeof(LaunchProbeParams)), 0);
    // tail lands at offset 1708 of the record; if size is 1712 or less, it is the last word sent.
    LaunchProbeParams head{};
    head.out = out.data();
    head.tag = tag;
    head.count = (uint32_t) count;
    head.tail = tail;
    head.input = input;
    std::memcpy(record.data(), &head, sizeof head);
    // out is a host vector whose address is written into the record, and it is returned after
    // launch returns.
    p.launch(raygen, record.data(), size, width);
    return out;
}

// Bounds-checks before indexing and returns a reference to the slot, so callers can build into it
// or read it.
std::shared_ptr<OptixLaunchPipeline> &scene_slot(Scene &scene, int32_t slot) {
    if (slot < 0 || slot >= kLaunchPipelineSlotCount)
        throw std::out_of_range("scene slot out of range");
    return scene.launch_pipelines[(size_t) slot];
}

// Pointers cross to Python as integers, so tests can compare the identity of pipelines and
// contexts.
uint64_t address(const void *p) { return (uint64_t) (uintptr_t) p; }

} // namespace

void bind_launch_hooks(nb::module_ &m) {
    nb::class_<ConfigDesc>(m, "LaunchConfigDesc")
        .def(nb::init<>())
        .def_rw("module", &ConfigDesc::module)
        .def_rw("raygens", &ConfigDesc::raygens)
        .def_rw("miss", &ConfigDesc::miss)
        .def_rw("closesthit", &ConfigDesc::closesthit)
        .def_rw("anyhit", &ConfigDesc::anyhit)
        .def_rw("payload_count", &ConfigDesc::payload_count)
        .def_rw("params_size", &ConfigDesc::params_size);

    nb::class_<OptixLaunchPipeline>(m, "OptixLaunchPipeline")
        .def_ro("ready", &OptixLaunchPipeline::ready)
        .def_ro("hitgroup_record_count", &OptixLaunchPipeline::hitgroup_record_count)
        .def_ro("params_size", &OptixLaunchPipeline::params_size)
        .def_ro("params_capacity", &OptixLaunchPipeline::params_capacity)
        .def_prop_ro("raygen_record_count", [](const OptixLaunchPipeline &p) { return p.raygen_records.size(); })
        .def_prop_ro("address", [](const OptixLaunchPipeline &p) { return address(&p); })
        // Every hit-group record as bytes, read back from the device.
        .def("hitgroup_record_bytes", [](const OptixLaunchPipeline &p) {
            // 32 bytes per hit-group record. With no records the device copy is skipped and an
            // empty list is returned.
            std::vector<uint8_t> bytes((size_t) p.hitgroup_record_count * 32);
            if (!bytes.empty())
                optix_target::memcpy(bytes.data(), (const void *) (uintptr_t) p.hitgroup_records, bytes.size());
            return bytes;
        })
        .def("launch", [](OptixLaunchPipeline &p, int32_t raygen, int32_t width, uint32_t tag, uint32_t tail,
                          uint64_t size, int32_t count) { return launch_probe(p, raygen, width, tag, tail, size, count); },
             nb::arg("raygen"), nb::arg("width"), nb::arg("tag") = 0u,
             nb::arg("tail") = 0u, nb::arg("size") = (uint64_t) 1712, nb::arg("count") = -1)
        // `threads` threads launch the pipeline `launches` times each, every
        // launch with its own tag; returns how many launches saw another's
        // record (the parameter buffer is shared).
        .def("launch_from_threads", [](OptixLaunchPipeline &p, int threads, int launches, int32_t width) {
            // One counter and one exception slot per thread, indexed by t, so no two threads write
            // the same element.
            std::vector<int> mixed((size_t) threads, 0);
            std::vector<std::exception_ptr> errors((size_t) threads);
            {
                // The GIL is released so the threads can run while Python waits; launch_probe
                // touches no Python object.
                nb::gil_scoped_release release;
                std::vector<std::thread> pool;
                for (int t = 0; t < threads; ++t)
                    pool.emplace_back([&, t] {
                        try {
                            for (int k = 0; k < launches; ++k) {
                                // Tags are unique across all launches: with 2 threads of 3
                                // launches each, thread 1 uses tags 3 to 5. tail is also the tag,
                                // so word 2 should equal it.
                                uint32_t tag = (uint32_t) (t * launches + k);
                                std::vector<uint32_t> out =
                                    launch_probe(p, 0, width, tag, tag, sizeof(LaunchProbeParams), width);
                                for (int32_t i = 0; i < width; ++i)
                                    if (out[3 * i] != 1 || out[3 * i + 1] != tag * 16u || out[3 * i + 2] != tag) {
                                        ++mixed[(size_t) t];
                                        break;
                                    }
                            }
                        } catch (...) {
                            // Exceptions are kept per thread and rethrown after every join; the
                            // first one in thread order wins.
                            errors[(size_t) t] = std::current_exception();
                        }
                    });
                for (std::thread &th : pool)
                    th.join();
            }
            for (auto &e : errors)
                if (e)
                    std::rethrow_exception(e);
            int total = 0;
            for (int m : mixed)
                total += m;
            return total;
        })
        // Each launch index echoes its lane of `values`, which is evaluated
        // but not waited for: the launch itself must wait for Dr.Jit's work.
        .def("launch_echo", [](OptixLaunchPipeline &p, UInt32 values) {
            uint32_t index = values.index();
            // Evaluates the variable without waiting for the device, as the comment above
            // requires.
            jit_var_inc_ref(index);
            jit_var_eval(index);
            void *data = nullptr;
            // jit_var_data returns a referenced index of the evaluated variable along with its
            // data pointer; steal adopts that reference, so the buffer outlives the launch.
            uint32_t evaluated = jit_var_data(index, &data);
            jit_var_dec_ref(index);
            UInt32 keep = UInt32::steal(evaluated);
            int32_t n = (int32_t) jit_var_size(evaluated);
            // Both width and count are the lane count, so every index echoes its lane.
            return launch_probe(p, 0, n, 0, 0, sizeof(LaunchProbeParams), n, (const uint32_t *) data);
        });

    // A pipeline built directly (not through the cache); a null context asks
    // for the build's own check.
    m.def("build_launch_pipeline", [](const ConfigDesc &d, int32_t hitgroup_count, bool null_context) {
        auto p = std::make_shared<OptixLaunchPipeline>();
        // A null context skips the process-wide one, so the test reaches build's own check.
        p->build(null_context ? nullptr : platform::optix_device_context(), hitgroup_count, d.make());
        return p;
    }, nb::arg("config"), nb::arg("hitgroup_count") = 64, nb::arg("null_context") = false);
    // An unbuilt pipeline lets tests read the fields of a pipeline that was never built.
    m.def("launch_pipeline_unbuilt", [] { return std::make_shared<OptixLaunchPipeline>(); });
    m.def("acquire_launch_pipeline", [](const ConfigDesc &d, int32_t hitgroup_count) {
        return acquire_launch_pipeline(platform::optix_device_context(), hitgroup_count, d.make());
    }, nb::arg("config"), nb::arg("hitgroup_count"));
    m.def("launch_pipeline_cache_size", &launch_pipeline_cache_size);
    m.def("launch_pipeline_capacity", &launch_pipeline_capacity);
    m.def("optix_device_context_address", [] { return address(platform::optix_device_context()); });
    // entries point into names, which own the strings for the whole call. null_at overwrites the
    // chosen entries with nullptr, and at() throws for an index past the end.
    m.def("join_raygen_names", [](const std::vector<std::string> &names, const std::vector<size_t> &null_at) {
        std::vector<const char *> entries;
        for (size_t i = 0; i < names.size(); ++i)
            entries.push_back(names[i].c_str());
        for (size_t i : null_at)
            entries.at(i) = nullptr;
        return join_raygen_names(entries);
    }, nb::arg("names"), nb::arg("null_at") = std::vector<size_t>());
    // (a < b, b < a) of the cache keys of two configurations; context 0 is
    // the process-wide device context.
    m.def("launch_pipeline_key_order", [](const ConfigDesc &a, const ConfigDesc &b, int32_t count_a, int32_t count_b,
                                          uint64_t ctx_a, uint64_t ctx_b) {
        // Context 0 selects the process-wide device context.
        auto ctx = [](uint64_t c) {
            return c ? (OptixDeviceContext) (uintptr_t) c : platform::optix_device_context();
        };
        // The key takes the capacity of a count rather than the count itself, so two counts that
        // share a capacity can give equal keys.
        LaunchPipelineKey ka = make_launch_pipeline_key(ctx(ctx_a), launch_pipeline_capacity(count_a), a.make());
        LaunchPipelineKey kb = make_launch_pipeline_key(ctx(ctx_b), launch_pipeline_capacity(count_b), b.make());
        // A (false, false) result means the two keys are equal.
        return nb::make_tuple(ka < kb, kb < ka);
    }, nb::arg("a"), nb::arg("b"), nb::arg("count_a") = 1, nb::arg("count_b") = 1, nb::arg("ctx_a") = 0,
       nb::arg("ctx_b") = 0);
    // Number of distinct cache keys among the configurations of `slots`.
    m.def("slot_key_count", [](const std::vector<int32_t> &slots) {
        // Every slot uses the same context and count 64, so the result counts only distinct
        // configurations.
        std::set<LaunchPipelineKey> keys;
        for (int32_t slot : slots)
            keys.insert(make_launch_pipeline_key(platform::optix_device_context(), 64,
                                                 launch_pipeline_config((LaunchPipelineSlot) slot)));
        return keys.size();
    });
    m.def("launch_pipeline_config", [](int32_t slot) {
        // Range-checked here because the int becomes a LaunchPipelineSlot without a check.
        if (slot < 0 || slot >= kLaunchPipelineSlotCount)
            throw std::out_of_range("launch_pipeline_config(): slot has no configuration.");
        return config_dict(launch_pipeline_config((LaunchPipelineSlot) slot));
    });
    m.def("diffraction_accumulation_config", [] { return config_dict(diffraction_accumulation_config()); });

    // What a native query does with its slot: its scene's OptiX context and
    // mesh count, the slot's configuration (or a probe one).
    m.def("scene_ensure_launch_pipeline", [](Scene &scene, int32_t slot, const ConfigDesc *probe) {
        // Throws before reading the scene when the slot is out of range, and throws if the scene
        // has no primary OptiX scene.
        std::shared_ptr<OptixLaunchPipeline> &s = scene_slot(scene, slot);
        OptixLaunchScenes ls = scene.optix_launch_scenes();
        if (!ls.primary)
            throw std::runtime_error("scene_ensure_launch_pipeline: no OptiX scene");
        OptixLaunchPipelineConfig config =
            probe ? probe->make() : launch_pipeline_config((LaunchPipelineSlot) slot);
        ensure_launch_pipeline(s, ls.primary->context(), ls.mesh_count, config);
        // Returns the slot's shared pointer, so Python holds the same pipeline the scene keeps.
        return s;
    }, nb::arg("scene"), nb::arg("slot"), nb::arg("probe").none() = nb::none());
    m.def("scene_launch_pipeline", [](Scene &scene, int32_t slot) { return scene_slot(scene, slot); });
    m.def("scene_optix_context_address", [](Scene &scene) {
        return address(scene.optix_launch_scenes().primary->context());
    });

    nb::class_<LauncherProbeRun>(m, "LauncherProbeRun")
        .def(nb::init<>())
        .def_rw("launcher", &LauncherProbeRun::launcher)
        .def_rw("n", &LauncherProbeRun::n)
        .def_rw("flag_a", &LauncherProbeRun::flag_a)
        .def_rw("flag_b", &LauncherProbeRun::flag_b)
        .def_rw("mode", &LauncherProbeRun::mode)
        .def_rw("traversable", &LauncherProbeRun::traversable)
        .def_rw("tail", &LauncherProbeRun::tail)
        .def_rw("fault_call", &LauncherProbeRun::fault_call)
        .def_rw("fault_skip", &LauncherProbeRun::fault_skip)
        .def_rw("fault_error", &LauncherProbeRun::fault_error);
    m.def("run_launcher_probe", &run_launcher_probe);
    m.def("launcher_probe_from_threads", [](const LauncherProbeRun &run, int threads, int runs) {
        // The GIL is released for the threaded run, which takes no Python objects.
        nb::gil_scoped_release release;
        return launcher_probe_from_threads(run, threads, runs);
    });
    m.attr("launcher_probe_words") = kLauncherProbeWords;
    m.def("multipath_stack_index", &multipath_stack_index_probe);
    m.def("multipath_stack_entries", &multipath_stack_entries_probe);

#if !defined(ZARN_TARGET_CUDA)
    m.def("runtime_inject_fault", [](int call, int skip, int error) {
        // The ints are cast to the runtime's enums without a range check.
        rt::inject_fault((rt::FaultCall) call, skip, (rt::Error) error);
    });
    m.def("runtime_clear_faults", &rt::clear_faults);
    m.def("runtime_live_streams", &rt::live_streams);
    m.def("runtime_live_allocations", &rt::live_allocations);
    m.def("runtime_error_string", [](int e) { return std::string(rt::error_string((rt::Error) e)); });
    // The facade's fill and copy over host bytes (a cpu stream's memory is the host's).
    using Bytes = nb::ndarray<uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    m.def("runtime_memset", [](Bytes dst, size_t offset, size_t bytes, int value) {
        // Checks the range against the array's length before writing through its data pointer.
        if (offset + bytes > dst.shape(0))
            throw std::runtime_error("runtime_memset: out of range");
        return (int) rt::memset(dst.data() + offset, value, bytes);
    });
    m.def("runtime_memcpy", [](Bytes dst, size_t dst_offset, Bytes src, size_t src_offset, size_t bytes) {
        if (dst_offset + bytes > dst.shape(0) || src_offset + bytes > src.shape(0))
            throw std::runtime_error("runtime_memcpy: out of range");
        // Both arrays are host bytes, which a cpu stream treats as its device memory, so the copy
        // kind is device-to-device.
        return (int) rt::memcpy(dst.data() + dst_offset, src.data() + src_offset, bytes, rt::CopyKind::DeviceToDevice);
    });
#endif
}

} // namespace zarn::testing
#endif
