# Helpers shared by every module's CMakeLists.txt.
#
#   bm_library(NAME <target> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   bm_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...])      (GoogleTest; label "unit" by default)
#   bm_bench(NAME <target> SOURCES ... [DEPS ...])                  (Google Benchmark; built, not run by ctest)
#   bm_fuzz(NAME <target> SOURCES ... [DEPS ...] [SECONDS n])       (libFuzzer; only with BM_FUZZ, label "fuzz")
#
# Fuzzing: GCC builds everything (clang 14 cannot compile libstdc++ 12's <expected>); GCC's edge
# coverage (trace-pc, trace-cmp) feeds libFuzzer's engine through cmake/fuzz_coverage_shim.cpp. The fuzz
# targets live in the sanitizer tree: BM_FUZZ turns the sanitizers on, and the fuzz targets and the
# libraries they exercise (bm_fuzzed) get edge coverage and -O1; every program of that tree links
# cmake/coverage_stub.cpp, whose weak hooks do nothing where no fuzz engine counts.

set(BM_WARNINGS -Wall -Wextra -Werror)

if(BM_SANITIZE OR BM_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The instrumented code gives GCC 12 false "may be used uninitialized" findings (std::regex, for one);
  # the normal tree checks for that warning.
  list(APPEND BM_WARNINGS -Wno-maybe-uninitialized)
endif()
set(BM_FUZZ_FLAGS -O1 -fsanitize-coverage=trace-pc,trace-cmp)
if(BM_FUZZ)
  set(BM_LIBFUZZER /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a)
  if(NOT EXISTS ${BM_LIBFUZZER})
    message(FATAL_ERROR "libFuzzer runtime not found (install libclang-rt-14-dev)")
  endif()
  add_custom_target(bm_fuzz_all)
  add_library(bm_fuzz_shim OBJECT ${PROJECT_SOURCE_DIR}/cmake/fuzz_coverage_shim.cpp)
  target_compile_options(bm_fuzz_shim PRIVATE ${BM_FUZZ_FLAGS})
  # Compiled here so that it can close every link line: an object there is always linked, and its weak
  # hooks give way to the shim's in the fuzz targets.
  set(stub_src ${PROJECT_SOURCE_DIR}/cmake/coverage_stub.cpp)
  set(stub_obj ${PROJECT_BINARY_DIR}/coverage_stub.o)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -O2 -c ${stub_src} -o ${stub_obj} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot compile ${stub_src}")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${stub_src})
  string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " ${stub_obj}")
  string(APPEND CMAKE_C_STANDARD_LIBRARIES " ${stub_obj}")
endif()

# A program variant's build settings: an object library whose object defines the settings of
# internal/base/build_settings.h with the values given (the build's own for those left out). Linked into an
# executable, it takes the place of the build's settings object:
#   bm_settings_variant(NAME <target> [ROOT_KEY k] [DEFAULT_SERVER url] [TURN_HOST h] [VERSION v])
function(bm_settings_variant)
  cmake_parse_arguments(A "" "NAME;ROOT_KEY;DEFAULT_SERVER;TURN_HOST;VERSION" "" ${ARGN})
  foreach(s ROOT_KEY DEFAULT_SERVER TURN_HOST VERSION)
    if(DEFINED A_${s})
      set(S_${s} "${A_${s}}")
    else()
      set(S_${s} "${BM_${s}}")
    endif()
  endforeach()
  set(out ${PROJECT_BINARY_DIR}/generated/settings/${A_NAME}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/internal/base/build_settings.cpp.in ${out} @ONLY)
  add_library(${A_NAME} OBJECT ${out})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${BM_WARNINGS})
endfunction()

function(bm_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${BM_WARNINGS})
  target_link_libraries(${A_NAME} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
endfunction()

# Targets that the unit tests need: the sanitizer build of the test command builds only these
# (bm_unit_tests). bm_test adds its own when it carries the label unit; a unit test of another kind names
# the targets it runs.
function(bm_unit_target)
  set_property(GLOBAL APPEND PROPERTY BM_UNIT_TARGETS ${ARGN})
endfunction()

# GoogleTest's and GoogleMock's headers cost seconds of every test file's compile: one precompiled header,
# built once with the test programs' own flags, serves them all.
# The header is used only where the flags match (GCC warns otherwise and reads the headers instead).
# With the header in front, GCC 12 at -O2 reports its known false positives on std::string copies
# (array-bounds, stringop-overflow and -overread, restrict) in test files; they stay off for test programs.
set(BM_TEST_FLAGS ${BM_WARNINGS} -pthread -Wno-error=invalid-pch -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
function(bm_test_pch)
  if(TARGET bm_test_pch)
    return()
  endif()
  add_library(bm_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_compile_options(bm_test_pch PRIVATE ${BM_TEST_FLAGS})
  target_link_libraries(bm_test_pch PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
  target_precompile_headers(bm_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endfunction()

function(bm_test)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  bm_test_pch()
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${BM_TEST_FLAGS})
  target_precompile_headers(${A_NAME} REUSE_FROM bm_test_pch)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_test(NAME ${A_NAME} COMMAND ${A_NAME} --gtest_brief=1)
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT 600)
  if("unit" IN_LIST A_LABELS)
    bm_unit_target(${A_NAME})
  endif()
endfunction()

function(bm_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT BM_BENCH)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

set(BM_FUZZ_SECONDS 10 CACHE STRING "How long ctest runs each fuzz target")
# The libraries that the fuzz targets exercise: with BM_FUZZ their code is what the fuzz engine sees.
function(bm_fuzzed)
  if(BM_FUZZ)
    foreach(t IN LISTS ARGN)
      target_compile_options(${t} PRIVATE ${BM_FUZZ_FLAGS})
    endforeach()
  endif()
endfunction()

function(bm_fuzz)
  cmake_parse_arguments(A "" "NAME;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT BM_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS ${BM_FUZZ_SECONDS})
  endif()
  add_executable(${A_NAME} ${A_SOURCES} $<TARGET_OBJECTS:bm_fuzz_shim>)
  target_compile_options(${A_NAME} PRIVATE ${BM_FUZZ_FLAGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} -Wl,--allow-multiple-definition ${BM_LIBFUZZER} Threads::Threads)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -max_len=70000)
  set_tests_properties(${A_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
  add_dependencies(bm_fuzz_all ${A_NAME})
endfunction()
