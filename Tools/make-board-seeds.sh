#!/bin/sh
# Writes the board fuzz target's seed corpus (Fuzz/corpus/Board/): each example as the
# target's text form, 'T' and the scenario text, and a few builder inputs (zeros: the
# built-in board; 0x00 0x01 ... 0xFF, and a run of 0x03: every section present).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
out=$src/Fuzz/corpus/Board
mkdir -p "$out"
for f in "$src"/Examples/*.toml; do
  name=$(basename "$f" .toml)
  { printf 'T'; cat "$f"; } >"$out/example-$name"
done
head -c 64 /dev/zero >"$out/builder-zeros"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 2)' >"$out/builder-counting"
python3 -c 'import sys; sys.stdout.buffer.write(bytes([3]) * 512)' >"$out/builder-threes"
