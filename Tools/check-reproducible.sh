#!/usr/bin/env bash
# Two clean builds of the efi preset, from two source trees at different paths into two
# build directories, a second apart, must give the same bytes for everything shipped;
# and no shipped file may carry a path of either build.
#   Tools/check-reproducible.sh [WORKDIR]   (default build/repro)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(realpath -m "${1:-build/repro}")
shipped=(DisplayConfigDxe.efi DisplayConfigDxe-PolicyOverrideOff.efi DisplayConfigDxe.ffs DisplayConfig.fv)
targets=(DisplayConfigDxe DisplayConfigDxe-PolicyOverrideOff DisplayConfigVolume)

rm -rf "$work"
mkdir -p "$work/source-b"
tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$work/source-b"

build() {  # SOURCE BUILD
  (cd "$1" && cmake --preset efi -B "$2" >/dev/null && cmake --build "$2" --target "${targets[@]}" >/dev/null)
}
build "$PWD" "$work/a"
sleep 1
build "$work/source-b" "$work/b"

failed=0
for f in "${shipped[@]}"; do
  if ! cmp -s "$work/a/$f" "$work/b/$f"; then
    echo "check-reproducible: $f differs between the two builds:" >&2
    cmp -l "$work/a/$f" "$work/b/$f" | head -5 >&2 || true
    failed=1
  fi
  for path in "$PWD" "$work"; do
    if grep -qaF "$path" "$work/a/$f"; then
      echo "check-reproducible: $f contains the build path $path" >&2
      failed=1
    fi
  done
done
[[ $failed -eq 0 ]] || exit 1
echo "check-reproducible: ${shipped[*]} identical in two clean builds"
