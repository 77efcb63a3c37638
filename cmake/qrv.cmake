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
  target_compile_options(${name} PRIVATE ${QRV_NO_UNIQUE})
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
  target_compile_options(${name} PRIVATE ${QRV_NO_UNIQUE})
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

# qrv_fuzz(NAME SOURCES ... [LIBS ...] [DEPENDS ...] CORPUS DIR)
# A fuzz target: SOURCES define LLVMFuzzerTestOneInput for one parser of outside input, and
# DIR (beside them, in the tree) holds its seed corpus. In the ordinary build the target is
# linked with the replay driver and ctest's Fuzz.NAME feeds it every corpus file; with
# -DQRV_FUZZ=ON (clang) it is a libFuzzer program, bin/fuzz/fuzz_NAME, run by scripts/fuzz.
function(qrv_fuzz name)
  cmake_parse_arguments(M "" "CORPUS" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT M_CORPUS)
    message(FATAL_ERROR "qrv_fuzz(${name}): CORPUS is required")
  endif()
  if(NOT IS_ABSOLUTE ${M_CORPUS})
    set(M_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/${M_CORPUS})
  endif()
  if(QRV_FUZZ)
    add_executable(fuzz_${name} ${M_SOURCES})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  elseif(QRV_TESTS)
    add_executable(fuzz_${name} ${M_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cc)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QRV_TEST_DIR})
    add_test(NAME Fuzz.${name} COMMAND fuzz_${name} ${M_CORPUS})
  else()
    return()
  endif()
  target_link_libraries(fuzz_${name} PRIVATE ${M_LIBS} Threads::Threads)
  target_compile_definitions(fuzz_${name} PRIVATE
    QRV_BUILD_DIR="${CMAKE_BINARY_DIR}" QRV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(M_DEPENDS)
    add_dependencies(fuzz_${name} ${M_DEPENDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QRV_FUZZ_TARGETS "${name}=${M_CORPUS}")
endfunction()
