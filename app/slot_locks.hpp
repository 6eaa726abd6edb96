// Internal: the multi-key locking the two thread-safe tables share. A slot
// array holds slot numbers as pointer-sized integers; the keys' slots are
// sorted ascending, each kept once and locked in that order, so any number
// of threads locking overlapping key sets stay free of deadlock. A table may
// mark the recorded slots (the LRU table sets bit 31 in its write form);
// the unlock side masks the mark off again.
#pragma once

#include <cstdint>

#include "base/array.h"
#include "io/rwlock.h"

namespace xp_slot_locks {

inline int slot_compr(const void* a, const void* b)
{
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

inline uintptr_t slot_at(const xp_array_t* locks, int i) { return reinterpret_cast<uintptr_t>(locks->items[i]); }

// slot_of(key) gives a key's slot; take locks one slot; mark is or-ed into
// every recorded slot after the sort, so it never changes the order.
template <class SlotOf>
void lock_keys(xp_rwlock_t* lock, xp_array_t* keys, xp_array_t* locks, SlotOf slot_of,
               void (*take)(xp_rwlock_t*, int), uintptr_t mark)
{
    for (int i = 0; i < xpar_count(keys); i++)
        xpar_add(locks, reinterpret_cast<void*>(static_cast<uintptr_t>(slot_of(keys->items[i]))));
    xpar_sort(locks, slot_compr);
    xpar_uniq(locks, slot_compr);
    for (int i = 0; i < xpar_count(locks); i++) {
        uintptr_t s = slot_at(locks, i);
        take(lock, static_cast<int>(s));
        locks->items[i] = reinterpret_cast<void*>(s | mark);
    }
}

inline void unlock_keys(xp_rwlock_t* lock, xp_array_t* locks, void (*give)(xp_rwlock_t*, int), uintptr_t mask)
{
    for (int i = 0; i < xpar_count(locks); i++) give(lock, static_cast<int>(slot_at(locks, i) & mask));
    xpar_clear(locks);
}

}  // namespace xp_slot_locks
