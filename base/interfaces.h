/* The stream interface tables. An object that implements one begins with the
 * table itself, stored by value, so a pointer to the object is a pointer to
 * its table and every slot takes that pointer as self. The six stream slots
 * sit at the same positions in all three stream tables, so a two-way stream
 * may be passed wherever an input or an output stream is expected. */
#ifndef XP_BASE_INTERFACES_H
#define XP_BASE_INTERFACES_H

#include "base/common.h"

XP_BEGIN_DECLS

typedef void (*xpi_destroy_fn)(void* self);
typedef const char* (*xpi_lasterrmsg_fn)(void* self);
typedef int (*xpi_lasterrcode_fn)(void* self);
/* Returns the next run of bytes and stores its size: 0 (and null) at the end
 * of the data, negative on failure. The bytes live until the next operation. */
typedef void* (*xpi_read_fn)(void* self, int* read_size);
/* Takes size bytes; returns size on success, a negative value on failure. */
typedef int (*xpi_write_fn)(void* self, const void* data, int size);
typedef xp_bool (*xpi_flush_fn)(void* self);

/* Releases the object through its first slot; a resource pool holds such
 * objects and knows nothing else of them. */
typedef struct xpi_root {
    xpi_destroy_fn destroy;
} xpi_root;

typedef struct xpi_istream {
    xpi_destroy_fn destroy;
    xpi_lasterrmsg_fn lasterrmsg; /* "NO ERROR" when there was none */
    xpi_lasterrcode_fn lasterrcode; /* 0 when there was none */
    xpi_read_fn read;
    void* dummy_write; /* never called; an input-only object may keep data here */
    void* dummy_flush;
} xpi_istream;

typedef struct xpi_ostream {
    xpi_destroy_fn destroy;
    xpi_lasterrmsg_fn lasterrmsg;
    xpi_lasterrcode_fn lasterrcode;
    void* dummy; /* never called; may be left unset */
    xpi_write_fn write;
    xpi_flush_fn flush;
} xpi_ostream;

typedef struct xpi_iostream {
    xpi_destroy_fn destroy;
    xpi_lasterrmsg_fn lasterrmsg;
    xpi_lasterrcode_fn lasterrcode;
    xpi_read_fn read;
    xpi_write_fn write;
    xpi_flush_fn flush;
} xpi_iostream;

XP_END_DECLS

#ifdef __cplusplus
#include <cstddef>
/* Every table must keep its slots where the others have them. */
#define XP_SLOT_AT(T, f, n) static_assert(offsetof(T, f) == (n) * sizeof(void*), #T "." #f)
XP_SLOT_AT(xpi_root, destroy, 0);
XP_SLOT_AT(xpi_istream, destroy, 0);
XP_SLOT_AT(xpi_istream, lasterrmsg, 1);
XP_SLOT_AT(xpi_istream, lasterrcode, 2);
XP_SLOT_AT(xpi_istream, read, 3);
XP_SLOT_AT(xpi_istream, dummy_write, 4);
XP_SLOT_AT(xpi_istream, dummy_flush, 5);
XP_SLOT_AT(xpi_ostream, destroy, 0);
XP_SLOT_AT(xpi_ostream, lasterrmsg, 1);
XP_SLOT_AT(xpi_ostream, lasterrcode, 2);
XP_SLOT_AT(xpi_ostream, dummy, 3);
XP_SLOT_AT(xpi_ostream, write, 4);
XP_SLOT_AT(xpi_ostream, flush, 5);
XP_SLOT_AT(xpi_iostream, destroy, 0);
XP_SLOT_AT(xpi_iostream, lasterrmsg, 1);
XP_SLOT_AT(xpi_iostream, lasterrcode, 2);
XP_SLOT_AT(xpi_iostream, read, 3);
XP_SLOT_AT(xpi_iostream, write, 4);
XP_SLOT_AT(xpi_iostream, flush, 5);
static_assert(sizeof(xpi_istream) == sizeof(xpi_iostream) && sizeof(xpi_ostream) == sizeof(xpi_iostream),
              "stream tables differ in size");
#undef XP_SLOT_AT
#endif

#endif
