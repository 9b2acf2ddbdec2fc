#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The two Debian packages that `make package` builds: exactly the files each should hold, the
# window's dependencies only in the window's package and its recommends, hardened programs,
# the copyright file's paragraphs, an example that the packaged program flashes, documents
# compressed as Debian's policy asks, and lintian without an error or a hardening tag (its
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
/usr/share/doc/kestrun-cli/README.md.gz
/usr/share/doc/kestrun-cli/README.Debian
/usr/share/doc/kestrun-cli/THIRD_PARTY_NOTICES.md.gz
/usr/share/doc/kestrun-cli/examples/blink.asm
/usr/share/doc/kestrun-cli/examples/blink.hex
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
/usr/share/applications/org.kestrun.Kestrun.desktop
/usr/share/doc/kestrun/README.md.gz
/usr/share/doc/kestrun/README.Debian
/usr/share/doc/kestrun/THIRD_PARTY_NOTICES.md.gz
/usr/share/doc/kestrun/changelog.gz
/usr/share/doc/kestrun/changelog.Debian.gz
/usr/share/doc/kestrun/copyright
/usr/share/icons/hicolor/16x16/apps/kestrun.png
/usr/share/icons/hicolor/24x24/apps/kestrun.png
/usr/share/icons/hicolor/32x32/apps/kestrun.png
/usr/share/icons/hicolor/48x48/apps/kestrun.png
/usr/share/icons/hicolor/64x64/apps/kestrun.png
/usr/share/icons/hicolor/128x128/apps/kestrun.png
/usr/share/icons/hicolor/256x256/apps/kestrun.png
/usr/share/icons/hicolor/scalable/apps/kestrun.svg
/usr/share/metainfo/org.kestrun.Kestrun.metainfo.xml
/usr/share/mime/packages/org.kestrun.Kestrun.xml
/usr/lib/tmpfiles.d/kestrun.conf
LIST

# Each package makes the folder of the port locks when it is installed.
for package in kestrun-cli kestrun; do
    if ! dpkg-deb -I "$dir/$package"_*.deb postinst | grep -q -- "--create $package.conf"; then
        echo "$package: no postinst that makes the folder of the port locks"
        failed=1
    fi
done

# The command line runs on machines without Qt; the window brings what it needs: Qt, and a
# font with the full-width colon of its texts. It recommends the command line (which writes
# the udev rule its hints name) and Qt's translations, which only translate Qt's dialogs.
field() { dpkg-deb -f "$dir/$1"_*.deb "$2"; }
cli_depends=$(field kestrun-cli Depends)
gui_depends=$(field kestrun Depends)
gui_recommends=$(field kestrun Recommends)
if grep -qi 'qt' <<<"$cli_depends" || ! grep -q 'libc6' <<<"$cli_depends"; then
    echo "kestrun-cli Depends: $cli_depends"
    failed=1
fi
for need in libqt6widgets6 qt6-qpa-plugins 'fonts-wqy-microhei | fonts-noto-cjk'; do
    if ! grep -qF "$need" <<<"$gui_depends"; then
        echo "kestrun Depends lacks $need: $gui_depends"
        failed=1
    fi
done
if grep -q 'qt6-translations-l10n' <<<"$gui_depends"; then
    echo "kestrun Depends on qt6-translations-l10n, which it only recommends: $gui_depends"
    failed=1
fi
version=$(field kestrun Version)
for want in "kestrun-cli (= $version)" qt6-translations-l10n; do
    if ! grep -qF "$want" <<<"$gui_recommends"; then
        echo "kestrun Recommends lacks $want: $gui_recommends"
        failed=1
    fi
done

# Each package unpacked, for the checks of its files.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
for package in kestrun-cli kestrun; do
    dpkg-deb -x "$dir/$package"_*.deb "$unpacked/$package"
done

# Hardened as Debian builds its packages: position-independent, stack protector, fortified C
# library calls, read-only relocations bound at start.
for program in kestrun-cli/usr/bin/kestrun-cli kestrun/usr/bin/kestrun; do
    elf=$unpacked/$program
    header=$(readelf -h "$elf")
    dynamic=$(readelf -d "$elf")
    symbols=$(readelf --dyn-syms -W "$elf")
    grep -q 'Type: *DYN' <<<"$header" || { echo "$program: not position-independent"; failed=1; }
    grep -q 'GNU_RELRO' <<<"$(readelf -l "$elf")" || { echo "$program: no RELRO"; failed=1; }
    grep -qE 'BIND_NOW|FLAGS.*\bNOW\b' <<<"$dynamic" || { echo "$program: no BIND_NOW"; failed=1; }
    grep -q '__stack_chk_fail' <<<"$symbols" || { echo "$program: no stack protector"; failed=1; }
    grep -qE '__[a-z0-9_]+_chk(@|$| )' <<<"$symbols" || { echo "$program: no fortified calls"; failed=1; }
done

# The copyright file: machine-readable, with a paragraph for what is compiled in besides our
# own code and each licence it names.
for package in kestrun-cli kestrun; do
    copyright=$unpacked/$package/usr/share/doc/$package/copyright
    for paragraph in 'Files: \*' 'Files: /usr/include/CLI/\*' 'Files: /usr/include/nlohmann/\*'; do
        grep -qx "$paragraph" "$copyright" || { echo "$package copyright: no $paragraph"; failed=1; }
    done
    for licence in $(sed -n 's/^License: //p' "$copyright" | sort -u); do
        # A licence named in a Files paragraph has a paragraph of its own, with its text.
        if ! awk -v l="License: $licence" '$0 == l { getline; if ($0 ~ /^ /) found = 1 } END { exit !found }' "$copyright"; then
            echo "$package copyright: no text for the licence $licence"
            failed=1
        fi
    done
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
        "$copyright" || { echo "$package copyright: not machine-readable"; failed=1; }
done

# Documents over 4 kB are compressed (gzip -9n), the copyright file never; the README is the
# user's, without the pictures the package does not hold.
for package in kestrun-cli kestrun; do
    while IFS= read -r file; do
        case $file in
            */copyright | *.gz) ;;
            *) if [ "$(stat -c %s "$file")" -gt 4096 ]; then
                   echo "$package: ${file#"$unpacked/$package"} is over 4 kB and not compressed"
                   failed=1
               fi ;;
        esac
    done < <(find "$unpacked/$package/usr/share/doc" -type f)
    readme=$(zcat "$unpacked/$package/usr/share/doc/$package/README.md.gz")
    if grep -q 'docs/screenshots/[a-z-]*\.png' <<<"$readme" || ! grep -q '^## Install' <<<"$readme"; then
        echo "$package: README.md.gz is not the user's README without its pictures"
        failed=1
    fi
done

# The example of the manual page and README.Debian runs on a simulated chip with the packaged
# program.
example=$unpacked/kestrun-cli/usr/share/doc/kestrun-cli/examples/blink.hex
if ! "$unpacked/kestrun-cli/usr/bin/kestrun-cli" --sim=restarts=fast -q flash "$example" >/dev/null; then
    echo "kestrun-cli --sim flash of the packaged example failed"
    failed=1
fi

# One lintian run over both packages; errors fail, and so does any hardening tag (shown at
# the info level); warnings are listed.
status=0
report=$(lintian --fail-on error --display-info --tag-display-limit 0 \
    "$dir"/kestrun-cli_*.deb "$dir"/kestrun_*.deb) || status=$?
echo "$report"
if [ $status -ne 0 ]; then
    echo "lintian found errors"
    failed=1
fi
if grep -q 'hardening-' <<<"$report"; then
    echo "lintian: hardening tags"
    failed=1
fi
exit $failed
