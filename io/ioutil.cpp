// Timed descriptor I/O over poll. Every system call goes through the three
// __xp_io_ dispatchers, so the signal-safe switch and the SIGPIPE-free socket
// write are decided in one place for the whole I/O layer.
#include "io/ioutil.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <winsock2.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/format.h"
#include "io/deadline.hpp"

xp_bool xp_io_sigsafe = xp_false;
int xp_io_buffer_size = 8192;

namespace {

constexpr const char* __ioerror_texts[] = {
    "IOERROR_EOF",     "IOERROR_CONNECTTIMEOUT", "IOERROR_WRITETIMEOUT", "IOERROR_READTIMEOUT",
    "IOERROR_TIMEOUT", "IOERROR_SOCKET",         "IOERROR_BIND",         "IOERROR_CONNECT",
    "IOERROR_WRITE",   "IOERROR_READ",           "IOERROR_SOCKETOPT",    "IOERROR_POLL",
    "IOERROR_FCNTL",   "IOERROR_RESOLVE",        "IOERROR_OVERFLOW",     "IOERROR_POLLERR",
    "IOERROR_HUP",     "IOERROR_SELECT",         "IOERROR_SELECTERR",
};
static_assert(std::size(__ioerror_texts) == XP_IOERROR_SELECTERR - XP_IOERROR_EOF + 1);

#if !defined(_WIN32)
// One write that cannot raise SIGPIPE. send() knows MSG_NOSIGNAL but only
// works on sockets; for pipes and files it fails with ENOTSOCK before doing
// anything, and the plain write takes over.
ssize_t write_once(int fd, const void* buf, size_t n)
{
    const ssize_t r = send(fd, buf, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK)
        return write(fd, buf, n);
    return r;
}

ssize_t sigsafe_write_plain(int fd, const void* buf, size_t n)
{
    ssize_t r;
    do
        r = write(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t sigsafe_write_once(int fd, const void* buf, size_t n)
{
    ssize_t r;
    do
        r = write_once(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}
#endif

// The bytes of one scratch buffer for a transfer or the relay. A setting
// below 1 would make every read look like the end of the data.
int scratch_size() { return std::max(xp_io_buffer_size, 1); }

// A code that no failed call produced (a timeout, the end of the data, a
// poll that came back without the event): errno is set to 0, so that what
// an earlier call left there (the EINPROGRESS of a connect) is not reported
// as its cause.
int own_code(int code)
{
    errno = 0;
    return code;
}

// Waits for event on fd. Returns 0 when it came, else the code the
// readiness table gives for what poll reported; errno is poll's when poll
// failed, else 0.
int wait_ready(int fd, short event, int timeout, int timeout_code)
{
    pollfd p{};
    p.fd = fd;  // a SOCKET, unsigned, in the Windows build
    p.events = event;
    const int r = __xp_io_poll(&p, 1, timeout);
    if (r == 0)
        return own_code(timeout_code);
    if (r < 0)
        return XP_IOERROR_POLL;
    if (p.revents & event)
        return 0;
    if (p.revents & POLLHUP)
        return own_code(XP_IOERROR_HUP);
    if (p.revents & (POLLERR | POLLNVAL))
        return own_code(XP_IOERROR_POLLERR);
    return own_code(XP_IOERROR_POLL);
}

// free with errno kept: a code's errno must survive the release of the
// call's scratch buffer, and not every allocator leaves errno alone.
void free_keeping_errno(void* p)
{
    const int saved = errno;
    std::free(p);
    errno = saved;
}

// ---- printing ------------------------------------------------------------

constexpr int __fdout_bufsize = 8192;

struct __fdout_context_t {
    xp_format_buffer_t buffer;  // first: the engine's record is the context
    char buf[__fdout_bufsize];
    int fd;
    int timeout;
    int lasterr;  // result of the last full-buffer write, 0 before any
};

// The engine filled the whole buffer: write it out and hand the same area
// back.
xp_bool __fdout_newbuf__(xp_format_buffer_t* buffer)
{
    auto* ctx = reinterpret_cast<__fdout_context_t*>(buffer);
    ctx->lasterr = xp_write_all(ctx->fd, ctx->buf, __fdout_bufsize, ctx->timeout);
    if (ctx->lasterr <= 0)
        return xp_false;
    buffer->buf = ctx->buf;
    buffer->end = ctx->buf + __fdout_bufsize;
    return xp_true;
}

}  // namespace

#if defined(_WIN32)
// WSAPoll and select know only sockets. A runtime-library descriptor (file,
// pipe) is taken as ready at once, as POSIX poll finds a file ready (a pipe
// read may then block); only the sockets of the table are waited for, and
// not at all when a file entry is ready already.
int __xp_io_poll(struct pollfd* fds, unsigned int nfds, int timeout)
{
    // A negative descriptor is skipped, as by poll.
    const auto is_file = [fds](unsigned int i) {
        const int fd = static_cast<int>(fds[i].fd);
        return fd >= 0 && __xp_is_crt_fd(fd);
    };
    int files_ready = 0;
    unsigned int nsock = 0;
    for (unsigned int i = 0; i < nfds; i++) {
        if (is_file(i)) {
            fds[i].revents = static_cast<short>(fds[i].events & (POLLRDNORM | POLLWRNORM));
            files_ready += fds[i].revents != 0;
        } else {
            nsock++;
        }
    }
    if (nsock == nfds)
        return xp_poll(fds, nfds, timeout);
    if (nsock == 0)
        return files_ready;
    pollfd socks[2];
    pollfd* sp = socks;
    if (nsock > 2) {
        // A poll that cannot get its table fails like one the system refused.
        sp = static_cast<pollfd*>(std::malloc(nsock * sizeof(pollfd)));
        if (!sp) {
            errno = ENOMEM;
            return -1;
        }
    }
    unsigned int k = 0;
    for (unsigned int i = 0; i < nfds; i++)
        if (!is_file(i))
            sp[k++] = fds[i];
    int r = xp_poll(sp, nsock, files_ready ? 0 : timeout);
    k = 0;
    for (unsigned int i = 0; i < nfds; i++)
        if (!is_file(i))
            fds[i].revents = r > 0 ? sp[k++].revents : 0;
    if (sp != socks)
        std::free(sp);
    return r < 0 ? r : r + files_ready;
}

ssize_t __xp_io_read(int fd, void* buf, size_t n) { return xp_read(fd, buf, n); }

ssize_t __xp_io_write(int fd, const void* buf, size_t n) { return xp_write(fd, buf, n); }
#else
int __xp_io_poll(struct pollfd* fds, unsigned int nfds, int timeout)
{
    return xp_io_sigsafe ? xp_sigsafe_poll(fds, nfds, timeout) : poll(fds, nfds, timeout);
}

ssize_t __xp_io_read(int fd, void* buf, size_t n)
{
    return xp_io_sigsafe ? xp_sigsafe_read(fd, buf, n) : read(fd, buf, n);
}

ssize_t __xp_io_write(int fd, const void* buf, size_t n)
{
    return xp_io_sigsafe ? sigsafe_write_once(fd, buf, n) : write_once(fd, buf, n);
}
#endif

const char* xp_ioerror_str(int err)
{
    if (err < XP_IOERROR_EOF || err > XP_IOERROR_SELECTERR)
        return "NETERR_UNKNOWN";
    return __ioerror_texts[err - XP_IOERROR_EOF];
}

namespace {
// GNU and XSI strerror_r differ in their result; either way the text ends up
// in the result of pick.
[[maybe_unused]] const char* pick(int rc, const char* buf) { return rc == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* pick(const char* text, const char*) { return text; }
}  // namespace

const char* __xp_ioerror_text(char** cache, size_t size, int code, int err)
{
    if (code == 0)
        return "NO ERROR";
    if (!*cache) {
        *cache = static_cast<char*>(std::malloc(size));
        if (!*cache)
            return xp_ioerror_str(code);
        (*cache)[0] = '\0';
    }
    if ((*cache)[0] == '\0') {
        char sys[128];
        sys[0] = '\0';
        const char* text = pick(strerror_r(err, sys, sizeof sys), sys);
        std::snprintf(*cache, size, "%s:errno=%d<%s>", xp_ioerror_str(code), err, text);
    }
    return *cache;
}

#if defined(_WIN32)
// Runtime-library descriptors only; nothing in the library calls these two
// on Windows.
ssize_t xp_sigsafe_read(int fd, void* buf, size_t n)
{
    int r;
    do
        r = _read(fd, buf, static_cast<unsigned>(n));
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t xp_sigsafe_write(int fd, void* buf, size_t n)
{
    int r;
    do
        r = _write(fd, buf, static_cast<unsigned>(n));
    while (r < 0 && errno == EINTR);
    return r;
}

// Winsock reports through its own last error and leaves errno alone, so
// errno is cleared before each try: a stale EINTR must not make a failing
// poll repeat for ever. An interrupted wait goes on with the time left.
int xp_sigsafe_poll(struct pollfd* fds, unsigned int nfds, int timeout)
{
    const int saved = errno;
    const xp_io::Deadline deadline(timeout);
    for (int wait = timeout;; wait = deadline.remaining_ms()) {
        errno = 0;
        const int r = __xp_win32_poll(fds, nfds, wait);
        if (r >= 0 || errno != EINTR) {
            if (errno == 0)
                errno = saved;
            return r;
        }
    }
}
#else
// An interrupted wait goes on with the time left of the first one: were the
// whole timeout started again, signals coming more often than the timeout
// would keep the caller waiting for ever.
int xp_sigsafe_poll(struct pollfd* fds, unsigned int nfds, int timeout)
{
    const xp_io::Deadline deadline(timeout);
    for (int wait = timeout;; wait = deadline.remaining_ms()) {
        const int r = poll(fds, nfds, wait);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

ssize_t xp_sigsafe_read(int fd, void* buf, size_t n)
{
    ssize_t r;
    do
        r = read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t xp_sigsafe_write(int fd, void* buf, size_t n) { return sigsafe_write_once(fd, buf, n); }
#endif

int xp_write_timeout(int fd, void* buf, int len, int timeout)
{
    // A negative int would become a huge size_t and let the call run past
    // the caller's buffer.
    if (len < 0) {
        errno = EINVAL;
        return XP_IOERROR_WRITE;
    }
    if (timeout >= 0) {
#if defined(_WIN32)
        // Winsock's send on a blocking socket returns only once it has taken
        // everything it was given, and a caller's socket can neither be
        // asked for its mode nor switched for one call (FIONBIO would leave
        // a non-blocking caller blocking, and fails under WSAEventSelect).
        // So once poll finds room, one call is asked at most one send
        // buffer's worth, which Winsock takes at once while its buffer is
        // below the limit; the rest waits for the next round of
        // xp_write_all. A blocking socket whose peer has stopped reading can
        // still hold one write past the timeout when the room is nearly
        // gone; a caller that needs a hard limit makes its socket
        // non-blocking, and a send that would block then waits again, for
        // what is left of the timeout.
        const xp_io::Deadline deadline(timeout);
        for (;;) {
            const int w = wait_ready(fd, POLLOUT, deadline.remaining_ms(), XP_IOERROR_WRITETIMEOUT);
            if (w)
                return w;
            if (__xp_is_crt_fd(fd))
                break;
            const SOCKET s = static_cast<SOCKET>(fd);
            int sndbuf = 0;
            int optlen = sizeof sndbuf;
            int n = len;
            if (getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&sndbuf), &optlen) == 0 && sndbuf > 0)
                n = std::min(n, sndbuf);
            const int r = send(s, static_cast<const char*>(buf), n, 0);
            if (r >= 0)
                return r;
            if (WSAGetLastError() != WSAEWOULDBLOCK)
                return XP_IOERROR_WRITE;
            if (deadline.passed())
                return own_code(XP_IOERROR_WRITETIMEOUT);
        }
#else
        // Once poll finds room, a socket is sent to without blocking: a
        // blocking send of more than the socket buffers hold would wait for
        // the peer past any timeout. It takes what fits; should the room be
        // gone again, the wait goes on for what is left of the timeout (poll
        // may keep finding room that the send cannot use).
        const xp_io::Deadline deadline(timeout);
        for (;;) {
            const int w = wait_ready(fd, POLLOUT, deadline.remaining_ms(), XP_IOERROR_WRITETIMEOUT);
            if (w)
                return w;
            ssize_t r;
            do
                r = send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
            while (r < 0 && errno == EINTR && xp_io_sigsafe);
            if (r >= 0)
                return static_cast<int>(r);
            if (errno == ENOTSOCK)
                break;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return XP_IOERROR_WRITE;
            if (deadline.passed())
                return own_code(XP_IOERROR_WRITETIMEOUT);
        }
        const ssize_t r = xp_io_sigsafe ? sigsafe_write_plain(fd, buf, static_cast<size_t>(len))
                                        : write(fd, buf, static_cast<size_t>(len));
        return r < 0 ? XP_IOERROR_WRITE : static_cast<int>(r);
#endif
    }
    const ssize_t r = __xp_io_write(fd, buf, static_cast<size_t>(len));
    return r < 0 ? XP_IOERROR_WRITE : static_cast<int>(r);
}

int xp_read_timeout(int fd, void* buf, int len, int timeout)
{
    if (len < 0) {
        errno = EINVAL;
        return XP_IOERROR_READ;
    }
    if (timeout >= 0) {
        const int w = wait_ready(fd, POLLRDNORM, timeout, XP_IOERROR_READTIMEOUT);
        if (w)
            return w;
    }
    const ssize_t r = __xp_io_read(fd, buf, static_cast<size_t>(len));
    if (r < 0)
        return XP_IOERROR_READ;
    return r == 0 ? own_code(XP_IOERROR_EOF) : static_cast<int>(r);
}

int xp_write_all(int fd, void* buf, int len, int timeout)
{
    char* p = static_cast<char*>(buf);
    for (int done = 0; done < len;) {
        const int r = xp_write_timeout(fd, p + done, len - done, timeout);
        if (r < 1)
            return r;
        done += r;
    }
    return len;
}

int xp_read_all(int fd, void* buf, int len, int timeout)
{
    char* p = static_cast<char*>(buf);
    for (int done = 0; done < len;) {
        const int r = xp_read_timeout(fd, p + done, len - done, timeout);
        if (r < 0)
            return r;
        done += r;
    }
    return len;
}

int xp_write_str(int fd, const char* s, int timeout)
{
    size_t n = 0;
    while (s[n])
        n++;
    return xp_write_all(fd, const_cast<char*>(s), static_cast<int>(n), timeout);
}

namespace {

// One pass of both transfers: read up to max bytes, filter, write all of it.
// Stores the bytes handed to the writer in *out_len. Returns the read's code,
// or the write's result (below 1 ends the transfer, len when it is done).
int transfer_chunk(int srcfd, int dstfd, char* buf, int max, int timeout, xp_transfer_filter_t* filter,
                   int* out_len)
{
    int len = xp_read_timeout(srcfd, buf, max, timeout);
    if (len < 0)
        return len;
    char* data = buf;
    if (filter)
        data = filter->filterfn(filter, buf, &len);
    *out_len = len;
    return xp_write_all(dstfd, data, len, timeout);
}

}  // namespace

int xp_transfer_all(int srcfd, int dstfd, int size, int timeout, xp_transfer_filter_t* filter)
{
    const int bufsize = scratch_size();
    char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(bufsize)));
    if (!buf)
        return XP_IOERROR_READ;  // errno is ENOMEM
    int result = size;
    for (int left = size; left > 0;) {
        int len = 0;
        const int r = transfer_chunk(srcfd, dstfd, buf, std::min(bufsize, left), timeout, filter, &len);
        if (r < 1) {
            result = r;
            break;
        }
        left -= len;
    }
    free_keeping_errno(buf);
    return result;
}

int xp_transfer(int srcfd, int dstfd, int* size, int timeout, xp_transfer_filter_t* filter)
{
    const int bufsize = scratch_size();
    char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(bufsize)));
    int total = 0;
    int r = XP_IOERROR_READ;  // errno is ENOMEM when the buffer is missing
    if (buf) {
        for (;;) {
            int len = 0;
            r = transfer_chunk(srcfd, dstfd, buf, bufsize, timeout, filter, &len);
            if (r < 1)
                break;
            total += r;
        }
        free_keeping_errno(buf);
    }
    if (size)
        *size = total;
    return r;
}

namespace {

// One direction of the relay: bytes read from in, on their way to out. At
// most one buffer is in flight; the input is read again only once it is out.
struct relay_dir {
    int in;
    int out;
    char* buf;
    char* pending;  // next byte to write
    int npending;
    bool in1_to_out2;
};

}  // namespace

enum XP_IOERROR xp_bitransfer_ex(int in1, int out1, int in2, int out2, int timeout,
                                 xp_bitransfer_filter_t* filter)
{
    const int bufsize = scratch_size();
    char* bufs = static_cast<char*>(std::malloc(2 * static_cast<size_t>(bufsize)));
    if (!bufs)
        return XP_IOERROR_READ;  // errno is ENOMEM
    relay_dir dirs[2] = {{in1, out2, bufs, bufs, 0, true}, {in2, out1, bufs + bufsize, bufs + bufsize, 0, false}};
    // Once either input has ended nothing more is read; what the other
    // direction holds is still written out before the relay reports the end.
    bool ending = false;
    XP_IOERROR result = XP_IOERROR_EOF;
    // errno for the result: that of the failed call, or 0 when no call
    // failed (a timeout, a hang-up, the end of an input).
    int err = 0;

    for (;;) {
        // Only what can make progress is polled: an output while its
        // direction holds data, an input while it holds none. Polling a
        // readable input whose data cannot be taken would wake at once,
        // again and again. A negative descriptor is skipped by poll.
        pollfd fds[2];
        bool any = false;
        for (int i = 0; i < 2; i++) {
            relay_dir& d = dirs[i];
            int fd = -1;
            short events = 0;
            if (d.npending > 0) {
                fd = d.out;
                events = POLLOUT;
            } else if (!ending) {
                fd = d.in;
                events = POLLRDNORM;
            }
            fds[i] = pollfd{};
            fds[i].fd = fd;  // a SOCKET, unsigned, in the Windows build
            fds[i].events = events;
            any = any || fd >= 0;
        }
        if (!any)
            break;  // ended, and everything read is written
        const int n = __xp_io_poll(fds, 2, timeout);
        if (n < 0) {
            result = XP_IOERROR_POLL;
            err = errno;
            break;
        }
        if (n == 0) {
            result = XP_IOERROR_TIMEOUT;
            break;
        }
        for (int i = 0; i < 2; i++) {
            relay_dir& d = dirs[i];
            const short rev = fds[i].revents;
            if (static_cast<int>(fds[i].fd) < 0 || rev == 0)
                continue;
            if (d.npending > 0) {
                if (!(rev & POLLOUT)) {
                    result = (rev & POLLHUP) ? XP_IOERROR_HUP : XP_IOERROR_POLLERR;
                    break;
                }
                const ssize_t w = __xp_io_write(d.out, d.pending, static_cast<size_t>(d.npending));
                if (w <= 0) {
                    result = XP_IOERROR_WRITE;
                    err = w < 0 ? errno : 0;
                    break;
                }
                d.pending += w;
                d.npending -= static_cast<int>(w);
                continue;
            }
            // A hang-up on an input still lets its last bytes be read; only
            // a read of 0 bytes says it has ended.
            if (!(rev & (POLLRDNORM | POLLHUP))) {
                result = XP_IOERROR_POLLERR;
                break;
            }
            const ssize_t r = __xp_io_read(d.in, d.buf, static_cast<size_t>(bufsize));
            if (r < 0) {
                result = XP_IOERROR_READ;
                err = errno;
                break;
            }
            if (r == 0) {
                ending = true;
                continue;
            }
            int len = static_cast<int>(r);
            d.pending = filter ? filter->filterfn(filter, d.buf, &len, d.in1_to_out2 ? xp_true : xp_false) : d.buf;
            d.npending = len;
        }
        if (result != XP_IOERROR_EOF)
            break;
    }
    std::free(bufs);
    errno = err;
    return result;
}

int xp_vfdprintf(int fd, int timeout, const char* fmt, va_list ap)
{
    __fdout_context_t ctx;
    ctx.buffer.buf = ctx.buf;
    ctx.buffer.end = ctx.buf + __fdout_bufsize;
    ctx.buffer.dataend = ctx.buf;
    ctx.buffer.newbuf = __fdout_newbuf__;
    ctx.fd = fd;
    ctx.timeout = timeout;
    ctx.lasterr = 0;
    const int n = xp_vformat(&ctx.buffer, fmt, ap);
    // A write that took nothing is a code of ours, not a failed call.
    if (n < 0)  // only a full-buffer write stops the engine
        return ctx.lasterr < 0 ? ctx.lasterr : own_code(XP_IOERROR_WRITE);
    const int rest = static_cast<int>(ctx.buffer.dataend - ctx.buf);
    if (rest == 0)
        return n;
    const int w = xp_write_all(fd, ctx.buf, rest, timeout);
    if (w < 1)
        return w < 0 ? w : own_code(XP_IOERROR_WRITE);
    return n;
}

int xp_fdprintf(int fd, int timeout, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int r = xp_vfdprintf(fd, timeout, fmt, ap);
    va_end(ap);
    return r;
}

int xp_file_open(const char* path, int flags, int mode)
{
    int fd;
    do {
#if defined(_WIN32)
        // Byte-exact like the POSIX form: no newline translation.
        fd = _open(path, flags | _O_BINARY, mode);
#else
        fd = open(path, flags, static_cast<mode_t>(mode));
#endif
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int xp_file_close(int fd) { return close(fd); }

int xp_file_info(int fd, xp_bool* regular, long long* size)
{
#if defined(_WIN32)
    struct _stati64 st;
    if (_fstati64(fd, &st) != 0)
        return -1;
#else
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
#endif
    *regular = S_ISREG(st.st_mode) ? xp_true : xp_false;
    *size = static_cast<long long>(st.st_size);
    return 0;
}

