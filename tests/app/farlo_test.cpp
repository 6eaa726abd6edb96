// The farlo client against scripted peers on loopback: exact statement
// lines, row decoding, the state and error-text table, and fetch_all.
#include "app/farlo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/line_peer.h"
#include "support/watchdog.h"

#if !defined(_WIN32)
#include "io/ioutil.h"
#include "support/scoped_value.h"
#include "support/signal_storm.h"
#endif

// The library's allocations are failed through xp_failmalloc, on the arming
// thread only, so the peer's thread goes on as usual. Sanitizers bring their
// own allocator, and their builds go without it.
#if defined(XP_FAILMALLOC)
#include "sweep/failmalloc.h"
#endif

namespace {

using namespace std::string_literals;
using xptest::LinePeer;
using xptest::PeerConn;
using xptest::Watchdog;

using Col = std::optional<std::string>;

// Waits that are not under test get seconds: a loaded machine may keep a
// peer thread from answering for a while.
constexpr int kPatient = 10000;

struct Client {
    explicit Client(int port, int bufsz = 4096, int timeout = kPatient)
        : fl(xp_create_farlo("127.0.0.1", port, bufsz, timeout))
    {
    }
    ~Client() { xp_destroy_farlo(fl); }
    xp_farlo_t* fl;
    operator xp_farlo_t*() const { return fl; }
};

// Answers every command line with the next reply of the list (the last one
// repeats), and records the lines.
LinePeer scripted(std::vector<std::string> replies)
{
    return LinePeer([replies](PeerConn& c) {
        for (size_t i = 0;; ++i) {
            c.read_line();
            c.send(replies[std::min(i, replies.size() - 1)]);
        }
    });
}

std::vector<Col> row(xp_farlo_t* fl)
{
    std::vector<Col> cols;
    const int n = xpfl_stmt_get_column_cnt(fl);
    for (int i = 0; i < n; ++i) {
        const char* s = xpfl_stmt_get_column(fl, i);
        cols.push_back(s ? Col(s) : std::nullopt);
    }
    return cols;
}

std::string text(xp_farlo_t* fl) { return xpfl_lasterror(fl); }

// The time-out of the client's next write and read waits (xpfl_connect sets
// the reader's from the client's again).
void set_waits(xp_farlo_t* fl, int ms)
{
    fl->timeout = ms;
    fl->rb->timeout = ms;
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- Statement lines ------------------------------------------------------------

TEST(FarloTest, StatementLinesByteForByte)
{
    Watchdog wd;
    LinePeer peer = scripted({"200 ok\n\n"});
    Client c(peer.port());
    ASSERT_EQ(xpfl_connect(c), XP_FR_SUCCESS);
    struct Case {
        char prefix;
        const char* cmd;
        std::vector<const char*> params;
        const char* line;
    };
    const Case cases[] = {
        {'*', "Q", {"a,b", nullptr}, "*Q a#/b,#0\n"},
        {'*', "Q", {}, "*Q \n"},
        {'!', "sel x", {"", "", ""}, "!sel x ,,\n"},
        {'*', "Q", {"#", "\n", "\r", "#0"}, "*Q ##,#n,\r,##0\n"},
        {'*', "cmd,with=odd#chars", {"x y"}, "*cmd,with=odd#chars x y\n"},
        {'*', "Q", {"\x80\xff"}, "*Q \x80\xff\n"},
    };
    std::string expected;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.line);
        xp_array_t* params = xp_create_array(4, nullptr, nullptr);
        for (const char* p : tc.params)
            xpar_add(params, p);
        EXPECT_EQ(xpfl_stmt_open_ar(c, tc.prefix, tc.cmd, params), XP_FR_SUCCESS);
        xp_destroy_array(params);
        EXPECT_EQ(xpfl_stmt_fetch(c), XP_FR_SUCCESS_NODATA);
        expected += tc.line;
    }
    // The variadic forms take exactly paramcnt texts.
    EXPECT_EQ(xpfl_stmt_open(c, "Q", 2, "a,b", static_cast<const char*>(nullptr), "unused"), XP_FR_SUCCESS);
    EXPECT_EQ(xpfl_stmt_fetch(c), XP_FR_SUCCESS_NODATA);
    expected += "*Q a#/b,#0\n";
    EXPECT_EQ(xpfl_stmt_open_ex(c, '+', "P", 1, "v"), XP_FR_SUCCESS);
    EXPECT_EQ(xpfl_stmt_close(c), XP_FR_SUCCESS);
    expected += "+P v\n";
    for (auto fn : {xpfl_trans_open, xpfl_trans_close, xpfl_trans_rollback, xpfl_trans_commit})
        EXPECT_EQ(fn(c), XP_FR_SUCCESS);
    expected += "TS\nTE\nRB\nCI\n";
    EXPECT_EQ(xpfl_disconnect(c), XP_FR_SUCCESS);
    ASSERT_TRUE(peer.wait_idle());
    EXPECT_EQ(peer.received(0), expected);
}

