// Shared by the thread-safe LRU tests: decimal keys whose bucket is their
// value, thread-safe string copies that know which are live, and a table
// that owns its keys and data through them.
#pragma once

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/xlruhash.h"

namespace xlrutest {

// Bucket = the key's decimal value mod hashsize, so tests choose buckets.
inline unsigned number_hash(const void* key, unsigned hashsize)
{
    return static_cast<unsigned>(std::strtoul(static_cast<const char*>(key), nullptr, 10)) % hashsize;
}

// Every copy the table makes and frees, from any thread. A free of a pointer
// that is not a live copy is counted as bad and not passed on.
struct Ledger {
    std::mutex mu;
    std::unordered_set<void*> live;
    std::vector<std::string> freed;  // texts freed, in order, while recording
    bool recording = false;
    int bad_frees = 0;

    size_t live_count()
    {
        std::lock_guard<std::mutex> g(mu);
        return live.size();
    }
    int times_freed(const std::string& text)
    {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (const auto& f : freed) n += f == text;
        return n;
    }
    void record()
    {
        std::lock_guard<std::mutex> g(mu);
        freed.clear();
        recording = true;
    }
};

inline Ledger ledger;

inline void* dup_text(const void* p)
{
    char* c = strdup(static_cast<const char*>(p));
    std::lock_guard<std::mutex> g(ledger.mu);
    ledger.live.insert(c);
    return c;
}

inline void free_text(void* p)
{
    {
        std::lock_guard<std::mutex> g(ledger.mu);
        if (ledger.live.erase(p) == 0) {
            ledger.bad_frees++;
            return;
        }
        if (ledger.recording) ledger.freed.emplace_back(static_cast<const char*>(p));
    }
    std::free(p);
}

struct Table {
    xp_xlruhash_t t;
    explicit Table(int capacity, int hashsize = 16, int locksize = 4, XP_RWLK_TYPE kind = XP_RWLK_NATURAL)
    {
        xp_init_xlruhash(&t, locksize, kind, capacity, hashsize, number_hash, nullptr, dup_text, free_text,
                         dup_text, free_text);
    }
    ~Table() { xp_close_xlruhash(&t); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    xp_xlruhash_t* operator&() { return &t; }

    // Each call under its own lock of the key.
    bool put(const std::string& k, const std::string& d)
    {
        int tok = xpxlh_write_lock(&t, k.c_str());
        bool r = xpxlh_put(&t, k.c_str(), d.c_str(), tok);
        xpxlh_write_unlock(&t, tok);
        return r;
    }
    bool del(const std::string& k)
    {
        int tok = xpxlh_write_lock(&t, k.c_str());
        bool r = xpxlh_del(&t, k.c_str(), tok);
        xpxlh_write_unlock(&t, tok);
        return r;
    }
    std::optional<std::string> peek(const std::string& k)
    {
        int tok = xpxlh_read_lock(&t, k.c_str());
        auto* d = static_cast<const char*>(xpxlh_peek(&t, k.c_str(), tok));
        std::optional<std::string> r;
        if (d) r = d;
        xpxlh_read_unlock(&t, tok);
        return r;
    }
    std::optional<std::string> get(const std::string& k)
    {
        int tok = xpxlh_read_lock(&t, k.c_str());
        auto* d = static_cast<const char*>(xpxlh_get(&t, k.c_str(), tok));
        std::optional<std::string> r;
        if (d) r = d;
        xpxlh_read_unlock(&t, tok);
        return r;
    }
    // The keys in recency order, least recent first, by a locking walk.
    std::vector<std::string> order(XP_XHASH_LOCK_TYPE mode = XP_LOCK_READ)
    {
        std::vector<std::string> v;
        xp_xlruhashenum_t e;
        xp_init_xlruhashenum(&e, &t, mode);
        while (xpxlhe_next(&e)) v.emplace_back(static_cast<const char*>(e.cur->key));
        xp_close_xlruhashenum(&e);
        return v;
    }
};

}  // namespace xlrutest
