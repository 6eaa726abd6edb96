// Moves the time of day as this program, and every library it loads, reads
// it: while a TimeOfDayShift lives, gettimeofday, time and clock_gettime of
// the real-time clocks answer the system's time plus the offset. The
// system's own clock does not move, and a timed wait that the system
// measures by the time of day keeps to it: a deadline read from the moved
// clock lies the offset away from the real one, as when the clock is set
// back (a positive offset) or forward (a negative one) between the reading
// and the wait. A clock that only moves forward is left alone.
//
// The definitions below replace the C library's for the whole program (the
// library and the plug-ins bind to them ahead of it), so include this header
// in one source file of a program only.
#pragma once

#include <chrono>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <sys/time.h>

#include <atomic>
#include <ctime>
#endif

namespace xptest {

#if defined(_WIN32)
// The DLLs read their clocks inside, where no program can put a definition
// in front of the system's: tests that need the shift skip.
constexpr bool kCanMoveTimeOfDay = false;

class TimeOfDayShift {
public:
    explicit TimeOfDayShift(std::chrono::seconds) {}
};
#else
constexpr bool kCanMoveTimeOfDay = true;

inline std::atomic<long long> time_of_day_offset_us{0};

class TimeOfDayShift {
public:
    explicit TimeOfDayShift(std::chrono::seconds offset)
    {
        time_of_day_offset_us = std::chrono::duration_cast<std::chrono::microseconds>(offset).count();
    }
    ~TimeOfDayShift() { time_of_day_offset_us = 0; }
    TimeOfDayShift(const TimeOfDayShift&) = delete;
    TimeOfDayShift& operator=(const TimeOfDayShift&) = delete;
};

namespace time_of_day_detail {

template <class Fn>
Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Adds the offset to seconds and a fraction of `unit` per second.
template <class Sec, class Frac>
void shift(Sec* sec, Frac* frac, long long unit)
{
    const long long off = time_of_day_offset_us.load();
    if (off == 0)
        return;
    const long long per_us = unit / 1000000;
    long long s = static_cast<long long>(*sec) + off / 1000000;
    long long f = static_cast<long long>(*frac) + off % 1000000 * per_us;
    if (f < 0) {
        f += unit;
        s--;
    } else if (f >= unit) {
        f -= unit;
        s++;
    }
    *sec = static_cast<Sec>(s);
    *frac = static_cast<Frac>(f);
}

}  // namespace time_of_day_detail
#endif

}  // namespace xptest

#if !defined(_WIN32)
extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept
{
    using fn_t = int (*)(struct timeval*, void*);
    static const fn_t real = xptest::time_of_day_detail::next<fn_t>("gettimeofday");
    const int rc = real(tv, tz);
    if (rc == 0)
        xptest::time_of_day_detail::shift(&tv->tv_sec, &tv->tv_usec, 1000000);
    return rc;
}

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept
{
    using fn_t = int (*)(clockid_t, struct timespec*);
    static const fn_t real = xptest::time_of_day_detail::next<fn_t>("clock_gettime");
    const int rc = real(id, ts);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        xptest::time_of_day_detail::shift(&ts->tv_sec, &ts->tv_nsec, 1000000000);
    return rc;
}

extern "C" time_t time(time_t* out) noexcept
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}
#endif
