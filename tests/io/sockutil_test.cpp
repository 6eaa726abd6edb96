// Sockets on loopback TCP (127.0.0.1), UDP and local sockets: connects with
// and without a timeout and how they fail, no descriptor left behind by a
// failure, binding, options, the state check and the address helpers.
#include "io/sockutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>  // mkdtemp
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/scoped_value.h"
#include "support/signal_storm.h"
#include "support/watchdog.h"

using namespace std::chrono_literals;
using xptest::count_open_fds;
using xptest::Fd;
using xptest::LoopbackListener;
using xptest::Watchdog;

namespace {

// A loopback port where nothing listens: bound once by the system's choice,
// then released.
int closed_port()
{
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    return ntohs(sin.sin_port);
}

int local_port(int fd)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    return ntohs(sin.sin_port);
}

int int_option(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

// Connects until the listener's accept queue is full: the last attempt
// stays unanswered (for long enough that a slow, busy machine is not taken
// for a full queue). Returns the connections that got in (keep them open).
std::vector<Fd> fill_accept_queue(const LoopbackListener& l)
{
    std::vector<Fd> in;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(l.port()));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 64; i++) {
        Fd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        pollfd p{c, POLLOUT, 0};
        if (poll(&p, 1, 500) == 0)
            return in;  // unanswered: the queue is full
        in.push_back(std::move(c));
    }
    ADD_FAILURE() << "the accept queue never filled";
    return in;
}

// Sends text one way and checks it arrives.
void expect_carries(int from, int to, const std::string& text)
{
    EXPECT_EQ(xp_write_str(from, text.c_str(), 1000), static_cast<int>(text.size()));
    std::string got(text.size(), '\0');
    EXPECT_EQ(xp_read_all(to, got.data(), static_cast<int>(got.size()), 1000), static_cast<int>(text.size()));
    EXPECT_EQ(got, text);
}

TEST(InetTest, AddressesAndTheirText)
{
    const struct {
        unsigned char a, b, c, d;
        const char* text;
    } cases[] = {
        {10, 0, 0, 255, "10.0.0.255"},
        {0, 0, 0, 0, "0.0.0.0"},
        {255, 255, 255, 255, "255.255.255.255"},
        {127, 0, 0, 1, "127.0.0.1"},
        {192, 168, 100, 9, "192.168.100.9"},
    };
    for (const auto& c : cases) {
        const in_addr in = xp_inet_addr(c.a, c.b, c.c, c.d);
        char expect[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, &in, expect, sizeof expect), nullptr);
        EXPECT_STREQ(expect, c.text);  // a is the first byte on the wire
        char buf[16];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(xp_inet_ntoa(in, buf), buf);
        EXPECT_STREQ(buf, c.text);
    }
    EXPECT_EQ(XP_INADDR_ANY.s_addr, 0u);
}

TEST(ResolveTest, NamesAndFailures)
{
    Watchdog dog;  // a resolver that asks the network could hang
    const struct {
        const char* host;
        const char* addr;  // null: the lookup fails
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"10.1.2.3", "10.1.2.3"},
        {"localhost", "127.0.0.1"},
        {"bad..name", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // Everything but the address must stay as the caller left it, and a
        // failure must not leave an address behind.
        sockaddr_in sin;
        std::memset(&sin, 0xAB, sizeof sin);
        sockaddr_in before = sin;
        const int r = xp_resolve_host(&sin, c.host);
        char text[16];
        if (c.addr) {
            EXPECT_EQ(r, 0) << c.host;
            EXPECT_STREQ(xp_inet_ntoa(sin.sin_addr, text), c.addr);
            before.sin_addr = sin.sin_addr;
        } else {
            EXPECT_NE(r, 0) << c.host;
            EXPECT_NE(xp_hstrerror(r), nullptr);
        }
        EXPECT_EQ(std::memcmp(&sin, &before, sizeof sin), 0) << c.host;
    }
    EXPECT_STREQ(xp_hstrerror(HOST_NOT_FOUND), hstrerror(HOST_NOT_FOUND));
    EXPECT_STREQ(xp_hstrerror(TRY_AGAIN), hstrerror(TRY_AGAIN));
}

TEST(ConnectTcpTest, ReturnsAConnectedBlockingSocket)
{
    Watchdog dog;
    LoopbackListener l;
    for (int timeout : {-1, 1000, 0}) {  // 0 last: a late handshake must not meet the next accept
        const int s = xp_connect_tcp("127.0.0.1", l.port(), timeout);
        if (timeout == 0 && s == XP_IOERROR_CONNECTTIMEOUT)
            continue;  // a zero wait may come before the handshake does
        ASSERT_GE(s, 0) << timeout << ": " << xp_ioerror_str(s);
        Fd c(s);
        EXPECT_FALSE(xptest::is_nonblocking(c)) << timeout;
        Fd peer = l.accept();
        expect_carries(c, peer, "ping");
        expect_carries(peer, c, "pong");
    }
}

