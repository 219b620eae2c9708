// The checks the JIT and the differentiable reflection accumulation share.
#pragma once

#include "launch/native_query.h"
#include "platform/output_size.h"
#include "platform/wave.h"
#include "reflection/records_reflection.h"
#include "scene/scene.h"

#include <climits>
#include <cstdint>
#include <string>

namespace zarn::accum_detail {

constexpr const char *kOp = "Scene::accumulate_reflections()";

constexpr OpError fail{kOp};

/// Output bytes per grid cell (power and the three complex field components)
/// and per wedge slot (ray, primitive and depth; five vectors and a power).
constexpr uint64_t kCellBytes = 7 * 4, kWedgeSlotBytes = (3 + 5 * 3 + 1) * 4;

/// The checks of the scene, the bounce count, the grid and the options, in
/// the order callers see them; returns the cell count.
inline int64_t check_call(const Scene &scene, int max_bounces, const AccumGrid &grid, const AccumOptions &o) {
    native::check_synced(scene, fail);
    if (max_bounces < 1)
        fail("max_bounces must be positive.");
    native::check_grid_shape(grid, fail);
    wave::check_wavelength(o.wavelength, fail);
    // k 0 takes 2 pi / wavelength; any other k must lie in the range.
    if (o.k != 0.f && !(o.k >= wave::kWavenumberMin && o.k <= wave::kWavenumberMax))
        fail("k must be 0 or between 6.28e-5 and 6.29e5 rad/m.");
    if (!(o.cell_area > 0.f))
        fail("cell_area must be positive.");
    if (!(o.solid_angle_per_ray >= 0.f))
        fail("solid_angle_per_ray must be non-negative.");
    if (!(o.wedge_capacity >= 0))
        fail("wedge_capacity must be non-negative.");
    if (!(o.wedge_sample_stride >= 1))
        fail("wedge_sample_stride must be >= 1.");
    // The cell arrays are sized by this product: it must not wrap.
    const int32_t cells = platform::grid_cells(fail, "grid resolution is too large.", grid.resolution0,
                                               grid.resolution1);
    // Both routes hand out seven float arrays per cell and, collected or
    // not, the wedge slots (at least one): three ints and sixteen floats each.
    const uint64_t slots = (uint64_t) (o.wedge_capacity > 1 ? o.wedge_capacity : 1);
    platform::check_output_bytes(fail,
                                 platform::grid_bytes_text(grid.resolution0, grid.resolution1, kCellBytes) + " and " +
                                     std::to_string(slots) + " wedge slots x " + std::to_string(kWedgeSlotBytes) +
                                     " bytes",
                                 (uint64_t) cells * kCellBytes + slots * kWedgeSlotBytes);
    return cells;
}

} // namespace zarn::accum_detail
