/* Circular doubly linked list of fixed-size records, each held by value in
 * its node, with an embedded sentinel whose address ends every walk. Nodes
 * never move, so a node (and its record) stays valid until it is removed.
 * Records may be set up by an init function and torn down by a close one. */
#ifndef XP_BASE_DATALIST_H
#define XP_BASE_DATALIST_H

#include "base/common.h"

XP_BEGIN_DECLS

/* Fills a new record from the caller's source. */
typedef void (*xp_datalist_initfn_t)(void* record, const void* init_data);
/* Tears down a record before its node is released. */
typedef void (*xp_datalist_closefn_t)(void* record);
/* 0 for equal; receives the searched key first, then a record's address. */
typedef int (*xp_datalist_comprfn_t)(const void* key, const void* record);

/* One allocation: the two links followed by the record's datasize bytes. */
typedef struct xp_datanode_t {
    struct xp_datanode_t* next;
    struct xp_datanode_t* prev;
    unsigned char data[];
} xp_datanode_t;

/* The sentinel: the links of a node without a record. Its address, seen as an
 * xp_datanode_t* (xpdl_head), is the end marker of walks; never read its data. */
typedef struct xp_datalisthead_t {
    struct xp_datanode_t* next; /* first node, or the sentinel when empty */
    struct xp_datanode_t* prev; /* last node, or the sentinel when empty */
} xp_datalisthead_t;

typedef struct xp_datalist_t {
    int datasize;
    int itemcount;
    xp_datalist_initfn_t pfnInit;   /* may be null: copy datasize bytes from a non-null source */
    xp_datalist_closefn_t pfnClose; /* may be null */
    xp_datalisthead_t head;
} xp_datalist_t;

/* A position in a list: starts on the sentinel, so the first xpdle_next gives
 * the first node and the first xpdle_prev the last. */
typedef struct xp_datalistenum_t {
    xp_datalist_t* list;
    xp_datanode_t* cur;
} xp_datalistenum_t;

/* An empty list of datasize-byte records. The list must not be moved in
 * memory while it has nodes (they point at its sentinel). */
XP_API void xp_init_datalist(xp_datalist_t* self, int datasize, xp_datalist_initfn_t pfnInit,
                             xp_datalist_closefn_t pfnClose);
/* A heap-allocated empty list; release it with xp_destroy_datalist. Aborts
 * when memory runs out. */
XP_API xp_datalist_t* xp_create_datalist(int datasize, xp_datalist_initfn_t pfnInit,
                                         xp_datalist_closefn_t pfnClose);
/* Releases every node (xpdl_clear); the structure stays the caller's. */
XP_API void xp_close_datalist(xp_datalist_t* self);
XP_API void xp_destroy_datalist(xp_datalist_t* self);

/* Closes each record and releases its node, front to back; the list is then
 * empty and usable. */
XP_API void xpdl_clear(xp_datalist_t* self);
/* A new node whose record is set up from init_data (pfnInit, else a copy of
 * a non-null source, else left unset), then linked before (or after) node,
 * which may be the sentinel. Returns the new node. Aborts when memory runs
 * out. */
XP_API xp_datanode_t* xpdl_insert_before(xp_datalist_t* self, xp_datanode_t* node, const void* init_data);
XP_API xp_datanode_t* xpdl_insert_after(xp_datalist_t* self, xp_datanode_t* node, const void* init_data);
/* A new node at the end. */
XP_API xp_datanode_t* xpdl_add(xp_datalist_t* self, const void* init_data);
/* A new node at the front. */
XP_API xp_datanode_t* xpdl_insert(xp_datalist_t* self, const void* init_data);
/* Unlinks node (a real node, never the sentinel), closes its record and
 * releases it. Returns the node that followed it (the sentinel when it was
 * the last). */
XP_API xp_datanode_t* xpdl_del(xp_datalist_t* self, xp_datanode_t* node);
/* forward: moves the first node to the end, else the last to the front.
 * Returns the moved node (the only node, unmoved, of a one-node list), or
 * null for an empty list. */
XP_API xp_datanode_t* xpdl_rotate(xp_datalist_t* self, xp_bool forward);
/* The first node from the front for which compr(key, record) == 0, or null.
 * compr is required. */
XP_API xp_datanode_t* xpdl_search(xp_datalist_t* self, const void* key, xp_datalist_comprfn_t compr);

static inline xp_datanode_t* xpdl_head(xp_datalist_t* self) { return (xp_datanode_t*)&self->head; }
static inline int xpdl_count(const xp_datalist_t* self) { return self->itemcount; }

/* Puts the enumerator on the sentinel of list. */
XP_API void xp_init_datalistenum(xp_datalistenum_t* self, xp_datalist_t* list);
/* A heap-allocated enumerator; release it with xp_destroy_datalistenum. */
XP_API xp_datalistenum_t* xp_create_datalistenum(xp_datalist_t* list);
/* Nothing to release. */
XP_API void xp_close_datalistenum(xp_datalistenum_t* self);
XP_API void xp_destroy_datalistenum(xp_datalistenum_t* self);
/* Moves to the next (previous) node; false when that is the sentinel. The
 * list is a ring: after false, the next call starts over at the first (last)
 * node. */
XP_API xp_bool xpdle_next(xp_datalistenum_t* self);
XP_API xp_bool xpdle_prev(xp_datalistenum_t* self);
/* Deletes the current node (only after a true result) and makes the node
 * that followed it current; false when that is the sentinel. */
XP_API xp_bool xpdle_del(xp_datalistenum_t* self);

XP_END_DECLS

#endif
