# Helpers shared by every folder.
#
# zelvane_library(NAME DEPS...): a static library from every *.cc of the folder that is not a
#   test (*_test.cc), a fuzz target (*_fuzz.cc) or a benchmark (*_bench.cc).
# zelvane_tests(LIB [LABELS l...] [TSAN name...] [DEPS d...]): one test program per *_test.cc of
#   the folder, linked with LIB and GoogleTest, registered with ctest under the folder's name.
#   The programs named in TSAN (base names, e.g. channel_test) also get the label "tsan".
# zelvane_fuzzers(LIB): one libFuzzer program per *_fuzz.cc (only with ZELVANE_FUZZ).
# zelvane_benchmarks(LIB): one Google Benchmark program per *_bench.cc.

function(zelvane_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN} Threads::Threads)
endfunction()

function(zelvane_tests lib)
  cmake_parse_arguments(T "" "" "LABELS;TSAN;DEPS" ${ARGN})
  if(ZELVANE_FUZZ)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    # The ThreadSanitizer flavour runs only the thread-heavy programs: build no others.
    if(ZELVANE_TSAN AND NOT base IN_LIST T_TSAN)
      continue()
    endif()
    add_executable(${base} ${src})
    target_link_libraries(${base} PRIVATE ${lib} ${T_DEPS} GTest::gtest_main GTest::gmock)
    target_include_directories(${base} PRIVATE ${CMAKE_SOURCE_DIR})
    set(labels ${T_LABELS})
    if(NOT labels)
      set(labels unit)
    endif()
    if(base IN_LIST T_TSAN)
      list(APPEND labels tsan)
    endif()
    gtest_discover_tests(${base} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR} TEST_LIST ${base}_TESTS)
    # Labels and environment are lists, which the discovery's PROPERTIES re-split into separate
    # arguments; set them once the tests are known instead.
    set(props ${CMAKE_CURRENT_BINARY_DIR}/${base}_props.cmake)
    file(WRITE ${props} "if(${base}_TESTS)\n  set_tests_properties(\${${base}_TESTS} PROPERTIES LABELS \"${labels}\" ENVIRONMENT \"ZELVANE_BUILD_DIR=${CMAKE_BINARY_DIR};ZELVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
  endforeach()
endfunction()

function(zelvane_fuzzers lib)
  if(NOT ZELVANE_FUZZ)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  foreach(src ${fuzzers})
    get_filename_component(base ${src} NAME_WE)
    add_executable(${base} ${src})
    target_link_libraries(${base} PRIVATE ${lib})
    target_link_options(${base} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${base} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
    if(NOT TARGET fuzzers)
      add_custom_target(fuzzers)
    endif()
    add_dependencies(fuzzers ${base})
  endforeach()
endfunction()

function(zelvane_benchmarks lib)
  if(ZELVANE_FUZZ OR ZELVANE_ASAN OR ZELVANE_TSAN)
    return()
  endif()
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cc)
  foreach(src ${benches})
    get_filename_component(base ${src} NAME_WE)
    add_executable(${base} ${src})
    target_link_libraries(${base} PRIVATE ${lib} benchmark::benchmark)
  endforeach()
endfunction()
