#include "support/line_peer.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace xptest {


PeerConn::PeerConn(LinePeer& peer, Fd fd, int index) : peer_(peer), fd_(std::move(fd)), index_(index) {}

size_t PeerConn::fill()
{
    if (fd_.get() < 0 || peer_.stopping())
        return 0;
    char buf[4096];
#if defined(_WIN32)
    while (wait_socket_readable(fd_, 20) <= 0)
        if (peer_.stopping())
            return 0;
    const int n = ::recv(fd_, buf, sizeof buf, 0);
#else
    ssize_t n;
    do
        n = ::read(fd_, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
#endif
    if (n <= 0)
        return 0;
    peer_.record(index_, std::string_view(buf, static_cast<size_t>(n)));
    pending_.append(buf, static_cast<size_t>(n));
    return static_cast<size_t>(n);
}

std::string PeerConn::read_line()
{
    size_t lf;
    while ((lf = pending_.find('\n')) == std::string::npos) {
        if (fill() == 0) {
            if (pending_.empty())
                throw PeerClosed{};
            std::string rest;
            rest.swap(pending_);
            return rest;
        }
    }
    std::string line = pending_.substr(0, lf + 1);
    pending_.erase(0, lf + 1);
    return line;
}

std::string PeerConn::read_bytes(size_t n)
{
    while (pending_.size() < n)
        if (fill() == 0)
            throw PeerClosed{};
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
}

std::string PeerConn::read_to_end()
{
    while (fill() != 0) {
    }
    std::string out;
    out.swap(pending_);
    return out;
}

void PeerConn::send(std::string_view bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        const auto n = ::send(fd_, bytes.data() + off, static_cast<int>(bytes.size() - off), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw PeerClosed{};
        off += static_cast<size_t>(n);
    }
}

void PeerConn::send_bytewise(std::string_view bytes)
{
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    for (char c : bytes)
        send(std::string_view(&c, 1));
}

void PeerConn::close()
{
    {
        std::lock_guard<std::mutex> lock(peer_.mutex_);
        auto& v = peer_.live_fds_;
        v.erase(std::remove(v.begin(), v.end(), fd_.get()), v.end());
    }
    fd_.reset();
}

void PeerConn::stall()
{
    while (!peer_.stopping() && fd_.get() >= 0) {
#if defined(_WIN32)
        // No POLLRDHUP: the end shows as a readable socket whose peek finds
        // nothing (or fails); data that arrives is left unread.
        if (wait_socket_readable(fd_, 20) > 0) {
            char c;
            if (::recv(fd_, &c, 1, MSG_PEEK) <= 0)
                return;
            Sleep(20);
        }
#else
        pollfd p{fd_.get(), POLLRDHUP, 0};
        if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return;
#endif
    }
}

LinePeer::LinePeer(Script script, int rcvbuf) : script_(std::move(script))
{
    if (rcvbuf > 0)
        setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LinePeer::~LinePeer() { stop(); }

void LinePeer::accept_loop()
{
#if defined(_WIN32)
    for (;;) {
        // No accept to wake by a shutdown either: wait in short steps.
        while (wait_socket_readable(listener_.fd(), 20) <= 0)
            if (stopping())
                return;
        Fd c = listener_.accept();
#else
    // A client that goes away mid-reply must not kill the test.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
        Fd c = listener_.accept();
#endif
        if (c.get() < 0 || stopping())
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        const int index = static_cast<int>(received_.size());
        received_.emplace_back();
        live_fds_.push_back(c.get());
        ++running_;
        threads_.emplace_back([this, index, fd = c.release()]() mutable {
            {
                PeerConn conn(*this, Fd(fd), index);
                try {
                    script_(conn);
                } catch (const PeerClosed&) {
                }
                conn.close();
            }
            std::lock_guard<std::mutex> lock2(mutex_);
            --running_;
            cv_.notify_all();
        });
    }
}

void LinePeer::record(int i, std::string_view bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_[static_cast<size_t>(i)].append(bytes);
}

int LinePeer::connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(received_.size());
}

std::string LinePeer::received(int i) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return i < static_cast<int>(received_.size()) ? received_[static_cast<size_t>(i)] : std::string();
}

std::string LinePeer::received_all() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& r : received_)
        all += r;
    return all;
}

bool LinePeer::wait_idle(int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return running_ == 0; });
}

void LinePeer::stop()
{
    if (stop_.exchange(true))
        return;
#if defined(_WIN32)
    const int SHUT_RDWR = SD_BOTH;
#endif
    shutdown(listener_.fd(), SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : live_fds_)
            shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
}

}  // namespace xptest
