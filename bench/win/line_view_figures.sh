#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The Windows production view's figures under Wine on a virtual X display, in the window
# test's Wine prefix: 16 chips in the view against kestrun-cli.exe flash --all, and the view's
# CPU time per second and peak resident memory with 32 ports running (see line_view_figures.cpp).
# Usage: bench/win/line_view_figures.sh [RUNS]   (after make windows; default 3 runs)
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/windows
[ -x "$build/bench/win/line_view_figures.exe" ] || {
    echo "no $build/bench/win/line_view_figures.exe: make windows first" >&2
    exit 2
}
exec sh "$root/tests/win/window_test.sh" "$build/wine-run.sh" "$build/wineprefix-window" \
    "$build/bench/win/line_view_figures.exe" "${1:-3}"
