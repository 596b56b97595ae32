// SPDX-License-Identifier: MIT
// The command line: the split by counts of -n, the options as
// read_command_line() reads them, the input lists of -l and the tile plan
// of -p.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <numeric>
#include <unistd.h>

#include "layout/layout.h"
#include "run/layout_inputs.h"
#include "images/open_input.h"
#include "run/command_line.h"
#include "run/geometry_text.h"
#include "run/plan.h"
#include "support.h"

namespace {

// The sizes of an axis's columns (rows), as the layout and the plan see them.
std::vector<int64_t> sizes_of(const Tile_Axis &axis)
{
    std::vector<int64_t> sizes;
    for (int64_t i = 0; i < axis.count(); ++i)
        sizes.push_back(axis.size(i));
    return sizes;
}

struct Counts_Case {
    const char *name;
    std::string text;
    bool valid;
    std::vector<int64_t> widths, heights;  // each cell's, when valid
};

void PrintTo(const Counts_Case &c, std::ostream *os) { *os << c.name; }

const Counts_Case counts_cases[] = {
    {"five_by_three_of_an_odd_size", "5:3:997:631", true, {199, 199, 200, 199, 200}, {210, 210, 211}},
    {"one_cell", "1:1:1:1", true, {1}, {1}},
    {"borders_at_floor", "3:4:10:7", true, {3, 3, 4}, {1, 2, 2, 2}},
    {"as_many_cells_as_pixels", "4:2:4:2", true, {1, 1, 1, 1}, {1, 1}},
    {"leading_zeros", "007:01:7:0010", true, {1, 1, 1, 1, 1, 1, 1}, {10}},
    {"largest_totals", "2:1:2147483647:2147483647", true, {1073741823, 1073741824}, {2147483647}},
    // Exactly four fields of digits separated by single colons.
    {"totals_left_out", "5:3", false, {}, {}},
    {"height_left_out", "5:3:997", false, {}, {}},
    {"five_fields", "5:3:997:631:1", false, {}, {}},
    {"empty", "", false, {}, {}},
    {"empty_field", "5::997:631", false, {}, {}},
    {"leading_colon", ":5:3:997:631", false, {}, {}},
    {"trailing_colon", "5:3:997:631:", false, {}, {}},
    {"double_colon", "5:3::997:631", false, {}, {}},
    {"plus_sign", "+5:3:997:631", false, {}, {}},
    {"minus_sign", "5:-3:997:631", false, {}, {}},
    {"leading_blank", " 5:3:997:631", false, {}, {}},
    {"blank_before_colon", "5 :3:997:631", false, {}, {}},
    {"trailing_blank", "5:3:997:631 ", false, {}, {}},
    {"trailing_letter", "5:3:997:631x", false, {}, {}},
    {"comma", "5,1:3:997:631", false, {}, {}},
    {"decimal_point", "5:3:997.0:631", false, {}, {}},
    {"hexadecimal", "0x5:3:997:631", false, {}, {}},
    // Each from 1 to 2^31 - 1; no more cells across (down) than pixels.
    {"zero_columns", "0:3:997:631", false, {}, {}},
    {"zero_rows", "5:0:997:631", false, {}, {}},
    {"zero_width", "5:3:0:631", false, {}, {}},
    {"zero_height", "5:3:997:0", false, {}, {}},
    {"beyond_32_bits", "5:3:997:2147483648", false, {}, {}},
    {"many_digits", "5:3:99999999999999999999999:631", false, {}, {}},
    {"wrapping_to_a_small_number", "4294967301:3:997:631", false, {}, {}},
    {"more_columns_than_pixels", "6:3:5:631", false, {}, {}},
    {"more_rows_than_pixels", "5:632:997:631", false, {}, {}},
};

class Counts_Parse : public testing::TestWithParam<Counts_Case> {};

TEST_P(Counts_Parse, ParsesOrRefuses)
{
    const Counts_Case &c = GetParam();
    Geometry geometry;
    const std::string message = fatal_message([&] { geometry = parse_counts(c.text); });
    if (!c.valid) {
        EXPECT_EQ(message, "  invalid tiling geometry " + c.text + "\n");
        return;
    }
    ASSERT_EQ(message, "<none>");
    EXPECT_EQ(sizes_of(Tile_Axis::across(geometry, 0)), c.widths);
    EXPECT_EQ(sizes_of(Tile_Axis::down(geometry, 0)), c.heights);
    // The first cell's size is the tile size; the totals are given.
    EXPECT_EQ(geometry.tile_width, c.widths.front());
    EXPECT_EQ(geometry.tile_height, c.heights.front());
    EXPECT_EQ(Tile_Axis::across(geometry, 0).total(), std::accumulate(c.widths.begin(), c.widths.end(), int64_t{0}));
    EXPECT_EQ(Tile_Axis::down(geometry, 0).total(), std::accumulate(c.heights.begin(), c.heights.end(), int64_t{0}));
    EXPECT_FALSE(Tile_Axis::across(geometry, 0).total_from_input());
    EXPECT_FALSE(Tile_Axis::down(geometry, 0).total_from_input());
}

INSTANTIATE_TEST_SUITE_P(Cases, Counts_Parse, testing::ValuesIn(counts_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// -n is -g with the lists of its cells' sizes and its totals: the same
// cells, the same partial renders, the same strict tile sizes.
TEST(Counts, LayOutAsTheListsOfTheirSizes)
{
    auto layout_text = [](const Tiling &tiling) {
        std::string text = std::to_string(tiling.total_width) + "x" + std::to_string(tiling.total_height) + " " +
                           std::to_string(tiling.tile_width) + "x" + std::to_string(tiling.tile_height);
        for (const Span &span : tiling.placement.columns)
            text += " c" + std::to_string(span.start) + "+" + std::to_string(span.size);
        for (const Span &span : tiling.placement.rows)
            text += " r" + std::to_string(span.start) + "+" + std::to_string(span.size);
        for (const Cell &cell : tiling.placement.cells)
            text += " " + std::to_string(cell.input) + "@" + std::to_string(cell.x) + "," + std::to_string(cell.y);
        text += " ";
        for (uint8_t partial : tiling.placement.partial)
            text += partial ? "p" : "t";
        return text;
    };
    // Tiles of 3 or 4 by 2 or 3, and region renders of the whole 10 x 8.
    Input_Table table;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column) {
            const bool render = (row + column) % 2 == 1;
            const int width = render ? 10 : column == 2 ? 4 : 3, height = render ? 8 : row == 0 ? 2 : 3;
            create_input(write_file("cell.pgm", pnm("P5", width, height, 255, pattern(size_t(width * height), 3))),
                         table);
        }
    const std::string counts = layout_text(layout_tiles(table, parse_counts("3:3:10:8")));
    EXPECT_EQ(counts, layout_text(layout_tiles(table, parse_geometry("3,3,4:2,3,3:10:8"))));
    EXPECT_EQ(counts, "10x8 0x0 c0+3 c3+3 c6+4 r0+2 r2+3 r5+3 0@0,0 1@3,0 2@0,0 3@0,2 4@0,0 5@6,2 6@0,0 7@3,5 8@0,0 "
                      "tptptptpt");
}

// A split into billions of cells keeps no list of them: it is refused by
// the number of inputs it needs, at once.
TEST(Counts, BillionsOfCellsAreRefusedByTheirNumber)
{
    Input_Table table;
    create_input(write_file("one.pgm", pnm("P5", 1, 1, 255, "x")), table);
    const Geometry geometry = parse_counts("2147483647:2147483647:2147483647:2147483647");
    EXPECT_EQ(fatal_message([&] { layout_tiles(table, geometry); }),
              "  Error:  4611686014132420609 input tiles required but only 1 given\n");
    const Tile_Axis across = Tile_Axis::across(geometry, 0);
    EXPECT_EQ(across.count(), 2147483647);
    EXPECT_EQ(across.start(2147483646), 2147483646);
    EXPECT_EQ(across.size(2147483646), 1);
}

// The arguments of one run, as main() gets them.
struct Arguments {
    std::vector<std::string> texts;
    std::vector<char *> pointers;
    explicit Arguments(std::initializer_list<std::string> arguments) : texts(arguments)
    {
        texts.insert(texts.begin(), "panquilt");
        for (std::string &text : texts)
            pointers.push_back(text.data());
        pointers.push_back(nullptr);
    }
    int count() const { return static_cast<int>(texts.size()); }
};

struct Read_Run {
    std::optional<int> status;
    std::string message;  // of an Error(), or "<none>"
    std::string out, err;
    Command_Line command_line;
    Input_Table inputs;
};

Read_Run read_arguments(std::initializer_list<std::string> arguments)
{
    Arguments args(arguments);
    Read_Run run;
    optind = 0;  // a fresh parse, as at the start of a process
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run.message = fatal_message([&] {
        run.status = read_command_line(args.count(), args.pointers.data(), run.command_line, run.inputs);
    });
    run.err = testing::internal::GetCapturedStderr();
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

std::string usage_text(bool to_stdout)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    usage(to_stdout ? stdout : stderr);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    return to_stdout ? out : err;
}

const char banner[] = "Panoret Tile 0.1 alpha\n";

// Options that end the run: their status and what they write where. (-?,
// which getopt() returns as it returns a rejected option, is told from one
// by what the parser keeps of the last rejection in the process: the
// end-to-end tests run it, each in a process of its own.)
TEST(ReadCommandLine, OptionsThatEndTheRun)
{
    const std::string usage = usage_text(false);
    const struct {
        std::initializer_list<std::string> arguments;
        int status;
        std::string out, err;
    } cases[] = {
        {{"-h"}, 0, "", banner + usage},
        {{"-h", "-x"}, 0, "", banner + usage},
        {{"-v"}, 0, "", banner},
        {{"-q", "-v"}, 0, "", banner},
        {{"--help"}, 0, usage, banner},
        {{"--help", "-x"}, 0, usage, banner},
        {{"--version"}, 0, "panquilt 0.1\n", ""},
        {{"-q", "--version"}, 0, "panquilt 0.1\n", ""},
        {{"--he"}, 1, "", std::string(banner) + "panquilt: unrecognized option '--he'\n" + usage},
        {{"--vers"}, 1, "", std::string(banner) + "panquilt: unrecognized option '--vers'\n" + usage},
        {{"--plan"}, 1, "", std::string(banner) + "panquilt: unrecognized option '--plan'\n" + usage},
        {{"-x"}, 1, "", std::string(banner) + "panquilt: invalid option -- 'x'\n" + usage},
        {{"-n"}, 1, "", std::string(banner) + "panquilt: option requires an argument -- 'n'\n" + usage},
    };
    for (const auto &c : cases) {
        const Read_Run run = read_arguments(c.arguments);
        const std::string name = *c.arguments.begin() + (c.arguments.size() > 1 ? " ..." : "");
        EXPECT_EQ(run.message, "<none>") << name;
        EXPECT_EQ(run.status, c.status) << name;
        EXPECT_EQ(run.out, c.out) << name;
        EXPECT_EQ(run.err, c.err) << name;
    }
}

TEST(ReadCommandLine, UsageNamesTheFarmOptionsAfterTheListOption)
{
    const std::string usage = usage_text(true);
    EXPECT_NE(usage.find("  -l list_file : read input file names from list_file, one per line\n"
                         "  -n columns:rows:total_width:total_height : split the image evenly into columns x rows "
                         "tiles\n"
                         "  -m margin : tiles carry a margin of margin pixels around their cell, also in the plan\n"
                         "  -p : print the tile plan (tile column row left top width height) and exit\n"
                         "  -s : strict: refuse tiles of the wrong size or type, short, misplaced or unused tiles\n"
                         "  -v : only print version and exit\n"),
              std::string::npos)
        << usage;
}

TEST(ReadCommandLine, SettingsOfTheOptions)
{
    Read_Run run = read_arguments({"-q", "-g", "1:2", "-n", "5:3:997:631", "-o", "x.ppm", "-o", "-"});
    EXPECT_EQ(run.status, std::nullopt);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.command_line.dimensions_string, "5:3:997:631");
    EXPECT_TRUE(run.command_line.counts);
    // "-o -" is standard output, as if -o were left out; the last -o wins.
    EXPECT_EQ(run.command_line.write_filename, std::nullopt);
    EXPECT_FALSE(run.command_line.plan);
    EXPECT_FALSE(run.command_line.strict);

    run = read_arguments({"-ps", "-n", "5:3:997:631", "-o", "-", "-g", "4:4", "-o", "./-"});
    EXPECT_EQ(run.err, banner);
    EXPECT_EQ(run.command_line.dimensions_string, "4:4");
    EXPECT_FALSE(run.command_line.counts);
    EXPECT_EQ(run.command_line.write_filename, "./-");
    EXPECT_TRUE(run.command_line.plan);
    EXPECT_TRUE(run.command_line.strict);
    EXPECT_EQ(read_geometry(run.command_line).tile_width, 4);
}

// "-" named by -i or as an operand, also after "--", is standard input: a
// file read from its start, named "-" in messages.
TEST(ReadCommandLine, DashIsStandardInput)
{
    const std::string tile = write_file("stdin.pgm", pnm("P5", 3, 2, 255, "abcdef"));
    const int saved = dup(STDIN_FILENO);
    for (std::initializer_list<std::string> arguments :
         {std::initializer_list<std::string>{"-q", "-i", "-"}, {"-q", "-"}, {"-q", "--", "-"}}) {
        const int fd = open(tile.c_str(), O_RDONLY | O_CLOEXEC);
        dup2(fd, STDIN_FILENO);
        close(fd);
        // Standard input was read before: the tile is still read from its start.
        char skipped[4];
        ASSERT_EQ(read(STDIN_FILENO, skipped, sizeof skipped), 4);
        const Read_Run run = read_arguments(arguments);
        EXPECT_EQ(run.message, "<none>");
        ASSERT_EQ(run.inputs.size(), 1u);
        EXPECT_STREQ(run.inputs[0].filename, "-");
        EXPECT_EQ(run.inputs[0].width, 3);
        EXPECT_EQ(run.inputs[0].data_offset, 11);
    }
    // A pipe is refused, by the name "-".
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
    const Read_Run run = read_arguments({"-q", "-"});
    EXPECT_EQ(run.message, "  Cannot seek in file -.\n");
    close(ends[1]);
    dup2(saved, STDIN_FILENO);
    close(saved);
}

struct List_Case {
    const char *name;
    std::string bytes;       // "@" stands for the tile's name
    std::string message;     // "<none>", or "#" for the list's own name
    std::vector<std::string> names;
};

TEST(ReadInputList, LinesAndTheirFaults)
{
    const std::string tile = write_file("listed.pgm", pnm("P5", 1, 1, 255, "x"));
    const List_Case cases[] = {
        {"one_name_a_line", "@\n@\n", "<none>", {"@", "@"}},
        {"cr_lf_and_empty_lines", "\n@\r\n\r\n\n@", "<none>", {"@", "@"}},
        {"nul_inside_a_line", std::string("@\0x\n", 4), "  Cannot read list file #.\n", {}},
        {"nul_as_the_last_byte_of_a_line", std::string("@\0\n", 3), "  Cannot read list file #.\n", {}},
        {"nul_before_a_cr", std::string("@\0\r\n", 4), "  Cannot read list file #.\n", {}},
        {"nul_as_the_last_byte_of_the_file", std::string("@\n@\0", 4), "  Cannot read list file #.\n", {}},
        {"nul_alone", std::string("\0", 1), "  Cannot read list file #.\n", {}},
        // A line "-" names a file called "-", not standard input.
        {"dash_is_a_file_name", "-\n", "  Cannot open file -.\n", {}},
    };
    for (const List_Case &c : cases) {
        std::string bytes = c.bytes;
        for (size_t at; (at = bytes.find('@')) != std::string::npos;)
            bytes.replace(at, 1, tile);
        const std::string list = write_file("list.txt", bytes);
        std::string expected = c.message;
        if (size_t at = expected.find('#'); at != std::string::npos)
            expected.replace(at, 1, list);
        Input_Table table;
        EXPECT_EQ(fatal_message([&] { read_input_list(list, table); }), expected) << c.name;
        if (c.message == "<none>") {
            ASSERT_EQ(table.size(), c.names.size()) << c.name;
            for (const Input_Image &image : table)
                EXPECT_EQ(image.filename, tile) << c.name;
        }
    }
}

// The plan of -p: one line per cell, in input order.
TEST(Plan, CellsInInputOrder)
{
    Input_Table first;
    create_input(write_file("first.pgm", pnm("P5", 7, 5, 255, pattern(35, 1))), first);
    const struct {
        const char *geometry;
        bool counts;
        bool with_input;
        std::string plan;  // or the message
        int32_t margin = 0;
    } cases[] = {
        {"3:2:10:5", true, false, "1 1 1 0 0 3 2\n2 2 1 3 0 3 2\n3 3 1 6 0 4 2\n"
                                  "4 1 2 0 2 3 3\n5 2 2 3 2 3 3\n6 3 2 6 2 4 3\n"},
        {"5:3:997:631", true, false,
         "1 1 1 0 0 199 210\n2 2 1 199 0 199 210\n3 3 1 398 0 200 210\n4 4 1 598 0 199 210\n"
         "5 5 1 797 0 200 210\n6 1 2 0 210 199 210\n7 2 2 199 210 199 210\n8 3 2 398 210 200 210\n"
         "9 4 2 598 210 199 210\n10 5 2 797 210 200 210\n11 1 3 0 420 199 211\n12 2 3 199 420 199 211\n"
         "13 3 3 398 420 200 211\n14 4 3 598 420 199 211\n15 5 3 797 420 200 211\n"},
        // Edge cells cut at the image's edge.
        {"100:100:250:150", false, false, "1 1 1 0 0 100 100\n2 2 1 100 0 100 100\n3 3 1 200 0 50 100\n"
                                          "4 1 2 0 100 100 50\n5 2 2 100 100 100 50\n6 3 2 200 100 50 50\n"},
        // Lists: their sums are the whole size.
        {"2,3:1,2", false, false, "1 1 1 0 0 2 1\n2 2 1 2 0 3 1\n3 1 2 0 1 2 2\n4 2 2 2 1 3 2\n"},
        // The size from the first input, as a join takes it; the input is not checked.
        {"4:3", false, true, "1 1 1 0 0 4 3\n2 2 1 4 0 3 3\n3 1 2 0 3 4 2\n4 2 2 4 3 3 2\n"},
        {"2,3:3", false, true, "1 1 1 0 0 2 3\n2 2 1 2 0 3 3\n3 1 2 0 3 2 2\n4 2 2 2 3 3 2\n"},
        {"100:100", false, true, "1 1 1 0 0 7 5\n"},
        {"4:3", false, false, "  the plan needs the size of the whole image\n"},
        {"4:3:0:5", false, false, "  the plan needs the size of the whole image\n"},
        {"2,3:3", false, false, "  the plan needs the size of the whole image\n"},
        {"4:3:8", false, false, "  the plan needs the size of the whole image\n"},
        {"2:3,2:0", false, false, "  the plan needs the size of the whole image\n"},
        // With a margin, each region grown by it on every side, as far as
        // the picture reaches.
        {"3:2:10:5", true, false,
         "1 1 1 0 0 4 3\n2 2 1 2 0 5 3\n3 3 1 5 0 5 3\n4 1 2 0 1 4 4\n5 2 2 2 1 5 4\n6 3 2 5 1 5 4\n", 1},
        {"100:100:250:150", false, false, "1 1 1 0 0 116 116\n2 2 1 84 0 132 116\n3 3 1 184 0 66 116\n"
                                          "4 1 2 0 84 116 66\n5 2 2 84 84 132 66\n6 3 2 184 84 66 66\n", 16},
        {"2:1:10:5", true, false, "1 1 1 0 0 10 5\n2 2 1 0 0 10 5\n", 100},
        {"2,3:3", false, true, "1 1 1 0 0 5 5\n2 2 1 0 0 5 5\n3 1 2 0 0 5 5\n4 2 2 0 0 5 5\n", 2147483647},
    };
    for (const auto &c : cases) {
        Geometry geometry = c.counts ? parse_counts(c.geometry) : parse_geometry(c.geometry);
        geometry.margin = c.margin;
        std::FILE *to = std::tmpfile();
        ASSERT_NE(to, nullptr);
        const Input_Table none;
        const std::string message =
            fatal_message([&] { write_plan(geometry, c.with_input ? first : none, to, "<stdout>", false); });
        std::string written(static_cast<size_t>(std::ftell(to)), '\0');
        std::rewind(to);
        EXPECT_EQ(std::fread(written.data(), 1, written.size(), to), written.size());
        std::fclose(to);
        if (c.plan[0] == ' ') {
            EXPECT_EQ(message, c.plan) << c.geometry;
            EXPECT_EQ(written, "") << c.geometry;
        } else {
            EXPECT_EQ(message, "<none>") << c.geometry;
            EXPECT_EQ(written, c.plan) << c.geometry;
        }
    }
}

// The margin of -m: digits only, within 31 bits.
TEST(Margin, DigitsOnly)
{
    for (const char *text : {"0", "16", "2147483647"})
        EXPECT_EQ(std::to_string(parse_margin(text)), text);
    for (const char *text : {"", "-1", "+1", " 1", "1 ", "1.5", "x", "2147483648", "99999999999999999999"})
        EXPECT_EQ(fatal_message([&] { parse_margin(text); }), std::string("  invalid margin ") + text + "\n") << text;
}

TEST(Plan, AWriteThatFailsIsAnError)
{
    const Geometry geometry = parse_counts("5:3:997:631");
    std::FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(fatal_message([&] { write_plan(geometry, {}, full, "<stdout>", false); }),
              std::string("  error writing output <stdout>: ") + std::strerror(ENOSPC) + "\n");
    std::fclose(full);
    // Into what stands for a closed standard output, nothing is written.
    std::FILE *to = std::tmpfile();
    EXPECT_EQ(fatal_message([&] { write_plan(geometry, {}, to, "<stdout>", true); }),
              std::string("  error writing output <stdout>: ") + std::strerror(EBADF) + "\n");
    EXPECT_EQ(std::ftell(to), 0);
    std::fclose(to);
}

}  // namespace
