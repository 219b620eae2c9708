/*
 * Host helpers turn runtime failures into std::runtime_error and move Dr.Jit variables to host
 * memory. check_cuda clears the runtime's last error before raising, unwritten_variable maps a
 * fresh jit_malloc buffer as a variable, and copy_to_host evaluates a variable and swaps the
 * caller's index for the evaluated one.
 */
#include "cuda_utils.h"
#include "platform/target.h"

#include <drjit-core/jit.h>
#include <stdexcept>

namespace zarn {

void check_or_throw(bool condition, const char *message) {
    if (!condition)
        throw std::runtime_error(message);
}

void check_cuda(rt::Error result, const char *message) {
    if (result != rt::kSuccess) {
        // Reported here: the runtime also keeps it as its last error, which
        // the next launch check would otherwise report again.
        (void) rt::get_last_error();
        throw std::runtime_error(std::string(message) + ": " + rt::error_string(result));
    }
}

void throw_runtime_error(const std::string &message) { throw std::runtime_error(message); }

uint32_t unwritten_variable(int type, size_t lanes, size_t element_bytes) {
    void *ptr = jit_malloc(kJitBackend, lanes * element_bytes, 0);
    // The final 1 hands the buffer to Dr.Jit to free together with the variable.
    return jit_var_mem_map(kJitBackend, (VarType) type, ptr, lanes, 1);
}

void copy_to_host(uint32_t &index, void *dst, size_t dst_capacity) {
    jit_var_eval(index);
    size_t n = jit_var_size(index);
    if (n > dst_capacity)
        throw std::runtime_error("copy_to_host(): the destination holds " + std::to_string(dst_capacity) +
                                 " elements, but the array has " + std::to_string(n) + ".");
    void *src = nullptr;
    uint32_t evaluated = jit_var_data(index, &src);
    // jit_var_data returns its own reference, so the old one is dropped; on a raise above, index
    // is untouched.
    jit_var_dec_ref(index);
    index = evaluated;
    if (n == 0)
        return;
    // The byte count assumes 4-byte elements.
    jit_memcpy(kJitBackend, dst, src, n * 4);
}

} // namespace zarn
