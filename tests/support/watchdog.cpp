#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace xptest {

namespace {

// Taken on the test's thread: gtest's records are not meant to be read from
// another one.
std::string running_test()
{
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        return std::string(info->test_suite_name()) + "." + info->name();
    return {};
}

}  // namespace

Watchdog::Watchdog(std::chrono::milliseconds limit) : name_(running_test())
{
    start(limit);
}

Watchdog::Watchdog(std::string what, std::chrono::milliseconds limit) : name_(running_test())
{
    // A part's name alone would leave the reader of a hang or of the log
    // searching the whole suite for it.
    if (name_.empty())
        name_ = std::move(what);
    else if (!what.empty())
        name_ += " (" + what + ")";
    start(limit);
}

void Watchdog::start(std::chrono::milliseconds limit)
{
    limit_ = limit;
    begun_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this, limit] {
        std::unique_lock<std::mutex> lock(mutex_);
        started_ = true;
        cv_.notify_all();
        if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s still running after %lld ms, aborting\n",
                         name_.empty() ? "test" : name_.c_str(), static_cast<long long>(limit.count()));
            std::fflush(stderr);
            // A limit reached under load is what the log is read for.
            log(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun_));
            std::abort();
        }
    });
    // Return only once the thread runs the code above: a sanitizer's runtime
    // opens and closes descriptors of its own while a thread starts, which
    // would race with a test counting the process's descriptors.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return started_; });
}

void Watchdog::log(std::chrono::milliseconds spent) const
{
    const char* path = std::getenv("XP_WATCHDOG_LOG");
    if (!path || !*path)
        return;
    // Appended whole in one write, so that tests run side by side do not mix
    // their lines; a name too long is cut, the numbers never.
    char numbers[64];
    const int n = std::snprintf(numbers, sizeof numbers, " %lld %lld\n", static_cast<long long>(spent.count()),
                                static_cast<long long>(limit_.count()));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof numbers)
        return;
    // The line stays within the smallest stdio buffer (512 bytes in the
    // Windows runtime), which fclose writes at once.
    const std::string line = (name_.empty() ? std::string("test") : name_.substr(0, 400)) + numbers;
    if (FILE* f = std::fopen(path, "a")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    log(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun_));
}

}  // namespace xptest
