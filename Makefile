# make run   builds the simulator and boots the driver on the built-in default platform
# make test  builds everything (the .efi and the fuzz targets included) and runs every
#            test, once as built and once under AddressSanitizer + UndefinedBehaviorSanitizer,
#            then each fuzz target for FUZZ_SMOKE_RUNS inputs (default 500) from a fixed seed
# make efi   builds DisplayConfigDxe.efi alone
# make fuzz  builds the fuzz targets and runs each for FUZZ_SECONDS (default 60) under
#            libFuzzer, all at once (FUZZ_JOBS=N: at most N at a time), then boots every
#            board of the Board target's corpus in both builds and compares the reports
# make bench prints the benchmark figures and the sizes of both .efi images
# make package   the two images, DisplayConfigDxe.ffs and DisplayConfig.fv in build/package/
#                with SHA256SUMS (docs/integration.md)
# make mutants  applies the driver mistakes of Tests/Mutants/ one at a time and shows
#              which judge (simulator, tests) caught each; minutes, not part of make test
# make run-uefi / test-uefi  boot it under U-Boot's UEFI in QEMU (Integration/README.md)

HOST_PACKAGES := cmake ninja-build g++ libgtest-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev libunicorn-dev pkg-config
EFI_PACKAGES  := clang-14 lld-14 python3
# UEFIExtract (uefitool-cli) is a parser of firmware images that is not ours; the tests
# run it as a checker of the volume only.
CHECK_PACKAGES := uefitool-cli python3
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev
BENCH_PACKAGES := libbenchmark-dev
FUZZ_SECONDS ?= 60
# The same inputs on every run, so that a red make test is one anybody can replay; the
# time is only a ceiling for a slow machine.
FUZZ_SMOKE_RUNS ?= 500
FUZZ_SMOKE_SECONDS ?= 300

.PHONY: run test efi host host-asan fuzz fuzz-build bench package mutants deps-host deps-efi deps-fuzz deps-bench deps-check clean

deps-host:
	@Tools/install-deps.sh $(HOST_PACKAGES)

deps-efi:
	@Tools/install-deps.sh $(EFI_PACKAGES)

# The host build takes the built-in board's firmware volume from the efi preset.
host: deps-host deps-efi
	@cmake --preset host >/dev/null
	@cmake --build --preset host

efi: deps-efi
	@cmake --preset efi >/dev/null
	@cmake --build --preset efi

deps-check:
	@Tools/install-deps.sh $(CHECK_PACKAGES)

deps-fuzz:
	@Tools/install-deps.sh $(FUZZ_PACKAGES)

deps-bench:
	@Tools/install-deps.sh $(BENCH_PACKAGES)

# The fuzz targets alone: the preset's tests and tools are the host builds' to run.
fuzz-build: deps-host deps-efi deps-fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target FuzzTargets

# Then the board target's differential pass over its corpus, in the g++ replay build.
fuzz: fuzz-build host efi
	@Tools/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)
	@Tools/run-board-diff.sh build/host build/fuzz/corpus/Board Fuzz/corpus/Board

# One core, as the targets are set: boot <= 200 us median, sweep < 2 s, pair sweep < 2 s, each .efi <= 16 KiB.
bench: deps-host deps-bench efi host
	@taskset -c 0 build/host/dxe-bench

host-asan: deps-host deps-efi
	@cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan

mutants: deps-host deps-efi
	@Tools/install-deps.sh python3
	@Tools/run-mutants.py

# dxe-sim alone (with the two driver objects and the board volume it loads): the tests,
# fuzz replays and benchmarks are make test's and make host's to build.
run: deps-host deps-efi
	@cmake --preset host >/dev/null
	@cmake --build --preset host --target dxe-sim
	@build/host/dxe-sim run

PACKAGE_FILES := DisplayConfigDxe.efi DisplayConfigDxe-PolicyOverrideOff.efi DisplayConfigDxe.ffs DisplayConfig.fv

package: efi
	@rm -rf build/package && mkdir -p build/package
	@cd build/efi && cp $(PACKAGE_FILES) ../package/
	@cd build/package && sha256sum $(PACKAGE_FILES) > SHA256SUMS
	@echo "build/package:" && cat build/package/SHA256SUMS

test: host efi host-asan package deps-uefi deps-check fuzz-build
	@ctest --preset host -j$$(nproc)
	@ctest --preset host-asan -j$$(nproc)
	@FUZZ_JOBS=$$(nproc) FUZZ_RUNS=$(FUZZ_SMOKE_RUNS) FUZZ_FLAGS=-seed=1 Tools/run-fuzz.sh build/fuzz $(FUZZ_SMOKE_SECONDS)
	@Tools/check-reproducible.sh build/repro
	@Tools/check-volume.py build/package/DisplayConfig.fv build/package/DisplayConfigDxe.efi
	@cd build/repro/a && sha256sum --quiet -c ../../package/SHA256SUMS
	@Integration/run-uefi.sh test build/efi

include Integration/integration.mk

clean:
	rm -rf build
