/* Two line readers over a descriptor. xp_readbuf_t reads into a buffer of
 * twice its longest line and hands lines, records and blocks out in place,
 * with the delimiter overwritten by a NUL; xp_readbuf2_t reads into a fixed
 * area and copies each line into a separate chunk buffer, so a line may
 * straddle any number of reads. Either way a returned line lives until the
 * next operation on its reader, and a read that fails (timeout, end of input)
 * keeps what it gathered: the same call can be made again and resumes. */
#ifndef XP_IO_READBUF_H
#define XP_IO_READBUF_H

#include "base/common.h"
#include "base/interfaces.h"
#include "base/membuf.h"
#include "io/ioutil.h"

XP_BEGIN_DECLS

/* The in-place reader. Callers may set timeout; the rest is the reader's.
 * buf <= spos <= rpos <= epos <= bufend; spos..epos is buffered input not yet
 * handed out. */
typedef struct xp_readbuf_t {
    int fd;
    int maxchunk;  /* longest line or record, delimiter included; size of a plain read */
    int timeout;   /* ms for each wait for input; negative: no wait (default -1) */
    char* buf;     /* 2 x maxchunk bytes */
    char* bufend;
    char* spos;    /* start of the data not yet handed out */
    char* epos;    /* end of the data read so far */
    char* rpos;    /* how far the current line was scanned without a delimiter */
    enum XP_IOERROR lasterr_code; /* 0 when none */
    char* lasterr_msg;            /* cached text (256 bytes), or null */
    int lasterr_errno;            /* errno of the failed call; 0 for an overflow,
                                     a timeout or the end of input */
    /* The memory buffer that holds the start of a long line whose read failed;
     * a repeated xprb_read_to_delimiter_ex with it goes on from there. */
    xp_membuf_t* partial_mb;
} xp_readbuf_t;

/* The copying reader. Both areas share one allocation: the chunk buffer
 * (maxchunk bytes) first, then the read area (xp_io_buffer_size bytes at
 * init). chunkbuf.buf..chunkbuf.pos is a partial line kept across a failed
 * call. */
typedef struct xp_readbuf2_t {
    int fd;
    int timeout; /* as in xp_readbuf_t */
    struct {
        char* buf;
        char* spos; /* first byte not yet taken */
        char* epos; /* end of the last read */
        int size;
    } rbuf;
    struct {
        char* buf;
        char* pos; /* end of the bytes gathered for the current line */
        int size;  /* maxchunk */
    } chunkbuf;
    enum XP_IOERROR lasterr_code;
    char* lasterr_msg;
    int lasterr_errno;
    xp_membuf_t* partial_mb; /* as in xp_readbuf_t */
} xp_readbuf2_t;

/* ---- In-place reader ---------------------------------------------------- */

/* Binds self to fd with a buffer of 2 x maxchunk bytes (maxchunk at least 1),
 * timeout -1. Aborts when memory runs out. The descriptor stays the
 * caller's. */
XP_API void xp_init_readbuf(xp_readbuf_t* self, int fd, int maxchunk);
/* A heap reader as xp_init_readbuf; release it with xp_destroy_readbuf. */
XP_API xp_readbuf_t* xp_create_readbuf(int fd, int maxchunk);
/* Frees the buffers; the descriptor is not closed. */
XP_API void xp_close_readbuf(xp_readbuf_t* self);
XP_API void xp_destroy_readbuf(xp_readbuf_t* self);
/* Rebinds to fd, drops everything buffered and clears the last error. */
XP_API void xprb_reset(xp_readbuf_t* self, int fd);

/* "NO ERROR", or "<code text>:errno=<n><<system text>>" for the last error;
 * the text lives in the reader until the next error or close. */
XP_API const char* xprb_lasterrmsg(xp_readbuf_t* self);

/* The next line ending with delim, without it, NUL-terminated in place;
 * *ppLast (when ppLast is not null) gets the address of that NUL. Null on
 * failure: XP_IOERROR_OVERFLOW when maxchunk - 1 bytes pass without delim
 * (the reader then repeats that until reset), else the read's code, after
 * which the same call resumes the line. */
XP_API char* xprb_read_to_delimiter(xp_readbuf_t* self, char** ppLast, char delim);
/* As xprb_read_to_delimiter, but for a line of any length: one that is not
 * found whole in the buffer is gathered in mb and returned as mb's
 * NUL-terminated text (*ppLast at the NUL), valid until mb changes.
 * mb is emptied at the start, except when the previous call with the same mb
 * failed on a read: it then still holds the start of the line and this call
 * goes on from it. Null mb: xprb_read_to_delimiter. XP_IOERROR_OVERFLOW when
 * mb refuses bytes. */
