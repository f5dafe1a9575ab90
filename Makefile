# make run   builds the simulator and boots the driver on the built-in default platform
# make test  builds everything (the .efi included) and runs every test
# make efi   builds DisplayConfigDxe.efi alone
# make run-uefi / test-uefi  boot it under U-Boot's UEFI in QEMU (Integration/README.md)

HOST_PACKAGES := cmake ninja-build g++ libgtest-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev
EFI_PACKAGES  := clang-14 lld-14

.PHONY: run test efi host deps-host deps-efi clean

deps-host:
	@Tools/install-deps.sh $(HOST_PACKAGES)

deps-efi:
	@Tools/install-deps.sh $(EFI_PACKAGES)

host: deps-host
	@cmake --preset host >/dev/null
	@cmake --build --preset host

efi: deps-efi
	@cmake --preset efi >/dev/null
	@cmake --build --preset efi

run: host
	@build/host/dxe-sim run

test: host efi deps-uefi
	@ctest --preset host -j$$(nproc)
	@Integration/run-uefi.sh test build/efi

include Integration/integration.mk

clean:
	rm -rf build
