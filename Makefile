# Thin wrappers around the CMake presets; `make test` and `make run` are all a newcomer needs.
.PHONY: deps build test run screenshot clean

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

screenshot: build
	bash scripts/screenshot.sh build/default/tests/window-snapshot docs/window.png

clean:
	rm -rf build
