#ifndef XP_BASE_BASE64_H
#define XP_BASE_BASE64_H

#include "base/common.h"

XP_BEGIN_DECLS

XP_END_DECLS

#endif
