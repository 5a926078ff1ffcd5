# Installation and the Debian package: the header, the shared library with
# its SONAME, the static library, a CMake package (find_package(divor)
# giving divor::divor) and a pkg-config file, the tools with their manual
# pages and bash completion. Included by the top-level CMakeLists.txt.
if(WIN32)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The header's version macros name the project's version.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/divor.h DIVOR_HEADER_VERSION
     REGEX "^#define DIVOR_VERSION_(MAJOR|MINOR|PATCH) ")
foreach(part MAJOR MINOR PATCH)
  if(NOT DIVOR_HEADER_VERSION MATCHES "DIVOR_VERSION_${part} ${PROJECT_VERSION_${part}}(;|$)")
    message(FATAL_ERROR "include/divor.h: DIVOR_VERSION_${part} is not ${PROJECT_VERSION_${part}}")
  endif()
endforeach()

# libdivor.so -> libdivor.so.1 -> libdivor.so.1.0.0; the static library is
# libdivor.a beside it.
set_target_properties(divor PROPERTIES VERSION ${PROJECT_VERSION}
                                       SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(divor_static PROPERTIES OUTPUT_NAME divor EXPORT_NAME divor_static)
# Installed, the targets carry only the public header's directory.
set_property(TARGET divor PROPERTY INTERFACE_INCLUDE_DIRECTORIES
             $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_property(TARGET divor_static PROPERTY INTERFACE_INCLUDE_DIRECTORIES
             $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
             $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

set(DIVOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/divor)
install(TARGETS divor divor_static EXPORT divorTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/divor.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT divorTargets NAMESPACE divor:: DESTINATION ${DIVOR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/divorConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/divorConfig.cmake
                              INSTALL_DESTINATION ${DIVOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/divorConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/divorConfig.cmake ${PROJECT_BINARY_DIR}/divorConfigVersion.cmake
        DESTINATION ${DIVOR_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own place, so the package
# may be installed anywhere.
set(DIVOR_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH DIVOR_PC_TO_PREFIX /${DIVOR_PC_DIR} /)
string(REGEX REPLACE "/$" "" DIVOR_PC_TO_PREFIX "${DIVOR_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/divor.pc.in ${PROJECT_BINARY_DIR}/divor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/divor.pc DESTINATION ${DIVOR_PC_DIR})

# The tools, and their manual pages and completion written by the tools
# themselves from the tables their --help shows.
if(TARGET divor_cli AND TARGET divor-sim)
  install(TARGETS divor_cli divor-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(DIVOR_DOC_DIR ${PROJECT_BINARY_DIR}/doc)
  add_custom_command(
    OUTPUT ${DIVOR_DOC_DIR}/divor.1 ${DIVOR_DOC_DIR}/divor-sim.1 ${DIVOR_DOC_DIR}/divor.bash
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DIVOR_DOC_DIR}
    COMMAND $<TARGET_FILE:divor_cli> help --man > ${DIVOR_DOC_DIR}/divor.1
    COMMAND $<TARGET_FILE:divor-sim> --man > ${DIVOR_DOC_DIR}/divor-sim.1
    COMMAND $<TARGET_FILE:divor_cli> help --bash-completion > ${DIVOR_DOC_DIR}/divor.bash
    DEPENDS divor_cli divor-sim
    COMMENT "Manual pages and bash completion from the tools' own tables")
  add_custom_target(divor_docs ALL DEPENDS ${DIVOR_DOC_DIR}/divor.1 ${DIVOR_DOC_DIR}/divor-sim.1
                                           ${DIVOR_DOC_DIR}/divor.bash)
  install(FILES ${DIVOR_DOC_DIR}/divor.1 ${DIVOR_DOC_DIR}/divor-sim.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${DIVOR_DOC_DIR}/divor.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME divor)
  # divor-sim(1) points to sim/README.md for the card image format: both
  # READMEs go to the package's documentation directory, as in the tree.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/sim/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/sim)
endif()

# cpack -G DEB: a package that installs under /usr.
set(CPACK_PACKAGE_NAME divor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "divor")
set(CPACK_PACKAGE_CONTACT "divor maintainers <divor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "contact smart-card reader library with its command-line tool and virtual reader")
# One string: a list of several would reach the package with ';' between.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "A C library that drives a contact smart-card reader on a serial port or a USB device\n"
       "driver: APDUs, synchronous memory cards and host cryptography. With the divor\n"
       "command-line tool and the divor-sim virtual reader.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
