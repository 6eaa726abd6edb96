#include "base/dataarray.h"
