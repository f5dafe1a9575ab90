#!/bin/sh
# Boots DisplayConfigDxe.efi under U-Boot's UEFI in QEMU with the integration client.
#
#   run-uefi.sh test BUILD_DIR   one bounded, unattended boot; exit 0 only when the
#                                client's closing line shows at least one pass and 0 failed
#   run-uefi.sh run  BUILD_DIR   the same boot on this terminal, for a person
#                                (stop U-Boot's countdown with a key; Ctrl-A X quits QEMU)
#
# BUILD_DIR holds DisplayConfigDxe.efi, PlatformStubDxe.efi and IntegrationClient.efi
# (the efi preset's build directory). The disk image and the serial log go there too.
set -eu

mode=${1:?usage: run-uefi.sh test|run BUILD_DIR}
build=${2:?usage: run-uefi.sh test|run BUILD_DIR}
firmware=${UBOOT_ROM:-/usr/lib/u-boot/qemu-x86_64/u-boot.rom}
limit=${UEFI_TIMEOUT:-120}
disk="$build/uefi-disk.img"
log="$build/uefi-serial.log"

for f in DisplayConfigDxe.efi PlatformStubDxe.efi IntegrationClient.efi; do
  [ -f "$build/$f" ] || { echo "run-uefi: $build/$f is missing (build the efi preset)" >&2; exit 2; }
done
for tool in qemu-system-x86_64 mformat mmd mcopy; do
  command -v "$tool" >/dev/null || { echo "run-uefi: $tool not found" >&2; exit 2; }
done
[ -f "$firmware" ] || { echo "run-uefi: $firmware not found" >&2; exit 2; }

# U-Boot boots EFI/BOOT/BOOTX64.EFI from a FAT partition of a partitioned IDE disk,
# not from a bare FAT image. One MBR partition of type 0x0E (FAT16, LBA) at 1 MiB.
part_start=2048
part_sectors=32768
rm -f "$disk"
dd if=/dev/zero of="$disk" bs=512 count=0 seek=$((part_start + part_sectors)) status=none
le32() {
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $((($1 >> 8) & 255)) \
    $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))"
}
{ printf '\000\376\377\377\016\376\377\377'; le32 $part_start; le32 $part_sectors; } |
  dd of="$disk" bs=1 seek=446 conv=notrunc status=none
printf '\125\252' | dd of="$disk" bs=1 seek=510 conv=notrunc status=none
fat="$disk@@$((part_start * 512))"
mformat -i "$fat" -T $part_sectors -h 16 -s 32 -H $part_start -v DISPLAYCFG ::
mmd -i "$fat" ::/EFI ::/EFI/BOOT ::/EFI/DisplayConfig
mcopy -i "$fat" "$build/IntegrationClient.efi" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i "$fat" "$build/PlatformStubDxe.efi" "$build/DisplayConfigDxe.efi" ::/EFI/DisplayConfig/

# Empty CD-ROM drives in the free IDE slots: U-Boot waits over a second for each
# absent device while it scans the bus.
set -- -bios "$firmware" -m 256 \
  -drive if=ide,index=0,file="$disk",format=raw \
  -drive if=ide,index=1,media=cdrom -drive if=ide,index=3,media=cdrom \
  -nic none -nographic -no-reboot

if [ "$mode" = run ]; then
  exec qemu-system-x86_64 "$@"
fi

# One attempt. Any byte on standard input would stop U-Boot's autoboot, hence /dev/null.
# QEMU exits 0 after the client's reset and also after a triple fault, so only the
# client's closing line decides.
start=$(date +%s%N)
set +e
timeout "$limit" qemu-system-x86_64 "$@" </dev/null >"$log" 2>&1
qemu_status=$?
set -e
elapsed_ms=$((($(date +%s%N) - start) / 1000000))

tr -d '\r' <"$log" | grep -E '^(IntegrationClient|PlatformStubDxe): ' || true
echo "run-uefi: QEMU exited with $qemu_status after $elapsed_ms ms (limit ${limit} s); serial log: $log"
[ "$qemu_status" -eq 124 ] && echo "run-uefi: timed out" >&2

closing=$(tr -d '\r' <"$log" | grep -E '^IntegrationClient: [0-9]+ passed, [0-9]+ failed$' | tail -n 1)
if [ -z "$closing" ]; then
  echo "run-uefi: no closing line from the client" >&2
  exit 1
fi
passed=$(echo "$closing" | sed -E 's/.*: ([0-9]+) passed.*/\1/')
failed=$(echo "$closing" | sed -E 's/.* ([0-9]+) failed$/\1/')
if [ "$failed" -ne 0 ] || [ "$passed" -eq 0 ]; then
  echo "run-uefi: $closing" >&2
  exit 1
fi
exit 0
