/* A small tour of the library from C: formatting into a heap string and a
 * stdio stream, and splitting text in place. */
#include <stdio.h>
#include <stdlib.h>

#include "base/util.h"
#include "base/version.h"

int main(void)
{
    char line[] = " alpha, beta ,,gamma ";
    char* tokens[8];
    int i, n;
    char* s;

    xp_fprintf(stdout, "%s\n", quorvane_name);

    s = xp_sprintf("%'d bytes, %#x, [%-6s] [%5.2s]", 1234567, 255, "left", "right");
    if (s == NULL)
        return 1;
    xp_fprintf(stdout, "%s\n", s);
    free(s);

    n = xp_tokenize(tokens, 8, line, ",", XP_TOKENIZE_TRIM | XP_TOKENIZE_SKIP_EMPTY);
    for (i = 0; i < n; i++)
        xp_fprintf(stdout, "token %d: %s\n", i, tokens[i]);
    return 0;
}
