/* The bottom of the library's I/O: the negative XP_IOERROR result codes, the
 * signal-safe system-call wrappers, reads and writes that first wait for
 * readiness, whole-count loops, copies between descriptors, the two-way relay
 * and printing to a descriptor. Every timeout is int milliseconds and applies
 * to each wait for readiness on its own, never to a whole operation; a
 * negative timeout skips the wait and lets the descriptor's own blocking mode
 * decide. Writes to sockets never raise SIGPIPE: a closed peer is a code. */
#ifndef XP_IO_IOUTIL_H
#define XP_IO_IOUTIL_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

#include "base/common.h"

struct pollfd;

XP_BEGIN_DECLS

/* What descriptor and socket operations return instead of a count or a
 * descriptor. errno is left as the failing call set it; a code that no failed
 * call produced (a timeout, the end of the data, a poll that came back
 * without the awaited event) comes with errno 0, never with a value an
 * earlier call left behind. */
typedef enum XP_IOERROR {
    XP_IOERROR_BASE = -1000,          /* never produced; the base of the range */
    XP_IOERROR_EOF = -999,            /* a read returned 0 bytes: the peer closed */
    XP_IOERROR_CONNECTTIMEOUT = -998, /* a timed connect did not complete in time */
    XP_IOERROR_WRITETIMEOUT = -997,   /* the descriptor did not become writable in time */
    XP_IOERROR_READTIMEOUT = -996,    /* the descriptor did not become readable in time */
    XP_IOERROR_TIMEOUT = -995,        /* the relay saw no activity in time */
    XP_IOERROR_SOCKET = -994,         /* creating a socket failed */
    XP_IOERROR_BIND = -993,           /* bind failed, or its port is not 0 to 65535 */
    XP_IOERROR_CONNECT = -992,        /* connect failed or the socket reported an error */
    XP_IOERROR_WRITE = -991,          /* a write call failed */
    XP_IOERROR_READ = -990,           /* a read call failed */
    XP_IOERROR_SOCKETOPT = -989,      /* reading the socket's pending error failed */
    XP_IOERROR_POLL = -988,           /* poll failed, or woke without the awaited event or a flag */
    XP_IOERROR_FCNTL = -987,          /* switching blocking mode failed */
    XP_IOERROR_RESOLVE = -986,        /* resolving a host name failed, or the port is not 1 to 65535 */
    XP_IOERROR_OVERFLOW = -985,       /* a line, record, count or path does not fit its buffer */
    XP_IOERROR_POLLERR = -984,        /* poll reported POLLERR or POLLNVAL */
    XP_IOERROR_HUP = -983,            /* poll reported POLLHUP */
    XP_IOERROR_SELECT = -982,         /* never produced */
    XP_IOERROR_SELECTERR = -981       /* never produced */
} XP_IOERROR;

/* The name of a code ("IOERROR_EOF" for XP_IOERROR_EOF and so on); any value
 * outside -999..-981 gives "NETERR_UNKNOWN". Static text, never null. */
XP_API const char* xp_ioerror_str(int err);

/* When true, every poll, read, write and connect of the I/O layer goes through
 * the xp_sigsafe_ wrappers, so a signal never surfaces as EINTR. Default
 * false. A plain global: set it before other threads use the library. */
XP_API extern xp_bool xp_io_sigsafe;
/* Size of the scratch buffers of the transfers and the relay, read at the
 * start of each call. Default 8192. A plain global, as above. */
XP_API extern int xp_io_buffer_size;

/* ---- Signal-safe wrappers ----------------------------------------------
 * Each repeats its call while it fails with EINTR and otherwise returns the
 * call's own result, with errno as the call left it. A poll is repeated with
 * what is left of its timeout, measured on the monotonic clock from the first
 * try, so it ends in time however often signals come; a negative timeout
 * stays no limit. */
XP_API int xp_sigsafe_poll(struct pollfd* fds, unsigned int nfds, int timeout);
XP_API ssize_t xp_sigsafe_read(int fd, void* buf, size_t n);
/* On a socket the write is a send that cannot raise SIGPIPE (a closed peer
 * fails with EPIPE); on anything else it is a plain write. */
XP_API ssize_t xp_sigsafe_write(int fd, void* buf, size_t n);

