#ifndef XP_BASE_MEMBUF_H
#define XP_BASE_MEMBUF_H

#include "base/common.h"

XP_BEGIN_DECLS

XP_END_DECLS

#endif
