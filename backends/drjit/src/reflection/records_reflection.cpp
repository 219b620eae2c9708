// Parsing and sizing helpers of the reflection records.
#include "reflection/records_reflection.h"

#include "platform/env.h"
#include "platform/cuda_utils.h"

#include <limits>
#include <string>

namespace zarn {

size_t record_detail::flat_lanes(const char *op, int64_t ray_count, int64_t max_bounces) {
    // Queries refuse a non-positive max_bounces before they size anything; a
    // negative count here would come from a caller's own bug.
    if (ray_count < 0 || max_bounces < 0)
        throw_runtime_error(std::string(op) + ": ray_count and max_bounces must not be negative.");
    // A zero B still bounds R itself, which per-ray arrays index in 32 bits.
    int64_t lanes = ray_count * (max_bounces > 0 ? max_bounces : 1);
    if (lanes > (int64_t) std::numeric_limits<int32_t>::max())
        throw_runtime_error(std::string(op) + ": ray_count * max_bounces is too large.");
    return (size_t) (ray_count * max_bounces);
}

ReflEpcIgnoreMode parse_visibility_ignore_mode(const std::string &text) {
    std::string mode = platform::lower_copy(text);
    if (mode.empty() || mode == "primitive" || mode == "prim" || mode == "exact")
        return ReflEpcIgnoreMode::Primitive;
    if (mode == "surface_group" || mode == "surface-group" || mode == "group")
        return ReflEpcIgnoreMode::SurfaceGroup;
    throw_runtime_error("Invalid ReflEpcOptions.visibility_ignore_mode. Expected one of: 'primitive', 'surface_group'.");
}

} // namespace zarn
