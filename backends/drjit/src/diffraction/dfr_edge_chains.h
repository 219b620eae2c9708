// Segments that continue one straight edge, put on one line before any
// route searches their stationary points.
//
// A mesh hands an edge over as segments between single-precision vertices.
// Each segment's own line is tilted by the rounding of its ends (the float
// step over its length), and the stationary point found on it moves by the
// distance to the edge times that tilt: far from the origin, more than the
// width of the step by which neighbouring segments hand the field over, so
// a split edge gains or loses field against the same edge in one piece. The
// pass finds the chains (segments sharing an end, parallel within the
// rounding of their coordinates, between the same two face planes) and
// gives every segment of a chain the chain's line and faces, computed in
// double precision from the chain's extreme ends; all segments of a chain
// then find one stationary point, whatever the meshing.
#pragma once

#include <drjit/complex.h>

#include "diffraction/records_diffraction.h"
#include "platform/target.h"

#include <cstddef>

namespace zarn::dfr_host {

/// Segment states as the pass reads and rewrites them: the segment is
/// pos + unit(dir) t, t in [t_min, t_max], between faces of normals n0, n1.
struct DfrSegmentLines {
    Vector3f pos, dir, n0, n1;
    Float t_min, t_max;
};

/// Puts the first `n` segments of `seg` that continue one straight edge on
/// the line of that edge (the other lanes keep their values). Segments join
/// only where `use` is set and their `source` (the point the wave comes
/// from) is the same and their `wedge` parameter agrees. Returns whether a
/// chain was found; otherwise `seg` is left as it was. One host copy of the
/// inputs, and hashing on the segments' ends: no work quadratic in `n`.
bool join_edge_chains(DfrSegmentLines &seg, const Vector3f &source, const Float &wedge, const Bool &use, size_t n);

/// The pass over the first `n` states of the path export and the coherent
/// records route, where `use`.
inline void join_edge_chains(DfrStatesData<Float> &st, const Bool &use, size_t n) {
    DfrSegmentLines s{ st.edge_pos, st.edge_dir, st.n0, st.n1, st.edge_t_min, st.edge_t_max };
    if (!join_edge_chains(s, st.src, st.exterior_angle, use, n))
        return;
    st.edge_pos = s.pos, st.edge_dir = s.dir, st.n0 = s.n0, st.n1 = s.n1;
    st.edge_t_min = s.t_min, st.edge_t_max = s.t_max;
}

/// The pass over the first `n` UTD states, where `use` and the state
/// searches its stationary point (without the search a state diffracts at
/// its stored point, which stays).
inline void join_edge_chains(DfrCoherentUtdStatesData<Float> &st, const Bool &use, size_t n) {
    const Float search = dr::gather<Float>(st.select_stationary_point, dr::arange<UInt32>(n));
    DfrSegmentLines s{ st.edge_pos, st.edge_dir, st.n0, st.n_face_n, st.edge_line_min, st.edge_line_max };
    if (!join_edge_chains(s, st.source_pos, st.wedge_n, use && search > 0.5f, n))
        return;
    st.edge_pos = s.pos, st.edge_dir = s.dir, st.n0 = s.n0, st.n_face_n = s.n1;
    st.edge_line_min = s.t_min, st.edge_line_max = s.t_max;
}

} // namespace zarn::dfr_host
