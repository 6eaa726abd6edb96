/*
 * Runs the scripted HTTP peer on a thread of its own. serve starts run, which handles each reply
 * in turn: it waits for the listener to become readable, accepts one connection and reads one
 * request with read_request. It then records the request, calls the hook, answers, and lets the
 * connection close. The test thread and run share only stop_, draining_, accepted_, and requests_
 * behind mutex_. join lets run finish its script, drain makes run give up once no connection is
 * already waiting, and stop ends it even inside a silent or held reply.
 */
#include "support/http_peer.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <strings.h>

namespace xptest {

HttpPeer::HttpPeer() = default;

HttpPeer::~HttpPeer() { stop(); }

void HttpPeer::serve(std::vector<Reply> replies)
{
    // Both flags are cleared so that a peer served again after stop or drain does not end at once.
    stop_ = false;
    draining_ = false;
    thread_ = std::thread([this, r = std::move(replies)]() mutable { run(std::move(r)); });
}

std::vector<std::string> HttpPeer::join()
{
    if (thread_.joinable())
        thread_.join();
    // The lock pairs with the push in run, and the caller gets a copy of the recorded requests.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> HttpPeer::drain()
{
    // Set before joining, so run's next wait polls without a timeout and ends as soon as no
    // connection is already waiting.
    draining_ = true;
    return join();
}

void HttpPeer::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

namespace {

// Waits for fd to become readable, giving up when stop is set; once
// draining, only what is readable at once counts.
bool wait_readable(int fd, const std::atomic<bool>& stop, const std::atomic<bool>& draining)
{
    while (!stop) {
        // The flag is read once per round, so the timeout and the give-up test below agree.
        const bool last = draining;
        int r = xptest::wait_socket_readable(fd, last ? 0 : 20);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
        if (r == 0 && last)
            return false;
    }
    return false;
}

void send_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const auto w = send(fd, p, static_cast<int>(n), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        // A send that fails or takes nothing drops the rest of the reply without any error, so the
        // client just sees a short answer.
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

std::string HttpPeer::read_request(int fd)
{
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                head_end += 4;
                // Example: a 40-byte head that ends in the empty line and carries Content-Length:
                // 5 gives head_end 40 and want 45.
                want = head_end;
                for (const auto& line : request_lines(data)) {
                    if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
                        want += strtoul(line.c_str() + 15, nullptr, 10);
                }
            }
        }
        if (head_end != std::string::npos && data.size() >= want)
            return data;
        const auto r = recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR)
            continue;
        // A failed or closed read returns what arrived so far, which is empty when the client sent
        // nothing.
        if (r <= 0)
            return data;
        data.append(buf, static_cast<size_t>(r));
    }
}

void HttpPeer::run(std::vector<Reply> replies)
{
    for (auto& reply : replies) {
        if (!wait_readable(listener_.fd(), stop_, draining_))
            return;
        // conn closes the connection at the end of each round, and that close is how the client
        // sees each reply end.
        Fd conn(static_cast<int>(accept(listener_.fd(), nullptr, nullptr)));
        if (conn.get() < 0)
            return;
        ++accepted_;
        int one = 1;
        // Nagle is off so that small pieces leave as they are sent instead of being held back for
        // more.
        setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        std::string req = read_request(conn.get());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req);
        }
        if (on_request_)
            on_request_(req);
        if (reply.silent) {
            while (!stop_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        if (reply.piece == 0) {
            send_all(conn.get(), reply.bytes.data(), reply.bytes.size());
        } else {
            // Example: 10 bytes with piece 4 go out as 4, 4 and 2 bytes, each followed by a 200
            // microsecond pause.
            for (size_t i = 0; i < reply.bytes.size(); i += reply.piece) {
                send_all(conn.get(), reply.bytes.data() + i, std::min(reply.piece, reply.bytes.size() - i));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        if (reply.hold) {
            while (!stop_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
    }
}

std::vector<std::string> request_lines(const std::string& request)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    for (;;) {
        size_t e = request.find("\r\n", pos);
        // Stopping at the first empty line keeps body text out of the lines.
        if (e == std::string::npos || e == pos)
            return lines;
        lines.push_back(request.substr(pos, e - pos));
        pos = e + 2;
    }
}

std::string request_body(const std::string& request)
{
    size_t e = request.find("\r\n\r\n");
    return e == std::string::npos ? std::string() : request.substr(e + 4);
}

}  // namespace xptest
