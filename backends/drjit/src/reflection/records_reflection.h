// Records of the reflection queries: trace options and results, EPC options
// and results, and the accumulation's grid, options, material and results.
//
// As with every query record, the members are Dr.Jit handles (a copy takes a
// new reference, a move steals the index and leaves 0, destruction releases,
// index 0 is empty), so the compiler's special members are the record life
// cycle in declaration order: nested records and vectors copy element by
// element and are destroyed first as the last members, and the derived part
// of the EPC field options is released before its `ReflEpcOptions` base.
// Default construction creates one-lane literals only; the sized
// constructions below are how the queries build every result.
#pragma once

#include "scene/records.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarn {

/// Export modes of the native reflection trace (the module integers
/// REFLECTION_EXPORT_FULL, _MINIMAL and _COUNT_ONLY).
enum class ReflectionExportMode : int { Full = 0, Minimal = 1, CountOnly = 2 };

namespace record_detail {

/// Lanes of a flat per-(ray, bounce) array: R * B computed in 64 bits. Native
/// code indexes `ray * B + bounce` in 32 bits, so a product above 2^31 - 1
/// is refused with "<op>: ray_count * max_bounces is too large." instead of
/// wrapping. `op` is the calling query's prefix, e.g. "Scene::trace_reflections()".
size_t flat_lanes(const char *op, int64_t ray_count, int64_t max_bounces);

/// `n` lanes of `value` as a literal (nothing evaluated or allocated).
template <typename T, typename V> T literal(V value, size_t n) {
    return n == 0 ? T() : dr::full<T>(value, n);
}

template <typename Float> dr::Array<Float, 3> literal3(float x, float y, float z, size_t n) {
    return dr::Array<Float, 3>(literal<Float>(x, n), literal<Float>(y, n), literal<Float>(z, n));
}

/// `n` lanes of `value` in storage of their own, already written: unlike a
/// literal, native code may write into it and a lane it never writes reads
/// the value rather than stale memory. Zero lanes give the empty array.
template <typename T, typename V> T owned_filled(V value, size_t n) {
    return n == 0 ? T() : dr::opaque<T>(value, n);
}

template <typename Float> dr::Array<Float, 3> owned_zero3(size_t n) {
    return dr::Array<Float, 3>(owned_filled<Float>(0.f, n), owned_filled<Float>(0.f, n),
                               owned_filled<Float>(0.f, n));
}

} // namespace record_detail

// --------------------------------------------------------------------------
// Reflection trace

/// Options of `Scene::trace_reflections`.
struct ReflectionTraceOptions {
    bool deduplicate = false;
    Int32 canonical_prim_table; // empty: no remapping
    float image_source_tolerance = 1e-5f;
    int export_mode = (int) ReflectionExportMode::Full;
    bool return_trailing = true;
};

/// One bounce of the symbolic trace, one lane per ray.
template <typename Float_> struct ReflectionBounceData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    Float t = Float(record_detail::kInf);
    Array3f hit_points = record_detail::zero3<Float>();
    Array3f geo_normals = record_detail::zero3<Float>();
    Array3f image_sources = record_detail::zero3<Float>();
    Array3f plane_points = record_detail::zero3<Float>();
    Array3f plane_normals = record_detail::zero3<Float>();
    Int32 shape_ids = Int32(-1);
    Int32 prim_ids = Int32(-1);
    Int32 local_prim_ids = Int32(-1);
    Int32 global_prim_ids = Int32(-1);

    ReflectionBounceData() = default;

    /// `n` lanes of the default values.
    explicit ReflectionBounceData(size_t n)
        : t(record_detail::literal<Float>(record_detail::kInf, n)),
          hit_points(record_detail::literal3<Float>(0.f, 0.f, 0.f, n)),
          geo_normals(record_detail::literal3<Float>(0.f, 0.f, 0.f, n)),
          image_sources(record_detail::literal3<Float>(0.f, 0.f, 0.f, n)),
          plane_points(record_detail::literal3<Float>(0.f, 0.f, 0.f, n)),
          plane_normals(record_detail::literal3<Float>(0.f, 0.f, 0.f, n)),
          shape_ids(record_detail::literal<Int32>(-1, n)), prim_ids(record_detail::literal<Int32>(-1, n)),
          local_prim_ids(record_detail::literal<Int32>(-1, n)),
          global_prim_ids(record_detail::literal<Int32>(-1, n)) {}

    Mask is_valid() const { return prim_ids >= Int32(0); }
};