TEST(FarloTest, StatementLineLimitAndLineFeeds)
{
    Watchdog wd;
    LinePeer peer = scripted({"200 ok\n\n"});
    Client c(peer.port(), 8);  // work area 16 bytes: lines of at most 15
    struct Case {
        char prefix;
        const char* cmd;
        const char* param;
        xp_farlo_result_t rc;
        const char* text;
    };
    const Case cases[] = {
        {'*', "Q", "0123456789#", XP_FR_OVERFLOWERROR, "COMMAND BUFFER OVERFLOW"},  // 16 with ##
        {'*', "QQQQQQQQQQQQQQ", nullptr, XP_FR_OVERFLOWERROR, "COMMAND BUFFER OVERFLOW"},
        {'*', "Q\nTS", nullptr, XP_FR_APICALLERROR, "Line feed in statement command or prefix"},
        {'\n', "TS", nullptr, XP_FR_APICALLERROR, "Line feed in statement command or prefix"},
    };
    auto open = [&](const Case& tc) {
        return tc.param ? xpfl_stmt_open_ex(c, tc.prefix, tc.cmd, 1, tc.param)
                        : xpfl_stmt_open_ex(c, tc.prefix, tc.cmd, 0);
    };
    for (bool connected : {false, true}) {
        if (connected) {
            ASSERT_EQ(xpfl_connect(c), XP_FR_SUCCESS);
        }
        for (const Case& tc : cases) {
            SCOPED_TRACE(tc.cmd);
            EXPECT_EQ(open(tc), tc.rc);
            EXPECT_EQ(text(c), tc.text);
        }
    }
    // The longest line that fits: 15 bytes with its LF.
    EXPECT_EQ(xpfl_stmt_open(c, "Q", 1, "0123456789#"), XP_FR_OVERFLOWERROR);
    EXPECT_EQ(xpfl_stmt_open(c, "Q", 1, "012345678#"), XP_FR_SUCCESS);
    EXPECT_EQ(xpfl_stmt_fetch(c), XP_FR_SUCCESS_NODATA);
    EXPECT_EQ(xpfl_disconnect(c), XP_FR_SUCCESS);
    ASSERT_TRUE(peer.wait_idle());
    EXPECT_EQ(peer.received(0), "*Q 012345678##\n");
}

// ---- Rows --------------------------------------------------------------------------

TEST(FarloTest, RowsSplitIntoColumns)
{
    Watchdog wd;
    struct Case {
        std::string line;
        std::vector<Col> cols;
    };
    const Case cases[] = {
        {"x,,#0,#/y##", {"x", "", std::nullopt, ",y#"}},
        // A NUL byte cuts no column; the column holding it reads as the C
        // text before it.
        {"\0b,c"s, {"", "c"}},
        {"\0"s, {""}},
        {"x\0y,#\0,z#0\0,\0#0"s, {"x", "", "z0", ""}},
        {"a,\0\r"s, {"a", ""}},
        {"#0", {std::nullopt}},
        {",", {"", ""}},
        {"a#", {"a"}},
        {"#0x,x#0", {"0x", "x0"}},
        {"#n#q#,", {"\nq", ""}},
        {"cr\r", {"cr"}},
        {"\x80,\xff", {"\x80", "\xff"}},
    };
    std::string reply = "200 rows\n";
    for (const Case& tc : cases)
        reply += tc.line + "\n";
    reply += "\n";
    LinePeer peer = scripted({reply});
    Client c(peer.port());
    ASSERT_EQ(xpfl_connect(c), XP_FR_SUCCESS);
    ASSERT_EQ(xpfl_stmt_open(c, "Q", 0), XP_FR_SUCCESS);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.line);
        ASSERT_EQ(xpfl_stmt_fetch(c), XP_FR_SUCCESS);
        EXPECT_EQ(row(c), tc.cols);
        const int n = static_cast<int>(tc.cols.size());
        EXPECT_EQ(xpfl_stmt_get_column(c, -1), nullptr);
        EXPECT_EQ(xpfl_stmt_get_column(c, n), nullptr);
        EXPECT_EQ(row(c), tc.cols);  // a second access does not split again
    }
    EXPECT_EQ(xpfl_stmt_fetch(c), XP_FR_SUCCESS_NODATA);
    EXPECT_EQ(xpfl_stmt_get_column_cnt(c), -1);
    EXPECT_EQ(xpfl_stmt_get_column(c, 0), nullptr);
}

