// Small host-side helpers every native part uses: checks that raise with the
// system's messages, a host copy of an evaluated array, the owner of one
// device allocation, and guards of private streams and events.
#pragma once

#include "platform/runtime.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace zarn {

void check_or_throw(bool condition, const char *message);
void check_cuda(rt::Error result, const char *message);
[[noreturn]] void throw_runtime_error(const std::string &message);

template <typename T> void cuda_free_if_set(T **ptr) {
    if (*ptr)
        rt::free((void *) *ptr);
}

/// Evaluates the 32-bit-element array `index` (Int32, UInt32 or Float32),
/// makes the caller's handle refer to the evaluated variable, and copies its
/// lanes into `dst`, which holds `dst_capacity` elements; an array with more
/// lanes than that raises instead of writing past the buffer.
void copy_to_host(uint32_t &index, void *dst, size_t dst_capacity);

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
        count_ = count;
        if (count > 0) {
            rt::Error err = rt::malloc((void **) &data_, (size_t) count * sizeof(T));
            if (err != rt::kSuccess)
                throw_runtime_error(std::string("CudaBuffer::allocate(): ") + rt::error_string(err));
        }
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