/* ---- Timed single calls ------------------------------------------------
 * Both wait (unless timeout is negative) for readiness, then make one call.
 * A wait that ends without the awaited event gives, in this order of
 * preference: POLLHUP -> XP_IOERROR_HUP, POLLERR or POLLNVAL ->
 * XP_IOERROR_POLLERR, nothing -> XP_IOERROR_POLL; a poll of 0 gives the
 * timeout code and a failed poll XP_IOERROR_POLL. A negative len fails with
 * the call's code and errno EINVAL. */

/* The bytes one write took (0 is possible and is returned), or a code:
 * XP_IOERROR_WRITETIMEOUT, XP_IOERROR_WRITE for a failed write. With a
 * timeout of 0 or more, a socket takes only what fits without blocking, even
 * in blocking mode, so the call never waits past the timeout; a pipe or file
 * in blocking mode is written as its own mode says. Windows has no per-call
 * non-blocking send: there a socket is sent at most its send buffer's size
 * per call, which Winsock takes at once while it has room; a blocking socket
 * whose peer stopped reading can still hold one call past the timeout, a
 * non-blocking one never does (a would-block waits again). */
XP_API int xp_write_timeout(int fd, void* buf, int len, int timeout);
/* The bytes one read gave (at least 1), or a code: XP_IOERROR_READTIMEOUT,
 * XP_IOERROR_EOF when the read gave 0 bytes, XP_IOERROR_READ when it failed. */
XP_API int xp_read_timeout(int fd, void* buf, int len, int timeout);

/* ---- Whole counts ------------------------------------------------------ */

/* Writes all len bytes with xp_write_timeout. Returns len, or the first
 * result below 1 (0 or a code); what was written before stays written. A len
 * of 0 or less is returned at once. */
XP_API int xp_write_all(int fd, void* buf, int len, int timeout);
/* Reads exactly len bytes with xp_read_timeout. Returns len or the first
 * code (XP_IOERROR_EOF when the source ends early). A len of 0 or less is
 * returned at once. */
XP_API int xp_read_all(int fd, void* buf, int len, int timeout);
/* xp_write_all of s without its terminating NUL. */
XP_API int xp_write_str(int fd, const char* s, int timeout);

/* ---- Copying and relaying ---------------------------------------------- */

typedef struct xp_transfer_filter_t xp_transfer_filter_t;
/* Sees each chunk before it is written; returns the bytes to write (the
 * chunk itself or the filter's own memory, valid until the next call) and
 * may change *len. A length of 0 ends a transfer with the result 0. */
typedef char* (*xp_transfer_filter_fn)(xp_transfer_filter_t* filter, char* buf, int* len);
struct xp_transfer_filter_t {
    xp_transfer_filter_fn filterfn;
    /* The filter owner's area; the same zero-length stand-in for C++ as in
     * xp_format_buffer_t keeps the layout equal in both languages. */
#ifdef __cplusplus
    char data[0];
#else
    char data[];
#endif
};

typedef struct xp_bitransfer_filter_t xp_bitransfer_filter_t;
/* As xp_transfer_filter_fn; in1_to_out2 is true for bytes read from in1 (on
 * their way to out2) and false for bytes read from in2. */
typedef char* (*xp_bitransfer_filter_fn)(xp_bitransfer_filter_t* filter, char* buf, int* len,
                                         xp_bool in1_to_out2);
struct xp_bitransfer_filter_t {
    xp_bitransfer_filter_fn filterfn;
#ifdef __cplusplus
    char data[0];
#else
    char data[];
#endif
};

/* Copies size bytes from srcfd to dstfd through a scratch buffer of
 * xp_io_buffer_size bytes, each chunk through filter when it is not null.
 * The count goes down by what the filter hands on, not by what was read.
 * Returns size, or the first code (XP_IOERROR_EOF when the source ends
 * early), or 0 when the filter or a write passed on nothing. */
XP_API int xp_transfer_all(int srcfd, int dstfd, int size, int timeout, xp_transfer_filter_t* filter);
/* Copies until the source ends or something fails. Stores the bytes written
 * in *size when size is not null and returns what ended the copy:
 * XP_IOERROR_EOF at the source's end, another code, or 0 as above. */
XP_API int xp_transfer(int srcfd, int dstfd, int* size, int timeout, xp_transfer_filter_t* filter);
/* Relays in1 to out2 and in2 to out1, one buffer in flight per direction,
 * until something ends it; always returns a code, never a count. A direction
 * ends only when its read gives 0 bytes: the relay then writes out what the
 * other direction still holds and returns XP_IOERROR_EOF. XP_IOERROR_TIMEOUT
 * when no awaited readiness came within timeout; a hang-up or error on an
 * output that cannot take data gives XP_IOERROR_HUP or XP_IOERROR_POLLERR.
 * Data read but not yet written when it fails is dropped. */
