# Entry points named by the README.
BUILD ?= build

.PHONY: deps test-deps build run test test-ctest test-e2e test-asan test-tidy lint clean

deps:
	scripts/install-deps.sh

test-deps:
	scripts/install-deps.sh --test

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)

run: build
	cd $(BUILD) && ./vantelor-demo

# The format check first (a second), then the release build. The rest runs in two lanes side by
# side, since the HTTP and browser tests spend much of their time waiting on sockets and the
# browser: the unit and HTTP tests then the browser tests on the release build; the unit tests
# built and run under ASan + UBSan, then clang-tidy (it reads the release build's compile
# commands and generated headers). Each step's output is shown whole when it ends.
test: test-deps
	scripts/lint.sh format
	cmake --preset release
	cmake --build --preset release
	$(MAKE) --no-print-directory -j2 --output-sync=target test-e2e test-tidy

test-ctest:
	ctest --preset release

test-e2e: test-ctest
	tests/e2e/run.sh build

test-asan:
	cmake --preset asan-ubsan
	cmake --build --preset asan-ubsan
	ctest --preset asan-ubsan

test-tidy: test-asan
	scripts/lint.sh tidy build

lint:
	scripts/lint.sh build

clean:
	rm -rf $(BUILD) build-asan
