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
// rounding of their coordinates, between the same two face planes; of the
// ends within that rounding of an end, not one that stands at the far end
// of another segment starting there, as the next but one does far out
// along a diagonal; a segment too short for a direction of its own only
// where none with one continues the end) and gives every segment of a chain the chain's line
// and faces, computed in double precision from the chain's extreme ends;
// all segments of a chain then find one stationary point, whatever the
// meshing. The line is rounded to float32 once: every segment holds its
// origin (of the chain's first end rounded and the points its segments
// hold, the one nearest the line) and its direction, and its own stretch
// as parameters measured from that origin, each vertex
// between two segments one float for both, so that the steps at the ends
// the segments share add up to one and the chain steps only at its own two
// ends. The builder's states, which keep points of their own, are put back
// on the same line when a route joins them again. A chain that is not
// straight to that rounding (an edge bent by less than its segments' own
// tilt can show, a closed rim, a curve) is cut at its bends into runs that
// are, each put on its own line: a run holds no vertex, so one bent edge
// gives each of its straight pieces what the piece alone gives. A curve
// turns every member a little, by less than a short run's rounding shows
// far out; where the stretches either side turn the same way about such a
// run and the curve they give would turn its members off its line by more
// than a share of their own rounding tilt, each member keeps its own line,
// as the segment alone.
//
// The pass also tells each segment of a chain which segments continue it
// past its two ends. A leg from a point of the chain's line (a stationary
// point, or the end a point beyond it is clamped to) leaves the planes of
// the chain's faces there, where every face in them is known only to the
// rounding of its corners: near grazing the leg runs over the faces of the
// segments around its point within that rounding for that rounding over
// the sine of its angle to their plane (20 cm at 0.3 degrees 10 km out,
// ten segments of an edge split every 2 cm, either way along the edge), and
// over the triangles of the face mesh that touch the edge only at a vertex.
// They would block it at random where the edge in one piece has nothing
// but its own face there. A leg from a point of a line meets a plane
// holding that line nowhere else, so it passes through every such triangle
// of its chain (find_chain_faces).
#pragma once

#include <drjit/complex.h>

#include "diffraction/records_diffraction.h"
#include "platform/target.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zarn {
class Scene;
}

