// Compiled like the kernels (nvcc on the cuda target), so that the layout
// asserts of the diffraction AD launch records hold for device code too.
#include "dfr_params_layout.h"

#include "shared/optix/dfr_accum_ad_params.h"

#include <cstring>

namespace zarn::testing {

namespace {

template <typename P> bool zero_fill_clears_every_byte() {
    P params;
    std::memset(&params, 0xa5, sizeof(params));
    shared::optix::zero_fill(params);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&params);
    for (size_t i = 0; i < sizeof(params); ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

} // namespace

std::vector<std::pair<std::string, size_t>> dfr_ad_params_layout() {
    using shared::optix::ChainTangents;
    using shared::optix::DfrChainAccumADParams;
    using shared::optix::DfrDirectAccumADParams;
    using shared::optix::DfrGridParams;
    using shared::optix::DirectTangents;
    using shared::optix::TriangleRows;
    return {
        { "direct.size", sizeof(DfrDirectAccumADParams) },
        { "direct.align", alignof(DfrDirectAccumADParams) },
        { "direct.zeroed", zero_fill_clears_every_byte<DfrDirectAccumADParams>() ? 1u : 0u },
        { "direct.capture_valid", offsetof(DfrDirectAccumADParams, capture_valid) },
        { "direct.mat_valid", offsetof(DfrDirectAccumADParams, mat_valid) },
        { "direct.out_d_power", offsetof(DfrDirectAccumADParams, out_d_power) },
        { "direct.g_tri_normal_z",
          offsetof(DfrDirectAccumADParams, g) + offsetof(DirectTangents<float>, tri_normal) + 2 * sizeof(float *) },
        { "chain.size", sizeof(DfrChainAccumADParams) },
        { "chain.align", alignof(DfrChainAccumADParams) },
        { "chain.zeroed", zero_fill_clears_every_byte<DfrChainAccumADParams>() ? 1u : 0u },
        { "chain.grid_cell_area", offsetof(DfrChainAccumADParams, grid) + offsetof(DfrGridParams, cell_area) },
        { "chain.tri_normal_z",
          offsetof(DfrChainAccumADParams, tri) + offsetof(TriangleRows, normal) + 2 * sizeof(const float *) },
        { "chain.d_rec_exterior_angle",
          offsetof(DfrChainAccumADParams, d) + offsetof(ChainTangents<const float>, rec_exterior_angle) },
        { "chain.g_tri_normal_z",
          offsetof(DfrChainAccumADParams, g) + offsetof(ChainTangents<float>, tri_normal) + 2 * sizeof(float *) },
    };
}

} // namespace zarn::testing
