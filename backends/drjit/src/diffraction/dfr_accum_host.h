// Host side shared by the sampled diffraction accumulations (first order and
// chains): the launch outputs, the zero result, the checks of grid and
// material, and the parts of the launch record that both fill alike.
#pragma once

#include <drjit/complex.h>
#include <drjit/util.h>
#include <drjit/while_loop.h>

#include "diffraction/dfr_accum_direct.h"
#include "launch/native_query.h"
#include "diffraction/records_diffraction.h"
#include "reflection/records_reflection.h"
#include "platform/cuda_utils.h"
#include "platform/output_size.h"
#include "platform/target.h"
#include "platform/wave.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "shared/multipath/dfr_sampling.h"
#include "shared/optix/dfr_accum_params.h"
#include "shared/segment_margin.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zarn::dfr_host {

using shared::optix::DfrAccumParams;

using native::ptr;

inline Bool finite(const Float &x) { return dr::abs(x) < record_detail::kInf; }

/// The faces a hop from or to an edge passes through, per edge: (f0, f1)
/// where the edge names a face; where it names none, the triangles of
/// lowest and highest global id that hold the whole segment [pos + t_min
/// dir, pos + t_max dir] on one of their sides (the same one where a single
/// triangle does, -1 where none does). A face carrying the edge leaves its
/// plane at the edge, where the plane is known only to the rounding of the
/// face's corners, which may lie kilometres away: no margin taken from the
/// hop's own ends keeps it out, passing through it does.
///
/// A side holds the segment when both ends lie within 2^-19 of the largest
/// coordinate of the triangle and the segment (16 to 32 units in the last
/// place: the rounding of the corners and of the edge). A triangle without
/// area (its corners in a line to their rounding, in its mesh's own
/// coordinates: Scene::triangle_without_area) holds nothing: a hop
/// passing through it instead of the real face would meet that face. Every
/// triangle is tested, edges enabled or not, so the answer does not hang on
/// the edge structure; the search is a host pass over the triangles and the
/// faceless segments (dfr_edge_faces.cpp), its cost about linear in both
/// however the scene is turned and however far apart its coordinates lie.
/// Edges naming a face cost nothing.
struct EdgeFaces {
    Int32 f0, f1;
};

EdgeFaces edge_faces(const Scene &scene, const Vector3f &pos, const Vector3f &dir, const Float &t_min,
                     const Float &t_max, const Int32 &f0, const Int32 &f1);

/// The `pass_faces` of a launch: two per state (edge_faces) of the first
/// `n` states of each list, the lists one after the other, evaluated.
inline Int32 pass_faces(const Scene &scene, std::initializer_list<std::pair<const DfrStatesData<Float> *, size_t>> lists) {
    size_t total = 0;
    for (const auto &l : lists)
        total += l.second;
    Int32 out = dr::full<Int32>(-1, 2 * std::max(total, (size_t) 1));
    size_t at = 0;
    for (const auto &[st, n] : lists) {
        if (n == 0)
            continue;
        const UInt32 lane = dr::arange<UInt32>(n);
        const auto head3 = [&](const Vector3f &v) {
            return Vector3f(dr::gather<Float>(v.x(), lane), dr::gather<Float>(v.y(), lane),
                            dr::gather<Float>(v.z(), lane));
        };
        // The segment as every route takes it: along the unit direction.
        const Vector3f dir = head3(st->edge_dir);
        const Vector3f unit = dir * dr::rsqrt(dr::maximum(dr::squared_norm(dir), 1e-12f));
        const EdgeFaces f = edge_faces(scene, head3(st->edge_pos), unit, dr::gather<Float>(st->edge_t_min, lane),
                                       dr::gather<Float>(st->edge_t_max, lane),
                                       dr::gather<Int32>(st->prim0, lane), dr::gather<Int32>(st->prim1, lane));
        const UInt32 slot = 2u * (lane + (uint32_t) at);
        dr::scatter(out, f.f0, slot);
        dr::scatter(out, f.f1, slot + 1u);
        at += n;
    }
    dr::eval(out);
    return out;
}

