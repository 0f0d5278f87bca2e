#!/bin/sh
# Installs the suite into a scratch prefix and runs a program from there;
# lints every manual page. Arguments: the build directory. (The Debian
# package is built and checked by tests/package.sh.)
set -eu
build=$1
tmp=$(mktemp -d /tmp/dasdtools-install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for p in volscan diskzero cdhold cdfree cdpop drivemap; do
    test -x "$tmp/prefix/sbin/$p" || { echo "missing program $p"; exit 1; }
    page="$tmp/prefix/share/man/man8/$p.8"
    test -f "$page" || { echo "missing manual page $p.8"; exit 1; }
    # The page renders without a single warning.
    warnings=$(LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 "$page" 2>&1)
    [ -z "$warnings" ] || { echo "$p.8: $warnings"; exit 1; }
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>&1 | grep -q "EXIT STATUS" || { echo "$p.8 does not render"; exit 1; }
done
grep -q "WARNING" "$tmp/prefix/share/man/man8/diskzero.8"
test -f "$tmp/prefix/share/man/man7/dasdtools.7" || { echo "missing manual page dasdtools.7"; exit 1; }
test -f "$tmp/prefix/share/doc/dasdtools/README.md" || { echo "missing README.md"; exit 1; }

# Run the installed volscan on an image of 2 MiB as drive D:.
truncate -s 2M "$tmp/d.img"
out=$(env -i OS2_PHYSICAL_DISKS= OS2_DRIVE_D="$tmp/d.img" sh -c 'printf "3\n0\nn\n" | "$1"' sh "$tmp/prefix/sbin/volscan" | tr -d '\r')
echo "$out"
echo "$out" | grep -q "Drive capacity: 2 MBytes$" || { echo "installed volscan did not scan"; exit 1; }
echo "$out" | grep -Eq "^ *[0-9]+\.[0-9]{3} s, physical I/O was: *[0-9]+\.[0-9]{3} KB/s$"
