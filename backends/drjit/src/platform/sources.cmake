list(APPEND ZARN_CPU_ONLY_SOURCES
  ${ZARN_SRC}/platform/runtime_cpu.cpp
  ${ZARN_SRC}/platform/launch_cpu.cpp
  ${ZARN_SRC}/platform/device_cpu.cpp)
list(APPEND ZARN_CUDA_ONLY_SOURCES
  ${ZARN_SRC}/platform/runtime_cuda.cpp
  ${ZARN_SRC}/platform/device_cuda.cpp)
