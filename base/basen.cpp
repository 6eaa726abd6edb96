#include "base/basen.h"
