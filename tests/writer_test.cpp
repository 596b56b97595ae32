// SPDX-License-Identifier: MIT
// The mosaic writer, compared byte for byte with the per-pixel definition of
// the mosaic on a table of mosaics, plus its messages and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/fatal.h"
#include "images/open_input.h"
#include "images/fetch.h"
#include "output/image_format.h"
#include "output/output.h"
#include "raster/writer.h"
#include "support.h"

// preadv() as these tests see it. Defined here, it stands in for the
// library's in the whole test program: the system's own, or one that reads
// at most `most` bytes a call (as a network file system may, so that a read
// resumes inside a piece), or one that fails with `error` from its call
// number `after` on, or every read of the files in `failing` (by inode),
// or only the first read of file `once`, whichever thread reads them.
struct Preadv_Faults {
    size_t most = 0;
    int error = 0;
    std::atomic<int> after{0};
    std::vector<ino_t> failing;
    std::atomic<ino_t> once{0};
    void clear()
    {
        most = 0;
        error = 0;
        after = 0;
        failing.clear();
        once = 0;
    }
} preadv_faults;

extern "C" ssize_t preadv(int fd, const struct iovec *pieces, int count, off_t offset)
{
    if (preadv_faults.error && preadv_faults.after-- <= 0) {
        errno = preadv_faults.error;
        return -1;
    }
    struct stat info;
    if (ino_t once = preadv_faults.once.load(); once != 0 && fstat(fd, &info) == 0 && info.st_ino == once &&
                                                 preadv_faults.once.compare_exchange_strong(once, 0)) {
        errno = EIO;
        return -1;
    }
    if (!preadv_faults.failing.empty() && fstat(fd, &info) == 0 &&
        std::count(preadv_faults.failing.begin(), preadv_faults.failing.end(), info.st_ino) > 0) {
        errno = EIO;
        return -1;
    }
    if (preadv_faults.most == 0)
        return preadv2(fd, pieces, count, offset, 0);
    std::vector<iovec> fewer;
    for (size_t left = preadv_faults.most; left > 0 && count > 0; ++pieces, --count) {
        fewer.push_back({pieces->iov_base, std::min(left, pieces->iov_len)});
        left -= fewer.back().iov_len;
    }
    return preadv2(fd, fewer.data(), static_cast<int>(fewer.size()), offset, 0);
}

