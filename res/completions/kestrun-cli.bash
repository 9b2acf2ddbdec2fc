# SPDX-License-Identifier: Apache-2.0
# bash completion for kestrun-cli: commands, options, --sim keys and firmware files.

_kestrun_cli_sim() {  # completes the last item of --sim=key=value,key=value
    local settings=${cur#--sim=}
    local item=${settings##*,}
    local before=--sim=${settings%"$item"}
    local values
    case $item in
        mode=*) values="firmware upgrade updater" ;;
        id=*) values="a7 b7" ;;
        leave=*) values="never" ;;
        return=*) values="new same never" ;;
        reports=*) values="both id1" ;;
        restarting=*) values="silent other answering" ;;
        restarts=*) values="real fast" ;;
        *=*) return ;;
        *)
            COMPREPLY=($(compgen -P "$before" -S = -W "chips mode flash id others latency fail
                getfail busy flip reports leave restarting restarts return queue unplug arrive
                machine content" -- "$item"))
            compopt -o nospace
            return
            ;;
    esac
    COMPREPLY=($(compgen -P "$before${item%%=*}=" -W "$values" -- "${item#*=}"))
}

_kestrun_cli() {
    local cur prev words cword
    _init_completion -n =: || return

    case $prev in
        --lang) COMPREPLY=($(compgen -W "en zh" -- "$cur")); return ;;
        --trace | --updater | -o | --output | --report | --installed-as) _filedir; return ;;
        --backup) _filedir -d; return ;;
        --job) _filedir kjob; return ;;
        --chip) COMPREPLY=($(compgen -W "a7 b7" -- "$cur")); return ;;
        --device | --wait | --count | --ports | --port | --name | --min-flash | --notes | --since) return ;;
    esac
    if [[ $cur == --sim=* ]]; then
        _kestrun_cli_sim
        # bash replaces only what follows the last '=' of the word.
        if [[ $COMP_WORDBREAKS == *=* ]]; then
            local drop=${cur%"${cur##*=}"}
            COMPREPLY=("${COMPREPLY[@]#"$drop"}")
        fi
        return
    fi

    local command= i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --lang | --trace | --record | --updater | -o | --output | --device | --wait | --count | --ports | --report | --port | --backup | --job | --installed-as | --since) ((i++)) ;;
            list | flash | watch | read | verify | convert | info | udev-rule | records | bug-report) command=${words[i]}; break ;;
            job)
                command=job
                [[ ${words[i + 1]-} == @(create|show) ]] && ((i + 1 < cword)) && command=job-${words[i + 1]}
                break
                ;;
        esac
    done

    local options="--sim --sim= --lang --trace --record --updater --json -q --quiet --no-color -h --help
        --version"
    case $command in
        "") COMPREPLY=($(compgen -W "list flash watch read verify convert info udev-rule job records bug-report" -- "$cur")) ;;
        job) [[ $cur != -* ]] && { COMPREPLY=($(compgen -W "create show" -- "$cur")); return; } ;;
        job-create) options+=" -o --output --name --chip --min-flash --from-chip --ports --auto-start --notes --records --records=" ;;
        list) options+=" -v --verbose --hash" ;;
        flash) options+=" --device --wait --all --ports --report --records --records= --backup --job" ;;
        watch) options+=" --count --parallel --ports --report --records --records= --job" ;;
        records) options+=" --since --job --csv --json --status" ;;
        read) options+=" -o --output --device --port --whole-flash" ;;
        verify) options+=" --device --all" ;;
        convert) options+=" -o --output" ;;
        udev-rule) options+=" -o --output --installed-as" ;;
        bug-report) options+=" -o --output --with-firmware" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    elif [[ $command == @(flash|watch|verify|convert|info|job-create|bug-report) ]]; then
        _filedir '@(bin|hex|BIN|HEX)'
    elif [[ $command == job-show ]]; then
        _filedir kjob
    elif [[ $command == records ]]; then
        _filedir sqlite
    fi
}

complete -F _kestrun_cli kestrun-cli
