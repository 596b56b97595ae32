// SPDX-License-Identifier: MIT
// Strict runs (-s) and the warnings they turn into errors: the checks made
// from the headers and the files' lengths before anything is written, those
// of what the writer found, and the warnings of a join that is not strict.
#include <gtest/gtest.h>

#include <unistd.h>

#include "run/strict.h"
#include "images/open_input.h"
#include "support.h"

namespace {

// An input file: "WxH", then "c" for colour, "@maxval", "/bytes" for the
// raster bytes it keeps (all of them when left out), "z" for a raster of
// zeros; such as "10x6c@65535/40".
std::string input_file(const std::string &shape, unsigned seed)
{
    int width = 0, height = 0, maxval = 255;
    long kept = -1;
    char colour = 'g';
    std::sscanf(shape.c_str(), "%dx%d", &width, &height);
    if (shape.find('c') != std::string::npos)
        colour = 'c';
    if (size_t at = shape.find('@'); at != std::string::npos)
        maxval = std::atoi(shape.c_str() + at + 1);
    if (size_t at = shape.find('/'); at != std::string::npos)
        kept = std::atol(shape.c_str() + at + 1);
    const size_t bytes = static_cast<size_t>(width * height * (colour == 'c' ? 3 : 1) * (maxval > 255 ? 2 : 1));
    std::string raster = shape.find('z') != std::string::npos ? std::string(bytes, '\0') : pattern(bytes, seed);
    if (kept >= 0)
        raster.resize(static_cast<size_t>(kept));
    return write_file("input.pnm", pnm(colour == 'c' ? "P6" : "P5", width, height, maxval, raster));
}

struct Strict_Case {
    const char *name;
    const char *geometry;
    bool counts;
    std::vector<std::string> inputs;
    std::string message;  // "<none>", or with "@n" for the name of input n
    const char *margin = nullptr;  // -m
};

void PrintTo(const Strict_Case &c, std::ostream *os) { *os << c.name; }

std::string names_put_in(std::string text, const std::vector<std::string> &files)
{
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 2, files[static_cast<size_t>(text[at + 1] - '0')]);
    return text;
}

