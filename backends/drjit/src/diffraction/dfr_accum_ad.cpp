// The differentiable sampled diffraction accumulations. Dr.Jit has no
// derivative of a native launch that traces rays and adds into a grid, so
// the native result joins the AD graph through a custom operation: its
// primal runs the JIT query once with the thread's capture slot set (which
// samples were added, and where), forward and backward hand the recorded
// samples to the derivative kernels (diffraction/dfr_accum_ad_kernel.cu).
#include "diffraction/dfr_accum_ad.h"

#include "diffraction/dfr_accum_direct.h"
#include "diffraction/dfr_accum_host.h"
#include "reflection/records_reflection.h"
#include "platform/launch_audit.h"
#include "scene/scene.h"
#include "shared/multipath/dfr_sampling.h"

#include <drjit/custom.h>
#include <drjit-core/jit.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace zarn {

namespace {

using shared::optix::DfrChainAccumADParams;
using shared::optix::DfrDirectAccumADParams;
using record_detail::owned_filled;

// ---------------------------------------------------------------------------
// Helpers

using native::ptr;

/// A handle to x's AD variable (AD part only) registered with the operation
/// as an input or output; empty when x carries no derivative.
FloatAD register_handle(dr::detail::CustomOpBase &op, const FloatAD &x, bool input) {
    // Only the AD part of the index is registered; zero means x carries no derivative, and it is
    // registered that way too.
    const uint32_t ad = x.index_ad();
    op.add_index(kJitBackend, ad, input);
    // Shifting the AD index into the upper 32 bits builds a combined index with no JIT part, so
    // the handle names only the AD variable: AD index 5 gives 5 << 32. borrow takes a new
    // reference instead of stealing one.
    return ad ? FloatAD::borrow(((uint64_t) ad) << 32) : FloatAD();
}

// Registers x, y and z in that order as three separate handles.
Vector3fAD register_handle(dr::detail::CustomOpBase &op, const Vector3fAD &v, bool input) {
    return Vector3fAD(register_handle(op, v.x(), input), register_handle(op, v.y(), input),
                      register_handle(op, v.z(), input));
}

/// An integer or mask member: registered as empty.
void register_empty(dr::detail::CustomOpBase &op, bool input) { op.add_index(kJitBackend, 0, input); }

/// The tangent or gradient of a handle at `width` lanes: taken as it is when
/// it has that width, else zeros (a missing one comes back as one lane).
Float read_grad(const FloatAD &handle, size_t width) {
    // A combined index of zero means the handle was registered empty, so there is nothing to read.
    if (handle.index_combined() != 0) {
        // steal takes over the reference that ad_grad returns.
        Float g = Float::steal(ad_grad(handle.index_combined(), true));
        if (g.size() == width)
            return g;
    }
    // With 100 lanes wanted and a gradient of one lane, the result is 100 zeros, not a broadcast
    // of that lane.
    return dr::zeros<Float>(width);
}

Vector3f read_grad(const Vector3fAD &h, size_t width) {
    return Vector3f(read_grad(h.x(), width), read_grad(h.y(), width), read_grad(h.z(), width));
}

// Both checks make this a no-op for empty handles and for gradient arrays left empty, such as the
// source members of recursive states.
void accum_grad(const FloatAD &handle, const Float &g) {
    if (handle.index_combined() != 0 && g.size() != 0)
        ad_accum_grad(handle.index_combined(), g.index());
}

void accum_grad(const Vector3fAD &h, const Vector3f &g) {
    // h[i] and g[i] pick the same component, so x, y and z accumulate separately.
    for (int i = 0; i < 3; ++i)
        accum_grad(h[i], g[i]);
}

// Each array gets storage of its own, so kernel writes through its pointer land in that array
// alone.
Float zeros_own(size_t n) { return owned_filled<Float>(0.f, n); }
Vector3f zeros_own3(size_t n) { return Vector3f(zeros_own(n), zeros_own(n), zeros_own(n)); }

// fptr gives read-only pointers for inputs and gptr writable ones for output tangents; both give
// null for an empty array so the kernel sees the member as absent.
template <typename A> const float *fptr(A &a) { return a.size() == 0 ? nullptr : a.data(); }
template <typename A> float *gptr(A &a) { return a.size() == 0 ? nullptr : a.data(); }

/// Device pointers of evaluated arrays as a record part holds them: `T` is
/// `const float` for inputs and tangents, `float` for gradients; null for an
/// empty array.
template <typename T, typename A> T *tptr(A &a) { return a.size() == 0 ? nullptr : a.data(); }
// Fills dst with the device pointers of v's three components in x, y, z order.
template <typename T, typename V> void tptr3(T *(&dst)[3], V &v) {
    for (size_t i = 0; i < 3; ++i)
        dst[i] = tptr<T>(v.entry(i));
}
// Works on both DfrStatesData and StateGrads, since both name edge_pos, edge_dir, edge_t_min and
// edge_t_max; T picks read-only or writable pointers.
template <typename T, typename S> shared::optix::EdgeArrays<T> edge_arrays(S &s) {
    shared::optix::EdgeArrays<T> e;
    tptr3(e.pos, s.edge_pos);
    tptr3(e.dir, s.edge_dir);
    e.t_min = tptr<T>(s.edge_t_min);
    e.t_max = tptr<T>(s.edge_t_max);
    return e;
}
/// The element type of a tangent part's pointers.
template <typename Part> using PartT = std::remove_pointer_t<decltype(Part::src_power)>;

// dr::detach<false> gives the plain, non-AD array type, so these copies hold the same values with
// no link to the AD graph; the primal run and the kernels work on them.
DfrStatesData<Float> detach_states(const DfrStatesData<FloatAD> &s) {
    DfrStatesData<Float> d;
    // count is a plain integer and is copied as it is.
    d.count = s.count;
    d.edge_index = dr::detach<false>(s.edge_index);
    d.edge_pos = dr::detach<false>(s.edge_pos);
    d.edge_dir = dr::detach<false>(s.edge_dir);
    d.edge_t_min = dr::detach<false>(s.edge_t_min);
    d.edge_t_max = dr::detach<false>(s.edge_t_max);
    d.n0 = dr::detach<false>(s.n0);
    d.n1 = dr::detach<false>(s.n1);
    d.prim0 = dr::detach<false>(s.prim0);
    d.prim1 = dr::detach<false>(s.prim1);
    d.exterior_angle = dr::detach<false>(s.exterior_angle);
    d.src = dr::detach<false>(s.src);
    d.src_power = dr::detach<false>(s.src_power);
    d.wi = dr::detach<false>(s.wi);
    d.d0 = dr::detach<false>(s.d0);
    d.prefix_depth = dr::detach<false>(s.prefix_depth);
    return d;
}

// The same detaching for the material record, the valid mask included.
DfrMaterialData<Float> detach_material(const DfrMaterialData<FloatAD> &m) {
    DfrMaterialData<Float> d;
    d.eta_r = dr::detach<false>(m.eta_r);
    d.sigma = dr::detach<false>(m.sigma);
    d.mu_r = dr::detach<false>(m.mu_r);
    d.gain = dr::detach<false>(m.gain);
    d.valid = dr::detach<false>(m.valid);
    return d;
}

/// Handles of every float member of a state record (integer members empty).
DfrStatesData<FloatAD> register_states(dr::detail::CustomOpBase &op, const DfrStatesData<FloatAD> &s) {
    // Registrations follow the record's member order, with index zero for the integer members;
    // their handles stay empty, so no derivative is read from or added to them.
    DfrStatesData<FloatAD> h;
    h.count = s.count;
    register_empty(op, true);   // count
    register_empty(op, true);   // edge_index
    h.edge_index = Int32AD();
    h.edge_pos = register_handle(op, s.edge_pos, true);
    h.edge_dir = register_handle(op, s.edge_dir, true);
    h.edge_t_min = register_handle(op, s.edge_t_min, true);
    h.edge_t_max = register_handle(op, s.edge_t_max, true);
    h.n0 = register_handle(op, s.n0, true);
    h.n1 = register_handle(op, s.n1, true);
    register_empty(op, true);   // prim0
    register_empty(op, true);   // prim1
    // The chained assignment leaves both prim handles empty.
    h.prim0 = h.prim1 = Int32AD();
    h.exterior_angle = register_handle(op, s.exterior_angle, true);
    h.src = register_handle(op, s.src, true);
    h.src_power = register_handle(op, s.src_power, true);
    h.wi = register_handle(op, s.wi, true);
    h.d0 = register_handle(op, s.d0, true);
    register_empty(op, true);   // prefix_depth
    h.prefix_depth = Int32AD();
    return h;
}

// Only the four float members get handles; valid is a mask and is registered empty.
DfrMaterialData<FloatAD> register_material(dr::detail::CustomOpBase &op, const DfrMaterialData<FloatAD> &m) {
    DfrMaterialData<FloatAD> h;
    h.eta_r = register_handle(op, m.eta_r, true);
    h.sigma = register_handle(op, m.sigma, true);
    h.mu_r = register_handle(op, m.mu_r, true);
    h.gain = register_handle(op, m.gain, true);
    register_empty(op, true); // valid
    h.valid = BoolAD();
    return h;
}

/// Saves the thread's capture slot, sets it, and restores it on every exit.
struct CaptureSlotScope {
    // The slot value from before the scope; giving it back in the destructor lets a nested scope
    // hand the outer slot back in turn.
    DfrSampleRecord *saved;
    explicit CaptureSlotScope(DfrSampleRecord *r) : saved(dfr_capture_slot) { dfr_capture_slot = r; }
    ~CaptureSlotScope() { dfr_capture_slot = saved; }
    // Copying is deleted so that one destructor restores the saved value.
    CaptureSlotScope(const CaptureSlotScope &) = delete;
    CaptureSlotScope &operator=(const CaptureSlotScope &) = delete;
};

/// The state count the queries use: `count` when set, else the lanes of `edge_index`.
int32_t state_count_of(const DfrStatesData<Float> &s) {
    // count 64 with 128 lanes of edge_index gives 64; count 0 with 128 lanes gives 128.
    return s.count >= 1 ? s.count : (int32_t) s.edge_index.size();
}

// ---------------------------------------------------------------------------
// Operation base

/// The module's custom operations: handles to the AD variables of the
/// inputs and outputs (records over AD arrays whose float members hold the
/// handles, the others empty).
template <typename Output, typename Input> class ZarnCustomOp : public dr::detail::CustomOpBase {
public:
    // Filled at registration; forward reads tangents from these handles and backward adds
    // gradients to them.
    Input input_handles;
    Output output_handles;
};

/// What both operations share: the scene (not owned; a liveness token tells
/// whether it still exists), the grid and options, the detached scene arrays,
/// the sample record and the outputs.
struct DfrOpCommon {
    Scene *scene = nullptr;
    // Checked before the scene pointer is used, since the operation can outlive the scene.
    std::weak_ptr<const void> scene_alive;
    DfrGrid grid;
    DfrOptions options;
    // Per-strategy sample counts set by prepare_record; fill_common passes the direct, keller and
    // suffix counts to the kernels later.
    shared::multipath::DfrSampleCounts counts{};
    // Detached scene arrays: p0, normal and vertices from the caller, e1 and e2 from the scene's
    // JIT triangle info.
    Vector3f tri_p0, tri_normal, vertices, tri_e1, tri_e2;
    Vector3i faces;
    Bool active;
    // Filled by the primal run through the capture slot and read by both derivative steps.
    DfrSampleRecord sample_record;

