/* Resource pool: records resources with the function that releases each and
 * releases them together, newest first, so that a resource built on an
 * earlier one goes first. An entry's index stays valid until the list is cut
 * below it (pop, pop_ex, clear); released or forgotten entries stay in the
 * list as dead entries. Roll back to an earlier point with xprp_last_index
 * before and xprp_pop_ex after. */
#ifndef XP_BASE_RESPOOL_H
#define XP_BASE_RESPOOL_H

#include <stdarg.h>

#include "base/common.h"

XP_BEGIN_DECLS

typedef struct xp_rpitem_t {
    void (*pfnFree)(void*); /* null once released or forgotten (a dead entry) */
    void* pobj;             /* the resource; may be null */
} xp_rpitem_t;

typedef struct xp_respool_t {
    int cnt;             /* entries in use, live or dead */
    int bufsize;         /* room of the list; 16 at start, doubled when full */
    xp_rpitem_t* rpbuf;  /* entries in registration order */
} xp_respool_t;

/* The release function of the memory the pool allocates itself (free). */
XP_API void __xp_free(void* p);

/* An empty pool with room for 16 entries. Aborts when memory runs out. */
XP_API void xp_init_respool(xp_respool_t* self);
/* Releases every live entry, newest first, and frees the list. */
XP_API void xp_close_respool(xp_respool_t* self);
/* A new heap pool, or null when memory ran out; release it with
 * xp_destroy_respool. */
XP_API xp_respool_t* xp_create_respool(void);
/* Closes and frees a pool of xp_create_respool; null is ignored. */
XP_API void xp_destroy_respool(xp_respool_t* self);

/* Releases every live entry, newest first, and empties the list; its room
 * is kept. */
XP_API void xprp_clear(xp_respool_t* self);
/* xprp_clear, then shrinks the list back to 16 entries. */
XP_API void xprp_reset(xp_respool_t* self);

/* Registers pobj (null too: pfnFree then receives null) and returns it, so
 * that a registration can wrap the call producing the resource. Aborts when
 * the list cannot grow, since the resource could be neither recorded nor
 * handed back as a failure. */
XP_API void* xprp_add(xp_respool_t* self, void* pobj, void (*pfnFree)(void*));

/* Registers pobj only when it is not null; returns pobj. */
static inline void* __xprp_add_if_object_is_not_null_(xp_respool_t* self, void* pobj, void (*pfnFree)(void*))
{
    return pobj ? xprp_add(self, pobj, pfnFree) : pobj;
}
/* Index of the newest entry, -1 when empty: the point to roll back to. */
static inline int xprp_last_index(const xp_respool_t* self) { return self->cnt - 1; }
/* Drops every entry without releasing anything. */
static inline void xprp_forget_all(xp_respool_t* self) { self->cnt = 0; }

/* Index of the newest live entry holding pobj, or -1. */
XP_API int xprp_search(const xp_respool_t* self, void* pobj);
/* Marks a live entry dead without releasing it; xp_false for an index out
 * of range or a dead entry. */
XP_API xp_bool xprp_forget(xp_respool_t* self, int idx);
/* xprp_forget of the newest live entry holding pobj; xp_false when none. */
XP_API xp_bool xprp_forget_obj(xp_respool_t* self, void* pobj);
/* Releases a live entry now and marks it dead (it stays in the list);
 * xp_false for an index out of range or a dead entry. */
XP_API xp_bool xprp_free(xp_respool_t* self, int idx);
/* xprp_free of the newest live entry holding pobj; xp_false when none. */
XP_API xp_bool xprp_free_obj(xp_respool_t* self, void* pobj);
/* Releases the newest live entry and cuts the list below it (dead entries
 * above it go too); xp_false, with the list emptied, when none is live. */
XP_API xp_bool xprp_pop(xp_respool_t* self);
/* Releases every live entry after idx, newest first, and cuts the list to
 * idx + 1 entries; a negative idx releases everything, an idx at or past the
 * newest entry does nothing. */
XP_API void xprp_pop_ex(xp_respool_t* self, int idx);

/* Memory owned by the pool (released with __xp_free). A failed allocation
 * returns null and is registered as a null resource. */
XP_API void* xprp_malloc(xp_respool_t* self, int size);
XP_API void* xprp_calloc(xp_respool_t* self, int nelem, int size);
/* Resizes pool memory (a size of 0 keeps a 1-byte block). When the block
 * moved, its old entry is forgotten and the new block registered as the
 * newest; when the allocator fails, the old block stays registered and
 * valid, and the result is null. A null ptr allocates anew. */
XP_API void* xprp_realloc(xp_respool_t* self, void* ptr, int size);
/* A pool-owned copy of str; null for a null str (nothing registered). The
 * string functions below fail as xprp_malloc does. */
XP_API char* xprp_strdup(xp_respool_t* self, const char* str);
/* A pool-owned s1 followed by s2. */
XP_API char* xprp_strcat(xp_respool_t* self, const char* s1, const char* s2);
/* A pool-owned concatenation of the strings up to a null pointer ("" for
 * none). */
#if defined(__GNUC__)
XP_API char* xprp_strcat_v(xp_respool_t* self, ...) __attribute__((sentinel));
#else
XP_API char* xprp_strcat_v(xp_respool_t* self, ...);
#endif
/* Pool-owned formatted text (the formatting engine's directives). */
XP_API char* xprp_vprintf(xp_respool_t* self, const char* fmt, va_list ap);
XP_API char* xprp_printf(xp_respool_t* rp, const char* fmt, ...);

XP_END_DECLS

#ifdef __cplusplus
/* Internal, for callers that can report running out of memory.
 * __xp_try_init_respool is xp_init_respool, but false (self untouched) when
 * the list cannot be had; __xprp_try_add is xprp_add, but false, with
 * nothing registered, when the list cannot grow. */
bool __xp_try_init_respool(xp_respool_t* self);
bool __xprp_try_add(xp_respool_t* self, void* pobj, void (*pfnFree)(void*));
#endif

#endif
