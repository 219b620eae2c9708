// The differentiable reflection accumulation: the chains are traced first
// (lazily for one bounce, natively for more), then a host loop over the
// bounces carries each ray's complex field through Fresnel reflections with
// Dr.Jit AD arithmetic and scatter-adds the field of every reflected segment
// that crosses the receiver plane, so that gradients reach the transmitter,
// the rays, the geometry and the material.
#include "reflection/accum_ad_math.h"
#include "reflection/reflection_accumulation.h"
#include "reflection/reflection_trace.h"
#include "reflection/reflection_trace_device.h"

#include "scene/scene.h"

#include <drjit/complex.h>
#include <drjit/math.h>

#include <stdexcept>
#include <string>

namespace zarn {

namespace {

using namespace accum_ad;
using accum_detail::fail;
using Vec = V3<FloatAD>;
using CVec = CV3<FloatAD>;

/// The chain of one bounce from the lazy trace, with its trailing segment.
ReflectionChainData<FloatAD> one_bounce_chain(Scene &scene, const RayData<FloatAD> &ray, size_t R,
                                              const BoolAD &active) {
    ReflectionChainData<FloatAD> chain(R, 1, 0, true, true, "Scene::accumulate_reflections()");
    zarn::one_bounce_chain(scene, ray, active, ReflectionTraceOptions(), true, false, chain);
    return chain;
}

FloatAD axis_of(const Vec &v, int axis) { return v.entry((size_t) axis); }

/// The walk reads every component at R lanes (one lane broadcast).
void check_widths(const RayData<FloatAD> &ray, const Vector3fAD &tx_position, const Vector3fAD &tx_polarization,
                  size_t R) {
    const char *ray_msg = "ray fields must have matching widths.";
    for (size_t a = 0; a < 3; ++a) {
        native::check_width(ray.o.entry(a).size(), R, fail, ray_msg);
        native::check_width(ray.d.entry(a).size(), R, fail, ray_msg);
        native::check_width(tx_position.entry(a).size(), R, fail, "tx_position width must be 1 or match ray count.");
        native::check_width(tx_polarization.entry(a).size(), R, fail,
                            "tx_polarization width must be 1 or match ray count.");
    }
    native::check_width(ray.tmax.size(), R, fail, ray_msg);
}

/// One reflection of the walk: where it happened and what arrived there.
struct Reflection {
    Vec p, n, d_in, s_in;
    Int32AD g;
    FloatAD P_in;
};

/// The walk of every ray along its chain: its field, direction, image source
/// and length so far, and the sums it adds into the result.
struct AdWalk {
    const ReflectionChainData<FloatAD> &chain;
    const AccumGrid &grid;
    const AccumOptions &options;
    const MaterialData<FloatAD> &material;
    size_t R;
    int B;
    float wavelength, wl_4pi, k_eff, sa, area, ext0, ext1;
    int axis, i0, i1, cap;

    BoolAD alive;
    Vec o, d, d0, s;
    CVec E;
    FloatAD L;
    UInt32AD ray_id, base;
    Int32AD bounce_count;
    FloatAD power, field[6];
    Int32AD count;

    /// The start of every ray: at its origin, with the transmitter's
    /// polarization across its direction.
    AdWalk(const ReflectionChainData<FloatAD> &chain_, const AccumGrid &grid_, const AccumOptions &options_,
           const MaterialData<FloatAD> &material_, const RayData<FloatAD> &ray, const Vec &d_unit,
           const Vector3fAD &tx_position, const Vector3fAD &tx_polarization, const BoolAD &active,
           AccumResultData<FloatAD> &result, size_t R_, int B_)
        : chain(chain_), grid(grid_), options(options_), material(material_), R(R_), B(B_) {
        wavelength = options.wavelength;
        wl_4pi = wavelength / (4.f * 3.14159265358979f);
        k_eff = options.k != 0.f ? options.k : 2.f * 3.14159265358979f / wavelength;
        sa = options.solid_angle_per_ray, area = options.cell_area;
        ext0 = grid.coord0_max - grid.coord0_min, ext1 = grid.coord1_max - grid.coord1_min;
        axis = grid.axis;
        i0 = axis == 0 ? 1 : 0, i1 = axis == 2 ? 1 : 2;
        cap = options.wedge_capacity;

        alive = active || dr::zeros<BoolAD>(R);
        o = broadcast_to(ray.o, R);
        d = broadcast_to(Vec(d_unit), R);
        d0 = d;
        s = broadcast_to(Vec(tx_position), R);
        const Vec P = broadcast_to(Vec(tx_polarization), R);
        const Vec q = P - d * dot3(P, d);
        const Vec f = perpendicular_from(d, P);
        E = CVec{ dr::select(sqnorm(q) > 1e-12f, normalize_or(q, f), f),
                  Vec(dr::zeros<FloatAD>(R), dr::zeros<FloatAD>(R), dr::zeros<FloatAD>(R)) };
        L = dr::zeros<FloatAD>(R);
        ray_id = dr::arange<UInt32AD>(R);
        base = ray_id * (uint32_t) B;
        bounce_count = chain.bounce_count;

        power = result.reflection_power;
        field[0] = dr::real(result.reflection_field_x), field[1] = dr::imag(result.reflection_field_x);
        field[2] = dr::real(result.reflection_field_y), field[3] = dr::imag(result.reflection_field_y);
        field[4] = dr::real(result.reflection_field_z), field[5] = dr::imag(result.reflection_field_z);
        count = result.reflection_count;
    }

    /// The reflection at row `idx` of the rays in `m`: the field through the Fresnel
    /// coefficients, the direction and the image source mirrored.
    Reflection reflect(const BoolAD &m, const UInt32AD &idx) {
        Reflection h;
        h.p = Vec(dr::gather<FloatAD>(chain.hit_points.x(), idx, m), dr::gather<FloatAD>(chain.hit_points.y(), idx, m),
                  dr::gather<FloatAD>(chain.hit_points.z(), idx, m));
        Vec n(dr::gather<FloatAD>(chain.geo_normals.x(), idx, m), dr::gather<FloatAD>(chain.geo_normals.y(), idx, m),
              dr::gather<FloatAD>(chain.geo_normals.z(), idx, m));
        n = n * dr::rsqrt(sqnorm(n));
        n = dr::select(dot3(d, n) > 0.f, -n, n);
        h.n = n;
        h.g = dr::gather<Int32AD>(chain.global_prim_ids, idx, m);

        h.d_in = d, h.s_in = s;
        h.P_in = field_power(E) * sa;
        s = dr::select(m, s - n * (2.f * dot3(s - h.p, n)), s);
        CVec E2;
        Vec r;
        reflect_field(material, wavelength, E, d, n, h.g, m, E2, r);
        d = dr::select(m, r, d);
        o = dr::select(m, h.p, o);
        const Vec zero3 = constant3<FloatAD>(0.f, 0.f, 0.f);
        E.re = dr::select(m, E2.re, zero3);
        E.im = dr::select(m, E2.im, zero3);
        const FloatAD t_b = dr::gather<FloatAD>(chain.t, idx, m);
        L = dr::select(m, L + t_b, L);
        return h;
    }

    /// The wedge event of reflection b, in its sampled slot.
    void record_wedge(int b, const BoolAD &m, const Reflection &h, WedgeEventsData<FloatAD> &we) {
        const UInt32AD slot = (ray_id * (uint32_t) B + (uint32_t) b) / (uint32_t) options.wedge_sample_stride;
        const BoolAD w = m && (slot < (uint32_t) cap);
        dr::scatter(we.ray_index, Int32AD(ray_id), slot, w);
        dr::scatter(we.prim_id, h.g, slot, w);
        dr::scatter(we.bounce_depth, Int32AD(b), slot, w);
        dr::scatter(we.src_power, h.P_in, slot, w);
        for (size_t a = 0; a < 3; ++a) {
            dr::scatter(we.hit_points.entry(a), h.p.entry(a), slot, w);
            dr::scatter(we.normals.entry(a), h.n.entry(a), slot, w);
            dr::scatter(we.directions.entry(a), h.d_in.entry(a), slot, w);
            dr::scatter(we.source_points.entry(a), h.s_in.entry(a), slot, w);
            dr::scatter(we.initial_directions.entry(a), d0.entry(a), slot, w);
        }
        dr::scatter_reduce(ReduceOp::Add, we.count, Int32AD(1), dr::zeros<UInt32AD>(R), w);
    }