    // A 64 by 32 grid gives 2048 cells, the lane count of every output, output tangent and output
    // gradient.
    int32_t cells() const { return grid.resolution0 * grid.resolution1; }

    /// Record arrays of T samples, schedules them; the slot value (null
    /// without samples).
    DfrSampleRecord *prepare_record() {
        counts = shared::multipath::dfr_sample_counts((uint32_t) options.strategy_mask, options.samples,
                                                      options.direct_samples, options.keller_samples,
                                                      options.suffix_samples);
        const int64_t T = counts.total;
        // Zero samples, or more than fit in int32, leave the record as constructed, and no capture
        // slot is set.
        if (T <= 0 || T > INT32_MAX)
            return nullptr;
        DfrSampleRecord &r = sample_record;
        r.count = T;
        // These initial values mark every sample unused (invalid, indices -1, u zero), so samples
        // the primal run never writes stay out of the derivatives.
        r.valid = owned_filled<Bool>(false, (size_t) T);
        r.state = owned_filled<Int32>(-1, (size_t) T);
        r.cell = owned_filled<Int32>(-1, (size_t) T);
        r.material = owned_filled<Int32>(-1, (size_t) T);
        r.u = owned_filled<Float>(0.f, (size_t) T);
        // Evaluating here gives the arrays memory before the native primal launch writes through
        // their pointers.
        dr::schedule(r.valid, r.state, r.cell, r.material, r.u);
        dr::eval();
        return &r;
    }

