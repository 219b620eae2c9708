list(APPEND ZARN_BINDING_SOURCES
  ${ZARN_SRC}/bindings/bind_ray_queries.cpp
  ${ZARN_SRC}/bindings/bind_reflection_trace.cpp
  ${ZARN_SRC}/bindings/bind_accumulate_reflections.cpp
  ${ZARN_SRC}/bindings/bind_dfr_accum.cpp
  ${ZARN_SRC}/bindings/bind_dfr_paths.cpp)
