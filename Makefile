# The two commands of the README. Both install what is missing first.
JOBS ?= $(shell nproc)
RUN_DIR := build/run
TEST_DIR := build/test
# ccache, where the machine has it, makes rebuilds in several work trees cheap.
CCACHE := $(shell command -v ccache 2>/dev/null)
CMAKE_COMMON := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE))

.PHONY: run test deps build-run build-test bench clean

deps:
	bash scripts/install-deps.sh

build-run: deps
	cmake -S . -B $(RUN_DIR) $(CMAKE_COMMON) -DCORVANTA_SANITIZE=OFF -DCORVANTA_TESTS=OFF -DCORVANTA_BENCH=OFF
	cmake --build $(RUN_DIR) --parallel $(JOBS) --target corvanta

run: build-run
	./$(RUN_DIR)/host/corvanta

build-test: deps
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCORVANTA_SANITIZE=ON -DCORVANTA_TESTS=ON -DCORVANTA_BENCH=OFF
	cmake --build $(TEST_DIR) --parallel $(JOBS)

test: build-test
	cd $(TEST_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel $(JOBS)

# Benchmarks build without sanitizers, in release mode.
bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANTA_SANITIZE=OFF -DCORVANTA_TESTS=OFF -DCORVANTA_BENCH=ON
	cmake --build build/bench --parallel $(JOBS)

clean:
	rm -rf build
