// The OptiX device API that the system's programs call, declared by the
// project itself. On the CUDA target the functions lower to the `_optix_*`
// pseudo-calls that the OptiX compiler resolves (compile the programs with
// `nvcc -ptx`); on the CPU target the same functions run over the stand-in's
// per-thread state, so one program source serves both targets.
//
// A module is written as:
//   ZARN_OPTIX_LAUNCH_PARAMS(my_module, MyParams, params);
//   ZARN_OPTIX_PROGRAM(my_module, __raygen__main) { ... }
// zarn_add_optix_module() (cmake/zarn_sources.cmake) gives the module's
// input text on either target: its PTX on the CUDA target, its name
// ("my_module") on the CPU target, where the programs register under it.
//
// optixIgnoreIntersection() and optixTerminateRay() do not return in OptiX;
// on the CPU target they do, so nothing may follow them in a program.
#pragma once

#include "platform/optix_abi.h"

#if defined(__CUDACC__)
#  include <vector_types.h>
// On the CUDA target every device function is static and force-inlined, so each program's
// translation unit gets its own copy and the pseudo-calls below sit directly inside the calling
// program's body.
#  define ZARN_OPTIX_DEVICE static __forceinline__ __device__
#elif defined(ZARN_TARGET_CUDA)
// Host code of the cuda target sees the types only: programs compile with nvcc.
#  include <vector_types.h>
// Setting this flag skips everything under the `!ZARN_OPTIX_HOST_ONLY` guard further down, so host
// code of the cuda target sees the OptiX types and vector types but no module macros and no device
// functions.
#  define ZARN_OPTIX_HOST_ONLY 1
#else
#  include "platform/optix_standin_device.h"
#  define ZARN_OPTIX_DEVICE static inline
#  if !defined(ZARN_HOST_VECTOR_TYPES)
#    define ZARN_HOST_VECTOR_TYPES
// The CUDA vector types the OptiX API speaks in, for host compilers.
struct uint3 { unsigned int x, y, z; };
// Plain aggregates, so brace initialisation and the make_ helpers below both work; the
// ZARN_HOST_VECTOR_TYPES guard lets another header define the same three types first without a
// redefinition.
struct float2 { float x, y; };
struct float3 { float x, y, z; };
inline float2 make_float2(float x, float y) { return float2{ x, y }; }
inline float3 make_float3(float x, float y, float z) { return float3{ x, y, z }; }
inline uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) { return uint3{ x, y, z }; }
#  endif
#endif

#if !defined(ZARN_OPTIX_HOST_ONLY)
// ------------------------------------------------------------ module macros
#if defined(__CUDACC__)
#  define ZARN_OPTIX_PROGRAM(module, name) extern "C" __global__ void name()
// The launch record is a C-linkage constant-memory global, so the OptiX compiler finds it by its
// unmangled name; that name must be the one the pipeline options give as the launch record,
// "params" for every pipeline made through pipeline_options.
#  define ZARN_OPTIX_LAUNCH_PARAMS(module, Type, name) extern "C" { __constant__ Type name; }
#else
// Declares the program's function, registers it under the module and program name strings through
// a static ProgramRegistration built during static initialisation, and ends on the function's own
// head, so the braces after the macro become its body. The pasted names (module then name) keep
// programs of different modules apart, and a second program with the same module and name in one
// translation unit fails to compile.
#  define ZARN_OPTIX_PROGRAM(module, name)                                                          \
    static void zarn_optix_program_##module##name();                                               \
    static const ::zarn::optix_standin::ProgramRegistration zarn_optix_registration_##module##name( \
        #module, #name, &zarn_optix_program_##module##name);                                       \
    static void zarn_optix_program_##module##name()
// Each thread of a launch holds its own copy, filled from the launch's
// parameter buffer, so concurrent launches of one module never share it.
#  define ZARN_OPTIX_LAUNCH_PARAMS(module, Type, name)                                              \
    static thread_local Type name;                                                                 \
    static void *zarn_optix_params_address_##module##name() { return &name; }                       \
    static const ::zarn::optix_standin::ParamsRegistration zarn_optix_params_registration_##module##name( \
        #module, #name, sizeof(Type), &zarn_optix_params_address_##module##name)
#endif

#if defined(__CUDACC__)
// ------------------------------------------------------------ CUDA target
#define ZARN_OPTIX_U32_GETTER(fn, intrinsic)                                 \
    ZARN_OPTIX_DEVICE unsigned int fn() {                                    \
        unsigned int r;                                                      \
        asm volatile("call (%0), " intrinsic ", ();" : "=r"(r) :);           \
        return r;                                                            \
    }
