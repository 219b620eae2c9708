// The OptiX scene's target operations on the cpu target. Dr.Jit's OptiX
// integration needs a CUDA device, so what the scene uses of it is rebuilt
// over the stand-in: "device" memory is Dr.Jit's host memory, the pipeline
// and SBT variables are pointer variables that free what they own when
// Dr.Jit drops them, and a recorded trace is a call of the stand-in's trace
// function inserted with jit_llvm_ray_trace. Hit-object fields map onto that
// call's outputs; per-instance data (instance ids, SBT data) is gathered by
// the hit's instance index.
#include "platform/optix_target.h"

#include "platform/optix_standin.h"
#include "platform/target.h"
#include "platform/cuda_utils.h"

#include <drjit-core/jit.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zarn::optix_target {

namespace {

struct PipelineHolder {
    std::vector<OptixProgramGroup> groups;
};

struct SbtHolder {
    OptixShaderBindingTable sbt{};
};

std::mutex &sbt_registry_mutex() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::map<uint32_t, SbtHolder *> &sbt_registry() {
    static auto *r = new std::map<uint32_t, SbtHolder *>();
    return *r;
}

void pipeline_freed(uint32_t, int free, void *data) {
    if (!free)
        return;
    auto *h = (PipelineHolder *) data;
    auto destroy = (OptixProgramGroupDestroyFn) optix_standin::lookup("optixProgramGroupDestroy");
    if (destroy)
        for (OptixProgramGroup g : h->groups)
            if (g)
                destroy(g);
    delete h;
}

void sbt_freed(uint32_t index, int free, void *data) {
    if (!free)
        return;
    auto *h = (SbtHolder *) data;
    {
        std::lock_guard<std::mutex> guard(sbt_registry_mutex());
        sbt_registry().erase(index);
    }
    if (h->sbt.missRecordBase)
        jit_free((void *) (uintptr_t) h->sbt.missRecordBase);
    if (h->sbt.hitgroupRecordBase)
        jit_free((void *) (uintptr_t) h->sbt.hitgroupRecordBase);
    delete h;
}

OptixShaderBindingTable sbt_of(uint32_t sbt_var) {
    std::lock_guard<std::mutex> guard(sbt_registry_mutex());
    auto it = sbt_registry().find(sbt_var);
    if (it == sbt_registry().end())
        throw std::runtime_error("OptixScene: the SBT variable of the trace is unknown.");
    return it->second->sbt;
}

} // namespace

struct TraceTables {
    bool has_instance_ids = false;
    UInt32 instance_ids;
    std::map<uint32_t, UInt32> record_words;  // by SBT data offset
};

namespace {

// Guards the scenes' table slots: queries of different scenes may run at once.
std::mutex &trace_tables_mutex() {
    static std::mutex *m = new std::mutex();
    return *m;
}

/// The target's cached table made by `make` (called with the lock held), or
/// a new uncached one when the target keeps no cache.
template <typename Find, typename Make> UInt32 cached_table(const TraceTarget &target, Find find, Make make) {
    if (!target.tables)
        return make();
    std::lock_guard<std::mutex> guard(trace_tables_mutex());
    TraceTablesSlot &slot = *target.tables;
    if (!slot)
        slot = std::make_shared<TraceTables>();
    return find(*slot, make);
}

UInt32 instance_id_table(const TraceTarget &target) {
    auto make = [&] {
        std::vector<uint32_t> ids(target.instance_count);
        for (size_t i = 0; i < target.instance_count; ++i)
            ids[i] = target.instances[i].instanceId;
        return upload_array<UInt32>(ids);
    };
    return cached_table(target, [](TraceTables &t, auto &m) {
        if (!t.has_instance_ids) {
            t.instance_ids = m();
            t.has_instance_ids = true;
        }
        return t.instance_ids;
    }, make);
}

UInt32 record_word_table(const TraceTarget &target, uint32_t offset) {
    auto make = [&] {
        OptixShaderBindingTable sbt = sbt_of(target.sbt);
        std::vector<uint32_t> table = optix_standin::instance_record_u32(target.ias, sbt, offset);
        if (table.empty())
            table.assign(1, 0u);
        return upload_array<UInt32>(table);
    };
    return cached_table(target, [offset](TraceTables &t, auto &m) {
        auto it = t.record_words.find(offset);
        if (it == t.record_words.end())
            it = t.record_words.emplace(offset, m()).first;
        return it->second;
    }, make);
}

} // namespace

