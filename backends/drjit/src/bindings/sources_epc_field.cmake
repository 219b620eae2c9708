list(APPEND ZARN_BINDING_SOURCES
  ${ZARN_SRC}/bindings/bind_refl_epc_field.cpp)
