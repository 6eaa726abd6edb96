// Object pool for one thread: a LIFO cache of finished objects in wrappers
// recycled by an embedded memory pool.
#include "app/objpool.h"

#include <cstdlib>

#include "app/objpool_common.hpp"

namespace op = xp_objpool_common;

extern "C" {

// Wraps the shared cache template for a pool without locking: xpop_alloc reuses the newest cached
// object or calls alloc, and xpop_free caches a returned object or destroys it. After init, only
// these two change alloccnt.
void xp_init_objpool(xp_objpool_t* self, void* (*alloc)(void), void (*_free)(void*), void (*prepare)(void*),
                     void (*release)(void*))
{
    op::init(self, alloc, _free, prepare, release);
}

xp_objpool_t* xp_create_objpool(void* (*alloc)(void), void (*_free)(void*), void (*prepare)(void*),
                                void (*release)(void*))
{
    auto* self = static_cast<xp_objpool_t*>(std::malloc(sizeof(xp_objpool_t)));
    if (self) xp_init_objpool(self, alloc, _free, prepare, release);
    return self;
}

void xp_close_objpool(xp_objpool_t* self)
{
    // Cached objects go first: trimming hands their wrappers back to the memory pool, which must
    // still be open.
    xpop_diet(self);
    xp_close_mempool(&self->mp);
}

void xp_destroy_objpool(xp_objpool_t* self)
{
    if (!self) return;
    xp_close_objpool(self);
    std::free(self);
}

void* xpop_alloc(xp_objpool_t* self)
{
    self->alloccnt++;
    void* obj;
    // pop's bool, not obj, tells an empty cache, since a cached object may itself be null.
    if (!op::pop(self, &obj)) obj = self->alloc();
    if (self->prepare) self->prepare(obj);
    return obj;
}

void xpop_free(xp_objpool_t* self, void* obj)
{
    if (self->release) self->release(obj);
    // release has already run, so a refused object (cache at cachemax, or no wrapper memory) goes
    // straight to free.
    if (!op::push(self, obj)) self->free(obj);
    self->alloccnt--;
}

void xpop_diet(xp_objpool_t* self) { op::diet(self); }

void xpop_set_cache_max(xp_objpool_t* self, int max) { op::set_cache_max(self, max); }

}  // extern "C"
