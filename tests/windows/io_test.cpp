// The Windows descriptor layer under Wine: start-up, one poll table run
// through WSAPoll and through the select emulation, reads, writes and timed
// I/O on files, pipes and sockets, locks, code-page conversions and the
// small Windows forms. Loopback only.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

#include "app/http_date.h"
#include "io/ioutil.h"
#include "io/rand48.h"
#include "io/sockutil.h"
#include "io/uxutil.h"
#include "io/xpiconv.h"
#include "support/watchdog.h"

int WSAAPI __xp_test_poll_wrapper(struct pollfd* pfds, unsigned int nfds, int timeout);

namespace {

using xptest::Watchdog;

xp_win32_poll_fn wsapoll()
{
    return reinterpret_cast<xp_win32_poll_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ws2_32.dll"), "WSAPoll")));
}

// A connected loopback TCP pair, standing in for socketpair. ok() is false
// when any step failed: the tests then stop instead of blocking on a
// half-made pair. The connect is made non-blocking and waited for with a
// limit: a blocking connect under Wine on qemu, while any other thread (the
// watchdog's) runs, never returns or brings the emulator down.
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
        u_long on = 1, off = 0;
        WSAPOLLFD f{};
        f.fd = a;
        f.events = POLLWRNORM;
        const auto sys_poll = wsapoll();
        if (ioctlsocket(a, FIONBIO, &on) == 0 &&
            (connect(a, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 ||
             WSAGetLastError() == WSAEWOULDBLOCK) &&
            sys_poll && sys_poll(&f, 1, 5000) == 1 && (f.revents & POLLWRNORM) &&
            ioctlsocket(a, FIONBIO, &off) == 0)
            b = accept(l, nullptr, nullptr);  // the connection is queued: no wait
        closesocket(l);
        good = b != INVALID_SOCKET;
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
    pollfd f{};
    f.fd = p.a;
    // The byte is there before both ways are asked: the writable side is
    // ready at once, and a poll for both would not wait for the other.
    f.events = POLLRDNORM;
    ASSERT_EQ(xp_poll(&f, 1, -1), 1);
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

// A relay whose poll table holds a file and a socket: the file counts as
// ready without a wait, the socket is still asked (WSAPoll and select know
// only sockets), and the file's bytes reach the socket's peer.
TEST(Descriptors, RelayBetweenAFileAndASocket)
{
    Watchdog dog;
    const std::string path = temp_path("relay");
    const int fw = _open(path.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0600);
    ASSERT_GE(fw, 0);
    ASSERT_EQ(_write(fw, "relay me", 8), 8);
    _close(fw);
    const int fr = _open(path.c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(fr, 0);
    SocketPair out, quiet;
    ASSERT_TRUE(out.ok() && quiet.ok()) << "no loopback TCP pair here";
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(xp_bitransfer_ex(fr, quiet.fb(), quiet.fb(), out.fa(), 5000, nullptr), XP_IOERROR_EOF);
    EXPECT_LT(GetTickCount() - t0, 4000u) << "the relay waited on the quiet socket";
    char buf[16] = {};
    EXPECT_EQ(xp_read_all(out.fb(), buf, 8, 1000), 8);
    EXPECT_STREQ(buf, "relay me");
    _close(fr);
    DeleteFileA(path.c_str());
}

// A peer that never reads: a timed write on a socket the caller made
// non-blocking stops at the timeout once the buffers are full, instead of
// failing on Winsock's would-block or waiting for the peer.
TEST(Descriptors, TimedSocketWriteStopsAtTheTimeout)
{
    Watchdog dog;
    SocketPair sp;
    ASSERT_TRUE(sp.ok()) << "no loopback TCP pair here";
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(sp.a, FIONBIO, &on), 0);
    std::vector<char> big(16 << 20, 'x');
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(xp_write_all(sp.fa(), big.data(), static_cast<int>(big.size()), 200), XP_IOERROR_WRITETIMEOUT);
    EXPECT_LT(GetTickCount() - t0, 10000u);
}

// A socket listening on a loopback port of the system's choice, with the
// given queue; INVALID_SOCKET when a step fails.
SOCKET loopback_listener(int backlog, int* port)
{
    SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sin;
    if (l == INVALID_SOCKET || bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(l, backlog) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        if (l != INVALID_SOCKET)
            closesocket(l);
        return INVALID_SOCKET;
    }
    *port = ntohs(sin.sin_port);
    return l;
}

// The sockets open in this process, found by asking every small handle value
// whether it is one (handles are multiples of 4).
int open_sockets()
{
    int n = 0;
    for (uintptr_t h = 4; h < 0x10000; h += 4) {
        int type = 0;
        int len = sizeof type;
        if (getsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0)
            n++;
    }
    return n;
}

TEST(Sockets, FailedConnectsCloseTheirSockets)
{
    Watchdog dog;
    const int before = open_sockets();
    {
        // The count sees a socket at all.
        SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(probe, INVALID_SOCKET);
        EXPECT_EQ(open_sockets(), before + 1);
        closesocket(probe);
    }
    const int refused = closed_port();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(xp_connect_tcp("127.0.0.1", refused, 5000), XP_IOERROR_CONNECT);

    // A listener with a full queue leaves a new connect unanswered (Linux,
    // under Wine) or refuses it (Windows): either way the connect fails.
    int port = 0;
    SOCKET l = loopback_listener(0, &port);
    ASSERT_NE(l, INVALID_SOCKET);
    std::vector<int> queued;
    bool timed_out = false;
    for (int i = 0; i < 8 && !timed_out; i++) {
        const int r = xp_connect_tcp("127.0.0.1", port, 300);
        if (r >= 0)
            queued.push_back(r);
        else {
            EXPECT_TRUE(r == XP_IOERROR_CONNECTTIMEOUT || r == XP_IOERROR_CONNECT) << xp_ioerror_str(r);
            timed_out = r == XP_IOERROR_CONNECTTIMEOUT;
        }
    }
    for (int i = 0; i < 2 && timed_out; i++)
        EXPECT_EQ(xp_connect_tcp("127.0.0.1", port, 300), XP_IOERROR_CONNECTTIMEOUT);
    for (int s : queued)
        xp_close_socket(s);
    closesocket(l);
    EXPECT_EQ(open_sockets(), before);
}

// A port beyond 16 bits would be cut to another one (P + 65536 and P - 65536
// to P): the connects and binds refuse it before a socket exists, with
// EINVAL in errno and in Winsock's last error, and a listener on P hears
// nothing.
TEST(Sockets, PortsBeyondSixteenBitsAreRefused)
{
    Watchdog dog;
    int p = 0;
    SOCKET l = loopback_listener(4, &p);
    ASSERT_NE(l, INVALID_SOCKET);
    const int before = open_sockets();
    const struct {
        const char* what;
        int (*call)(int port);
        int lowest, refusal;
    } ops[] = {
        {"connect tcp", [](int port) { return xp_connect_tcp("127.0.0.1", port, 300); }, 1, XP_IOERROR_RESOLVE},
        {"connect udp", [](int port) { return xp_connect_udp("127.0.0.1", port); }, 1, XP_IOERROR_RESOLVE},
        {"bind tcp", [](int port) { return xp_bind_tcp(xp_inet_addr(127, 0, 0, 1), port, 0); }, 0, XP_IOERROR_BIND},
        {"bind udp", [](int port) { return xp_bind_udp(xp_inet_addr(127, 0, 0, 1), port); }, 0, XP_IOERROR_BIND},
    };
    for (const auto& op : ops) {
        for (int port : {-1, 0, 65536, p + 65536, p - 65536}) {
            if (port == 0 && op.lowest == 0)
                continue;
            SCOPED_TRACE(std::string(op.what) + ", port " + std::to_string(port));
            errno = 0;
            WSASetLastError(0);
            const int r = op.call(port);
            const int err = errno;
            const int wsa = WSAGetLastError();
            if (r >= 0)
                xp_close_socket(r);
            EXPECT_EQ(r, op.refusal) << xp_ioerror_str(r);
            EXPECT_EQ(err, EINVAL);
            EXPECT_EQ(wsa, WSAEINVAL);
        }
    }
    EXPECT_EQ(open_sockets(), before);
    fd_set pending;
    FD_ZERO(&pending);
    FD_SET(l, &pending);
    timeval now{};
    EXPECT_EQ(select(0, &pending, nullptr, nullptr, &now), 0);
    closesocket(l);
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

// The child side: the test executable started again with
// --lock-child <file> <event prefix>. It locks the file's first byte through
// the library and says so (<prefix>_first); when told (<prefix>_next), it
// lets go of it, locks everything from byte 1 on and says so again
// (<prefix>_rest); it holds that until told to end (<prefix>_done).
int lock_child(char** argv)
{
    const int fd = _open(argv[2], _O_RDWR | _O_BINARY);
    const std::string tag = argv[3];
    HANDLE first = OpenEventA(EVENT_MODIFY_STATE, FALSE, (tag + "_first").c_str());
    HANDLE next = OpenEventA(SYNCHRONIZE, FALSE, (tag + "_next").c_str());
    HANDLE rest = OpenEventA(EVENT_MODIFY_STATE, FALSE, (tag + "_rest").c_str());
    HANDLE done = OpenEventA(SYNCHRONIZE, FALSE, (tag + "_done").c_str());
    if (fd < 0 || !first || !next || !rest || !done)
        return 2;
    if (!xp_file_wlock(fd))
        return 3;
    SetEvent(first);
    if (WaitForSingleObject(next, 60000) != WAIT_OBJECT_0)
        return 4;
    if (!xp_file_unlock(fd))
        return 5;
    OVERLAPPED ov{};
    ov.Offset = 1;
    if (!LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK, 0, 1000, 0, &ov))
        return 6;
    SetEvent(rest);
    return WaitForSingleObject(done, 60000) == WAIT_OBJECT_0 ? 0 : 7;
}

// The parent side: one child (each start of a Wine process costs much), and
// the events that step it.
class LockChild {
public:
    explicit LockChild(const std::string& path)
    {
        const std::string tag = "xp_lock_" + std::to_string(GetCurrentProcessId());
        for (int i = 0; i < 4; i++)
            ev_[i] = CreateEventA(nullptr, TRUE, FALSE, (tag + names[i]).c_str());
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, sizeof self);
        std::string cmd = std::string("\"") + self + "\" --lock-child \"" + path + "\" " + tag;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        if (ev_[0] && ev_[1] && ev_[2] && ev_[3] &&
            CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_))
            CloseHandle(pi_.hThread);
    }
    // Waits for the child to report the first byte locked; false when it
    // failed instead.
    bool first_locked() { return wait_for(ev_[0]); }
    // Tells it to move its lock to bytes 1 on, and waits for that.
    bool rest_locked()
    {
        SetEvent(ev_[1]);
        return wait_for(ev_[2]);
    }
    // Lets the child end; its exit code (0 when all went well).
    DWORD finish()
    {
        DWORD code = 99;
        if (pi_.hProcess) {
            SetEvent(ev_[1]);
            SetEvent(ev_[3]);
            WaitForSingleObject(pi_.hProcess, INFINITE);
            GetExitCodeProcess(pi_.hProcess, &code);
            CloseHandle(pi_.hProcess);
            pi_.hProcess = nullptr;
        }
        return code;
    }
    ~LockChild()
    {
        finish();
        for (HANDLE h : ev_)
            if (h)
                CloseHandle(h);
    }
    LockChild(const LockChild&) = delete;
    LockChild& operator=(const LockChild&) = delete;

private:
    static constexpr const char* names[4] = {"_first", "_next", "_rest", "_done"};
    bool wait_for(HANDLE ev)
    {
        if (!pi_.hProcess)
            return false;
        const HANDLE both[2] = {ev, pi_.hProcess};
        // No time limit of its own: a child that ends wakes the wait, and
        // one that hangs is the watchdog's.
        return WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0;
    }
    HANDLE ev_[4] = {};
    PROCESS_INFORMATION pi_{};
};

