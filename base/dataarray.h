/* Growable array of fixed-size records stored by value in one buffer, which
 * is allocated only when the first record arrives. Records may be set up by
 * an init function and torn down by a close function; sorting and searching
 * go through the C library's qsort and bsearch. */
#ifndef XP_BASE_DATAARRAY_H
#define XP_BASE_DATAARRAY_H

#include "base/common.h"

XP_BEGIN_DECLS

/* Fills a new or replaced record from the caller's source. */
typedef void (*xp_dataarray_initfn_t)(void* record, const void* init_data);
/* Tears down a record that is removed or replaced. */
typedef void (*xp_dataarray_closefn_t)(void* record);
/* qsort/bsearch style: receives record addresses (the key first when
 * searching); 0 for equal. */
typedef int (*xp_dataarray_comprfn_t)(const void* a, const void* b);

typedef struct xp_dataarray_t {
    void* items;                     /* record i at byte i * datasize; null until the first record */
    xp_dataarray_initfn_t pfnInit;   /* may be null: copy datasize bytes from a non-null source */
    xp_dataarray_closefn_t pfnClose; /* may be null */
    int datasize;                    /* bytes per record */
    int bufsize;                     /* capacity in records; 0 without a buffer */
    int chunksize;                   /* capacity of the first buffer */
    int cnt;                         /* number of records */
} xp_dataarray_t;

/* An empty array without a buffer; chunksize and datasize are at least 1. */
XP_API void xp_init_dataarray(xp_dataarray_t* self, int chunksize, int datasize,
                              xp_dataarray_initfn_t pfnInit, xp_dataarray_closefn_t pfnClose);
/* Closes every record and frees the buffer; the structure stays the caller's. */
XP_API void xp_close_dataarray(xp_dataarray_t* self);
/* A heap-allocated array; release it with xp_destroy_dataarray. Aborts when
 * memory runs out. */
XP_API xp_dataarray_t* xp_create_dataarray(int chunksize, int datasize, xp_dataarray_initfn_t pfnInit,
                                           xp_dataarray_closefn_t pfnClose);
XP_API void xp_destroy_dataarray(xp_dataarray_t* self);

/* Applies pfnClose to every record in index order and empties the array;
 * the buffer stays. */
XP_API void xpda_clear(xp_dataarray_t* self);
/* xpda_clear, then releases the buffer; the next add allocates chunksize
 * records again. */
XP_API void xpda_reset(xp_dataarray_t* self);
/* Appends a record set up from init_data (pfnInit, else a copy of a non-null
 * source, else left unset) and returns its address, valid until the next
 * add, insert, del, uniq, reset or close. Aborts when memory runs out. */
XP_API void* xpda_add(xp_dataarray_t* self, const void* init_data);
/* Sets up a record at index (0 <= index <= cnt), moving the records from
 * index on up by one; returns its address as xpda_add does. */
XP_API void* xpda_insert(xp_dataarray_t* self, int index, const void* init_data);
/* Closes the record at index (0 <= index < cnt) and closes the gap. */
XP_API void xpda_del(xp_dataarray_t* self, int index);
/* Closes the record at index, then sets it up again from data. */
XP_API void xpda_replace(xp_dataarray_t* self, int index, const void* data);
/* qsort over the records; nothing without a buffer. */
XP_API void xpda_sort(xp_dataarray_t* self, xp_dataarray_comprfn_t compr);
/* Shrinks each run of records equal to the record kept before them to that
 * first record, closing the dropped ones in the order met. */
XP_API void xpda_uniq(xp_dataarray_t* self, xp_dataarray_comprfn_t compr);
/* bsearch for key in records sorted by compr: the index found, or -1 (also
 * without a buffer). */
XP_API int xpda_bsearch(xp_dataarray_t* self, const void* key, xp_dataarray_comprfn_t compr);

static inline int xpda_count(const xp_dataarray_t* self) { return self->cnt; }

XP_END_DECLS

#ifdef __cplusplus
/* Internal, for the library's operations that report running out of memory
 * instead of aborting: xpda_add, but null with nothing added (and nothing
 * set up) when the buffer cannot grow. */
void* __xpda_try_add(xp_dataarray_t* self, const void* init_data);
#endif

#endif
