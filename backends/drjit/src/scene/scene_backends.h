// The concrete trace backends and edge structures, for the scene's own
// translation units. The OptiX backend is compiled in when its sources are
// part of the build (ZARN_SCENE_OPTIX_BACKEND); without it the scene refuses,
// at run time, the one path that needs it (see trace_backend_missing).
#pragma once

#include "edge/scene_edge.h"
#include "edge/scene_edge_optix.h"

#if defined(ZARN_SCENE_OPTIX_BACKEND)
#include "scene/scene_optix.h"
#endif
#include "scene/trace_cuda.h"

#include <stdexcept>
#include <string>

namespace zarn {

/// Raised where a scene needs a trace backend that this build lacks.
[[noreturn]] inline void trace_backend_missing(const char *op, const char *what) {
    throw std::runtime_error(std::string("Scene::") + op + "(): " + what +
                             " is not part of this build of the module.");
}

} // namespace zarn
