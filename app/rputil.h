/* Resource-pool file functions: descriptors, stdio streams and interface
 * objects released with their pool, and whole regular files loaded into pool
 * memory. A failed load leaves the pool and the process's descriptors exactly
 * as they were. */
#ifndef XP_APP_RPUTIL_H
#define XP_APP_RPUTIL_H

#include <stdio.h>

#include "base/common.h"
#include "base/interfaces.h"
#include "base/membuf.h"
#include "base/respool.h"

XP_BEGIN_DECLS

/* Registers fd (0 included) to be closed with the pool and returns it; a
 * negative fd is returned unregistered. */
XP_API int xprp_add_file(xp_respool_t* self, int fd);
/* open(file, flags, mode); a descriptor is registered. Returns what open
 * returned (-1 with errno on failure, nothing registered). */
XP_API int xprp_open(xp_respool_t* self, const char* file, int flags, int mode);
/* fopen(file, mode); a stream is registered to be fclosed with the pool.
 * Null on failure, nothing registered. */
XP_API FILE* xprp_fopen(xp_respool_t* self, const char* file, const char* mode);
/* Registers intf to be destroyed through its destroy slot with the pool and
 * returns it; null is returned unregistered. */
XP_API xpi_root* xprp_add_interface(xp_respool_t* self, xpi_root* intf);
/* Loads the whole regular file into one pool-owned block with a NUL after
 * its last byte: mc->data is the block, mc->size the file size. The pool gains
 * exactly that block. xp_false (logged with the "|RUTL|" tag, mc and the pool
 * untouched) when the file cannot be opened, is not a regular file, has
 * INT_MAX bytes or more, cannot be read whole or the block cannot be had.
 * Never waits for a writer: a FIFO at the path is refused at once. */
XP_API xp_bool xprp_load_file(xp_respool_t* self, const char* file, xp_mem_chunk_t* mc);

XP_END_DECLS

#endif
