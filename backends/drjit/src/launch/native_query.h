// The host path every native multipath query shares: the checks of the scene
// and of the widths it hands to native code, and the backend of its launch
// (the OptiX launch pipelines in the scene's slots, or the software backend's
// run entry points). Each query host states only what is its own: its checks,
// its launch record and its result.
#pragma once

#include "launch/launch_pipeline.h"
#include "platform/errors.h"
#include "platform/target.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"
#include "shared/optix/record_parts.h"

#include <drjit-core/jit.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarn::native {

/// "scene is not built.", then "scene has pending updates. Call Scene::sync() first.", through `fail`.
void check_synced(const Scene &scene, const OpError &fail);

/// Device pointer of an evaluated array; null for an empty one.
template <typename T> auto *ptr(T &a) { return a.size() == 0 ? nullptr : a.data(); }

/// `x` at n lanes, a one-lane array gathered to n lanes (bit for bit, -0 kept).
template <typename T> T broadcast(const T &x, size_t n) { return dr::gather<T>(x, dr::zeros<UInt32>(n)); }

/// `x` at `width` lanes by adding zeros to a narrower array, the form the
/// trace and EPC queries widen with (a -0 lane becomes +0).
template <typename T> T widen(const T &x, size_t width) { return x.size() == width ? x : x + dr::zeros<T>(width); }
template <typename V> V widen3(const V &v, size_t w) { return V(widen(v.x(), w), widen(v.y(), w), widen(v.z(), w)); }

/// The width rule of every native read: `w` is 1 or n, else fail(message).
inline void check_width(size_t w, size_t n, const OpError &fail, const char *message) {
    if (w != n && w != 1)
        fail(message);
}

/// A member read at n lanes: one lane is broadcast, any other width than n
/// refused with `message` (native code reads n lanes of every component).
template <typename T> T at_width(const T &x, size_t n, const OpError &fail, const char *message) {
    if (x.size() == n)
        return x;
    if (x.size() == 1)
        return broadcast(x, n);
    fail(message);
}

template <typename V> V at_width3(const V &v, size_t n, const OpError &fail, const char *message) {
    return V(at_width(v.x(), n, fail, message), at_width(v.y(), n, fail, message), at_width(v.z(), n, fail, message));
}

/// Width of a 3-vector shared by every item or given per item: each
/// component has one lane or `n`, else fail(message); n when any has n, else 1.
template <typename V> size_t shared_width3(const V &v, size_t n, const OpError &fail, const std::string &message) {
    size_t w = 1;
    for (size_t c = 0; c < 3; ++c) {
        const size_t s = v.entry(c).size();
        if (s != 1 && s != n)
            fail(message);
        if (s == n)
            w = n;
    }
    return w;
}

/// "material payload must not be empty.", then "... fields must have matching
/// widths.": every field against `reference` (the width of the field the
/// query counts by). Returns `reference`.
template <typename M> size_t check_material(const M &m, size_t reference, const OpError &fail) {
    if (reference < 1)
        fail("material payload must not be empty.");
    if (m.eta_r.size() != reference || m.sigma.size() != reference || m.gain.size() != reference ||
        m.mu_r.size() != reference || m.valid.size() != reference)
        fail("material payload fields must have matching widths.");
    return reference;
}

/// The first three checks of every receiver grid: axis, resolution, ordered bounds.
template <typename G> void check_grid_shape(const G &grid, const OpError &fail) {
    if ((unsigned) grid.axis > 2u)
        fail("grid.axis must be 0, 1, or 2.");
    if (grid.resolution0 < 1 || grid.resolution1 < 1)
        fail("grid resolution must be positive.");
    if (!(grid.coord0_max > grid.coord0_min && grid.coord1_max > grid.coord1_min))
        fail("grid bounds must be ordered.");
}

/// The rays of a launch as the device reads them (JIT values at the launch
/// width), and the mask of the rays it follows.
struct RayLanes {
    Float ox, oy, oz, dx, dy, dz, tmax;
    Bool valid;

    /// Points a record's origins, directions and extents at the lanes (after evaluation).
    void put(const float *(&o)[3], const float *(&d)[3], const float *&t) {
        o[0] = ox.data();
        o[1] = oy.data();
        o[2] = oz.data();
        d[0] = dx.data();
        d[1] = dy.data();
        d[2] = dz.data();
        t = tmax.data();
    }
};

