#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace xptest {

Watchdog::Watchdog(std::chrono::milliseconds limit)
{
    // The name is taken here, on the test's thread: gtest's records are not
    // meant to be read from another one.
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        name_ = std::string(info->test_suite_name()) + "." + info->name();
    start(limit);
}

Watchdog::Watchdog(std::string what, std::chrono::milliseconds limit) : name_(std::move(what))
{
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
            std::abort();
        }
    });
    // Return only once the thread runs the code above: a sanitizer's runtime
    // opens and closes descriptors of its own while a thread starts, which
    // would race with a test counting the process's descriptors.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return started_; });
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (const char* path = std::getenv("XP_WATCHDOG_LOG")) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begun_);
        // Appended whole in one write, so that tests run side by side do
        // not mix their lines.
        char line[512];
        const int n = std::snprintf(line, sizeof line, "%s %lld %lld\n", name_.empty() ? "test" : name_.c_str(),
                                    static_cast<long long>(spent.count()), static_cast<long long>(limit_.count()));
        if (FILE* f = std::fopen(path, "a")) {
            std::fwrite(line, 1, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1, f);
            std::fclose(f);
        }
    }
}

}  // namespace xptest
