# Entry points: `make run`, `make test`, `make bench`.
PRESET ?= default
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)
# Warnings are errors in CI.
WERROR := $(if $(CI),ON,OFF)
AGENT  := $(BUILD)/cmd/orv-monitoring-agent/orv-monitoring-agent

.PHONY: all deps build test run bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset $(PRESET) -DORV_WERROR=$(WERROR) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

run: build
	mkdir -p run
	$(AGENT) -metrics_filename=$(CURDIR)/run/orv.prom

bench: build
	bench/run-all $(BUILD)

clean:
	rm -rf build
