// Objects of the OptiX stand-in shared by its host-API, acceleration-structure,
// traversal, recorded-trace and device files. Not for use outside
// platform/optix_standin_*.cpp.
#pragma once

#include "optix_standin.h"
#include "optix_standin_device.h"

#include <embree3/rtcore.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zarn::optix_standin {

// ------------------------------------------------------------ programs
struct ParamsVariable {
    size_t size = 0;
    ParamsAddressFn address = nullptr;
};

/// The programs and launch-parameter variables one CPU module registered.
struct ModuleEntry {
    std::map<std::string, ProgramFn> programs;
    std::map<std::string, ParamsVariable> params;
};
/// The module registered under `name`, or null.
const ModuleEntry *find_module(const std::string &name);

struct Module {
    const ModuleEntry *entry = nullptr;
};

enum HitProgram { kClosestHit = 0, kAnyHit = 1, kIntersection = 2 };

struct ProgramGroup {
    OptixProgramGroupKind kind{};
    ProgramFn fn[3] = { nullptr, nullptr, nullptr };  // raygen / miss: fn[0]; hit group: HitProgram order
    const ModuleEntry *module[3] = { nullptr, nullptr, nullptr };
};

/// The 32 bytes optixSbtRecordPackHeader writes: enough for a launch to run
/// the group's programs without the group object, which the system destroys
/// right after packing.
struct SbtHeader {
    uint32_t magic;
    uint32_t kind;
    ProgramFn fn[3];
};
static_assert(sizeof(SbtHeader) == OPTIX_SBT_RECORD_HEADER_SIZE, "");
inline constexpr uint32_t kSbtMagic = 0x5a534254u;

/// Header of a record at `address`, or null when it holds none.
inline const SbtHeader *sbt_header(CUdeviceptr address) {
    const SbtHeader *h = (const SbtHeader *) (uintptr_t) address;
    return (h && h->magic == kSbtMagic) ? h : nullptr;
}

struct Pipeline {
    std::vector<ParamsVariable> params;  // the launch-parameter variable of every module linked
    unsigned int max_trace_depth = 1;
    unsigned int max_traversable_graph_depth = 2;
    unsigned int continuation_stack_size = 0;
};

// ------------------------------------------------------------ acceleration structures
struct AccelObject;

/// One build input of a GAS (one Embree geometry, geometry id = input index).
struct GeometryInput {
    bool triangles = true;
    unsigned int input_index = 0;
    unsigned int primitive_count = 0;
    unsigned int first_sbt_index = 0;             // SBT GAS index of the input's record 0
    unsigned int num_sbt_records = 1;
    std::vector<unsigned int> record_flags;       // OptixGeometryFlags per SBT record
    std::vector<uint32_t> sbt_index_offsets;      // per primitive; empty: all 0
    unsigned int primitive_index_offset = 0;
    std::vector<float> vertices;                  // x, y, z per vertex (+ padding Embree may read)
    std::vector<uint32_t> indices;                // three per triangle, as Embree reads them
    std::vector<uint8_t> no_area;                 // per triangle: handed to Embree on the vertex that is not a number
    bool indices_changed = false;                 // an update changed which triangles have no area
    std::vector<OptixAabb> aabbs;
    RTCGeometry geometry = nullptr;
    const AccelObject *owner = nullptr;

    unsigned int local_record(unsigned int prim) const {
        return sbt_index_offsets.empty() ? 0u : sbt_index_offsets[prim];
    }
    unsigned int flags(unsigned int prim) const { return record_flags[local_record(prim)]; }
};

struct InstanceEntry {
    OptixInstance instance{};
    float inverse[12] = {};                       // world -> object
    std::shared_ptr<AccelObject> child;
};

/// Embree's traversal asserts (aborting the process) on rays whose origin or
/// direction has a component beyond about 1.8e18 in magnitude.
inline constexpr float kRayComponentLimit = 1.8e18f;

struct AccelObject {
    OptixBuildInputType kind = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    RTCScene scene = nullptr;
    OptixTraversableHandle handle = 0;
    unsigned int build_flags = 0;
    unsigned int builds = 0, updates = 0;
    bool compacted = false;
    unsigned int primitive_count = 0;
    std::vector<std::unique_ptr<GeometryInput>> inputs;  // GAS
    std::vector<InstanceEntry> instances;                 // IAS
    // Bounds on a world ray's origin and direction components that keep the
    // ray within Embree's range also in every instance's object space.
    float origin_limit = kRayComponentLimit, direction_limit = kRayComponentLimit;
    // GAS: whether a build input numbers its primitives from an offset.
    bool has_index_offsets = false;
    // IAS of one untransformed instance: its GAS, which recorded traces
    // without per-candidate rules enter directly (Embree's instance level
    // only moves the ray into the same space); null otherwise.
    const AccelObject *direct_child = nullptr;
    unsigned int direct_instance = 0, direct_mask = 0;

    bool is_ias() const { return kind == OPTIX_BUILD_INPUT_TYPE_INSTANCES || kind == OPTIX_BUILD_INPUT_TYPE_INSTANCE_POINTERS; }
    ~AccelObject();
};

