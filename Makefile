# Entry points: `make demo` and `make test` (see README.md); `make bench` for the benchmarks;
# `make tsan` for the tests under ThreadSanitizer.
.PHONY: demo test tsan bench release-all deps

JOBS ?= $(shell nproc)
# WERROR=ON turns compiler warnings in our own code into errors (CI sets it).
WERROR ?= OFF
RELEASE_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan

deps:
	bash scripts/install-deps.sh

demo: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target pindlectl velmorasandbox
	bash scripts/demo.sh $(RELEASE_DIR)

test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=$(WERROR)
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# The tests of the proxy, the launcher and the index tool built with
# ThreadSanitizer; a race reported by any process fails (scripts/tsan-tests.sh).
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON -DVELMORA_WERROR=$(WERROR)
	cmake --build $(TSAN_DIR) -j $(JOBS)
	bash scripts/tsan-tests.sh $(TSAN_DIR) $(JOBS)

bench: release-all
	bash bench/run-all.sh $(RELEASE_DIR)

# Every target (programs, tests, benchmarks) in the Release configuration.
release-all: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_WERROR=$(WERROR)
	cmake --build $(RELEASE_DIR) -j $(JOBS)
