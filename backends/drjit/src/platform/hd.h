// Host-device code shared by both targets: qualifiers and the few atomics and
// fences the kernels need. On the cpu target the "threads" of a launch really
// run concurrently on a pool, so these must be real atomics there too.
#pragma once

#include <cstdint>
#include <type_traits>

#if defined(__CUDACC__)
// On CUDA, ZARN_HD builds a function for both host and device and ZARN_INLINE forces inlining; on
// the cpu target the qualifiers expand to nothing and inlining to plain `inline`, so the same
// kernel source compiles as ordinary C++.
#  define ZARN_HD __host__ __device__
#  define ZARN_DEVICE __device__
#  define ZARN_INLINE __forceinline__
#  define ZARN_CONSTANT __constant__
#else
#  define ZARN_HD
#  define ZARN_DEVICE
#  define ZARN_INLINE inline
#  define ZARN_CONSTANT
#endif

namespace zarn::hd {

#if defined(__CUDA_ARCH__)
// Each device atomic forwards to the CUDA intrinsic and returns the value held before the
// operation; only these overloaded types exist, so other types fail to compile on the device.
ZARN_DEVICE ZARN_INLINE int atomic_add(int *p, int v) { return atomicAdd(p, v); }
ZARN_DEVICE ZARN_INLINE unsigned atomic_add(unsigned *p, unsigned v) { return atomicAdd(p, v); }
ZARN_DEVICE ZARN_INLINE unsigned long long atomic_add(unsigned long long *p, unsigned long long v) { return atomicAdd(p, v); }
ZARN_DEVICE ZARN_INLINE float atomic_add(float *p, float v) { return atomicAdd(p, v); }
ZARN_DEVICE ZARN_INLINE int atomic_cas(int *p, int expected, int desired) { return atomicCAS(p, expected, desired); }
ZARN_DEVICE ZARN_INLINE unsigned atomic_cas(unsigned *p, unsigned expected, unsigned desired) { return atomicCAS(p, expected, desired); }
ZARN_DEVICE ZARN_INLINE int atomic_exch(int *p, int v) { return atomicExch(p, v); }
ZARN_DEVICE ZARN_INLINE unsigned atomic_exch(unsigned *p, unsigned v) { return atomicExch(p, v); }
ZARN_DEVICE ZARN_INLINE int atomic_min(int *p, int v) { return atomicMin(p, v); }
ZARN_DEVICE ZARN_INLINE int atomic_max(int *p, int v) { return atomicMax(p, v); }
ZARN_DEVICE ZARN_INLINE unsigned atomic_min(unsigned *p, unsigned v) { return atomicMin(p, v); }
ZARN_DEVICE ZARN_INLINE unsigned atomic_max(unsigned *p, unsigned v) { return atomicMax(p, v); }
ZARN_DEVICE ZARN_INLINE int atomic_or(int *p, int v) { return atomicOr(p, v); }
ZARN_DEVICE ZARN_INLINE unsigned atomic_or(unsigned *p, unsigned v) { return atomicOr(p, v); }
// Acquire-release ordering between the threads of one launch.
ZARN_DEVICE ZARN_INLINE void thread_fence() { __threadfence(); }
// The volatile cast makes each load or store go to memory rather than a register copy; ordering
// against other accesses comes from thread_fence.
template <typename T> ZARN_DEVICE ZARN_INLINE T atomic_load(const T *p) { return *(const volatile T *) p; }
template <typename T> ZARN_DEVICE ZARN_INLINE void atomic_store(T *p, T v) { *(volatile T *) p = v; }
#else
// GCC's __atomic builtins: the same operations std::atomic_ref would give, usable in C++17.
template <typename T> inline T atomic_load(const T *p) {
    // Acquire: writes another thread made before its releasing atomic_store of this value are
    // visible after this load.
    T v; __atomic_load(p, &v, __ATOMIC_ACQUIRE); return v;
}
template <typename T> inline void atomic_store(T *p, T v) { __atomic_store(p, &v, __ATOMIC_RELEASE); }
// On failure the builtin writes the current value into `expected`; on success it already equals
// it, so returning `expected` gives the old value either way.
template <typename T> inline T atomic_cas(T *p, T expected, T desired) {
    __atomic_compare_exchange(p, &expected, &desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return expected; // the value seen, as atomicCAS returns it
}
// A compare-and-swap loop: when another thread changes *p between the load and the swap, the
// failed exchange refreshes `old` and `f` runs again, so `f` may be called several times and must
// depend only on its argument; returns the value replaced.
template <typename T, typename F> inline T atomic_update(T *p, F f) {
    T old; __atomic_load(p, &old, __ATOMIC_RELAXED);
    T desired;
    do {
        desired = f(old);
    } while (!__atomic_compare_exchange(p, &old, &desired, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return old;
}
template <typename T> inline T atomic_add(T *p, T v) {
    if constexpr (std::is_integral_v<T>)
        return __atomic_fetch_add(p, v, __ATOMIC_ACQ_REL);
    else
        return atomic_update(p, [v](T o) { return o + v; });
}
template <typename T> inline T atomic_exch(T *p, T v) {
    T old; __atomic_exchange(p, &v, &old, __ATOMIC_ACQ_REL); return old;
}
// Min and max always swap, writing back the same value when `v` does not win.
template <typename T> inline T atomic_min(T *p, T v) { return atomic_update(p, [v](T o) { return v < o ? v : o; }); }
template <typename T> inline T atomic_max(T *p, T v) { return atomic_update(p, [v](T o) { return v > o ? v : o; }); }
template <typename T> inline T atomic_or(T *p, T v) { return __atomic_fetch_or(p, v, __ATOMIC_ACQ_REL); }
// Sequentially consistent, at least as strong as the device fence it stands in for.
inline void thread_fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#endif

} // namespace zarn::hd
