// Gradients of the sampled diffraction accumulations: the custom AD
// operations behind the differentiable Scene::accum_dfr_direct and
// Scene::accum_dfr, the launch of their forward and reverse kernels, and the
// mapping between vertex positions and per-triangle corner and normal.
#pragma once

#include "diffraction/records_diffraction.h"
#include "platform/target.h"
#include "diffraction/dfr_accum_ad_launch.h"

#include <utility>

namespace zarn {

class Scene;

/// The differentiable accumulations (checks are the caller's).
DfrAccumData<FloatAD> dfr_direct_accum_ad(Scene &scene, const DfrStatesData<FloatAD> &states, const DfrGrid &grid,
                                          const DfrMaterialData<FloatAD> &material, const DfrOptions &options,
                                          const Vector3fAD &tri_p0, const Vector3fAD &tri_normal,
                                          const Vector3fAD &vertices, const Vector3i &faces, const BoolAD &active);
DfrAccumData<FloatAD> dfr_chain_accum_ad(Scene &scene, const DfrStatesData<FloatAD> &initial_states,
                                         const DfrStatesData<FloatAD> &recursive_states, const DfrGrid &grid,
                                         const DfrMaterialData<FloatAD> &material, const DfrOptions &options,
                                         const Vector3fAD &tri_p0, const Vector3fAD &tri_normal,
                                         const Vector3fAD &vertices, const Vector3i &faces, const BoolAD &active);

/// Per-triangle tangents (corner, unit face normal) of `triangle_count`
/// triangles from vertex tangents dV; zeros where nothing can be read.
std::pair<Vector3f, Vector3f> dfr_triangle_tangents(const Vector3f &vertices, const Vector3i &faces,
                                                    const Vector3f &d_vertices, size_t triangle_count);

/// Vertex gradients (`vertex_count` lanes) from per-triangle gradients of the
/// first corner and of the unit face normal.
Vector3f dfr_triangle_vertex_grads(const Vector3f &vertices, const Vector3i &faces, const Vector3f &g_p0,
                                   const Vector3f &g_normal, size_t vertex_count);

} // namespace zarn
