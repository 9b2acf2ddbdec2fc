# SPDX-License-Identifier: Apache-2.0
# The two everyday commands:
#   make demo   install what building the programs needs, build them, and flash a simulated chip
#   make test   install what the tests need too, build every preset, run every test
# Also: make build, make gui, make screenshots, make bench, make format, make deps,
#       make package (the Debian packages kestrun-cli and kestrun, in build/default/packages),
#       make windows (kestrun.exe and kestrun-cli.exe, cross-built), make windows-package (their
#       installer and zip), make test-windows (their tests under Wine, the installer's included),
#       make test-kernel (the programs against the real Linux HID stack in a virtual machine),
#       make bench-kernel.

SHELL := /bin/bash
JOBS ?= $(shell nproc)

# Debian packages that building and running the two programs needs (make demo, make gui), and
# those the tests, the benchmarks, the sanitizer and fuzz builds, the manual pages and the
# packages need besides (make build, make test, make package).
DEMO_PACKAGES := cmake ninja-build g++ pkg-config qt6-base-dev libudev-dev libcli11-dev \
	nlohmann-json3-dev libsqlite3-dev libpq-dev
PACKAGES := $(DEMO_PACKAGES) clang \
	libgtest-dev libgmock-dev libbenchmark-dev \
	qt6-tools-dev qt6-l10n-tools qt6-tools-dev-tools qt6-translations-l10n \
	fonts-wqy-microhei xvfb xauth \
	umockdev libumockdev-dev libglib2.0-dev \
	python3 python3-jsonschema postgresql-15 \
	libclang-rt-14-dev srecord binutils clang-format time hyperfine \
	dpkg-dev file lintian desktop-file-utils appstream shared-mime-info scdoc man-db \
	bash-completion zsh fish

