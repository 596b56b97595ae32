# SPDX-License-Identifier: MIT
# A thin front end over CMake. `make demo` and `make test` first install the
# Debian packages that the build, or the tests, need and the machine lacks
# (scripts/install-deps); plain `make` builds with what is there.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
TILES := $(sort $(wildcard examples/tiles/tile-*.ppm))

define build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)
endef

.PHONY: all demo test clean

all:
	$(build)

# Joins the sample tiles, POV-Ray region renders as POV-Ray writes them,
# into build/demo.ppm, checks it against the checksum of the whole picture
# rendered at once, and makes build/demo.png when pnmtopng is installed.
demo:
	scripts/install-deps build
	$(build)
	$(BUILD)/panquilt -g $$(cat examples/tiles/geometry) $(addprefix -i ,$(TILES)) -o $(BUILD)/demo.ppm
	@if [ "$$(sha256sum <$(BUILD)/demo.ppm | cut -d' ' -f1)" = "$$(cat examples/tiles/whole.sha256)" ]; then \
	    echo "build/demo.ppm is the whole render, byte for byte"; \
	else echo "build/demo.ppm differs from the whole render"; exit 1; fi
	@if command -v pnmtopng >/dev/null; then pnmtopng $(BUILD)/demo.ppm >$(BUILD)/demo.png && echo "wrote $(BUILD)/demo.png"; fi

test:
	scripts/install-deps test
	$(build)
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD)
