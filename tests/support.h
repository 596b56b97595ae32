// SPDX-License-Identifier: MIT
// Helpers shared by the unit tests: scratch files, tile images and the
// per-pixel model of the mosaic.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "images/png_rows.h"
#include "images/input.h"
#include "images/open_input.h"
#include "run/join.h"
#include "layout/layout.h"
#include "run/layout_inputs.h"
#include "output/output.h"
#include "raster/writer.h"

// What a run's command line sets, as the tests give it.
struct Settings {
    int Debug = 0;
    int Quiet = 0;
    std::optional<std::string> dimensions_string;
    bool counts = false;  // dimensions_string is the text of -n
    std::optional<std::string> margin_string;  // -m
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

// A PNG tile made with libspng's encoder: any colour type (0 grey, 2 RGB,
// 3 palette, 4 grey+alpha, 6 RGBA) at a bit depth PNG allows for it, samples
// following a pattern seeded by seed, a tRNS chunk when trns (a key that the
// first pixel matches, or alphas for the first palette entries), text and
// colour chunks when chunks, all zero from row flat_from on (as the black
// below a region render) when it is not -1, zero outside the stored bytes
// lit_from to lit_to (rows packed as the PNG stores them, without their
// filter bytes) when lit_from is not -1, and only the first `cut` bytes of
// the file when cut is not -1.
struct Png_Shape {
    int width = 1, height = 1;
    int colour_type = 0;
    int bit_depth = 8;
    bool trns = false;
    long cut = -1;
    bool chunks = false;
    int flat_from = -1;
    long lit_from = -1, lit_to = -1;  // only the raw bytes from lit_from to lit_to kept, the others zero
};
std::string png_bytes(const Png_Shape &shape, unsigned seed);

// A PNG as libspng decodes it by itself, into RGBA with its own expansion of
// palettes, low bit depths and tRNS chunks: a second decoder beside the
// tool's Png_Rows, for the models to read PNG tiles through. Whole files are
// decoded at once; a file that fails so is decoded again row by row, to
// find how many rows it holds.
struct Png_Model {
    bool read = false;     // the header and the chunks before the image data were read
    int width = 0, height = 0;
    bool rgb = false;      // colour types RGB, palette and RGBA
    bool alpha = false;    // grey+alpha, RGBA, or a tRNS chunk
    bool wide = false;     // 16 bits
    int rows_held = 0;     // the rows decoded before the file ended
    bool damaged = false;  // decoding ended for another reason than the file's end
    std::vector<uint16_t> rgba;  // four samples a pixel for the rows held
};
Png_Model decode_png_model(const std::string &path);

// The raster of a PNG written by the tool, decoded by libspng at once into
// the rows' layout of png_input.h (samples big-endian, as stored), with its
// channels and bit depth; empty when it cannot be decoded.
std::string decode_png_raster(const std::string &path, int *channels = nullptr, int *bit_depth = nullptr);

// What model_mosaic() gives: the PGM or PPM file, or the raster of a PNG
// output in the rows' layout of png_input.h (alpha kept).
enum class Model_Output { pnm, png_raster };

// The mosaic as the rules define it, pixel by pixel: the cells and the
// partial renders worked out here from the geometry text (a well-formed
// one) and the inputs, every pixel fetched with RGB_Pos_Input() from the
// input that covers it, or from its decode_png_model() for a PNG, and
// written in turn. The inputs are opened again for it, and left open.
std::string model_mosaic(Input_Table &input_table, const std::string &geometry,
                         Model_Output output = Model_Output::pnm);

// The same image, and what the writer must find of the inputs: by input
// number, the pixels missing and the renders that lie in another cell.
struct Model_Join {
    std::string image;
    std::vector<int64_t> missing;
    std::map<size_t, Raster_Result::Misplaced> misplaced;
};
Model_Join model_join(Input_Table &input_table, const std::string &geometry, Model_Output output = Model_Output::pnm);
