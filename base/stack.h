/* Stack of pointers: an xp_array_t without duplicate or free functions whose
 * top is its last element. Everything but pop and peek is the array's own. */
#ifndef XP_BASE_STACK_H
#define XP_BASE_STACK_H

#include "base/array.h"
#include "base/common.h"

XP_BEGIN_DECLS

typedef xp_array_t xp_stack_t;

/* An empty stack with room for chunksize (>= 1) entries; grows by doubling. */
static inline void xp_init_stack(xp_stack_t* self, int chunksize) { xp_init_array(self, chunksize, NULL, NULL); }
/* Frees the buffer; the entries are the caller's. */
static inline void xp_close_stack(xp_stack_t* self) { xp_close_array(self); }
static inline void xpst_push(xp_stack_t* self, const void* data) { xpar_add(self, data); }

/* Removes the top entry and stores it through data (when data is not null).
 * False for an empty stack, leaving *data untouched. */
XP_API xp_bool xpst_pop(xp_stack_t* self, void** data);
/* Stores the top entry through data (when not null) without removing it.
 * False for an empty stack, leaving *data untouched. */
XP_API xp_bool xpst_peek(xp_stack_t* self, void** data);

XP_END_DECLS

#endif
