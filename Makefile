# make run   set up, build and start the program
# make test  set up, build and run every test: the unit tests, the road tests, the page tests
# make layers  the layer check of the include lines (scripts/check-layers), also run by make test
# make install [PREFIX=~/.local]  build and install the program, its icon and its launcher
BUILD ?= build
JOBS ?= $(shell nproc)
# Road tests (Xvfb, the program, a browser) each start a desktop of their own and mostly wait on
# it: half as many at once as there are cores, and never fewer than two.
ROAD_JOBS ?= $(shell j=$$(( ($(JOBS) + 1) / 2 )); echo $$(( j < 2 ? 2 : j )))
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: setup configure build layers test run install clean

setup:
	@bash scripts/setup

configure: setup
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

layers:
	@python3 scripts/check-layers

test: layers build
	@cd $(BUILD) && unit=0 && road=0 && \
	  { ctest --output-on-failure -j $(JOBS) -L unit || unit=$$?; } && \
	  { ctest --output-on-failure -j $(ROAD_JOBS) -L road || road=$$?; } && \
	  test $$unit -eq 0 -a $$road -eq 0
	@if [ -f tests/web/package.json ]; then bash scripts/test-web $(BUILD); fi

run: build
	@bash scripts/run $(BUILD) $(ARGS)

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