TEST(Locks, AgainstAChildProcess)
{
    // The child is a whole Wine process: its start alone costs close to a
    // minute.
    Watchdog dog(xptest::kLongLimit);
    const std::string path = temp_path("childlock");
    const int fd = _open(path.c_str(), _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(_write(fd, "0123456789", 10), 10);
    {
        LockChild child(path);
        ASSERT_TRUE(child.first_locked()) << "the child could not lock; exit code " << child.finish();
        const DWORD t0 = GetTickCount();
        EXPECT_FALSE(xp_file_try_wlock(fd));
        EXPECT_FALSE(xp_file_try_rlock(fd));
        EXPECT_LT(GetTickCount() - t0, 2000u) << "the try-locks waited";

        ASSERT_TRUE(child.rest_locked()) << "exit code " << child.finish();
        EXPECT_TRUE(xp_file_try_wlock(fd));
        EXPECT_TRUE(xp_file_unlock(fd));
        EXPECT_EQ(child.finish(), 0u);
    }
    _close(fd);
    DeleteFileA(path.c_str());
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
    struct Case {
        int err;
        const char* text;
    };
    const Case cases[] = {
        {WSANOTINITIALISED, "A successful WSAStartup() call must occur before using this function."},
        {WSAEINTR, "A blocking call was canceled through WSACancelBlockingCall()."},
        {WSAEFAULT, "The name parameter is not a valid part of the user address space."},
        {WSAEINPROGRESS, "The call is in progress"},
        {WSAENETDOWN, "The network subsystem has failed."},
        {WSAHOST_NOT_FOUND, "Authoritative answer host not found."},
        {WSATRY_AGAIN, "Nonauthoritative host not found, or server failure."},
        {WSANO_RECOVERY, "A nonrecoverable error occurred."},
        {WSANO_DATA, "The requested name is valid, but no data of the requested type was found."},
        {0, "Unknown Winsock error"},
        {WSAECONNREFUSED, "Unknown Winsock error"},
        {-1, "Unknown Winsock error"},
    };
    for (const auto& c : cases) {
        // Winsock's last error says something else: the argument counts.
        WSASetLastError(c.err == WSAEINTR ? WSAHOST_NOT_FOUND : WSAEINTR);
        EXPECT_STREQ(xp_hstrerror(c.err), c.text) << c.err;
    }
    sockaddr_in sin{};
    const int r = xp_resolve_host(&sin, "no-such-host.invalid");
    ASSERT_NE(r, 0);
    WSASetLastError(0);
    EXPECT_STRNE(xp_hstrerror(r), "Unknown Winsock error") << r;
}

TEST(Forms, FdLimitIsTheStdioLimit)
{
    EXPECT_EQ(xp_extend_fdlimit(), 2048);
    EXPECT_EQ(_getmaxstdio(), 2048);
    EXPECT_TRUE(xp_set_fdlimit(512));
    EXPECT_EQ(_getmaxstdio(), 512);
    // Below the runtime's floor of 20 streams: refused, nothing changes.
    EXPECT_FALSE(xp_set_fdlimit(10));
    EXPECT_EQ(_getmaxstdio(), 512);
    // Above the ceiling: cut to 2048.
    EXPECT_TRUE(xp_set_fdlimit(5000));
    EXPECT_EQ(_getmaxstdio(), 2048);
}

TEST(Forms, HttpDates)
{
    struct Case {
        time_t t;
        const char* text;
    };
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1703462400, "Mon, 25 Dec 2023 00:00:00 GMT"},
        {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        char buf[64];
        EXPECT_STREQ(xp_make_http_date(c.t, buf), c.text) << c.t;
    }
}

