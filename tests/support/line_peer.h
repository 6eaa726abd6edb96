// A scripted peer for line protocols on loopback: it listens on 127.0.0.1,
// runs a script on its own thread for every connection it accepts, and
// records every byte each script read. Scripts read lines or byte counts,
// reply whole or one byte per segment, stall without reading, or close in
// the middle of a reply. Nothing here goes through the library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/descriptors.h"

namespace xptest {

// Thrown inside a script when the connection ends or the peer stops; the
// peer catches it and ends that script quietly.
struct PeerClosed {};

class LinePeer;

// One accepted connection, as its script sees it.
class PeerConn {
public:
    PeerConn(LinePeer& peer, Fd fd, int index);
    int index() const { return index_; }
    int fd() const { return fd_.get(); }
    // The next line, LF included (a final piece without LF at the end of the
    // data is returned as it is, then PeerClosed follows).
    std::string read_line();
    // Exactly n bytes.
    std::string read_bytes(size_t n);
    // Everything until the other side closes.
    std::string read_to_end();
    // All bytes in one send.
    void send(std::string_view bytes);
    // One byte per send with Nagle off, so each byte travels in a segment of
    // its own.
    void send_bytewise(std::string_view bytes);
    // Closes the connection now; later reads throw PeerClosed.
    void close();
    // Reads nothing more until the other side closes or the peer stops.
    void stall();

private:
    size_t fill();  // one read into pending_; 0 at the end
    LinePeer& peer_;
    Fd fd_;
    int index_;
    std::string pending_;  // read but not yet handed to the script
};

class LinePeer {
public:
    using Script = std::function<void(PeerConn&)>;
    // rcvbuf > 0 sets the listener's (and so each connection's) receive
    // buffer, to make a stalled peer fill up quickly.
    explicit LinePeer(Script script, int rcvbuf = 0);
    ~LinePeer();
    LinePeer(const LinePeer&) = delete;
    LinePeer& operator=(const LinePeer&) = delete;

    int port() const { return listener_.port(); }
    // Connections accepted so far.
    int connections() const;
    // The bytes the script of connection i has read so far.
    std::string received(int i) const;
    // All connections' bytes, in connection order.
    std::string received_all() const;
    // Waits until every script that has started has ended (their clients
    // closed), for at most the given time; false when one is still running.
    // The default is a bound for a hang, far above what a script takes on a
    // loaded machine: the wait ends as soon as the scripts do.
    bool wait_idle(int ms = 60000);
    // Ends every script (stalled ones included) and stops accepting.
    void stop();

private:
    friend class PeerConn;
    void record(int i, std::string_view bytes);
    bool stopping() const { return stop_.load(); }
    void accept_loop();

    Script script_;
    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> received_;
    std::vector<int> live_fds_;  // shut down on stop, to wake blocked reads
    int running_ = 0;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace xptest
