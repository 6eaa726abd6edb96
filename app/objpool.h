/* Object pool for one thread: a last-in first-out cache of objects the
 * application has finished with, so the next request reuses one instead of
 * constructing it. The pool knows its objects only through four callbacks;
 * the cache's wrapper records come from an embedded memory pool, so caching
 * an object allocates nothing once the pool is warm. */
#ifndef XP_APP_OBJPOOL_H
#define XP_APP_OBJPOOL_H

#include "base/common.h"
#include "base/mempool.h"

XP_BEGIN_DECLS

/* A cache wrapper: one cached object. */
typedef struct xp_objpool_item_t {
    struct xp_objpool_item_t* next;
    void* obj;
} xp_objpool_item_t;

typedef struct xp_objpool_t {
    xp_objpool_item_t* free_objs; /* the cache, most recently cached first */
    unsigned int alloccnt;        /* objects handed out and not given back */
    unsigned int freecnt;         /* objects in the cache */
    void* (*alloc)(void);         /* creates an object; required */
    void (*free)(void*);          /* destroys an object; required */
    void (*prepare)(void*);       /* run on every object handed out; may be null */
    void (*release)(void*);       /* run on every object given back; may be null */
    xp_mempool_t mp;              /* source of the cache wrappers */
    unsigned int cachemax;        /* most objects cached; 0xFFFFFFFF: no limit */
} xp_objpool_t;

/* An empty pool with no cache limit. alloc and _free are required, prepare
 * and release may be null. Can't fail. */
XP_API void xp_init_objpool(xp_objpool_t* self, void* (*alloc)(void), void (*_free)(void*),
                            void (*prepare)(void*), void (*release)(void*));
/* A heap pool, or null when memory ran out; release it with
 * xp_destroy_objpool. */
XP_API xp_objpool_t* xp_create_objpool(void* (*alloc)(void), void (*_free)(void*), void (*prepare)(void*),
                                       void (*release)(void*));
/* Destroys the cached objects. Objects still handed out stay the caller's
 * and see no callback. */
XP_API void xp_close_objpool(xp_objpool_t* self);
/* Closes and frees a pool of xp_create_objpool; null is ignored. */
XP_API void xp_destroy_objpool(xp_objpool_t* self);

/* The most recently cached object, or a new one from alloc when the cache is
 * empty; prepare runs on it either way. The result of alloc is handed out
 * as it is. */
XP_API void* xpop_alloc(xp_objpool_t* self);
/* Takes an object back: release runs on it, then it is cached while the
 * cache is below its limit, else destroyed with free. An object that did not
 * come from the pool, or comes back twice, is not detected. */
XP_API void xpop_free(xp_objpool_t* self, void* obj);
/* Destroys every cached object (release is not run again) and lets go of
 * the cached wrappers. */
XP_API void xpop_diet(xp_objpool_t* self);
/* Caches at most max objects from now on, destroying the most recently
 * cached ones beyond it; the memory pool keeps at most max spare wrappers.
 * A negative max is ignored. */
XP_API void xpop_set_cache_max(xp_objpool_t* self, int max);

XP_END_DECLS

#endif
