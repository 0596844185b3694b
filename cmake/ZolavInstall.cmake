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
    # p11-kit finds the module by the absolute path its module file names,
    # written for the prefix the files are installed under (the package's
    # /usr, or the one given to cmake --install).
    install(CODE "
      set(module_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/p11-kit/modules/zolav.module\")
      file(READ \"${PROJECT_SOURCE_DIR}/packaging/p11-kit/zolav.module\" text)
      string(REPLACE \"module: ZOLAV_pkcs11.so\" \"module: \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkcs11/ZOLAV_pkcs11.so\" text \"\${text}\")
      file(WRITE \"\${module_file}\" \"\${text}\")
      message(STATUS \"Installing: \${module_file}\")")
  endif()
endif()
foreach(program zolav zolav-vtoken)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(NOT WIN32)
  install(FILES packaging/udev/70-zolav-token.rules DESTINATION lib/udev/rules.d)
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
