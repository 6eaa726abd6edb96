// Timed descriptor I/O on real descriptors: the code for every readiness
// outcome, whole counts, the signal-safe switch, transfers with filters, the
// relay in both directions, and printing in whole buffers.
#include "io/ioutil.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/scoped_value.h"
#include "support/signal_storm.h"
#include "support/watchdog.h"

using namespace std::chrono_literals;
using xptest::Fd;
using xptest::Finish;
using xptest::Pipe;
using xptest::ReaderThread;
using xptest::SocketPair;
using xptest::Watchdog;
using xptest::WriterThread;

namespace {

// Blocks SIGPIPE on this thread while it lives and discards one raised
// meanwhile: a write to a pipe without reader raises it, as the system says.
struct SigpipeBlocked {
    sigset_t set, old;
    SigpipeBlocked()
    {
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~SigpipeBlocked()
    {
        const timespec zero{};
        sigtimedwait(&set, nullptr, &zero);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
};

TEST(IoErrorTest, TextOfEveryCodeAndOutsideTheRange)
{
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {XP_IOERROR_EOF, "IOERROR_EOF"},
        {XP_IOERROR_CONNECTTIMEOUT, "IOERROR_CONNECTTIMEOUT"},
        {XP_IOERROR_WRITETIMEOUT, "IOERROR_WRITETIMEOUT"},
        {XP_IOERROR_READTIMEOUT, "IOERROR_READTIMEOUT"},
        {XP_IOERROR_TIMEOUT, "IOERROR_TIMEOUT"},
        {XP_IOERROR_SOCKET, "IOERROR_SOCKET"},
        {XP_IOERROR_BIND, "IOERROR_BIND"},
        {XP_IOERROR_CONNECT, "IOERROR_CONNECT"},
        {XP_IOERROR_WRITE, "IOERROR_WRITE"},
        {XP_IOERROR_READ, "IOERROR_READ"},
        {XP_IOERROR_SOCKETOPT, "IOERROR_SOCKETOPT"},
        {XP_IOERROR_POLL, "IOERROR_POLL"},
        {XP_IOERROR_FCNTL, "IOERROR_FCNTL"},
        {XP_IOERROR_RESOLVE, "IOERROR_RESOLVE"},
        {XP_IOERROR_OVERFLOW, "IOERROR_OVERFLOW"},
        {XP_IOERROR_POLLERR, "IOERROR_POLLERR"},
        {XP_IOERROR_HUP, "IOERROR_HUP"},
        {XP_IOERROR_SELECT, "IOERROR_SELECT"},
        {XP_IOERROR_SELECTERR, "IOERROR_SELECTERR"},
        {XP_IOERROR_BASE, "NETERR_UNKNOWN"},
        {-1001, "NETERR_UNKNOWN"},
        {-980, "NETERR_UNKNOWN"},
        {-1, "NETERR_UNKNOWN"},
        {0, "NETERR_UNKNOWN"},
        {1, "NETERR_UNKNOWN"},
        {INT_MIN, "NETERR_UNKNOWN"},
        {INT_MAX, "NETERR_UNKNOWN"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(xp_ioerror_str(c.code), c.text) << c.code;
    // The codes are the consecutive values the table above walks through.
    EXPECT_EQ(XP_IOERROR_SELECTERR - XP_IOERROR_BASE, 19);
}

// ---- readiness outcomes ------------------------------------------------

// The descriptors one case needs, and the one it reads or writes.
struct Scene {
    std::vector<Fd> keep;
    int fd = -1;
};

// A scene of the one descriptor fd; the other end closes as the maker returns.
Scene only(Fd&& fd)
{
    Scene s;
    s.fd = fd;
    s.keep.push_back(std::move(fd));
    return s;
}

Scene peer_closed_socket() { return only(std::move(SocketPair().a)); }
Scene pipe_read_end_writer_closed() { return only(std::move(Pipe().r)); }
Scene pipe_write_end_reader_closed() { return only(std::move(Pipe().w)); }

Scene closed_descriptor()
{
    Scene s;
    {
        Pipe p;
        s.fd = p.r;
    }
    return s;
}

Scene idle_socket(bool nonblocking)
{
    SocketPair sp;
    xptest::set_nonblocking(sp.a, nonblocking);
    Scene s;
    s.fd = sp.a;
    s.keep.push_back(std::move(sp.a));
    s.keep.push_back(std::move(sp.b));
    return s;
}

Scene full_socket(bool nonblocking)
{
    Scene s = idle_socket(nonblocking);
    xptest::fill_send_queue(s.fd);
    return s;
}

Scene socket_with_data()
{
    Scene s = idle_socket(false);
    EXPECT_EQ(write(s.keep[1], "abc", 3), 3);
    return s;
}

TEST(TimedIoTest, ReadinessOutcomesOnRealDescriptors)
{
    Watchdog dog;
    enum Op { READ, WRITE };
    const struct {
        const char* name;
        Scene (*make)();
        Op op;
        int timeout;
        int expect;
        int expect_errno;  // for a code: that of the failed call, 0 when none failed
    } cases[] = {
        // The peer's close makes the socket readable; the read of 0 is the end.
        {"socketpair peer closed, read", peer_closed_socket, READ, 1000, XP_IOERROR_EOF, 0},
        {"socketpair peer closed, read, no wait", peer_closed_socket, READ, -1, XP_IOERROR_EOF, 0},
        // Writable, and the send fails without a signal.
        {"socketpair peer closed, write", peer_closed_socket, WRITE, 1000, XP_IOERROR_WRITE, EPIPE},
        // An empty pipe without writers reports only a hang-up.
        {"pipe writer closed, read", pipe_read_end_writer_closed, READ, 1000, XP_IOERROR_HUP, 0},
        // Writable and in error at once: the write is made and fails.
        {"pipe reader closed, write", pipe_write_end_reader_closed, WRITE, 1000, XP_IOERROR_WRITE, EPIPE},
        {"closed descriptor, read", closed_descriptor, READ, 1000, XP_IOERROR_POLLERR, 0},
        {"closed descriptor, write", closed_descriptor, WRITE, 1000, XP_IOERROR_POLLERR, 0},
        {"closed descriptor, read, no wait", closed_descriptor, READ, -1, XP_IOERROR_READ, EBADF},
        {"idle socket, timeout 0", [] { return idle_socket(false); }, READ, 0, XP_IOERROR_READTIMEOUT, 0},
        {"idle socket, timeout 50", [] { return idle_socket(false); }, READ, 50, XP_IOERROR_READTIMEOUT, 0},
        {"full socket, timeout 0", [] { return full_socket(false); }, WRITE, 0, XP_IOERROR_WRITETIMEOUT, 0},
        // No wait: the call is made and the non-blocking mode answers.
        {"non-blocking idle socket, no wait", [] { return idle_socket(true); }, READ, -1, XP_IOERROR_READ,
         EAGAIN},
        {"non-blocking full socket, no wait", [] { return full_socket(true); }, WRITE, -1, XP_IOERROR_WRITE,
         EAGAIN},
        {"data waiting", socket_with_data, READ, 0, 3, 0},
        {"idle socket writable", [] { return idle_socket(false); }, WRITE, 0, 3, 0},
    };
    for (const auto& c : cases) {
        SigpipeBlocked sigpipe;
        Scene s = c.make();
        char buf[8] = "xyz";
        errno = EINPROGRESS;  // left behind by an earlier connect
        const int r = c.op == READ ? xp_read_timeout(s.fd, buf, sizeof buf, c.timeout)
                                   : xp_write_timeout(s.fd, buf, 3, c.timeout);
        const int err = errno;
        EXPECT_EQ(r, c.expect) << c.name << ": " << xp_ioerror_str(r);
        if (r < 0) {
            EXPECT_EQ(err, c.expect_errno) << c.name;
        }
    }
}

TEST(TimedIoTest, NegativeLengthIsRefusedWithoutACall)
{
    SocketPair sp;
    char buf[4];
    errno = 0;
    EXPECT_EQ(xp_read_timeout(sp.a, buf, -1, 0), XP_IOERROR_READ);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(xp_write_timeout(sp.a, buf, -1, 0), XP_IOERROR_WRITE);
    EXPECT_EQ(errno, EINVAL);
}

TEST(TimedIoTest, WholeCountsOfMoreThanTheSocketHolds)
{
    Watchdog dog;
    const std::string out = xptest::pattern(1 << 20, 7);
    const std::string in = xptest::pattern(1 << 20, 8);
    SocketPair sp;
    ReaderThread reader(sp.b, false, out.size());
    WriterThread writer(sp.b, in, Finish::Keep, 1000);
    std::string got(in.size(), '\0');
    std::string copy = out;
    EXPECT_EQ(xp_write_all(sp.a, copy.data(), static_cast<int>(copy.size()), 5000), static_cast<int>(out.size()));
    EXPECT_EQ(xp_read_all(sp.a, got.data(), static_cast<int>(got.size()), 5000), static_cast<int>(in.size()));
    EXPECT_TRUE(reader.join() == out);
    EXPECT_TRUE(got == in);
}

// A blocking socket whose peer reads nothing: a timed write of more than the
// socket holds takes what fits and returns, and the next one ends by its
// timeout instead of waiting for the peer.
TEST(TimedIoTest, TimedWriteOnABlockingSocketNeverWaitsForThePeer)
{
    Watchdog dog;
    SocketPair sp;
    ASSERT_FALSE(xptest::is_nonblocking(sp.a));
    std::string big = xptest::pattern(8 << 20, 3);
    const int first = xp_write_timeout(sp.a, big.data(), static_cast<int>(big.size()), 1000);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<int>(big.size()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(xp_write_all(sp.a, big.data() + first, static_cast<int>(big.size()) - first, 200),
              XP_IOERROR_WRITETIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(TimedIoTest, WholeCountsEdgeCases)
{
    Watchdog dog;
    SocketPair sp;
    char buf[16];
    EXPECT_EQ(xp_write_all(sp.a, buf, 0, 0), 0);
    EXPECT_EQ(xp_write_all(sp.a, buf, -5, 0), -5);
    EXPECT_EQ(xp_read_all(sp.a, buf, 0, 0), 0);
    // Nothing was written by the calls above.
    EXPECT_EQ(xp_read_timeout(sp.b, buf, sizeof buf, 0), XP_IOERROR_READTIMEOUT);

    EXPECT_EQ(xp_write_str(sp.a, "hello", 0), 5);
    EXPECT_EQ(xp_write_str(sp.a, "", 0), 0);
    EXPECT_EQ(xp_read_all(sp.b, buf, 5, 1000), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // A source that ends early: the read of 0 bytes is the code.
    EXPECT_EQ(xp_write_str(sp.a, "abc", 0), 3);
    sp.a.reset();
    EXPECT_EQ(xp_read_all(sp.b, buf, 10, 1000), XP_IOERROR_EOF);
}

// ---- the signal-safe switch ----------------------------------------------

TEST(TimedIoTest, SignalSafeSwitchRidesOutInterruptions)
{
    Watchdog dog;
    const struct {
        bool sigsafe;
        int timeout;  // a wait, or the blocking read itself
        int expect;
    } cases[] = {
        {false, 5000, XP_IOERROR_POLL},
        {false, -1, XP_IOERROR_READ},
        {true, 5000, 4},
        {true, -1, 4},
    };
    for (const auto& c : cases) {
        xptest::ScopedValue<xp_bool> sigsafe(xp_io_sigsafe, c.sigsafe ? xp_true : xp_false);
        SocketPair sp;
        const int before = xptest::SignalStorm::delivered();
        char buf[8];
        int r, err;
        {
            std::atomic<bool> returned{false};
            xptest::SignalStorm storm;
            // The data comes only after a few signals have hit the call.
            std::thread writer([&] {
                xptest::SignalStorm::wait_delivered(before + 10, returned);
                EXPECT_EQ(write(sp.b, "data", 4), 4);
            });
            r = xp_read_timeout(sp.a, buf, sizeof buf, c.timeout);
            err = errno;
            returned = true;
            writer.join();
        }
        EXPECT_EQ(r, c.expect) << c.sigsafe << " " << c.timeout;
        if (!c.sigsafe) {
            EXPECT_EQ(err, EINTR);
        }
        EXPECT_GT(xptest::SignalStorm::delivered() - before, 0);
    }
}

// Signals coming more often than the timeout, or just a little less often,
// never stretch a timed call past its timeout: an interrupted wait goes on
// with the time left, not with the whole timeout again.
TEST(TimedIoTest, SignalStormDoesNotStretchATimeout)
{
    // Long enough for every case to fail by its bound rather than hang.
    Watchdog dog(xptest::kLongLimit);
    xptest::ScopedValue<xp_bool> sigsafe(xp_io_sigsafe, xp_true);
    const int timeout = xptest::kStormTimeoutMs;
    const struct {
        const char* name;
        int expect;
        int (*call)(const SocketPair& sp, int timeout);
    } cases[] = {
        {"read of a silent socket", XP_IOERROR_READTIMEOUT,
         [](const SocketPair& sp, int t) {
             char buf[8];
             return xp_read_timeout(sp.a, buf, sizeof buf, t);
         }},
        {"write to a full socket", XP_IOERROR_WRITETIMEOUT,
         [](const SocketPair& sp, int t) {
             xptest::fill_send_queue(sp.a);
             char buf[64] = {};
             return xp_write_timeout(sp.a, buf, sizeof buf, t);
         }},
        {"relay without traffic", XP_IOERROR_TIMEOUT,
         [](const SocketPair& sp, int t) { return static_cast<int>(xp_bitransfer_ex(sp.a, sp.a, sp.a, sp.a, t, nullptr)); }},
    };
    for (const auto& c : cases) {
        for (const auto period : xptest::kStormPeriods) {
            SocketPair sp;
            const xptest::StormRun run = xptest::run_under_storm(period, [&] { return c.call(sp, timeout); });
            EXPECT_EQ(run.result, c.expect) << c.name << ", every " << period.count() << " ms: "
                                            << xp_ioerror_str(run.result);
            EXPECT_LT(run.elapsed, xptest::kStormBound) << c.name << ", every " << period.count() << " ms";
            EXPECT_GE(run.elapsed.count(), timeout - 10) << c.name << ", every " << period.count() << " ms";
            EXPECT_GT(run.signals, 0) << c.name;
        }
    }
}

// ---- transfers -----------------------------------------------------------

// Counts the bytes it sees and flips the case bit of each, in place.
struct CountingFilter {
    xp_transfer_filter_t head;  // first: the library hands back this pointer
    long bytes = 0;
    static char* fn(xp_transfer_filter_t* f, char* buf, int* len)
    {
        auto* self = reinterpret_cast<CountingFilter*>(f);
        self->bytes += *len;
        for (int i = 0; i < *len; i++)
            buf[i] ^= 0x20;
        return buf;
    }
    CountingFilter() { head.filterfn = fn; }
};

std::string flipped(std::string s)
{
    for (char& c : s)
        c ^= 0x20;
    return s;
}

TEST(TransferTest, CopiesUntilTheSourceEnds)
{
    Watchdog dog;
    const struct {
        int bufsize;
        size_t n;
        bool filter;
    } cases[] = {
        {8192, 20000, false},
        {8192, 300000, true},
        {7, 1000, false},  // tiny buffers still keep the order
        {8192, 0, false},
    };
    for (const auto& c : cases) {
        xptest::ScopedValue<int> bufsize(xp_io_buffer_size, c.bufsize);
        const std::string data = xptest::pattern(c.n, 3);
        SocketPair src, dst;
        WriterThread writer(src.b.release(), data, Finish::Close, 3000);
        ReaderThread reader(dst.b, false);
        CountingFilter f;
        int size = -1;
        EXPECT_EQ(xp_transfer(src.a, dst.a, &size, 5000, c.filter ? &f.head : nullptr), XP_IOERROR_EOF);
        EXPECT_EQ(size, static_cast<int>(c.n));
        dst.a.reset();
        EXPECT_TRUE(reader.join() == (c.filter ? flipped(data) : data)) << c.n;
        if (c.filter) {
            EXPECT_EQ(f.bytes, static_cast<long>(c.n));
        }
    }
}

TEST(TransferTest, TransferAllTakesExactlyTheCountAndLeavesTheRest)
{
    Watchdog dog;
    const std::string data = xptest::pattern(50000, 4);
    SocketPair src, dst;
    WriterThread writer(src.b, data, Finish::Keep);
    ReaderThread reader(dst.b, false);
    EXPECT_EQ(xp_transfer_all(src.a, dst.a, 30000, 5000, nullptr), 30000);
    EXPECT_EQ(xp_transfer_all(src.a, dst.a, 0, 5000, nullptr), 0);
    dst.a.reset();
    EXPECT_TRUE(reader.join() == data.substr(0, 30000));
    std::string rest(20000, '\0');
    EXPECT_EQ(xp_read_all(src.a, rest.data(), 20000, 5000), 20000);
    EXPECT_TRUE(rest == data.substr(30000));
}

TEST(TransferTest, EarlyEndTimeoutAndFilterThatKeepsNothing)
{
    Watchdog dog;
    {
        SocketPair src, dst;
        WriterThread writer(src.b.release(), "short", Finish::Close);
        EXPECT_EQ(xp_transfer_all(src.a, dst.a, 100, 5000, nullptr), XP_IOERROR_EOF);
    }
    {
        SocketPair src, dst;
        int size = -1;
        EXPECT_EQ(xp_write_str(src.b, "abc", 0), 3);
        EXPECT_EQ(xp_transfer(src.a, dst.a, &size, 50, nullptr), XP_IOERROR_READTIMEOUT);
        EXPECT_EQ(size, 3);
    }
    {
        struct Drop {
            static char* fn(xp_transfer_filter_t*, char* buf, int* len)
            {
                *len = 0;
                return buf;
            }
        };
        xp_transfer_filter_t drop;
        drop.filterfn = Drop::fn;
        SocketPair src, dst;
        EXPECT_EQ(xp_write_str(src.b, "abc", 0), 3);
        int size = -1;
        EXPECT_EQ(xp_transfer(src.a, dst.a, &size, 1000, &drop), 0);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(xp_write_str(src.b, "abc", 0), 3);
        EXPECT_EQ(xp_transfer_all(src.a, dst.a, 3, 1000, &drop), 0);
    }
}

// ---- the relay -----------------------------------------------------------

// A client and a server joined by the relay: the relay reads and writes
// client.b (in1, out1) and server.a (in2, out2); the test plays client.a and
// server.b.
struct RelayRig {
    SocketPair client, server;
    XP_IOERROR run(int timeout, xp_bitransfer_filter_t* filter = nullptr)
    {
        return xp_bitransfer_ex(client.b, client.b, server.a, server.a, timeout, filter);
    }
};

struct DirectionCounter {
    xp_bitransfer_filter_t head;
    std::atomic<long> to_server{0}, to_client{0};
    static char* fn(xp_bitransfer_filter_t* f, char* buf, int* len, xp_bool in1_to_out2)
    {
        auto* self = reinterpret_cast<DirectionCounter*>(f);
        (in1_to_out2 ? self->to_server : self->to_client) += *len;
        return buf;
    }
    DirectionCounter() { head.filterfn = fn; }
};

TEST(RelayTest, CarriesMoreThanABufferBothWaysIntact)
{
    Watchdog dog;
    const size_t n = 600000;
    const std::string up = xptest::pattern(n, 11), down = xptest::pattern(n, 12);
    RelayRig rig;
    DirectionCounter counter;
    ReaderThread client_reader(rig.client.a, false, n), server_reader(rig.server.b, false, n);
    WriterThread client_writer(rig.client.a, up, Finish::Keep, 5000);
    WriterThread server_writer(rig.server.b, down, Finish::Keep, 7000);
    // Once everything has crossed, the client hangs up; the relay ends there.
    std::thread closer([&] {
        client_reader.join();
        server_reader.join();
        shutdown(rig.client.a, SHUT_WR);
    });
    EXPECT_EQ(rig.run(5000, &counter.head), XP_IOERROR_EOF);
    closer.join();
    EXPECT_TRUE(server_reader.join() == up);
    EXPECT_TRUE(client_reader.join() == down);
    EXPECT_EQ(counter.to_server, static_cast<long>(n));
    EXPECT_EQ(counter.to_client, static_cast<long>(n));
}

TEST(RelayTest, FinalDataBeforeTheEndArrives)
{
    Watchdog dog;
    const struct {
        const char* name;
        size_t up, down;
        bool close_client;  // else the client only shuts its sending side
    } cases[] = {
        // Data and hang-up seen in one poll: the data still goes out.
        {"last words then close", 11, 0, true},
        {"several buffers then close", 30000, 0, true},
        // Both sides sent before the relay starts: each is written out.
        {"both ways, then client shuts down", 3000, 5000, false},
    };
    for (const auto& c : cases) {
        xptest::ScopedValue<int> bufsize(xp_io_buffer_size, 8192);
        RelayRig rig;
        const std::string up = xptest::pattern(c.up, 21), down = xptest::pattern(c.down, 22);
        ASSERT_EQ(xp_write_all(rig.client.a, const_cast<char*>(up.data()), static_cast<int>(up.size()), 0),
                  static_cast<int>(up.size()));
        ASSERT_EQ(xp_write_all(rig.server.b, const_cast<char*>(down.data()), static_cast<int>(down.size()), 0),
                  static_cast<int>(down.size()));
        if (c.close_client)
            rig.client.a.reset();
        else
            shutdown(rig.client.a, SHUT_WR);
        EXPECT_EQ(rig.run(2000), XP_IOERROR_EOF) << c.name;
        rig.server.a.reset();
        std::string got_up(c.up + 1, '\0');
        EXPECT_EQ(xp_read_all(rig.server.b, got_up.data(), static_cast<int>(c.up), 1000), static_cast<int>(c.up))
            << c.name;
        got_up.resize(c.up);
        EXPECT_TRUE(got_up == up) << c.name;
        if (!c.close_client) {
            std::string got_down(c.down, '\0');
            EXPECT_EQ(xp_read_all(rig.client.a, got_down.data(), static_cast<int>(c.down), 1000),
                      static_cast<int>(c.down));
            EXPECT_TRUE(got_down == down) << c.name;
        }
    }
}

TEST(RelayTest, StalledReaderEndsByTimeoutWithoutSpinning)
{
    Watchdog dog;
    RelayRig rig;
    // The client sends far more than the sockets hold; the server never
    // reads, so the relay ends up holding a buffer it cannot write.
    WriterThread flood(rig.client.a, xptest::pattern(8 << 20, 5), Finish::Keep, 65536);
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = xptest::process_cpu_seconds();
    EXPECT_EQ(rig.run(400), XP_IOERROR_TIMEOUT);
    const double cpu = xptest::process_cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    EXPECT_GE(wall, 0.39);
    // Polling what cannot make progress would burn the whole wait.
    EXPECT_LT(cpu, wall / 2) << "cpu " << cpu << " s over " << wall << " s";
    rig.client.b.reset();  // the flood's writes now fail
    flood.join();
}

TEST(RelayTest, IdleTimeoutAndDeadOutput)
{
    Watchdog dog;
    // errno is that of a failed call, else 0: never one an earlier call left.
    {
        RelayRig rig;
        errno = EINPROGRESS;
        EXPECT_EQ(rig.run(50), XP_IOERROR_TIMEOUT);
        EXPECT_EQ(errno, 0);
    }
    {
        RelayRig rig;
        rig.client.a.reset();
        errno = EINPROGRESS;
        EXPECT_EQ(rig.run(1000), XP_IOERROR_EOF);
        EXPECT_EQ(errno, 0);
    }
    {
        // The server is gone while the client still talks: the write fails
        // with a code and no SIGPIPE.
        RelayRig rig;
        rig.server.b.reset();
        EXPECT_EQ(xp_write_str(rig.client.a, "hello", 0), 5);
        errno = 0;
        EXPECT_EQ(rig.run(1000), XP_IOERROR_WRITE);
        EXPECT_EQ(errno, EPIPE);
    }
}

// ---- printing ------------------------------------------------------------

// The sizes of the writes that reached the peer of a record socket, which
// keeps each write a record of its own.
std::vector<int> record_sizes(int fd)
{
    std::vector<int> sizes;
    static char buf[1 << 16];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1)
            break;
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            break;
        sizes.push_back(static_cast<int>(r));
    }
    return sizes;
}

TEST(FdPrintfTest, WritesWholeBuffersThenTheRest)
{
    Watchdog dog;
    const struct {
        int len;
        std::vector<int> writes;
    } cases[] = {
        {0, {}},
        {1, {1}},
        {8192, {8192}},
        {8193, {8192, 1}},
        {20000, {8192, 8192, 3616}},
    };
    for (const auto& c : cases) {
        SocketPair sp(SOCK_SEQPACKET);
        const std::string text(static_cast<size_t>(c.len), 'q');
        EXPECT_EQ(xp_fdprintf(sp.a, 1000, "%s", text.c_str()), c.len);
        EXPECT_EQ(record_sizes(sp.b), c.writes) << c.len;
    }
    SocketPair sp;
    EXPECT_EQ(xp_fdprintf(sp.a, -1, "%d-%s-%x", 42, "ab", 255u), 8);
    char buf[16] = {};
    EXPECT_EQ(xp_read_timeout(sp.b, buf, sizeof buf, 1000), 8);
    EXPECT_STREQ(buf, "42-ab-ff");
}

TEST(FdPrintfTest, AFailedWriteIsTheResult)
{
    Watchdog dog;
    for (int len : {10, 8192, 20000}) {
        SocketPair sp;
        sp.b.reset();
        const std::string text(static_cast<size_t>(len), 'q');
        errno = 0;
        EXPECT_EQ(xp_fdprintf(sp.a, 1000, "%s", text.c_str()), XP_IOERROR_WRITE) << len;
        EXPECT_EQ(errno, EPIPE);
    }
    SocketPair sp;
    xptest::fill_send_queue(sp.a);
    EXPECT_EQ(xp_fdprintf(sp.a, 20, "%s", std::string(9000, 'z').c_str()), XP_IOERROR_WRITETIMEOUT);
}

}  // namespace
