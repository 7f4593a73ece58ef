# Bash completion for plcsim. The options and the fault kinds are read from
# the program's own --help, so they never fall behind it.
# SPDX-License-Identifier: MIT

_plcsim_help() {
    "$1" --help 2>/dev/null
}

_plcsim() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    local kinds
    case $prev in
    --load | --dump | --link)
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --baud)
        COMPREPLY=($(compgen -W "0 1200 2400 4800 9600 19200 38400 57600 115200 230400 460800 921600" -- "$cur"))
        return
        ;;
    --fault | --fail-kind)
        # The kinds are listed under --fault, one per line, each followed by
        # its description.
        kinds=$(_plcsim_help "${COMP_WORDS[0]}" | sed -n 's/^ \{20,\}\([a-z][a-z]*\)  .*/\1/p')
        if [[ $prev == --fault ]]; then
            COMPREPLY=($(compgen -W "$(printf '%s= ' $kinds)" -- "$cur"))
            compopt -o nospace 2>/dev/null
        else
            COMPREPLY=($(compgen -W "$kinds" -- "$cur"))
        fi
        return
        ;;
    --listen | --bits-per-char | --turnaround | --count | --toggle | --tick | --delay-ms | \
        --fail-next | --seed)
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
        local opts
        # The names that open a line of the help, as in "  --baud N".
        opts=$(_plcsim_help "${COMP_WORDS[0]}" | sed -nE 's/^  (--[a-z][a-z0-9-]*).*/\1/p' | sort -u)
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    fi
}

complete -F _plcsim plcsim
