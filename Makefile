# Thin wrapper over the CMake presets. Each target first installs the Debian
# packages it needs (as root) or names the missing ones.
JOBS ?= $(shell nproc)

.PHONY: all build test demo clean

all: build

build:
	@scripts/ensure-packages build test
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

demo:
	@scripts/ensure-packages build
	cmake --preset demo
	cmake --build --preset demo -j $(JOBS)

clean:
	rm -rf build
