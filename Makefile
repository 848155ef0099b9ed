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

# The format check, the release build with its tests and the browser tests, the unit tests under
# ASan + UBSan, and clang-tidy, each step timed (scripts/test.sh).
test: test-deps
	scripts/test.sh

lint:
	scripts/lint.sh build

clean:
	rm -rf $(BUILD) build-asan
