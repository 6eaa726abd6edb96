// Chained hash table: items are allocated one by one and linked at the head
// of their bucket; the bucket count is fixed at creation. This file is also
// the one definition of xp_hash_randseed, which the drivers compile into
// their own copy, so its values must never change.
#include "base/hash.h"

#include <cstdlib>
#include <cstring>

#include "base/hash_common.hpp"
#include "base/util.h"

// Fixed values (upper halves of splitmix64 outputs). Hashes computed by one
// deliverable are compared with those of another, and the cipher seeds its
// random numbers from them: editing a single word breaks both.
const uint32_t xp_hash_randseed[256] = {
    0xb3709997, 0x0ef7052e, 0x67a4a6df, 0x146ad745, 0x8b253e06, 0x6c27fe67,
    0x5e2e86fa, 0x962f6150, 0x300199a5, 0xf521c4b1, 0x94bf2b4d, 0x0dc9f0f4,
    0xa0bd5147, 0xaae6e99b, 0xcf732be4, 0xfdb24be2, 0xbdfece71, 0x0e6c8806,
    0x779e6b5f, 0xc41ce1a6, 0x4d9d58fa, 0x784ead04, 0xd1e5d35c, 0x232c47a8,
    0xcdf7d658, 0x1080cd74, 0xea76c3ff, 0x6d73c67f, 0x949b9653, 0xbb677513,
    0xa7340227, 0xc1b9c7f7, 0xfdbdaf80, 0xd88797d0, 0x045d192c, 0xa9fd79df,
    0xed441012, 0xbae07f93, 0xb9f2b3fa, 0x74df3690, 0x0d6ee12b, 0x7c3544b0,
    0x9b63c001, 0x2345de9f, 0x0c896933, 0xfedbeba4, 0xfbd8fcae, 0x6bbff128,
    0xafc942a3, 0x2901f715, 0x74169c65, 0xed9c48a6, 0x00952eb7, 0x1105dfa5,
    0xd51edbbd, 0xb7ade74a, 0x2320a369, 0x6a2d7040, 0xd7766aff, 0x10f471e0,
    0xfda385a0, 0xf0b5b735, 0xa136adc1, 0xb703a7e8, 0x096f2604, 0xd51b6083,
    0x92d9c777, 0xb82944c2, 0xa56adc20, 0x2deec710, 0xc0ab9563, 0x3e944310,
    0x6a47a6df, 0x5fe204aa, 0x788e7c45, 0x8da0b28f, 0xe20da2d4, 0x221ca0de,
    0x3682991c, 0xf0f640c3, 0x4495db54, 0x1f2386ea, 0xeca9a514, 0x9cedf635,
    0x4b4e6590, 0xb65fc31a, 0x08d5333e, 0xd8ad552a, 0xb22e636d, 0x7b5b4b89,
    0x15928e15, 0x07692432, 0x541612e7, 0x96d63230, 0x70853401, 0x4e94c662,
    0x1d9298f6, 0x9d03f014, 0xf417af81, 0x1b7c1b53, 0x90be6e3b, 0xcbfd7935,
    0x9135fa36, 0xd80e6099, 0xd6a1ae19, 0x66d194f1, 0x443b0332, 0xafb3d096,
    0x1ad053d7, 0x8bd6e58a, 0x9ee70e96, 0x57c2e73e, 0xb88a317f, 0x7107daea,
    0x0ba23306, 0x42f66ad6, 0x0524ac8d, 0x8fc9e007, 0x516a0d6c, 0x9010ff7e,
    0x8180b51e, 0x9b9f9306, 0xb6124bed, 0xcc890cbf, 0x2c85d9f6, 0xc97b29e9,
    0xc425ba51, 0x017241e0, 0x93f65a27, 0xa5daa976, 0xc5d534c6, 0x57cbcf48,
    0x8250c64d, 0xe7b6e379, 0x3e90b325, 0xbe91d62b, 0xe3164716, 0x83499b1c,
    0x3aa1ccd9, 0x08ca9f59, 0x0f80d05b, 0xc25fa160, 0x0e7429cb, 0x8f327eff,
    0xdb407302, 0x538912e6, 0x7fac0eaa, 0xca20cdb3, 0x555e5254, 0x88d8fc02,
    0x4cabaadb, 0x7c5c2457, 0x459e3aff, 0xf6fbcdad, 0x6d251aff, 0x541e1b55,
    0x3c765e7d, 0x0e8f6a17, 0xbcb629b3, 0x6615bb04, 0x92b6799a, 0x0c019b9e,
    0x0789fba8, 0xbc0bf0c4, 0xd75e24d0, 0xc90d538d, 0x0c24a2ae, 0xdb0de0df,
    0x2a6372d1, 0xc27adfec, 0xd5e88b45, 0x54764ea2, 0x8bea0741, 0x56de3db4,
    0x3086b57e, 0xddac62c7, 0xc4f7f791, 0xbe1edd6f, 0x001fc3d3, 0xe0c0ce8a,
    0xb4d02a91, 0x28c8625f, 0xfe5f4ebe, 0xdad88b16, 0xccdfbb43, 0xc786074e,
    0xd2dc04c8, 0x9bacd244, 0x6062be42, 0xd47cc4e7, 0x07b07e2d, 0x81fa99c6,
    0x04508301, 0x751dcb73, 0xe911e85f, 0x2ac3ea9d, 0x1966a277, 0x5626c3c4,
    0x21796614, 0x207bd63c, 0x55b24847, 0xf9842a12, 0xb2bce2ba, 0xec8b4d2b,
    0x7089db91, 0x67af99ad, 0xbab926f1, 0xf05c1922, 0x47a55ec5, 0x7939bd00,
    0xbd8adf93, 0xf8ab7b21, 0xebccea26, 0xc2d5ec3c, 0xa3baba46, 0xf00062bb,
    0xf1594dc7, 0x7d0a3abf, 0xe1ebe5ee, 0xa5a3b7b4, 0x0b5bdc0e, 0x0512a9a7,
    0xc80c318e, 0xb3be8d12, 0x16bacba3, 0x5751cac7, 0xbf9e1661, 0x2909894e,
    0x0a973ea4, 0x0b14ae61, 0x8589a265, 0x7db3f74a, 0x8578d5f5, 0xd520a86f,
    0x137a5edb, 0x283afba2, 0xfe050353, 0x2a8aa2a9, 0xb27337a2, 0x9a831e22,
    0x2b65a2c5, 0x21794d9e, 0xcaf28cbf, 0xdc76c3ee, 0xd769f9a8, 0x44770e20,
    0x46668e8e, 0x8a20d03d, 0x5e8b07f6, 0x083f35c2, 0x5fd8e953, 0xeb7215bd,
    0xaef325b9, 0xf757ad45, 0x24b38be6, 0xe8c9505b,
};

