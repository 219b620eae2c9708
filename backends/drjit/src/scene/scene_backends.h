// The concrete trace backends and edge structures, for the scene's own
// translation units (scene.h only declares them).
//
// The one include of a higher folder: the scene builds, refits and destroys
// the edge structures it owns, so its translation units need their
// definitions; everything else sees them as declared classes.
#pragma once

#include "edge/scene_edge.h"
#include "edge/scene_edge_optix.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"

namespace zarn {

struct SceneGeometry;

/// The software backend's triangles: each face's corners gathered from the
/// scene-wide world vertices, not formed from its first corner and edge
/// vectors, so that faces sharing an edge hold the same two end points.
TriangleCorners world_triangle_corners(const SceneGeometry &geometry);

} // namespace zarn
