#include "support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "base/fatal.h"
#include "images/fetch.h"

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
        return fatal.message();
    }
    return "<none>";
}

std::string model_mosaic(const Input_Table &input_table, const Tiling &tiling)
{
    std::string out = format_text("%s\n%d %d\n%d\n", tiling.rgb_output ? "P6" : "P5", tiling.total_width,
                                  tiling.total_height, tiling.max_colors);
    auto put = [&](uint16_t value) {
        if (tiling.max_colors > 255)
            out.push_back(static_cast<char>(value >> 8));
        out.push_back(static_cast<char>(value & 0xff));
    };
    for (int row = 0; row < tiling.total_height; ++row) {
        for (int col = 0; col < tiling.total_width; ++col) {
            const Input_Image &image = input_table[static_cast<size_t>(tiling.tile_at(col, row))];
            int x = image.partial ? col : col % tiling.tile_width;
            int y = image.rows_in_place ? row : row % tiling.tile_height;
            RGB_Pixel pixel;
            RGB_Pos_Input(pixel, image, x, y);
            put(pixel.r);
            if (tiling.rgb_output) {
                put(pixel.g);
                put(pixel.b);
            }
        }
    }
    return out;
}
