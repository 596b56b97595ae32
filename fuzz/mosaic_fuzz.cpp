// SPDX-License-Identifier: MIT
// Fuzz target: a random mosaic built from the input bytes, joined by the real
// layout and writer with tiny buffers, and compared byte for byte, with every
// message, against a plain reference written here: one seek and one read per
// pixel, the rules of the tool restated from scratch. Traps on the first
// difference.
//
// The input drives: the geometry (tile sizes or lists of column widths and
// row heights, totals given or left out), the buffer
// sizes, and up to a dozen tiles, each a tile, an edge tile, a partial render
// with its rows in place or only its strip's rows, of any depth and maximum
// value, with comment lines in its header, cut anywhere, a PNG (any colour
// type and bit depth, with or without tRNS, cut anywhere; read by the
// reference through libspng on its own, not through the tool's decoder), or
// a repeat of an earlier file; and the output: PGM/PPM or PNG (its raster
// decoded and compared, alpha kept), a new or an existing file (with an extended
// attribute to keep, or named as /dev/fd/N of a descriptor already open on
// it), one reached through a symbolic link, a file with two links, or
// standard output into a file on another file system or opened for
// appending; with -d, -q or neither.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "base/fatal.h"
#include "images/fetch.h"
#include "images/input.h"
#include "images/open_input.h"
#include "layout/layout.h"
#include "run/layout_inputs.h"
#include "output/png_output.h"
#include "output/output.h"
#include "raster/writer.h"
#include "support.h"

