#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The Windows production view's figures under Wine on a virtual X display, in the window
# test's Wine prefix: 16 chips in the view against kestrun-cli.exe flash --all
# (line_view_figures.cpp), then CHIPS ports (default 32) running at once in the view: the
# lateness of a timer on its thread, tile repaints per second, CPU time per second and peak
# working set (line_view_bench.cpp).
# Usage: bench/win/line_view_figures.sh [RUNS [CHIPS]]   (after make windows; default 3, 32)
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/windows
for program in line_view_figures line_view_bench; do
    [ -x "$build/bench/win/$program.exe" ] || {
        echo "no $build/bench/win/$program.exe: make windows first" >&2
        exit 2
    }
done
run() {
    sh "$root/tests/win/window_test.sh" "$build/wine-run.sh" "$build/wineprefix-window" "$@"
}
run "$build/bench/win/line_view_figures.exe" "${1:-3}" &&
    run "$build/bench/win/line_view_bench.exe" "${2:-32}"
