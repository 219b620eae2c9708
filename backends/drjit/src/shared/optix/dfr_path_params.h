// Launch record of the diffraction path export (OptiX "params" and CUDA kernel argument).
// Only the leading fields are declared here; the query that owns the record
// declares the rest in place of the reserved bytes, keeping the size.
#pragma once

#include "shared/optix/optix_abi.h"

#include <cstddef>
#include <cstdint>

namespace zarn::shared::optix {

struct alignas(8) DfrPathParams {
    /// Primary scene (its IAS); 0 on the CUDA backend.
    OptixTraversableHandle traversable;
    /// Dynamic scene in split mode, else 0.
    OptixTraversableHandle traversable_dynamic;
    /// Non-zero: also trace `traversable_dynamic` (0 on the CUDA backend).
    uint32_t split;
    unsigned char reserved[576 - 20];
};

static_assert(sizeof(DfrPathParams) == 576, "DfrPathParams is a 576-byte launch record");
static_assert(alignof(DfrPathParams) == 8, "DfrPathParams is 8-byte aligned");
static_assert(offsetof(DfrPathParams, traversable_dynamic) == 8, "");
static_assert(offsetof(DfrPathParams, split) == 16, "");

} // namespace zarn::shared::optix
