#include "base/respool.h"
