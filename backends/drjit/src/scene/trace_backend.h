// The triangle trace backend a scene owns, and the two backend-kind
// enumerations a scene resolves at construction.
//
// Only destruction, the kind, the capability record and the built state are
// virtual: every other backend operation (build, sync, queries, run entry
// points) is a member of the concrete class, reached after the caller has
// tested the scene's trace backend kind.
#pragma once

#include <cstdint>

namespace zarn {

enum class TraceBackendKind : uint8_t {
    optix = 1,
    cuda = 2,
    // The scene has no triangle trace backend; queries that need one refuse.
    none = 4,
};

enum class EdgeBvhBackendKind : int32_t {
    // Software edge BVH (SceneEdge) only.
    drjit = 0,
    // OptiX custom primitives (SceneEdgeOptix) only.
    optix = 1,
    // Both structures are built.
    optix_drjit = 2,
};

/// Canonical name of an edge backend kind; any unknown value reads "drjit".
inline const char *edge_bvh_backend_name(EdgeBvhBackendKind kind) {
    switch (kind) {
        case EdgeBvhBackendKind::optix: return "optix";
        case EdgeBvhBackendKind::optix_drjit: return "optix_drjit";
        default: return "drjit";
    }
}

inline bool edge_bvh_backend_requires_optix(EdgeBvhBackendKind kind) {
    return kind == EdgeBvhBackendKind::optix || kind == EdgeBvhBackendKind::optix_drjit;
}

/// Canonical name of a trace backend kind ("optix", "cuda" or "none").
inline const char *trace_backend_name(TraceBackendKind kind) {
    switch (kind) {
        case TraceBackendKind::optix: return "optix";
        case TraceBackendKind::cuda: return "cuda";
        default: return "none";
    }
}

/// Eleven one-byte flags, constant per backend class. Nothing reads them
/// yet; only their values per class are fixed.
struct TraceBackendCapabilities {
    uint8_t flags[11];
};
static_assert(sizeof(TraceBackendCapabilities) == 11, "capability record is 11 bytes");

inline constexpr TraceBackendCapabilities kCudaTraceBackendCapabilities{
    {1, 1, 1, 1, 0, 1, 1, 0, 0, 1, 0}};
inline constexpr TraceBackendCapabilities kOptixTraceBackendCapabilities{
    {1, 1, 1, 1, 0, 1, 1, 0, 1, 1, 0}};

class TraceBackend {
public:
    TraceBackend() = default;
    TraceBackend(const TraceBackend &) = delete;
    TraceBackend &operator=(const TraceBackend &) = delete;

    // Virtual operations in slot order: the scene deletes its backend through
    // the base.
    virtual ~TraceBackend() = default;
    virtual TraceBackendKind kind() const = 0;
    virtual TraceBackendCapabilities capabilities() const = 0;
    /// Whether the backend's acceleration structures exist.
    virtual bool is_built() const = 0;
};

} // namespace zarn
