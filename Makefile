# Wrapper around the CMake presets.
#   make        build everything for Linux and Windows (no tests)
#   make demo   the main job: build, then render, picture and validate
#   make test   build, then run every test: Linux, Windows under wine,
#               AddressSanitizer + UBSan, ThreadSanitizer, and the same
#               rendered bits from the Linux and the Windows plugins
#   make bench  build, then run the render benchmarks (not part of test)
#   make install PREFIX=/opt/zq   build for Linux, then install the SDK
#               (header, host library, zqhost, plugins, pkg-config and
#               CMake package files, example sources) under PREFIX
#   make install-lv2 [LV2_DIR=~/.lv2]
#               build, then copy the LV2 bundles into LV2_DIR
# Each target installs the Debian packages it needs when they are missing.

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
LV2_DIR ?= $(HOME)/.lv2
CMAKE_BUILD = cmake --build --preset $(1) -j $(JOBS)

.PHONY: all deps linux windows asan tsan demo bench install install-lv2 test test-linux test-windows test-asan test-tsan test-same-bits clean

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

bench: linux
	build/linux-release/bin/torvu_render_bench --benchmark_min_time=0.5

install: linux
	cmake --install build/linux-release --prefix "$(PREFIX)"

install-lv2: linux
	bash scripts/install-lv2.sh build/linux-release/lv2-bundles "$(LV2_DIR)"

test-linux: linux
	ctest --preset linux-release -j $(JOBS)

test-windows: windows
	ctest --preset windows-x64 -j $(JOBS)

test-asan: asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --preset linux-asan -j $(JOBS)

test-tsan: tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset linux-tsan -j $(JOBS)

test-same-bits: linux windows
	bash tests/same_bits/same_bits.sh build/linux-release build/windows-x64

test: all asan tsan
	@$(MAKE) -k --no-print-directory test-linux test-windows test-asan test-tsan test-same-bits

clean:
	rm -rf build out
