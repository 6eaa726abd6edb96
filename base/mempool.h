/* Fixed-size block allocator with a cache of returned blocks. A returned
 * block is linked into the cache through its own first bytes, which is why
 * a block is never smaller than a pointer; the cache is last-in first-out so
 * the most recently freed (cache-warm) block is handed out first. */
#ifndef XP_BASE_MEMPOOL_H
#define XP_BASE_MEMPOOL_H

#include <stdlib.h>

#include "base/common.h"

XP_BEGIN_DECLS

/* The link word a cached block holds in its first bytes. */
typedef struct xp_mempool_item_t {
    struct xp_mempool_item_t* next;
} xp_mempool_item_t;

typedef struct xp_mempool_t {
    xp_mempool_item_t* free; /* cached blocks, most recently returned first */
    int objsize;             /* size of every block, at least a pointer's */
    unsigned int alloccnt;   /* blocks handed out and not yet returned */
    unsigned int freecnt;    /* blocks in the cache */
    void* (*pfnAlloc)(int);  /* null: malloc */
    void (*pfnFree)(void*);  /* null: free */
    unsigned int cachemax;   /* most blocks the cache keeps; 0xFFFFFFFF: no limit */
} xp_mempool_t;

/* An empty pool of blocks of objsize bytes (at least a pointer's), standard
 * allocator, unlimited cache. Can't fail. */
XP_API void xp_init_mempool(xp_mempool_t* self, int objsize);
/* Frees the cached blocks. Blocks still handed out stay the caller's. */
XP_API void xp_close_mempool(xp_mempool_t* self);
/* A new heap pool, or null when memory ran out; release it with
 * xp_destroy_mempool. */
XP_API xp_mempool_t* xp_create_mempool(int objsize);
/* Closes and frees a pool of xp_create_mempool; null is ignored. */
XP_API void xp_destroy_mempool(xp_mempool_t* self);

/* A block of objsize bytes with unspecified content, or null when the
 * allocator failed (a failure is not counted as handed out). */
XP_API void* xpmp_alloc(xp_mempool_t* self);
/* Takes back a block of this pool: cached while the cache has room, else
 * released. Null is ignored. */
XP_API void xpmp_free(xp_mempool_t* self, void* pobj);
/* Releases every cached block. */
XP_API void xpmp_diet(xp_mempool_t* self);
/* Releases the cache and sets a new block size (at least a pointer's).
 * Blocks handed out before must not be returned afterwards. */
XP_API void xpmp_reset(xp_mempool_t* self, int objsize);
/* Limits the cache to max blocks, releasing the most recently returned ones
 * beyond it. A negative max is ignored. */
XP_API void xpmp_set_cache_max(xp_mempool_t* self, int max);
/* Releases the cache with the current free function, then uses pfnAlloc and
 * pfnFree (null for either: the standard one). */
XP_API void xpmp_set_memory_manager(xp_mempool_t* self, void* (*pfnAlloc)(int), void (*pfnFree)(void*));

static inline void* xpmp_alloc_inline(xp_mempool_t* self)
{
    xp_mempool_item_t* item = self->free;
    if (item) {
        self->free = item->next;
        self->freecnt--;
    } else {
        item = (xp_mempool_item_t*)(self->pfnAlloc ? self->pfnAlloc(self->objsize) : malloc((size_t)self->objsize));
        if (!item)
            return NULL;
    }
    self->alloccnt++;
    return item;
}

static inline void xpmp_free_inline(xp_mempool_t* self, void* pobj)
{
    if (!pobj)
        return;
    if (self->freecnt < self->cachemax) {
        xp_mempool_item_t* item = (xp_mempool_item_t*)pobj;
        item->next = self->free;
        self->free = item;
        self->freecnt++;
    } else if (self->pfnFree) {
        self->pfnFree(pobj);
    } else {
        free(pobj);
    }
    self->alloccnt--;
}

XP_END_DECLS

#endif