/// edge_faces of the first `n` rows of coherent edges or UTD states: the
/// segment pos + t unit(dir), t in [edge_line_min, edge_line_max], and the
/// faces adjacent_face0 and adjacent_face1.
template <typename Rows> EdgeFaces line_edge_faces(const Scene &scene, const Rows &r, size_t n) {
    const UInt32 lane = dr::arange<UInt32>(n);
    const auto head3 = [&](const Vector3f &v) {
        return Vector3f(dr::gather<Float>(v.x(), lane), dr::gather<Float>(v.y(), lane), dr::gather<Float>(v.z(), lane));
    };
    const Vector3f dir = head3(r.edge_dir);
    const Float len = dr::norm(dir);
    return edge_faces(scene, head3(r.edge_pos), dir / dr::select(len > 0.f, len, 1.f),
                      dr::gather<Float>(r.edge_line_min, lane), dr::gather<Float>(r.edge_line_max, lane),
                      dr::gather<Int32>(r.adjacent_face0, lane), dr::gather<Int32>(r.adjacent_face1, lane));
}

/// Whether every component of `v` is finite at `lanes`.
inline Bool finite3(const Vector3f &v, const UInt32 &lanes) {
    return finite(dr::gather<Float>(v.x(), lanes)) && finite(dr::gather<Float>(v.y(), lanes)) &&
           finite(dr::gather<Float>(v.z(), lanes));
}

/// The first `S` states a launch follows: those in `mask` whose source
/// power, edge point and source are finite.
inline Bool finite_states(const Bool &mask, const DfrStatesData<Float> &st, int64_t S) {
    const UInt32 lanes = dr::arange<UInt32>((size_t) S);
    return mask && finite(dr::gather<Float>(st.src_power, lanes)) && finite3(st.edge_pos, lanes) &&
           finite3(st.src, lanes);
}

namespace detail {
/// The lanes [0, S) of `a`, a one-lane array broadcast; false when `a` has
/// neither width.
template <typename T> bool lanes_of(const T &a, size_t S, T &out) {
    if (a.size() >= S) {
        out = a.size() == S ? a : dr::gather<T>(a, dr::arange<UInt32>(S));
        return true;
    }
    if (a.size() == 1) {
        out = dr::gather<T>(a, dr::zeros<UInt32>(S));
        return true;
    }
    return false;
}
} // namespace detail

/// Whether each of the first S edges has a wedge to diffract from, that is
/// its faces (normals n0, n1, wedge index n) do not lie in one plane. Fields
/// too narrow to tell (the chains' recursive states need not carry normals)
/// leave every lane in.
inline Bool has_wedge(const Vector3f &n0, const Vector3f &n1, const Float &n, int64_t S) {
    const size_t w = (size_t) S;
    Vector3f a, b;
    Float m;
    if (!detail::lanes_of(n0.x(), w, a.x()) || !detail::lanes_of(n0.y(), w, a.y()) ||
        !detail::lanes_of(n0.z(), w, a.z()) || !detail::lanes_of(n1.x(), w, b.x()) ||
        !detail::lanes_of(n1.y(), w, b.y()) || !detail::lanes_of(n1.z(), w, b.z()) || !detail::lanes_of(n, w, m))
        return dr::full<Bool>(true, w);
    using V = shared::multipath::DfrVec3<Float>;
    return !shared::multipath::dfr_edge_is_flat(V{ a.x(), a.y(), a.z() }, V{ b.x(), b.y(), b.z() }, m);
}

/// has_wedge of sampled states, whose wedge is given by its exterior angle.
inline Bool has_wedge(const DfrStatesData<Float> &st, int64_t S) {
    return has_wedge(st.n0, st.n1, st.exterior_angle * (1.f / shared::multipath::kDfrPi), S);
}

/// The fourteen launch outputs, each in storage of its own and cleared
/// (Dr.Jit merges equal literals, so a zero literal may be shared).
struct DfrAccumOutputs {
    int32_t cells = 0;
    Float power, fx_re, fx_im, fy_re, fy_im, fz_re, fz_im;
    Int32 direct, keller, suffix, vis, edge_vis, utd, edge_uses;

    explicit DfrAccumOutputs(int32_t n) : cells(n) {
        using record_detail::owned_filled;
        Float *f[7] = { &power, &fx_re, &fx_im, &fy_re, &fy_im, &fz_re, &fz_im };
        for (Float *a : f)
            *a = owned_filled<Float>(0.f, (size_t) n);
        Int32 *c[7] = { &direct, &keller, &suffix, &vis, &edge_vis, &utd, &edge_uses };
        for (Int32 *a : c)
            *a = owned_filled<Int32>(0, 1);
    }

