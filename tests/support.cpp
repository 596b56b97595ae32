// SPDX-License-Identifier: MIT
#include "support.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fatal.h"
#include "images/open_input.h"
#include "run/command_line.h"
#include "run/geometry_text.h"
#include "run/report.h"
#include "run/strict.h"

namespace fs = std::filesystem;

namespace {
// One scratch directory that lasts as long as its object and takes every file in it along when it
// is destroyed.
struct Scratch {
    std::string path;
    Scratch()
    {
        // mkdtemp writes the chosen name over the X's in place, so it needs a buffer of its own
        // that it may change.
        std::string pattern_text = (fs::temp_directory_path() / "panquilt-test-XXXXXX").string();
        path = mkdtemp(pattern_text.data());
    }
    ~Scratch() { fs::remove_all(path); }
};
// Counts up through the whole run, so that files written under the same name stay apart.
int file_number = 0;
}  // namespace

// The tool copies bands inside the kernel only into pipes; the tests, which
// read back what was written, have it copy into files as well.
Buffer_Sizes buffer_sizes = [] {
    Buffer_Sizes sizes;
    sizes.kernel_copy_into_files = true;
    return sizes;
}();

Tiling layout_tiles(const Input_Table &input_table, const Settings &settings)
{
    Command_Line command_line;
    command_line.dimensions_string = settings.dimensions_string;
    command_line.counts = settings.counts;
    command_line.margin_string = settings.margin_string;
    Tiling tiling = layout_tiles(input_table, read_geometry(command_line));
    if (settings.Debug == 1)
        report_settings(input_table, tiling, settings.write_filename);
    if (settings.strict)
        check_inputs_strictly(input_table, tiling);
    return tiling;
}

void write_mosaic(Input_Table &input_table, const Tiling &tiling, const Settings &settings)
{
    Join_Options options;
    options.quiet = settings.Quiet != 0;
    options.write_filename = settings.write_filename;
    options.strict = settings.strict;
    // Taken from the global at each call: a test that changes buffer_sizes changes the joins after
    // it.
    options.sizes = buffer_sizes;
    write_mosaic(input_table, tiling, options);
}

// The directory is made at the first call, shared by every later one and removed when the static
// is destroyed at normal exit. Files of one test therefore stay until the whole run ends.
std::string scratch_dir()
{
    static Scratch scratch;
    return scratch.path;
}

std::string write_file(const std::string &name, const std::string &bytes)
{
    // The number goes in front so that the name keeps its ending: a third file "input.pnm" becomes
    // "3-input.pnm".
    std::string path = scratch_dir() + "/" + std::to_string(++file_number) + "-" + name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before a caller opens, measures or truncates it by name.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The raster is not held against the size in the header, so a test can pass a short one. With an
// empty raster the length is that of the header: "P5", 3, 200, 255 gives 3 + 6 + 4 = 13 bytes.
std::string pnm(const char *magic, int width, int height, int maxval, const std::string &raster)
{
    return std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
           std::to_string(maxval) + "\n" + raster;
}

// Repeatable bytes: the same seed gives the same sequence, and a longer pattern begins with the
// shorter one. Unsigned arithmetic wraps at 32 bits, which the generator relies on.
std::string pattern(size_t bytes, unsigned seed)
{
    std::string raster(bytes, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char &byte : raster) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. With seed 0 the state goes from 1 to 1015568748, and the first byte is 60.
        byte = static_cast<char>(state >> 24);
    }
    return raster;
}

// Lowers the limit so that about spare more descriptors can be opened. dup returns the lowest free
// number, here used as the end of those in use: with 0 to 4 open it gives 5, and a spare of 3 sets
// the limit to 8, leaving 5, 6 and 7. Descriptor 0 must be open, and gaps in the numbering change
// the count.
Few_Descriptors::Few_Descriptors(int spare)
{
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = dup(0);
    close(highest);
    struct rlimit low = saved_;
    // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
    // limit again without privileges.
    low.rlim_cur = static_cast<rlim_t>(highest + spare);
    setrlimit(RLIMIT_NOFILE, &low);
}

