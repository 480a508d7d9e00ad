# Thin wrapper over the CMake presets. Each target first installs the Debian
# packages it needs (as root) or names the missing ones.
JOBS ?= $(shell nproc)

.PHONY: all build test demo bench clean

all: build

build:
	@scripts/ensure-packages build test
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# Every test, against the library as built by default and as built with
# KEZPY_CACHE_LOOKUPS=ON; then the converter tests and the fuzz targets
# (bounded in time) under AddressSanitizer and UndefinedBehaviorSanitizer;
# then the lifecycle, loader, converter and Java-driven tests against each
# further CPython 3.7 to 3.13 found (KEZPY_TEST_PYTHONS, see
# scripts/test-matrix).
test: build
	ctest --preset default -j $(JOBS)
	cmake --preset cached
	cmake --build --preset cached -j $(JOBS)
	ctest --preset cached -j $(JOBS)
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	scripts/test-matrix $(JOBS)

demo:
	@scripts/ensure-packages build
	cmake --preset demo
	cmake --build --preset demo -j $(JOBS)

# The converter benchmarks, built twice (with and without cached lookups);
# prints one table of library and reference times.
bench:
	@scripts/ensure-packages build bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	cmake --preset bench-cached
	cmake --build --preset bench-cached -j $(JOBS)
	bench/run build/bench build/bench-cached

clean:
	rm -rf build
