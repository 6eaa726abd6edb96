/*
 * Sends SIGUSR1 to the constructing thread from a helper thread once each period, counting
 * deliveries in a handler installed for the storm's lifetime. The destructor stops and joins the
 * sender, then restores the previous handler.
 */
#include "support/signal_storm.h"

#include <algorithm>

namespace xptest {

namespace {

// Global, because a signal handler gets no context. It is never reset, so delivered() counts
// across every storm of the process.
std::atomic<int> g_delivered{0};

void count_signal(int) { g_delivered++; }

}  // namespace

SignalStorm::SignalStorm(std::chrono::milliseconds period, std::chrono::milliseconds stop_after)
    : target_(pthread_self())
{
    struct sigaction sa {};
    // Blocking calls in the target thread are interrupted with EINTR rather than resumed.
    sa.sa_handler = count_signal;  // no SA_RESTART
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &saved_);
    thread_ = std::thread([this, period, stop_after] {
        const auto end = std::chrono::steady_clock::now() + stop_after;
        while (!stop_) {
            // A stop_after of zero runs the storm until the destructor stops it.
            if (stop_after.count() > 0 && std::chrono::steady_clock::now() >= end)
                return;
            pthread_kill(target_, SIGUSR1);
            // Short naps, so that the storm ends soon after it is told to,
            // whatever its period.
            const auto next = std::chrono::steady_clock::now() + period;
            while (!stop_ && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(std::min(period, std::chrono::milliseconds(10)));
        }
    });
}

SignalStorm::~SignalStorm()
{
    stop_ = true;
    // Joined before the old handler is restored, so the sender has stopped by then.
    thread_.join();
    sigaction(SIGUSR1, &saved_, nullptr);
}

int SignalStorm::delivered() { return g_delivered; }

void SignalStorm::wait_delivered(int count, const std::atomic<bool>& give_up)
{
    while (g_delivered < count && !give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace xptest
