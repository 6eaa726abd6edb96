/* Small operating-system services: whole-file advisory locks, descriptor
 * status flags, mutex-guarded counters, a reference-counted wrapper, a
 * stopwatch, the local calendar, the wall clock, a 48-bit random generator,
 * the descriptor limit and a millisecond sleep. Only the counters and the
 * reference counter keep state meant for several threads; each guards it with
 * its own mutex. */
#ifndef XP_IO_UXUTIL_H
#define XP_IO_UXUTIL_H

#include <pthread.h>
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/time.h>
#endif

#include "base/common.h"

XP_BEGIN_DECLS

/* ---- File locks ------------------------------------------------------------
 * Each lock covers the whole file and belongs to the process, as POSIX record
 * locks do: every thread of the process shares it, and closing any descriptor
 * of the file drops it. An interrupted wait is resumed. */

/* Waits for a shared lock; xp_false when the descriptor cannot be locked. */
XP_API xp_bool xp_file_rlock(int fd);
/* Waits for an exclusive lock; xp_false when the descriptor cannot be locked. */
XP_API xp_bool xp_file_wlock(int fd);
/* Releases this process's lock; xp_false on a bad descriptor. */
XP_API xp_bool xp_file_unlock(int fd);
/* A shared lock without waiting: xp_false at once when another process holds
 * a conflicting lock (or the descriptor cannot be locked). */
XP_API xp_bool xp_file_try_rlock(int fd);
/* An exclusive lock without waiting: xp_false at once when another process
 * holds any lock on the file (or the descriptor cannot be locked). */
XP_API xp_bool xp_file_try_wlock(int fd);

/* ---- Descriptor status flags (O_NONBLOCK, O_APPEND, ...) ------------------ */

/* Sets the bits of flag. xp_true when they are all set afterwards (without a
 * change when they already were); xp_false when the flags cannot be read or
 * written. */
XP_API xp_bool xp_file_set_flag(int fd, int flag);
/* Clears the bits of flag. xp_true when none is set afterwards (without a
 * change when none was); xp_false when the flags cannot be read or written. */
XP_API xp_bool xp_file_unset_flag(int fd, int flag);

/* ---- Counters -------------------------------------------------------------- */

/* A count changed only under its mutex. Reading count directly is allowed;
 * a reader racing a change sees the value before or after it. */
typedef struct xp_interlocked_counter_t {
    pthread_mutex_t mutex;
    int count;
} xp_interlocked_counter_t;

/* A sum and the number of additions that made it; also the snapshot a caller
 * copies out of an accumulator. Both wrap modulo 2^32. */
typedef struct xp_accumulation_counter_t {
    volatile unsigned int value;
    volatile unsigned int count;
} xp_accumulation_counter_t;

typedef struct xp_interlocked_accumulation_counter_t {
    xp_accumulation_counter_t data;
    pthread_mutex_t mutex;
} xp_interlocked_accumulation_counter_t;

/* Count 0 and a mutex with default attributes. Can't fail. */
XP_API void xp_init_interlocked_counter(xp_interlocked_counter_t* self);
/* Destroys the mutex; no thread may still use the counter. */
XP_API void xp_close_interlocked_counter(xp_interlocked_counter_t* self);
XP_API void xpic_inc(xp_interlocked_counter_t* self);
XP_API void xpic_dec(xp_interlocked_counter_t* self);
/* Adds n, which may be negative. */
XP_API void xpic_inc_n(xp_interlocked_counter_t* self, int n);
XP_API void xpic_set(xp_interlocked_counter_t* self, int val);

/* Sum and count 0 and a mutex with default attributes. Can't fail. */
XP_API void xp_init_interlocked_accumulation_counter(xp_interlocked_accumulation_counter_t* self);
/* Destroys the mutex; no thread may still use the accumulator. */
XP_API void xp_close_interlocked_accumulation_counter(xp_interlocked_accumulation_counter_t* self);
/* Sum and count back to 0. */
XP_API void xpiac_reset(xp_interlocked_accumulation_counter_t* self);
/* Adds val to the sum (modulo 2^32) and 1 to the count. */
XP_API void xpiac_add(xp_interlocked_accumulation_counter_t* self, int val);

/* From snapshots taken at the start (org) and the end (cur) of an interval:
 * rv->count = additions in between, rv->value = their average, or 0 when
 * there were none. Unsigned 32-bit arithmetic, so a counter that wrapped in
 * between still gives the right differences. rv may be org or cur. Locks
 * nothing: a snapshot copied without the accumulator's mutex may pair a sum
 * and a count of different moments. */
