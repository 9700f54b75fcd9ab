# libFuzzer targets.  With FERRULE_FUZZ on (clang only), every library of the
# tree is built with coverage instrumentation, AddressSanitizer and
# UndefinedBehaviorSanitizer, and each program folder may add fuzz targets:
#
#   ferrule_add_fuzz_target(NAME <name> SOURCES <files...>
#                           [LIBRARIES <libs...>] CORPUS <seed dir>)
#
# builds bin/fuzz_<name> and a test "fuzz.<name>" (label "fuzz") that runs it
# over the committed seeds and then FERRULE_FUZZ_RUNS fresh inputs.  New
# inputs go to a scratch directory, never into the committed corpus.
# bench/fuzz.sh runs every target for a given time, from the list written to
# <build>/fuzz-targets.txt.
option(FERRULE_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(FERRULE_FUZZ_RUNS 20000 CACHE STRING "Inputs each fuzz test tries")

if(FERRULE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FERRULE_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  file(WRITE "${CMAKE_BINARY_DIR}/fuzz-targets.txt" "")
endif()

function(ferrule_add_fuzz_target)
  cmake_parse_arguments(FUZZ "" "NAME;CORPUS" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT FERRULE_FUZZ)
    return()
  endif()
  if(NOT FUZZ_NAME OR NOT FUZZ_SOURCES OR NOT FUZZ_CORPUS)
    message(FATAL_ERROR "ferrule_add_fuzz_target: NAME, SOURCES and CORPUS are required")
  endif()
  get_filename_component(corpus "${FUZZ_CORPUS}" ABSOLUTE)
  set(target fuzz_${FUZZ_NAME})
  add_executable(${target} ${FUZZ_SOURCES})
  target_link_libraries(${target} PRIVATE ${FUZZ_LIBRARIES})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  add_test(NAME fuzz.${FUZZ_NAME}
           COMMAND "${PROJECT_SOURCE_DIR}/cmake/run-fuzz.sh" $<TARGET_FILE:${target}>
                   "${corpus}" runs=${FERRULE_FUZZ_RUNS})
  set_tests_properties(fuzz.${FUZZ_NAME} PROPERTIES LABELS fuzz)
  file(APPEND "${CMAKE_BINARY_DIR}/fuzz-targets.txt"
       "${FUZZ_NAME} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${target} ${corpus}\n")
endfunction()
