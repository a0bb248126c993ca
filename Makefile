# make test  - install what is missing, build, run every test (sanitizer build too)
# make build - configure and build the normal tree
# make bench - build (optimised) and run the benchmarks
# make run   - install what is missing, build and start the desktop app
# make fuzz  - build the libFuzzer harnesses (clang 19) and run each for
#              FUZZ_SECONDS (30); FUZZERS="sse config" picks some
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
RELEASE_BUILD ?= build-release
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZERS ?=
# Test builds are unoptimised with line tables only, and use precompiled
# headers and unity builds of the tests (FW_QUICK_BUILD): the whole test run
# must stay short on a 2-core machine, and optimisation only matters for
# benchmarks, whose build compiles every file on its own.
QUICK_CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DFW_QUICK_BUILD=ON -DFW_BENCHES=OFF
# Warnings stop the test builds (FW_WERROR) only: `make run` builds the same
# tree without it (so switching between the two recompiles), and `make bench`
# its own tree, so a warning a newer compiler adds never stops a user's build.
TEST_CMAKE_FLAGS = $(QUICK_CMAKE_FLAGS) -DFW_WERROR=ON
RUN_CMAKE_FLAGS = $(QUICK_CMAKE_FLAGS) -DFW_WERROR=OFF
# Twice as many tests as cores at once: most of them wait on child
# processes, servers and browsers rather than compute.
CTEST_JOBS ?= $(shell echo $$((2 * $(JOBS))))
CTEST_FLAGS ?= --output-on-failure -j $(CTEST_JOBS) --timeout 300

.PHONY: deps build build-asan build-release test test-asan test-plain bench run fuzz fuzz-deps format clean

deps:
	@./scripts/setup-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(TEST_CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The sanitizer tree runs the plain tree's fake and helper programs (built
# first, once for both runs): they stand in for outside programs.
build-asan: deps
	@cmake -S . -B $(BUILD) -G Ninja $(TEST_CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target fw_fakes
	@cmake -S . -B $(ASAN_BUILD) -G Ninja $(TEST_CMAKE_FLAGS) -DFW_SANITIZE=ON \
	  -DFW_TESTING_PROGRAMS_DIR=$(abspath $(BUILD))/testing >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/scripts/ubsan-suppressions.txt \
	  ctest $(CTEST_FLAGS)

test-plain: build
	cd $(BUILD) && ctest $(CTEST_FLAGS)

# The sanitizer run first, so the last line printed is the plain run's summary.
test: deps
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-plain

build-release: deps
	@cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BENCHES=ON \
	  -DFW_WERROR=OFF >/dev/null
	@cmake --build $(RELEASE_BUILD) -j $(JOBS) --target benches

bench: build-release
	@for b in $(RELEASE_BUILD)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# Without a display the app runs on a virtual one (Xvfb): it works, but
# nothing is shown on screen.
APP = $(BUILD)/desktop/corvane-desktop
run: deps
	@cmake -S . -B $(BUILD) -G Ninja $(RUN_CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target corvane-desktop
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; then \
	  exec $(APP); \
	else \
	  echo "notice: no display found; starting the app under Xvfb (nothing will be visible)"; \
	  exec xvfb-run -a $(APP); \
	fi

# clang 19 is needed only here, so it is not among the normal dependencies.
fuzz-deps: deps
	@if ! command -v clang++-19 >/dev/null || ! dpkg-query -W -f='$${Status}' libclang-rt-19-dev 2>/dev/null | grep -q 'install ok installed'; then \
	  SUDO=""; [ "$$(id -u)" -eq 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev; \
	fi

fuzz: fuzz-deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DFW_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run.sh $(FUZZ_BUILD) $(FUZZERS)

format:
	@find fenwright-core testing bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD) $(FUZZ_BUILD)
