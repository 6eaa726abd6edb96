// Real descriptors for I/O tests: owned descriptors, socketpairs and pipes,
// threads that feed or drain one end, a listening loopback TCP socket, and
// the process's open-descriptor count and CPU time for leak and spin checks.
// Nothing here goes through the library, so it can check the library.
#pragma once

#if defined(_WIN32)
// Descriptors are runtime-library descriptors (files, pipes) or Winsock
// sockets, told apart as the library does: a value the runtime library does
// not know is a socket. Socket pairs are loopback TCP (or UDP) pairs.
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string>
#include <thread>

#if defined(_WIN32) && !defined(MSG_NOSIGNAL)
#define MSG_NOSIGNAL 0  // Windows raises no SIGPIPE: nothing to keep away
#endif

namespace xptest {

// Waits up to ms milliseconds for the socket fd to become readable: > 0
// readable, 0 not within ms, < 0 failed. Windows wakes no read that blocks
// when another thread shuts the socket down, so peers read after short
// waits and look at their stop in between.
int wait_socket_readable(int fd, int ms);

// Owns one descriptor and closes it when destroyed (-1 owns nothing).
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    operator int() const { return fd_; }
    int release();     // hands the descriptor over without closing it
    void reset(int fd = -1);  // closes the one owned, if any, and takes fd

private:
    int fd_;
};

// A connected AF_UNIX socket pair (type SOCK_STREAM by default); aborts the
// test when the system refuses.
struct SocketPair {
    explicit SocketPair(int type = SOCK_STREAM);
    Fd a, b;
};

// A pipe: bytes written to w are read from r.
struct Pipe {
    Pipe();
    Fd r, w;
};

#if !defined(_WIN32)  // Windows cannot tell a socket's blocking mode
void set_nonblocking(int fd, bool on);
bool is_nonblocking(int fd);
// Sends into a stream socket until the system takes no more, so it polls as
// not writable; the blocking mode is left as it was.
void fill_send_queue(int fd);
#endif

// n bytes that differ from one position to the next (not periodic at small
// powers of two), so a lost, doubled or reordered chunk shows up.
std::string pattern(size_t n, unsigned seed = 1);

// What a writer thread does with its descriptor once the data is out (or a
// write failed): nothing, close it (it was handed over), or shut down the
// sending side of a socket so the peer sees the end and can still answer.
enum class Finish { Keep, Close, ShutdownWrite };

// Writes data to fd from a thread of its own in pieces of at most chunk
// bytes, blocking as the descriptor does, then finishes as asked. SIGPIPE is
// blocked on that thread, so a closed reader ends the writing with an error
// instead of killing the test.
class WriterThread {
public:
    WriterThread(int fd, std::string data, Finish finish, size_t chunk = 4096);
    ~WriterThread() { join(); }
    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;

    // Waits for the thread; returns the bytes written (all of data unless a
    // write failed).
    size_t join();

private:
    int fd_;
    std::string data_;
    Finish finish_;
    size_t chunk_;
    size_t written_ = 0;
    std::thread thread_;
};

// Reads fd on a thread of its own until the end of the data, an error or
// limit bytes, then closes fd when it was handed over.
class ReaderThread {
public:
    ReaderThread(int fd, bool close_when_done, size_t limit = static_cast<size_t>(-1));
    ~ReaderThread() { join(); }
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;

    // Waits for the thread; returns everything it read.
    const std::string& join();

private:
    int fd_;
    bool close_;
    size_t limit_;
    std::string data_;
    std::thread thread_;
};

// A TCP socket bound to an ephemeral port of 127.0.0.1 and listening with
// the given backlog; nothing is accepted unless the test asks.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 16);
    int port() const { return port_; }
    int fd() const { return fd_.get(); }
    // Blocks for the next connection (use a watchdog).
    Fd accept();

private:
    Fd fd_;
    int port_ = 0;
};

// The descriptors open in this process now (entries of /proc/self/fd; on
// Windows the runtime library's open descriptors, sockets not included).
int count_open_fds();
// CPU time used by the whole process so far, all threads, in seconds.
double process_cpu_seconds();

}  // namespace xptest
