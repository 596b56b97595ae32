// SPDX-License-Identifier: MIT
#include "support.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fatal.h"
#include "mosaic/strict.h"
#include "run/command_line.h"

namespace fs = std::filesystem;

namespace {
struct Scratch {
    std::string path;
    Scratch()
    {
        std::string pattern_text = (fs::temp_directory_path() / "panquilt-test-XXXXXX").string();
        path = mkdtemp(pattern_text.data());
    }
    ~Scratch() { fs::remove_all(path); }
};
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
    options.sizes = buffer_sizes;
    write_mosaic(input_table, tiling, options);
}

std::string scratch_dir()
{
    static Scratch scratch;
    return scratch.path;
}

std::string write_file(const std::string &name, const std::string &bytes)
{
    std::string path = scratch_dir() + "/" + std::to_string(++file_number) + "-" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string pnm(const char *magic, int width, int height, int maxval, const std::string &raster)
{
    return std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
           std::to_string(maxval) + "\n" + raster;
}

std::string pattern(size_t bytes, unsigned seed)
{
    std::string raster(bytes, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char &byte : raster) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return raster;
}

Few_Descriptors::Few_Descriptors(int spare)
{
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = dup(0);
    close(highest);
    struct rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + spare);
    setrlimit(RLIMIT_NOFILE, &low);
}

Few_Descriptors::~Few_Descriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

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

void RGB_Pos_Input(RGB_Pixel &pixel, const Input_Image &image, int64_t x, int64_t y)
{
    pixel = RGB_Pixel{};
    const int64_t size = image.pixel_bytes();
    uint8_t bytes[6];
    if (x < 0 || y < 0 || x > INT32_MAX || y > INT32_MAX)
        return;
    const off_t at = static_cast<off_t>(image.data_offset + (y * image.width + x) * size);
    if (pread(image.stream.get(), bytes, static_cast<size_t>(size), at) != size)
        return;
    auto sample = [&](int index) -> uint16_t {
        if (image.sample_bytes() == 1)
            return bytes[index];
        return static_cast<uint16_t>(bytes[2 * index] << 8 | bytes[2 * index + 1]);
    };
    if (image.rgb) {
        pixel.r = sample(0);
        pixel.g = sample(1);
        pixel.b = sample(2);
    } else {
        pixel.r = pixel.g = pixel.b = sample(0);
    }
}

