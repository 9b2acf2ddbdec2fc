#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The manual pages and the shell completions name every command and option that the programs'
# --help lists and every --sim key the simulation takes, and kestrun-cli(1) every exit status,
# JSON event and error code of kestrun-cli, so that they cannot drift apart from the programs.
# Each completion file also passes its shell's syntax check, and each page reads the same in
# every locale.
# Usage: check_docs.sh KESTRUN_CLI KESTRUN MAN_DIR COMPLETIONS_DIR SOURCE_DIR
set -uo pipefail
cli=$1 gui=$2 man=$3 completions=$4 source=$5
failed=0
fail() {
    echo "$*"
    failed=1
}

# The options of a help text on stdin: the first column of its lines that start with a dash,
# split at commas, without a value part ("--sim[=SETTINGS]" -> "--sim").
options_of() { sed -n 's/^ \{1,\}\(-[^ ]*\).*/\1/p' | tr ',' '\n' | sed 's/[=[].*//' | grep '^-'; }

cli_help=$("$cli" --help) || fail "kestrun-cli --help failed"
commands=$(sed -n '/^Subcommands:/,/^$/s/^ \{1,\}\([a-z][a-z-]*\) .*/\1/p' <<<"$cli_help")
cli_options=$(options_of <<<"$cli_help")
for command in $commands; do
    cli_options+=$'\n'$("$cli" "$command" --help | options_of)
done
cli_options=$(sort -u <<<"$cli_options")
gui_options=$("$gui" --help | options_of | sort -u)
# Exit statuses as the --help text of kestrun-cli lists them ("... 3 no supported chip; ...").
statuses=$(sed -n '/^Exit status:/,/^$/p' <<<"$cli_help" | grep -o '\(^\|[:;] *\)[0-9]\{1,3\} ' |
    grep -o '[0-9]*' | sort -un)
sim_keys=$(grep -o 'key == "[a-z]*"' "$source/src/sim/sim_setup.cpp" | grep -o '"[a-z]*"' |
    tr -d '"' | sort -u)
# The JSON events kestrun-cli writes, and its error codes.
events=$(grep -oh '{"event", "[a-z_]*"}' "$source"/src/cli/*.cpp | grep -o '"[a-z_]*"}' |
    tr -d '"}' | sort -u)
error_codes=$(grep -o '{ErrorCode::[A-Za-z]*, "[a-z_]*"' "$source/src/cli/error_codes.h" |
    grep -o '"[a-z_]*"' | tr -d '"' | sort -u)

# Without these the checks below would pass on nothing.
[ "$(wc -w <<<"$commands")" -ge 5 ] || fail "no commands found in kestrun-cli --help"
[ "$(wc -w <<<"$cli_options")" -ge 8 ] || fail "no options found in kestrun-cli --help"
[ "$(wc -w <<<"$gui_options")" -ge 4 ] || fail "no options found in kestrun --help"
[ "$(wc -w <<<"$statuses")" -ge 5 ] || fail "no exit statuses found in kestrun-cli --help"
[ "$(wc -w <<<"$sim_keys")" -ge 10 ] || fail "no --sim keys found in src/sim/sim_setup.cpp"
[ "$(wc -w <<<"$events")" -ge 6 ] || fail "no JSON events found in src/cli"
[ "$(wc -w <<<"$error_codes")" -ge 10 ] || fail "no error codes found in src/cli/error_codes.h"

# A manual page names each in bold: \fB--json\fR, \fBflash\fR, \fBchips\fR=, \fB128\fR.
check_page() {  # check_page PAGE WORDS...
    local page=$man/$1.1 word
    [ -f "$page" ] || { fail "$page is missing"; return; }
    for word in "${@:2}"; do
        grep -qF "\\fB$word\\fR" "$page" || fail "$1(1) does not name $word"
    done
    for word in $sim_keys; do
        grep -qF "\\fB$word\\fR=" "$page" || fail "$1(1) does not name the --sim key $word"
    done
}
# shellcheck disable=SC2086
check_page kestrun-cli $cli_options $commands $statuses $events $error_codes
# shellcheck disable=SC2086
check_page kestrun $gui_options

# Each page reads the same in every locale, as man shows it: no warning (a character the C
# locale cannot show warns and drops it: "Flash512 KB"), the chip line's colon kept, and no
# word broken at the end of a line, neither hyphenated nor after one of its hyphens
# ("--re-" "port"), at 80 columns and at 40.
if command -v man >/dev/null; then
    for page in "$man"/kestrun-cli.1 "$man"/kestrun.1; do
        for locale in C C.UTF-8; do
            for width in 40 80; do
                # (At 40 columns a long heading overflows its line, which troff warns of.)
                if [ $width -ge 80 ]; then
                    warnings=$(LC_ALL=$locale MANWIDTH=$width man --warnings -l "$page" 2>&1 >/dev/null)
                    [ -z "$warnings" ] || fail "$page, LC_ALL=$locale: $warnings"
                fi
                text=$(LC_ALL=$locale MANWIDTH=$width man -l "$page" 2>/dev/null)
                broken=$(grep -nE '[[:alnum:]](-|‐)$' <<<"$text")
                [ -z "$broken" ] || fail "$page, LC_ALL=$locale, $width columns, broken words: $broken"
            done
        done
    done
    grep -q 'Flash:512 KB' <<<"$(LC_ALL=C man -l "$man/kestrun-cli.1" 2>/dev/null)" ||
        fail "kestrun-cli(1) in the C locale lost the colon of 'Flash：512 KB'"
    grep -q 'Flash：512 KB' <<<"$(LC_ALL=C.UTF-8 man -l "$man/kestrun-cli.1" 2>/dev/null)" ||
        fail "kestrun-cli(1) in a UTF-8 locale lost the full-width colon of 'Flash：512 KB'"
else
    fail "man is missing (make deps installs man-db)"
fi

# A completion file names each as a word of its own; fish names options as -l NAME / -s C.
check_completion() {  # check_completion FILE OPTIONS COMMANDS
    local file=$completions/$1 word pattern
    [ -f "$file" ] || { fail "$file is missing"; return; }
    for word in $2; do
        pattern="(^|[^[:alnum:]-])$word([^[:alnum:]-]|$)"
        if [[ $file == *.fish ]]; then
            case $word in
                --*) pattern="-l ${word#--}( |$)" ;;
                -*) pattern="-s ${word#-}( |$)" ;;
            esac
        fi
        grep -qE -- "$pattern" "$file" || fail "$1 does not complete $word"
    done
    for word in $3 $sim_keys; do
        grep -qE -- "(^|[^[:alnum:]-])$word([^[:alnum:]-]|$)" "$file" || fail "$1 does not complete $word"
    done
}
for program in kestrun-cli kestrun; do
    if [ $program = kestrun-cli ]; then
        options=$cli_options words=$commands
    else
        options=$gui_options words=
    fi
    check_completion $program.bash "$options" "$words"
    check_completion _$program "$options" "$words"
    check_completion $program.fish "$options" "$words"
    bash -n "$completions/$program.bash" || fail "$program.bash: bash syntax error"
    zsh -n "$completions/_$program" || fail "_$program: zsh syntax error"
    fish --no-execute "$completions/$program.fish" || fail "$program.fish: fish syntax error"
done
exit $failed
