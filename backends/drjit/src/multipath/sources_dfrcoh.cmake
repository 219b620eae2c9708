list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/multipath/dfr_coherent_builders.cpp
  ${ZARN_SRC}/multipath/dfr_accum_coherent.cpp)
