# diffraction/: diffraction accumulation, transmitter states, path export.
zarn_sources(diffraction
  CORE dfr_accum_direct.cpp dfr_accum_chain.cpp dfr_accum_coherent.cpp dfr_coherent_builders.cpp
       dfr_paths_native.cpp dfr_accum_ad.cpp dfr_chain_join.cpp dfr_chain_faces.cpp dfr_chain_windows.cpp dfr_edge_faces.cpp
  KERNEL dfr_accum_kernel.cu dfr_paths_kernel.cu dfr_accum_ad_kernel.cu)
# Dr.Jit's custom AD operations derive from nanobind's intrusive counter
# (its code lives in drjit-extra); only its header is needed here.
set_property(SOURCE ${ZARN_SRC}/diffraction/dfr_accum_ad.cpp APPEND PROPERTY INCLUDE_DIRECTORIES ${NB_DIR}/include)
# The chain pass reproduces float32 rounding in double precision ((double)
# (float) x) and its results hang on it. GCC 12's SLP vectorizer has been
# seen to drop that round trip (a run's float32 origin came out unrounded,
# moving the run's ends by millimetres 100 km out, depending only on what
# else the file held), so the pass's files are compiled without it.
if (CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_property(SOURCE ${ZARN_SRC}/diffraction/dfr_chain_join.cpp ${ZARN_SRC}/diffraction/dfr_chain_faces.cpp
                      ${ZARN_SRC}/diffraction/dfr_chain_windows.cpp
               APPEND PROPERTY COMPILE_OPTIONS -fno-tree-slp-vectorize)
endif()
