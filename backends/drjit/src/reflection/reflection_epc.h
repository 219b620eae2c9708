// Host side of the EPC reflection paths: the output arrays of one launch.
#pragma once

#include "reflection/records_reflection.h"
#include "platform/target.h"
#include "shared/optix/refl_epc_params.h"

#include <cstddef>
#include <cstdint>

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

/// Sizes of the surface-group tables of EPC options, checked as both EPC
/// queries check them, in their order: the final ignore groups (one lane or
/// one per item), then the group tables (all of them once any is given),
/// then the ignore mode against what is given. `final_message` is the
/// query's own message for the final ignore groups' width.
struct EpcGroupTables {
    int64_t ids = 0, groups_count = 0, members = 0, finals = 0, stride = 0;
    bool present = false;
};

template <typename Fail>
EpcGroupTables check_epc_group_tables(const ReflEpcOptions &options, ReflEpcIgnoreMode mode, int64_t triangle_count,
                                      int64_t items, const char *final_message, Fail fail) {
    EpcGroupTables t;
    t.ids = (int64_t) options.surface_group_id.size();
    t.groups_count = (int64_t) options.surface_group_size.size();
    t.members = (int64_t) options.surface_group_members.size();
    t.finals = (int64_t) options.final_ignore_group_ids.size();
    t.stride = options.surface_max_group_size;
    t.present = t.ids > 0 || t.groups_count > 0 || t.members > 0 || t.stride > 0;
    if (t.finals != 0 && t.finals != 1 && t.finals != items)
        fail(final_message);
    if (t.present) {
        if (t.ids != triangle_count)
            fail("surface_group_id width must match triangle count.");
        if (t.groups_count < 1)
            fail("surface_group_size must be non-empty when surface groups are provided.");
        if (t.stride < 1)
            fail("surface_max_group_size must be positive when surface groups are provided.");
        // In 64 bits: the product of two int32 counts can pass 2^31.
        if (t.members < t.groups_count * t.stride)
            fail("surface_group_members must contain surface_group_size * surface_max_group_size entries.");
    }
    if (mode == ReflEpcIgnoreMode::SurfaceGroup && !t.present)
        fail("visibility_ignore_mode='surface_group' requires surface group tables.");
    if (t.finals > 0 && mode == ReflEpcIgnoreMode::Primitive)
        fail("final_ignore_group_ids require visibility_ignore_mode='surface_group'.");
    return t;
}

} // namespace zarn
