#!/bin/sh
# The README's way in, as a newcomer takes it: a clean copy of the tree,
# ./demo (its own build and the sample scan), then the README's own PATH
# line, which must find the programs the demo built. Argument: the source
# directory.
set -eu
src=$1
tmp=$(mktemp -d /tmp/dasdtools-readme.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# The tracked files as they are in the work tree, what a clone holds; outside
# a git tree, the tree without its builds.
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z | xargs -0 tar -cf -) | (cd "$tmp" && tar -xf -)
else
    (cd "$src" && tar --exclude=./build --exclude=./obj-* -cf - .) | (cd "$tmp" && tar -xf -)
fi
cd "$tmp"
out=$(./demo </dev/null 2>&1 | tr -d '\r')
echo "$out" | grep -q "Drive capacity: 8 MBytes$" || { echo "$out"; echo "./demo did not scan its sample"; exit 1; }

# The README's PATH line, taken from the README itself, run in the tree.
line=$(grep -m1 '^export PATH=' README.md)
[ -n "$line" ] || { echo "the README has no PATH line"; exit 1; }
found=$(env -i HOME="$tmp" PWD="$tmp" sh -c "cd '$tmp' && $line && command -v volscan && command -v diskzero")
echo "$found"
echo "$found" | head -1 | grep -q "^$tmp/" || { echo "after ./demo, the README's PATH line ($line) finds no volscan of the tree"; exit 1; }
echo "after ./demo, the README's PATH line finds the programs it built"
