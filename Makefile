# Entry points: `make run`, `make test`, `make bench`, `make package`.
PRESET ?= default
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)
# Warnings are errors in CI.
WERROR := $(if $(CI),ON,OFF)
# `make run` and `make package` build the agent alone (no tests, no
# benchmarks), so they need only the build-and-run dependencies.
RELEASE  := build/release
PACKAGES := build/packages

.PHONY: all deps build test run bench package release clean

all: build

deps:
	@scripts/install-deps run test

build: deps
	cmake --preset $(PRESET) -DORV_WERROR=$(WERROR) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

release:
	@scripts/install-deps run
	cmake --preset release -DORV_WERROR=$(WERROR) >/dev/null
	cmake --build $(RELEASE) -j$(JOBS)

run: release
	mkdir -p run
	$(RELEASE)/cmd/orv-monitoring-agent/orv-monitoring-agent -metrics_filename=$(CURDIR)/run/orv.prom

bench:
	@scripts/install-deps run test bench
	$(MAKE) --no-print-directory build
	bench/run-all $(BUILD)

# <name>_<version>_<arch>.deb and <name>-dbgsym_<version>_<arch>.deb in
# build/packages (CPack calls the debug package .ddeb).
package: release
	rm -rf $(PACKAGES)
	cpack --config $(RELEASE)/CPackConfig.cmake -B $(CURDIR)/$(PACKAGES)
	rm -rf $(PACKAGES)/_CPack_Packages
	for f in $(PACKAGES)/*-dbgsym_*.ddeb; do mv "$$f" "$${f%.ddeb}.deb"; done
	@ls -1 $(PACKAGES)/*.deb

clean:
	rm -rf build
