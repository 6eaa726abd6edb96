#include "base/membuf.h"
