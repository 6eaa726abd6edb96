#include "base/ptrbag.h"
