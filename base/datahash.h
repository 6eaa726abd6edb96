/* Record hash table: the by-value sibling of the chained table. Each item
 * carries a fixed-size key area and a fixed-size data area inside its own
 * allocation; the data area is padded to be aligned for any type, and both
 * areas keep their addresses for the item's whole life. */
#ifndef XP_BASE_DATAHASH_H
#define XP_BASE_DATAHASH_H

#include "base/common.h"
#include "base/hash.h"

XP_BEGIN_DECLS

/* Fills an area (key or data) from the caller's value. The bytes it leaves
 * must be movable: an update sets the new value up in a scratch area and
 * moves it into the item, so an init function must not keep the area's own
 * address (a self-pointer, a lock) inside it. */
typedef void (*xp_datahash_initfn_t)(void* area, const void* value);
/* Tears an area down before the item is removed or set up again. */
typedef void (*xp_datahash_closefn_t)(void* area);

typedef struct xp_datahashitem_t {
    struct xp_datahashitem_t* next;
    /* keysize bytes of key area, padding, then the data area (see
     * __xpdh_data_area) */
    unsigned char key[];
} xp_datahashitem_t;

typedef struct xp_datahash_t {
    xp_datahashitem_t** table; /* hashsize chain heads */
    int hashsize;
    int keysize;
    int itemsize; /* keysize + the data size given at creation */
    int itemcount;
    xp_datahash_initfn_t pfnInitKey; /* null copies keysize bytes of a non-null key */
    xp_datahash_closefn_t pfnCloseKey;
    xp_datahash_initfn_t pfnInitData; /* null copies the data size of non-null data */
    xp_datahash_closefn_t pfnCloseData;
    xp_hash_hashfn_t pfnHash;   /* null: the rotate hash over all keysize bytes */
    xp_hash_comprfn_t pfnCompr; /* null: memcmp over keysize bytes */
} xp_datahash_t;

/* Enumerator over a range of buckets; it holds positions only. */
typedef struct xp_datahashenum_t {
    xp_datahash_t* ht;
    int idx;                     /* current bucket */
    xp_datahashitem_t* phi;      /* current item */
    xp_datahashitem_t* prev_phi; /* item before phi in its chain, null at the head */
    int end;                     /* bucket limit, exclusive */
} xp_datahashenum_t;

#ifdef __cplusplus
#define XP_DATAHASH_ALIGN alignof(max_align_t)
#else
#define XP_DATAHASH_ALIGN _Alignof(max_align_t)
#endif

/* Offset of the data area in an item of ht: behind the key area, rounded up
 * so that any type can live there. */
static inline size_t __xpdh_data_offset(const xp_datahash_t* ht)
{
    size_t end = offsetof(xp_datahashitem_t, key) + (size_t)ht->keysize;
    return (end + XP_DATAHASH_ALIGN - 1) & ~(size_t)(XP_DATAHASH_ALIGN - 1);
}

/* The data area of an item of ht. */
static inline void* __xpdh_data_area(const xp_datahash_t* ht, xp_datahashitem_t* item)
{
    return (unsigned char*)item + __xpdh_data_offset(ht);
}

/* Sets up an empty table of hashsize (>= 1) buckets whose items hold keysize
 * key bytes and datasize data bytes. Null functions select the built-in
 * behaviour (byte copies, nothing to close, rotate hash, memcmp). Aborts when
 * memory runs out. */
XP_API void xp_init_datahash(xp_datahash_t* self, int hashsize, xp_hash_hashfn_t pfnHash,
                             xp_hash_comprfn_t pfnCompr, int keysize,
                             xp_datahash_initfn_t pfnInitKey, xp_datahash_closefn_t pfnCloseKey,
                             int datasize, xp_datahash_initfn_t pfnInitData,
                             xp_datahash_closefn_t pfnCloseData);
/* A heap table initialised as by xp_init_datahash; release it with
 * xp_destroy_datahash. Aborts when memory runs out. */
XP_API xp_datahash_t* xp_create_datahash(int hashsize, xp_hash_hashfn_t pfnHash,
                                         xp_hash_comprfn_t pfnCompr, int keysize,
                                         xp_datahash_initfn_t pfnInitKey,
                                         xp_datahash_closefn_t pfnCloseKey, int datasize,
                                         xp_datahash_initfn_t pfnInitData,
                                         xp_datahash_closefn_t pfnCloseData);
