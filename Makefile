# make        install what is missing, build build/groupdrop and build/groupdrop-testserver
# make test   install what is missing, build everything (tests included), run every test (CTest)
# make demo   install what is missing, build the two programs, send a 64 MiB file through a local test server
# make bench  install what is missing, build the programs and the benchmarks, run the benchmarks
# make install    build groupdrop, install it and its manual page under PREFIX
#                 (default /usr/local), below DESTDIR if given
# make uninstall  remove what the last make install installed (same DESTDIR)
# make package    build groupdrop and a Debian package of it in $(BUILD)/
BUILD ?= build
TYPE ?= RelWithDebInfo
PREFIX ?= /usr/local
PROGRAMS = groupdrop groupdrop-testserver
BENCHMARKS = rtc-throughput transfer-bench files-bench paths netpath-bin

.PHONY: all deps build test demo bench clean install uninstall package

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

install: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target groupdrop
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The manifest lists the installed paths without DESTDIR.
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)" >&2; exit 1; }
	while IFS= read -r f || [ -n "$$f" ]; do rm -fv -- "$(DESTDIR)$$f"; done < $(BUILD)/install_manifest.txt
	rm -f $(BUILD)/install_manifest.txt

package: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target groupdrop
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