// Same shape as the u32 getter, but the result comes back through an "f" (32-bit float) register.
#define ZARN_OPTIX_F32_GETTER(fn, intrinsic)                                 \
    ZARN_OPTIX_DEVICE float fn() {                                           \
        float r;                                                             \
        asm volatile("call (%0), " intrinsic ", ();" : "=f"(r) :);           \
        return r;                                                            \
    }
// A vector read as the three intrinsics `intrinsic`_x, _y and _z.
#define ZARN_OPTIX_VEC3_GETTER(Vec, make, Scalar, reg, fn, intrinsic)        \
    ZARN_OPTIX_DEVICE Vec fn() {                                             \
        Scalar x, y, z;                                                      \
        asm volatile("call (%0), " intrinsic "_x, ();" : "=" reg(x) :);      \
        asm volatile("call (%0), " intrinsic "_y, ();" : "=" reg(y) :);      \
        asm volatile("call (%0), " intrinsic "_z, ();" : "=" reg(z) :);      \
        return make(x, y, z);                                                \
    }

// Each getter is one argument-free pseudo-call whose only output is the returned register.
ZARN_OPTIX_U32_GETTER(optixGetPrimitiveIndex, "_optix_read_primitive_idx")
ZARN_OPTIX_U32_GETTER(optixGetInstanceId, "_optix_read_instance_id")
ZARN_OPTIX_U32_GETTER(optixGetInstanceIndex, "_optix_read_instance_idx")
ZARN_OPTIX_U32_GETTER(optixGetSbtGASIndex, "_optix_read_sbt_gas_idx")
ZARN_OPTIX_U32_GETTER(optixGetHitKind, "_optix_get_hit_kind")
ZARN_OPTIX_U32_GETTER(optixGetRayFlags, "_optix_get_ray_flags")
ZARN_OPTIX_F32_GETTER(optixGetRayTmin, "_optix_get_ray_tmin")
ZARN_OPTIX_F32_GETTER(optixGetRayTmax, "_optix_get_ray_tmax")
ZARN_OPTIX_F32_GETTER(optixGetRayTime, "_optix_get_ray_time")

ZARN_OPTIX_VEC3_GETTER(uint3, make_uint3, unsigned int, "r", optixGetLaunchIndex, "_optix_get_launch_index")
ZARN_OPTIX_VEC3_GETTER(uint3, make_uint3, unsigned int, "r", optixGetLaunchDimensions, "_optix_get_launch_dimension")
ZARN_OPTIX_VEC3_GETTER(float3, make_float3, float, "f", optixGetWorldRayOrigin, "_optix_get_world_ray_origin")
ZARN_OPTIX_VEC3_GETTER(float3, make_float3, float, "f", optixGetWorldRayDirection, "_optix_get_world_ray_direction")
ZARN_OPTIX_VEC3_GETTER(float3, make_float3, float, "f", optixGetObjectRayOrigin, "_optix_get_object_ray_origin")
ZARN_OPTIX_VEC3_GETTER(float3, make_float3, float, "f", optixGetObjectRayDirection,
                       "_optix_get_object_ray_direction")
ZARN_OPTIX_DEVICE float2 optixGetTriangleBarycentrics() {
    // One pseudo-call returns both weights; in OptiX these are the weights of the second and third
    // vertices, and the first vertex's weight is 1 - b1 - b2.
    float b1, b2;
    asm volatile("call (%0, %1), _optix_get_triangle_barycentrics, ();" : "=f"(b1), "=f"(b2) :);
    return make_float2(b1, b2);
}
// The SBT data pointer is 64-bit, so it comes back through an "l" register and is then cast to
// CUdeviceptr.
ZARN_OPTIX_DEVICE CUdeviceptr optixGetSbtDataPointer() {
    unsigned long long p;
    asm volatile("call (%0), _optix_get_sbt_data_ptr_64, ();" : "=l"(p) :);
    return (CUdeviceptr) p;
}
// The handle is likewise a 64-bit "l" register value cast to the traversable handle type.
ZARN_OPTIX_DEVICE OptixTraversableHandle optixGetGASTraversableHandle() {
    unsigned long long h;
    asm volatile("call (%0), _optix_get_gas_traversable_handle, ();" : "=l"(h) :);
    return (OptixTraversableHandle) h;
}
// The hit kind is passed in rather than read here, so a caller that already holds
// optixGetHitKind() can test it; any nonzero answer counts as a back-face hit.
ZARN_OPTIX_DEVICE bool optixIsBackFaceHit(unsigned int hit_kind) {
    unsigned int r;
    asm volatile("call (%0), _optix_get_backface_from_hit_kind, (%1);" : "=r"(r) : "r"(hit_kind));
    return r != 0;
}
// Takes no operands and produces no result.
ZARN_OPTIX_DEVICE void optixIgnoreIntersection() { asm volatile("call _optix_ignore_intersection, ();"); }
ZARN_OPTIX_DEVICE void optixTerminateRay() { asm volatile("call _optix_terminate_ray, ();"); }

