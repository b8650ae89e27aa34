# make run   set up, build and start the program
# make test  set up, build and run every test: the unit tests, the road tests, the page tests
# make layers  the layer check of the include lines (scripts/check-layers), also run by make test
# make install [PREFIX=~/.local]  build and install the program, its icon and its launcher
BUILD ?= build
JOBS ?= $(shell nproc)
# Road tests (Xvfb, the program, a browser) each start a desktop of their own and mostly wait on
# it: half as many at once as there are cores, and never fewer than two.
ROAD_JOBS ?= $(shell j=$$(( ($(JOBS) + 1) / 2 )); echo $$(( j < 2 ? 2 : j )))
# The page tests (scripts/test-web, PAGE_JOBS files at once) run beside the road tests from four
# cores on, their output kept in $(BUILD)/page-tests.log and shown after the road tests'; with
# fewer cores one stage after the other.
PAGES_BESIDE_ROAD ?= $(shell [ $(JOBS) -ge 4 ] && echo yes || echo no)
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
	@set -u; unit=0; road=0; page=0; pages=$(BUILD)/page-tests.log; web=no; \
	  if [ -f tests/web/package.json ]; then web=$(PAGES_BESIDE_ROAD); fi; \
	  t0=$$(date +%s); \
	  (cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit) || unit=$$?; \
	  t1=$$(date +%s); \
	  if [ $$web = yes ]; then \
	    echo "page tests: beside the road tests, their output in $$pages, shown after them"; \
	    { bash scripts/test-web $(BUILD) >$$pages 2>&1; echo $$? >$$pages.status; \
	      date +%s >$$pages.end; } & pid=$$!; \
	  fi; \
	  (cd $(BUILD) && ctest --output-on-failure -j $(ROAD_JOBS) -L road) || road=$$?; \
	  t2=$$(date +%s); t3=$$t2; \
	  if [ $$web = yes ]; then \
	    wait $$pid; page=$$(cat $$pages.status 2>/dev/null || echo 1); t3=$$(cat $$pages.end); \
	    echo "page tests (beside the road tests):"; cat $$pages; \
	  elif [ -f tests/web/package.json ]; then \
	    bash scripts/test-web $(BUILD) || page=$$?; t3=$$(date +%s); \
	  fi; \
	  ps=$$t2; beside=; [ $$web = no ] || { ps=$$t1; beside=' (beside the road tests)'; }; \
	  echo "test stages: unit $$unit in $$((t1 - t0)) s, road $$road in $$((t2 - t1)) s," \
	    "page $$page in $$((t3 - ps)) s$$beside (0: passed)"; \
	  test $$unit -eq 0 -a $$road -eq 0 -a $$page -eq 0

run: build
	@bash scripts/run $(BUILD) $(ARGS)

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