const Strict_Case strict_cases[] = {
    // A 10 x 6 image in 2 x 2 cells of 5 x 3: pieces cut to size, region
    // renders of the whole picture, or both.
    {"pieces", "2:2:10:6", true, {"5x3", "5x3", "5x3", "5x3"}, "<none>"},
    {"renders", "2:2:10:6", true, {"10x6", "10x6", "10x6", "10x6"}, "<none>"},
    {"pieces_and_renders", "5,5:3,3", false, {"10x6", "5x3", "5x3", "10x6"}, "<none>"},
    {"older_strips_of_full_size", "10:3", false, {"10x6/30", "10x6/30"}, "<none>"},
    // On an axis of one tile size, an edge tile may be cut at the edge or
    // padded to the tile size; under lists it must be its cell's size.
    {"edge_tiles_cut_or_padded", "4:4:6:6", false, {"4x4", "2x4", "4x2", "4x4"}, "<none>"},
    {"edge_tile_padded_under_lists", "4,2:4,2", false, {"4x4", "4x4", "4x2", "2x2"},
     "  file @1 is 4x4: tile 2 is 2x4 and the image 6x6\n"},
    {"edge_tile_neither_cut_nor_padded", "4:4:6:6", false, {"4x4", "3x4", "4x2", "2x2"},
     "  file @1 is 3x4: tile 2 is 2x4 and the image 6x6\n"},
    {"as_wide_as_the_image_only", "4:4:6:6", false, {"6x4", "2x4", "4x2", "2x2"},
     "  file @0 is 6x4: tile 1 is 4x4 and the image 6x6\n"},
    {"piece_one_column_too_wide", "2:2:10:6", true, {"5x3", "5x3", "6x3", "5x3"},
     "  file @2 is 6x3: tile 3 is 5x3 and the image 10x6\n"},
    {"piece_one_row_too_high", "2:2:10:6", true, {"5x3", "5x3", "5x3", "5x4"},
     "  file @3 is 5x4: tile 4 is 5x3 and the image 10x6\n"},
    {"render_of_another_size", "2:2:10:6", true, {"11x6", "5x3", "5x3", "5x3"},
     "  file @0 is 11x6: tile 1 is 5x3 and the image 10x6\n"},
    // Type and maximum value: each the first input's.
    {"grey_among_colour", "5,5:3,3", false, {"5x3c", "5x3c", "5x3", "5x3c"},
     "  file @2 is PGM with maxval 255, but file @0 is PPM with maxval 255\n"},
    {"8_bit_among_16_bit", "2:2:10:6", true, {"5x3c@65535", "5x3c@65535", "10x6c", "5x3c@65535"},
     "  file @2 is PPM with maxval 255, but file @0 is PPM with maxval 65535\n"},
    {"another_maxval", "2:2:10:6", true, {"5x3@1000", "5x3@1023", "5x3@1000", "5x3@1000"},
     "  file @1 is PGM with maxval 1023, but file @0 is PGM with maxval 1000\n"},
    // One input after another: its size, then its type.
    {"wrong_type_before_a_later_wrong_size", "2:2:10:6", true, {"5x3", "5x3c", "6x3", "5x3"},
     "  file @1 is PPM with maxval 255, but file @0 is PGM with maxval 255\n"},
    {"size_before_type_of_the_same_input", "2:2:10:6", true, {"5x3", "6x3c", "5x3", "5x3"},
     "  file @1 is 6x3: tile 2 is 5x3 and the image 10x6\n"},
    // Then the inputs the image does not need, before any cut short.
    {"unused_input", "2:2:10:6", true, {"5x3", "5x3", "5x3", "5x3", "5x3"},
     "  1 of the input files are not used (the image needs 4)\n"},
    {"unused_inputs_before_a_cut_short_one", "2:2:10:6", true, {"5x3/3", "5x3", "5x3", "5x3", "5x3", "5x3c"},
     "  2 of the input files are not used (the image needs 4)\n"},
    // Then each cut short, as the file's length tells, counted as the
    // writer counts its missing pixels.
    {"piece_cut_short", "2:2:10:6", true, {"5x3", "5x3/13", "5x3", "5x3"},
     "  file @1 is cut short: 2 pixels are missing\n"},
    {"first_cut_short_named", "2:2:10:6", true, {"5x3", "5x3", "5x3/14", "5x3/0"},
     "  file @2 is cut short: 1 pixels are missing\n"},
    {"inside_a_16_bit_sample", "2:2:10:6", true, {"5x3@65535/29", "5x3@65535", "5x3@65535", "5x3@65535"},
     "  file @0 is cut short: 1 pixels are missing\n"},
    {"inside_a_colour_pixel", "2:2:10:6", true, {"5x3c/44", "5x3c", "5x3c", "5x3c"},
     "  file @0 is cut short: 1 pixels are missing\n"},
    // A render with its rows in place: the cell's rows behind the end.
    {"render_cut_short", "2:2:10:6", true, {"10x6", "10x6", "10x6", "10x6/40"},
     "  file @3 is cut short: 10 pixels are missing\n"},
    {"render_cut_inside_a_row_of_its_cell", "2:2:10:6", true, {"10x6", "10x6", "10x6", "10x6/47"},
     "  file @3 is cut short: 8 pixels are missing\n"},
    {"render_cut_inside_a_row_left_of_its_cell", "2:2:10:6", true, {"10x6", "10x6", "10x6", "10x6/43"},
     "  file @3 is cut short: 10 pixels are missing\n"},
    {"render_cut_right_of_its_cell", "2:2:10:6", true, {"10x6", "10x6", "10x6/48", "10x6"},
     "  file @2 is cut short: 5 pixels are missing\n"},
    {"render_cut_at_the_last_row_of_its_cell", "2:2:10:6", true, {"10x6", "10x6", "10x6/50", "10x6"},
     "  file @2 is cut short: 5 pixels are missing\n"},
    // In the top row a strip is read alike in place: its length tells.
    {"top_strip_cut_short", "2:2:10:6", true, {"10x6", "10x6/20", "10x6", "10x6"},
     "  file @1 is cut short: 5 pixels are missing\n"},
    {"empty_top_render", "2:2:10:6", true, {"10x6/0", "10x6", "10x6", "10x6"},
     "  file @0 is cut short: 15 pixels are missing\n"},
    // Below it, a render that holds no more rows than its cell is read in
    // place when its rows are all zero, else as an older strip: only the
    // writer can tell, so it is found while writing.
    {"strip_below_the_top_row_cut_short", "2:2:10:6", true, {"10x6", "10x6", "10x6/20", "10x6z/30"}, "<none>"},
    // With a margin of 2, cells of 5 x 3 grown on every side the picture
    // allows (7 x 5 each), or only to the right and below; mixed with cells
    // and whole renders. No other size.
    {"grown_on_every_side", "2:2:10:6", true, {"7x5", "7x5", "7x5", "7x5"}, "<none>", "2"},
    {"grown_right_and_below", "2:2:10:6", true, {"7x5", "5x5", "7x3", "5x3"}, "<none>", "2"},
    {"grown_cells_and_renders", "2:2:10:6", true, {"5x3", "10x6", "7x5", "5x3"}, "<none>", "2"},
    {"grown_without_the_margin", "2:2:10:6", true, {"7x5", "7x5", "7x5", "7x5"},
     "  file @0 is 7x5: tile 1 is 5x3 and the image 10x6\n"},
    {"grown_by_another_margin", "2:2:10:6", true, {"7x5", "8x5", "7x5", "7x5"},
     "  file @1 is 8x5: tile 2 is 5x3 and the image 10x6\n", "2"},
    {"grown_in_two_shapes_at_once", "2:2:10:6", true, {"7x5", "7x5", "7x5", "7x3"},
     "  file @3 is 7x3: tile 4 is 5x3 and the image 10x6\n", "2"},
    {"grown_as_far_as_the_image", "2:2:10:6", true, {"10x6", "10x6", "10x6", "10x6"}, "<none>", "8"},
};