CUstream stream() { return nullptr; }

void check(int result, const char *file, int line) {
    if (result == 0)
        return;
    auto name = (OptixGetErrorNameFn) optix_standin::lookup("optixGetErrorName");
    auto text = (OptixGetErrorStringFn) optix_standin::lookup("optixGetErrorString");
    char buf[512];
    std::snprintf(buf, sizeof buf, "jit_optix_check(): API error %04i (%s): \"%s\" in %s:%i.", result,
                  name ? name((OptixResult) result) : "?", text ? text((OptixResult) result) : "?", file, line);
    throw std::runtime_error(buf);
}

void *malloc_device(size_t size) { return jit_malloc(JitBackend::LLVM, size, 0); }
void *malloc_pinned(size_t size) { return jit_malloc(JitBackend::LLVM, size, 0); }
// The stand-in keeps an acceleration structure's Embree objects beside its
// buffer: they go with the buffer, once the traces queued before have run.
void free(void *ptr) {
    if (std::shared_ptr<void> structure = optix_standin::release_accel((CUdeviceptr) (uintptr_t) ptr))
        jit_enqueue_host_func(
            JitBackend::LLVM, [](void *held) { delete (std::shared_ptr<void> *) held; },
            new std::shared_ptr<void>(std::move(structure)));
    jit_free(ptr);
}

// Dr.Jit would free the buffer itself, past the stand-in: the variable frees
// it through `free` instead.
uint32_t own_device_buffer(void *ptr, size_t bytes) {
    uint32_t index = jit_var_mem_map(JitBackend::LLVM, VarType::UInt8, ptr, bytes > 0 ? bytes : 1, 0);
    jit_var_set_callback(
        index,
        [](uint32_t, int freed, void *buffer) {
            if (freed)
                optix_target::free(buffer);
        },
        ptr);
    return index;
}

// Dr.Jit's host kernels run asynchronously: wait for them before the host
// touches their buffers.
void memcpy(void *dst, const void *src, size_t size) {
    jit_sync_thread();
    std::memcpy(dst, src, size);
}
void memcpy_async(void *dst, const void *src, size_t size) { memcpy(dst, src, size); }

void *migrate_to_device(void *ptr) { return ptr; }

void wait_for_arrays() { jit_sync_thread(); }

uint32_t configure_pipeline(const OptixPipelineCompileOptions *, const OptixProgramGroup *groups, uint32_t count) {
    auto *h = new PipelineHolder();
    h->groups.assign(groups, groups + count);
    uint32_t index = jit_var_pointer(JitBackend::LLVM, h, 0, 0);
    jit_var_set_callback(index, pipeline_freed, h);
    return index;
}

uint32_t configure_sbt(const OptixShaderBindingTable *sbt, uint32_t pipeline) {
    auto *h = new SbtHolder();
    h->sbt = *sbt;
    // The SBT variable holds the pipeline, as Dr.Jit's does.
    uint32_t index = jit_var_pointer(JitBackend::LLVM, h, pipeline, 0);
    {
        std::lock_guard<std::mutex> guard(sbt_registry_mutex());
        sbt_registry()[index] = h;
    }
    jit_var_set_callback(index, sbt_freed, h);
    return index;
}

uint32_t make_handle_variable(const TraceTarget &target, uint32_t keep_alive) {
    // The recorded call embeds the scene pointer without holding the pointer
    // variable, so a kernel may run after the variable is gone: the scene
    // records live for the process, one per traversable handle.
    static std::mutex mutex;
    static auto *scenes = new std::map<OptixTraversableHandle, optix_standin::JitTraceScene *>();
    optix_standin::JitTraceScene *scene;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto &slot = (*scenes)[target.ias];
        if (!slot) {
            slot = new optix_standin::JitTraceScene();
            slot->handle = target.ias;
        }
        scene = slot;
    }
    return jit_var_pointer(JitBackend::LLVM, scene, keep_alive, 0);
}

