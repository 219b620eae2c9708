list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/multipath/records_reflection.cpp)
