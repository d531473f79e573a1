# lwIP from Debian's source package, unpacked by scripts/setup into .deps/lwip.
# Only the sources the gateway needs are listed: lwIP's own Filelists.cmake
# would rewrite files inside the tree and define targets of its own.
set(GW_LWIP_DIR "${CMAKE_SOURCE_DIR}/.deps/lwip" CACHE PATH "Unpacked lwIP source tree")
if(NOT EXISTS "${GW_LWIP_DIR}/src/core/netif.c")
    message(FATAL_ERROR "lwIP source not found in ${GW_LWIP_DIR}; run scripts/setup first")
endif()

set(GW_LWIP_SOURCES
    ${GW_LWIP_DIR}/src/core/def.c
    ${GW_LWIP_DIR}/src/core/inet_chksum.c
    ${GW_LWIP_DIR}/src/core/ip.c
    ${GW_LWIP_DIR}/src/core/mem.c
    ${GW_LWIP_DIR}/src/core/memp.c
    ${GW_LWIP_DIR}/src/core/netif.c
    ${GW_LWIP_DIR}/src/core/pbuf.c
    ${GW_LWIP_DIR}/src/core/stats.c
    ${GW_LWIP_DIR}/src/core/timeouts.c
    ${GW_LWIP_DIR}/src/core/ipv4/etharp.c
    ${GW_LWIP_DIR}/src/core/ipv4/ip4.c
    ${GW_LWIP_DIR}/src/core/ipv4/ip4_addr.c
    ${GW_LWIP_DIR}/src/netif/ethernet.c
)

add_library(lwip_core STATIC ${GW_LWIP_SOURCES})
# stack_port/ holds lwipopts.h and arch/cc.h; Debian's port/ stays off the path.
target_include_directories(lwip_core SYSTEM PUBLIC
    ${CMAKE_SOURCE_DIR}/stack_port
    ${GW_LWIP_DIR}/src/include)
target_compile_options(lwip_core PRIVATE -w)
