// The Windows descriptor layer under Wine: start-up, one poll table run
// through WSAPoll and through the select emulation, reads, writes and timed
// I/O on files, pipes and sockets, locks, the loader's error text and the
// small Windows forms. Loopback only.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/http_date.h"
#include "dbi/dbi.h"
#include "io/ioutil.h"
#include "io/sockutil.h"
#include "io/uxutil.h"
#include "io/xpiconv.h"
#include "support/watchdog.h"

int WSAAPI __xp_test_poll_wrapper(struct pollfd* pfds, unsigned int nfds, int timeout);

namespace {

using xptest::Watchdog;

// A connected loopback TCP pair, standing in for socketpair. ok() is false
// when any step failed: the tests then stop instead of blocking on a
// half-made pair.
struct SocketPair {
    SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
    bool good = false;
    SocketPair()
    {
        SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof sin;
        if (bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || sin.sin_port == 0) {
            closesocket(l);
            return;
        }
        a = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(a, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0)
            b = accept(l, nullptr, nullptr);
        closesocket(l);
        // A pair the system's own poll cannot see is no pair either.
        WSAPOLLFD f{};
        f.fd = a;
        f.events = POLLWRNORM;
        const auto sys_poll = reinterpret_cast<xp_win32_poll_fn>(
            reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ws2_32.dll"), "WSAPoll")));
        good = b != INVALID_SOCKET && sys_poll && sys_poll(&f, 1, 1000) == 1;
    }
    bool ok() const { return good; }
    ~SocketPair()
    {
        closesocket(a);
        closesocket(b);
    }
    int fa() const { return static_cast<int>(a); }
    int fb() const { return static_cast<int>(b); }
};

// A port on which nothing listens.
int closed_port()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sin;
    bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
    closesocket(s);
    return ntohs(sin.sin_port);
}

xp_win32_poll_fn wsapoll()
{
    return reinterpret_cast<xp_win32_poll_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ws2_32.dll"), "WSAPoll")));
}

TEST(StartUp, ChoosesTheSystemPollWhereItExists)
{
    ASSERT_NE(wsapoll(), nullptr) << "this Wine lacks WSAPoll";
    EXPECT_EQ(__xp_win32_poll, wsapoll());
}

// Every case runs with the library's poll pointer set to each function in
// turn, so the library's own paths (timed reads, connects) take it too.
struct PollFunction {
    const char* name;
    xp_win32_poll_fn (*get)();
    bool counts_memberships;  // select counts a socket once per set
};

const PollFunction poll_functions[] = {
    {"WSAPoll", wsapoll, false},
    {"emulation", [] { return static_cast<xp_win32_poll_fn>(__xp_test_poll_wrapper); }, true},
};

class PollTable : public ::testing::TestWithParam<PollFunction> {
protected:
    void SetUp() override
    {
        saved_ = __xp_win32_poll;
        __xp_win32_poll = GetParam().get();
    }
    void TearDown() override { __xp_win32_poll = saved_; }

private:
    xp_win32_poll_fn saved_;
};

TEST_P(PollTable, ReadyBothWaysAndClearedOnTimeout)
{
    Watchdog dog;
    SocketPair p;
    ASSERT_TRUE(p.ok()) << "no loopback TCP pair here";
    ASSERT_EQ(send(p.b, "x", 1, 0), 1);
    Sleep(50);
    pollfd f{};
    f.fd = p.a;
    f.events = POLLRDNORM | POLLWRNORM;
    const int n = xp_poll(&f, 1, 1000);
    EXPECT_EQ(n, GetParam().counts_memberships ? 2 : 1);
    EXPECT_TRUE(f.revents & POLLRDNORM);
    EXPECT_TRUE(f.revents & POLLWRNORM);
    char c;
    ASSERT_EQ(recv(p.a, &c, 1, 0), 1);

    // Nothing to read now: a timeout leaves no bit of the earlier call.
    f.events = POLLRDNORM;
    f.revents = static_cast<short>(0x7FFF);
    EXPECT_EQ(xp_poll(&f, 1, 100), 0);
    EXPECT_EQ(f.revents, 0);
}

TEST_P(PollTable, WatchesSeventySockets)
{
    Watchdog dog;
    std::vector<SocketPair> pairs(70);
    std::vector<pollfd> fds(pairs.size());
    for (size_t i = 0; i < pairs.size(); i++) {
        ASSERT_TRUE(pairs[i].ok()) << "no loopback TCP pair here: " << i;
        fds[i].fd = pairs[i].a;
        fds[i].events = POLLRDNORM;
    }
    // Only the last one gets data: a table that watched 64 would time out.
    ASSERT_EQ(send(pairs.back().b, "x", 1, 0), 1);
    const int n = xp_poll(fds.data(), static_cast<unsigned>(fds.size()), 2000);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(fds.back().revents & POLLRDNORM);
    for (size_t i = 0; i + 1 < fds.size(); i++)
        EXPECT_EQ(fds[i].revents, 0) << i;
}

TEST_P(PollTable, RefusedConnectIsAConnectError)
{
    Watchdog dog;
    const int port = closed_port();
    // Windows retries a refused SYN for about a second before it reports.
    for (int i = 0; i < 3; i++) {
        const int r = xp_connect_tcp("127.0.0.1", port, 5000);
        EXPECT_EQ(r, XP_IOERROR_CONNECT) << xp_ioerror_str(r);
        EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    }
}

TEST_P(PollTable, TimedReadTimesOut)
{
    Watchdog dog;
    SocketPair p;
    ASSERT_TRUE(p.ok()) << "no loopback TCP pair here";
    char buf[4];
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(xp_read_timeout(p.fa(), buf, sizeof buf, 150), XP_IOERROR_READTIMEOUT);
    EXPECT_GE(GetTickCount() - t0, 100u);
}

INSTANTIATE_TEST_SUITE_P(Windows, PollTable, ::testing::ValuesIn(poll_functions),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- reads and writes on every kind of descriptor --------------------------

struct Channel {
    const char* name;
    int rfd, wfd;
    void (*close_writer)(Channel&);
    void (*close_all)(Channel&);
};

std::string temp_path(const char* tag)
{
    char dir[MAX_PATH], path[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    std::snprintf(path, sizeof path, "%sxp_%s_%lu.tmp", dir, tag, GetCurrentProcessId());
    return path;
}

// Writes "hello" twice and "<42>" through the library to wfd and reads the
// 14 bytes back from rfd.
void round_trip(int wfd, int rfd)
{
    char hello[] = "hello";
    EXPECT_EQ(xp_write(wfd, hello, 5), 5);
    EXPECT_EQ(xp_write_timeout(wfd, hello, 5, 1000), 5);
    EXPECT_EQ(xp_fdprintf(wfd, 1000, "<%d>", 42), 4);
    char buf[32] = {};
    EXPECT_EQ(xp_read(rfd, buf, 5), 5);
    EXPECT_EQ(xp_read_all(rfd, buf + 5, 9, 1000), 9);
    EXPECT_STREQ(buf, "hellohello<42>");
}

TEST(Descriptors, FileReadWriteAndTimedIo)
{
    Watchdog dog;
    const std::string path = temp_path("rw");
    const int fw = _open(path.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0600);
    ASSERT_GE(fw, 0);
    const int fr = _open(path.c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(fr, 0);
    round_trip(fw, fr);
    // A file at its end reads 0 bytes: the timed read calls it EOF.
    char c;
    EXPECT_EQ(xp_read_timeout(fr, &c, 1, 1000), XP_IOERROR_EOF);
    _close(fr);
    _close(fw);
    DeleteFileA(path.c_str());
}

TEST(Descriptors, PipeReadWriteAndTimedIo)
{
    Watchdog dog;
    int pfd[2];
    ASSERT_EQ(_pipe(pfd, 4096, _O_BINARY), 0);
    round_trip(pfd[1], pfd[0]);
    // A pipe whose writer closed is at its end: 0, as read() gives.
    _close(pfd[1]);
    char c;
    EXPECT_EQ(xp_read(pfd[0], &c, 1), 0);
    EXPECT_EQ(xp_read_timeout(pfd[0], &c, 1, 1000), XP_IOERROR_EOF);
    _close(pfd[0]);
}

TEST(Descriptors, SocketReadWriteAndTimedIo)
{
    Watchdog dog;
    SocketPair sp;
    ASSERT_TRUE(sp.ok()) << "no loopback TCP pair here";
    round_trip(sp.fa(), sp.fb());
}

// ---- locks ---------------------------------------------------------------

// Windows byte-range locks conflict between handles, also in one process,
// so two descriptors of the file stand in for two processes.
TEST(Locks, FirstByteOnly)
{
    const std::string path = temp_path("lock");
    const int a = _open(path.c_str(), _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY, 0600);
    const int b = _open(path.c_str(), _O_RDWR | _O_BINARY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    _write(a, "0123456789", 10);

    ASSERT_TRUE(xp_file_wlock(a));
    EXPECT_FALSE(xp_file_try_wlock(b));
    EXPECT_FALSE(xp_file_try_rlock(b));
    EXPECT_TRUE(xp_file_unlock(a));
    EXPECT_TRUE(xp_file_try_rlock(a));
    EXPECT_TRUE(xp_file_try_rlock(b));
    EXPECT_FALSE(xp_file_try_wlock(b));
    EXPECT_TRUE(xp_file_unlock(a));
    EXPECT_TRUE(xp_file_unlock(b));

    // A lock from byte 1 onwards does not meet the first byte's.
    OVERLAPPED ov{};
    ov.Offset = 1;
    ASSERT_TRUE(LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(b)), LOCKFILE_EXCLUSIVE_LOCK, 0, 100, 0, &ov));
    EXPECT_TRUE(xp_file_try_wlock(a));
    EXPECT_TRUE(xp_file_unlock(a));
    _close(a);
    _close(b);
    DeleteFileA(path.c_str());
}

// ---- the loader ------------------------------------------------------------

std::string logged;
void capture(void*, const char*, const char*, int, const char* fmt, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    logged += buf;
}

TEST(Loader, MissingModuleLogsTheSystemText)
{
    // No ODBC driver DLL is built beside the library.
    logged.clear();
    xp_set_logproc(capture, nullptr);
    SetLastError(ERROR_MOD_NOT_FOUND);
    char expect[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_MOD_NOT_FOUND,
                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), expect, sizeof expect, nullptr);
    xpdbi_modinit(XP_DBIKIND_ODBC);
    xp_set_logproc(nullptr, nullptr);
    EXPECT_EQ(logged, std::string("Opening db module <quorvane_odbc.dll> failed: ") + expect);
    EXPECT_GE(logged.size(), 2u);
    EXPECT_EQ(logged.substr(logged.size() - 2), "\r\n");
}

TEST(Loader, LoadsTheNullDriver)
{
    xpdbi_modinit(XP_DBIKIND_NULLDB);
    xp_dbi_t* db = xp_create_dbi(XP_DBIKIND_NULLDB);
    ASSERT_NE(db, nullptr);
    db->_vtbl_->destroy(db);
    xpdbi_modfini();
}

// ---- character-set conversion ------------------------------------------------

// Converts all of in with one call; the bytes produced, or the errno of a
// failure (negated) with *consumed telling how far the input went.
std::string convert(const char* to, const char* from, const std::string& in, size_t outsize, int* err,
                    size_t* consumed)
{
    xp_iconv_t cd = xp_iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<xp_iconv_t>(-1)) << to << " from " << from;
    std::string out(outsize, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    errno = 0;
    *err = xp_iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) ? errno : 0;
    *consumed = in.size() - il;
    out.resize(out.size() - ol);
    xp_iconv_close(cd);
    return out;
}

TEST(Iconv, ConversionsAndTheirErrors)
{
    struct Case {
        const char* name;
        const char* to;
        const char* from;
        std::string in;
        size_t outsize;
        std::string out;
        int err;
        size_t consumed;
    };
    const Case cases[] = {
        {"utf8_to_utf16le", "UTF-16LE", "UTF-8", "A\xC3\xA9\xF0\x9F\x98\x80", 16,
         std::string("A\0\xE9\0\x3D\xD8\x00\xDE", 8), 0, 7},
        {"utf16be_to_utf8", "UTF-8", "UTF-16BE", std::string("\0A\x20\xAC", 4), 16, "A\xE2\x82\xAC", 0, 4},
        {"utf16_mark_big_endian", "UTF-8", "UTF-16", std::string("\xFE\xFF\0B", 4), 16, "B", 0, 4},
        {"cp1252_euro", "UTF-8", "CP1252", "\x80", 16, "\xE2\x82\xAC", 0, 1},
        {"windows_name", "UTF-8", "windows-1252", "\x80", 16, "\xE2\x82\xAC", 0, 1},
        // The output holds the first character only: the second stays unread.
        {"e2big_at_a_boundary", "UTF-8", "UTF-16LE", std::string("\xAC\x20\xAC\x20", 4), 4,
         "\xE2\x82\xAC", E2BIG, 2},
        {"eilseq_invalid_utf8", "UTF-16LE", "UTF-8", "a\xC0\xAF", 16, std::string("a\0", 2), EILSEQ, 1},
        {"eilseq_lone_surrogate", "UTF-8", "UTF-16LE", std::string("\x00\xDC", 2), 16, "", EILSEQ, 0},
        {"eilseq_no_form_in_cp1252", "CP1252", "UTF-8", "x\xE4\xB8\xAD", 16, "x", EILSEQ, 1},
        {"einval_cut_utf8", "UTF-16LE", "UTF-8", "b\xE2\x82", 16, std::string("b\0", 2), EINVAL, 1},
        {"einval_cut_surrogate_pair", "UTF-8", "UTF-16LE", std::string("\x3D\xD8", 2), 16, "", EINVAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int err = 0;
        size_t consumed = 0;
        EXPECT_EQ(convert(c.to, c.from, c.in, c.outsize, &err, &consumed), c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(consumed, c.consumed);
    }
}

TEST(Iconv, ResumesAfterE2bigAndRefusesUnknownNames)
{
    xp_iconv_t cd = xp_iconv_open("UTF-8", "UTF-16LE");
    ASSERT_NE(cd, reinterpret_cast<xp_iconv_t>(-1));
    const std::string in("a\0\xE9\0b\0", 6);
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    std::string out;
    char chunk[2];
    for (int guard = 0; il > 0 && guard < 10; guard++) {
        char* op = chunk;
        size_t ol = sizeof chunk;
        const size_t r = xp_iconv(cd, &ip, &il, &op, &ol);
        if (r == static_cast<size_t>(-1)) {
            ASSERT_EQ(errno, E2BIG);
        }
        out.append(chunk, sizeof chunk - ol);
    }
    EXPECT_EQ(out, "a\xC3\xA9" "b");
    EXPECT_EQ(xp_iconv_close(cd), 0);

    errno = 0;
    EXPECT_EQ(xp_iconv_open("UTF-8", "NO-SUCH-CHARSET"), reinterpret_cast<xp_iconv_t>(-1));
    EXPECT_EQ(errno, EINVAL);
}

// ---- small Windows forms -----------------------------------------------------

TEST(Forms, WithoutLocalSocketsAndFlags)
{
    EXPECT_EQ(xp_connect_unix("x", SOCK_STREAM), XP_IOERROR_SOCKET);
    EXPECT_EQ(WSAGetLastError(), 40);
    EXPECT_EQ(xp_bind_unix("x", SOCK_STREAM), XP_IOERROR_SOCKET);
    EXPECT_FALSE(xp_file_set_flag(0, 1));
    EXPECT_EQ(GetLastError(), 40u);
    EXPECT_FALSE(xp_file_unset_flag(0, 1));
}

TEST(Forms, HstrerrorDescribesItsArgument)
{
    WSASetLastError(WSAEINTR);
    EXPECT_STREQ(xp_hstrerror(WSAHOST_NOT_FOUND), "Authoritative answer host not found.");
    EXPECT_STREQ(xp_hstrerror(WSANO_DATA),
                 "The requested name is valid, but no data of the requested type was found.");
    EXPECT_STREQ(xp_hstrerror(0), "Unknown Winsock error");
}

TEST(Forms, LimitsClockAndDate)
{
    EXPECT_EQ(xp_extend_fdlimit(), 2048);
    EXPECT_TRUE(xp_set_fdlimit(5000));
    EXPECT_EQ(_getmaxstdio(), 2048);
    // 2026 is past the 32-bit clock's reach of nothing, but the 64-bit
    // reading must agree with the system clock to the second.
    const unsigned long long ms = xp_time_msl();
    EXPECT_GT(ms, 1700000000000ull);
    EXPECT_LT(xp_time_usl() / 1000000ull - ms / 1000ull, 2ull);
    char buf[64];
    EXPECT_STREQ(xp_make_http_date(0, buf), "Thu, 01 Jan 1970 00:00:00 GMT");
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(xp_psleep(100), 0);
    EXPECT_GE(GetTickCount() - t0, 90u);
    int wday = -1;
    xp_today(nullptr, nullptr, nullptr, &wday);
    SYSTEMTIME st;
    GetLocalTime(&st);
    EXPECT_EQ(wday, st.wDayOfWeek);
}

}  // namespace
