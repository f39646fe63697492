# flintel_area(NAME DEPS...): a static library from every .cpp under src/NAME.
function(flintel_area name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(flintel_${name} STATIC ${sources})
  target_include_directories(flintel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(flintel_${name} PUBLIC ${ARGN})
endfunction()

# Code that only tests run (test programs, the fuzz replays, the card bay) is
# built at -O1 with line tables: about half the compile time of -O2 -g, and
# every failure and sanitizer report still names its file and line.
set(FLINTEL_TEST_CODE_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release>:-O1;-g1>")

# flintel_test_program(TARGET SOURCES...): a GoogleTest program whose every test
# case is registered with CTest under its own Suite.Name.
function(flintel_test_program target)
  add_executable(${target} ${ARGN})
  flintel_test_flags(${target})
  if(TARGET bay_tools)
    add_dependencies(${target} bay_tools)
  endif()
endfunction()

# The flags every test file compiles with, the precompiled header's among them.
function(flintel_test_flags target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${FLINTEL_TEST_CODE_OPTIONS})
  # Tests find the bay programs and fixtures through these.
  target_compile_definitions(${target} PRIVATE
    FLINTEL_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    FLINTEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# GoogleTest and GoogleMock, which every test file parses, precompiled once for
# all the core's test programs; each reuses it (one header, built with their flags).
function(flintel_test_header)
  add_library(flintel_test_header OBJECT ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  flintel_test_flags(flintel_test_header)
  target_link_libraries(flintel_test_header PRIVATE flintel_testsupport GTest::gmock)
  target_precompile_headers(flintel_test_header PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# flintel_test_batches(TARGET): the program's test files compile eight to a unit.
# Each file's headers, GoogleTest's templates and the code they expand to are
# then built once a batch instead of once a file, which about halves the
# compile time of the tests.
#
# THE RULE FOR TEST FILES of such a program: the files of a batch share one
# translation unit, so an anonymous namespace (and a file-scope `static`) is
# shared by all of them, and a helper of one file could overload and silently
# replace another's. A test file therefore puts its helpers (and may put its
# tests) in
#     namespace FLINTEL_TEST_FILE {
#     ...
#     } // namespace FLINTEL_TEST_FILE
# inside whatever named namespace it uses (flintel::test, flintel::platform...),
# never in `namespace {`. The build defines FLINTEL_TEST_FILE as a name of its
# own for every file, so two files' helpers never meet; a helper of one file is
# not visible to another, and one of the same name as a shared header's hides
# that one in its own file only. The build stops, naming file and line, at an
# anonymous namespace or a file-scope `static` in a test file
# (cmake/CheckTestNames.cmake).
function(flintel_test_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
                        UNITY_BUILD_UNIQUE_ID FLINTEL_TEST_FILE)
  # A fixture in a file's own namespace is the rule here, not a slip.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(sources ${target} SOURCES)
  set(checked ${CMAKE_CURRENT_BINARY_DIR}/${target}.names-checked)
  add_custom_command(OUTPUT ${checked}
    COMMAND ${CMAKE_COMMAND} "-DFILES=${sources}" -P ${CMAKE_SOURCE_DIR}/cmake/CheckTestNames.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${checked}
    DEPENDS ${sources} ${CMAKE_SOURCE_DIR}/cmake/CheckTestNames.cmake
    COMMENT "Checking that the test files of ${target} keep their helpers apart"
    VERBATIM)
  add_custom_target(${target}_names DEPENDS ${checked})
  add_dependencies(${target} ${target}_names)
endfunction()

# flintel_tests(AREA DEPS...): one test program for every .cpp under tests/AREA,
# named AREA_tests. One program an area keeps the links few; a file-scope
# helper of a test file therefore lives in namespace FLINTEL_TEST_FILE (see
# flintel_test_batches).
function(flintel_tests area)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  set(target ${area}_tests)
  flintel_test_program(${target} ${sources})
  target_precompile_headers(${target} REUSE_FROM flintel_test_header)
  flintel_test_batches(${target})
  target_link_libraries(${target} PRIVATE ${ARGN} flintel_testsupport GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${FLINTEL_SANITIZER_TEST_PROPERTIES})
endfunction()