    /// The forward step reads the vertex tangents of a scene that must still
    /// exist, be built and have no pending updates.
    void check_scene() const {
        // An expired weak_ptr means the scene was destroyed, so the raw scene pointer must not be
        // followed.
        if (scene_alive.expired())
            throw std::runtime_error("Scene::global_geometry(): scene is not built.");
        (void) scene->global_geometry();
    }

    // Copies the grid, per-strategy counts, wavelength, seed and capture pointers into either
    // operation's parameter block.
    template <typename P> void fill_common(P &p) {
        p.sample_count = (int32_t) sample_record.count;
        dfr_host::fill_grid(p, grid);
        p.direct_samples = counts.direct;
        p.keller_samples = counts.keller;
        p.suffix_samples = counts.suffix;
        p.wavelength = options.wavelength;
        p.seed = (uint32_t) options.seed;
        // The Bool valid array is handed to the kernel as bytes.
        p.capture_valid = (const uint8_t *) ptr(sample_record.valid);
        p.capture_cell = ptr(sample_record.cell);
        // Triangle arrays are needed only for suffix samples; without them they stay as zero_fill
        // left them.
        if (counts.suffix > 0) {
            p.triangle_count = (int32_t) tri_p0.x().size();
            tptr3(p.tri.p0, tri_p0), tptr3(p.tri.e1, tri_e1);
            tptr3(p.tri.e2, tri_e2), tptr3(p.tri.normal, tri_normal);
        }
    }
};

/// The seven differentiable outputs in their fixed order.
template <typename F> std::vector<F *> float_outputs(DfrAccumData<F> &r) {
    // The same order serves outputs, handles and tangents, so index i names the same quantity in
    // each; field entry 0 is the real part and entry 1 the imaginary part.
    return { &r.power,          &r.field_x.entry(0), &r.field_x.entry(1), &r.field_y.entry(0),
             &r.field_y.entry(1), &r.field_z.entry(0), &r.field_z.entry(1) };
}

// Float outputs become AD arrays with no gradient yet; the counters become integer AD arrays that
// never carry a derivative.
DfrAccumData<FloatAD> to_ad(const DfrAccumData<Float> &r) {
    DfrAccumData<FloatAD> a;
    a.grid_cell_count = r.grid_cell_count;
    a.power = FloatAD(r.power);
    a.field_x = dr::Complex<FloatAD>(FloatAD(r.field_x.entry(0)), FloatAD(r.field_x.entry(1)));
    a.field_y = dr::Complex<FloatAD>(FloatAD(r.field_y.entry(0)), FloatAD(r.field_y.entry(1)));
    a.field_z = dr::Complex<FloatAD>(FloatAD(r.field_z.entry(0)), FloatAD(r.field_z.entry(1)));
    a.direct_count = Int32AD(r.direct_count);
    a.keller_count = Int32AD(r.keller_count);
    a.suffix_count = Int32AD(r.suffix_count);
    a.vis_rejects = Int32AD(r.vis_rejects);
    a.edge_vis_rejects = Int32AD(r.edge_vis_rejects);
    a.utd_rejects = Int32AD(r.utd_rejects);
    a.edge_uses = Int32AD(r.edge_uses);
    return a;
}

/// Output tangents: seven float arrays of one lane per cell in storage of
/// their own (the kernel adds into two of them).
DfrAccumData<Float> zero_tangents(int32_t cells) {
    // Forward passes pointers only for power and the real part of field_x, so the other five
    // tangents stay zero.
    DfrAccumData<Float> t;
    t.grid_cell_count = cells;
    t.power = zeros_own((size_t) cells);
    t.field_x = dr::Complex<Float>(zeros_own((size_t) cells), zeros_own((size_t) cells));
    t.field_y = dr::Complex<Float>(zeros_own((size_t) cells), zeros_own((size_t) cells));
    t.field_z = dr::Complex<Float>(zeros_own((size_t) cells), zeros_own((size_t) cells));
    return t;
}

/// Gives every float output a fresh AD variable, registers the outputs and
/// inserts the operation; without an attached input the outputs are plain.
template <typename Op> DfrAccumData<FloatAD> attach_outputs(Op &op, const DfrAccumData<Float> &primal) {
    // new_grad_ gives each float output a fresh AD variable, and that variable is what gets
    // registered as an output.
    DfrAccumData<FloatAD> out = to_ad(primal);
    std::vector<FloatAD *> fo = float_outputs(out);
    for (FloatAD *x : fo)
        x->new_grad_();
    // Only grid_cell_count is copied into the handle record; its counters stay empty.
    op.output_handles.grid_cell_count = out.grid_cell_count;
    std::vector<FloatAD *> ho = float_outputs(op.output_handles);
    for (size_t i = 0; i < fo.size(); ++i)
        *ho[i] = register_handle(op, *fo[i], false);
    // Seven counters: the direct, keller and suffix counts, the three reject counters and
    // edge_uses, each registered empty.
    for (int i = 0; i < 7; ++i)
        register_empty(op, false); // the counters
    // ad_custom_op inserts the operation into the graph; when it returns false the fresh AD
    // variables are dropped again.
    if (!ad_custom_op(&op)) {
        for (FloatAD *x : fo)
            dr::disable_grad(*x);
    }
    return out;
}

/// Sets the seven output tangents (clear, then add).
void set_output_tangents(DfrAccumData<FloatAD> &handles, DfrAccumData<Float> &t) {
    std::vector<FloatAD *> h = float_outputs(handles);
    std::vector<Float *> v = float_outputs(t);
    for (size_t i = 0; i < h.size(); ++i) {
        // An output with an empty handle has no AD variable to receive a tangent.
        if (h[i]->index_combined() == 0)
            continue;
        // Clearing first replaces any tangent left from an earlier pass instead of adding to it.
        ad_clear_grad(h[i]->index_combined());
        ad_accum_grad(h[i]->index_combined(), v[i]->index());
    }
}

// ---------------------------------------------------------------------------
// State members the kernels differentiate

/// Tangents or gradients of one state record's differentiable members.
struct StateGrads {
    // Mirrors only the state members the kernels differentiate; normals, prims, wi and d0 get no
    // tangent or gradient here.
    Vector3f edge_pos, edge_dir, src;
    Float edge_t_min, edge_t_max, src_power, exterior_angle;
};

/// Forward: every tangent at the width W_s of the detached edge_index.
StateGrads read_state_tangents(const DfrStatesData<FloatAD> &h, size_t ws, bool with_source) {
    StateGrads t;
    t.edge_pos = read_grad(h.edge_pos, ws);
    t.edge_dir = read_grad(h.edge_dir, ws);
    t.edge_t_min = read_grad(h.edge_t_min, ws);
    t.edge_t_max = read_grad(h.edge_t_max, ws);
    t.exterior_angle = read_grad(h.exterior_angle, ws);
    // Recursive states pass false: their src and src_power stay empty, and tptr turns them into
    // null pointers.
    if (with_source) {
        t.src = read_grad(h.src, ws);
        t.src_power = read_grad(h.src_power, ws);
    }
    return t;
}

/// Reverse: each gradient at the width of its own member, so that Dr.Jit
/// accepts it whatever width the caller gave the member (lanes past the
/// state count stay zero).
StateGrads zero_state_grads(const DfrStatesData<Float> &d, bool with_source) {
    StateGrads g;
    // Sizes each component by its own member, so x, y and z may differ in width.
    auto z3 = [](const Vector3f &v) {
        return Vector3f(zeros_own(v.x().size()), zeros_own(v.y().size()), zeros_own(v.z().size()));
    };
    g.edge_pos = z3(d.edge_pos);
    g.edge_dir = z3(d.edge_dir);
    g.edge_t_min = zeros_own(d.edge_t_min.size());
    g.edge_t_max = zeros_own(d.edge_t_max.size());
    g.exterior_angle = zeros_own(d.exterior_angle.size());
    // Source members stay empty for recursive states, giving null gradient pointers.
    if (with_source) {
        g.src = z3(d.src);
        g.src_power = zeros_own(d.src_power.size());
    }
    return g;
}

void schedule_state(StateGrads &g) {
    // Scheduling without evaluating lets the caller evaluate everything in one dr::eval.
    dr::schedule(g.edge_pos, g.edge_dir, g.src, g.edge_t_min, g.edge_t_max, g.src_power, g.exterior_angle);
}

// Adds each gradient to its matching handle; accum_grad skips empty handles and empty arrays.
void accum_state(const DfrStatesData<FloatAD> &h, const StateGrads &g, bool with_source) {
    accum_grad(h.edge_pos, g.edge_pos);
    accum_grad(h.edge_dir, g.edge_dir);
    accum_grad(h.edge_t_min, g.edge_t_min);
    accum_grad(h.edge_t_max, g.edge_t_max);
    accum_grad(h.exterior_angle, g.exterior_angle);
    if (with_source) {
        accum_grad(h.src, g.src);
        accum_grad(h.src_power, g.src_power);
    }
}

/// Scene-triangle and material tangents or gradients.
struct SharedGrads {
    // gain has one lane per material; the two vectors have one lane per triangle.
    Float gain;
    Vector3f tri_p0, tri_normal;
};

// ---------------------------------------------------------------------------
// First order

struct DfrDirectAccumOpInput {
    // Members appear in the order dfr_direct_accum_ad registers them.
    DfrStatesData<FloatAD> states;
    DfrMaterialData<FloatAD> material;
    Vector3fAD tri_p0, tri_normal, vertices;
    Vector3i faces;
    BoolAD active;
};

struct DfrChainAccumOpInput {
    // Members appear in the order dfr_chain_accum_ad registers them, with active ahead of the
    // triangle arrays.
    DfrStatesData<FloatAD> initial_states, recursive_states;
    DfrMaterialData<FloatAD> material;
    BoolAD active;
    Vector3fAD tri_p0, tri_normal, vertices;
    Vector3i faces;
};

/// The body both operations share; `Chain` selects the record and kernels.
template <bool Chain>
class DfrAccumOp : public ZarnCustomOp<DfrAccumData<FloatAD>,
                                       std::conditional_t<Chain, DfrChainAccumOpInput, DfrDirectAccumOpInput>> {
public:
    DfrOpCommon c;
    // Detached copies: for a chain, states holds the initial states; recursive is used only when
    // Chain is true.
    DfrStatesData<Float> states, recursive;
    DfrMaterialData<Float> material;

    const char *name() const override { return Chain ? "DfrChainAccum" : "DfrDirectAccum"; }

    // For a chain the initial states take the role the direct states play, so both share one code
    // path.
    const DfrStatesData<FloatAD> &state_handles() const {
        if constexpr (Chain)
            return this->input_handles.initial_states;
        else
            return this->input_handles.states;
    }

    // Fills only the primal inputs; tangents and gradients come from the fill_*_block helpers.
    template <typename P> void fill_inputs(P &p) {
        c.fill_common(p);
        DfrStatesData<Float> &a = states;
        p.state_count = state_count_of(a);
        // material_count is taken from the lane count of gain.
        p.material_count = (int32_t) material.gain.size();
        p.edge = edge_arrays<const float>(a);
        tptr3(p.src, a.src);
        p.src_power = fptr(a.src_power);
        p.exterior_angle = fptr(a.exterior_angle);
        p.prim0 = ptr(a.prim0);
        p.prim1 = ptr(a.prim1);
        p.mat_gain = fptr(material.gain);
        p.mat_valid = (const uint8_t *) ptr(material.valid);
        // The chain kernel reads both state records' edge indices and max_order; the direct kernel
        // instead reads each sample's captured state, material and u.
        if constexpr (Chain) {
            DfrStatesData<Float> &b = recursive;
            p.rec_state_count = state_count_of(b);
            p.max_order = c.options.max_order;
            p.edge_index = ptr(a.edge_index);
            p.rec_edge_index = ptr(b.edge_index);
            p.rec_edge = edge_arrays<const float>(b);
            p.rec_exterior_angle = fptr(b.exterior_angle);
            p.rec_prim0 = ptr(b.prim0);
            p.rec_prim1 = ptr(b.prim1);
        } else {
            p.capture_state = ptr(c.sample_record.state);
            p.capture_material = ptr(c.sample_record.material);
            p.capture_u = fptr(c.sample_record.u);
        }
    }

    /// The tangent part (forward step) or the gradient part (reverse step).
    template <typename P, typename Fill> static void fill_part(P &p, bool tangent, Fill &&fill) {
        // p.d and p.g share member names, so one filler lambda serves both steps, with PartT
        // picking const float or float.
        if (tangent)
            fill(p.d);
        else
            fill(p.g);
    }

    template <typename P> static void fill_state_block(P &p, StateGrads &a, bool tangent) {
        fill_part(p, tangent, [&a](auto &t) {
            using T = PartT<std::decay_t<decltype(t)>>;
            t.edge = edge_arrays<T>(a);
            tptr3(t.src, a.src);
            t.src_power = tptr<T>(a.src_power);
            t.exterior_angle = tptr<T>(a.exterior_angle);
        });
    }

    // Only the recursive edge arrays and exterior angle get tangent or gradient pointers;
    // recursive sources are not differentiated.
    static void fill_rec_block(DfrChainAccumADParams &p, StateGrads &b, bool tangent) {
        fill_part(p, tangent, [&b](auto &t) {
            using T = PartT<std::decay_t<decltype(t)>>;
            t.rec_edge = edge_arrays<T>(b);
            t.rec_exterior_angle = tptr<T>(b.exterior_angle);
        });
    }

    // Gain per material, p0 and normal per triangle; vertex tangents reach the kernel only through
    // the triangle members.
    template <typename P> static void fill_shared_block(P &p, SharedGrads &s, bool tangent) {
        fill_part(p, tangent, [&s](auto &t) {
            using T = PartT<std::decay_t<decltype(t)>>;
            t.mat_gain = tptr<T>(s.gain);
            tptr3(t.tri_p0, s.tri_p0);
            tptr3(t.tri_normal, s.tri_normal);
        });
    }

    using Params = std::conditional_t<Chain, DfrChainAccumADParams, DfrDirectAccumADParams>;

    void forward() override {
        // Tangents are built at full cell width even without samples, so the outputs always
        // receive one, all zeros in that case.
        DfrAccumData<Float> t = zero_tangents(c.cells());
        if (c.sample_record.count > 0) {
            // The scene is checked only when there are samples to differentiate.
            c.check_scene();
            // Widths come from the detached arrays, so a tangent of any other width reads as
            // zeros.
            const size_t ws = states.edge_index.size(), wm = material.gain.size();
            const size_t wt = c.tri_p0.x().size(), wv = c.vertices.x().size();
            // tb stays default-constructed for the direct operation; its empty arrays become null
            // pointers.
            StateGrads ta = read_state_tangents(state_handles(), ws, true), tb;
            if constexpr (Chain)
                tb = read_state_tangents(this->input_handles.recursive_states, recursive.edge_index.size(), false);
            SharedGrads ts;
            ts.gain = read_grad(this->input_handles.material.gain, wm);
            const Vector3f dv = read_grad(this->input_handles.vertices, wv);
            // Triangle tangents are derived from the vertex tangents through the faces, not read
            // from the tri_p0 and tri_normal handles.
            std::tie(ts.tri_p0, ts.tri_normal) = dfr_triangle_tangents(c.vertices, c.faces, dv, wt);
            schedule_state(ta);
            schedule_state(tb);
            dr::schedule(ts.gain, ts.tri_p0, ts.tri_normal, t.power, t.field_x);
            // One evaluation gives every array memory before its pointer is taken below.
            dr::eval();

            Params p;
            // zero_fill clears every pointer and count, so any member left unfilled reads as null
            // or zero in the kernel.
            shared::optix::zero_fill(p);
            fill_inputs(p);
            fill_state_block(p, ta, true);
            if constexpr (Chain)
                fill_rec_block(p, tb, true);
            fill_shared_block(p, ts, true);
            p.out_d_power = gptr(t.power);
            p.out_d_field_x_re = gptr(t.field_x.entry(0));
            dfr_direct_accum_ad_gpu(DfrAdStep::Forward, p);
        }
        // Reached with or without samples.
        set_output_tangents(this->output_handles, t);
    }

    void backward() override {
        // Without samples this operation passes no gradient to any input.
        if (c.sample_record.count <= 0)
            return;
        const size_t wt = c.tri_p0.x().size(), wv = c.vertices.x().size();
        // Each gradient has its own member's width, so it can be added to that handle whatever
        // width the caller gave it.
        StateGrads ga = zero_state_grads(states, true), gb;
        if constexpr (Chain)
            gb = zero_state_grads(recursive, false);
        SharedGrads gs;
        gs.gain = zeros_own(material.gain.size());
        // Per-triangle gradients, turned into vertex gradients once the kernel is done.
        gs.tri_p0 = zeros_own3(wt);
        gs.tri_normal = zeros_own3(wt);
        const size_t cells = (size_t) c.cells();
        // Only the gradients of power and the real part of field_x are passed on; the other five
        // outputs' gradients are not read.
        Float g_power = read_grad(this->output_handles.power, cells);
        Float g_field = read_grad(this->output_handles.field_x.entry(0), cells);
        schedule_state(ga);
        schedule_state(gb);
        dr::schedule(gs.gain, gs.tri_p0, gs.tri_normal, g_power, g_field);
        dr::eval();

        Params p;
        shared::optix::zero_fill(p);
        // The same primal inputs as the forward step, then read-only output gradients and writable
        // input gradients.
        fill_inputs(p);
        p.g_power = fptr(g_power);
        p.g_field_x_re = fptr(g_field);
        fill_state_block(p, ga, false);
        if constexpr (Chain)
            fill_rec_block(p, gb, false);
        fill_shared_block(p, gs, false);
        dfr_direct_accum_ad_gpu(DfrAdStep::Reverse, p);

        // The per-triangle p0 and normal gradients are sent back to the vertices the faces name.
        Vector3f gv = dfr_triangle_vertex_grads(c.vertices, c.faces, gs.tri_p0, gs.tri_normal, wv);
        // Evaluated before accumulation so that every scatter into gv is complete.
        dr::eval(gv);
        accum_state(state_handles(), ga, true);
        if constexpr (Chain)
            accum_state(this->input_handles.recursive_states, gb, false);
        accum_grad(this->input_handles.material.gain, gs.gain);
        accum_grad(this->input_handles.vertices, gv);
    }
};

using DfrDirectAccumOp = DfrAccumOp<false>;
using DfrChainAccumOp = DfrAccumOp<true>;

/// Registration of the scene-geometry inputs and the detached copies every
/// operation keeps.
template <typename Op>
void take_scene(Op &op, Scene &scene, const Vector3fAD &tri_p0, const Vector3fAD &tri_normal,
                const Vector3fAD &vertices, const Vector3i &faces) {
    // The scene is held by a raw pointer; only the liveness token shows later whether it still
    // exists.
    op.c.scene = &scene;
    op.c.scene_alive = scene.liveness;
    op.c.tri_p0 = dr::detach<false>(tri_p0);
    op.c.tri_normal = dr::detach<false>(tri_normal);
    op.c.vertices = dr::detach<false>(vertices);
    op.c.faces = faces;
    // e1 and e2 come from the scene's JIT triangle info, not from the caller's arrays.
    op.c.tri_e1 = scene.triangle_info_jit.e1;
    op.c.tri_e2 = scene.triangle_info_jit.e2;
}

} // namespace

