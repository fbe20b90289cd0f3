# make        install what is missing, build build/groupdrop and build/groupdrop-testserver
# make test   install what is missing, build, run every test (CTest)
# make demo   install what is missing, build, send a 64 MiB file through a local test server
# make bench  install what is missing, build, run the benchmarks
BUILD ?= build
TYPE ?= RelWithDebInfo

.PHONY: all deps build test demo bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

test: build
	scripts/run-tests $(BUILD)

demo: build
	scripts/demo $(BUILD)

bench: build
	scripts/in-netns bench/run $(BUILD)

clean:
	rm -rf $(BUILD)
