/*
 * Backs the static OwnedInts hooks with a file-wide pointer set by each constructor. A destructor
 * clears it only while it still names that tracker, which leaves it null rather than pointing to
 * an older tracker.
 */
#include "support/owned_values.h"

namespace xptest {

namespace {
OwnedInts* active = nullptr;
}  // namespace

OwnedInts::OwnedInts() { active = this; }

OwnedInts::~OwnedInts()
{
    for (void* p : live_) delete static_cast<int*>(p);
    if (active == this) active = nullptr;
}

void* OwnedInts::dup(const void* data)
{
    int* copy = active->make(*static_cast<const int*>(data));
    active->dups_++;
    return copy;
}

void OwnedInts::free(void* data)
{
    if (active->live_.erase(data) == 0) {
        active->bad_frees_++;
        return;
    }
    // The value is read before delete, for freed_values().
    active->freed_.push_back(*static_cast<int*>(data));
    delete static_cast<int*>(data);
}

int* OwnedInts::make(int value)
{
    int* p = new int(value);
    live_.insert(p);
    return p;
}

}  // namespace xptest
