/* Incremental MD5 (RFC 1321). After closing, the context itself holds the
 * digest and, once asked for, its hexadecimal text, so a finished digest needs
 * no storage of its own; the layout of the context is part of the ABI. */
#ifndef XP_BASE_MD5_H
#define XP_BASE_MD5_H

#include <stdint.h>

#include "base/common.h"

XP_BEGIN_DECLS

typedef struct xp_md5_t {
    uint32_t A, B, C, D; /* chaining state */
    struct {
        uint32_t hi; /* upper word of the 64-bit count of bytes fed */
        uint32_t lo;
    } cnt;
    /* While computing: the pending bytes of the current block. After
     * xp_md5_close: bytes 0-15 the digest, byte 16 the text flag (0xFF once
     * the text is made), bytes 20-52 the hex text and its NUL. */
    unsigned char buf[64];
} xp_md5_t;

/* Starts a new digest; a context may be reused by calling this again. */
XP_API void xp_md5_init(xp_md5_t* ctx);

/* Feeds len bytes of data (nothing when len is 0 or less). Not allowed after
 * xp_md5_close without a new xp_md5_init. */
XP_API void xp_md5_update(xp_md5_t* ctx, const char* data, int len);

/* Finishes the digest and returns its 16 bytes, which live inside ctx until
 * the next xp_md5_init. */
XP_API const unsigned char* xp_md5_close(xp_md5_t* ctx);

/* After xp_md5_close: the digest as 32 lower-case hex digits, made on the
 * first call and then returned again (same pointer); it lives inside ctx until
 * the next xp_md5_init. Calling it before xp_md5_close is not supported. */
XP_API const char* xp_md5_result_str(xp_md5_t* ctx);

XP_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(xp_md5_t, cnt) == 16 && offsetof(xp_md5_t, buf) == 24 && sizeof(xp_md5_t) == 88,
              "xp_md5_t layout");
#endif

#endif
