# Single entry point: `make run` (main job on bundled data), `make test` (every test),
# `make bench` (benchmarks), `make test-signals` (the networks under signals at length),
# `make fuzz` (every bad-value call of the package-wide fuzz test),
# `make sanitize` / `make sanitize-python` (the C++ tests / a slice of the Python tests on a build
# with AddressSanitizer and UndefinedBehaviorSanitizer).  Each target installs what is missing and
# builds first.
PYTHON ?= /usr/bin/python3
BUILD  ?= build
CPUS   := $(shell env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc 2>/dev/null || echo 8)
# Jobs at once (compilers, test workers): one per permitted processor, and no more than the memory
# free when the step starts holds at about 1.5 GB each (a test worker with its children, a compiler),
# so that a run beside others that hold the memory takes longer instead of stalling them all.  Each
# step prints the count it takes; `make test JOBS=N` sets it.
JOBS   ?= $(shell awk -v cpus=$(CPUS) '/^MemAvailable:/ { n = int($$2 / 1572864); \
	print (n < 1 ? 1 : (n < cpus ? n : cpus)); found = 1; exit } END { if (!found) print cpus }' /proc/meminfo)
JOBS_NOTE = of $(CPUS) permitted processors, at most one per 1.5 GB of memory free when the step starts
export PYTHONPATH := $(abspath $(BUILD))/python:$(abspath $(BUILD))/test_modules

.PHONY: all deps configure build run incident-example test test-cpp test-python test-portable test-signals fuzz bench \
	clean sanitize-configure sanitize sanitize-python test-module-graph

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(PYTHON)

build: configure
	@jobs=$(JOBS); echo "$@: $$jobs jobs at once ($(JOBS_NOTE))"; \
	cmake --build $(BUILD) -j $$jobs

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
	@jobs=$(JOBS); echo "$@: $$jobs jobs at once ($(JOBS_NOTE))"; \
	cd $(BUILD) && ctest --output-on-failure -j $$jobs

test-python:
	@jobs=$(JOBS); echo "$@: $$jobs jobs at once ($(JOBS_NOTE))"; \
	$(PYTHON) -m pytest -n $$jobs -q tests

# The kernels with a vector body (AVX2 / FMA) once more with their portable bodies
# (ZENTRA_PORTABLE_KERNELS=1): their C++ tests and the Python tests of the modules over them.
PORTABLE_CPP_TESTS = PortableKernels|BothBodies|DampExactMatch|DiscordSearch|RollingMean|HoltWinters|EchoState|ThresholdLabels
PORTABLE_CPP_TESTS := $(PORTABLE_CPP_TESTS)|SamplingKernels|ExtendedIsolation|MatrixProfile|RealFFT|Mmd|Hawkes|PortablePartialCorrelation|ShapeBank|ShapeStep
PORTABLE_PY_TESTS = \
	tests/deps/drell/anomaly_detection/algorithms/test_damp.py \
	tests/deps/drell/anomaly_detection/algorithms/test_catalogue_detectors.py \
	tests/deps/drell/time_series/models/test_baseline_models.py \
	tests/deps/drell/time_series/models/test_holtwinters.py \
	tests/deps/drell/time_series/models/test_echo_state_forecaster.py \
	tests/deps/drell/time_series/models/test_constant_rule_detector.py \
	tests/deps/drell/preprocessing/timeseries/test_samplers.py \
	tests/deps/morva/ml/test_matrix_profile_engine.py \
	tests/deps/morva/ml/test_profile_matrices.py \
	tests/outside/test_mmd.py \
	tests/deps/morva/ml/causal_modeling/examples/public_cloud_IA_pipeline/test_embedding_search_ranking.py \
	tests/deps/morva/ml/causal_modeling/algorithms/test_l0hawkes.py \
	tests/deps/morva/ml/causal_modeling/algorithms/test_l0hawkeslib.py

test-portable: build
	@jobs=$(JOBS); echo "$@: $$jobs jobs at once ($(JOBS_NOTE))"; \
	cd $(BUILD) && ZENTRA_PORTABLE_KERNELS=1 ctest --output-on-failure -j $$jobs -R '$(PORTABLE_CPP_TESTS)'
	@jobs=$(JOBS); echo "$@: $$jobs jobs at once ($(JOBS_NOTE))"; \
	ZENTRA_PORTABLE_KERNELS=1 $(PYTHON) -m pytest -n $$jobs -q $(PORTABLE_PY_TESTS)

# The module graph (docs/module_graph.md, the drawing in docs/architecture.md) checked against the
# C++ sources; nothing is built.  ZENTRA_WRITE_MODULE_GRAPH=1 rewrites both.
test-module-graph:
	$(PYTHON) -m pytest -q -p no:xdist tests/test_module_graph.py

