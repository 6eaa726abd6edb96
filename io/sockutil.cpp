// Sockets over the POSIX socket calls. A timed TCP connect runs the socket
// non-blocking only while it connects, so callers always get a blocking
// socket back; every failure after socket() closes what it made.
#include "io/sockutil.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <io.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "base/util.h"

const struct in_addr XP_INADDR_ANY = {};

namespace {

#if defined(_WIN32)
// The runtime library's own numbers, stored where Winsock's last error goes.
constexpr int crt_EBADF = 9;
constexpr int crt_ENOSYS = 40;

int connect_once(int sock, const sockaddr* addr, socklen_t len)
{
    if (xp_io_sigsafe)
        return xp_sigsafe_connect(sock, const_cast<sockaddr*>(addr), static_cast<int>(len));
    return connect(static_cast<SOCKET>(sock), addr, len);
}

bool pending_error(int sock, int* err)
{
    int len = sizeof *err;
    *err = 0;
    return getsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(err), &len) == 0;
}

// Closes sock and returns code with the failure's error numbers kept.
int close_with(int sock, int code)
{
    const int saved = errno;
    const int wsa = WSAGetLastError();
    closesocket(static_cast<SOCKET>(sock));
    WSASetLastError(wsa);
    errno = saved;
    return code;
}

bool set_nonblocking(int sock, bool on)
{
    u_long mode = on ? 1 : 0;
    return ioctlsocket(static_cast<SOCKET>(sock), FIONBIO, &mode) == 0;
}

// As the POSIX form below, with Winsock's last error in place of errno.
// select reports a refused connect only in its exception set (POLLPRI), so
// POLLPRI counts as POLLERR: both poll functions then give the same answer.
int try_to_connect_tcp_nb(int sock, const sockaddr_in* sin, int timeout)
{
    if (connect_once(sock, reinterpret_cast<const sockaddr*>(sin), sizeof *sin) == 0)
        return 0;
    const int e = WSAGetLastError();
    if (e != WSAEINPROGRESS && e != WSAEWOULDBLOCK)
        return XP_IOERROR_CONNECT;
    pollfd p{};
    p.fd = static_cast<SOCKET>(sock);
    p.events = POLLWRNORM;
    const int n = xp_poll(&p, 1, timeout);
    if (n == 0) {
        WSASetLastError(WSAETIMEDOUT);
        return XP_IOERROR_CONNECTTIMEOUT;
    }
    if (n < 0)
        return XP_IOERROR_POLL;
    int err;
    if (p.revents & (POLLERR | POLLPRI)) {
        if (!pending_error(sock, &err))
            return XP_IOERROR_SOCKETOPT;
        if (err == 0) {
            WSASetLastError(0);
            return XP_IOERROR_POLLERR;
        }
        WSASetLastError(err);
        return XP_IOERROR_CONNECT;
    }
    if (p.revents & POLLHUP) {
        WSASetLastError(0);
        return XP_IOERROR_HUP;
    }
    if (!(p.revents & POLLWRNORM)) {
        WSASetLastError(crt_EBADF);
        return XP_IOERROR_POLL;
    }
    if (!pending_error(sock, &err))
        return XP_IOERROR_SOCKETOPT;
    if (err == 0)
        return 0;
    WSASetLastError(err);
    return XP_IOERROR_CONNECT;
}

void shutdown_both(int sock) { shutdown(static_cast<SOCKET>(sock), SD_BOTH); }
#else
static_assert(sizeof(sockaddr_un) == 110, "family and a 108-byte path");
constexpr size_t __max_unix_path = sizeof(sockaddr_un{}.sun_path) - 1;

int connect_once(int sock, const sockaddr* addr, socklen_t len)
{
    if (xp_io_sigsafe)
        return xp_sigsafe_connect(sock, const_cast<sockaddr*>(addr), static_cast<int>(len));
    return connect(sock, addr, len);
}

