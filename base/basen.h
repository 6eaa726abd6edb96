#ifndef XP_BASE_BASEN_H
#define XP_BASE_BASEN_H

#include "base/common.h"

XP_BEGIN_DECLS

XP_END_DECLS

#endif
