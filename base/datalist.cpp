// Record list: the twin of the pointer list (base/list) with the record held
// by value in each node. The ring operations are the pointer list's (xp_ring).
#include "base/datalist.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/list.h"

namespace {

// Nodes and the head share the ring link's layout, so the reinterpret casts below let the xp_ring
// code run on both. A change to either layout stops the build instead of corrupting links.
static_assert(offsetof(xp_datanode_t, next) == offsetof(xp_ring::link, next));
static_assert(offsetof(xp_datanode_t, prev) == offsetof(xp_ring::link, prev));
static_assert(offsetof(xp_datalisthead_t, next) == offsetof(xp_ring::link, next));
static_assert(offsetof(xp_datalisthead_t, prev) == offsetof(xp_ring::link, prev));
// The head is exactly a link, with no data, so it can serve as the ring's sentinel.
static_assert(sizeof(xp_datalisthead_t) == sizeof(xp_ring::link));

inline xp_ring::link* as_link(xp_datanode_t* node) { return reinterpret_cast<xp_ring::link*>(node); }
inline xp_ring::link* as_link(xp_datalisthead_t* head) { return reinterpret_cast<xp_ring::link*>(head); }
// A link cast this way may be the head sentinel; callers compare it with xpdl_head before touching
// data.
inline xp_datanode_t* as_node(xp_ring::link* l) { return reinterpret_cast<xp_datanode_t*>(l); }

xp_datanode_t* new_node(xp_datalist_t* self, xp_datanode_t* at, const void* init_data, bool before)
{
    // A node is its links up to the start of the flexible data, plus datasize record bytes.
    const size_t size = offsetof(xp_datanode_t, data) + static_cast<size_t>(self->datasize);
    auto* node = static_cast<xp_datanode_t*>(std::malloc(size));
    if (!node) XP_OUT_OF_MEMORY();
    // An init function runs even for null init_data; without one, null leaves the record's bytes
    // unset.
    if (self->pfnInit)
        self->pfnInit(node->data, init_data);
    else if (init_data)
        std::memcpy(node->data, init_data, static_cast<size_t>(self->datasize));
    // Linking before the head sentinel places the node at the tail (xpdl_add), and linking after
    // it places it at the front (xpdl_insert).
    if (before)
        xp_ring::link_before(as_link(at), as_link(node));
    else
        xp_ring::link_after(as_link(at), as_link(node));
    self->itemcount++;
    return node;
}

}  // namespace

extern "C" {

void xp_init_datalist(xp_datalist_t* self, int datasize, xp_datalist_initfn_t pfnInit,
                      xp_datalist_closefn_t pfnClose)
{
    self->datasize = datasize;
    self->itemcount = 0;
    self->pfnInit = pfnInit;
    self->pfnClose = pfnClose;
    // An empty ring is the head linked to itself.
    xp_ring::init(as_link(&self->head));
}

xp_datalist_t* xp_create_datalist(int datasize, xp_datalist_initfn_t pfnInit, xp_datalist_closefn_t pfnClose)
{
    auto* self = static_cast<xp_datalist_t*>(std::malloc(sizeof(xp_datalist_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_datalist(self, datasize, pfnInit, pfnClose);
    return self;
}

void xp_close_datalist(xp_datalist_t* self) { xpdl_clear(self); }

void xp_destroy_datalist(xp_datalist_t* self)
{
    xp_close_datalist(self);
    std::free(self);
}

void xpdl_clear(xp_datalist_t* self)
{
    xp_ring::drain(as_link(&self->head), [self](xp_ring::link* l) {
        xp_datanode_t* node = as_node(l);
        if (self->pfnClose) self->pfnClose(node->data);
        std::free(node);
    });
    // Draining frees nodes directly rather than through xpdl_del, so the count is reset here.
    self->itemcount = 0;
}

xp_datanode_t* xpdl_insert_before(xp_datalist_t* self, xp_datanode_t* node, const void* init_data)
{
    return new_node(self, node, init_data, true);
}

xp_datanode_t* xpdl_insert_after(xp_datalist_t* self, xp_datanode_t* node, const void* init_data)
{
    return new_node(self, node, init_data, false);
}

xp_datanode_t* xpdl_add(xp_datalist_t* self, const void* init_data)
{
    return new_node(self, xpdl_head(self), init_data, true);
}

xp_datanode_t* xpdl_insert(xp_datalist_t* self, const void* init_data)
{
    return new_node(self, xpdl_head(self), init_data, false);
}

xp_datanode_t* xpdl_del(xp_datalist_t* self, xp_datanode_t* node)
{
    // The successor is read before the node is freed and is returned so a walk can go on. It is
    // the head when the last node was deleted.
    xp_datanode_t* next = node->next;
    xp_ring::unlink(as_link(node));
    if (self->pfnClose) self->pfnClose(node->data);
    std::free(node);
    self->itemcount--;
    return next;
}

xp_datanode_t* xpdl_rotate(xp_datalist_t* self, xp_bool forward)
{
    return as_node(xp_ring::rotate(as_link(&self->head), forward != xp_false));
}

xp_datanode_t* xpdl_search(xp_datalist_t* self, const void* key, xp_datalist_comprfn_t compr)
{
    return as_node(xp_ring::find(as_link(&self->head),
                                 [=](xp_ring::link* l) { return compr(key, as_node(l)->data) == 0; }));
}

void xp_init_datalistenum(xp_datalistenum_t* self, xp_datalist_t* list)
{
    self->list = list;
    // The enumerator starts on the sentinel, so the first xpdle_next lands on the first node, or
    // reports false on an empty list.
    self->cur = xpdl_head(list);
}

xp_datalistenum_t* xp_create_datalistenum(xp_datalist_t* list)
{
    auto* self = static_cast<xp_datalistenum_t*>(std::malloc(sizeof(xp_datalistenum_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_datalistenum(self, list);
    return self;
}

void xp_close_datalistenum(xp_datalistenum_t*) {}

void xp_destroy_datalistenum(xp_datalistenum_t* self) { std::free(self); }

// cur may be the sentinel, so its links are read through the ring view.
xp_bool xpdle_next(xp_datalistenum_t* self)
{
    // From the last node this reaches the head and reports false; one more step wraps around to
    // the first node.
    self->cur = as_node(as_link(self->cur)->next);
    return self->cur != xpdl_head(self->list) ? xp_true : xp_false;
}

xp_bool xpdle_prev(xp_datalistenum_t* self)
{
    self->cur = as_node(as_link(self->cur)->prev);
    return self->cur != xpdl_head(self->list) ? xp_true : xp_false;
}

xp_bool xpdle_del(xp_datalistenum_t* self)
{
    // The enumerator moves onto the deleted node's successor, so the caller reads it directly
    // without calling xpdle_next.
    self->cur = xpdl_del(self->list, self->cur);
    return self->cur != xpdl_head(self->list) ? xp_true : xp_false;
}

}  // extern "C"
