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
