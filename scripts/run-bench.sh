# ./run bench: release build of the benchmarks, the simulator and the host
# tool in build-release/, then every figure of the suite. Raw results (Google
# Benchmark JSON, callgrind outputs, the host tool's JSON) go to build/bench/,
# the summary table to the terminal and to build/bench/summary.txt.
#
# BENCH_QUICK=1 runs each figure briefly (for trying the command out).
# SPDX-License-Identifier: MIT

# The panel's figures (qenpanel in a browser) add Qt's WebSockets and the
# browser; the gateway's libmosquitto, OpenSSL, libsystemd and the broker.
PACKAGES_bench=("${PACKAGES_tools[@]}" libbenchmark-dev libmodbus-dev valgrind
    libqt5websockets5-dev libqt5sql5-sqlite "${PACKAGES_browser[@]}" libmosquitto-dev libssl-dev
    libsystemd-dev
    mosquitto)

# The release build of the benchmarks in DIR.
configure_release() {
    local dir="$1"
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSANITIZE= -DQEN_TESTS=OFF
    else
        cmake "$dir" -DCMAKE_BUILD_TYPE=Release -DSANITIZE= -DQEN_TESTS=OFF >/dev/null
    fi
}

# panel_figures BUILD_DIR OUT_DIR QUICK: qenpanel in a browser with 0, 1 and
# 20 pages, alarms active and history on, then the history file's cost; about
# two minutes (QUICK: about half a minute).
panel_figures() {
    local dir="$1" out="$2" quick="$3"
    local bin="$dir/bin"
    echo "== qenpanel in a browser: change to draw at 115200 baud, 0, 1 and 20 pages, history"
    local panelSeconds=30 historySeconds=600
    [ -n "$quick" ] && panelSeconds=6 historySeconds=30
    /usr/bin/python3 "$ROOT/bench/panel/bench_panel.py" --qenpanel "$bin/qenpanel" \
        --plcsim "$bin/plcsim" --driver "$dir/lib/libMorlisk_Qen.so.1" \
        --chromium /usr/bin/chromium --chromedriver /usr/bin/chromedriver \
        --bench-history "$bin/bench_history" --root "$ROOT" --out "$out" \
        --seconds "$panelSeconds" --history-seconds "$historySeconds"
}

# ./run panelbench: the panel's figures alone (results in build/bench/panel.*).
# The benchmarks' folder configures only with all of the bench's packages.
PACKAGES_panelbench=("${PACKAGES_bench[@]}")

cmd_panelbench() {
    local dir="$ROOT/build-release" out="$ROOT/build/bench"
    configure_release "$dir"
    cmake --build "$dir" -j "$JOBS" --target Morlisk_Qen plcsim qenpanel bench_history
    mkdir -p "$out"
    panel_figures "$dir" "$out" "${BENCH_QUICK:-}"
}

cmd_bench() {
    local dir="$ROOT/build-release" out="$ROOT/build/bench"
    local quick="${BENCH_QUICK:-}"
    configure_release "$dir"
    cmake --build "$dir" -j "$JOBS" --target Morlisk_Qen plcsim qenhost qenpanel bench_exchange \
        bench_grouping bench_contention bench_peer bench_instructions bench_summary \
        qengate bench_gateway bench_history
    mkdir -p "$out"
    local bin="$dir/bin"

    # Figures measured side by side are interleaved repetitions, so that a
    # machine that slows down in the middle hurts both alike.
    local reps=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true)
    local min=0.5 cg=2000 slow=20 fast=10
    if [ -n "$quick" ]; then
        reps=(--benchmark_repetitions=2 --benchmark_enable_random_interleaving=true)
        min=0.05 cg=200 slow=3 fast=2
    fi
    local b
    for b in exchange grouping contention peer; do
        echo "== bench_$b"
        "$bin/bench_$b" --benchmark_min_time="$min" "${reps[@]}" \
            --benchmark_report_aggregates_only=true \
            --benchmark_out="$out/$b.json" --benchmark_out_format=json
    done

    echo "== callgrind"
    "$ROOT/bench/callgrind.sh" "$bin/bench_instructions" "$out" "$cg"

    echo "== wire: qenhost against plcsim, paced"
    local baud seconds
    for baud in 9600 115200 921600; do
        seconds="$fast"
        [ "$baud" = 9600 ] && seconds="$slow"
        "$bin/qenhost" --sim "$bin/plcsim" --driver "$dir/lib/libMorlisk_Qen.so.1" \
            --baud "$baud" --read D0:32 --duration "$seconds" --json >"$out/wire_$baud.json"
        echo "  $baud baud: $seconds s, results in $out/wire_$baud.json"
    done

    echo
    "$bin/bench_summary" "$out" | tee "$out/summary.txt"

    echo
    panel_figures "$dir" "$out" "$quick"

    # The gateway's figures need a broker, simulators and gateways as
    # processes; they print their own table (also in gateway.txt).
    echo
    echo "== gateway: qengate with mosquitto, plcsim and Modbus clients"
    local gwquick=()
    [ -n "$quick" ] && gwquick=(--quick)
    "$bin/bench_gateway" "$out" "${gwquick[@]}" | tee "$out/gateway.txt"
}
