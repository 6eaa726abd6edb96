/* Growable array of pointer-sized elements in one heap buffer that doubles
 * when full. The array may own its elements through a duplicate function
 * (applied on store) and a free function (applied on removal); forget and
 * drain remove without freeing. Indexes are never checked against the count. */
#ifndef XP_BASE_ARRAY_H
#define XP_BASE_ARRAY_H

#include "base/common.h"

XP_BEGIN_DECLS

/* Applied to a value when the array stores it; the result is what is kept. */
typedef void* (*xp_array_dupfn_t)(const void* data);
/* Applied to a stored value when the array removes it. */
typedef void (*xp_array_freefn_t)(void* data);
/* Receives two stored values (not their slots): the searched key first;
 * 0 for equal, negative when the first orders first. */
typedef int (*xp_array_comprfn_t)(const void* a, const void* b);

typedef struct xp_array_t {
    void** items;             /* slots 0 .. cnt-1 are in use */
    xp_array_dupfn_t dupfn;   /* may be null: store the value itself */
    xp_array_freefn_t freefn; /* may be null: removing frees nothing */
    int bufsize;              /* capacity of items, in slots */
    int chunksize;            /* capacity given at init; xpar_reset returns to it */
    int cnt;                  /* number of elements */
} xp_array_t;

/* Sets up an empty array with a buffer of chunksize (>= 1) slots. Aborts
 * when memory runs out. */
XP_API void xp_init_array(xp_array_t* self, int chunksize, xp_array_dupfn_t dupfn,
                          xp_array_freefn_t freefn);
/* Frees every element through freefn, then the buffer. The structure itself
 * stays the caller's. */
XP_API void xp_close_array(xp_array_t* self);
/* A heap-allocated array initialised as by xp_init_array; release it with
 * xp_destroy_array. Aborts when memory runs out. */
XP_API xp_array_t* xp_create_array(int chunksize, xp_array_dupfn_t dupfn, xp_array_freefn_t freefn);
/* Closes the array and frees the structure. */
XP_API void xp_destroy_array(xp_array_t* self);

/* Applies freefn to every element in index order, then empties the array;
 * the capacity stays. */
XP_API void xpar_clear(xp_array_t* self);
/* xpar_clear, then shrinks (or grows) the buffer back to chunksize slots. */
XP_API void xpar_reset(xp_array_t* self);
/* Empties the array without applying freefn: the caller keeps the elements. */
XP_API void xpar_forget_all(xp_array_t* self);
/* Makes room for at least size elements, doubling the capacity; never shrinks. */
XP_API void xpar_ensure(xp_array_t* self, int size);
/* Appends all of src's elements, in order, and leaves src empty with its
 * buffer. Neither array's dupfn or freefn is applied; self != src. */
XP_API void xpar_drain_from(xp_array_t* self, xp_array_t* src);
/* Sorts ascending by compr with a three-way-partition quicksort; not stable.
 * Recursion depth stays logarithmic whatever the input. */
XP_API void xpar_sort(xp_array_t* self, xp_array_comprfn_t compr);
/* Shrinks each run of elements equal to the element kept before them to
 * that first element; dropped elements go through freefn in the order met. */
XP_API void xpar_uniq(xp_array_t* self, xp_array_comprfn_t compr);
/* Reverses the whole array. */
XP_API void xpar_reverse(xp_array_t* self);
/* Reverses the elements from start to end, both inclusive; nothing when
 * start >= end. */
XP_API void xpar_reverse_ex(xp_array_t* self, int start, int end);

/* Appends dupfn(data), or data itself without dupfn. */
XP_API void xpar_add(xp_array_t* self, const void* data);
/* Stores dupfn(data) (or data) at index, 0 <= index <= cnt, moving the
 * elements from index on up one slot. */
XP_API void xpar_insert(xp_array_t* self, int index, const void* data);
/* Frees the element at index (0 <= index < cnt) through freefn and closes
 * the gap. */
XP_API void xpar_del(xp_array_t* self, int index);
/* Frees the element at index through freefn first, then stores dupfn(data)
 * (or data) in its slot; so data must not be the element it replaces when
 * freefn is set. */
XP_API void xpar_replace(xp_array_t* self, int index, const void* data);
/* Index of an element equal to key (compr(key, element)) in an array sorted
 * by compr, or -1. Arrays of up to 5 elements are scanned linearly and give
 * the lowest matching index; otherwise any equal element may be returned. */
XP_API int xpar_bsearch(xp_array_t* self, const void* key, xp_array_comprfn_t compr);
/* Splits str in place and appends (through xpar_add) a pointer to each token;
 * every token points into str. opt holds XP_TOKENIZE_TRIM, _SKIP_EMPTY and
 * _DMAP (base/util.h); without _DMAP, delimiters is a text of at least one
 * character, with it a 256-entry map whose entry 0 is set. Nothing happens
 * for a null or empty str. */
XP_API void xpar_tokenize(xp_array_t* self, char* str, const char* delimiters, int opt);

static inline int xpar_count(const xp_array_t* self) { return self->cnt; }
/* The element at i; i is not checked. */
static inline void* xpar_item(const xp_array_t* self, int i) { return self->items[i]; }
/* The slot buffer itself; valid until the next operation that may grow it. */
static inline void** xpar_items(const xp_array_t* self) { return self->items; }
/* The last element, or null when the array is empty. */
static inline void* xpar_last_item(const xp_array_t* self)
{
    return self->cnt > 0 ? self->items[self->cnt - 1] : NULL;
}

XP_END_DECLS

#ifdef __cplusplus
/* Internal, for the library's operations that report running out of memory
 * instead of aborting. Each returns false (or null) and changes nothing when
 * memory ran out; otherwise each is its public namesake. */
bool __xp_try_init_array(xp_array_t* self, int chunksize, xp_array_dupfn_t dupfn,
                         xp_array_freefn_t freefn);
xp_array_t* __xp_try_create_array(int chunksize, xp_array_dupfn_t dupfn, xp_array_freefn_t freefn);
bool __xpar_try_add(xp_array_t* self, const void* data);
#endif

#endif
