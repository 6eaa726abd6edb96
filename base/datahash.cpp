#include "base/datahash.h"
