# The header-only libraries: CLI11 (argument parsing) and nlohmann/json.
# Both come from the build machine's /usr/include. The cross compiler must not
# see the rest of that directory (its C library headers are the host's), so the
# target zolav_header_only offers a build-tree folder that links only these two.
set(ZOLAV_HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/header-only/include)
foreach(entry "CLI;CLI/CLI.hpp" "nlohmann;nlohmann/json.hpp")
  list(GET entry 0 folder)
  list(GET entry 1 header)
  find_path(ZOLAV_${folder}_INCLUDE ${header} PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ZOLAV_${folder}_INCLUDE)
    message(FATAL_ERROR "${header} not found: install libcli11-dev and nlohmann-json3-dev (scripts/setup)")
  endif()
  file(MAKE_DIRECTORY ${ZOLAV_HEADER_ONLY_DIR})
  if(NOT EXISTS ${ZOLAV_HEADER_ONLY_DIR}/${folder})
    file(CREATE_LINK ${ZOLAV_${folder}_INCLUDE}/${folder} ${ZOLAV_HEADER_ONLY_DIR}/${folder} SYMBOLIC)
  endif()
endforeach()
add_library(zolav_header_only INTERFACE)
target_include_directories(zolav_header_only SYSTEM INTERFACE ${ZOLAV_HEADER_ONLY_DIR})
# Stays C++20 without the library's implicit conversions from a value.
target_compile_definitions(zolav_header_only INTERFACE JSON_USE_IMPLICIT_CONVERSIONS=0)
