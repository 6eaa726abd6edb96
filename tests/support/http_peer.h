// A scripted HTTP peer on 127.0.0.1: it accepts one connection per scripted
// reply, records the exact bytes of each request (head, and as many body
// bytes as its Content-Length says), answers with the scripted bytes, whole
// or in small pieces, and closes. It does not go through the library.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"

namespace xptest {

class HttpPeer {
public:
    struct Reply {
        std::string bytes;
        size_t piece = 0;     // 0: all at once; otherwise pieces of this size with a pause between
        bool silent = false;  // read the request, never answer, keep the connection until stopped
        bool hold = false;    // after the bytes, keep the connection open until stopped
    };

    HttpPeer();
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    int port() const { return listener_.port(); }
    // Called on the peer's thread with each request as soon as it is
    // recorded (a client that dies later has still sent it). Set before serve.
    void on_request(std::function<void(const std::string&)> fn) { on_request_ = std::move(fn); }
    // Serves the replies in order, one connection each, on a thread.
    void serve(std::vector<Reply> replies);
    // Waits until every scripted reply was served (or stop), returns the
    // recorded requests.
    std::vector<std::string> join();
    // For a client that is done and has closed its connections, whose
    // requests may have stopped short of the script: serves what is already
    // waiting, then stops; returns the recorded requests.
    std::vector<std::string> drain();
    // Ends a silent connection and the thread.
    void stop();
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }

    // Reads one request from fd: up to the empty line, then Content-Length
    // bytes. Empty when the peer closed first.
    static std::string read_request(int fd);

private:
    void run(std::vector<Reply> replies);

    LoopbackListener listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> draining_{false};
    std::atomic<int> accepted_{0};
    std::function<void(const std::string&)> on_request_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Splits a request head into its lines (without CR LF); the first is the
// request line.
std::vector<std::string> request_lines(const std::string& request);
// The body after the empty line.
std::string request_body(const std::string& request);

}  // namespace xptest
