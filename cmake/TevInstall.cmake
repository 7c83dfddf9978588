# SPDX-License-Identifier: MIT
# Installation: the service, the three shared libraries with their sonames,
# the public headers, a pkg-config file and a CMake package for the
# database client, an example systemd unit, the configuration of the
# device's Redis server and its group, and the programs' man pages.
#
#   cmake --install <build> --prefix /usr [--strip]       (DESTDIR=... for an image)
#
# Files that name the prefix (tevcommon.pc, tev2ui.service) are written at
# install time, so they follow --prefix.
include(CMakePackageConfigHelpers)

set_target_properties(Common PROPERTIES EXPORT_NAME TevCommon)

install(TARGETS ObelCoreFoundation TevLibrary Common
  EXPORT TevCommonTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Public headers only: the private ones live beside the sources.
install(DIRECTORY
  ${PROJECT_SOURCE_DIR}/platform/ObelCoreFoundation/include/
  ${PROJECT_SOURCE_DIR}/platform/TevLibrary/include/
  ${PROJECT_SOURCE_DIR}/src/Common/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

# find_package(TevCommon): TevCommon::TevCommon, ::TevLibrary, ::ObelCoreFoundation.
set(TEV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TevCommon)
install(EXPORT TevCommonTargets NAMESPACE TevCommon:: DESTINATION ${TEV_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TevCommonConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TevCommonConfig.cmake INSTALL_DESTINATION ${TEV_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TevCommonConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TevCommonConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/TevCommonConfigVersion.cmake DESTINATION ${TEV_CMAKE_PACKAGE_DIR})

# Written when installing, with the prefix of that install.
set(TEV_INSTALL_TIME_DIR ${CMAKE_CURRENT_BINARY_DIR}/install-time)
install(CODE "
  set(TEV_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(TEV_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(TEV_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(TEV_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(TEV_LIBEXECDIR \"libexec\")
  set(TEV_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/tevcommon.pc.in\" \"${TEV_INSTALL_TIME_DIR}/tevcommon.pc\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/tev2ui.service.in\" \"${TEV_INSTALL_TIME_DIR}/tev2ui.service\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/tevfleet.service.in\" \"${TEV_INSTALL_TIME_DIR}/tevfleet.service\" @ONLY)
")
install(FILES ${TEV_INSTALL_TIME_DIR}/tevcommon.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${TEV_INSTALL_TIME_DIR}/tev2ui.service DESTINATION lib/systemd/system)
# The fleet client's unit, with the same growing delay between restarts.
install(FILES ${TEV_INSTALL_TIME_DIR}/tevfleet.service DESTINATION lib/systemd/system)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/dist/tev2ui-restart-delay DESTINATION libexec/tevfleet
  RENAME tevfleet-restart-delay)
# The unit's growing delay between restarts, and the operator's options
# (/etc/default/tev2ui where the system's configuration lies in /etc, as
# in the packages; under the prefix otherwise).
install(PROGRAMS ${PROJECT_SOURCE_DIR}/dist/tev2ui-restart-delay DESTINATION libexec/tev2ui)
install(FILES ${PROJECT_SOURCE_DIR}/dist/tev2ui.default DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/default
  RENAME tev2ui)

# The device's database for its own accounts only: a drop-in for Debian's
# redis-server.service (its Unix socket alone, for root, "redis" and the
# group "tevdb") and the group, made by systemd-sysusers.
install(FILES ${PROJECT_SOURCE_DIR}/dist/redis-server.service.d/tev.conf
  DESTINATION lib/systemd/system/redis-server.service.d)
install(FILES ${PROJECT_SOURCE_DIR}/dist/tevdb.sysusers.conf DESTINATION lib/sysusers.d RENAME tevdb.conf)

# Section 8: both programs are the administrator's, in sbin.
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/Tev2UI.8 ${PROJECT_SOURCE_DIR}/docs/man/tevdb.8
  ${PROJECT_SOURCE_DIR}/docs/man/tevfleet.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