// Compares two NUL-terminated strings with strcmp, 0 meaning equal; init_table installs it when no
// comparison is given, so keys of such a table must be C strings.
int __xp_str_compr(const void* key, const void* stored)
{
    return std::strcmp(static_cast<const char*>(key), static_cast<const char*>(stored));
}

using xp_hash_common::same_key;
using namespace xp_chained;

namespace {

// Releases one item the chained helpers hand over for deletion: key and data go through the free
// callbacks only when those are set, then the item itself, and itemcount drops by one.
inline void release(xp_hashtable_t* self, xp_hashitem_t* it)
{
    if (self->pfnFreeKey) self->pfnFreeKey(it->key);
    if (self->pfnFreeData) self->pfnFreeData(it->data);
    std::free(it);
    self->itemcount--;
}

// Passes the increment of itemcount as a callback, so each item the shared helper links is counted
// here.
xp_hashitem_t* insert_new(xp_hashtable_t* self, unsigned hk, const void* key, const void* data)
{
    return xp_chained::insert_new(self, hk, key, data, [self] { self->itemcount++; });
}

// The bucket is computed from the key once and handed on with op, which is one of the put, update
// or replace operations; the lambda is how the shared helper counts an added item.
xp_bool common_insert(xp_hashtable_t* self, const void* key, const void* data, __OPERATION op)
{
    return xp_chained::common_insert(self, bucket_of(self, key), key, data, op, [self] { self->itemcount++; });
}

// One instantiation per combination of free callbacks, so the test for them is made once per table
// rather than once per item. itemcount is left alone; xpht_clear resets it afterwards.
template <bool FreeKey, bool FreeData>
void clear_buckets(xp_hashtable_t* self)
{
    for (int b = 0; b < self->hashsize; b++) {
        xp_hashitem_t* it = self->table[b];
        while (it) {
            // next is read before the item is freed, since the item's memory cannot be read after
            // free.
            xp_hashitem_t* next = it->next;
            // No null test here: xpht_clear picks FreeKey and FreeData only when the matching
            // callback is set.
            if constexpr (FreeKey) self->pfnFreeKey(it->key);
            if constexpr (FreeData) self->pfnFreeData(it->data);
            std::free(it);
            it = next;
        }
        __XP_RELAXED_STORE(self->table[b], nullptr);
    }
}

}  // namespace