void ray_trace(const TraceTarget &target, const uint32_t args[15], uint32_t field_count,
               const OptixHitObjectField *fields, uint32_t *out, uint32_t mask) {
    bool only_is_hit = field_count == 1 && fields[0] == OptixHitObjectField::IsHit;
    void *fn = optix_standin::jit_trace_function(jit_llvm_vector_width(), only_is_hit);
    if (!fn)
        throw std::runtime_error("OptixScene: no stand-in trace function for this vector width.");
    UInt32 func = UInt32::steal(jit_var_pointer(JitBackend::LLVM, fn, 0, 0));
    Bool coherent(false);
    UInt32 id(0u);
    // coherent, active, ox, oy, oz, tmin, dx, dy, dz, time, tfar, mask, id, flags
    uint32_t in[14] = { coherent.index(), mask,    args[1], args[2],  args[3],  args[7],    args[4],
                        args[5],          args[6], args[9], args[8],  args[10], id.index(), args[11] };
    // Dr.Jit masks a trace by the lanes of the recording it is made in, but
    // takes the trace for a value of that recording only when an input is
    // one: a trace of ordinary values (made before a recorded loop, or in it
    // from such values) would pass for an ordinary value, and evaluating it
    // or anything computed from it aborts the process. Joined with the
    // recording's mask beforehand, the trace's mask makes it a value of the
    // recording, which Dr.Jit refuses to evaluate with an exception. Dr.Jit
    // leaves the lanes of a recording of another width unmasked, and so
    // does the join at the trace's width.
    Bool active;
    if (jit_flag(JitFlag::SymbolicScope)) {
        uint32_t width = 0;
        for (uint32_t index : in)
            width = std::max(width, (uint32_t) jit_var_size(index));
        active = Bool::steal(jit_var_mask_apply(mask, width));
        in[1] = active.index();
    }

    if (only_is_hit) {
        uint32_t occluded = 0;
        jit_llvm_ray_trace(func.index(), args[0], 1, in, &occluded);
        Bool hit = Bool::steal(occluded);
        out[0] = dr::select(hit, UInt32(1u), UInt32(0u)).release();
        return;
    }

    uint32_t o[8] = {};
    jit_llvm_ray_trace(func.index(), args[0], 0, in, o);
    Bool valid = Bool::steal(o[0]);
    Float t = Float::steal(o[1]), u = Float::steal(o[2]), v = Float::steal(o[3]);
    UInt32 prim = UInt32::steal(o[4]);
    UInt32 geom = UInt32::steal(o[5]);
    UInt32 inst = UInt32::steal(o[6]);
    Bool hit_inst = Bool::steal(o[7]);
    (void) geom;
    (void) hit_inst;

    // Masked-off and missed lanes: +inf distance, every other field 0.
    UInt32 inst_index = dr::select(valid, inst, UInt32(0u));
    for (uint32_t k = 0; k < field_count; ++k) {
        UInt32 r;
        switch (fields[k]) {
            case OptixHitObjectField::IsHit: r = dr::select(valid, UInt32(1u), UInt32(0u)); break;
            case OptixHitObjectField::InstanceId:
                r = dr::gather<UInt32>(instance_id_table(target), inst_index, valid);
                break;
            case OptixHitObjectField::PrimitiveIndex: r = dr::select(valid, prim, UInt32(0u)); break;
            // The instance index stands for the record address: loads gather
            // the record data of the hit's instance.
            case OptixHitObjectField::SBTDataPointer: r = inst_index; break;
            case OptixHitObjectField::RayTMax:
                r = dr::reinterpret_array<UInt32>(
                    dr::select(valid, t, Float(std::numeric_limits<float>::infinity())));
                break;
            case OptixHitObjectField::Attribute0:
                r = dr::reinterpret_array<UInt32>(dr::select(valid, u, Float(0.f)));
                break;
            case OptixHitObjectField::Attribute1:
                r = dr::reinterpret_array<UInt32>(dr::select(valid, v, Float(0.f)));
                break;
            default: throw std::runtime_error("OptixScene: hit-object field is not available on this target.");
        }
        out[k] = r.release();
    }
}

uint32_t sbt_data_load_u32(const TraceTarget &target, uint32_t sbt_data_pointer, uint32_t offset, uint32_t mask) {
    UInt32 r = dr::gather<UInt32>(record_word_table(target, offset), UInt32::borrow(sbt_data_pointer),
                                  Bool::borrow(mask));
    return r.release();
}

} // namespace zarn::optix_target
