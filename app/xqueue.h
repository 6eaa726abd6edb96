/* Blocking circular queue: a bounded first-in first-out queue of pointers
 * that hands items from producer threads to consumer threads. A circular
 * queue under one mutex; consumers wait on one condition variable while it
 * is empty, producers on another while it is full, and each item moved wakes
 * at most one waiter. A shutdown refuses producers from then on but lets
 * consumers drain what is queued. */
#ifndef XP_APP_XQUEUE_H
#define XP_APP_XQUEUE_H

#include <pthread.h>

#include "base/common.h"
#include "base/queue.h"

XP_BEGIN_DECLS

typedef enum xpxcq_result {
    XP_QR_SUCCESS = 0,  /* an item was taken or stored */
    XP_QR_FAIL = 1,     /* a call that does not wait found the queue empty (get) or full (put) */
    XP_QR_TIMEOUT = 2,  /* the deadline passed while waiting */
    XP_QR_SHUTDOWN = 3  /* shut down (put: always; get: once the queue is empty) */
} xpxcq_result;

typedef struct xp_xcirqueue_t {
    pthread_mutex_t mutex; /* guards Q and shutdown */
    struct {
        pthread_cond_t data; /* consumers wait here for an item */
        pthread_cond_t slot; /* producers wait here for a free slot */
    } cond;
    xp_cirqueue_t Q;       /* the items */
    xp_bool shutdown;      /* set once by xpxcq_shutdown, never cleared */
} xp_xcirqueue_t;

/* Time-outs of the operations below are milliseconds: positive, wait at
 * most that long (one deadline for the whole call, on a clock that only
 * moves forward: setting the time of day neither stretches nor cuts it); 0,
 * do not wait; negative, wait without limit. On Linux the two condition
 * variables measure their timed waits on CLOCK_MONOTONIC. */

/* An open, empty queue of size (>= 1) slots. Aborts when memory runs out. */
XP_API void xp_init_xcirqueue(xp_xcirqueue_t* self, int size);
/* A heap queue; release it with xp_destroy_xcirqueue. Aborts when memory
 * runs out. */
XP_API xp_xcirqueue_t* xp_create_xcirqueue(int size);
/* Drops the items still queued (they stay the caller's) and destroys the
 * locks. No thread may be waiting on the queue. */
XP_API void xp_close_xcirqueue(xp_xcirqueue_t* self);
/* Closes and frees a queue of xp_create_xcirqueue; null is ignored. */
XP_API void xp_destroy_xcirqueue(xp_xcirqueue_t* self);

/* Stores data, waiting for a free slot as timeout says. XP_QR_SHUTDOWN once
 * the queue is shut down, even when a slot is free. */
XP_API xpxcq_result xpxcq_put(xp_xcirqueue_t* self, void* data, int timeout);
/* Takes the oldest item into *rv (rv required), waiting for one as timeout
 * says. Items queued before a shutdown are still delivered; XP_QR_SHUTDOWN
 * comes only from an empty, shut down queue. */
XP_API xpxcq_result xpxcq_get(xp_xcirqueue_t* self, void** rv, int timeout);

/* A batch takes several items under one locking of the queue. *ctx is the
 * caller's word that counts the items of the batch (0: no lock held):
 *   r = xpxcq_get_first(q, &item, t, &ctx);
 *   while (r == XP_QR_SUCCESS && more wanted && xpxcq_get_next(q, &item, &ctx) == XP_QR_SUCCESS) ...
 *   xpxcq_get_end(q, &ctx);   in every case
 * Between first and end the caller holds the queue's mutex: every other
 * thread's operation waits, and the caller must not call another operation
 * of the queue. */

/* Waits like xpxcq_get, except that with timeout 0 the result is only
 * XP_QR_SUCCESS or XP_QR_FAIL. On success sets *ctx to 1 and returns with
 * the queue locked; otherwise sets *ctx to 0 and leaves it unlocked. */
XP_API xpxcq_result xpxcq_get_first(xp_xcirqueue_t* self, void** rv, int timeout, void** ctx);
/* Takes one more item without waiting and counts it in *ctx; XP_QR_FAIL,
 * changing nothing, when the queue is empty. */
XP_API xpxcq_result xpxcq_get_next(xp_xcirqueue_t* self, void** rv, void** ctx);
/* Ends a batch: wakes producers for the slots it freed and unlocks the
 * queue. Does nothing when *ctx is 0, so it may follow a failed
 * xpxcq_get_first. *ctx is left as it is. */
XP_API void xpxcq_get_end(xp_xcirqueue_t* self, void** ctx);

/* Shuts the queue down for good and wakes every waiter: consumers go on
 * taking what is queued, producers return XP_QR_SHUTDOWN. */
XP_API void xpxcq_shutdown(xp_xcirqueue_t* self);

XP_END_DECLS

#endif
