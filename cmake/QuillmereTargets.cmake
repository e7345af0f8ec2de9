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
# A folder whose CMakeLists.txt adds its own children calls this on itself. The build checks the
# list again each time it runs, and configures again when a folder gains or loses its
# CMakeLists.txt (scripts/build-settings configures only once).
function(qm_add_children dir bindir)
  file(GLOB lists CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*/CMakeLists.txt)
  list(TRANSFORM lists REPLACE "/CMakeLists.txt$" "" OUTPUT_VARIABLE children)
  list(SORT children)
  foreach(child IN LISTS children)
    add_subdirectory(${dir}/${child} ${bindir}/${child})
  endforeach()
endfunction()

# Precompiled headers (GCC only: the clang fuzz build leaves them out). Every test program reuses
# one precompiled GoogleTest and standard library header (cmake/precompiled_test.h), every module
# one standard library header (cmake/precompiled.h), each built once (qm_test_pch,
# qm_module_pch) and included ahead of each source. A file whose flags make a precompiled header
# unusable reads the headers themselves instead.

# qm_checkout_dirs(): the one file that knows where the checkout and the build folder are
# (tests/support/checkout_dirs.h). Nothing else is compiled with an absolute path of this
# checkout, so a fresh clone elsewhere on the machine reuses the compiler cache's objects.
function(qm_checkout_dirs)
  add_library(qm_checkout_dirs STATIC ${CMAKE_SOURCE_DIR}/tests/support/checkout_dirs.cpp)
  target_include_directories(qm_checkout_dirs PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(qm_checkout_dirs PRIVATE
    QM_CHECKOUT_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_CHECKOUT_BUILD_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# What every test program compiles and links with.
function(qm_test_setup target)
  target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest_main Threads::Threads qm_checkout_dirs)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# qm_pch_launcher(target): the donor's compiles go through ccache in its preprocessor mode
# (CMakeLists.txt), which finds the precompiled header of another checkout in the cache.
function(qm_pch_launcher target)
  if(QM_CCACHE_PCH_LAUNCHER)
    set_target_properties(${target} PROPERTIES C_COMPILER_LAUNCHER "${QM_CCACHE_PCH_LAUNCHER}"
      CXX_COMPILER_LAUNCHER "${QM_CCACHE_PCH_LAUNCHER}")
  endif()
endfunction()

# qm_pch_donors(): the two targets the precompiled headers are built in, before any area.
function(qm_pch_donors)
  if(NOT QM_PRECOMPILED_HEADERS)
    return()
  endif()
  # A target with C sources needs a C header from its donor too, hence the C file.
  set(sources ${CMAKE_SOURCE_DIR}/cmake/pch_donor.cpp ${CMAKE_SOURCE_DIR}/cmake/pch_donor.c)
  if(QM_PRECOMPILED_MODULE_HEADERS)
    add_library(qm_module_pch STATIC ${sources})
    target_include_directories(qm_module_pch PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(qm_module_pch PRIVATE Threads::Threads)
    target_precompile_headers(qm_module_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/precompiled.h)
    qm_pch_launcher(qm_module_pch)
  endif()
  if(QM_BUILD_TESTS)
    add_executable(qm_test_pch ${sources})
    qm_test_setup(qm_test_pch)
    # Built with the flags of the test programs' own code (tests/CMakeLists.txt adds -Og and
    # -fPIC there).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Release")
      target_compile_options(qm_test_pch PRIVATE -Og)
    endif()
    target_compile_options(qm_test_pch PRIVATE -fPIC)
    target_precompile_headers(qm_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/precompiled_test.h)
    qm_pch_launcher(qm_test_pch)
  endif()
endfunction()

# qm_batch_sources(target size): compile the target's sources as batches of at most `size` files,
# one compiler run per batch. The batch files are written once every CMakeLists.txt has run (the
# fuzz build drops files from libraries after they are declared), and include their files by
# paths relative to themselves: the compiler then sees the same text, and the same __FILE__, in
# any checkout, and a compiler cache reuses the objects across checkouts (CMake's own unity files
# include absolute paths).
function(qm_batch_sources target size)
  set_property(TARGET ${target} PROPERTY QM_BATCH_SIZE ${size})
  set_property(GLOBAL APPEND PROPERTY QM_BATCHED_TARGETS ${target})
  get_property(deferred GLOBAL PROPERTY QM_BATCHES_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY QM_BATCHES_DEFERRED ON)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qm_write_batches)
  endif()
endfunction()

# Whether a source compiles on its own: X11's headers define macros (Bool, Status, None, ...)
# that break Qt and the standard headers included after them, and a file with flags of its own
# needs its own compiler run.
function(qm_compiles_alone target path result)
  set(alone OFF)
  foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                   SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY)
    get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
    if(value)
      set(alone ON)
    endif()
  endforeach()
  if(NOT alone AND EXISTS ${path})
    file(STRINGS ${path} x11 REGEX "^#include <X11/" LIMIT_COUNT 1)
    if(x11)
      set(alone ON)
    endif()
  endif()
  set(${result} ${alone} PARENT_SCOPE)
