# vexil_library(<target> [DEPS <targets...>])
#   One library per subsystem folder: every .cpp of the folder (not of its tests/ folder).
function(vexil_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA_DIRS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(extra ${ARG_EXTRA_DIRS})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${extra}/*.cpp)
    list(APPEND sources ${more})
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# vexil_tests(<target> [DEPS <targets...>] [LABELS <labels...>])
#   One test program per folder from every .cpp in the folder's tests/ directory.
function(vexil_tests target)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} vexil_testsupport GTest::gtest GTest::gmock)
  target_compile_definitions(${target} PRIVATE VEXIL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               VEXIL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  vexil_discover_tests(${target} "${ARG_LABELS}" 120)
endfunction()

# vexil_discover_tests(<target> <labels> <seconds>)
#   Registers a test program's tests with CTest, each given <seconds> in a plain build and the sanitizer's slowdown
#   times that in a sanitizer build.
function(vexil_discover_tests target labels seconds)
  math(EXPR timeout "${seconds} * ${VEXIL_SANITIZER_SLOWDOWN}")
  gtest_discover_tests(${target} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} DISCOVERY_TIMEOUT 60)
endfunction()
