# The OptiX modules of the native queries: PTX text on the cuda target, the
# registry name of their CPU-compiled programs on the cpu target
# (zarn::optix_modules::<name>, see cmake/zarn_sources.cmake).
foreach(module reflection_trace reflection_accumulation reflection_epc
               diffraction_accumulation diffraction_paths segment_visibility surfel_trace edge_query)
  zarn_add_optix_module(${module} ${ZARN_SRC}/optix_programs/${module}.cu ZARN_CORE_SOURCES)
endforeach()
