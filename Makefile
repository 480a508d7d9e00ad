# Thin wrapper over the CMake presets. Each target first installs the Debian
# packages it needs (as root) or names the missing ones. `make package` builds
# the Debian package build/package/kezpy_<version>_<arch>.deb and runs lintian.
JOBS ?= $(shell nproc)

.PHONY: all build test demo bench package clean

all: build

build:
	@scripts/ensure-packages build test
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# Every test, against the library as built by default (cached lookups) and
# as built with KEZPY_CACHE_LOOKUPS=OFF, which looks up at each use; then
# the converter tests and the fuzz targets (bounded in time) under AddressSanitizer and UndefinedBehaviorSanitizer;
# then the lifecycle, loader, converter and Java-driven tests against each
# further CPython 3.7 to 3.13 found (KEZPY_TEST_PYTHONS, see
# scripts/test-matrix).
test: build
	ctest --preset default -j $(JOBS)
	cmake --preset lookup
	cmake --build --preset lookup -j $(JOBS)
	ctest --preset lookup -j $(JOBS)
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	scripts/test-matrix $(JOBS)

demo:
	@scripts/ensure-packages build
	cmake --preset demo
	cmake --build --preset demo -j $(JOBS)

# The converter benchmarks, built twice (looking up at each use, and with the
# default cached lookups);
# prints one table of library and reference times.
bench:
	@scripts/ensure-packages build bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	cmake --preset bench-lookup
	cmake --build --preset bench-lookup -j $(JOBS)
	bench/run build/bench-lookup build/bench

# The Debian package (cmake/package.cmake): a Release build for /usr with
# Debian's compiler and linker flags (hardening), cpack, then lintian, which
# fails the target on errors but not on warnings.
PACKAGE_BUILDFLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g \
  dpkg-buildflags --get
package:
	@scripts/ensure-packages build package
	cmake --preset package \
	  -DCMAKE_CXX_FLAGS="$$($(PACKAGE_BUILDFLAGS) CPPFLAGS) $$($(PACKAGE_BUILDFLAGS) CXXFLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$$($(PACKAGE_BUILDFLAGS) LDFLAGS)"
	cmake --build --preset package -j $(JOBS)
	rm -f build/package/kezpy_*.deb
	cpack --preset package
	lintian --fail-on error --no-tag-display-limit build/package/kezpy_*.deb
	@echo "Debian package: $$(ls build/package/kezpy_*.deb)"

clean:
	rm -rf build
