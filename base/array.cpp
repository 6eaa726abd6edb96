// Growable pointer array (and the stack built on it). The sort is a
// three-way-partition quicksort that recurses only into the smaller side and
// loops on the larger, so its stack depth stays logarithmic on any input.
#include "base/array.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/util.h"

namespace {

void** alloc_slots(void** old, int slots)
{
    void** p = static_cast<void**>(std::realloc(old, XP_ALLOC_BYTES(slots, sizeof(void*))));
    if (!p) XP_OUT_OF_MEMORY();
    return p;
}

// As alloc_slots, but null (old untouched) when memory ran out.
void** try_alloc_slots(void** old, int slots)
{
    if (slots < 0 || static_cast<size_t>(slots) > static_cast<size_t>(-1) / sizeof(void*)) return nullptr;
    return static_cast<void**>(std::realloc(old, static_cast<size_t>(slots) * sizeof(void*)));
}

// The next capacity: double, but saturate at INT_MAX rather than overflow
// (an int capacity past 2^30 slots cannot double); a full INT_MAX-slot array
// cannot grow at all.
int doubled(int n)
{
    if (n <= INT_MAX / 2) return n * 2;
    if (n < INT_MAX) return INT_MAX;
    XP_OUT_OF_MEMORY();
}

// One doubling when the array is full, as an append or insert needs.
void grow_for_one(xp_array_t* self)
{
    if (self->bufsize <= self->cnt) {
        int n = doubled(self->bufsize);
        self->items = alloc_slots(self->items, n);
        self->bufsize = n;
    }
}

inline void* stored_value(const xp_array_t* self, const void* data)
{
    return self->dupfn ? self->dupfn(data) : const_cast<void*>(data);
}

// ---- sorting ----------------------------------------------------------------

inline void swap_items(void** items, int i, int j) { std::swap(items[i], items[j]); }

// Exchanges the n slots starting at i with the n slots starting at j, pairwise.
inline void swap_runs(void** items, int i, int j, int n)
{
    for (int k = 0; k < n; k++) swap_items(items, i + k, j + k);
}

void insertion_sort(void** items, int lo, int hi, xp_array_comprfn_t compr)
{
    for (int i = lo + 1; i <= hi; i++)
        for (int j = i; j > lo && compr(items[j - 1], items[j]) > 0; j--) swap_items(items, j, j - 1);
}

// The insertion sort that finishes a range whose partition moved nothing.
// Such a range is usually nearly ordered, but two long runs in reverse order
// around the pivot also partition without a move and would take quadratic
// time here; after 16 exchanges per element the sort gives up (returns false)
// and the caller partitions again from what is now there. Every exchange
// removes one inversion, so each retry makes progress. Up to 32 elements the
// budget covers every possible arrangement, so small ranges are never cut.
bool insertion_sort_bounded(void** items, int lo, int hi, xp_array_comprfn_t compr)
{
    long budget = 16L * (hi - lo + 1);
    for (int i = lo + 1; i <= hi; i++)
        for (int j = i; j > lo && compr(items[j - 1], items[j]) > 0; j--) {
            if (--budget < 0)
                return false;
            swap_items(items, j, j - 1);
        }
    return true;
}

int med3(void** items, int a, int b, int c, xp_array_comprfn_t compr)
{
    if (compr(items[a], items[b]) < 0) {
        if (compr(items[b], items[c]) < 0) return b;
        return compr(items[a], items[c]) < 0 ? c : a;
    }
    if (compr(items[b], items[c]) > 0) return b;
    return compr(items[a], items[c]) < 0 ? a : c;
}

void sort_range(void** items, int lo, int hi, xp_array_comprfn_t compr)
{
    for (;;) {
        const int n = hi - lo + 1;
        if (n < 7) {
            insertion_sort(items, lo, hi, compr);
            return;
        }
        const int mid = lo + n / 2;
        int pl = lo, pm = mid, pn = hi;
        if (n > 40) {
            const int d = n / 8;
            pl = med3(items, lo, lo + d, lo + 2 * d, compr);
            pm = med3(items, mid - d, mid, mid + d, compr);
            pn = med3(items, hi - 2 * d, hi - d, hi, compr);
        }
        swap_items(items, lo, med3(items, pl, pm, pn, compr));
        void* const pivot = items[lo];

        // Elements equal to the pivot gather at both ends ([lo+1, a) and
        // (d, hi]); less ones end in [a, b), greater ones in (c, d].
        int a = lo + 1, b = lo + 1, c = hi, d = hi;
        bool swapped = false;
        for (;;) {
            int r;
            while (b <= c && (r = compr(items[b], pivot)) <= 0) {
                if (r == 0) {
                    if (a != b) swap_items(items, a, b);
                    swapped = true;
                    a++;
                }
                b++;
            }
            while (b <= c && (r = compr(items[c], pivot)) >= 0) {
                if (r == 0) {
                    if (c != d) swap_items(items, c, d);
                    swapped = true;
                    d--;
                }
                c--;
            }
            if (b > c) break;
            swap_items(items, b, c);
            swapped = true;
            b++;
            c--;
        }
        if (!swapped) {
            // Nothing moved: the range looks nearly ordered already.
            if (insertion_sort_bounded(items, lo, hi, compr))
                return;
            continue;
        }

        int r = std::min(a - lo, b - a);
        swap_runs(items, lo, b - r, r);
        r = std::min(d - c, hi - d);
        swap_runs(items, b, hi - r + 1, r);

        const int less = b - a, greater = d - c;
        const int less_lo = lo, less_hi = lo + less - 1;
        const int greater_lo = hi - greater + 1, greater_hi = hi;
        // Each part is sorted on its own, so the order of the two does not
        // change the result; recursing into the smaller one bounds the depth.
        if (less > 1 && greater > 1) {
            if (less <= greater) {
                sort_range(items, less_lo, less_hi, compr);
                lo = greater_lo, hi = greater_hi;
            } else {
                sort_range(items, greater_lo, greater_hi, compr);
                lo = less_lo, hi = less_hi;
            }
        } else if (less > 1) {
            lo = less_lo, hi = less_hi;
        } else if (greater > 1) {
            lo = greater_lo, hi = greater_hi;
        } else {
            return;
        }
    }
}

}  // namespace