namespace {

// xp_init_hashtable, false (self untouched) when the buckets cannot be had.
bool init_table(xp_hashtable_t* self, int hashsize, xp_hash_hashfn_t pfnHash, xp_hash_comprfn_t pfnCompr,
                xp_hash_dupfn_t pfnDupKey, xp_hash_freefn_t pfnFreeKey, xp_hash_dupfn_t pfnDupData,
                xp_hash_freefn_t pfnFreeData)
{
    // calloc zero-fills, so every bucket starts as an empty (null) chain. A negative hashsize
    // converts to a huge size_t, which calloc rejects.
    auto** table = static_cast<xp_hashitem_t**>(std::calloc(static_cast<size_t>(hashsize), sizeof(xp_hashitem_t*)));
    // Returns before any field is written, so a failure leaves self as it was and the caller
    // chooses between aborting and freeing.
    if (!table) return false;
    self->table = table;
    self->hashsize = hashsize;
    self->itemcount = 0;
    self->pfnDupKey = pfnDupKey;
    self->pfnFreeKey = pfnFreeKey;
    self->pfnDupData = pfnDupData;
    self->pfnFreeData = pfnFreeData;
    // Null callbacks fall back to xp_rotate_hashf and string comparison.
    self->pfnHash = pfnHash ? pfnHash : xp_rotate_hashf;
    self->pfnCompr = pfnCompr ? pfnCompr : __xp_str_compr;
    return true;
}

}  // namespace

// The aborting form of init_table: a failed bucket allocation ends in XP_OUT_OF_MEMORY instead of
// a return.
void xp_init_hashtable(xp_hashtable_t* self, int hashsize, xp_hash_hashfn_t pfnHash,
                       xp_hash_comprfn_t pfnCompr, xp_hash_dupfn_t pfnDupKey,
                       xp_hash_freefn_t pfnFreeKey, xp_hash_dupfn_t pfnDupData,
                       xp_hash_freefn_t pfnFreeData)
{
    if (!init_table(self, hashsize, pfnHash, pfnCompr, pfnDupKey, pfnFreeKey, pfnDupData, pfnFreeData))
        XP_OUT_OF_MEMORY();
}

// Returns null instead of aborting. When malloc fails, self is null, the && short-circuits and
// that null is returned; when only the buckets fail, the record is freed first.
xp_hashtable_t* __xp_try_create_hashtable(int hashsize, xp_hash_hashfn_t pfnHash, xp_hash_comprfn_t pfnCompr,
                                          xp_hash_dupfn_t pfnDupKey, xp_hash_freefn_t pfnFreeKey,
                                          xp_hash_dupfn_t pfnDupData, xp_hash_freefn_t pfnFreeData)
{
    auto* self = static_cast<xp_hashtable_t*>(std::malloc(sizeof(xp_hashtable_t)));
    if (self && !init_table(self, hashsize, pfnHash, pfnCompr, pfnDupKey, pfnFreeKey, pfnDupData, pfnFreeData)) {
        std::free(self);
        return nullptr;
    }
    return self;
}

