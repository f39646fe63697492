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

# flintel_tests(AREA DEPS...): one test program per folder under tests/,
# named AREA_tests, from every .cpp in it; each test case is registered with CTest.
function(flintel_tests area)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${area}_tests ${sources})
  target_include_directories(${area}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${area}_tests PRIVATE ${ARGN} flintel_testsupport GTest::gmock GTest::gtest_main)
  # Tests find the bay programs and fixtures through these.
  target_compile_definitions(${area}_tests PRIVATE
    FLINTEL_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    FLINTEL_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    FLINTEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${area}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
