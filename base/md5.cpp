#include "base/md5.h"
