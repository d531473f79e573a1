# Install rules and the Debian package (CPack).
#
# Under a prefix P (`cmake --install build --prefix P`):
#   P/bin/eoe-gateway, P/bin/eoe-gatewayctl, P/bin/ecat-segment-sim
#   P/lib/libvelkora-tun.so        the service loads <exe dir>/../lib/ first
#   P/share/eoe-gateway/topology   namespaces for trying the simulator
#   P/share/doc/eoe-gateway/README.md
#   the systemd unit eoe-gateway.service, its ExecStart naming P/bin:
#     in /lib/systemd/system when P is /usr (the package: where Debian keeps
#     units), in P/lib/systemd/system for any other prefix
#
# Package: `cpack -G DEB` in the build folder or the `package` target.
include_guard(GLOBAL)

set(GW_INSTALL_BINDIR bin)
# Plain lib/, not the multiarch folder of GNUInstallDirs: the service's
# library lookup is fixed to <exe dir>/../lib.
set(GW_INSTALL_LIBDIR lib)
set(GW_INSTALL_DATADIR share/eoe-gateway)
set(GW_INSTALL_DOCDIR share/doc/eoe-gateway)
set(GW_UNIT_NAME eoe-gateway.service)
set(GW_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS eoe-gateway eoe-gatewayctl ecat-segment-sim RUNTIME DESTINATION ${GW_INSTALL_BINDIR})
install(TARGETS velkora-tun LIBRARY DESTINATION ${GW_INSTALL_LIBDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/topology DESTINATION ${GW_INSTALL_DATADIR})
install(FILES ${GW_PACKAGING_DIR}/README.md DESTINATION ${GW_INSTALL_DOCDIR})

# The unit names absolute paths, so it is written at install time, when the
# prefix is known (cpack installs with its own prefix, /usr).
install(CODE "
    get_filename_component(gw_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
    if(gw_prefix STREQUAL \"/usr\")
        set(gw_unit_dir /lib/systemd/system)
    else()
        set(gw_unit_dir \"\${gw_prefix}/lib/systemd/system\")
    endif()
    set(GW_UNIT_BINDIR \"\${gw_prefix}/${GW_INSTALL_BINDIR}\")
    set(GW_UNIT_DOCDIR \"\${gw_prefix}/${GW_INSTALL_DOCDIR}\")
    string(MD5 gw_prefix_tag \"\${gw_prefix}\")
    set(gw_unit_out \"${PROJECT_BINARY_DIR}/packaging/\${gw_prefix_tag}/${GW_UNIT_NAME}\")
    configure_file(\"${GW_PACKAGING_DIR}/eoe-gateway.service.in\" \"\${gw_unit_out}\" @ONLY)
    file(INSTALL DESTINATION \"\${gw_unit_dir}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"\${gw_unit_out}\")
")

# --- Debian package --------------------------------------------------------
set(GW_PACKAGE_MAINTAINER "EoE gateway developers <eoe-gateway@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

# The maintainer scripts, copied with their modes (dpkg wants 0755).
set(gw_control_dir ${PROJECT_BINARY_DIR}/packaging/debian)
foreach(script postinst prerm postrm)
    file(COPY ${GW_PACKAGING_DIR}/debian/${script} DESTINATION ${gw_control_dir}
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${GW_PACKAGING_DIR}/debian/${script})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${GW_PACKAGING_DIR}/eoe-gateway.service.in)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME eoe-gateway)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${GW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "EtherCAT-to-IP gateway over Ethernet over EtherCAT")
set(CPACK_PACKAGE_DESCRIPTION
    "Runs an EtherCAT master on one wired interface, gives every configured slave an IPv4\n"
    "address through Ethernet over EtherCAT and carries IP packets between the slaves and\n"
    "a TUN adapter with 192.168.3.1/24, driven over UDP port 8888 by eoe-gatewayctl.\n"
    "Includes the simulated segment ecat-segment-sim.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# libc6, libstdc++6, libgcc-s1 as dpkg-shlibdeps finds them; passwd for the
# account the maintainer scripts add; the simulator calls ip.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "iproute2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${gw_control_dir}/postinst ${gw_control_dir}/prerm ${gw_control_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Installs with prefix /usr into a staging DESTDIR, so that the unit rule
# above sees the package's real prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
