// Small host-side helpers every native part uses: checks that raise with the
// system's messages, a host copy of an evaluated array, the owner of one
// device allocation, and guards of private streams and events.
#pragma once

#include "platform/runtime.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zarn {

void check_or_throw(bool condition, const char *message);
void check_cuda(rt::Error result, const char *message);
[[noreturn]] void throw_runtime_error(const std::string &message);

/// The size rule of a set of output arrays reserved for `n` lanes: a
/// negative size raises in the name of `owner` ("X::reserve()"); false when
/// the set has that size already, else the new size is taken.
inline bool take_reserved_size(int64_t &size, int64_t n, const char *owner) {
    if (n < 0)
        throw_runtime_error(std::string(owner) + ": size must be non-negative.");
    if (n == size)
        return false;
    size = n;
    return true;
}

template <typename T> void cuda_free_if_set(T **ptr) {
    if (*ptr)
        rt::free((void *) *ptr);
}

/// Evaluates the 32-bit-element array `index` (Int32, UInt32 or Float32),
/// makes the caller's handle refer to the evaluated variable, and copies its
/// lanes into `dst`, which holds `dst_capacity` elements; an array with more
/// lanes than that raises instead of writing past the buffer.
void copy_to_host(uint32_t &index, void *dst, size_t dst_capacity);

// Dr.Jit array helpers. This header stays free of Dr.Jit (kernel translation
// units include it): the templates use only the arrays' own members. (For an
// array's data pointer, Dr.Jit's own `data()` evaluates it in place.)

/// Host copy of a 32-bit Dr.Jit array (Int32, UInt32 or Float); the array
/// handle is replaced by its evaluated variable.
template <typename Array> std::vector<typename Array::Value> download_uint32_array(Array &array) {
    using Value = typename Array::Value;
    static_assert(sizeof(Value) == 4, "32-bit elements");
    std::vector<Value> out;
    const size_t n = array.size();
    if (n == 0)
        return out;
    out.assign(n, Value(0));
    // copy_to_host replaces the reference by the evaluated variable, or
    // leaves it as it was when it raises.
    uint32_t index = array.release();
    try {
        copy_to_host(index, out.data(), n);
    } catch (...) {
        array = Array::steal(index);
        throw;
    }
    array = Array::steal(index);
    return out;
}

/// The same copy, leaving the caller's handle as it is.
template <typename Array> std::vector<typename Array::Value> download_uint32_array(const Array &array) {
    Array handle = array;
    return download_uint32_array(handle);
}

/// A new variable of `lanes` lanes of Dr.Jit type `type` (the array's own
/// `Type`) in a buffer of its own, not written; the caller takes the reference.
uint32_t unwritten_variable(int type, size_t lanes, size_t element_bytes);

/// A new array of `n` lanes in a buffer of its own, not written: for native
/// code to fill, never a variable that anyone else holds (equal literals
/// share one variable). No lanes give the empty array.
template <typename Array> Array fresh_array(size_t n) {
    using Value = typename Array::Value;
    return n == 0 ? Array() : Array::steal(unwritten_variable((int) Array::Type, n, sizeof(Value)));
}

/// A new array holding `host` (an empty array for no values).
template <typename Array> Array upload_array(const std::vector<typename Array::Value> &host) {
    return host.empty() ? Array() : Array::load_(host.data(), host.size());
}

template <typename T> class CudaBuffer {
public:
    CudaBuffer() = default;
    ~CudaBuffer() { cuda_free_if_set(&data_); }
    CudaBuffer(const CudaBuffer &) = delete;
    CudaBuffer &operator=(const CudaBuffer &) = delete;
    CudaBuffer(CudaBuffer &&o) noexcept : data_(std::exchange(o.data_, nullptr)), count_(std::exchange(o.count_, 0)) {}
    CudaBuffer &operator=(CudaBuffer &&o) noexcept {
        if (this != &o) {
            cuda_free_if_set(&data_);
            data_ = std::exchange(o.data_, nullptr);
            count_ = std::exchange(o.count_, 0);
        }
        return *this;
    }

    void allocate(uint64_t count) {
        if (data_) {
            rt::free(data_);
            data_ = nullptr;
        }
        // The count is reported only once memory for it is held.
        count_ = 0;
        if (count > 0) {
            // A byte size that wraps around would allocate a small buffer
            // and report the large count.
            rt::Error err = count > SIZE_MAX / sizeof(T) ? rt::kErrorMemoryAllocation
                                                         : rt::malloc((void **) &data_, (size_t) count * sizeof(T));
            if (err != rt::kSuccess) {
                (void) rt::get_last_error(); // reported by the raise, as check_cuda does
                throw_runtime_error(std::string("CudaBuffer::allocate(): ") + rt::error_string(err));
            }
        }
        count_ = count;
    }

    T *data() const { return data_; }
    uint64_t count() const { return count_; }

private:
    T *data_ = nullptr;
    uint64_t count_ = 0;
};

class CudaStreamGuard {
public:
    explicit CudaStreamGuard(rt::Stream stream = nullptr) : stream(stream) {}
    ~CudaStreamGuard() { if (stream) rt::stream_destroy(stream); }
    CudaStreamGuard(const CudaStreamGuard &) = delete;
    CudaStreamGuard &operator=(const CudaStreamGuard &) = delete;
    rt::Stream stream = nullptr;
};

class CudaEventGuard {
public:
    explicit CudaEventGuard(rt::Event event = nullptr) : event(event) {}
    ~CudaEventGuard() { if (event) rt::event_destroy(event); }
    CudaEventGuard(const CudaEventGuard &) = delete;
    CudaEventGuard &operator=(const CudaEventGuard &) = delete;
    rt::Event event = nullptr;
};

} // namespace zarn
