/* First-in first-out queue of pointers in a fixed ring allocated once. It
 * never grows: a put on a full queue fails, a forced put drops the oldest
 * entry. An explicit state tells a full ring from an empty one. The queue
 * neither duplicates nor frees what it holds; null is a storable entry. */
#ifndef XP_BASE_QUEUE_H
#define XP_BASE_QUEUE_H

#include "base/common.h"

XP_BEGIN_DECLS

typedef enum XP_QUEUE_STATE {
    XP_QS_NORMAL = 0, /* neither full nor empty: qhead != qtail */
    XP_QS_FULL = 1,   /* all qsize slots hold entries: qhead == qtail */
    XP_QS_EMPTY = 2   /* no entries: qhead == qtail */
} XP_QUEUE_STATE;

typedef struct xp_cirqueue_t {
    void** queue;          /* the ring of qsize slots */
    int qhead;             /* the slot the next put writes */
    int qtail;             /* the slot the next get reads (the oldest entry) */
    int qsize;             /* number of slots, fixed */
    XP_QUEUE_STATE qstate;
} xp_cirqueue_t;

/* An empty queue of size (>= 1) slots. Aborts when memory runs out. */
XP_API void xp_init_cirqueue(xp_cirqueue_t* self, int size);
/* A heap-allocated queue; release it with xp_destroy_cirqueue. */
XP_API xp_cirqueue_t* xp_create_cirqueue(int size);
/* Frees the ring; entries still queued are the caller's. */
XP_API void xp_close_cirqueue(xp_cirqueue_t* self);
XP_API void xp_destroy_cirqueue(xp_cirqueue_t* self);

/* Appends data; false, changing nothing, when the queue is full. */
XP_API xp_bool xpcq_put(xp_cirqueue_t* self, void* data);
/* Removes the oldest entry into *pdata (pdata required); false, leaving
 * *pdata untouched, when the queue is empty. */
XP_API xp_bool xpcq_get(xp_cirqueue_t* self, void** pdata);
/* Stores the oldest entry into *pdata (pdata required) without removing it;
 * false, leaving *pdata untouched, when the queue is empty. */
XP_API xp_bool xpcq_peek(xp_cirqueue_t* self, void** pdata);
/* The number of entries; -1, after logging "Circular Queue is broken." with
 * the "|CQUE|" tag, when the state contradicts the positions. */
XP_API int xpcq_count(xp_cirqueue_t* self);
/* The entry idx (>= 0) places behind the oldest, without removing it, stored
 * through data when data is not null; false when idx is not below the count. */
XP_API xp_bool xpcq_peek_at(xp_cirqueue_t* self, int idx, void** data);
/* Puts data, first removing the oldest entry when the queue is full. Returns
 * that removed entry when there was one and it is not null, else data. */
XP_API void* xpcq_forced_put(xp_cirqueue_t* self, void* data);

XP_END_DECLS

#endif