TEST(Forms, ClockSleepAndToday)
{
    // The 64-bit readings agree with the system clock, which has no 2038
    // limit, to the second.
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const unsigned long long sys_s =
        ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - 116444736000000000ull) /
        10000000ull;
    const unsigned long long ms = xp_time_msl();
    const unsigned long long us = xp_time_usl();
    EXPECT_GT(ms, 1700000000000ull);
    EXPECT_LE(ms / 1000ull - sys_s, 1ull);
    EXPECT_LE(us / 1000000ull - ms / 1000ull, 1ull);
    // The 32-bit form is the low half of the 64-bit one.
    const unsigned int low = static_cast<unsigned int>(xp_time_msl());
    EXPECT_LT(xp_time_ms() - low, 1000u);

    const DWORD t0 = GetTickCount();
    EXPECT_EQ(xp_psleep(100), 0);
    EXPECT_GE(GetTickCount() - t0, 80u);

    int wday = -1, year = 0;
    xp_today(&year, nullptr, nullptr, &wday);
    SYSTEMTIME st;
    GetLocalTime(&st);
    EXPECT_EQ(wday, st.wDayOfWeek);
    EXPECT_EQ(year, st.wYear);
}

// Expected values from glibc's own family, printed on Linux by a C program
// calling srand48, lrand48, mrand48, drand48, jrand48, nrand48, erand48,
// seed48 and lcong48 in exactly the order of the calls below (drand48 and
// erand48 printed with %a). long is 32 bits here, so every value fits.
TEST(Rand48, MatchesTheCLibrary)
{
    xp_srand48(0);
    for (long v : {366850414L, 1610402240L, 206956554L, 1869309841L})
        EXPECT_EQ(xp_lrand48(), v);
    for (long v : {-1815467615L, -919985179L, -1322016045L})
        EXPECT_EQ(xp_mrand48(), v);
    EXPECT_EQ(xp_drand48(), 0x1.799ddd74b458p-2);
    EXPECT_EQ(xp_drand48(), 0x1.bf705aebecd2p-1);
    xp_srand48(0x12345678);
    for (long v : {1546256890L, 132701532L, 21522806L})
        EXPECT_EQ(xp_lrand48(), v);

    struct Step {
        double value;  // a long result, or erand48's double
        unsigned short next[3];
    };
    struct Case {
        const char* name;
        double (*draw)(unsigned short*);
        unsigned short seed[3];
        Step steps[3];
    };
    const Case cases[] = {
        {"jrand48", [](unsigned short* x) { return static_cast<double>(xp_jrand48(x)); },
         {0x330E, 0xABCD, 0x1234},
         {{1702803237, {0x5101, 0xB725, 0x657E}},
          {-685110122, {0x6378, 0x0C96, 0xD72A}},
          {1517566982, {0x2A23, 0x3C06, 0x5A74}}}},
        {"nrand48", [](unsigned short* x) { return static_cast<double>(xp_nrand48(x)); },
         {0xFFFF, 0xFFFF, 0xFFFF},
         {{2147291273, {0x199E, 0x2113, 0xFFFA}},
          {579858406, {0xDC51, 0xDFCD, 0x451F}},
          {453495713, {0x9488, 0x9743, 0x360F}}}},
        {"erand48", xp_erand48,
         {1, 2, 3},
         {{0x1.c49aaf1b99ep-2, {0xE678, 0xABC6, 0x7126}},
          {0x1.0d71757fc48cp-2, {0xF123, 0x5D5F, 0x435C}},
          {0x1.4eeb35863be4p-1, {0x1DF2, 0x9AC3, 0xA775}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned short x[3] = {c.seed[0], c.seed[1], c.seed[2]};
        for (const auto& st : c.steps) {
            EXPECT_EQ(c.draw(x), st.value);
            EXPECT_EQ(x[0], st.next[0]);
            EXPECT_EQ(x[1], st.next[1]);
            EXPECT_EQ(x[2], st.next[2]);
        }
    }

    // seed48 hands back the state it replaces.
    xp_srand48(7);
    unsigned short s1[3] = {0x1111, 0x2222, 0x3333};
    const unsigned short* old = xp_seed48(s1);
    EXPECT_EQ(old[0], 0x330E);
    EXPECT_EQ(old[1], 0x0007);
    EXPECT_EQ(old[2], 0x0000);
    EXPECT_EQ(xp_lrand48(), 175951553L);

    // An all-ones multiplier and addend overflow every column of the step.
    unsigned short p[7] = {0x0001, 0x0002, 0x0003, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    xp_lcong48(p);
    for (long v : {2147385343L, 98305L, 2147385343L})
        EXPECT_EQ(xp_lrand48(), v);
    unsigned short w[3] = {0xABCD, 0x0000, 0x8000};
    EXPECT_EQ(xp_jrand48(w), -2147483647L - 1);
    EXPECT_EQ(w[0], 0x5432);
    EXPECT_EQ(xp_jrand48(w), -2147483647L - 1);
    EXPECT_EQ(w[0], 0xABCD);
    EXPECT_EQ(w[2], 0x8000);
    xp_srand48(0);  // back to the standard multiplier and addend
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--lock-child") == 0)
        return lock_child(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
