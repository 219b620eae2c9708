# Helpers of the per-folder source lists (backends/drjit/src/<folder>/sources.cmake).

# zarn_sources(<folder> [CORE ...] [KERNEL ...] [CPU ...] [CUDA ...] [BINDING ...]): the folder's files
# (names relative to it): CORE host C++ of zarn_core; KERNEL host-device units (nvcc on the cuda target,
# C++ on the cpu target); CPU / CUDA the platform files of one target; BINDING the module _C.
macro(zarn_sources folder)
  cmake_parse_arguments(_zs "" "" "CORE;KERNEL;CPU;CUDA;BINDING" ${ARGN})
  foreach(_kind CORE KERNEL CPU CUDA BINDING)
    list(TRANSFORM _zs_${_kind} PREPEND ${ZARN_SRC}/${folder}/)
  endforeach()
  list(APPEND ZARN_CORE_SOURCES ${_zs_CORE})
  list(APPEND ZARN_KERNEL_SOURCES ${_zs_KERNEL})
  list(APPEND ZARN_CPU_ONLY_SOURCES ${_zs_CPU})
  list(APPEND ZARN_CUDA_ONLY_SOURCES ${_zs_CUDA})
  list(APPEND ZARN_BINDING_SOURCES ${_zs_BINDING})
endmacro()

# zarn_add_optix_module(<name> <source> <list>)
# Makes the OptiX programs of <source> (written with platform/optix_device.h)
# a module whose input text is `zarn::optix_modules::<name>` (NUL-terminated)
# with `<name>_size` bytes, defined by a generated C++ file appended to <list>:
# - cuda target: the PTX of <source> (nvcc -ptx with the kernels' math flags,
#   ZARN_OPTIX_PROGRAMS_ONLY defined); <source> itself must not be compiled as
#   a kernel file;
# - cpu target: the module's registry name; <source> is compiled as C++ in
#   <list> (added when not listed yet), where its programs register themselves.
function(zarn_add_optix_module name source list)
  set(generated ${CMAKE_BINARY_DIR}/optix_modules/${name}.cpp)
  set(sources ${${list}})
  if (ZARN_TARGET STREQUAL "cuda")
    set(ptx ${CMAKE_BINARY_DIR}/optix_modules/${name}.ptx)
    add_custom_command(
      OUTPUT ${ptx}
      COMMAND ${CMAKE_CUDA_COMPILER} -ptx -x cu -std=c++17 -arch=compute_${ZARN_CUDA_ARCH} ${ZARN_CUDA_MATH_FLAGS}
              -DZARN_OPTIX_PROGRAMS_ONLY=1 -I${ZARN_SRC} ${source} -o ${ptx} -MD -MF ${ptx}.d
      DEPENDS ${source} ${ZARN_SRC}/platform/optix_device.h ${ZARN_SRC}/platform/optix_abi.h
      # Every header the programs include (the shared per-thread sources
      # too), so that changing one rebuilds the PTX.
      DEPFILE ${ptx}.d
      COMMENT "OptiX module ${name} (PTX)" VERBATIM)
    add_custom_command(
      OUTPUT ${generated}
      COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DPTX=${ptx} -DOUT=${generated}
              -P ${CMAKE_SOURCE_DIR}/cmake/optix_embed_module.cmake
      DEPENDS ${ptx} ${CMAKE_SOURCE_DIR}/cmake/optix_embed_module.cmake VERBATIM)
  else()
    set(ZARN_OPTIX_MODULE_NAME ${name})
    set(ZARN_OPTIX_MODULE_TEXT ${name})
    configure_file(${CMAKE_SOURCE_DIR}/cmake/optix_module_text.cpp.in ${generated} @ONLY)
    set_source_files_properties(${source} PROPERTIES LANGUAGE CXX)
    # Compiled with the kernels' floating-point flags (CMakeLists.txt).
    set_property(GLOBAL APPEND PROPERTY ZARN_OPTIX_PROGRAM_SOURCES ${source})
    if (NOT source IN_LIST sources)
      list(APPEND sources ${source})
    endif()
  endif()
  list(APPEND sources ${generated})
  set(${list} ${sources} PARENT_SCOPE)
endfunction()
