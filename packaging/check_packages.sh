#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The two Debian packages that `make package` builds: exactly the files each should hold, the
# window's dependencies only in the window's package, and lintian without an error (its
# warnings are shown). Usage: check_packages.sh DIR (where the .deb files are)
set -euo pipefail
dir=$1
failed=0

# Files (not directories) in a package, one path a line, sorted.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort; }

check() {  # check PACKAGE: compares its files with the list on stdin
    local deb
    deb=$(ls "$dir/$1"_*.deb)
    local expected
    expected=$(sort)
    if ! diff -u <(echo "$expected") <(contents "$deb") >"$dir/$1.contents.diff"; then
        echo "$1: files differ from the expected list (- expected, + in the package):"
        cat "$dir/$1.contents.diff"
        failed=1
    fi
}

check kestrun-cli <<'LIST'
/usr/bin/kestrun-cli
/usr/share/bash-completion/completions/kestrun-cli
/usr/share/fish/vendor_completions.d/kestrun-cli.fish
/usr/share/man/man1/kestrun-cli.1.gz
/usr/share/zsh/vendor-completions/_kestrun-cli
/usr/share/doc/kestrun-cli/README.md
/usr/share/doc/kestrun-cli/changelog.gz
/usr/share/doc/kestrun-cli/changelog.Debian.gz
/usr/share/doc/kestrun-cli/copyright
/usr/lib/tmpfiles.d/kestrun-cli.conf
LIST

check kestrun <<'LIST'
/usr/bin/kestrun
/usr/share/bash-completion/completions/kestrun
/usr/share/fish/vendor_completions.d/kestrun.fish
/usr/share/man/man1/kestrun.1.gz
/usr/share/zsh/vendor-completions/_kestrun
/usr/share/applications/kestrun.desktop
/usr/share/doc/kestrun/README.md
/usr/share/doc/kestrun/changelog.gz
/usr/share/doc/kestrun/changelog.Debian.gz
/usr/share/doc/kestrun/copyright
/usr/share/icons/hicolor/128x128/apps/kestrun.png
/usr/share/icons/hicolor/256x256/apps/kestrun.png
/usr/share/icons/hicolor/48x48/apps/kestrun.png
/usr/share/icons/hicolor/64x64/apps/kestrun.png
/usr/share/metainfo/org.kestrun.Kestrun.metainfo.xml
/usr/lib/tmpfiles.d/kestrun.conf
LIST

# Each package makes the folder of the port locks when it is installed.
for package in kestrun-cli kestrun; do
    if ! dpkg-deb -I "$dir/$package"_*.deb postinst | grep -q -- "--create $package.conf"; then
        echo "$package: no postinst that makes the folder of the port locks"
        failed=1
    fi
done

# The command line runs on machines without Qt; the window brings what it needs.
cli_depends=$(dpkg-deb -f "$dir"/kestrun-cli_*.deb Depends)
gui_depends=$(dpkg-deb -f "$dir"/kestrun_*.deb Depends)
if grep -qi 'qt' <<<"$cli_depends" || ! grep -q 'libc6' <<<"$cli_depends"; then
    echo "kestrun-cli Depends: $cli_depends"
    failed=1
fi
for need in libqt6widgets6 qt6-qpa-plugins qt6-translations-l10n; do
    if ! grep -q "$need" <<<"$gui_depends"; then
        echo "kestrun Depends lacks $need: $gui_depends"
        failed=1
    fi
done

# One lintian run over both packages; errors fail, warnings are listed.
if ! lintian --fail-on error --tag-display-limit 0 "$dir"/kestrun-cli_*.deb "$dir"/kestrun_*.deb; then
    echo "lintian found errors"
    failed=1
fi
exit $failed