namespace {

// Takes numbers from the fuzz input; zeros once it runs out.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    unsigned next() { return at_ < size_ ? data_[at_++] : 0; }
    unsigned pick(unsigned low, unsigned high) { return low + (next() | next() << 8) % (high - low + 1); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

struct Tile_File {
    std::string path;
    int width, height, maxval;
    bool rgb;
    int64_t data_offset, size;
    bool png = false;
    bool alpha = false;  // a PNG's alpha channel or tRNS chunk
};

// The colour types and bit depths of PNG tiles.
const struct {
    int colour_type, bit_depth;
} png_kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                 {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

const std::string &scratch()
{
    static std::string dir = [] {
        char name[] = "/tmp/panquilt-mosaic-fuzz-XXXXXX";
        const char *made = mkdtemp(name);
        if (!made)
            std::abort();
        return std::string(made);
    }();
    // Removed at exit; the string itself may be gone by then.
    static const bool cleanup = [] {
        static char path[64];
        std::snprintf(path, sizeof path, "%s", dir.c_str());
        return std::atexit([] { std::filesystem::remove_all(path); }) == 0;
    }();
    (void)cleanup;
    return dir;
}

std::string read_fd(int fd)
{
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}

std::string read_path(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    std::string text = fd >= 0 ? read_fd(fd) : "";
    if (fd >= 0)
        close(fd);
    return text;
}

// Pixel (x, y) of tile t, read from fd with one seek and one read. False
// when the file does not hold it whole.
bool read_pixel(int fd, const Tile_File &t, int64_t x, int64_t y, uint8_t pixel[6])
{
    const int size = (t.maxval > 255 ? 2 : 1) * (t.rgb ? 3 : 1);
    const off_t at = static_cast<off_t>(t.data_offset + (y * t.width + x) * size);
    if (lseek(fd, at, SEEK_SET) == at && read(fd, pixel, static_cast<size_t>(size)) == size)
        return true;
    for (int i = 0; i < 6; ++i)
        pixel[i] = 0;
    return false;
}

// Whether a decoded PNG pixel (red, green, blue, alpha) holds a render:
// a colour sample that is not zero, and an alpha that is not.
bool lit_png_pixel(const uint16_t *rgba, bool alpha)
{
    return (rgba[0] || rgba[1] || rgba[2]) && (!alpha || rgba[3]);
}

// The tile columns (rows) of the geometry: the sizes of a list, or equal
// tiles with the last one cut at the total. named is each one's size as the
// geometry gives it, before the cut.
struct Axis {
    std::vector<int> starts, sizes, named;
    int total() const { return starts.back() + sizes.back(); }
};

Axis make_axis(const std::vector<int> &list, int tile, int total)
{
    Axis axis;
    if (list.empty()) {
        for (int start = 0; start < total; start += tile) {
            axis.sizes.push_back(std::min(tile, total - start));
            axis.named.push_back(tile);
        }
    } else {
        axis.sizes = axis.named = list;
    }
    int start = 0;
    for (int size : axis.sizes) {
        axis.starts.push_back(start);
        start += size;
    }
    return axis;
}

// The mosaic as the tool defines it, pixel by pixel.
struct Reference {
    std::string image, messages;
};

Reference reference(const std::vector<Tile_File> &tiles, const Axis &columns, const Axis &rows, int given_h, bool debug,
                    bool quiet, const std::string &output_name, bool png_out)
{
    const int total_w = columns.total(), total_h = rows.total();
    const int64_t across = static_cast<int64_t>(columns.sizes.size()), down = static_cast<int64_t>(rows.sizes.size());
    bool rgb_out = false, alpha_any = false;
    int max_out = 0;
    for (const Tile_File &t : tiles) {
        rgb_out = rgb_out || t.rgb;
        max_out = std::max(max_out, t.maxval);
        alpha_any = alpha_any || t.alpha;
    }
    const bool wide_out = max_out > 255, alpha_out = png_out && alpha_any;
    const int across_needed = static_cast<int>(columns.sizes.size() * rows.sizes.size());
    Reference ref;
    if (debug) {
        ref.messages = "\nrunning with settings:\n";
        for (const Tile_File &t : tiles)
            ref.messages += " input file <" + t.path + ">:\n     - width:" + std::to_string(t.width) +
                            "\n     - height:" + std::to_string(t.height) + "\n     - colors:" +
                            std::to_string(t.maxval) + "\n     - rgb:" + std::to_string(t.rgb) +
                            "\n     - partial:" + std::to_string(t.width >= total_w && t.height >= given_h) + "\n";
        ref.messages += "\n output file <" + output_name + ">:\n     - width:" + std::to_string(total_w) +
                        "\n     - height:" + std::to_string(total_h) + "\n     - colors:" + std::to_string(max_out) +
                        "\n     - rgb:" + std::to_string(rgb_out) + "\n\n";
    }
    if (!png_out)
        ref.image = std::string(rgb_out ? "P6" : "P5") + "\n" + std::to_string(total_w) + " " + std::to_string(total_h) +
                    "\n" + std::to_string(max_out) + "\n";
    if (!quiet)
        ref.messages += "\nCombining " + std::to_string(tiles.size()) + " tiles into one image...\n";
    std::vector<long long> missing(tiles.size(), 0);
    std::vector<bool> lit(tiles.size(), false);  // a non-zero sample was read for its cell
    std::vector<int> fds;
    std::vector<Png_Model> pngs;
    for (const Tile_File &t : tiles) {
        fds.push_back(open(t.path.c_str(), O_RDONLY));
        pngs.push_back(t.png ? decode_png_model(t.path) : Png_Model());
    }
    auto put = [&](uint16_t value) {
        if (wide_out)
            ref.image.push_back(static_cast<char>(value >> 8));
        ref.image.push_back(static_cast<char>(value & 0xff));
    };

    for (size_t row = 0, band = 0; row < static_cast<size_t>(total_h); ++row) {
        if (static_cast<int>(row) == rows.starts[band] + rows.sizes[band])
            ++band;
        for (size_t col = 0, column = 0; col < static_cast<size_t>(total_w); ++col) {
            if (static_cast<int>(col) == columns.starts[column] + columns.sizes[column])
                ++column;
            const size_t n = column + band * static_cast<size_t>(across);
            const Tile_File &t = tiles[n];
            const int bytes = (t.maxval > 255 ? 2 : 1), samples = t.rgb ? 3 : 1;
            const bool partial = t.width >= total_w && t.height >= given_h;
            // A PNG's rows are in place whenever it is a partial render.
            const int64_t rows_held = t.png ? pngs[n].rows_held
                                            : (t.size - t.data_offset) / (int64_t{t.width} * bytes * samples);
            const bool in_place = partial && (t.png || rows_held > rows.named[band]);
            const int64_t x = static_cast<int64_t>(col) - (partial ? 0 : columns.starts[column]);
            const int64_t y = static_cast<int64_t>(row) - (in_place ? 0 : rows.starts[band]);
            // The samples' values, and alpha: full where the file has none,
            // all zero for a pixel it does not hold.
            uint16_t value[4] = {0, 0, 0, static_cast<uint16_t>(wide_out ? 65535 : 255)};
            if (t.png) {
                if (x < t.width && y < rows_held) {
                    const uint16_t *rgba = &pngs[n].rgba[static_cast<size_t>((y * t.width + x) * 4)];
                    std::copy(rgba, rgba + (t.alpha ? 4 : 3), value);
                    lit[n] = lit[n] || lit_png_pixel(rgba, t.alpha);
                } else {
                    value[3] = 0;
                    ++missing[n];
                }
            } else {
                uint8_t pixel[6];
                if (!read_pixel(fds[n], t, x, y, pixel)) {
                    ++missing[n];
                    value[3] = 0;
                }
                lit[n] = lit[n] || std::any_of(pixel, pixel + bytes * samples, [](uint8_t b) { return b != 0; });
                for (int c = 0; c < 3; ++c) {
                    const int s = t.rgb ? c : 0;
                    value[c] = static_cast<uint16_t>(bytes == 2 ? pixel[2 * s] << 8 | pixel[2 * s + 1] : pixel[s]);
                }
            }
            for (int c = 0; c < (rgb_out ? 3 : 1); ++c)
                put(value[c]);
            if (alpha_out)
                put(value[3]);
        }
        if (!quiet && total_h > 100 && static_cast<int>(row) % (total_h / 100) < 2) {
            char line[32];
            std::snprintf(line, sizeof line, "\r%d percent", static_cast<int>(static_cast<long double>(row) / total_h * 100));
            ref.messages += line;
        }
    }
    // Below the top row, a strip that holds only zeros is a render cut at
    // its row's height: every pixel of its cell is missing.
    for (int64_t n = across; n < across * down; ++n) {
        const Tile_File &t = tiles[static_cast<size_t>(n)];
        const int pixel_size = (t.maxval > 255 ? 2 : 1) * (t.rgb ? 3 : 1);
        const bool partial = t.width >= total_w && t.height >= given_h;
        const int64_t rows_held = (t.size - t.data_offset) / (int64_t{t.width} * pixel_size);
        if (!t.png && partial && rows_held <= rows.named[static_cast<size_t>(n / across)] && !lit[static_cast<size_t>(n)])
            missing[static_cast<size_t>(n)] = int64_t{columns.sizes[static_cast<size_t>(n % across)]} *
                                              rows.sizes[static_cast<size_t>(n / across)];
    }
    // A render read in place whose cell held only black pixels lies in the
    // cell of the first pixel of its file, inside the image, that is not
    // black (for a PNG: whose colour samples are not all zero, nor its alpha).
    std::vector<std::string> misplaced(tiles.size());
    for (int64_t n = 0; n < across * down; ++n) {
        const size_t i = static_cast<size_t>(n);
        const Tile_File &t = tiles[i];
        const int pixel_size = (t.maxval > 255 ? 2 : 1) * (t.rgb ? 3 : 1);
        const bool partial = t.width >= total_w && t.height >= given_h;
        const int64_t rows_held = t.png ? pngs[i].rows_held : (t.size - t.data_offset) / (int64_t{t.width} * pixel_size);
        if (lit[i] || !partial || !(t.png || rows_held > rows.named[static_cast<size_t>(n / across)]))
            continue;
        bool found = false;
        for (int64_t y = 0; y < std::min(t.height, total_h) && !found; ++y) {
            for (int64_t x = 0; x < std::min(t.width, total_w) && !found; ++x) {
                uint8_t pixel[6];
                if (t.png) {
                    const uint16_t *rgba = y < rows_held ? &pngs[i].rgba[static_cast<size_t>((y * t.width + x) * 4)] : nullptr;
                    found = rgba && lit_png_pixel(rgba, t.alpha);
                } else {
                    found = read_pixel(fds[i], t, x, y, pixel) &&
                            std::any_of(pixel, pixel + pixel_size, [](uint8_t b) { return b != 0; });
                }
                if (found) {
                    const size_t column = static_cast<size_t>(
                        std::upper_bound(columns.starts.begin(), columns.starts.end(), x) - columns.starts.begin());
                    const size_t row = static_cast<size_t>(
                        std::upper_bound(rows.starts.begin(), rows.starts.end(), y) - rows.starts.begin());
                    misplaced[i] = format_text("file %s holds nothing in its cell: its render lies in the cell at "
                                               "column %zu, row %zu",
                                               t.path.c_str(), column, row);
                }
            }
        }
    }
    for (int fd : fds)
        close(fd);
    // Quiet, each warning is a line of its own and nothing else follows.
    const std::string before = quiet ? "" : "\n", after = quiet ? "\n" : "";
    for (size_t n = 0; n < tiles.size(); ++n) {
        if (!misplaced[n].empty())
            ref.messages += before + "Warning: " + misplaced[n] + after;
        if (missing[n])
            ref.messages += before + "Warning: file " + tiles[n].path + " is cut short: " + std::to_string(missing[n]) +
                            " missing pixels were written black" + after;
        if (!png_out && tiles[n].alpha && static_cast<int>(n) < across_needed)
            ref.messages += before + "Warning: file " + tiles[n].path +
                            " has an alpha channel, which a PGM/PPM image cannot hold: it was dropped" + after;
    }
    if (static_cast<int64_t>(tiles.size()) > across * down)
        ref.messages += before + "Warning: " + std::to_string(static_cast<int64_t>(tiles.size()) - across * down) +
                        " of the input files are not used (the image needs " + std::to_string(across * down) + ")" +
                        after;
    if (!quiet)
        ref.messages += "\nFinished!\n";
    return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in(data, size);
    const int tw = static_cast<int>(in.pick(1, 24)), th = static_cast<int>(in.pick(1, 24));
    const unsigned mode = in.next();
    const bool totals = mode % 2;
    // Now and then a list of column widths, of row heights, or both, whose
    // first numbers are tw and th; a given total is then the list's sum.
    const unsigned shape = (mode >> 1) % 8;
    const bool list_w = shape == 5 || shape == 7, list_h = shape >= 6;
    int given_w = totals ? static_cast<int>(in.pick(1, 60)) : 0, given_h = totals ? static_cast<int>(in.pick(1, 130)) : 0;
    std::vector<int> widths, heights;
    auto make_list = [&](std::vector<int> &list, int first, int &given) {
        list.push_back(first);
        for (unsigned i = 0, more = 1 + in.next() % 3; i < more; ++i)
            list.push_back(static_cast<int>(in.pick(1, 24)));
        int sum = 0;
        for (int number : list)
            sum += number;
        if (given)
            given = sum;
        return sum;
    };
    const int sum_w = list_w ? make_list(widths, tw, given_w) : 0;
    const int sum_h = list_h ? make_list(heights, th, given_h) : 0;

    buffer_sizes.output = in.pick(1, 700);
    buffer_sizes.scratch = in.pick(1, 300);
    buffer_sizes.window_memory = in.pick(1, 900);
    buffer_sizes.window_cache = in.pick(1, 400);
    buffer_sizes.smallest_window = in.pick(1, 200);
    buffer_sizes.largest_read_ahead_gap = in.pick(0, 300);
    // Four bytes that once chose the sizes of a read path since removed, still
    // taken so that the corpus keeps choosing what it chose.
    for (int unused = 0; unused < 4; ++unused)
        in.next();
    buffer_sizes.kernel_copy = in.pick(1, 900);
    buffer_sizes.smallest_kernel_copy = in.pick(1, 400);

    // The whole size as the first tile decides it when left out.
    const int first_w = static_cast<int>(in.pick(1, 60)), first_h = static_cast<int>(in.pick(1, 130));
    const int total_w = given_w ? given_w : list_w ? sum_w : first_w;
    const int total_h = given_h ? given_h : list_h ? sum_h : first_h;
    const Axis columns = make_axis(widths, tw, total_w), rows = make_axis(heights, th, total_h);
    const int across = static_cast<int>(columns.sizes.size()), down = static_cast<int>(rows.sizes.size());
    const int needed = across * down;
    if (needed > 12)
        return 0;
    const int count = std::min(12, needed + static_cast<int>(in.next() % 3));

    std::vector<Tile_File> tiles;
    static int serial = 0;
    for (int n = 0; n < count; ++n) {
        if (n > 0 && in.next() % 8 == 0) {  // the same file again
            tiles.push_back(tiles[in.next() % tiles.size()]);
            continue;
        }
        Tile_File t;
        const unsigned type_byte = in.next();
        t.rgb = type_byte % 2;
        // Now and then a PNG, its colour type and depth from the next byte.
        t.png = (type_byte >> 1) % 8 == 0;
        const int maxvals[] = {1, 15, 255, 256, 1000, 65535};
        const unsigned choice = in.next() % 7;
        t.maxval = choice < 6 ? maxvals[choice] : static_cast<int>(in.pick(1, 65535));
        const int col = n % across, row = n / across;
        const unsigned kind = in.next() % 4;
        if (n == 0 && !totals) {
            t.width = list_w ? std::max(first_w, columns.sizes[0]) : first_w;
            t.height = list_h ? std::max(first_h, rows.sizes[0]) : first_h;
        } else if (kind == 0 && n < needed) {  // a tile as small as its cell
            t.width = columns.sizes[static_cast<size_t>(col)] + static_cast<int>(in.next() % 2);
            t.height = rows.sizes[static_cast<size_t>(row)] + static_cast<int>(in.next() % 2);
        } else if (kind == 1) {  // a partial render
            t.width = total_w + static_cast<int>(in.next() % 3);
            t.height = std::max(total_h, given_h) + static_cast<int>(in.next() % 3);
        } else {
            t.width = tw + static_cast<int>(in.next() % 4);
            t.height = th + static_cast<int>(in.next() % 4);
        }
        if (t.png) {
            const unsigned png_byte = in.next();
            const auto &png_kind = png_kinds[png_byte % std::size(png_kinds)];
            Png_Shape png_shape;
            png_shape.width = t.width;
            png_shape.height = t.height;
            png_shape.colour_type = png_kind.colour_type;
            png_shape.bit_depth = png_kind.bit_depth;
            png_shape.trns = (png_byte >> 4) % 2 && png_kind.colour_type < 4;
            png_shape.chunks = (png_byte >> 5) % 2;
            // Black from some row on now and then, as below a region render.
            if ((png_byte >> 6) % 2)
                png_shape.flat_from = static_cast<int>(in.pick(0, static_cast<unsigned>(t.height)));
            std::string bytes = png_bytes(png_shape, in.next());
            if (in.next() % 4 == 0)  // cut anywhere
                bytes.resize(in.pick(0, static_cast<unsigned>(bytes.size())));
            t.rgb = png_kind.colour_type == 2 || png_kind.colour_type == 3 || png_kind.colour_type == 6;
            t.alpha = png_shape.trns || png_kind.colour_type >= 4;
            t.maxval = png_kind.bit_depth == 16 ? 65535 : 255;
            t.path = scratch() + "/tile-" + std::to_string(++serial % 64) + ".png";
            t.data_offset = 0;
            t.size = static_cast<int64_t>(bytes.size());
            FILE *file = std::fopen(t.path.c_str(), "wb");
            if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0)
                std::abort();
            tiles.push_back(t);
            continue;
        }
        std::string header = t.rgb ? "P6\n" : "P5\n";
        if (in.next() % 4 == 0)
            header += "# a comment line\n";
        header += std::to_string(t.width) + " " + std::to_string(t.height) + "\n";
        if (in.next() % 4 == 0)
            header += "# Render Date: 2026-12-22\n\n";
        header += std::to_string(t.maxval) + "\n";
        const int64_t raster = int64_t{t.width} * t.height * (t.rgb ? 3 : 1) * (t.maxval > 255 ? 2 : 1);
        int64_t kept = raster;
        const unsigned cut = in.next() % 6;
        if (cut == 0)
            kept = in.pick(0, static_cast<unsigned>(std::min<int64_t>(raster, 60000)));
        else if (cut == 1)  // a strip's rows only
            kept = std::min<int64_t>(raster, int64_t{t.width} * (n < needed ? rows.named[static_cast<size_t>(row)] : th) *
                                                 (t.rgb ? 3 : 1) * (t.maxval > 255 ? 2 : 1));
        std::string bytes = header;
        for (int64_t i = 0; i < kept; ++i)
            bytes.push_back(static_cast<char>(in.next() ^ static_cast<unsigned>(i * 37)));
        t.path = scratch() + "/tile-" + std::to_string(++serial % 64) + ".pnm";
        t.data_offset = static_cast<int64_t>(header.size());
        t.size = static_cast<int64_t>(bytes.size());
        FILE *file = std::fopen(t.path.c_str(), "wb");
        if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0)
            std::abort();
        tiles.push_back(t);
    }

    // Now and then a file that does not exist, or a directory.
    std::string missing_file;
    if (in.next() % 32 == 0) {
        missing_file = in.next() % 2 ? scratch() + "/no such tile.pnm" : scratch();
        tiles[in.next() % tiles.size()].path = missing_file;
    }

    Input_Table table;
    Settings settings;
    auto field = [](const std::vector<int> &list, int tile) {
        std::string text = std::to_string(tile);
        for (size_t i = 1; i < list.size(); ++i) {
            text += ',';
            text += std::to_string(list[i]);
        }
        return text;
    };
    const std::string fields = field(widths, tw) + ":" + field(heights, th);
    settings.dimensions_string = totals ? format_text("%s:%d:%d", fields.c_str(), given_w, given_h) : fields;
    const unsigned messages_kind = in.next() % 8;
    settings.Debug = messages_kind == 0;
    settings.Quiet = messages_kind == 1;

    // The output, as a user may name it: now and then named .png, which
    // makes it a PNG where the name reaches the tool.
    const unsigned output_byte = in.next();
    unsigned output_kind = output_byte % 7;
    const std::string suffix = output_byte / 7 % 4 == 0 ? ".png" : ".pnm";
    const std::string joined_path = scratch() + "/joined" + suffix, link_path = scratch() + "/link" + suffix;
    const std::string second_name = scratch() + "/joined-2" + suffix;
    unlink(link_path.c_str());
    unlink(second_name.c_str());
    if (output_kind == 6 && tiles.back().path == missing_file)
        output_kind = 1;
    if (output_kind == 0) {
        unlink(joined_path.c_str());
    } else {
        int old = open(joined_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        if (old < 0 || write(old, "old", 3) != 3 || close(old) != 0)
            std::abort();
    }
    int standard_output = -1;
    std::string output_name = joined_path;
    // An existing file, plain, with an attribute the new file must keep, or
    // named by a descriptor of this process that is open on it: the image
    // is then written through it from where it stands, over "old".
    const unsigned existing_kind = output_kind == 1 ? in.next() % 3 : 0;
    // Rows of region renders on up to four reader threads, in bands of a
    // few bytes (none for inputs that end before these bytes).
    buffer_sizes.reader_threads = static_cast<int>(in.next() % 5);
    buffer_sizes.band = in.pick(1, 700);
    buffer_sizes.bands = in.pick(1, 4);
    buffer_sizes.reader_scratch = in.pick(1, 200);
    const char attribute_value[] = "kept";
    bool has_attribute = false;
    int own_descriptor = -1;
    if (existing_kind == 1) {
        has_attribute = setxattr(joined_path.c_str(), "user.panquilt", attribute_value, 4, 0) == 0;
    } else if (existing_kind == 2) {
        own_descriptor = open(joined_path.c_str(), O_WRONLY);
        if (own_descriptor < 0)
            std::abort();
        output_name = "/dev/fd/" + std::to_string(own_descriptor);
    }
    if (output_kind == 2) {
        if (symlink(("joined" + suffix).c_str(), link_path.c_str()) != 0)
            std::abort();
        output_name = link_path;
    } else if (output_kind == 3) {
        if (link(joined_path.c_str(), second_name.c_str()) != 0)
            std::abort();
    } else if (output_kind == 4) {
        standard_output = memfd_create("stdout", 0);
    } else if (output_kind == 5) {
        standard_output = open(joined_path.c_str(), O_WRONLY | O_APPEND);
    }
    // An output that is one of the inputs, under another name.
    std::string kept_tile;
    if (output_kind == 6) {
        output_name = scratch() + "/./" + tiles.back().path.substr(scratch().size() + 1);
        kept_tile = read_path(tiles.back().path);
    }
    if (standard_output < 0)
        settings.write_filename = output_name;
    const std::string prefix = output_kind == 5 ? "old" : "";
    const bool png_out = settings.write_filename && is_png_name(*settings.write_filename);

    int messages = memfd_create("messages", 0);
    int saved_stderr = dup(STDERR_FILENO), saved_stdout = dup(STDOUT_FILENO);
    bool joined = false;
    std::string fatal;
    std::fflush(stderr);
    dup2(messages, STDERR_FILENO);
    if (standard_output >= 0)
        dup2(standard_output, STDOUT_FILENO);
    try {
        for (const Tile_File &t : tiles)
            create_input(t.path, table);
        Tiling tiling = layout_tiles(table, settings);
        write_mosaic(table, tiling, settings);
        joined = true;
    } catch (const Fatal &error) {
        fatal = error.what();
    }
    std::fflush(stderr);
    dup2(saved_stderr, STDERR_FILENO);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stderr);
    close(saved_stdout);
    std::string written_messages = read_fd(messages);
    close(messages);
    if (own_descriptor >= 0)
        close(own_descriptor);
    std::string image;
    if (standard_output >= 0) {
        if (output_kind == 5) {
            close(standard_output);
            standard_output = open(joined_path.c_str(), O_RDONLY);
        }
        image = read_fd(standard_output);
        close(standard_output);
    } else {
        int output = open(joined_path.c_str(), O_RDONLY);
        image = read_fd(output);
        close(output);
    }
    // A run that fails writes nothing.
    const std::string untouched = output_kind == 0 || output_kind == 4 ? "" : "old";
    // The first input that cannot be opened, or whose PNG header cannot be
    // read, ends the run as it is named.
    for (const Tile_File &t : tiles) {
        if (t.path == missing_file) {
            if (fatal != "  Cannot open file " + missing_file + ".\n" || image != untouched)
                { std::fprintf(stderr, "TRAP %d fatal=[%s]\n", __LINE__, fatal.c_str()); __builtin_trap(); }
            return 0;
        }
        // Cut inside its signature, a PNG is no PNG: the PGM/PPM header
        // reader refuses it.
        if (t.png && t.size < 8) {
            if (fatal.find(t.path) == std::string::npos || image != untouched)
                { std::fprintf(stderr, "TRAP %d fatal=[%s]\n", __LINE__, fatal.c_str()); __builtin_trap(); }
            return 0;
        }
        if (t.png && !decode_png_model(t.path).read) {
            if (fatal.rfind("  Error reading from file " + t.path + ": ", 0) != 0 || image != untouched)
                { std::fprintf(stderr, "TRAP %d fatal=[%s]\n", __LINE__, fatal.c_str()); __builtin_trap(); }
            return 0;
        }
    }
    // A PNG output of a needed PGM or PPM input whose maximum value a PNG
    // cannot hold is refused before the output is opened.
    std::string refusal;
    for (int n = 0; n < needed && png_out && refusal.empty(); ++n)
        if (tiles[static_cast<size_t>(n)].maxval != 255 && tiles[static_cast<size_t>(n)].maxval != 65535)
            refusal = format_text("  file %s has maxval %d, which a PNG cannot hold\n", tiles[static_cast<size_t>(n)].path.c_str(),
                                  tiles[static_cast<size_t>(n)].maxval);
    if (!refusal.empty() && fatal.find("smaller than") == std::string::npos) {
        if (joined || fatal != refusal || image != untouched ||
            (output_kind == 6 && read_path(tiles.back().path) != kept_tile))
            { std::fprintf(stderr, "TRAP %d fatal=[%s]\n", __LINE__, fatal.c_str()); __builtin_trap(); }
        return 0;
    }
    if (!joined) {
        // Inputs smaller than their tile are refused, and so is an output
        // that is an input, which is kept.
        if (image != untouched ||
            (output_kind == 6 && fatal.find("smaller than") == std::string::npos &&
             fatal != "  output file " + output_name + " is also an input file\n") ||
            (output_kind == 6 && read_path(tiles.back().path) != kept_tile))
            { std::fprintf(stderr, "TRAP %d fatal=[%s]\n", __LINE__, fatal.c_str()); __builtin_trap(); }
        return 0;
    }
    if (output_kind == 6)
        { std::fprintf(stderr, "TRAP %d fatal=[%s]\n", __LINE__, fatal.c_str()); __builtin_trap(); }

    Reference ref = reference(tiles, columns, rows, given_h, settings.Debug, settings.Quiet,
                              standard_output >= 0 ? "stdout" : output_name, png_out);
    ref.image = prefix + ref.image;
    // A PNG's raster, decoded by libspng, against the reference's.
    const std::string written_image = image;
    if (png_out)
        image = decode_png_raster(joined_path);
    struct stat link_info;
    char attribute[8] = {};
    if (has_attribute &&
        (getxattr(joined_path.c_str(), "user.panquilt", attribute, sizeof attribute) != 4 ||
         std::string(attribute) != attribute_value))
        { std::fprintf(stderr, "TRAP %d fatal=[%s]\n", __LINE__, fatal.c_str()); __builtin_trap(); }
    if (image != ref.image || written_messages != ref.messages ||
        (output_kind == 2 && (lstat(link_path.c_str(), &link_info) != 0 || !S_ISLNK(link_info.st_mode))) ||
        (output_kind == 3 && read_path(second_name) != written_image)) {
        std::fprintf(stderr, "differs: image %zu bytes, expected %zu; messages:\n%s\nexpected:\n%s\n", image.size(),
                     ref.image.size(), written_messages.c_str(), ref.messages.c_str());
        { std::fprintf(stderr, "TRAP %d fatal=[%s]\n", __LINE__, fatal.c_str()); __builtin_trap(); }
    }
    return 0;
}
