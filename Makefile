# Entry points named by the README.
BUILD ?= build

.PHONY: deps test-deps build run test test-e2e test-tidy test-ctest test-asan test-benches lint clean

deps:
	scripts/install-deps.sh

test-deps:
	scripts/install-deps.sh --test

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)

run: build
	cd $(BUILD) && ./vantelor-demo

# The format check first (a second), then the program alone. The rest runs in two lanes side by
# side, since the browser and HTTP tests spend much of their time waiting on sockets and the
# browser: the browser tests (they need only the program), then clang-tidy (it reads the release
# build's compile commands and generated headers); and the unit and HTTP tests (release), the
# unit tests built and run under ASan + UBSan, then the rest of the release build (the
# benchmarks, built to check that they compile). Each step's output is shown whole when it ends.
test: test-deps
	scripts/lint.sh format
	cmake --preset release
	cmake --build --preset release --target vantelor-demo
	$(MAKE) --no-print-directory -j2 --output-sync=target test-tidy test-benches

test-e2e:
	tests/e2e/run.sh build

test-tidy: test-e2e
	scripts/lint.sh tidy build

test-ctest:
	cmake --build --preset release --target unit_tests http_tests
	ctest --preset release

test-asan: test-ctest
	cmake --preset asan-ubsan
	cmake --build --preset asan-ubsan
	ctest --preset asan-ubsan

test-benches: test-asan
	cmake --build --preset release

lint:
	scripts/lint.sh build

clean:
	rm -rf $(BUILD) build-asan