// The payload index travels as a register operand, so unlike the attribute reads below it need not
// be a constant.
ZARN_OPTIX_DEVICE unsigned int zarn_optix_get_payload(unsigned int i) {
    unsigned int r;
    asm volatile("call (%0), _optix_get_payload, (%1);" : "=r"(r) : "r"(i));
    return r;
}
// Writes value `v` into payload register `i`; nothing comes back.
ZARN_OPTIX_DEVICE void zarn_optix_set_payload(unsigned int i, unsigned int v) {
    asm volatile("call _optix_set_payload, (%0, %1);" : : "r"(i), "r"(v));
}
// Each attribute has its own pseudo-call name, so the index selects one through a switch. An index
// above 7 matches no case and returns the 0 that r starts with. On the CPU target the index is
// masked instead, so 9 reads attribute 1.
ZARN_OPTIX_DEVICE unsigned int zarn_optix_get_attribute(unsigned int i) {
    unsigned int r = 0;
    switch (i) {
        case 0: asm volatile("call (%0), _optix_get_attribute_0, ();" : "=r"(r) :); break;
        case 1: asm volatile("call (%0), _optix_get_attribute_1, ();" : "=r"(r) :); break;
        case 2: asm volatile("call (%0), _optix_get_attribute_2, ();" : "=r"(r) :); break;
        case 3: asm volatile("call (%0), _optix_get_attribute_3, ();" : "=r"(r) :); break;
        case 4: asm volatile("call (%0), _optix_get_attribute_4, ();" : "=r"(r) :); break;
        case 5: asm volatile("call (%0), _optix_get_attribute_5, ();" : "=r"(r) :); break;
        case 6: asm volatile("call (%0), _optix_get_attribute_6, ();" : "=r"(r) :); break;
        case 7: asm volatile("call (%0), _optix_get_attribute_7, ();" : "=r"(r) :); break;
    }
    // Returns 0 for any index the switch did not match.
    return r;
}

