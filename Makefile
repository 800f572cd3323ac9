# Velmora Manager and the velm3hc driver host.
# make run   installs, builds and starts the manager
# make demo  the same with a stand-in hub of simulated USB devices and velm3hc beside it
# make test  installs, builds (AddressSanitizer + UBSan) and runs every test, then
#            builds every fuzz target with clang and libFuzzer and replays its corpus

JOBS ?= $(shell nproc)
CMAKE_COMMON = -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
CTEST_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 2 ] && echo $$n || echo 3)

.PHONY: deps configure build run demo test test-tsan bench fuzz fuzz-corpus clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_COMMON)

# Everything: the programs, the tests, their peers and the benchmarks.
build: configure
	cmake --build build -j $(JOBS)

# run and demo build only the programs they start, not the test suite.
run: configure
	cmake --build build -j $(JOBS) --target velmmanager
	./build/velmmanager $(ARGS)

# ARGS=--connect plugs the loopback device in and shows what velm3hc enumerated.
demo: configure
	cmake --build build -j $(JOBS) --target velmmanager velm3hc hubsim
	./scripts/demo build $(ARGS)

test: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELM_SANITIZE=address -DVELM_BUILD_BENCH=OFF $(CMAKE_COMMON)
	cmake --build build-asan -j $(JOBS)
	./scripts/run-tests build-asan $(CTEST_JOBS)
	$(MAKE) --no-print-directory fuzz-corpus

test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVELM_SANITIZE=thread -DVELM_BUILD_BENCH=OFF $(CMAKE_COMMON)
	cmake --build build-tsan -j $(JOBS)
	./scripts/run-tests build-tsan $(CTEST_JOBS)

bench: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVELM_BUILD_TESTS=ON $(CMAKE_COMMON)
	cmake --build build-release -j $(JOBS)
	./scripts/run-bench build-release

FUZZ_CONFIGURE = CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_SANITIZE=address -DVELM_LIBFUZZER=ON -DVELM_BUILD_BENCH=OFF $(CMAKE_COMMON)

# Real fuzzing with libFuzzer (clang): make fuzz FUZZ=fuzz_frame_reader SECONDS=60
# Without FUZZ every target runs in turn, SECONDS each (60 unless given).
# New inputs go to build-fuzz/corpus, crashes to build-fuzz/artifacts; the stored
# corpus is only read. A crash input is added to the stored corpus once fixed.
FUZZ_ALL = $(basename $(notdir $(wildcard tests/fuzz/fuzz_*.cpp)))
fuzz: deps
	$(FUZZ_CONFIGURE)
	cmake --build build-fuzz -j $(JOBS) --target $(or $(FUZZ),fuzz_targets)
	mkdir -p build-fuzz/artifacts
	set -e; for t in $(or $(FUZZ),$(FUZZ_ALL)); do \
		echo "fuzz: $$t for $(or $(SECONDS),60) s"; \
		mkdir -p build-fuzz/corpus/$$t; \
		./build-fuzz/tests/fuzz/$$t -max_total_time=$(or $(SECONDS),60) -artifact_prefix=build-fuzz/artifacts/ \
			build-fuzz/corpus/$$t tests/fuzz/corpus/$$t; \
	done

# Every fuzz target built with clang and libFuzzer (those targets and what they link,
# nothing else), each run once over its stored corpus: a target that no longer
# builds, or a stored input that crashes again, fails the run.
fuzz-corpus: deps
	$(FUZZ_CONFIGURE)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	./scripts/run-tests build-fuzz $(CTEST_JOBS)

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz
