#ifndef XP_BASE_STACK_H
#define XP_BASE_STACK_H

#include "base/common.h"

XP_BEGIN_DECLS

XP_END_DECLS

#endif
