#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source, header, script and CMake file of ours names its licence in its first lines.
# Usage: check_spdx.sh SOURCE_DIR
set -euo pipefail
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    list() { git ls-files --cached --others --exclude-standard; }
else
    list() { find . -path ./build -prune -o -type f -print | sed 's|^\./||'; }
fi
missing=0
while IFS= read -r f; do
    case "$f" in
        *.cpp | *.h | *.h.in | *.py | *.sh | *.asm | *.cmake | *.rules.in | *.supp | *.desktop | \
            *.rc | *.manifest | *.xml | *.wxs | *.txt.in | *.scd | *.bash | *.fish | */completions/_* | \
            CMakeLists.txt | */CMakeLists.txt | Makefile | .ci/run | tests/kernel/guest/*) ;;
        *) continue ;;
    esac
    [ -f "$f" ] || continue
    if ! head -n 3 "$f" | grep -q 'SPDX-License-Identifier: Apache-2.0'; then
        echo "no SPDX line in the first three lines: $f"
        missing=1
    fi
done < <(list)
exit $missing
