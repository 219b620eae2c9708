// The OptiX scene's target operations on the cuda target: Dr.Jit's OptiX
// integration as it is.
#include "platform/optix_target.h"

#include <drjit-core/jit.h>
#include <drjit-core/optix.h>

namespace zarn::optix_target {

CUstream stream() { return (CUstream) jit_cuda_stream(); }

void check(int result, const char *file, int line) {
    if (result != 0)
        jit_optix_check_impl(result, file, line);
}

void *malloc_device(size_t size) { return jit_malloc(JitBackend::CUDA, size, 0); }

// Host memory of Dr.Jit's host "backend": migrating it to the CUDA backend
// makes a device copy (a shared CUDA allocation would count as already there).
void *malloc_pinned(size_t size) { return jit_malloc(JitBackend::None, size, 0); }

void free(void *ptr) { jit_free(ptr); }

// An acceleration structure is nothing but its memory here.
uint32_t own_device_buffer(void *ptr, size_t bytes) {
    return jit_var_mem_map(JitBackend::CUDA, VarType::UInt8, ptr, bytes > 0 ? bytes : 1, 1);
}

void memcpy(void *dst, const void *src, size_t size) { jit_memcpy(JitBackend::CUDA, dst, src, size); }

void memcpy_async(void *dst, const void *src, size_t size) { jit_memcpy_async(JitBackend::CUDA, dst, src, size); }

void *migrate_to_device(void *ptr) { return jit_malloc_migrate(ptr, JitBackend::CUDA, 1); }

// OptiX builds are ordered after Dr.Jit's kernels on the same stream.
void wait_for_arrays() {}

uint32_t configure_pipeline(const OptixPipelineCompileOptions *options, const OptixProgramGroup *groups,
                            uint32_t count) {
    return jit_optix_configure_pipeline(options, nullptr, groups, count);
}

uint32_t configure_sbt(const OptixShaderBindingTable *sbt, uint32_t pipeline) {
    return jit_optix_configure_sbt(sbt, pipeline);
}

uint32_t make_handle_variable(const TraceTarget &target, uint32_t keep_alive) {
    unsigned long long handle = target.ias;
    // Stored, not a kernel constant: kernels stay reusable across scenes.
    uint32_t index = jit_var_literal(JitBackend::CUDA, VarType::UInt64, &handle, 1, 1);
    if (keep_alive) {
        // The stored literal is a variable of its own: it drops its
        // reference to `keep_alive` when it is freed.
        jit_var_inc_ref(keep_alive);
        jit_var_set_callback(
            index,
            [](uint32_t, int free, void *data) {
                if (free)
                    jit_var_dec_ref((uint32_t) (uintptr_t) data);
            },
            (void *) (uintptr_t) keep_alive);
    }
    return index;
}

void ray_trace(const TraceTarget &target, const uint32_t args[15], uint32_t field_count,
               const OptixHitObjectField *fields, uint32_t *out, uint32_t mask) {
    uint32_t a[15];
    for (int i = 0; i < 15; ++i)
        a[i] = args[i];
    jit_optix_ray_trace(15, a, field_count, const_cast<OptixHitObjectField *>(fields), out, 0, 0, 0, 0, mask,
                        target.pipeline, target.sbt);
}

uint32_t sbt_data_load_u32(const TraceTarget &, uint32_t sbt_data_pointer, uint32_t offset, uint32_t mask) {
    return jit_optix_sbt_data_load(sbt_data_pointer, VarType::UInt32, offset, mask);
}

} // namespace zarn::optix_target
