# Thin front over CMake. `make run` sets up what the program needs, builds
# and starts ombrett in examples/; `make test` sets up what the tests need
# too, then runs every test in the release build and in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (both with line editing),
# the terminal tests in a build without line editing, the tests that run on
# threads in a build with ThreadSanitizer, the suite built for 64-bit ARM
# under qemu-user, and each fuzz target for a few
# seconds over its seeds; then bench/quality's measure, and last the layout
# (.clang-format) and the lint (.clang-tidy). Test builds treat warnings as
# errors. `make fuzz` runs the fuzz targets for longer (FUZZ_SECONDS each);
# what they find is left in build-fuzz/tests/fuzz/artifacts. `make format`
# lays the code out.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
PLAIN_BUILD ?= build-plain
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
AARCH64_BUILD ?= build-aarch64
LINT_BUILD ?= build-lint
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST = ctest --output-on-failure --no-tests=error -j $(JOBS)
STRICT = -DOMBRETT_WERROR=ON
PRODUCT_SOURCES = $(wildcard lib/*.cpp programs/*/*.cpp)
LAID_OUT = $(wildcard lib/*.[ch]* programs/*/*.[ch]* tests/*.[ch]* tests/fuzz/*.cpp bench/*.cpp)

.PHONY: all setup setup-tests build run test test-plain test-sanitize test-plain-prompts test-tsan \
	test-aarch64 test-fuzz test-measure fuzz format format-check lint install uninstall package clean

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
	$(MAKE) test-plain test-sanitize test-plain-prompts test-tsan test-aarch64 test-fuzz test-measure format-check lint

test-plain:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(STRICT)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && $(CTEST)

test-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRETT_SANITIZE=ON $(STRICT)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && $(CTEST)

test-plain-prompts:
	cmake -S . -B $(PLAIN_BUILD) -DCMAKE_BUILD_TYPE=Release -DOMBRETT_LINE_EDITING=OFF $(STRICT)
	cmake --build $(PLAIN_BUILD) -j $(JOBS)
	cd $(PLAIN_BUILD) && $(CTEST) -L plain-prompts

# The tests labelled threads (tests/CMakeLists.txt) and the program they
# run; the one past 2 GiB, which takes well over a minute under
# ThreadSanitizer, is not among them.
test-tsan:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRETT_TSAN=ON $(STRICT)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target ombrett ombrett_thread_tests ombrett_c_api_test \
		ombrett_c_api_static_test
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 $(CTEST) -L threads

# The whole suite built for 64-bit ARM (the scalar code in place of the
# x86-64 vector code) and run under qemu-user, which setup.sh --tests
# registers for ARM programs. Left to the native run are the tests that
# watch the program from outside through the kernel, since here they would
# watch the emulator: its system calls (strace, /proc/PID/syscall), its
# core-dumping signals, its address space under a ulimit, its peak memory
# (which adds the emulator's own for each thread to a batch's) and the file
# system shut down under it (an ioctl qemu does not pass on); and the tests
# of installing, whose C example and Python are the machine's own.
AARCH64_NATIVE_ONLY = Synced|EndingSignal.*/SIG(QUIT|ILL|TRAP|ABRT|BUS|FPE|SEGV)|OutOfMemoryRun|InputChangingDuringTheRun|MemoryOfOneAtATime|APowerCut|Install\.|CApi\.ExampleBuilds

test-aarch64:
	cmake -S . -B $(AARCH64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release $(STRICT)
	cmake --build $(AARCH64_BUILD) -j $(JOBS)
	cd $(AARCH64_BUILD) && $(CTEST) -E '$(AARCH64_NATIVE_ONLY)'

# The fuzz build's tests are its targets, each run for OMBRETT_FUZZ_SECONDS
# (at most OMBRETT_FUZZ_RUNS inputs): a few seconds in `make test`.
FUZZ_CONFIGURE = cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	-DOMBRETT_FUZZ=ON -DBUILD_TESTING=OFF

test-fuzz:
	$(FUZZ_CONFIGURE) -DOMBRETT_FUZZ_SECONDS=5 -DOMBRETT_FUZZ_RUNS=1000000
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	cd $(FUZZ_BUILD) && $(CTEST) -L fuzz

fuzz: setup-tests
	$(FUZZ_CONFIGURE) -DOMBRETT_FUZZ_SECONDS=$(FUZZ_SECONDS) -DOMBRETT_FUZZ_RUNS=-1
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	cd $(FUZZ_BUILD) && $(CTEST) -L fuzz

# S-CIELAB, which bench/quality scores by, on pictures whose scores are known.
test-measure:
	/usr/bin/python3 bench/quality --self-test

format:
	clang-format -i $(LAID_OUT)

format-check:
	clang-format --dry-run --Werror $(LAID_OUT)

lint:
	cmake -S . -B $(LINT_BUILD) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF
	printf '%s\n' $(PRODUCT_SOURCES) | xargs -P $(JOBS) -n 2 clang-tidy -p $(LINT_BUILD) --quiet

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Removes what the last `make install` put in place (its install_manifest.txt).
uninstall:
	cmake --build $(BUILD) --target uninstall

# A .deb of the program, its manual, copyright, palette and completion, in $(BUILD).
package: build
	cd $(BUILD) && cpack

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(PLAIN_BUILD) $(TSAN_BUILD) $(AARCH64_BUILD) $(FUZZ_BUILD) $(LINT_BUILD)
