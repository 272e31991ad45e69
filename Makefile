# Single entry point: `make run` (main job on bundled data), `make test` (every test),
# `make bench` (benchmarks).  Each target installs what is missing and builds first.
PYTHON ?= /usr/bin/python3
BUILD  ?= build
JOBS   ?= $(shell nproc 2>/dev/null || echo 8)
export PYTHONPATH := $(abspath $(BUILD))/python:$(abspath $(BUILD))/test_modules

.PHONY: all deps configure build run incident-example test test-cpp test-python bench clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(PYTHON)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

ANOMALY_SAMPLE = $(BUILD)/python/zentra_ts_libs/deps/drell/time_series/anomaly_sample.csv

run: build
	$(BUILD)/bin/zentra-forecast-demo
	@echo
	$(BUILD)/bin/zentra-anomaly-job -df $(ANOMALY_SAMPLE) -al WINDOWAD -em BATCH -pt BATCH -lb 24 \
		-output_df $(BUILD)/anomaly-result.json > $(BUILD)/anomaly-job.log
	$(BUILD)/bin/zentra-anomaly-summary $(BUILD)/anomaly-result.json $(ANOMALY_SAMPLE)

# The incident example end to end on its bundled data (see README).
incident-example: build
	bash scripts/incident-example.sh $(BUILD) $(BUILD)/incident-example

test: build
	$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python:
	$(PYTHON) -m pytest -n $(JOBS) -q tests

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target zentra_kernel_bench
	$(BUILD)/bin/zentra_kernel_bench
	$(PYTHON) bench/run_all.py

clean:
	rm -rf $(BUILD)
