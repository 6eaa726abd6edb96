#include "base/datalist.h"
