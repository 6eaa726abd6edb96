// Fails a test that hangs instead of letting it stall the whole run: while
// the object lives, a thread waits for it; if the limit passes first, the
// thread names the test on standard error and aborts the process. Put one at
// the top of every test that blocks on a descriptor or joins a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace xptest {

class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Names what it guards in the message, instead of the running test.
    explicit Watchdog(std::string what, std::chrono::milliseconds limit = std::chrono::seconds(60));
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void start(std::chrono::milliseconds limit);

    std::mutex mutex_;
    std::condition_variable cv_;
    bool started_ = false;
    bool done_ = false;
    std::string name_;
    std::thread thread_;
};

}  // namespace xptest
