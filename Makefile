# Entry points: `make run`, `make check`, `make test`, `make bench`,
# `make package`, `make package ARCH=arm64`, `make test-arm64`, `make fuzz`, `make soak`.
# The build's progress without make's "Entering/Leaving directory" lines
# (CMake's makefiles run make within make).
MAKEFLAGS += --no-print-directory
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
# `make test LABELS='unit|e2e'`: only the tests with those labels;
# `make test TESTS=e2e_display`: only those whose names match (ctest -R).
LABELS ?=
TESTS  ?=

# Root installs the packages and runs what needs it (the tests' namespaces,
# the soak, the benchmarks); a checkout of one's own, under sudo, is still
# built as its owner, so build/ and run/ stay theirs and a later make
# without sudo works. What root writes into the build is given back after.
OWNER   := $(shell stat -c %U .)
AS_ROOT := $(filter 0,$(shell id -u))
ifneq ($(AS_ROOT),)
ifneq ($(filter-out root UNKNOWN,$(OWNER)),)
AS_OWNER  := setpriv --reuid=$(OWNER) --regid=$(shell id -g $(OWNER)) --init-groups \
             env HOME=$(shell getent passwd $(OWNER) | cut -d: -f6)
GIVE_BACK := chown -R --from=root $(OWNER):$(shell id -g $(OWNER)) build
endif
endif

.PHONY: all deps build check test test-arm64 run bench package release cross-arm64 fuzz soak clean

all: build

deps:
	@scripts/install-deps run test

# Builds only: `make deps` (or `make test`) installs what it takes.
build:
	$(AS_OWNER) cmake --preset $(PRESET) -DORV_WERROR=$(WERROR) >/dev/null
	$(AS_OWNER) cmake --build $(BUILD) -j$(JOBS)

# The house rules: clang-format on every C++ file, shellcheck on every
# script (scripts/check; `scripts/check --fix` formats the C++ files).
check:
	@scripts/install-deps check
	scripts/check

# The whole-binary tests run the agent in namespaces of their own and the
# package test boots a Debian root: they need root, so another user's
# `make test` runs itself through sudo.
ifneq ($(AS_ROOT),)
test: deps
	$(MAKE) --no-print-directory build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) $(if $(LABELS),-L '$(LABELS)') $(if $(TESTS),-R '$(TESTS)'); \
	  status=$$?; cd $(CURDIR) && $(or $(GIVE_BACK),true); exit $$status
else
test:
	@command -v sudo >/dev/null || { echo "make test: the tests need root (namespaces, a booted Debian root); run make test as root" >&2; exit 1; }
	@echo "make test: the tests need root (namespaces, a booted Debian root): running make test through sudo; the build stays $(OWNER)'s" >&2
	sudo $(MAKE) --no-print-directory test PRESET='$(PRESET)' LABELS='$(LABELS)' TESTS='$(TESTS)' JOBS='$(JOBS)' CI='$(CI)'
endif

# The agent alone, for this machine or cross-built for arm64 with the
# :arm64 libraries.
release cross-arm64:
	@scripts/install-deps run $(filter cross-arm64,$@)
	$(AS_OWNER) cmake --preset $@ -DORV_WERROR=$(WERROR) >/dev/null
	$(AS_OWNER) cmake --build build/$@ -j$(JOBS)

# The agent runs as the checkout's owner, with its DISPLAY and XAUTHORITY.
run: release
	@$(AS_OWNER) mkdir -p run
	@echo "make run: the agent, as $(OWNER), serves http://localhost:8080/metrics and writes $(CURDIR)/run/orv.prom every 30 s; Ctrl-C ends it" >&2
	$(AS_OWNER) build/release/cmd/orv-monitoring-agent/orv-monitoring-agent -metrics_filename=$(CURDIR)/run/orv.prom

bench:
	@scripts/install-deps run test bench
	$(MAKE) --no-print-directory build
	bench/run-all $(BUILD); status=$$?; $(or $(GIVE_BACK),true); exit $$status

# <name>_<version>_<arch>.deb and <name>-dbgsym_<version>_<arch>.deb in
# build/packages, built by dpkg-buildpackage and checked by lintian; the
# packages of other architectures there stay.
package:
	@scripts/install-deps run package $(if $(filter-out $(NATIVE_ARCH),$(PKG_ARCH)),cross-$(PKG_ARCH))
	$(AS_OWNER) env JOBS=$(JOBS) scripts/build-package $(PKG_ARCH) $(PACKAGES)

# The arm64 package's agent under qemu-user, in the whole-binary tests'
# sandbox. Not part of `make test`: the cross toolchain and the build take
# minutes.
test-arm64:
	@scripts/install-deps run test cross-arm64
	$(MAKE) --no-print-directory package ARCH=arm64
	bash test/e2e/arm64_smoke.sh $(PACKAGES)

fuzz:
	@scripts/install-deps run fuzz
	$(AS_OWNER) cmake --preset fuzz -DORV_WERROR=$(WERROR) >/dev/null
	$(AS_OWNER) cmake --build $(FUZZ) -j$(JOBS)
	$(AS_OWNER) fuzz/run $(FUZZ) $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

soak:
	@scripts/install-deps run test soak
	$(MAKE) --no-print-directory build
	test/soak/run $(BUILD) $(SOAK_SECONDS); status=$$?; $(or $(GIVE_BACK),true); exit $$status

clean:
	rm -rf build
