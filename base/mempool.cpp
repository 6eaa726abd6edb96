#include "base/mempool.h"
