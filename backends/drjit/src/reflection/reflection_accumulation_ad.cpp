// The differentiable reflection accumulation: the chains are traced first
// (lazily for one bounce, natively for more), then a host loop over the
// bounces carries each ray's complex field through Fresnel reflections with
// Dr.Jit AD arithmetic and scatter-adds the field of every reflected segment
// that crosses the receiver plane, so that gradients reach the transmitter,
// the rays, the geometry and the material.
#include "reflection/accum_ad_math.h"
#include "reflection/reflection_trace.h"

#include "scene/scene.h"

#include <drjit/complex.h>
#include <drjit/math.h>

#include <stdexcept>
#include <string>

namespace zarn {

namespace accum_detail {
[[noreturn]] void fail(const char *what);
int64_t check_call(const Scene &scene, int max_bounces, const AccumGrid &grid, const AccumOptions &o);
} // namespace accum_detail

namespace {

using namespace accum_ad;
using accum_detail::fail;
using Vec = V3<FloatAD>;
using CVec = CV3<FloatAD>;

void check_width(size_t width, size_t R, const char *message) {
    if (width != R && width != 1)
        fail(message);
}

/// The chain of one bounce from the lazy trace, with its trailing segment.
ReflectionChainData<FloatAD> one_bounce_chain(Scene &scene, const RayData<FloatAD> &ray, size_t R,
                                              const BoolAD &active) {
    constexpr float kInf = record_detail::kInf;
    const ReflectionTraceOptions options;
    ReflectionTraceData<FloatAD> sym = scene.trace_reflections_symbolic(ray, 1, options, active);
    ReflectionChainData<FloatAD> chain(R, 1, 0, true, true, "Scene::accumulate_reflections()");
    chain.bounce_count = sym.bounce_count;
    chain.discovery_count = sym.discovery_count;
    chain.representative_ray_index = sym.representative_ray_index;
    if (sym.bounces.empty())
        return chain;
    const ReflectionBounceData<FloatAD> &b = sym.bounces[0];
    chain.t = b.t;
    chain.hit_points = b.hit_points;
    chain.geo_normals = b.geo_normals;
    chain.image_sources = b.image_sources;
    chain.plane_points = b.plane_points;
    chain.plane_normals = b.plane_normals;
    chain.shape_ids = b.shape_ids;
    chain.prim_ids = b.prim_ids;
    chain.local_prim_ids = b.local_prim_ids;
    chain.global_prim_ids = b.global_prim_ids;
    const BoolAD h0 = sym.bounce_count > 0;
    const Vec &d = ray.d, &n = b.geo_normals;
    const Vec r = d - n * (2.f * dot3(d, n));
    const Vec start = b.hit_points + r * 1e-5f;
    IntersectionData<FloatAD> hit = scene.intersect(RayData<FloatAD>(start, r, FloatAD(kInf)), h0, RayFlags::Geometric);
    const BoolAD hv = h0 && hit.is_valid();
    const Vec zero = constant3<FloatAD>(0.f, 0.f, 0.f);
    chain.trailing_t = dr::select(hv, hit.t, FloatAD(kInf));
    chain.trailing_prim = dr::select(hv, hit.global_prim_id, Int32AD(-1));
    chain.trailing_dir = dr::select(h0, r, zero);
    chain.trailing_origin = dr::select(h0, start, zero);
    return chain;
}

FloatAD axis_of(const Vec &v, int axis) { return v.entry((size_t) axis); }

} // namespace

AccumResultData<FloatAD> Scene::accumulate_reflections(const RayData<FloatAD> &ray, const Vector3fAD &tx_position,
                                                       const AccumGrid &grid, const MaterialData<FloatAD> &material,
                                                       int max_bounces, const AccumOptions &options,
                                                       const BoolAD &active, const Vector3fAD &tx_polarization) {
    const int64_t cells = accum_detail::check_call(*this, max_bounces, grid, options);
    const int B = max_bounces;
    const size_t R = ray.o.x().size();
    const int C = (int) cells;
    if (R > 0) {
        // The walk reads every component at R lanes (one lane broadcast).
        const char *ray_msg = "ray fields must have matching widths.";
        for (size_t a = 0; a < 3; ++a) {
            check_width(ray.o.entry(a).size(), R, ray_msg);
            check_width(ray.d.entry(a).size(), R, ray_msg);
            check_width(tx_position.entry(a).size(), R, "tx_position width must be 1 or match ray count.");
            check_width(tx_polarization.entry(a).size(), R, "tx_polarization width must be 1 or match ray count.");
        }
        check_width(ray.tmax.size(), R, ray_msg);
    }

    // Chains in units of length: unit directions and the caller's extent.
    const Vec d_unit = ray.d * dr::rsqrt(sqnorm(ray.d));
    const RayData<FloatAD> unit_ray(ray.o, d_unit, ray.tmax);
    ReflectionChainData<FloatAD> chain;
    if (R > 0)
        chain = B == 1 ? one_bounce_chain(*this, unit_ray, R, active)
                       : trace_reflection_chains_for_accumulation(*this, unit_ray, B, active);

    AccumResultData<FloatAD> result((int) R, B, C, options.wedge_capacity);
    if (R == 0 || C <= 0)
        return result;

    const size_t M = material.gain.size();
    if (M < 1)
        fail("material payload must not be empty.");
    if (material.eta_r.size() != M || material.sigma.size() != M || material.mu_r.size() != M ||
        material.valid.size() != M)
        fail("material payload fields must have matching widths.");

    const float wavelength = options.wavelength;
    const float wl_4pi = wavelength / (4.f * 3.14159265358979f);
    const float k_eff = std::abs(options.k) > 1e-5f ? options.k : 2.f * 3.14159265358979f / std::max(wavelength, 1e-5f);
    const float sa = options.solid_angle_per_ray, area = options.cell_area;
    const float ext0 = grid.coord0_max - grid.coord0_min, ext1 = grid.coord1_max - grid.coord1_min;
    const int axis = grid.axis;
    const int i0 = axis == 0 ? 1 : 0, i1 = axis == 2 ? 1 : 2;
    const int cap = options.wedge_capacity;
    const bool wedges = options.collect_wedges && cap > 0;

    // Walk state.
    BoolAD alive = active || dr::zeros<BoolAD>(R);
    Vec o = broadcast_to(ray.o, R);
    Vec d = broadcast_to(Vec(d_unit), R);
    const Vec d0 = d;
    Vec s = broadcast_to(Vec(tx_position), R);
    const Vec P = broadcast_to(Vec(tx_polarization), R);
    const Vec q = P - d * dot3(P, d);
    const Vec f = perpendicular_from(d, P);
    CVec E{ dr::select(sqnorm(q) > 1e-12f, normalize_or(q, f), f),
            Vec(dr::zeros<FloatAD>(R), dr::zeros<FloatAD>(R), dr::zeros<FloatAD>(R)) };
    FloatAD L = dr::zeros<FloatAD>(R);
    const UInt32AD ray_id = dr::arange<UInt32AD>(R);
    const UInt32AD base = ray_id * (uint32_t) B;
    const Int32AD bounce_count = chain.bounce_count;

    FloatAD power = result.reflection_power;
    FloatAD field[6] = { dr::real(result.reflection_field_x), dr::imag(result.reflection_field_x),
                         dr::real(result.reflection_field_y), dr::imag(result.reflection_field_y),
                         dr::real(result.reflection_field_z), dr::imag(result.reflection_field_z) };
    Int32AD count = result.reflection_count;
    WedgeEventsData<FloatAD> &we = result.wedge_events;

    for (int b = 0; b < B; ++b) {
        const BoolAD m = alive && (bounce_count > b);
        if (!dr::any(detached(m)))
            break;
        const UInt32AD idx = base + (uint32_t) b;
        const Vec p(dr::gather<FloatAD>(chain.hit_points.x(), idx, m), dr::gather<FloatAD>(chain.hit_points.y(), idx, m),
                    dr::gather<FloatAD>(chain.hit_points.z(), idx, m));
        Vec n(dr::gather<FloatAD>(chain.geo_normals.x(), idx, m), dr::gather<FloatAD>(chain.geo_normals.y(), idx, m),
              dr::gather<FloatAD>(chain.geo_normals.z(), idx, m));
        n = n * dr::rsqrt(sqnorm(n));
        n = dr::select(dot3(d, n) > 0.f, -n, n);
        const Int32AD g = dr::gather<Int32AD>(chain.global_prim_ids, idx, m);

        const Vec d_in = d, s_in = s;
        const FloatAD P_in = field_power(E) * sa;
        s = dr::select(m, s - n * (2.f * dot3(s - p, n)), s);
        CVec E2;
        Vec r;
        reflect_field(material, wavelength, E, d, n, g, m, E2, r);
        d = dr::select(m, r, d);
        o = dr::select(m, p + d * 1e-5f, o);
        const Vec zero3 = constant3<FloatAD>(0.f, 0.f, 0.f);
        E.re = dr::select(m, E2.re, zero3);
        E.im = dr::select(m, E2.im, zero3);
        const FloatAD t_b = dr::gather<FloatAD>(chain.t, idx, m);
        L = dr::select(m, L + t_b, L);

        if (wedges) {
            const UInt32AD slot = (ray_id * (uint32_t) B + (uint32_t) b) / (uint32_t) options.wedge_sample_stride;
            const BoolAD w = m && (slot < (uint32_t) cap);
            dr::scatter(we.ray_index, Int32AD(ray_id), slot, w);
            dr::scatter(we.prim_id, g, slot, w);
            dr::scatter(we.bounce_depth, Int32AD(b), slot, w);
            dr::scatter(we.src_power, P_in, slot, w);
            for (size_t a = 0; a < 3; ++a) {
                dr::scatter(we.hit_points.entry(a), p.entry(a), slot, w);
                dr::scatter(we.normals.entry(a), n.entry(a), slot, w);
                dr::scatter(we.directions.entry(a), d_in.entry(a), slot, w);
                dr::scatter(we.source_points.entry(a), s_in.entry(a), slot, w);
                dr::scatter(we.initial_directions.entry(a), d0.entry(a), slot, w);
            }
            dr::scatter_reduce(ReduceOp::Add, we.count, Int32AD(1), dr::zeros<UInt32AD>(R), w);
        }

        // Extent of the segment leaving this reflection.
        const int b1 = b + 1;
        FloatAD seg = chain.trailing_t;
        if (b1 < B)
            seg = dr::select(bounce_count > b1, dr::gather<FloatAD>(chain.t, idx + 1u, m), chain.trailing_t);

        // Receiver crossing.
        const FloatAD a = axis_of(d, axis);
        const FloatAD tc = ((float) grid.position - axis_of(o, axis)) / dr::select(a >= 0.f, a + 1e-5f, a - 1e-5f);
        const Vec x = o + d * tc;
        const FloatAD c0 = x.entry((size_t) i0), c1 = x.entry((size_t) i1);
        const BoolAD hit = (field_power(E) > 0.f) && m && (tc > 1e-3f) && (tc < seg) && (c0 >= grid.coord0_min) &&
                           (c0 < grid.coord0_max) && (c1 >= grid.coord1_min) && (c1 < grid.coord1_max);
        const Int32AD ix = dr::minimum(dr::maximum(Int32AD(detached((c0 - grid.coord0_min) / ext0) * grid.resolution0),
                                                   0), grid.resolution0 - 1);
        const Int32AD iy = dr::minimum(dr::maximum(Int32AD(detached((c1 - grid.coord1_min) / ext1) * grid.resolution1),
                                                   0), grid.resolution1 - 1);
        const UInt32AD cell = UInt32AD(iy * grid.resolution0 + ix);
        Vec xp = x;
        xp.entry((size_t) axis) = dr::full<FloatAD>(grid.position, R);
        const FloatAD dist = dr::maximum(dr::sqrt(sqnorm(xp - s)), 1e-5f);
        const FloatAD amp = wl_4pi / dist * dr::sqrt(dr::maximum((sa / area) * dist * dist /
                                                                 dr::maximum(dr::abs(a), 1e-5f), 0.f));
        const FloatAD phi = k_eff * dist;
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

        // No ray is ended at random here, so no roulette weight is due: the
        // result is the expectation of the device path.
        alive = m;
        if (options.stop_threshold > 0.f) {
            const FloatAD fl = wl_4pi / dr::maximum(L, 1e-5f);
            alive = m && (field_power(E) * fl * fl > options.stop_threshold);
        }
    }

    result.reflection_power = power;
    result.reflection_field_x = dr::Complex<FloatAD>(field[0], field[1]);
    result.reflection_field_y = dr::Complex<FloatAD>(field[2], field[3]);
    result.reflection_field_z = dr::Complex<FloatAD>(field[4], field[5]);
    result.reflection_count = count;
    return result;
}

} // namespace zarn
