/* Buffered writer for a descriptor, built for non-blocking sockets: output
 * collects in blocks of a fixed size, and a full block that the descriptor
 * will not take now moves unchanged to a list of pending blocks while writing
 * goes on into a fresh one. The writer never waits for its peer beyond its
 * write timeout; max_pending turns a peer that does not drain into an error.
 * Bytes reach the descriptor only through a flush, so they leave in the order
 * they were put. */
#ifndef XP_IO_WRITEBUF_H
#define XP_IO_WRITEBUF_H

#include <stdarg.h>

#include "base/common.h"
#include "base/datalist.h"
#include "base/interfaces.h"
#include "io/ioutil.h"

XP_BEGIN_DECLS

/* The writer's state and the result of a flush. */
typedef enum XP_FLUSH_STATE {
    XP_FS_UNRECOVERABLE_ERROR = 0, /* a write failed for good: all output refused until xpwb_reset */
    XP_FS_SUCCESS = 1,             /* everything handed to the writer has been written */
    XP_FS_INCOMPLETE = 2           /* the descriptor would block; the rest stays queued */
} XP_FLUSH_STATE;

/* One block: buf..fpos is written, fpos..wpos still to be written. */
struct anonbuf {
    char* buf;
    char* wpos;
    char* fpos;
};

/* Owners may set timeout and max_pending directly; the rest is the writer's.
 * The pending list links back into the writer: a writer with pending blocks
 * must not be moved in memory. */
typedef struct xp_writebuf_t {
    int lasterr_code;   /* 0 when none */
    char* lasterr_msg;  /* cached text (2048 bytes), or null */
    int lasterr_errno;
    enum XP_FLUSH_STATE flush_state;
    int fd;
    int bufsz;            /* size of every block, at least 1 */
    struct anonbuf wbuf;  /* the current block */
    xp_datalist_t pending; /* struct anonbuf records, oldest first */
    int timeout;     /* ms for each wait for writability; negative: no wait (default -1) */
    int max_pending; /* most pending blocks; negative: no limit (default -1) */
    void (*flush_noti)(void* param, const void* data, int len);
    void* noti_param;
} xp_writebuf_t;

/* Binds self to fd with blocks of bufsz bytes, timeout and max_pending -1,
 * no notification, state XP_FS_SUCCESS. Aborts when memory runs out. The
 * descriptor stays the caller's. */
XP_API void xp_init_writebuf(xp_writebuf_t* self, int fd, int bufsz);
/* A heap writer as xp_init_writebuf; release it with xp_destroy_writebuf. */
XP_API xp_writebuf_t* xp_create_writebuf(int fd, int bufsz);
/* Flushes what is left, retrying every 100 ms while the descriptor would
 * block (a descriptor that never drains keeps it retrying), then frees
 * everything; what a failed flush leaves unwritten is dropped. The descriptor
 * is not closed. */
XP_API void xp_close_writebuf(xp_writebuf_t* self);
XP_API void xp_destroy_writebuf(xp_writebuf_t* self);
/* Drops every pending and buffered byte, rebinds to fd, clears the last
 * error and sets the state to XP_FS_SUCCESS. */
XP_API void xpwb_reset(xp_writebuf_t* self, int fd);
/* Called with param and each range just before every attempt to write it: a
 * range written in part comes again from its first unwritten byte. Null
 * removes it. */
XP_API void xpwb_set_flush_noti(xp_writebuf_t* self, void (*noti_proc)(void*, const void*, int), void* param);
/* "NO ERROR", or "<code text>:errno=<n><<system text>>" for the last write
 * error; the text lives in the writer until the next error or close. */
XP_API const char* xpwb_lasterrmsg(xp_writebuf_t* self);

/* Writes the pending blocks, oldest first, then the current one, at most one
 * attempt each, and returns the new state: XP_FS_INCOMPLETE as soon as one
 * block is not written whole, XP_FS_UNRECOVERABLE_ERROR (code and errno
 * recorded) when a write failed other than by would-block (a write timeout
 * among them). */
XP_API enum XP_FLUSH_STATE xpwb_flush(xp_writebuf_t* self);

/* The adders below put bytes into the blocks, flushing a full block when
 * more must go in. They return -1 at once while the state is
 * XP_FS_UNRECOVERABLE_ERROR, and -1 when a flush makes it so; when a full
 * block meets an incomplete flush with max_pending blocks already pending,
 * the state becomes XP_FS_UNRECOVERABLE_ERROR and they return 0. What was put
 * before stays. */

/* Returns size. */
XP_API int xpwb_write(xp_writebuf_t* self, const void* buf, int size);
/* Returns 1. */
XP_API int xpwb_write_char(xp_writebuf_t* self, char c);
/* str without its NUL; returns its length. */
XP_API int xpwb_write_str(xp_writebuf_t* self, const char* str);
/* str form-encoded: letters, digits and "*-._" as they are, space as "+",
 * any other byte as "%" and two upper-case hex digits. Returns the input
 * length. */
XP_API int xpwb_write_str_url_encode(xp_writebuf_t* self, const char* str);
/* Each string up to a null pointer with xpwb_write_str; the sum of their
 * lengths, or -1 at the first negative result. */
#if defined(__GNUC__)
XP_API int xpwb_write_str_v(xp_writebuf_t* self, ...) __attribute__((sentinel));
#else
XP_API int xpwb_write_str_v(xp_writebuf_t* self, ...);
#endif
/* Everything the stream reads up to its end (null or size 0); returns the
 * bytes taken. -1 also when the stream fails (a negative size): its own
 * lasterrmsg tells why, and the bytes taken before stay in the writer. */
XP_API int xpwb_write_istream(xp_writebuf_t* self, xpi_istream* istream);
/* Formats (the engine's directives, base/format.h) straight into the blocks.
 * Returns the bytes produced, or -1 (the pending limit included). */
XP_API int xpwb_vprintf(xp_writebuf_t* self, const char* fmt, va_list ap);
XP_API int xpwb_printf(xp_writebuf_t* self, const char* fmt, ...);

/* An output stream over the writer, or null when memory ran out: write is
 * xpwb_write; flush is false only for XP_FS_UNRECOVERABLE_ERROR (an
 * incomplete flush counts as success). It does not own the writer; destroy
 * it (through its destroy slot) first. */
XP_API xpi_ostream* xpwb_create_ostream(xp_writebuf_t* self);

XP_END_DECLS

#endif
