// SPDX-License-Identifier: MIT
// Helpers shared by the unit tests: scratch files, tile images and the
// per-pixel model of the mosaic.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "images/input.h"
#include "mosaic/join.h"
#include "mosaic/layout.h"
#include "mosaic/writer.h"

// What a run's command line sets, as the tests give it.
struct Settings {
    int Debug = 0;
    int Quiet = 0;
    std::optional<std::string> dimensions_string;
    bool counts = false;  // dimensions_string is the text of -n
    std::optional<std::string> write_filename;
    bool strict = false;  // -s
};

// The buffer sizes of the joins the tests run; tests make them tiny.
extern Buffer_Sizes buffer_sizes;

// The stages of a run as the tool runs them: the geometry read, the layout
// and, with Debug, its report, and with strict, the strict checks; the join
// with buffer_sizes.
Tiling layout_tiles(const Input_Table &input_table, const Settings &settings);
void write_mosaic(Input_Table &input_table, const Tiling &tiling, const Settings &settings);

// A fresh directory for the running test, removed at exit.
std::string scratch_dir();
// Writes bytes to a new file in scratch_dir() and returns its path.
std::string write_file(const std::string &name, const std::string &bytes);
std::string read_file(const std::string &path);

// A binary PNM: magic ("P5"/"P6"), size and maxval lines, then raster.
std::string pnm(const char *magic, int width, int height, int maxval, const std::string &raster);
// A raster of the given size whose bytes follow a pattern seeded by seed.
std::string pattern(size_t bytes, unsigned seed);

// Lowers the soft limit of open files to what is open now plus `spare`,
// for the lifetime of the guard.
class Few_Descriptors {
public:
    explicit Few_Descriptors(int spare);
    ~Few_Descriptors();
    unsigned long long limit() const;

private:
    struct rlimit saved_;
};

// Runs body and returns the message of the Fatal it throws, or "<none>".
std::string fatal_message(const std::function<void()> &body);

// One pixel as three 16-bit values; grey has three equal ones.
struct RGB_Pixel {
    uint16_t r = 0;
    uint16_t g = 0;
    uint16_t b = 0;
};

// Fills pixel with pixel (x, y) of image, read on its own from the file
// (which must be open: reopen_input()); grey
// is widened to three equal values. A 2-byte sample is read most significant
// byte first, as Netpbm stores it. A pixel that lies wholly or partly behind
// the end of the file, or cannot be read, is black.
void RGB_Pos_Input(RGB_Pixel &pixel, const Input_Image &image, int64_t x, int64_t y);

// The mosaic as the rules define it, pixel by pixel: the cells and the
// partial renders worked out here from the geometry text (a well-formed
// one) and the inputs, every pixel fetched with RGB_Pos_Input() from the
// input that covers it and written in turn.
// The inputs are opened again for it, and left open.
std::string model_mosaic(Input_Table &input_table, const std::string &geometry);

// The same image, and what the writer must find of the inputs: by input
// number, the pixels missing and the renders that lie in another cell.
struct Model_Join {
    std::string image;
    std::vector<int64_t> missing;
    std::vector<Raster_Result::Misplaced> misplaced;
};
Model_Join model_join(Input_Table &input_table, const std::string &geometry);
