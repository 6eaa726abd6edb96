/* The printf-style formatting engine shared by every printing function of the
 * library. It never allocates and never flushes: it writes into an area that
 * belongs to an owner and, when the area is full, asks the owner for a fresh
 * one through the newbuf callback of the buffer record. */
#ifndef XP_BASE_FORMAT_H
#define XP_BASE_FORMAT_H

#include <stdarg.h>

#include "base/common.h"

XP_BEGIN_DECLS

typedef struct xp_format_buffer_t xp_format_buffer_t;

/* The owner's growth callback, called only when [buf, end) is completely
 * filled with output. It consumes or keeps those bytes, sets buf and end to a
 * fresh area of at least one byte and returns xp_true; xp_false stops the
 * engine, which then returns -1, and so does an empty fresh area. */
typedef xp_bool (*xp_format_newbuf_fn)(xp_format_buffer_t* buffer);

struct xp_format_buffer_t {
    char* buf;       /* start of the current writable area */
    char* end;       /* one past its last writable byte */
    char* dataend;   /* set on success: one past the last byte written */
    xp_format_newbuf_fn newbuf;
    /* Owner context. An owner either embeds the record as the first member of
     * its own context record or keeps a pointer to its object here. C++ rejects
     * an embedded flexible array member, so it sees a zero-length array: the
     * offset and the size of the record are the same in both languages. */
#ifdef __cplusplus
    char data[0];
#else
    char data[];
#endif
};

/* Formats fmt into buffer. Returns the number of bytes produced by this call,
 * or -1 when newbuf refused a fresh area (dataend is then left as it was).
 * Writes no terminating NUL; the bytes [buf, dataend) of the last area are the
 * owner's to take care of.
 * Directives: flags "#'- +0", a width (digits or "*"), a precision ("." with
 * digits or "*"; a negative "*" counts by its magnitude), then d i u x X o
 * (also after "l" for long and "ll" for 64 bits), c, s, b (binary) or p (hex
 * without "0x" unless "#"; null is "(nil)"). A value of 0 always prints "0";
 * "'" groups decimal digits by 3 with "," and binary by 4 with " ". Anything
 * else after a "%" prints that "%" and the rest as plain text. */
XP_API int xp_vformat(xp_format_buffer_t* buffer, const char* fmt, va_list ap);
XP_API int xp_format(xp_format_buffer_t* buffer, const char* fmt, ...);

XP_END_DECLS

#ifdef __cplusplus
static_assert(offsetof(xp_format_buffer_t, data) == 4 * sizeof(void*), "owner data follows the four fields");
static_assert(sizeof(xp_format_buffer_t) == 4 * sizeof(void*), "no padding after the callback");
#endif

#endif
