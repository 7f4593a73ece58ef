# ./run mutate: plants each fault of tests/mutate/faults.txt, one at a
# time, into a copy of the tree (build-mutate/src/), builds it, runs the
# tests that cover that code and prints which faults they caught, per
# folder. Long: not part of CI. Options go to tests/mutate/plant.py
# (--folder, --id, --tsan, --minutes, --jobs, --list); JOBS=N bounds
# the jobs.
# Sourced by ./run.
# SPDX-License-Identifier: MIT

PACKAGES_mutate=("${PACKAGES_test[@]}" python3)

cmd_mutate() {
  python3 "$ROOT/tests/mutate/plant.py" --jobs "$JOBS" "$@"
}
