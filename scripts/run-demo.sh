# ./run demo: qenhost reads and writes the built-in simulator's live values.
# Sourced by ./run, which has already installed the missing packages.
# SPDX-License-Identifier: MIT

cmd_demo() {
  local dir="$ROOT/build"
  local seconds="${QEN_DEMO_SECONDS:-10}"
  if ! [[ "$seconds" =~ ^[0-9]+([.][0-9]+)?$ ]] || [ "$seconds" = 0 ]; then
    echo "run: QEN_DEMO_SECONDS must be a number of seconds above 0, not '$seconds'" >&2
    exit 2
  fi
  # A first configuration leaves out the tests and benchmarks, whose
  # packages the demo does not install; ./run test turns them on later.
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEN_TESTS=OFF -DQEN_BENCH=OFF
  fi
  # Only what the demo runs: the driver, the simulator and the host tool.
  cmake --build "$dir" -j "$JOBS" --target Morlisk_Qen plcsim qenhost

  # Redraw four times a second on a terminal; one table a second in a log.
  local interval=1000
  [ -t 1 ] && interval=250

  echo "demo: qenhost loads build/lib/libMorlisk_Qen.so.1 and drives the built-in PLC simulator"
  echo "demo: at 9600 baud 7E1 for ${seconds} s; D100, TV0, CV0, 32CV200 count, X0, M0, T0, C0 toggle"
  echo
  local status=0
  "$dir/bin/qenhost" --watch --duration "$seconds" --interval "$interval" \
    --read X0:16 --read Y0:16 --read M0:32 --read SM8000:8 --read S0:16 --read T0:8 --read C0:8 \
    --read D0:8 --read D100:8 --read SD8000:4 --read TV0:4 --read CV0:4 --read 32CV200:4 \
    --write D0=1234 --write D1=-5 --write D2=0x1F --write M5=1 --write Y10=1 --write 32CV201=70000 \
    --sim-opt "--load=$ROOT/tools/qenhost/demo-preset.txt" \
    --sim-opt --count=D100 --sim-opt --count=TV0 --sim-opt --count=CV0 --sim-opt --count=32CV200 \
    --sim-opt --toggle=X0 --sim-opt --toggle=M0 --sim-opt --toggle=T0 --sim-opt --toggle=C0 ||
    status=$?
  echo
  echo "demo: qenhost exit status $status"
  return "$status"
}
