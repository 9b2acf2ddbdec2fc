#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The window's desktop entry, AppStream metadata (as the build writes it, with the releases of
# the changelog) and Intel HEX type pass their validators with no error and no warning; the
# entry's id is the component's, and the type it opens is the one the metadata provides.
# Usage: check_metadata.sh SOURCE_DIR BUILD_RES_DIR
set -uo pipefail
built=$2
cd "$1/res"
for tool in desktop-file-validate appstreamcli; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing (make deps installs it)"
        exit 77
    fi
done
failed=0
# desktop-file-validate prints nothing for a clean file, and a line per error or warning.
entry=org.kestrun.Kestrun.desktop
report=$(desktop-file-validate $entry 2>&1)
if [ $? -ne 0 ] || [ -n "$report" ]; then
    echo "desktop-file-validate $entry:"
    echo "$report"
    failed=1
fi
for metainfo in "$built"/*.metainfo.xml; do
    report=$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1)
    status=$?
    if [ $status -ne 0 ] || grep -q '^[EW]:' <<<"$report"; then
        echo "appstreamcli validate $metainfo:"
        echo "$report"
        failed=1
    fi
done
metainfo=$built/org.kestrun.Kestrun.metainfo.xml
id=$(sed -n 's|.*<id>\(.*\)</id>.*|\1|p' "$metainfo")
launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
if [ "$entry" != "$id.desktop" ] || [ "$launchable" != "$entry" ]; then
    echo "desktop id $entry, component id $id, launchable $launchable: not one id"
    failed=1
fi
# Every version of the changelog is a release, newest first.
versions=$(sed -n 's/^## \([0-9][0-9.]*\) .*/\1/p' ../CHANGELOG.md)
releases=$(sed -n 's/.*<release version="\([^"]*\)" date="[0-9-]*".*/\1/p' "$metainfo")
if [ -z "$versions" ] || [ "$versions" != "$releases" ]; then
    echo "releases ($releases) are not the changelog's versions ($versions)"
    failed=1
fi
grep -q '<url type="homepage">https://' "$metainfo" || { echo "no homepage"; failed=1; }
[ "$(grep -c '<image>' "$metainfo")" -ge 1 ] || { echo "no screenshot"; failed=1; }
# Every picture named is one of the README's, which the project's page serves.
for image in $(sed -n 's|.*<image>.*/\([^/<]*\)</image>.*|\1|p' "$metainfo"); do
    [ -f "../docs/screenshots/$image" ] || { echo "screenshot $image is not in docs/screenshots"; failed=1; }
done
mime=$(sed -n 's/^MimeType=\(.*\);$/\1/p' $entry)
if [ "$mime" != text/x-ihex ] || ! grep -q "<mediatype>$mime</mediatype>" "$metainfo" ||
    ! grep -q "type=\"$mime\"" org.kestrun.Kestrun.mime.xml; then
    echo "the entry's MimeType ($mime) is not the Intel HEX type of the metadata and the type file"
    failed=1
fi
# The type file builds a MIME database of its own that gives .hex files the type.
if command -v update-mime-database >/dev/null; then
    share=$(mktemp -d)
    database=$share/mime
    mkdir -p "$database/packages"
    cp org.kestrun.Kestrun.mime.xml "$database/packages/org.kestrun.Kestrun.xml"
    report=$(XDG_DATA_DIRS=$share update-mime-database "$database" 2>&1)
    if [ -n "$report" ] || ! grep -qx '[0-9]*:text/x-ihex:\*\.hex' "$database/globs2"; then
        echo "update-mime-database with org.kestrun.Kestrun.mime.xml: $report"
        failed=1
    fi
    rm -rf "$share"
fi
exit $failed
