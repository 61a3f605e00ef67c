# tarnwick_fuzz_target(Name libraries...): builds fuzz/Name.cpp and registers
# the replay of fuzz/corpus/Name/ as a test.
if(TARNWICK_FUZZ)
  add_library(fuzz_main INTERFACE)
  target_link_options(fuzz_main INTERFACE -fsanitize=fuzzer)
else()
  add_library(fuzz_main STATIC ${CMAKE_CURRENT_SOURCE_DIR}/FuzzReplay.cpp)
endif()

function(tarnwick_fuzz_target name)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN} fuzz_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(_corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(TARNWICK_FUZZ)
    # libFuzzer runs every file of the corpus once and stops.
    add_test(NAME fuzz.${name} COMMAND ${name} -runs=0 ${_corpus})
  else()
    add_test(NAME fuzz.${name} COMMAND ${name} ${_corpus})
  endif()
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 60 ${TARNWICK_TEST_ENVIRONMENT})
endfunction()