endfunction()

# Writes one batch of a target's files (a single file is compiled as it is); `kept` and `batches`
# collect the target's new sources.
macro(qm_flush_batch)
  list(LENGTH members count)
  if(count EQUAL 1)
    list(APPEND kept ${members})
  elseif(count GREATER 1)
    set(file ${batchdir}/${target}_${index}.${lang})
    set(text "/* Generated: these files of ${target} compiled as one. */\n")
    foreach(member IN LISTS members)
      file(RELATIVE_PATH relative ${batchdir} ${member})
      string(APPEND text "#include \"${relative}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}")
    list(APPEND batches ${file})
    math(EXPR index "${index} + 1")
  endif()
  set(members)
endmacro()

function(qm_write_batches)
  get_property(targets GLOBAL PROPERTY QM_BATCHED_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(size ${target} QM_BATCH_SIZE)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    get_target_property(batchdir ${target} BINARY_DIR)
    string(APPEND batchdir /batches)
    set(kept)
    set(batches)
    foreach(lang c cpp)
      if(lang STREQUAL "c")
        set(pattern "\\.c$")
      else()
        set(pattern "\\.(cc|cpp|cxx)$")
      endif()
      set(members)
      set(index 0)
      foreach(source IN LISTS sources)
        get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
        if(source MATCHES "\\$<" OR NOT path MATCHES "${pattern}")
          continue()
        endif()
        qm_compiles_alone(${target} ${path} alone)
        if(alone)
          list(APPEND kept ${source})
          continue()
        endif()
        list(APPEND members ${path})
        list(LENGTH members count)
        if(count EQUAL size)
          qm_flush_batch()
        endif()
      endforeach()
      qm_flush_batch()
    endforeach()
    # Headers and anything else not compiled here stay listed as they were.
    foreach(source IN LISTS sources)
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
      if(source MATCHES "\\$<" OR NOT path MATCHES "\\.(c|cc|cpp|cxx)$")
        list(APPEND kept ${source})
      endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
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
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  qm_test_setup(${T_NAME})
  if(QM_UNITY_TESTS)
    # A test program's files share GoogleTest's headers and most of ours: read them once per batch.
    # Folders in QM_UNITY_TESTS_SKIP (and below them) compile file by file.
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    set(batch ON)
    foreach(skip IN LISTS QM_UNITY_TESTS_SKIP)
      if(folder STREQUAL skip OR folder MATCHES "^${skip}/")
        set(batch OFF)
      endif()
    endforeach()
    if(batch)
      qm_batch_sources(${T_NAME} 8)
    endif()
  endif()
  if(QM_PRECOMPILED_HEADERS)
    target_precompile_headers(${T_NAME} REUSE_FROM qm_test_pch)
  endif()
  # A busy test holds a whole core's share of ctest's slots (tests/CMakeLists.txt); every other
  # one a single slot.
  set(slots 1)
  if(T_NAME IN_LIST QM_BUSY_TESTS)
    set(slots ${QM_TEST_SLOTS_PER_CORE})
  endif()
  # The labels come last: a program's second label reaches its tests as a property name of its
  # own (the discovery writes the list out flat), which ahead of the others would shift the timeout
  # and the slots into names and values of nothing; last, a second label is lost and nothing else.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} PROCESSORS ${slots} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
               LABELS "${T_LABELS}")
endfunction()

# qm_bench(NAME name SOURCES ... LIBS ...): a Google Benchmark program under bench/.
function(qm_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QM_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads qm_checkout_dirs)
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
  if(QM_UNITY_BUILD)
    # Most of a module's compile time is the same headers read again for every file; a batch
    # reads them once. Names at file scope must then be unique within the module.
    qm_batch_sources(${target} 16)
  endif()
  if(QM_PRECOMPILED_MODULE_HEADERS)
    # Threads for every module, so that all of them share one precompiled header (-pthread).
    target_link_libraries(${target} PRIVATE Threads::Threads)
    target_precompile_headers(${target} REUSE_FROM qm_module_pch)
  endif()
  target_link_libraries(${target} PUBLIC ${M_PUBLIC_LIBS} PRIVATE ${M_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY QM_MODULES_${M_AREA} ${target})
endfunction()

# qm_area_library(area): an INTERFACE target named after the area that links every module of it.
function(qm_area_library area)
  get_property(modules GLOBAL PROPERTY QM_MODULES_${area})
  add_library(${area} INTERFACE)
  target_link_libraries(${area} INTERFACE ${modules})
endfunction()
