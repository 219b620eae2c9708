// Conformance programs of the OptiX layer and the hooks that build
// acceleration structures and launch those programs through the OptixApi
// table, the way system code does. The programs run on the cpu target's
// stand-in; on the cuda target only the layer's host helpers are hooked.
#include "platform/hd.h"
#include "platform/optix_device.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#if !defined(__CUDACC__)
#  include <atomic>
#  include <chrono>
#  include <thread>
#endif

#if !defined(ZARN_OPTIX_PROGRAMS_ONLY)
#include "platform/optix_driver.h"
#include "platform/runtime.h"
#include "platform/target.h"
#include "platform/cuda_utils.h"
#include "platform/launch_audit.h"
#include "platform/optix_common.h"

#if !defined(ZARN_TARGET_CUDA)
#  include "platform/optix_standin.h"
#  include "platform/pool.h"
#  include <embree3/rtcore.h>
#endif

#include <drjit-core/jit.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nb = nanobind;
#endif

#if !defined(ZARN_TARGET_CUDA) || defined(ZARN_OPTIX_PROGRAMS_ONLY)
// ------------------------------------------------------------ programs
namespace {

// The raygen copies the 13 payload words into words 0 to 12 of the ray's block, and the launch
// index's y and z into words 13 and 14; run_launch zero-fills the buffer, so word 15 always reads
// 0.
constexpr unsigned kOut = 16;         // output words per ray
// Seed for payload slots that only a hit writes: after a miss, slots 0, 2, 3 and 10 (primitive,
// instance id, instance index, GAS index) still hold this value.
constexpr unsigned kNone = 0xFFFFFFFFu;
// A terminate_key equal to this ends traversal at the first candidate the any-hit program does not
// ignore; it is tested before the single-key match.
constexpr unsigned kTerminateAll = 0xFFFFFFFEu;

// Launch parameter block that every program reads through `params`; the host fills ParamsMirror,
// whose fields must follow this order one for one, because the static_assert near the end compares
// only the two sizes.
struct ConformanceParams {
    OptixTraversableHandle handle;
    const float *origins;             // 3 per ray
    const float *directions;
    float tmin, tmax;
    unsigned ray_flags, mask, sbt_offset, sbt_stride, miss_index;
    unsigned ray_count;
    // Keys stay distinct only while primitive indices are below 65536, because the instance id is
    // shifted by 16 bits and ORed with the index.
    const unsigned *ignore_keys;      // (instance id << 16) | primitive index
    unsigned ignore_count;
    unsigned terminate_key;
    unsigned nested_depth;
    const float *spheres;             // cx, cy, cz, r per custom primitive (object space)
    unsigned *out;                    // kOut per ray
    unsigned *thread_ids;             // per ray, or null
    unsigned *payload32;              // 32 per ray, or null
    unsigned rendezvous;              // threads each one waits for on its first ray, 0: none
};

// Copies the float's bits unchanged so a payload register can carry it; for example 1.0f becomes
// 0x3F800000.
ZARN_DEVICE unsigned as_uint(float f) { unsigned u; std::memcpy(&u, &f, 4); return u; }

} // namespace

// The programs read the block as `params`, the same name run_launch gives as
// pipelineLaunchParamsVariableName.
ZARN_OPTIX_LAUNCH_PARAMS(zarn_conformance, ConformanceParams, params);

