/* Compiled as C11 under -Wpedantic: every public header must be plain C.
 * A few calls prove the C names link against the shared library. */
#include "xp_all_headers.h"

#include <stdlib.h>
#include <string.h>

static int failures;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                               \
        }                                                             \
    } while (0)

int main(void)
{
    char* s = xp_sprintf("%d-%s", 42, "x");
    CHECK(s != NULL && strcmp(s, "42-x") == 0);
    free(s);
    CHECK(strcmp(quorvane_name, "Quorvane Library 1.1.0 369 201204261409") == 0);
    CHECK(XP_CHAR_IS('A', XP_CHAR_UPPER));
    CHECK(xp_min2(3, 4) == 3);
    return failures ? 1 : 0;
}