/// Whether Embree's traversal takes the ray: every origin and direction
/// component finite and within the bounds that keep it in Embree's range
/// (its assertions abort the process beyond about 1.8e18, also in instance
/// space), a direction that is not zero, and an extent that starts at 0 or
/// later and is not NaN and not reversed (Embree asserts on a negative
/// start). Other rays are misses, as on the device, whatever Embree's
/// kernels would make of them. Branch-free, so that a packet's lanes are
/// checked in a few instructions.
inline bool embree_accepts(const AccelObject &root, float ox, float oy, float oz, float dx, float dy, float dz,
                           float tnear, float tfar) {
    const float ol = root.origin_limit, dl = root.direction_limit;
    // Comparisons with NaN are false, so NaN components fail here as well.
    return (std::fabs(ox) <= ol) & (std::fabs(oy) <= ol) & (std::fabs(oz) <= ol) & (std::fabs(dx) <= dl) &
           (std::fabs(dy) <= dl) & (std::fabs(dz) <= dl) & ((dx != 0.f) | (dy != 0.f) | (dz != 0.f)) &
           (tnear >= 0.f) & (tnear <= tfar);
}

/// Written at the start of an acceleration structure's output buffer; the
/// traversable handle is that buffer's address.
struct AccelHeader {
    uint64_t magic;
    AccelObject *object;
};
inline constexpr uint64_t kAccelMagic = 0x5a41524e41434331ull;

inline AccelObject *accel_from_handle(OptixTraversableHandle handle) {
    // Small or misaligned values are never buffer addresses (handles such as
    // 1 mark "no OptiX scene" in some launch records): no read through them.
    if (handle < 4096 || (handle & 7) != 0)
        return nullptr;
    const AccelHeader *h = (const AccelHeader *) (uintptr_t) handle;
    return (h && h->magic == kAccelMagic) ? h->object : nullptr;
}

RTCDevice embree_device();

OptixResult accel_compute_memory_usage(OptixDeviceContext, const OptixAccelBuildOptions *, const OptixBuildInput *,
                                       unsigned int, OptixAccelBufferSizes *);
OptixResult accel_build(OptixDeviceContext, CUstream, const OptixAccelBuildOptions *, const OptixBuildInput *,
                        unsigned int, CUdeviceptr, size_t, CUdeviceptr, size_t, OptixTraversableHandle *,
                        const OptixAccelEmitDesc *, unsigned int);
OptixResult accel_compact(OptixDeviceContext, CUstream, OptixTraversableHandle, CUdeviceptr, size_t,
                          OptixTraversableHandle *);

// ------------------------------------------------------------ launches and traces
/// What every trace of one launch shares.
struct LaunchContext {
    const Pipeline *pipeline = nullptr;
    OptixShaderBindingTable sbt{};
    unsigned int dims[3] = { 1, 1, 1 };
    unsigned int depth = 0;
    std::atomic<bool> *failed = nullptr;
};

/// Trace of one ray over an acceleration structure. With a launch context the
/// SBT's programs run; without one (recorded Dr.Jit traces) only traversal.
struct RayQuery {
    OptixTraversableHandle handle = 0;
    float origin[3], direction[3];
    float tmin, tmax, time;
    unsigned int mask, ray_flags;
    unsigned int sbt_offset = 0, sbt_stride = 1, miss_index = 0;
    unsigned int *payload = nullptr;
    unsigned int payload_count = 0;
    bool hit_only = false;            // the caller reads only whether something was hit
};

/// Committed hit of a traversal.
struct HitResult {
    bool hit = false;
    float t = 0.f, u = 0.f, v = 0.f;
    unsigned int primitive = 0;       // with the input's primitive index offset
    unsigned int geometry = 0;        // build input index
    unsigned int instance_index = ~0u;// ~0u without an instance
};

/// Traverses and, inside a launch, runs the programs; returns the committed hit.
HitResult trace_ray(const RayQuery &query, LaunchContext *launch);

// ------------------------------------------------------------ traces in progress
// The state of one traversal, which Embree's callbacks reach through the
// context of the query (TraceContext): the traversal fills it, recorded
// traces hand custom primitives an empty one.
struct Candidate {
    float t = 0.f, u = 0.f, v = 0.f;
    unsigned int hit_kind = 0;
    unsigned int attributes[8] = {};
    const GeometryInput *geometry = nullptr;
    unsigned int primitive = 0;          // index within the build input
    unsigned int instance = RTC_INVALID_GEOMETRY_ID;
};

enum AnyHitOutcome { kAccept = 0, kIgnore = 1, kTerminate = 2 };

/// What set_commit_hint() gave the thread.
struct CommitHintSlot {
    CommitHint fn = nullptr;
    const void *ctx = nullptr;
};

struct TraceState {
    const RayQuery *query = nullptr;
    LaunchContext *launch = nullptr;
    const AccelObject *root = nullptr;
    bool occluded_mode = false;
    bool direct = false;                 // tracing root's one instance's GAS itself
    bool terminated = false;
    bool committed = false;
    int anyhit_outcome = kAccept;
    Candidate best;
    DeviceState state{};                 // what this trace's programs read
    CommitHintSlot hint;                 // the calling thread's, read once per trace
    // While an intersection program runs:
    RTCRay *is_ray = nullptr;
    RTCHit *is_hit = nullptr;            // null in occluded mode
    Candidate is_candidate;
    unsigned int is_geom_id = 0;
};

struct TraceContext {
    RTCIntersectContext rtc;
    TraceState *state;
};

/// Embree's callbacks of custom primitives: they run the intersection program
/// of the primitive's hit-group record (make_geometry installs them).
void custom_intersect(const RTCIntersectFunctionNArguments *args);
void custom_occluded(const RTCOccludedFunctionNArguments *args);

/// The calling thread's launch (null outside launches) and current program state.
LaunchContext *&current_launch();
DeviceState *&current_device_state();

} // namespace zarn::optix_standin
