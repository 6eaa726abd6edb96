#ifndef XP_BASE_RESPOOL_H
#define XP_BASE_RESPOOL_H

#include "base/common.h"

XP_BEGIN_DECLS

XP_END_DECLS

#endif