// The item is allocated before anything is touched, so a failure leaves the table unchanged. No
// search for an equal key is made here.
bool __xpht_try_add(xp_hashtable_t* self, const void* key, const void* data)
{
    auto* it = static_cast<xp_hashitem_t*>(std::malloc(sizeof(xp_hashitem_t)));
    if (!it) return false;
    xp_chained::link_new(self, it, bucket_of(self, key), key, data, [self] { self->itemcount++; });
    return true;
}

// key and data are stored as given, with no call to pfnDupKey or pfnDupData, so the free callbacks
// later receive exactly these pointers.
bool __xpht_try_add_copies(xp_hashtable_t* self, void* key, void* data)
{
    auto* it = static_cast<xp_hashitem_t*>(std::malloc(sizeof(xp_hashitem_t)));
    if (!it) return false;
    const unsigned hk = bucket_of(self, key);
    it->key = key;
    it->data = data;
    // next is set before the item becomes the bucket head, so the chain is complete the moment the
    // head changes.
    it->next = self->table[hk];
    __XP_RELAXED_STORE(self->table[hk], it);
    self->itemcount++;
    return true;
}

// An equal key found in its bucket has its old key and data released and replaced in place,
// keeping the item's spot in its chain; otherwise a new item is linked. False only when that new
// item cannot be allocated.
bool __xpht_try_update_owned(xp_hashtable_t* self, void* key, void* data)
{
    if (xp_hashitem_t* it = find_in(self, bucket_of(self, key), key)) {
        if (self->pfnFreeKey) self->pfnFreeKey(it->key);
        if (self->pfnFreeData) self->pfnFreeData(it->data);
        it->key = key;
        it->data = data;
        return true;
    }
    return __xpht_try_add_copies(self, key, data);
}

