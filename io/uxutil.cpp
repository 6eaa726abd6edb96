/* Small operating-system services: file locks, descriptor flags, counters,
 * the reference counter, clocks, the random generator, limits and sleep.
 * The 32-bit clock forms are computed in unsigned 64-bit arithmetic and then
 * cut, so their wrap-around is defined behaviour, not signed overflow. */
#include "io/uxutil.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#include <stdio.h>
#include <sys/time.h>

#include "io/rand48.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

// The opaque work area in the header stands for the C library's own.
static_assert(sizeof(drand48_data) == sizeof(xp_rand32_t::work));
static_assert(alignof(drand48_data) <= alignof(unsigned long long));
#endif

namespace {

#if defined(_WIN32)
// The runtime library's ENOSYS, stored as the system's last error.
constexpr DWORD crt_ENOSYS = 40;
// The runtime library's ceiling on open stdio streams.
constexpr int crt_max_stdio = 2048;

// A lock on the first byte only: Windows locks are mandatory byte ranges, and
// one byte at offset 0 is where every process using these functions meets.
xp_bool __xp_file_lock(int fd, DWORD flags)
{
    const intptr_t h = _get_osfhandle(fd);
    if (h == -1)
        return xp_false;
    OVERLAPPED ov;
    memset(&ov, 0, sizeof ov);
    return LockFileEx(reinterpret_cast<HANDLE>(h), flags, 0, 1, 0, &ov) ? xp_true : xp_false;
}

xp_bool __xp_file_unlock(int fd)
{
    const intptr_t h = _get_osfhandle(fd);
    if (h == -1)
        return xp_false;
    OVERLAPPED ov;
    memset(&ov, 0, sizeof ov);
    return UnlockFileEx(reinterpret_cast<HANDLE>(h), 0, 1, 0, &ov) ? xp_true : xp_false;
}

// Microseconds since the epoch from the system clock, 64 bits wide: the
// runtime's gettimeofday has 32-bit seconds and ends in 2038.
uint64_t __xp_epoch_usec()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    constexpr uint64_t epoch_ticks = 116444736000000000ull;  // 1601-01-01 to 1970-01-01, 100 ns
    return (ticks - epoch_ticks) / 10u;
}
#else

// fcntl with an int argument, resumed after a signal.
int __xp_fcntl_int(int fd, int cmd, int arg)
{
    int rc;
    do {
        rc = fcntl(fd, cmd, arg);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

xp_bool __xp_file_lock(int fd, int cmd, short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end of the file, however far it grows
    int rc;
    do {
        rc = fcntl(fd, cmd, &fl);
    } while (rc == -1 && errno == EINTR);
    return rc == -1 ? xp_false : xp_true;
}

// Clamps a resource limit to an int; RLIM_INFINITY is the largest rlim_t.
int __xp_rlim_to_int(rlim_t v) { return v > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }
#endif

struct timeval __xp_gettimeofday()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

// One reading of the clock as local time. A time the C library cannot
// convert leaves the fields zero rather than uninitialised.
#if defined(_WIN32)
// One reading of the local time, in the fields the calendar functions hand
// out (wDayOfWeek: Sunday is 0).
struct tm __xp_localtime()
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = st.wYear - 1900;
    tm.tm_mon = st.wMonth - 1;
    tm.tm_mday = st.wDay;
    tm.tm_wday = st.wDayOfWeek;
    tm.tm_hour = st.wHour;
    tm.tm_min = st.wMinute;
    tm.tm_sec = st.wSecond;
    return tm;
}
#else
struct tm __xp_localtime()
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    time_t now = time(nullptr);
    localtime_r(&now, &tm);
    return tm;
}
#endif

void __xp_put(int* dst, int v)
{
    if (dst) *dst = v;
}

