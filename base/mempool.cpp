// Fixed-size block allocator with a LIFO cache of returned blocks; the fast
// paths are the header's inline functions, this file holds what touches the
// whole cache.
#include "base/mempool.h"

#include <cstdlib>

namespace {

// Every block must be able to hold the cache's link word while it sits in the cache, so block
// sizes are raised to at least a pointer's size.
constexpr int min_objsize = static_cast<int>(sizeof(void*));

// Gives a block back to whichever allocator made it: pfnFree when one is set, otherwise std::free
// for blocks from malloc.
void release(xp_mempool_t* self, void* block)
{
    if (self->pfnFree)
        self->pfnFree(block);
    else
        std::free(block);
}

}  // namespace

extern "C" {

void xp_init_mempool(xp_mempool_t* self, int objsize)
{
    self->free = nullptr;
    // For example, objsize 4 on a build with 8-byte pointers becomes 8.
    self->objsize = objsize > min_objsize ? objsize : min_objsize;
    self->alloccnt = 0;
    self->freecnt = 0;
    self->pfnAlloc = nullptr;
    self->pfnFree = nullptr;
    // The default is no cache limit, since the unsigned freecnt can never exceed this value.
    self->cachemax = 0xFFFFFFFFu;
}

void xp_close_mempool(xp_mempool_t* self) { xpmp_diet(self); }

xp_mempool_t* xp_create_mempool(int objsize)
{
    auto* mp = static_cast<xp_mempool_t*>(std::malloc(sizeof(xp_mempool_t)));
    if (mp)
        xp_init_mempool(mp, objsize);
    return mp;
}

void xp_destroy_mempool(xp_mempool_t* self)
{
    if (!self)
        return;
    xp_close_mempool(self);
    std::free(self);
}

void* xpmp_alloc(xp_mempool_t* self) { return xpmp_alloc_inline(self); }

void xpmp_free(xp_mempool_t* self, void* pobj) { xpmp_free_inline(self, pobj); }

void xpmp_diet(xp_mempool_t* self)
{
    xp_mempool_item_t* item = self->free;
    // The link is read before release because it lives inside the block being freed.
    while (item) {
        xp_mempool_item_t* next = item->next;
        release(self, item);
        item = next;
    }
    self->free = nullptr;
    self->freecnt = 0;
}

void xpmp_reset(xp_mempool_t* self, int objsize)
{
    xpmp_diet(self);
    // The cache was emptied first because its blocks have the old size.
    self->objsize = objsize > min_objsize ? objsize : min_objsize;
}

void xpmp_set_cache_max(xp_mempool_t* self, int max)
{
    if (max < 0)
        return;
    self->cachemax = static_cast<unsigned int>(max);
    // Blocks are popped from the head, so the most recently returned ones go first; for example,
    // freecnt 5 with max 2 releases three.
    while (self->freecnt > self->cachemax) {
        xp_mempool_item_t* item = self->free;
        self->free = item->next;
        self->freecnt--;
        release(self, item);
    }
}

void xpmp_set_memory_manager(xp_mempool_t* self, void* (*pfnAlloc)(int), void (*pfnFree)(void*))
{
    // The cached blocks came from the old allocator.
    xpmp_diet(self);
    self->pfnAlloc = pfnAlloc;
    self->pfnFree = pfnFree;
}

}  // extern "C"