// Both allocations abort on failure: the record here, the buckets inside xp_init_hashtable.
xp_hashtable_t* xp_create_hashtable(int hashsize, xp_hash_hashfn_t pfnHash, xp_hash_comprfn_t pfnCompr,
                                    xp_hash_dupfn_t pfnDupKey, xp_hash_freefn_t pfnFreeKey,
                                    xp_hash_dupfn_t pfnDupData, xp_hash_freefn_t pfnFreeData)
{
    auto* self = static_cast<xp_hashtable_t*>(std::malloc(sizeof(xp_hashtable_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_hashtable(self, hashsize, pfnHash, pfnCompr, pfnDupKey, pfnFreeKey, pfnDupData, pfnFreeData);
    return self;
}

// Releases every item and the bucket array; the record stays the caller's, and table is null
// afterwards.
void xp_close_hashtable(xp_hashtable_t* self)
{
    xpht_clear(self);
    std::free(self->table);
    self->table = nullptr;
}

void xp_destroy_hashtable(xp_hashtable_t* self)
{
    xp_close_hashtable(self);
    std::free(self);
}

// The bucket array and hashsize are kept, so the table can be filled again right away.
void xpht_clear(xp_hashtable_t* self)
{
    // An empty table skips the walk over all hashsize buckets.
    if (self->itemcount == 0) return;
    if (self->pfnFreeKey) {
        if (self->pfnFreeData) clear_buckets<true, true>(self);
        else clear_buckets<true, false>(self);
    } else {
        if (self->pfnFreeData) clear_buckets<false, true>(self);
        else clear_buckets<false, false>(self);
    }
    self->itemcount = 0;
}

// Same effect as xpht_clear.
void xpht_reset(xp_hashtable_t* self) { xpht_clear(self); }

// put, update and replace differ only in the operation passed to common_insert; update discards
// its result.
xp_bool xpht_put(xp_hashtable_t* self, const void* key, const void* data)
{
    return common_insert(self, key, data, __OPERATION_PUT);
}

void xpht_update(xp_hashtable_t* self, const void* key, const void* data)
{
    common_insert(self, key, data, __OPERATION_UPDATE);
}

xp_bool xpht_replace(xp_hashtable_t* self, const void* key, const void* data)
{
    return common_insert(self, key, data, __OPERATION_REPLACE);
}

// Finds the key; if absent, links a new item with data. When the key is present, data is ignored
// and the existing pair with its old data is returned. created may be null; otherwise it gets
// xp_true only for a new item.
xp_key_data_pair_t* xpht_new_pair(xp_hashtable_t* self, const void* key, const void* data, xp_bool* created)
{
    unsigned hk = bucket_of(self, key);
    xp_hashitem_t* it = find_in(self, hk, key);
    if (created) *created = it ? xp_false : xp_true;
    if (!it) it = insert_new(self, hk, key, data);
    return pair_of(it);
}

// const_cast removes the const of the pair's data field; the pointer is the one stored for the
// key.
void* xpht_new(xp_hashtable_t* self, const void* key, const void* data, xp_bool* created)
{
    return const_cast<void*>(xpht_new_pair(self, key, data, created)->data);
}

// Removes one matching item; release frees it and lowers itemcount.
xp_bool xpht_del(xp_hashtable_t* self, const void* key)
{
    return del_first(self, bucket_of(self, key), key, [self](xp_hashitem_t* it) { release(self, it); });
}

// Null both when the key is absent and when null data is stored for it; xpht_contains and
// xpht_get_pair tell these apart.
void* xpht_get(xp_hashtable_t* self, const void* key)
{
    xp_hashitem_t* it = find_in(self, bucket_of(self, key), key);
    return it ? it->data : nullptr;
}

xp_key_data_pair_t* xpht_get_pair(xp_hashtable_t* self, const void* key)
{
    xp_hashitem_t* it = find_in(self, bucket_of(self, key), key);
    return it ? pair_of(it) : nullptr;
}

xp_bool xpht_contains(xp_hashtable_t* self, const void* key)
{
    return find_in(self, bucket_of(self, key), key) ? xp_true : xp_false;
}

// hk is used as the bucket index as given, so the caller must pass what bucket_of gives for key.
xp_hashitem_t* __xpht_find(xp_hashtable_t* self, int hk, const void* key)
{
    return find_in(self, static_cast<unsigned>(hk), key);
}

// Calls insert_new without the find_in that xpht_new_pair makes first.
void xpht_add(xp_hashtable_t* self, const void* key, const void* data)
{
    insert_new(self, bucket_of(self, key), key, data);
}

int xpht_get_all(xp_hashtable_t* self, const void* key, xp_array_t* rv)
{
    return get_all(self, bucket_of(self, key), key, rv);
}

xp_bool xpht_get_first(xp_hashtable_t* self, const void* key, xp_hashkeyenum_t* ctx, void** data)
{
    return get_first(self, bucket_of(self, key), key, ctx, data);
}

// Resumes at ctx->item and walks only the rest of that bucket's chain, comparing each key with
// ctx->key. The item after a match is saved so the next call starts there; that item must stay
// linked between calls. False when the chain ends.
xp_bool xpht_get_next(xp_hashtable_t* self, xp_hashkeyenum_t* ctx, void** data)
{
    for (xp_hashitem_t* it = ctx->item; it; it = it->next) {
        if (same_key(self->pfnCompr, ctx->key, it->key)) {
            *data = it->data;
            ctx->item = it->next;
            return xp_true;
        }
    }
    return xp_false;
}

int xpht_del_all(xp_hashtable_t* self, const void* key)
{
    return del_all(self, bucket_of(self, key), key, [self](xp_hashitem_t* it) { release(self, it); });
}

// Visits buckets in [max(start, 0), min(end, hashsize)). The count excludes the item whose view
// returned false: true, true, false gives 2.
int xpht_enumerate_ex(xp_hashtable_t* self, xp_hash_viewfn_t pfnView, void* param, int start, int end)
{
    int n = 0;
    int last = xp_min2(end, self->hashsize);
    for (int b = xp_max2(start, 0); b < last; b++) {
        for (xp_hashitem_t* it = self->table[b]; it;) {
            // next is read before the view, so the walk does not read the item once the view has
            // run.
            xp_hashitem_t* next = it->next;
            if (!pfnView(param, pair_of(it))) return n;
            n++;
            it = next;
        }
    }
    return n;
}

int xpht_enumerate(xp_hashtable_t* self, xp_hash_viewfn_t pfnView, void* param)
{
    return xpht_enumerate_ex(self, pfnView, param, 0, self->hashsize);
}

// Covers every bucket, 0 to hashsize.
void xp_init_hashenum(xp_hashenum_t* self, xp_hashtable_t* ht) { xp_chain::init(self, ht, 0, ht->hashsize); }

void xp_init_hashenum_ex(xp_hashenum_t* self, xp_hashtable_t* ht, int start, int end)
{
    xp_chain::init(self, ht, start, end);
}

xp_hashenum_t* xp_create_hashenum(xp_hashtable_t* ht) { return xp_create_hashenum_ex(ht, 0, ht->hashsize); }

xp_hashenum_t* xp_create_hashenum_ex(xp_hashtable_t* ht, int start, int end)
{
    auto* self = static_cast<xp_hashenum_t*>(std::malloc(sizeof(xp_hashenum_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_chain::init(self, ht, start, end);
    return self;
}

void xp_close_hashenum(xp_hashenum_t*) {}

void xp_destroy_hashenum(xp_hashenum_t* self) { std::free(self); }

xp_bool xphe_next(xp_hashenum_t* self) { return xp_chain::next(self); }

// The lambda frees key, data and item through the optional callbacks, as release does, but does
// not touch itemcount.
xp_bool xphe_del(xp_hashenum_t* self)
{
    return xp_chain::del(self, [](xp_hashtable_t* ht, xp_hashitem_t* it) {
        if (ht->pfnFreeKey) ht->pfnFreeKey(it->key);
        if (ht->pfnFreeData) ht->pfnFreeData(it->data);
        std::free(it);
    });
}

// Each item at position j (from 1) in its chain adds j, the comparisons a lookup of it takes; mean
// and variance are over all items. One bucket holding 3 items: sum 6, sumsq 14, mean 2, variance
// 14/3 - 4, about 0.67.
void xpht_statistic(xp_hashtable_t* self, double* mean, double* variance)
{
    // An empty table reports zeros rather than dividing by zero.
    if (self->itemcount == 0) {
        *mean = 0.0;
        *variance = 0.0;
        return;
    }
    double sum = 0.0, sumsq = 0.0;
    for (int b = 0; b < self->hashsize; b++) {
        unsigned j = 0;
        for (xp_hashitem_t* it = self->table[b]; it; it = it->next) {
            j++;
            sum += j;
            sumsq += j * j;
        }
    }
    double n = self->itemcount;
    *mean = sum / n;
    *variance = sumsq / n - *mean * *mean;
}

// Keeps the bucket count: collects every item, empties all buckets, then relinks each at the head
// of the bucket bucket_of gives for its key. Items that return to one bucket come back in reverse
// order: A then B becomes B then A.
void xpht_rehash(xp_hashtable_t* self)
{
    int n = self->itemcount;
    // An empty table needs no gathering array.
    if (n == 0) return;
    auto* all = static_cast<xp_hashitem_t**>(std::malloc(XP_ALLOC_BYTES(n, sizeof(xp_hashitem_t*))));
    if (!all) XP_OUT_OF_MEMORY();
    int k = 0;
    for (int b = self->hashsize - 1; b >= 0; b--) {
        // all holds itemcount slots, so itemcount must equal the number of linked items.
        for (xp_hashitem_t* it = self->table[b]; it; it = it->next) all[k++] = it;
        __XP_RELAXED_STORE(self->table[b], nullptr);
    }
    for (int i = 0; i < k; i++) {
        unsigned hk = bucket_of(self, all[i]->key);
        all[i]->next = self->table[hk];
        __XP_RELAXED_STORE(self->table[hk], all[i]);
    }
    std::free(all);
}
