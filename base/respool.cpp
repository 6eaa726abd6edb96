// Resource pool: a doubling list of {release function, resource} entries,
// released from the top down. Entries are marked dead rather than removed,
// so indexes stay stable; before a release function runs, the list is
// already cut below its entry, so a release function that looks into the
// pool never finds entries that are being released.
#include "base/respool.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/util.h"

namespace {

constexpr int initial_room = 16;

// Calls the release functions of entries cnt-1 down to keep, newest first.
void release_down_to(xp_respool_t* self, int keep)
{
    while (self->cnt > keep) {
        const xp_rpitem_t item = self->rpbuf[--self->cnt];
        if (item.pfnFree == __xp_free)
            std::free(item.pobj);  // the pool's own memory: no indirect call
        else if (item.pfnFree)
            item.pfnFree(item.pobj);
    }
}

// False, with the list unchanged, when it cannot grow.
bool try_grow(xp_respool_t* self)
{
    if (self->bufsize > INT_MAX / 2)
        return false;
    const int room = self->bufsize ? self->bufsize * 2 : initial_room;  // 0 after a close
    // A 32-bit size_t wraps long before an int count does.
    if (static_cast<size_t>(room) > static_cast<size_t>(-1) / sizeof(xp_rpitem_t))
        return false;
    void* p = std::realloc(self->rpbuf, static_cast<size_t>(room) * sizeof(xp_rpitem_t));
    if (!p)
        return false;
    self->rpbuf = static_cast<xp_rpitem_t*>(p);
    self->bufsize = room;
    return true;
}

// Out of line: the list grows rarely, registration is the hot path.
[[gnu::noinline]] void grow(xp_respool_t* self)
{
    if (!try_grow(self))
        XP_OUT_OF_MEMORY();
}

// Registration for this file's own allocations, without a call through the
// exported (interposable) xprp_add.
inline void* push(xp_respool_t* self, void* pobj, void (*pfnFree)(void*))
{
    if (self->cnt == self->bufsize)
        grow(self);
    self->rpbuf[self->cnt].pfnFree = pfnFree;
    self->rpbuf[self->cnt].pobj = pobj;
    self->cnt++;
    return pobj;
}

bool valid_live(const xp_respool_t* self, int idx)
{
    return idx >= 0 && idx < self->cnt && self->rpbuf[idx].pfnFree;
}

}  // namespace

