# Wrapper around the CMake presets.
#   make        build everything for Linux and Windows (no tests)
#   make demo   the main job: build, then render, picture and validate
#   make test   build, then run every test: Linux, Windows under wine,
#               AddressSanitizer + UBSan, ThreadSanitizer
# Each target installs the Debian packages it needs when they are missing.

JOBS ?= $(shell nproc)
CMAKE_BUILD = cmake --build --preset $(1) -j $(JOBS)

.PHONY: all deps linux windows asan tsan demo test test-linux test-windows test-asan test-tsan clean

all: linux windows

deps:
	@bash scripts/install-deps.sh

linux: deps
	cmake --preset linux-release > /dev/null
	$(call CMAKE_BUILD,linux-release)

windows: deps
	cmake --preset windows-x64 > /dev/null
	$(call CMAKE_BUILD,windows-x64)

asan: deps
	cmake --preset linux-asan > /dev/null
	$(call CMAKE_BUILD,linux-asan)

tsan: deps
	cmake --preset linux-tsan > /dev/null
	$(call CMAKE_BUILD,linux-tsan)

demo: all
	bash examples/demo.sh build/linux-release out/demo

test-linux: linux
	ctest --preset linux-release -j $(JOBS)

test-windows: windows
	ctest --preset windows-x64 -j $(JOBS)

test-asan: asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --preset linux-asan -j $(JOBS)

test-tsan: tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset linux-tsan -j $(JOBS)

test: all asan tsan
	@$(MAKE) -k --no-print-directory test-linux test-windows test-asan test-tsan

clean:
	rm -rf build out
