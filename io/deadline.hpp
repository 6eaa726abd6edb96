// Internal: the deadline of a timed wait, on a clock that only moves forward.
// A wait cut short without its event (a signal, a would-block after poll
// found room) goes on with the time that is left, never with the whole
// timeout again: a steady stream of signals must not hold a timed call for
// ever.
#pragma once

#include <cstdint>

namespace xp_io {

// Microseconds since an unspecified start, from the system's monotonic
// clock: a change of the wall clock neither stretches nor cuts a wait.
int64_t monotonic_us();

class Deadline {
public:
    // A negative timeout is no limit, and then the clock is never read.
    explicit Deadline(int timeout_ms)
        : unlimited_(timeout_ms < 0), end_us_(unlimited_ ? 0 : monotonic_us() + int64_t{timeout_ms} * 1000)
    {
    }

    // The timeout for the next wait: -1 without a limit, else the
    // milliseconds left, rounded up so that a wait never ends before the
    // deadline, and 0 once it has passed (a last look that does not wait).
    int remaining_ms() const
    {
        if (unlimited_)
            return -1;
        const int64_t left = end_us_ - monotonic_us();
        return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    }

    bool passed() const { return !unlimited_ && monotonic_us() >= end_us_; }

private:
    bool unlimited_;
    int64_t end_us_;
};

}  // namespace xp_io
