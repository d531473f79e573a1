/* Compiler and platform glue of the embedded stack's port. */
#ifndef GW_LWIP_ARCH_CC_H
#define GW_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* lwIP's byte order functions, without its htons/ntohl macros: those
 * would clash with a system header that declares the C library's. On a
 * little-endian machine they are the compiler's byte swaps, inline. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))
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

#define LWIP_PLATFORM_DIAG(x)                                                                      \
    do {                                                                                           \
        printf x;                                                                                  \
    } while (0)
#define LWIP_PLATFORM_ASSERT(x) gw_lwip_assert((x), __LINE__, __FILE__)
#define LWIP_ERROR(message, expression, handler)                                                   \
    do {                                                                                           \
        if (!(expression)) {                                                                       \
            gw_lwip_error((message), __LINE__, __FILE__);                                          \
            handler;                                                                               \
        }                                                                                          \
    } while (0)

#endif /* GW_LWIP_ARCH_CC_H */
