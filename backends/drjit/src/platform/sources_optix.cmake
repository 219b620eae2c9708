list(APPEND ZARN_CPU_ONLY_SOURCES
  ${ZARN_SRC}/platform/optix_driver_cpu.cpp
  ${ZARN_SRC}/platform/optix_standin_host.cpp
  ${ZARN_SRC}/platform/optix_standin_accel.cpp
  ${ZARN_SRC}/platform/optix_standin_traversal.cpp
  ${ZARN_SRC}/platform/optix_standin_trace.cpp
  ${ZARN_SRC}/platform/optix_standin_device.cpp)
list(APPEND ZARN_CUDA_ONLY_SOURCES
  ${ZARN_SRC}/platform/optix_driver_cuda.cpp)

# zarn_add_optix_module(<name> <source> <list>)
# Makes the OptiX programs of <source> (written with shared/optix/optix_device.h)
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
      DEPENDS ${source} ${ZARN_SRC}/shared/optix/optix_device.h ${ZARN_SRC}/shared/optix/optix_abi.h
      # Every header the programs include (the shared per-thread sources
      # too), so that changing one rebuilds the PTX.
      DEPFILE ${ptx}.d
      COMMENT "OptiX module ${name} (PTX)" VERBATIM)
    add_custom_command(
      OUTPUT ${generated}
      COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DPTX=${ptx} -DOUT=${generated}
              -P ${ZARN_SRC}/platform/optix_embed_module.cmake
      DEPENDS ${ptx} ${ZARN_SRC}/platform/optix_embed_module.cmake VERBATIM)
  else()
    set(ZARN_OPTIX_MODULE_NAME ${name})
    set(ZARN_OPTIX_MODULE_TEXT ${name})
    configure_file(${ZARN_SRC}/platform/optix_module_text.cpp.in ${generated} @ONLY)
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
