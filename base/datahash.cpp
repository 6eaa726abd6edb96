// Record hash table: one allocation per item holding the key area and the
// data area, the data area padded to be aligned for any type. An update sets
// the new values up in a scratch area before closing the old ones, so its
// arguments may be the item's own areas.
#include "base/datahash.h"

#include <cstdlib>
#include <cstring>

#include "base/hash_common.hpp"
#include "base/util.h"

namespace {

inline size_t data_size(const xp_datahash_t* self)
{
    return static_cast<size_t>(self->itemsize - self->keysize);
}

inline unsigned char* data_area(const xp_datahash_t* self, xp_datahashitem_t* it)
{
    return static_cast<unsigned char*>(__xpdh_data_area(self, it));
}

// The built-in hash: the rotate hash over all keysize bytes, zero bytes
// included.
unsigned bytes_hash(const xp_datahash_t* self, const void* key)
{
    // The key is read as keysize raw bytes, so any padding inside a struct key takes part in the
    // hash.
    const auto* p = static_cast<const unsigned char*>(key);
    size_t n = static_cast<size_t>(self->keysize);
    // A key of no bytes has no first byte to seed from.
    uint32_t h = xp_hash_randseed[n ? p[0] : 0];
    // Every byte is fed through the step, the first one included even though it also chose the
    // seed.
    for (size_t i = 0; i < n; i++) h = __xp_rotate_hash_step(h, p[i]);
    // The rotate result is reduced to a bucket index below hashsize.
    return h % static_cast<unsigned>(self->hashsize);
}

inline unsigned bucket_of(const xp_datahash_t* self, const void* key)
{
    // A caller's hash gets hashsize and its result indexes table directly, so it must return a
    // value below hashsize.
    return self->pfnHash ? self->pfnHash(key, static_cast<unsigned>(self->hashsize)) : bytes_hash(self, key);
}

inline bool same_key(const xp_datahash_t* self, const void* key, const xp_datahashitem_t* it)
{
    // The probe key comes first and the stored key area second; only a result of 0 counts as a
    // match.
    if (self->pfnCompr) return self->pfnCompr(key, it->key) == 0;
    return std::memcmp(key, it->key, static_cast<size_t>(self->keysize)) == 0;
}

xp_datahashitem_t* find_in(const xp_datahash_t* self, unsigned hk, const void* key)
{
    // The chain is walked from its head, and the first matching item is returned.
    for (xp_datahashitem_t* it = self->table[hk]; it; it = it->next)
        if (same_key(self, key, it)) return it;
    return nullptr;
}

inline void set_key(const xp_datahash_t* self, void* area, const void* key)
{
    // An init function is called even for a null key; without one, a null key leaves the fresh
    // area's bytes unset.
    if (self->pfnInitKey) self->pfnInitKey(area, key);
    else if (key) std::memcpy(area, key, static_cast<size_t>(self->keysize));
}

inline void set_data(const xp_datahash_t* self, void* area, const void* data)
{
    if (self->pfnInitData) self->pfnInitData(area, data);
    else if (data) std::memcpy(area, data, data_size(self));
}

xp_datahashitem_t* insert_new(xp_datahash_t* self, unsigned hk, const void* key, const void* data)
{
    // One malloc holds the next link, the key area, the padding and the data area. With keysize
    // 12, 20 data bytes, an 8-byte link and 16-byte alignment, the offset rounds 20 up to 32, so
    // 52 bytes.
    auto* it = static_cast<xp_datahashitem_t*>(std::malloc(__xpdh_data_offset(self) + data_size(self)));
    if (!it) XP_OUT_OF_MEMORY();
    // The new item is pushed onto the chain head, so insertion walks nothing and the newest item
    // of a bucket is met first.
    self->itemcount++;
    it->next = self->table[hk];
    self->table[hk] = it;
    set_key(self, it->key, key);
    set_data(self, data_area(self, it), data);
    return it;
}

// Sets a present item up again. The new key and data are initialised in a
// scratch area first: they may be the item's own areas, or copies whose
// pointers the old values own, and closing first would leave nothing valid to
// read. The ready bytes then move into the item, which keeps its addresses.
void reinit(xp_datahash_t* self, xp_datahashitem_t* it, const void* key, const void* data)
{
    size_t ks = static_cast<size_t>(self->keysize);
    size_t ds = data_size(self);
    // The scratch layout mirrors the item's, minus the link: the data offset is keysize rounded up
    // to the alignment. For keysize 12 and alignment 16 this gives 16.
    size_t doff = (ks + XP_DATAHASH_ALIGN - 1) & ~(XP_DATAHASH_ALIGN - 1);
    // The max-aligned stack buffer covers records whose padded size fits in 256 bytes; larger ones
    // take a heap scratch.
    alignas(max_align_t) unsigned char local[256];
    unsigned char* scratch = local;
    if (doff + ds > sizeof local) {
        scratch = static_cast<unsigned char*>(std::malloc(doff + ds));
        if (!scratch) XP_OUT_OF_MEMORY();
    }
    // These flags record whether anything is written to scratch. With neither an init function nor
    // a source, the scratch bytes stay unset and must not overwrite the item, which then keeps its
    // old bytes.
    bool new_key = self->pfnInitKey || key;
    bool new_data = self->pfnInitData || data;
    set_key(self, scratch, key);
    set_data(self, scratch + doff, data);
    // Closing happens only after both new values are ready, so sources inside the item, or owned
    // by the old values, were still readable while being copied.
    if (self->pfnCloseKey) self->pfnCloseKey(it->key);
    if (self->pfnCloseData) self->pfnCloseData(data_area(self, it));
    // The moves keep the item's addresses; this is why init functions must leave bytes that stay
    // valid after moving.
    if (new_key) std::memcpy(it->key, scratch, ks);
    if (new_data) std::memcpy(data_area(self, it), scratch + doff, ds);
    // Only a heap scratch is freed.
    if (scratch != local) std::free(scratch);
}

inline void release(xp_datahash_t* self, xp_datahashitem_t* it)
{
    // Key is closed before data, then the whole single allocation goes; relinking the chain is the
    // caller's job.
    if (self->pfnCloseKey) self->pfnCloseKey(it->key);
    if (self->pfnCloseData) self->pfnCloseData(data_area(self, it));
    std::free(it);
    self->itemcount--;
}

xp_bool common_insert(xp_datahash_t* self, const void* key, const void* data, bool update)
{
    unsigned hk = bucket_of(self, key);
    // The lookup comes first, so put, update and new never leave two items with the same key.
    xp_datahashitem_t* it = find_in(self, hk, key);
    if (it) {
        // Put refuses a present key before any init or close function runs.
        if (!update) return xp_false;
        reinit(self, it, key, data);
    } else {
        insert_new(self, hk, key, data);
    }
    return xp_true;
}

}  // namespace

