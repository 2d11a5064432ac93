# Halvex: set-up, build, test, demo, install and package. Every target first installs the Debian
# packages it needs that are missing (scripts/install-deps): install needs the build's packages
# alone, deb and demo a few more, the targets that build or run the test suite its tools.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# The programs alone, without the test suite: what make install and make deb build.
INSTALL_BUILD ?= build-install
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# Fuzz processes at once in `make fuzz` (at most 6 by default), and per target.
FUZZ_PARALLEL ?= $(shell n=$$(nproc); [ $$n -gt 6 ] && n=6; echo $$n)
FUZZ_WORKERS ?= 1
# Seconds per fuzz target in `make test`.
FUZZ_SMOKE_SECONDS ?= 15
# No "Entering directory" lines from the makes below this one (cmake --build runs make too).
MAKEFLAGS += --no-print-directory

.PHONY: all deps suite-deps test-deps deb-deps build asan test demo install-build install \
  uninstall deb fuzz memcheck bench clean

all: build

deps:
	@scripts/install-deps

suite-deps:
	@scripts/install-deps --suite

test-deps:
	@scripts/install-deps --test

deb-deps:
	@scripts/install-deps --deb

# The programs, the module and the test suite.
build: suite-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer.
asan: test-deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVEX_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# Release build and its tests, then the sanitizer build and its tests, then a short run of every
# fuzz target.
test: test-deps build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) asan
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
	@FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) FUZZ_PARALLEL=$(JOBS) tests/fuzz/run $(FUZZ_SMOKE_SECONDS)

# Every fuzz target for FUZZ_SECONDS; failing inputs are kept in tests/fuzz/crashes/<target>/.
fuzz: test-deps
	@FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) FUZZ_PARALLEL=$(FUZZ_PARALLEL) \
	  FUZZ_WORKERS=$(FUZZ_WORKERS) tests/fuzz/run $(FUZZ_SECONDS)

# halvex under valgrind's memcheck on a small generated tree of packed files.
memcheck: test-deps build
	@scripts/memcheck $(BUILD)

# Restore speed, scan speed, instruction counts and peak heap against other decoders.
bench: test-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DHALVEX_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@bench/run $(BUILD)

# Builds the programs and the module alone (as make install does), then packs a few generated
# files and restores them. The build's own lines are shown only when it fails.
demo:
	@scripts/install-deps --demo
	@echo "Building halvex, halvex-pack and L3CODECP.ACM in $(INSTALL_BUILD) ..."
	@cmake -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(INSTALL_BUILD) -j $(JOBS) >$(INSTALL_BUILD)/build.log 2>&1 || \
	  { cat $(INSTALL_BUILD)/build.log; exit 1; }
	@echo
	@scripts/demo $(INSTALL_BUILD)

install-build: deps
	@cmake -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(INSTALL_BUILD) -j $(JOBS)

# PREFIX/bin: halvex, halvex-pack; PREFIX/lib/halvex: L3CODECP.ACM; PREFIX/share/man/man1: the
# man pages; PREFIX/share/doc/halvex: copyright, changelog. Binaries stripped.
install: install-build
	@cmake --install $(INSTALL_BUILD) --prefix $(PREFIX) --strip

# Removes what the last make install from this tree installed, wherever that was.
uninstall:
	@scripts/uninstall $(INSTALL_BUILD)/install_manifest.txt

# The Debian package, in $(INSTALL_BUILD).
deb: deb-deps install-build
	@cd $(INSTALL_BUILD) && cpack -G DEB | sed -n 's/^CPack: - package: \(.*\) generated\.$$/\1/p'

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(INSTALL_BUILD)
