list(APPEND ZARN_BINDING_SOURCES
  ${ZARN_SRC}/bindings/bind_dfr_builders.cpp
  ${ZARN_SRC}/bindings/bind_dfr_coherent_accum.cpp)
