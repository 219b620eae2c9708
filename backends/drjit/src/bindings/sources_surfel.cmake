list(APPEND ZARN_BINDING_SOURCES
  ${ZARN_SRC}/bindings/record_surfel.cpp)