/// Result of the symbolic trace: per-ray counts and one bounce record per
/// traced bounce.
template <typename Float_> struct ReflectionTraceData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;

    int max_bounces = 0;
    int ray_count = 0;
    bool deduplicate_requested = false;
    bool deduplicate_applied = false;
    Int32 bounce_count = Int32(0);
    Int32 discovery_count = Int32(0);
    Int32 representative_ray_index = Int32(-1);
    Mask dedup_keep_mask = Mask(false);
    std::vector<ReflectionBounceData<Float>> bounces;

    ReflectionTraceData() = default;

    /// Sized for `ray_count` rays: per-ray arrays of that width, no bounces
    /// yet but room for `max_bounces` of them (the trace appends them).
    ReflectionTraceData(size_t ray_count, int max_bounces)
        : max_bounces(max_bounces), ray_count((int) ray_count),
          bounce_count(record_detail::literal<Int32>(0, ray_count)),
          discovery_count(record_detail::literal<Int32>(0, ray_count)),
          representative_ray_index(record_detail::literal<Int32>(-1, ray_count)),
          dedup_keep_mask(record_detail::literal<Mask>(false, ray_count)) {
        // Room for the usual chain lengths only: a huge count is the trace's
        // to refuse, not an allocation to attempt here.
        if (max_bounces > 0)
            bounces.reserve((size_t) (max_bounces < 64 ? max_bounces : 64));
    }

    Mask is_valid() const { return bounce_count > Int32(0); }
};

/// Result of the native trace: per-ray counts, flat per-(ray, bounce) arrays
/// (entry ray * max_bounces + bounce) whose presence depends on the export
/// mode, and the trailing segment.
template <typename Float_> struct ReflectionChainData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int max_bounces = 0;
    int ray_count = 0;
    Int32 bounce_count = Int32(0);
    Int32 discovery_count = Int32(0);
    Int32 representative_ray_index = Int32(-1);
    Float t = Float(record_detail::kInf);
    Array3f hit_points = record_detail::zero3<Float>();
    Array3f geo_normals = record_detail::zero3<Float>();
    Array3f image_sources = record_detail::zero3<Float>();
    Array3f plane_points = record_detail::zero3<Float>();
    Array3f plane_normals = record_detail::zero3<Float>();
    Int32 shape_ids = Int32(-1);
    Int32 prim_ids = Int32(-1);
    Int32 local_prim_ids = Int32(-1);
    Int32 global_prim_ids = Int32(-1);
    Float trailing_t = Float(record_detail::kInf);
    Int32 trailing_prim = Int32(-1);
    Array3f trailing_dir = record_detail::zero3<Float>();
    Array3f trailing_origin = record_detail::zero3<Float>();

    ReflectionChainData() = default;

    /// Sized for R rays and B bounces in `export_mode`; the fields the mode
    /// does not fill keep their one-lane defaults. `op` names the calling
    /// query in the refusal of an R * B beyond 32 bits.
    ReflectionChainData(size_t ray_count, int max_bounces, int export_mode, bool trailing, bool with_shape_ids,
                        const char *op) {
        using namespace record_detail;
        size_t flat = flat_lanes(op, (int64_t) ray_count, max_bounces);
        this->max_bounces = max_bounces;
        this->ray_count = (int) ray_count;
        size_t r = ray_count;
        bounce_count = literal<Int32>(0, r);
        if (export_mode == (int) ReflectionExportMode::Full) {
            discovery_count = literal<Int32>(0, r);
            representative_ray_index = literal<Int32>(-1, r);
        }
        if (export_mode == (int) ReflectionExportMode::Full || export_mode == (int) ReflectionExportMode::Minimal) {
            t = literal<Float>(kInf, flat);
            prim_ids = literal<Int32>(-1, flat);
            local_prim_ids = literal<Int32>(-1, flat);
            global_prim_ids = literal<Int32>(-1, flat);
            if (with_shape_ids)
                shape_ids = literal<Int32>(-1, flat);
        }
        if (export_mode == (int) ReflectionExportMode::Full) {
            hit_points = literal3<Float>(0.f, 0.f, 0.f, flat);
            geo_normals = literal3<Float>(0.f, 0.f, 0.f, flat);
            image_sources = literal3<Float>(0.f, 0.f, 0.f, flat);
            plane_points = literal3<Float>(0.f, 0.f, 0.f, flat);
            plane_normals = literal3<Float>(0.f, 0.f, 0.f, flat);
        }
        if (trailing) {
            trailing_t = literal<Float>(kInf, r);
            trailing_prim = literal<Int32>(-1, r);
            trailing_dir = literal3<Float>(0.f, 0.f, 0.f, r);
            trailing_origin = literal3<Float>(0.f, 0.f, 0.f, r);
        }
    }

    Mask is_valid() const { return prim_ids >= Int32(0); }
};

