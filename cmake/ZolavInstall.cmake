# Install layout, pkg-config file, CMake package and the packages CPack makes:
# a Debian package on Linux, a zip on Windows.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(ZOLAV_com PROPERTIES EXPORT_NAME com)
set_target_properties(ZOLAV_api PROPERTIES EXPORT_NAME api)
if(NOT WIN32)
  # The libraries carry a soname. ZOLAV_Bluetooth stays unversioned:
  # ZOLAV_com loads it by its plain file name.
  set_target_properties(ZOLAV_com ZOLAV_api PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

install(TARGETS ZOLAV_com ZOLAV_api EXPORT ZOLAVTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/zolav/ZOLAV_api.h include/zolav/ZOLAV_com.h include/zolav/ZOLAV_defs.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zolav)

# Beside ZOLAV_com, where it looks for them.
if(TARGET ZOLAV_Bluetooth)
  install(TARGETS ZOLAV_Bluetooth RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
# The program that shows the libraries' windows on Linux, in the folder
# zolav/ beside them, where they start it.
if(TARGET zolav-dialog)
  install(TARGETS zolav-dialog RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/zolav)
endif()
# The PKCS#11 module: on Linux in the directory where p11-kit looks for a
# module its file names without a path.
if(TARGET ZOLAV_pkcs11)
  if(WIN32)
    install(TARGETS ZOLAV_pkcs11 LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
  else()
    install(TARGETS ZOLAV_pkcs11 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkcs11)
  endif()
endif()
foreach(program zolav zolav-vtoken)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The udev rule and the p11-kit module file go where udev and p11-kit read
# them, whatever the prefix: under /usr (the package) the directories kept
# for packages, under any other prefix the administrator's own in /etc. The
# module file names the module by its absolute path under the prefix the
# files are installed to. Without DESTDIR and without root they are not
# written; the install says what to copy.
if(NOT WIN32)
  set(ZOLAV_UDEV_RULES_DIR "" CACHE PATH "Where the udev rule goes (empty: /usr/lib/udev/rules.d under /usr, else /etc/udev/rules.d)")
  set(ZOLAV_P11KIT_MODULES_DIR "" CACHE PATH
      "Where the p11-kit module file goes (empty: /usr/share/p11-kit/modules under /usr, else /etc/pkcs11/modules)")
  # Only with the module: 1, else 0, for the install script's if().
  set(zolav_have_pkcs11 0)
  if(TARGET ZOLAV_pkcs11)
    set(zolav_have_pkcs11 1)
  endif()
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(rules_dir /usr/lib/udev/rules.d)
      set(modules_dir /usr/share/p11-kit/modules)
    else()
      set(rules_dir /etc/udev/rules.d)
      set(modules_dir /etc/pkcs11/modules)
    endif()
    if(NOT \"${ZOLAV_UDEV_RULES_DIR}\" STREQUAL \"\")
      set(rules_dir \"${ZOLAV_UDEV_RULES_DIR}\")
    endif()
    if(NOT \"${ZOLAV_P11KIT_MODULES_DIR}\" STREQUAL \"\")
      set(modules_dir \"${ZOLAV_P11KIT_MODULES_DIR}\")
    endif()
    set(module_file \"${CMAKE_BINARY_DIR}/packaging/zolav.module\")
    file(READ \"${PROJECT_SOURCE_DIR}/packaging/p11-kit/zolav.module\" text)
    string(REPLACE \"module: ZOLAV_pkcs11.so\" \"module: \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkcs11/ZOLAV_pkcs11.so\" text \"\${text}\")
    file(WRITE \"\${module_file}\" \"\${text}\")
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND NOT uid STREQUAL \"0\")
      message(STATUS \"Not installed without root: copy ${PROJECT_SOURCE_DIR}/packaging/udev/70-zolav-token.rules to \${rules_dir}/\")
      if(\"${zolav_have_pkcs11}\" STREQUAL \"1\")
        message(STATUS \"Not installed without root: copy \${module_file} to \${modules_dir}/zolav.module\")
      endif()
    else()
      file(INSTALL DESTINATION \"\${rules_dir}\" TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/packaging/udev/70-zolav-token.rules\")
      if(\"${zolav_have_pkcs11}\" STREQUAL \"1\")
        file(INSTALL DESTINATION \"\${modules_dir}\" TYPE FILE FILES \"\${module_file}\")
      endif()
    endif()
    # Programs find newly installed libraries once the loader's cache knows them.
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND uid STREQUAL \"0\")
      execute_process(COMMAND ldconfig)
    endif()")
  install(FILES packaging/tmpfiles.d/zolav.conf DESTINATION lib/tmpfiles.d)
endif()
install(FILES README.md docs/virtual-token.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

file(RELATIVE_PATH ZOLAV_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(packaging/zolav.pc.in ${CMAKE_BINARY_DIR}/zolav.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zolav.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZOLAV)
install(EXPORT ZOLAVTargets NAMESPACE ZOLAV:: DESTINATION ${config_dir})
configure_package_config_file(packaging/ZOLAVConfig.cmake.in ${CMAKE_BINARY_DIR}/ZOLAVConfig.cmake
                              INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZOLAVConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZOLAVConfig.cmake ${CMAKE_BINARY_DIR}/ZOLAVConfigVersion.cmake
        DESTINATION ${config_dir})

set(CPACK_PACKAGE_NAME zolav)
set(CPACK_PACKAGE_VENDOR "zolav")
set(CPACK_PACKAGE_CONTACT "zolav maintainers <maintainers@zolav.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # A program loads the DLLs of its own bitness: zolav-VERSION-win32.zip or -win64.zip.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_SET_DESTDIR OFF)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # The libraries' dependencies as the system's package tools see them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
  # Makes /etc/zolav and the group zolav whose members may read the channel key.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst)
endif()
include(CPack)
