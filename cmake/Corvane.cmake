# Helpers that give every package the same shape: one folder, one library target
# named corvane_<folder with / turned into _>, tests beside the code, optional
# benchmarks and fuzz targets.

include(GoogleTest)

set_property(GLOBAL PROPERTY CORVANE_TSAN_TESTS "")
set_property(GLOBAL PROPERTY CORVANE_FUZZ_TARGETS "")

# corvane_library(<target> [SOURCES src...] [PUBLIC dep...] [PRIVATE dep...])
# A package without sources becomes an INTERFACE library.
function(corvane_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC})
  endif()
endfunction()

# corvane_test(<target> SOURCES src... [DEPS dep...] [TSAN])
# A GoogleTest executable registered with CTest, one CTest entry per test case, labelled
# "unit". TSAN marks tests of concurrent code: they are labelled "tsan" instead and are the
# only tests built in the ThreadSanitizer configuration (every configuration runs them).
function(corvane_test target)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES OR (CORVANE_SANITIZE MATCHES "thread" AND NOT ARG_TSAN))
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gmock_main)
  # One label per test: discovered tests cannot carry a list of labels.
  set(label unit)
  if(ARG_TSAN)
    set(label tsan)
    set_property(GLOBAL APPEND PROPERTY CORVANE_TSAN_TESTS ${target})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label})
endfunction()

# corvane_benchmark(<target> SOURCES src... [DEPS dep...])
# A Google Benchmark executable; built only where benchmarks are enabled, never run by CTest.
function(corvane_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT CORVANE_BENCHMARKS)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# corvane_fuzz(<target> SOURCE src CORPUS dir [DEPS dep...])
# With CORVANE_FUZZ (clang): a libFuzzer executable. Otherwise: the same entry point linked
# with a replay driver and registered as a CTest test that runs every file of the corpus.
function(corvane_fuzz target)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(CORVANE_FUZZ)
    add_executable(${target} ${ARG_SOURCE})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_TARGETS ${target})
  elseif(NOT CORVANE_SANITIZE MATCHES "thread")
    add_executable(${target}_replay ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${target}_replay PRIVATE ${ARG_DEPS})
    add_test(NAME ${target}.corpus_replay
             COMMAND ${target}_replay ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
    set_tests_properties(${target}.corpus_replay PROPERTIES LABELS "unit;fuzz")
  endif()
endfunction()

function(corvane_finish_targets)
  get_property(tsan_tests GLOBAL PROPERTY CORVANE_TSAN_TESTS)
  add_custom_target(tsan-tests)
  if(tsan_tests)
    add_dependencies(tsan-tests ${tsan_tests})
  endif()
  get_property(fuzz_targets GLOBAL PROPERTY CORVANE_FUZZ_TARGETS)
  add_custom_target(fuzz-targets)
  if(fuzz_targets)
    add_dependencies(fuzz-targets ${fuzz_targets})
  endif()
endfunction()
