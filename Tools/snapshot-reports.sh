#!/bin/sh
# Writes every report dxe-sim gives for the examples into DIR, one file per command,
# with its exit status, so that two trees can be compared byte for byte (diff -r).
# usage: Tools/snapshot-reports.sh DIR [BUILD]   (BUILD defaults to build/host)
# The image's reports name driver functions from the linker's map, and clang's names of
# anonymous namespaces there hash the source path: compare snapshots of one checkout.
set -u
out=$1
build=${2:-build/host}
sim="$build/dxe-sim"
image=build/efi/DisplayConfigDxe.efi
mkdir -p "$out"

record() {  # record NAME ARGS...
  name=$1; shift
  "$sim" "$@" >"$out/$name" 2>&1
  echo "exit $?" >>"$out/$name"
}

for scenario in built-in Examples/*.toml; do
  base=$(basename "$scenario" .toml)
  set --
  [ "$scenario" = built-in ] || set -- "$scenario"
  record "$base.txt" run "$@"
  record "$base.trace.txt" run --trace "$@"
  record "$base.json" run --json "$@"
  record "$base.trace.json" run --json --trace "$@"
  record "$base.full.json" run --json --full-bytes "$@"
  record "$base.image.txt" run --image "$image" "$@"
  record "$base.image.trace.json" run --json --trace --image "$image" "$@"
  record "$base.sweep.txt" sweep "$@"
  record "$base.sweep.json" sweep --json "$@"
  record "$base.image.sweep.txt" sweep --image "$image" "$@"
done
for scenario in Examples/default.toml Examples/s3-region-table.toml Examples/flash-map-hostile.toml; do
  base=$(basename "$scenario" .toml)
  record "$base.pairs.txt" sweep --pairs "$scenario"
  record "$base.image.pairs.json" sweep --pairs --json --image "$image" "$scenario"
done
for flash in Examples/*.toml; do
  grep -q '^\[flash\]' "$flash" || continue
  base=$(basename "$flash" .toml)
  record "$base.flashmap.txt" flashmap "$flash"
  record "$base.flashmap.json" flashmap --json "$flash"
done
record sfdp.txt sfdp Examples/sfdp-16mib.bin
record sfdp.json sfdp --json Examples/sfdp-16mib.bin
record sfdp.image.txt sfdp --image "$image" Examples/sfdp-16mib.bin
