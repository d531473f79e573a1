# Install rules and packages of the Windows build (preset windows).
#
# Under a prefix P (`cmake --install build-windows --prefix P`), all in one
# folder, because the service loads wintun.dll from its own folder:
#   P/eoe-gateway.exe, P/eoe-gatewayctl.exe   statically linked
#   P/README-windows.md                       wintun.dll, Npcap, the interface
#                                             name, running it, exit codes
#
# Packages, from the build folder: `cpack` (or the `package` target) gives
# eoe-gateway-VERSION-win64.zip and eoe-gateway-VERSION-win64.exe, an NSIS
# installer into Program Files\eoe-gateway (Debian's makensis builds it).
include_guard(GLOBAL)

set(GW_WINDOWS_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/windows)

install(TARGETS eoe-gateway eoe-gatewayctl RUNTIME DESTINATION .)
install(FILES ${GW_WINDOWS_PACKAGING_DIR}/README-windows.md DESTINATION .)

set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_PACKAGE_NAME eoe-gateway)
set(CPACK_PACKAGE_VENDOR "EoE gateway developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "EtherCAT-to-IP gateway over Ethernet over EtherCAT")
set(CPACK_PACKAGE_FILE_NAME eoe-gateway-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY eoe-gateway)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/packaging/debian/copyright)
# The ZIP unpacks into one folder named as the package.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_DISPLAY_NAME "EoE gateway ${PROJECT_VERSION}")
set(CPACK_NSIS_PACKAGE_NAME "EoE gateway")
# The service needs wintun.dll beside it; the installer says so at the end.
set(CPACK_NSIS_MENU_LINKS README-windows.md "README for Windows")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
