/* Sockets: host resolution, TCP connect with an optional connect timeout,
 * UDP, binding, local (unix-domain) sockets, a non-blocking state check,
 * options and IPv4 address helpers. Results follow io/ioutil.h: a descriptor
 * (zero or more) or a negative XP_IOERROR code, and a call that fails after
 * creating a socket closes it, so failures leave no descriptor behind. */
#ifndef XP_IO_SOCKUTIL_H
#define XP_IO_SOCKUTIL_H

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "base/common.h"
#include "io/ioutil.h"

XP_BEGIN_DECLS

/* The wildcard address (all zero) for xp_bind_tcp and xp_bind_udp. */
XP_API extern const struct in_addr XP_INADDR_ANY;

/* Bits of the result of xp_check_sock_state; 0 means neither readable nor
 * writable. XP_SOCK_STATE_CLOSED and XP_SOCK_STATE_POLLFAILED come alone. */
enum {
    XP_SOCK_STATE_CLOSED = 16,    /* the peer closed or reset the connection */
    XP_SOCK_STATE_READABLE = 32,  /* data is waiting */
    XP_SOCK_STATE_WRITABLE = 64,
    XP_SOCK_STATE_POLLFAILED = 128
};

/* Option bits of xp_set_sock_opt and xp_bind_tcp (2 is not used). */
enum {
    XP_SOCK_OPT_REUSEADDR = 1, /* SO_REUSEADDR */
    XP_SOCK_OPT_LINGER = 4,    /* SO_LINGER with a linger time of 0 seconds */
    XP_SOCK_OPT_NODELAY = 8    /* TCP_NODELAY */
};

/* connect(), with errno as it leaves it on failure. A signal does not make
 * it fail: a blocking connect that is interrupted goes on in the system, so
 * this waits for it to finish and answers with the socket's pending error
 * (0, or -1 with errno set to it). A socket already connected is success. */
XP_API int xp_sigsafe_connect(int socket, struct sockaddr* address, int address_len);
/* accept(), repeated while it fails with EINTR. */
XP_API int xp_sigsafe_accept(int socket, struct sockaddr* address, int* address_len);

/* Looks host_name up (a dotted address or a name) and copies its first IPv4
 * address into sin->sin_addr, touching nothing else of sin. Returns 0, or
 * the resolver's error number (an h_errno value, never 0) when the lookup
 * fails or has no IPv4 address; sin is then untouched. */
XP_API int xp_resolve_host(struct sockaddr_in* sin, const char* host_name);
/* The resolver's text for an error number of xp_resolve_host. Static text,
 * never null. */
XP_API const char* xp_hstrerror(int err);

/* A TCP socket connected to host:port, in blocking mode, or a code:
 * XP_IOERROR_RESOLVE (no socket was created; errno 0 for a name that does
 * not resolve, EINVAL for a port outside 1 to 65535), XP_IOERROR_SOCKET,
 * XP_IOERROR_CONNECT (errno says why, e.g. ECONNREFUSED),
 * XP_IOERROR_CONNECTTIMEOUT (errno ETIMEDOUT), XP_IOERROR_FCNTL and the
 * readiness codes (errno 0 where the socket reported no error). A negative
 * timeout connects without a limit of ours; otherwise the connect may take
 * at most timeout milliseconds, however often signals interrupt the wait
 * while xp_io_sigsafe is set. */
XP_API int xp_connect_tcp(const char* host, int port, int timeout);
/* Closes a socket of this module (or any descriptor), keeping errno as it
 * was: callers close on their failure paths, where errno still tells the
 * original failure. Not retried on EINTR, since the descriptor is gone then
 * anyway on the systems we build for. */
XP_API void xp_close_socket(int sock);
/* A UDP socket whose default destination is host:port, or a code; a port
 * or host refused as by xp_connect_tcp gives XP_IOERROR_RESOLVE before any
 * socket exists. */
XP_API int xp_connect_udp(const char* host, int port);
/* A TCP socket bound to addr:port with the options of opt switched on (a
 * refused option does not fail the call); it does not listen. Or a code.
 * Port 0 lets the system choose a free port; one outside 0 to 65535 gives
 * XP_IOERROR_BIND with errno EINVAL and no socket is created. */
XP_API int xp_bind_tcp(struct in_addr addr, int port, int opt);
/* A UDP socket bound to addr:port, or a code; ports as for xp_bind_tcp. */
XP_API int xp_bind_udp(struct in_addr addr, int port);
/* A local socket of type (SOCK_STREAM or SOCK_DGRAM) connected to path, or a
 * code; a path of more than 107 bytes gives XP_IOERROR_OVERFLOW. */
XP_API int xp_connect_unix(const char* path, int type);
/* A local socket of type bound to path with SO_REUSEADDR on, or a code; it
 * does not listen, and a file already at path is not removed. Paths as for
 * xp_connect_unix. */
XP_API int xp_bind_unix(const char* path, int type);

/* The XP_SOCK_STATE_ bits of sock, from a poll that does not wait and, when
 * data is announced, a peek at one byte that does not wait either. */
XP_API int xp_check_sock_state(int sock);
/* Switches every option whose bit is in opt on or off, in the order
 * REUSEADDR, LINGER, NODELAY. xp_false at the first one the system refuses
 * (those before it stay switched); xp_true otherwise, also for no bits. */
XP_API xp_bool xp_set_sock_opt(int sock, int opt, xp_bool on_off);
/* Set SO_RCVBUF or SO_SNDBUF; xp_true when the system accepts the size. */
XP_API xp_bool xp_set_sock_recv_buf(int sock, int size);
XP_API xp_bool xp_set_sock_send_buf(int sock, int size);

/* The address a.b.c.d; a is the first byte in network order. */
XP_API struct in_addr xp_inet_addr(unsigned char a, unsigned char b, unsigned char c, unsigned char d);
/* Writes the dotted text of in ("10.0.0.255") with its NUL into buf, which
 * must hold 16 bytes, and returns buf. */
XP_API char* xp_inet_ntoa(struct in_addr in, char* buf);

XP_END_DECLS

#endif
