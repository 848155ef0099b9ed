# Entry points named by the README.
BUILD ?= build

.PHONY: deps test-deps build run test lint clean

deps:
	scripts/install-deps.sh

test-deps:
	scripts/install-deps.sh --test

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)

run: build
	cd $(BUILD) && ./vantelor-demo

# The format check first (a second), then the release build with its tests and the browser
# tests, the unit tests under ASan + UBSan, and clang-tidy last (it reads the release build's
# compile commands and generated headers).
test: test-deps
	scripts/lint.sh format
	cmake --preset release
	cmake --build --preset release
	ctest --preset release
	tests/e2e/run.sh build
	cmake --preset asan-ubsan
	cmake --build --preset asan-ubsan
	ctest --preset asan-ubsan
	scripts/lint.sh tidy build

lint:
	scripts/lint.sh build

clean:
	rm -rf $(BUILD) build-asan
