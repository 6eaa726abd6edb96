// Fails a test that hangs instead of letting it stall the whole run: while
// the object lives, a thread waits for it; if the limit passes first, the
// thread names the test on standard error and aborts the process. Put one at
// the top of every test that blocks on a descriptor or joins a thread.
//
// A watchdog turns a hang into a failure; it must never time a test. Its
// limit is one of the two below, far above what the test costs on two loaded
// cores under the sanitizers: with XP_WATCHDOG_LOG naming a file, every
// watchdog appends a line "<name> <elapsed ms> <limit ms>" to it as it ends,
// and as it fires, so that a run of the whole suite shows which limits are
// too close. Use it instead of an alarm or a timed wait of the test's own:
// those name nothing and log nothing.
//
// Made while a test runs, its name begins with that test's (suite and name);
// a name given by the caller follows in parentheses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace xptest {

// The bound of a test that costs at most a few seconds under the
// sanitizers: far above what such a test takes on two loaded cores.
inline constexpr std::chrono::seconds kHangLimit{120};
// The bound of a test that costs tens of seconds under the sanitizers: one
// that refuses each allocation in turn (some in a child process each), or
// runs a signal storm across many timed waits; and of one that starts a
// second program (a death test's child, a child process) in the Windows
// build, where each start of a Wine process under the emulator costs close
// to a minute. ctest's own time-out of a test program (tests/CMakeLists.txt)
// stays above it.
inline constexpr std::chrono::seconds kLongLimit{900};

class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit = kHangLimit);
    // Also names what it guards, for a test that has more than one, or one
    // inside a death test's child process. Such a child that ends as the
    // test expects, by an abort, ends its watchdog too without a line in the
    // log: the test's own watchdog, in the parent, logs for it.
    explicit Watchdog(std::string what, std::chrono::milliseconds limit = kHangLimit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void start(std::chrono::milliseconds limit);
    void log(std::chrono::milliseconds spent) const;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool started_ = false;
    bool done_ = false;
    std::string name_;
    std::chrono::milliseconds limit_{0};
    std::chrono::steady_clock::time_point begun_;
    std::thread thread_;
};

}  // namespace xptest
