# ferrypad_fuzz_target(<name> SOURCES <files...> LIBS <libraries...>)
#
# A fuzz target: fuzz/<name>.cc defines LLVMFuzzerTestOneInput for the parser it feeds. With
# clang and FERRYPAD_FUZZ=ON (preset "fuzz") it becomes a libFuzzer program, and every
# library of the build is instrumented for libFuzzer's coverage. In any other build with the
# tests it becomes a replay program (shared/fuzzsupport/fuzz_replay.cc), and the test
# fuzz_replay.<name> runs the kept inputs of testdata/fuzz/<name>/ through it.
if(FERRYPAD_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(FERRYPAD_LIBFUZZER ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
else()
  set(FERRYPAD_LIBFUZZER OFF)
endif()
add_custom_target(fuzz_targets)

function(ferrypad_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS")
  if(FERRYPAD_LIBFUZZER)
    add_executable(${name} ${arg_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(FERRYPAD_TESTS OR FERRYPAD_FUZZ)
    add_executable(${name} ${arg_SOURCES} ${CMAKE_SOURCE_DIR}/shared/fuzzsupport/fuzz_replay.cc)
  else()
    return()
  endif()
  target_link_libraries(${name} PRIVATE ${arg_LIBS} project_warnings)
  add_dependencies(fuzz_targets ${name})
  set(kept ${CMAKE_SOURCE_DIR}/testdata/fuzz/${name})
  if(FERRYPAD_TESTS AND NOT FERRYPAD_LIBFUZZER AND EXISTS ${kept})
    add_test(NAME fuzz_replay.${name} COMMAND ${name} ${kept})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS unit)
  endif()
endfunction()
