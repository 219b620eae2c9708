# platform/: the ground floor of both targets.
zarn_sources(platform
  CORE launch_audit.cpp cuda_utils.cpp optix_common.cpp output_size.cpp
  CPU runtime_cpu.cpp launch_cpu.cpp device_cpu.cpp optix_driver_cpu.cpp optix_target_cpu.cpp
      optix_standin_host.cpp optix_standin_accel.cpp optix_standin_traversal.cpp optix_standin_trace.cpp
      optix_standin_device.cpp
  CUDA runtime_cuda.cpp device_cuda.cpp optix_driver_cuda.cpp optix_target_cuda.cpp)
