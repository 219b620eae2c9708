# launch/: launch pipelines and the CUDA multipath launchers.
zarn_sources(launch
  CORE launch_pipeline.cpp native_query.cpp cuda_multipath_run.cpp
  KERNEL cuda_multipath.cu)
