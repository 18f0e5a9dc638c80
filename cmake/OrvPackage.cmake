# What the Debian package holds, and how CPack builds it: `make package`
# (or `cpack -G DEB` in a build tree) gives the package and its -dbgsym
# package with the debug information under /usr/lib/debug/.build-id/.
include(GNUInstallDirs)

install(TARGETS orv-monitoring-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES deploy/systemd/orv-monitoring-agent.service DESTINATION lib/systemd/system)
install(FILES deploy/debian/default DESTINATION /etc/default RENAME orv-monitoring-agent)
install(FILES deploy/tmpfiles.d/zz-orv-monitoring-agent.conf DESTINATION lib/tmpfiles.d)
set(orv_doc share/doc/orv-monitoring-agent)
install(FILES README.md docs/operators.md DESTINATION ${orv_doc})
install(DIRECTORY deploy/systemd/drop-ins/ DESTINATION ${orv_doc}/examples/systemd)
install(DIRECTORY deploy/prometheus/ DESTINATION ${orv_doc}/examples/prometheus)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orv-monitoring-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "orv monitoring team <orv-monitoring@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prometheus exporter for media-player boxes")
set(CPACK_PACKAGE_DESCRIPTION
    "Publishes three gauges of a player box on port 8080 and in node_exporter's
textfile directory: whether the X screen is stuck on one colour, the number of
cefclient processes and whether the SSH tunnel is alive.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# <name>_<version>_<architecture>.deb; the architecture is dpkg's, or the one
# a cross build sets in CPACK_DEBIAN_PACKAGE_ARCHITECTURE.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the maintainer scripts; libdw1 is loaded with dlopen while a
# stack trace is symbolised, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libdw1")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# The debug information is split off with the toolchain's binutils: the
# host's objcopy cannot rewrite a cross-built binary.
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
