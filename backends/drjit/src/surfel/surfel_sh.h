// Spherical-harmonics and channel evaluation of surfel appearances, as
// Dr.Jit expressions for the differentiable render (the plain render
// evaluates the same basis, layout and clamping in the composite raygen).
#pragma once

#include "surfel/surfel_records.h"

namespace zarn {

/// The k-th real SH basis function (k = 0 to 15) at the unit direction,
/// per lane; zeros with the direction's lane count for any other k.
FloatAD sh_basis(int32_t k, const Vector3fAD &direction);

/// The negated, normalised ray direction (a length of 1 is used where
/// |d|² <= 1e-16), broadcast to the lane count of the ray origin: SH colour
/// is evaluated towards the ray origin.
Vector3fAD sh_view_direction(const RayData<FloatAD> &ray);

/// Channel `channel` of the surfels `surfel_id` (-1 is clamped to 0 and must
/// be masked out by `active`), differentiable with respect to the values and,
/// for SH, the direction. An appearance without values gives 1 for channel 0
/// and 0 for any other.
FloatAD evaluate_surfel_channel(const SurfelAppearance &appearance, const Int32 &surfel_id, int32_t channel,
                                int32_t render_sh_degree, const Vector3fAD &direction, const BoolAD &active);

/// Channels a render produces: 3 for RGB and RGBDepth, `channel_count` for
/// Feature (which must be positive), 0 otherwise.
int32_t surfel_render_channel_count(const SurfelRenderOptions &options);

} // namespace zarn
