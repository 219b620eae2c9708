list(APPEND ZARN_CORE_SOURCES
  ${ZARN_SRC}/multipath/dfr_accum_ad.cpp)
list(APPEND ZARN_KERNEL_SOURCES
  ${ZARN_SRC}/multipath/dfr_accum_ad_kernel.cu)
# Dr.Jit's custom AD operations derive from nanobind's intrusive counter
# (its code lives in drjit-extra); only its header is needed here.
set_property(SOURCE ${ZARN_SRC}/multipath/dfr_accum_ad.cpp APPEND PROPERTY INCLUDE_DIRECTORIES ${NB_DIR}/include)