TEST(ConnectTcpTest, FailuresGiveTheCodeAndLeaveNoDescriptor)
{
    Watchdog dog;
    const int refused = closed_port();
    const struct {
        const char* host;
        int port, timeout;
        int expect, expect_errno;
    } cases[] = {
        {"127.0.0.1", refused, 1000, XP_IOERROR_CONNECT, ECONNREFUSED},
        {"127.0.0.1", refused, -1, XP_IOERROR_CONNECT, ECONNREFUSED},
        {"bad..name", 80, 1000, XP_IOERROR_RESOLVE, 0},
        {"bad..name", 80, -1, XP_IOERROR_RESOLVE, 0},
    };
    for (const auto& c : cases) {
        const int fds = count_open_fds();
        errno = EINPROGRESS;  // left behind by an earlier connect
        EXPECT_EQ(xp_connect_tcp(c.host, c.port, c.timeout), c.expect) << c.host << " " << c.timeout;
        // A failed lookup is the resolver's, not a system call's.
        EXPECT_EQ(errno, c.expect_errno) << c.host << " " << c.timeout;
        EXPECT_EQ(count_open_fds(), fds) << c.host << " " << c.timeout;
    }
}

TEST(ConnectTcpTest, TimesOutOnAListenerWithAFullQueue)
{
    Watchdog dog;
    LoopbackListener l(1);
    std::vector<Fd> queued = fill_accept_queue(l);
    const int fds = count_open_fds();
    const auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(xp_connect_tcp("127.0.0.1", l.port(), 200), XP_IOERROR_CONNECTTIMEOUT);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
    EXPECT_EQ(count_open_fds(), fds);
}

TEST(ConnectTcpTest, InterruptedConnectCompletesWhenSignalSafe)
{
    Watchdog dog;
    for (bool sigsafe : {false, true}) {
        xptest::ScopedValue<xp_bool> setting(xp_io_sigsafe, sigsafe ? xp_true : xp_false);
        LoopbackListener l(1);
        std::vector<Fd> queued = fill_accept_queue(l);
        // Room in the queue comes only after the connect has been
        // interrupted a few times; the client's next SYN then gets in.
        const int before = xptest::SignalStorm::delivered();
        std::atomic<bool> returned{false};
        std::thread drain([&] {
            xptest::SignalStorm::wait_delivered(before + 5, returned);
            for (size_t i = 0; i < queued.size(); i++)
                l.accept();
        });
        int s, err;
        {
            xptest::SignalStorm storm(20ms);
            s = xp_connect_tcp("127.0.0.1", l.port(), -1);
            err = errno;
            returned = true;
        }
        drain.join();
        EXPECT_GT(xptest::SignalStorm::delivered() - before, 0);
        if (sigsafe) {
            ASSERT_GE(s, 0) << xp_ioerror_str(s) << " errno " << err;
            Fd c(s);
            Fd peer = l.accept();
            expect_carries(c, peer, "after the signals");
        } else {
            Fd leaked(s);
            EXPECT_EQ(s, XP_IOERROR_CONNECT) << "errno " << err;
            EXPECT_EQ(err, EINTR);
        }
    }
}

// A connect that cannot complete ends by its timeout however often signals
// come: each interrupted wait goes on with the time left.
TEST(ConnectTcpTest, SignalStormDoesNotStretchTheConnectTimeout)
{
    Watchdog dog(xptest::kLongLimit);
    xptest::ScopedValue<xp_bool> setting(xp_io_sigsafe, xp_true);
    LoopbackListener l(1);
    // The queue stays full: each timed-out attempt is dropped unanswered.
    std::vector<Fd> queued = fill_accept_queue(l);
    const int fds = count_open_fds();
    for (const auto period : xptest::kStormPeriods) {
        int err = 0;
        const xptest::StormRun run = xptest::run_under_storm(period, [&] {
            const int r = xp_connect_tcp("127.0.0.1", l.port(), xptest::kStormTimeoutMs);
            err = errno;
            return r;
        });
        if (run.result >= 0)
            close(run.result);
        EXPECT_EQ(run.result, XP_IOERROR_CONNECTTIMEOUT) << "every " << period.count() << " ms";
        EXPECT_EQ(err, ETIMEDOUT) << "every " << period.count() << " ms";
        EXPECT_LT(run.elapsed, xptest::kStormBound) << "every " << period.count() << " ms";
        EXPECT_GE(run.elapsed.count(), xptest::kStormTimeoutMs - 10) << "every " << period.count() << " ms";
        EXPECT_GT(run.signals, 0);
        EXPECT_EQ(count_open_fds(), fds);
    }
}

