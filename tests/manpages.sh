#!/bin/sh
# The manual pages as the source tree holds them: every one renders with
# groff without a single warning and through man -l, and each program's page
# has the sections an operator looks for. Argument: the source directory.
set -eu
man=$1/man
pages=0
for page in "$man"/*.8 "$man"/*.7; do
    pages=$((pages + 1))
    warnings=$(LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 "$page" 2>&1)
    [ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>&1)
    for section in NAME DESCRIPTION "SEE ALSO"; do
        echo "$text" | grep -q "^$section" || { echo "$page: no $section"; exit 1; }
    done
done
for p in volscan diskzero drivemap cdhold cdfree cdpop; do
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$man/$p.8")
    for section in SYNOPSIS OPTIONS ENVIRONMENT "EXIT STATUS" EXAMPLES FILES; do
        echo "$text" | grep -q "^$section" || { echo "$p.8: no $section"; exit 1; }
    done
    echo "$text" | grep -q "dasdtools(7)" || { echo "$p.8: no dasdtools(7) in SEE ALSO"; exit 1; }
done
[ "$pages" = 7 ] || { echo "expected 7 manual pages in the source tree, found $pages"; exit 1; }
echo "$pages manual pages render"
