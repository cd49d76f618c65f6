# Thin front over CMake. `make run` sets up what the program needs, builds
# and starts ombrett in examples/; `make test` sets up what the tests need
# too, then runs every test in the release build and in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (both with line editing),
# and the terminal tests in a build without line editing.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
PLAIN_BUILD ?= build-plain
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST = ctest --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: all setup setup-tests build run test test-plain test-sanitize test-plain-prompts install clean

all: build

setup:
	./setup.sh

setup-tests:
	./setup.sh --tests

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd examples && ../$(BUILD)/ombrett

test: setup-tests
	$(MAKE) test-plain test-sanitize test-plain-prompts

test-plain:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && $(CTEST)

test-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRETT_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && $(CTEST)

test-plain-prompts:
	cmake -S . -B $(PLAIN_BUILD) -DCMAKE_BUILD_TYPE=Release -DOMBRETT_LINE_EDITING=OFF
	cmake --build $(PLAIN_BUILD) -j $(JOBS)
	cd $(PLAIN_BUILD) && $(CTEST) -L plain-prompts

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(PLAIN_BUILD)
