#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build at once, each for the given number of seconds,
# and prints each target's execution count and coverage (libFuzzer's cov and ft). New
# coverage goes to a scratch corpus in the build; a crashing input is kept in the
# target's committed corpus (Fuzz/corpus/), where every later `make test` replays it
# until the fault is fixed.
# Usage: Tools/run-fuzz.sh BUILD_DIR SECONDS [TARGET...]; FUZZ_RUNS, if set, also ends
# each target after that many executions; FUZZ_JOBS, if set, runs at most that many
# targets at once; FUZZ_FLAGS are more libFuzzer flags (-fork=1 -ignore_crashes=1 goes
# on past a crash, to see what else a target finds while a known fault is mended).
set -uo pipefail
build=$1
seconds=$2
shift 2
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for exe in "$build"/fuzz-*; do
    [[ -f $exe && -x $exe ]] && targets+=("$(basename "$exe" | sed 's/^fuzz-//')")
  done
fi
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$src/Fuzz/corpus/$t"
  # The simulator keeps its platform across inputs, so libFuzzer's per-input leak
  # check would misfire; the driver's own allocations are checked by the target.
  # The simulator's watchdog catches hangs; libFuzzer's timer would take its signal.
  while [[ -n ${FUZZ_JOBS:-} && $(jobs -rp | wc -l) -ge $FUZZ_JOBS ]]; do sleep 1; done
  # shellcheck disable=SC2086
  "$build/fuzz-$t" -max_total_time="$seconds" ${FUZZ_RUNS:+-runs=$FUZZ_RUNS} -timeout=0 -detect_leaks=0 -print_final_stats=1 ${FUZZ_FLAGS:-} \
    -artifact_prefix="$src/Fuzz/corpus/$t/" "$build/corpus/$t" "$src/Fuzz/corpus/$t" \
    >"$build/logs/fuzz-$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
  t=${targets[$i]}
  log=$build/logs/fuzz-$t.log
  # libFuzzer's last status line: the executions (in fork mode the only count) and coverage.
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  runs=${runs:-$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$last")}
  coverage=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' <<<"$last")
  if grep -q -E 'Test unit written to|^==[0-9]+==ERROR|SUMMARY: |fuzz check failed|deadly signal|runtime error: |crash: [0-9]+/[0-9]+/[1-9]' "$build/logs/fuzz-$t.log"; then
    echo "$t: CRASH after ${runs:-?} executions, ${coverage:-no coverage line} (see $log; input kept in Fuzz/corpus/$t/)"
    status=1
  else
    echo "$t: ${runs:-?} executions, ${coverage:-no coverage line}, no crash"
  fi
done
exit $status