// Overloads for zero to eight attributes, since the attribute count is part of the pseudo-call
// name (_0 … _8). Each returns whether the driver reported the intersection as accepted, a nonzero
// result meaning yes.
ZARN_OPTIX_DEVICE bool optixReportIntersection(float t, unsigned int kind) {
    unsigned int r;
    asm volatile("call (%0), _optix_report_intersection_0, (%1, %2);" : "=r"(r) : "f"(t), "r"(kind));
    return r != 0;
}
// One attribute: a0 is passed after the hit distance and the hit kind.
ZARN_OPTIX_DEVICE bool optixReportIntersection(float t, unsigned int kind, unsigned int a0) {
    unsigned int r;
    asm volatile("call (%0), _optix_report_intersection_1, (%1, %2, %3);" : "=r"(r) : "f"(t), "r"(kind), "r"(a0));
    return r != 0;
}
// Two attributes, passed in order after the hit kind.
ZARN_OPTIX_DEVICE bool optixReportIntersection(float t, unsigned int kind, unsigned int a0, unsigned int a1) {
    unsigned int r;
    asm volatile("call (%0), _optix_report_intersection_2, (%1, %2, %3, %4);" : "=r"(r) : "f"(t), "r"(kind), "r"(a0), "r"(a1));
    return r != 0;
}
// Three attributes.
ZARN_OPTIX_DEVICE bool optixReportIntersection(float t, unsigned int kind, unsigned int a0, unsigned int a1, unsigned int a2) {
    unsigned int r;
    asm volatile("call (%0), _optix_report_intersection_3, (%1, %2, %3, %4, %5);" : "=r"(r) : "f"(t), "r"(kind), "r"(a0), "r"(a1), "r"(a2));
    return r != 0;
}
// Four attributes.
ZARN_OPTIX_DEVICE bool optixReportIntersection(float t, unsigned int kind, unsigned int a0, unsigned int a1, unsigned int a2, unsigned int a3) {
    unsigned int r;
    asm volatile("call (%0), _optix_report_intersection_4, (%1, %2, %3, %4, %5, %6);" : "=r"(r) : "f"(t), "r"(kind), "r"(a0), "r"(a1), "r"(a2), "r"(a3));
    return r != 0;
}
// Five attributes.
ZARN_OPTIX_DEVICE bool optixReportIntersection(float t, unsigned int kind, unsigned int a0, unsigned int a1, unsigned int a2, unsigned int a3, unsigned int a4) {
    unsigned int r;
    asm volatile("call (%0), _optix_report_intersection_5, (%1, %2, %3, %4, %5, %6, %7);" : "=r"(r) : "f"(t), "r"(kind), "r"(a0), "r"(a1), "r"(a2), "r"(a3), "r"(a4));
    return r != 0;
}
// Six attributes.
ZARN_OPTIX_DEVICE bool optixReportIntersection(float t, unsigned int kind, unsigned int a0, unsigned int a1, unsigned int a2, unsigned int a3, unsigned int a4, unsigned int a5) {
    unsigned int r;
    asm volatile("call (%0), _optix_report_intersection_6, (%1, %2, %3, %4, %5, %6, %7, %8);" : "=r"(r) : "f"(t), "r"(kind), "r"(a0), "r"(a1), "r"(a2), "r"(a3), "r"(a4), "r"(a5));
    return r != 0;
}
// Seven attributes.
ZARN_OPTIX_DEVICE bool optixReportIntersection(float t, unsigned int kind, unsigned int a0, unsigned int a1, unsigned int a2, unsigned int a3, unsigned int a4, unsigned int a5, unsigned int a6) {
    unsigned int r;
    asm volatile("call (%0), _optix_report_intersection_7, (%1, %2, %3, %4, %5, %6, %7, %8, %9);" : "=r"(r) : "f"(t), "r"(kind), "r"(a0), "r"(a1), "r"(a2), "r"(a3), "r"(a4), "r"(a5), "r"(a6));
    return r != 0;
}
// Eight attributes, the most any overload takes; a ninth has no overload and fails to compile.
ZARN_OPTIX_DEVICE bool optixReportIntersection(float t, unsigned int kind, unsigned int a0, unsigned int a1, unsigned int a2, unsigned int a3, unsigned int a4, unsigned int a5, unsigned int a6, unsigned int a7) {
    unsigned int r;
    asm volatile("call (%0), _optix_report_intersection_8, (%1, %2, %3, %4, %5, %6, %7, %8, %9, %10);" : "=r"(r) : "f"(t), "r"(kind), "r"(a0), "r"(a1), "r"(a2), "r"(a3), "r"(a4), "r"(a5), "r"(a6), "r"(a7));
    return r != 0;
}