/* Clears the table, then frees the bucket array; the structure stays the
 * caller's. */
XP_API void xp_close_datahash(xp_datahash_t* self);
/* Closes the table and frees the structure. */
XP_API void xp_destroy_datahash(xp_datahash_t* self);
/* Removes every item (close key, then close data, bucket by bucket); the
 * table stays usable. */
XP_API void xpdh_clear(xp_datahash_t* self);

static inline int xpdh_count(const xp_datahash_t* self) { return self->itemcount; }

/* Inserts; false, with nothing called or changed, when the key is present. */
XP_API xp_bool xpdh_put(xp_datahash_t* self, const void* key, const void* data);
/* Inserts, or sets the present item up again in place (its areas keep their
 * addresses). The new key and data are set up in a scratch area before the
 * old ones are closed and are then moved in byte for byte, so key and data
 * may point into the item itself or at values the close functions release. */
XP_API void xpdh_update(xp_datahash_t* self, const void* key, const void* data);
/* Find-or-insert; returns the item's data area. *created (when given) tells
 * whether the key was absent; a present item is left untouched and data is
 * ignored. Null data without an init function leaves a new data area unset. */
XP_API void* xpdh_new(xp_datahash_t* self, const void* key, const void* data, xp_bool* created);
/* Removes the first item of the key (close functions applied); false when
 * absent. */
XP_API xp_bool xpdh_del(xp_datahash_t* self, const void* key);
/* The data area of the key's item, valid until the item is removed, or null. */
XP_API void* xpdh_get(xp_datahash_t* self, const void* key);
XP_API xp_bool xpdh_contains(xp_datahash_t* self, const void* key);
/* Fills rv with the addresses of the key's key area and data area; false
 * (rv untouched) when absent. */
XP_API xp_bool xpdh_get_pair(xp_datahash_t* self, const void* key, xp_key_data_pair_t* rv);

/* Visits the buckets max(start, 0) .. min(end, hashsize) - 1 in order, each
 * chain from its head. The pair handed to pfnView lives for that call only;
 * the areas it points at live as long as the item. Stops at the first visit
 * that returns false; returns the number of visits that returned true. */
XP_API int xpdh_enumerate_ex(xp_datahash_t* self, xp_hash_viewfn_t pfnView, void* param, int start,
                             int end);
XP_API int xpdh_enumerate(xp_datahash_t* self, xp_hash_viewfn_t pfnView, void* param);
/* Mean and variance of the items' depths in their chains (1 for a head);
 * both 0.0 for an empty table. */
XP_API void xpdh_statistic(xp_datahash_t* self, double* mean, double* variance);

/* Enumerator over all buckets, positioned before the first item. */
XP_API void xp_init_datahashenum(xp_datahashenum_t* self, xp_datahash_t* ht);
/* Enumerator over buckets start .. end - 1 (clipped to the table). */
XP_API void xp_init_datahashenum_ex(xp_datahashenum_t* self, xp_datahash_t* ht, int start, int end);
/* Heap enumerators; release with xp_destroy_datahashenum. Abort when memory
 * runs out. */
XP_API xp_datahashenum_t* xp_create_datahashenum(xp_datahash_t* ht);
XP_API xp_datahashenum_t* xp_create_datahashenum_ex(xp_datahash_t* ht, int start, int end);
/* Nothing to release: an enumerator holds positions only. */
XP_API void xp_close_datahashenum(xp_datahashenum_t* self);
XP_API void xp_destroy_datahashenum(xp_datahashenum_t* self);
/* Steps to the next item; false at the end of the range (then it stays so). */
XP_API xp_bool xpdhe_next(xp_datahashenum_t* self);
/* Removes the current item (close functions applied) and steps to the one
 * after it; false when none is left in the range. */
XP_API xp_bool xpdhe_del(xp_datahashenum_t* self);
/* Key area and data area of the current item, after a true xpdhe_next or
 * xpdhe_del. */
static inline void* xpdhe_key(const xp_datahashenum_t* self) { return self->phi->key; }
static inline void* xpdhe_data(const xp_datahashenum_t* self)
{
    return __xpdh_data_area(self->ht, self->phi);
}

XP_END_DECLS

#endif
