list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/surfel/surfel_records.cpp)