namespace {

// A table of one input record for a file that is not a tile: its raw bytes.
Input_Table raw_input(const std::string &path)
{
    Input_Table table;
    Input_Image &image = table.emplace_back();
    image.filename = table.names.add(path);
    image.stream = File_Handle(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return table;
}

// A file cut short by another process while the writer copies from it, as
// when a tile is rendered again during the join: the first kernel copy out
// of the armed file cuts it to `size` bytes before it starts.
struct Shrink_On_Copy {
    bool armed = false;
    std::string path;
    off_t size = 0;
} shrink_on_copy;

}  // namespace

// The test program's own sendfile() comes before the C library's.
extern "C" ssize_t sendfile(int out, int in, off_t *in_offset, size_t length)
{
    struct stat in_info, armed_info;
    if (shrink_on_copy.armed && fstat(in, &in_info) == 0 && stat(shrink_on_copy.path.c_str(), &armed_info) == 0 &&
        in_info.st_dev == armed_info.st_dev && in_info.st_ino == armed_info.st_ino) {
        shrink_on_copy.armed = false;
        if (truncate(shrink_on_copy.path.c_str(), shrink_on_copy.size) != 0)
            std::abort();
    }
    return syscall(SYS_sendfile, out, in, in_offset, length);
}

namespace {

struct Tile {
    int width, height;
    bool rgb;
    int maxval;
    long cut = -1;  // raster bytes kept; -1 keeps the whole raster
    // Raster bytes left once the writer first copies from the file inside
    // the kernel; -1 leaves it alone.
    long shrink = -1;
    // Only the raster bytes from lit_from to lit_to are the pattern's; the
    // others are zero, as around the region of a render. -1: all of them.
    long lit_from = -1, lit_to = -1;
    // A PNG of this colour type and bit depth instead (cut is then the
    // bytes of the file kept), with a tRNS chunk when trns.
    int png_type = -1;
    int png_depth = 8;
    bool trns = false;
    int png_flat_from = -1;  // all zero from this row on
};

Tile png_tile(int width, int height, int colour_type, int bit_depth, bool trns = false, long cut = -1)
{
    Tile tile{width, height, colour_type == 2 || colour_type == 3 || colour_type == 6, bit_depth == 16 ? 65535 : 255,
              cut};
    tile.png_type = colour_type;
    tile.png_depth = bit_depth;
    tile.trns = trns;
    return tile;
}

// The tile, lit only in raster bytes lit_from to lit_to (as stored, for a PNG).
Tile lit(Tile tile, long lit_from, long lit_to)
{
    tile.lit_from = lit_from;
    tile.lit_to = lit_to;
    return tile;
}

std::string tile_file(const Tile &tile, unsigned seed)
{
    if (tile.png_type >= 0) {
        Png_Shape shape{tile.width, tile.height, tile.png_type, tile.png_depth, tile.trns, tile.cut, false,
                      tile.png_flat_from, tile.lit_from, tile.lit_to};
        return write_file("tile.png", png_bytes(shape, seed));
    }
    size_t bytes = static_cast<size_t>(tile.width) * static_cast<size_t>(tile.height) * (tile.rgb ? 3 : 1) *
                   (tile.maxval > 255 ? 2 : 1);
    std::string raster = pattern(bytes, seed);
    if (tile.lit_from >= 0)
        for (size_t i = 0; i < raster.size(); ++i)
            if (static_cast<long>(i) < tile.lit_from || static_cast<long>(i) >= tile.lit_to)
                raster[i] = 0;
    if (tile.cut >= 0)
        raster.resize(static_cast<size_t>(tile.cut));
    // What the file keeps of the pixel it is cut inside is zero: a kernel
    // copy cannot take back the bytes it copied, so that pixel is black only
    // when they are.
    const long pixel_bytes = (tile.rgb ? 3 : 1) * (tile.maxval > 255 ? 2 : 1);
    for (long i = tile.shrink - tile.shrink % pixel_bytes; i < tile.shrink; ++i)
        raster[static_cast<size_t>(i)] = 0;
    const std::string path =
        write_file("tile.pnm", pnm(tile.rgb ? "P6" : "P5", tile.width, tile.height, tile.maxval, raster));
    if (tile.shrink >= 0) {
        const std::string header = pnm(tile.rgb ? "P6" : "P5", tile.width, tile.height, tile.maxval, "");
        shrink_on_copy = {true, path, static_cast<off_t>(header.size()) + tile.shrink};
    }
    return path;
}

struct Joined {
    std::string model;
    std::string written;
    std::string messages;
    std::string refused;  // the error of a join that was refused, else empty
};

// The table's keep_below for the tables load_inputs() makes, unless told:
// -1, the tool's own; 0 while an Inputs_Opened_Again lives, so that every
// input is closed after its header and opened again for its row of tiles.
long long tables_keep_below = -1;
struct Inputs_Opened_Again {
    Inputs_Opened_Again() { tables_keep_below = 0; }
    ~Inputs_Opened_Again() { tables_keep_below = -1; }
};

// keep_below as in the table: 0 closes every input after its header.
Input_Table load_inputs(const std::vector<std::string> &files, long long keep_below = tables_keep_below)
{
    Input_Table table;
    table.keep_below = keep_below;
    for (const std::string &file : files)
        create_input(file, table);
    return table;
}

// Buffers of a few bytes, so that every refill, flush and kernel copy edge
// happens on small mosaics; kept for the lifetime of the guard.
class Tiny_Buffers {
public:
    Tiny_Buffers() : saved_(buffer_sizes)
    {
        buffer_sizes.output = 64;
        buffer_sizes.scratch = 13;
        buffer_sizes.window_memory = 300;
        buffer_sizes.window_cache = 100;
        buffer_sizes.smallest_window = 20;
        buffer_sizes.largest_read_ahead_gap = 40;
        buffer_sizes.kernel_copy = 700;
        buffer_sizes.smallest_kernel_copy = 1;
        // Rows of region renders of up to 97 bytes on the readers, a few
        // rows a band, the readers' bytes between rows split up.
        buffer_sizes.band = 97;
        buffer_sizes.bands = 2;
        buffer_sizes.reader_scratch = 5;
    }
    ~Tiny_Buffers() { buffer_sizes = saved_; }

private:
    Buffer_Sizes saved_;
};

// The ways the writer may be set up: on one thread or on readers, with
// buffers of the default sizes or tiny ones.
struct Writer_Setup {
    const char *name;
    bool tiny;
    int reader_threads;
    size_t band;  // 0: as the buffers give it
};
const Writer_Setup writer_setups[] = {
    {"one thread", false, 0, 0},
    {"one thread, tiny buffers", true, 0, 0},
    {"readers", false, 3, 0},
    {"one reader, tiny buffers", true, 1, 0},
    {"four readers, tiny buffers, longer bands", true, 4, 600},
};

class Setup_Guard {
public:
    explicit Setup_Guard(const Writer_Setup &setup) : saved_(buffer_sizes)
    {
        if (setup.tiny)
            tiny_.emplace();
        buffer_sizes.reader_threads = setup.reader_threads;
        if (setup.band)
            buffer_sizes.band = setup.band;
    }
    ~Setup_Guard()
    {
        tiny_.reset();
        buffer_sizes = saved_;
    }

private:
    Buffer_Sizes saved_;
    std::optional<Tiny_Buffers> tiny_;
};

// The raster alone, written by write_raster() into a new file, and what
// the writer found of the inputs, with the model's of both.
struct Rastered {
    std::string raster;
    Raster_Result found;
    Model_Join model;
};

// With png, the raster is encoded as a PNG, which is decoded again, alpha
// and all.
Rastered raster_files(const std::string &geometry, const std::vector<std::string> &files, bool png = false)
{
    Input_Table table = load_inputs(files);
    Settings settings;
    settings.dimensions_string = geometry;
    Tiling tiling = layout_tiles(table, settings);
    const std::string path = scratch_dir() + (png ? "/rastered.png" : "/rastered.raw");
    Rastered rastered;
    {
        Output output(path, table, 0, buffer_sizes.output);
        if (png)
            output.encode_png(png_format(tiling), first_input_chunks(table));
        rastered.found = write_raster(table, tiling, output, buffer_sizes, [](int32_t) {});
        output.finish();
    }
    rastered.raster = png ? decode_png_raster(path) : read_file(path);
    for (const Input_Image &image : table)
        EXPECT_FALSE(image.stream.is_open());
    table = load_inputs(files);
    rastered.model = model_join(table, geometry, png ? Model_Output::png_raster : Model_Output::pnm);
    // The model's image without its three header lines.
    size_t header = 0;
    for (int line = 0; line < 3 && !png; ++line)
        header = rastered.model.image.find('\n', header) + 1;
    rastered.model.image.erase(0, header);
    return rastered;
}

std::string misplaced_text(const std::map<size_t, Raster_Result::Misplaced> &misplaced)
{
    std::string text;
    for (const auto &[input, render] : misplaced)
        if (render.found)
            text += format_text("%zu:(%d,%d) ", input, render.column, render.row);
    return text;
}

std::string missing_text(const std::vector<int64_t> &missing)
{
    std::string text;
    for (size_t i = 0; i < missing.size(); ++i)
        if (missing[i])
            text += format_text("%zu:%lld ", i, static_cast<long long>(missing[i]));
    return text;
}

// The raster, the pixels missing and the renders misplaced, against the model.
void expect_as_the_model(const Rastered &rastered, const std::string &what)
{
    EXPECT_TRUE(rastered.raster == rastered.model.image)
        << what << ": raster sizes " << rastered.raster.size() << " and " << rastered.model.image.size();
    EXPECT_EQ(missing_text(rastered.found.missing), missing_text(rastered.model.missing)) << what;
    EXPECT_EQ(misplaced_text(rastered.found.misplaced), misplaced_text(rastered.model.misplaced)) << what;
}

// Joins files into output (in the scratch directory): a PNG when its name
// ends in .png, whose raster is then compared.
Joined join_files(const std::string &geometry, const std::vector<std::string> &files,
                  const std::string &output = "joined.pnm")
{
    Input_Table table = load_inputs(files);
    Settings settings;
    settings.dimensions_string = geometry;
    settings.write_filename = scratch_dir() + "/" + output;
    std::remove(settings.write_filename->c_str());
    Tiling tiling = layout_tiles(table, settings);
    Joined joined;
    const bool png = output.size() > 4 && output.substr(output.size() - 4) == ".png";
    testing::internal::CaptureStderr();
    joined.refused = fatal_message([&] { write_mosaic(table, tiling, settings); });
    joined.messages = testing::internal::GetCapturedStderr();
    if (joined.refused == "<none>")
        joined.refused.clear();
    if (!joined.refused.empty()) {
        EXPECT_NE(access(settings.write_filename->c_str(), F_OK), 0) << "a refused join left its output";
        return joined;
    }
    joined.written = png ? decode_png_raster(*settings.write_filename) : read_file(*settings.write_filename);
    for (const Input_Image &image : table)
        EXPECT_FALSE(image.stream.is_open());
    // The model reads the files as they are after the join.
    table = load_inputs(files);
    joined.model = model_mosaic(table, geometry, png ? Model_Output::png_raster : Model_Output::pnm);
    return joined;
}

Joined join(const std::string &geometry, const std::vector<Tile> &tiles, const std::string &output = "joined.pnm")
{
    std::vector<std::string> files;
    unsigned seed = 1;
    for (const Tile &tile : tiles)
        files.push_back(tile_file(tile, seed++));
    Joined joined = join_files(geometry, files, output);
    // Nothing is copied inside the kernel into a PNG output.
    if (output.find(".png") == std::string::npos &&
        (joined.refused.empty() || joined.refused.find(" changed while the image was joined\n") != std::string::npos)) {
        EXPECT_FALSE(shrink_on_copy.armed) << "the tile to cut short was never copied in the kernel";
    }
    shrink_on_copy.armed = false;
    return joined;
}

std::string first_difference(const Joined &joined)
{
    if (joined.written.size() != joined.model.size())
        return "sizes " + std::to_string(joined.written.size()) + " and " + std::to_string(joined.model.size());
    auto at = std::mismatch(joined.written.begin(), joined.written.end(), joined.model.begin()).first;
    return "first difference at byte " + std::to_string(at - joined.written.begin());
}

std::vector<Tile> repeat(int count, Tile tile)
{
    return std::vector<Tile>(static_cast<size_t>(count), tile);
}

struct Mosaic_Case {
    const char *name;
    std::string geometry;
    std::vector<Tile> tiles;
};

// Failures name the case, not its bytes.
void PrintTo(const Mosaic_Case &c, std::ostream *os) { *os << c.name; }

const Mosaic_Case mosaic_cases[] = {
    {"grey_2x2", "64:64:128:128", repeat(4, {64, 64, false, 255})},
    {"colour_clipped_right_and_bottom", "64:64:100:100", repeat(4, {64, 64, true, 255})},
    {"grey_and_colour", "16:8:32:8", {{16, 8, false, 255}, {16, 8, true, 255}}},
    {"16_bit_grey_and_8_bit_colour",
     "20:10:40:20",
     {{20, 10, false, 65535}, {20, 10, true, 255}, {20, 10, true, 255}, {20, 10, false, 65535}}},
    {"16_bit_colour", "9:7:18:14", repeat(4, {9, 7, true, 4095})},
    {"8_bit_grey_into_16_bit_grey", "5:5:10:5", {{5, 5, false, 255}, {5, 5, false, 300}}},
    {"8_bit_grey_into_16_bit_colour", "5:5:10:5", {{5, 5, false, 100}, {5, 5, true, 1000}}},
    {"8_bit_colour_into_16_bit_colour", "5:5:10:5", {{5, 5, true, 255}, {5, 5, true, 1000}}},
    {"partial_renders_totals_left_out", "32:16", repeat(4, {64, 32, true, 255})},
    {"strips_of_full_width", "48:10:48:30", repeat(3, {48, 10, false, 255})},
    {"partial_and_tiles_mixed",
     "10:10:30:20",
     {{10, 10, false, 255}, {30, 20, true, 255}, {12, 11, false, 255}, {10, 10, true, 65535}, {30, 20, false, 255},
      {10, 10, false, 255}}},
    {"large_tiles_larger_than_one_tile", "40:30:80:60", repeat(4, {70, 50, true, 255})},
    {"first_input_wider_than_the_rest", "64:64", {{128, 128, false, 255}, {64, 64, false, 255}, {64, 64, false, 255}, {64, 64, false, 255}}},
    {"extra_inputs_unread", "8:8:16:8", {{8, 8, false, 255}, {8, 8, false, 255}, {8, 8, true, 65535}}},
    {"truncated_rows", "32:32:64:32", {{32, 32, true, 255, 32 * 3 * 20}, {32, 32, true, 255}}},
    {"cut_inside_a_pixel", "8:4:16:4", {{8, 4, true, 255, 3 * 8 + 4}, {8, 4, false, 255, 10}}},
    {"cut_inside_a_16_bit_sample", "8:4:16:4", {{8, 4, false, 65535, 2 * 9 + 1}, {8, 4, true, 65535, 6 * 5 + 3}}},
    {"empty_raster", "4:4:8:4", {{4, 4, true, 255, 0}, {4, 4, false, 255}}},
    {"many_tile_columns", "3:2:900:4", repeat(600, {3, 2, false, 255})},
    {"output_of_several_buffers", "300:300:600:600",
     {{300, 300, true, 255}, {300, 300, false, 65535}, {300, 300, true, 65535}, {300, 300, false, 255}}},
    {"run_wider_than_one_piece", "45000:2:90000:2", {{45000, 2, false, 255}, {45000, 2, true, 65535}}},
    {"tall_thin_tiles", "1:97:3:200", repeat(9, {1, 97, true, 255})},
    // Partial renders with their rows in place, and the older kind that
    // holds only its tile's rows, told apart by the rows the file holds.
    {"in_place_row_strips_totals_left_out", "20:5", repeat(4, {20, 20, true, 255})},
    {"in_place_regions_2x2_16_bit", "10:8:20:16", repeat(4, {20, 16, true, 65535})},
    // The rows of a region are read with the bytes between them (split over
    // the scratch buffer when it is the smaller), or one run at a time when
    // those bytes are many.
    {"in_place_regions_3x2", "10:4:30:8", repeat(6, {30, 8, false, 255})},
    {"in_place_regions_cut_inside_a_gap", "10:4:30:8", repeat(6, {30, 8, false, 255, 30 * 5 + 15})},
    {"in_place_regions_with_long_gaps", "10000:2:20000:4", repeat(4, {20000, 4, true, 255})},
    {"partial_with_exactly_tile_height_rows", "10:8:20:16", repeat(4, {20, 16, true, 255, 20 * 8 * 3})},
    {"partial_with_fewer_rows_than_a_tile", "10:8:20:16", repeat(4, {20, 16, false, 255, 20 * 5})},
    {"partial_with_a_row_more_than_a_tile_cut_short", "10:8:20:16", repeat(4, {20, 16, true, 255, 20 * 9 * 3 + 7})},
    {"partial_with_tile_height_rows_and_a_part_row", "10:8:20:16", repeat(4, {20, 16, true, 255, 20 * 8 * 3 + 7})},
    // In the bottom row, cut to 4 rows at the image's edge, a strip of a
    // tile's 8 rows is the older kind: the tile height tells, not the cut.
    {"strip_of_tile_height_rows_in_the_cut_bottom_row", "10:8:20:12",
     {{20, 12, true, 255}, {20, 12, true, 255}, {20, 12, true, 255, 20 * 8 * 3}, {20, 12, true, 255, 20 * 8 * 3}}},
    {"in_place_and_strip_only_mixed", "6:4:6:12", {{6, 12, false, 255}, {6, 12, false, 255, 24}, {6, 12, true, 300}}},
    // Edge tiles only as large as what they cover, as pamdice cuts them.
    {"edge_tiles_as_small_as_they_cover", "10:10:25:12",
     {{10, 10, true, 255}, {10, 10, true, 255}, {5, 10, true, 255}, {10, 2, true, 255}, {10, 2, true, 255}, {5, 2, true, 255}}},
    {"edge_tile_one_column_image_smaller_than_a_tile", "10:10:4:3", {{4, 3, false, 255}}},
    // Mixed maximum values: every sample keeps its value.
    {"8_bit_into_16_bit_of_maxval_1000", "5:5:10:5", {{5, 5, false, 255}, {5, 5, false, 1000}}},
    {"16_bit_into_16_bit_of_another_maxval", "5:5:10:5", {{5, 5, true, 65535}, {5, 5, true, 1000}}},
    {"4_bit_into_8_bit", "5:5:10:5", {{5, 5, true, 15}, {5, 5, false, 255}}},
    // Bands copied inside the kernel: strips as wide as the image.
    {"full_width_strips_copied", "300:100:300:400", repeat(4, {300, 100, true, 255})},
    {"full_width_strip_cut_inside_a_pixel", "300:100:300:300",
     {{300, 100, true, 255}, {300, 100, true, 255, 300 * 3 * 50 + 4}, {300, 100, true, 255, 0}}},
    {"in_place_strips_copied_16_bit_grey", "256:70:256:280", repeat(4, {256, 280, false, 65535})},
    {"full_width_strips_needing_conversion", "300:100:300:200", {{300, 100, false, 255}, {300, 100, true, 255}}},
    {"strips_wider_than_the_image", "300:100:200:200", repeat(2, {300, 100, true, 255})},
    // A strip cut short inside a pixel while its band is copied: the copy
    // stops there, and the rest of that pixel and of the band is black.
    {"strip_cut_inside_a_pixel_while_copied", "300:100:300:200",
     {{300, 100, true, 255}, {300, 100, true, 255, -1, 300 * 3 * 50 + 4}}},
    {"strip_cut_inside_a_16_bit_sample_while_copied", "400:100:400:200",
     {{400, 100, false, 65535}, {400, 100, false, 65535, -1, 400 * 2 * 60 + 1}}},
    // Totals left out: a full-width input lower than the first is still a
    // partial render, read at its column in the whole image.
    {"partial_lower_than_the_defaulted_height", "64:64",
     {{128, 128, false, 255}, {128, 64, false, 255}, {64, 64, false, 255}, {64, 64, false, 255}}},
    // Lists of column widths and row heights: uneven cells, each tile cut to
    // its own cell (read straight into the output where the formats agree).
    {"lists_3x3_cut_to_size", "5,6,6:3,4,4",
     {{5, 3, true, 255}, {6, 3, true, 255}, {6, 3, true, 255}, {5, 4, true, 255}, {6, 4, true, 255},
      {6, 4, true, 255}, {5, 4, true, 255}, {6, 4, true, 255}, {6, 4, true, 255}}},
    {"lists_3x3_totals_given_mixed_formats", "5,6,6:3,4,4:17:11",
     {{5, 3, true, 255}, {6, 3, false, 255}, {6, 3, true, 65535}, {5, 4, false, 65535}, {6, 4, true, 255},
      {6, 4, false, 255}, {5, 4, true, 1000}, {6, 4, true, 255}, {6, 4, false, 15}}},
    {"lists_tiles_larger_than_their_cells", "4,3:2,5", {{9, 9, false, 255}, {5, 6, false, 255}, {4, 5, false, 255}, {3, 7, false, 255}}},
    {"lists_region_renders_in_place", "5,6,6:3,4,4", repeat(9, {17, 11, true, 255})},
    {"lists_region_renders_in_place_16_bit", "5,6,6:3,4,4:17:11", repeat(9, {17, 11, false, 65535})},
    {"lists_extra_input_of_the_first_sizes", "5,6:3,4", repeat(5, {6, 4, false, 255})},
    {"list_of_widths_beside_tile_rows_cut_at_the_edge", "3,5:4:8:10",
     {{3, 4, true, 255}, {5, 4, true, 255}, {3, 4, true, 255}, {5, 4, true, 255}, {3, 2, true, 255}, {5, 2, true, 255}}},
    {"list_of_heights_beside_tile_columns_cut_at_the_edge", "7:2,3:10",
     {{7, 2, false, 255}, {3, 2, false, 255}, {7, 3, false, 255}, {3, 3, false, 255}}},
    {"list_of_many_columns", "1,2,3,4,5,6,7,8,9,10,11,12:2", repeat(12, {12, 2, true, 255})},
    // Old-style partial renders under a list of row heights: full-size
    // headers over only their own row's rows, 3, 4 and 4 of them.
    {"list_strips_holding_their_rows_only", "17:3,4,4",
     {{17, 11, true, 255, 17 * 3 * 3}, {17, 11, true, 255, 17 * 4 * 3}, {17, 11, true, 255, 17 * 4 * 3}}},
    // Each partial render is told by its own row's height: 5 rows are more
    // than the first row's 2 (in place), not more than the second's 6.
    {"list_partial_told_by_its_own_row_height", "17:2,6",
     {{17, 8, false, 255, 17 * 5}, {17, 8, false, 255, 17 * 5}}},
    // Full-width strips under a list of heights, copied in the kernel.
    {"list_full_width_strips_copied", "300:100,50,150:300:300",
     {{300, 100, true, 255}, {300, 50, true, 255}, {300, 150, true, 255}}},
    {"list_in_place_strips_copied", "256:70,30,100", repeat(3, {256, 200, false, 65535})},
    // Renders that hold nothing in their cells: each lit only in a stretch of
    // one row, in another cell (misplaced), in its own, nowhere (a black
    // render), or only outside the image.
    {"misplaced_region_render", "10:8:20:16",
     {{20, 16, true, 255, -1, -1, 156, 168}, {20, 16, true, 255}, {20, 16, true, 255}, {20, 16, true, 255}}},
    {"misplaced_render_lit_only_in_the_last_row", "10:8:20:16",
     {{20, 16, true, 255, -1, -1, 20 * 15 * 3 + 3, 20 * 15 * 3 + 9}, {20, 16, true, 255}, {20, 16, true, 255},
      {20, 16, true, 255}}},
    {"region_renders_in_the_wrong_order", "10:8:20:16",
     {{20, 16, true, 255, -1, -1, 570, 600}, {20, 16, true, 255, -1, -1, 0, 30},
      {20, 16, true, 255, -1, -1, 210, 240}, {20, 16, true, 255, -1, -1, 630, 660}}},
    {"black_render_all_over", "10:8:20:16",
     {{20, 16, true, 255}, {20, 16, true, 255, -1, -1, 0, 0}, {20, 16, true, 255}, {20, 16, true, 255}}},
    {"render_lit_only_outside_the_image", "10:8:20:16",
     {{22, 16, true, 255, -1, -1, 258, 264}, {22, 16, true, 255}, {22, 16, true, 255}, {22, 16, true, 255}}},
    {"render_lit_only_below_the_image", "10:8:20:16",
     {{20, 18, true, 255, -1, -1, 20 * 16 * 3 + 3, 20 * 16 * 3 + 9}, {20, 18, true, 255}, {20, 18, true, 255},
      {20, 18, true, 255}}},
    {"misplaced_render_whose_samples_are_converted", "10:8:20:16",
     {{20, 16, false, 255, -1, -1, 52, 56}, {20, 16, true, 255}, {20, 16, false, 65535, -1, -1, 0, 2},
      {20, 16, true, 255}}},
    {"misplaced_render_far_apart", "10000:2:20000:4",
     {{20000, 4, true, 255, -1, -1, 30000, 30012}, {20000, 4, true, 255}, {20000, 4, true, 255},
      {20000, 4, true, 255}}},
    // A render that ends before its cell: missing, and misplaced too where
    // it holds something.
    {"render_cut_before_its_cell", "10:4:20:12",
     {{20, 12, true, 255}, {20, 12, true, 255}, {20, 12, true, 255}, {20, 12, true, 255},
      {20, 12, true, 255, 20 * 6 * 3}, {20, 12, true, 255, 20 * 6 * 3, -1, 0, 0}}},
    // Full-width renders copied inside the kernel: a band whose first row
    // is zero is looked at whole.
    {"misplaced_render_copied", "256:70:256:280",
     {{256, 280, false, 65535}, {256, 280, false, 65535, -1, -1, 0, 512 * 10}, {256, 280, false, 65535},
      {256, 280, false, 65535, -1, -1, 512 * 209, 512 * 209 + 2}}},
    // Older strips: below the top row, one that holds only zeros is a render
    // cut at its row's height, its whole cell missing; in the top row it is
    // read as it stands.
    {"zero_strips", "10:8:20:24",
     {{20, 24, true, 255}, {20, 24, true, 255, 20 * 8 * 3, -1, 0, 0}, {20, 24, true, 255, 20 * 8 * 3, -1, 0, 0},
      {20, 24, true, 255, 20 * 8 * 3}, {20, 24, true, 255, 20 * 5 * 3, -1, 0, 0},
      {20, 24, true, 255, 20 * 8 * 3, -1, 20 * 7 * 3, 20 * 7 * 3 + 1}}},
    {"zero_strips_copied", "256:70:256:280",
     {{256, 280, false, 255, 256 * 70}, {256, 280, false, 255, 256 * 70, -1, 0, 0},
      {256, 280, false, 255, 256 * 70, -1, 256 * 69 + 255, 256 * 70}, {256, 280, false, 255, 256 * 30, -1, 0, 0}}},
    // PNG tiles of every colour type and bit depth, with and without tRNS,
    // among PGM and PPM tiles.
    {"png_grey_of_every_depth", "13:9:65:9",
     {png_tile(13, 9, 0, 1), png_tile(13, 9, 0, 2), png_tile(13, 9, 0, 4), png_tile(13, 9, 0, 8), png_tile(13, 9, 0, 16)}},
    {"png_palettes_of_every_depth", "13:9:52:9",
     {png_tile(13, 9, 3, 1), png_tile(13, 9, 3, 2), png_tile(13, 9, 3, 4, true), png_tile(13, 9, 3, 8)}},
    {"png_colour_and_alpha", "7:5:21:10",
     {png_tile(7, 5, 2, 8), png_tile(7, 5, 2, 16), png_tile(7, 5, 4, 8), png_tile(7, 5, 4, 16), png_tile(7, 5, 6, 8),
      png_tile(7, 5, 6, 16)}},
    {"png_with_trns_keys", "13:9:52:9",
     {png_tile(13, 9, 0, 2, true), png_tile(13, 9, 0, 16, true), png_tile(13, 9, 2, 8, true), png_tile(13, 9, 2, 16, true)}},
    {"png_among_pgm_and_ppm", "10:6:30:12",
     {{10, 6, false, 255}, png_tile(10, 6, 2, 8), {10, 6, true, 65535}, png_tile(10, 6, 4, 8), {10, 6, true, 255},
      png_tile(10, 6, 0, 16)}},
    {"png_8_bit_into_16_bit", "5:5:10:5", {png_tile(5, 5, 6, 8), png_tile(5, 5, 0, 16)}},
    {"png_larger_than_their_cells", "4,3:2,5", {png_tile(9, 9, 2, 8), png_tile(5, 6, 0, 8), png_tile(4, 5, 6, 16), png_tile(3, 7, 3, 8)}},
    {"png_edge_tiles_as_small_as_they_cover", "10:10:25:12",
     {png_tile(10, 10, 2, 8), png_tile(10, 10, 2, 8), png_tile(5, 10, 2, 8), png_tile(10, 2, 2, 8), png_tile(10, 2, 2, 8),
      png_tile(5, 2, 2, 8)}},
    // Region renders as PNG, read in place whatever their length: their
    // rows above each cell are decoded and dropped.
    {"png_region_renders_3x3_lists", "5,6,6:3,4,4", repeat(9, png_tile(17, 11, 2, 8))},
    {"png_region_renders_16_bit_in_place", "10:8:20:16", repeat(4, png_tile(20, 16, 2, 16))},
    // Black below their regions, these PNGs are shorter than a tile's rows
    // would be as PGM: still read in place.
    {"png_region_renders_shorter_than_their_rows", "10:4:20:8", repeat(4, [] {
         Tile tile = png_tile(20, 8, 2, 8);
         tile.png_flat_from = 2;
         return tile;
     }())},
    {"png_row_strips_totals_left_out", "20:5", repeat(4, png_tile(20, 20, 6, 8))},
    {"png_full_width_strips", "300:100:300:300", repeat(3, png_tile(300, 100, 2, 8))},
    {"png_partial_lower_than_the_defaulted_height", "64:64",
     {{128, 128, false, 255}, png_tile(128, 64, 0, 8), {64, 64, false, 255}, png_tile(128, 64, 0, 8)}},
    {"png_and_ppm_region_renders_mixed", "6:4:12:8",
     {png_tile(12, 8, 2, 8), {12, 8, true, 255}, {12, 8, true, 255}, png_tile(12, 8, 0, 8)}},
    // Cut short: the rows before the cut, the rest black; a file that ends
    // with its header holds no row.
    {"png_cut_inside_the_image_data", "40:30:80:30", {png_tile(40, 30, 2, 8, false, 700), png_tile(40, 30, 2, 8)}},
    {"png_regions_cut_short", "10:8:20:16", {png_tile(20, 16, 2, 8, false, 600), png_tile(20, 16, 2, 8, false, 300),
                                             png_tile(20, 16, 6, 16, false, 1500), png_tile(20, 16, 0, 8)}},
    {"png_cut_behind_its_header", "6:4:12:4", {png_tile(6, 4, 2, 8, false, 8 + 25 + 8), png_tile(6, 4, 2, 8)}},
    {"png_extra_inputs_unread", "8:8:16:8", {png_tile(8, 8, 0, 8), png_tile(8, 8, 0, 8), png_tile(8, 8, 6, 16)}},
    // PNG renders that hold nothing in their cells, their rows decoded again
    // to find where they lie; beside an RGBA one, whose alpha a PNG output
    // keeps and which gives the others a full alpha of their own.
    {"png_misplaced_region_render", "10:8:20:16",
     {lit(png_tile(20, 16, 2, 8), 156, 168), png_tile(20, 16, 2, 8), png_tile(20, 16, 6, 8), lit(png_tile(20, 16, 0, 16), 0, 0)}},
    {"png_region_renders_in_the_wrong_order", "10:8:20:16",
     {lit(png_tile(20, 16, 2, 8), 570, 600), lit(png_tile(20, 16, 2, 8), 0, 30), lit(png_tile(20, 16, 2, 8), 210, 240),
      lit(png_tile(20, 16, 2, 8), 630, 660)}},
    {"ppm_misplaced_beside_rgba_png", "10:8:20:16",
     {{20, 16, true, 255, -1, -1, 156, 168}, png_tile(20, 16, 6, 8), {20, 16, true, 255}, {20, 16, true, 255}}},
    {"png_render_lit_only_below_the_image", "10:8:20:16",
     {lit(png_tile(20, 18, 2, 8), 20 * 17 * 3, 20 * 17 * 3 + 6), png_tile(20, 18, 2, 8), png_tile(20, 18, 2, 8),
      png_tile(20, 18, 2, 8)}},
};

class Mosaic : public testing::TestWithParam<Mosaic_Case> {};

// A tile cut short while the writer copies it has changed since its header
// was read: the copy stops at its end, and the run is refused once its row
// is read. True for such a case, after checking that it was refused so.
bool refused_as_changed(const Mosaic_Case &c, const std::string &refused)
{
    if (std::none_of(c.tiles.begin(), c.tiles.end(), [](const Tile &tile) { return tile.shrink >= 0; }))
        return false;
    EXPECT_NE(refused.find(" changed while the image was joined\n"), std::string::npos) << refused;
    return true;
}

TEST_P(Mosaic, MatchesThePerPixelDefinition)
{
    const Mosaic_Case &c = GetParam();
    Joined joined = join(c.geometry, c.tiles);
    if (refused_as_changed(c, joined.refused))
        return;
    ASSERT_EQ(joined.refused, "");
    EXPECT_TRUE(joined.written == joined.model) << first_difference(joined);
}

// With tiny buffers, and every input opened again for its row of tiles.
TEST_P(Mosaic, MatchesThePerPixelDefinitionWithTinyBuffers)
{
    const Mosaic_Case &c = GetParam();
    Tiny_Buffers tiny;
    Inputs_Opened_Again reopened;
    Joined joined = join(c.geometry, c.tiles);
    if (refused_as_changed(c, joined.refused))
        return;
    ASSERT_EQ(joined.refused, "");
    EXPECT_TRUE(joined.written == joined.model) << first_difference(joined);
}

// The same mosaics into a PNG: the raster decoded is the model's, alpha
// kept; refused before anything is written where an input the image needs
// has a maximum value a PNG cannot hold.
TEST_P(Mosaic, IntoAPngMatchesThePerPixelDefinition)
{
    const Mosaic_Case &c = GetParam();
    std::string refused;
    for (size_t n = 0; n < c.tiles.size() && refused.empty(); ++n)
        if (c.tiles[n].maxval != 255 && c.tiles[n].maxval != 65535)
            refused = std::to_string(c.tiles[n].maxval);
    Tiny_Buffers tiny;
    Joined joined = join(c.geometry, c.tiles, "joined.png");
    if (!refused.empty() && c.name != std::string("extra_inputs_unread")) {
        EXPECT_NE(joined.refused.find("has maxval " + refused + ", which a PNG cannot hold\n"), std::string::npos)
            << joined.refused;
        return;
    }
    ASSERT_EQ(joined.refused, "");
    EXPECT_FALSE(joined.written.empty());
    EXPECT_TRUE(joined.written == joined.model) << first_difference(joined);
}

// Every way of setting the writer up writes the same raster and finds the
// same of the inputs: the pixels missing, the renders that lie elsewhere.
TEST_P(Mosaic, FindsWhatThePerPixelDefinitionFinds)
{
    const Mosaic_Case &c = GetParam();
    std::vector<std::string> files;
    unsigned seed = 1;
    for (const Tile &tile : c.tiles)
        files.push_back(tile_file(tile, seed++));
    for (const Writer_Setup &setup : writer_setups) {
        // A file to cut short while it is copied is cut anew for each setup.
        for (size_t i = 0; i < c.tiles.size(); ++i)
            if (c.tiles[i].shrink >= 0)
                files[i] = tile_file(c.tiles[i], static_cast<unsigned>(i + 1));
        Setup_Guard guard(setup);
        if (refused_as_changed(c, fatal_message([&] { raster_files(c.geometry, files); }))) {
            shrink_on_copy.armed = false;
            continue;
        }
        expect_as_the_model(raster_files(c.geometry, files), setup.name);
        // Into a PNG, where the tiles' maximum values allow it: the alpha
        // the output adds is no pixel of a render's.
        const bool png_holds_them = std::all_of(c.tiles.begin(), c.tiles.end(), [](const Tile &tile) {
            return tile.maxval == 255 || tile.maxval == 65535;
        });
        if (png_holds_them && c.tiles.size() < 100)
            expect_as_the_model(raster_files(c.geometry, files, true), std::string(setup.name) + ", into a PNG");
        shrink_on_copy.armed = false;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Mosaic, testing::ValuesIn(mosaic_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// Random mosaics: sizes, formats, partial renders and cut rasters mixed.
TEST(Mosaic, RandomMosaicsMatchThePerPixelDefinition)
{
    std::mt19937 random(20261222);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const int maxvals[] = {15, 255, 255, 1000, 65535};
    for (int round = 0; round < 80; ++round) {
        int tile_width = pick(1, 40), tile_height = pick(1, 30);
        int total_width = pick(1, 120), total_height = pick(1, 90);
        int across = (total_width + tile_width - 1) / tile_width, down = (total_height + tile_height - 1) / tile_height;
        std::vector<Tile> tiles;
        for (int i = 0; i < across * down + pick(0, 1); ++i) {
            Tile tile{tile_width + pick(0, 3), tile_height + pick(0, 3), pick(0, 1) == 1, maxvals[pick(0, 4)]};
            // An edge tile as small as what it covers.
            if (i < across * down && i % across == across - 1 && pick(0, 1))
                tile.width = std::min(tile.width, total_width - (across - 1) * tile_width);
            if (i < across * down && i / across == down - 1 && pick(0, 1))
                tile.height = std::min(tile.height, total_height - (down - 1) * tile_height);
            if (pick(0, 5) == 0) {
                tile.width = std::max(total_width, tile_width) + pick(0, 5);
                tile.height = std::max(total_height, tile_height) + pick(0, 3);
            }
            if (pick(0, 6) == 0)
                tile.cut = pick(0, tile.width * tile.height * 6);
            tiles.push_back(tile);
        }
        std::string geometry = std::to_string(tile_width) + ":" + std::to_string(tile_height) + ":" +
                               std::to_string(total_width) + ":" + std::to_string(total_height);
        Joined joined = join(geometry, tiles);
        ASSERT_TRUE(joined.written == joined.model) << "round " << round << " geometry " << geometry;
        Tiny_Buffers tiny;
        joined = join(geometry, tiles);
        ASSERT_TRUE(joined.written == joined.model) << "tiny buffers, round " << round << " geometry " << geometry;
    }
}

TEST(Mosaic, HeaderAndQuartersOfFourGreyTiles)
{
    Joined joined = join("2:2:4:4", repeat(4, {2, 2, false, 255}));
    // Each tile's raster is pattern(4, n) for tile n = 1..4.
    std::string p[5];
    for (unsigned n = 1; n <= 4; ++n)
        p[n] = pattern(4, n);
    std::string expected = "P5\n4 4\n255\n" + p[1].substr(0, 2) + p[2].substr(0, 2) + p[1].substr(2, 2) +
                           p[2].substr(2, 2) + p[3].substr(0, 2) + p[4].substr(0, 2) + p[3].substr(2, 2) +
                           p[4].substr(2, 2);
    EXPECT_EQ(joined.written, expected);
}

TEST(Mosaic, SamplesKeepTheirBytesAndGreyBecomesThreeSamples)
{
    std::string grey16 = write_file("g.pgm", pnm("P5", 1, 1, 65535, "\x12\x34"));
    std::string colour8 = write_file("c.ppm", pnm("P6", 1, 1, 255, "\x0a\x14\x1e"));
    Input_Table table;
    create_input(grey16, table);
    create_input(colour8, table);
    Settings settings;
    settings.dimensions_string = "1:1:2:1";
    settings.write_filename = scratch_dir() + "/bytes.ppm";
    Tiling tiling = layout_tiles(table, settings);
    testing::internal::CaptureStderr();
    write_mosaic(table, tiling, settings);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(*settings.write_filename),
              std::string("P6\n2 1\n65535\n\x12\x34\x12\x34\x12\x34\x00\x0a\x00\x14\x00\x1e", 25));
}

// Standard output of every kind the band copy meets: a file, a file on
// another file system, a file opened for appending (which sendfile()
// refuses: the buffered writer does it all).
TEST(Mosaic, BandsReachEveryKindOfStandardOutput)
{
    Tiny_Buffers tiny;
    std::vector<std::string> files;
    for (unsigned seed = 1; seed <= 3; ++seed)
        files.push_back(tile_file({300, 100, true, 255, seed == 3 ? 300 * 3 * 40 + 2 : -1}, seed));
    const std::string appended = scratch_dir() + "/appended.ppm";
    const struct {
        const char *name;
        std::function<int()> open_output;
        std::string prefix;
    } outputs[] = {
        {"file", [] { return open((scratch_dir() + "/plain.ppm").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644); }, ""},
        {"memfd", [] { return memfd_create("stdout", 0); }, ""},
        {"appended", [&] {
             int fd = open(appended.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0644);
             return write(fd, "abc", 3) == 3 ? fd : -1;
         }, "abc"},
    };
    for (const auto &output : outputs) {
        Input_Table table;
        for (const std::string &file : files)
            create_input(file, table);
        Settings settings;
        settings.dimensions_string = "300:100:300:300";
        Tiling tiling = layout_tiles(table, settings);
        const std::string model = output.prefix + model_mosaic(table, *settings.dimensions_string);
        int fd = output.open_output();
        ASSERT_GE(fd, 0) << output.name;
        std::fflush(stdout);
        int saved = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
        testing::internal::CaptureStderr();
        write_mosaic(table, tiling, settings);
        testing::internal::GetCapturedStderr();
        dup2(saved, STDOUT_FILENO);
        close(saved);
        std::string written(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
        EXPECT_EQ(pread(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
        close(fd);
        EXPECT_TRUE(written == model) << output.name;
    }
}

TEST(Mosaic, WarnsOfTilesCutShortAndInputsNotUsed)
{
    std::string cut = tile_file({4, 2, false, 255, 5}, 1);             // 3 of its 8 pixels are missing
    std::string colour_cut = tile_file({4, 2, true, 255, 3 * 4 + 2}, 2);  // its second row is missing
    std::string whole = tile_file({4, 2, false, 255}, 3);
    // Each -i counts on its own, also when it names the same file again.
    Joined joined = join_files("4:2:12:2", {cut, colour_cut, cut, whole});
    EXPECT_EQ(joined.messages, "\nCombining 4 tiles into one image...\n"
                               "\nWarning: file " + cut + " is cut short: 3 missing pixels were written black"
                               "\nWarning: file " + colour_cut + " is cut short: 4 missing pixels were written black"
                               "\nWarning: file " + cut + " is cut short: 3 missing pixels were written black"
                               "\nWarning: 1 of the input files are not used (the image needs 3)"
                               "\nFinished!\n");

    // A strip cut short is counted alike when its band is copied in the kernel.
    Tiny_Buffers tiny;
    std::string strip = tile_file({300, 100, true, 255, 300 * 3 * 50 + 4}, 4);
    std::string empty = tile_file({300, 100, true, 255, 0}, 5);
    joined = join_files("300:100:300:300", {tile_file({300, 100, true, 255}, 6), strip, empty});
    EXPECT_TRUE(joined.written == joined.model) << first_difference(joined);
    EXPECT_NE(joined.messages.find("\nWarning: file " + strip + " is cut short: 14999 missing pixels were written black"
                                   "\nWarning: file " + empty + " is cut short: 30000 missing pixels were written black"
                                   "\nFinished!\n"),
              std::string::npos)
        << joined.messages;
}

// A PNG cut short is counted by the rows it lacks; alpha dropped from a PGM
// or PPM output is told for each input the image needs, in input order after
// its cut-short warning, and never for a PNG output, which keeps it.
TEST(Mosaic, WarnsOfPngCutShortAndOfAlphaDropped)
{
    // libspng's encoder writes IDAT chunks of 8 KiB: the cut leaves one whole.
    const std::string cut_rgba = tile_file(png_tile(200, 30, 6, 8, false, 12000), 1);
    const std::string grey_alpha = tile_file(png_tile(200, 30, 4, 16), 2);
    const std::string keyed = tile_file(png_tile(200, 30, 2, 8, true), 3);
    const std::string cut_ppm = tile_file({200, 30, true, 255, 200 * 3 * 29}, 4);
    const std::string unused_alpha = tile_file(png_tile(200, 30, 6, 8), 5);
    const std::vector<std::string> files = {cut_rgba, grey_alpha, keyed, cut_ppm, unused_alpha};
    const int held = decode_png_model(cut_rgba).rows_held;
    ASSERT_GT(held, 0);
    ASSERT_LT(held, 30);
    const std::string cut_short = "Warning: file " + cut_rgba + " is cut short: " + std::to_string(200 * (30 - held)) +
                                  " missing pixels were written black";
    const std::string ppm_short = "Warning: file " + cut_ppm + " is cut short: 200 missing pixels were written black";
    auto dropped = [](const std::string &file) {
        return "Warning: file " + file + " has an alpha channel, which a PGM/PPM image cannot hold: it was dropped";
    };
    Joined joined = join_files("200:30:800:30", files);
    EXPECT_TRUE(joined.written == joined.model) << first_difference(joined);
    EXPECT_EQ(joined.messages, "\nCombining 5 tiles into one image...\n"
                               "\n" + cut_short + "\n" + dropped(cut_rgba) + "\n" + dropped(grey_alpha) + "\n" +
                                   dropped(keyed) + "\n" + ppm_short +
                                   "\nWarning: 1 of the input files are not used (the image needs 4)"
                                   "\nFinished!\n");

    joined = join_files("200:30:800:30", files, "joined.png");
    EXPECT_TRUE(joined.written == joined.model) << first_difference(joined);
    EXPECT_EQ(joined.messages, "\nCombining 5 tiles into one image...\n"
                               "\n" + cut_short + "\n" + ppm_short +
                                   "\nWarning: 1 of the input files are not used (the image needs 4)"
                                   "\nFinished!\n");
}

TEST(Mosaic, EightBitSamplesKeepTheirValuesInASixteenBitOutput)
{
    std::string grey8 = write_file("g.pgm", pnm("P5", 1, 1, 255, "\xc8"));
    std::string grey1000 = write_file("k.pgm", pnm("P5", 1, 1, 1000, "\x03\xe8"));
    Joined joined = join_files("1:1:2:1", {grey8, grey1000});
    EXPECT_EQ(joined.written, std::string("P5\n2 1\n1000\n\x00\xc8\x03\xe8", 16));
}

TEST(PixelFetch, PositionsAndShortReads)
{
    std::string raster = pattern(64 * 64, 9);
    Input_Table table;
    create_input(write_file("g.pgm", pnm("P5", 64, 64, 255, raster)), table);
    create_input(write_file("cut.ppm", pnm("P6", 2, 1, 255, "abcde")), table);
    for (Input_Image &image : table)
        reopen_input(image);
    RGB_Pixel pixel;
    RGB_Pos_Input(pixel, table[0], 0, 0);
    EXPECT_EQ(pixel.r, static_cast<uint8_t>(raster[0]));
    // Beyond the row: x 70 of row 5 is column 6 of row 6.
    RGB_Pos_Input(pixel, table[0], 70, 5);
    EXPECT_EQ(pixel.g, static_cast<uint8_t>(raster[6 * 64 + 6]));
    RGB_Pos_Input(pixel, table[1], 0, 0);
    EXPECT_EQ(pixel.r, 'a');
    EXPECT_EQ(pixel.g, 'b');
    EXPECT_EQ(pixel.b, 'c');
    RGB_Pos_Input(pixel, table[1], 1, 0);  // only two of its three bytes exist
    EXPECT_EQ(pixel.r + pixel.g + pixel.b, 0);
    int64_t position;
    EXPECT_FALSE(pixel_position(table[1], 1, INT64_MAX / 2, position));
}

// Rows straight into their places: more pieces than one preadv() takes,
// and a file that ends inside a piece.
TEST(PixelFetch, ReadSpreadPutsPiecesAtTheirStrideAndStopsAtTheEnd)
{
    const std::string bytes = pattern(3 * 2000, 5);
    const Input_Table raw = raw_input(write_file("spread.bin", bytes));
    const Input_Image &image = raw[0];
    std::vector<uint8_t> out(5 * 2000, 0xee);
    EXPECT_EQ(read_spread(image, 0, out.data(), 5, 3, 2000), 3u * 2000);
    bool placed = true;
    for (size_t i = 0; i < 2000; ++i)
        placed = placed && std::memcmp(&out[5 * i], &bytes[3 * i], 3) == 0 && out[5 * i + 3] == 0xee &&
                 out[5 * i + 4] == 0xee;
    EXPECT_TRUE(placed);
    // From byte 1 on, the last piece lacks its last byte.
    std::fill(out.begin(), out.end(), 0xee);
    EXPECT_EQ(read_spread(image, 1, out.data(), 5, 3, 2000), 3u * 2000 - 1);
    EXPECT_EQ(std::memcmp(&out[5 * 1999], &bytes[1 + 3 * 1999], 2), 0);
    EXPECT_EQ(out[5 * 1999 + 2], 0xee);
    EXPECT_EQ(read_spread(image, 3 * 2000, out.data(), 5, 3, 10), 0u);
}

// The model of read_spread(): piece i from position + i * (piece + gap) to
// out + i * stride, as much of it as the file holds; 0xee elsewhere.
TEST(PixelFetch, ReadSpreadSkipsGapsAndResumesAfterShortReads)
{
    const std::string bytes = pattern(9000, 7);
    const Input_Table raw = raw_input(write_file("gaps.bin", bytes));
    const Input_Image &image = raw[0];
    const struct {
        const char *name;
        size_t piece, gap, room, count, most;
        int64_t position;
    } cases[] = {
        {"short reads inside pieces", 5, 0, 0, 300, 7, 0},
        {"short reads inside pieces and split gaps", 5, 9, 4, 300, 7, 3},
        {"a short read at every byte", 3, 2, 1, 200, 1, 1},
        {"more pieces and gaps than one preadv takes", 3, 2, 8, 1500, 0, 0},
        {"gaps split across preadv calls", 3, 5, 2, 900, 0, 1},
        {"the file ends inside a gap", 7, 11, 11, 600, 0, 9000 - 18 * 40 - 7 - 3},
        {"the file ends inside a piece", 7, 11, 4, 600, 5, 9000 - 18 * 40 - 4},
        {"nothing left to read", 4, 4, 4, 10, 0, 9000},
    };
    for (const auto &c : cases) {
        const size_t stride = c.piece + 2;
        std::vector<uint8_t> out(stride * c.count, 0xee), gap_room(c.room + 1, 0);
        std::string expected(out.size(), '\xee');
        size_t held = 0;
        for (size_t i = 0; i < c.count; ++i) {
            const size_t at = static_cast<size_t>(c.position) + i * (c.piece + c.gap);
            const size_t length = at >= bytes.size() ? 0 : std::min(c.piece, bytes.size() - at);
            if (length > 0)
                expected.replace(i * stride, length, bytes, at, length);
            held += length;
        }
        preadv_faults.most = c.most;
        const size_t got = read_spread(image, c.position, out.data(), stride, c.piece, c.count,
                                       {c.gap, gap_room.data(), c.room});
        preadv_faults.most = 0;
        EXPECT_EQ(got, held) << c.name;
        EXPECT_TRUE(std::string(out.begin(), out.end()) == expected) << c.name;
        EXPECT_EQ(gap_room[c.room], 0) << c.name << ": a gap beyond its room";
    }
}

TEST(PixelFetch, AReadThatFailsEndsTheRunWithTheFileAndTheReason)
{
    const Input_Table raw = raw_input(write_file("eio.bin", pattern(100, 1)));
    const Input_Image &image = raw[0];
    uint8_t out[10];
    preadv_faults.error = EIO;
    const std::string message = fatal_message([&] { read_at(image, 0, out, sizeof out); });
    preadv_faults.error = 0;
    EXPECT_EQ(message, "  Error reading from file " + std::string(image.filename) + ": Input/output error\n");
}

// Every way the writer reads fails alike: rows straight into the output
// buffer (tiles cut to size, and regions with their gaps), the read-ahead
// window (samples converted, and a strip after its kernel copy), and a read
// for each run (regions far apart). The error starts on a line of its own
// after the progress lines, and the output is not left behind.
TEST(Mosaic, AReadThatFailsEndsTheJoin)
{
    const struct {
        const char *name;
        std::string geometry;
        std::vector<Tile> tiles;
        int after;  // preadv calls that succeed
        bool tiny;
    } cases[] = {
        {"tiles cut to size", "1024:400:2048:400", repeat(2, {1024, 400, true, 255}), 3, false},
        {"regions", "1024:400:2048:400", repeat(2, {2048, 400, true, 255}), 3, false},
        {"samples converted", "1024:400:2048:400", {{1024, 400, false, 255}, {1024, 400, true, 255}}, 3, false},
        {"regions far apart", "6000:101:12000:101", repeat(2, {12000, 101, true, 255}), 3, false},
        {"a strip after its kernel copy", "300:150:300:150", {{300, 150, true, 255, 300 * 3 * 40 + 2}}, 0, true},
    };
    for (const auto &c : cases) {
        std::optional<Tiny_Buffers> tiny;
        if (c.tiny)
            tiny.emplace();
        Input_Table table;
        unsigned seed = 1;
        for (const Tile &tile : c.tiles)
            create_input(tile_file(tile, seed++), table);
        std::vector<std::string> names;
        for (const Input_Image &image : table)
            names.push_back("  Error reading from file " + std::string(image.filename) + ": Input/output error\n");
        Settings settings;
        settings.dimensions_string = c.geometry;
        settings.write_filename = scratch_dir() + "/failed.pnm";
        Tiling tiling = layout_tiles(table, settings);
        preadv_faults.error = EIO;
        preadv_faults.after = c.after;
        testing::internal::CaptureStderr();
        const std::string message = fatal_message([&] { write_mosaic(table, tiling, settings); });
        const std::string messages = testing::internal::GetCapturedStderr();
        preadv_faults.clear();
        EXPECT_NE(std::find(names.begin(), names.end(), message), names.end()) << c.name << ": " << message;
        EXPECT_EQ(messages.find("Finished"), std::string::npos) << c.name;
        EXPECT_EQ(messages.substr(messages.size() - 9), " percent\n") << c.name;
        EXPECT_NE(access(settings.write_filename->c_str(), F_OK), 0) << c.name;
    }
}

// The threads of this process.
size_t threads_running()
{
    size_t count = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

ino_t inode_of(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A join that fails part way: the message, with the output file named
// beside the old one it must leave as it was, and no reader thread left
// running. `meanwhile` runs between the headers and the raster.
std::string failed_join(const std::string &geometry, const std::vector<std::string> &files,
                        const std::function<void()> &meanwhile, long long keep_below = -1)
{
    Input_Table table = load_inputs(files, keep_below);
    Settings settings;
    settings.dimensions_string = geometry;
    settings.write_filename = scratch_dir() + "/kept.pnm";
    std::ofstream(*settings.write_filename) << "old image\n";
    Tiling tiling = layout_tiles(table, settings);
    meanwhile();
    const size_t threads = threads_running();
    testing::internal::CaptureStderr();
    const std::string message = fatal_message([&] { write_mosaic(table, tiling, settings); });
    testing::internal::GetCapturedStderr();
    preadv_faults.clear();
    EXPECT_EQ(read_file(*settings.write_filename), "old image\n");
    EXPECT_EQ(threads_running(), threads) << "reader threads left running";
    return message;
}

// Region renders read on the readers, tiles on one thread: a read that
// fails is told for the first failing file in input order, whichever
// thread read it and whenever.
TEST(Mosaic, TheFirstFailingReadInInputOrderIsTold)
{
    const struct {
        const char *name;
        std::string geometry;
        Tile tile;
    } kinds[] = {
        {"region renders", "64:16:128:64", {128, 64, true, 255}},
        {"region renders far apart", "6000:3:12000:6", {12000, 6, true, 255}},
        {"tiles", "64:16:128:64", {64, 16, true, 255}},
    };
    for (const auto &kind : kinds) {
        std::vector<std::string> files;
        const int tiles = kind.tile.width == 64 ? 8 : kind.tile.width == 128 ? 8 : 4;
        for (int i = 0; i < tiles; ++i)
            files.push_back(tile_file(kind.tile, static_cast<unsigned>(i + 1)));
        for (const Writer_Setup &setup : writer_setups) {
            Setup_Guard guard(setup);
            for (const std::vector<size_t> &failing : {std::vector<size_t>{3, 1}, {tiles - 1u}, {2, 3}}) {
                const std::string message = failed_join(kind.geometry, files, [&] {
                    for (size_t index : failing)
                        preadv_faults.failing.push_back(inode_of(files[index]));
                });
                const size_t first = *std::min_element(failing.begin(), failing.end());
                EXPECT_EQ(message, "  Error reading from file " + files[first] + ": Input/output error\n")
                    << kind.name << ", " << setup.name;
            }
            // A read that fails once, as a passing fault of a device may:
            // the rows read again later do not hide it.
            for (size_t index : {size_t{1}, static_cast<size_t>(tiles - 1)}) {
                const std::string message =
                    failed_join(kind.geometry, files, [&] { preadv_faults.once = inode_of(files[index]); });
                EXPECT_EQ(message, "  Error reading from file " + files[index] + ": Input/output error\n")
                    << kind.name << ", " << setup.name << ", once";
            }
        }
    }
}

// An input closed after its header is opened again for its row of tiles:
// one replaced since its header was read, or gone, ends the run, after any
// failure of a row before it and before any of a row after it. One kept
// open after its header is read through that descriptor, and looked at once
// its row is read: replaced or gone by then (its link count, and so its
// status-change time, changed), the run ends too, and the old output stays.
TEST(Mosaic, AnInputChangedOrGoneBeforeItsRowEndsTheRun)
{
    for (const Tile &tile : {Tile{64, 16, true, 255}, Tile{128, 64, false, 255}}) {
        std::vector<std::string> files;
        for (unsigned i = 0; i < 8; ++i)
            files.push_back(tile_file(tile, i + 1));
        const std::string geometry = "64:16:128:64";
        const std::string other = tile_file(tile, 99);
        // By a file of the same header and another last byte.
        const auto replace = [&] {
            std::string bytes = read_file(files[5]);
            bytes.back() = static_cast<char>(~bytes.back());
            std::ofstream(other, std::ios::binary) << bytes;
            ASSERT_EQ(rename(other.c_str(), files[5].c_str()), 0);
        };
        const std::string kept = read_file(files[4]);
        for (const Writer_Setup &setup : writer_setups) {
            Setup_Guard guard(setup);
            EXPECT_EQ(failed_join(geometry, files, replace, 0), "  file " + files[5] + " changed while the image was joined\n")
                << setup.name;
            EXPECT_EQ(failed_join(geometry, files, [&] { ASSERT_EQ(unlink(files[4].c_str()), 0); }, 0),
                      "  Cannot open file " + files[4] + ".\n")
                << setup.name;
            std::ofstream(files[4], std::ios::binary) << kept;
            // A read that fails in the row before comes first; one in the row after, last.
            EXPECT_EQ(failed_join(
                          geometry, files, [&] { preadv_faults.failing = {inode_of(files[3]), inode_of(files[7])}; }, 0),
                      "  Error reading from file " + files[3] + ": Input/output error\n")
                << setup.name;
            EXPECT_EQ(failed_join(
                          geometry, files,
                          [&] {
                              preadv_faults.failing = {inode_of(files[7])};
                              ASSERT_EQ(unlink(files[4].c_str()), 0);
                          },
                          0),
                      "  Cannot open file " + files[4] + ".\n")
                << setup.name;
            std::ofstream(files[4], std::ios::binary) << kept;

            // Kept open: named once its row is read.
            Input_Table table = load_inputs(files);
            Settings settings;
            settings.dimensions_string = geometry;
            settings.write_filename = scratch_dir() + "/kept-open.pnm";
            std::ofstream(*settings.write_filename, std::ios::binary) << "old image\n";
            Tiling tiling = layout_tiles(table, settings);
            replace();
            ASSERT_EQ(unlink(files[4].c_str()), 0);
            testing::internal::CaptureStderr();
            EXPECT_EQ(fatal_message([&] { write_mosaic(table, tiling, settings); }),
                      "  file " + files[4] + " changed while the image was joined\n")
                << setup.name;
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(read_file(*settings.write_filename), "old image\n") << setup.name;
            std::ofstream(files[4], std::ios::binary) << kept;
        }
    }
}

// Inputs closed after their header are open only while their row of tiles
// is written: a mosaic of many more tiles than descriptors joins, while a
// row that needs more than there are fails before anything is written.
TEST(Mosaic, DescriptorsInUseAreOneRowOfTiles)
{
    std::vector<std::string> files;
    for (unsigned i = 0; i < 60; ++i)
        files.push_back(tile_file({4, 3, i % 2 == 0, 255}, i + 1));
    for (const Writer_Setup &setup : writer_setups) {
        Setup_Guard guard(setup);
        Input_Table table;
        table.keep_below = 0;  // none kept open
        Settings settings;
        settings.write_filename = scratch_dir() + "/many.pnm";
        std::exception_ptr error;
        std::string message;
        unsigned long long limit = 0;
        testing::internal::CaptureStderr();
        {
            // The output, a row of three tiles and the directory they lie in.
            Few_Descriptors few(5);
            for (const std::string &file : files)
                create_input(file, table);
            settings.dimensions_string = "4:3:12:60";
            Tiling tiling = layout_tiles(table, settings);
            try {
                write_mosaic(table, tiling, settings);
            } catch (...) {
                error = std::current_exception();
            }
            // Twenty tiles a row are too many.
            limit = few.limit();
            settings.dimensions_string = "4:3:80:9";
            settings.write_filename = scratch_dir() + "/kept.pnm";
            std::ofstream(*settings.write_filename) << "old image\n";
            tiling = layout_tiles(table, settings);
            message = fatal_message([&] { write_mosaic(table, tiling, settings); });
        }
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(error) << setup.name << ": " << fatal_message([&] { std::rethrow_exception(error); });
        EXPECT_EQ(message.find("  Cannot open file "), 0u) << setup.name << ": " << message;
        EXPECT_NE(message.find(": too many open files (limit " + std::to_string(limit) + ")\n"), std::string::npos)
            << setup.name << ": " << message;
        EXPECT_EQ(read_file(*settings.write_filename), "old image\n") << setup.name;
        EXPECT_TRUE(read_file(scratch_dir() + "/many.pnm") == model_mosaic(table = load_inputs(files), "4:3:12:60"))
            << setup.name;
    }
}

// Inputs kept open after their header until the descriptors ran out leave
// no room for the output and the first row of tiles: the last of them are
// closed first, before anything is opened for writing, and opened again for
// their rows.
TEST(Mosaic, InputsKeptOpenMakeRoomForTheOutputAndARow)
{
    std::vector<std::string> files;
    for (unsigned i = 0; i < 60; ++i)
        files.push_back(tile_file({4, 3, i % 2 == 0, 255}, i + 1));
    Input_Table table;
    table.keep_below = 1 << 30;
    Settings settings;
    settings.dimensions_string = "4:3:12:60";
    settings.write_filename = scratch_dir() + "/many.pnm";
    std::remove(settings.write_filename->c_str());
    std::string message;
    testing::internal::CaptureStderr();
    {
        Few_Descriptors few(12);
        message = fatal_message([&] {
            for (const std::string &file : files)
                create_input(file, table);
            EXPECT_GE(table.kept, 9u);
            EXPECT_LT(table.kept, 14u);
            const Tiling tiling = layout_tiles(table, settings);
            // The descriptor the last input had, taken: none is left.
            File_Handle taken(open(files[0].c_str(), O_RDONLY | O_CLOEXEC));
            write_mosaic(table, tiling, settings);
        });
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "<none>");
    for (const Input_Image &image : table)
        EXPECT_FALSE(image.stream.is_open());
    EXPECT_TRUE(read_file(*settings.write_filename) == model_mosaic(table = load_inputs(files), "4:3:12:60"));
}

// Room for the output is made by closing the inputs kept open for later
// rows, the last first and no more than the output needs, and none of the
// first row's. Each input closed is opened again for its row, so a file
// replaced after the headers tells which were: one still kept open gives
// the bytes of the file whose header was read.
TEST(Mosaic, RoomIsMadeWithTheLastKeptInputsOfLaterRowsOnly)
{
    const struct {
        const char *name;
        std::string geometry;
        unsigned tiles;
        size_t replaced_before_last_kept;  // how far before the last input kept
    } cases[] = {
        // Of the twelve or so kept, the last four are closed, not the fifth from the end.
        {"later rows make the room", "4:3:12:30", 30, 4},
        // The second row's three are closed; the first row's last stays open.
        {"the first row stays open", "4:3:12:6", 6, 3},
    };
    const Tile tile{4, 3, false, 255};
    for (const auto &c : cases) {
        std::vector<std::string> files;
        for (unsigned i = 0; i < c.tiles; ++i)
            files.push_back(tile_file(tile, i + 1));
        Input_Table table = load_inputs(files);
        const std::string before = model_mosaic(table, c.geometry);
        table = Input_Table();
        const int lowest = dup(0);
        close(lowest);
        table.keep_below = lowest + 12;
        for (const std::string &file : files)
            create_input(file, table);
        ASSERT_GE(table.kept, std::min<size_t>(c.tiles, 9)) << c.name;
        // Removed: kept open, it is named as changed once its row is read;
        // closed for room, it could not be opened again.
        const size_t replaced = table.kept - 1 - c.replaced_before_last_kept;
        const std::string bytes = read_file(files[replaced]);
        ASSERT_EQ(unlink(files[replaced].c_str()), 0);
        Settings settings;
        settings.dimensions_string = c.geometry;
        settings.write_filename = scratch_dir() + "/room.pnm";
        std::remove(settings.write_filename->c_str());
        const Tiling tiling = layout_tiles(table, settings);
        std::string message;
        testing::internal::CaptureStderr();
        {
            Few_Descriptors few(0);
            message = fatal_message([&] { write_mosaic(table, tiling, settings); });
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(message, "  file " + files[replaced] + " changed while the image was joined\n") << c.name;
        EXPECT_EQ(access(settings.write_filename->c_str(), F_OK), -1) << c.name;
        std::ofstream(files[replaced], std::ios::binary) << bytes;
    }
}

std::string progress_of(int height)
{
    return join("1:" + std::to_string(height), {{1, height, false, 255}}).messages;
}

TEST(Mosaic, ProgressLines)
{
    EXPECT_EQ(progress_of(100), "\nCombining 1 tiles into one image...\n\nFinished!\n");

    std::string lines = progress_of(200);
    EXPECT_NE(lines.find("\r29 percent\r29 percent\r30 percent"), std::string::npos);  // rows 58, 59, 60
    EXPECT_NE(lines.find("\r52 percent\r53 percent"), std::string::npos);              // rows 106, 107

    lines = progress_of(480);
    EXPECT_EQ(lines.rfind("\r0 percent\r0 percent\r0 percent\r1 percent", 0), std::string::npos);
    std::string expected = "\nCombining 1 tiles into one image...\n";
    for (int row : {0, 1, 4, 5})
        expected.append("\r").append(std::to_string(row * 100 / 480)).append(" percent");
    EXPECT_EQ(lines.substr(0, expected.size()), expected);
    EXPECT_EQ(lines.substr(lines.size() - 22), "\r99 percent\nFinished!\n");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\r'), 240);
}

TEST(Mosaic, OutputToAFullDeviceFails)
{
    Input_Table table;
    create_input(write_file("g.pgm", pnm("P5", 4, 400, 255, pattern(1600, 1))), table);
    Settings settings;
    settings.dimensions_string = "4:400";
    settings.write_filename = "/dev/full";
    Tiling tiling = layout_tiles(table, settings);
    testing::internal::CaptureStderr();
    std::string message = fatal_message([&] { write_mosaic(table, tiling, settings); });
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "  error writing output /dev/full: No space left on device\n");
    EXPECT_EQ(messages.find("Finished"), std::string::npos);
    // The error that follows starts on a line of its own.
    EXPECT_EQ(messages.substr(messages.size() - 12), "\r99 percent\n");
}

TEST(Mosaic, OutputThatIsAnInputIsRefusedAndKept)
{
    std::string tile = pnm("P5", 4, 4, 255, pattern(16, 2));
    std::string path = write_file("in.pgm", tile);
    std::string link = scratch_dir() + "/link.pgm";
    std::string hard = scratch_dir() + "/hard.pgm";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(path.c_str(), hard.c_str()), 0);
    std::string dir = path.substr(0, path.rfind('/'));
    for (std::string output : {path, link, hard, dir + "/./" + path.substr(path.rfind('/') + 1)}) {
        Input_Table table;
        create_input(path, table);
        Settings settings;
        settings.dimensions_string = "4:4";
        settings.write_filename = output;
        Tiling tiling = layout_tiles(table, settings);
        testing::internal::CaptureStderr();
        EXPECT_EQ(fatal_message([&] { write_mosaic(table, tiling, settings); }),
                  "  output file " + output + " is also an input file\n");
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(path), tile);
    }
}

TEST(Mosaic, OutputThatCannotBeOpenedForWantOfDescriptors)
{
    const std::string tile = write_file("g.pgm", pnm("P5", 4, 4, 255, pattern(16, 1)));
    Input_Table table;
    Settings settings;
    settings.dimensions_string = "4:4";
    settings.write_filename = scratch_dir() + "/emfile.pgm";
    std::string message;
    unsigned long long limit;
    // The error is looked at only once descriptors are back: the sanitizers'
    // checks of it need some.
    std::exception_ptr error;
    // An input named for a descriptor stays open after its header.
    File_Handle held(open(tile.c_str(), O_RDONLY | O_CLOEXEC));
    testing::internal::CaptureStderr();
    {
        Few_Descriptors few(1);
        limit = few.limit();
        create_input("/proc/self/fd/" + std::to_string(held.get()), table);  // takes the last descriptor
        Tiling tiling = layout_tiles(table, settings);
        try {
            write_mosaic(table, tiling, settings);
        } catch (...) {
            error = std::current_exception();
        }
    }
    testing::internal::GetCapturedStderr();
    message = fatal_message([&] {
        if (error)
            std::rethrow_exception(error);
    });
    EXPECT_EQ(message, "  can't open file " + *settings.write_filename + " for writing: too many open files (limit " +
                           std::to_string(limit) + ")\n");
    EXPECT_NE(access(settings.write_filename->c_str(), F_OK), 0);
}

TEST(Mosaic, OutputThatCannotBeCreated)
{
    Input_Table table;
    create_input(write_file("g.pgm", pnm("P5", 4, 4, 255, pattern(16, 1))), table);
    Settings settings;
    settings.dimensions_string = "4:4";
    settings.write_filename = scratch_dir() + "/no such dir/out.pgm";
    Tiling tiling = layout_tiles(table, settings);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fatal_message([&] { write_mosaic(table, tiling, settings); }),
              "  can't open file " + *settings.write_filename + " for writing: No such file or directory\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n");
}

}  // namespace
