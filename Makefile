# Wrapper around the CMake presets.
#   make        build everything for Linux and Windows (no tests)
#   make demo   the main job: build, then render, picture and validate
#   make test   build, then run every test: Linux, Windows under wine,
#               AddressSanitizer + UBSan, ThreadSanitizer, and the same
#               rendered bits from the Linux and the Windows plugins
#   make bench  build, then run the render and batch benchmarks, and the
#               Python module's batch against zqhost batch (not part of test)
#   make install PREFIX=/opt/zq   build for Linux, then install the SDK
#               (header, host library, zqhost and its manual page, plugins,
#               the example host, the LV2 bridge sources and zq_lv2_ttl,
#               pkg-config and CMake package files with the Windows
#               toolchain file, example sources) under PREFIX, and the
#               Python module in PREFIX/lib/python3/dist-packages
#   make install-lv2 [LV2_DIR=~/.lv2]
#               build, then copy the LV2 bundles into LV2_DIR
#   make package  build for Linux and Windows, then write the release
#               packages into build/packages/: the Linux tarball, the .deb
#               and the Windows zip (scripts/make-packages.sh)
#   make fuzz   build the libFuzzer harnesses (clang) and run each for
#               FUZZ_SECONDS seconds (default 300); `make test` runs them over
#               their corpora and reproducers and for a few seconds each
# Each target installs the Debian packages it needs when they are missing.

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
LV2_DIR ?= $(HOME)/.lv2
CMAKE_BUILD = cmake --build --preset $(1) -j $(JOBS)
# The harnesses and the real-time check are built by clang, apart from the
# g++ presets.
FUZZ_CC ?= clang-22
FUZZ_CXX ?= clang++-22
FUZZ_SECONDS ?= 300

.PHONY: all deps linux windows asan tsan fuzz-build demo bench fuzz install install-lv2 package test test-linux test-windows test-asan test-tsan test-same-bits test-fuzz test-package \
  run-linux run-windows run-asan run-tsan run-same-bits run-package run-fuzz run-native run-wine clean

all: linux windows

deps:
	@bash scripts/install-deps.sh

linux: deps
	cmake --preset linux-release > /dev/null
	$(call CMAKE_BUILD,linux-release)

windows: deps
	cmake --preset windows-x64 > /dev/null
	$(call CMAKE_BUILD,windows-x64)

# The AddressSanitizer build was g++'s before it was clang's: CMake drops a
# cache whose compiler changes together with the preset's settings, so
# such a folder is started anew.
asan: deps
	@if [ -f build/linux-asan/CMakeCache.txt ] && ! { grep -qs '^CMAKE_CXX_COMPILER:.*=.*clang++-22$$' build/linux-asan/CMakeCache.txt && \
	  grep -qs '^TORVU_SANITIZE:STRING=address,undefined$$' build/linux-asan/CMakeCache.txt; }; then rm -rf build/linux-asan; fi
	cmake --preset linux-asan > /dev/null
	$(call CMAKE_BUILD,linux-asan)

tsan: deps
	cmake --preset linux-tsan > /dev/null
	$(call CMAKE_BUILD,linux-tsan)

fuzz-build: deps
	cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) > /dev/null
	cmake --build build/fuzz -j $(JOBS)

demo: all
	bash examples/demo.sh build/linux-release out/demo

bench: linux
	build/linux-release/bin/torvu_render_bench --benchmark_min_time=0.5
	build/linux-release/bin/torvu_batch_bench
	@if [ -d build/linux-release/python/torvu_voices ]; then \
	  /usr/bin/python3 bench/python_batch_bench.py build/linux-release; fi

install: linux
	cmake --install build/linux-release --prefix "$(PREFIX)"

install-lv2: linux
	bash scripts/install-lv2.sh build/linux-release/lv2-bundles "$(LV2_DIR)"

package: linux windows
	bash scripts/make-packages.sh build/linux-release build/windows-x64 build/packages

fuzz: fuzz-build
	bash fuzz/run_fuzzers.sh build/fuzz $(FUZZ_SECONDS)

# Each suite is a run-* target that only runs, and a test-* target that
# builds first and then runs it.
test-linux: linux
	@$(MAKE) --no-print-directory run-linux
test-windows: windows
	@$(MAKE) --no-print-directory run-windows
test-asan: asan
	@$(MAKE) --no-print-directory run-asan
test-tsan: tsan
	@$(MAKE) --no-print-directory run-tsan
test-same-bits: linux windows
	@$(MAKE) --no-print-directory run-same-bits
# Unpacks each package and uses it: the .deb and the tarball natively, the
# zip under wine.
test-package: package
	@$(MAKE) --no-print-directory run-package
test-fuzz: fuzz-build
	@$(MAKE) --no-print-directory run-fuzz

run-linux:
	ctest --preset linux-release -j $(JOBS)
run-windows:
	ctest --preset windows-x64 -j $(JOBS)
run-asan:
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --preset linux-asan -j $(JOBS)
run-tsan:
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset linux-tsan -j $(JOBS)
run-same-bits:
	bash tests/same_bits/same_bits.sh build/linux-release build/windows-x64
run-package:
	bash tests/release/test_packages.sh build/linux-release build/packages build/windows-x64
run-fuzz:
	ctest --test-dir build/fuzz --output-on-failure -j $(JOBS)

# Everything is built first, one build after another (each uses every
# core); then the native suites run beside the ones under wine (which
# share one wine prefix, so they run one after another), whose time is
# mostly spent waiting for wine. Each side's output is shown when it ends.
test: all asan tsan fuzz-build package
	@$(MAKE) -k -j 2 --output-sync=target --no-print-directory run-native run-wine
run-native:
	@$(MAKE) -k --no-print-directory run-linux run-asan run-tsan run-fuzz
run-wine:
	@$(MAKE) -k --no-print-directory run-windows run-same-bits run-package

clean:
	rm -rf build out
