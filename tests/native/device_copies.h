// Host <-> device copies of plain buffers for the test hooks (plain C++:
// kernel test units include it too).
#pragma once

#include "platform/runtime.h"
#include "platform/cuda_utils.h"

#include <cstddef>
#include <vector>

namespace zarn::testing {

template <typename T> CudaBuffer<T> upload(const T *data, size_t count) {
    CudaBuffer<T> b;
    b.allocate(count);
    if (count)
        check_cuda(rt::memcpy(b.data(), data, count * sizeof(T), rt::CopyKind::HostToDevice), "upload");
    return b;
}

template <typename T> CudaBuffer<T> upload(const std::vector<T> &v) { return upload(v.data(), v.size()); }

template <typename T> std::vector<T> download(const T *data, size_t count) {
    std::vector<T> v(count);
    if (count)
        check_cuda(rt::memcpy(v.data(), data, count * sizeof(T), rt::CopyKind::DeviceToHost), "download");
    return v;
}

template <typename T> void download(const CudaBuffer<T> &b, std::vector<T> &v) {
    v = download(b.data(), (size_t) b.count());
}

} // namespace zarn::testing
