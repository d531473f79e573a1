# Install rules and the Debian package (CPack).
#
# Under a prefix P (`cmake --install build --prefix P`):
#   P/bin/eoe-gateway, P/bin/eoe-gatewayctl, P/bin/ecat-segment-sim
#   P/lib/libvelkora-tun.so        the service loads <exe dir>/../lib/ first
#   P/share/eoe-gateway/topology   namespaces for trying the simulator
#   P/share/doc/eoe-gateway/README.md, copyright, changelog.Debian.gz
#   P/share/man/man8/eoe-gateway.8.gz, eoe-gatewayctl.8.gz,
#   P/share/man/man1/ecat-segment-sim.1.gz   rendered from doc/man with scdoc
#   P/share/bash-completion/completions/eoe-gatewayctl
#   the systemd unit eoe-gateway.service, its ExecStart naming P/bin:
#     in /lib/systemd/system when P is /usr (the package: where Debian keeps
#     units), in P/lib/systemd/system for any other prefix
#
# Package: `cpack -G DEB` in the build folder or the `package` target.
# The windows preset: cmake/install-windows.cmake.
include_guard(GLOBAL)

# The Windows build has packages of its own: a ZIP and an installer.
if(WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/install-windows.cmake)
    return()
endif()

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
install(FILES ${GW_PACKAGING_DIR}/README.md ${GW_PACKAGING_DIR}/debian/copyright
        DESTINATION ${GW_INSTALL_DOCDIR})
install(FILES ${GW_PACKAGING_DIR}/eoe-gatewayctl.bash-completion
        DESTINATION share/bash-completion/completions RENAME eoe-gatewayctl)

# Manual pages (scdoc) and the changelog, compressed as Debian keeps them;
# gzip -n leaves out the time stamp so that a rebuild gives the same bytes.
find_program(GW_SCDOC scdoc)
find_program(GW_GZIP gzip REQUIRED)
set(gw_doc_out ${PROJECT_BINARY_DIR}/doc)
set(gw_doc_files)
if(GW_SCDOC)
    foreach(page eoe-gateway.8 eoe-gatewayctl.8 ecat-segment-sim.1)
        set(source ${PROJECT_SOURCE_DIR}/doc/man/${page}.scd)
        add_custom_command(OUTPUT ${gw_doc_out}/${page}.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${gw_doc_out}
            COMMAND sh -c "\"$1\" < \"$2\" | \"$3\" -9n > \"$4\"" sh
                    ${GW_SCDOC} ${source} ${GW_GZIP} ${gw_doc_out}/${page}.gz
            DEPENDS ${source} VERBATIM)
        list(APPEND gw_doc_files ${gw_doc_out}/${page}.gz)
        string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
        install(FILES ${gw_doc_out}/${page}.gz DESTINATION share/man/man${section})
    endforeach()
else()
    message(WARNING "scdoc not found (scripts/setup installs it): no manual pages")
endif()
add_custom_command(OUTPUT ${gw_doc_out}/changelog.Debian.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gw_doc_out}
    COMMAND sh -c "\"$1\" -9n < \"$2\" > \"$3\"" sh ${GW_GZIP}
            ${GW_PACKAGING_DIR}/debian/changelog ${gw_doc_out}/changelog.Debian.gz
    DEPENDS ${GW_PACKAGING_DIR}/debian/changelog VERBATIM)
list(APPEND gw_doc_files ${gw_doc_out}/changelog.Debian.gz)
add_custom_target(gw_docs ALL DEPENDS ${gw_doc_files})
install(FILES ${gw_doc_out}/changelog.Debian.gz DESTINATION ${GW_INSTALL_DOCDIR})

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
# A build folder configured before keeps a localhost address, which dpkg's
# tools reject as a mail host: it is replaced, any other choice is kept.
set(gw_maintainer_default "EoE gateway developers <eoe-gateway@example.org>")
if(NOT DEFINED GW_PACKAGE_MAINTAINER OR GW_PACKAGE_MAINTAINER MATCHES "@localhost>$")
    set(GW_PACKAGE_MAINTAINER "${gw_maintainer_default}" CACHE STRING
        "Maintainer field of the Debian package" FORCE)
endif()
# The Debian revision: the package is not native (its changelog is
# changelog.Debian.gz), so the version reads VERSION-REVISION.
set(GW_PACKAGE_REVISION 1)

# The package's version is the project's: a changelog whose latest entry
# names another would ship a package that contradicts its own history.
file(STRINGS ${GW_PACKAGING_DIR}/debian/changelog gw_changelog_top LIMIT_COUNT 1)
if(NOT gw_changelog_top MATCHES "^eoe-gateway \\(${PROJECT_VERSION}-${GW_PACKAGE_REVISION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog starts with '${gw_changelog_top}', "
                        "not with version ${PROJECT_VERSION}-${GW_PACKAGE_REVISION}: add an entry")
endif()

# The maintainer scripts, copied with their modes (dpkg wants 0755).
set(gw_control_dir ${PROJECT_BINARY_DIR}/packaging/debian)
foreach(script postinst prerm postrm)
    file(COPY ${GW_PACKAGING_DIR}/debian/${script} DESTINATION ${gw_control_dir}
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${GW_PACKAGING_DIR}/debian/${script})
endforeach()
file(COPY ${GW_PACKAGING_DIR}/debian/triggers DESTINATION ${gw_control_dir}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${GW_PACKAGING_DIR}/eoe-gateway.service.in ${GW_PACKAGING_DIR}/debian/changelog
             ${GW_PACKAGING_DIR}/debian/triggers)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME eoe-gateway)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${GW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "EtherCAT-to-IP gateway over Ethernet over EtherCAT")
set(CPACK_PACKAGE_DESCRIPTION
    "Runs an EtherCAT master on one wired interface, gives every configured\n"
    "slave an IPv4 address through Ethernet over EtherCAT and carries IP\n"
    "packets between the slaves and a TUN adapter with 192.168.3.1/24,\n"
    "driven over UDP port 8888 by eoe-gatewayctl. Includes the simulated\n"
    "segment ecat-segment-sim.")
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
set(CPACK_DEBIAN_PACKAGE_RELEASE ${GW_PACKAGE_REVISION})
# triggers: ldconfig runs after the library in /usr/lib comes or goes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${gw_control_dir}/postinst ${gw_control_dir}/prerm
    ${gw_control_dir}/postrm ${gw_control_dir}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Installs with prefix /usr into a staging DESTDIR, so that the unit rule
# above sees the package's real prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
