// The lane count of a batched ray or segment query, one rule for every query
// and both trace backends: one-lane members are broadcast, every other member
// has the width of the batch, and anything else is refused before a trace
// starts. Native code reads every member at the batch width, so this is the
// check that keeps it inside each array; Dr.Jit's own broadcasting agrees with
// it, so lazily traced queries give the same answers.
#pragma once

#include "scene/records.h"

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>

namespace zarn {

/// The width all members share once one-lane members are broadcast (1 when
/// every member has one lane; 0 for an empty batch). Any other width raises
/// "<op>(): <members> must have one lane or one lane per ray.".
inline size_t query_lane_count(const char *op, const char *members, std::initializer_list<size_t> widths) {
    size_t n = 1;
    for (size_t w : widths)
        if (w != 1) {
            n = w;
            break;
        }
    for (size_t w : widths)
        if (w != 1 && w != n)
            throw std::runtime_error(std::string(op) + "(): " + members +
                                     " must have one lane or one lane per ray.");
    return n;
}

/// Lane count of a ray batch: origin and direction components, tmax and the
/// active mask.
template <typename FloatT, typename MaskT>
size_t ray_lane_count(const char *op, const RayData<FloatT> &ray, const MaskT &active) {
    return query_lane_count(op, "ray components, tmax and active",
                            { ray.o.x().size(), ray.o.y().size(), ray.o.z().size(), ray.d.x().size(),
                              ray.d.y().size(), ray.d.z().size(), ray.tmax.size(), active.size() });
}

/// Lanes whose extent is a number above -inf, the only ones a hit or a
/// blocker is searched on. A NaN or -inf `tmax` bounds nothing: on every
/// route such a ray meets nothing (a miss, never occluded), as do the rays
/// the tracers refuse; +inf stays "no limit".
template <typename FloatT> auto traceable_extent(const FloatT &tmax) {
    return tmax > -std::numeric_limits<float>::infinity();
}

/// Where both trace backends end a ray: at its tmax, or at t = 1e8 for an
/// infinite one (the walk needs a finite far end, and a closest hit lies
/// short of the extent searched, so one exactly at 1e8 is dropped as at a
/// finite tmax).
template <typename FloatT> FloatT searched_extent(const FloatT &tmax) {
    return dr::select(dr::abs(tmax) < std::numeric_limits<float>::infinity(), tmax, FloatT(1e8f));
}

} // namespace zarn
