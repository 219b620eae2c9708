list(APPEND ZARN_BINDING_SOURCES
  ${ZARN_SRC}/bindings/record_reflection.cpp
  ${ZARN_SRC}/bindings/record_diffraction.cpp)
