# The two commands a fresh Debian machine needs: `make run` and `make test`.
#   build/       optimised tree: `make run` builds the bundle in it, `make bench` everything
#   build-test/  the test tree: AddressSanitizer + UndefinedBehaviorSanitizer
BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=

# Let ccache hit across clones of the tree (CI builds a fresh clone), and
# through the precompiled headers.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 20G

.PHONY: deps bench-deps configure build bundle run check-layering test test-build bench clean

deps:
	@scripts/install-deps

bench-deps:
	@scripts/install-deps --bench

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

$(TEST_BUILD)/build.ninja:
	cmake -S . -B $(TEST_BUILD) -G Ninja -DQV_SANITIZE=ON $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program alone: the runner target brings the whole bundle with it.
bundle: configure
	cmake --build $(BUILD) -j $(JOBS) --target quillvane

test-build: $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS)

run: deps bundle
	@scripts/run-app $(BUILD)

# No service includes from the layers above it; checked before the build.
check-layering:
	@scripts/check-layering

test: check-layering deps test-build
	@scripts/test-session scripts/run-tests $(TEST_BUILD)

bench: bench-deps build
	@scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