extern "C" {

void __xp_free(void* p) { std::free(p); }

void xp_init_respool(xp_respool_t* self)
{
    if (!__xp_try_init_respool(self))
        XP_OUT_OF_MEMORY();
}

void xp_close_respool(xp_respool_t* self)
{
    xprp_clear(self);
    std::free(self->rpbuf);
    self->rpbuf = nullptr;
    self->bufsize = 0;
}

xp_respool_t* xp_create_respool(void)
{
    auto* rp = static_cast<xp_respool_t*>(std::malloc(sizeof(xp_respool_t)));
    if (!rp)
        return nullptr;
    rp->cnt = 0;
    rp->bufsize = initial_room;
    rp->rpbuf = static_cast<xp_rpitem_t*>(std::malloc(initial_room * sizeof(xp_rpitem_t)));
    if (!rp->rpbuf) {
        std::free(rp);
        return nullptr;
    }
    return rp;
}

void xp_destroy_respool(xp_respool_t* self)
{
    if (!self)
        return;
    xp_close_respool(self);
    std::free(self);
}

void xprp_clear(xp_respool_t* self) { release_down_to(self, 0); }

void xprp_reset(xp_respool_t* self)
{
    xprp_clear(self);
    if (self->bufsize > initial_room) {
        // Shrinking cannot really fail; if it does, the larger list is kept.
        void* p = std::realloc(self->rpbuf, initial_room * sizeof(xp_rpitem_t));
        if (p) {
            self->rpbuf = static_cast<xp_rpitem_t*>(p);
            self->bufsize = initial_room;
        }
    }
}

void* xprp_add(xp_respool_t* self, void* pobj, void (*pfnFree)(void*)) { return push(self, pobj, pfnFree); }

int xprp_search(const xp_respool_t* self, void* pobj)
{
    for (int i = self->cnt - 1; i >= 0; i--)
        if (self->rpbuf[i].pfnFree && self->rpbuf[i].pobj == pobj)
            return i;
    return -1;
}

xp_bool xprp_forget(xp_respool_t* self, int idx)
{
    if (!valid_live(self, idx))
        return xp_false;
    self->rpbuf[idx].pfnFree = nullptr;
    return xp_true;
}

xp_bool xprp_forget_obj(xp_respool_t* self, void* pobj) { return xprp_forget(self, xprp_search(self, pobj)); }

xp_bool xprp_free(xp_respool_t* self, int idx)
{
    if (!valid_live(self, idx))
        return xp_false;
    // Dead before the call, so the release function cannot reach it again.
    const xp_rpitem_t item = self->rpbuf[idx];
    self->rpbuf[idx].pfnFree = nullptr;
    item.pfnFree(item.pobj);
    return xp_true;
}

xp_bool xprp_free_obj(xp_respool_t* self, void* pobj) { return xprp_free(self, xprp_search(self, pobj)); }

xp_bool xprp_pop(xp_respool_t* self)
{
    while (self->cnt > 0) {
        const xp_rpitem_t item = self->rpbuf[--self->cnt];
        if (item.pfnFree) {
            item.pfnFree(item.pobj);
            return xp_true;
        }
    }
    return xp_false;
}

void xprp_pop_ex(xp_respool_t* self, int idx)
{
    // Beyond the newest entry there is nothing to release, and the list
    // must not be "cut" upwards over entries that were never written.
    if (idx >= self->cnt)
        return;
    release_down_to(self, idx < 0 ? 0 : idx + 1);
}

void* xprp_malloc(xp_respool_t* self, int size)
{
    // A negative size becomes a huge one, which the allocator refuses.
    return push(self, std::malloc(static_cast<size_t>(size)), __xp_free);
}

void* xprp_calloc(xp_respool_t* self, int nelem, int size)
{
    return push(self, std::calloc(static_cast<size_t>(nelem), static_cast<size_t>(size)), __xp_free);
}

void* xprp_realloc(xp_respool_t* self, void* ptr, int size)
{
    // Looked up first: once realloc moved the block, the old address is no
    // longer ours to compare.
    const int idx = ptr ? xprp_search(self, ptr) : -1;
    // realloc to 0 bytes may free the block and return null, which would
    // leave a freed block registered.
    void* p = std::realloc(ptr, size ? static_cast<size_t>(size) : 1);  // negative: refused
    if (!p)
        return nullptr;  // the old block is untouched and stays registered
    if (p != ptr) {
        xprp_forget(self, idx);
        push(self, p, __xp_free);
    }
    return p;
}

char* xprp_strdup(xp_respool_t* self, const char* str)
{
    if (!str)
        return nullptr;
    const size_t n = std::strlen(str) + 1;
    auto* p = static_cast<char*>(push(self, std::malloc(n), __xp_free));
    if (p)
        std::memcpy(p, str, n);
    return p;
}

char* xprp_strcat(xp_respool_t* self, const char* s1, const char* s2)
{
    const size_t n1 = std::strlen(s1);
    const size_t n2 = std::strlen(s2);
    auto* p = static_cast<char*>(push(self, std::malloc(n1 + n2 + 1), __xp_free));
    if (p) {
        std::memcpy(p, s1, n1);
        std::memcpy(p + n1, s2, n2 + 1);
    }
    return p;
}

char* xprp_strcat_v(xp_respool_t* self, ...)
{
    va_list ap;
    size_t total = 0;
    va_start(ap, self);
    for (const char* s = va_arg(ap, const char*); s; s = va_arg(ap, const char*))
        total += std::strlen(s);
    va_end(ap);

    auto* p = static_cast<char*>(push(self, std::malloc(total + 1), __xp_free));
    if (!p)
        return nullptr;
    char* out = p;
    va_start(ap, self);
    for (const char* s = va_arg(ap, const char*); s; s = va_arg(ap, const char*)) {
        const size_t n = std::strlen(s);
        std::memcpy(out, s, n);
        out += n;
    }
    va_end(ap);
    *out = '\0';
    return p;
}

char* xprp_vprintf(xp_respool_t* self, const char* fmt, va_list ap)
{
    return static_cast<char*>(push(self, xp_vsprintf(fmt, ap), __xp_free));
}

char* xprp_printf(xp_respool_t* rp, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* p = xprp_vprintf(rp, fmt, ap);
    va_end(ap);
    return p;
}

}  // extern "C"

bool __xp_try_init_respool(xp_respool_t* self)
{
    auto* buf = static_cast<xp_rpitem_t*>(std::malloc(initial_room * sizeof(xp_rpitem_t)));
    if (!buf)
        return false;
    self->cnt = 0;
    self->bufsize = initial_room;
    self->rpbuf = buf;
    return true;
}

bool __xprp_try_add(xp_respool_t* self, void* pobj, void (*pfnFree)(void*))
{
    if (self->cnt == self->bufsize && !try_grow(self))
        return false;
    push(self, pobj, pfnFree);
    return true;
}