void __xp_put_date(const struct tm& tm, int* year, int* mon, int* day)
{
    __xp_put(year, tm.tm_year + 1900);
    __xp_put(mon, tm.tm_mon + 1);
    __xp_put(day, tm.tm_mday);
}

void __xp_put_clock(const struct tm& tm, int* hh, int* mm, int* ss)
{
    __xp_put(hh, tm.tm_hour);
    __xp_put(mm, tm.tm_min);
    __xp_put(ss, tm.tm_sec);
}

uint64_t __xp_usec_since(const struct timeval& old)
{
    struct timeval now = __xp_gettimeofday();
    return static_cast<uint64_t>(now.tv_sec - old.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_usec - old.tv_usec);
}

}  // namespace

/* ---- File locks ------------------------------------------------------------ */

#if defined(_WIN32)
xp_bool xp_file_rlock(int fd) { return __xp_file_lock(fd, 0); }
xp_bool xp_file_wlock(int fd) { return __xp_file_lock(fd, LOCKFILE_EXCLUSIVE_LOCK); }
xp_bool xp_file_unlock(int fd) { return __xp_file_unlock(fd); }
xp_bool xp_file_try_rlock(int fd) { return __xp_file_lock(fd, LOCKFILE_FAIL_IMMEDIATELY); }
xp_bool xp_file_try_wlock(int fd) { return __xp_file_lock(fd, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY); }

/* ---- Descriptor status flags ---------------------------------------------- */

// Not supported on Windows.
xp_bool xp_file_set_flag(int, int)
{
    SetLastError(crt_ENOSYS);
    return xp_false;
}

xp_bool xp_file_unset_flag(int, int)
{
    SetLastError(crt_ENOSYS);
    return xp_false;
}
#else
xp_bool xp_file_rlock(int fd) { return __xp_file_lock(fd, F_SETLKW, F_RDLCK); }
xp_bool xp_file_wlock(int fd) { return __xp_file_lock(fd, F_SETLKW, F_WRLCK); }
xp_bool xp_file_unlock(int fd) { return __xp_file_lock(fd, F_SETLKW, F_UNLCK); }
xp_bool xp_file_try_rlock(int fd) { return __xp_file_lock(fd, F_SETLK, F_RDLCK); }
xp_bool xp_file_try_wlock(int fd) { return __xp_file_lock(fd, F_SETLK, F_WRLCK); }

/* ---- Descriptor status flags ---------------------------------------------- */

xp_bool xp_file_set_flag(int fd, int flag)
{
    int flags = __xp_fcntl_int(fd, F_GETFL, 0);
    if (flags == -1) return xp_false;
    // Only when every requested bit is there already is there nothing to do;
    // one bit of several being set must not stop the others from being set.
    if ((flags & flag) == flag) return xp_true;
    return __xp_fcntl_int(fd, F_SETFL, flags | flag) == -1 ? xp_false : xp_true;
}

xp_bool xp_file_unset_flag(int fd, int flag)
{
    int flags = __xp_fcntl_int(fd, F_GETFL, 0);
    if (flags == -1) return xp_false;
    if ((flags & flag) == 0) return xp_true;
    return __xp_fcntl_int(fd, F_SETFL, flags & ~flag) == -1 ? xp_false : xp_true;
}
#endif

/* ---- Counters -------------------------------------------------------------- */

void xp_init_interlocked_counter(xp_interlocked_counter_t* self)
{
    pthread_mutex_init(&self->mutex, nullptr);
    self->count = 0;
}

void xp_close_interlocked_counter(xp_interlocked_counter_t* self) { pthread_mutex_destroy(&self->mutex); }

void xpic_inc(xp_interlocked_counter_t* self) { xpic_inc_n(self, 1); }
void xpic_dec(xp_interlocked_counter_t* self) { xpic_inc_n(self, -1); }

