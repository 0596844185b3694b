# GoogleTest for both lanes, and one way to register a test program.
#
# Linux: Debian's GoogleTest, each test case its own ctest entry.
# Windows (cross build): GoogleTest built from Debian's sources with the cross
# toolchain; each test program runs under wine once, as a whole, since wine
# starts slowly.

if(NOT BUILD_TESTING)
  return()
endif()

if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(ZOLAV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${ZOLAV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
  # ctest starts every Windows test program through wine, in a prefix of this
  # build tree: a 64-bit prefix for the x64 build.
  set(ZOLAV_WINE_RUN ${PROJECT_SOURCE_DIR}/scripts/wine-run)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(ZOLAV_WINE_RUN env WINEARCH=win64 ${ZOLAV_WINE_RUN})
  endif()
  set(ZOLAV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZOLAV_WINE_RUN};${ZOLAV_WINEPREFIX})
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# zolav_add_test(<target> [LABELS ...])
function(zolav_add_test target)
  cmake_parse_arguments(ARG "" "" "LABELS" ${ARGN})
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS "windows;${ARG_LABELS}" TIMEOUT 600)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
  endif()
endfunction()
