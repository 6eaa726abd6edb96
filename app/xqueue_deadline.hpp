// Internal: the absolute deadline of a timed queue operation. Kept apart so
// the carry arithmetic can be checked without waiting on a clock.
#pragma once

#include <cstdint>
#include <ctime>

namespace xp_xqueue {

// now (seconds, microseconds of the wall clock) plus timeout_ms, as the
// timespec that pthread_cond_timedwait takes. Computed in 64 bits: with a
// 32-bit long the nanosecond sum of the largest inputs is close to the limit.
constexpr timespec deadline_after(int64_t now_sec, int64_t now_usec, int timeout_ms)
{
    int64_t sec = now_sec + timeout_ms / 1000;
    int64_t nsec = (now_usec + static_cast<int64_t>(timeout_ms % 1000) * 1000) * 1000;
    sec += nsec / 1000000000;
    nsec %= 1000000000;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(nsec);
    return ts;
}

}  // namespace xp_xqueue