// --------------------------------------------------------------------------
// EPC paths and fields

/// Which identities an EPC visibility test ignores.
enum class ReflEpcIgnoreMode : int { Primitive = 0, SurfaceGroup = 1 };

/// Reads `visibility_ignore_mode` (any case): "", "primitive", "prim" and
/// "exact" are primitive mode; "surface_group", "surface-group" and "group"
/// surface-group mode; anything else raises "Invalid
/// ReflEpcOptions.visibility_ignore_mode. Expected one of: 'primitive', 'surface_group'.".
ReflEpcIgnoreMode parse_visibility_ignore_mode(const std::string &text);

/// Options of `Scene::trace_refl_epc`; the id tables are JIT arrays.
struct ReflEpcOptions {
    Int32 expected_prim_ids;
    Int32 surface_group_id;
    Int32 surface_group_size;
    Int32 surface_group_members;
    int surface_max_group_size = 0;
    std::string visibility_ignore_mode = "primitive";
    float plane_tolerance = 1e-5f;
    Int32 final_ignore_group_ids;

    ReflEpcOptions() = default;
    ReflEpcOptions(const ReflEpcOptions &) = default;
    ReflEpcOptions &operator=(const ReflEpcOptions &) = default;

    /// A moved-from record holds empty arrays and an empty mode string.
    ReflEpcOptions(ReflEpcOptions &&other) noexcept
        : expected_prim_ids(std::move(other.expected_prim_ids)), surface_group_id(std::move(other.surface_group_id)),
          surface_group_size(std::move(other.surface_group_size)),
          surface_group_members(std::move(other.surface_group_members)),
          surface_max_group_size(other.surface_max_group_size),
          visibility_ignore_mode(std::move(other.visibility_ignore_mode)), plane_tolerance(other.plane_tolerance),
          final_ignore_group_ids(std::move(other.final_ignore_group_ids)) {
        other.visibility_ignore_mode.clear();
    }

    ReflEpcOptions &operator=(ReflEpcOptions &&other) noexcept {
        if (this != &other) {
            expected_prim_ids = std::move(other.expected_prim_ids);
            surface_group_id = std::move(other.surface_group_id);
            surface_group_size = std::move(other.surface_group_size);
            surface_group_members = std::move(other.surface_group_members);
            surface_max_group_size = other.surface_max_group_size;
            visibility_ignore_mode = std::move(other.visibility_ignore_mode);
            other.visibility_ignore_mode.clear();
            plane_tolerance = other.plane_tolerance;
            final_ignore_group_ids = std::move(other.final_ignore_group_ids);
        }
        return *this;
    }