namespace {

// The tile columns (rows) of one geometry field: a list gives their sizes;
// a single number is the size of every one, the last cut at the total.
struct Model_Axis {
    std::vector<long> starts, sizes;
    std::vector<long> named;  // each one's number in the geometry, before the cut
};

Model_Axis model_axis(const std::string &field, long given_total, long first_input)
{
    std::vector<long> numbers;
    for (size_t at = 0; at <= field.size();) {
        size_t comma = field.find(',', at);
        if (comma == std::string::npos)
            comma = field.size();
        numbers.push_back(std::atol(field.substr(at, comma - at).c_str()));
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

std::string model_mosaic(Input_Table &input_table, const std::string &geometry)
{
    return model_join(input_table, geometry).image;
}

namespace {

// The bytes of pixel (x, y) of image, when the file holds them all.
bool pixel_held(const Input_Image &image, int64_t x, int64_t y, uint8_t (&bytes)[6])
{
    const int64_t size = image.pixel_bytes();
    const off_t at = static_cast<off_t>(image.data_offset + (y * image.width + x) * size);
    return pread(image.stream.get(), bytes, static_cast<size_t>(size), at) == size;
}

bool is_zero(const uint8_t (&bytes)[6], int64_t size)
{
    return std::all_of(bytes, bytes + size, [](uint8_t byte) { return byte == 0; });
}

}  // namespace

Model_Join model_join(Input_Table &input_table, const std::string &geometry)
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
    const long width = across.starts.back() + across.sizes.back();
    const long height = down.starts.back() + down.sizes.back();

    bool rgb = false;
    int max_colors = 0;
    std::vector<long> rows_held;  // the whole rows each input's file holds
    for (const Input_Image &image : input_table) {
        rgb = rgb || image.rgb;
        max_colors = std::max(max_colors, image.colors);
        // The join closes each input after its header: the file is looked
        // at by its name.
        struct stat info {};
        stat(image.filename.c_str(), &info);
        const long raster = info.st_size - image.data_offset;
        rows_held.push_back(raster > 0 ? raster / (long{image.width} * image.pixel_bytes()) : 0);
    }
    Model_Join model;
    std::string &out = model.image;
    out = format_text("%s\n%ld %ld\n%d\n", rgb ? "P6" : "P5", width, height, max_colors);
    auto put = [&](uint16_t value) {
        if (max_colors > 255)
            out.push_back(static_cast<char>(value >> 8));
        out.push_back(static_cast<char>(value & 0xff));
    };
    std::vector<size_t> column_of;
    for (size_t c = 0; c < across.sizes.size(); ++c)
        column_of.insert(column_of.end(), static_cast<size_t>(across.sizes[c]), c);
    size_t r = 0;
    for (long row = 0; row < height; ++row) {
        if (row == down.starts[r] + down.sizes[r])
            ++r;
        for (long col = 0; col < width; ++col) {
            const size_t c = column_of[static_cast<size_t>(col)];
            // Tile n is input n, along each row of tiles in turn.
            const size_t n = r * across.sizes.size() + c;
            const Input_Image &image = input_table[n];
            // A partial render is as wide as the whole image and as high as
            // the given total; it holds the whole picture with its rows in
            // place when it holds more rows than its tile row is high.
            const bool partial = image.width >= width && image.height >= given_height;
            const bool in_place = partial && rows_held[n] > down.named[r];
            RGB_Pixel pixel;
            RGB_Pos_Input(pixel, image, partial ? col : col - across.starts[c], in_place ? row : row - down.starts[r]);
            put(pixel.r);
            if (rgb) {
                put(pixel.g);
                put(pixel.b);
            }
        }
    }
    // What the writer finds of each cell's input: the pixels not wholly in
    // its file; a region render whose cell holds only zeros, and the cell
    // of the first non-zero sample of its file inside the image; an older
    // strip below the top row that holds only zeros, its whole cell missing.
    model.missing.assign(input_table.size(), 0);
    model.misplaced.assign(input_table.size(), {});
    uint8_t bytes[6];
    for (size_t band = 0; band < down.sizes.size(); ++band) {
        for (size_t c = 0; c < across.sizes.size(); ++c) {
            const size_t n = band * across.sizes.size() + c;
            const Input_Image &image = input_table[n];
            const bool partial = image.width >= width && image.height >= given_height;
            const bool in_place = partial && rows_held[n] > down.named[band];
            const long left = partial ? across.starts[c] : 0, top = in_place ? down.starts[band] : 0;
            bool zero = true;
            for (long y = top; y < top + down.sizes[band]; ++y) {
                for (long x = left; x < left + across.sizes[c]; ++x) {
                    if (!pixel_held(image, x, y, bytes))
                        ++model.missing[n];
                    else
                        zero = zero && is_zero(bytes, image.pixel_bytes());
                }
            }
            if (!zero)
                continue;
            if (partial && !in_place && band > 0)
                model.missing[n] = across.sizes[c] * down.sizes[band];
            if (!in_place)
                continue;
            bool found = false;
            for (long y = 0; y < std::min<long>(image.height, height) && !found; ++y) {
                for (long x = 0; x < std::min<long>(image.width, width) && !found; ++x) {
                    if (!pixel_held(image, x, y, bytes) || is_zero(bytes, image.pixel_bytes()))
                        continue;
                    found = true;
                    model.misplaced[n].found = true;
                    model.misplaced[n].column = static_cast<int32_t>(column_of[static_cast<size_t>(x)]);
                    model.misplaced[n].row = static_cast<int32_t>(
                        std::upper_bound(down.starts.begin(), down.starts.end(), y) - down.starts.begin() - 1);
                }
            }
        }
    }
    return model;
}
