# A thin front end over CMake.
BUILD ?= build
CMAKE_FLAGS ?=
TILES := $(sort $(wildcard examples/tiles/tile-*.ppm))

.PHONY: all demo test clean

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j

# Joins the sample tiles into build/demo.ppm (and build/demo.png when
# pnmtopng is installed).
demo: all
	$(BUILD)/panquilt -g $$(cat examples/tiles/geometry) $(addprefix -i ,$(TILES)) -o $(BUILD)/demo.ppm
	@if command -v pnmtopng >/dev/null; then pnmtopng $(BUILD)/demo.ppm >$(BUILD)/demo.png && echo "wrote $(BUILD)/demo.png"; fi

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j2

clean:
	rm -rf $(BUILD)
