#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The installer's round trip under Wine, in a Wine prefix of its own: msiexec /i ... /qn; both
# programs from the installed place (--version, a --sim flash of the example installed beside
# them), the Start-menu entries (the window's and its production line's) and the entry for
# uninstalling; msiexec /x ... /qn, and nothing of it left behind.
# Usage: install_test.sh LAUNCHER PREFIX MSI VERSION   Exit status 77: cannot run here.
launcher=$1
prefix=$2
msi=$3
version=$4
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac
export WINEPREFIX="$prefix"
status=0
fail() {
    echo "install test: $*" >&2
    status=1
}
# As Windows names the files: Wine sees this machine's files on drive Z.
windows_path() {
    printf 'Z:%s' "$1" | tr / '\\'
}
folder="$prefix/drive_c/Program Files/Kestrun"
# The Start menu of all users, where Windows puts a per-machine entry (Wine puts it into the
# menu of the user who installs).
menus="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kestrun
$prefix/drive_c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Kestrun"
menu_entry() {
    echo "$menus" | while IFS= read -r menu; do
        [ -e "$menu/${1:-}" ] && echo "$menu"
    done
}
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
listed() {
    "$launcher" reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | grep -q 'DisplayName.*Kestrun'
}

# A round trip that failed half-way is finished first.
"$launcher" msiexec /x "$(windows_path "$msi")" /qn >/dev/null 2>&1
rc=0
"$launcher" msiexec /i "$(windows_path "$msi")" /qn || rc=$?
[ $rc = 77 ] && exit 77
[ $rc = 0 ] || fail "msiexec /i ended with status $rc"

for file in kestrun.exe kestrun-cli.exe README.txt LICENSE.txt THIRD_PARTY_NOTICES.txt blink.hex; do
    [ -f "$folder/$file" ] || fail "not installed: $file"
done
[ -n "$(menu_entry Kestrun.lnk)" ] || fail "no Start-menu entry"
# The production line's entry starts the window with --line (the link holds its arguments in
# UTF-16: without the zero bytes they read as ASCII).
line_entry=$(menu_entry "Production line.lnk" | head -n 1)
if [ -z "$line_entry" ]; then
    fail "no Start-menu entry for the production line"
elif ! tr -d '\000' <"$line_entry/Production line.lnk" | LC_ALL=C grep -aq -- '--line'; then
    fail "the production line's Start-menu entry does not start the window with --line"
fi
listed || fail "no entry for uninstalling"
out=$("$launcher" 'C:\Program Files\Kestrun\kestrun-cli.exe' --version | tr -d '\r')
[ "$out" = "kestrun-cli $version" ] || fail "kestrun-cli.exe --version said: $out"
out=$("$launcher" 'C:\Program Files\Kestrun\kestrun-cli.exe' --lang en --sim flash \
    'C:\Program Files\Kestrun\blink.hex' 2>&1 | tr -d '\r')
echo "$out" | grep -q 'Upgrade Successful' || fail "the installed kestrun-cli.exe did not upgrade: $out"
# The window's --version is a message box, which has nothing to show on without a display:
# the program still starts from its installed place and ends well.
"$launcher" 'C:\Program Files\Kestrun\kestrun.exe' --version >/dev/null 2>&1 ||
    fail "the installed kestrun.exe did not start"

rc=0
"$launcher" msiexec /x "$(windows_path "$msi")" /qn || rc=$?
[ $rc = 0 ] || fail "msiexec /x ended with status $rc"
[ -e "$folder" ] && fail "left behind: $(ls "$folder" | tr '\n' ' ')"
[ -n "$(menu_entry)" ] && fail "left behind: the Start-menu folder $(menu_entry)"
listed && fail "left behind: the entry for uninstalling"
"$launcher" reg query 'HKLM\Software\Kestrun' >/dev/null 2>&1 && fail "left behind: HKLM\\Software\\Kestrun"

wineserver -k 2>/dev/null
exit $status
