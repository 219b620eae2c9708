list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/scene/scene.cpp
  ${ZARN_SRC}/scene/scene_build.cpp
  ${ZARN_SRC}/scene/scene_sync.cpp
  ${ZARN_SRC}/scene/scene_access.cpp
  ${ZARN_SRC}/scene/trace_cuda.cpp)

# The scene links against the trace backends and edge structures whose
# sources the build lists; until one of them is listed, the scene refuses the
# path that needs it at run time (stand-ins in scene_edge_pending.cpp).
file(GLOB _zarn_scene_peer_lists ${ZARN_SRC}/scene/sources*.cmake ${ZARN_SRC}/edge/sources*.cmake)
list(REMOVE_ITEM _zarn_scene_peer_lists ${ZARN_SRC}/scene/sources_scene.cmake)
set(_zarn_scene_peer_text "")
foreach(_f ${_zarn_scene_peer_lists})
  file(READ ${_f} _t)
  string(APPEND _zarn_scene_peer_text "${_t}")
endforeach()
set(_zarn_scene_defs "")
string(FIND "${_zarn_scene_peer_text}" "edge/scene_edge.cpp" _pos)
if(NOT _pos EQUAL -1)
  list(APPEND _zarn_scene_defs ZARN_SCENE_HAVE_SCENE_EDGE=1)
endif()
string(FIND "${_zarn_scene_peer_text}" "edge/scene_edge_optix.cpp" _pos)
if(NOT _pos EQUAL -1)
  list(APPEND _zarn_scene_defs ZARN_SCENE_HAVE_SCENE_EDGE_OPTIX=1)
endif()
string(FIND "${_zarn_scene_peer_text}" "scene/scene_optix.cpp" _pos)
if(NOT _pos EQUAL -1)
  list(APPEND _zarn_scene_defs ZARN_SCENE_OPTIX_BACKEND=1)
endif()
set(_zarn_scene_sources
  ${ZARN_SRC}/scene/scene.cpp
  ${ZARN_SRC}/scene/scene_build.cpp
  ${ZARN_SRC}/scene/scene_sync.cpp
  ${ZARN_SRC}/scene/scene_access.cpp
  ${ZARN_SRC}/scene/scene_edge_pending.cpp)
list(APPEND ZARN_CORE_SOURCES ${ZARN_SRC}/scene/scene_edge_pending.cpp)
set_source_files_properties(${_zarn_scene_sources} PROPERTIES COMPILE_DEFINITIONS "${_zarn_scene_defs}")
