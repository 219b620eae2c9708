# bindings/: the Python module zarn._C.
zarn_sources(bindings
  BINDING module.cpp bind_core_types.cpp bind_surfel.cpp bind_mesh.cpp bind_scene.cpp
          bind_dfr_builders.cpp bind_dfr_coherent_accum.cpp bind_edge_queries.cpp bind_refl_epc.cpp
          bind_refl_epc_field.cpp bind_ray_queries.cpp bind_reflection_trace.cpp bind_accumulate_reflections.cpp
          bind_dfr_accum.cpp bind_dfr_paths.cpp bind_visibility.cpp record_ray.cpp record_scene.cpp
          record_queries.cpp record_reflection.cpp record_diffraction.cpp record_surfel.cpp)
