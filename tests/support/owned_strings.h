// Ownership hooks for tables that duplicate and free string keys and data.
// Each side keeps the set of its live copies: a free of anything else (a
// second free, a pointer never duplicated) is counted as bad and left alone.
// Every hook call is logged ("dupkey:x", "freedata:y", ...), so tests can
// check the order of duplicates and frees. The hooks are plain C function
// pointers with no context, so the innermost live Owners object is the one
// they report to; tests may nest them.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace xptest {

struct OwnedSide {
    std::set<void*> live;
    int dups = 0;
    int bad_frees = 0;
};

struct Owners {
    OwnedSide keys, data;
    std::vector<std::string> log;

    Owners();
    ~Owners();  // releases copies still live, so a failed test leaks nothing
    Owners(const Owners&) = delete;
    Owners& operator=(const Owners&) = delete;

    // A copy made outside the table, as if a dup hook had made it.
    char* make_key(const char* s);
    char* make_data(const char* s);

    // The hooks, reporting to the innermost live Owners.
    static void* dup_key(const void* p);
    static void* dup_data(const void* p);
    static void free_key(void* p);
    static void free_data(void* p);

private:
    Owners* outer_;
};

}  // namespace xptest
