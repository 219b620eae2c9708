// The concrete trace backends and edge structures, for the scene's own
// translation units (scene.h only declares them).
#pragma once

#include "edge/scene_edge.h"
#include "edge/scene_edge_optix.h"
#include "scene/scene_optix.h"
#include "scene/trace_cuda.h"
