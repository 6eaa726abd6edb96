/* Circular doubly linked list of pointers with an embedded sentinel: the
 * sentinel's address ends every walk, and nodes never move, so a node pointer
 * stays valid until that node is removed. The list may own its pointers
 * through a duplicate function and a free function. */
#ifndef XP_BASE_LIST_H
#define XP_BASE_LIST_H

#include "base/common.h"

XP_BEGIN_DECLS

/* Applied to a pointer when a node takes it; the result is what is kept. */
typedef void* (*xp_list_dupfn_t)(const void* data);
/* Applied to a node's pointer when the node is released. */
typedef void (*xp_list_freefn_t)(void* data);
/* 0 for equal; receives the searched key first, then a node's pointer. */
typedef int (*xp_list_comprfn_t)(const void* key, const void* data);

typedef struct xp_listnode_t {
    struct xp_listnode_t* next;
    struct xp_listnode_t* prev;
    void* data;
} xp_listnode_t;

/* The sentinel: the links of a node without its data. Its address, seen as an
 * xp_listnode_t* (xpls_head), is the end marker of walks; never read its data. */
typedef struct xp_listhead_t {
    struct xp_listnode_t* next; /* first node, or the sentinel when empty */
    struct xp_listnode_t* prev; /* last node, or the sentinel when empty */
} xp_listhead_t;

typedef struct xp_list_t {
    int itemcount;
    xp_list_dupfn_t dupfn;   /* may be null: keep the pointer itself */
    xp_list_freefn_t freefn; /* may be null: release frees nothing */
    xp_listhead_t head;
} xp_list_t;

/* A position in a list: starts on the sentinel, so the first xple_next gives
 * the first node and the first xple_prev the last. */
typedef struct xp_listenum_t {
    xp_list_t* list;
    xp_listnode_t* cur;
} xp_listenum_t;

/* An empty list. The list must not be moved in memory while it has nodes
 * (they point at its sentinel). */
XP_API void xp_init_list(xp_list_t* self, xp_list_dupfn_t dupfn, xp_list_freefn_t freefn);
/* A heap-allocated empty list; release it with xp_destroy_list. Aborts when
 * memory runs out. */
XP_API xp_list_t* xp_create_list(xp_list_dupfn_t dupfn, xp_list_freefn_t freefn);
/* Releases every node (xpls_clear); the structure stays the caller's. */
XP_API void xp_close_list(xp_list_t* self);
XP_API void xp_destroy_list(xp_list_t* self);

/* Applies freefn to each node's pointer and releases the node, front to back;
 * the list is then empty and usable. */
XP_API void xpls_clear(xp_list_t* self);
/* The same as xpls_clear. */
XP_API void xpls_reset(xp_list_t* self);
/* A new node linked before (or after) node, which may be the sentinel; the
 * node then takes dupfn(data), or data itself. Returns the new node. Aborts
 * when memory runs out. */
XP_API xp_listnode_t* xpls_insert_before(xp_list_t* self, xp_listnode_t* node, const void* data);
XP_API xp_listnode_t* xpls_insert_after(xp_list_t* self, xp_listnode_t* node, const void* data);
/* A new node at the end. */
XP_API xp_listnode_t* xpls_add(xp_list_t* self, const void* data);
/* A new node at the front. */
XP_API xp_listnode_t* xpls_insert(xp_list_t* self, const void* data);
/* Unlinks node (a real node, never the sentinel), applies freefn to its
 * pointer and releases it. Returns the node that followed it (the sentinel
 * when it was the last). */
XP_API xp_listnode_t* xpls_del(xp_list_t* self, xp_listnode_t* node);
/* forward: moves the first node to the end, else the last to the front.
 * Returns the moved node (the only node, unmoved, of a one-node list), or
 * null for an empty list. */
XP_API xp_listnode_t* xpls_rotate(xp_list_t* self, xp_bool forward);
/* The first node from the front whose pointer matches key: compr(key,
 * pointer) == 0, or the very pointer key when compr is null. Null when none. */
XP_API xp_listnode_t* xpls_search(xp_list_t* self, const void* key, xp_list_comprfn_t compr);

static inline xp_listnode_t* xpls_head(xp_list_t* self) { return (xp_listnode_t*)&self->head; }
static inline int xpls_count(const xp_list_t* self) { return self->itemcount; }

/* Puts the enumerator on the sentinel of list. */
XP_API void xp_init_listenum(xp_listenum_t* self, xp_list_t* list);
/* A heap-allocated enumerator; release it with xp_destroy_listenum. */
XP_API xp_listenum_t* xp_create_listenum(xp_list_t* list);
/* Nothing to release. */
XP_API void xp_close_listenum(xp_listenum_t* self);
XP_API void xp_destroy_listenum(xp_listenum_t* self);
/* Moves to the next (previous) node; false when that is the sentinel. The
 * list is a ring: after false, the next call starts over at the first (last)
 * node. */
XP_API xp_bool xple_next(xp_listenum_t* self);
XP_API xp_bool xple_prev(xp_listenum_t* self);
/* Deletes the current node (only after a true result) and makes the node
 * that followed it current; false when that is the sentinel. */
XP_API xp_bool xple_del(xp_listenum_t* self);

XP_END_DECLS

#ifdef __cplusplus
/* Internal: the ring operations the pointer list and the record list share.
 * Nodes and sentinels of both lists begin with the same two links; this view
 * may alias either of them. */
namespace xp_ring {

struct [[gnu::may_alias]] link {
    link* next;
    link* prev;
};

inline void init(link* head) { head->next = head->prev = head; }

inline void link_before(link* at, link* node)
{
    node->next = at;
    node->prev = at->prev;
    at->prev->next = node;
    at->prev = node;
}

inline void link_after(link* at, link* node)
{
    node->prev = at;
    node->next = at->next;
    at->next->prev = node;
    at->next = node;
}

inline void unlink(link* node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

// The moved node, or null for an empty ring; a one-node ring stays as it is.
inline link* rotate(link* head, bool forward)
{
    if (head->next == head) return nullptr;
    if (head->next == head->prev) return head->next;
    link* moved = forward ? head->next : head->prev;
    unlink(moved);
    if (forward)
        link_before(head, moved);
    else
        link_after(head, moved);
    return moved;
}

// Hands every node, front to back, to release (which may free it), then
// leaves the ring empty.
template <class Release>
inline void drain(link* head, Release release)
{
    for (link* l = head->next; l != head;) {
        link* node = l;
        l = l->next;
        release(node);
    }
    init(head);
}

// The first node from the front that satisfies match, or null.
template <class Match>
inline link* find(link* head, Match match)
{
    for (link* l = head->next; l != head; l = l->next)
        if (match(l)) return l;
    return nullptr;
}

}  // namespace xp_ring
#endif

#endif
