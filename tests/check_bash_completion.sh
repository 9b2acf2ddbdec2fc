#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The bash completions in use: each case gives the words as bash splits a command line ('=' is
# a word of its own) and the candidates bash should offer for the last one.
# Usage: check_bash_completion.sh COMPLETIONS_DIR
completions=$1
helpers=/usr/share/bash-completion/bash_completion
if [ ! -f $helpers ]; then
    echo "bash-completion is missing (make deps installs it)"
    exit 77
fi
# shellcheck disable=SC1090
source $helpers
source "$completions/kestrun-cli.bash"
source "$completions/kestrun.bash"

failed=0
expect() {  # expect "CANDIDATES" WORD...
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_LINE=${COMP_LINE// = /=}
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    if [ "$1" = kestrun ]; then _kestrun; else _kestrun_cli; fi 2>/dev/null
    local got="${COMPREPLY[*]}"
    if [ "$got" != "$want" ]; then
        echo "$*: got '$got', want '$want'"
        failed=1
    fi
}

scratch=$(mktemp -d) && cd "$scratch" || exit 1
trap 'rm -rf "$scratch"' EXIT
touch fw.hex fw.bin notes.txt
for program in kestrun-cli kestrun; do
    expect "mode=" $program --sim = mo
    expect "upgrade updater" $program --sim = chips = 2,mode = up
    expect "2,latency= 2,leave=" $program --sim = chips = 2,l
    expect "" $program --sim = flash = 2
    expect "en zh" $program --lang ""
done
expect "list flash watch read verify convert info udev-rule job records bug-report" kestrun-cli ""
expect "--record --records --records=" kestrun-cli watch fw.hex --rec
expect "--record --records --records=" kestrun --line --rec
expect "--csv" kestrun-cli records --cs
expect "--whole-flash" kestrun-cli read --wh
expect "create show" kestrun-cli job ""
expect "--job" kestrun-cli watch --jo
expect "--from-chip" kestrun-cli job create fw.hex --fr
expect "--device" kestrun-cli --sim flash --de
expect "--count" kestrun-cli watch fw.hex --c
expect "--output" kestrun-cli convert fw.hex --o
expect "fw.bin fw.hex" kestrun-cli --json flash ""
expect "--sim --sim=" kestrun --si
expect "--start" kestrun --line --st
expect "fw.bin fw.hex" kestrun --lang zh ""
exit $failed
