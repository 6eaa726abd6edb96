/* Bag of pointers in slots whose indexes never change while a pointer is
 * stored. Free slots form a chain threaded through the slot array itself (a
 * free slot holds the address of the next free one), so a slot is occupied
 * exactly when its value lies outside the slot array; null is storable, but
 * no stored pointer may point into the bag's own slot array. */
#ifndef XP_BASE_PTRBAG_H
#define XP_BASE_PTRBAG_H

#include <stdint.h>

#include "base/common.h"

XP_BEGIN_DECLS

/* Applied to a pointer when it is stored; the result is what is kept. */
typedef void* (*xp_ptrbag_dupfn_t)(const void* data);
/* Applied to a stored pointer when it is deleted or cleared. */
typedef void (*xp_ptrbag_freefn_t)(void* data);

typedef struct xp_ptrbag_t {
    void** items;              /* len slots */
    int len;                   /* number of slots */
    int cnt;                   /* number of stored pointers */
    int insidx;                /* slots from insidx on have never been handed out */
    void** empty;              /* most recently freed slot, or the end marker */
    xp_ptrbag_dupfn_t fndup;   /* may be null: store the pointer itself */
    xp_ptrbag_freefn_t fnfree; /* may be null */
} xp_ptrbag_t;

/* A position in a bag: idx is the current slot, -1 before the first. */
typedef struct xp_ptrbagenum_t {
    xp_ptrbag_t* bag;
    int idx;
} xp_ptrbagenum_t;

/* An empty bag of initlen (>= 1) slots; the array doubles when all slots
 * are taken. Aborts when memory runs out. */
XP_API void xp_init_ptrbag(xp_ptrbag_t* self, int initlen, xp_ptrbag_dupfn_t fndup, xp_ptrbag_freefn_t fnfree);
/* A heap-allocated bag; release it with xp_destroy_ptrbag. */
XP_API xp_ptrbag_t* xp_create_ptrbag(int initlen, xp_ptrbag_dupfn_t fndup, xp_ptrbag_freefn_t fnfree);
/* Clears the bag, then frees the slot array; the structure stays the caller's. */
XP_API void xp_close_ptrbag(xp_ptrbag_t* self);
XP_API void xp_destroy_ptrbag(xp_ptrbag_t* self);

/* Applies fnfree to every stored pointer in index order and forgets all
 * slots: the next add returns index 0. The array keeps its size. */
XP_API void xppb_clear(xp_ptrbag_t* self);
/* Stores fndup(data), or data itself, and returns its slot index, valid until
 * the slot is deleted, forgotten or the bag cleared. The most recently freed
 * slot is reused first. Aborts when memory runs out. */
XP_API int xppb_add(xp_ptrbag_t* self, const void* data);
/* Applies fnfree to the pointer in slot idx (which must be occupied) and
 * frees the slot. */
XP_API void xppb_del(xp_ptrbag_t* self, int idx);
/* Frees the occupied slot idx without applying fnfree. */
XP_API void xppb_forget(xp_ptrbag_t* self, int idx);
/* Stores the pointer of slot idx (below insidx) through data; false, storing
 * nothing, when the slot is free. */
XP_API xp_bool xppb_get(xp_ptrbag_t* self, int idx, void** data);

/* Whether value, read from a slot, marks an occupied slot. */
static inline xp_bool xppb_is_valid_item(const xp_ptrbag_t* self, const void* value)
{
    uintptr_t v = (uintptr_t)value;
    uintptr_t first = (uintptr_t)self->items;
    uintptr_t end = first + (uintptr_t)self->len * sizeof(void*);
    return (v < first || v >= end) ? xp_true : xp_false;
}
/* The raw value of slot idx: a stored pointer or a free-chain link. */
static inline void* xppb_item(const xp_ptrbag_t* self, int idx) { return self->items[idx]; }
/* The raw value of the enumerator's current slot. */
static inline void* xppbe_item(const xp_ptrbagenum_t* self) { return self->bag->items[self->idx]; }

/* Puts the enumerator before the first slot. */
XP_API void xp_init_ptrbagenum(xp_ptrbagenum_t* self, xp_ptrbag_t* bag);
/* A heap-allocated enumerator; release it with xp_destroy_ptrbagenum. */
XP_API xp_ptrbagenum_t* xp_create_ptrbagenum(xp_ptrbag_t* bag);
/* Nothing to release. */
XP_API void xp_close_ptrbagenum(xp_ptrbagenum_t* self);
XP_API void xp_destroy_ptrbagenum(xp_ptrbagenum_t* self);
/* Moves to the next occupied slot, in ascending index order; false, with idx
 * at insidx, when there is none. */
XP_API xp_bool xppbe_next(xp_ptrbagenum_t* self);
/* Moves to the previous occupied slot; false, with idx at -1, when there is
 * none. */
XP_API xp_bool xppbe_prev(xp_ptrbagenum_t* self);
/* Deletes the current slot (xppb_del), then moves on as xppbe_next. Slots
 * ahead keep their indexes. */
XP_API xp_bool xppbe_del(xp_ptrbagenum_t* self);

XP_END_DECLS

#ifdef __cplusplus
/* Internal, for the library's operations that report running out of memory
 * instead of aborting. __xp_try_init_ptrbag is xp_init_ptrbag, but false
 * (self untouched) when the slot array cannot be had; __xppb_try_add is
 * xppb_add, but -1 with nothing stored (fndup not called) when the array
 * cannot grow. */
bool __xp_try_init_ptrbag(xp_ptrbag_t* self, int initlen, xp_ptrbag_dupfn_t fndup, xp_ptrbag_freefn_t fnfree);
int __xppb_try_add(xp_ptrbag_t* self, const void* data);
#endif

#endif
