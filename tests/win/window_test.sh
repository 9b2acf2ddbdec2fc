#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs a Windows program that drives kestrun.exe under Wine on a virtual X display (Xvfb).
# The Wine prefix is the window tests' own; it is set up once: the Windows fonts that Wine
# ships (Tahoma for the dialogs, Marlett for the title bar's buttons), Chinese through
# WenQuanYi Micro Hei in place of the Chinese fonts of Windows (in the title bars too), and a
# virtual desktop, which draws the title bars and needs no window manager.
# Usage: window_test.sh LAUNCHER PREFIX PROGRAM [ARGUMENTS...]   Exit status 77: cannot run here.
# With --gtest_list_tests the program only lists its cases, through the launcher alone.
launcher=$1
prefix=$2
shift 2
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac
# Listing a test program's cases needs neither the window's prefix nor a display.
for arg; do
    [ "$arg" = --gtest_list_tests ] && exec "$launcher" "$@"
done
for tool in xvfb-run wine wineserver; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "window test: $tool is missing (Debian packages xvfb, wine and wine64)" >&2
        exit 77
    fi
done
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64

if [ ! -f "$prefix/kestrun-window-setup-2" ]; then
    mkdir -p "$prefix" || exit 77
    if ! wine wineboot -i </dev/null >/dev/null 2>&1; then
        echo "window test: Wine cannot start a prefix in $prefix" >&2
        exit 77
    fi
    for font in tahoma tahomabd marlett; do
        if [ -f /usr/share/wine/fonts/$font.ttf ]; then
            cp /usr/share/wine/fonts/$font.ttf "$prefix/drive_c/windows/Fonts/"
        fi
    done
    for face in "SimSun" "Microsoft YaHei" "Microsoft YaHei UI"; do
        wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /t REG_SZ \
            /d "WenQuanYi Micro Hei" /f </dev/null >/dev/null 2>&1
    done
    # The title bars' font: Wine's own finds no Chinese characters. A LOGFONT: 11 pixels high,
    # bold; any character set; the face "Microsoft YaHei UI" (replaced above) and zeros.
    font=f5ffffff000000000000000000000000bc020000
    font=${font}0000000100000022
    font=${font}4d006900630072006f0073006f0066007400200059006100480065006900200055004900
    font=${font}$(printf '%056d' 0)
    wine reg add 'HKCU\Control Panel\Desktop\WindowMetrics' /v CaptionFont /t REG_BINARY \
        /d "$font" /f </dev/null >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d Default /f \
        </dev/null >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /t REG_SZ /d 1024x768 /f \
        </dev/null >/dev/null 2>&1
    wineserver -k
    wineserver -w
    touch "$prefix/kestrun-window-setup-2"
fi

# Wine's processes end before the X server does.
xvfb-run -a -s "-screen 0 1024x768x24" sh -c '"$0" "$@"; rc=$?; wineserver -k; exit $rc' \
    "$launcher" "$@"