void xp_init_datahash(xp_datahash_t* self, int hashsize, xp_hash_hashfn_t pfnHash, xp_hash_comprfn_t pfnCompr,
                      int keysize, xp_datahash_initfn_t pfnInitKey, xp_datahash_closefn_t pfnCloseKey,
                      int datasize, xp_datahash_initfn_t pfnInitData, xp_datahash_closefn_t pfnCloseData)
{
    // calloc zeroes every head, so each chain starts empty.
    self->table =
        static_cast<xp_datahashitem_t**>(std::calloc(static_cast<size_t>(hashsize), sizeof(xp_datahashitem_t*)));
    if (!self->table) XP_OUT_OF_MEMORY();
    self->hashsize = hashsize;
    self->keysize = keysize;
    // Only the sum is kept; data_size recovers the data size as itemsize - keysize.
    self->itemsize = keysize + datasize;
    self->itemcount = 0;
    self->pfnInitKey = pfnInitKey;
    self->pfnCloseKey = pfnCloseKey;
    self->pfnInitData = pfnInitData;
    self->pfnCloseData = pfnCloseData;
    self->pfnHash = pfnHash;
    self->pfnCompr = pfnCompr;
}

xp_datahash_t* xp_create_datahash(int hashsize, xp_hash_hashfn_t pfnHash, xp_hash_comprfn_t pfnCompr, int keysize,
                                  xp_datahash_initfn_t pfnInitKey, xp_datahash_closefn_t pfnCloseKey, int datasize,
                                  xp_datahash_initfn_t pfnInitData, xp_datahash_closefn_t pfnCloseData)
{
    auto* self = static_cast<xp_datahash_t*>(std::malloc(sizeof(xp_datahash_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_datahash(self, hashsize, pfnHash, pfnCompr, keysize, pfnInitKey, pfnCloseKey, datasize, pfnInitData,
                     pfnCloseData);
    return self;
}

void xp_close_datahash(xp_datahash_t* self)
{
    // Items are closed and freed first, because afterwards no bucket array is left to reach them.
    xpdh_clear(self);
    std::free(self->table);
    self->table = nullptr;
}

void xp_destroy_datahash(xp_datahash_t* self)
{
    xp_close_datahash(self);
    std::free(self);
}

void xpdh_clear(xp_datahash_t* self)
{
    // An empty table skips the scan over all hashsize buckets.
    if (self->itemcount == 0) return;
    for (int b = 0; b < self->hashsize; b++) {
        xp_datahashitem_t* it = self->table[b];
        while (it) {
            // The successor is read before release frees the item.
            xp_datahashitem_t* next = it->next;
            release(self, it);
            it = next;
        }
        // The head still points at freed items, so it is reset.
        self->table[b] = nullptr;
    }
}

xp_bool xpdh_put(xp_datahash_t* self, const void* key, const void* data)
{
    return common_insert(self, key, data, false);
}

void xpdh_update(xp_datahash_t* self, const void* key, const void* data) { common_insert(self, key, data, true); }

void* xpdh_new(xp_datahash_t* self, const void* key, const void* data, xp_bool* created)
{
    unsigned hk = bucket_of(self, key);
    xp_datahashitem_t* it = find_in(self, hk, key);
    // This is reported before any insertion, so it tells whether the key was absent on entry.
    if (created) *created = it ? xp_false : xp_true;
    if (!it) it = insert_new(self, hk, key, data);
    return data_area(self, it);
}

xp_bool xpdh_del(xp_datahash_t* self, const void* key)
{
    // The walk holds the address of the link pointing at each item. Unlinking the head and
    // unlinking an inner item are then the same single store.
    for (xp_datahashitem_t** link = &self->table[bucket_of(self, key)]; *link; link = &(*link)->next) {
        xp_datahashitem_t* it = *link;
        if (same_key(self, key, it)) {
            *link = it->next;
            release(self, it);
            return xp_true;
        }
    }
    return xp_false;
}

void* xpdh_get(xp_datahash_t* self, const void* key)
{
    xp_datahashitem_t* it = find_in(self, bucket_of(self, key), key);
    return it ? data_area(self, it) : nullptr;
}

xp_bool xpdh_contains(xp_datahash_t* self, const void* key)
{
    return find_in(self, bucket_of(self, key), key) ? xp_true : xp_false;
}

xp_bool xpdh_get_pair(xp_datahash_t* self, const void* key, xp_key_data_pair_t* rv)
{
    xp_datahashitem_t* it = find_in(self, bucket_of(self, key), key);
    if (!it) return xp_false;
    rv->key = it->key;
    rv->data = data_area(self, it);
    return xp_true;
}

int xpdh_enumerate_ex(xp_datahash_t* self, xp_hash_viewfn_t pfnView, void* param, int start, int end)
{
    int n = 0;
    // The range is clipped on both sides. For example, start -3 and end 100 on 16 buckets visit
    // buckets 0..15.
    int last = xp_min2(end, self->hashsize);
    for (int b = xp_max2(start, 0); b < last; b++) {
        for (xp_datahashitem_t* it = self->table[b]; it;) {
            // The successor is read before pfnView runs, so the walk still goes on if a visit
            // removes only the current item.
            xp_datahashitem_t* next = it->next;
            xp_key_data_pair_t pair = {it->key, data_area(self, it)};
            // The false visit is not counted in the returned number.
            if (!pfnView(param, &pair)) return n;
            n++;
            it = next;
        }
    }
    return n;
}

int xpdh_enumerate(xp_datahash_t* self, xp_hash_viewfn_t pfnView, void* param)
{
    return xpdh_enumerate_ex(self, pfnView, param, 0, self->hashsize);
}

void xpdh_statistic(xp_datahash_t* self, double* mean, double* variance)
{
    if (self->itemcount == 0) {
        *mean = 0.0;
        *variance = 0.0;
        return;
    }
    double sum = 0.0, sumsq = 0.0;
    for (int b = 0; b < self->hashsize; b++) {
        // j is the item's depth in its chain, counting from 1 at the head. A chain of 3 adds
        // depths 1, 2 and 3: a sum of 6 and a sum of squares of 14.
        unsigned j = 0;
        for (xp_datahashitem_t* it = self->table[b]; it; it = it->next) {
            j++;
            sum += j;
            sumsq += j * j;
        }
    }
    double n = self->itemcount;
    *mean = sum / n;
    *variance = sumsq / n - *mean * *mean;
}

void xp_init_datahashenum(xp_datahashenum_t* self, xp_datahash_t* ht) { xp_chain::init(self, ht, 0, ht->hashsize); }

void xp_init_datahashenum_ex(xp_datahashenum_t* self, xp_datahash_t* ht, int start, int end)
{
    xp_chain::init(self, ht, start, end);
}

xp_datahashenum_t* xp_create_datahashenum(xp_datahash_t* ht) { return xp_create_datahashenum_ex(ht, 0, ht->hashsize); }

xp_datahashenum_t* xp_create_datahashenum_ex(xp_datahash_t* ht, int start, int end)
{
    auto* self = static_cast<xp_datahashenum_t*>(std::malloc(sizeof(xp_datahashenum_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_chain::init(self, ht, start, end);
    return self;
}

void xp_close_datahashenum(xp_datahashenum_t*) {}

void xp_destroy_datahashenum(xp_datahashenum_t* self) { std::free(self); }

xp_bool xpdhe_next(xp_datahashenum_t* self) { return xp_chain::next(self); }

xp_bool xpdhe_del(xp_datahashenum_t* self)
{
    // The callback closes the key, then the data, as release does, then frees the item's single
    // allocation.
    return xp_chain::del(self, [](xp_datahash_t* ht, xp_datahashitem_t* it) {
        if (ht->pfnCloseKey) ht->pfnCloseKey(it->key);
        if (ht->pfnCloseData) ht->pfnCloseData(data_area(ht, it));
        std::free(it);
    });
}
