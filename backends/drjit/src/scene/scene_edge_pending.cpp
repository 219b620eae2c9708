// Stand-ins for the edge structures while their sources are not part of the
// build: a scene can be constructed and destroyed, and every path that needs
// an edge structure raises a message naming what is missing.
#include "edge/scene_edge.h"
#include "edge/scene_edge_optix.h"

#include <stdexcept>
#include <string>

namespace zarn {

namespace {
[[noreturn]] void missing(const char *op, const char *what) {
    throw std::runtime_error(std::string(op) + "(): " + what + " is not part of this build of the module.");
}
} // namespace

#if !defined(ZARN_SCENE_HAVE_SCENE_EDGE)
SceneEdge::SceneEdge() = default;
SceneEdge::~SceneEdge() = default;
void SceneEdge::build(const SceneEdgeGeometry &, const Bool &, bool) {
    missing("SceneEdge::build", "the software edge BVH");
}
void SceneEdge::materialize() { missing("SceneEdge::materialize", "the software edge BVH"); }
void SceneEdge::set_mask(const Bool &) { missing("SceneEdge::set_mask", "the software edge BVH"); }
void SceneEdge::refit(const SceneEdgeGeometry &, const std::vector<EdgeRange> &) {
    missing("SceneEdge::refit", "the software edge BVH");
}
SceneEdgeBVHStats SceneEdge::stats() const { missing("SceneEdge::stats", "the software edge BVH"); }
#endif

#if !defined(ZARN_SCENE_HAVE_SCENE_EDGE_OPTIX)
SceneEdgeOptix::SceneEdgeOptix() = default;
SceneEdgeOptix::~SceneEdgeOptix() = default;
void SceneEdgeOptix::build(const SceneEdgeGeometry &, const Bool &) {
    missing("SceneEdgeOptix::build", "the OptiX edge structure");
}
void SceneEdgeOptix::refit(const SceneEdgeGeometry &, const std::vector<EdgeRange> &) {
    missing("SceneEdgeOptix::refit", "the OptiX edge structure");
}
void SceneEdgeOptix::set_mask(const Bool &) { missing("SceneEdgeOptix::set_mask", "the OptiX edge structure"); }
SceneEdgeBVHStats SceneEdgeOptix::stats() const { missing("SceneEdgeOptix::stats", "the OptiX edge structure"); }
#endif

} // namespace zarn
