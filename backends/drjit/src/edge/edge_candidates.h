// What an edge structure answers: which edge is nearest to each query (global
// edge ids and squared distances). The scene layer recomputes every geometric
// field from the scene-wide edge arrays, so both edge structures hand their
// answers over in these records.
#pragma once

#include "platform/target.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>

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

    /// Every slot of `n` queries empty.
    static EdgeTopKCandidateData empty(size_t n, int32_t k) {
        const size_t slots = n * (size_t) k;
        EdgeTopKCandidateData answer;
        answer.query_count = (int32_t) n;
        answer.k = k;
        answer.valid = dr::full<Bool>(false, slots);
        answer.edge_ids = dr::full<Int32>(-1, slots);
        answer.distances = dr::full<Float>(std::numeric_limits<float>::infinity(), slots);
        return answer;
    }
};

/// The lane count of a query batch by the rule every edge query follows: a
/// member of one lane is broadcast, all others share one width. `mismatch`
/// throws; it is called when a width (the arrays', then `active_lanes`)
/// breaks the rule.
template <typename A, typename Mismatch>
size_t batch_lanes(std::initializer_list<A *> arrays, size_t active_lanes, Mismatch mismatch) {
    size_t n = 1;
    bool wide = false;
    const auto consider = [&](size_t w) {
        if (w == 1)
            return;
        if (!wide) {
            n = w;
            wide = true;
        } else if (w != n) {
            mismatch();
        }
    };
    for (A *a : arrays)
        consider(a->size());
    consider(active_lanes);
    return n;
}

} // namespace zarn
