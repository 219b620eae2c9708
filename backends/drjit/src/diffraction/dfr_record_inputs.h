// What every diffraction query does with the records it is handed before it
// reads them: the widths of their members against the count it reads them
// to, and the storage its Dr.Jit kernels read them from.
#pragma once

#include <drjit/complex.h>
#include <drjit-core/jit.h>

#include "diffraction/records_diffraction.h"
#include "platform/target.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

namespace zarn::dfr_host {

/// The fewest lanes among the lane arrays of `a`: each component of a vector
/// or complex member, not only the first. Native code, the chain pass and
/// the gathers read every component as far as the count, so a short y or z
/// would be read past its end.
template <typename T> int64_t fewest_lanes(const T &a) {
    if constexpr (dr::depth_v<T> > 1) {
        int64_t fewest = INT64_MAX;
        for (size_t i = 0; i < dr::size_v<T>; ++i) {
            const int64_t k = fewest_lanes(a.entry(i));
            fewest = k < fewest ? k : fewest;
        }
        return fewest;
    } else {
        return (int64_t) a.size();
    }
}
/// Whether every lane array of `a` has at least `n` lanes.
template <typename T> bool covers(const T &a, int64_t n) { return fewest_lanes(a) >= n; }

/// A member of a record by its name, with its fewest lanes.
struct MemberLanes {
    const char *name;
    int64_t lanes;
};
#define ZARN_MEMBER_LANES(record, member)                                                                              \
    ::zarn::dfr_host::MemberLanes { #member, ::zarn::dfr_host::fewest_lanes((record).member) }

/// Empty when every member has at least `n` lanes. Otherwise the refusal
/// "<fields> fields must cover <unit> count.", followed by what names the
/// first short member and the two lengths: "... prefix_depth has 1 lane for 8
/// states."
inline std::string uncovered_fields(const char *fields, const char *unit, int64_t n,
                                    std::initializer_list<MemberLanes> members) {
    for (const MemberLanes &m : members)
        if (m.lanes < n)
            return std::string(fields) + " fields must cover " + unit + " count. " + m.name + " has " +
                   std::to_string(m.lanes) + (m.lanes == 1 ? " lane" : " lanes") + " for " + std::to_string(n) +
                   " " + unit + (n == 1 ? "." : "s.");
    return std::string();
}

/// Gives every lane array of `a` that Dr.Jit holds at an address off its own
/// alignment a copy of its own (a memory copy, no kernel). A kernel that
/// loads an evaluated input is compiled for that input's alignment, and
/// memory that Dr.Jit maps from elsewhere (a NumPy array, say) starts
/// wherever it was allocated: each input that may start either way doubles
/// the kernels a query can compile, and every one of them stays for the life
/// of the process. Derivatives still reach the caller's variable.
template <typename T> void own_storage(T &a) {
    if constexpr (dr::depth_v<T> > 1) {
        for (size_t i = 0; i < dr::size_v<T>; ++i)
            own_storage(a.entry(i));
    } else {
        const uint32_t index = (uint32_t) a.index();
        if (index == 0 || !jit_var_is_unaligned(index))
            return;
        if constexpr (dr::is_diff_v<T>) {
            using Detached = dr::detached_t<T>;
            const T copy = T(Detached::steal(jit_var_copy(index)));
            if constexpr (std::is_floating_point_v<dr::scalar_t<T>>)
                a = a.index_ad() ? dr::replace_grad(copy, a) : copy;
            else
                a = copy;
        } else {
            a = T::steal(jit_var_copy(index));
        }
    }
}

template <typename... Ts> void own_storage_all(Ts &...members) { (own_storage(members), ...); }

template <typename F> void own_storage(DfrStatesData<F> &s) {
    own_storage_all(s.edge_index, s.edge_pos, s.edge_dir, s.edge_t_min, s.edge_t_max, s.n0, s.n1, s.prim0, s.prim1,
                    s.exterior_angle, s.src, s.src_power, s.wi, s.d0, s.prefix_depth);
}

template <typename F> void own_storage(DfrCoherentEdgeData<F> &e) {
    own_storage_all(e.edge_index, e.edge_pos, e.edge_dir, e.n0, e.n_face_n, e.wedge_n, e.edge_line_min,
                    e.edge_line_max, e.adjacent_face0, e.adjacent_face1, e.ignore_prim_ids);
}

template <typename F> void own_storage(DfrCoherentUtdStatesData<F> &t) {
    own_storage_all(t.edge_index, t.edge_pos, t.edge_dir, t.n0, t.n_face_n, t.wedge_n, t.edge_line_min,
                    t.edge_line_max, t.source_pos, t.incident_field, t.incident_normal_derivative, t.r_face0,
                    t.r_face_n, t.incident_vector_x, t.incident_vector_y, t.incident_vector_z,
                    t.incident_normal_derivative_vector_x, t.incident_normal_derivative_vector_y,
                    t.incident_normal_derivative_vector_z, t.incident_jones_u, t.incident_jones_v,
                    t.incident_derivative_jones_u, t.incident_derivative_jones_v, t.incident_basis_u,
                    t.incident_basis_v, t.incident_basis_k, t.face0_operator_m00, t.face0_operator_m01,
                    t.face0_operator_m10, t.face0_operator_m11, t.face1_operator_m00, t.face1_operator_m01,
                    t.face1_operator_m10, t.face1_operator_m11, t.face0_eta_r, t.face0_mu_r, t.face0_sigma,
                    t.face0_gain, t.face0_use_fresnel, t.face1_eta_r, t.face1_mu_r, t.face1_sigma, t.face1_gain,
                    t.face1_use_fresnel, t.select_stationary_point, t.owner_code, t.adjacent_face0,
                    t.adjacent_face1, t.path_length_prefix, t.first_interaction_pos, t.source_type_code,
                    t.prefix_reflection_depth, t.intermediate_reflection_depth, t.suffix_reflection_depth,
                    t.approximation_mode_code, t.order);
}

} // namespace zarn::dfr_host