TEST(FarloTest, FetchAll)
{
    Watchdog wd;
    LinePeer peer([](PeerConn& c) {
        c.read_line();
        c.send("200 \na,b,c\nd\ne,f,g,h\n#0,,i\n\n");  // ragged rows
        c.read_line();
        c.send("200 \n\n");  // no rows
        c.read_line();
        c.send("200 \nr1\nr2\n");  // the peer goes away midway
        c.close();
    });
    Client c(peer.port());
    ASSERT_EQ(xpfl_connect(c), XP_FR_SUCCESS);
    char** res = nullptr;
    int ncol = -1, nrow = -1;
    ASSERT_EQ(xpfl_stmt_open(c, "Q", 0), XP_FR_SUCCESS);
    ASSERT_EQ(xpfl_stmt_fetch_all(c, &res, &ncol, &nrow), XP_FR_SUCCESS);
    ASSERT_EQ(ncol, 3);
    ASSERT_EQ(nrow, 4);
    const std::vector<Col> want = {"a", "b", "c", "d", std::nullopt, std::nullopt,
                                   "e", "f", "g", std::nullopt, "", "i"};
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(res[i] ? Col(res[i]) : std::nullopt, want[i]) << i;
    EXPECT_EQ(c.fl->status, XP_FR_CONNECTED);

    ASSERT_EQ(xpfl_stmt_open(c, "Q", 0), XP_FR_SUCCESS);
    res = reinterpret_cast<char**>(1);
    EXPECT_EQ(xpfl_stmt_fetch_all(c, &res, &ncol, &nrow), XP_FR_SUCCESS_NODATA);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ncol, 0);
    EXPECT_EQ(nrow, 0);

    ASSERT_EQ(xpfl_stmt_open(c, "Q", 0), XP_FR_SUCCESS);
    char** keep = reinterpret_cast<char**>(2);
    res = keep;
    ncol = nrow = 7;
    EXPECT_EQ(xpfl_stmt_fetch_all(c, &res, &ncol, &nrow), XP_FR_NETERROR);
    EXPECT_EQ(res, keep);
    EXPECT_EQ(ncol, 7);
    EXPECT_EQ(nrow, 7);
    EXPECT_EQ(xpar_count(c.fl->all_rows), 0);
    EXPECT_EQ(text(c).rfind("IOERROR_EOF:errno=", 0), 0u) << text(c);
}

// Only a line of no bytes ends rows or a transaction's reply; one that
// starts with a NUL byte is a line like any other.
TEST(FarloTest, NulLedLinesEndNeitherRowsNorReplies)
{
    Watchdog wd;
    LinePeer peer([](PeerConn& c) {
        c.read_line();
        c.send("200 \na,b\n\0c,d\n\0\n\n"s);
        c.read_line();
        c.send("200 begun\n\0\n\0x\n\n"s);
        c.read_line();
        c.send("200 \nown\n\n");
        c.read_to_end();
    });
    Client c(peer.port());
    ASSERT_EQ(xpfl_connect(c), XP_FR_SUCCESS);
    ASSERT_EQ(xpfl_stmt_open(c, "Q", 0), XP_FR_SUCCESS);
    char** res = nullptr;
    int ncol = -1, nrow = -1;
    ASSERT_EQ(xpfl_stmt_fetch_all(c, &res, &ncol, &nrow), XP_FR_SUCCESS);
    ASSERT_EQ(ncol, 2);
    ASSERT_EQ(nrow, 3);
    const std::vector<Col> want = {"a", "b", "", "d", "", std::nullopt};
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(res[i] ? Col(res[i]) : std::nullopt, want[i]) << i;
    EXPECT_EQ(c.fl->status, XP_FR_CONNECTED);

    EXPECT_EQ(xpfl_trans_open(c), XP_FR_SUCCESS);
    EXPECT_EQ(c.fl->status, XP_FR_CONNECTED);
    // The next statement reads its own reply.
    ASSERT_EQ(xpfl_stmt_open(c, "Q", 0), XP_FR_SUCCESS) << text(c);
    ASSERT_EQ(xpfl_stmt_fetch(c), XP_FR_SUCCESS);
    EXPECT_EQ(row(c), std::vector<Col>{"own"});
    EXPECT_EQ(xpfl_stmt_fetch(c), XP_FR_SUCCESS_NODATA);
    EXPECT_EQ(xpfl_disconnect(c), XP_FR_SUCCESS);
    ASSERT_TRUE(peer.wait_idle());
    EXPECT_EQ(peer.received(0), "*Q \nTS\n*Q \n");
}