    /// The mode this record's text names (raises as the parser does).
    ReflEpcIgnoreMode ignore_mode() const { return parse_visibility_ignore_mode(visibility_ignore_mode); }
};

/// Options of `Scene::trace_refl_epc_field`: the EPC options, then per-slot
/// planes and materials. `IsJit` 1 holds JIT float arrays, 0 AD ones; the id
/// tables of the base stay JIT arrays in both.
template <int IsJit> struct ReflEpcFieldOptionsT : ReflEpcOptions {
    using Float = std::conditional_t<IsJit != 0, zarn::Float, zarn::FloatAD>;
    using Array3f = dr::Array<Float, 3>;

    Array3f slot_plane_point = record_detail::zero3<Float>();
    Array3f slot_plane_normal = record_detail::zero3<Float>();
    Float slot_eta_r = Float(1.f);
    Float slot_mu_r = Float(1.f);
    Float slot_sigma = Float(0.f);
    Float slot_gain = Float(1.f);
    Array3f tx_polarization = Array3f(Float(1.f), Float(0.f), Float(0.f));
    float omega = 1883651584.0f; // 2 pi * 299792458 rounded to float
    float wavelength = 1.0f;
    bool return_geom = false;
    bool return_endpoints = false;
    bool return_hit_points = true;
    bool return_normals = true;
    bool return_resolved_prim_ids = true;
    bool return_surface_group_ids = true;

    /// The `ReflEpcOptions` part as a record of its own: arrays by new
    /// reference, the mode string copied.
    ReflEpcOptions epc_options() const { return ReflEpcOptions(static_cast<const ReflEpcOptions &>(*this)); }
};

using ReflEpcFieldOptions = ReflEpcFieldOptionsT<1>;
using ReflEpcFieldOptionsAD = ReflEpcFieldOptionsT<0>;

/// Result of `Scene::trace_refl_epc`: per-ray path state and flat
/// per-(ray, bounce) geometry (entry ray * max_bounces + bounce).
template <typename Float_> struct ReflEpcData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int ray_count = 0;
    int max_bounces = 0;
    Mask valid = Mask(false);
    Int32 bounce_count = Int32(0);
    Float path_length = Float(record_detail::kInf);
    Array3f reflection_points = record_detail::zero3<Float>();
    Int32 prim_ids = Int32(-1);
    Int32 trace_prim_ids = Int32(-1);
    Int32 resolved_prim_ids = Int32(-1);
    Int32 surface_group_ids = Int32(-1);
    Array3f plane_normals = record_detail::zero3<Float>();
    Int32 first_blocked_segment = Int32(-1);
    Int32 first_blocked_prim = Int32(-1);
    Int32 first_blocked_group = Int32(-1);

    ReflEpcData() = default;

    /// Sized for R rays and B bounces, every lane at the "no path" values
    /// (literals; nothing is evaluated).
    ReflEpcData(size_t ray_count, int max_bounces, const char *op) {
        using namespace record_detail;
        size_t flat = flat_lanes(op, (int64_t) ray_count, max_bounces);
        size_t r = ray_count;
        this->ray_count = (int) ray_count;
        this->max_bounces = max_bounces;
        valid = literal<Mask>(false, r);
        bounce_count = literal<Int32>(0, r);
        path_length = literal<Float>(kInf, r);
        reflection_points = literal3<Float>(0.f, 0.f, 0.f, flat);
        prim_ids = literal<Int32>(-1, flat);
        trace_prim_ids = literal<Int32>(-1, flat);
        resolved_prim_ids = literal<Int32>(-1, flat);
        surface_group_ids = literal<Int32>(-1, flat);
        plane_normals = literal3<Float>(0.f, 0.f, 0.f, flat);
        first_blocked_segment = literal<Int32>(-1, r);
        first_blocked_prim = literal<Int32>(-1, r);
        first_blocked_group = literal<Int32>(-1, r);
    }
};

