// Record array: records by value in one buffer allocated on the first add.
// The buffer doubles when full; pointers into it die when it moves.
#include "base/dataarray.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

inline char* record_at(const xp_dataarray_t* self, int index)
{
    // Multiplies in size_t, so an index times the record size past INT_MAX does not overflow int.
    return static_cast<char*>(self->items) + static_cast<size_t>(index) * static_cast<size_t>(self->datasize);
}

inline size_t bytes_of(const xp_dataarray_t* self, int records)
{
    // The byte count for memmove; XP_ALLOC_BYTES aborts on a negative count or a product past
    // size_t.
    return XP_ALLOC_BYTES(records, static_cast<size_t>(self->datasize));
}

// The next capacity: double, but saturate at INT_MAX rather than overflow;
// a full INT_MAX-record array cannot grow at all.
int doubled(int n)
{
    // For example 1,500,000,000 cannot double within an int, so it becomes INT_MAX.
    if (n <= INT_MAX / 2) return n * 2;
    if (n < INT_MAX) return INT_MAX;
    XP_OUT_OF_MEMORY();
}

// Room for one more record; false, with the array unchanged, when the
// buffer cannot grow.
bool try_grow_for_one(xp_dataarray_t* self)
{
    if (self->bufsize > self->cnt) return true;
    if (self->items && self->bufsize == INT_MAX) return false;
    // The first buffer holds chunksize records and each later one doubles, so chunksize 8 gives 8,
    // 16, 32. A full INT_MAX buffer is refused above, before doubled could abort.
    const int n = self->items ? doubled(self->bufsize) : self->chunksize;
    // A 32-bit build runs out of addresses before the int does.
    if (n < 0 || (self->datasize > 0 && static_cast<size_t>(n) > SIZE_MAX / static_cast<size_t>(self->datasize)))
        return false;
    // realloc keeps the old buffer on failure, so a null result leaves items, bufsize and cnt as
    // they were.
    void* p = std::realloc(self->items, static_cast<size_t>(n) * static_cast<size_t>(self->datasize));
    if (!p) return false;
    self->items = p;
    self->bufsize = n;
    return true;
}

void grow_for_one(xp_dataarray_t* self)
{
    if (!try_grow_for_one(self)) XP_OUT_OF_MEMORY();
}

void set_up(const xp_dataarray_t* self, void* record, const void* source)
{
    // pfnInit, when set, receives the source even if it is null. Without it, a null source leaves
    // the record's bytes as the buffer held them.
    if (self->pfnInit)
        self->pfnInit(record, source);
    else if (source)
        std::memcpy(record, source, static_cast<size_t>(self->datasize));
}

}  // namespace

extern "C" {

void xp_init_dataarray(xp_dataarray_t* self, int chunksize, int datasize, xp_dataarray_initfn_t pfnInit,
                       xp_dataarray_closefn_t pfnClose)
{
    self->items = nullptr;
    self->pfnInit = pfnInit;
    self->pfnClose = pfnClose;
    self->datasize = datasize;
    self->bufsize = 0;
    self->chunksize = chunksize;
    self->cnt = 0;
}

// Keeps datasize, chunksize and the callbacks, so the array can be filled again and the next add
// allocates a new buffer.
void xp_close_dataarray(xp_dataarray_t* self)
{
    xpda_clear(self);
    std::free(self->items);
    self->items = nullptr;
    self->bufsize = 0;
}

xp_dataarray_t* xp_create_dataarray(int chunksize, int datasize, xp_dataarray_initfn_t pfnInit,
                                    xp_dataarray_closefn_t pfnClose)
{
    auto* self = static_cast<xp_dataarray_t*>(std::malloc(sizeof(xp_dataarray_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_dataarray(self, chunksize, datasize, pfnInit, pfnClose);
    return self;
}

void xp_destroy_dataarray(xp_dataarray_t* self)
{
    xp_close_dataarray(self);
    std::free(self);
}

void xpda_clear(xp_dataarray_t* self)
{
    // Closes each record but keeps the buffer and its capacity.
    if (self->items && self->pfnClose)
        for (int i = 0; i < self->cnt; i++) self->pfnClose(record_at(self, i));
    self->cnt = 0;
}

void xpda_reset(xp_dataarray_t* self)
{
    if (self->items) {
        xpda_clear(self);
        std::free(self->items);
        self->items = nullptr;
    }
    self->cnt = 0;
    self->bufsize = 0;
}

void* xpda_add(xp_dataarray_t* self, const void* init_data)
{
    grow_for_one(self);
    void* record = record_at(self, self->cnt);
    set_up(self, record, init_data);
    self->cnt++;
    return record;
}

void* xpda_insert(xp_dataarray_t* self, int index, const void* init_data)
{
    // Grows before taking the record's address, since growing may move the buffer. An index equal
    // to cnt appends.
    grow_for_one(self);
    char* record = record_at(self, index);
    if (index < self->cnt) std::memmove(record + self->datasize, record, bytes_of(self, self->cnt - index));
    set_up(self, record, init_data);
    self->cnt++;
    return record;
}

void xpda_del(xp_dataarray_t* self, int index)
{
    char* record = record_at(self, index);
    if (self->pfnClose) self->pfnClose(record);
    // cnt drops first so cnt - index counts the records after the deleted one: with 5 records,
    // deleting index 1 moves the 3 at indices 2 to 4 down.
    self->cnt--;
    if (index < self->cnt) std::memmove(record, record + self->datasize, bytes_of(self, self->cnt - index));
}

void xpda_replace(xp_dataarray_t* self, int index, const void* data)
{
    void* record = record_at(self, index);
    if (self->pfnClose) self->pfnClose(record);
    set_up(self, record, data);
}

void xpda_sort(xp_dataarray_t* self, xp_dataarray_comprfn_t compr)
{
    if (!self->items) return;
    // qsort moves records, so a pointer from an earlier add or insert may then name a different
    // record.
    std::qsort(self->items, static_cast<size_t>(self->cnt), static_cast<size_t>(self->datasize), compr);
}

void xpda_uniq(xp_dataarray_t* self, xp_dataarray_comprfn_t compr)
{
    if (!self->items || self->cnt <= 1) return;
    int k = 0;
    // k is the last kept record; each record equal to it is closed and dropped, so only adjacent
    // runs fold: A A B A becomes A B A.
    for (int i = 1; i < self->cnt; i++) {
        if (compr(record_at(self, k), record_at(self, i)) != 0) {
            k++;
            if (k != i) std::memcpy(record_at(self, k), record_at(self, i), static_cast<size_t>(self->datasize));
        } else if (self->pfnClose) {
            self->pfnClose(record_at(self, i));
        }
    }
    self->cnt = k + 1;
}

int xpda_bsearch(xp_dataarray_t* self, const void* key, xp_dataarray_comprfn_t compr)
{
    if (!self->items || self->cnt == 0) return -1;
    const void* found =
        std::bsearch(key, self->items, static_cast<size_t>(self->cnt), static_cast<size_t>(self->datasize), compr);
    if (!found) return -1;
    // The byte offset of the match divided by the record size is its index; with duplicate keys
    // bsearch may return any of them.
    return static_cast<int>((static_cast<const char*>(found) - static_cast<const char*>(self->items)) /
                            self->datasize);
}

}  // extern "C"

void* __xpda_try_add(xp_dataarray_t* self, const void* init_data)
{
    // Growing first leaves room, so xpda_add's own grow_for_one cannot abort; on failure null
    // returns with the array unchanged.
    if (!try_grow_for_one(self)) return nullptr;
    return xpda_add(self, init_data);
}
