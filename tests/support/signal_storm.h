// Interrupts one thread with SIGUSR1 every few milliseconds while the object
// lives, through a handler installed without SA_RESTART, so blocking calls on
// that thread fail with EINTR unless something retries them.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace xptest {

class SignalStorm {
public:
    // target defaults to the constructing thread.
    explicit SignalStorm(std::chrono::milliseconds period = std::chrono::milliseconds(5));
    ~SignalStorm();
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    // Signals handled so far, in the whole process.
    static int delivered();
    // Waits until delivered() reaches count or give_up turns true. A peer
    // thread uses it to act only once the call under test has surely been
    // interrupted a few times, however slow the machine.
    static void wait_delivered(int count, const std::atomic<bool>& give_up);

private:
    pthread_t target_;
    std::atomic<bool> stop_{false};
    struct sigaction saved_;
    std::thread thread_;
};

}  // namespace xptest
