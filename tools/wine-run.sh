#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs a Windows program under Wine with a prefix of its own in the build tree, quietly and
# without a window system. Wine's background processes (wineserver, services) are started here
# with their output on /dev/null: started by the program itself they would hold the caller's
# pipes open, and a caller that waits for the end of the output (ctest) would wait for them.
# Exit status 77 when Wine cannot run at all.
: "${WINEPREFIX:=$(cd "$(dirname "$0")" && pwd)/wineprefix}"
if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1; then
    echo "wine-run: Wine is not installed (Debian packages wine and wine64)" >&2
    exit 77
fi
mkdir -p "$WINEPREFIX" || exit 77
# (winemenubuilder off: what is installed in a prefix makes no menu entries on this machine.)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEARCH=win64
# No wineserver for this prefix yet (-p exits 0 then)? Start one that stays 60 s after its
# last client, and boot the prefix with Wine's services detached from our output. One launcher
# at a time: a program started while another launcher boots the prefix would start Wine's
# services itself, holding its caller's output open until the server ends (tests run side by
# side).
# (The lock is on descriptor 9, which Wine's own processes must not keep.)
exec 9>"$WINEPREFIX/.wine-run.lock" && flock 9 || exit 77
if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
    if ! wine wineboot </dev/null >/dev/null 2>&1 9>&-; then
        echo "wine-run: Wine cannot start a prefix in $WINEPREFIX" >&2
        exit 77
    fi
fi
exec 9>&-
exec wine "$@"
