# Entry points: `make demo` and `make test` (see README.md); `make bench` for the benchmarks.
.PHONY: demo test bench deps

JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test

deps:
	bash scripts/install-deps.sh

demo: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target pindlectl velmorasandbox
	bash scripts/demo.sh $(RELEASE_DIR)

test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	bash bench/run-all.sh $(RELEASE_DIR)
