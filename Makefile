# Entry points: `make run`, `make test`, `make bench`, `make package`,
# `make package ARCH=arm64`, `make test-arm64`, `make fuzz`, `make soak`.
PRESET ?= default
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)
# Warnings are errors in CI.
WERROR := $(if $(CI),ON,OFF)
# `make run` builds the agent alone (no tests, no benchmarks), so it needs
# only the build-and-run dependencies.
PACKAGES := build/packages
# `make package ARCH=arm64` cross-builds the package; without ARCH it is for
# this machine's architecture. The environment's ARCH, if any, is not taken.
ARCH     :=
NATIVE_ARCH := $(shell dpkg --print-architecture)
PKG_ARCH := $(or $(ARCH),$(NATIVE_ARCH))

# `make fuzz`: every fuzz target over its corpus, FUZZ_SECONDS each, two at
# a time (FUZZ_PARALLEL).
FUZZ         := build/fuzz
FUZZ_SECONDS ?= 30
FUZZ_PARALLEL ?= 2
# `make soak`: the agent under load and faults for SOAK_SECONDS (as root).
SOAK_SECONDS ?= 600
# `make test LABELS='unit|e2e'`: only the tests with those labels.
LABELS ?=

.PHONY: all deps build test test-arm64 run bench package release cross-arm64 fuzz soak clean

all: build

deps:
	@scripts/install-deps run test

# Builds only: `make deps` (or `make test`) installs what it takes.
build:
	cmake --preset $(PRESET) -DORV_WERROR=$(WERROR) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

test: deps
	$(MAKE) --no-print-directory build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) $(if $(LABELS),-L '$(LABELS)')

# The agent alone, for this machine or cross-built for arm64 with the
# :arm64 libraries.
release cross-arm64:
	@scripts/install-deps run $(filter cross-arm64,$@)
	cmake --preset $@ -DORV_WERROR=$(WERROR) >/dev/null
	cmake --build build/$@ -j$(JOBS)

run: release
	mkdir -p run
	build/release/cmd/orv-monitoring-agent/orv-monitoring-agent -metrics_filename=$(CURDIR)/run/orv.prom

bench:
	@scripts/install-deps run test bench
	$(MAKE) --no-print-directory build
	bench/run-all $(BUILD)

# <name>_<version>_<arch>.deb and <name>-dbgsym_<version>_<arch>.deb in
# build/packages, built by dpkg-buildpackage and checked by lintian; the
# packages of other architectures there stay.
package:
	@scripts/install-deps run package $(if $(filter-out $(NATIVE_ARCH),$(PKG_ARCH)),cross-$(PKG_ARCH))
	JOBS=$(JOBS) scripts/build-package $(PKG_ARCH) $(PACKAGES)

# The arm64 package's agent under qemu-user, in the whole-binary tests'
# sandbox. Not part of `make test`: the cross toolchain and the build take
# minutes.
test-arm64:
	@scripts/install-deps run test cross-arm64
	$(MAKE) --no-print-directory package ARCH=arm64
	bash test/e2e/arm64_smoke.sh $(PACKAGES)

fuzz:
	@scripts/install-deps run fuzz
	cmake --preset fuzz -DORV_WERROR=$(WERROR) >/dev/null
	cmake --build $(FUZZ) -j$(JOBS)
	fuzz/run $(FUZZ) $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

soak:
	@scripts/install-deps run test soak
	$(MAKE) --no-print-directory build
	test/soak/run $(BUILD) $(SOAK_SECONDS)

clean:
	rm -rf build