void xpic_inc_n(xp_interlocked_counter_t* self, int n)
{
    pthread_mutex_lock(&self->mutex);
    // Wraps like the machine word instead of overflowing a signed int.
    self->count = static_cast<int>(static_cast<unsigned>(self->count) + static_cast<unsigned>(n));
    pthread_mutex_unlock(&self->mutex);
}

void xpic_set(xp_interlocked_counter_t* self, int val)
{
    pthread_mutex_lock(&self->mutex);
    self->count = val;
    pthread_mutex_unlock(&self->mutex);
}

void xp_init_interlocked_accumulation_counter(xp_interlocked_accumulation_counter_t* self)
{
    pthread_mutex_init(&self->mutex, nullptr);
    self->data.value = 0;
    self->data.count = 0;
}

void xp_close_interlocked_accumulation_counter(xp_interlocked_accumulation_counter_t* self)
{
    pthread_mutex_destroy(&self->mutex);
}

void xpiac_reset(xp_interlocked_accumulation_counter_t* self)
{
    pthread_mutex_lock(&self->mutex);
    self->data.value = 0;
    self->data.count = 0;
    pthread_mutex_unlock(&self->mutex);
}

void xpiac_add(xp_interlocked_accumulation_counter_t* self, int val)
{
    pthread_mutex_lock(&self->mutex);
    self->data.value = self->data.value + static_cast<unsigned>(val);
    self->data.count = self->data.count + 1u;
    pthread_mutex_unlock(&self->mutex);
}

void xp_avg_acounter(xp_accumulation_counter_t* org, xp_accumulation_counter_t* cur, xp_accumulation_counter_t* rv)
{
    // Read both snapshots before writing: rv may be one of them.
    unsigned count = cur->count - org->count;
    unsigned sum = cur->value - org->value;
    rv->count = count;
    rv->value = count ? sum / count : 0u;
}

/* ---- Reference counter ----------------------------------------------------- */

xp_reference_counter_t* xp_create_reference_counter(void* obj, void (*free_proc)(void*))
{
    auto* self = static_cast<xp_reference_counter_t*>(malloc(sizeof(xp_reference_counter_t)));
    if (!self) return nullptr;
    self->obj = obj;
    self->free_proc = free_proc;
    xp_init_interlocked_counter(&self->refcnt);
    self->refcnt.count = 1;
    return self;
}

xp_reference_counter_t* xprc_addref(xp_reference_counter_t* self)
{
    xpic_inc(&self->refcnt);
    return self;
}

int xprc_release(xp_reference_counter_t* self)
{
    pthread_mutex_lock(&self->refcnt.mutex);
    int left = --self->refcnt.count;
    pthread_mutex_unlock(&self->refcnt.mutex);
    // Only the thread that took the count to 0 gets here, and no other may
    // hold a reference any more, so the mutex can go.
    if (left == 0) {
        if (self->free_proc) self->free_proc(self->obj);
        xp_close_interlocked_counter(&self->refcnt);
        free(self);
    }
    return left;
}

/* ---- Time ------------------------------------------------------------------ */

void xp_mark_time(xp_time_diff_t* p) { p->old = __xp_gettimeofday(); }

int xp_diff_time(xp_time_diff_t* p) { return static_cast<int>(static_cast<uint32_t>(__xp_usec_since(p->old))); }

long long xp_diff_timel(xp_time_diff_t* p) { return static_cast<long long>(__xp_usec_since(p->old)); }

void xp_today(int* year, int* mon, int* day, int* wday)
{
    struct tm tm = __xp_localtime();
    __xp_put_date(tm, year, mon, day);
    __xp_put(wday, tm.tm_wday);
}

void xp_curtime(int* hh, int* mm, int* ss) { __xp_put_clock(__xp_localtime(), hh, mm, ss); }

void xp_now(int* year, int* mon, int* day, int* hh, int* mm, int* ss)
{
    struct tm tm = __xp_localtime();
    __xp_put_date(tm, year, mon, day);
    __xp_put_clock(tm, hh, mm, ss);
}

