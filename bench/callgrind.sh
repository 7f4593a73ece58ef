#!/usr/bin/env bash
# User-space instructions per exchange, counted by callgrind: repeatable on a
# shared machine where times drift. Three cases, in one run:
#   driver32  ComCommunication + a good reply + DataCom, in-process
#   host32    our host loop and driver reading 32 registers over a pty
#   modbus32  libmodbus's master reading 32 registers over a pty
# Only the master's thread is counted, and only the measured exchanges
# (bench_instructions switches collection on around them).
#
# usage: bench/callgrind.sh BENCH_INSTRUCTIONS [OUT_DIR] [EXCHANGES]
# Writes OUT_DIR/callgrind.json and prints a table.
# SPDX-License-Identifier: MIT
set -euo pipefail

prog="${1:?usage: callgrind.sh BENCH_INSTRUCTIONS [OUT_DIR] [EXCHANGES]}"
out="${2:-.}"
n="${3:-2000}"
mkdir -p "$out"
command -v valgrind >/dev/null || {
    echo "callgrind.sh: valgrind is not installed" >&2
    exit 1
}

declare -A per
json="{"
for c in driver32 host32 modbus32; do
    file="$out/callgrind.$c.out"
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$file" \
        "$prog" "$c" "$n" >"$out/callgrind.$c.log" 2>&1 || {
        echo "callgrind.sh: $c failed, see $out/callgrind.$c.log" >&2
        exit 1
    }
    if grep -q "built without valgrind's header" "$out/callgrind.$c.log"; then
        echo "callgrind.sh: $prog was built without valgrind's header, so nothing is counted;" >&2
        echo "callgrind.sh: install valgrind and build again (./run bench does both)" >&2
        exit 1
    fi
    total="$(awk '/^totals:/ {print $2}' "$file")"
    [ -n "$total" ] || {
        echo "callgrind.sh: no totals in $file" >&2
        exit 1
    }
    per[$c]="$(awk -v t="$total" -v n="$n" 'BEGIN {printf "%.1f", t / n}')"
    json+="\"$c\": {\"instructions\": $total, \"exchanges\": $n, \"per_exchange\": ${per[$c]}},"
done
ratio="$(awk -v a="${per[host32]}" -v b="${per[modbus32]}" 'BEGIN {printf "%.3f", a / b}')"
json+="\"host_over_modbus\": $ratio}"
echo "$json" >"$out/callgrind.json"

printf '%-58s %12s\n' "user-space instructions per exchange (callgrind, $n exchanges)" ""
printf '  %-56s %12s\n' "driver only, cyclic read of 32 words" "${per[driver32]}"
printf '  %-56s %12s\n' "our host loop + driver, 32 registers over a pty" "${per[host32]}"
printf '  %-56s %12s\n' "libmodbus master, 32 registers over a pty" "${per[modbus32]}"
printf '  %-56s %12s\n' "ratio ours / libmodbus" "$ratio"
