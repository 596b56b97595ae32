// SPDX-License-Identifier: MIT
// The tiling geometry, the checks of the inputs against it and the -d report.
#include <gtest/gtest.h>

#include "layout/layout.h"
#include "run/layout_inputs.h"
#include "images/open_input.h"
#include "run/command_line.h"
#include "run/geometry_text.h"
#include "support.h"

namespace {

struct Geometry_Case {
    const char *name;
    std::string text;
    bool valid;
    Geometry expected;
};

// Failures name the case, not its bytes.
void PrintTo(const Geometry_Case &c, std::ostream *os) { *os << c.name; }

// "item,item,...": count items joined by commas.
std::string repeated_list(int count, const std::string &item)
{
    std::string list = item;
    for (int i = 1; i < count; ++i)
        list += "," + item;
    return list;
}

const Geometry_Case geometry_cases[] = {
    {"tile_only", "64:64", true, {64, 64, 0, 0, {}, {}}},
    {"missing_field_skipped", "64::480", true, {64, 480, 0, 0, {}, {}}},
    {"zero_totals", "64:64:0:0", true, {64, 64, 0, 0, {}, {}}},
    {"colon_runs_and_extra_fields", "::10:20:::30:40:50:", true, {10, 20, 30, 40, {}, {}}},
    {"atoi_style", " 12abc:+7:-0:9x9", true, {12, 7, 0, 9, {}, {}}},
    {"extra_field_beyond_32_bits_ignored", "1:1:1:1:99999999999", true, {1, 1, 1, 1, {}, {}}},
    {"largest_values", "2147483647:1:2147483647:2147483647", true, {2147483647, 1, 2147483647, 2147483647, {}, {}}},
    {"only_first_1024_characters", "7:" + std::string(1018, ':') + "8:9999", true, {7, 8, 99, 0, {}, {}}},
    {"empty", "", false, {}},
    {"one_field", "10", false, {}},
    {"zero_tile_width", "0:10", false, {}},
    {"non_numeric_tile", "abc:10", false, {}},
    {"negative_tile_height", "10:-5", false, {}},
    {"negative_total_width", "10:10:-1:5", false, {}},
    {"negative_total_height", "10:10:5:-1", false, {}},
    {"tile_beyond_32_bits", "2147483648:10", false, {}},
    {"total_beyond_32_bits", "10:10:99999999999:1", false, {}},
    {"wrapping_value", "4294967306:10", false, {}},
    // Below the 32-bit range too: -4294967292 would wrap to 4.
    {"negative_value_wrapping_to_a_tile_size", "-4294967292:4", false, {}},
    {"negative_total_wrapping_to_a_total", "4:4:-4294967288:8", false, {}},
    {"smallest_32_bit_value", "-2147483648:4", false, {}},
    // Lists of column widths and row heights: the first number is the tile
    // size; totals left out (or 0) stay 0 here, a given one is their sum.
    {"lists_totals_left_out", "233,234,234:155,156,156", true, {233, 155, 0, 0, {233, 234, 234}, {155, 156, 156}}},
    {"lists_totals_given", "233,234,234:155,156,156:701:467", true,
     {233, 155, 701, 467, {233, 234, 234}, {155, 156, 156}}},
    {"lists_zero_totals", "233,234,234:155,156,156:0:0", true, {233, 155, 0, 0, {233, 234, 234}, {155, 156, 156}}},
    {"list_of_widths_beside_a_tile_height", "10,20:7:30", true, {10, 7, 30, 0, {10, 20}, {}}},
    {"list_of_heights_beside_a_tile_width", "7:1,2:5:3", true, {7, 1, 5, 3, {}, {1, 2}}},
    {"list_with_leading_zeros", "010,5:3", true, {10, 3, 0, 0, {10, 5}, {}}},
    {"list_summing_to_the_largest_value", "2147483646,1:1:2147483647", true, {2147483646, 1, 2147483647, 0, {2147483646, 1}, {}}},
    {"comma_in_a_total_is_atoi_style", "5:5:10,3:5", true, {5, 5, 10, 5, {}, {}}},
    // Lists are read whole, however long: a cut one would read as a
    // shorter list and lose its totals.
    {"list_beyond_1024_characters", "1:" + std::string(1019, ':') + "2,3,4", true, {1, 2, 0, 0, {}, {2, 3, 4}}},
    {"list_of_400_with_its_total", "4:" + repeated_list(400, "10") + ":4:4000", true,
     {4, 10, 4, 4000, {}, std::vector<int32_t>(400, 10)}},
    {"list_empty_item", "233,,234:155", false, {}},
    {"list_leading_comma", ",233:155", false, {}},
    {"list_trailing_comma", "233,:155", false, {}},
    {"list_only_a_comma", "5:,", false, {}},
    {"list_plus_sign", "+233,234:155", false, {}},
    {"list_minus_sign", "233,-234:155", false, {}},
    {"list_leading_blank", " 233,234:155", false, {}},
    {"list_blank_after_comma", "233, 234:155", false, {}},
    {"list_trailing_blank", "233,234 :155", false, {}},
    {"list_tab", "233,\t234:155", false, {}},
    {"list_letter", "233,23x:155", false, {}},
    {"list_trailing_letters", "233,234abc:155", false, {}},
    {"list_zero_first", "0,233:155", false, {}},
    {"list_zero_later", "233,0:155", false, {}},
    {"list_zeros", "5:155,00", false, {}},
    {"list_number_beyond_32_bits", "2147483648,1:5", false, {}},
    {"list_number_of_many_digits", "5:1,99999999999999999999999999", false, {}},
    {"list_sum_beyond_32_bits", "2147483647,1:5", false, {}},
    {"list_of_400_not_its_total", "4:" + repeated_list(400, "10") + ":4:3410", false, {}},
    {"list_sum_of_halves_beyond_32_bits", "5:1073741824,1073741824", false, {}},
    {"list_total_width_not_its_sum", "233,234,234:155,156,156:700:467", false, {}},
    {"list_total_height_not_its_sum", "233,234,234:155,156,156:701:468", false, {}},
    {"list_total_beside_a_tile_height", "10,20:5:31", false, {}},
};

class Geometry_Parse : public testing::TestWithParam<Geometry_Case> {};

TEST_P(Geometry_Parse, ParsesOrRefuses)
{
    const Geometry_Case &c = GetParam();
    Geometry geometry;
    std::string message = fatal_message([&] { geometry = parse_geometry(c.text); });
    if (!c.valid) {
        EXPECT_EQ(message, "  invalid tiling geometry " + c.text + "\n");
        return;
    }
    ASSERT_EQ(message, "<none>");
    EXPECT_EQ(geometry.tile_width, c.expected.tile_width);
    EXPECT_EQ(geometry.tile_height, c.expected.tile_height);
    EXPECT_EQ(geometry.total_width, c.expected.total_width);
    EXPECT_EQ(geometry.total_height, c.expected.total_height);
    EXPECT_EQ(geometry.widths, c.expected.widths);
    EXPECT_EQ(geometry.heights, c.expected.heights);
}

INSTANTIATE_TEST_SUITE_P(Cases, Geometry_Parse, testing::ValuesIn(geometry_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// Loads grey or colour tiles of the given sizes ("WxH", "WxHc", "WxHc@maxval").
Input_Table load_tiles(std::initializer_list<const char *> shapes)
{
    Input_Table table;
    for (const char *shape : shapes) {
        int width = 0, height = 0, maxval = 255;
        char colour = 'g';
        std::sscanf(shape, "%dx%d%c@%d", &width, &height, &colour, &maxval);
        const char *magic = colour == 'c' ? "P6" : "P5";
        std::string raster(static_cast<size_t>(width * height * (colour == 'c' ? 3 : 1) * (maxval > 255 ? 2 : 1)), 'x');
        create_input(write_file("tile.pnm", pnm(magic, width, height, maxval, raster)), table);
    }
    return table;
}

Settings geometry(const char *text)
{
    Settings settings;
    settings.dimensions_string = text;
    return settings;
}

std::vector<int> partial_flags(const Tiling &tiling)
{
    return std::vector<int>(tiling.placement.partial.begin(), tiling.placement.partial.end());
}

TEST(LayoutTiles, TotalsFromFirstInputMakeEveryFullSizeInputPartial)
{
    Input_Table table = load_tiles({"128x128", "128x128", "128x128", "128x128"});
    Tiling tiling = layout_tiles(table, geometry("64:64"));
    EXPECT_EQ(tiling.total_width, 128);
    EXPECT_EQ(tiling.total_height, 128);
    EXPECT_EQ(tiling.tiles_across(), 2);
    EXPECT_EQ(tiling.tiles_down(), 2);
    EXPECT_EQ(partial_flags(tiling), (std::vector<int>{1, 1, 1, 1}));
}

TEST(LayoutTiles, OnlyInputsCoveringTheWholeImageArePartial)
{
    Input_Table table = load_tiles({"100x100", "300x200", "100x100", "100x100", "100x100", "100x100"});
    Tiling tiling = layout_tiles(table, geometry("100:100:300:200"));
    EXPECT_EQ(partial_flags(tiling), (std::vector<int>{0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(tiling.tiles_across(), 3);
    EXPECT_EQ(tiling.tiles_down(), 2);
}

TEST(LayoutTiles, InputNarrowerThanDefaultedWidthIsATile)
{
    Input_Table table = load_tiles({"128x128", "64x64", "64x64", "64x64"});
    Tiling tiling = layout_tiles(table, geometry("64:64"));
    EXPECT_EQ(tiling.total_width, 128);
    EXPECT_EQ(partial_flags(tiling), (std::vector<int>{1, 0, 0, 0}));
}

TEST(LayoutTiles, ExtraInputsCountForColourAndDepth)
{
    Input_Table table = load_tiles({"64x64", "64x64", "64x64", "64x64", "64x64c@65535"});
    Tiling tiling = layout_tiles(table, geometry("64:64:128:128"));
    EXPECT_EQ(tiling.rgb_output, 1);
    EXPECT_EQ(tiling.max_colors, 65535);
}

TEST(LayoutTiles, EdgeTilesNeedOnlyCoverWhatIsLeft)
{
    Input_Table table = load_tiles({"100x100", "100x100", "50x100", "100x20", "100x20", "50x20"});
    Tiling tiling = layout_tiles(table, geometry("100:100:250:120"));
    EXPECT_EQ(tiling.tiles_across(), 3);
    EXPECT_EQ(tiling.tiles_down(), 2);
    EXPECT_EQ(partial_flags(tiling), (std::vector<int>{0, 0, 0, 0, 0, 0}));
}

// Where the placement table reads each cell, as "input@x,y" along the rows
// of cells.
std::vector<std::string> cell_origins(const Tiling &tiling)
{
    std::vector<std::string> origins;
    for (const Cell &cell : tiling.placement.cells)
        origins.push_back(std::to_string(cell.input) + "@" + std::to_string(cell.x) + "," + std::to_string(cell.y));
    return origins;
}

// Partial renders of 20x16 under 10:8 tiles, told apart by the whole rows
// their files hold: more than a tile's 8 rows means rows in place, read at
// their row in the whole image; otherwise at the row within the tile.
TEST(LayoutTiles, PartialRendersWithMoreRowsThanATileHoldThemInPlace)
{
    const std::vector<std::string> in_place = {"0@0,0", "1@10,0", "2@0,8", "3@10,8"};
    const std::vector<std::string> strips = {"0@0,0", "1@10,0", "2@0,0", "3@10,0"};
    const struct {
        size_t raster_bytes;
        const std::vector<std::string> &origins;
    } cases[] = {
        {20 * 16 * 3, in_place},   // the whole picture
        {20 * 9 * 3, in_place},    // cut short, but more rows than a tile
        {20 * 8 * 3, strips},      // exactly a tile's rows: the older kind
        {20 * 8 * 3 + 59, strips}, // a tile's rows and part of one more
        {20 * 5 * 3, strips},      // fewer
        {0, strips},
    };
    for (const auto &c : cases) {
        Input_Table table;
        for (int i = 0; i < 4; ++i)
            create_input(write_file("part.ppm", pnm("P6", 20, 16, 255, pattern(c.raster_bytes, 1))), table);
        Tiling tiling = layout_tiles(table, geometry("10:8"));
        EXPECT_EQ(partial_flags(tiling), (std::vector<int>{1, 1, 1, 1}));
        EXPECT_EQ(cell_origins(tiling), c.origins) << c.raster_bytes << " raster bytes";
    }
    // Tiles are read from their corner, however many rows they hold.
    Input_Table table = load_tiles({"10x16", "10x16", "10x16", "10x16"});
    EXPECT_EQ(cell_origins(layout_tiles(table, geometry("10:8:20:16"))),
              (std::vector<std::string>{"0@0,0", "1@0,0", "2@0,0", "3@0,0"}));
}

// Tiles that carry a margin (-m 2) are read from where their cell begins
// in them: behind the margins before it when grown on every side the
// picture allows, from their corner when grown only right and below. A
// piece grown so that it is also the tile size of a padded edge tile is
// read as grown.
TEST(LayoutTiles, TilesWithMarginsAreReadInsideThem)
{
    const struct {
        const char *geometry;
        std::initializer_list<const char *> shapes;
        std::vector<std::string> origins;
    } cases[] = {
        {"5:3:10:6", {"7x5", "7x5", "7x5", "7x5"}, {"0@0,0", "1@2,0", "2@0,2", "3@2,2"}},
        {"5:3:10:6", {"7x5", "5x5", "7x3", "5x3"}, {"0@0,0", "1@0,0", "2@0,0", "3@0,0"}},
        {"5:3:10:6", {"5x3", "10x6", "7x3", "7x5"}, {"0@0,0", "1@5,0", "2@0,0", "3@2,2"}},
        {"4:4:6:6", {"6x6", "4x6", "6x4", "4x4"}, {"0@0,0", "1@2,0", "2@0,2", "3@2,2"}},
    };
    for (const auto &c : cases) {
        Input_Table table = load_tiles(c.shapes);
        Settings settings = geometry(c.geometry);
        settings.margin_string = "2";
        EXPECT_EQ(cell_origins(layout_tiles(table, settings)), c.origins) << c.geometry << " " << *c.shapes.begin();
    }
    // Without the margin, each from its corner.
    Input_Table table = load_tiles({"7x5", "7x5", "7x5", "7x5"});
    EXPECT_EQ(cell_origins(layout_tiles(table, geometry("5:3:10:6"))),
              (std::vector<std::string>{"0@0,0", "1@0,0", "2@0,0", "3@0,0"}));
}

// Lists of column widths and row heights: the cells, a left-out total as
// the list's sum (not the first input's size), and the partial renders,
// whose rows are in place when they hold more than their own row's height.
TEST(LayoutTiles, ListsPlaceUnevenCells)
{
    const auto shapes = {"20x20", "6x3", "17x11", "5x4", "17x4", "6x4", "5x4", "6x4", "17x11", "5x3"};
    Input_Table table = load_tiles(shapes);
    Tiling tiling = layout_tiles(table, geometry("5,6,6:3,4,4"));
    EXPECT_EQ(tiling.total_width, 17);
    EXPECT_EQ(tiling.total_height, 11);
    EXPECT_EQ(tiling.tiles_across(), 3);
    EXPECT_EQ(tiling.tiles_down(), 3);
    auto spans = [](const std::vector<Span> &list) {
        std::vector<std::string> text;
        for (const Span &span : list)
            text.push_back(std::to_string(span.start) + "+" + std::to_string(span.size));
        return text;
    };
    EXPECT_EQ(spans(tiling.placement.columns), (std::vector<std::string>{"0+5", "5+6", "11+6"}));
    EXPECT_EQ(spans(tiling.placement.rows), (std::vector<std::string>{"0+3", "3+4", "7+4"}));
    // Totals left out: every input as wide as the image is partial; the one
    // of 4 rows in a row of 4 holds only its own rows.
    EXPECT_EQ(partial_flags(tiling), (std::vector<int>{1, 0, 1, 0, 1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(cell_origins(tiling), (std::vector<std::string>{"0@0,0", "1@0,0", "2@11,0", "3@0,0", "4@5,0", "5@0,0",
                                                              "6@0,0", "7@0,0", "8@11,7"}));

    // Totals given: partial renders must be as high as the image too.
    table = load_tiles(shapes);
    tiling = layout_tiles(table, geometry("5,6,6:3,4,4:17:11"));
    EXPECT_EQ(partial_flags(tiling), (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(cell_origins(tiling), (std::vector<std::string>{"0@0,0", "1@0,0", "2@11,0", "3@0,0", "4@0,0", "5@0,0",
                                                              "6@0,0", "7@0,0", "8@11,7"}));

    // A list on one axis beside tiles cut at the edge on the other.
    table = load_tiles({"3x4", "5x4", "3x2", "5x2"});
    tiling = layout_tiles(table, geometry("3,5:4:0:6"));
    EXPECT_EQ(spans(tiling.placement.columns), (std::vector<std::string>{"0+3", "3+5"}));
    EXPECT_EQ(spans(tiling.placement.rows), (std::vector<std::string>{"0+4", "4+2"}));
    EXPECT_EQ(tiling.total_width, 8);
}

TEST(LayoutTiles, Failures)
{
    struct Case {
        const char *geometry;
        std::initializer_list<const char *> tiles;
        std::string message;  // "@" is the name of input number `named`
        size_t named;
    };
    const Case cases[] = {
        {nullptr, {"8x8"}, "  Error: no tiling geometry given\n", 0},
        {"100:100:250:120", {"100x100", "100x100", "100x100", "100x100", "100x100"},
         "  Error:  6 input tiles required but only 5 given\n", 0},
        {"64:64:128:128", {"64x64", "64x64", "50x64", "64x10"}, "  image file @ is smaller than the given tile size\n", 2},
        {"64:64:128:128", {"64x63"}, "  image file @ is smaller than the given tile size\n", 0},
        {"1:1:2000000000:2000000000", {"1x1"}, "  Error:  4000000000000000000 input tiles required but only 1 given\n", 0},
        {"0:5", {"8x8"}, "  invalid tiling geometry 0:5\n", 0},
        // Edge tiles must cover what is left of the image; inputs the image
        // does not need must be tile-sized.
        {"100:100:250:120", {"100x100", "100x100", "49x100", "100x20", "100x20", "50x20"},
         "  image file @ is smaller than the given tile size\n", 2},
        {"100:100:250:120", {"100x100", "100x100", "50x100", "100x19", "100x20", "50x20"},
         "  image file @ is smaller than the given tile size\n", 3},
        {"100:100:250:120", {"100x100", "100x100", "50x100", "100x20", "100x20", "50x20", "50x20"},
         "  image file @ is smaller than the given tile size\n", 6},
        {"100:100:250:120", {"100x100", "50x100", "50x100", "100x20", "100x20", "50x20"},
         "  image file @ is smaller than the given tile size\n", 1},
        // The first input the image does not need gets no edge allowance:
        // as wide as the image, it is still lower than a tile.
        {"100:100:250:120", {"100x100", "100x100", "50x100", "100x20", "100x20", "50x20", "250x99"},
         "  image file @ is smaller than the given tile size\n", 6},
        // Under lists, a placed tile must cover its own cell, and an input
        // the image does not need the lists' first numbers.
        {"5,6,6:3,4,4", {"5x3", "6x3", "6x3", "5x4", "5x4", "6x4", "5x4", "6x4", "6x4"},
         "  image file @ is smaller than the given tile size\n", 4},
        {"5,6,6:3,4,4", {"5x3", "6x3", "6x3", "5x4", "6x4", "6x3", "5x4", "6x4", "6x4"},
         "  image file @ is smaller than the given tile size\n", 5},
        {"2,6:2,6", {"2x2", "6x2", "2x6", "2x2"}, "  image file @ is smaller than the given tile size\n", 3},
        {"5,6,6:3,4,4", {"5x3", "6x3", "6x3", "5x4", "6x4", "6x4", "5x4", "6x4", "6x4", "4x9"},
         "  image file @ is smaller than the given tile size\n", 9},
        {"5,6,6:3,4,4", {"5x3", "6x3", "6x3", "5x4", "6x4", "6x4", "5x4", "6x4", "6x4", "9x2"},
         "  image file @ is smaller than the given tile size\n", 9},
        {"5,6,6:3,4,4", {"5x3", "6x3", "6x3", "5x4", "6x4", "6x4", "5x4", "6x4"},
         "  Error:  9 input tiles required but only 8 given\n", 0},
        {"5,6,6:3,4,4:17", {"5x3"}, "  Error:  9 input tiles required but only 1 given\n", 0},
        {"5,6,6:3,4,4:18", {"5x3"}, "  invalid tiling geometry 5,6,6:3,4,4:18\n", 0},
        {"5,,6:3", {"5x3"}, "  invalid tiling geometry 5,,6:3\n", 0},
    };
    for (const Case &c : cases) {
        Input_Table table = load_tiles(c.tiles);
        Settings settings;
        if (c.geometry)
            settings.dimensions_string = c.geometry;
        std::string expected = c.message;
        if (size_t at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, table[c.named].filename);
        EXPECT_EQ(fatal_message([&] { layout_tiles(table, settings); }), expected) << (c.geometry ? c.geometry : "none");
    }
}

TEST(LayoutTiles, DebugReport)
{
    Input_Table table = load_tiles({"64x32", "70x40c@1000"});
    Settings settings = geometry("64:32:128:32");
    settings.Debug = 1;
    const std::string inputs = std::string(" input file <") + table[0].filename +
                               ">:\n     - width:64\n     - height:32\n     - colors:255\n     - rgb:0\n"
                               "     - partial:0\n input file <" +
                               table[1].filename +
                               ">:\n     - width:70\n     - height:40\n     - colors:1000\n     - rgb:1\n"
                               "     - partial:0\n";
    const std::string output = "     - width:128\n     - height:32\n     - colors:1000\n     - rgb:1\n\n";

    testing::internal::CaptureStderr();
    layout_tiles(table, settings);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nrunning with settings:\n" + inputs + "\n output file <stdout>:\n" + output);

    settings.write_filename = "out 100%.ppm";
    testing::internal::CaptureStderr();
    layout_tiles(table, settings);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nrunning with settings:\n" + inputs + "\n output file <out 100%.ppm>:\n" + output);

    settings.Debug = 0;
    testing::internal::CaptureStderr();
    layout_tiles(table, settings);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