XP_API enum XP_IOERROR xp_bitransfer_ex(int in1, int out1, int in2, int out2, int timeout,
                                        xp_bitransfer_filter_t* filter);

/* ---- Printing ----------------------------------------------------------
 * Formats with the library's engine (base/format.h) straight to fd through
 * an 8192-byte buffer, written out with xp_write_all each time it fills and
 * once more at the end. Returns the bytes produced, or the code of the
 * first failed write (XP_IOERROR_WRITE when a write took nothing). */
XP_API int xp_vfdprintf(int fd, int timeout, const char* fmt, va_list ap);
XP_API int xp_fdprintf(int fd, int timeout, const char* fmt, ...);

/* ---- Files ---------------------------------------------------------------
 * Small wrappers for modules outside the I/O layer that open, inspect and
 * close files; errno is left as the failing call set it. */

/* Open flags the systems spell differently: not inherited by child
 * processes, and not waiting in the open (a FIFO without a writer). The
 * Windows runtime has no FIFOs and so no such wait. Used with the
 * system's O_* values from <fcntl.h>. */
#if defined(_WIN32)
#define XP_O_CLOEXEC _O_NOINHERIT
#define XP_O_NONBLOCK 0
#else
#define XP_O_CLOEXEC O_CLOEXEC
#define XP_O_NONBLOCK O_NONBLOCK
#endif

/* open(path, flags, mode), repeated while it fails with EINTR (a FIFO opened
 * for blocking reads waits for a writer). A descriptor or -1. */
XP_API int xp_file_open(const char* path, int flags, int mode);
/* close(fd); 0 or -1. The descriptor is gone either way (an interrupted close
 * is not repeated, since the number may already be reused). */
XP_API int xp_file_close(int fd);
/* What fstat says of the open descriptor fd: whether it is a regular file and
 * its size in bytes. 0, or -1 with both outputs untouched. */
XP_API int xp_file_info(int fd, xp_bool* regular, long long* size);

#if defined(_WIN32)
/* ---- The Windows descriptor layer --------------------------------------
 * A descriptor is a runtime-library descriptor (file, pipe) or a Winsock
 * socket; a value the runtime library does not know is taken as a socket.
 * Poll events are Winsock's (POLLRDNORM, POLLWRNORM, ...). */

/* The poll function chosen when the DLL is loaded: the system's WSAPoll
 * where it exists, else an emulation over select. Both use the Winsock
 * calling convention; calling either through a cdecl pointer corrupts the
 * stack. Written once at load time, read-only afterwards. */
typedef int(__stdcall* xp_win32_poll_fn)(struct pollfd* fds, unsigned int nfds, int timeout);
XP_API extern xp_win32_poll_fn __xp_win32_poll;

/* __xp_win32_poll with the same arguments, and its result. */
XP_API int xp_poll(struct pollfd* fds, unsigned int nfds, int timeout);
/* One ReadFile on a runtime-library descriptor (the byte count; 0 at the end
 * of a file and on a pipe whose writer closed; -1 on failure), else one
 * recv on the socket and its result. */
XP_API int xp_read(int fd, void* buf, size_t n);
/* The same with WriteFile and send. */
XP_API int xp_write(int fd, const void* buf, size_t n);
#endif

XP_END_DECLS

#ifdef __cplusplus
/* Internal to the I/O layer: poll, read and write as xp_io_sigsafe says, and
 * the write never raises SIGPIPE. */
int __xp_io_poll(struct pollfd* fds, unsigned int nfds, int timeout);
ssize_t __xp_io_read(int fd, void* buf, size_t n);
ssize_t __xp_io_write(int fd, const void* buf, size_t n);
/* The last-error text of a reader or writer: "NO ERROR" for code 0, else
 * "%s:errno=%d<%s>" built once into the cached block of size bytes
 * (allocated at the first request; an emptied block is rebuilt). */
const char* __xp_ioerror_text(char** cache, size_t size, int code, int err);
#if defined(_WIN32)
#include <string.h>
/* True when fd is an open runtime-library descriptor, not a socket. */
bool __xp_is_crt_fd(int fd);
/* The XSI strerror_r over the runtime library's strerror_s. */
inline int strerror_r(int err, char* buf, size_t n) { return strerror_s(buf, n, err); }
#endif
#endif

#endif