# The Windows build: the mingw-w64 cross compiler (POSIX threads), GoogleTest's sources to build
# for the target, python3 for the icons, Wine (64-bit) to run the tests, and for the window's
# test a virtual X display, the fonts Wine ships and a Chinese font; wixl and zip for the
# packages.
WINDOWS_PACKAGES := cmake ninja-build g++-mingw-w64-x86-64-posix googletest \
	libcli11-dev nlohmann-json3-dev python3 wine64 wine fonts-wine xvfb xauth fonts-wqy-microhei \
	wixl msitools zip

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# $(call install,PACKAGES): installs those of PACKAGES that are missing.
define install
	@missing=$$(for p in $(1); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

.PHONY: deps demo-deps windows-deps build programs demo gui screenshots test bench format \
	windows test-windows package
deps:
	$(call install,$(PACKAGES))

demo-deps:
	$(call install,$(DEMO_PACKAGES))

windows-deps:
	$(call install,$(WINDOWS_PACKAGES))

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

# Only the two programs, optimised, without tests, benchmarks or manual pages: build/demo.
programs: demo-deps
	cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=OFF \
	  -DKESTRUN_BENCH=OFF >/dev/null
	cmake --build build/demo --target kestrun-cli kestrun -j $(JOBS)

# A full upgrade of a simulated chip in its normal firmware: mode switch, pretreatment, erase,
# program and verify of the example firmware.
demo: programs
	./build/demo/src/cli/kestrun-cli --sim flash examples/blink.hex

# The operator window on a simulated chip (needs a display).
gui: programs
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make gui needs a display (DISPLAY or WAYLAND_DISPLAY); try: xvfb-run make gui"; exit 1; \
	fi
	./build/demo/src/app/kestrun --sim

# The README's pictures of the window, rendered offscreen in English and Chinese; then those of
# the Windows window, taken under Wine on a virtual X display.
screenshots: build windows
	set -e; mkdir -p build/runtime && chmod 700 build/runtime; \
	QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$$PWD/build/runtime \
	  ./build/default/src/app/kestrun-screenshots docs/screenshots
	$(call install,imagemagick)
	set -e; rm -rf build/windows/shots; mkdir -p build/windows/shots; \
	sh tests/win/window_test.sh build/windows/wine-run.sh build/windows/wineprefix-window \
	  build/windows/tests/win/window_shots.exe build/windows/shots; \
	for f in build/windows/shots/*.bmp; do \
	  convert "$$f" -strip docs/screenshots/$$(basename "$$f" .bmp).png; \
	done

# The default preset's tests first, so that a failure shows before the sanitizer builds.
# Each test preset runs its cases side by side (CMakePresets.json).
test: deps
	set -e; mkdir -p build/tmp; \
	for p in default asan tsan; do \
	  cmake --preset $$p >/dev/null; \
	  cmake --build --preset $$p -j $(JOBS); \
	  echo "== ctest ($$p)"; TMPDIR=$$PWD/build/tmp ctest --preset $$p; \
	done
	$(MAKE) --no-print-directory fuzz
	$(MAKE) --no-print-directory package
	packaging/check_packages.sh build/default/packages

# The kernel HID test bed: the programs of the default build against the real Linux HID stack
# (usbhid, hidraw, udev) in a virtual machine; tests/kernel/bed.sh says how. The script's
# status 77 means that qemu cannot run here (a failure when CI is set): make reports it as
# skipped.
.PHONY: test-kernel
test-kernel: build
	@rc=0; tests/kernel/bed.sh || rc=$$?; \
	if [ $$rc = 77 ]; then echo "make test-kernel: skipped"; exit 0; fi; exit $$rc

# Round-trip times through usbhid in the kernel bed (a 9-byte set+get, a 4096-byte get) and
# the bed's boot time.
.PHONY: bench-kernel
bench-kernel: build
	tests/kernel/bed.sh bench/kernel/latency.sh

# Bounded runs of the fuzz targets (clang with libFuzzer): the loader's, the report-descriptor
# parser's and the host side's against chips that lie; new inputs stay in the build tree.
.PHONY: fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRUN_FUZZ=ON -DKESTRUN_TESTS=OFF -DKESTRUN_GUI=OFF -DKESTRUN_BENCH=OFF >/dev/null
	cmake --build build/fuzz --target fuzz_firmware_loader fuzz_report_descriptor fuzz_host_side \
	  -j $(JOBS)
	mkdir -p build/fuzz/corpus build/fuzz/descriptor_corpus build/fuzz/host_corpus
	./build/fuzz/fuzz/fuzz_firmware_loader -max_total_time=30 -artifact_prefix=build/fuzz/ \
	  -dict=fuzz/intel_hex.dict build/fuzz/corpus fuzz/corpus
	./build/fuzz/fuzz/fuzz_report_descriptor -max_total_time=15 -artifact_prefix=build/fuzz/ \
	  build/fuzz/descriptor_corpus fuzz/descriptor_corpus
	./build/fuzz/fuzz/fuzz_host_side -max_total_time=60 -timeout=20 -artifact_prefix=build/fuzz/ \
	  build/fuzz/host_corpus fuzz/host_corpus

# Two Debian packages from the default build: kestrun-cli (no Qt) and kestrun (the window).
package: build
	rm -rf build/default/packages
	cmake --build --preset default --target package

# kestrun.exe and kestrun-cli.exe for 64-bit Windows, statically linked: build/windows/src/win/
# kestrun.exe, build/windows/src/cli/kestrun-cli.exe
windows: windows-deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

# The Windows packages: an installer (wixl) and a portable zip, in build/windows/packages.
.PHONY: windows-package
windows-package: windows
	cmake --build --preset windows --target windows_package
	@ls -1 build/windows/packages/*

# The test programs built for Windows, run under Wine with a prefix in the build tree (the
# window's test in a prefix of its own, on a virtual X display); Wine's background processes
# are ended afterwards.
test-windows: windows
	set -e; mkdir -p build/tmp; export TMPDIR=$$PWD/build/tmp CI; \
	rc=0; ctest --preset windows || rc=$$?; \
	WINEPREFIX=$$PWD/build/windows/wineprefix wineserver -k 2>/dev/null || true; exit $$rc

bench: build
	for b in build/default/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
