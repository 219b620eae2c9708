list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/multipath/records_reflection.cpp
  ${ZARN_SRC}/multipath/native_query.cpp
  ${ZARN_SRC}/multipath/cuda_multipath_run.cpp)
list(APPEND ZARN_KERNEL_SOURCES
  ${ZARN_SRC}/multipath/cuda_multipath.cu
  ${ZARN_SRC}/multipath/dfr_paths_kernel.cu)
list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/multipath/reflection_trace_symbolic.cpp
  ${ZARN_SRC}/multipath/reflection_trace_native.cpp
  ${ZARN_SRC}/multipath/reflection_accumulation_native.cpp
  ${ZARN_SRC}/multipath/reflection_accumulation_ad.cpp)
list(APPEND ZARN_KERNEL_SOURCES
  ${ZARN_SRC}/multipath/reflection_trace_kernel.cu
  ${ZARN_SRC}/multipath/reflection_accumulation_kernel.cu
  ${ZARN_SRC}/multipath/reflection_dedup.cu)
list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/multipath/dfr_accum_direct.cpp
  ${ZARN_SRC}/multipath/dfr_accum_chain.cpp
  ${ZARN_SRC}/multipath/dfr_paths_native.cpp)
