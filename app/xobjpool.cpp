// Thread-safe object pool. The mutex is held for list and counter work only:
// constructing, preparing and resetting objects can be slow and may take
// the application's own locks, so those callbacks run outside it. Only the
// destruction done by diet and the limit, and the size callback of stat,
// run under it, because they walk the shared cache.
#include "app/xobjpool.h"

#include <cstdlib>

#include "app/objpool_common.hpp"

namespace op = xp_objpool_common;

namespace {

// Holds the pool's mutex for one scope.
class Locked {
public:
    explicit Locked(xp_xobjpool_t* pool) : m_(&pool->mutex) { pthread_mutex_lock(m_); }
    ~Locked() { pthread_mutex_unlock(m_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pthread_mutex_t* m_;
};

}  // namespace

extern "C" {

void xp_init_xobjpool(xp_xobjpool_t* self, void* (*alloc)(void), void (*_free)(void*), void (*prepare)(void*),
                      void (*release)(void*))
{
    op::init(self, alloc, _free, prepare, release);
    pthread_mutex_init(&self->mutex, nullptr);
}

xp_xobjpool_t* xp_create_xobjpool(void* (*alloc)(void), void (*_free)(void*), void (*prepare)(void*),
                                  void (*release)(void*))
{
    auto* self = static_cast<xp_xobjpool_t*>(std::malloc(sizeof(xp_xobjpool_t)));
    if (self) xp_init_xobjpool(self, alloc, _free, prepare, release);
    return self;
}

void xp_close_xobjpool(xp_xobjpool_t* self)
{
    xpxop_diet(self);
    xp_close_mempool(&self->mp);
    pthread_mutex_destroy(&self->mutex);
}

void xp_destroy_xobjpool(xp_xobjpool_t* self)
{
    if (!self) return;
    xp_close_xobjpool(self);
    std::free(self);
}

void* xpxop_alloc(xp_xobjpool_t* self)
{
    void* obj;
    bool cached;
    {
        Locked lock(self);
        self->alloccnt++;
        cached = op::pop(self, &obj);
    }
    if (!cached) obj = self->alloc();
    if (self->prepare) self->prepare(obj);
    return obj;
}

void xpxop_free(xp_xobjpool_t* self, void* obj)
{
    if (self->release) self->release(obj);
    bool cached;
    {
        Locked lock(self);
        cached = op::push(self, obj);
        self->alloccnt--;
    }
    if (!cached) self->free(obj);
}

void xpxop_diet(xp_xobjpool_t* self)
{
    Locked lock(self);
    op::diet(self);
}

void xpxop_set_cache_max(xp_xobjpool_t* self, int max)
{
    Locked lock(self);
    op::set_cache_max(self, max);
}

void xpxop_stat(xp_xobjpool_t* self, xp_xobjpool_stats_t* rv, size_t (*get_objsize)(void* obj, void* param),
                void* param)
{
    *rv = xp_xobjpool_stats_t{};
    Locked lock(self);
    for (const xp_xobjpool_item_t* item = self->free_objs; item; item = item->next) {
        size_t size = get_objsize(item->obj, param);
        if (rv->max < size) rv->max = size;
        // 0 stands for "no size seen yet".
        if (rv->min == 0 || rv->min > size) rv->min = size;
        rv->total += size;
    }
    rv->nr_free = self->freecnt;
    rv->nr_alloc = self->alloccnt;
}

}  // extern "C"