    /// Adds the field of the segment leaving reflection b to the cell where
    /// it crosses the receiver plane.
    void deposit_crossing(int b, const BoolAD &m, const UInt32AD &idx) {
        // Extent of the segment leaving this reflection, from the reflection
        // point: the chain's segments start 1e-5 along their direction.
        const int b1 = b + 1;
        FloatAD seg = chain.trailing_t;
        if (b1 < B)
            seg = dr::select(bounce_count > b1, dr::gather<FloatAD>(chain.t, idx + 1u, m), chain.trailing_t);
        seg = seg + 1e-5f;

        // Receiver crossing, from the reflection point as on the device: the
        // same slopes cross, divided by the slope itself (a divisor pushed
        // off zero moves the crossing along the segment), and the same
        // crossings count.
        const FloatAD a = axis_of(d, axis);
        const BoolAD crosses = dr::abs(a) > 1e-6f;
        const FloatAD tc = ((float) grid.position - axis_of(o, axis)) / dr::select(crosses, a, 1.f);
        const Vec x = o + d * tc;
        const FloatAD c0 = x.entry((size_t) i0), c1 = x.entry((size_t) i1);
        const BoolAD hit = (field_power(E) > 0.f) && m && crosses && (tc > multipath::kReflectionTmin) &&
                           (tc < seg) && (c0 >= grid.coord0_min) && (c0 < grid.coord0_max) &&
                           (c1 >= grid.coord1_min) && (c1 < grid.coord1_max);
        const Int32AD ix = dr::minimum(dr::maximum(Int32AD(detached((c0 - grid.coord0_min) / ext0) * grid.resolution0),
                                                   0), grid.resolution0 - 1);
        const Int32AD iy = dr::minimum(dr::maximum(Int32AD(detached((c1 - grid.coord1_min) / ext1) * grid.resolution1),
                                                   0), grid.resolution1 - 1);
        const UInt32AD cell = UInt32AD(iy * grid.resolution0 + ix);
        Vec xp = x;
        xp.entry((size_t) axis) = dr::full<FloatAD>(grid.position, R);
        const FloatAD dist = dr::maximum(dr::sqrt(sqnorm(xp - s)), 1e-6f);
        const FloatAD amp = wl_4pi / dist * dr::sqrt(dr::maximum((sa / area) * dist * dist /
                                                                 dr::maximum(dr::abs(a), 1e-6f), 0.f));
        const FloatAD phi = wave::phase(k_eff, dist);
        const FloatAD cs = dr::cos(phi), sn = dr::sin(phi);
        // c = E * amp * (cos phi - i sin phi)
        CVec c{ (E.re * cs + E.im * sn) * amp, (E.im * cs - E.re * sn) * amp };
        const FloatAD pc = field_power(c);
        const BoolAD add = hit && (dr::abs(pc) < record_detail::kInf) && (pc > 0.f);
        dr::scatter_reduce(ReduceOp::Add, power, pc, cell, add);
        for (size_t j = 0; j < 3; ++j) {
            dr::scatter_reduce(ReduceOp::Add, field[2 * j], c.re.entry(j), cell, add);
            dr::scatter_reduce(ReduceOp::Add, field[2 * j + 1], c.im.entry(j), cell, add);
        }
        dr::scatter_reduce(ReduceOp::Add, count, Int32AD(1), dr::zeros<UInt32AD>(R), add);
    }

    /// Which rays go on after a reflection. No ray is ended at random here,
    /// so no roulette weight is due: the result is the expectation of the
    /// device path.
    void carry_on(const BoolAD &m) {
        alive = m;
        if (options.stop_threshold > 0.f) {
            const FloatAD fl = wl_4pi / dr::maximum(L, 1e-5f);
            alive = m && (field_power(E) * fl * fl > options.stop_threshold);
        }
    }

    void into(AccumResultData<FloatAD> &result) const {
        result.reflection_power = power;
        result.reflection_field_x = dr::Complex<FloatAD>(field[0], field[1]);
        result.reflection_field_y = dr::Complex<FloatAD>(field[2], field[3]);
        result.reflection_field_z = dr::Complex<FloatAD>(field[4], field[5]);
        result.reflection_count = count;
    }
};

} // namespace

AccumResultData<FloatAD> Scene::accumulate_reflections(const RayData<FloatAD> &ray, const Vector3fAD &tx_position,
                                                       const AccumGrid &grid, const MaterialData<FloatAD> &material,
                                                       int max_bounces, const AccumOptions &options,
                                                       const BoolAD &active, const Vector3fAD &tx_polarization) {
    const int64_t cells = accum_detail::check_call(*this, max_bounces, grid, options);
    const int B = max_bounces;
    const size_t R = ray.o.x().size();
    const int C = (int) cells;
    if (R > 0)
        check_widths(ray, tx_position, tx_polarization, R);

    // Chains in units of length: unit directions and the caller's extent.
    // Rounded as on the device (1 / sqrt, where rsqrt is up to two steps
    // off): a grazing ray's hit moves by its extent times the turn over its
    // slope (10 km out at a slope of 3e-3, 2 mm). No rays: nothing to divide.
    Vec d_unit = ray.d;
    if (R > 0)
        d_unit = ray.d * (1.f / dr::sqrt(sqnorm(ray.d)));
    const RayData<FloatAD> unit_ray(ray.o, d_unit, ray.tmax);
    ReflectionChainData<FloatAD> chain;
    if (R > 0)
        chain = B == 1 ? one_bounce_chain(*this, unit_ray, R, active)
                       : trace_reflection_chains_for_accumulation(*this, unit_ray, B, active);

    AccumResultData<FloatAD> result((int) R, B, C, options.wedge_capacity);
    if (R == 0 || C <= 0)
        return result;

    native::check_material(material, material.gain.size(), fail);

    const bool wedges = options.collect_wedges && options.wedge_capacity > 0;
    AdWalk walk(chain, grid, options, material, ray, d_unit, tx_position, tx_polarization, active, result, R, B);
    for (int b = 0; b < B; ++b) {
        const BoolAD m = walk.alive && (walk.bounce_count > b);
        if (!dr::any(detached(m)))
            break;
        const UInt32AD idx = walk.base + (uint32_t) b;
        const Reflection h = walk.reflect(m, idx);
        if (wedges)
            walk.record_wedge(b, m, h, result.wedge_events);
        walk.deposit_crossing(b, m, idx);
        walk.carry_on(m);
    }
    walk.into(result);
    return result;
}

} // namespace zarn