namespace zarn::dfr_host {

/// Segment states as the pass reads and rewrites them: the segment is
/// pos + unit(dir) t, t in [t_min, t_max], between faces of normals n0, n1.
struct DfrSegmentLines {
    Vector3f pos, dir, n0, n1;
    Float t_min, t_max;
    /// Out, where a chain was found: two per segment, the segment that
    /// continues it past its t_min end, then past its t_max end (-1: none).
    Int32 neighbours = {};
    /// In: each segment put on a line keeps a point of its own, its entry
    /// vertex on that line rounded to float32, its stretch measured from
    /// that rounded point (states handed to the caller, whose point is
    /// where one diffracts without the search), instead of the line's one
    /// origin that the routes measure every member's stretch from.
    bool own_points = false;
    /// In: the segments may be states an earlier pass put on lines (the
    /// builder's, handed to an accumulation): stretches of a chain holding
    /// one direction keep the runs that pass cut.
    bool held_runs = false;
    /// In, where known: the scene, and the triangles each segment names for
    /// its two faces (global ids; -1: none), or where it names neither, the
    /// triangles that hold it (edge_faces, as the routes look them up). A
    /// face's turn about the edge is known to the rounding of its corners
    /// over its depth (how far its triangle reaches off the edge), which
    /// only the triangle tells: each face takes the triangle that lies in
    /// its plane, and segments join, and a run stays one, only where their
    /// triangles lie in one plane about the edge within that; a run whose
    /// faces turn along it (a fold spread over several segments) is cut
    /// where they turn. Where no triangle is known (no scene, or none
    /// holds the segment) a join allows what the segments' own lengths
    /// bound: a fold of a degree or two about a straight edge far out may
    /// pass as one face.
    const Scene *scene = nullptr;
    Int32 f0 = {}, f1 = {};
};

/// Puts the first `n` segments of `seg` that continue one straight edge on
/// the line of that edge (the other lanes keep their values). Segments join
/// only where `use` is set and their `source` (the point the wave comes
/// from) is the same and their `wedge` parameter agrees. Returns whether a
/// chain was found; otherwise `seg` is left as it was. One host copy of the
/// inputs, and hashing on the segments' ends: no work quadratic in `n`.
bool join_edge_chains(DfrSegmentLines &seg, const Vector3f &source, const Float &wedge, const Bool &use, size_t n);

/// The triangles a leg from a point of a chained segment passes through:
/// per chain (segments joined through `neighbours`), the faces its segments
/// name or hold (`f0`, `f1`: global ids, -1 for none), and every triangle
/// of the scene that shares a mesh vertex with the chain's line (the ends
/// of those faces' sides on it) and lies in the plane of one of the chain's
/// faces (normals `n0`, `n1`): every corner off the line stands off that
/// plane, from the triangle's nearest corner on the line, by no more than
/// the float32 rounding of their coordinates across it, plus what the
/// plane's own uncertainty allows at that distance from the line (the
/// chain's own faces fix the plane's turn about the line only to the
/// rounding of their corners over their width, and its direction to that
/// of its extreme ends over its length). A distance, not an angle: a fin a
/// few float32 steps out of the plane blocks however far out the edge lies.
/// Each keeps where along the chain it touches the line (`t_lo`, `t_hi`,
/// from the chain's first segment's point along its direction), which of
/// the chain's planes holds it (0 that of `n0`, 1 that of `n1`, of the
/// chain's first segment), and how it leans: at a distance x from the line
/// (up to `depth`) it lies between t_lo + lean_lo x and t_hi + lean_hi x
/// along it (a triangle meshed aslant reaches metres along the edge past
/// where it touches it).
// The id and the plane side by side: a fan's apex keeps one of these per
// chain and triangle there, so padding counts.
struct ChainFace {
    int32_t id;
    int8_t plane;
    double t_lo, t_hi;
    double lean_lo = 0.0, lean_hi = 0.0, depth = 0.0;
};
struct HubRecords;
struct ChainFaces {
    /// Per segment: its chain, -1 for none.
    std::vector<int32_t> chain;
    /// Per chain: its faces by id, and its line (a point and the unit
    /// direction along which t runs).
    std::vector<std::vector<ChainFace>> faces;
    std::vector<std::array<double, 6>> line;
    /// Per chain: the unit normals of its two face planes (n0, then n1, of
    /// its first segment).
    std::vector<std::array<double, 6>> normal;
    /// With shared hubs: lists of ids (sorted) that several chains keep
    /// at a vertex where many meet, and per chain the lists it keeps
    /// besides `faces` (which then hold ids alone where a hub gave them).
    std::vector<std::vector<int32_t>> shared;
    std::vector<std::vector<int32_t>> uses;
    /// With HubLists::shared_records and a shared list: what gives each
    /// chain's record of a face of a list it shares (hub_record).
    std::shared_ptr<const HubRecords> hub;
    bool empty() const { return faces.empty(); }
};

/// What a chain keeps of the triangles at a hub (a vertex where many
/// chains meet many triangles): a record each (`records`, what every chain
/// weighing every triangle keeps); ids alone, those that lie in a plane
/// several chains share within the rounding alone one list for all of
/// them (`ids`: the launch's table reads ids); or records but for those
/// shared lists (`shared_records`), whose records hub_record gives as a
/// chain reads them: the transmitter-state builder's walk along a chain
/// reads records, and each of a flat fan's k chains kept the k triangles
/// at its apex, the square of the chains in time and memory.
enum class HubLists : uint8_t { records, ids, shared_records };

/// The chain faces of the first `n` segments of `seg` (the lines
/// join_edge_chains left, and its `neighbours`); none where `neighbours` is
/// empty. One pass over the triangles of the meshes that hold the chains'
/// faces, only when there is a chain. At a vertex where many chains meet
/// many triangles (a fan's apex) the triangles are looked up by direction,
/// kept as `lists` says: shared, the triangles that lie in a plane several
/// chains share there within the rounding alone are one list for all of
/// them, so a flat fan of k spokes costs k, not k squared. A vertex is a
/// hub where its chains times its triangles exceed `hub_work` (the
/// default; the tests set it to compare the hubs' lookup against every
/// chain weighing every triangle).
constexpr size_t kChainHubWork = 4096;
ChainFaces find_chain_faces(const Scene &scene, const DfrSegmentLines &seg, const Int32 &f0, const Int32 &f1,
                            size_t n, HubLists lists = HubLists::records, size_t hub_work = kChainHubWork);
/// The same with the faces two per segment in one array (pass_faces).
ChainFaces find_chain_faces(const Scene &scene, const DfrSegmentLines &seg, const Int32 &pass, size_t n,
                            HubLists lists = HubLists::records, size_t hub_work = kChainHubWork);

/// Chain `c`'s record of the `j`-th face of the `use`-th list it shares
/// (`shared[uses[c][use]]`), bit for bit what the chain weighing the
/// triangle keeps (`chains` from HubLists::shared_records). A face the
/// chain also keeps in `faces[c]` (one it names, or touches elsewhere) is
/// read there: there its records merged.
ChainFace hub_record(const ChainFaces &chains, int32_t c, size_t use, size_t j);
/// Of the faces of that list, those whose stretch along chain c's line
/// (the reach ChainWindows walks: where they touch it, widened by their
/// lean over their depth) may overlap [from, upto], appended to `out` by
/// index; false where it cannot tell them (a window about the hub, faces
/// that lie in no one plane): then any may.
bool hub_reaching(const ChainFaces &chains, int32_t c, size_t use, double from, double upto,
                  std::vector<uint32_t> &out);

/// For legs from `source` (one lane, or one per segment) to points of each
/// of the first `n` segments: the faces of its chain such a leg may run over
/// within the rounding of its coordinates (traced from the source, a leg
/// rounds at the source's coordinates and its own length too, not only at
/// the segment's). A leg at an angle a to a face
/// plane runs within a rounding r of it for r / sin a: over the segment's
/// own stretch of the edge and, along the edge towards the source, that
/// length times the cosine of its angle to the edge, away from the edge
/// that length times the sine of its angle to it in the plane; it runs
/// over the faces that lie there, however far from it they touch the line.
class ChainWindows {
public:
    ChainWindows(const ChainFaces &c, const DfrSegmentLines &seg, const Vector3f &source, size_t n);
    /// Segment i's, nearest first and at most `cap`, appended to `out`;
    /// their count (0 for a segment of no chain).
    size_t near(size_t i, size_t cap, std::vector<int32_t> &out) const;

private:
    const ChainFaces &chains;
    /// Per segment: its point, direction, the source, t_min and t_max.
    std::vector<float> rows[11];
    /// A face (a record `chains` keeps, not a copy: a chain may keep many;
    /// or one near() makes of a face of a list the chain shares at a hub)
    /// and the stretch of the line its corners lie along.
    struct Reach {
        const ChainFace *face;
        double lo, hi;
    };
    static Reach reach(const ChainFace &g);
    /// Per chain and plane (0, 1, either): its faces by where their
    /// stretch starts and the longest stretch one spans; per chain, those
    /// spanning far more than the rest.
    std::vector<std::array<std::vector<Reach>, 3>> by_t;
    std::vector<std::array<double, 3>> narrow;
    std::vector<std::vector<Reach>> wide;
};

/// The launch's `chain_faces` of `n` segments: two per segment, the index
/// in this array of its chain's ranges and their count (0 for none); the
/// ranges, two per range, the index of its first id and the id count; the
/// ids of each range sorted (a chain's own, and the lists it shares at a
/// hub, each once in the array); empty without a chain.
Int32 chain_face_table(const ChainFaces &c, size_t n);

/// The pass over the first `n` states of the path export and the coherent
/// records route, where `use`, their faces named by `prim0` and `prim1`;
/// returns the neighbours (empty: no chain).
inline Int32 join_edge_chains(const Scene &scene, DfrStatesData<Float> &st, const Bool &use, size_t n) {
    DfrSegmentLines s{ st.edge_pos, st.edge_dir, st.n0, st.n1, st.edge_t_min, st.edge_t_max };
    s.scene = &scene, s.f0 = st.prim0, s.f1 = st.prim1;
    if (!join_edge_chains(s, st.src, st.exterior_angle, use, n))
        return Int32();
    st.edge_pos = s.pos, st.edge_dir = s.dir, st.n0 = s.n0, st.n1 = s.n1;
    st.edge_t_min = s.t_min, st.edge_t_max = s.t_max;
    return s.neighbours;
}

/// The pass over the first `n` UTD states, where `use` and the state
/// searches its stationary point (without the search a state diffracts at
/// its stored point, which stays); returns the neighbours (empty: no chain).
inline Int32 join_edge_chains(const Scene &scene, DfrCoherentUtdStatesData<Float> &st, const Bool &use, size_t n) {
    const Float search = dr::gather<Float>(st.select_stationary_point, dr::arange<UInt32>(n));
    DfrSegmentLines s{ st.edge_pos, st.edge_dir, st.n0, st.n_face_n, st.edge_line_min, st.edge_line_max };
    s.held_runs = true;
    s.scene = &scene, s.f0 = st.adjacent_face0, s.f1 = st.adjacent_face1;
    if (!join_edge_chains(s, st.source_pos, st.wedge_n, use && search > 0.5f, n))
        return Int32();
    st.edge_pos = s.pos, st.edge_dir = s.dir, st.n0 = s.n0, st.n_face_n = s.n1;
    st.edge_line_min = s.t_min, st.edge_line_max = s.t_max;
    return s.neighbours;
}

} // namespace zarn::dfr_host
