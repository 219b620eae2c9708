list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/scene/scene_optix.cpp)
list(APPEND ZARN_CPU_ONLY_SOURCES
  ${ZARN_SRC}/scene/optix_trace_cpu.cpp)
list(APPEND ZARN_CUDA_ONLY_SOURCES
  ${ZARN_SRC}/scene/optix_trace_cuda.cpp)