// ---------------------------------------------------------------------------
// Triangle geometry

std::pair<Vector3f, Vector3f> dfr_triangle_tangents(const Vector3f &vertices, const Vector3i &faces,
                                                    const Vector3f &d_vertices, size_t triangle_count) {
    const size_t nv = vertices.x().size();
    // Any size mismatch, faces lanes differing from triangle_count among them, gives zero tangents
    // for every triangle.
    if (triangle_count == 0 || nv == 0 || d_vertices.x().size() != nv || faces.x().size() != triangle_count)
        return { dr::zeros<Vector3f>(triangle_count), dr::zeros<Vector3f>(triangle_count) };
    // ok masks out faces with an index outside [0, nv); the masked gathers give zeros for them.
    Bool ok = true;
    UInt32 id[3];
    for (int k = 0; k < 3; ++k) {
        ok = ok && faces[k] >= 0 && faces[k] < (int32_t) nv;
        id[k] = UInt32(faces[k]);
    }
    const Vector3f A = dr::gather<Vector3f>(vertices, id[0], ok), B = dr::gather<Vector3f>(vertices, id[1], ok),
                   C = dr::gather<Vector3f>(vertices, id[2], ok);
    const Vector3f dA = dr::gather<Vector3f>(d_vertices, id[0], ok), dB = dr::gather<Vector3f>(d_vertices, id[1], ok),
                   dC = dr::gather<Vector3f>(d_vertices, id[2], ok);
    const Vector3f e1 = B - A, e2 = C - A, cr = dr::cross(e1, e2);
    // Product rule for the cross product: d(e1 x e2) = de1 x e2 + e1 x de2.
    const Vector3f dc = dr::cross(dB - dA, e2) + dr::cross(e1, dC - dA);
    const Float l = dr::norm(cr);
    // A cross-product length at or below 1e-5 counts as degenerate and gets a zero normal tangent.
    const Bool live = l > 1e-5f;
    const Float inv = dr::select(live, dr::rcp(l), 0.f);
    const Vector3f n = cr * inv;
    // Drops the part of dc along n and divides by the length. For e1 = (1,0,0), e2 = (0,1,0) and
    // dC = (0,0,1) with A and B fixed: dc = (0,-1,0), n = (0,0,1), the dot is 0, so dn = (0,-1,0).
    const Vector3f dn = dr::select(live, (dc - n * dr::dot(n, dc)) * inv, 0.f);
    // The p0 tangent is dA because p0 is vertex A.
    return { dA, dn };
}

