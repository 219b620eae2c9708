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
// then find one stationary point, whatever the meshing. A chain that is not
// straight to that rounding (an edge bent by less than its segments' own
// tilt can show, a closed rim, a curve) is cut at its bends into runs that
// are, each put on its own line: a run holds no vertex, so one bent edge
// gives each of its straight pieces what the piece alone gives.
//
// The pass also tells each segment of a chain which segments continue it
// past its two ends. A segment whose stationary point lies beyond an end
// tests its legs from that end, the vertex it shares with the next segment
// (one whose point lies inside, from a point maybe just short of it): the faces of the
// segments ahead lie in the planes of its own to the rounding of their
// corners, and a leg leaving near grazing runs over them within that
// rounding for a few centimetres 10 km out, so they would block it at
// random where the edge in one piece has nothing but its own faces there.
// A leg from a point of the edge line meets a plane holding that line
// nowhere else, so it passes through them too (end_faces).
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
    /// Out, where a chain was found: two per segment, the segment that
    /// continues it past its t_min end, then past its t_max end (-1: none).
    Int32 neighbours = {};
};

/// Puts the first `n` segments of `seg` that continue one straight edge on
/// the line of that edge (the other lanes keep their values). Segments join
/// only where `use` is set and their `source` (the point the wave comes
/// from) is the same and their `wedge` parameter agrees. Returns whether a
/// chain was found; otherwise `seg` is left as it was. One host copy of the
/// inputs, and hashing on the segments' ends: no work quadratic in `n`.
bool join_edge_chains(DfrSegmentLines &seg, const Vector3f &source, const Float &wedge, const Bool &use, size_t n);

/// Eight per segment, for its t_min end, then its t_max end: the faces of
/// the two segments that continue it past that end, the nearer first, each
/// as (the face in the plane of the segment's face 0, the one in that of
/// its face n), -1 where none. A segment's faces are f0 and f1 (global
/// triangle ids), its face normals n0 and n1; `face_normal` the scene's
/// triangle normals by global id; `neighbours` as join_edge_chains gives
/// them: empty (no chain) gives an empty array.
///
/// Why two: a leg from a segment near grazing runs within the rounding of
/// the faces' corners over the faces ahead for that rounding over the sine
/// of its angle to their plane: 3 cm at 0.5 degrees 10 km out, past the next
/// segment of an edge split every 2 cm. The leg names four faces: the two
/// of its own edge and, of the two segments ahead, the face in the plane it
/// skims.
Int32 end_faces(const Int32 &neighbours, const Int32 &f0, const Int32 &f1, const Vector3f &n0, const Vector3f &n1,
                const Vector3f &face_normal, size_t n);
/// The same with the faces two per segment in one array (pass_faces).
inline Int32 end_faces(const Int32 &neighbours, const Int32 &pass, const Vector3f &n0, const Vector3f &n1,
                       const Vector3f &face_normal, size_t n) {
    if (neighbours.size() == 0)
        return Int32();
    const UInt32 i = dr::arange<UInt32>(n);
    return end_faces(neighbours, dr::gather<Int32>(pass, 2u * i), dr::gather<Int32>(pass, 2u * i + 1u), n0, n1,
                     face_normal, n);
}

/// The pass over the first `n` states of the path export and the coherent
/// records route, where `use`; returns the neighbours (empty: no chain).
inline Int32 join_edge_chains(DfrStatesData<Float> &st, const Bool &use, size_t n) {
    DfrSegmentLines s{ st.edge_pos, st.edge_dir, st.n0, st.n1, st.edge_t_min, st.edge_t_max };
    if (!join_edge_chains(s, st.src, st.exterior_angle, use, n))
        return Int32();
    st.edge_pos = s.pos, st.edge_dir = s.dir, st.n0 = s.n0, st.n1 = s.n1;
    st.edge_t_min = s.t_min, st.edge_t_max = s.t_max;
    return s.neighbours;
}

/// The pass over the first `n` UTD states, where `use` and the state
/// searches its stationary point (without the search a state diffracts at
/// its stored point, which stays); returns the neighbours (empty: no chain).
inline Int32 join_edge_chains(DfrCoherentUtdStatesData<Float> &st, const Bool &use, size_t n) {
    const Float search = dr::gather<Float>(st.select_stationary_point, dr::arange<UInt32>(n));
    DfrSegmentLines s{ st.edge_pos, st.edge_dir, st.n0, st.n_face_n, st.edge_line_min, st.edge_line_max };
    if (!join_edge_chains(s, st.source_pos, st.wedge_n, use && search > 0.5f, n))
        return Int32();
    st.edge_pos = s.pos, st.edge_dir = s.dir, st.n0 = s.n0, st.n_face_n = s.n1;
    st.edge_line_min = s.t_min, st.edge_line_max = s.t_max;
    return s.neighbours;
}

} // namespace zarn::dfr_host
