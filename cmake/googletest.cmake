# GoogleTest for the tests and the benchmarks: an installed package when there is one for the
# target, else the sources (Debian's package googletest) built with the project. Leaves
# GTest::gtest_main defined, or turns FP_BUILD_TESTS off when neither is there.
set(FP_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built when no package is found")

# A cross build may take a package only where the toolchain confines the search to the target's
# own root: a host libgtest.a has the very name a Windows link looks for, and would fail there.
if(NOT CMAKE_CROSSCOMPILING
   OR (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE STREQUAL "ONLY" AND CMAKE_FIND_ROOT_PATH_MODE_LIBRARY STREQUAL "ONLY"
       AND CMAKE_FIND_ROOT_PATH_MODE_INCLUDE STREQUAL "ONLY"))
  find_package(GTest QUIET)
endif()

if(TARGET GTest::gtest_main)
  message(STATUS "GoogleTest: the installed package ${GTest_VERSION} in ${GTest_DIR}")
elseif(EXISTS ${FP_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(STATUS "GoogleTest: built from ${FP_GTEST_SOURCE_DIR}")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${FP_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  message(STATUS "GoogleTest: no package for this target and no sources in ${FP_GTEST_SOURCE_DIR}: "
                 "tests and benchmarks not built")
  set(FP_BUILD_TESTS OFF)
endif()
