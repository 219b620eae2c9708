# launch/: launch pipelines and the CUDA multipath launchers.
zarn_sources(launch
  CORE launch_pipeline.cpp
  KERNEL cuda_multipath.cu)
