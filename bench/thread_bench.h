// Shared by the threaded benchmarks: a per-thread random source cheap enough
// not to hide the cost of a lock, and the 100,000 string keys the table
// benchmarks look up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xpbench {

// Per-thread xorshift.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 32);
    }
};

constexpr int kTableKeys = 100000;

inline const std::vector<std::string>& table_keys()
{
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(kTableKeys);
        for (int i = 0; i < kTableKeys; i++) v.push_back("user:" + std::to_string(i * 7919));
        return v;
    }();
    return k;
}

}  // namespace xpbench