// ---- States and texts ------------------------------------------------------------

TEST(FarloTest, OneStatementAtATime)
{
    Watchdog wd;
    LinePeer peer = scripted({"200 \nr1\nr2\n\n"});
    Client c(peer.port());
    EXPECT_EQ(xpfl_trans_open(c), XP_FR_APICALLERROR);
    EXPECT_EQ(text(c), "Cannot Invoke Command on Current State (/NOT_CONNECTED/)");
    EXPECT_EQ(xpfl_stmt_fetch(c), XP_FR_APICALLERROR);
    EXPECT_EQ(text(c), "Connection is not opened");
    EXPECT_EQ(xpfl_stmt_close(c), XP_FR_APICALLERROR);
    EXPECT_EQ(text(c), "Not Connected or Previous Error is not recovered");
    EXPECT_EQ(xpfl_disconnect(c), XP_FR_APICALLERROR);

    ASSERT_EQ(xpfl_connect(c), XP_FR_SUCCESS);
    EXPECT_EQ(xpfl_connect(c), XP_FR_APICALLERROR);
    EXPECT_EQ(xpfl_stmt_fetch(c), XP_FR_APICALLERROR);
    EXPECT_EQ(text(c), "Statement is not opened");
    EXPECT_EQ(xpfl_stmt_get_column_cnt(c), -1);

    ASSERT_EQ(xpfl_stmt_open(c, "A", 0), XP_FR_SUCCESS);
    ASSERT_EQ(xpfl_stmt_fetch(c), XP_FR_SUCCESS);
    EXPECT_EQ(xpfl_stmt_open(c, "B", 0), XP_FR_APICALLERROR);
    EXPECT_EQ(text(c), "Cannot Invoke Command on Current State (/STMT_OPENED/)");
    EXPECT_EQ(xpfl_trans_commit(c), XP_FR_APICALLERROR);
    // The first statement's rows are still there, unchanged.
    EXPECT_EQ(row(c), std::vector<Col>{"r1"});
    ASSERT_EQ(xpfl_stmt_fetch(c), XP_FR_SUCCESS);
    EXPECT_EQ(row(c), std::vector<Col>{"r2"});
    EXPECT_EQ(xpfl_stmt_close(c), XP_FR_SUCCESS);
    EXPECT_EQ(xpfl_stmt_close(c), XP_FR_SUCCESS);
    EXPECT_EQ(c.fl->status, XP_FR_CONNECTED);
    ASSERT_EQ(xpfl_stmt_open(c, "C", 0), XP_FR_SUCCESS);
    EXPECT_EQ(xpfl_disconnect(c), XP_FR_SUCCESS);
    ASSERT_TRUE(peer.wait_idle());
    EXPECT_EQ(peer.received(0), "*A \n*C \n");
}

TEST(FarloTest, TransactionRepliesAndServerErrors)
{
    Watchdog wd;
    LinePeer peer([](PeerConn& c) {
        c.read_line();
        c.send_bytewise("200 begun\nx\ny\n\n");
        c.read_line();
        c.send("500 no such table\n");
        c.read_line();
        c.send("201 \n");
        c.read_line();
        c.send("200 \nrow\n\n");
        c.read_to_end();
    });
    Client c(peer.port());
    ASSERT_EQ(xpfl_connect(c), XP_FR_SUCCESS);
    EXPECT_EQ(xpfl_trans_open(c), XP_FR_SUCCESS);
    EXPECT_EQ(c.fl->status, XP_FR_CONNECTED);
    EXPECT_EQ(xpfl_stmt_open(c, "Q", 0), XP_FR_SERVERERROR);
    EXPECT_EQ(text(c), "500 no such table");
    EXPECT_EQ(xpfl_trans_commit(c), XP_FR_SERVERERROR);
    EXPECT_EQ(text(c), "201 ");
    EXPECT_EQ(c.fl->status, XP_FR_CONNECTED);
    // Nothing of the transaction's reply is left to be taken for rows.
    ASSERT_EQ(xpfl_stmt_open(c, "Q", 0), XP_FR_SUCCESS);
    ASSERT_EQ(xpfl_stmt_fetch(c), XP_FR_SUCCESS);
    EXPECT_EQ(row(c), std::vector<Col>{"row"});
    EXPECT_EQ(xpfl_stmt_fetch(c), XP_FR_SUCCESS_NODATA);
}