# The networks under signals at length: a minute of signals per network and thread count, and 400
# Ctrl-C runs into an LSTM autoencoder's fit beside a busy machine (the test suite runs a short form).
test-signals: build
	ZENTRA_SIGNAL_SECONDS=60 ZENTRA_SIGNAL_RUNS=400 $(PYTHON) -m pytest -n 4 -q tests/test_signals_networks.py

# The package-wide fuzz test with every call instead of the test suite's sample.
fuzz: build
	@jobs=$(JOBS); echo "$@: $$jobs jobs at once ($(JOBS_NOTE))"; \
	ZENTRA_FUZZ_ALL=1 $(PYTHON) -m pytest -n $$jobs -q tests/test_fuzz.py

# ---------------------------------------------------------------- sanitizers
# A build of its own (ZENTRA_SANITIZE=ON: -fsanitize=address,undefined, undefined behaviour
# fatal).  A finding stops the program with a non-zero status, so the test fails.
SANITIZE_BUILD ?= build-asan
SANITIZE_JOBS  ?= $(JOBS)
ASAN_OPTIONS_RUN  = detect_leaks=0:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=0
UBSAN_OPTIONS_RUN = halt_on_error=1:print_stacktrace=1
# The pytest slice that `make sanitize-python` runs: tests of the modules that spend their time in kernels.
SANITIZE_PYTHON_TESTS ?= tests/deps/drell/preprocessing/test_window_tensor_transforms.py \
	tests/drell/transformers/preprocessing/test_window_tensor_transforms.py \
	tests/deps/drell/anomaly_detection/algorithms/test_damp.py \
	tests/deps/drell/anomaly_detection/algorithms/test_quic_solver.py \
	tests/deps/drell/anomaly_detection/algorithms/test_pgscps_solver.py \
	tests/deps/drell/anomaly_detection/algorithms/test_robust_covariance_detector.py \
	tests/deps/drell/anomaly_detection/algorithms/test_covariance_detector.py \
	tests/deps/morva/test_engine_arima.py tests/deps/morva/test_engine_bats.py \
	tests/deps/morva/test_engine_exogenous.py tests/deps/morva/test_engine_var.py \
	tests/tarvo/test_engine_forecasting_pipeline.py

sanitize-configure: deps
	@test -f $(SANITIZE_BUILD)/build.ninja || cmake -S . -B $(SANITIZE_BUILD) -G Ninja \
		-DPython_EXECUTABLE=$(PYTHON) -DZENTRA_SANITIZE=ON

sanitize: sanitize-configure
	@jobs=$(SANITIZE_JOBS); echo "$@: $$jobs jobs at once ($(JOBS_NOTE))"; \
	cmake --build $(SANITIZE_BUILD) -j $$jobs --target zentra_kernel_tests
	@jobs=$(SANITIZE_JOBS); echo "$@: $$jobs jobs at once ($(JOBS_NOTE))"; \
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=$(ASAN_OPTIONS_RUN) UBSAN_OPTIONS=$(UBSAN_OPTIONS_RUN) \
		ctest --output-on-failure -j $$jobs

# The Python interpreter is not built with the sanitizers: their run-time libraries are loaded
# first (LD_PRELOAD); leaks are not reported (the interpreter and LibTorch keep memory to the end).
# A finding ends the test process at once: pytest captures only Python's own output
# (--capture=sys), so the sanitizer's report reaches the terminal.
sanitize-python: sanitize-configure
	@jobs=$(SANITIZE_JOBS); echo "$@: $$jobs jobs at once ($(JOBS_NOTE))"; \
	cmake --build $(SANITIZE_BUILD) -j $$jobs
	@jobs=$(SANITIZE_JOBS); echo "$@: $$jobs jobs at once ($(JOBS_NOTE))"; \
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
		ASAN_OPTIONS=$(ASAN_OPTIONS_RUN) UBSAN_OPTIONS=$(UBSAN_OPTIONS_RUN) \
		ZENTRA_BUILD_DIR=$(abspath $(SANITIZE_BUILD)) \
		PYTHONPATH=$(abspath $(SANITIZE_BUILD))/python:$(abspath $(SANITIZE_BUILD))/test_modules \
		$(PYTHON) -m pytest -n $$jobs -q --capture=sys $(SANITIZE_PYTHON_TESTS)

bench: build
	@jobs=$(JOBS); echo "$@: $$jobs jobs at once ($(JOBS_NOTE))"; \
	cmake --build $(BUILD) -j $$jobs --target zentra_kernel_bench
	$(BUILD)/bin/zentra_kernel_bench
	$(PYTHON) bench/run_all.py

clean:
	rm -rf $(BUILD)
