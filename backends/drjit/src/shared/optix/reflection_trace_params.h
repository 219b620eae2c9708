// Launch record of the reflection trace, read by its OptiX programs (as the
// constant "params") and by its CUDA kernel (by value).
// Only the leading fields are declared here; the query that owns the record
// declares the rest in place of the reserved bytes, keeping the size.
#pragma once

#include "shared/optix/optix_abi.h"

#include <cstddef>
#include <cstdint>

namespace zarn::shared::optix {

struct alignas(8) ReflectionTraceParams {
    /// Primary scene (its IAS); 0 on the CUDA backend.
    OptixTraversableHandle traversable;
    /// Dynamic scene in split mode, else 0.
    OptixTraversableHandle traversable_dynamic;
    /// Non-zero: also trace `traversable_dynamic` (0 on the CUDA backend).
    uint32_t trace_dynamic;
    unsigned char reserved[504 - 20];
};

static_assert(sizeof(ReflectionTraceParams) == 504, "ReflectionTraceParams is a 504-byte launch record");
static_assert(alignof(ReflectionTraceParams) == 8, "ReflectionTraceParams is 8-byte aligned");
static_assert(offsetof(ReflectionTraceParams, traversable_dynamic) == 8, "");
static_assert(offsetof(ReflectionTraceParams, trace_dynamic) == 16, "");

} // namespace zarn::shared::optix
