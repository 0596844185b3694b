# zolav_add_shared_library(<name> SOURCES ...): one of the shipped C ABI
# libraries. On Windows its export table comes from <name>.def beside the
# sources and the DLL is named <name>.dll; on Linux only the symbols marked
# ZOLAV_EXPORT leave it, and only those that the .def lists.
#
# A .def line "EXPORTED = internal" names an export differently from the
# symbol the compiler gives the function (ZOLAV_com's exports are listed
# under the decorated names _Name@bytes). The import library that the linker
# writes would then point callers at the wrong names, so it is replaced by
# one that dlltool makes from the same lines turned around
# ("caller == EXPORTED"): a caller's reference to the function imports the
# export by its listed name.
#
# On x64 there is one calling convention and no decoration: the table lists
# the same functions under their plain names, taken from the same .def with
# the decoration stripped, and the linker's own import library is right.
function(zolav_add_shared_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  target_compile_definitions(${name} PRIVATE ZOLAV_BUILDING_LIBRARY)
  target_link_libraries(${name} PRIVATE zolav_warnings)
  if(WIN32)
    set(def ${CMAKE_CURRENT_SOURCE_DIR}/${name}.def)
    set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX "")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
    file(STRINGS ${def} lines)
  endif()
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(plain "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*([^ \t=]+)[ \t]*=[ \t]*([^ \t]+)")
        set(exported ${CMAKE_MATCH_1})
        set(internal ${CMAKE_MATCH_2})
        string(REGEX REPLACE "^_?([^@]+)@[0-9]+$" "\\1" exported ${exported})
        string(REGEX REPLACE "@[0-9]+$" "" internal ${internal})
        if(exported STREQUAL internal)
          string(APPEND plain "    ${exported}\n")
        else()
          string(APPEND plain "    ${exported} = ${internal}\n")
        endif()
      elseif(line MATCHES "^[ \t]+([^ \t]+)")
        string(APPEND plain "    ${CMAKE_MATCH_1}\n")
      else()
        string(APPEND plain "${line}\n")
      endif()
    endforeach()
    set(plain_def ${CMAKE_CURRENT_BINARY_DIR}/${name}.x64.def)
    file(WRITE ${plain_def} "${plain}")
    target_sources(${name} PRIVATE ${plain_def})
  elseif(WIN32)
    target_sources(${name} PRIVATE ${def})
    set(callers "LIBRARY ${name}.dll\nEXPORTS\n")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*([^ \t=]+)[ \t]*=[ \t]*([^ \t]+)")
        # A caller's symbol for the export: the decorated export name without
        # its leading underscore (so a second name of one function gets its
        # own), or for a plain export name the function's own symbol.
        set(exported ${CMAKE_MATCH_1})
        set(caller ${CMAKE_MATCH_2})
        if(exported MATCHES "^_(.+@[0-9]+)$")
          set(caller ${CMAKE_MATCH_1})
        endif()
        string(APPEND callers "    ${caller} == ${exported}\n")
      elseif(line MATCHES "^[ \t]+([^ \t]+)")
        string(APPEND callers "    ${CMAKE_MATCH_1}\n")
      endif()
    endforeach()
    set(callers_def ${CMAKE_CURRENT_BINARY_DIR}/${name}.callers.def)
    file(WRITE ${callers_def} "${callers}")
    find_program(ZOLAV_DLLTOOL NAMES i686-w64-mingw32-dlltool dlltool REQUIRED)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${ZOLAV_DLLTOOL} -d ${callers_def} -l $<TARGET_LINKER_FILE:${name}> -D ${name}.dll
      COMMENT "Import library of ${name} by its exported names")
  else()
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
    zolav_def_exports(${CMAKE_CURRENT_SOURCE_DIR}/${name}.def names)
    zolav_export_only(${name} NAMES ${names})
  endif()
endfunction()

# zolav_def_exports(<def> <var>): the names a .def file exports, as Linux and
# x64 give them: without the leading underscore and the @bytes of a
# decorated name.
function(zolav_def_exports def var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  file(STRINGS ${def} lines)
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]+([^ \t=]+)")
      string(REGEX REPLACE "^_?([^@]+)@[0-9]+$" "\\1" exported ${CMAKE_MATCH_1})
      list(APPEND names ${exported})
    endif()
  endforeach()
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# zolav_export_only(<target> NAMES ...): on Linux, these names (version
# script patterns) are the only dynamic symbols the shared object defines.
# Hidden visibility alone still lets out the weak copies of the standard
# library's templates that it instantiates (a std::string tree, the to_chars
# tables), and a host program's own copies could then bind to ours or ours
# to theirs. The script adds no symbol versions: the table stays as it was.
function(zolav_export_only target)
  if(WIN32)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "NAMES" ${ARGN})
  list(JOIN ARG_NAMES ";\n    " globals)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global:\n    ${globals};\n  local:\n    *;\n};\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
