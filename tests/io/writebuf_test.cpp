// The buffered writer over real socketpairs. The stalled peer is a
// non-blocking socketpair with small buffers whose reading end is only read
// when a test drains it, so would-block, partial writes and pending blocks
// come from the kernel, not from a mock.
#include "io/writebuf.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/chunk_streams.h"
#include "support/descriptors.h"
#include "support/scoped_value.h"
#include "support/signal_storm.h"
#include "support/watchdog.h"

namespace {

using xptest::SocketPair;
using xptest::Watchdog;

// Everything the socket holds now, without waiting.
std::string drain(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// A writer on end a of a socketpair whose end b the test reads. stalled:
// a is non-blocking and both ends have small buffers.
struct Rig {
    explicit Rig(int bufsz, bool stalled = false)
    {
        if (stalled) {
            xptest::set_nonblocking(pair.a, true);
            const int small = 4096;
            setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            setsockopt(pair.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        xp_init_writebuf(&wb, pair.a, bufsz);
    }
    ~Rig() { xp_close_writebuf(&wb); }

    // Puts pattern bytes in pieces of piece bytes until the writer holds
    // blocks pending (or a write returns something else, which it returns).
    int fill_until_pending(int blocks, int piece)
    {
        for (int i = 0; i < 100000 && xpdl_count(&wb.pending) < blocks; i++) {
            const std::string s = xptest::pattern(static_cast<size_t>(piece), static_cast<unsigned>(put.size()));
            const int r = xpwb_write(&wb, s.data(), piece);
            if (r != piece)
                return r;
            put += s;
        }
        return piece;
    }

    SocketPair pair;
    xp_writebuf_t wb;
    std::string put;  // everything the writer accepted
};

struct Noti {
    static void record(void* param, const void* data, int len)
    {
        const char* p = static_cast<const char*>(data);
        static_cast<Noti*>(param)->ranges.push_back({p, len, std::string(p, static_cast<size_t>(len))});
    }
    struct Range {
        const char* p;
        int len;
        std::string bytes;  // as they were when announced
    };
    std::vector<Range> ranges;
};

// A full block is written only when more must go in; the rest waits for the
// flush, and a flush with nothing to write calls nothing.
TEST(Writebuf, FullBlockWrittenWhenMoreMustGoIn)
{
    Watchdog dog;
    Rig rig(4);
    Noti noti;
    xpwb_set_flush_noti(&rig.wb, Noti::record, &noti);
    EXPECT_EQ(xpwb_write_str(&rig.wb, "abcdefgh"), 8);
    ASSERT_EQ(noti.ranges.size(), 1u);
    EXPECT_EQ(noti.ranges[0].bytes, "abcd");
    EXPECT_EQ(drain(rig.pair.b), "abcd");
    EXPECT_EQ(xpwb_flush(&rig.wb), XP_FS_SUCCESS);
    EXPECT_EQ(drain(rig.pair.b), "efgh");
    EXPECT_EQ(xpwb_flush(&rig.wb), XP_FS_SUCCESS);
    EXPECT_EQ(noti.ranges.size(), 2u);
}

// A peer that does not read: full blocks queue up, the writer never waits,
// and once the peer reads, flushes deliver every byte in order.
TEST(Writebuf, PendingBlocksDrainInOrder)
{
    Watchdog dog;
    Rig rig(1024, true);
    ASSERT_EQ(rig.fill_until_pending(6, 700), 700);
    EXPECT_EQ(rig.wb.flush_state, XP_FS_INCOMPLETE);
    EXPECT_EQ(xpwb_printf(&rig.wb, "[%d]", 42), 4);
    rig.put += "[42]";
    std::string got;
    XP_FLUSH_STATE st;
    while ((st = xpwb_flush(&rig.wb)) == XP_FS_INCOMPLETE)
        got += drain(rig.pair.b);
    ASSERT_EQ(st, XP_FS_SUCCESS) << xpwb_lasterrmsg(&rig.wb);
    got += drain(rig.pair.b);
    EXPECT_EQ(xpdl_count(&rig.wb.pending), 0);
    EXPECT_EQ(got.size(), rig.put.size());
    EXPECT_TRUE(got == rig.put);
}

// max_pending turns a peer that does not drain into an error: the third
// time a full block meets an incomplete flush the write returns 0 and every
// adder refuses until a reset.
TEST(Writebuf, MaxPendingRefusesUntilReset)
{
    Watchdog dog;
    Rig rig(1024, true);
    rig.wb.max_pending = 2;
    ASSERT_EQ(rig.fill_until_pending(2, 512), 512);
    EXPECT_EQ(rig.fill_until_pending(3, 512), 0);
    EXPECT_EQ(xpdl_count(&rig.wb.pending), 2);
    EXPECT_EQ(rig.wb.flush_state, XP_FS_UNRECOVERABLE_ERROR);
    EXPECT_EQ(xpwb_write(&rig.wb, "x", 1), -1);
    EXPECT_EQ(xpwb_write_char(&rig.wb, 'x'), -1);
    EXPECT_EQ(xpwb_write_str_url_encode(&rig.wb, "x y"), -1);
    EXPECT_EQ(xpwb_printf(&rig.wb, "%d", 1), -1);
    EXPECT_EQ(xpwb_write_str_v(&rig.wb, "a", "b", (char*)NULL), -1);
    EXPECT_EQ(xpwb_flush(&rig.wb), XP_FS_UNRECOVERABLE_ERROR);
    // What reached the peer is what was put, in order, up to where it stopped.
    const std::string got = drain(rig.pair.b);
    EXPECT_TRUE(rig.put.compare(0, got.size(), got) == 0);

    xpwb_reset(&rig.wb, rig.pair.a);
    EXPECT_STREQ(xpwb_lasterrmsg(&rig.wb), "NO ERROR");
    EXPECT_EQ(xpdl_count(&rig.wb.pending), 0);
    EXPECT_EQ(xpwb_write_str(&rig.wb, "again"), 5);
    EXPECT_EQ(xpwb_flush(&rig.wb), XP_FS_SUCCESS);
    EXPECT_EQ(drain(rig.pair.b), "again");
}

// The pending limit applies to printf too, which then fails with -1.
TEST(Writebuf, PrintfAtPendingLimit)
{
    Watchdog dog;
    Rig rig(64, true);
    rig.wb.max_pending = 0;
    int r = 0;
    for (int i = 0; i < 100000 && (r = xpwb_printf(&rig.wb, "%s", "0123456789")) == 10; i++) {
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(rig.wb.flush_state, XP_FS_UNRECOVERABLE_ERROR);
    EXPECT_EQ(xpdl_count(&rig.wb.pending), 0);
}

// With a positive timeout a peer that stops reading is a write timeout and
// makes the writer unrecoverable.
TEST(Writebuf, StalledPeerWithTimeoutGivesTimeoutCode)
{
    Watchdog dog;
    Rig rig(1024, true);
    rig.wb.timeout = 30;
    int r = 0;
    for (int i = 0; i < 100000 && (r = xpwb_write(&rig.wb, std::string(600, 'z').data(), 600)) == 600; i++) {
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(rig.wb.flush_state, XP_FS_UNRECOVERABLE_ERROR);
    EXPECT_EQ(rig.wb.lasterr_code, XP_IOERROR_WRITETIMEOUT);
    EXPECT_EQ(std::string(xpwb_lasterrmsg(&rig.wb)).rfind("IOERROR_WRITETIMEOUT:errno=", 0), 0u)
        << xpwb_lasterrmsg(&rig.wb);
    EXPECT_EQ(xpwb_flush(&rig.wb), XP_FS_UNRECOVERABLE_ERROR);
}

// A flush records errno only from a write that failed: a timeout shows 0
// whatever an earlier call left in errno, a failed or would-block write the
// errno it set.
TEST(Writebuf, ErrnoOnlyFromAFailedWrite)
{
    Watchdog dog;
    const struct {
        const char* what;
        bool stalled;
        int timeout;
        void (*peer)(Rig& rig);
        XP_FLUSH_STATE expect_state;
        int expect_code;
        int expect_errno;
    } cases[] = {
        {"peer does not read, timeout", false, 30, [](Rig& rig) { xptest::fill_send_queue(rig.pair.a); },
         XP_FS_UNRECOVERABLE_ERROR, XP_IOERROR_WRITETIMEOUT, 0},
        {"peer closed", false, 1000, [](Rig& rig) { rig.pair.b.reset(); }, XP_FS_UNRECOVERABLE_ERROR,
         XP_IOERROR_WRITE, EPIPE},
        {"would block, no wait", true, -1, [](Rig& rig) { xptest::fill_send_queue(rig.pair.a); }, XP_FS_INCOMPLETE,
         XP_IOERROR_WRITE, EAGAIN},
    };
    for (const auto& c : cases) {
        Rig rig(64, c.stalled);
        rig.wb.timeout = c.timeout;
        c.peer(rig);
        EXPECT_EQ(xpwb_write_str(&rig.wb, "some bytes"), 10) << c.what;
        errno = EINPROGRESS;  // left behind by an earlier connect
        EXPECT_EQ(xpwb_flush(&rig.wb), c.expect_state) << c.what;
        EXPECT_EQ(rig.wb.lasterr_code, c.expect_code) << c.what;
        EXPECT_EQ(rig.wb.lasterr_errno, c.expect_errno) << c.what;
        const std::string want = std::string(xp_ioerror_str(c.expect_code)) + ":errno=" +
                                 std::to_string(c.expect_errno) + "<" + std::strerror(c.expect_errno) + ">";
        EXPECT_EQ(xpwb_lasterrmsg(&rig.wb), want) << c.what;
        // Closing must not wait for a peer that never reads.
        rig.wb.flush_state = XP_FS_UNRECOVERABLE_ERROR;
    }
}

// A flush with a timeout ends by it however often signals come.
TEST(Writebuf, SignalStormDoesNotStretchTheFlushTimeout)
{
    Watchdog dog(xptest::kLongLimit);
    xptest::ScopedValue<xp_bool> sigsafe(xp_io_sigsafe, xp_true);
    for (const auto period : xptest::kStormPeriods) {
        Rig rig(1024);
        xptest::fill_send_queue(rig.pair.a);
        rig.wb.timeout = xptest::kStormTimeoutMs;
        EXPECT_EQ(xpwb_write_str(&rig.wb, "waiting for room"), 16);
        const xptest::StormRun run = xptest::run_under_storm(period, [&] { return static_cast<int>(xpwb_flush(&rig.wb)); });
        EXPECT_EQ(run.result, XP_FS_UNRECOVERABLE_ERROR) << "every " << period.count() << " ms";
        EXPECT_EQ(rig.wb.lasterr_code, XP_IOERROR_WRITETIMEOUT) << "every " << period.count() << " ms";
        EXPECT_LT(run.elapsed, xptest::kStormBound) << "every " << period.count() << " ms";
        EXPECT_GE(run.elapsed.count(), xptest::kStormTimeoutMs - 10) << "every " << period.count() << " ms";
        EXPECT_GT(run.signals, 0);
    }
}

// A range written in part is announced again from its first unwritten byte.
TEST(Writebuf, NotificationSeesUnwrittenRestAgain)
{
    Watchdog dog;
    const int size = 256 * 1024;  // far more than the socket takes at once
    Rig rig(size, true);
    Noti noti;
    xpwb_set_flush_noti(&rig.wb, Noti::record, &noti);
    const std::string data = xptest::pattern(size);
    ASSERT_EQ(xpwb_write(&rig.wb, data.data(), size), size);
    std::string got;
    XP_FLUSH_STATE st;
    while ((st = xpwb_flush(&rig.wb)) == XP_FS_INCOMPLETE)
        got += drain(rig.pair.b);
    ASSERT_EQ(st, XP_FS_SUCCESS);
    got += drain(rig.pair.b);
    EXPECT_TRUE(got == data);
    ASSERT_GT(noti.ranges.size(), 2u);
    const char* end = noti.ranges[0].p + noti.ranges[0].len;
    EXPECT_EQ(noti.ranges[0].len, size);
    for (size_t i = 1; i < noti.ranges.size(); i++) {
        EXPECT_GE(noti.ranges[i].p, noti.ranges[i - 1].p);
        EXPECT_EQ(noti.ranges[i].p + noti.ranges[i].len, end);
    }
}

TEST(Writebuf, UrlEncodingSplitsAcrossBlocks)
{
    Watchdog dog;
    Rig rig(2);
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a b&c", "a+b%26c"},
        {"\xAB", "%AB"},
        {"*-._09AZaz", "*-._09AZaz"},
        {"/?=%~\n", "%2F%3F%3D%25%7E%0A"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xpwb_write_str_url_encode(&rig.wb, c.in), static_cast<int>(std::strlen(c.in))) << c.in;
        ASSERT_EQ(xpwb_flush(&rig.wb), XP_FS_SUCCESS);
        EXPECT_EQ(drain(rig.pair.b), c.out) << c.in;
    }
}

// printf and the string adders run across many small blocks.
TEST(Writebuf, PrintfAndStringsSpanBlocks)
{
    Watchdog dog;
    Rig rig(7);
    const std::string word(50, 'w');
    EXPECT_EQ(xpwb_printf(&rig.wb, "%s|%d|%05x|", word.c_str(), -12345, 0xbeef), 64);
    EXPECT_EQ(xpwb_write_str_v(&rig.wb, "one", "", "three", (char*)NULL), 8);
    EXPECT_EQ(xpwb_write_char(&rig.wb, '!'), 1);
    EXPECT_EQ(xpwb_printf(&rig.wb, ""), 0);
    ASSERT_EQ(xpwb_flush(&rig.wb), XP_FS_SUCCESS);
    EXPECT_EQ(drain(rig.pair.b), word + "|-12345|0beef|onethree!");
}

// An input stream is copied whole; one that fails is a failure, not an end.
TEST(Writebuf, WriteIstream)
{
    Watchdog dog;
    Rig rig(16);
    const std::string data = xptest::pattern(1000);
    xptest::ChunkedIStream whole(data, {1, 3, 40, 7});
    EXPECT_EQ(xpwb_write_istream(&rig.wb, whole.is()), 1000);
    ASSERT_EQ(xpwb_flush(&rig.wb), XP_FS_SUCCESS);
    EXPECT_TRUE(drain(rig.pair.b) == data);

    xptest::ChunkedIStream failing(data, {5}, 3);
    EXPECT_EQ(xpwb_write_istream(&rig.wb, failing.is()), -1);
    EXPECT_NE(rig.wb.flush_state, XP_FS_UNRECOVERABLE_ERROR);
    ASSERT_EQ(xpwb_flush(&rig.wb), XP_FS_SUCCESS);
    EXPECT_EQ(drain(rig.pair.b), data.substr(0, 10));
}

// The output stream passes writes through and counts an incomplete flush as
// success; only an unrecoverable writer fails it.
TEST(Writebuf, OutputStream)
{
    Watchdog dog;
    Rig rig(1024, true);
    xpi_ostream* os = xpwb_create_ostream(&rig.wb);
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->write(os, "abc", 3), 3);
    rig.put = "abc";
    ASSERT_EQ(rig.fill_until_pending(1, 1000), 1000);
    EXPECT_TRUE(os->flush(os));
    EXPECT_EQ(rig.wb.flush_state, XP_FS_INCOMPLETE);
    EXPECT_EQ(os->lasterrcode(os), XP_IOERROR_WRITE);
    EXPECT_STREQ(os->lasterrmsg(os), xpwb_lasterrmsg(&rig.wb));
    rig.wb.timeout = 10;
    EXPECT_FALSE(os->flush(os));
    EXPECT_EQ(os->lasterrcode(os), XP_IOERROR_WRITETIMEOUT);
    EXPECT_EQ(os->write(os, "x", 1), -1);
    os->destroy(os);
}

// Closing waits for a slow peer: every pending byte arrives.
TEST(Writebuf, CloseDeliversPendingBlocks)
{
    Watchdog dog;
    SocketPair pair;
    xptest::set_nonblocking(pair.a, true);
    const int small = 4096;
    setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    xp_writebuf_t* wb = xp_create_writebuf(pair.a, 512);
    const std::string data = xptest::pattern(32 * 1024);
    ASSERT_EQ(xpwb_write(wb, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    EXPECT_GT(xpdl_count(&wb->pending), 0);
    xptest::ReaderThread reader(pair.b.release(), true);
    xp_destroy_writebuf(wb);
    pair.a.reset();
    EXPECT_TRUE(reader.join() == data);
}

}  // namespace
