// Host side of the EPC reflection paths: the output arrays of one launch.
#pragma once

#include "multipath/records_reflection.h"
#include "platform/target.h"
#include "shared/optix/refl_epc_params.h"

#include <cstddef>

namespace zarn {

/// The fifteen device arrays one launch writes, in the order of the record's
/// output pointers: per item valid, bounce count, path length; per (item,
/// bounce) reflection points, found, resolved and group ids, plane normals;
/// per item the first blocked segment, primitive and group. Each is a fresh
/// variable of its own (the device writes into it), filled with the values of
/// an item without a path.
struct ReflEpcOutputs {
    size_t n = 0;
    int B = 0;
    Bool valid;
    Int32 bounce_count;
    Float path_length;
    Vector3f points;
    Int32 prim_ids, resolved_prim_ids, surface_group_ids;
    Vector3f plane_normals;
    Int32 first_blocked_segment, first_blocked_prim, first_blocked_group;

    ReflEpcOutputs() = default;
    ReflEpcOutputs(size_t n, int B);
    /// Sets the fifteen output pointers of the record.
    void fill(shared::optix::ReflEpcParams &params);
    /// Drops the fifteen references.
    void release();
};

} // namespace zarn