// Reads the socket's pending error into *err; false when that fails.
bool pending_error(int sock, int* err)
{
    socklen_t len = sizeof *err;
    *err = 0;
    return getsockopt(sock, SOL_SOCKET, SO_ERROR, err, &len) == 0;
}

// Closes sock and returns code with errno as it was before the close.
int close_with(int sock, int code)
{
    const int saved = errno;
    close(sock);
    errno = saved;
    return code;
}

// Switches O_NONBLOCK on or off; false when reading or setting the flags
// fails.
bool set_nonblocking(int sock, bool on)
{
    const int fl = fcntl(sock, F_GETFL);
    if (fl < 0)
        return false;
    return fcntl(sock, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) == 0;
}

// Connects a non-blocking socket, waiting at most timeout milliseconds (the
// poll goes on with the time left when a signal interrupts it). Returns 0 or
// a code; errno says why (ETIMEDOUT, EBADF or the socket's pending error
// where the system would not set it, 0 where nothing reported an error).
int try_to_connect_tcp_nb(int sock, const sockaddr_in* sin, int timeout)
{
    if (connect_once(sock, reinterpret_cast<const sockaddr*>(sin), sizeof *sin) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EAGAIN)
        return XP_IOERROR_CONNECT;
    pollfd p{sock, POLLOUT, 0};
    const int n = __xp_io_poll(&p, 1, timeout);
    if (n == 0) {
        errno = ETIMEDOUT;
        return XP_IOERROR_CONNECTTIMEOUT;
    }
    if (n < 0)
        return XP_IOERROR_POLL;
    int err;
    if (p.revents & POLLERR) {
        if (!pending_error(sock, &err))
            return XP_IOERROR_SOCKETOPT;
        if (err == 0) {
            errno = 0;  // not the EINPROGRESS of the connect above
            return XP_IOERROR_POLLERR;
        }
        errno = err;
        return XP_IOERROR_CONNECT;
    }
    if (p.revents & POLLHUP) {
        errno = 0;
        return XP_IOERROR_HUP;
    }
    if (!(p.revents & POLLOUT)) {
        errno = EBADF;
        return XP_IOERROR_POLL;
    }
    if (!pending_error(sock, &err))
        return XP_IOERROR_SOCKETOPT;
    if (err == 0)
        return 0;
    errno = err;
    return XP_IOERROR_CONNECT;
}

void shutdown_both(int sock) { shutdown(sock, SHUT_RDWR); }
#endif

// Whether port fits the 16-bit port field, from lowest up. sin_port would
// silently keep the low 16 bits of anything larger or negative: 65536 + P
// and P - 65536 would both reach port P.
bool port_in_range(int port, int lowest) { return port >= lowest && port <= 65535; }

// Refuses a port outside the field before anything is made: errno (and, on
// Windows, Winsock's last error, which callers there may read instead) say
// EINVAL.
void refuse_port()
{
#if defined(_WIN32)
    WSASetLastError(WSAEINVAL);
#endif
    errno = EINVAL;
}

