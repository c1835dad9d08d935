# Thin wrappers around the CMake presets; `make test` and `make run` are all a newcomer needs.
.PHONY: deps build test run screenshot clean deps-windows windows windows-installer test-windows fuzz package package-check bench bench-huge

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

test: build
	ctest --preset default
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

run: build
	bash scripts/run-window.sh build/default/app/ori-transfer

# The window; "Mismatch" with its details shown, for another software version, and with
# every change found moved (Transfer at Found Places offered); "Complete" where TARGET
# differed from ORI at other bytes, details shown; and the progress dialog of a transfer of
# three sparse 5 GiB files (no disk cost), cancelled while reading and while writing, with
# the figures printed; and the boxes that name files, for long names (docs/long-*.png).
screenshot: build
	bash scripts/screenshot.sh build/default/tests/window-snapshot docs/window.png
	bash scripts/screenshot.sh build/default/tests/window-snapshot docs/details.png details
	bash scripts/screenshot.sh build/default/tests/window-snapshot docs/details-found-places.png found-places
	bash scripts/screenshot.sh build/default/tests/window-snapshot docs/details-complete.png complete
	for box in long-selected long-complete long-mod-equals-ori long-file-error long-output-is-input; do \
		bash scripts/screenshot.sh build/default/tests/window-snapshot docs/$$box.png $$box || exit 1; done
	mkdir -p build/huge-window && cd build/huge-window && rm -f car.mod car.ori car.bin && \
		truncate -s 5G car.mod car.ori car.bin && printf '\001' | dd of=car.mod bs=1 seek=4294967300 conv=notrunc status=none
	bash scripts/screenshot.sh build/default/tests/window-snapshot docs/progress.png progress \
		build/huge-window/car.mod build/huge-window/car.ori build/huge-window/car.bin
	bash scripts/screenshot.sh build/default/tests/window-snapshot docs/progress-writing.png writing \
		build/huge-window/car.mod build/huge-window/car.ori build/huge-window/car.bin
	rm -f build/huge-window/car.mod build/huge-window/car.ori build/huge-window/car.bin

# A Debian package (build/ori-transfer_<version>_<arch>.deb), and a check that installs it,
# starts the installed program on a virtual display and removes it again.
package: build
	bash scripts/install-deps.sh package
	cd build/default && cpack -G DEB -B package >/dev/null
	cp build/default/package/ori-transfer_*.deb build/
	@ls -l build/ori-transfer_*.deb

package-check: package
	bash scripts/package-check.sh build/ori-transfer_*.deb

# Windows: Qt for Windows is built once per machine from Debian's source (see the script).
deps-windows:
	bash scripts/install-deps.sh windows
	bash scripts/build-qt-windows.sh

windows: deps-windows
	cmake --preset windows
	cmake --build --preset windows
	cd build/windows && cpack -G ZIP -B package >/dev/null
	cp build/windows/package/ori-transfer-windows-x64.zip build/
	@echo "Windows zip: build/ori-transfer-windows-x64.zip ($$(du -h build/ori-transfer-windows-x64.zip | cut -f1))"

# The installer for the current user (no administrator rights), built with NSIS.
windows-installer: windows
	cd build/windows && cpack -G NSIS -B package >/dev/null
	cp build/windows/package/ori-transfer-*-setup.exe build/
	@echo "Windows installer: $$(ls build/ori-transfer-*-setup.exe) ($$(du -h build/ori-transfer-*-setup.exe | cut -f1))"

# The engine and window tests under Wine, the program's icon and version details, then the
# unpacked zip (with the project's and with all of the machine's fonts) and the installer,
# each driven through one transfer on a virtual display.
test-windows: windows windows-installer
	bash scripts/windows-tests.sh

# Flash-like 64 MiB trios: a failing transfer against the applied one; another software
# version found by the placement search, with its peak memory; how many of 1,000 synthetic
# version pairs are transferred, and that none is placed wrongly; periodic data made to defeat a
# naive search; 30 saves of a 64 MiB image
# killed at random moments (`make test` kills 8 MiB saves); the command line end to end
# beside cat + cp + sync (not part of `make test`); small tunes of one Debian libssl3 build
# carried onto the next (fetched once into bench-data/real), each checked against its true
# place; two 16 MiB trios that make the search work hard, timed beside the applied transfer.
bench: build
	bash bench/flash.sh build/default/bench/transfer-bench
	bash bench/version.sh build/default/bench/transfer-bench
	build/default/bench/placement-coverage 1000
	bash bench/periodic.sh build/default/bench/transfer-bench
	ORI_KILL_TEST_MIB=64 build/default/tests/engine_tests --gtest_filter='FileFaults.Killed*'
	bash bench/cli.sh build/default/cli/ori-transfer-cli
	bash bench/real_version.sh build/default/bench/real-version
	build/default/bench/slow-cases

# Three sparse 5 GiB files in each size mode, timed beside cat (not part of `make test`).
bench-huge: build
	bash bench/huge.sh build/default/bench/transfer-bench

# Differential fuzzing of the engine for FUZZ_SECONDS (default 180): `make fuzz FUZZ_SECONDS=3600`.
# New inputs collect in build/fuzz/corpus; an input that finds a fault lands in build/fuzz/
# as crash-* and belongs in tests/fuzz/corpus once fixed.
FUZZ_SECONDS ?= 180
fuzz:
	bash scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz
	mkdir -p build/fuzz/corpus
	build/fuzz/tests/fuzz/transfer_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
		-artifact_prefix=build/fuzz/ -max_len=512 build/fuzz/corpus tests/fuzz/corpus

clean:
	rm -rf build