extern "C" {

void xp_init_array(xp_array_t* self, int chunksize, xp_array_dupfn_t dupfn, xp_array_freefn_t freefn)
{
    self->items = alloc_slots(nullptr, chunksize);
    self->dupfn = dupfn;
    self->freefn = freefn;
    self->bufsize = chunksize;
    self->chunksize = chunksize;
    self->cnt = 0;
}

void xp_close_array(xp_array_t* self)
{
    xpar_clear(self);
    std::free(self->items);
    self->items = nullptr;
    self->bufsize = 0;
}

xp_array_t* xp_create_array(int chunksize, xp_array_dupfn_t dupfn, xp_array_freefn_t freefn)
{
    auto* self = static_cast<xp_array_t*>(std::malloc(sizeof(xp_array_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_array(self, chunksize, dupfn, freefn);
    return self;
}

void xp_destroy_array(xp_array_t* self)
{
    xp_close_array(self);
    std::free(self);
}

void xpar_clear(xp_array_t* self)
{
    if (self->freefn)
        for (int i = 0; i < self->cnt; i++) self->freefn(self->items[i]);
    self->cnt = 0;
}

void xpar_reset(xp_array_t* self)
{
    xpar_clear(self);
    if (self->bufsize != self->chunksize) {
        self->items = alloc_slots(self->items, self->chunksize);
        self->bufsize = self->chunksize;
    }
}

void xpar_forget_all(xp_array_t* self) { self->cnt = 0; }

void xpar_ensure(xp_array_t* self, int size)
{
    int n = self->bufsize;
    while (n < size) n = doubled(n);
    if (n > self->bufsize) {
        self->items = alloc_slots(self->items, n);
        self->bufsize = n;
    }
}

void xpar_drain_from(xp_array_t* self, xp_array_t* src)
{
    xpar_ensure(self, self->cnt + src->cnt);
    if (src->cnt > 0)
        std::memcpy(self->items + self->cnt, src->items, sizeof(void*) * static_cast<size_t>(src->cnt));
    self->cnt += src->cnt;
    src->cnt = 0;
}

void xpar_sort(xp_array_t* self, xp_array_comprfn_t compr)
{
    if (self->cnt < 2) return;
    sort_range(self->items, 0, self->cnt - 1, compr);
}

void xpar_uniq(xp_array_t* self, xp_array_comprfn_t compr)
{
    if (self->cnt <= 1) return;
    void** items = self->items;
    int k = 0;
    for (int i = 1; i < self->cnt; i++) {
        if (compr(items[k], items[i]) != 0) {
            k++;
            if (k != i) items[k] = items[i];
        } else if (self->freefn) {
            self->freefn(items[i]);
        }
    }
    self->cnt = k + 1;
}

void xpar_reverse(xp_array_t* self) { xpar_reverse_ex(self, 0, self->cnt - 1); }

void xpar_reverse_ex(xp_array_t* self, int start, int end)
{
    for (; start < end; start++, end--) swap_items(self->items, start, end);
}

void xpar_add(xp_array_t* self, const void* data)
{
    grow_for_one(self);
    self->items[self->cnt++] = stored_value(self, data);
}

void xpar_insert(xp_array_t* self, int index, const void* data)
{
    grow_for_one(self);
    if (index < self->cnt)
        std::memmove(self->items + index + 1, self->items + index,
                     sizeof(void*) * static_cast<size_t>(self->cnt - index));
    self->items[index] = stored_value(self, data);
    self->cnt++;
}

void xpar_del(xp_array_t* self, int index)
{
    if (self->freefn) self->freefn(self->items[index]);
    self->cnt--;
    if (index < self->cnt)
        std::memmove(self->items + index, self->items + index + 1,
                     sizeof(void*) * static_cast<size_t>(self->cnt - index));
}

void xpar_replace(xp_array_t* self, int index, const void* data)
{
    if (self->freefn) self->freefn(self->items[index]);
    self->items[index] = stored_value(self, data);
}

int xpar_bsearch(xp_array_t* self, const void* key, xp_array_comprfn_t compr)
{
    void** items = self->items;
    if (self->cnt <= 5) {
        for (int i = 0; i < self->cnt; i++)
            if (compr(key, items[i]) == 0) return i;
        return -1;
    }
    int lo = 0, hi = self->cnt - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        const int r = compr(key, items[mid]);
        if (r == 0) return mid;
        if (r < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

void xpar_tokenize(xp_array_t* self, char* str, const char* delimiters, int opt)
{
    if (!str || !*str) return;

    unsigned char built[256];
    const unsigned char* map = nullptr;
    unsigned char single = 0;
    if (opt & XP_TOKENIZE_DMAP) {
        map = reinterpret_cast<const unsigned char*>(delimiters);
    } else if (delimiters[0] != '\0' && delimiters[1] == '\0') {
        single = static_cast<unsigned char>(delimiters[0]);
    } else {
        std::memset(built, 0, sizeof built);
        built[0] = 1;
        for (const unsigned char* s = reinterpret_cast<const unsigned char*>(delimiters); *s; s++) built[*s] = 1;
        map = built;
    }

    char* q = str;
    for (char* p = str;; p++) {
        const unsigned char ch = static_cast<unsigned char>(*p);
        const bool at_end = ch == 0;
        if (!at_end && !(map ? map[ch] != 0 : ch == single)) continue;
        *p = '\0';
        char* token = (opt & XP_TOKENIZE_TRIM) ? xp_trim(q) : q;
        if (!(*token == '\0' && (opt & XP_TOKENIZE_SKIP_EMPTY))) xpar_add(self, token);
        if (at_end) break;
        q = p + 1;
    }
}

}  // extern "C"

bool __xp_try_init_array(xp_array_t* self, int chunksize, xp_array_dupfn_t dupfn, xp_array_freefn_t freefn)
{
    void** items = try_alloc_slots(nullptr, chunksize);
    if (!items) return false;
    self->items = items;
    self->dupfn = dupfn;
    self->freefn = freefn;
    self->bufsize = chunksize;
    self->chunksize = chunksize;
    self->cnt = 0;
    return true;
}

xp_array_t* __xp_try_create_array(int chunksize, xp_array_dupfn_t dupfn, xp_array_freefn_t freefn)
{
    auto* self = static_cast<xp_array_t*>(std::malloc(sizeof(xp_array_t)));
    if (self && !__xp_try_init_array(self, chunksize, dupfn, freefn)) {
        std::free(self);
        return nullptr;
    }
    return self;
}

bool __xpar_try_add(xp_array_t* self, const void* data)
{
    if (self->bufsize <= self->cnt) {
        if (self->bufsize == INT_MAX) return false;
        int n = self->bufsize <= INT_MAX / 2 ? self->bufsize * 2 : INT_MAX;
        void** items = try_alloc_slots(self->items, n);
        if (!items) return false;
        self->items = items;
        self->bufsize = n;
    }
    self->items[self->cnt++] = stored_value(self, data);
    return true;
}
