// What an edge structure answers: which edge is nearest to each query (global
// edge ids and squared distances). The scene layer recomputes every geometric
// field from the scene-wide edge arrays, so both edge structures hand their
// answers over in these records.
#pragma once

#include "platform/target.h"

#include <cstdint>

namespace zarn {

/// Nearest edge per query lane: `edge_id` is the global edge id (-1 where no
/// edge was found or the lane was inactive), `distance` its squared distance
/// (+inf where none).
struct EdgeCandidateData {
    Int32 edge_id;
    Float distance;
};

/// The k nearest edges per query point, query-major: slot j of query q is
/// lane q * k + j, filled slots first in ascending squared distance; an empty
/// slot holds `valid` false, id -1 and +inf.
struct EdgeTopKCandidateData {
    int32_t query_count = 0;
    int32_t k = 0;
    Bool valid;
    Int32 edge_ids;
    Float distances;
};

} // namespace zarn
