// Counting ownership hooks for containers that duplicate and free what they
// store: dup makes a fresh heap copy of an int, free must hit a live copy
// exactly once. One tracker is active at a time (the hooks are plain C
// function pointers with no context argument).
#pragma once

#include <set>
#include <vector>

namespace xptest {

class OwnedInts {
public:
    OwnedInts();
    ~OwnedInts();  // releases copies still live, so a failed test leaks nothing
    OwnedInts(const OwnedInts&) = delete;
    OwnedInts& operator=(const OwnedInts&) = delete;

    // The hooks: dup copies *(const int*)data; free releases a copy made by
    // dup and records its value, or counts a bad free for anything else
    // (a second free, or a pointer dup never made), which it leaves alone.
    static void* dup(const void* data);
    static void free(void* data);

    // A copy made outside the container, as if dup had made it; for
    // containers given owned values directly.
    int* make(int value);

    int dups() const { return dups_; }
    int frees() const { return static_cast<int>(freed_.size()); }
    int bad_frees() const { return bad_frees_; }
    int live() const { return static_cast<int>(live_.size()); }
    bool is_live(const void* p) const { return live_.count(const_cast<void*>(p)) != 0; }
    // Values of the freed copies, in the order they were freed.
    const std::vector<int>& freed_values() const { return freed_; }
    void clear_freed() { freed_.clear(); }

private:
    std::set<void*> live_;
    std::vector<int> freed_;
    int dups_ = 0;
    int bad_frees_ = 0;
};

}  // namespace xptest
