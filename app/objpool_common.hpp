// Internal: the cache work the plain and the thread-safe object pools share.
// Both pool types have the same leading fields (cache head, counters,
// callbacks, wrapper pool, limit), so one template serves both; the
// thread-safe pool adds only where its mutex is held and which callbacks run
// outside it.
#pragma once

#include "base/mempool.h"

#include <type_traits>

namespace xp_objpool_common {

template <class Pool>
using item_t = std::remove_pointer_t<decltype(Pool::free_objs)>;

template <class Pool>
void init(Pool* self, void* (*alloc)(), void (*free_fn)(void*), void (*prepare)(void*), void (*release)(void*))
{
    self->free_objs = nullptr;
    self->alloccnt = 0;
    self->freecnt = 0;
    self->alloc = alloc;
    self->free = free_fn;
    self->prepare = prepare;
    self->release = release;
    xp_init_mempool(&self->mp, static_cast<int>(sizeof(item_t<Pool>)));
    self->cachemax = 0xFFFFFFFFu;
}

// Takes the most recently cached object; false when the cache is empty (a
// cached object may itself be null, so the result cannot say it).
template <class Pool>
bool pop(Pool* self, void** obj)
{
    item_t<Pool>* item = self->free_objs;
    if (!item) return false;
    self->free_objs = item->next;
    self->freecnt--;
    *obj = item->obj;
    xpmp_free_inline(&self->mp, item);
    return true;
}

// Caches obj when the cache is below its limit; false when the caller must
// destroy it instead. That is also the answer when no memory is left for a
// wrapper: the object is destroyed rather than lost.
template <class Pool>
bool push(Pool* self, void* obj)
{
    if (self->freecnt >= self->cachemax) return false;
    auto* item = static_cast<item_t<Pool>*>(xpmp_alloc_inline(&self->mp));
    if (!item) return false;
    item->obj = obj;
    item->next = self->free_objs;
    self->free_objs = item;
    self->freecnt++;
    return true;
}

// Destroys cached objects from the head, the most recently cached first,
// until at most keep remain.
template <class Pool>
void trim(Pool* self, unsigned int keep)
{
    void* obj;
    while (self->freecnt > keep && pop(self, &obj))
        self->free(obj);
}

template <class Pool>
void diet(Pool* self)
{
    trim(self, 0);
    xpmp_diet(&self->mp);
}

template <class Pool>
void set_cache_max(Pool* self, int max)
{
    if (max < 0) return;
    self->cachemax = static_cast<unsigned int>(max);
    trim(self, self->cachemax);
    // No more wrappers than objects can ever be cached are worth keeping.
    xpmp_set_cache_max(&self->mp, max);
}

}  // namespace xp_objpool_common