XP_API void xp_avg_acounter(xp_accumulation_counter_t* org, xp_accumulation_counter_t* cur,
                            xp_accumulation_counter_t* rv);

/* ---- Reference counter ----------------------------------------------------- */

typedef struct xp_reference_counter_t {
    void* obj;
    void (*free_proc)(void*); /* called with obj by the last release; may be null */
    xp_interlocked_counter_t refcnt;
} xp_reference_counter_t;

/* A wrapper of obj holding one reference, or null when memory ran out (obj
 * is then not freed). */
XP_API xp_reference_counter_t* xp_create_reference_counter(void* obj, void (*free_proc)(void*));
/* Adds a reference; returns self. */
XP_API xp_reference_counter_t* xprc_addref(xp_reference_counter_t* self);
/* Drops a reference and returns how many are left. The release that leaves
 * 0 frees obj through free_proc and then the wrapper: self is invalid after
 * it. */
XP_API int xprc_release(xp_reference_counter_t* self);

/* ---- Time ------------------------------------------------------------------ */

typedef struct xp_time_diff_t {
    struct timeval old; /* the mark */
} xp_time_diff_t;

/* Stores the current time of day as the mark. */
XP_API void xp_mark_time(xp_time_diff_t* p);
/* Microseconds since the mark, modulo 2^32 as a signed number: it wraps
 * after about 35 minutes. */
XP_API int xp_diff_time(xp_time_diff_t* p);
/* Microseconds since the mark. */
XP_API long long xp_diff_timel(xp_time_diff_t* p);

/* The local date now: full year, month 1-12, day 1-31, weekday 0-6 with
 * Sunday 0. The calendar functions read the clock once and skip every null
 * pointer. */
XP_API void xp_today(int* year, int* mon, int* day, int* wday);
/* The local time now: hours 0-23, minutes, seconds. */
XP_API void xp_curtime(int* hh, int* mm, int* ss);
/* The local date and time now, from one reading of the clock. */
XP_API void xp_now(int* year, int* mon, int* day, int* hh, int* mm, int* ss);

/* Milliseconds since the epoch modulo 2^32 (wraps about every 49.7 days). */
XP_API unsigned int xp_time_ms(void);
/* Microseconds since the epoch modulo 2^32 (wraps about every 71.6 minutes). */
XP_API unsigned int xp_time_us(void);
XP_API unsigned long long xp_time_msl(void);
XP_API unsigned long long xp_time_usl(void);

/* ---- Random numbers -------------------------------------------------------- */

/* The POSIX 48-bit generator: X becomes (0x5DEECE66D * X + 0xB) mod 2^48.
 * One generator belongs to one thread at a time. */
typedef struct XP_RAND32 {
    unsigned short seed[3]; /* the 48-bit state, seed[0] least significant */
#if !defined(_WIN32)
    /* The C library's work area of its reentrant generator (its struct
     * drand48_data), kept opaque so that this header needs no extension of
     * the C library. */
    unsigned long long work[3];
#endif
} xp_rand32_t;

/* Seeds the state: seed's low 16 bits, its high 16 bits and the low 16 bits
 * of xp_time_ms(). Generators seeded alike in the same millisecond give the
 * same sequence. */
XP_API void xp_rand32_init(xp_rand32_t* rand, int seed);
/* The high 32 bits of the next state, as a signed number (jrand48). */
XP_API int xp_rand32(xp_rand32_t* rand);
/* The same value as xp_rand32, unsigned. */
XP_API unsigned int xp_rand32u(xp_rand32_t* rand);

/* ---- Limits and sleep ------------------------------------------------------ */

/* Raises the soft limit on open descriptors to the hard limit and returns
 * it, capped at 2147483647 (an unlimited hard limit gives 2147483647). When
 * the system refuses to raise it, the soft limit still in force (capped
 * alike); -1 when the limits cannot be read. */
XP_API int xp_extend_fdlimit(void);
/* Sets the soft limit on open descriptors, keeping the hard one; -1 means
 * unlimited. xp_true when the system accepts it. */
XP_API xp_bool xp_set_fdlimit(int limit);

/* Waits ms milliseconds; returns 0, or -1 when a signal cut the wait short.
 * A negative ms returns at once. */
XP_API int xp_psleep(int ms);

XP_END_DECLS

#endif
