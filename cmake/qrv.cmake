# Helpers shared by every folder of the tree.

# Adds every immediate subfolder of DIR that holds a CMakeLists.txt, in name order.
function(qrv_add_subdirs dir)
  file(GLOB children RELATIVE ${dir} ${dir}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(sub ${child} DIRECTORY)
    if(NOT sub STREQUAL "build" AND NOT sub MATCHES "^build-")
      add_subdirectory(${dir}/${sub})
    endif()
  endforeach()
endfunction()

# qrv_module(NAME SOURCES ... [LIBS ...])
# A shared-library deliverable: lib/NAME.so, only its entries exported, linked against
# no other deliverable. -fno-gnu-unique so that a cancelled module really unloads.
function(qrv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${QRV_LIB_DIR})
  target_compile_options(${name} PRIVATE -fno-gnu-unique)
  target_link_options(${name} PRIVATE -Wl,-z,defs)
  target_link_libraries(${name} PRIVATE ${M_LIBS})
endfunction()

# qrv_program(NAME SOURCES ... [LIBS ...]): a program deliverable, bin/NAME.
function(qrv_program name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QRV_BIN_DIR})
  target_link_libraries(${name} PRIVATE ${M_LIBS})
endfunction()

# qrv_appmod(NAME SOURCES ...): an application program module NAME.mod in DIR
# (default test/mods). It may leave symbols of qrveuser undefined: they are found at load.
function(qrv_appmod name)
  cmake_parse_arguments(M "" "DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${QRV_TEST_DIR}/mods)
  endif()
  add_library(${name} MODULE ${M_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".mod"
    LIBRARY_OUTPUT_DIRECTORY ${M_DIR})
  target_compile_options(${name} PRIVATE -fno-gnu-unique)
  target_link_libraries(${name} PRIVATE ${M_LIBS})
endfunction()

# qrv_test(NAME SOURCES ... [LIBS ...] [DEPENDS targets...] [LABELS labels...])
# A GoogleTest program in test/; each test case becomes its own ctest entry so that
# ctest -j runs them in parallel. DEPENDS names deliverables the test loads or runs;
# LABELS become the ctest labels of its entries.
function(qrv_test name)
  if(NOT QRV_TESTS)
    return()
  endif()
  cmake_parse_arguments(M "SERIAL" "" "SOURCES;LIBS;DEPENDS;LABELS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QRV_TEST_DIR})
  target_link_libraries(${name} PRIVATE ${M_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(M_DEPENDS)
    add_dependencies(${name} ${M_DEPENDS})
  endif()
  target_compile_definitions(${name} PRIVATE
    QRV_BUILD_DIR="${CMAKE_BINARY_DIR}" QRV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(labels)
  if(M_LABELS)
    set(labels LABELS "${M_LABELS}")
  endif()
  if(M_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES RUN_SERIAL TRUE ${labels})
  elseif(M_LABELS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ${labels})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# qrv_bench(NAME SOURCES ... [LIBS ...]): a Google Benchmark program, built, not run by ctest.
function(qrv_bench name)
  if(NOT QRV_BENCH)
    return()
  endif()
  cmake_parse_arguments(M "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QRV_BENCH_DIR})
  target_link_libraries(${name} PRIVATE ${M_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QRV_BUILD_DIR="${CMAKE_BINARY_DIR}" QRV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(M_DEPENDS)
    add_dependencies(${name} ${M_DEPENDS})
  endif()
endfunction()
