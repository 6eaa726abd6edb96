/* Thread-safe object pool: the object pool's design with its cache and
 * counters under one mutex. The mutex covers only list and counter work;
 * alloc, prepare and release (and free when an object is refused) run
 * outside it, so they may take locks of their own. */
#ifndef XP_APP_XOBJPOOL_H
#define XP_APP_XOBJPOOL_H

#include <pthread.h>
#include <stdint.h>

#include "base/common.h"
#include "base/mempool.h"

XP_BEGIN_DECLS

/* A cache wrapper: one cached object. */
typedef struct xp_xobjpool_item_t {
    struct xp_xobjpool_item_t* next;
    void* obj;
} xp_xobjpool_item_t;

typedef struct xp_xobjpool_t {
    xp_xobjpool_item_t* free_objs; /* the cache, most recently cached first */
    unsigned int alloccnt;         /* objects handed out and not given back */
    unsigned int freecnt;          /* objects in the cache */
    void* (*alloc)(void);          /* creates an object; required */
    void (*free)(void*);           /* destroys an object; required */
    void (*prepare)(void*);        /* run on every object handed out; may be null */
    void (*release)(void*);        /* run on every object given back; may be null */
    xp_mempool_t mp;               /* source of the cache wrappers */
    unsigned int cachemax;         /* most objects cached; 0xFFFFFFFF: no limit */
    pthread_mutex_t mutex;         /* guards free_objs, the counters, cachemax and mp */
} xp_xobjpool_t;

/* What xpxop_stat reports. */
typedef struct xp_xobjpool_stats {
    size_t max;      /* largest cached object */
    size_t min;      /* smallest cached object; 0 when nothing is cached */
    uint64_t total;  /* sum of the cached objects' sizes */
    size_t nr_free;  /* objects in the cache */
    size_t nr_alloc; /* objects handed out */
} xp_xobjpool_stats_t;

/* An empty pool with no cache limit. alloc and _free are required, prepare
 * and release may be null. Can't fail. */
XP_API void xp_init_xobjpool(xp_xobjpool_t* self, void* (*alloc)(void), void (*_free)(void*),
                             void (*prepare)(void*), void (*release)(void*));
/* A heap pool, or null when memory ran out; release it with
 * xp_destroy_xobjpool. */
XP_API xp_xobjpool_t* xp_create_xobjpool(void* (*alloc)(void), void (*_free)(void*), void (*prepare)(void*),
                                         void (*release)(void*));
/* Destroys the cached objects and the mutex. No other thread may still use
 * the pool; objects still handed out stay the caller's. */
XP_API void xp_close_xobjpool(xp_xobjpool_t* self);
/* Closes and frees a pool of xp_create_xobjpool; null is ignored. */
XP_API void xp_destroy_xobjpool(xp_xobjpool_t* self);

/* The most recently cached object, or a new one from alloc when the cache is
 * empty; alloc and prepare run outside the pool's mutex. */
XP_API void* xpxop_alloc(xp_xobjpool_t* self);
/* Takes an object back: release runs first, outside the mutex; then the
 * object is cached while the cache is below its limit, else destroyed with
 * free, again outside the mutex. */
XP_API void xpxop_free(xp_xobjpool_t* self, void* obj);
/* Destroys every cached object and lets go of the cached wrappers. free
 * runs under the pool's mutex and must not call the pool. */
XP_API void xpxop_diet(xp_xobjpool_t* self);
/* Caches at most max objects from now on, destroying the most recently
 * cached ones beyond it (free runs under the mutex and must not call the
 * pool); the memory pool keeps at most max spare wrappers. A negative max is
 * ignored. */
XP_API void xpxop_set_cache_max(xp_xobjpool_t* self, int max);
/* Fills rv with the sizes of the cached objects, as get_objsize(obj, param)
 * tells them, and the two counters. get_objsize runs under the pool's mutex
 * and must not call the pool. */
XP_API void xpxop_stat(xp_xobjpool_t* self, xp_xobjpool_stats_t* rv,
                       size_t (*get_objsize)(void* obj, void* param), void* param);

XP_END_DECLS

#endif
