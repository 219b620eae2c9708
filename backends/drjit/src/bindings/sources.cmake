list(APPEND ZARN_BINDING_SOURCES
  ${ZARN_SRC}/bindings/module.cpp
  ${ZARN_SRC}/bindings/bind_arrays.cpp
  ${ZARN_SRC}/bindings/bind_core_types.cpp
  ${ZARN_SRC}/bindings/bind_surfel.cpp
  ${ZARN_SRC}/bindings/bind_mesh.cpp
  ${ZARN_SRC}/bindings/bind_scene.cpp)
