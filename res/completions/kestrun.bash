# SPDX-License-Identifier: Apache-2.0
# bash completion for kestrun, the operator window: options, --sim keys and the firmware file.

_kestrun() {
    local cur prev words cword
    _init_completion -n = || return

    case $prev in
        --lang) COMPREPLY=($(compgen -W "en zh" -- "$cur")); return ;;
        --trace | --record | --updater | --report) _filedir; return ;;
        --ports) return ;;
        --job) _filedir kjob; return ;;
    esac
    if [[ $cur != -* ]]; then
        _filedir '@(bin|hex|BIN|HEX)'
        return
    fi
    if [[ $cur != --sim=* ]]; then
        COMPREPLY=($(compgen -W "--sim --sim= --lang --trace --record --updater --job --records --records= --line
            --ports --start --report -h --help --version" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    # The last item of --sim=key=value,key=value.
    local settings=${cur#--sim=}
    local item=${settings##*,}
    local before=--sim=${settings%"$item"} values=
    case $item in
        mode=*) values="firmware upgrade updater" ;;
        id=*) values="a7 b7" ;;
        return=*) values="new same never" ;;
        reports=*) values="both id1" ;;
        restarting=*) values="silent other answering" ;;
        restarts=*) values="real fast" ;;
        *=*) return ;;
        *)
            values="chips= mode= flash= id= others= latency= fail= getfail= busy= flip= reports=
                leave= restarting= restarts= return= queue= unplug= arrive= machine= content="
            compopt -o nospace
            ;;
    esac
    [[ $item == *=* ]] && before+=${item%%=*}= item=${item#*=}
    COMPREPLY=($(compgen -P "$before" -W "$values" -- "$item"))
    # bash replaces only what follows the last '=' of the word.
    if [[ $COMP_WORDBREAKS == *=* ]]; then
        local drop=${cur%"${cur##*=}"}
        COMPREPLY=("${COMPREPLY[@]#"$drop"}")
    fi
}

complete -F _kestrun kestrun
