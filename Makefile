# make run   builds the simulator and boots the driver on the built-in default platform
# make test  builds everything (the .efi included) and runs every test, once as built
#            and once under AddressSanitizer + UndefinedBehaviorSanitizer
# make efi   builds DisplayConfigDxe.efi alone
# make fuzz  runs every fuzz target for FUZZ_SECONDS (default 60) under libFuzzer
# make bench prints the benchmark figures and the size of DisplayConfigDxe.efi
# make mutants  applies the driver mistakes of Tests/Mutants/ one at a time and shows
#              which judge (simulator, tests) caught each; minutes, not part of make test
# make run-uefi / test-uefi  boot it under U-Boot's UEFI in QEMU (Integration/README.md)

HOST_PACKAGES := cmake ninja-build g++ libgtest-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev
EFI_PACKAGES  := clang-14 lld-14
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev
BENCH_PACKAGES := libbenchmark-dev
FUZZ_SECONDS ?= 60

.PHONY: run test efi host host-asan fuzz bench mutants deps-host deps-efi deps-fuzz deps-bench clean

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

deps-fuzz:
	@Tools/install-deps.sh $(FUZZ_PACKAGES)

deps-bench:
	@Tools/install-deps.sh $(BENCH_PACKAGES)

fuzz: deps-host deps-fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@Tools/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

# One core, as the targets are set: boot <= 200 us median, sweep < 2 s, pair sweep < 5 s, .efi <= 16 KiB.
bench: deps-host deps-bench efi host
	@taskset -c 0 build/host/dxe-bench

host-asan: deps-host
	@cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan

mutants: deps-host
	@Tools/install-deps.sh python3
	@Tools/run-mutants.py

run: host
	@build/host/dxe-sim run

test: host efi host-asan deps-uefi
	@ctest --preset host -j$$(nproc)
	@ctest --preset host-asan -j$$(nproc)
	@Integration/run-uefi.sh test build/efi

include Integration/integration.mk

clean:
	rm -rf build
