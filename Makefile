# make run   set up, build and start the program
# make test  set up, build and run every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build test run clean

setup:
	@bash scripts/setup

configure: setup
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	@if [ -f tests/web/package.json ]; then bash scripts/test-web $(BUILD); fi

run: build
	@bash scripts/run $(BUILD) $(ARGS)

clean:
	rm -rf $(BUILD)
