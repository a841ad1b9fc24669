# zilk: build, test, demo and benchmark entry points. Each target installs any
# missing Debian packages first (silently when nothing is missing).
BUILD      := build
ASAN_BUILD := build-asan
TSAN_BUILD := build-tsan
BENCH_BUILD := build-bench
JOBS       ?= $(shell nproc)
# Most tests spend their time waiting on sockets, child processes and
# time-outs (a release run keeps the cores about a third busy), so ctest runs
# twice as many tests as there are cores; the few that keep cores busy
# (browser, compiler, Python) claim two slots each (tests/CMakeLists.txt).
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_GEN  := -G Ninja -Wno-dev

.PHONY: all deps bench-deps build install test test-release test-fuzz test-asan test-tsan demo bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh build

bench-deps:
	@scripts/install-deps.sh bench

# Configure once per build directory; later runs only rebuild. The sanitizer
# builds carry line tables only (-g1): enough for every report's file and line,
# and a third quicker to build than full debug information.
$(BUILD)/build.ninja: | deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >$(BUILD).configure.log 2>&1 || (cat $(BUILD).configure.log; exit 1)

$(ASAN_BUILD)/build.ninja: | deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DZILK_SANITIZE=ON >$(ASAN_BUILD).configure.log 2>&1 || (cat $(ASAN_BUILD).configure.log; exit 1)

$(TSAN_BUILD)/build.ninja: | deps
	@cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DZILK_TSAN=ON >$(TSAN_BUILD).configure.log 2>&1 || (cat $(TSAN_BUILD).configure.log; exit 1)

$(BENCH_BUILD)/build.ninja: | bench-deps
	@cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZILK_BENCH=ON -DZILK_TESTS=OFF >$(BENCH_BUILD).configure.log 2>&1 || (cat $(BENCH_BUILD).configure.log; exit 1)

build: deps $(BUILD)/build.ninja
	@ninja -C $(BUILD) -j $(JOBS) --quiet

# The zilk program, and the engine library with its headers, CMake package
# and pkg-config file, under PREFIX (e.g. `make install PREFIX=$HOME/.local`).
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# Every test in a release build, then again under AddressSanitizer +
# UndefinedBehaviorSanitizer; the concurrency suites also run under
# ThreadSanitizer (before the sanitizer pass, so ctest has the last word).
# The fuzz targets are built and replay their seeds (test-fuzz, below).
test: test-release test-fuzz test-tsan test-asan

test-release: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

test-asan: deps $(ASAN_BUILD)/build.ninja
	@ninja -C $(ASAN_BUILD) -j $(JOBS) --quiet
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(TEST_JOBS) --timeout 900

test-tsan: deps $(TSAN_BUILD)/build.ninja
	@ninja -C $(TSAN_BUILD) -j $(JOBS) --quiet $(TSAN_SUITES)
	@ZILK_SYSTEM_METRICS=off TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		scripts/run-shards.sh $(JOBS) $(addprefix $(TSAN_BUILD)/tests/,$(TSAN_SUITES))

# Slowest first, so that the last shards to start are short ones.
TSAN_SUITES := store_tests engine_tests core_tests

demo: build
	@./$(BUILD)/zilk demo

bench: bench-deps $(BENCH_BUILD)/build.ninja
	@ninja -C $(BENCH_BUILD) -j $(JOBS) --quiet
	@for b in $(BENCH_BUILD)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done
	@echo "== bench/python_client_bench.py"; ZILK_BIN=$(BENCH_BUILD)/zilk /usr/bin/python3 bench/python_client_bench.py
	@echo "== bench/python_media_bench.py"; ZILK_BIN=$(BENCH_BUILD)/zilk /usr/bin/python3 bench/python_media_bench.py
	@echo "== bench/runs_bench.sh"; bench/runs_bench.sh $(BENCH_BUILD)/zilk

# The decoders under libFuzzer (clang), each target for FUZZ_SECONDS (default
# 60), one after the other. FUZZ_TARGETS picks some (e.g.
# `make fuzz FUZZ_TARGETS=batch_frame_fuzz FUZZ_SECONDS=600`); FUZZ_FLAGS adds
# libFuzzer options. The targets (fuzz/*.cc) are built by CMake with
# ZILK_FUZZ=ON, linking the instrumented libraries; corpora grow in
# build-fuzz/<target>-corpus.
#   decode_fuzz       every decoder on any bytes, and the write-read round trip
#   metric_rows_fuzz  the metric-row reader, fast path on and off, against the general decoder
#   batch_frame_fuzz  frame bodies read with the fast path on and off; the writer's batch lines against the plain ones
FUZZ_ALL := $(sort $(basename $(notdir $(wildcard fuzz/*.cc))))
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= $(FUZZ_ALL)
FUZZ_FLAGS ?=
FUZZ_BUILD := build-fuzz

# Only the targets are built (by name), so only the libraries they link.
$(FUZZ_BUILD)/build.ninja: | deps
	@cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
		-DCMAKE_CXX_COMPILER=clang++-14 -DZILK_FUZZ=ON -DZILK_TESTS=OFF >$(FUZZ_BUILD).configure.log 2>&1 || (cat $(FUZZ_BUILD).configure.log; exit 1)

fuzz: deps $(FUZZ_BUILD)/build.ninja
	@ninja -C $(FUZZ_BUILD) -j $(JOBS) --quiet $(FUZZ_TARGETS)
	@for t in $(FUZZ_TARGETS); do \
		echo "== $$t"; \
		mkdir -p $(FUZZ_BUILD)/$$t-corpus && cp fuzz/seeds/* $(FUZZ_BUILD)/$$t-corpus/ && \
		$(FUZZ_BUILD)/$$t $(FUZZ_BUILD)/$$t-corpus -max_total_time=$(FUZZ_SECONDS) -max_len=4096 $(FUZZ_FLAGS) || exit 1; \
	done

# Every fuzz target builds, and runs each seed of fuzz/seeds/ once (no
# fuzzing, nothing written back): a target that no longer builds, or a seed
# that crashes one or trips a sanitizer, fails the run. Quiet unless it fails;
# each replay's output stays in build-fuzz/<target>.seeds.log.
test-fuzz: deps $(FUZZ_BUILD)/build.ninja
	@ninja -C $(FUZZ_BUILD) -j $(JOBS) --quiet $(FUZZ_ALL)
	@for t in $(FUZZ_ALL); do \
		$(FUZZ_BUILD)/$$t fuzz/seeds/* >$(FUZZ_BUILD)/$$t.seeds.log 2>&1 || \
		{ cat $(FUZZ_BUILD)/$$t.seeds.log; echo "test-fuzz: $$t fails on a seed of fuzz/seeds/ (log above)" >&2; exit 1; }; \
	done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) *.configure.log
