// The tile header reader: every accepted form gives the right record, every
// refused one the exact message. "@" in an expected message stands for the
// tile's file name.
#include <gtest/gtest.h>

#include <exception>
#include <unistd.h>

#include "images/input.h"
#include "support.h"

namespace {

struct Header_Case {
    const char *name;
    std::string bytes;
    std::string message;  // empty when the header is accepted
    int32_t width = 0, height = 0, colors = 0, rgb = 0;
    int64_t data_offset = 0;
};

std::string replace_at(std::string text, const std::string &path)
{
    size_t at = text.find('@');
    if (at != std::string::npos)
        text.replace(at, 1, path);
    return text;
}

const std::string comment_1023 = "#" + std::string(1022, 'c');

// Failures name the case, not its bytes.
void PrintTo(const Header_Case &c, std::ostream *os) { *os << c.name; }

const Header_Case header_cases[] = {
    {"three_lines", "P6\n640 480\n255\nRGB", "", 640, 480, 255, 1, 15},
    {"size_on_magic_line", "P6 640 480\n255\nRGB", "", 640, 480, 255, 1, 15},
    {"all_on_one_line_seeks_maxval_in_raster", "P6 640 480 255\n\x01\x02\x03",
     "  Cannot read color depth from PPM image @."},
    {"all_on_one_line_raster_starting_with_digits", "P6 640 480 255\n12 rest", "", 640, 480, 12, 1, 22},
    {"size_on_two_lines", "P6\n640\n480\n255\n", "  Cannot read width and height from PPM image @."},
    {"comments_and_empty_lines", "P5\n# one\n\n64 32 # size\n# two\n255\nG", "", 64, 32, 255, 0, 33},
    {"comment_right_behind_magic", "P6#comment\n640 480\n255\n", "", 640, 480, 255, 1, 23},
    {"blank_before_comment_behind_magic", "P6 #comment\n640 480\n255\n",
     "  Cannot read width and height from PPM image @."},
    {"crlf_everywhere", "P6\r\n640 480\r\n255\r\n", "  Cannot read width and height from PPM image @."},
    {"crlf_after_magic_line", "P6\n640 480\r\n255\r\n", "", 640, 480, 255, 1, 17},
    {"crlf_empty_line_before_maxval", "P6\n640 480\n\r\n255\n", "  Cannot read color depth from PPM image @."},
    {"comment_of_1023_skipped_whole", "P6\n" + comment_1023 + "\n64 32\n255\n", "", 64, 32, 255, 1, 1037},
    {"comment_of_1024_tail_is_a_line", "P6\n" + comment_1023 + "64 32\n255\n", "", 64, 32, 255, 1, 1036},
    {"comment_tail_without_numbers", "P6\n" + comment_1023 + "x\n64 32\n255\n",
     "  Cannot read width and height from PPM image @."},
    {"plain_text_ppm", "P3\n2 2\n255\n", "  File @ is not in PPM format (type 51)."},
    {"high_type_byte_unsigned", "P\xe9\n2 2\n255\n", "  File @ is not in PPM format (type 233)."},
    {"not_p", "Q6\n2 2\n255\n", "  File @ is not in PPM format."},
    {"empty_file", "", "  Cannot read header of PPM image @."},
    {"one_byte", "P", "  Cannot read header of PPM image @."},
    {"magic_only", "P6", "  Error reading from file @.\n"},
    {"no_maxval_line", "P6\n2 2\n", "  Error reading from file @.\n"},
    {"maxval_65535", "P6\n2 2\n65535\n", "", 2, 2, 65535, 1, 13},
    {"maxval_65536", "P6\n2 2\n65536\n", "  Unsupported number of colors (65536) in PPM image @."},
    {"maxval_0", "P6\n2 2\n0\n", "  Unsupported number of colors (0) in PPM image @."},
    {"maxval_negative", "P5\n2 2\n-3\n", "  Unsupported number of colors (-3) in PPM image @."},
    {"width_0", "P6\n0 480\n255\n", "  Invalid width or height read from PPM image @."},
    {"height_negative", "P6\n640 -1\n255\n", "  Invalid width or height read from PPM image @."},
    {"maxval_line_without_line_feed", "P6\n640 480\n255", "", 640, 480, 255, 1, 14},
    {"signs_and_tabs", "P5\n\t+7 \t+3 trailing\n +9\n", "", 7, 3, 9, 0, 24},
    {"zero_byte_ends_the_text", std::string("P6\n64\0 32\n255\n", 14),
     "  Cannot read width and height from PPM image @."},
    {"width_beyond_32_bits_not_wrapped", "P6\n4294967304 8\n255\n", "  Invalid width or height read from PPM image @."},
    {"height_beyond_32_bits", "P6\n8 2147483648\n255\n", "  Invalid width or height read from PPM image @."},
    {"largest_32_bit_width", "P5\n2147483647 1\n255\n", "", 2147483647, 1, 255, 0, 20},
    {"maxval_beyond_32_bits_clamped", "P6\n8 8\n99999999999\n",
     "  Unsupported number of colors (2147483647) in PPM image @."},
    {"maxval_far_below_clamped", "P6\n8 8\n-99999999999\n",
     "  Unsupported number of colors (-2147483648) in PPM image @."},
};

class Header : public testing::TestWithParam<Header_Case> {};

TEST_P(Header, ReadsOrRefuses)
{
    const Header_Case &c = GetParam();
    std::string path = write_file(c.name, c.bytes);
    Input_Table table;
    std::string message = fatal_message([&] { create_input(path, table); });
    ASSERT_EQ(table.size(), 1u);
    if (!c.message.empty()) {
        EXPECT_EQ(message, replace_at(c.message, path));
        return;
    }
    ASSERT_EQ(message, "<none>");
    const Input_Image &image = table[0];
    EXPECT_EQ(image.filename, path);
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_EQ(image.colors, c.colors);
    EXPECT_EQ(image.rgb, c.rgb);
    EXPECT_EQ(image.data_offset, c.data_offset);
    EXPECT_TRUE(image.stream.is_open());
}

INSTANTIATE_TEST_SUITE_P(Cases, Header, testing::ValuesIn(header_cases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(CreateInput, MissingFileAndDirectoryCannotBeOpened)
{
    for (std::string path : {scratch_dir() + "/no such tile.ppm", scratch_dir()}) {
        Input_Table table;
        EXPECT_EQ(fatal_message([&] { create_input(path, table); }), "  Cannot open file " + path + ".\n");
        ASSERT_EQ(table.size(), 1u);
        EXPECT_FALSE(table[0].stream.is_open());
    }
}

TEST(CreateInput, OpenFailingForWantOfDescriptorsNamesTheLimit)
{
    const std::string path = write_file("t.pgm", "P5\n1 1\n255\nx");
    Input_Table table;
    // The error is looked at only once descriptors are back: the sanitizers'
    // checks of it need some.
    std::exception_ptr error;
    unsigned long long limit;
    {
        Few_Descriptors few(0);  // no descriptor left
        limit = few.limit();
        try {
            create_input(path, table);
        } catch (...) {
            error = std::current_exception();
        }
    }
    std::string message = fatal_message([&] {
        if (error)
            std::rethrow_exception(error);
    });
    EXPECT_EQ(message, "  Cannot open file " + path + ": too many open files (limit " + std::to_string(limit) + ")\n");
}

TEST(CreateInput, PipeIsRefusedAfterItsHeader)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const char header[] = "P5\n2 2\n255\nabcd";
    ASSERT_EQ(write(ends[1], header, sizeof header - 1), static_cast<ssize_t>(sizeof header - 1));
    close(ends[1]);
    std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    Input_Table table;
    EXPECT_EQ(fatal_message([&] { create_input(path, table); }), "  Cannot seek in file " + path + ".\n");
    close(ends[0]);
}

TEST(CreateInput, TableKeepsOrderAndLongNames)
{
    std::string long_name(1500, 'n');
    std::string first = write_file("a%s b.ppm", pnm("P5", 1, 1, 255, "x"));
    std::string second = write_file(long_name.substr(0, 200), pnm("P6", 2, 1, 255, "rgbrgb"));
    Input_Table table;
    create_input(first, table);
    create_input(second, table);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].filename, first);
    EXPECT_EQ(table[1].filename, second);
    EXPECT_EQ(table[1].rgb, 1);
    // A name longer than any record of fixed size is kept whole in the message.
    std::string deep = scratch_dir() + "/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" +
                       std::string(200, 'f') + "/" + std::string(200, 'g') + "/" + std::string(200, 'h') + "/x.ppm";
    EXPECT_EQ(fatal_message([&] { create_input(deep, table); }), "  Cannot open file " + deep + ".\n");
    EXPECT_EQ(table.back().filename, deep);
}

}  // namespace
