#!/usr/bin/env bash
# Prints, after a failed ctest run, the few lines that say why each failed
# test failed (its failure messages and notes, or the end of its output), so
# they stand at the end of a long log where a reader of its tail finds them.
#   scripts/ctest-digest.sh BUILD_DIR
set -uo pipefail
log="${1:?usage: $0 BUILD_DIR}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
echo "---- why the failed tests failed ----"
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $3; n = 0; inout = 0; next }
  /^Output:$/ { inout = 1; getline; next }
  /^<end of output>$/ { inout = 0; next }
  inout { out[++n] = $0; next }
  /^Test Failed/ {
    if (++shown > 6) next
    print "== " name
    kept = 0
    for (i = 1; i <= n && kept < 24; i++) {
      line = out[i]
      if (line ~ /: Failure$|^note:|Expected|Which is|Value of|Actual|Death test|Sanitizer|^\*\*\*|error:/) {
        print "  " line; kept++
        # A failure message goes on for a few lines after its header.
        for (j = i + 1; j <= n && j <= i + 4 && kept < 24 && out[j] !~ /^\[/; j++) { print "  " out[j]; kept++ }
        i = j - 1
      }
    }
    if (kept == 0)
      for (i = (n > 12 ? n - 11 : 1); i <= n; i++) print "  " out[i]
  }
' "$log"
