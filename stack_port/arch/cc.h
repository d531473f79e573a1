/* Compiler and platform glue of the embedded stack's port. */
#ifndef GW_LWIP_ARCH_CC_H
#define GW_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* The C library's htons/ntohl are used; lwIP's own would clash with
 * <arpa/inet.h> in C++ code. Windows has them in Winsock only, whose
 * macros (s_addr) break lwIP's sources: there the stack swaps the bytes
 * itself (every Windows target is little-endian). */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1
#ifdef _WIN32
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_ntohs(x) lwip_htons(x)
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))
#define lwip_ntohl(x) lwip_htonl(x)
#else
#include <arpa/inet.h>
#define lwip_htons(x) htons(x)
#define lwip_ntohs(x) ntohs(x)
#define lwip_htonl(x) htonl(x)
#define lwip_ntohl(x) ntohl(x)
#endif

#define LWIP_RAND() ((u32_t)rand())

#ifdef __cplusplus
extern "C" {
#endif
/* Prints the assertion line on standard output, flushes, aborts. */
void gw_lwip_assert(const char *message, int line, const char *file);
/* Prints the same line and returns: argument checks take their error path. */
void gw_lwip_error(const char *message, int line, const char *file);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) gw_lwip_assert((x), __LINE__, __FILE__)
#define LWIP_ERROR(message, expression, handler)              \
    do {                                                      \
        if (!(expression)) {                                  \
            gw_lwip_error((message), __LINE__, __FILE__);     \
            handler;                                          \
        }                                                     \
    } while (0)

#endif /* GW_LWIP_ARCH_CC_H */
