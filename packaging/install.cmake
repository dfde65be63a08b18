# Installation layout and the Debian package.
#
#   sbin/meshkeep                                   the executable
#   lib/systemd/system/meshkeep.service             the unit (ExecStart follows sbin)
#   share/bash-completion/completions/meshkeep      command and flag completion
#   share/man/man8/meshkeep.8.gz                    the manual page
#   share/doc/meshkeep/copyright, changelog.Debian.gz  what Debian policy asks of every package
#
# `cpack` (after a Release build) writes meshkeep_<version>_<arch>.deb, which
# depends on the host tools the daemon runs and, through dpkg-shlibdeps, on
# the shared libraries the binary links.

include(GNUInstallDirs)

# Installing (and so cpack) takes what is built, without first building every
# test and benchmark of a developer's tree; building `meshkeep` builds all
# that is installed.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(TARGETS meshkeep RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The unit in the repository names /usr/sbin; it is rewritten at install time
# for the prefix in use (cpack installs with /usr, `cmake --install` with
# whatever the build was configured for).
install(CODE "
  file(READ \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/meshkeep.service\" unit)
  string(REPLACE \"ExecStart=/usr/sbin/meshkeep\"
         \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/meshkeep\" unit \"\${unit}\")
  file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/packaging/meshkeep.service\" \"\${unit}\")
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/meshkeep.service DESTINATION lib/systemd/system)

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/meshkeep.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME meshkeep)

# Manual pages are installed compressed, without a time stamp in the gzip
# header so that builds are reproducible.
find_program(MESHKEEP_GZIP gzip REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/meshkeep.8.gz
  COMMAND ${MESHKEEP_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/packaging/meshkeep.8
          > ${CMAKE_CURRENT_BINARY_DIR}/packaging/meshkeep.8.gz
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/meshkeep.8
  COMMENT "Compressing the manual page")
add_custom_target(meshkeep_man ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/meshkeep.8.gz)
add_dependencies(meshkeep meshkeep_man)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/meshkeep.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The changelog names the version being built; compressed like the manual page.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND ${MESHKEEP_GZIP} -9nc ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian
          > ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian
  COMMENT "Compressing the package changelog")
add_custom_target(meshkeep_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_dependencies(meshkeep meshkeep_changelog)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/copyright
              ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/meshkeep)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME meshkeep)
set(CPACK_PACKAGE_VENDOR meshkeep)
set(CPACK_PACKAGE_CONTACT "meshkeep maintainers <maintainers@meshkeep.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WireGuard overlay network across Linux machines")
set(CPACK_PACKAGE_DESCRIPTION
    "Every machine runs one daemon; the nodes replicate one cluster state by\n gossip and configure WireGuard peers, routes and NAT from it with ip, wg,\n sysctl and iptables.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "wireguard-tools, iproute2, iptables")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Maintainer scripts call deb-systemd-helper and deb-systemd-invoke.
# (try-restart through deb-systemd-invoke since 1.54).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, init-system-helpers (>= 1.54~)")
# A Debian revision makes this a non-native package, whose changelog is
# changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
