#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `cmake --install` to /usr/local (into a scratch DESTDIR) puts every completion where its shell
# looks for one, as each shell reports it with no settings of the user's: zsh's $fpath, fish's
# $fish_complete_path without XDG_DATA_DIRS (a console login), and bash-completion's folders
# below XDG_DATA_DIRS or, unset, /usr/local/share and /usr/share.
# Usage: check_install.sh BUILD_DIR
set -uo pipefail
build=$1
for shell in zsh fish; do
    if ! command -v $shell >/dev/null; then
        echo "$shell is missing (make deps installs it)"
        exit 77
    fi
done
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" --prefix /usr/local >/dev/null || exit 1
failed=0
# A home of no one's, so that no configuration of the user's adds a folder.
zsh_dirs=$(HOME=$root zsh -fc 'print -l $fpath')
fish_dirs=$(env -u XDG_DATA_DIRS -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME=$root \
    fish -c 'printf "%s\n" $fish_complete_path')
bash_dirs=$(tr ':' '\n' <<<"/usr/local/share:/usr/share" | sed 's|$|/bash-completion/completions|')
found=0
for program in kestrun-cli kestrun; do
    for kind in bash zsh fish; do
        case $kind in
            bash) name=$program dirs=$bash_dirs ;;
            zsh) name=_$program dirs=$zsh_dirs ;;
            fish) name=$program.fish dirs=$fish_dirs ;;
        esac
        files=$(cd "$root" && find . -type f -name "$name" -path '*complet*' -o -type f \
            -name "$name" -path '*site-functions*' | sed 's|^\.||')
        [ -n "$files" ] || { [ $program = kestrun ] && continue; }
        if [ "$(wc -l <<<"$files")" -ne 1 ] || [ -z "$files" ]; then
            echo "$kind completion of $program: installed as '$files'"
            failed=1
            continue
        fi
        found=$((found + 1))
        if ! grep -qxF "$(dirname "$files")" <<<"$dirs"; then
            echo "$kind completion of $program in $(dirname "$files"), where $kind does not look:"
            echo "$dirs"
            failed=1
        fi
    done
done
[ $found -ge 3 ] || { echo "only $found completions installed"; failed=1; }
exit $failed
