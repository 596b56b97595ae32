// SPDX-License-Identifier: MIT
// EXR pieces without their pixels: the grid that their data windows make
// (columns, rows, order, and each way a set of windows fails to be one),
// the channels compared and listed, and the bounds on what a header may
// ask for before anything is allocated from it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

#include "base/file_handle.h"
#include "images/exr_input.h"
#include "run/exr_join.h"
#include "run/exr_placement.h"
#include "support.h"

namespace {

struct Piece {
    const char *name;
    Exr_Window data;
    std::optional<Exr_Window> display = {};  // the case's when left out
};

// A table of EXR inputs with the display window given and the data
// windows of the pieces, and channels B, G, R of halfs unless given.
void add_piece(Input_Table &table, const char *name, const Exr_Window &display, const Exr_Window &data,
               std::vector<Exr_Channel> channels = {{"B", 1}, {"G", 1}, {"R", 1}})
{
    Input_Image &image = table.emplace_back();
    image.filename = table.names.add(name);
    auto header = std::make_unique<Exr_Header>();
    header->display = display;
    header->data = data;
    header->channels = std::move(channels);
    table.exr.push_back(std::move(header));
}

struct Grid_Case {
    const char *name;
    Exr_Window display;
    std::vector<Piece> pieces;
    // What the layout receives, or the message of the refusal.
    std::vector<int32_t> widths, heights;
    std::vector<size_t> order;
    std::string message = "<none>";
};

void PrintTo(const Grid_Case &c, std::ostream *os) { *os << c.name; }

const Exr_Window picture{0, 0, 9, 5};  // 10 x 6
const char *const no_grid = "  the data windows of the inputs do not form a grid of columns and rows\n";

// A set of pieces of the 10 x 6 picture refused with message.
Grid_Case refused(const char *name, std::vector<Piece> pieces, const char *message)
{
    return {name, picture, std::move(pieces), {}, {}, {}, message};
}

const Grid_Case grid_cases[] = {
    {"one_piece", picture, {{"a", {0, 0, 9, 5}}}, {10}, {6}, {0}},
    {"two_by_two_in_any_order",
     picture,
     {{"d", {4, 2, 9, 5}}, {"a", {0, 0, 3, 1}}, {"c", {0, 2, 3, 5}}, {"b", {4, 0, 9, 1}}},
     {4, 6},
     {2, 4},
     {1, 3, 2, 0}},
    {"uneven_columns", picture, {{"a", {0, 0, 2, 5}}, {"c", {7, 0, 9, 5}}, {"b", {3, 0, 6, 5}}}, {3, 4, 3}, {6}, {0, 2, 1}},
    {"display_origin_kept", {-5, 10, 4, 15}, {{"b", {0, 10, 4, 15}}, {"a", {-5, 10, -1, 15}}}, {5, 5}, {6}, {1, 0}},
    // Overscan past the picture's edges is clipped to the display window.
    {"overscan_at_the_edges", picture, {{"a", {-3, -3, 4, 8}}, {"b", {5, -3, 12, 8}}}, {5, 5}, {6}, {0, 1}},
    refused("another_display_window", {{"a", {0, 0, 4, 5}}, {"b", {5, 0, 9, 5}, Exr_Window{0, 0, 10, 5}}},
            "  file b has display window 0,0-10,5, but file a has 0,0-9,5\n"),
    refused("bricks", {{"a", {0, 0, 4, 2}}, {"b", {5, 0, 9, 2}}, {"c", {0, 3, 2, 5}}, {"d", {3, 3, 9, 5}}}, no_grid),
    // A strip across the top over two cells below: its right edge ends no
    // column, and no cell to its right is missing.
    refused("a_piece_across_two_columns", {{"a", {0, 0, 9, 2}}, {"b", {0, 3, 4, 5}}, {"c", {5, 3, 9, 5}}}, no_grid),
    refused("a_piece_across_two_rows", {{"a", {0, 0, 4, 5}}, {"b", {5, 0, 9, 2}}, {"c", {5, 3, 9, 5}}}, no_grid),
    refused("outside_the_display_window", {{"a", {0, 0, 9, 5}}, {"b", {20, 0, 29, 5}}}, no_grid),
    refused("a_cell_missing", {{"a", {0, 0, 4, 2}}, {"b", {5, 0, 9, 2}}, {"c", {0, 3, 4, 5}}},
            "  no input covers pixel 5,3 of the display window\n"),
    refused("nothing_at_the_origin", {{"a", {1, 0, 9, 5}}}, "  no input covers pixel 0,0 of the display window\n"),
    refused("a_piece_short_of_its_column",
            {{"a", {0, 0, 3, 2}}, {"b", {5, 0, 9, 2}}, {"c", {0, 3, 4, 5}}, {"d", {5, 3, 9, 5}}},
            "  no input covers pixel 4,0 of the display window\n"),
    refused("a_piece_short_of_its_row",
            {{"a", {0, 0, 4, 1}}, {"b", {5, 0, 9, 2}}, {"c", {0, 3, 4, 5}}, {"d", {5, 3, 9, 5}}},
            "  no input covers pixel 0,2 of the display window\n"),
    refused("the_same_cell_twice", {{"a", {0, 0, 4, 5}}, {"b", {5, 0, 9, 5}}, {"c", {5, 0, 9, 5}}},
            "  files b and c overlap: give -n or -g to say where each cell is\n"),
    refused("into_the_next_column", {{"a", {0, 0, 6, 5}}, {"b", {5, 0, 9, 5}}},
            "  files a and b overlap: give -n or -g to say where each cell is\n"),
    refused("into_the_next_row", {{"a", {0, 0, 9, 3}}, {"b", {0, 3, 9, 5}}},
            "  files a and b overlap: give -n or -g to say where each cell is\n"),
    refused("overscan_between_pieces", {{"a", {-2, -2, 6, 7}}, {"b", {5, 0, 9, 5}}},
            "  files a and b overlap: give -n or -g to say where each cell is\n"),
};

class Grid : public testing::TestWithParam<Grid_Case> {};

TEST_P(Grid, FromDataWindows)
{
    const Grid_Case &c = GetParam();
    Input_Table table;
    for (const Piece &piece : c.pieces)
        add_piece(table, piece.name, piece.display.value_or(c.display), piece.data);
    Exr_Grid grid;
    EXPECT_EQ(fatal_message([&] { grid = grid_from_data_windows(table); }), c.message);
    if (c.message != "<none>")
        return;
    EXPECT_EQ(grid.geometry.widths, c.widths);
    EXPECT_EQ(grid.geometry.heights, c.heights);
    EXPECT_EQ(grid.order, c.order);
    EXPECT_EQ(grid.geometry.total_width, c.display.width());
    EXPECT_EQ(grid.geometry.total_height, c.display.height());

    // The inputs put in the grid's order: cell n's input is input n.
    reorder_inputs(table, grid.order);
    for (size_t n = 0; n < grid.order.size(); ++n) {
        EXPECT_STREQ(table[n].filename, c.pieces[grid.order[n]].name);
        EXPECT_EQ(table.exr_header(n)->data, c.pieces[grid.order[n]].data);
    }
}

INSTANTIATE_TEST_SUITE_P(Exr, Grid, testing::ValuesIn(grid_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });


// The refusals made before anything else: EXR and other formats mixed,
// EXR into another output, and channels that differ from the first
// input's. Inputs that pass them all are then stopped by the display
// window of the second, which tells that the first checks let them by.
struct Refusal_Case {
    const char *name;
    std::vector<Exr_Channel> first, second;  // empty: not an EXR input
    std::optional<std::string> output;       // absent: standard output
    std::string message;
};

void PrintTo(const Refusal_Case &c, std::ostream *os) { *os << c.name; }

const std::vector<Exr_Channel> bgr{{"B", 1}, {"G", 1}, {"R", 1}};
const std::string let_by = "  file b has display window 0,0-10,5, but file a has 0,0-9,5\n";

const Refusal_Case refusal_cases[] = {
    {"same_channels", bgr, bgr, "out.exr", let_by},
    {"any_case_of_exr", bgr, bgr, "OUT.Exr", let_by},
    {"blender_layers",
     {{"ViewLayer.Combined.A", 1}, {"ViewLayer.Combined.B", 2}},
     {{"ViewLayer.Combined.A", 1}, {"ViewLayer.Combined.B", 2}},
     "out.exr",
     let_by},
    {"another_order",
     bgr,
     {{"R", 1}, {"G", 1}, {"B", 1}},
     "out.exr",
     "  file b has channels R:half,G:half,B:half, but file a has B:half,G:half,R:half\n"},
    {"another_type",
     bgr,
     {{"B", 1}, {"G", 2}, {"R", 1}},
     "out.exr",
     "  file b has channels B:half,G:float,R:half, but file a has B:half,G:half,R:half\n"},
    {"one_more",
     bgr,
     {{"B", 1}, {"G", 1}, {"R", 1}, {"Z", 0}},
     "out.exr",
     "  file b has channels B:half,G:half,R:half,Z:uint, but file a has B:half,G:half,R:half\n"},
    {"one_less", bgr, {{"B", 1}, {"G", 1}}, "out.exr",
     "  file b has channels B:half,G:half, but file a has B:half,G:half,R:half\n"},
    {"another_name", {{"A", 1}}, {{"a", 1}}, "out.exr", "  file b has channels a:half, but file a has A:half\n"},
    {"exr_into_ppm", bgr, bgr, "out.ppm", "  file a is an EXR image: name an output ending in .exr\n"},
    {"exr_to_standard_output", bgr, bgr, std::nullopt, "  file a is an EXR image: name an output ending in .exr\n"},
    {"ppm_into_exr", bgr, {}, "out.exr", "  EXR output needs EXR inputs: file b is not an EXR image\n"},
    {"ppm_after_exr_into_ppm", bgr, {}, "out.ppm", "  file a is an EXR image: name an output ending in .exr\n"},
};

class Refusal : public testing::TestWithParam<Refusal_Case> {};

TEST_P(Refusal, BeforeTheOutput)
{
    const Refusal_Case &c = GetParam();
    Input_Table table;
    add_piece(table, "a", picture, picture, c.first);
    if (c.second.empty()) {
        table.emplace_back().filename = table.names.add("b");
    } else {
        add_piece(table, "b", {0, 0, 10, 5}, picture, c.second);
    }
    Command_Line command_line;
    command_line.write_filename = c.output;
    Join_Options options;
    options.write_filename = c.output;
    options.quiet = true;
    EXPECT_EQ(fatal_message([&] { join_exr(table, command_line, options); }), c.message);
}

INSTANTIATE_TEST_SUITE_P(Exr, Refusal, testing::ValuesIn(refusal_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(ExrChannels, AlphaByItsName)
{
    const struct {
        std::vector<Exr_Channel> channels;
        int alpha;
    } cases[] = {
        {{{"B", 1}, {"G", 1}, {"R", 1}}, -1},
        {{{"A", 1}, {"B", 1}, {"G", 1}, {"R", 1}}, 0},
        {{{"R", 2}, {"G", 2}, {"B", 2}, {"A", 2}}, 3},
        {{{"ViewLayer.Combined.R", 1}, {"ViewLayer.Combined.A", 1}}, 1},
        {{{"a", 1}, {"AA", 1}, {"XA", 1}, {"A.R", 1}}, -1},
        {{{"Z", 2}, {"diffuse.A", 1}, {"A", 1}}, 1},
    };
    for (const auto &c : cases) {
        Exr_Header header;
        header.channels = c.channels;
        EXPECT_EQ(header.alpha_channel(), c.alpha) << header.channel_list();
    }
}

// An EXR file made byte by byte, so that its header may say what no writer
// would: a scanline (or tiled) single-part file with the windows, channels
// and compression given, then its offset table of `offsets` entries, each
// pointing behind the end of the file.
struct Exr_Bytes {
    Exr_Window data{0, 0, 7, 3};
    Exr_Window display{0, 0, 7, 3};
    int channels = 3;
    int type = 1;
    int compression = 3;  // zip
    uint32_t tile_width = 0, tile_height = 0;  // 0: scanline
    uint64_t offsets = 1;
};

void put_32(std::string &bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>(value >> (8 * i) & 0xff);
}

void put_attribute(std::string &bytes, const char *name, const char *type, const std::string &value)
{
    bytes += name;
    bytes += '\0';
    bytes += type;
    bytes += '\0';
    put_32(bytes, static_cast<uint32_t>(value.size()));
    bytes += value;
}

std::string box(const Exr_Window &window)
{
    std::string value;
    for (int32_t v : {window.x0, window.y0, window.x1, window.y1})
        put_32(value, static_cast<uint32_t>(v));
    return value;
}

std::string exr_bytes(const Exr_Bytes &shape)
{
    std::string bytes("\x76\x2f\x31\x01", 4);
    put_32(bytes, shape.tile_width ? 0x202u : 2u);
    std::string channels;
    for (int c = 0; c < shape.channels; ++c) {
        channels += 'C';
        channels += std::to_string(c);
        channels += '\0';
        put_32(channels, static_cast<uint32_t>(shape.type));
        put_32(channels, 0);
        put_32(channels, 1);
        put_32(channels, 1);
    }
    channels += '\0';
    put_attribute(bytes, "channels", "chlist", channels);
    put_attribute(bytes, "compression", "compression", std::string(1, static_cast<char>(shape.compression)));
    put_attribute(bytes, "dataWindow", "box2i", box(shape.data));
    put_attribute(bytes, "displayWindow", "box2i", box(shape.display));
    put_attribute(bytes, "lineOrder", "lineOrder", std::string(1, '\0'));
    put_attribute(bytes, "pixelAspectRatio", "float", std::string("\0\0\x80\x3f", 4));
    put_attribute(bytes, "screenWindowCenter", "v2f", std::string(8, '\0'));
    put_attribute(bytes, "screenWindowWidth", "float", std::string("\0\0\x80\x3f", 4));
    if (shape.tile_width) {
        std::string tiles;
        put_32(tiles, shape.tile_width);
        put_32(tiles, shape.tile_height);
        tiles += '\0';  // one level, rounded down
        put_attribute(bytes, "tiles", "tiledesc", tiles);
    }
    bytes += '\0';
    for (uint64_t i = 0; i < shape.offsets; ++i) {
        put_32(bytes, 0x7fffffff);
        put_32(bytes, 0);
    }
    return bytes;
}

struct Bound_Case {
    const char *name;
    Exr_Bytes shape;
    std::string message;  // "<none>" for a header that is read
};

void PrintTo(const Bound_Case &c, std::ostream *os) { *os << c.name; }

Exr_Bytes shaped(const std::function<void(Exr_Bytes &)> &change)
{
    Exr_Bytes shape;
    change(shape);
    return shape;
}

const Bound_Case bound_cases[] = {
    {"small", {}, "<none>"},
    // 2^22 pixels of 4 floats: a line of 64 MiB exactly.
    {"a_line_at_the_limit", shaped([](Exr_Bytes &s) { s.data = s.display = {0, 0, (1 << 22) - 1, 0}; s.channels = 4; s.type = 2; }),
     "<none>"},
    {"a_line_past_the_limit", shaped([](Exr_Bytes &s) { s.data = s.display = {0, 0, 1 << 22, 0}; s.channels = 4; s.type = 2; }),
     "  file @ has lines or blocks too large to join (more than 64 MiB a line or 256 MiB a block)\n"},
    // A line of 2 MiB, in blocks of 256 lines (dwab): 512 MiB a block.
    {"a_block_past_the_limit",
     shaped([](Exr_Bytes &s) { s.data = s.display = {0, 0, (1 << 18) - 1, 1023}; s.channels = 4; s.compression = 9; s.offsets = 4; }),
     "  file @ has lines or blocks too large to join (more than 64 MiB a line or 256 MiB a block)\n"},
    {"the_same_lines_in_blocks_of_32",
     shaped([](Exr_Bytes &s) { s.data = s.display = {0, 0, (1 << 18) - 1, 1023}; s.channels = 4; s.compression = 4; s.offsets = 32; }),
     "<none>"},
    {"tiles_past_the_limit",
     shaped([](Exr_Bytes &s) { s.data = s.display = {0, 0, 65535, 65535}; s.tile_width = s.tile_height = 16384; s.offsets = 16; }),
     "  file @ has lines or blocks too large to join (more than 64 MiB a line or 256 MiB a block)\n"},
    // Tiles declared far larger than the image hold no more than it.
    {"tiles_larger_than_the_image",
     shaped([](Exr_Bytes &s) { s.tile_width = s.tile_height = 1u << 20; }),
     "<none>"},
    {"too_many_channels", shaped([](Exr_Bytes &s) { s.channels = 1025; }), "  file @ has 1025 channels, more than 1024\n"},
    {"no_channels", shaped([](Exr_Bytes &s) { s.channels = 0; }), "  Error reading from file @: At least one channel required\n"},
    // OpenEXR refuses a window whose size takes more than 31 bits itself.
    {"a_side_past_31_bits", shaped([](Exr_Bytes &s) { s.data = s.display = {INT32_MIN + 1, 0, INT32_MAX - 1, 0}; }),
     "  Error reading from file @: Invalid display window (-2147483647, 0 - 2147483646, 0)\n"},
};

class Header_Bounds : public testing::TestWithParam<Bound_Case> {};

TEST_P(Header_Bounds, BeforeAnythingIsAllocated)
{
    const Bound_Case &c = GetParam();
    const std::string path = write_file("bounds.exr", exr_bytes(c.shape));
    File_Handle file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.is_open());
    const int64_t bytes = lseek(file.get(), 0, SEEK_END);
    Exr_Header header;
    std::string message = c.message;
    if (size_t at = message.find('@'); at != std::string::npos)
        message.replace(at, 1, path);
    EXPECT_EQ(fatal_message([&] { header = read_exr_header(file.get(), path.c_str(), bytes); }), message);
    if (c.message == "<none>") {
        EXPECT_EQ(header.offsets.size(), c.shape.offsets);
    }
}

INSTANTIATE_TEST_SUITE_P(Exr, Header_Bounds, testing::ValuesIn(bound_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// An offset table that the header says is huge takes only the room of the
// entries the file holds.
TEST(ExrHeader, OffsetTableByTheFilesLength)
{
    Exr_Bytes shape;
    // OpenEXR's own bound on the windows: below 2^30.
    shape.data = shape.display = {0, 0, 0, (1 << 30) - 2};
    shape.compression = 0;  // a block a line: 2^30 - 1 of them
    shape.offsets = 3;
    const std::string path = write_file("table.exr", exr_bytes(shape));
    File_Handle file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Exr_Header header;
    EXPECT_EQ(fatal_message([&] { header = read_exr_header(file.get(), path.c_str(), lseek(file.get(), 0, SEEK_END)); }),
              "<none>");
    EXPECT_EQ(header.offsets.size(), 3u);
    EXPECT_EQ(header.chunk_count, (1 << 30) - 1);
}

}  // namespace