// After a failed read every call is refused until a disconnect; a new
// connection then works.
TEST(FarloTest, FailuresLeaveAnErrorPending)
{
    Watchdog wd;
    struct Case {
        const char* what;
        std::function<void(PeerConn&)> script;  // first connection
        bool fail_on_open;                      // else on the first fetch
        bool times_out;                         // the failing call waits briefly
        xp_farlo_result_t rc;
        const char* text;
    };
    const Case cases[] = {
        {"reply timeout", [](PeerConn& c) { c.read_line(); c.stall(); }, true, true, XP_FR_NETERROR,
         "IOERROR_READTIMEOUT:errno="},
        {"row timeout", [](PeerConn& c) { c.read_line(); c.send("200 \n"); c.stall(); }, false, true,
         XP_FR_NETERROR, "IOERROR_READTIMEOUT:errno="},
        {"end of stream in the reply", [](PeerConn& c) { c.read_line(); c.send("200"); c.close(); }, true, false,
         XP_FR_NETERROR, "IOERROR_EOF:errno="},
        {"end of stream in the rows", [](PeerConn& c) { c.read_line(); c.send("200 \nr"); c.close(); }, false,
         false, XP_FR_NETERROR, "IOERROR_EOF:errno="},
        {"reply overflow", [](PeerConn& c) { c.read_line(); c.send(std::string(64, 'x') + "\n"); c.read_to_end(); },
         true, false, XP_FR_OVERFLOWERROR, "IOERROR_OVERFLOW:errno="},
        {"row overflow",
         [](PeerConn& c) { c.read_line(); c.send("200 \n" + std::string(64, 'x') + "\n"); c.read_to_end(); },
         false, false, XP_FR_OVERFLOWERROR, "Read buffer overflow"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto first = tc.script;
        LinePeer peer([first](PeerConn& c) {
            if (c.index() == 0)
                return first(c);
            c.read_line();
            c.send("200 \nfine\n\n");
            c.read_to_end();
        });
        Client c(peer.port(), 32);
        ASSERT_EQ(xpfl_connect(c), XP_FR_SUCCESS);
        // Only the wait that is to time out is short, and its peer stays
        // silent there, so a slow peer thread cannot make a case time out.
        xp_farlo_result_t rc;
        if (!tc.fail_on_open) {
            ASSERT_EQ(xpfl_stmt_open(c, "Q", 0), XP_FR_SUCCESS);
        }
        set_waits(c, tc.times_out ? 100 : kPatient);
        rc = tc.fail_on_open ? xpfl_stmt_open(c, "Q", 0) : xpfl_stmt_fetch(c);
        set_waits(c, kPatient);
        EXPECT_EQ(rc, tc.rc);
        EXPECT_EQ(text(c).rfind(tc.text, 0), 0u) << text(c);
        EXPECT_TRUE(c.fl->status & XP_FR_ERROR_PENDING);

        const std::string pending = tc.fail_on_open ? "(/ERROR_PENDING/)" : "(/ERROR_PENDING//STMT_OPENED/)";
        EXPECT_EQ(xpfl_trans_open(c), XP_FR_APICALLERROR);
        EXPECT_EQ(text(c), "Cannot Invoke Command on Current State " + pending);
        EXPECT_EQ(xpfl_stmt_open(c, "Q", 0), XP_FR_APICALLERROR);
        EXPECT_EQ(xpfl_stmt_fetch(c), XP_FR_APICALLERROR);
        EXPECT_EQ(text(c), "Previous error is not recovered");
        EXPECT_EQ(xpfl_stmt_close(c), XP_FR_APICALLERROR);
        EXPECT_EQ(text(c), "Not Connected or Previous Error is not recovered");
        EXPECT_EQ(xpfl_stmt_get_column_cnt(c), -1);
        char** res = nullptr;
        int ncol = 0, nrow = 0;
        EXPECT_EQ(xpfl_stmt_fetch_all(c, &res, &ncol, &nrow), XP_FR_APICALLERROR);

        EXPECT_EQ(xpfl_disconnect(c), XP_FR_SUCCESS);
        EXPECT_EQ(c.fl->status, 0u);
        ASSERT_EQ(xpfl_connect(c), XP_FR_SUCCESS);
        ASSERT_EQ(xpfl_stmt_open(c, "Q", 0), XP_FR_SUCCESS);
        ASSERT_EQ(xpfl_stmt_fetch(c), XP_FR_SUCCESS);
        EXPECT_STREQ(xpfl_stmt_get_column(c, 0), "fine");
    }
}

// A failure that no system call reported shows errno 0, whatever an earlier
// call left in errno.
TEST(FarloTest, FailureTextsCarryNoStaleErrno)
{
    Watchdog wd;
    struct Case {
        const char* what;
        std::function<void(PeerConn&)> script;
        bool fail_on_open;  // else on the first fetch
        bool times_out;
        const char* head;  // the text starts so
        const char* tail;  // and ends so
    };
    const Case cases[] = {
        {"reply overflow", [](PeerConn& c) { c.read_line(); c.send(std::string(64, 'x') + "\n"); c.read_to_end(); },
         true, false, "IOERROR_OVERFLOW:errno=0<", ">"},
        {"reply timeout", [](PeerConn& c) { c.read_line(); c.stall(); }, true, true, "IOERROR_READTIMEOUT:errno=0<",
         ">"},
        {"row timeout", [](PeerConn& c) { c.read_line(); c.send("200 \n"); c.stall(); }, false, true,
         "IOERROR_READTIMEOUT:errno=0<", ">:errno=0"},
        {"end of stream in the rows", [](PeerConn& c) { c.read_line(); c.send("200 \nr"); c.close(); }, false,
         false, "IOERROR_EOF:errno=0<", ">:errno=0"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        LinePeer peer(tc.script);
        Client c(peer.port(), 32);
        ASSERT_EQ(xpfl_connect(c), XP_FR_SUCCESS);
        if (!tc.fail_on_open) {
            ASSERT_EQ(xpfl_stmt_open(c, "Q", 0), XP_FR_SUCCESS);
        }
        set_waits(c, tc.times_out ? 100 : kPatient);
        errno = EINPROGRESS;  // as a non-blocking connect leaves it
        const xp_farlo_result_t rc = tc.fail_on_open ? xpfl_stmt_open(c, "Q", 0) : xpfl_stmt_fetch(c);
        EXPECT_NE(rc, XP_FR_SUCCESS);
        EXPECT_EQ(text(c).rfind(tc.head, 0), 0u) << text(c);
        EXPECT_TRUE(ends_with(text(c), tc.tail)) << text(c);
    }
}

#if !defined(_WIN32)
// In signal-safe mode a storm of signals must not start a read wait afresh:
// the call still ends at its time-out.
TEST(FarloTest, ReadTimeoutHoldsUnderASignalStorm)
{
    Watchdog wd(xptest::kLongLimit);
    xptest::ScopedValue<xp_bool> sigsafe(xp_io_sigsafe, xp_true);
    for (bool on_row : {false, true}) {  // the wait for a row, else for a reply
        for (const auto period : xptest::kStormPeriods) {
            SCOPED_TRACE(std::to_string(period.count()) + (on_row ? " ms, row" : " ms, reply"));
            LinePeer peer([on_row](PeerConn& c) {
                c.read_line();
                if (on_row)
                    c.send("200 \n");
                c.stall();
            });
            Client c(peer.port());
            ASSERT_EQ(xpfl_connect(c), XP_FR_SUCCESS);
            if (on_row) {
                ASSERT_EQ(xpfl_stmt_open(c, "Q", 0), XP_FR_SUCCESS);
            }
            set_waits(c, xptest::kStormTimeoutMs);
            const xptest::StormRun run = xptest::run_under_storm(
                period, [&] { return static_cast<int>(on_row ? xpfl_stmt_fetch(c) : xpfl_stmt_open(c, "Q", 0)); });
            EXPECT_GT(run.signals, 0);
            EXPECT_EQ(run.result, XP_FR_NETERROR);
            EXPECT_EQ(text(c).rfind("IOERROR_READTIMEOUT:", 0), 0u) << text(c);
            EXPECT_GE(run.elapsed.count(), xptest::kStormTimeoutMs - 100);
            EXPECT_LT(run.elapsed, xptest::kStormBound);
        }
    }
}
#endif

TEST(FarloTest, ConnectFailure)
{
    Watchdog wd;
    int port;
    {
        LinePeer gone([](PeerConn&) {});
        port = gone.port();
    }
    Client c(port);
    EXPECT_STREQ(xpfl_lasterror(c), "NO ERROR");
    EXPECT_EQ(xpfl_connect(c), XP_FR_NETERROR);
    EXPECT_EQ(text(c).rfind("IOERROR_CONNECT:errno=", 0), 0u) << text(c);
    EXPECT_EQ(c.fl->status, 0u);
}

// A port beyond 16 bits, either way, would be cut to the listening peer's
// own at connect. The connect refuses it: the peer, ready to answer, never
// sees a connection or a byte, and the command after it is not sent.
TEST(FarloTest, PortsBeyondSixteenBitsReachNothing)
{
    Watchdog wd;
    LinePeer peer = scripted({"200 ok\n\n"});
    const std::string refused = "IOERROR_RESOLVE:errno=" + std::to_string(EINVAL);
    for (long long offset : {65536LL, -65536LL, 65536LL * 30000}) {
        const int port = static_cast<int>(peer.port() + offset);
        SCOPED_TRACE(port);
        Client c(port);
        EXPECT_EQ(xpfl_connect(c), XP_FR_NETERROR);
        EXPECT_EQ(text(c), refused);
        EXPECT_EQ(c.fl->status, 0u);
        EXPECT_EQ(xpfl_trans_open(c), XP_FR_APICALLERROR);
    }
    peer.stop();
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(peer.received_all(), "");
}

// ---- Memory running out ------------------------------------------------------

#if defined(XP_FAILMALLOC)
using xpfail::counted;

// A result that fills more than one block of copies and makes the row array
// grow several times, with a NULL column and a short row among the rows.
std::string many_rows()
{
    std::string rows;
    for (int i = 0; i < 200; ++i)
        rows += "row " + std::to_string(i) + std::string(30, 'x') + "," + (i == 7 ? "#0" : "b" + std::to_string(i)) +
                (i == 9 ? "" : ",c" + std::string(20, 'y')) + "\n";
    return rows;
}

// Rows wider than the client's column list starts (32), so that splitting
// one grows it; rows 0 and 3 hold a NUL byte, which has them split as they
// are read rather than when a column is asked for.
std::string wide_rows()
{
    std::string rows;
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 40; ++c)
            rows += (c ? "," : "") + std::to_string(r) + "." + std::to_string(c);
        if (r == 0 || r == 3)
            rows += std::string("\0tail", 5);
        rows += "\n";
    }
    return rows;
}

