# Thin front over CMake: `make run` builds and starts ombrett in examples/,
# `make test` builds and runs every test twice: in the release build, with
# line editing where libedit is found, and in a build with AddressSanitizer
# and UndefinedBehaviorSanitizer and without line editing.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build build-sanitize run test test-plain test-sanitize clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd examples && ../$(BUILD)/ombrett

build-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRETT_SANITIZE=ON -DOMBRETT_LINE_EDITING=OFF
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

test: test-plain test-sanitize

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: build-sanitize
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