Vector3f dfr_triangle_vertex_grads(const Vector3f &vertices, const Vector3i &faces, const Vector3f &g_p0,
                                   const Vector3f &g_normal, size_t vertex_count) {
    // Storage of its own, since scatter_reduce adds into it.
    Vector3f out = zeros_own3(vertex_count);
    const size_t nt = faces.x().size();
    // Any size mismatch returns all-zero vertex gradients.
    if (vertex_count == 0 || nt == 0 || vertices.x().size() != vertex_count || g_p0.x().size() != nt ||
        g_normal.x().size() != nt)
        return out;
    Bool ok = true;
    UInt32 id[3];
    for (int k = 0; k < 3; ++k) {
        ok = ok && faces[k] >= 0 && faces[k] < (int32_t) vertex_count;
        id[k] = UInt32(faces[k]);
    }
    const Vector3f A = dr::gather<Vector3f>(vertices, id[0], ok), B = dr::gather<Vector3f>(vertices, id[1], ok),
                   C = dr::gather<Vector3f>(vertices, id[2], ok);
    const Vector3f e1 = B - A, e2 = C - A, cr = dr::cross(e1, e2);
    const Float l = dr::norm(cr);
    const Bool live = l > 1e-5f;
    const Float inv = dr::select(live, dr::rcp(l), 0.f);
    const Vector3f n = cr * inv;
    // Adjoint of the normalisation: the part of g_normal along n is dropped and the rest divided
    // by the length, matching the forward tangent.
    const Vector3f gc = dr::select(live, (g_normal - n * dr::dot(n, g_normal)) * inv, 0.f);
    // Adjoints of c = e1 x e2: e1 receives e2 x gc and e2 receives gc x e1.
    const Vector3f ge1 = dr::cross(e2, gc), ge2 = dr::cross(gc, e1);
    // A gets g_p0 directly, minus both edge gradients, because e1 = B - A and e2 = C - A.
    const Vector3f g0 = g_p0 - ge1 - ge2;
    for (int k = 0; k < 3; ++k) {
        // Add sums the contributions of every triangle that shares a vertex; masked faces add
        // nothing.
        dr::scatter_reduce(ReduceOp::Add, out[k], g0[k], id[0], ok);
        dr::scatter_reduce(ReduceOp::Add, out[k], ge1[k], id[1], ok);
        dr::scatter_reduce(ReduceOp::Add, out[k], ge2[k], id[2], ok);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Operations

DfrAccumData<FloatAD> dfr_direct_accum_ad(Scene &scene, const DfrStatesData<FloatAD> &states, const DfrGrid &grid,
                                          const DfrMaterialData<FloatAD> &material, const DfrOptions &options,
                                          const Vector3fAD &tri_p0, const Vector3fAD &tri_normal,
                                          const Vector3fAD &vertices, const Vector3i &faces, const BoolAD &active) {
    // nanobind::ref holds a reference to the operation while it is filled and registered.
    nanobind::ref<DfrDirectAccumOp> op = new DfrDirectAccumOp();
    DfrDirectAccumOpInput &h = op->input_handles;
    // Registered in the input record's member order: states, material, the three triangle arrays,
    // then faces and active.
    h.states = register_states(*op, states);
    h.material = register_material(*op, material);
    h.tri_p0 = register_handle(*op, tri_p0, true);
    h.tri_normal = register_handle(*op, tri_normal, true);
    h.vertices = register_handle(*op, vertices, true);
    register_empty(*op, true); // faces
    register_empty(*op, true); // active
    op->c.grid = grid;
    op->c.options = options;
    op->states = detach_states(states);
    op->material = detach_material(material);
    op->c.active = dr::detach<false>(active);
    take_scene(*op, scene, tri_p0, tri_normal, vertices, faces);

    // The record is made before the primal run, which writes into it; a null slot means no
    // samples, and the run then captures nothing.
    DfrSampleRecord *slot = op->c.prepare_record();
    DfrAccumData<Float> primal;
    {
        // The slot is set only for the JIT call; the scope restores it before the outputs are
        // attached.
        CaptureSlotScope scope(slot);
        // The JIT overload runs on the detached copies.
        primal = scene.accum_dfr_direct(op->states, op->c.grid, op->material, op->c.options, op->c.active);
    }
    return attach_outputs(*op, primal);
}

DfrAccumData<FloatAD> dfr_chain_accum_ad(Scene &scene, const DfrStatesData<FloatAD> &initial_states,
                                         const DfrStatesData<FloatAD> &recursive_states, const DfrGrid &grid,
                                         const DfrMaterialData<FloatAD> &material, const DfrOptions &options,
                                         const Vector3fAD &tri_p0, const Vector3fAD &tri_normal,
                                         const Vector3fAD &vertices, const Vector3i &faces, const BoolAD &active) {
    nanobind::ref<DfrChainAccumOp> op = new DfrChainAccumOp();
    DfrChainAccumOpInput &h = op->input_handles;
    // The same steps as the direct operation with two state records, registered in
    // DfrChainAccumOpInput's member order.
    h.initial_states = register_states(*op, initial_states);
    h.recursive_states = register_states(*op, recursive_states);
    h.material = register_material(*op, material);
    register_empty(*op, true); // active
    h.tri_p0 = register_handle(*op, tri_p0, true);
    h.tri_normal = register_handle(*op, tri_normal, true);
    h.vertices = register_handle(*op, vertices, true);
    register_empty(*op, true); // faces
    op->c.grid = grid;
    op->c.options = options;
    op->states = detach_states(initial_states);
    op->recursive = detach_states(recursive_states);
    op->material = detach_material(material);
    op->c.active = dr::detach<false>(active);
    take_scene(*op, scene, tri_p0, tri_normal, vertices, faces);

    DfrSampleRecord *slot = op->c.prepare_record();
    DfrAccumData<Float> primal;
    {
        CaptureSlotScope scope(slot);
        primal = scene.accum_dfr(op->states, op->recursive, op->c.grid, op->material, op->c.options, op->c.active);
    }
    return attach_outputs(*op, primal);
}

// ---------------------------------------------------------------------------
// The differentiable overloads of the scene: their first checks, then the
// operation (whose primal run makes the others).

namespace {
// Name prefixes for the error messages of the two overloads.
constexpr OpError fail_direct{"Scene::accum_dfr_direct()"}, fail_chain{"Scene::accum_dfr()"};

/// The grid's cell count and, beside the outputs, the sample record the
/// operation keeps for its derivatives (a flag and four numbers per sample,
/// made before the primal run), within what the process can have.
void check_ad_outputs(const DfrGrid &grid, const DfrOptions &options, const OpError &fail) {
    // The same total prepare_record computes later, so the check covers the record that will be
    // made.
    const int64_t T = shared::multipath::dfr_sample_counts((uint32_t) options.strategy_mask, options.samples,
                                                           options.direct_samples, options.keller_samples,
                                                           options.suffix_samples)
                          .total;
    // 17 bytes per sample: one byte for the valid flag and four 4-byte values for state, cell,
    // material and u.
    constexpr uint64_t kSampleBytes = 1 + 4 * 4;
    // Out-of-range totals count as nothing here, as prepare_record makes no record for them
    // either.
    const uint64_t kept = T > 0 && T <= INT32_MAX ? (uint64_t) T : 0;
    // For 1000 samples this adds 17000 bytes to the cell check and the text " and 1000 samples x
    // 17 bytes" to its message.
    dfr_host::grid_cells(grid, fail, kept * kSampleBytes,
                         kept ? " and " + std::to_string(kept) + " samples x " + std::to_string(kSampleBytes) + " bytes"
                              : std::string());
}
} // namespace

DfrAccumData<FloatAD> Scene::accum_dfr_direct(const DfrStatesData<FloatAD> &states, const DfrGrid &grid,
                                              const DfrMaterialData<FloatAD> &material, const DfrOptions &options,
                                              const BoolAD &active) {
    ScopedAuditGroup group(kAuditAccumDfr);
    // false selects the direct checks; the chain overload passes true.
    dfr_host::check_accum_call(*this, grid, options, false, fail_direct);
    check_ad_outputs(grid, options, fail_direct);
    // Passes the scene's AD triangle p0 and face normal and its geometry, so derivatives can reach
    // them.
    return dfr_direct_accum_ad(*this, states, grid, material, options, triangle_info_ad.p0,
                               triangle_info_ad.face_normal, geometry.vertices, geometry.faces, active);
}

DfrAccumData<FloatAD> Scene::accum_dfr(const DfrStatesData<FloatAD> &initial_states,
                                       const DfrStatesData<FloatAD> &recursive_states, const DfrGrid &grid,
                                       const DfrMaterialData<FloatAD> &material, const DfrOptions &options,
                                       const BoolAD &active) {
    ScopedAuditGroup group(kAuditAccumDfr);
    dfr_host::check_accum_call(*this, grid, options, true, fail_chain);
    check_ad_outputs(grid, options, fail_chain);
    // Like the direct overload, with the chain's two state records.
    return dfr_chain_accum_ad(*this, initial_states, recursive_states, grid, material, options, triangle_info_ad.p0,
                              triangle_info_ad.face_normal, geometry.vertices, geometry.faces, active);
}

} // namespace zarn
