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
    /* The class table is exported as an array, the byte maps as pointers. */
    CHECK(sizeof xp_char_type_map_7BBFA2C5_3512_48a7_A02F_B87AAC91732A == 256 * sizeof(uint32_t));
    CHECK(strcmp(xp_byte_decimal_str_map_CD65406F_9873_423e_8CD4_6D3BD8EEBA8F + 4 * 255, "255") == 0);
    CHECK(strcmp(xp_byte_hexa_str_map_D1A3841C_A89F_48c0_80B1_6828D3B9640D + 3 * 266, "0a") == 0);
    CHECK(xp_min2(3, 4) == 3);
    return failures ? 1 : 0;
}