Few_Descriptors::~Few_Descriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

// Asks the system instead of remembering the value set, so a change made by the code under test
// shows.
unsigned long long Few_Descriptors::limit() const
{
    struct rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
}

std::string fatal_message(const std::function<void()> &body)
{
    try {
        body();
    } catch (const Fatal &fatal) {
        return fatal.what();
    }
    return "<none>";
}

// Leaves the pixel black when it is not wholly in the file. x must be below the image's width,
// since a larger one lands in the next row. pread leaves the descriptor's file position alone.
void RGB_Pos_Input(RGB_Pixel &pixel, const Input_Image &image, int64_t x, int64_t y)
{
    pixel = RGB_Pixel{};
    const int64_t size = image.pixel_bytes();
    uint8_t bytes[6];
    if (x < 0 || y < 0 || x > INT32_MAX || y > INT32_MAX)
        return;
    // Rows follow each other without padding: in an 8-bit colour image 10 wide, pixel (2, 1)
    // starts (10 + 2) * 3 = 36 bytes into the raster.
    const off_t at = static_cast<off_t>(image.data_offset + (y * image.width + x) * size);
    // A short read means that the file ends inside the pixel; its first samples are then dropped
    // too.
    if (pread(image.stream.get(), bytes, static_cast<size_t>(size), at) != size)
        return;
    auto sample = [&](int index) -> uint16_t {
        if (image.sample_bytes() == 1)
            return bytes[index];
        // PGM and PPM store 16-bit samples with the high byte first: sample 1 is bytes 2 and 3.
        return static_cast<uint16_t>(bytes[2 * index] << 8 | bytes[2 * index + 1]);
    };
    if (image.rgb) {
        pixel.r = sample(0);
        pixel.g = sample(1);
        pixel.b = sample(2);
    } else {
        // Grey fills all three, so a grey input can go into a colour image and a grey image needs
        // only r.
        pixel.r = pixel.g = pixel.b = sample(0);
    }
}

namespace {

// Lets a unique_ptr free the context on each way out, early returns and exceptions included.
struct Spng_Free {
    void operator()(spng_ctx *context) const { spng_ctx_free(context); }
};
using Spng = std::unique_ptr<spng_ctx, Spng_Free>;

// The context reads from bytes without copying them, so the string must outlive it. Callers
// declare the string first for that reason and never pass a temporary.
Spng spng_for(const std::string &bytes)
{
    Spng context(spng_ctx_new(0));
    spng_set_png_buffer(context.get(), bytes.data(), bytes.size());
    return context;
}

}  // namespace