/// Result of `Scene::trace_refl_epc_field`: per-path field at the receiver
/// and the optional geometry the options ask for.
template <typename Float_> struct ReflEpcFieldData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Mask = mask_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int ray_count = 0;
    int max_bounces = 0;
    Mask valid = Mask(false);
    Int32 bounce_count = Int32(0);
    Float path_length = Float(record_detail::kInf);
    Float field_x_re = Float(0.f);
    Float field_x_im = Float(0.f);
    Float field_y_re = Float(0.f);
    Float field_y_im = Float(0.f);
    Float field_z_re = Float(0.f);
    Float field_z_im = Float(0.f);
    Array3f tx_pos = record_detail::zero3<Float>();
    Array3f first_hit = record_detail::zero3<Float>();
    Array3f last_hit = record_detail::zero3<Float>();
    Array3f hit_points = record_detail::zero3<Float>();
    Array3f normals = record_detail::zero3<Float>();
    Int32 resolved_prim_ids = Int32(-1);
    Int32 surface_group_ids = Int32(-1);

    ReflEpcFieldData() = default;

    /// Sized for `n` paths of `max_bounces` slots; reads only the six return
    /// flags of `options`. Every present array has storage of its own,
    /// written with the "no path" values (valid false, counts 0, length +inf,
    /// fields and vectors 0, ids -1), so that the field kernel can write into
    /// it and a lane it leaves alone never shows stale memory. An output the
    /// options do not request has zero lanes.
    template <int IsJit>
    ReflEpcFieldData(size_t n, int max_bounces, const ReflEpcFieldOptionsT<IsJit> &options, const char *op) {
        using namespace record_detail;
        size_t flat = flat_lanes(op, (int64_t) n, max_bounces);
        ray_count = (int) n;
        this->max_bounces = max_bounces;
        valid = owned_filled<Mask>(false, n);
        bounce_count = owned_filled<Int32>(0, n);
        path_length = owned_filled<Float>(kInf, n);
        field_x_re = owned_filled<Float>(0.f, n);
        field_x_im = owned_filled<Float>(0.f, n);
        field_y_re = owned_filled<Float>(0.f, n);
        field_y_im = owned_filled<Float>(0.f, n);
        field_z_re = owned_filled<Float>(0.f, n);
        field_z_im = owned_filled<Float>(0.f, n);
        size_t ends = options.return_endpoints ? n : 0;
        tx_pos = owned_zero3<Float>(ends);
        first_hit = owned_zero3<Float>(ends);
        last_hit = owned_zero3<Float>(ends);
        bool geom = options.return_geom;
        hit_points = owned_zero3<Float>(geom && options.return_hit_points ? flat : 0);
        normals = owned_zero3<Float>(geom && options.return_normals ? flat : 0);
        resolved_prim_ids = owned_filled<Int32>(-1, geom && options.return_resolved_prim_ids ? flat : 0);
        surface_group_ids = owned_filled<Int32>(-1, geom && options.return_surface_group_ids ? flat : 0);
    }
};

// --------------------------------------------------------------------------
// Accumulation

/// Receiver grid of the reflection accumulation (scalars only).
struct AccumGrid {
    int axis = 2;
    float position = 0.f;
    float coord0_min = 0.f;
    float coord0_max = 0.f;
    float coord1_min = 0.f;
    float coord1_max = 0.f;
    int resolution0 = 0;
    int resolution1 = 0;
};

