# scene/: meshes, the scene and its triangle trace backends.
zarn_sources(scene
  CORE scene.cpp scene_build.cpp scene_sync.cpp scene_access.cpp mesh.cpp mesh_derived.cpp scene_optix.cpp
       trace_cuda.cpp trace_cuda_queries.cpp collapsed_bvh.cpp bvh_levels.cpp
  KERNEL triangle_bvh.cu lbvh_build_steps.cu mesh_area.cu)
