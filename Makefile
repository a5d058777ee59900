# One entry point: `make demo` runs a loopback demo, `make test` runs the tests.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
SOAK_MINUTES ?= 10

.PHONY: deps deps-program configure configure-program build program test sanitize demo bench fuzz soak install package image clean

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
configure-program: deps-program
	@if [ -f $(BUILD)/CMakeCache.txt ]; then \
	  cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null; \
	else \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBRINDEL_TESTS=OFF -DBRINDEL_BENCH=OFF $(CMAKE_FLAGS) >/dev/null; \
	fi

program: configure-program
	@cmake --build $(BUILD) -j $(JOBS) --target brindel

# What `cmake --install` copies: the program, the compressed man pages and changelog.
INSTALLED_TARGETS = brindel brindel_man brindel_changelog

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The unit and end-to-end tests under ASan with UBSan and under TSan, each in
# a build directory of its own ($(BUILD)-asan, $(BUILD)-tsan); scripts/sanitize.
sanitize: deps
	@scripts/sanitize --jobs $(JOBS) --build-base $(BUILD)

demo: program
	@scripts/demo $(BUILD)/brindel

bench: build
	@bench/loopback $(BUILD)

# Program, brindel-plot, man pages, bash completion, the bouncer's systemd
# unit and documents under PREFIX (DESTDIR, when set, is put in front of it).
# Builds only what it installs, not the tests and benchmarks.
install: configure-program
	@cmake --build $(BUILD) -j $(JOBS) --target $(INSTALLED_TARGETS)
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, $(BUILD)/brindel_<version>_<arch>.deb, from the same
# targets; cpack needs dpkg-shlibdeps (dpkg-dev) from the full dependencies.
package: configure-program
	@scripts/install-deps
	@cmake --build $(BUILD) -j $(JOBS) --target $(INSTALLED_TARGETS)
	cd $(BUILD) && cpack -G DEB

# The OCI image brindel:<version> (packaging/container), with podman, or
# buildah where podman is missing.
image: program
	@packaging/container/build-image $(BUILD)/brindel

# Every fuzz target for FUZZ_SECONDS, in a clang build of its own (build-fuzz).
fuzz: deps
	@scripts/fuzz --seconds $(FUZZ_SECONDS) --jobs $(JOBS)

# Bouncer, walker and a junk flood on loopback for SOAK_MINUTES; RSS growth and counts.
soak: program
	@bench/soak $(BUILD) --minutes $(SOAK_MINUTES)

clean:
	rm -rf $(BUILD)
