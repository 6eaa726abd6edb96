/*
 * Builds descriptor plumbing for tests on POSIX and Windows: owning handles, connected socket
 * pairs and pipes, a loopback listener, background writer and reader threads, a repeatable byte
 * pattern, and probes for open descriptors and CPU time. On Windows, file-local close, read and
 * write choose the socket or runtime call by is_socket, and pairs are made from loopback
 * connections. Any setup failure prints its step and aborts the process.
 */
#include "support/descriptors.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace xptest {

// Returns 1 when fd becomes readable within ms milliseconds, 0 on timeout, negative on error; ms
// 1500 becomes a timeval of 1 s and 500000 us.
int wait_socket_readable(int fd, int ms)
{
#if defined(_WIN32)
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<SOCKET>(fd), &set);
    timeval tv{ms / 1000, ms % 1000 * 1000};
    return select(0, &set, nullptr, nullptr, &tv);
#else
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms);
#endif
}

namespace {

[[noreturn]] void die(const char* what)
{
    std::perror(what);
    std::abort();
}

#if defined(_WIN32)
// What the library takes for a socket: a value the runtime library does not
// know as one of its descriptors.
bool is_socket(int fd) { return _get_osfhandle(fd) == -1; }

// These hide the system names within this file, so the writer and reader threads reach sockets
// through send and recv and other descriptors through the runtime.
void close(int fd)
{
    if (is_socket(fd))
        closesocket(static_cast<SOCKET>(fd));
    else
        _close(fd);
}

int read(int fd, void* buf, size_t n)
{
    return is_socket(fd) ? recv(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(n), 0)
                         : _read(fd, buf, static_cast<unsigned>(n));
}

int write(int fd, const void* buf, size_t n)
{
    return is_socket(fd) ? send(static_cast<SOCKET>(fd), static_cast<const char*>(buf), static_cast<int>(n), 0)
                         : _write(fd, buf, static_cast<unsigned>(n));
}

// A loopback listener of the given type on an ephemeral port.
SOCKET bound_loopback(int type, sockaddr_in& sin)
{
    // sin is zeroed, so the port is zero and the system picks a free one; getsockname writes the
    // assigned port back into sin for the caller.
    SOCKET s = socket(AF_INET, type, 0);
    sin = sockaddr_in{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sin;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        die("loopback socket");
    return s;
}
#endif

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept
{
    // The self check keeps a self move from closing the descriptor still held.
    if (this != &o)
        reset(o.release());
    return *this;
}

int Fd::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd)
{
    // Negative values mean empty, so resetting an empty handle closes nothing.
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

#if defined(_WIN32)
// Winsock has no socketpair, so a stream pair comes from a loopback listener with backlog 1:
// connect completes into the backlog before accept, and the listener is closed once the accepted
// end exists.
SocketPair::SocketPair(int type)
{
    sockaddr_in sa, sb;
    if (type == SOCK_DGRAM) {
        // Two UDP sockets, each connected to the other.
        SOCKET x = bound_loopback(SOCK_DGRAM, sa), y = bound_loopback(SOCK_DGRAM, sb);
        if (connect(x, reinterpret_cast<sockaddr*>(&sb), sizeof sb) != 0 ||
            connect(y, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            die("udp pair");
        a.reset(static_cast<int>(x));
        b.reset(static_cast<int>(y));
        return;
    }
    SOCKET l = bound_loopback(SOCK_STREAM, sa);
    if (listen(l, 1) != 0)
        die("listen");
    SOCKET x = socket(AF_INET, SOCK_STREAM, 0);
    if (x == INVALID_SOCKET || connect(x, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        die("connect");
    SOCKET y = ::accept(l, nullptr, nullptr);
    closesocket(l);
    if (y == INVALID_SOCKET)
        die("accept");
    a.reset(static_cast<int>(x));
    b.reset(static_cast<int>(y));
}

Pipe::Pipe()
{
    int p[2];
    if (_pipe(p, 65536, _O_BINARY) != 0)
        die("pipe");
    r.reset(p[0]);
    w.reset(p[1]);
}
#else
SocketPair::SocketPair(int type)
{
    int sv[2];
    // AF_UNIX pairs are already connected; a gets the first end, b the second.
    if (socketpair(AF_UNIX, type, 0, sv) != 0)
        die("socketpair");
    a.reset(sv[0]);
    b.reset(sv[1]);
}

Pipe::Pipe()
{
    int p[2];
    if (pipe(p) != 0)
        die("pipe");
    r.reset(p[0]);
    w.reset(p[1]);
}

void set_nonblocking(int fd, bool on)
{
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) != 0)
        die("fcntl");
}

bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

void fill_send_queue(int fd)
{
    // The previous mode is restored afterwards, so a blocking descriptor stays blocking.
    const bool was = is_nonblocking(fd);
    set_nonblocking(fd, true);
    char chunk[4096] = {};
    // Zero-filled chunks go out until send fails, normally with EAGAIN once the queue is full;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than SIGPIPE.
    while (send(fd, chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {
    }
    set_nonblocking(fd, was);
}
#endif

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // The same n and seed always give the same bytes, so a test can rebuild what it expects; each
    // byte is bits 16 to 23 of the running state.
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

WriterThread::WriterThread(int fd, std::string data, Finish finish, size_t chunk)
    : fd_(fd), data_(std::move(data)), finish_(finish), chunk_(chunk ? chunk : 1)
{
    thread_ = std::thread([this] {
#if !defined(_WIN32)
        // SIGPIPE is blocked for this thread only, so writing to a closed reader fails with EPIPE
        // instead of ending the process.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
        while (written_ < data_.size()) {
            const size_t n = std::min(chunk_, data_.size() - written_);
            const auto r = write(fd_, data_.data() + written_, n);
            // EINTR retries the same chunk; a zero or failed write stops early, and written_ then
            // shows how far it got.
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            written_ += static_cast<size_t>(r);
        }
        // Close and ShutdownWrite let the reader see end of input after the data; any other finish
        // leaves fd open.
        if (finish_ == Finish::Close)
            close(fd_);
        else if (finish_ == Finish::ShutdownWrite)
#if defined(_WIN32)
            shutdown(static_cast<SOCKET>(fd_), SD_SEND);
#else
            shutdown(fd_, SHUT_WR);
#endif
    });
}

size_t WriterThread::join()
{
    // The joinable check lets join be called again; it returns the bytes written.
    if (thread_.joinable())
        thread_.join();
    return written_;
}

ReaderThread::ReaderThread(int fd, bool close_when_done, size_t limit)
    : fd_(fd), close_(close_when_done), limit_(limit)
{
    thread_ = std::thread([this] {
        char buf[4096];
        while (data_.size() < limit_) {
            // Each read asks for at most what remains under limit_, so data_ never exceeds it; end
            // of input or an error ends the loop.
            const auto r = read(fd_, buf, std::min(sizeof buf, limit_ - data_.size()));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            data_.append(buf, static_cast<size_t>(r));
        }
        if (close_)
            close(fd_);
    });
}

const std::string& ReaderThread::join()
{
    if (thread_.joinable())
        thread_.join();
    return data_;
}

#if defined(_WIN32)
LoopbackListener::LoopbackListener(int backlog)
{
    sockaddr_in sin;
    fd_.reset(static_cast<int>(bound_loopback(SOCK_STREAM, sin)));
    if (listen(static_cast<SOCKET>(fd_.get()), backlog) != 0)
        die("listener");
    port_ = ntohs(sin.sin_port);
}

Fd LoopbackListener::accept()
{
    return Fd(static_cast<int>(::accept(static_cast<SOCKET>(fd_.get()), nullptr, nullptr)));
}

int count_open_fds()
{
    int n = 0;
    for (int fd = 0; fd < 2048; fd++)
        if (_get_osfhandle(fd) != -1)
            n++;
    // Sockets are system handles, which are small multiples of 4: probe
    // them. A handle that is no socket fails at once with WSAENOTSOCK.
    for (uintptr_t h = 4; h < 0x4000; h += 4) {
        int type;
        int len = sizeof type;
        if (getsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0)
            n++;
    }
    return n;
}

double process_cpu_seconds()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto seconds = [](const FILETIME& f) {
        // FILETIME holds 100-nanosecond ticks in two 32-bit halves; joining them and dividing by
        // 1e7 gives seconds.
        return static_cast<double>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}
#else
LoopbackListener::LoopbackListener(int backlog)
{
    fd_.reset(socket(AF_INET, SOCK_STREAM, 0));
    if (fd_.get() < 0)
        die("socket");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd_, backlog) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        die("listener");
    port_ = ntohs(sin.sin_port);
}

Fd LoopbackListener::accept()
{
    int c;
    // A signal interruption retries accept; another failure returns an Fd holding a negative
    // value, which counts as empty.
    do
        c = ::accept(fd_, nullptr, nullptr);
    while (c < 0 && errno == EINTR);
    return Fd(c);
}

int count_open_fds()
{
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        die("opendir /proc/self/fd");
    int n = 0;
    // Entries starting with a dot are . and .., not descriptors.
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1;  // the directory stream's own descriptor
}

double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
#endif

}  // namespace xptest