// Resolves host into a zeroed IPv4 address with port; false when the port
// is not one a connect can reach (1 to 65535, errno EINVAL; nothing is
// looked up) or the name does not resolve. The resolver's own error is not
// an errno, and what its internal calls left in errno says nothing about the
// lookup, so errno is then 0.
bool make_address(sockaddr_in* sin, const char* host, int port)
{
    if (!port_in_range(port, 1)) {
        refuse_port();
        return false;
    }
    std::memset(sin, 0, sizeof *sin);
    if (xp_resolve_host(sin, host) != 0) {
        errno = 0;
        return false;
    }
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

#if !defined(_WIN32)
// A zeroed local address holding path, or false (errno 0: no call failed)
// when path is too long.
bool make_unix_address(sockaddr_un* sun, const char* path)
{
    const size_t len = std::strlen(path);
    if (len > __max_unix_path) {
        errno = 0;
        return false;
    }
    std::memset(sun, 0, sizeof *sun);
    sun->sun_family = AF_UNIX;
    std::memcpy(sun->sun_path, path, len + 1);
    return true;
}
#endif

// A new socket of family and type connected to addr, or a code.
int connected_socket(int family, int type, const void* addr, socklen_t len)
{
    const int sock = socket(family, type, 0);
    if (sock < 0)
        return XP_IOERROR_SOCKET;
    if (connect_once(sock, static_cast<const sockaddr*>(addr), len) != 0)
        return close_with(sock, XP_IOERROR_CONNECT);
    return sock;
}

// A new socket of family and type with the options of opt switched on (a
// refused one is not a failure) and bound to addr, or a code.
int bound_socket(int family, int type, int opt, const void* addr, socklen_t len)
{
    const int sock = socket(family, type, 0);
    if (sock < 0)
        return XP_IOERROR_SOCKET;
    if (opt)
        xp_set_sock_opt(sock, opt, xp_true);
    if (bind(sock, static_cast<const sockaddr*>(addr), len) != 0)
        return close_with(sock, XP_IOERROR_BIND);
    return sock;
}

// Port 0 asks the system for a free port of its choice; one outside 0 to
// 65535 is refused before a socket exists, with errno EINVAL.
int bind_inet(int type, in_addr addr, int port, int opt)
{
    if (!port_in_range(port, 0)) {
        refuse_port();
        return XP_IOERROR_BIND;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr = addr;
    return bound_socket(AF_INET, type, opt, &sin, sizeof sin);
}

bool set_int_option(int sock, int level, int name, int value)
{
    return setsockopt(sock, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

}  // namespace

#if defined(_WIN32)
int xp_sigsafe_connect(int socket, struct sockaddr* address, int address_len)
{
    int r;
    do
        r = connect(static_cast<SOCKET>(socket), address, address_len);
    while (r != 0 && WSAGetLastError() == WSAEINTR);
    return r;
}

int xp_sigsafe_accept(int socket, struct sockaddr* address, int* address_len)
{
    SOCKET r;
    do
        r = accept(static_cast<SOCKET>(socket), address, address_len);
    while (r == INVALID_SOCKET && WSAGetLastError() == WSAEINTR);
    return static_cast<int>(r);
}

int xp_resolve_host(struct sockaddr_in* sin, const char* host_name)
{
    // The answer lives in Winsock's storage for the calling thread.
    const hostent* res = gethostbyname(host_name);
    if (!res)
        return WSAGetLastError();
    if (res->h_addrtype != AF_INET || res->h_length != sizeof sin->sin_addr || !res->h_addr_list[0])
        return WSANO_DATA;
    std::memcpy(&sin->sin_addr, res->h_addr_list[0], sizeof sin->sin_addr);
    return 0;
}

// Describes its argument (an xp_resolve_host result), not whatever Winsock's
// last error has become since.
const char* xp_hstrerror(int err)
{
    switch (err) {
    case WSANOTINITIALISED:
        return "A successful WSAStartup() call must occur before using this function.";
    case WSAEINTR:
        return "A blocking call was canceled through WSACancelBlockingCall().";
    case WSAEFAULT:
        return "The name parameter is not a valid part of the user address space.";
    case WSAEINPROGRESS:
        return "The call is in progress";
    case WSAENETDOWN:
        return "The network subsystem has failed.";
    case WSAHOST_NOT_FOUND:
        return "Authoritative answer host not found.";
    case WSATRY_AGAIN:
        return "Nonauthoritative host not found, or server failure.";
    case WSANO_RECOVERY:
        return "A nonrecoverable error occurred.";
    case WSANO_DATA:
        return "The requested name is valid, but no data of the requested type was found.";
    default:
        return "Unknown Winsock error";
    }
}
#else

int xp_sigsafe_connect(int socket, struct sockaddr* address, int address_len)
{
    for (;;) {
        if (connect(socket, address, static_cast<socklen_t>(address_len)) == 0 || errno == EISCONN)
            return 0;
        if (errno != EINTR)
            return -1;
        // An interrupted TCP connect goes on in the system, and calling
        // connect again would only say EALREADY: wait for it and take its
        // outcome. A local socket drops the attempt instead; it polls at once
        // as not connected, and the loop starts the connect afresh.
        pollfd p{socket, POLLOUT, 0};
        if (xp_sigsafe_poll(&p, 1, -1) < 0)
            return -1;
        int err;
        if (!pending_error(socket, &err))
            return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
        sockaddr_storage peer;
        socklen_t len = sizeof peer;
        if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
            return 0;
        if (errno != ENOTCONN)
            return -1;
    }
}

int xp_sigsafe_accept(int socket, struct sockaddr* address, int* address_len)
{
    socklen_t len = address_len ? static_cast<socklen_t>(*address_len) : 0;
    int r;
    do
        r = accept(socket, address, address_len ? &len : nullptr);
    while (r < 0 && errno == EINTR);
    if (r >= 0 && address_len)
        *address_len = static_cast<int>(len);
    return r;
}

int xp_resolve_host(struct sockaddr_in* sin, const char* host_name)
{
    hostent he;
    hostent* res = nullptr;
    char buf[8192];
    int herr = 0;
    if (gethostbyname_r(host_name, &he, buf, sizeof buf, &res, &herr) != 0 || !res)
        return herr ? herr : HOST_NOT_FOUND;
    // Only an IPv4 answer fits sin_addr; anything else is no address at all.
    if (res->h_addrtype != AF_INET || res->h_length != sizeof sin->sin_addr || !res->h_addr_list[0])
        return NO_ADDRESS;
    std::memcpy(&sin->sin_addr, res->h_addr_list[0], sizeof sin->sin_addr);
    return 0;
}

const char* xp_hstrerror(int err) { return hstrerror(err); }
#endif

int xp_connect_tcp(const char* host, int port, int timeout)
{
    sockaddr_in sin;
    if (!make_address(&sin, host, port))
        return XP_IOERROR_RESOLVE;
    if (timeout < 0)
        return connected_socket(AF_INET, SOCK_STREAM, &sin, sizeof sin);
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
        return XP_IOERROR_SOCKET;
    if (!set_nonblocking(sock, true))
        return close_with(sock, XP_IOERROR_FCNTL);
    const int r = try_to_connect_tcp_nb(sock, &sin, timeout);
    if (r < 0)
        return close_with(sock, r);
    if (!set_nonblocking(sock, false)) {
        const int saved = errno;
        shutdown_both(sock);
        errno = saved;
        return close_with(sock, XP_IOERROR_FCNTL);
    }
    return sock;
}

void xp_close_socket(int sock)
{
    const int saved = errno;
#if defined(_WIN32)
    // Winsock's close for a socket; a runtime-library descriptor has its own.
    const int wsa = WSAGetLastError();
    if (__xp_is_crt_fd(sock))
        _close(sock);
    else
        closesocket(static_cast<SOCKET>(sock));
    WSASetLastError(wsa);
#else
    close(sock);
#endif
    errno = saved;
}

int xp_connect_udp(const char* host, int port)
{
    sockaddr_in sin;
    if (!make_address(&sin, host, port))
        return XP_IOERROR_RESOLVE;
    return connected_socket(AF_INET, SOCK_DGRAM, &sin, sizeof sin);
}

int xp_bind_tcp(struct in_addr addr, int port, int opt) { return bind_inet(SOCK_STREAM, addr, port, opt); }

int xp_bind_udp(struct in_addr addr, int port) { return bind_inet(SOCK_DGRAM, addr, port, 0); }

#if defined(_WIN32)
// Local sockets are not supported: nothing is created.
int xp_connect_unix(const char*, int)
{
    WSASetLastError(crt_ENOSYS);
    return XP_IOERROR_SOCKET;
}

int xp_bind_unix(const char*, int)
{
    WSASetLastError(crt_ENOSYS);
    return XP_IOERROR_SOCKET;
}
#else
int xp_connect_unix(const char* path, int type)
{
    sockaddr_un sun;
    if (!make_unix_address(&sun, path))
        return XP_IOERROR_OVERFLOW;
    return connected_socket(AF_UNIX, type, &sun, sizeof sun);
}

int xp_bind_unix(const char* path, int type)
{
    sockaddr_un sun;
    if (!make_unix_address(&sun, path))
        return XP_IOERROR_OVERFLOW;
    return bound_socket(AF_UNIX, type, XP_SOCK_OPT_REUSEADDR, &sun, sizeof sun);
}
#endif

int xp_check_sock_state(int sock)
{
    pollfd p{};
    p.fd = sock;  // a SOCKET, unsigned, in the Windows build
    p.events = POLLRDNORM | POLLOUT;
#if defined(_WIN32)
    const int n = xp_poll(&p, 1, 0);
#else
    const int n = __xp_io_poll(&p, 1, 0);
#endif
    if (n < 0)
        return XP_SOCK_STATE_POLLFAILED;
    if (n == 0)
        return 0;
    int state = 0;
    if (p.revents & POLLRDNORM) {
        // The check promises not to wait, whatever the socket's mode.
        char c;
#if defined(_WIN32)
        // Readable, so the peek does not wait.
        const int r = recv(static_cast<SOCKET>(sock), &c, 1, MSG_PEEK);
        if (r == 0 || (r < 0 && WSAGetLastError() == WSAECONNRESET))
            return XP_SOCK_STATE_CLOSED;
#else
        const ssize_t r = recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno == ECONNRESET))
            return XP_SOCK_STATE_CLOSED;
#endif
        state |= XP_SOCK_STATE_READABLE;
    }
    if (p.revents & POLLOUT)
        state |= XP_SOCK_STATE_WRITABLE;
    return state;
}

xp_bool xp_set_sock_opt(int sock, int opt, xp_bool on_off)
{
    const int on = on_off ? 1 : 0;
    if ((opt & XP_SOCK_OPT_REUSEADDR) && !set_int_option(sock, SOL_SOCKET, SO_REUSEADDR, on))
        return xp_false;
    if (opt & XP_SOCK_OPT_LINGER) {
        linger l{};
        l.l_onoff = static_cast<decltype(l.l_onoff)>(on);  // 16 bits in Winsock
        if (setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) != 0)
            return xp_false;
    }
    if ((opt & XP_SOCK_OPT_NODELAY) && !set_int_option(sock, IPPROTO_TCP, TCP_NODELAY, on))
        return xp_false;
    return xp_true;
}

xp_bool xp_set_sock_recv_buf(int sock, int size)
{
    return set_int_option(sock, SOL_SOCKET, SO_RCVBUF, size) ? xp_true : xp_false;
}

xp_bool xp_set_sock_send_buf(int sock, int size)
{
    return set_int_option(sock, SOL_SOCKET, SO_SNDBUF, size) ? xp_true : xp_false;
}

struct in_addr xp_inet_addr(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    const unsigned char bytes[4] = {a, b, c, d};
    in_addr in;
    std::memcpy(&in, bytes, sizeof in);
    return in;
}

char* xp_inet_ntoa(struct in_addr in, char* buf)
{
    unsigned char bytes[4];
    std::memcpy(bytes, &in, sizeof bytes);
    char* p = buf;
    for (int i = 0; i < 4; i++) {
        if (i)
            *p++ = '.';
        for (const char* d = xp_byte_decimal_str_map_CD65406F_9873_423e_8CD4_6D3BD8EEBA8F + 4 * bytes[i]; *d; d++)
            *p++ = *d;
    }
    *p = '\0';
    return buf;
}
