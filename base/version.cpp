// The version text, exported as data so that a tool can read it from the
// shared object without calling into it.
#include "base/version.h"

const char* quorvane_name = "Quorvane Library 1.1.0 369 201204261409";
