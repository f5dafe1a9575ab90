# Booting DisplayConfigDxe.efi under U-Boot's UEFI in QEMU; included by the top Makefile.
#   make run-uefi    boots it on this terminal (stop U-Boot's countdown with a key; Ctrl-A X quits)
#   make test-uefi   one bounded, unattended boot; fails unless the client reports 0 failed

UEFI_PACKAGES := qemu-system-x86 u-boot-qemu mtools

.PHONY: deps-uefi run-uefi test-uefi

deps-uefi:
	@Tools/install-deps.sh $(UEFI_PACKAGES)

run-uefi: efi deps-uefi
	@Integration/run-uefi.sh run build/efi

test-uefi: efi deps-uefi
	@Integration/run-uefi.sh test build/efi
