# rays/: ray intersection, shadow tests and segment visibility.
zarn_sources(rays
  CORE ray_queries.cpp segment_visibility_drivers.cpp segment_visibility_queries.cpp trace_cuda_visibility.cpp
  KERNEL segment_visibility_cuda.cu)
