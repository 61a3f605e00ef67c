# Helpers shared by every folder's CMakeLists.txt.
include(GoogleTest)

# A unit test's time limit. Under a sanitizer every test runs several times slower (under
# ThreadSanitizer each library a test loads costs a scan of all loaded ones), so the limit grows.
if(SANITIZE)
  set(TARNWICK_TEST_TIMEOUT 600)
else()
  set(TARNWICK_TEST_TIMEOUT 120)
endif()
# The slow option's broker schedules run half a million seeds in each test.
if(TARNWICK_SLOW_TESTS)
  set(TARNWICK_TEST_TIMEOUT 3600)
endif()

# Properties that every test gets: under ThreadSanitizer the first report ends the process with a
# failing status (its default is to go on, and a program ending with std::_Exit drops the status).
# The address and undefined-behaviour builds are compiled not to recover (CMakeLists.txt), so a
# report ends the process with status 1; undefined behaviour is reported with its stack. In both
# builds a report made by a child process (a helper program, a forked child), whose status its
# test may not read, fails the test through its output. gtest_discover_tests cannot pass a list
# as a property's value, so each property here sets one variable.
set(TARNWICK_TEST_ENVIRONMENT "")
if(SANITIZE MATCHES "thread")
  set(TARNWICK_TEST_ENVIRONMENT
      ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1"
      FAIL_REGULAR_EXPRESSION "(WARNING|ERROR|FATAL): ThreadSanitizer|ThreadSanitizer: reported")
elseif(SANITIZE MATCHES "address|undefined")
  set(TARNWICK_TEST_ENVIRONMENT
      ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1"
      ENVIRONMENT_MODIFICATION "UBSAN_OPTIONS=set:halt_on_error=1:print_stacktrace=1:print_summary=1"
      FAIL_REGULAR_EXPRESSION "==[0-9]+==ERROR: (Address|Leak)Sanitizer|SUMMARY: UndefinedBehaviorSanitizer")
endif()

# One static library per folder, from every .cpp in it (tests and benches excluded).
function(tarnwick_folder_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# One GoogleTest program per test folder, from every .cpp in it but those matching
# the regular expression after EXCLUDE (another program's); the rest are libraries.
# PROPERTIES, when given, are further test properties of every test of the program.
function(tarnwick_folder_tests name)
  cmake_parse_arguments(_t "" "EXCLUDE" "PROPERTIES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_t_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${_t_EXCLUDE}")
  endif()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${_t_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${TARNWICK_TEST_TIMEOUT}
                       ${TARNWICK_TEST_ENVIRONMENT} ${_t_PROPERTIES})
endfunction()

# One component (or purpose environment): a shared library of every .cpp in the folder, linked to
# the stand-in component runtime, built with hidden visibility and exporting only the C functions
# named after EXPORTS (a factory, or an environment's two exports). LIBS are further libraries;
# SOURCES, when given, replace the folder's .cpp files (e.g. an object library shared with tests).
function(tarnwick_component name)
  cmake_parse_arguments(_c "" "" "EXPORTS;LIBS;SOURCES" ${ARGN})
  if(_c_SOURCES)
    set(_srcs ${_c_SOURCES})
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} SHARED ${_srcs})
  list(JOIN _c_EXPORTS "; " _globals)
  set(_script ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
  file(WRITE ${_script} "{ global: ${_globals}; local: *; };\n")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE componentrt ${_c_LIBS})
  target_link_options(${name} PRIVATE "-Wl,--version-script=${_script}")
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${_script})
endfunction()

# Lets a test program load components with dlopen: for each component, the definition
# <COMPONENT>_LIBRARY holds the path of its built library.
function(tarnwick_load_components test)
  if(NOT TARGET ${test})
    return()
  endif()
  foreach(_component ${ARGN})
    add_dependencies(${test} ${_component})
    string(TOUPPER ${_component} _upper)
    target_compile_definitions(${test} PRIVATE ${_upper}_LIBRARY="$<TARGET_FILE:${_component}>")
  endforeach()
  target_link_libraries(${test} PRIVATE componentrt ${CMAKE_DL_LIBS})
endfunction()

# Links the stand-in office core into the folder of a program whose kits load it from there,
# as the installed program has it; the link is built with the program and made again when lost.
function(tarnwick_office_core_beside program)
  get_target_property(_name officecore OUTPUT_NAME)
  get_target_property(_suffix officecore SUFFIX)
  set(_link ${CMAKE_CURRENT_BINARY_DIR}/${_name}${_suffix})
  add_custom_command(OUTPUT ${_link}
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:officecore> ${_link}
    DEPENDS officecore VERBATIM)
  add_custom_target(${program}_office_core DEPENDS ${_link})
  add_dependencies(${program} ${program}_office_core)
endfunction()