struct Step {
    int rc;
    std::string text;  // the error text after a failure, the rows after fetch_all
};

// One session; each call is counted on its own, the client's creation and
// connection are spared.
std::vector<Step> session(std::string* sent)
{
    LinePeer peer([](PeerConn& c) {
        for (;;) {
            const std::string line = c.read_line();
            if (line == "*SELECT bad \n")
                c.send("500 nope\n");
            else if (line == "*SELECT many \n")
                c.send("200 \n" + many_rows() + "\n");
            else if (line == "*SELECT few \n")
                c.send("200 \nf1,#0\nf2,g2\n\n");
            else if (line == "*SELECT wide \n")
                c.send("200 \n" + wide_rows() + "\n");
            else
                c.send("200 ok\n\n");
        }
    });
    xp_farlo_t* fl = counted([&] { return xp_create_farlo("127.0.0.1", peer.port(), 4096, kPatient); }, true);
    std::vector<Step> steps;
    EXPECT_EQ(counted([&] { return xpfl_connect(fl); }, true), XP_FR_SUCCESS);
    auto failure = [&](int rc) { steps.push_back({rc, rc == XP_FR_SUCCESS ? "" : text(fl)}); };
    auto fetch_all = [&] {
        char** res = nullptr;
        int ncol = 0, nrow = 0;
        const int rc = counted([&] { return xpfl_stmt_fetch_all(fl, &res, &ncol, &nrow); });
        if (rc != XP_FR_SUCCESS)
            return failure(rc);
        std::string rows = std::to_string(nrow) + "x" + std::to_string(ncol) + ":";
        for (int i = 0; i < nrow * ncol; ++i)
            rows += std::string(" ") + (res[i] ? res[i] : "NULL");
        steps.push_back({rc, rows});
    };
    failure(counted([&] { return xpfl_stmt_fetch(fl); }));
    failure(counted([&] { return xpfl_stmt_open(fl, "SELECT bad", 0); }));
    failure(counted([&] { return xpfl_stmt_open(fl, "SELECT many", 0); }));
    fetch_all();
    failure(counted([&] { return xpfl_stmt_open(fl, "SELECT few", 0); }));
    fetch_all();
    // Two rows one by one (split as read, then split when asked for), the
    // rest whole.
    auto fetch_one = [&] {
        int rc = counted([&] { return xpfl_stmt_fetch(fl); });
        const int n = rc == XP_FR_SUCCESS ? counted([&] { return xpfl_stmt_get_column_cnt(fl); }) : -1;
        if (rc == XP_FR_SUCCESS && n < 0)
            rc = XP_FR_APICALLERROR;
        if (rc != XP_FR_SUCCESS)
            return failure(rc);
        std::string row = std::to_string(n) + ":";
        for (int c = 0; c < n; ++c)
            row += std::string(" ") + xpfl_stmt_get_column(fl, c);
        steps.push_back({rc, row});
    };
    failure(counted([&] { return xpfl_stmt_open(fl, "SELECT wide", 0); }));
    fetch_one();
    fetch_one();
    fetch_all();
    failure(counted([&] { return xpfl_trans_commit(fl); }));
    counted([&] { xp_destroy_farlo(fl); }, true);
    EXPECT_TRUE(peer.wait_idle());
    *sent = peer.received(0);
    return steps;
}
#endif

