# ./run fuzz: the libFuzzer targets, in a clang build of their own
# (build-fuzz/). For each target in turn: its stored crash inputs
# (fuzz/regressions/<target>/) are run once, then it fuzzes for a while
# (default 60 s each) from its seeds (fuzz/corpus/<target>/).
# New inputs go to build-fuzz/corpus/<target>/, findings to
# build-fuzz/artifacts/<target>/, the output to build-fuzz/logs/.
#
#   ./run fuzz [--duration D] [TARGET ...]
#
# D is seconds, or a number with s, m or h (--duration 30m: half an hour per
# target); FUZZ_SECONDS=N says the same. TARGETs are the names without
# fuzz_ (FUZZ_TARGETS="replies host_args editor gateway_input" also picks
# them). Sourced by ./run.
# SPDX-License-Identifier: MIT

PACKAGES_fuzz=("${PACKAGES_tools[@]}" clang libclang-rt-14-dev)

# One input may take at most this long and this much memory; more is a
# finding, not a slow run.
FUZZ_LIMITS=(-timeout=10 -rss_limit_mb=2048)

# fuzz_regressions TARGET BINARY: runs every stored crash input once.
fuzz_regressions() {
  local target="$1" bin="$2" inputs=() f
  while IFS= read -r -d '' f; do
    inputs+=("$f")
  done < <(find "$ROOT/fuzz/regressions/$target" -type f ! -name '*.md' -print0 2>/dev/null | sort -z)
  if [ ${#inputs[@]} -eq 0 ]; then
    echo "fuzz: $target: no stored crash inputs"
    return 0
  fi
  local log="$ROOT/build-fuzz/logs/$target-regressions.log"
  if "$bin" "${FUZZ_LIMITS[@]}" "${inputs[@]}" >"$log" 2>&1; then
    echo "fuzz: $target: ${#inputs[@]} stored crash input(s) pass"
  else
    echo "fuzz: $target: a stored crash input fails again (log: $log):" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}

# fuzz_target TARGET BINARY SECONDS: one fuzzing session.
fuzz_target() {
  local target="$1" bin="$2" seconds="$3"
  local out="$ROOT/build-fuzz"
  local corpus="$out/corpus/$target" artifacts="$out/artifacts/$target"
  local log="$out/logs/$target.log"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz: $target for ${seconds}s (log: $log)"
  if "$bin" "${FUZZ_LIMITS[@]}" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$ROOT/fuzz/corpus/$target" >"$log" 2>&1; then
    echo "fuzz: $target: $(grep -E '^Done [0-9]+ runs' "$log" | tail -n 1)"
  else
    echo "fuzz: $target FOUND A PROBLEM (log: $log, input in $artifacts/):" >&2
    grep -E -A 30 '^==[0-9]+==|ERROR: libFuzzer|SUMMARY' "$log" | head -n 60 >&2
    return 1
  fi
}

# fuzz_seconds D: D (N, Ns, Nm or Nh) in seconds; fails for anything else.
fuzz_seconds() {
  [[ "$1" =~ ^([0-9]{1,7})([smh]?)$ ]] || return 1
  local n=$((10#${BASH_REMATCH[1]}))
  case "${BASH_REMATCH[2]}" in
  m) n=$((n * 60)) ;;
  h) n=$((n * 3600)) ;;
  esac
  echo "$n"
}

cmd_fuzz() {
  local dir="$ROOT/build-fuzz"
  local duration="${FUZZ_SECONDS:-60}" targets="${FUZZ_TARGETS:-replies host_args editor gateway_input}"
  local picked=()
  while [ $# -gt 0 ]; do
    case "$1" in
    --duration)
      [ $# -ge 2 ] || { echo "fuzz: --duration needs a value (60, 90s, 30m, 2h)" >&2; return 2; }
      duration="$2"
      shift 2
      ;;
    --duration=*)
      duration="${1#--duration=}"
      shift
      ;;
    -*)
      echo "fuzz: unknown option '$1' (usage: ./run fuzz [--duration D] [TARGET ...])" >&2
      return 2
      ;;
    *)
      picked+=("$1")
      shift
      ;;
    esac
  done
  local seconds
  if ! seconds="$(fuzz_seconds "$duration")" || [ "$seconds" -lt 1 ]; then
    echo "fuzz: the duration '$duration' is not a number of seconds, or of s, m or h" >&2
    return 2
  fi
  [ ${#picked[@]} -gt 0 ] && targets="${picked[*]}"
  local target
  for target in $targets; do
    if [ ! -f "$ROOT/fuzz/fuzz_$target.cpp" ]; then
      echo "fuzz: no target '$target' (replies, host_args, editor, gateway_input)" >&2
      return 2
    fi
  done
  CC=clang CXX=clang++ configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEN_FUZZ=ON \
    "$(werror_option)"
  mkdir -p "$dir/logs"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  local status=0 bin
  for target in $targets; do
    bin="$dir/bin/fuzz_$target"
    fuzz_regressions "$target" "$bin" || status=1
    fuzz_target "$target" "$bin" "$seconds" || status=1
  done
  return "$status"
}