// Fills the raw rows from the seed, blanks parts of them as the shape asks, adds the optional
// chunks and encodes into memory. The cut comes last, on the finished bytes, so it leaves what a
// file that ends early would hold. A failed encoding throws.
std::string png_bytes(const Png_Shape &shape, unsigned seed)
{
    Spng context(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_ctx *ctx = context.get();
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr = {};
    ihdr.width = static_cast<uint32_t>(shape.width);
    ihdr.height = static_cast<uint32_t>(shape.height);
    ihdr.bit_depth = static_cast<uint8_t>(shape.bit_depth);
    ihdr.color_type = static_cast<uint8_t>(shape.colour_type);
    spng_set_ihdr(ctx, &ihdr);
    const int channels = shape.colour_type == 2 ? 3 : shape.colour_type == 4 ? 2 : shape.colour_type == 6 ? 4 : 1;
    // A row takes whole bytes, rounded up: 9 pixels of one 1-bit channel need (9 + 7) / 8 = 2.
    const size_t row_bytes = (static_cast<size_t>(shape.width) * static_cast<size_t>(channels * shape.bit_depth) + 7) / 8;
    std::string raw = pattern(row_bytes * static_cast<size_t>(shape.height), seed);
    // flat_from counts rows: that row and those below become zero. A negative value, or one past
    // the image, leaves the pattern whole.
    if (shape.flat_from >= 0 && shape.flat_from < shape.height)
        std::fill(raw.begin() + static_cast<long>(row_bytes) * shape.flat_from, raw.end(), '\0');
    // lit_from and lit_to are byte offsets into the raw rows, the second one exclusive; everything
    // outside them becomes zero. A negative lit_from ends the loop at once.
    for (size_t i = 0; i < raw.size() && shape.lit_from >= 0; ++i)
        if (static_cast<long>(i) < shape.lit_from || static_cast<long>(i) >= shape.lit_to)
            raw[i] = '\0';
    if (shape.colour_type == 3) {
        spng_plte plte = {};
        // As many entries as the bit depth has values, so that no index in the pattern falls
        // outside the palette. A zeroed index means entry 0, whose colour comes from the pattern
        // and need not be black.
        plte.n_entries = 1u << shape.bit_depth;
        const std::string colours = pattern(3 * plte.n_entries, seed + 1);
        for (uint32_t i = 0; i < plte.n_entries; ++i)
            plte.entries[i] = {static_cast<uint8_t>(colours[3 * i]), static_cast<uint8_t>(colours[3 * i + 1]),
                               static_cast<uint8_t>(colours[3 * i + 2]), 255};
        spng_set_plte(ctx, &plte);
    }
    if (shape.trns) {
        spng_trns trns = {};
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(raw[i]); };
        if (shape.colour_type == 0) {
            // Below 8 bits the leftmost pixel sits in the high bits of the byte: at depth 2, 0xB4
            // gives 0xB4 >> 6 = 2.
            trns.gray = shape.bit_depth == 16 ? static_cast<uint16_t>(byte(0) << 8 | byte(1))
                                             : static_cast<uint16_t>(byte(0) >> (8 - shape.bit_depth));
        } else if (shape.colour_type == 2) {
            const size_t s = static_cast<size_t>(shape.bit_depth / 8);
            auto sample = [&](size_t i) -> uint16_t { return s == 2 ? static_cast<uint16_t>(byte(2 * i) << 8 | byte(2 * i + 1)) : byte(i); };
            trns.red = sample(0);
            trns.green = sample(1);
            trns.blue = sample(2);
        } else {
            // The first entries get alpha 0, 100 and 200; a 1-bit palette has only two. PNG treats
            // palette entries past the end of this list as opaque.
            trns.n_type3_entries = std::min(3u, 1u << shape.bit_depth);
            for (uint32_t i = 0; i < trns.n_type3_entries; ++i)
                trns.type3_alpha[i] = static_cast<uint8_t>(i * 100);
        }
        spng_set_trns(ctx, &trns);
    }
    char words[] = "a tile";  // libspng keeps a pointer to the text until it is encoded
    if (shape.chunks) {
        spng_set_gama_int(ctx, 45455);
        spng_set_srgb(ctx, 0);
        spng_text text = {};
        std::strcpy(text.keyword, "Comment");
        text.type = SPNG_TEXT;
        text.length = sizeof words - 1;
        text.text = words;
        spng_set_text(ctx, &text, 1);
    }
    int code = spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t length = 0;
    int error = 0;
    // libspng hands the buffer over to the caller, who must free it once it is copied below.
    void *buffer = code == 0 ? spng_get_png_buffer(ctx, &length, &error) : nullptr;
    // If encoding failed, code holds the reason; if only fetching the buffer failed, error does.
    if (!buffer)
        throw std::runtime_error(std::string("png_bytes: ") + spng_strerror(code ? code : error));
    std::string png(static_cast<const char *>(buffer), length);
    std::free(buffer);
    if (shape.cut >= 0 && static_cast<size_t>(shape.cut) < png.size())
        png.resize(static_cast<size_t>(shape.cut));
    return png;
}

