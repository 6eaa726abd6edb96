/*
 * Starts a thread that waits up to the limit for the destructor to set done_; if that never
 * happens, it prints the guarded name and the limit to standard error and aborts.
 */
#include "support/test_watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace xptest {

Watchdog::Watchdog(std::string what, std::chrono::seconds limit)
{
    thread_ = std::thread([this, what = std::move(what), limit] {
        std::unique_lock<std::mutex> lk(mu_);
        // The predicate is checked before waiting, so a destructor that ran first ends the wait at
        // once.
        if (cv_.wait_for(lk, limit, [this] { return done_; })) return;
        std::fprintf(stderr, "watchdog: \"%s\" still running after %lld s, presumed deadlocked\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    });
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Set under the mutex, so the waiting thread cannot miss the notification between checking
        // done_ and blocking.
        done_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

}  // namespace xptest
