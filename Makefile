# Entry points: `make run` installs what is missing, builds the program only and starts it;
# `make test` installs, builds everything else and runs every test; `make bench` runs the benchmarks.
JOBS ?= $(shell nproc)

.PHONY: deps build run test test-default test-tsan test-asan bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

# The program alone: no test, helper or benchmark is built before the window opens.
run: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target zetrona
	@./build/default/zetrona

test-default: build
	@scripts/install-node-deps
	ctest --preset default

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer (memory errors,
# leaks, undefined behaviour); system-library leaks are listed in tests/sanitizers/lsan.supp.
test-asan: deps
	@scripts/install-node-deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

# One stage after the other: each builds, then runs its tests.
test:
	@$(MAKE) --no-print-directory test-default
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-asan

bench: build
	@for b in build/default/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build