    void fill(DfrAccumParams &p) {
        p.out_power = power.data();
        p.out_field[0][0] = fx_re.data();
        p.out_field[0][1] = fx_im.data();
        p.out_field[1][0] = fy_re.data();
        p.out_field[1][1] = fy_im.data();
        p.out_field[2][0] = fz_re.data();
        p.out_field[2][1] = fz_im.data();
        p.out_direct_count = direct.data();
        p.out_keller_count = keller.data();
        p.out_suffix_count = suffix.data();
        p.out_vis_rejects = vis.data();
        p.out_edge_vis_rejects = edge_vis.data();
        p.out_utd_rejects = utd.data();
        p.out_edge_uses = edge_uses.data();
    }

    void into(DfrAccumData<Float> &r) const {
        r.power = power;
        r.field_x = dr::Complex<Float>(fx_re, fx_im);
        r.field_y = dr::Complex<Float>(fy_re, fy_im);
        r.field_z = dr::Complex<Float>(fz_re, fz_im);
        r.direct_count = direct;
        r.keller_count = keller;
        r.suffix_count = suffix;
        r.vis_rejects = vis;
        r.edge_vis_rejects = edge_vis;
        r.utd_rejects = utd;
        r.edge_uses = edge_uses;
    }
};

inline DfrAccumData<Float> zero_result(int32_t cells) {
    DfrAccumData<Float> r;
    r.grid_cell_count = cells;
    r.power = dr::zeros<Float>((size_t) cells);
    r.field_x = dr::Complex<Float>(dr::zeros<Float>((size_t) cells), dr::zeros<Float>((size_t) cells));
    r.field_y = r.field_x;
    r.field_z = r.field_x;
    r.direct_count = r.keller_count = r.suffix_count = r.vis_rejects = r.edge_vis_rejects = r.utd_rejects =
        r.edge_uses = dr::zeros<Int32>(1);
    return r;
}

/// Grid and wavelength checks, in the order every diffraction accumulation
/// makes them; `cell_area` off for a query whose power model never reads it.
template <typename Options>
void check_grid(const DfrGrid &grid, const Options &options, const OpError &fail, bool cell_area = true) {
    native::check_grid_shape(grid, fail);
    if (cell_area && !(grid.cell_area > 0.f))
        fail("grid.cell_area must be positive.");
    wave::check_wavelength(options.wavelength, fail);
}

/// The wavenumber of a query that reads it (for the phase of its paths):
/// with k 0, negative or NaN the field would come out zero or NaN as if the
/// edge were dark, with k infinite or 1e30 zero or NaN, and with 1e-40 the
/// incident wave's floor, so each is refused (platform/wave.h).
template <typename Options> void check_wavenumber(const Options &options, const OpError &fail) {
    wave::check_wavenumber(options.k, fail);
}

/// The first checks of a sampled accumulation, JIT or AD: the scene, the grid
/// and the diffraction orders the query computes (first order, else chains).
inline void check_accum_call(const Scene &scene, const DfrGrid &grid, const DfrOptions &options, bool chains,
                             const OpError &fail) {
    native::check_synced(scene, fail);
    check_grid(grid, options, fail);
    if (!chains && options.max_order != 1)
        fail("only max_order == 1 is supported.");
    if (chains && options.max_order != 2 && options.max_order != 3)
        fail("only max_order 2 or 3 is supported.");
}

/// The effective sample counts of the options; their total must fit a lane index.
template <typename Fail> shared::multipath::DfrSampleCounts sample_counts(const DfrOptions &options, Fail fail) {
    const shared::multipath::DfrSampleCounts counts = shared::multipath::dfr_sample_counts(
        (uint32_t) options.strategy_mask, options.samples, options.direct_samples, options.keller_samples,
        options.suffix_samples);
    if (counts.total > INT32_MAX)
        fail("sample count exceeds int range.");
    return counts;
}

/// `active` at one lane per state: a one-lane mask is broadcast, another
/// width fails with `message`.
template <typename Fail> Bool state_mask(const Bool &active, int64_t states, Fail fail, const char *message) {
    if (active.size() == 1 && states > 1)
        return dr::gather<Bool>(active, dr::zeros<UInt32>((size_t) states));
    if ((int64_t) active.size() != states)
        fail(message);
    return active;
}

/// Material width checks; returns the width.
inline size_t check_material(const DfrMaterialData<Float> &material, const OpError &fail) {
    return native::check_material(material, material.eta_r.size(), fail);
}

