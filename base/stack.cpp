#include "base/stack.h"