namespace {
// Flattens the launch index with x fastest: dimensions (4, 2, 1) and index (1, 1, 0) give 1 + 4 *
// (1 + 2 * 0) = 5, the ray whose origin starts at float 15.
ZARN_DEVICE unsigned ray_index() {
    uint3 i = optixGetLaunchIndex(), d = optixGetLaunchDimensions();
    return i.x + d.x * (i.y + d.y * i.z);
}

#if !defined(__CUDACC__)
/// A number of the calling thread's own, 0 for the first thread that asks.
unsigned thread_number() {
    // Shared counter: each thread takes the next value on its first call and keeps it for its
    // lifetime, so a pool thread reports the same number in every launch.
    static std::atomic<unsigned> next{ 0 };
    thread_local const unsigned mine = next++;
    return mine;
}

/// Threads of the current launch that reached its rendezvous, and the
/// launch's number (the host bumps it before each launch that asks).
std::atomic<unsigned> rendezvous_arrived{ 0 }, rendezvous_launch{ 0 };

/// Holds the calling thread on its first ray of the launch until `threads`
/// threads have arrived (two minutes at most). A thread held on its first
/// run of rays takes no other, so the launch completes only once its runs
/// have reached that many threads, however busy the machine is.
void rendezvous(unsigned threads) {
    // Launch number this thread last waited in. It starts at 0, and the host bumps
    // rendezvous_launch before every launch that asks, so a thread's first call in such a launch
    // always waits and its later calls in the same launch return at once.
    thread_local unsigned seen = 0;
    const unsigned launch = rendezvous_launch.load();
    if (seen == launch)
        return;
    seen = launch;
    // The thread counts itself before waiting, so the last thread to arrive releases every waiting
    // one on its next 1 ms poll.
    rendezvous_arrived.fetch_add(1);
    // The deadline bounds the wait if fewer than `threads` threads ever take a ray; the thread
    // then carries on, and the launch still completes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (rendezvous_arrived.load() < threads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
#endif
} // namespace

// Traces one ray per launch index and seeds the payload so that unwritten slots can be recognised,
// then copies the 13 words back to the ray's output block; launch indices at or beyond ray_count
// return at once.
ZARN_OPTIX_PROGRAM(zarn_conformance, __raygen__cast) {
    unsigned i = ray_index();
    if (i >= params.ray_count)
        return;
    const float *o = params.origins + 3 * i, *d = params.directions + 3 * i;
    // Slot 1 starts as the bits of +infinity, so a miss reports infinite distance. Slot 12 carries
    // the number of further traces allowed in and the number of surfaces hit back out. Slot 11
    // counts any-hit calls from 0.
    unsigned p0 = kNone, p1 = as_uint(INFINITY), p2 = kNone, p3 = kNone, p4 = 0, p5 = kNone, p6 = 0, p7 = 0, p8 = 0,
             p9 = 0, p10 = kNone, p11 = 0, p12 = params.nested_depth;
    // Ray time is 0; tmin, tmax, mask, flags, the SBT offset and stride, and the miss index all
    // come from the launch configuration unchanged.
    optixTrace(params.handle, make_float3(o[0], o[1], o[2]), make_float3(d[0], d[1], d[2]), params.tmin, params.tmax,
               0.f, params.mask, params.ray_flags, params.sbt_offset, params.sbt_stride, params.miss_index, p0, p1,
               p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12);
    unsigned *out = params.out + kOut * i;
    const unsigned p[13] = { p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12 };
    for (unsigned k = 0; k < 13; ++k)
        out[k] = p[k];
    // Words 13 and 14 let tests check how a 2D or 3D launch maps its indices; x is already folded
    // into the ray index.
    uint3 li = optixGetLaunchIndex();
    out[13] = li.y;
    out[14] = li.z;
#if !defined(__CUDACC__)
    // Both steps run after this ray's output words are written, so a thread held in the rendezvous
    // has already finished its first ray.
    if (params.rendezvous)
        rendezvous(params.rendezvous);
    if (params.thread_ids)
        params.thread_ids[i] = thread_number();
#endif
}

// Records what the hit exposes into the payload: 0 primitive index, 1 distance bits, 2 instance
// id, 3 instance index, 4 hit kind, 5 the record's data word, 6 and 7 barycentrics for triangles
// only (custom hits keep the raygen's 0), 8 and 9 the two attributes, 10 the GAS SBT index, 12 the
// chain length.
ZARN_OPTIX_PROGRAM(zarn_conformance, __closesthit__record) {
    // Read before slot 12 is overwritten with the chain length at the end.
    unsigned remaining = optixGetPayload_12();
    float t = optixGetRayTmax();
    float2 b = optixGetTriangleBarycentrics();
    optixSetPayload_0(optixGetPrimitiveIndex());
    optixSetPayload_1(as_uint(t));
    optixSetPayload_2(optixGetInstanceId());
    optixSetPayload_3(optixGetInstanceIndex());
    optixSetPayload_4(optixGetHitKind());
    // The data pointer starts right after the 32-byte header, where run_launch writes each
    // record's u32 from hitgroup_data, or from miss_data in the miss program.
    optixSetPayload_5(*(const unsigned *) (uintptr_t) optixGetSbtDataPointer());
    if (optixIsTriangleHit()) {
        optixSetPayload_6(as_uint(b.x));
        optixSetPayload_7(as_uint(b.y));
    }
    optixSetPayload_8(optixGetAttribute_0());
    optixSetPayload_9(optixGetAttribute_1());
    optixSetPayload_10(optixGetSbtGASIndex());
    // Chain is this hit plus what the nested trace reports. With nested_depth 2 and three surfaces
    // in a row, the third hit returns 1, the second 1 + 1 = 2, and the first 1 + 2 = 3; a nested
    // miss adds 0. Nesting needs a max_trace_depth of at least nested_depth + 1.
    unsigned chain = 1;
    if (remaining > 0) {
        // Continue the ray past this surface: one trace deeper.
        float3 o = optixGetWorldRayOrigin(), d = optixGetWorldRayDirection();
        // World-space hit point o + t d. The nested ray starts there at tmin 1e-3, so the surface
        // just hit is not found again at distance 0.
        float3 h = make_float3(o.x + t * d.x, o.y + t * d.y, o.z + t * d.z);
        // The nested ray gets its own payload, so the outer slots keep this hit's values; only q12
        // is read back.
        unsigned q0 = kNone, q1 = 0, q2 = 0, q3 = 0, q4 = 0, q5 = 0, q6 = 0, q7 = 0, q8 = 0, q9 = 0, q10 = 0,
                 q11 = 0, q12 = remaining - 1;
        optixTrace(params.handle, h, d, 1e-3f, params.tmax, 0.f, params.mask, params.ray_flags, params.sbt_offset,
                   params.sbt_stride, params.miss_index, q0, q1, q2, q3, q4, q5, q6, q7, q8, q9, q10, q11, q12);
        chain += q12;
    }
    optixSetPayload_12(chain);
}

// Leaves every slot except 5 and 12 at the raygen's seed, so distance stays infinity and the
// primitive and instance fields stay kNone; a miss has chain length 0.
ZARN_OPTIX_PROGRAM(zarn_conformance, __miss__record) {
    optixSetPayload_5(*(const unsigned *) (uintptr_t) optixGetSbtDataPointer());
    optixSetPayload_12(0);
}

// Counts every candidate that reaches any-hit in slot 11, ignored ones included. An ignore key
// wins over the terminate key because it returns first. Terminating accepts the current candidate
// and stops traversal, so closest-hit then reports that candidate.
ZARN_OPTIX_PROGRAM(zarn_conformance, __anyhit__filter) {
    optixSetPayload_11(optixGetPayload_11() + 1);
    // Same key layout as ignore_keys: instance id in the high 16 bits, primitive index in the low
    // bits.
    unsigned key = (optixGetInstanceId() << 16) | optixGetPrimitiveIndex();
    for (unsigned j = 0; j < params.ignore_count; ++j)
        if (params.ignore_keys[j] == key) {
            optixIgnoreIntersection();
            return;
        }
    if (params.terminate_key == kTerminateAll || params.terminate_key == key)
        optixTerminateRay();
}

// Ray and sphere are both in object space, so instance transforms move the spheres too. The
// quadratic uses the half coefficient b: a t^2 + 2 b t + c = 0 gives t = (-b ± sqrt(b^2 - a c)) /
// a. Example: origin (0, 0, -5), direction (0, 0, 1) and a unit sphere at the origin give a = 1, b
// = -5, c = 24, disc = 1, so t0 = 4 and t1 = 6.
ZARN_OPTIX_PROGRAM(zarn_conformance, __intersection__sphere) {
    unsigned p = optixGetPrimitiveIndex();
    const float *s = params.spheres + 4 * p;
    float3 o = optixGetObjectRayOrigin(), d = optixGetObjectRayDirection();
    float ox = o.x - s[0], oy = o.y - s[1], oz = o.z - s[2];
    float a = d.x * d.x + d.y * d.y + d.z * d.z;
    float b = ox * d.x + oy * d.y + oz * d.z;
    float c = ox * ox + oy * oy + oz * oz - s[3] * s[3];
    float disc = b * b - a * c;
    // No real root means the ray passes beside the sphere, and nothing is reported.
    if (disc < 0.f)
        return;
    float q = std::sqrt(disc);
    float t0 = (-b - q) / a, t1 = (-b + q) / a;
    // The near root goes first, with hit kind 1. When it is rejected (negative because the origin
    // is inside the sphere, outside [tmin, tmax], or ignored by any-hit), the far root follows
    // with kind 2. Attribute 0 is the primitive index plus 1000, and attribute 1 is the bits of
    // the other root.
    if (!optixReportIntersection(t0, 1u, p + 1000u, as_uint(t1)))
        optixReportIntersection(t1, 2u, p + 1000u, as_uint(t0));
}

// Traces with all 32 payload slots seeded k = 0..31 and stores them in the ray's 32 words of
// payload32. It needs cfg.payload32 set, which gives the pipeline 32 payload values and allocates
// the buffer.
ZARN_OPTIX_PROGRAM(zarn_conformance, __raygen__payload32) {
    unsigned i = ray_index();
    if (i >= params.ray_count)
        return;
    const float *o = params.origins + 3 * i, *d = params.directions + 3 * i;
    unsigned p[32];
    for (unsigned k = 0; k < 32; ++k)
        p[k] = k;
    optixTrace(params.handle, make_float3(o[0], o[1], o[2]), make_float3(d[0], d[1], d[2]), params.tmin, params.tmax,
               0.f, params.mask, params.ray_flags, params.sbt_offset, params.sbt_stride, params.miss_index, p[0], p[1],
               p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15], p[16], p[17],
               p[18], p[19], p[20], p[21], p[22], p[23], p[24], p[25], p[26], p[27], p[28], p[29], p[30], p[31]);
    for (unsigned k = 0; k < 32; ++k)
        params.payload32[32 * i + k] = p[k];
}

// Each slot k becomes k * 3 + base. Closest-hit on primitive 2 turns slot 5 into 17. The miss
// program changes only slots 0, 15 and 31, to 1000, 1045 and 1093, and every other slot keeps k.
#define ZARN_SET_FROM(k, base) optixSetPayload_##k(optixGetPayload_##k() * 3u + (base));
ZARN_OPTIX_PROGRAM(zarn_conformance, __closesthit__payload32) {
    unsigned prim = optixGetPrimitiveIndex();
    ZARN_SET_FROM(0, prim) ZARN_SET_FROM(1, prim) ZARN_SET_FROM(2, prim) ZARN_SET_FROM(3, prim)
    ZARN_SET_FROM(4, prim) ZARN_SET_FROM(5, prim) ZARN_SET_FROM(6, prim) ZARN_SET_FROM(7, prim)
    ZARN_SET_FROM(8, prim) ZARN_SET_FROM(9, prim) ZARN_SET_FROM(10, prim) ZARN_SET_FROM(11, prim)
    ZARN_SET_FROM(12, prim) ZARN_SET_FROM(13, prim) ZARN_SET_FROM(14, prim) ZARN_SET_FROM(15, prim)
    ZARN_SET_FROM(16, prim) ZARN_SET_FROM(17, prim) ZARN_SET_FROM(18, prim) ZARN_SET_FROM(19, prim)
    ZARN_SET_FROM(20, prim) ZARN_SET_FROM(21, prim) ZARN_SET_FROM(22, prim) ZARN_SET_FROM(23, prim)
    ZARN_SET_FROM(24, prim) ZARN_SET_FROM(25, prim) ZARN_SET_FROM(26, prim) ZARN_SET_FROM(27, prim)
    ZARN_SET_FROM(28, prim) ZARN_SET_FROM(29, prim) ZARN_SET_FROM(30, prim) ZARN_SET_FROM(31, prim)
}
ZARN_OPTIX_PROGRAM(zarn_conformance, __miss__payload32) {
    ZARN_SET_FROM(0, 1000u) ZARN_SET_FROM(15, 1000u) ZARN_SET_FROM(31, 1000u)
}
#undef ZARN_SET_FROM
#endif

