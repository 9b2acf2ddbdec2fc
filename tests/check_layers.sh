#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The layers of src/ (the Layout of docs/CONTRIBUTING.md): the files of a folder include headers
# of their own folder and of the layers below it, never of a layer above or beside it, and its
# libraries link only libraries of those. Qt is included in src/app alone; the Win32 window
# headers (commctrl, commdlg, richedit) in src/win alone, and the window calls (CreateWindowExW,
# DialogBox*, MessageBoxW, SendMessageW) appear only there and in the Windows HID backend, for its
# message-only window. <windows.h> itself may be included wherever the platform needs it.
# Usage: check_layers.sh SOURCE_DIR
set -uo pipefail
src=$1/src

# The layer of each folder, from the bottom; folders of one layer do not use each other.
declare -A layer=(
    [text]=0
    [device]=1 [image]=1
    [sim]=2
    [upgrade]=3
    [line]=4
    [records]=5
    [session]=6
    [operator]=7
    [app]=8 [win]=8 [cli]=8
)
# The folder of each library that is not named kestrun_<folder>.
declare -A library_folder=([kestrun_window]=app)

# What folder $1 may use besides itself.
below() {
    local folder out=""
    for folder in $(printf '%s\n' "${!layer[@]}" | sort); do
        ((layer[$folder] < layer[$1])) && out+=" $folder"
    done
    echo "${out:- nothing}"
}

# Whether folder $1 may use folder $2.
may_use() {
    [ "$1" = "$2" ] || ((layer[$2] < layer[$1]))
}

problems() {
    local dir folder file name line header used library
    for dir in "$src"/*/; do
        folder=$(basename "$dir")
        if [ -z "${layer[$folder]+set}" ]; then
            echo "src/$folder: a folder without a layer (add it to the Layout and to this script)"
            continue
        fi
        for file in "$dir"*.h "$dir"*.cpp; do
            [ -f "$file" ] || continue
            name=src/$folder/$(basename "$file")
            # #include "folder/header.h"
            while IFS=: read -r line header; do
                used=${header%%/*}
                if [ -z "${layer[$used]+set}" ]; then
                    echo "$name:$line: includes \"$header\", which is in no folder of src"
                elif ! may_use "$folder" "$used"; then
                    echo "$name:$line: includes \"$header\": $folder may use only$(below "$folder")"
                fi
            done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' "$file" |
                sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/')
            if [ "$folder" != app ]; then
                grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<Qt?[A-Z]' "$file" |
                    sed -E "s|^([0-9]+):.*|$name:\1: includes Qt, which only src/app may|"
            fi
            if [ "$folder" != win ]; then
                grep -niE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(commctrl|commdlg|richedit)\.h>' \
                    "$file" |
                    sed -E "s|^([0-9]+):.*|$name:\1: includes a Win32 window header, which only src/win may|"
                if [ "$name" != src/device/windows_hid_bus.cpp ]; then
                    grep -noE '\b(CreateWindowExW|DialogBox[A-Za-z]*|MessageBoxW|SendMessageW)\b' \
                        "$file" |
                        sed -E "s|^([0-9]+):(.*)|$name:\1: \2, a Win32 window call, which only src/win may make|"
                fi
            fi
        done
        # target_link_libraries(...) of the folder's CMakeLists.txt, over several lines.
        [ -f "$dir/CMakeLists.txt" ] || continue
        for library in $(tr '\n' ' ' <"$dir/CMakeLists.txt" |
            grep -oE 'target_link_libraries\([^)]*\)' | grep -oE '\bkestrun_[a-z_]+' | sort -u); do
            used=${library_folder[$library]:-${library#kestrun_}}
            if [ -n "${layer[$used]+set}" ] && ! may_use "$folder" "$used"; then
                echo "src/$folder/CMakeLists.txt: links $library: $folder may use only$(below "$folder")"
            fi
        done
    done
}

found=$(problems)
if [ -n "$found" ]; then
    echo "$found"
    exit 1
fi
echo "The layers hold: $(find "$src" -name '*.h' -o -name '*.cpp' | wc -l) files checked."
