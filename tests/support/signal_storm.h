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
    // The target is the constructing thread. A positive stop_after ends the
    // storm after that long (the object still restores the handler when it
    // goes): a call that would wait for as long as signals come then
    // returns late, and the test can say so instead of hanging.
    explicit SignalStorm(std::chrono::milliseconds period = std::chrono::milliseconds(5),
                         std::chrono::milliseconds stop_after = std::chrono::milliseconds(0));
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

// Signal periods against a timed call of kStormTimeoutMs: far more often
// than the timeout, and only a little more often, so that a wait which
// started its whole timeout again at each signal would never end.
inline constexpr int kStormTimeoutMs = 1000;
inline constexpr std::chrono::milliseconds kStormPeriods[] = {
    std::chrono::milliseconds(10), std::chrono::milliseconds(100), std::chrono::milliseconds(400),
    std::chrono::milliseconds(900)};
// How long such a call may take in all: generous for a loaded machine, yet
// far short of what a wait restarted by every signal takes.
inline constexpr std::chrono::milliseconds kStormBound = std::chrono::milliseconds(kStormTimeoutMs + 3000);

struct StormRun {
    int result;
    std::chrono::milliseconds elapsed;
    int signals;  // handled while the call ran
};

// Runs call (returning int) on this thread under a storm of period that
// stops at kStormBound, and times it.
template <class Call>
StormRun run_under_storm(std::chrono::milliseconds period, Call&& call)
{
    const int before = SignalStorm::delivered();
    SignalStorm storm(period, kStormBound);
    const auto start = std::chrono::steady_clock::now();
    const int r = call();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return {r, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed), SignalStorm::delivered() - before};
}

}  // namespace xptest
