# One entry point: `make demo` runs a loopback demo, `make test` runs the tests.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
SOAK_MINUTES ?= 10

.PHONY: deps deps-program configure build program test demo bench fuzz soak install package clean

deps:
	@scripts/install-deps

deps-program:
	@scripts/install-deps program

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBRINDEL_TESTS=ON -DBRINDEL_BENCH=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program alone. A build directory made here leaves tests and benchmarks
# out, so it needs neither GoogleTest nor Google Benchmark; one that exists
# already keeps its options.
program: deps-program
	@if [ -f $(BUILD)/CMakeCache.txt ]; then \
	  cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null; \
	else \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBRINDEL_TESTS=OFF -DBRINDEL_BENCH=OFF $(CMAKE_FLAGS) >/dev/null; \
	fi
	@cmake --build $(BUILD) -j $(JOBS) --target brindel

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

demo: program
	@scripts/demo $(BUILD)/brindel

bench: build
	@bench/loopback $(BUILD)

# Program, brindel-plot, man pages, bash completion and documents under PREFIX
# (DESTDIR, when set, is put in front of it).
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, $(BUILD)/brindel_<version>_<arch>.deb.
package: build
	cd $(BUILD) && cpack -G DEB

# Every fuzz target for FUZZ_SECONDS, in a clang build of its own (build-fuzz).
fuzz: deps
	@scripts/fuzz --seconds $(FUZZ_SECONDS) --jobs $(JOBS)

# Bouncer, walker and a junk flood on loopback for SOAK_MINUTES; RSS growth and counts.
soak: program
	@bench/soak $(BUILD) --minutes $(SOAK_MINUTES)

clean:
	rm -rf $(BUILD)
