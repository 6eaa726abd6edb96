// The monotonic clock of timed waits, and condition variables that wait by
// it. Apart from the descriptor I/O so that a driver plug-in, which links
// only what it uses, can wait by this clock without taking in sockets.
#include "io/deadline.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cerrno>
#include <ctime>

#if defined(_WIN32)
int64_t xp_io::monotonic_us()
{
    // The counter's rate is fixed at boot. Whole seconds and the rest are
    // scaled apart, so the product cannot overflow however long it has run.
    static const int64_t freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const int64_t ticks = c.QuadPart;
    return ticks / freq * 1000000 + ticks % freq * 1000000 / freq;
}

// The threads library's absolute timed waits measure on the time of day
// whatever clock the condition is given, so these waits are relative: each
// for what is left by the performance counter, in whole milliseconds
// rounded up. A wait that still times out a little before the deadline (or
// was cut to INT_MAX milliseconds) waits again for the rest, so it is never
// taken for the deadline nor for a wake-up.
int xp_io::cond_init_monotonic(pthread_cond_t* cond) { return pthread_cond_init(cond, nullptr); }

bool xp_io::cond_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, const Deadline& deadline)
{
    if (deadline.unlimited()) {
        pthread_cond_wait(cond, mutex);
        return false;
    }
    for (;;) {
        const int ms = deadline.remaining_ms();
        if (ms == 0)
            return true;
        timespec rel{};
        rel.tv_sec = static_cast<time_t>(ms / 1000);
        rel.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
        if (pthread_cond_timedwait_relative_np(cond, mutex, &rel) != ETIMEDOUT)
            return false;
    }
}
#else
int64_t xp_io::monotonic_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The condition's timed waits measure on CLOCK_MONOTONIC, the clock of
// monotonic_us(), so the end of a Deadline is the absolute time they take.
int xp_io::cond_init_monotonic(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

bool xp_io::cond_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, const Deadline& deadline)
{
    if (deadline.unlimited()) {
        pthread_cond_wait(cond, mutex);
        return false;
    }
    const int64_t end = deadline.end_us();
    timespec abstime{};
    abstime.tv_sec = static_cast<time_t>(end / 1000000);
    abstime.tv_nsec = static_cast<long>(end % 1000000 * 1000);
    return pthread_cond_timedwait(cond, mutex, &abstime) == ETIMEDOUT;
}
#endif
