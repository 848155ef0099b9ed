# Entry points named by the README.
BUILD ?= build

.PHONY: deps test-deps build run test clean

deps:
	scripts/install-deps.sh

test-deps:
	scripts/install-deps.sh --test

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)

run: build
	cd $(BUILD) && ./vantelor-demo

test: test-deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)
	cd $(BUILD) && ctest --output-on-failure -j2
	@if [ -f tests/e2e/run.sh ]; then tests/e2e/run.sh $(BUILD); fi

clean:
	rm -rf $(BUILD)
