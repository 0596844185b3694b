# zolav_add_shared_library(<name> SOURCES ...): one of the shipped C ABI
# libraries. On Windows its export table comes from <name>.def beside the
# sources and the DLL is named <name>.dll; on Linux only the symbols marked
# ZOLAV_EXPORT leave it.
function(zolav_add_shared_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  target_compile_definitions(${name} PRIVATE ZOLAV_BUILDING_LIBRARY)
  target_link_libraries(${name} PRIVATE zolav_warnings)
  if(WIN32)
    target_sources(${name} PRIVATE ${name}.def)
    set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  else()
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
