# diffraction/: diffraction accumulation, transmitter states, path export.
zarn_sources(diffraction
  CORE dfr_accum_direct.cpp dfr_accum_chain.cpp dfr_accum_coherent.cpp dfr_coherent_builders.cpp
       dfr_paths_native.cpp dfr_accum_ad.cpp dfr_chain_join.cpp dfr_chain_faces.cpp dfr_chain_windows.cpp dfr_edge_faces.cpp
  KERNEL dfr_accum_kernel.cu dfr_paths_kernel.cu dfr_accum_ad_kernel.cu)
# Dr.Jit's custom AD operations derive from nanobind's intrusive counter
# (its code lives in drjit-extra); only its header is needed here.
set_property(SOURCE ${ZARN_SRC}/diffraction/dfr_accum_ad.cpp APPEND PROPERTY INCLUDE_DIRECTORIES ${NB_DIR}/include)