#if !defined(ZARN_OPTIX_PROGRAMS_ONLY)
#if !defined(ZARN_TARGET_CUDA)
namespace zarn::optix_modules {
// Bytes and length of the compiled conformance module; LaunchConfig copies them into its default
// module string.
extern const char zarn_conformance[];
extern const size_t zarn_conformance_size;
} // namespace zarn::optix_modules

// ------------------------------------------------------------ host side of the hooks
namespace {

using namespace zarn;

/// Host memory that stands for a device allocation on the cpu target.
struct Buffer : CudaBuffer<unsigned char> {
    Buffer() = default;
    explicit Buffer(size_t n) { allocate(n); }
    // The host address is passed as a device pointer, which the cpu target's OptiX calls read
    // directly.
    CUdeviceptr dptr() const { return (CUdeviceptr) (uintptr_t) data(); }
    // Copies count values into a buffer sized for them plus 16 spare bytes, so count 0 still
    // requests 16 bytes.
    template <typename T> static Buffer from(const T *values, size_t count) {
        Buffer b(count * sizeof(T) + 16);
        std::memcpy(b.data(), values, count * sizeof(T));
        return b;
    }
};

using FloatArray = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;
using UIntArray = nb::ndarray<const uint32_t, nb::c_contig, nb::device::cpu>;

/// One build input as the tests describe it.
struct InputDesc {
    std::optional<FloatArray> vertices;    // (n, 3): a triangle input
    std::optional<UIntArray> indices;      // (m, 3)
    std::optional<FloatArray> aabbs;       // (m, 6): a custom-primitive input
    // Its length becomes numSbtRecords for the input, and each entry holds that record's geometry
    // flags; the default is one record with no flags.
    std::vector<unsigned> geometry_flags{ 0u };  // one per SBT record
    // One u32 per primitive that chooses its SBT record, copied to a buffer with a 4-byte stride;
    // when absent, no offset buffer is given.
    std::optional<std::vector<uint32_t>> sbt_index_offsets;
    unsigned primitive_index_offset = 0;
};

// One built structure, either geometry or instances, together with the memory its build inputs
// point at, kept so an update can rebuild from the same inputs.
struct TestAccel {
    OptixTraversableHandle handle = 0;
    unsigned build_flags = 0;
    size_t output_size = 0;
    uint64_t compacted_size = 0;
    // temp is sized for the larger of a build and an update, so updates reuse it; compact()
    // replaces output.
    Buffer output, temp;
    // What the structure was built from, kept for updates.
    std::vector<Buffer> data;
    // One pointer per input. The build input stores the address of its entry, so build_gas sizes
    // this vector before any input is made, and it must not grow afterwards. Custom inputs keep
    // their box buffer pointer here too.
    std::vector<CUdeviceptr> vertex_ptrs;
    // Per-input flag arrays, which the inputs address the same way as vertex_ptrs.
    std::vector<std::vector<unsigned>> flags;
    std::vector<OptixBuildInput> inputs;
    // Holds the GASes an instance structure refers to, so their handles stay valid while it lives.
    std::vector<std::shared_ptr<TestAccel>> children;
    // Filled by the full build and reused by updates for tempUpdateSizeInBytes.
    OptixAccelBufferSizes sizes{};
};

// Turns a failing OptixResult into a runtime_error that names the call and gives the numeric code.
void check(OptixResult r, const char *what) {
    if (r != OPTIX_SUCCESS)
        throw std::runtime_error(std::string(what) + " failed with " + std::to_string((int) r));
}

// A full build first asks for the memory sizes and allocates temp and output. An update reuses
// both, along with the sizes from that build, so an update must follow a successful full build.
// Returns the OptixResult instead of throwing, so the update hooks can pass it on.
OptixResult build(TestAccel &a, bool update) {
    OptixAccelBuildOptions options{};
    options.buildFlags = a.build_flags;
    options.operation = update ? OPTIX_BUILD_OPERATION_UPDATE : OPTIX_BUILD_OPERATION_BUILD;
    OptixDeviceContext ctx = platform::optix_device_context();
    if (!update) {
        OptixResult r = optix_api.optixAccelComputeMemoryUsage(ctx, &options, a.inputs.data(),
                                                               (unsigned) a.inputs.size(), &a.sizes);
        if (r != OPTIX_SUCCESS)
            return r;
        a.temp = Buffer(std::max(a.sizes.tempSizeInBytes, a.sizes.tempUpdateSizeInBytes));
        a.output = Buffer(a.sizes.outputSizeInBytes);
        a.output_size = a.sizes.outputSizeInBytes;
    }
    // Only full builds emit the compacted size into this 8-byte buffer; updates pass no emit
    // descriptor and leave compacted_size as it was.
    Buffer emitted(8);
    OptixAccelEmitDesc emit{ emitted.dptr(), OPTIX_PROPERTY_TYPE_COMPACTED_SIZE };
    launch_audit_count_optix_accel_build();
    OptixResult r = optix_api.optixAccelBuild(ctx, nullptr, &options, a.inputs.data(), (unsigned) a.inputs.size(),
                                              a.temp.dptr(), update ? a.sizes.tempUpdateSizeInBytes : a.sizes.tempSizeInBytes,
                                              a.output.dptr(), a.output_size, &a.handle, update ? nullptr : &emit,
                                              update ? 0u : 1u);
    // Copied only on success, so a failed build keeps the previous compacted_size.
    if (r == OPTIX_SUCCESS && !update)
        std::memcpy(&a.compacted_size, emitted.data(), 8);
    return r;
}

// Turns each input description into a triangle or custom-primitive build input, copying the arrays
// into buffers the result owns, then builds and throws on failure. An input with both vertices and
// boxes is treated as triangles.
std::shared_ptr<TestAccel> build_gas(const std::vector<InputDesc> &descs, unsigned build_flags) {
    load_optix_api();
    auto a = std::make_shared<TestAccel>();
    a->build_flags = build_flags;
    a->vertex_ptrs.resize(descs.size());
    a->flags.resize(descs.size());
    for (size_t i = 0; i < descs.size(); ++i) {
        const InputDesc &d = descs[i];
        OptixBuildInput in{};
        a->flags[i] = d.geometry_flags;
        // Pushed before the geometry buffers, so data.back() after the next pushes refers to
        // vertices or indices, not to the offsets.
        CUdeviceptr offsets = 0;
        if (d.sbt_index_offsets) {
            a->data.push_back(Buffer::from(d.sbt_index_offsets->data(), d.sbt_index_offsets->size()));
            offsets = a->data.back().dptr();
        }
        if (d.vertices) {
            // Vertices must be (n, 3) and indices must have 3 columns; anything else is rejected
            // before any copy.
            if (!d.indices || d.vertices->ndim() != 2 || d.vertices->shape(1) != 3 || d.indices->shape(1) != 3)
                throw std::invalid_argument("triangle input needs (n, 3) vertices and (m, 3) indices");
            a->data.push_back(Buffer::from(d.vertices->data(), d.vertices->size()));
            a->vertex_ptrs[i] = a->data.back().dptr();
            // Indices follow the vertices, so data.back() below is the index buffer.
            a->data.push_back(Buffer::from(d.indices->data(), d.indices->size()));
            auto &t = in.triangleArray;
            in.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
            t.vertexBuffers = &a->vertex_ptrs[i];
            t.numVertices = (unsigned) d.vertices->shape(0);
            t.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
            // Strides are 12 bytes: three floats per vertex and three u32 per triangle.
            t.vertexStrideInBytes = 12;
            t.indexBuffer = a->data.back().dptr();
            t.numIndexTriplets = (unsigned) d.indices->shape(0);
            t.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
            t.indexStrideInBytes = 12;
            t.flags = a->flags[i].data();
            t.numSbtRecords = (unsigned) a->flags[i].size();
            t.sbtIndexOffsetBuffer = offsets;
            // Offset size and stride are 4 only when an offset buffer exists, and 0 otherwise.
            t.sbtIndexOffsetSizeInBytes = offsets ? 4 : 0;
            t.sbtIndexOffsetStrideInBytes = offsets ? 4 : 0;
            t.primitiveIndexOffset = d.primitive_index_offset;
        } else if (d.aabbs) {
            if (d.aabbs->ndim() != 2 || d.aabbs->shape(1) != 6)
                throw std::invalid_argument("custom input needs (m, 6) boxes");
            a->data.push_back(Buffer::from(d.aabbs->data(), d.aabbs->size()));
            a->vertex_ptrs[i] = a->data.back().dptr();
            auto &c = in.customPrimitiveArray;
            in.type = OPTIX_BUILD_INPUT_TYPE_CUSTOM_PRIMITIVES;
            c.aabbBuffers = &a->vertex_ptrs[i];
            c.numPrimitives = (unsigned) d.aabbs->shape(0);
            // 24 bytes per box: six floats, one (m, 6) row.
            c.strideInBytes = 24;
            c.flags = a->flags[i].data();
            c.numSbtRecords = (unsigned) a->flags[i].size();
            c.sbtIndexOffsetBuffer = offsets;
            c.sbtIndexOffsetSizeInBytes = offsets ? 4 : 0;
            c.sbtIndexOffsetStrideInBytes = offsets ? 4 : 0;
            c.primitiveIndexOffset = d.primitive_index_offset;
        } else {
            throw std::invalid_argument("an input needs vertices or boxes");
        }
        a->inputs.push_back(in);
    }
    // Throws if the build fails, and the partly built result is then dropped.
    check(build(*a, false), "optixAccelBuild");
    return a;
}

struct InstanceDesc {
    // Row-major 3x4 transform, identity by default; mask 255 sets all eight low bits.
    std::vector<float> transform{ 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0 };
    unsigned instance_id = 0, sbt_offset = 0, mask = 255, flags = 0;
    std::shared_ptr<TestAccel> gas;
};

// One zero-filled OptixInstance per description, so every field not set below is 0; an instance
// without a GAS gets handle 0.
std::vector<OptixInstance> make_instances(const std::vector<InstanceDesc> &descs) {
    std::vector<OptixInstance> out(descs.size());
    for (size_t i = 0; i < descs.size(); ++i) {
        const InstanceDesc &d = descs[i];
        // Twelve floats are required, the size of OptixInstance::transform.
        if (d.transform.size() != 12)
            throw std::invalid_argument("an instance transform has 12 entries");
        OptixInstance &o = out[i];
        std::memset(&o, 0, sizeof o);
        std::memcpy(o.transform, d.transform.data(), sizeof o.transform);
        o.instanceId = d.instance_id;
        o.sbtOffset = d.sbt_offset;
        o.visibilityMask = d.mask;
        o.flags = d.flags;
        o.traversableHandle = d.gas ? d.gas->handle : 0;
    }
    return out;
}

// Builds an instance structure over one instance input. The instances are copied into a buffer
// that stays the last entry of data, which update_ias rewrites in place.
std::shared_ptr<TestAccel> build_ias(const std::vector<InstanceDesc> &descs, unsigned build_flags) {
    load_optix_api();
    auto a = std::make_shared<TestAccel>();
    a->build_flags = build_flags;
    std::vector<OptixInstance> instances = make_instances(descs);
    // Keeps every referenced GAS alive as long as this structure, null entries included.
    for (auto &d : descs)
        a->children.push_back(d.gas);
    a->data.push_back(Buffer::from(instances.data(), instances.size()));
    OptixBuildInput in{};
    in.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    in.instanceArray.instances = a->data.back().dptr();
    in.instanceArray.numInstances = (unsigned) instances.size();
    in.instanceArray.instanceStride = sizeof(OptixInstance);
    a->inputs.push_back(in);
    check(build(*a, false), "optixAccelBuild");
    return a;
}

/// New vertex positions for triangle input `input`, then an update.
int update_gas(TestAccel &a, size_t input, const FloatArray &vertices) {
    // Only a triangle input can be updated, and only with the same vertex count at 3 floats per
    // vertex; for example, 4 vertices need 12 values.
    if (input >= a.inputs.size() || a.inputs[input].type != OPTIX_BUILD_INPUT_TYPE_TRIANGLES)
        throw std::invalid_argument("update_gas: no triangle input there");
    if (vertices.size() != 3 * (size_t) a.inputs[input].triangleArray.numVertices)
        throw std::invalid_argument("update_gas: vertex count differs");
    // Writes the new positions straight into the buffer the build input already points at, then
    // rebuilds in update mode; the OptixResult comes back as an int.
    std::memcpy((void *) (uintptr_t) a.vertex_ptrs[input], vertices.data(), vertices.size() * 4);
    launch_audit_count_optix_accel_build();
    return (int) build(a, true);
}

// `a` must come from build_ias with as many instances as given here. The new instances overwrite
// the existing buffer, and children is replaced so the GASes now referenced stay alive.
int update_ias(TestAccel &a, const std::vector<InstanceDesc> &descs) {
    std::vector<OptixInstance> instances = make_instances(descs);
    if (instances.size() != a.inputs[0].instanceArray.numInstances)
        throw std::invalid_argument("update_ias: instance count differs");
    std::memcpy(a.data.back().data(), instances.data(), instances.size() * sizeof(OptixInstance));
    a.children.clear();
    for (auto &d : descs)
        a.children.push_back(d.gas);
    return (int) build(a, true);
}

// Compacts into a new buffer of the size the last full build emitted. Only on success do output,
// output_size and handle switch to it; otherwise the structure is unchanged. Returns the
// OptixResult as an int.
int compact(TestAccel &a) {
    Buffer out(a.compacted_size);
    OptixTraversableHandle h = 0;
    OptixResult r = optix_api.optixAccelCompact(platform::optix_device_context(), nullptr, a.handle, out.dptr(),
                                                a.compacted_size, &h);
    if (r == OPTIX_SUCCESS) {
        a.output = std::move(out);
        a.output_size = a.compacted_size;
        a.handle = h;
    }
    return (int) r;
}

// Defaults to one raygen cast, one miss program with data 900 and one hit group with only a
// closest-hit and data 100, launched one ray per index.
struct LaunchConfig {
    std::string module = std::string(optix_modules::zarn_conformance, optix_modules::zarn_conformance_size);
    std::string raygen = "__raygen__cast";
    std::vector<std::string> miss{ "__miss__record" };
    // miss_data[i] and hitgroup_data[i] are written after the header of record i; records without
    // an entry get 0.
    std::vector<uint32_t> miss_data{ 900 };
    // (closest hit, any hit, intersection); "" leaves a slot empty.
    std::vector<std::tuple<std::string, std::string, std::string>> hitgroups{ { "__closesthit__record", "", "" } };
    std::vector<uint32_t> hitgroup_data{ 100 };
    // Width 0 is replaced by the ray count, and a missing height or depth is 1.
    std::vector<unsigned> dims{ 0, 1, 1 };  // width 0: one per ray
    // Becomes the pipeline's maxTraceDepth.
    unsigned max_trace_depth = 1;
    float tmin = 0.f, tmax = INFINITY;
    unsigned ray_flags = 0, mask = 255, sbt_offset = 0, sbt_stride = 1, miss_index = 0;
    std::vector<unsigned> ignore_keys;
    // Equals kNone, which matches only a candidate whose key is 0xFFFFFFFF.
    unsigned terminate_key = 0xFFFFFFFFu;
    unsigned nested_depth = 0;
    // Four floats per custom primitive, indexed by primitive index in the intersection program.
    std::vector<float> spheres;
    bool record_threads = false;
    bool rendezvous = false;  // every thread of the pool waits for the others on its first ray
    bool payload32 = false;
};

// Host-side layout of ConformanceParams, filled by run_launch; field order and types must stay
// identical to it.
struct ParamsMirror {
    OptixTraversableHandle handle;
    const float *origins, *directions;
    float tmin, tmax;
    unsigned ray_flags, mask, sbt_offset, sbt_stride, miss_index, ray_count;
    const unsigned *ignore_keys;
    unsigned ignore_count, terminate_key, nested_depth;
    const float *spheres;
    unsigned *out, *thread_ids, *payload32;
    unsigned rendezvous;
};

// An empty name becomes nullptr, which leaves that program slot of the group empty.
const char *name_or_null(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

/// Seconds the last launch() spent in optixLaunch alone (the benchmark's
/// figure: the copies of the results into Python lists are not the launch).
double last_launch_seconds = 0.0;

// result is optixLaunch's OptixResult. out holds 16 words per ray, threads holds one number per
// ray when recorded, and payload holds 32 words per ray when requested.
struct LaunchOutput {
    int result = 0;
    std::vector<unsigned> out, threads, payload;
};

/// Builds a pipeline of the conformance module with the system's helpers and
/// launches it over the rays. Touches no Python object.
LaunchOutput run_launch(const LaunchConfig &cfg, const TestAccel *accel, const float *origins_data,
                        const float *directions_data, size_t n) {
    // Wraps the raw ray pointers in a type with data(), which the parameter fill below reads.
    struct Rays {
        const float *p;
        const float *data() const { return p; }
    } origins{ origins_data }, directions{ directions_data };
    // Follows the system's order: module; program groups with raygen first, then misses, then hit
    // groups; pipeline; SBT records; groups and module destroyed; launch; then the pipeline and
    // raygen record freed. The group order fixes the indices used when packing records.
    OptixDeviceContext ctx = platform::optix_device_context();

    OptixModuleCompileOptions mco{};
    mco.optLevel = OPTIX_COMPILE_OPTIMIZATION_LEVEL_3;
    mco.debugLevel = OPTIX_COMPILE_DEBUG_LEVEL_NONE;
    OptixPipelineCompileOptions pco{};
    pco.traversableGraphFlags = OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_ANY;
    // 32 payload values for the payload32 programs, otherwise the 13 slots the cast programs use;
    // two attributes for the two the sphere program reports.
    pco.numPayloadValues = cfg.payload32 ? 32 : 13;
    pco.numAttributeValues = 2;
    pco.pipelineLaunchParamsVariableName = "params";
    pco.usesPrimitiveTypeFlags = OPTIX_PRIMITIVE_TYPE_FLAGS_TRIANGLE | OPTIX_PRIMITIVE_TYPE_FLAGS_CUSTOM;
    char log[2048];
    size_t log_size = sizeof log;
    OptixModule module = nullptr;
    // Created before the try, so a failure here leaves nothing to clean up.
    optix_check(optix_api.optixModuleCreate(ctx, &mco, &pco, cfg.module.c_str(), cfg.module.size(), log, &log_size,
                                            &module),
                "optixModuleCreate(conformance)");

    std::vector<OptixProgramGroup> groups;
    // Captures groups and module by reference, so it destroys whatever exists when it is called.
    auto cleanup = [&]() {
        for (auto g : groups)
            optix_api.optixProgramGroupDestroy(g);
        optix_api.optixModuleDestroy(module);
    };
    std::vector<CUdeviceptr> jit_records;
    Buffer miss_records, hit_records;
    OptixPipeline pipeline = nullptr;
    // Zero-filled, so rays the launch dimensions do not reach, and word 15, read 0; threads and
    // payload stay empty unless requested.
    std::vector<unsigned> out(n * 16, 0), threads(cfg.record_threads ? n : 0), payload(cfg.payload32 ? 32 * n : 0);
    int result;
    try {
        groups.push_back(create_raygen_program_group(ctx, module, cfg.raygen.c_str()));
        for (auto &m : cfg.miss)
            groups.push_back(create_miss_program_group(ctx, module, name_or_null(m)));
        for (auto &h : cfg.hitgroups)
            groups.push_back(create_hitgroup_program_group(ctx, module, name_or_null(std::get<0>(h)),
                                                           name_or_null(std::get<1>(h)), name_or_null(std::get<2>(h))));
        // The first field of the link options is maxTraceDepth.
        OptixPipelineLinkOptions link{ cfg.max_trace_depth };
        log_size = sizeof log;
        optix_check(optix_api.optixPipelineCreate(ctx, &pco, &link, groups.data(), (unsigned) groups.size(), log,
                                                  &log_size, &pipeline),
                    "optixPipelineCreate(conformance)");
        // Continuation stack of 4096 bytes, no direct-callable stack, and a traversable graph
        // depth of 2: an instance structure over geometry structures, and no deeper.
        optix_check(optix_api.optixPipelineSetStackSize(pipeline, 0, 0, 4096, 2), "optixPipelineSetStackSize(conformance)");

        // Records: header, one u32 of data, padding to the 16-byte record alignment.
        const unsigned stride = 48;
        // Records are 48 bytes apart. At least one record is allocated, so each base pointer
        // refers to memory even with no misses or hit groups.
        size_t nm = cfg.miss.size(), nh = cfg.hitgroups.size();
        miss_records = Buffer(std::max<size_t>(nm, 1) * stride);
        hit_records = Buffer(std::max<size_t>(nh, 1) * stride);
        // Zeroed so padding and missing data words read 0.
        std::memset(miss_records.data(), 0, miss_records.count());
        std::memset(hit_records.data(), 0, hit_records.count());
        for (size_t i = 0; i < nm; ++i) {
            unsigned char *r = miss_records.data() + i * stride;
            // Miss groups sit at 1..nm in groups and hit groups from 1 + nm onwards, following the
            // push order above; byte 32 is the data word right after the header.
            optix_check(optix_api.optixSbtRecordPackHeader(groups[1 + i], r), "optixSbtRecordPackHeader(miss)");
            uint32_t v = i < cfg.miss_data.size() ? cfg.miss_data[i] : 0;
            std::memcpy(r + 32, &v, 4);
        }
        for (size_t i = 0; i < nh; ++i) {
            unsigned char *r = hit_records.data() + i * stride;
            optix_check(optix_api.optixSbtRecordPackHeader(groups[1 + nm + i], r), "optixSbtRecordPackHeader(hitgroup)");
            uint32_t v = i < cfg.hitgroup_data.size() ? cfg.hitgroup_data[i] : 0;
            std::memcpy(r + 32, &v, 4);
        }
        // The raygen record is packed into memory from the jit allocator and must be freed with
        // jit_free on every path.
        jit_records.push_back(pack_sbt_record_to_device(groups[0]));
        // The system destroys its groups once the records are packed.
        cleanup();
        groups.clear();
        module = nullptr;

        OptixShaderBindingTable sbt{};
        sbt.raygenRecord = jit_records[0];
        sbt.missRecordBase = miss_records.dptr();
        sbt.missRecordStrideInBytes = stride;
        sbt.missRecordCount = (unsigned) nm;
        sbt.hitgroupRecordBase = hit_records.dptr();
        sbt.hitgroupRecordStrideInBytes = stride;
        sbt.hitgroupRecordCount = (unsigned) nh;

        ParamsMirror p{};
        // No accel gives handle 0.
        p.handle = accel ? accel->handle : 0;
        p.origins = origins.data();
        p.directions = directions.data();
        p.tmin = cfg.tmin;
        p.tmax = cfg.tmax;
        p.ray_flags = cfg.ray_flags;
        p.mask = cfg.mask;
        p.sbt_offset = cfg.sbt_offset;
        p.sbt_stride = cfg.sbt_stride;
        p.miss_index = cfg.miss_index;
        p.ray_count = (unsigned) n;
        p.ignore_keys = cfg.ignore_keys.data();
        p.ignore_count = (unsigned) cfg.ignore_keys.size();
        p.terminate_key = cfg.terminate_key;
        p.nested_depth = cfg.nested_depth;
        p.spheres = cfg.spheres.data();
        p.out = out.data();
        p.thread_ids = cfg.record_threads ? threads.data() : nullptr;
        p.payload32 = cfg.payload32 ? payload.data() : nullptr;
        p.rendezvous = 0;
#if !defined(ZARN_TARGET_CUDA)
        // The counters are process-wide. Arrivals are reset, then the launch number is bumped, so
        // each pool thread waits once in this launch for all pool_threads() threads; only one
        // launch at a time may use the rendezvous.
        if (cfg.rendezvous) {
            rendezvous_arrived.store(0);
            rendezvous_launch.fetch_add(1);
            p.rendezvous = platform::pool_threads();
        }
#endif
        // Example with n = 6: dims (0, 1, 1) launch 6 x 1 x 1, and (3, 2, 1) also cover 6; (4, 2,
        // 1) would be 8 > 6 and throws. Fewer indices than rays leave the remaining rays' outputs
        // at zero.
        unsigned w = cfg.dims.size() > 0 && cfg.dims[0] ? cfg.dims[0] : (unsigned) n;
        unsigned h = cfg.dims.size() > 1 ? cfg.dims[1] : 1, d = cfg.dims.size() > 2 ? cfg.dims[2] : 1;
        if ((uint64_t) w * h * d > n)
            throw std::invalid_argument("launch: more launch indices than rays");
        const auto start = std::chrono::steady_clock::now();
        // The host address of p is passed as the parameter pointer, and only this call is timed.
        result = (int) optix_api.optixLaunch(pipeline, nullptr, (CUdeviceptr) (uintptr_t) &p, sizeof p, &sbt, w, h, d);
        last_launch_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } catch (...) {
        // Groups and module are destroyed here only when the failure came before the packing step
        // destroyed them; jit records are freed in every case, and then the exception propagates.
        if (module)
            cleanup();
        if (pipeline)
            optix_api.optixPipelineDestroy(pipeline);
        for (auto r : jit_records)
            jit_free((void *) (uintptr_t) r);
        throw;
    }
    optix_api.optixPipelineDestroy(pipeline);
    for (auto r : jit_records)
        jit_free((void *) (uintptr_t) r);
    return LaunchOutput{ result, std::move(out), std::move(threads), std::move(payload) };
}

// Only total sizes are checked, so flat arrays of 3n values pass as well as (n, 3) ones; 12 floats
// give 4 rays, and 10 floats throw.
size_t ray_count(const FloatArray &origins, const FloatArray &directions) {
    if (directions.size() != origins.size() || origins.size() % 3 != 0)
        throw std::invalid_argument("launch: origins and directions must be (n, 3)");
    return origins.size() / 3;
}

// Python tuple of (result, out, threads, payload), with the vectors converted to lists.
nb::tuple to_tuple(LaunchOutput &&o) { return nb::make_tuple(o.result, o.out, o.threads, o.payload); }

// accel may be None; the sizes of the ray arrays give the ray count.
nb::tuple launch(const LaunchConfig &cfg, std::shared_ptr<TestAccel> accel, const FloatArray &origins,
                 const FloatArray &directions) {
    load_optix_api();
    size_t n = ray_count(origins, directions);
    return to_tuple(run_launch(cfg, accel.get(), origins.data(), directions.data(), n));
}

/// Two launches of the same module at the same time from two threads, each
/// with its own parameter block.
nb::tuple launch_pair(const LaunchConfig &cfg_a, std::shared_ptr<TestAccel> accel_a, const FloatArray &o_a,
                      const FloatArray &d_a, const LaunchConfig &cfg_b, std::shared_ptr<TestAccel> accel_b,
                      const FloatArray &o_b, const FloatArray &d_b) {
    // Ray counts are checked on the calling thread, so bad shapes throw before any launch starts.
    load_optix_api();
    size_t na = ray_count(o_a, d_a), nb_ = ray_count(o_b, d_b);
    LaunchOutput ra, rb;
    std::exception_ptr ea, eb;
    {
        // run_launch touches no Python object, so the GIL is released while both threads run.
        nb::gil_scoped_release release;
        std::thread ta([&] {
            try { ra = run_launch(cfg_a, accel_a.get(), o_a.data(), d_a.data(), na); } catch (...) { ea = std::current_exception(); }
        });
        std::thread tb([&] {
            try { rb = run_launch(cfg_b, accel_b.get(), o_b.data(), d_b.data(), nb_); } catch (...) { eb = std::current_exception(); }
        });
        // Both threads are joined before any exception is rethrown, a's ahead of b's, so no thread
        // outlives the call.
        ta.join();
        tb.join();
    }
    if (ea)
        std::rethrow_exception(ea);
    if (eb)
        std::rethrow_exception(eb);
    return nb::make_tuple(to_tuple(std::move(ra)), to_tuple(std::move(rb)));
}

// Catches a size mismatch between the two parameter declarations, but not a reordering of fields.
static_assert(sizeof(ParamsMirror) == sizeof(ConformanceParams), "");

} // namespace
#endif

namespace zarn::testing {


#if !defined(ZARN_TARGET_CUDA)
/// Fills a packet of W rays (W = 1: one RTCRayHit), calls the trace function
/// `fn` with Embree's calling convention and reads the lanes back.
template <typename RayHitW, int W>
nb::tuple call_trace_packet(void *fn, void *scene, const float *rays, const std::vector<int> &valid_in) {
    // For W == 1 each field is a scalar; for packets it is an array indexed by lane.
    auto at = [](auto &field, int i) -> auto & {
        if constexpr (W == 1) {
            (void) i;
            return field;
        } else {
            return field[i];
        }
    };
    // Aligned to 64 bytes, which covers the 16-wide packet types.
    alignas(64) RayHitW rh;
    alignas(64) int valid[W];
    // Zeroed so that fields not set below start at 0.
    std::memset(&rh, 0, sizeof rh);
    for (int i = 0; i < W; ++i) {
        const float *r = rays + 8 * i;
        // Embree's valid mask: -1 for an active lane and 0 for an inactive one.
        valid[i] = valid_in[i] ? -1 : 0;
        at(rh.ray.org_x, i) = r[0], at(rh.ray.org_y, i) = r[1], at(rh.ray.org_z, i) = r[2];
        at(rh.ray.dir_x, i) = r[3], at(rh.ray.dir_y, i) = r[4], at(rh.ray.dir_z, i) = r[5];
        at(rh.ray.tnear, i) = r[6];
        at(rh.ray.tfar, i) = r[7];
        at(rh.ray.mask, i) = 255u;
        at(rh.hit.geomID, i) = 12345u;   // the trace function writes every lane it answers
    }
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    // A single ray uses the (scene, context, ray-hit) signature; packets add the valid mask first.
    if constexpr (W == 1)
        ((void (*)(void *, RTCIntersectContext *, RTCRayHit *)) fn)(scene, &ctx, &rh);
    else
        ((void (*)(const int *, void *, RTCIntersectContext *, RayHitW *)) fn)(valid, scene, &ctx, &rh);
    std::vector<float> tfar(W);
    std::vector<uint32_t> prim(W), geom(W), inst(W);
    for (int i = 0; i < W; ++i) {
        tfar[i] = at(rh.ray.tfar, i);
        prim[i] = at(rh.hit.primID, i);
        geom[i] = at(rh.hit.geomID, i);
        // Only the first instance level is read.
        inst[i] = at(rh.hit.instID[0], i);
    }
    return nb::make_tuple(tfar, prim, geom, inst);
}
#endif

void bind_optix_conformance_hooks(nb::module_ &m) {
    // Lets tests see how optix_check reacts to any code and label.
    m.def("optix_check", [](int code, const std::string &label) { optix_check((OptixResult) code, label.c_str()); });
    m.def("optix_api_entries", [] {
        load_optix_api();
        // Reads OptixApi as a flat array of function pointers after loading it, one number per
        // entry in declaration order; null entries show as 0.
        const void *const *p = (const void *const *) &optix_api;
        std::vector<uint64_t> v;
        for (size_t i = 0; i < sizeof(OptixApi) / sizeof(void *); ++i)
            v.push_back((uint64_t) (uintptr_t) p[i]);
        return v;
    });
    // Packs the header of a raygen group of the conformance module twice:
    // (first pointer, second pointer, first record bytes).
    m.def("pack_sbt_record_twice", [] {
        // The module input is the 16-character string "zarn_conformance". Both records are freed
        // before returning, and only the first one's 32 header bytes are copied out.
        load_optix_api();
        OptixDeviceContext ctx = platform::optix_device_context();
        OptixModuleCompileOptions mco{};
        OptixPipelineCompileOptions pco{};
        pco.pipelineLaunchParamsVariableName = "params";
        OptixModule module = nullptr;
        optix_check(optix_api.optixModuleCreate(ctx, &mco, &pco, "zarn_conformance", 16, nullptr, nullptr, &module),
                    "optixModuleCreate");
        OptixProgramGroup g = create_raygen_program_group(ctx, module, "__raygen__cast");
        CUdeviceptr a = pack_sbt_record_to_device(g), b = pack_sbt_record_to_device(g);
        std::vector<uint8_t> bytes(32);
        jit_memcpy(kJitBackend, bytes.data(), (const void *) (uintptr_t) a, 32);
        jit_free((void *) (uintptr_t) a);
        jit_free((void *) (uintptr_t) b);
        optix_api.optixProgramGroupDestroy(g);
        optix_api.optixModuleDestroy(module);
        return nb::make_tuple((uint64_t) a, (uint64_t) b, bytes);
    });
    // Creates one program group of the conformance module with the system's
    // helpers; kind is "raygen", "miss" or "hitgroup".
    m.def("create_program_group", [](const std::string &kind, std::optional<std::string> a,
                                      std::optional<std::string> b, std::optional<std::string> c,
                                      const std::string &module_name) {
        // Uses default options and the named module, with None names becoming nullptr. The group
        // is destroyed at once and nothing is returned, so only a thrown error tells the test
        // anything; on failure the module is destroyed before rethrowing.
        load_optix_api();
        OptixDeviceContext ctx = platform::optix_device_context();
        OptixModuleCompileOptions mco{};
        OptixPipelineCompileOptions pco{};
        OptixModule module = nullptr;
        optix_check(optix_api.optixModuleCreate(ctx, &mco, &pco, module_name.c_str(), module_name.size(), nullptr,
                                                nullptr, &module),
                    "optixModuleCreate");
        auto name = [](const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; };
        OptixProgramGroup g = nullptr;
        try {
            if (kind == "raygen")
                g = create_raygen_program_group(ctx, module, name(a));
            else if (kind == "miss")
                g = create_miss_program_group(ctx, module, name(a));
            else
                g = create_hitgroup_program_group(ctx, module, name(a), name(b), name(c));
        } catch (...) {
            optix_api.optixModuleDestroy(module);
            throw;
        }
        optix_api.optixProgramGroupDestroy(g);
        optix_api.optixModuleDestroy(module);
    }, nb::arg("kind"), nb::arg("a").none() = nb::none(), nb::arg("b").none() = nb::none(),
       nb::arg("c").none() = nb::none(), nb::arg("module") = "zarn_conformance");

#if !defined(ZARN_TARGET_CUDA)
    m.def("standin_set_probe_answers", [](int query, bool export_missing, bool table_missing_context, int create,
                                          int destroy) {
        // Defaults are all 0 or false; the values go to optix_standin::set_probe_answers together.
        optix_standin::ProbeAnswers a;
        a.query_result = query;
        a.export_missing = export_missing;
        a.table_missing_context = table_missing_context;
        a.create_result = create;
        a.destroy_result = destroy;
        optix_standin::set_probe_answers(a);
    }, nb::arg("query") = 0, nb::arg("export_missing") = false, nb::arg("table_missing_context") = false,
       nb::arg("create") = 0, nb::arg("destroy") = 0);
    m.def("standin_set_cuda_context", [](uint64_t h) {
        // Hands the integer over as a pointer and returns the pointer set_cuda_context gives back,
        // as an integer.
        return (uint64_t) (uintptr_t) optix_standin::set_cuda_context((void *) (uintptr_t) h);
    });
    m.def("standin_query_count", &optix_standin::function_table_query_count);
    // The same pool_threads() count that a rendezvous launch waits for.
    m.def("standin_max_concurrency", [] { return platform::pool_threads(); });
    m.def("optix_last_launch_seconds", [] { return last_launch_seconds; });

    // The optional fields accept None through .none(); geometry_flags and sbt_index_offsets accept
    // plain lists.
    nb::class_<InputDesc>(m, "OptixInput")
        .def(nb::init<>())
        .def_rw("vertices", &InputDesc::vertices, nb::arg().none())
        .def_rw("indices", &InputDesc::indices, nb::arg().none())
        .def_rw("aabbs", &InputDesc::aabbs, nb::arg().none())
        .def_rw("geometry_flags", &InputDesc::geometry_flags)
        .def_rw("sbt_index_offsets", &InputDesc::sbt_index_offsets, nb::arg().none())
        .def_rw("primitive_index_offset", &InputDesc::primitive_index_offset);
    nb::class_<InstanceDesc>(m, "OptixInstanceDesc")
        .def(nb::init<>())
        .def_rw("transform", &InstanceDesc::transform)
        .def_rw("instance_id", &InstanceDesc::instance_id)
        .def_rw("sbt_offset", &InstanceDesc::sbt_offset)
        .def_rw("mask", &InstanceDesc::mask)
        .def_rw("flags", &InstanceDesc::flags)
        .def_rw("gas", &InstanceDesc::gas, nb::arg().none());
    // Read-only from Python; info() asks optix_standin::accel_info about the handle and returns
    // its counters as a dict.
    nb::class_<TestAccel>(m, "OptixAccel")
        .def_ro("handle", &TestAccel::handle)
        .def_ro("output_size", &TestAccel::output_size)
        .def_ro("compacted_size", &TestAccel::compacted_size)
        .def("info", [](const TestAccel &a) {
            optix_standin::AccelInfo i = optix_standin::accel_info(a.handle);
            nb::dict d;
            d["valid"] = i.valid;
            d["kind"] = i.kind;
            d["build_flags"] = i.build_flags;
            d["builds"] = i.builds;
            d["updates"] = i.updates;
            d["compacted"] = i.compacted;
            d["primitive_count"] = i.primitive_count;
            return d;
        });
    nb::class_<LaunchConfig>(m, "OptixLaunchConfig")
        .def(nb::init<>())
        .def_rw("module", &LaunchConfig::module)
        .def_rw("raygen", &LaunchConfig::raygen)
        .def_rw("miss", &LaunchConfig::miss)
        .def_rw("miss_data", &LaunchConfig::miss_data)
        .def_rw("hitgroups", &LaunchConfig::hitgroups)
        .def_rw("hitgroup_data", &LaunchConfig::hitgroup_data)
        .def_rw("dims", &LaunchConfig::dims)
        .def_rw("max_trace_depth", &LaunchConfig::max_trace_depth)
        .def_rw("tmin", &LaunchConfig::tmin)
        .def_rw("tmax", &LaunchConfig::tmax)
        .def_rw("ray_flags", &LaunchConfig::ray_flags)
        .def_rw("mask", &LaunchConfig::mask)
        .def_rw("sbt_offset", &LaunchConfig::sbt_offset)
        .def_rw("sbt_stride", &LaunchConfig::sbt_stride)
        .def_rw("miss_index", &LaunchConfig::miss_index)
        .def_rw("ignore_keys", &LaunchConfig::ignore_keys)
        .def_rw("terminate_key", &LaunchConfig::terminate_key)
        .def_rw("nested_depth", &LaunchConfig::nested_depth)
        .def_rw("spheres", &LaunchConfig::spheres)
        .def_rw("record_threads", &LaunchConfig::record_threads)
        .def_rw("rendezvous", &LaunchConfig::rendezvous)
        .def_rw("payload32", &LaunchConfig::payload32);
    m.def("optix_build_gas", &build_gas, nb::arg("inputs"), nb::arg("build_flags") = 0u);
    m.def("optix_build_ias", &build_ias, nb::arg("instances"), nb::arg("build_flags") = 0u);
    // Both update hooks and compact return the OptixResult as an int rather than throwing on
    // failure.
    m.def("optix_update_gas", &update_gas);
    m.def("optix_update_ias", &update_ias);
    m.def("optix_compact", &compact);
    // Closest-hit (8 outputs) or shadow (1 output) traces of `accel` recorded
    // into a Dr.Jit kernel through the stand-in's trace function, every ray
    // with the OptiX ray flags `ray_flags`.
    m.def("jit_trace", [](std::shared_ptr<TestAccel> a, Float ox, Float oy, Float oz, Float dx, Float dy, Float dz,
                          bool shadow, unsigned ray_flags) {
        // scene is a local whose address is recorded into the kernel, so the eval and
        // jit_sync_thread below must finish before the function returns.
        optix_standin::JitTraceScene scene;
        scene.handle = a->handle;
        // The trace function is chosen by the current LLVM vector width and by whether the rays
        // are shadow or closest-hit rays.
        void *fn = optix_standin::jit_trace_function(jit_llvm_vector_width(), shadow);
        if (!fn)
            throw std::runtime_error("jit_trace: unsupported vector width");
        // The function and scene pointers become pointer variables of the kernel; their references
        // are dropped once the trace is recorded.
        uint32_t f = jit_var_pointer(kJitBackend, fn, 0, 0), s = jit_var_pointer(kJitBackend, &scene, 0, 0);
        size_t n = dr::width(ox);
        Bool coherent(false), active = dr::full<Bool>(true, n);
        Float tmin(0.f), time(0.f), tfar(INFINITY);
        UInt32 mask(255u), id(0u), flags(ray_flags);
        // Inputs in the order jit_llvm_ray_trace takes them: coherent, active, origin, tmin,
        // direction, time, tfar, mask, id, flags.
        uint32_t in[14] = { coherent.index(), active.index(), ox.index(), oy.index(), oz.index(), tmin.index(),
                            dx.index(), dy.index(), dz.index(), time.index(), tfar.index(), mask.index(),
                            id.index(), flags.index() };
        uint32_t out[8] = {};
        jit_llvm_ray_trace(f, s, shadow ? 1 : 0, in, out);
        jit_var_dec_ref(f);
        jit_var_dec_ref(s);
        if (shadow) {
            // steal takes over the reference in out, so nothing else releases it.
            Bool occluded = Bool::steal(out[0]);
            dr::eval(occluded);
            jit_sync_thread();
            return nb::make_tuple(occluded);
        }
        Bool valid = Bool::steal(out[0]);
        Float t = Float::steal(out[1]), u = Float::steal(out[2]), v = Float::steal(out[3]);
        UInt32 prim = UInt32::steal(out[4]), geom = UInt32::steal(out[5]), inst = UInt32::steal(out[6]);
        // hit_inst is evaluated with the rest but not returned.
        Bool hit_inst = Bool::steal(out[7]);
        dr::eval(valid, t, u, v, prim, geom, inst, hit_inst);
        jit_sync_thread();
        return nb::make_tuple(valid, t, u, v, prim, geom, inst);
    }, nb::arg("accel"), nb::arg("ox"), nb::arg("oy"), nb::arg("oz"), nb::arg("dx"), nb::arg("dy"), nb::arg("dz"),
       nb::arg("shadow"), nb::arg("ray_flags") = 0u);
    // One call of the stand-in's trace function for packets of `width` rays,
    // the way a recorded kernel calls it, with the lanes' rays as rows of
    // (ox, oy, oz, dx, dy, dz, tnear, tfar) and their valid flags. Returns
    // each lane's tfar, primID, geomID and instID after the call.
    m.def("trace_packet", [](std::shared_ptr<TestAccel> a, unsigned width, bool shadow,
                             nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu> rays,
                             std::vector<int> valid) {
        // One row of 8 floats and one valid flag per lane, width rows in all.
        if (rays.shape(1) != 8 || rays.shape(0) != width || valid.size() != width)
            throw std::invalid_argument("trace_packet: one row of 8 values and one valid flag per lane");
        optix_standin::JitTraceScene scene;
        scene.handle = a->handle;
        void *fn = optix_standin::jit_trace_function(width, shadow);
        if (!fn)
            throw std::invalid_argument("trace_packet: unsupported width");
        // Any width that jit_trace_function accepted, other than 1, 4 or 8, is called as a 16-wide
        // packet.
        switch (width) {
            case 1: return call_trace_packet<RTCRayHit, 1>(fn, &scene, rays.data(), valid);
            case 4: return call_trace_packet<RTCRayHit4, 4>(fn, &scene, rays.data(), valid);
            case 8: return call_trace_packet<RTCRayHit8, 8>(fn, &scene, rays.data(), valid);
            default: return call_trace_packet<RTCRayHit16, 16>(fn, &scene, rays.data(), valid);
        }
    });
    m.def("optix_launch_pair", &launch_pair);
    // Per-instance u32 of hit-group record data at `offset`, records of
    // 32-byte headers followed by `data` values, `stride` bytes apart.
    m.def("instance_record_u32", [](std::shared_ptr<TestAccel> ias, std::vector<uint32_t> data, unsigned stride,
                                    size_t offset) {
        // Checked in this order so stride - 32 never wraps. With stride 48, offset 12 gives 12 + 4
        // = 16, which fits, while 13 is rejected.
        if (stride < 36 || offset + 4 > stride - 32)
            throw std::invalid_argument("instance_record_u32: record too small");
        // Headers stay zero. Each value sits offset bytes past the 32-byte header of its record,
        // in host memory passed as the record base.
        std::vector<unsigned char> records(data.size() * stride, 0);
        for (size_t i = 0; i < data.size(); ++i)
            std::memcpy(records.data() + i * stride + 32 + offset, &data[i], 4);
        OptixShaderBindingTable sbt{};
        sbt.hitgroupRecordBase = (CUdeviceptr) (uintptr_t) records.data();
        sbt.hitgroupRecordStrideInBytes = stride;
        sbt.hitgroupRecordCount = (unsigned) data.size();
        return optix_standin::instance_record_u32(ias->handle, sbt, offset);
    });
    // accel may be None, which launches with handle 0.
    m.def("optix_launch", &launch, nb::arg("config"), nb::arg("accel").none(), nb::arg("origins"),
          nb::arg("directions"));
#endif
}

} // namespace zarn::testing
#endif
