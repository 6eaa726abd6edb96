// Blocking circular queue. One deadline per call, on a clock that only moves
// forward, so neither spurious wake-ups nor a time of day set back or forward
// stretch or cut a wait; one signal per item moved, so a put wakes one
// consumer and a get one producer; broadcasts only where several waiters
// may proceed (a batch that freed several slots, and the shutdown).
#include "app/xqueue.h"

#include <cstdint>
#include <cstdlib>

#include "io/deadline.hpp"

namespace {

// A consumer's wait for an item, with the mutex held. The queue is tried
// before the flag so that items stored before a shutdown are delivered.
// flag_when_not_waiting says whether a call with time-out 0 reports a shut
// down, empty queue as such (get) or as a plain failure (the batch).
xpxcq_result take(xp_xcirqueue_t* self, void** rv, int timeout, const xp_io::Deadline& deadline,
                  bool flag_when_not_waiting)
{
    for (;;) {
        if (xpcq_get(&self->Q, rv)) return XP_QR_SUCCESS;
        if (timeout == 0) return flag_when_not_waiting && self->shutdown ? XP_QR_SHUTDOWN : XP_QR_FAIL;
        if (self->shutdown) return XP_QR_SHUTDOWN;
        if (xp_io::cond_wait_until(&self->cond.data, &self->mutex, deadline)) {
            // A put's one signal may have gone to this waiter just as its
            // deadline passed. Look once more, or that item would stay queued
            // while other consumers sleep.
            if (xpcq_get(&self->Q, rv)) return XP_QR_SUCCESS;
            return self->shutdown ? XP_QR_SHUTDOWN : XP_QR_TIMEOUT;
        }
    }
}

inline uintptr_t batch_count(void* const* ctx) { return reinterpret_cast<uintptr_t>(*ctx); }

}  // namespace

extern "C" {

void xp_init_xcirqueue(xp_xcirqueue_t* self, int size)
{
    xp_init_cirqueue(&self->Q, size);
    pthread_mutex_init(&self->mutex, nullptr);
    xp_io::cond_init_monotonic(&self->cond.data);
    xp_io::cond_init_monotonic(&self->cond.slot);
    self->shutdown = xp_false;
}

xp_xcirqueue_t* xp_create_xcirqueue(int size)
{
    auto* self = static_cast<xp_xcirqueue_t*>(std::malloc(sizeof(xp_xcirqueue_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_xcirqueue(self, size);
    return self;
}

void xp_close_xcirqueue(xp_xcirqueue_t* self)
{
    xp_close_cirqueue(&self->Q);
    pthread_mutex_destroy(&self->mutex);
    pthread_cond_destroy(&self->cond.data);
    pthread_cond_destroy(&self->cond.slot);
}

void xp_destroy_xcirqueue(xp_xcirqueue_t* self)
{
    if (!self) return;
    xp_close_xcirqueue(self);
    std::free(self);
}

xpxcq_result xpxcq_put(xp_xcirqueue_t* self, void* data, int timeout)
{
    const xp_io::Deadline deadline(timeout);
    pthread_mutex_lock(&self->mutex);
    xpxcq_result r;
    if (self->shutdown) {
        r = XP_QR_SHUTDOWN;
    } else {
        for (;;) {
            if (xpcq_put(&self->Q, data)) {
                r = XP_QR_SUCCESS;
                break;
            }
            if (timeout == 0) {
                r = XP_QR_FAIL;
                break;
            }
            if (xp_io::cond_wait_until(&self->cond.slot, &self->mutex, deadline)) {
                // A get's one signal may have come with the deadline: use the
                // slot it freed rather than leave it to producers that sleep.
                if (self->shutdown)
                    r = XP_QR_SHUTDOWN;
                else
                    r = xpcq_put(&self->Q, data) ? XP_QR_SUCCESS : XP_QR_TIMEOUT;
                break;
            }
            if (self->shutdown) {
                r = XP_QR_SHUTDOWN;
                break;
            }
        }
    }
    if (r == XP_QR_SUCCESS) pthread_cond_signal(&self->cond.data);
    pthread_mutex_unlock(&self->mutex);
    return r;
}

xpxcq_result xpxcq_get(xp_xcirqueue_t* self, void** rv, int timeout)
{
    const xp_io::Deadline deadline(timeout);
    pthread_mutex_lock(&self->mutex);
    xpxcq_result r = take(self, rv, timeout, deadline, true);
    if (r == XP_QR_SUCCESS) pthread_cond_signal(&self->cond.slot);
    pthread_mutex_unlock(&self->mutex);
    return r;
}

xpxcq_result xpxcq_get_first(xp_xcirqueue_t* self, void** rv, int timeout, void** ctx)
{
    const xp_io::Deadline deadline(timeout);
    pthread_mutex_lock(&self->mutex);
    xpxcq_result r = take(self, rv, timeout, deadline, false);
    if (r == XP_QR_SUCCESS) {
        // The caller keeps the mutex; xpxcq_get_end wakes the producers.
        *ctx = reinterpret_cast<void*>(uintptr_t{1});
        return r;
    }
    *ctx = nullptr;
    pthread_mutex_unlock(&self->mutex);
    return r;
}

xpxcq_result xpxcq_get_next(xp_xcirqueue_t* self, void** rv, void** ctx)
{
    if (!xpcq_get(&self->Q, rv)) return XP_QR_FAIL;
    *ctx = reinterpret_cast<void*>(batch_count(ctx) + 1);
    return XP_QR_SUCCESS;
}

void xpxcq_get_end(xp_xcirqueue_t* self, void** ctx)
{
    const uintptr_t n = batch_count(ctx);
    if (n == 0) return;
    if (n == 1)
        pthread_cond_signal(&self->cond.slot);
    else
        pthread_cond_broadcast(&self->cond.slot);
    pthread_mutex_unlock(&self->mutex);
}

void xpxcq_shutdown(xp_xcirqueue_t* self)
{
    pthread_mutex_lock(&self->mutex);
    self->shutdown = xp_true;
    pthread_cond_broadcast(&self->cond.data);
    pthread_cond_broadcast(&self->cond.slot);
    pthread_mutex_unlock(&self->mutex);
}

}  // extern "C"