/// Physical and sampling options of the reflection accumulation.
struct AccumOptions {
    float wavelength = 1.f;
    float k = 0.f;
    float solid_angle_per_ray = 1.f;
    float cell_area = 1.f;
    int seed = 0;
    int rr_depth = 0;
    float rr_prob = 1.f;
    float stop_threshold = 0.f;
    bool collect_wedges = false;
    bool collect_wedge_prefixes = false;
    int wedge_capacity = 0;
    int wedge_sample_stride = 1;
};

/// Per-primitive material of the reflection accumulation (note: `gain`
/// before `mu_r`, unlike the diffraction material).
template <typename Float_> struct MaterialData {
    using Float = Float_;
    using Mask = mask_like_t<Float>;

    Float eta_r = Float(1.f);
    Float sigma = Float(0.f);
    Float gain = Float(1.f);
    Float mu_r = Float(1.f);
    Mask valid = Mask(false);
};

/// Reflection events recorded by the accumulation, one per slot.
template <typename Float_> struct WedgeEventsData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Array3f = dr::Array<Float, 3>;

    int capacity = 0;
    Int32 count = Int32(0);
    Int32 ray_index = Int32(-1);
    Array3f hit_points = record_detail::zero3<Float>();
    Array3f normals = record_detail::zero3<Float>();
    Int32 prim_id = Int32(-1);
    Array3f directions = record_detail::zero3<Float>();
    Array3f source_points = record_detail::zero3<Float>();
    Float src_power = Float(0.f);
    Array3f initial_directions = record_detail::zero3<Float>();
    Int32 bounce_depth = Int32(-1);
};

/// Result of the accumulation: the grid of power and field, the counter and
/// the wedge events (held by value as the last member).
template <typename Float_> struct AccumResultData {
    using Float = Float_;
    using Int32 = int32_like_t<Float>;
    using Complex = dr::Complex<Float>;

    int ray_count = 0;
    int max_bounces = 0;
    int grid_cell_count = 0;
    Float reflection_power = Float(0.f);
    Complex reflection_field_x = Complex(Float(0.f), Float(0.f));
    Complex reflection_field_y = Complex(Float(0.f), Float(0.f));
    Complex reflection_field_z = Complex(Float(0.f), Float(0.f));
    Int32 reflection_count = Int32(0);
    WedgeEventsData<Float> wedge_events;

    AccumResultData() = default;

    /// Sized for a call: C cells of zero, one zero counter, and
    /// W = max(`wedge_capacity`, 1) empty wedge slots.
    AccumResultData(int ray_count, int max_bounces, int cell_count, int wedge_capacity)
        : ray_count(ray_count), max_bounces(max_bounces), grid_cell_count(cell_count) {
        using namespace record_detail;
        size_t c = (size_t) (cell_count > 0 ? cell_count : 0);
        size_t w = (size_t) (wedge_capacity > 1 ? wedge_capacity : 1);
        reflection_power = literal<Float>(0.f, c);
        reflection_field_x = Complex(literal<Float>(0.f, c), literal<Float>(0.f, c));
        reflection_field_y = Complex(literal<Float>(0.f, c), literal<Float>(0.f, c));
        reflection_field_z = Complex(literal<Float>(0.f, c), literal<Float>(0.f, c));
        reflection_count = Int32(0);
        WedgeEventsData<Float> &we = wedge_events;
        we.capacity = wedge_capacity;
        we.count = Int32(0);
        we.ray_index = literal<Int32>(-1, w);
        we.hit_points = literal3<Float>(0.f, 0.f, 0.f, w);
        we.normals = literal3<Float>(0.f, 0.f, 0.f, w);
        we.prim_id = literal<Int32>(-1, w);
        we.directions = literal3<Float>(0.f, 0.f, 0.f, w);
        we.source_points = literal3<Float>(0.f, 0.f, 0.f, w);
        we.src_power = literal<Float>(0.f, w);
        we.initial_directions = literal3<Float>(0.f, 0.f, 0.f, w);
        we.bounce_depth = literal<Int32>(-1, w);
    }
};

} // namespace zarn
