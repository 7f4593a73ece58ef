# Bash completion for qenhost. The options come from the program's own
# --help, so they never fall behind it; the values of the options that take
# a fixed set are completed here.
# SPDX-License-Identifier: MIT

# The options are the names that open a line of the help ("  -p, --port ...");
# names in the examples are not options of qenhost's own.
_qenhost_options() {
    "$1" --help 2>/dev/null | sed -nE 's/^  (-[a-z]), (--[a-z][a-z0-9-]*).*/\1 \2/p; s/^  (--[a-z][a-z0-9-]*).*/\1/p' |
        tr ' ' '\n' | sort -u
}

_qenhost() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
    -p | --port)
        COMPREPLY=($(compgen -G "${cur}*" -- "$cur" | grep -E '^/dev/(tty|pts/|serial/)' ;
            compgen -W "tcp://" -- "$cur"))
        [[ -z $cur ]] && COMPREPLY+=(/dev/)
        return
        ;;
    -b | --baud)
        COMPREPLY=($(compgen -W "1200 2400 4800 9600 19200 38400 57600 115200 230400 460800 921600" -- "$cur"))
        return
        ;;
    --format)
        COMPREPLY=($(compgen -W "signed unsigned hex bin int32 uint32 float32" -- "$cur"))
        return
        ;;
    --word-order)
        COMPREPLY=($(compgen -W "low-first high-first" -- "$cur"))
        return
        ;;
    --parity)
        COMPREPLY=($(compgen -W "none even odd" -- "$cur"))
        return
        ;;
    --data-bits)
        COMPREPLY=($(compgen -W "5 6 7 8" -- "$cur"))
        return
        ;;
    --stop-bits)
        COMPREPLY=($(compgen -W "1 2" -- "$cur"))
        return
        ;;
    --lang)
        COMPREPLY=($(compgen -W "en zh" -- "$cur"))
        return
        ;;
    --log-time)
        COMPREPLY=($(compgen -W "iso spreadsheet" -- "$cur"))
        return
        ;;
    --log-level)
        COMPREPLY=($(compgen -W "error warning notice info debug" -- "$cur"))
        return
        ;;
    --log | --save | --compare | --driver | --sim)
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    -r | --read | -w | --write | --cycles | --duration | --poll | --interval | --timeout | \
        --max-per-frame | --retries | --station | --sim-opt)
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_qenhost_options "${COMP_WORDS[0]}")" -- "$cur"))
    fi
}

complete -F _qenhost qenhost
