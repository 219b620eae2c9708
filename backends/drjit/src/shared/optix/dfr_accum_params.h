// Launch record of the diffraction accumulations: the OptiX "params" of
// their module, and on the CUDA path the constant g_dfr_accum_params.
// Only the leading fields are declared here; the query that owns the record
// declares the rest in place of the reserved bytes, keeping the size.
#pragma once

#include "shared/optix/optix_abi.h"

#include <cstddef>
#include <cstdint>

namespace zarn::shared::optix {

struct alignas(8) DfrAccumParams {
    /// Primary scene (its IAS); 0 on the CUDA backend.
    OptixTraversableHandle traversable;
    /// Dynamic scene in split mode, else 0.
    OptixTraversableHandle traversable_dynamic;
    /// Non-zero: also trace `traversable_dynamic` (0 on the CUDA backend).
    uint32_t split;
    unsigned char reserved[1712 - 20];
};

static_assert(sizeof(DfrAccumParams) == 1712, "DfrAccumParams is a 1712-byte launch record");
static_assert(alignof(DfrAccumParams) == 8, "DfrAccumParams is 8-byte aligned");
static_assert(offsetof(DfrAccumParams, traversable_dynamic) == 8, "");
static_assert(offsetof(DfrAccumParams, split) == 16, "");

} // namespace zarn::shared::optix