/// The scene-wide triangle rows and face offsets as a launch record reads
/// them: handles of the scene's arrays (each host keeps its own evaluation
/// point for them).
struct SceneRows {
    Vector3f p0, e1, e2, normal;
    Int32 face_offsets;
    int32_t mesh_count;

    explicit SceneRows(const Scene &scene)
        : p0(scene.triangle_info_jit.p0), e1(scene.triangle_info_jit.e1), e2(scene.triangle_info_jit.e2),
          normal(scene.triangle_info_jit.face_normal), face_offsets(scene.mesh_face_offsets),
          mesh_count((int32_t) scene.num_meshes) {}

    size_t triangle_count() const { return p0.x().size(); }

    /// The rows as a launch record carries them (after evaluation; null for
    /// a scene without triangles).
    shared::optix::TriangleRows rows() {
        shared::optix::TriangleRows t;
        for (size_t a = 0; a < 3; ++a) {
            t.p0[a] = ptr(p0.entry(a));
            t.e1[a] = ptr(e1.entry(a));
            t.e2[a] = ptr(e2.entry(a));
            t.normal[a] = ptr(normal.entry(a));
        }
        return t;
    }

    /// The rows, the face offsets and both counts of a reflection record.
    template <typename P> void fill(P &p) {
        p.tri = rows();
        p.face_offsets = ptr(face_offsets);
        p.mesh_count = (decltype(p.mesh_count)) mesh_count;
        p.triangle_count = (decltype(p.triangle_count)) triangle_count();
    }
};

/// A receiver grid as the reflection records carry it.
template <typename G> shared::optix::GridRecord grid_record(const G &g) {
    return { g.axis, g.position, g.coord0_min, g.coord0_max, g.coord1_min, g.coord1_max, g.resolution0, g.resolution1 };
}

/// Evaluated per-triangle material as the reflection accumulation reads it.
template <typename M> shared::optix::MaterialRows material_rows(M &m) {
    return { m.eta_r.data(), m.sigma.data(), m.gain.data(), m.mu_r.data(), (const uint8_t *) m.valid.data() };
}

/// The backend of one native launch: OptiX launch pipelines in the scene's
/// slots, or the software backend.
class NativeLaunch {
public:
    /// Reads the scene's trace backend once; on OptiX also takes the launch
    /// scenes and refuses through `fail` unless they are ready.
    NativeLaunch(Scene &scene, const OpError &fail);

    bool software() const { return software_; }
    /// Whether the launch traces a split scene (never on the software backend).
    bool split() const { return !software_ && scenes_.split != 0; }

    /// The pipeline of `slot`, made on first use; OptiX backend only.
    OptixLaunchPipeline &pipeline(LaunchPipelineSlot slot);

    /// The traversables of an OptiX launch and its split flag (named `split`
    /// or `trace_dynamic`); nothing on the software backend.
    template <typename P> void fill_scenes(P &p) const {
        if (software_)
            return;
        p.traversable = scenes_.primary->ias_handle();
        if (scenes_.dynamic && scenes_.dynamic->is_built())
            p.traversable_dynamic = scenes_.dynamic->ias_handle();
        if constexpr (names_split<P>::value)
            p.split = scenes_.split;
        else
            p.trace_dynamic = scenes_.split ? 1 : 0;
    }

    /// Native code reads the inputs and writes the cleared outputs by raw
    /// pointer: both are complete first. OptiX: the pipeline of every slot,
    /// then raygen 0 of each in turn over n items, then (`wait_after`) a wait
    /// for them. Software: `software(backend, copy of p)`.
    template <typename P, typename Software>
    void run(const P &p, int32_t n, const std::vector<LaunchPipelineSlot> &slots, Software &&software,
             bool wait_after = false) {
        if (software_) {
            jit_sync_thread();
            P q = p;
            software(scene_.cuda_backend(), q);
            return;
        }
        for (LaunchPipelineSlot slot : slots)
            pipeline(slot);
        jit_sync_thread();
        for (LaunchPipelineSlot slot : slots)
            pipeline(slot).launch(0, &p, sizeof(P), n);
        if (wait_after)
            jit_sync_thread();
    }

private:
    template <typename P, typename = void> struct names_split : std::false_type {};
    template <typename P> struct names_split<P, std::void_t<decltype(P::split)>> : std::true_type {};

    Scene &scene_;
    bool software_;
    OptixLaunchScenes scenes_;
};

} // namespace zarn::native
