# ./run tlsbench: the gateway's TLS figures, measured side by side in one
# run: a change's delay to a subscriber over TLS beside clear text, an
# MQTT 5 request's time to its response, and CPU and memory per gateway of
# 50 gateways over TLS beside 50 in clear. About two minutes: not part of
# CI. Release build in build-release/ (as ./run bench); results in
# build/bench/gateway-tls.json and gateway-tls.txt. BENCH_QUICK=1 runs each
# figure briefly.
# Sourced by ./run.
# SPDX-License-Identifier: MIT

PACKAGES_tlsbench=("${PACKAGES_bench[@]}" openssl)

cmd_tlsbench() {
  local dir="$ROOT/build-release" out="$ROOT/build/bench"
  configure_release "$dir"
  cmake --build "$dir" -j "$JOBS" --target Morlisk_Qen plcsim qengate bench_gateway
  mkdir -p "$out"
  local quick=()
  [ -n "${BENCH_QUICK:-}" ] && quick=(--quick)
  "$dir/bin/bench_gateway" "$out" --tls "${quick[@]}" | tee "$out/gateway-tls.txt"
}
