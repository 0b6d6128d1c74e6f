# Shared build settings and helpers for every component.

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror)
endif()

if(VL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VL_FUZZ)
  # The fuzz tree is clang with libc++ (GCC's std::expected does not build under clang).
  add_compile_options(-stdlib=libc++ -fsanitize=fuzzer-no-link,address,undefined -g)
  add_link_options(-stdlib=libc++ -fsanitize=address,undefined)
  # Warnings are held to GCC's verdict in the main trees; clang's own extra ones do not stop fuzzing.
  add_compile_options(-Wno-error)
  set(VL_BUILD_TESTS OFF)
  set(VL_BUILD_BENCH OFF)
endif()

find_package(PkgConfig REQUIRED)
if(VL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  enable_testing()
endif()
if(VL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
if(VL_FUZZ)
  enable_testing()
endif()

# Every label of a test: its component labels, and "sanitize" in the sanitizer tree.
function(_vl_labels out)
  set(labels ${ARGN})
  if(VL_SANITIZE)
    list(APPEND labels sanitize)
  endif()
  set(${out} "${labels}" PARENT_SCOPE)
endfunction()

# vl_add_gtest(NAME <exe> LABEL <label>... SOURCES ... LIBS ... [TIMEOUT <s>])
# One CTest test per GoogleTest case, discovered when the tests run.
function(vl_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABEL;SOURCES;LIBS" ${ARGN})
  if(NOT VL_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "VL_VECTORS_DIR=${VL_VECTORS_DIR}")
  # The discovery script splits list-valued properties, so the labels are set by a script that
  # CTest runs after it, on the tests it discovered.
  _vl_labels(labels ${T_LABEL})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${script}
    "if(DEFINED ${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# vl_add_command_test(NAME <name> LABEL <label> COMMAND ... [TIMEOUT <s>] [WORKING_DIRECTORY d])
function(vl_add_command_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;WORKING_DIRECTORY" "LABEL;COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  _vl_labels(labels ${T_LABEL})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VL_VECTORS_DIR=${VL_VECTORS_DIR}")
endfunction()

# vl_add_bench(NAME <exe> SOURCES ... LIBS ...): a Google Benchmark program in build/bench.
function(vl_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VL_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# vl_add_fuzzer(NAME <exe> SOURCES ... LIBS ... SEEDS <dir>): built only in the fuzz tree;
# CTest runs it for a few seconds on its seed corpus.
function(vl_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT VL_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME fuzz.${F_NAME}
    COMMAND ${F_NAME} -max_total_time=${VL_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=4096
            ${CMAKE_BINARY_DIR}/fuzz-corpus/${F_NAME} ${F_SEEDS})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-corpus/${F_NAME})
endfunction()

if(NOT DEFINED VL_FUZZ_SECONDS)
  set(VL_FUZZ_SECONDS 5)
endif()

# The public test-vector files the tests run, kept in the checkout with their sources' notes.
set(VL_VECTORS_DIR "${CMAKE_SOURCE_DIR}/tests/vectors")
