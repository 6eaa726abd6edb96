/* Growable byte buffer with an optional maximum content length, and a small
 * two-way stream over it. A buffer that was never written points at one
 * shared static empty string and owns no block, so it costs no allocation;
 * every allocated block holds one byte beyond its capacity for the NUL that
 * xpmb_tostr writes. */
#ifndef XP_BASE_MEMBUF_H
#define XP_BASE_MEMBUF_H

#include <stdarg.h>

#include "base/common.h"
#include "base/interfaces.h"

XP_BEGIN_DECLS

typedef struct xp_membuf_t {
    char* buf;     /* start of the block (the static empty string when bufsz is 0) */
    size_t bufsz;  /* capacity; the block has bufsz + 1 bytes */
    char* end;     /* one past the last content byte */
    int chunksz;   /* first allocation of the byte-wise adders, lower bound of printf growth */
    size_t maxlen; /* maximum content length; 0 means no limit */
} xp_membuf_t;

/* A block of bytes with its length. */
typedef struct xp_mem_chunk_t {
    void* data;
    size_t size;
} xp_mem_chunk_t;

/* Puts self in the empty state (nothing allocated, no limit); chunksize
 * below 1 is taken as 1. Can't fail. */
XP_API void xp_init_membuf(xp_membuf_t* self, int chunksize);
/* Frees the block, if any, and leaves the buffer empty. */
XP_API void xp_close_membuf(xp_membuf_t* self);
/* A new heap buffer in the empty state, or null when memory ran out.
 * Release it with xp_destroy_membuf. */
XP_API xp_membuf_t* xp_create_membuf(int chunksz);
/* Closes and frees a buffer of xp_create_membuf; null is ignored. */
XP_API void xp_destroy_membuf(xp_membuf_t* self);

/* Frees the block and returns to the empty state. */
XP_API void xpmb_reset(xp_membuf_t* self);
/* Empties the content and keeps the block. */
XP_API void xpmb_clear(xp_membuf_t* self);

/* Content length in bytes. */
static inline size_t xpmb_size(const xp_membuf_t* self) { return (size_t)(self->end - self->buf); }
/* Start of the content (not NUL-terminated); valid until the next operation
 * that can grow, reset or close the buffer. */
static inline char* xpmb_data(const xp_membuf_t* self) { return self->buf; }

/* The content as a NUL-terminated string (never null; "" when empty). Never
 * allocates; valid as xpmb_data. */
XP_API const char* xpmb_tostr(xp_membuf_t* self);

/* The adders below return xp_false when the maximum length stops them or
 * memory runs out; what each keeps then is said with it. */

/* Appends s. At the maximum length the bytes up to it are kept (the string
 * is cut); when memory runs out nothing of s is kept. */
XP_API xp_bool xpmb_add_str(xp_membuf_t* self, const char* s);
/* Appends each string up to a null pointer, stopping at the first that
 * fails; xp_true for an empty list. */
#if defined(__GNUC__)
XP_API xp_bool xpmb_add_str_v(xp_membuf_t* self, ...) __attribute__((sentinel));
#else
XP_API xp_bool xpmb_add_str_v(xp_membuf_t* self, ...);
#endif
/* Appends s form-URL-encoded: letters, digits and "-._*" as they are, space
 * as "+", every other byte as "%" and two upper-case hex digits. The maximum
 * length may cut the output inside an escape. */
XP_API xp_bool xpmb_add_str_url_encode(xp_membuf_t* self, const char* s);
/* Appends one byte; at the maximum length nothing is stored. */
XP_API xp_bool xpmb_add_char(xp_membuf_t* self, char c);
/* Appends len bytes, all or nothing. A negative len fails, and so does any
 * len, 0 included, while the content is past the maximum length (printf into
 * a larger block can put it there). */
XP_API xp_bool xpmb_add_data(xp_membuf_t* self, const void* s, int len);
/* Sets the content length. Shrinking always succeeds and keeps the block;
 * growing leaves the new bytes uninitialised and fails (length unchanged)
 * beyond the maximum length or when memory runs out; keeping the length fails
 * only while the content is past the maximum length. */
XP_API xp_bool xpmb_set_size(xp_membuf_t* self, size_t newsize);
/* Makes the capacity at least newsize bytes, content unchanged. Fails beyond
 * the maximum length (unless newsize is the content length) or when memory
 * runs out. */
XP_API xp_bool xpmb_ensure(xp_membuf_t* self, size_t newsize);
/* Sets the maximum content length (0: none) and cuts longer content to it.
 * The capacity is not changed. */
XP_API void xpmb_set_maxlength(xp_membuf_t* self, size_t maxlen);

/* Appends formatted text (the formatting engine's directives). Returns the
 * bytes appended, or -1 with the content unchanged when the maximum length
 * or memory stopped it; the block may have grown meanwhile. The limit caps
 * the capacity this call may grow to, so text that fits into a block already
 * larger than the limit is accepted. */
XP_API int xpmb_vprintf(xp_membuf_t* self, const char* fmt, va_list ap);
XP_API int xpmb_printf(xp_membuf_t* self, const char* fmt, ...);

/* A new two-way stream over self, or null when memory ran out. read hands
 * out, in place, all bytes not yet read (valid until the next operation on
 * the buffer); after the buffer was cleared or cut below what was read, it
 * reports the end once and then reads on from the new end. write appends and
 * returns a negative value when the buffer refuses the bytes. The stream does not own the buffer; destroy it (through
 * its destroy slot) before the buffer. */
XP_API xpi_iostream* xpmb_create_iostream(xp_membuf_t* self);

XP_END_DECLS

#endif
