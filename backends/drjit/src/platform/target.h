// The build target in one place: which Dr.Jit backend the arrays live on, the
// array aliases every subsystem computes with, and the Python modules that
// hold those array types. No other file names a backend.
#pragma once

#include <drjit/jit.h>
#include <drjit/autodiff.h>
#include <drjit/array.h>
#include <drjit/matrix.h>

#include <cstddef>
#include <type_traits>

namespace zarn {

namespace dr = drjit;

#if defined(ZARN_TARGET_CUDA)
inline constexpr JitBackend kJitBackend = JitBackend::CUDA;
template <typename T> using JitArray = dr::CUDAArray<T>;
template <typename T> using DiffArray = dr::CUDADiffArray<T>;
inline constexpr const char *kArrayModuleName = "drjit.cuda";
inline constexpr const char *kADArrayModuleName = "drjit.cuda.ad";
inline constexpr const char *kTargetName = "cuda";
#else
inline constexpr JitBackend kJitBackend = JitBackend::LLVM;
template <typename T> using JitArray = dr::LLVMArray<T>;
template <typename T> using DiffArray = dr::LLVMDiffArray<T>;
inline constexpr const char *kArrayModuleName = "drjit.llvm";
inline constexpr const char *kADArrayModuleName = "drjit.llvm.ad";
inline constexpr const char *kTargetName = "cpu";
#endif

// JIT (non-differentiable) flavour.
using Float = JitArray<float>;
using Float64 = JitArray<double>;
using Int32 = JitArray<int32_t>;
using UInt32 = JitArray<uint32_t>;
using Int64 = JitArray<int64_t>;
using UInt64 = JitArray<uint64_t>;
using Bool = JitArray<bool>;
using Vector2f = dr::Array<Float, 2>;
using Vector3f = dr::Array<Float, 3>;
using Vector4f = dr::Array<Float, 4>;
using Vector2i = dr::Array<Int32, 2>;
using Vector3i = dr::Array<Int32, 3>;
using Vector3u = dr::Array<UInt32, 3>;
using Matrix4f = dr::Matrix<Float, 4>;

// Differentiable flavour.
using FloatAD = DiffArray<float>;
using Float64AD = DiffArray<double>;
using Int32AD = DiffArray<int32_t>;
using UInt32AD = DiffArray<uint32_t>;
using BoolAD = DiffArray<bool>;
using Vector2fAD = dr::Array<FloatAD, 2>;
using Vector3fAD = dr::Array<FloatAD, 3>;
using Vector4fAD = dr::Array<FloatAD, 4>;
using Matrix4fAD = dr::Matrix<FloatAD, 4>;

// Arrays of the same element type in the flavour of a float array type
// (records are templates over the float type).
template <typename FloatT> using int32_like_t = dr::int32_array_t<FloatT>;
template <typename FloatT> using uint32_like_t = dr::uint32_array_t<FloatT>;
template <typename FloatT> using mask_like_t = dr::mask_t<FloatT>;

/// The JIT array holding the same variables as the AD array `x`: new
/// references, no AD graph, nothing evaluated or copied.
template <typename T, std::enable_if_t<dr::is_diff_v<T>, int> = 0> dr::detached_t<T> detached(const T &x) {
    using Result = dr::detached_t<T>;
    if constexpr (dr::depth_v<T> == 1) {
        return Result::borrow(x.index());
    } else {
        Result r;
        for (size_t i = 0; i < dr::size_v<T>; ++i)
            r.entry(i) = detached(x.entry(i));
        return r;
    }
}

} // namespace zarn