// Decodes the whole image at once and, if that fails, again row by row to learn how many rows can
// be had. When the header or the transparency cannot be read, the model comes back as constructed,
// with read not set here.
Png_Model decode_png_model(const std::string &path)
{
    const std::string bytes = read_file(path);
    Png_Model model;
    Spng context = spng_for(bytes);
    spng_ihdr ihdr;
    if (spng_get_ihdr(context.get(), &ihdr) != 0)
        return model;
    spng_trns trns;
    // SPNG_ECHUNKAVAIL only says that the file has no tRNS chunk, which is normal; another error
    // means the file cannot be read.
    const int trns_code = spng_get_trns(context.get(), &trns);
    if (trns_code != 0 && trns_code != SPNG_ECHUNKAVAIL)
        return model;
    model.read = true;
    model.width = static_cast<int>(ihdr.width);
    model.height = static_cast<int>(ihdr.height);
    model.rgb = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR || ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ||
                ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    model.alpha = trns_code == 0 || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                  ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    model.wide = ihdr.bit_depth == 16;
    // Every colour type is expanded to four samples, so that one layout serves them all: grey
    // comes out as three equal samples and palette indexes as their colours.
    const int format = model.wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    const size_t pixels = size_t{ihdr.width} * ihdr.height;
    const size_t sample_bytes = model.wide ? 2 : 1;
    std::vector<uint8_t> image(pixels * 4 * sample_bytes);
    int code = spng_decode_image(context.get(), image.data(), image.size(), format, SPNG_DECODE_TRNS);
    if (code == 0) {
        model.rows_held = model.height;
    } else {
        // Row by row from the start, to the row where it fails.
        context = spng_for(bytes);
        const size_t row_bytes = size_t{ihdr.width} * 4 * sample_bytes;
        // In progressive mode this call only prepares the decoding, hence no buffer; the rows come
        // from spng_decode_row.
        code = spng_decode_image(context.get(), nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        while (code == 0 && model.rows_held < model.height) {
            code = spng_decode_row(context.get(), image.data() + static_cast<size_t>(model.rows_held) * row_bytes,
                                   row_bytes);
            // The last row is reported with SPNG_EOI instead of 0, yet it is complete and counts.
            // A failure at the third row leaves rows_held at 2.
            if (code == 0 || code == SPNG_EOI)
                ++model.rows_held;
        }
        // Input that just ends is cut short, not damaged; any other error is damage.
        model.damaged = code != SPNG_IO_EOF && code != SPNG_EOI && code != 0;
    }
    // Only the rows held are kept, so a reader must check y against rows_held before indexing.
    model.rgba.resize(static_cast<size_t>(model.rows_held) * static_cast<size_t>(model.width) * 4);
    for (size_t i = 0; i < model.rgba.size(); ++i) {
        uint16_t value = image[i * sample_bytes];
        if (model.wide)
            std::memcpy(&value, &image[2 * i], 2);  // host order
        model.rgba[i] = value;
    }
    return model;
}

// The samples as the PNG stores them, high byte first at 16 bits and with no tRNS applied, which
// is the byte order model_join puts out. On failure it returns an empty string and leaves channels
// and bit_depth alone; both may be null.
std::string decode_png_raster(const std::string &path, int *channels, int *bit_depth)
{
    const std::string bytes = read_file(path);
    Spng context = spng_for(bytes);
    spng_ihdr ihdr;
    size_t size;
    if (spng_get_ihdr(context.get(), &ihdr) != 0 || spng_decoded_image_size(context.get(), SPNG_FMT_RAW, &size) != 0)
        return "";
    std::string raster(size, '\0');
    if (spng_decode_image(context.get(), raster.data(), raster.size(), SPNG_FMT_RAW, 0) != 0)
        return "";
    if (channels)
        *channels = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE         ? 1
                    : ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                    : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                                                                         : 4;
    if (bit_depth)
        *bit_depth = ihdr.bit_depth;
    return raster;
}

namespace {

// The tile columns (rows) of one geometry field: a list gives their sizes;
// a single number is the size of every one, the last cut at the total.
struct Model_Axis {
    std::vector<long> starts, sizes;
    std::vector<long> named;  // each one's number in the geometry, before the cut
};

// A list is taken as it stands, whatever the total. A single number is repeated up to the total,
// or up to the first input's size when the total is 0: "4" with total 6 gives sizes 4, 2, named 4,
// 4 and starts 0, 4. That number must be above zero for the loop to end.
Model_Axis model_axis(const std::string &field, long given_total, long first_input)
{
    std::vector<long> numbers;
    for (size_t at = 0; at <= field.size();) {
        size_t comma = field.find(',', at);
        if (comma == std::string::npos)
            comma = field.size();
        numbers.push_back(std::atol(field.substr(at, comma - at).c_str()));
        // After the last number this is one past the field's end, which stops the loop.
        at = comma + 1;
    }
    Model_Axis axis;
    if (numbers.size() > 1) {
        axis.sizes = axis.named = numbers;
    } else {
        const long total = given_total ? given_total : first_input;
        for (long start = 0; start < total; start += numbers[0]) {
            axis.sizes.push_back(std::min(numbers[0], total - start));
            axis.named.push_back(numbers[0]);
        }
    }
    long start = 0;
    for (long size : axis.sizes) {
        axis.starts.push_back(start);
        start += size;
    }
    return axis;
}

}  // namespace

std::string model_mosaic(Input_Table &input_table, const std::string &geometry, Model_Output output)
{
    return model_join(input_table, geometry, output).image;
}

namespace {

// The bytes of pixel (x, y) of image, when the file holds them all.
bool pixel_held(const Input_Image &image, int64_t x, int64_t y, uint8_t (&bytes)[6])
{
    const int64_t size = image.pixel_bytes();
    const off_t at = static_cast<off_t>(image.data_offset + (y * image.width + x) * size);
    return pread(image.stream.get(), bytes, static_cast<size_t>(size), at) == size;
}

// Looks only at the first size bytes, since a read fills no more than those of the array.
bool is_zero(const uint8_t (&bytes)[6], int64_t size)
{
    return std::all_of(bytes, bytes + size, [](uint8_t byte) { return byte == 0; });
}

// Pixel (x, y) of an input as the model sees it: its colour, its alpha (-1
// where it has none), whether its file holds it, and whether its colour
// samples are all zero.
struct Model_Pixel {
    RGB_Pixel colour;
    int32_t alpha = -1;
    bool held = false;
    bool zero = true;
};

// A PNG is looked up in its decoded model, other inputs are read from the file. Whatever lies
// outside what is held keeps the defaults: black, no alpha, not held, zero.
Model_Pixel model_pixel(const Input_Image &image, const Png_Model *png, int64_t x, int64_t y)
{
    Model_Pixel pixel;
    if (png) {
        pixel.held = x >= 0 && y >= 0 && x < png->width && y < png->rows_held;
        if (pixel.held) {
            const uint16_t *rgba = &png->rgba[static_cast<size_t>((y * png->width + x) * 4)];
            pixel.colour = {rgba[0], rgba[1], rgba[2]};
            pixel.alpha = png->alpha ? rgba[3] : -1;
            // Alpha is left out: transparent black counts as zero, a transparent colour does not.
            pixel.zero = rgba[0] == 0 && rgba[1] == 0 && rgba[2] == 0;
        }
        return pixel;
    }
    RGB_Pos_Input(pixel.colour, image, x, y);
    uint8_t bytes[6];
    pixel.held = pixel_held(image, x, y, bytes);
    // The bytes are only filled in when the pixel is held, so that test must come first.
    pixel.zero = !pixel.held || is_zero(bytes, image.pixel_bytes());
    return pixel;
}

}  // namespace

// Works out the join pixel by pixel, then looks at every cell again for what the writer should
// report. The geometry needs at least its first two fields, read as tile sizes and not as counts,
// and there must be an input for every cell; inputs beyond the cells are left with nothing
// missing.
Model_Join model_join(Input_Table &input_table, const std::string &geometry, Model_Output output)
{
    // The model reads every input through its own descriptor.
    for (Input_Image &image : input_table)
        reopen_input(image);
    std::vector<std::string> fields;
    std::stringstream text(geometry);
    for (std::string field; std::getline(text, field, ':');)
        if (!field.empty())
            fields.push_back(field);
    const long given_width = fields.size() > 2 ? std::atol(fields[2].c_str()) : 0;
    const long given_height = fields.size() > 3 ? std::atol(fields[3].c_str()) : 0;
    const Model_Axis across = model_axis(fields[0], given_width, input_table[0].width);
    const Model_Axis down = model_axis(fields[1], given_height, input_table[0].height);
    // The end of the last tile, so under lists the sizes decide and not a given total.
    const long width = across.starts.back() + across.sizes.back();
    const long height = down.starts.back() + down.sizes.back();

    bool rgb = false, alpha = false;
    int max_colors = 0;
    std::vector<long> rows_held;  // the whole rows each input's file holds
    std::vector<Png_Model> pngs(input_table.size());
    for (size_t n = 0; n < input_table.size(); ++n) {
        const Input_Image &image = input_table[n];
        if (image.png) {
            pngs[n] = decode_png_model(image.filename);
            rgb = rgb || pngs[n].rgb;
            alpha = alpha || pngs[n].alpha;
            max_colors = std::max(max_colors, pngs[n].wide ? 65535 : 255);
            // Compressed data does not tell its rows by its length, so the count comes from
            // decoding.
            rows_held.push_back(pngs[n].rows_held);
            continue;
        }
        rgb = rgb || image.rgb;
        max_colors = std::max(max_colors, image.colors);
        // The join closes each input after its header: the file is looked
        // at by its name.
        struct stat info {};
        stat(image.filename, &info);
        const long raster = info.st_size - image.data_offset;
        // Division drops a row begun but not finished: a grey 10 x 6 file with 47 raster bytes
        // holds 4 rows. A file that ends within its header holds none.
        rows_held.push_back(raster > 0 ? raster / (long{image.width} * image.pixel_bytes()) : 0);
    }
    auto png_of = [&](size_t n) { return input_table[n].png ? &pngs[n] : nullptr; };
    // A partial render is as wide as the whole image and as high as the
    // given total; it holds the whole picture with its rows in place when it
    // holds more rows than its tile row is high, and always when it is a PNG.
    auto partial = [&](size_t n) { return input_table[n].width >= width && input_table[n].height >= given_height; };
    // Compared with the uncut height: with tile height 4 and total 6 the last tile row is 2 high,
    // yet a strip holding 4 rows is still a strip. In the first tile row both readings give the
    // same pixels, as its start is 0.
    auto in_place = [&](size_t n, size_t band) {
        return partial(n) && (input_table[n].png || rows_held[n] > down.named[band]);
    };
    const bool png_output = output == Model_Output::png_raster;
    // PGM and PPM have no room for alpha, so it only goes into the PNG raster.
    alpha = alpha && png_output;
    Model_Join model;
    std::string &out = model.image;
    out = png_output ? "" : format_text("%s\n%ld %ld\n%d\n", rgb ? "P6" : "P5", width, height, max_colors);
    auto put = [&](uint16_t value) {
        if (max_colors > 255)
            out.push_back(static_cast<char>(value >> 8));
        out.push_back(static_cast<char>(value & 0xff));
    };
    // The tile column of each pixel column: sizes 4 and 2 give 0, 0, 0, 0, 1, 1.
    std::vector<size_t> column_of;
    for (size_t c = 0; c < across.sizes.size(); ++c)
        column_of.insert(column_of.end(), static_cast<size_t>(across.sizes[c]), c);
    size_t r = 0;
    for (long row = 0; row < height; ++row) {
        // One step is enough because each tile is at least one row high. The end of the last tile
        // is height itself, which row never reaches, so r stays in range.
        if (row == down.starts[r] + down.sizes[r])
            ++r;
        for (long col = 0; col < width; ++col) {
            const size_t c = column_of[static_cast<size_t>(col)];
            // Tile n is input n, along each row of tiles in turn.
            const size_t n = r * across.sizes.size() + c;
            // With geometry 5:3, image pixel (7, 4) lies in the fourth tile. A render with its
            // rows in place is read at (7, 4), an older strip at (7, 1) and a piece cut to size at
            // (2, 1).
            const Model_Pixel pixel = model_pixel(input_table[n], png_of(n), partial(n) ? col : col - across.starts[c],
                                                  in_place(n, r) ? row : row - down.starts[r]);
            put(pixel.colour.r);
            if (rgb) {
                put(pixel.colour.g);
                put(pixel.colour.b);
            }
            // Without alpha of its own, a pixel is opaque; one the file does
            // not hold is all zero.
            if (alpha)
                put(!pixel.held ? 0 : pixel.alpha >= 0 ? static_cast<uint16_t>(pixel.alpha) : max_colors > 255 ? 65535 : 255);
        }
    }
    // What the writer finds of each cell's input: the pixels not wholly in
    // its file; a region render whose cell holds only zeros (in its colour
    // samples), and the cell of the first non-zero sample of its file inside
    // the image; an older strip below the top row that holds only zeros, its
    // whole cell missing.
    model.missing.assign(input_table.size(), 0);
    model.misplaced.clear();
    for (size_t band = 0; band < down.sizes.size(); ++band) {
        for (size_t c = 0; c < across.sizes.size(); ++c) {
            const size_t n = band * across.sizes.size() + c;
            const Input_Image &image = input_table[n];
            // The cell's corner in the input's own coordinates: for the fourth tile of 5:3 it is
            // (5, 3) in a render, (5, 0) in a strip and (0, 0) in a piece.
            const long left = partial(n) ? across.starts[c] : 0, top = in_place(n, band) ? down.starts[band] : 0;
            // Stays true when no pixel of the cell is held, so an input cut off before its cell is
            // also searched for a misplaced render.
            bool zero = true;
            for (long y = top; y < top + down.sizes[band]; ++y) {
                for (long x = left; x < left + across.sizes[c]; ++x) {
                    const Model_Pixel pixel = model_pixel(image, png_of(n), x, y);
                    if (!pixel.held)
                        ++model.missing[n];
                    else
                        zero = zero && pixel.zero;
                }
            }
            if (!zero)
                continue;
            // Replaces the count made above, so zeros that the file does hold count as missing
            // too: a 5 x 3 cell gives 15.
            if (partial(n) && !in_place(n, band) && band > 0)
                model.missing[n] = across.sizes[c] * down.sizes[band];
            if (!in_place(n, band))
                continue;
            bool found = false;
            // Stops at the image's edges as well as the input's, because column_of and down.starts
            // cover nothing beyond the image.
            for (long y = 0; y < std::min<long>(image.height, height) && !found; ++y) {
                for (long x = 0; x < std::min<long>(image.width, width) && !found; ++x) {
                    const Model_Pixel pixel = model_pixel(image, png_of(n), x, y);
                    if (!pixel.held || pixel.zero)
                        continue;
                    found = true;
                    // Indexing creates the entry, so an input without a non-zero pixel gets none.
                    // The pixel found lies in another cell, as this one held only zeros.
                    model.misplaced[n].found = true;
                    model.misplaced[n].column = static_cast<int32_t>(column_of[static_cast<size_t>(x)]);
                    // upper_bound finds the first start beyond y, and the tile row is the one
                    // before it: with starts 0 and 3, y = 2 gives row 0 and y = 3 gives row 1.
                    model.misplaced[n].row = static_cast<int32_t>(
                        std::upper_bound(down.starts.begin(), down.starts.end(), y) - down.starts.begin() - 1);
                }
            }
        }
    }
    return model;
}
