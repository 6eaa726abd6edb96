// Pointer bag: stable slot indexes with the free slots chained through the
// slot array itself. The array grows only when the chain is empty, so chain
// links (slot addresses) never go stale.
#include "base/ptrbag.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

// A value inside the array that is no slot address: ends the free chain.
inline void** end_marker(const xp_ptrbag_t* self)
{
    return reinterpret_cast<void**>(reinterpret_cast<char*>(self->items) + 1);
}

void free_slot(xp_ptrbag_t* self, int idx)
{
    void** slot = self->items + idx;
    *slot = self->empty;
    self->empty = slot;
    self->cnt--;
}

bool init_bag(xp_ptrbag_t* self, int initlen, xp_ptrbag_dupfn_t fndup, xp_ptrbag_freefn_t fnfree)
{
    auto** items = static_cast<void**>(std::malloc(XP_ALLOC_BYTES(initlen, sizeof(void*))));
    if (!items) return false;
    self->items = items;
    self->len = initlen;
    self->cnt = 0;
    self->insidx = 0;
    self->empty = end_marker(self);
    self->fndup = fndup;
    self->fnfree = fnfree;
    return true;
}

// Makes room for one more pointer: a free slot, or one past insidx. False,
// with the bag unchanged, when the array cannot grow.
bool room_for_one(xp_ptrbag_t* self)
{
    if (self->empty != end_marker(self) || self->insidx < self->len) return true;
    // Doubling saturates at INT_MAX slots instead of overflowing the int.
    if (self->len == INT_MAX) return false;
    const int len = self->len <= INT_MAX / 2 ? self->len * 2 : INT_MAX;
    // A 32-bit build runs out of addresses before the int does.
    if (static_cast<size_t>(len) > SIZE_MAX / sizeof(void*)) return false;
    void** items = static_cast<void**>(std::realloc(self->items, static_cast<size_t>(len) * sizeof(void*)));
    if (!items) return false;
    // The chain is empty, so no link points into the old array.
    self->items = items;
    self->len = len;
    self->empty = end_marker(self);
    return true;
}

// Stores into the free slot or the next new one; room_for_one came first.
int store(xp_ptrbag_t* self, const void* data)
{
    void* value = self->fndup ? self->fndup(data) : const_cast<void*>(data);
    self->cnt++;
    if (self->empty != end_marker(self)) {
        void** slot = self->empty;
        self->empty = static_cast<void**>(*slot);
        *slot = value;
        return static_cast<int>(slot - self->items);
    }
    self->items[self->insidx] = value;
    return self->insidx++;
}

}  // namespace

extern "C" {

void xp_init_ptrbag(xp_ptrbag_t* self, int initlen, xp_ptrbag_dupfn_t fndup, xp_ptrbag_freefn_t fnfree)
{
    if (!init_bag(self, initlen, fndup, fnfree)) XP_OUT_OF_MEMORY();
}

xp_ptrbag_t* xp_create_ptrbag(int initlen, xp_ptrbag_dupfn_t fndup, xp_ptrbag_freefn_t fnfree)
{
    auto* self = static_cast<xp_ptrbag_t*>(std::malloc(sizeof(xp_ptrbag_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_ptrbag(self, initlen, fndup, fnfree);
    return self;
}

void xp_close_ptrbag(xp_ptrbag_t* self)
{
    xppb_clear(self);
    std::free(self->items);
    self->items = nullptr;
    self->len = 0;
}

void xp_destroy_ptrbag(xp_ptrbag_t* self)
{
    xp_close_ptrbag(self);
    std::free(self);
}

void xppb_clear(xp_ptrbag_t* self)
{
    if (self->fnfree)
        for (int i = 0; i < self->insidx; i++)
            if (xppb_is_valid_item(self, self->items[i])) self->fnfree(self->items[i]);
    self->cnt = 0;
    self->insidx = 0;
    self->empty = end_marker(self);
}

int xppb_add(xp_ptrbag_t* self, const void* data)
{
    if (!room_for_one(self)) XP_OUT_OF_MEMORY();
    return store(self, data);
}

void xppb_del(xp_ptrbag_t* self, int idx)
{
    if (self->fnfree) self->fnfree(self->items[idx]);
    free_slot(self, idx);
}

void xppb_forget(xp_ptrbag_t* self, int idx) { free_slot(self, idx); }

xp_bool xppb_get(xp_ptrbag_t* self, int idx, void** data)
{
    void* value = self->items[idx];
    if (!xppb_is_valid_item(self, value)) return xp_false;
    *data = value;
    return xp_true;
}

void xp_init_ptrbagenum(xp_ptrbagenum_t* self, xp_ptrbag_t* bag)
{
    self->bag = bag;
    self->idx = -1;
}

xp_ptrbagenum_t* xp_create_ptrbagenum(xp_ptrbag_t* bag)
{
    auto* self = static_cast<xp_ptrbagenum_t*>(std::malloc(sizeof(xp_ptrbagenum_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_ptrbagenum(self, bag);
    return self;
}

void xp_close_ptrbagenum(xp_ptrbagenum_t*) {}

void xp_destroy_ptrbagenum(xp_ptrbagenum_t* self) { std::free(self); }

// Both directions stop at their bound (insidx, -1), so walking on past the
// end, or back again, never reads a slot that was never handed out.
xp_bool xppbe_next(xp_ptrbagenum_t* self)
{
    xp_ptrbag_t* bag = self->bag;
    while (self->idx + 1 < bag->insidx) {
        self->idx++;
        if (xppb_is_valid_item(bag, bag->items[self->idx])) return xp_true;
    }
    self->idx = bag->insidx;
    return xp_false;
}

xp_bool xppbe_prev(xp_ptrbagenum_t* self)
{
    xp_ptrbag_t* bag = self->bag;
    int i = self->idx < bag->insidx ? self->idx : bag->insidx;
    while (--i >= 0) {
        if (xppb_is_valid_item(bag, bag->items[i])) {
            self->idx = i;
            return xp_true;
        }
    }
    self->idx = -1;
    return xp_false;
}

xp_bool xppbe_del(xp_ptrbagenum_t* self)
{
    xppb_del(self->bag, self->idx);
    return xppbe_next(self);
}

}  // extern "C"

bool __xp_try_init_ptrbag(xp_ptrbag_t* self, int initlen, xp_ptrbag_dupfn_t fndup, xp_ptrbag_freefn_t fnfree)
{
    return init_bag(self, initlen, fndup, fnfree);
}

int __xppb_try_add(xp_ptrbag_t* self, const void* data)
{
    return room_for_one(self) ? store(self, data) : -1;
}
