#include "support/signal_storm.h"

namespace xptest {

namespace {

std::atomic<int> g_delivered{0};

void count_signal(int) { g_delivered++; }

}  // namespace

SignalStorm::SignalStorm(std::chrono::milliseconds period) : target_(pthread_self())
{
    struct sigaction sa {};
    sa.sa_handler = count_signal;  // no SA_RESTART
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &saved_);
    thread_ = std::thread([this, period] {
        while (!stop_) {
            pthread_kill(target_, SIGUSR1);
            std::this_thread::sleep_for(period);
        }
    });
}

SignalStorm::~SignalStorm()
{
    stop_ = true;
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