// Each allocation the calls make, failed in turn (once, and from then on):
// a call gives what it gives with memory to spare, or its failure with the
// text "out of memory" (an error text that cannot be allocated, the copies
// of fetch_all), and the session goes on; what is sent never changes and
// nothing leaks.
TEST(FarloMemory, EachFailedAllocationIsReportedAndTheSessionGoesOn)
{
#if !defined(XP_FAILMALLOC)
    GTEST_SKIP() << "the test's own allocator is not in use in this build";
#else
    Watchdog wd;
    std::string sent;
    const std::vector<Step> whole = session(&sent);
    const std::string want_sent = "*SELECT bad \n*SELECT many \n*SELECT few \n*SELECT wide \nCI\n";
    ASSERT_EQ(sent, want_sent);
    ASSERT_EQ(whole.size(), 11u);
    ASSERT_EQ(whole[0].rc, XP_FR_APICALLERROR);
    ASSERT_EQ(whole[1].rc, XP_FR_SERVERERROR);
    ASSERT_EQ(whole[3].text.rfind("200x3:", 0), 0u) << whole[3].text;
    ASSERT_EQ(whole[5].text, "2x2: f1 NULL f2 g2");
    ASSERT_EQ(whole[7].text.rfind("40: 0.0 0.1 ", 0), 0u) << whole[7].text;
    ASSERT_EQ(whole[7].text.substr(whole[7].text.size() - 5), " 0.39") << whole[7].text;
    ASSERT_EQ(whole[8].text.rfind("40: 1.0 1.1 ", 0), 0u) << whole[8].text;
    ASSERT_EQ(whole[9].text.rfind("3x40: 2.0 ", 0), 0u) << whole[9].text;
    ASSERT_EQ(whole[10].rc, XP_FR_SUCCESS);
    int reported = 0;
    for (bool persistent : {false, true}) {
        for (unsigned long k = 1;; ++k) {
            ASSERT_LT(k, 10000u) << "the session never completed";
            xpfail::arm({.fail_at = k, .persistent = persistent, .live = true});
            xpfail::suspend();
            const std::vector<Step> got = session(&sent);
            const long live = xpfail::live_bytes();
            const bool injected = xpfail::failed();
            xpfail::disarm();
            SCOPED_TRACE("allocation " + std::to_string(k) + (persistent ? " and later" : ""));
            ASSERT_EQ(sent, want_sent);
            ASSERT_EQ(live, 0) << "leaked";
            ASSERT_EQ(got.size(), whole.size());
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE("step " + std::to_string(i));
                if (got[i].rc == whole[i].rc && got[i].text == whole[i].text)
                    continue;
                ASSERT_TRUE(injected) << got[i].rc << " " << got[i].text;
                ASSERT_EQ(got[i].text, "out of memory");
                // Only reading rows turns a success into a failure.
                const bool reads_rows = i == 3 || i == 5 || (i >= 7 && i <= 9);
                ASSERT_EQ(got[i].rc, reads_rows ? XP_FR_APICALLERROR : whole[i].rc);
                ++reported;
            }
            if (!injected)
                break;
        }
    }
    EXPECT_GT(reported, 0) << "no failure was ever reported";
#endif
}

}  // namespace
