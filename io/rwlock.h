/* Striped reader/writer lock: one lock with many independent slots, where
 * only holders of the same slot exclude each other. Every slot shares one
 * mutex and two condition variables, so each wake-up is a broadcast and
 * waiters of other slots simply go back to sleep. */
#ifndef XP_IO_RWLOCK_H
#define XP_IO_RWLOCK_H

#include <pthread.h>

#include "base/common.h"

XP_BEGIN_DECLS

/* Who goes first on a slot. */
enum XP_RWLK_TYPE {
    /* Readers wait only for an active writer; writers wait for readers and
     * writers (a steady stream of readers can keep a writer out). */
    XP_RWLK_NATURAL = 0,
    /* Readers also wait while a writer waits; a leaving writer wakes the
     * writers first. */
    XP_RWLK_WRITER_FIRST = 1,
    /* A writer claims the slot as soon as no other writer holds it, which
     * stops new readers, then waits for the readers already inside. */
    XP_RWLK_FAIR = 2
};

/* The counters are public so that callers can watch them, but only under
 * mutex. Each slot has four signed 16-bit counters, which limits it to 32767
 * holders or waiters of a kind. */
typedef struct xp_rwlock_t {
    enum XP_RWLK_TYPE lktype;
    pthread_mutex_t mutex; /* guards every counter of every slot */
    pthread_cond_t read_cond;
    pthread_cond_t write_cond;
    short int* pReaders;        /* readers holding the slot */
    short int* pWriting;        /* writers holding (or, FAIR, having claimed) it: 0 or 1 */
    short int* pWritingWaiters; /* writers waiting */
    short int* pReadingWaiters; /* readers waiting */
} xp_rwlock_t;

/* Sets up a lock of cnt (>= 1) free slots. Aborts when memory runs out. */
XP_API void xp_init_rwlock(xp_rwlock_t* self, int cnt, enum XP_RWLK_TYPE lktype);
/* A heap lock initialised as by xp_init_rwlock; release it with
 * xp_destroy_rwlock. Aborts when memory runs out. */
XP_API xp_rwlock_t* xp_create_rwlock(int cnt, enum XP_RWLK_TYPE lktype);
/* Releases the mutex, the conditions and the counters; every slot must be
 * free and no thread may wait on the lock. */
XP_API void xp_close_rwlock(xp_rwlock_t* self);
/* Closes the lock and frees the structure. */
XP_API void xp_destroy_rwlock(xp_rwlock_t* self);

/* Lock and unlock slot index (0 .. cnt - 1, not checked). The lock does not
 * know which thread holds a slot: any thread may release it. Asking again
 * for a slot one already holds in a conflicting way waits forever. Holding
 * several slots at once is safe only when every thread takes them in
 * ascending order. An unlock of a slot not held in that mode changes nothing
 * and is logged with the "|RWLK|" tag. */
XP_API void xprwl_read_lock(xp_rwlock_t* self, int index);
XP_API void xprwl_read_unlock(xp_rwlock_t* self, int index);
XP_API void xprwl_write_lock(xp_rwlock_t* self, int index);
XP_API void xprwl_write_unlock(xp_rwlock_t* self, int index);

XP_END_DECLS

#endif
