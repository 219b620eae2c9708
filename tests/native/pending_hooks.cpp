// Hooks for the tests of waits on Dr.Jit's asynchronous work: they hand
// caller-made Dr.Jit arrays, which may still be being computed, straight to a
// native step that reads them (a scene's own build would have finished them
// first), and read back what the step wrote.
#include "edge/scene_edge.h"
#include "edge/scene_edge_optix.h"
#include "platform/target.h"
#include "scene/mesh.h"
#include "scene/records.h"
#include "scene/scene.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"

#include <drjit-core/jit.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <optional>

#include <vector>

namespace nb = nanobind;

namespace zarn::testing {

void bind_pending_hooks(nb::module_ &m) {
    // A software backend built (and, given `refit_p0`, refitted to those
    // corners) over the triangles (p0, e1, e2) with the given per-triangle
    // ids (default: shape 0, local id = index), then traced; the prim ids.
    m.def("pending_cuda_backend_trace",
          [](const Vector3f &p0, const Vector3f &e1, const Vector3f &e2, const std::optional<Vector3f> &refit_p0,
             const Vector3f &o, const Vector3f &d, const std::optional<Int32> &shape_id,
             const std::optional<Int32> &local_prim_id) -> Int32 {
              const size_t n = p0.x().size();
              // The corners as the backend takes them, formed here in float32.
              TriangleCorners t{ p0, p0 + e1, p0 + e2 };
              const Int32 shape = shape_id ? *shape_id : dr::zeros<Int32>(n),
                          local = local_prim_id ? *local_prim_id : dr::arange<Int32>(n);
              CudaTraceBackend b;
              b.build(t, shape, local, Bool());
              if (refit_p0) {
                  t = TriangleCorners{ *refit_p0, *refit_p0 + e1, *refit_p0 + e2 };
                  b.sync(t, shape, local, Bool());
              }
              Bool active = dr::full<Bool>(true, o.x().size());
              OptixIntersection hit = b.intersect(RayData<Float>(o, d, dr::full<Float>(1e4f, o.x().size())), active);
              return hit.prim_id;
          },
          nb::arg("p0"), nb::arg("e1"), nb::arg("e2"), nb::arg("refit_p0") = nb::none(), nb::arg("o"), nb::arg("d"),
          nb::arg("shape_id") = nb::none(), nb::arg("local_prim_id") = nb::none());

    // The root box area of a software edge structure built over the edges.
    m.def("pending_scene_edge_root_area", [](const Vector3f &start, const Vector3f &edge) {
        SceneEdgeGeometry g;
        g.start = Vector3fAD(start);
        g.edge = Vector3fAD(edge);
        g.is_boundary = BoolAD(dr::zeros<Bool>(start.x().size()));
        SceneEdge e;
        e.build(g, dr::full<Bool>(true, start.x().size()), false);
        return e.stats().root_surface_area;
    });

    // Replaces a built mesh's flat buffers (what the OptiX structures read).
    m.def("mesh_set_flat_buffers", [](Mesh &mesh, const Float &vertices, const Int32 &indices) {
        mesh.flat_vertex_buffer = vertices;
        mesh.flat_index_buffer = indices;
    });

    // The boxes of the scene's first OptiX edge stage, six floats per edge.
    m.def("scene_edge_optix_boxes", [](Scene &scene) {
        std::vector<float> boxes;
        const SceneEdgeOptix &o = *scene.scene_edge_optix;
        if (o.state && !o.state->stages.empty() && o.edge_count > 0) {
            boxes.resize((size_t) o.edge_count * 6);
            jit_memcpy(kJitBackend, boxes.data(), (const void *) o.state->stages[0].aabb_buffer,
                       boxes.size() * sizeof(float));
        }
        return boxes;
    });
}

} // namespace zarn::testing
