# Bash completion for qengate and qenpanel, installed under each name. The
# options are read from the program's own --help, so they never fall behind
# it; file and device arguments complete as paths.
# SPDX-License-Identifier: MIT

_qen_from_help() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
    --config | --credentials | --driver | --project | --token-file | --sim)
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --port)
        # Only the gateway names its built-in simulator.
        local words="tcp://"
        [[ ${COMP_WORDS[0]##*/} == qengate ]] && words="sim $words"
        COMPREPLY=($(compgen -W "$words" -- "$cur") $(compgen -f -- "$cur"))
        return
        ;;
    --lang)
        COMPREPLY=($(compgen -W "en zh" -- "$cur"))
        return
        ;;
    --parity)
        COMPREPLY=($(compgen -W "none even odd" -- "$cur"))
        return
        ;;
    --log-level)
        COMPREPLY=($(compgen -W "error warning notice info debug" -- "$cur"))
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
        local opts
        opts=$("${COMP_WORDS[0]}" --help 2>/dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u)
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    fi
}
complete -F _qen_from_help qengate qenpanel