TEST(SigsafeAcceptTest, GivesThePeerAddress)
{
    Watchdog dog;
    LoopbackListener l;
    Fd c(xp_connect_tcp("127.0.0.1", l.port(), 1000));
    ASSERT_GE(c.get(), 0);
    sockaddr_in peer{};
    int len = sizeof peer;
    Fd a(xp_sigsafe_accept(l.fd(), reinterpret_cast<sockaddr*>(&peer), &len));
    ASSERT_GE(a.get(), 0);
    EXPECT_EQ(len, static_cast<int>(sizeof peer));
    EXPECT_EQ(ntohs(peer.sin_port), local_port(c));
    // An already connected socket is a success, not EISCONN.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(l.port()));
    to.sin_addr = xp_inet_addr(127, 0, 0, 1);
    EXPECT_EQ(xp_sigsafe_connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
}

TEST(BindTest, TcpWithOptionsAndUdpBothWays)
{
    Watchdog dog;
    Fd t(xp_bind_tcp(xp_inet_addr(127, 0, 0, 1), 0, XP_SOCK_OPT_REUSEADDR | XP_SOCK_OPT_NODELAY | XP_SOCK_OPT_LINGER));
    ASSERT_GE(t.get(), 0);
    EXPECT_NE(local_port(t), 0);
    EXPECT_EQ(int_option(t, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(t, IPPROTO_TCP, TCP_NODELAY), 1);
    linger lg{};
    socklen_t len = sizeof lg;
    ASSERT_EQ(getsockopt(t, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 0);
    // Bound, not listening.
    EXPECT_EQ(int_option(t, SOL_SOCKET, SO_ACCEPTCONN), 0);

    Fd u(xp_bind_udp(XP_INADDR_ANY, 0));
    ASSERT_GE(u.get(), 0);
    Fd c(xp_connect_udp("127.0.0.1", local_port(u)));
    ASSERT_GE(c.get(), 0);
    EXPECT_EQ(xp_write_str(c, "datagram", 1000), 8);
    char buf[32] = {};
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    EXPECT_EQ(recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen), 8);
    EXPECT_STREQ(buf, "datagram");
    EXPECT_EQ(sendto(u, "back", 4, 0, reinterpret_cast<sockaddr*>(&from), flen), 4);
    EXPECT_EQ(xp_read_timeout(c, buf, sizeof buf, 1000), 4);

    const int fds = count_open_fds();
    EXPECT_EQ(xp_connect_udp("bad..name", 53), XP_IOERROR_RESOLVE);
    LoopbackListener busy;
    errno = 0;
    EXPECT_EQ(xp_bind_tcp(xp_inet_addr(127, 0, 0, 1), busy.port(), XP_SOCK_OPT_REUSEADDR), XP_IOERROR_BIND);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(xp_bind_udp(XP_INADDR_ANY, local_port(u)), XP_IOERROR_BIND);
    EXPECT_EQ(count_open_fds(), fds + 1);  // the busy listener
}

// The descriptor limit at 0 for one scope: nothing can make a socket in it,
// so a call that still answers with its own refusal there never tried to.
class NoNewDescriptors {
public:
    NoNewDescriptors()
    {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
        rlimit none = saved_;
        none.rlim_cur = 0;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
    NoNewDescriptors(const NoNewDescriptors&) = delete;
    NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

private:
    rlimit saved_{};
};

// The port field is 16 bits: a port beyond them, either way, would be cut to
// another one, P + 65536 and P - 65536 to P itself. The connects refuse a
// port outside 1 to 65535 and the binds one outside 0 to 65535, with EINVAL
// and before any socket exists: a listener on P hears nothing, a free P
// stays free, and the refusal comes even where no socket could be made.
TEST(PortRangeTest, PortsBeyondSixteenBitsAreRefusedBeforeAnySocket)
{
    Watchdog dog;
    LoopbackListener l;                   // what a cut port would connect to
    const int free_port = closed_port();  // what a cut port would bind
    const struct {
        const char* what;
        int (*call)(int port);
        bool binds;
        int refusal;
    } ops[] = {
        {"connect tcp, timed", [](int port) { return xp_connect_tcp("127.0.0.1", port, 1000); }, false,
         XP_IOERROR_RESOLVE},
        {"connect tcp, blocking", [](int port) { return xp_connect_tcp("127.0.0.1", port, -1); }, false,
         XP_IOERROR_RESOLVE},
        {"connect udp", [](int port) { return xp_connect_udp("127.0.0.1", port); }, false, XP_IOERROR_RESOLVE},
        {"bind tcp", [](int port) { return xp_bind_tcp(xp_inet_addr(127, 0, 0, 1), port, XP_SOCK_OPT_REUSEADDR); },
         true, XP_IOERROR_BIND},
        {"bind udp", [](int port) { return xp_bind_udp(xp_inet_addr(127, 0, 0, 1), port); }, true, XP_IOERROR_BIND},
    };
    for (const auto& op : ops) {
        const int p = op.binds ? free_port : l.port();
        for (const long long wide : {-1LL, 0LL, 65536LL, p + 65536LL, p - 65536LL, 65536LL * 30000 + p,
                                     static_cast<long long>(INT_MIN)}) {
            const int port = static_cast<int>(wide);
            SCOPED_TRACE(std::string(op.what) + ", port " + std::to_string(port));
            if (port == 0 && op.binds) {
                // The system's choice of a free port, not a refusal.
                Fd s(op.call(port));
                ASSERT_GE(s.get(), 0) << xp_ioerror_str(s);
                EXPECT_NE(local_port(s), 0);
                continue;
            }
            const int fds = count_open_fds();
            errno = EINPROGRESS;  // left behind by an earlier connect
            const int r = op.call(port);
            const int err = errno;
            Fd made(r >= 0 ? r : -1);
            EXPECT_EQ(r, op.refusal) << xp_ioerror_str(r);
            EXPECT_EQ(err, EINVAL);
            made.reset();
            EXPECT_EQ(count_open_fds(), fds);
            pollfd pl{l.fd(), POLLIN, 0};
            if (poll(&pl, 1, 0) != 0) {
                ADD_FAILURE() << "the listener on " << l.port() << " was reached";
                l.accept();
            }
            {
                NoNewDescriptors none;
                errno = EINPROGRESS;
                const int again = op.call(port);
                const int again_err = errno;
                Fd leaked(again >= 0 ? again : -1);
                EXPECT_EQ(again, op.refusal) << xp_ioerror_str(again);
                EXPECT_EQ(again_err, EINVAL);
            }
        }
        // The limit has teeth: under it no socket can be made, and a call
        // with an accepted port fails otherwise than by the refusal (a
        // connect may already fail in the resolver, which opens files too).
        NoNewDescriptors none;
        errno = 0;
        Fd direct(socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_LT(direct.get(), 0) << op.what;
        EXPECT_EQ(errno, EMFILE) << op.what;
        errno = 0;
        const int r = op.call(op.binds ? 0 : l.port());
        const int err = errno;
        Fd made(r >= 0 ? r : -1);
        if (op.binds) {
            EXPECT_EQ(r, XP_IOERROR_SOCKET) << op.what << ": " << xp_ioerror_str(r);
            EXPECT_EQ(err, EMFILE) << op.what;
        } else {
            EXPECT_TRUE(r == XP_IOERROR_SOCKET || r == XP_IOERROR_RESOLVE) << op.what << ": " << xp_ioerror_str(r);
            EXPECT_NE(err, EINVAL) << op.what;
        }
    }
}

// A fresh directory for local sockets, removed with what it holds.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/xpsockXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    // A path of exactly n bytes inside the directory.
    std::string name_of_length(size_t n) const { return path + "/" + std::string(n - path.size() - 1, 's'); }
};

TEST(LocalSocketTest, PathsUpTo107BytesConnectAndLongerOnesOverflow)
{
    Watchdog dog;
    TempDir dir;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const std::string path = dir.name_of_length(107);
        unlink(path.c_str());
        Fd server(xp_bind_unix(path.c_str(), type));
        ASSERT_GE(server.get(), 0) << type;
        EXPECT_EQ(int_option(server, SOL_SOCKET, SO_REUSEADDR), 1);
        if (type == SOCK_STREAM) {
            ASSERT_EQ(listen(server, 4), 0);
        }
        Fd client(xp_connect_unix(path.c_str(), type));
        ASSERT_GE(client.get(), 0) << type;
        if (type == SOCK_STREAM) {
            Fd peer(accept(server, nullptr, nullptr));
            expect_carries(client, peer, "local");
        } else {
            expect_carries(client, server, "local");
        }

        // A file already there is kept, and binding over it fails.
        const int fds = count_open_fds();
        EXPECT_EQ(xp_bind_unix(path.c_str(), type), XP_IOERROR_BIND);
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0);

        const std::string too_long = dir.name_of_length(108);
        errno = EINPROGRESS;
        EXPECT_EQ(xp_bind_unix(too_long.c_str(), type), XP_IOERROR_OVERFLOW);
        EXPECT_EQ(errno, 0);
        errno = EINPROGRESS;
        EXPECT_EQ(xp_connect_unix(too_long.c_str(), type), XP_IOERROR_OVERFLOW);
        EXPECT_EQ(errno, 0);
        EXPECT_NE(stat(too_long.c_str(), &st), 0);
        errno = 0;
        EXPECT_EQ(xp_connect_unix((dir.path + "/missing").c_str(), type), XP_IOERROR_CONNECT);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(count_open_fds(), fds);
        unlink(path.c_str());
    }
}

TEST(SockOptTest, OptionsInOrderUntilOneIsRefused)
{
    Fd tcp(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_TRUE(xp_set_sock_opt(tcp, 2, xp_true));  // not an option: nothing set
    EXPECT_EQ(int_option(tcp, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(int_option(tcp, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_TRUE(xp_set_sock_opt(tcp, XP_SOCK_OPT_REUSEADDR | XP_SOCK_OPT_NODELAY, xp_true));
    EXPECT_EQ(int_option(tcp, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(tcp, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_TRUE(xp_set_sock_opt(tcp, XP_SOCK_OPT_NODELAY, xp_false));
    EXPECT_EQ(int_option(tcp, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(int_option(tcp, SOL_SOCKET, SO_REUSEADDR), 1);

    // A local socket has no TCP_NODELAY: the options before it stay set.
    xptest::SocketPair sp;
    EXPECT_FALSE(xp_set_sock_opt(sp.a, XP_SOCK_OPT_REUSEADDR | XP_SOCK_OPT_NODELAY, xp_true));
    EXPECT_EQ(int_option(sp.a, SOL_SOCKET, SO_REUSEADDR), 1);

    xptest::Pipe p;
    EXPECT_FALSE(xp_set_sock_opt(p.r, XP_SOCK_OPT_REUSEADDR, xp_true));
    EXPECT_TRUE(xp_set_sock_recv_buf(tcp, 65536));
    EXPECT_GE(int_option(tcp, SOL_SOCKET, SO_RCVBUF), 65536);
    EXPECT_TRUE(xp_set_sock_send_buf(tcp, 65536));
    EXPECT_GE(int_option(tcp, SOL_SOCKET, SO_SNDBUF), 65536);
    EXPECT_FALSE(xp_set_sock_recv_buf(p.r, 65536));
    EXPECT_FALSE(xp_set_sock_send_buf(p.r, 65536));
}

TEST(SockStateTest, StatesOfAConnection)
{
    Watchdog dog;
    LoopbackListener l;
    Fd c(xp_connect_tcp("127.0.0.1", l.port(), 1000));
    ASSERT_GE(c.get(), 0);
    Fd peer = l.accept();
    EXPECT_EQ(xp_check_sock_state(c), XP_SOCK_STATE_WRITABLE);
    EXPECT_EQ(xp_write_str(peer, "x", 1000), 1);
    pollfd p{c, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(xp_check_sock_state(c), XP_SOCK_STATE_READABLE | XP_SOCK_STATE_WRITABLE);
    EXPECT_EQ(xp_check_sock_state(c), XP_SOCK_STATE_READABLE | XP_SOCK_STATE_WRITABLE);  // only peeked
    char ch;
    EXPECT_EQ(xp_read_timeout(c, &ch, 1, 0), 1);
    peer.reset();
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(xp_check_sock_state(c), XP_SOCK_STATE_CLOSED);

    // A reset (linger 0 on close) counts as closed too.
    Fd c2(xp_connect_tcp("127.0.0.1", l.port(), 1000));
    ASSERT_GE(c2.get(), 0);
    Fd peer2 = l.accept();
    ASSERT_TRUE(xp_set_sock_opt(peer2, XP_SOCK_OPT_LINGER, xp_true));
    peer2.reset();
    pollfd p2{c2, POLLIN, 0};
    ASSERT_EQ(poll(&p2, 1, 1000), 1);
    EXPECT_EQ(xp_check_sock_state(c2), XP_SOCK_STATE_CLOSED);

    // A full send queue and nothing to read: nothing to report.
    xptest::SocketPair sp;
    xptest::fill_send_queue(sp.a);
    EXPECT_EQ(xp_check_sock_state(sp.a), 0);
}

}  // namespace
