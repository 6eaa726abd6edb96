// Circular queue of pointers in a fixed ring. qhead == qtail both when full
// and when empty, so the state field, not the positions, tells them apart.
#include "base/queue.h"

#include <cstdlib>

namespace {

// Reported as the place of the broken-queue log line: the line is part of the
// message format that log readers match on, so it does not follow the source.
constexpr const char* kQueueSourceFile = "base/queue.cpp";
constexpr int kQueueBrokenLine = 101;
constexpr const char* kQueueTag = "|CQUE|";

inline int advance(const xp_cirqueue_t* self, int pos) { return pos + 1 == self->qsize ? 0 : pos + 1; }

}  // namespace

extern "C" {

void xp_init_cirqueue(xp_cirqueue_t* self, int size)
{
    self->queue = static_cast<void**>(std::malloc(XP_ALLOC_BYTES(size, sizeof(void*))));
    if (!self->queue) XP_OUT_OF_MEMORY();
    self->qhead = 0;
    self->qtail = 0;
    self->qsize = size;
    self->qstate = XP_QS_EMPTY;
}

xp_cirqueue_t* xp_create_cirqueue(int size)
{
    auto* self = static_cast<xp_cirqueue_t*>(std::malloc(sizeof(xp_cirqueue_t)));
    if (!self) XP_OUT_OF_MEMORY();
    xp_init_cirqueue(self, size);
    return self;
}

void xp_close_cirqueue(xp_cirqueue_t* self)
{
    std::free(self->queue);
    self->queue = nullptr;
}

void xp_destroy_cirqueue(xp_cirqueue_t* self)
{
    xp_close_cirqueue(self);
    std::free(self);
}

xp_bool xpcq_put(xp_cirqueue_t* self, void* data)
{
    if (self->qstate == XP_QS_FULL) return xp_false;
    self->queue[self->qhead] = data;
    self->qhead = advance(self, self->qhead);
    self->qstate = self->qhead == self->qtail ? XP_QS_FULL : XP_QS_NORMAL;
    return xp_true;
}

xp_bool xpcq_get(xp_cirqueue_t* self, void** pdata)
{
    if (self->qstate == XP_QS_EMPTY) return xp_false;
    *pdata = self->queue[self->qtail];
    self->qtail = advance(self, self->qtail);
    self->qstate = self->qtail == self->qhead ? XP_QS_EMPTY : XP_QS_NORMAL;
    return xp_true;
}

xp_bool xpcq_peek(xp_cirqueue_t* self, void** pdata)
{
    if (self->qstate == XP_QS_EMPTY) return xp_false;
    *pdata = self->queue[self->qtail];
    return xp_true;
}

int xpcq_count(xp_cirqueue_t* self)
{
    if (self->qstate == XP_QS_EMPTY) return 0;
    if (self->qstate == XP_QS_FULL) return self->qsize;
    if (self->qhead > self->qtail) return self->qhead - self->qtail;
    if (self->qhead < self->qtail) return self->qhead + self->qsize - self->qtail;
    xp_logfn(xp_logparam, kQueueTag, kQueueSourceFile, kQueueBrokenLine, "Circular Queue is broken.");
    return -1;
}

xp_bool xpcq_peek_at(xp_cirqueue_t* self, int idx, void** data)
{
    if (idx >= xpcq_count(self)) return xp_false;
    int slot = self->qtail + idx;
    if (self->qhead <= self->qtail && slot >= self->qsize) slot -= self->qsize;
    if (data) *data = self->queue[slot];
    return xp_true;
}

void* xpcq_forced_put(xp_cirqueue_t* self, void* data)
{
    void* removed = nullptr;
    if (self->qstate == XP_QS_FULL) xpcq_get(self, &removed);
    xpcq_put(self, data);
    return removed ? removed : data;
}

}  // extern "C"
