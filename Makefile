# make        install what is missing, build build/groupdrop and build/groupdrop-testserver
# make test   install what is missing, build everything (tests included), run every test (CTest)
# make demo   install what is missing, build the two programs, send a 64 MiB file through a local test server
# make bench  install what is missing, build the programs and the benchmarks, run the benchmarks
BUILD ?= build
TYPE ?= RelWithDebInfo
PROGRAMS = groupdrop groupdrop-testserver
BENCHMARKS = rtc-throughput transfer-bench

.PHONY: all deps build test demo bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target $(PROGRAMS)

test: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)
	scripts/run-tests $(BUILD)

demo: build
	scripts/demo $(BUILD)

bench: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target $(PROGRAMS) $(BENCHMARKS)
	scripts/in-netns bench/run $(BUILD)

clean:
	rm -rf $(BUILD)
