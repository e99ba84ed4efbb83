# Helpers shared by every folder. Sources are collected by glob so that adding a file needs no
# edit of a CMakeLists.txt; CONFIGURE_DEPENDS makes a new file reconfigure the build.

# nuvela_library(NAME <target> DIR <folder of sources> [LIBS <link libraries>...])
# Every .cpp below DIR except those under tests/ and bench/ goes into the library.
# The repository root is the include root: #include "engine/src/pipeline.h".
function(nuvela_library)
  cmake_parse_arguments(A "" "NAME;DIR" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/(tests|bench|testing|fuzz)/")
  if(srcs)
    add_library(${A_NAME} STATIC ${srcs})
    target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${A_NAME} PUBLIC ${A_LIBS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_LIBS})
  endif()
endfunction()

# nuvela_tests(NAME <test executable> DIR <folder of *_test.cpp> LIBS <libraries> [LABELS ...])
# One GoogleTest executable per folder; CTest sees every test case.
function(nuvela_tests)
  cmake_parse_arguments(A "" "NAME;DIR" "LIBS;LABELS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${A_NAME} ${srcs})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${A_NAME} PRIVATE NUVELA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${A_LABELS}")
endfunction()

# nuvela_bench(NAME <executable> SOURCES <files> LIBS <libraries>)
# Benchmarks print figures; they are built with the tests but never run by CTest.
function(nuvela_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
  target_compile_definitions(${A_NAME} PRIVATE NUVELA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()