#if defined(_WIN32)
unsigned long long xp_time_msl(void) { return __xp_epoch_usec() / 1000u; }

unsigned long long xp_time_usl(void) { return __xp_epoch_usec(); }
#else
unsigned long long xp_time_msl(void)
{
    struct timeval tv = __xp_gettimeofday();
    return static_cast<unsigned long long>(tv.tv_sec) * 1000u + static_cast<unsigned long long>(tv.tv_usec) / 1000u;
}

unsigned long long xp_time_usl(void)
{
    struct timeval tv = __xp_gettimeofday();
    return static_cast<unsigned long long>(tv.tv_sec) * 1000000u + static_cast<unsigned long long>(tv.tv_usec);
}
#endif

unsigned int xp_time_ms(void) { return static_cast<unsigned int>(xp_time_msl()); }
unsigned int xp_time_us(void) { return static_cast<unsigned int>(xp_time_usl()); }

/* ---- Random numbers -------------------------------------------------------- */

void xp_rand32_init(xp_rand32_t* rand, int seed)
{
#if !defined(_WIN32)
    // A zeroed work area makes the C library load the standard multiplier
    // and addend on the first draw.
    memset(rand->work, 0, sizeof rand->work);
#endif
    unsigned s = static_cast<unsigned>(seed);
    rand->seed[0] = static_cast<unsigned short>(s & 0xFFFFu);
    rand->seed[1] = static_cast<unsigned short>(s >> 16);
    rand->seed[2] = static_cast<unsigned short>(xp_time_ms() & 0xFFFFu);
}

#if defined(_WIN32)
// The process-wide multiplier and addend of the rand48 family: the same
// sequence as the Linux build's until someone calls xp_lcong48.
int xp_rand32(xp_rand32_t* rand) { return static_cast<int>(xp_jrand48(rand->seed)); }
#else
int xp_rand32(xp_rand32_t* rand)
{
    long result = 0;
    jrand48_r(rand->seed, reinterpret_cast<drand48_data*>(rand->work), &result);
    return static_cast<int>(result);
}
#endif

unsigned int xp_rand32u(xp_rand32_t* rand) { return static_cast<unsigned int>(xp_rand32(rand)); }

/* ---- Limits and sleep ------------------------------------------------------ */

#if defined(_WIN32)
// The runtime library's limit on open stdio streams, raised to its ceiling.
// The limit in effect afterwards, as the runtime reports it.
int xp_extend_fdlimit(void)
{
    _setmaxstdio(crt_max_stdio);
    return _getmaxstdio();
}

// Never above the runtime's ceiling; true when the runtime took the limit.
xp_bool xp_set_fdlimit(int limit)
{
    return _setmaxstdio(limit < crt_max_stdio ? limit : crt_max_stdio) == -1 ? xp_false : xp_true;
}

int xp_psleep(int ms)
{
    Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms));
    return 0;
}
#else
int xp_extend_fdlimit(void)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if (rl.rlim_cur == rl.rlim_max) return __xp_rlim_to_int(rl.rlim_max);
    rlim_t soft = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    // Linux refuses any change while the hard limit is above its current
    // ceiling (lowered since); then only the soft limit in force counts.
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return __xp_rlim_to_int(soft);
    return __xp_rlim_to_int(rl.rlim_max);
}

xp_bool xp_set_fdlimit(int limit)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return xp_false;
    // Sign-extended, so -1 becomes RLIM_INFINITY.
    rl.rlim_cur = static_cast<rlim_t>(static_cast<long long>(limit));
    return setrlimit(RLIMIT_NOFILE, &rl) == 0 ? xp_true : xp_false;
}

int xp_psleep(int ms)
{
    // poll takes a negative timeout as "forever"; a sleep of a negative
    // length (a deadline already passed) must not hang the caller.
    return poll(nullptr, 0, ms < 0 ? 0 : ms);
}
#endif
