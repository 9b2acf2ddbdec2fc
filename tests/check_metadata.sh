#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The window's desktop entry and AppStream metadata pass their validators with no error and no
# warning. Usage: check_metadata.sh SOURCE_DIR
set -uo pipefail
cd "$1/res"
for tool in desktop-file-validate appstreamcli; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing (make deps installs it)"
        exit 77
    fi
done
failed=0
# desktop-file-validate prints nothing for a clean file, and a line per error or warning.
report=$(desktop-file-validate kestrun.desktop 2>&1)
if [ $? -ne 0 ] || [ -n "$report" ]; then
    echo "desktop-file-validate kestrun.desktop:"
    echo "$report"
    failed=1
fi
for metainfo in *.metainfo.xml; do
    report=$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1)
    status=$?
    if [ $status -ne 0 ] || grep -q '^[EW]:' <<<"$report"; then
        echo "appstreamcli validate $metainfo:"
        echo "$report"
        failed=1
    fi
done
exit $failed
