// lwIP's platform header: types, byte order, diagnostics, asserts and randomness.
#ifndef HARBRIX_NETSTACK_ARCH_CC_H
#define HARBRIX_NETSTACK_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>
#include <endian.h>

#define BYTE_ORDER __BYTE_ORDER
#define LWIP_NO_UNISTD_H 0
// Byte order swaps inline: lwIP's own are out-of-line functions, called for every sequence
// number its segment-queue walks read.
#if __BYTE_ORDER == __LITTLE_ENDIAN
#define lwip_htons(x) ((uint16_t)__builtin_bswap16((uint16_t)(x)))
#define lwip_htonl(x) ((uint32_t)__builtin_bswap32((uint32_t)(x)))
#endif

#ifdef __cplusplus
extern "C" {
#endif
uint32_t harbrix_lwip_rand(void);
void harbrix_lwip_assert(const char* message, const char* file, int line);
void harbrix_lwip_assert_core_locked(void);
// The 16-bit one's complement sum of the bytes, in the bytes' own (network) order, folded but
// not inverted: what lwip_standard_chksum returns.
uint16_t harbrix_lwip_chksum(const void* data, int len);
#ifdef __cplusplus
}
#endif

// Diagnostics are off: lwIP's messages would only be noise in our log.
#define LWIP_PLATFORM_DIAG(x) do { } while (0)
// A failed lwIP assertion is counted and reported, never aborts: hostile packets must not
// bring the process down. Tests check that the count stays zero.
#define LWIP_PLATFORM_ASSERT(x) harbrix_lwip_assert((x), __FILE__, __LINE__)

#endif
