#include "base/lruhash.h"