/// The scene triangles and per-triangle materials that suffix reflections
/// read (checked after the launch's own readiness).
inline void check_suffix_inputs(int32_t triangle_count, int64_t suffix_samples, size_t material_count,
                                const OpError &fail) {
    if (suffix_samples > 0) {
        if (triangle_count < 1)
            fail("suffix reflection requires scene triangles.");
        if ((int64_t) material_count < (int64_t) triangle_count)
            fail("suffix reflection requires per-triangle materials.");
    }
}

/// The receiver grid as a launch record carries it.
inline shared::optix::DfrGridParams grid_part(const DfrGrid &grid) {
    return { grid.axis,        grid.position,    grid.coord0_min,  grid.coord0_max, grid.coord1_min,
             grid.coord1_max, grid.resolution0, grid.resolution1, grid.cell_area };
}

template <typename P> void fill_grid(P &p, const DfrGrid &grid) { p.grid = grid_part(grid); }

/// Device pointers of an evaluated vector array, as a record's [x, y, z].
template <typename V> void put3(const float *(&dst)[3], V &v) {
    for (size_t a = 0; a < 3; ++a)
        dst[a] = v.entry(a).data();
}

/// Evaluated scene triangle rows as a launch record carries them.
template <typename V> shared::optix::TriangleRows triangle_part(V &p0, V &e1, V &e2, V &normal) {
    shared::optix::TriangleRows t;
    put3(t.p0, p0);
    put3(t.e1, e1);
    put3(t.e2, e2);
    put3(t.normal, normal);
    return t;
}

/// The wedges of evaluated states without their face normals (left null).
template <typename States> shared::optix::WedgeStates wedge_part(States &st) {
    shared::optix::WedgeStates w{};
    w.edge_index = st.edge_index.data();
    put3(w.edge_pos, st.edge_pos);
    put3(w.edge_dir, st.edge_dir);
    w.edge_t_min = st.edge_t_min.data();
    w.edge_t_max = st.edge_t_max.data();
    w.prim0 = st.prim0.data();
    w.prim1 = st.prim1.data();
    w.exterior_angle = st.exterior_angle.data();
    return w;
}

/// The wedges of evaluated states, face normals included.
template <typename States> shared::optix::WedgeStates states_part(States &st) {
    shared::optix::WedgeStates w = wedge_part(st);
    put3(w.n0, st.n0);
    put3(w.n1, st.n1);
    return w;
}

/// The per-state edge, face and source arrays (evaluated) every diffraction
/// launch record reads; `P` is any record with those members.
template <typename P, typename States> void fill_state_edges(P &p, States &st) {
    p.states = states_part(st);
    put3(p.src, st.src);
    p.src_power = st.src_power.data();
}

/// The incoming direction, the previous hop and the prefix depth of sampled states.
template <typename P, typename States> void fill_state_history(P &p, States &st) {
    put3(p.wi, st.wi);
    put3(p.d0, st.d0);
    p.prefix_depth = st.prefix_depth.data();
}

/// The material arrays (evaluated) as a launch record carries them.
inline shared::optix::DfrMaterialRows material_part(DfrMaterialData<Float> &mat) {
    return { mat.eta_r.data(), mat.sigma.data(), mat.mu_r.data(), mat.gain.data(),
             (const uint8_t *) mat.valid.data() };
}

/// The material arrays (evaluated) and their count.
template <typename P> void fill_material(P &p, DfrMaterialData<Float> &mat) {
    p.mat = material_part(mat);
    p.material_count = (int32_t) mat.eta_r.size();
}

/// Material arrays (evaluated) and the option scalars with the effective counts.
inline void fill_material_and_options(DfrAccumParams &p, DfrMaterialData<Float> &mat, const DfrOptions &options,
                                      const shared::multipath::DfrSampleCounts &counts) {
    fill_material(p, mat);
    p.wavelength = options.wavelength;
    p.k = options.k;
    p.seed = (uint32_t) options.seed;
    p.samples = options.samples;
    p.max_order = options.max_order;
    p.direct_samples = counts.direct;
    p.keller_samples = counts.keller;
    p.suffix_samples = counts.suffix;
    p.strategy_mask = (uint32_t) options.strategy_mask;
    p.sample_sequence = options.sample_sequence;
    p.receiver_model = options.receiver_model;
    p.collect_edge_use = options.collect_edge_use ? 1u : 0u;
    p.collect_debug_counts = options.collect_debug_counts ? 1u : 0u;
}

