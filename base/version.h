/* The library's version text. */
#ifndef XP_BASE_VERSION_H
#define XP_BASE_VERSION_H

#include "base/common.h"

XP_BEGIN_DECLS

/* "Quorvane Library 1.1.0 369 201204261409": name, release, build and date. */
XP_API extern const char* quorvane_name;

XP_END_DECLS

#endif
