// Internal: the deadline of a timed wait, on a clock that only moves forward.
// A wait cut short without its event (a signal, a would-block after poll
// found room) goes on with the time that is left, never with the whole
// timeout again: a steady stream of signals must not hold a timed call for
// ever.
#pragma once

#include <pthread.h>

#include <climits>
#include <cstdint>

namespace xp_io {

// Microseconds since an unspecified start, from the system's monotonic
// clock: a change of the wall clock neither stretches nor cuts a wait.
int64_t monotonic_us();

class Deadline {
public:
    // A negative timeout is no limit, and then the clock is never read.
    // Wider than an int for the null driver's SLEEP, which counts 32 bits
    // unsigned.
    explicit Deadline(int64_t timeout_ms)
        : unlimited_(timeout_ms < 0), end_us_(unlimited_ ? 0 : monotonic_us() + timeout_ms * 1000)
    {
    }

    // The timeout for the next wait: -1 without a limit, else the
    // milliseconds left, rounded up so that a wait never ends before the
    // deadline (at most INT_MAX: a longer one is waited out in turns), and 0
    // once it has passed (a last look that does not wait).
    int remaining_ms() const
    {
        if (unlimited_)
            return -1;
        const int64_t left = end_us_ - monotonic_us();
        if (left <= 0)
            return 0;
        const int64_t ms = (left + 999) / 1000;
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

    bool passed() const { return !unlimited_ && monotonic_us() >= end_us_; }

    bool unlimited() const { return unlimited_; }
    // The end on the monotonic_us() scale; meaningless when unlimited.
    int64_t end_us() const { return end_us_; }

private:
    bool unlimited_;
    int64_t end_us_;
};

// A condition variable whose timed waits (cond_wait_until) measure on the
// clock of monotonic_us(). Returns what pthread_cond_init returns.
int cond_init_monotonic(pthread_cond_t* cond);

// Waits on cond, whose mutex the caller holds, for a wake-up or the
// deadline; without a limit, for a wake-up only. True once the deadline has
// passed, never before it; false for a wake-up, spurious ones included (the
// caller looks again and may wait on with the same deadline). cond must
// come from cond_init_monotonic.
bool cond_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, const Deadline& deadline);

}  // namespace xp_io
