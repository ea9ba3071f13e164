# Front door of the project: `make test` and `make run` are the whole set-up.
# Missing Debian packages are installed on first use (apt-get, only what is absent).

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
SWITCH_BUILD ?= build-switch
TSAN_BUILD ?= build-tsan
APP        ?= examples/hello
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local

PACKAGES      = cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libpng-dev zlib1g-dev \
                libgtk-3-dev libx11-dev libxtst-dev libxfixes-dev xvfb xauth
ASAN_PACKAGES = clang libclang-rt-14-dev
FORMAT_PACKAGES = clang-format-14
BENCH_PACKAGES = lua5.4 bc libcairo2-dev

.PHONY: all deps deps-asan deps-bench configure build test run bench test-asan test-switch test-tsan fuzz format format-check install clean

all: build

# Installs only the packages that are not there yet; runs apt-get update only when needed.
define install_missing
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
	  $$SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -q $$missing; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

deps-asan: deps
	$(call install_missing,$(ASAN_PACKAGES))

deps-bench: deps
	$(call install_missing,$(BENCH_PACKAGES))

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 300 -j $(JOBS)

run: build
	cd $(APP) && $(abspath $(BUILD))/host/zel

# Installs zel into $(PREFIX)/bin, its GTK backend module into $(PREFIX)/lib/zel (zel finds it from its
# own folder) and its guides and examples into $(PREFIX)/share/doc/zel (DESTDIR is honoured for staged
# installs). The prefix is configured into the build, so that --help names it.
install: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS) --target zel
	cmake --install $(BUILD)

# The C++ benchmarks (configured again, so that Cairo, the painting baseline, is found once
# installed), then the script programs beside their Lua 5.4 twins.
bench: deps-bench configure
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/bench/zel_bench
	bench/compare.sh $(abspath $(BUILD))/host/zel

# GTK and the libraries under it keep memory until exit; LeakSanitizer is told about those only.
LSAN_SUPPRESSIONS = $(abspath platform/gtk/lsan_suppressions.txt)
test-asan: deps-asan
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZEL_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
	  LSAN_OPTIONS=suppressions=$(LSAN_SUPPRESSIONS):print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure --timeout 300 -j $(JOBS)

# The script tests once more with the interpreter's switch dispatch, which compilers without
# computed goto use: only the two programs the script tests run are built.
test-switch: deps
	cmake -S . -B $(SWITCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_SWITCH_DISPATCH=ON
	cmake --build $(SWITCH_BUILD) -j $(JOBS) --target zel zel_gc_stress
	cd $(SWITCH_BUILD) && ctest --output-on-failure --timeout 300 -j $(JOBS) -R '^script_'

# Every fuzz target linked with libFuzzer over an instrumented runtime (ASan and UBSan), run over its
# corpus and then fuzzed for FUZZ_SECONDS each; findings stay in $(FUZZ_BUILD)/tests/fuzz/found.
FUZZ_SECONDS ?= 25
fuzz: deps-asan
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZEL_FUZZ=ON -DZEL_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	cd $(FUZZ_BUILD) && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure --timeout 300 -V -j $(JOBS) -R '^fuzz_'

# The tests labelled "threaded" (the worker pool, the platform's threads) under ThreadSanitizer.
TSAN_TESTS = zel_image_tests zel_image_lock_tests zel_platform_tests zel_headless_tests zel_gui_tests
test-tsan: deps-asan
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZEL_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure --timeout 300 -j $(JOBS) -L threaded

# The tree in the layout of .clang-format (format), or the count of lines that would change (format-check).
format:
	$(call install_missing,$(FORMAT_PACKAGES))
	.ci/format

format-check:
	$(call install_missing,$(FORMAT_PACKAGES))
	.ci/format --check

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(SWITCH_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