// Any number of unsigned payload values, up to 32, taken by reference. They are packed into the 32
// input registers of the typed 32-register trace, and afterwards the first `count` output
// registers are written back to them in order.
template <typename... Payload>
ZARN_OPTIX_DEVICE void optixTrace(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin,
                                  float tmax, float time, OptixVisibilityMask mask, unsigned int flags,
                                  unsigned int sbt_offset, unsigned int sbt_stride, unsigned int miss_index,
                                  Payload &...payload) {
    // The limit matches the 32 payload registers of _optix_trace_typed_32.
    static_assert(sizeof...(Payload) <= 32, "optixTrace takes at most 32 payload registers");
    // Type 0 is passed as the trace's first operand. `count` tells the driver how many of the 32
    // registers carry payload; for two payloads it is 2.
    unsigned int type = 0, count = (unsigned int) sizeof...(Payload);
    // One element longer than the register count, so the trailing 0u keeps the initializer
    // non-empty when no payload is passed. With 32 payloads, p[32] is the extra slot and is never
    // sent.
    unsigned int p[33] = { ((unsigned int) payload)..., 0u };
    for (unsigned int i = count; i < 32; ++i)
        p[i] = 0u;
    // Receives all 32 output registers; only the first `count` are read back.
    unsigned int r[32];
    asm volatile(
        "call (%0, %1, %2, %3, %4, %5, %6, %7, %8, %9, %10, %11, %12, %13, %14, %15, %16, %17, %18, %19, %20, %21, %22, %23, %24, %25, %26, %27, %28, %29, %30, %31), _optix_trace_typed_32, "
        "(%32, %33, %34, %35, %36, %37, %38, %39, %40, %41, %42, %43, %44, %45, %46, %47, %48, %49, %50, %51, %52, %53, %54, %55, %56, %57, %58, %59, %60, %61, %62, %63, %64, %65, %66, %67, %68, %69, %70, %71, %72, %73, %74, %75, %76, %77, %78, %79, %80);"
        : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3]), "=r"(r[4]), "=r"(r[5]), "=r"(r[6]), "=r"(r[7]), "=r"(r[8]), "=r"(r[9]), "=r"(r[10]), "=r"(r[11]), "=r"(r[12]), "=r"(r[13]), "=r"(r[14]), "=r"(r[15]), "=r"(r[16]), "=r"(r[17]), "=r"(r[18]), "=r"(r[19]), "=r"(r[20]), "=r"(r[21]), "=r"(r[22]), "=r"(r[23]), "=r"(r[24]), "=r"(r[25]), "=r"(r[26]), "=r"(r[27]), "=r"(r[28]), "=r"(r[29]), "=r"(r[30]), "=r"(r[31])
        : "r"(type), "l"(handle), "f"(origin.x), "f"(origin.y), "f"(origin.z), "f"(direction.x), "f"(direction.y), "f"(direction.z), "f"(tmin), "f"(tmax), "f"(time), "r"(mask), "r"(flags), "r"(sbt_offset), "r"(sbt_stride), "r"(miss_index), "r"(count),
          "r"(p[0]), "r"(p[1]), "r"(p[2]), "r"(p[3]), "r"(p[4]), "r"(p[5]), "r"(p[6]), "r"(p[7]), "r"(p[8]), "r"(p[9]), "r"(p[10]), "r"(p[11]), "r"(p[12]), "r"(p[13]), "r"(p[14]), "r"(p[15]), "r"(p[16]), "r"(p[17]), "r"(p[18]), "r"(p[19]), "r"(p[20]), "r"(p[21]), "r"(p[22]), "r"(p[23]), "r"(p[24]), "r"(p[25]), "r"(p[26]), "r"(p[27]), "r"(p[28]), "r"(p[29]), "r"(p[30]), "r"(p[31])
        :);
    // A comma fold runs left to right, so with payloads (a, b) it assigns a = r[0], then b = r[1].
    // With no payload the fold is empty and nothing is written.
    unsigned int i = 0;
    ((payload = r[i++]), ...);
}

#else
// ------------------------------------------------------------ CPU target
namespace zarn::optix_standin::detail {
inline DeviceState &state() { return *::zarn::optix_standin::device_state(); }
} // namespace zarn::optix_standin::detail

// A vector the stand-in keeps as an array of three.
#define ZARN_OPTIX_STATE_VEC3(Vec, make, fn, field)                          \
    ZARN_OPTIX_DEVICE Vec fn() {                                             \
        auto &s = zarn::optix_standin::detail::state();                      \
        return make(s.field[0], s.field[1], s.field[2]);                     \
    }

// Launch index and dimensions come from three-element arrays in the state, one element per axis.
ZARN_OPTIX_STATE_VEC3(uint3, make_uint3, optixGetLaunchIndex, launch_index)
ZARN_OPTIX_STATE_VEC3(uint3, make_uint3, optixGetLaunchDimensions, launch_dims)
ZARN_OPTIX_DEVICE unsigned int optixGetPrimitiveIndex() { return zarn::optix_standin::detail::state().primitive_index; }
// Each scalar query returns the matching state field as is, with no further work.
ZARN_OPTIX_DEVICE unsigned int optixGetInstanceId() { return zarn::optix_standin::detail::state().instance_id; }
ZARN_OPTIX_DEVICE unsigned int optixGetInstanceIndex() { return zarn::optix_standin::detail::state().instance_index; }
ZARN_OPTIX_DEVICE unsigned int optixGetSbtGASIndex() { return zarn::optix_standin::detail::state().sbt_gas_index; }
// Whatever hit kind the state holds is returned as stored; optixIsTriangleHit and the face tests
// compare against this value.
ZARN_OPTIX_DEVICE unsigned int optixGetHitKind() { return zarn::optix_standin::detail::state().hit_kind; }
// The ray's flags as stored in the state.
ZARN_OPTIX_DEVICE unsigned int optixGetRayFlags() { return zarn::optix_standin::detail::state().ray_flags; }
// tmin, tmax and time are stored as floats and returned unchanged.
ZARN_OPTIX_DEVICE float optixGetRayTmin() { return zarn::optix_standin::detail::state().tmin; }
ZARN_OPTIX_DEVICE float optixGetRayTmax() { return zarn::optix_standin::detail::state().tmax; }
ZARN_OPTIX_DEVICE float optixGetRayTime() { return zarn::optix_standin::detail::state().time; }
// Ray origins and directions, world and object space alike, are also kept as three-element arrays.
ZARN_OPTIX_STATE_VEC3(float3, make_float3, optixGetWorldRayOrigin, world_origin)
ZARN_OPTIX_STATE_VEC3(float3, make_float3, optixGetWorldRayDirection, world_direction)
ZARN_OPTIX_STATE_VEC3(float3, make_float3, optixGetObjectRayOrigin, object_origin)
ZARN_OPTIX_STATE_VEC3(float3, make_float3, optixGetObjectRayDirection, object_direction)
ZARN_OPTIX_DEVICE float2 optixGetTriangleBarycentrics() {
    // The state keeps the two barycentrics in an array; both are read, element 0 then element 1.
    auto &s = zarn::optix_standin::detail::state();
    return make_float2(s.barycentrics[0], s.barycentrics[1]);
}
// Returns the SBT data address stored in the state.
ZARN_OPTIX_DEVICE CUdeviceptr optixGetSbtDataPointer() { return zarn::optix_standin::detail::state().sbt_data; }
// Returns the GAS handle stored in the state.
ZARN_OPTIX_DEVICE OptixTraversableHandle optixGetGASTraversableHandle() {
    return zarn::optix_standin::detail::state().gas_handle;
}
// A direct comparison with the back-face hit kind takes the place of the driver call the CUDA
// target makes.
ZARN_OPTIX_DEVICE bool optixIsBackFaceHit(unsigned int hit_kind) { return hit_kind == OPTIX_HIT_KIND_TRIANGLE_BACK_FACE; }
ZARN_OPTIX_DEVICE void optixIgnoreIntersection() { zarn::optix_standin::ignore_intersection(); }
ZARN_OPTIX_DEVICE void optixTerminateRay() { zarn::optix_standin::terminate_ray(); }

