// Pointer list: a ring of nodes around a sentinel embedded in the list. The
// ring operations are shared with the record list (xp_ring in base/list.h);
// what differs is only what a node holds and how it is set up and freed.
#include "base/list.h"

#include <cstddef>
#include <cstdlib>

namespace {

// The reinterpret casts below treat list nodes and the sentinel as xp_ring::link, which holds only
// while next and prev sit at the same offsets in all three; the size check keeps the sentinel
// without a data field, so nothing may read data through xpls_head.
static_assert(offsetof(xp_listnode_t, next) == offsetof(xp_ring::link, next));
static_assert(offsetof(xp_listnode_t, prev) == offsetof(xp_ring::link, prev));
static_assert(offsetof(xp_listhead_t, next) == offsetof(xp_ring::link, next));
static_assert(offsetof(xp_listhead_t, prev) == offsetof(xp_ring::link, prev));
static_assert(sizeof(xp_listhead_t) == sizeof(xp_ring::link));

inline xp_ring::link* as_link(xp_listnode_t* node) { return reinterpret_cast<xp_ring::link*>(node); }
inline xp_ring::link* as_link(xp_listhead_t* head) { return reinterpret_cast<xp_ring::link*>(head); }
inline xp_listnode_t* as_node(xp_ring::link* l) { return reinterpret_cast<xp_listnode_t*>(l); }

// Links the node first, then counts it, then stores dupfn(data) or data itself. With at as the
// sentinel, before puts the node last (xpls_add) and after puts it first (xpls_insert); with a
// real node it lands beside that node.
xp_listnode_t* new_node(xp_list_t* self, xp_listnode_t* at, const void* data, bool before)
{
    auto* node = static_cast<xp_listnode_t*>(std::malloc(sizeof(xp_listnode_t)));
    if (!node) XP_OUT_OF_MEMORY();
    if (before)
        xp_ring::link_before(as_link(at), as_link(node));
    else
        xp_ring::link_after(as_link(at), as_link(node));
    self->itemcount++;
    node->data = self->dupfn ? self->dupfn(data) : const_cast<void*>(data);
    return node;
}

}  // namespace

extern "C" {

// The sentinel starts linked to itself, which every walk reads as an empty list.
void xp_init_list(xp_list_t* self, xp_list_dupfn_t dupfn, xp_list_freefn_t freefn)
{
    self->itemcount = 0;
    self->dupfn = dupfn;
    self->freefn = freefn;
    xp_ring::init(as_link(&self->head));
}

xp_list_t* xp_create_list(xp_list_dupfn_t dupfn, xp_list_freefn_t freefn)
{
    auto* self = static_cast<xp_list_t*>(std::malloc(sizeof(xp_list_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_list(self, dupfn, freefn);
    return self;
}

void xp_close_list(xp_list_t* self) { xpls_clear(self); }

void xp_destroy_list(xp_list_t* self)
{
    xp_close_list(self);
    std::free(self);
}

void xpls_clear(xp_list_t* self)
{
    // drain reads each node's successor before handing the node over, so freeing it inside the
    // lambda does not break the walk; freefn runs before the node's own memory goes.
    xp_ring::drain(as_link(&self->head), [self](xp_ring::link* l) {
        xp_listnode_t* node = as_node(l);
        if (self->freefn) self->freefn(node->data);
        std::free(node);
    });
    self->itemcount = 0;
}

void xpls_reset(xp_list_t* self) { xpls_clear(self); }

xp_listnode_t* xpls_insert_before(xp_list_t* self, xp_listnode_t* node, const void* data)
{
    return new_node(self, node, data, true);
}

xp_listnode_t* xpls_insert_after(xp_list_t* self, xp_listnode_t* node, const void* data)
{
    return new_node(self, node, data, false);
}

xp_listnode_t* xpls_add(xp_list_t* self, const void* data) { return new_node(self, xpls_head(self), data, true); }

xp_listnode_t* xpls_insert(xp_list_t* self, const void* data) { return new_node(self, xpls_head(self), data, false); }

xp_listnode_t* xpls_del(xp_list_t* self, xp_listnode_t* node)
{
    // The successor is read first because node is freed below; deleting the last of three nodes
    // returns the sentinel and leaves itemcount at 2.
    xp_listnode_t* next = node->next;
    xp_ring::unlink(as_link(node));
    if (self->freefn) self->freefn(node->data);
    std::free(node);
    self->itemcount--;
    return next;
}

xp_listnode_t* xpls_rotate(xp_list_t* self, xp_bool forward)
{
    // Any nonzero forward counts as true here.
    return as_node(xp_ring::rotate(as_link(&self->head), forward != xp_false));
}

xp_listnode_t* xpls_search(xp_list_t* self, const void* key, xp_list_comprfn_t compr)
{
    // With compr null only the same address matches, so a copy made by dupfn is not found by the
    // caller's original pointer; a null from find stays null through as_node.
    return as_node(xp_ring::find(as_link(&self->head), [=](xp_ring::link* l) {
        const void* data = as_node(l)->data;
        return compr ? compr(key, data) == 0 : data == key;
    }));
}

void xp_init_listenum(xp_listenum_t* self, xp_list_t* list)
{
    self->list = list;
    self->cur = xpls_head(list);
}

xp_listenum_t* xp_create_listenum(xp_list_t* list)
{
    auto* self = static_cast<xp_listenum_t*>(std::malloc(sizeof(xp_listenum_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_listenum(self, list);
    return self;
}

void xp_close_listenum(xp_listenum_t*) {}

void xp_destroy_listenum(xp_listenum_t* self) { std::free(self); }

// cur may be the sentinel, so its links are read through the ring view.
xp_bool xple_next(xp_listenum_t* self)
{
    self->cur = as_node(as_link(self->cur)->next);
    return self->cur != xpls_head(self->list) ? xp_true : xp_false;
}

xp_bool xple_prev(xp_listenum_t* self)
{
    self->cur = as_node(as_link(self->cur)->prev);
    return self->cur != xpls_head(self->list) ? xp_true : xp_false;
}

xp_bool xple_del(xp_listenum_t* self)
{
    // cur takes xpls_del's result, so repeated calls starting on the first node delete front to
    // back until false at the sentinel.
    self->cur = xpls_del(self->list, self->cur);
    return self->cur != xpls_head(self->list) ? xp_true : xp_false;
}

}  // extern "C"
