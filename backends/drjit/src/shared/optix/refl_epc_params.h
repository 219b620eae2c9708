// Launch record of the EPC reflection paths (OptiX "params" and CUDA kernel argument).
// Only the leading fields are declared here; the query that owns the record
// declares the rest in place of the reserved bytes, keeping the size.
#pragma once

#include "shared/optix/optix_abi.h"

#include <cstddef>
#include <cstdint>

namespace zarn::shared::optix {

struct alignas(8) ReflEpcParams {
    /// Primary scene (its IAS); 0 on the CUDA backend.
    OptixTraversableHandle traversable;
    /// Dynamic scene in split mode, else 0.
    OptixTraversableHandle traversable_dynamic;
    /// Non-zero: also trace `traversable_dynamic` (0 on the CUDA backend).
    int32_t trace_dynamic;
    unsigned char reserved[496 - 20];
};

static_assert(sizeof(ReflEpcParams) == 496, "ReflEpcParams is a 496-byte launch record");
static_assert(alignof(ReflEpcParams) == 8, "ReflEpcParams is 8-byte aligned");
static_assert(offsetof(ReflEpcParams, traversable_dynamic) == 8, "");
static_assert(offsetof(ReflEpcParams, trace_dynamic) == 16, "");

} // namespace zarn::shared::optix
