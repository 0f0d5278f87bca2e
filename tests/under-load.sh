#!/bin/sh
# Runs the whole suite under load, as a busy shared machine would be: a CPU
# hog on every core, and beside the suite a second copy of the tests that
# touch no device (the fake services, the fake machine trees, the console),
# over and over. Runs it RUNS times (3 by default) and says how each went.
# As root, from the top of the tree, after a build of the dev preset:
#
#   sh tests/under-load.sh
set -u
runs=${RUNS:-3}
build=build/dev
hogs=""
second=""
stop() {
    for p in $hogs $second; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
}
trap stop EXIT INT TERM
for _ in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' &
    hogs="$hogs $!"
done
sh -c "while :; do $build/tests/fake_tests >/dev/null 2>&1; \
    $build/tests/layer_tests --gtest_filter='InUse.*:Sysfs.*:Console*' >/dev/null 2>&1; done" &
second=$!
failed=0
for run in $(seq "$runs"); do
    start=$(date +%s)
    if ctest --test-dir "$build" --output-on-failure >"$build/under-load-$run.log" 2>&1; then
        outcome=passed
    else
        outcome=FAILED
        failed=1
    fi
    echo "run $run: $outcome in $(($(date +%s) - start)) s, load $(cut -d' ' -f1-3 /proc/loadavg);" \
        "$(grep -E 'tests passed|tests failed' "$build/under-load-$run.log")"
done
exit $failed
