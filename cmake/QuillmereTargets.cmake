# Small helpers shared by every CMakeLists.txt of the project.

# qm_add_area(area): adds area/ and each direct sub-folder of it that has a CMakeLists.txt.
function(qm_add_area area)
  set(dir ${CMAKE_SOURCE_DIR}/${area})
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${area})
  else()
    qm_add_children(${dir} ${CMAKE_BINARY_DIR}/${area})
  endif()
endfunction()

# qm_add_children(dir bindir): adds every sub-folder of dir with a CMakeLists.txt, in name order.
# A folder whose CMakeLists.txt adds its own children calls this on itself.
function(qm_add_children dir bindir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child} ${bindir}/${child})
    endif()
  endforeach()
endfunction()

# qm_test(NAME name LABELS area... SOURCES ... LIBS ...)
# A GoogleTest suite run by ctest. Tests that cannot run here (no root, no peer program) call
# GTEST_SKIP() with the reason; ctest then reports them as skipped, never as passed.
function(qm_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${T_NAME} PRIVATE
    QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

# qm_bench(NAME name SOURCES ... LIBS ...): a Google Benchmark program under bench/.
function(qm_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QM_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${B_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# qm_module(AREA area NAME name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One folder's library: target <area>_<name> (static, position-independent), included from the
# project root (#include "kit/wire/wire_reader.h"). The area's aggregate target links them all.
function(qm_module)
  cmake_parse_arguments(M "" "AREA;NAME" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(target ${M_AREA}_${M_NAME})
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${M_PUBLIC_LIBS} PRIVATE ${M_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY QM_MODULES_${M_AREA} ${target})
endfunction()

# qm_area_library(area): an INTERFACE target named after the area that links every module of it.
function(qm_area_library area)
  get_property(modules GLOBAL PROPERTY QM_MODULES_${area})
  add_library(${area} INTERFACE)
  target_link_libraries(${area} INTERFACE ${modules})
endfunction()
