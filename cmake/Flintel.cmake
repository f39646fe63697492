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

# flintel_tests(AREA DEPS...): one test program per .cpp under tests/AREA, named
# AREA_<File>, so a broken suite never holds the others back. Every test case is
# registered with CTest.
function(flintel_tests area)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  foreach(src ${sources})
    get_filename_component(stem ${src} NAME_WE)
    set(target ${area}_${stem})
    add_executable(${target} ${src})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARGN} flintel_testsupport GTest::gmock GTest::gtest_main)
    # Tests find the bay programs and fixtures through these.
    target_compile_definitions(${target} PRIVATE
      FLINTEL_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
      FLINTEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    if(TARGET bay_tools)
      add_dependencies(${target} bay_tools)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${FLINTEL_SANITIZER_TEST_PROPERTIES})
  endforeach()
endfunction()