// payload_count is the number of payload values of the trace in progress; an index at or past it
// reads 0.
ZARN_OPTIX_DEVICE unsigned int zarn_optix_get_payload(unsigned int i) {
    auto &s = zarn::optix_standin::detail::state();
    return i < s.payload_count ? s.payload[i] : 0u;
}
// A write at or past payload_count is dropped, so a program that sets more payload than its trace
// passed changes nothing there.
ZARN_OPTIX_DEVICE void zarn_optix_set_payload(unsigned int i, unsigned int v) {
    auto &s = zarn::optix_standin::detail::state();
    if (i < s.payload_count)
        s.payload[i] = v;
}
// Masking with 7 keeps any index inside the eight attribute slots, so index 8 reads slot 0 and 9
// reads slot 1.
ZARN_OPTIX_DEVICE unsigned int zarn_optix_get_attribute(unsigned int i) {
    return zarn::optix_standin::detail::state().attributes[i & 7u];
}

// One variadic template stands in for the nine CUDA overloads; each attribute is converted to
// unsigned int.
template <typename... Attr>
ZARN_OPTIX_DEVICE bool optixReportIntersection(float t, unsigned int kind, Attr... attr) {
    // Eight is the same maximum the CUDA overloads allow.
    static_assert(sizeof...(Attr) <= 8, "optixReportIntersection takes at most 8 attributes");
    // Sized one past the attribute count, so zero attributes still gives a one-element array. The
    // trailing 0u is not counted in the length passed on.
    const unsigned int a[sizeof...(Attr) + 1] = { ((unsigned int) attr)..., 0u };
    return zarn::optix_standin::report_intersection(t, kind, a, (unsigned int) sizeof...(Attr));
}

template <typename... Payload>
ZARN_OPTIX_DEVICE void optixTrace(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin,
                                  float tmax, float time, OptixVisibilityMask mask, unsigned int flags,
                                  unsigned int sbt_offset, unsigned int sbt_stride, unsigned int miss_index,
                                  Payload &...payload) {
    // Same 32-register limit as the CUDA target, so a program that compiles on one target compiles
    // on the other.
    static_assert(sizeof...(Payload) <= 32, "optixTrace takes at most 32 payload registers");
    // One element longer than the payload count, so an empty payload still yields a valid array;
    // the extra element is not counted.
    unsigned int p[sizeof...(Payload) + 1] = { ((unsigned int) payload)..., 0u };
    const float o[3] = { origin.x, origin.y, origin.z }, d[3] = { direction.x, direction.y, direction.z };
    // Payload is passed by pointer and count, and the trace may change the values in p before it
    // returns.
    zarn::optix_standin::trace(handle, o, d, tmin, tmax, time, mask, flags, sbt_offset, sbt_stride, miss_index, p,
                               (unsigned int) sizeof...(Payload));
    // Copies p back into the caller's variables in order, as the CUDA target does with r; the cast
    // to void keeps an empty fold from leaving i unused.
    unsigned int i = 0;
    ((payload = p[i++]), ...);
    (void) i;
}
#endif