XP_API char* xprb_read_to_delimiter_ex(xp_readbuf_t* self, char** ppLast, char delim, xp_membuf_t* mb);
/* The next record ending with the dlen (1 to maxchunk) bytes of delim,
 * without them; the NUL goes over the pattern's first byte and *ppLast gets
 * its address. A record holds at most maxchunk - dlen bytes. Failures as
 * xprb_read_to_delimiter. */
XP_API char* xprb_read_to_pattern(xp_readbuf_t* self, char** ppLast, const char* delim, int dlen);
/* Everything buffered, or when nothing is, the bytes of one read of up to
 * maxchunk bytes; *size gets the count. Null on failure with *size 0 at the
 * end of input and the negative code otherwise. */
XP_API void* xprb_read(xp_readbuf_t* self, int* size);
/* As xprb_read, handing out at most max (at least 1) bytes; the rest stays
 * buffered. */
XP_API void* xprb_read_upto(xp_readbuf_t* self, int* size, int max);
/* Exactly size (0 to maxchunk) further bytes in one piece, not
 * NUL-terminated. Null on failure; after a failed read the same call resumes
 * with the bytes already read. */
XP_API char* xprb_read_all(xp_readbuf_t* self, int size);
/* Whatever is buffered, without reading; null with *size 0 when nothing is. */
XP_API void* xprb_read_bufdata(xp_readbuf_t* self, int* size);
/* Puts size bytes (which may lie in the reader's own buffer) back in front of
 * the data not yet handed out. False with XP_IOERROR_OVERFLOW when the
 * buffered data and these bytes exceed maxchunk. */
XP_API xp_bool xprb_unread(xp_readbuf_t* self, const void* ptr, int size);
/* An input stream whose read is xprb_read, or null when memory ran out. It
 * does not own the reader; destroy it (through its destroy slot) first. */
XP_API xpi_istream* xprb_create_istream(xp_readbuf_t* self);

/* The next line ending with LF, without it and without a CR before it (the CR
 * of a non-empty line becomes the NUL). *ppLast gets the address of the NUL
 * and is written only when a line is returned. Failures as
 * xprb_read_to_delimiter. */
static inline char* xprb_read_line(xp_readbuf_t* self, char** ppLast)
{
    char* last;
    char* line = xprb_read_to_delimiter(self, &last, '\n');
    if (line == NULL)
        return NULL;
    if (last != line && last[-1] == '\r')
        *--last = '\0';
    if (ppLast)
        *ppLast = last;
    return line;
}

/* ---- Copying reader ----------------------------------------------------- */
/* The same operations with the differences noted; lines and records are
 * copied into the chunk buffer and returned from it. */

/* The read area takes xp_io_buffer_size as it is now. Aborts when memory
 * runs out. */
XP_API void xp_init_readbuf2(xp_readbuf2_t* self, int fd, int maxchunk);
XP_API xp_readbuf2_t* xp_create_readbuf2(int fd, int maxchunk);
XP_API void xp_close_readbuf2(xp_readbuf2_t* self);
XP_API void xp_destroy_readbuf2(xp_readbuf2_t* self);
XP_API void xprb2_reset(xp_readbuf2_t* self, int fd);
XP_API const char* xprb2_lasterrmsg(xp_readbuf2_t* self);
/* After XP_IOERROR_OVERFLOW the partial line is dropped and the next call
 * starts on the bytes that follow. */
XP_API void* xprb2_read_to_delimiter(xp_readbuf2_t* self, char** ppLast, char delim);
XP_API void* xprb2_read_to_delimiter_ex(xp_readbuf2_t* self, char** ppLast, char delim, xp_membuf_t* mb);
XP_API void* xprb2_read_to_pattern(xp_readbuf2_t* self, char** ppLast, const char* delim, int dlen);
/* The bytes of the read area in place, or when it is used up, one read into
 * the larger of the two areas. */
XP_API void* xprb2_read(xp_readbuf2_t* self, int* size);
XP_API char* xprb2_read_all(xp_readbuf2_t* self, int size);
XP_API void* xprb2_read_bufdata(xp_readbuf2_t* self, int* size);
/* The limit is the read area's size. */
XP_API xp_bool xprb2_unread(xp_readbuf2_t* self, const void* ptr, int size);
XP_API xpi_istream* xprb2_create_istream(xp_readbuf2_t* self);

XP_END_DECLS

#endif