class Strict_Inputs : public testing::TestWithParam<Strict_Case> {};

TEST_P(Strict_Inputs, PassOrFail)
{
    const Strict_Case &c = GetParam();
    std::vector<std::string> files;
    Input_Table table;
    for (const std::string &shape : c.inputs) {
        files.push_back(input_file(shape, static_cast<unsigned>(files.size() + 1)));
        create_input(files.back(), table);
    }
    Settings settings;
    settings.dimensions_string = c.geometry;
    settings.counts = c.counts;
    if (c.margin)
        settings.margin_string = c.margin;
    const Tiling tiling = layout_tiles(table, settings);
    EXPECT_EQ(fatal_message([&] { check_inputs_strictly(table, tiling); }), names_put_in(c.message, files));
}

INSTANTIATE_TEST_SUITE_P(Cases, Strict_Inputs, testing::ValuesIn(strict_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// What the layout cannot tell from a length.
TEST(Strict, PixelsKnownMissing)
{
    Input_Table table;
    for (const char *shape : {"10x6/0", "10x6/0", "10x6/0", "10x6z/30"})
        create_input(input_file(shape, 1), table);
    Settings settings;
    settings.dimensions_string = "5:3";
    const Tiling tiling = layout_tiles(table, settings);
    EXPECT_EQ(pixels_known_missing(table, tiling, 0, 0), 15);
    EXPECT_EQ(pixels_known_missing(table, tiling, 1, 0), 15);
    EXPECT_EQ(pixels_known_missing(table, tiling, 0, 1), -1);  // read in place or as a strip
    EXPECT_EQ(pixels_known_missing(table, tiling, 1, 1), -1);
    // Nor can it for a file of a kind that reports no length.
    table[0].identity.type = S_IFCHR;
    EXPECT_EQ(pixels_known_missing(table, tiling, 0, 0), -1);
}

Raster_Result findings(size_t inputs)
{
    Raster_Result raster;
    raster.missing.assign(inputs, 0);
    raster.alpha_dropped.resize(inputs);
    return raster;
}

// The inputs of a 2 x 2 grid, with one unused.
struct Grid {
    std::vector<std::string> files;
    Input_Table table;
    Tiling tiling;
    Grid()
    {
        for (unsigned n = 1; n <= 5; ++n) {
            files.push_back(input_file("10x6", n));
            create_input(files.back(), table);
        }
        Settings settings;
        settings.dimensions_string = "5:3";
        tiling = layout_tiles(table, settings);
    }
};

TEST(Strict, WhatTheWriterFoundFailsInInputOrder)
{
    Grid grid;
    Raster_Result raster = findings(5);
    EXPECT_EQ(fatal_message([&] { check_raster_strictly(grid.table, raster); }), "<none>");
    raster.missing[3] = 7;
    raster.misplaced[2] = {true, 1, 0};
    EXPECT_EQ(fatal_message([&] { check_raster_strictly(grid.table, raster); }),
              "  file " + grid.files[2] + " holds nothing in its cell: its render lies in the cell at column 2, row 1\n");
    // The render that lies elsewhere comes before its own file cut short.
    raster.missing[1] = 15;
    raster.misplaced[1] = {true, 0, 1};
    EXPECT_EQ(fatal_message([&] { check_raster_strictly(grid.table, raster); }),
              "  file " + grid.files[1] + " holds nothing in its cell: its render lies in the cell at column 1, row 2\n");
    raster.misplaced[1] = {};
    EXPECT_EQ(fatal_message([&] { check_raster_strictly(grid.table, raster); }),
              "  file " + grid.files[1] + " is cut short: 15 pixels are missing\n");
}

// Warnings come input by input, a misplaced render before its own file's
// cut short and that before its alpha dropped, then the inputs not used;
// each on a line of its own.
TEST(Warnings, InInputOrderFramedAsEachOther)
{
    Grid grid;
    Raster_Result raster = findings(5);
    raster.misplaced[0] = {true, 1, 1};
    raster.missing[0] = 15;
    raster.missing[1] = 3;
    raster.alpha_dropped[1] = 1;
    raster.alpha_dropped[2] = 1;
    raster.misplaced[3] = {true, 0, 0};
    const std::string lines[] = {
        "Warning: file " + grid.files[0] + " holds nothing in its cell: its render lies in the cell at column 2, row 2",
        "Warning: file " + grid.files[0] + " is cut short: 15 missing pixels were written black",
        "Warning: file " + grid.files[1] + " is cut short: 3 missing pixels were written black",
        "Warning: file " + grid.files[1] + " has an alpha channel, which a PGM/PPM image cannot hold: it was dropped",
        "Warning: file " + grid.files[2] + " has an alpha channel, which a PGM/PPM image cannot hold: it was dropped",
        "Warning: file " + grid.files[3] + " holds nothing in its cell: its render lies in the cell at column 1, row 1",
        "Warning: 1 of the input files are not used (the image needs 4)",
    };
    for (bool quiet : {false, true}) {
        std::string expected;
        for (const std::string &line : lines)
            expected += quiet ? line + "\n" : "\n" + line;
        testing::internal::CaptureStderr();
        write_warnings(grid.table, grid.tiling, raster, quiet);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected) << (quiet ? "quiet" : "not quiet");
    }
}

// A file that shrinks while it is read has changed since its header was
// read: strict or not, the run fails once its row is read, before the image
// is put in place, on a line of its own after the progress lines.
TEST(Strict, AFileThatShrinksWhileItIsReadFailsAfterTheImage)
{
    const std::string tall = input_file("3x200", 1);
    const off_t header = static_cast<off_t>(pnm("P5", 3, 200, 255, "").size());
    const std::string output = scratch_dir() + "/kept.pgm";
    for (bool strict : {true, false}) {
        Input_Table table;
        create_input(tall, table);
        Settings settings;
        settings.dimensions_string = "3:200";
        settings.strict = strict;
        settings.write_filename = output;
        const Tiling tiling = layout_tiles(table, settings);
        ASSERT_EQ(truncate(tall.c_str(), header + 3 * 150), 0);
        {
            FILE *old = std::fopen(output.c_str(), "w");
            std::fputs("old image\n", old);
            std::fclose(old);
        }
        testing::internal::CaptureStderr();
        const std::string message = fatal_message([&] { write_mosaic(table, tiling, settings); });
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(message, "  file " + tall + " changed while the image was joined\n") << strict;
        EXPECT_EQ(messages.substr(messages.size() - 12), "\r99 percent\n");
        EXPECT_EQ(messages.find("Warning"), std::string::npos);
        EXPECT_EQ(read_file(output), "old image\n");
        ASSERT_EQ(truncate(tall.c_str(), header + 600), 0);
    }
}

}  // namespace
