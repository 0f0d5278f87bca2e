#!/bin/bash
# Builds the Debian package from a clean copy of the tree with
# dpkg-buildpackage, checks it with lintian (no error, no warning) and
# hardening-check, installs it, runs every program from /usr/sbin, finds every
# manual page with man, and removes it again. A dasdtools package already
# installed is the machine owner's: it is left as it is, and the install
# checks are skipped. Needs root and the packages debhelper, lintian,
# devscripts and man-db; run by .ci/run.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
work=$(mktemp -d /tmp/dasdtools-package.XXXXXX)
installed=false
cleanup() {
    if $installed; then dpkg -r dasdtools >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The tracked files only: no build directory finds its way into the package.
mkdir "$work/dasdtools-$version"
git -C "$src" ls-files -z | (cd "$src" && xargs -0 tar cf -) | tar xf - -C "$work/dasdtools-$version"
(cd "$work/dasdtools-$version" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || {
    tail -40 "$work/build.log"
    exit 1
}
deb=$(ls "$work"/dasdtools_"$version"_*.deb)
ls "$work"/dasdtools-dbgsym_*.deb >/dev/null  # the automatic debug symbols

echo "== lintian"
lintian --pedantic --info --fail-on error,warning "$deb"

if dpkg-query -W -f='${Status}' dasdtools 2>/dev/null | grep -q 'install ok installed'; then
    echo "package: built and lintian clean; dasdtools is installed on this machine already, so it is left as it"
    echo "is and the install checks are skipped"
    exit 0
fi
dpkg -i "$deb" >/dev/null
installed=true
programs="volscan diskzero cdhold cdfree cdpop drivemap"
for p in $programs; do
    test "$(command -v "$p")" = "/usr/sbin/$p"
    "/usr/sbin/$p" --version | grep -qx "$p (dasdtools) $version"
    man -w 8 "$p" | grep -q "/usr/share/man/man8/$p.8.gz"
done
man -w 7 dasdtools | grep -q "/usr/share/man/man7/dasdtools.7.gz"
# Found by what it does, not only by its name.
mandb -q >/dev/null 2>&1 || true
apropos wipe | grep -q '^diskzero '
apropos erase | grep -q '^diskzero ' 
ls /usr/share/doc/dasdtools/README.md* >/dev/null
echo "== hardening-check"
# Debian 12's C runtime objects carry no control-flow-protection marking, so
# no program linked with them can show it (/bin/ls cannot either); every
# other check must pass.
hardening-check --nocfprotection $(for p in $programs; do echo "/usr/sbin/$p"; done)

# A scan of an image as D: from the installed program.
truncate -s 2M "$work/d.img"
env -i PATH=/usr/sbin:/usr/bin OS2_PHYSICAL_DISKS= OS2_DRIVE_D="$work/d.img" sh -c 'printf "3\n0\nn\n" | volscan' |
    tr -d '\r' | grep -q "Drive capacity: 2 MBytes$"

dpkg -r dasdtools >/dev/null
installed=false
for p in $programs; do
    test ! -e "/usr/sbin/$p"
    test ! -e "/usr/share/man/man8/$p.8.gz"
done
echo "package: built, lintian clean, hardened, installed, run and removed"