/// The scene triangles that suffix reflections read, taken only when the
/// launch has suffix samples, and the mesh face offsets, which every launch
/// reads: a hop passes through the faces of its edges, named by global id.
/// The caller evaluates them before the fill.
struct SuffixRows {
    Vector3f p0, e1, e2, fn;
    Int32 offsets;

    SuffixRows(const Scene &scene, bool suffix) {
        offsets = scene.mesh_face_offsets;
        if (!suffix)
            return;
        const MeshTriangleInfo<Float> &rows = scene.triangle_info_jit;
        p0 = rows.p0;
        e1 = rows.e1;
        e2 = rows.e2;
        fn = rows.face_normal;
    }
    void schedule() { dr::schedule(p0, e1, e2, fn, offsets); }
};

/// The capture arrays of the thread's sample record, when it has one entry
/// per sample of this launch.
inline void fill_capture(DfrAccumParams &p, int64_t total) {
    DfrSampleRecord *capture = dfr_capture_slot;
    if (!capture || capture->count != total)
        return;
    dr::schedule(capture->valid, capture->state, capture->cell, capture->material, capture->u);
    dr::eval();
    p.capture_valid = (uint8_t *) ptr(capture->valid);
    p.capture_state = ptr(capture->state);
    p.capture_cell = ptr(capture->cell);
    p.capture_material = ptr(capture->material);
    p.capture_u = ptr(capture->u);
}

/// What the sampled accumulations fill alike after their states: the suffix
/// triangle rows, the mesh and triangle counts, the material and options,
/// the outputs and the capture.
inline void fill_launch_tail(DfrAccumParams &p, SuffixRows &rows, const Scene &scene, int32_t triangle_count,
                             DfrMaterialData<Float> &mat, const DfrOptions &options,
                             const shared::multipath::DfrSampleCounts &counts, DfrAccumOutputs &out, int32_t total) {
    if (counts.suffix > 0)
        p.tri = triangle_part(rows.p0, rows.e1, rows.e2, rows.fn);
    p.mesh_face_offsets = ptr(rows.offsets);
    p.mesh_count = (int32_t) scene.num_meshes;
    p.triangle_count = triangle_count;
    fill_material_and_options(p, mat, options, counts);
    out.fill(p);
    fill_capture(p, (int64_t) total);
}

/// Output bytes per cell of the sampled accumulations: the power and the
/// three complex field components.
constexpr uint64_t kSampledCellBytes = 7 * 4;

/// The cell count of the grid, in 64 bits: a wrapped product would give an
/// empty grid or a wrong launch width without a word. Then the output bytes
/// of the sampled accumulations, `extra_bytes` (counted as `extra`) beside
/// the cells, within what the process can have.
inline int32_t grid_cells(const DfrGrid &grid, const OpError &fail, uint64_t extra_bytes = 0,
                          const std::string &extra = std::string()) {
    const int32_t cells = platform::grid_cells(fail, "grid cell count exceeds int range.", grid.resolution0,
                                               grid.resolution1);
    platform::check_output_bytes(
        fail, platform::grid_bytes_text(grid.resolution0, grid.resolution1, kSampledCellBytes) + extra,
        (uint64_t) cells * kSampledCellBytes + extra_bytes);
    return cells;
}

/// The state count of sampled states: `count` when positive, the width of
/// `edge_index` when 0 (the default). A negative count is one the caller
/// wrote, not an unset one: refused with `invalid` (the query's sentence)
/// and the count, "invalid state count. states.count is -5; it must be
/// positive, or 0 for the width of edge_index.".
inline int64_t sampled_state_count(int32_t count, size_t edge_width, const char *field, const char *invalid,
                                   const OpError &fail) {
    if (count < 0)
        fail(std::string(invalid) + " " + field + " is " + std::to_string(count) +
             "; it must be positive, or 0 for the width of edge_index.");
    return count >= 1 ? (int64_t) count : (int64_t) edge_width;
}

/// Refuses a count field below `least` (0 or 1) with `invalid` (the query's
/// sentence) and the count: "invalid state count. states.count is 0; it must
/// be positive." (least 1) or "... it must not be negative." (least 0).
inline void check_count_field(int32_t count, int32_t least, const char *field, const char *invalid,
                              const OpError &fail) {
    if (count < least)
        fail(std::string(invalid) + " " + field + " is " + std::to_string(count) +
             (least >= 1 ? "; it must be positive." : "; it must not be negative."));
}

} // namespace zarn::dfr_host