// ------------------------------------------------------------ both targets
ZARN_OPTIX_DEVICE bool optixIsFrontFaceHit(unsigned int hit_kind) { return hit_kind == OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE; }
// Reads the hit kind once, then accepts either triangle face kind; any other hit kind gives false.
ZARN_OPTIX_DEVICE bool optixIsTriangleHit() {
    unsigned int k = optixGetHitKind();
    return k == OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE || k == OPTIX_HIT_KIND_TRIANGLE_BACK_FACE;
}
// Fixed-index payload accessors under the OptiX names, for registers 0 to 31, matching the 32
// payload registers a trace can pass. Each forwards to the indexed get or set, so the per-target
// range rules above apply.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_0() { return zarn_optix_get_payload(0u); }
ZARN_OPTIX_DEVICE void optixSetPayload_0(unsigned int v) { zarn_optix_set_payload(0u, v); }
// Register 1.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_1() { return zarn_optix_get_payload(1u); }
ZARN_OPTIX_DEVICE void optixSetPayload_1(unsigned int v) { zarn_optix_set_payload(1u, v); }
// Register 2.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_2() { return zarn_optix_get_payload(2u); }
ZARN_OPTIX_DEVICE void optixSetPayload_2(unsigned int v) { zarn_optix_set_payload(2u, v); }
// Register 3.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_3() { return zarn_optix_get_payload(3u); }
ZARN_OPTIX_DEVICE void optixSetPayload_3(unsigned int v) { zarn_optix_set_payload(3u, v); }
// Register 4.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_4() { return zarn_optix_get_payload(4u); }
ZARN_OPTIX_DEVICE void optixSetPayload_4(unsigned int v) { zarn_optix_set_payload(4u, v); }
// Register 5.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_5() { return zarn_optix_get_payload(5u); }
ZARN_OPTIX_DEVICE void optixSetPayload_5(unsigned int v) { zarn_optix_set_payload(5u, v); }
// Register 6.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_6() { return zarn_optix_get_payload(6u); }
ZARN_OPTIX_DEVICE void optixSetPayload_6(unsigned int v) { zarn_optix_set_payload(6u, v); }
// Register 7.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_7() { return zarn_optix_get_payload(7u); }
ZARN_OPTIX_DEVICE void optixSetPayload_7(unsigned int v) { zarn_optix_set_payload(7u, v); }
// Register 8.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_8() { return zarn_optix_get_payload(8u); }
ZARN_OPTIX_DEVICE void optixSetPayload_8(unsigned int v) { zarn_optix_set_payload(8u, v); }
// Register 9.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_9() { return zarn_optix_get_payload(9u); }
ZARN_OPTIX_DEVICE void optixSetPayload_9(unsigned int v) { zarn_optix_set_payload(9u, v); }
// Register 10.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_10() { return zarn_optix_get_payload(10u); }
ZARN_OPTIX_DEVICE void optixSetPayload_10(unsigned int v) { zarn_optix_set_payload(10u, v); }
// Register 11.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_11() { return zarn_optix_get_payload(11u); }
ZARN_OPTIX_DEVICE void optixSetPayload_11(unsigned int v) { zarn_optix_set_payload(11u, v); }
// Register 12.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_12() { return zarn_optix_get_payload(12u); }
ZARN_OPTIX_DEVICE void optixSetPayload_12(unsigned int v) { zarn_optix_set_payload(12u, v); }
// Register 13.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_13() { return zarn_optix_get_payload(13u); }
ZARN_OPTIX_DEVICE void optixSetPayload_13(unsigned int v) { zarn_optix_set_payload(13u, v); }
// Register 14.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_14() { return zarn_optix_get_payload(14u); }
ZARN_OPTIX_DEVICE void optixSetPayload_14(unsigned int v) { zarn_optix_set_payload(14u, v); }
// Register 15.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_15() { return zarn_optix_get_payload(15u); }
ZARN_OPTIX_DEVICE void optixSetPayload_15(unsigned int v) { zarn_optix_set_payload(15u, v); }
// Register 16.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_16() { return zarn_optix_get_payload(16u); }
ZARN_OPTIX_DEVICE void optixSetPayload_16(unsigned int v) { zarn_optix_set_payload(16u, v); }
// Register 17.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_17() { return zarn_optix_get_payload(17u); }
ZARN_OPTIX_DEVICE void optixSetPayload_17(unsigned int v) { zarn_optix_set_payload(17u, v); }
// Register 18.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_18() { return zarn_optix_get_payload(18u); }
ZARN_OPTIX_DEVICE void optixSetPayload_18(unsigned int v) { zarn_optix_set_payload(18u, v); }
// Register 19.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_19() { return zarn_optix_get_payload(19u); }
ZARN_OPTIX_DEVICE void optixSetPayload_19(unsigned int v) { zarn_optix_set_payload(19u, v); }
// Register 20.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_20() { return zarn_optix_get_payload(20u); }
ZARN_OPTIX_DEVICE void optixSetPayload_20(unsigned int v) { zarn_optix_set_payload(20u, v); }
// Register 21.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_21() { return zarn_optix_get_payload(21u); }
ZARN_OPTIX_DEVICE void optixSetPayload_21(unsigned int v) { zarn_optix_set_payload(21u, v); }
// Register 22.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_22() { return zarn_optix_get_payload(22u); }
ZARN_OPTIX_DEVICE void optixSetPayload_22(unsigned int v) { zarn_optix_set_payload(22u, v); }
// Register 23.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_23() { return zarn_optix_get_payload(23u); }
ZARN_OPTIX_DEVICE void optixSetPayload_23(unsigned int v) { zarn_optix_set_payload(23u, v); }
// Register 24.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_24() { return zarn_optix_get_payload(24u); }
ZARN_OPTIX_DEVICE void optixSetPayload_24(unsigned int v) { zarn_optix_set_payload(24u, v); }
// Register 25.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_25() { return zarn_optix_get_payload(25u); }
ZARN_OPTIX_DEVICE void optixSetPayload_25(unsigned int v) { zarn_optix_set_payload(25u, v); }
// Register 26.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_26() { return zarn_optix_get_payload(26u); }
ZARN_OPTIX_DEVICE void optixSetPayload_26(unsigned int v) { zarn_optix_set_payload(26u, v); }
// Register 27.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_27() { return zarn_optix_get_payload(27u); }
ZARN_OPTIX_DEVICE void optixSetPayload_27(unsigned int v) { zarn_optix_set_payload(27u, v); }
// Register 28.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_28() { return zarn_optix_get_payload(28u); }
ZARN_OPTIX_DEVICE void optixSetPayload_28(unsigned int v) { zarn_optix_set_payload(28u, v); }
// Register 29.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_29() { return zarn_optix_get_payload(29u); }
ZARN_OPTIX_DEVICE void optixSetPayload_29(unsigned int v) { zarn_optix_set_payload(29u, v); }
// Register 30.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_30() { return zarn_optix_get_payload(30u); }
ZARN_OPTIX_DEVICE void optixSetPayload_30(unsigned int v) { zarn_optix_set_payload(30u, v); }
// Register 31, the last a trace can carry.
ZARN_OPTIX_DEVICE unsigned int optixGetPayload_31() { return zarn_optix_get_payload(31u); }
ZARN_OPTIX_DEVICE void optixSetPayload_31(unsigned int v) { zarn_optix_set_payload(31u, v); }
// Fixed-index attribute reads for slots 0 to 7, the eight attributes optixReportIntersection can
// pass on either target. Each forwards to the indexed attribute read above.
ZARN_OPTIX_DEVICE unsigned int optixGetAttribute_0() { return zarn_optix_get_attribute(0u); }
// Attribute 1.
ZARN_OPTIX_DEVICE unsigned int optixGetAttribute_1() { return zarn_optix_get_attribute(1u); }
// Attribute 2.
ZARN_OPTIX_DEVICE unsigned int optixGetAttribute_2() { return zarn_optix_get_attribute(2u); }
// Attribute 3.
ZARN_OPTIX_DEVICE unsigned int optixGetAttribute_3() { return zarn_optix_get_attribute(3u); }
// Attribute 4.
ZARN_OPTIX_DEVICE unsigned int optixGetAttribute_4() { return zarn_optix_get_attribute(4u); }
// Attribute 5.
ZARN_OPTIX_DEVICE unsigned int optixGetAttribute_5() { return zarn_optix_get_attribute(5u); }
// Attribute 6.
ZARN_OPTIX_DEVICE unsigned int optixGetAttribute_6() { return zarn_optix_get_attribute(6u); }
// Attribute 7, the last of the eight.
ZARN_OPTIX_DEVICE unsigned int optixGetAttribute_7() { return zarn_optix_get_attribute(7u); }
#endif // !ZARN_OPTIX_HOST_ONLY
