// Striped reader/writer lock. The uncontended paths take the mutex, change
// one counter and release it: the waiter counters are touched only by
// threads that really wait, and a broadcast is sent only when a waiter of
// the slot is counted.
#include "io/rwlock.h"

#include <cstdlib>

namespace {

// Log lines name the module, not the build's path to it.
constexpr const char* kSourceFile = "io/rwlock";

short int* zeroed_counters(int cnt)
{
    auto* p = static_cast<short int*>(std::calloc(static_cast<size_t>(cnt), sizeof(short int)));
    if (!p) XP_OUT_OF_MEMORY();
    return p;
}

inline bool reader_must_wait(const xp_rwlock_t* self, int i)
{
    if (self->pWriting[i] != 0) return true;
    return self->lktype == XP_RWLK_WRITER_FIRST && self->pWritingWaiters[i] != 0;
}

}  // namespace

void xp_init_rwlock(xp_rwlock_t* self, int cnt, enum XP_RWLK_TYPE lktype)
{
    self->lktype = lktype;
    pthread_mutex_init(&self->mutex, nullptr);
    pthread_cond_init(&self->read_cond, nullptr);
    pthread_cond_init(&self->write_cond, nullptr);
    self->pReaders = zeroed_counters(cnt);
    self->pWriting = zeroed_counters(cnt);
    self->pWritingWaiters = zeroed_counters(cnt);
    self->pReadingWaiters = zeroed_counters(cnt);
}

xp_rwlock_t* xp_create_rwlock(int cnt, enum XP_RWLK_TYPE lktype)
{
    auto* self = static_cast<xp_rwlock_t*>(std::malloc(sizeof(xp_rwlock_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_rwlock(self, cnt, lktype);
    return self;
}

void xp_close_rwlock(xp_rwlock_t* self)
{
    pthread_mutex_destroy(&self->mutex);
    pthread_cond_destroy(&self->read_cond);
    pthread_cond_destroy(&self->write_cond);
    std::free(self->pReaders);
    std::free(self->pWriting);
    std::free(self->pWritingWaiters);
    std::free(self->pReadingWaiters);
    self->pReaders = self->pWriting = self->pWritingWaiters = self->pReadingWaiters = nullptr;
}

void xp_destroy_rwlock(xp_rwlock_t* self)
{
    xp_close_rwlock(self);
    std::free(self);
}

void xprwl_read_lock(xp_rwlock_t* self, int index)
{
    pthread_mutex_lock(&self->mutex);
    if (reader_must_wait(self, index)) {
        self->pReadingWaiters[index]++;
        do pthread_cond_wait(&self->read_cond, &self->mutex);
        while (reader_must_wait(self, index));
        self->pReadingWaiters[index]--;
    }
    self->pReaders[index]++;
    pthread_mutex_unlock(&self->mutex);
}

void xprwl_write_lock(xp_rwlock_t* self, int index)
{
    pthread_mutex_lock(&self->mutex);
    if (self->lktype == XP_RWLK_FAIR) {
        // Claim the slot first (new readers wait from here on), then let the
        // readers already inside drain.
        if (self->pWriting[index] != 0) {
            self->pWritingWaiters[index]++;
            do pthread_cond_wait(&self->write_cond, &self->mutex);
            while (self->pWriting[index] != 0);
            self->pWritingWaiters[index]--;
        }
        self->pWriting[index]++;
        while (self->pReaders[index] != 0) pthread_cond_wait(&self->write_cond, &self->mutex);
    } else {
        if (self->pWriting[index] != 0 || self->pReaders[index] != 0) {
            self->pWritingWaiters[index]++;
            do pthread_cond_wait(&self->write_cond, &self->mutex);
            while (self->pWriting[index] != 0 || self->pReaders[index] != 0);
            self->pWritingWaiters[index]--;
        }
        self->pWriting[index]++;
    }
    pthread_mutex_unlock(&self->mutex);
}

void xprwl_read_unlock(xp_rwlock_t* self, int index)
{
    pthread_mutex_lock(&self->mutex);
    if (self->pReaders[index] == 0) {
        pthread_mutex_unlock(&self->mutex);
        // The text names the lock call on purpose: it is what callers grep
        // their logs for.
        xp_logfn(xp_logparam, XP_LOGCATE_RWLK, kSourceFile, __LINE__, "Invalid xprwl_read_lock() call");
        return;
    }
    if (--self->pReaders[index] == 0) {
        // A fair writer has already claimed the slot and waits with
        // pWriting set; the other kinds count their writers as waiters.
        bool writer_waits = self->lktype == XP_RWLK_FAIR ? self->pWriting[index] != 0
                                                         : self->pWritingWaiters[index] != 0;
        if (writer_waits) pthread_cond_broadcast(&self->write_cond);
    }
    pthread_mutex_unlock(&self->mutex);
}

void xprwl_write_unlock(xp_rwlock_t* self, int index)
{
    pthread_mutex_lock(&self->mutex);
    if (self->pWriting[index] == 0) {
        pthread_mutex_unlock(&self->mutex);
        xp_logfn(xp_logparam, XP_LOGCATE_RWLK, kSourceFile, __LINE__, "Invalid xprwl_write_unlock() call");
        return;
    }
    self->pWriting[index]--;
    if (self->lktype == XP_RWLK_WRITER_FIRST) {
        if (self->pWritingWaiters[index] > 0) pthread_cond_broadcast(&self->write_cond);
        else if (self->pReadingWaiters[index] > 0) pthread_cond_broadcast(&self->read_cond);
    } else {
        if (self->pReadingWaiters[index] > 0) pthread_cond_broadcast(&self->read_cond);
        if (self->pWritingWaiters[index] > 0) pthread_cond_broadcast(&self->write_cond);
    }
    pthread_mutex_unlock(&self->mutex);
}
