#!/usr/bin/env bash
# The board fuzz target's differential pass: every input of the given corpora booted by
# the host build and by the shipped image, their reports compared (Fuzz/BoardFuzz.cpp),
# in the g++ replay build, whose judges see what the tests see. Prints the inputs
# replayed and each input that failed, with what failed; exit 1 on any.
# Usage: Tools/run-board-diff.sh HOST_BUILD_DIR CORPUS_DIR...   (FUZZ_JOBS: at most that many at once, default 4)
set -uo pipefail
build=$1
shift
out=$(mktemp -d)
find "$@" -maxdepth 1 -type f -printf '%p\n' 2>/dev/null | sort -u >"$out/inputs"
# shellcheck disable=SC2016
DXE_BOARD_DIFF_EVERY=1 xargs -a "$out/inputs" -P "${FUZZ_JOBS:-4}" -I{} sh -c \
  '"$0/fuzz-Board" "$1" >/dev/null 2>"$2/$(basename "$1").err" || echo "$1" >>"$2/failed"' "$build" {} "$out"
total=$(wc -l <"$out/inputs")
if [[ -s $out/failed ]]; then
  while read -r f; do
    echo "FAILED $f: $(grep -m1 'fuzz check failed' "$out/$(basename "$f").err" || tail -1 "$out/$(basename "$f").err")"
  done <"$out/failed"
  echo "board differential pass: $(wc -l <"$out/failed") of $total inputs failed"
  rm -rf "$out"
  exit 1
fi
echo "board differential pass: $total inputs, both builds report the same"
rm -rf "$out"
