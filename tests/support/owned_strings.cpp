/*
 * Implements the Owners hooks around a file-wide pointer to the innermost live Owners: the
 * constructor pushes itself and keeps the outer one, and the destructor pops back to it. Nesting
 * therefore holds only when objects end in reverse order of creation. Dup hooks strdup into the
 * side's live set and log the copy. Free hooks must erase the pointer from that set before freeing
 * it.
 */
#include "support/owned_strings.h"

#include <cstdlib>
#include <cstring>

namespace xptest {

namespace {

Owners* active = nullptr;

char* track(OwnedSide& side, const char* s)
{
    char* copy = strdup(s);
    side.live.insert(copy);
    return copy;
}

void* dup_side(OwnedSide& side, const char* what, const void* p)
{
    char* copy = track(side, static_cast<const char*>(p));
    side.dups++;
    active->log.push_back(std::string(what) + copy);
    return copy;
}

void free_side(OwnedSide& side, const char* what, void* p)
{
    if (side.live.erase(p) == 0) {
        side.bad_frees++;
        return;
    }
    // Logged before std::free, while the string can still be read.
    active->log.push_back(std::string(what) + static_cast<char*>(p));
    std::free(p);
}

}  // namespace

Owners::Owners() : outer_(active) { active = this; }

Owners::~Owners()
{
    for (void* p : keys.live) std::free(p);
    for (void* p : data.live) std::free(p);
    active = outer_;
}

char* Owners::make_key(const char* s) { return track(keys, s); }
char* Owners::make_data(const char* s) { return track(data, s); }

void* Owners::dup_key(const void* p) { return dup_side(active->keys, "dupkey:", p); }
void* Owners::dup_data(const void* p) { return dup_side(active->data, "dupdata:", p); }
void Owners::free_key(void* p) { free_side(active->keys, "freekey:", p); }
void Owners::free_data(void* p) { free_side(active->data, "freedata:", p); }

}  // namespace xptest
