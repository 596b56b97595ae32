// SPDX-License-Identifier: MIT
// The tile header reader: every accepted form gives the right record, every
// refused one the exact message. "@" in an expected message stands for the
// tile's file name.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "images/header.h"
#include "images/input.h"
#include "images/open_input.h"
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
const std::string comment_5000 = "#" + std::string(4999, 'c');

// Failures name the case, not its bytes.
void PrintTo(const Header_Case &c, std::ostream *os) { *os << c.name; }

const std::string size_message = "  Cannot read width and height from PPM image @.";
const std::string depth_message = "  Cannot read color depth from PPM image @.";
const std::string range_message = "  Invalid width or height read from PPM image @.";
const std::string read_message = "  Error reading from file @.\n";

const Header_Case header_cases[] = {
    // Where the fields stand: any line, any white space, comments between.
    {"three_lines", "P6\n640 480\n255\nRGB", "", 640, 480, 255, 1, 15},
    {"size_on_magic_line", "P6 640 480\n255\nRGB", "", 640, 480, 255, 1, 15},
    {"one_line_then_raster", "P6 640 480 255 \x01\x02\x03", "", 640, 480, 255, 1, 15},
    {"one_line_then_line_feed", "P6 640 480 255\n\x01\x02\x03", "", 640, 480, 255, 1, 15},
    {"one_line_raster_starting_with_digits", "P6 640 480 255\n12 rest", "", 640, 480, 255, 1, 15},
    {"one_line_tab_then_raster", "P5 2 1 255\tAB", "", 2, 1, 255, 0, 11},
    {"one_line_tab_then_raster_starting_with_line_feed", "P5 2 1 255\t\nA", "", 2, 1, 255, 0, 11},
    {"one_line_form_feed_then_raster_starting_with_line_feed", "P5 2 1 255\f\nA", "", 2, 1, 255, 0, 11},
    {"one_line_zero_raster", std::string("P5 2 1 255 \0\0", 13), "", 2, 1, 255, 0, 11},
    {"size_on_two_lines", "P6\n640\n480\n255\n", "", 640, 480, 255, 1, 15},
    {"width_right_behind_magic", "P52 1 255 AB", "", 2, 1, 255, 0, 10},
    {"comments_and_empty_lines", "P5\n# one\n\n64 32 # size\n# two\n255\nG", "", 64, 32, 255, 0, 33},
    {"comment_right_behind_magic", "P6#comment\n640 480\n255\n", "", 640, 480, 255, 1, 23},
    {"blank_before_comment_behind_magic", "P6 #comment\n640 480\n255\n", "", 640, 480, 255, 1, 24},
    {"comments_right_behind_numbers", "P5 2#w\n1#h\n255#m\nAB", "", 2, 1, 255, 0, 17},
    {"comment_of_1023_skipped_whole", "P6\n" + comment_1023 + "\n64 32\n255\n", "", 64, 32, 255, 1, 1037},
    {"comment_runs_to_its_line_end_at_any_length", "P6\n" + comment_1023 + "x\n64 32\n255\n", "", 64, 32, 255,
     1, 1038},
    {"long_comment_before_maxval", "P6\n64 32\n" + comment_5000 + "\n255\n", "", 64, 32, 255, 1, 5014},
    {"comment_swallows_numbers_on_its_line", "P6\n" + comment_1023 + "64 32\n255\n", size_message},
    {"tab_vt_ff_before_fields", "P5\v\f2\t\v1\f\t255\nAB", "", 2, 1, 255, 0, 14},
    // CR is white space wherever white space may stand, and ends a comment.
    {"crlf_everywhere", "P6\r\n640 480\r\n255\r\n", "", 640, 480, 255, 1, 18},
    {"crlf_after_magic_line", "P6\n640 480\r\n255\r\n", "", 640, 480, 255, 1, 17},
    {"crlf_empty_line_before_maxval", "P6\n640 480\n\r\n255\n", "", 640, 480, 255, 1, 17},
    {"cr_alone_between_fields", "P6\r640\r480\r255\rAB", "", 640, 480, 255, 1, 15},
    {"cr_ends_a_comment", "P5 #x\r2 1 255\nAB", "", 2, 1, 255, 0, 14},
    // The rest of the maximum value's line: blanks, CRs and comments belong
    // to the header; anything else is raster, behind the byte (or comment)
    // that ends the maximum value.
    {"maxval_blanks_to_line_feed", "P5 2 1 255  \nAB", "", 2, 1, 255, 0, 13},
    {"maxval_comment_crlf", "P5 2 1 255 # c\r\nAB", "", 2, 1, 255, 0, 16},
    {"maxval_comment_ended_by_cr_then_raster", "P5 2 1 255#c\rAB", "", 2, 1, 255, 0, 13},
    {"maxval_blank_comment_cr_then_raster", "P5 2 1 255 #c\rAB", "", 2, 1, 255, 0, 11},
    {"maxval_blanks_to_end_of_file", "P6 2 2 255  ", "", 2, 2, 255, 1, 12},
    {"maxval_line_without_line_feed", "P6\n640 480\n255", "", 640, 480, 255, 1, 14},
    // When the rest of the maximum value's line is white space or comments,
    // the file's length decides: the raster begins right behind the one
    // byte when it then ends exactly at the end of the file and does not
    // behind the line feed, else behind the line feed.
    {"one_line_raster_begins_with_number_sign", "P5 4 1 255 #\nAB", "", 4, 1, 255, 0, 11},
    {"one_line_raster_begins_with_blanks_and_line_feed", "P5 4 1 255   \nA", "", 4, 1, 255, 0, 11},
    {"one_line_first_16_bit_sample_0x230a", "P5 2 1 65535 \x23\x0a\x12\x34", "", 2, 1, 65535, 0, 13},
    {"one_line_first_16_bit_sample_0x2020", "P5 1 1 65535 \x20\x20", "", 1, 1, 65535, 0, 13},
    {"one_line_raster_begins_with_line_feed_behind_a_comment_ended_by_cr", "P5 3 1 255#c\r\nAB", "", 3, 1, 255, 0, 13},
    {"comment_ended_by_cr_raster_fits_behind_line_feed", "P5 2 1 255#c\r\nAB", "", 2, 1, 255, 0, 14},
    {"crlf_raster_fits_behind_line_feed", "P5 2 1 255\r\nAB", "", 2, 1, 255, 0, 12},
    // A line feed right behind the maximum value ends its line: no doubt,
    // whatever the raster's first byte is and whatever the length.
    {"line_feed_then_raster_beginning_with_line_feed_cut_short", "P5 4 1 255\n\nAB", "", 4, 1, 255, 0, 11},
    {"blank_line_feed_raster_fits_behind_line_feed", "P5 2 1 255 \nAB", "", 2, 1, 255, 0, 12},
    {"tab_line_feed_raster_fits_behind_line_feed", "P5 2 1 255\t\nAB", "", 2, 1, 255, 0, 12},
    {"neither_reading_fits_line_feed", "P5 4 1 255 #\nABCDE", "", 4, 1, 255, 0, 13},
    {"raster_short_for_both_readings_line_feed", "P5 4 1 255 #\nA", "", 4, 1, 255, 0, 13},
    {"one_line_rest_of_line_to_the_end_of_the_file", "P5 1 1 255  ", "", 1, 1, 255, 0, 11},
    {"raster_of_more_than_64_bits_line_feed", "P6 2147483647 2147483647 65535 \nAB", "", 2147483647, 2147483647,
     65535, 1, 32},
    // Netpbm ends a number at any byte behind its digits, a zero byte too;
    // a zero byte where white space or a number may stand is refused.
    {"any_byte_ends_a_number", std::string("P5 2x1 255\0AB", 13), "", 2, 1, 255, 0, 11},
    {"zero_byte_ends_a_number", std::string("P6\n64\0 32\n255\n", 14), "", 64, 32, 255, 1, 14},
    {"zero_byte_before_width", std::string("P6\n\0 64 32\n255\n", 15), size_message},
    {"zero_byte_before_height", std::string("P6 64 \0 32 255\n", 15), size_message},
    {"zero_byte_before_maxval", std::string("P6 64 32 \0 255\n", 15), depth_message},
    {"two_bytes_between_numbers", "P5 2xx1 255\n", size_message},
    {"leading_zeros", "P5 2 1 0255 AB", "", 2, 1, 255, 0, 12},
    {"signs", "P5\n\t+7 \t+3\n +9\n", "", 7, 3, 9, 0, 15},
    // The type comes right behind the magic number, before any header field.
    {"plain_text_ppm", "P3\n2 2\n255\n", "  File @ is not in PPM format (type 51)."},
    {"plain_text_with_bad_header", "P3 x", "  File @ is not in PPM format (type 51)."},
    {"bitmap_magic_only", "P4", "  File @ is not in PPM format (type 52)."},
    {"pam", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n",
     "  File @ is not in PPM format (type 55)."},
    {"high_type_byte_unsigned", "P\xe9\n2 2\n255\n", "  File @ is not in PPM format (type 233)."},
    {"not_p", "Q6\n2 2\n255\n", "  File @ is not in PPM format."},
    {"empty_file", "", "  Cannot read header of PPM image @."},
    {"one_byte", "P", "  Cannot read header of PPM image @."},
    // Where the file ends or a field is not a number.
    {"magic_only", "P6", read_message},
    {"ends_in_white_space_before_width", "P6 \n\t", read_message},
    {"ends_in_comment_before_width", "P6 # size", read_message},
    {"ends_after_width", "P6 64", size_message},
    {"ends_after_width_and_comment", "P6 64 # height\n", size_message},
    {"no_maxval_line", "P6\n2 2\n", read_message},
    {"ends_in_comment_before_maxval", "P6 2 2 #", read_message},
    {"letter_for_width", "P6 x 2 255\n", size_message},
    {"letter_for_height", "P6 2 y 255\n", size_message},
    {"sign_without_digits", "P6 - 2 255\n", size_message},
    {"letter_for_maxval", "P6 2 2 z\n", depth_message},
    {"sign_without_digits_for_maxval", "P6 2 2 +\n", depth_message},
    // The numbers' ranges.
    {"maxval_65535", "P6\n2 2\n65535\n", "", 2, 2, 65535, 1, 13},
    {"maxval_65536", "P6\n2 2\n65536\n", "  Unsupported number of colors (65536) in PPM image @."},
    {"maxval_0", "P6\n2 2\n0\n", "  Unsupported number of colors (0) in PPM image @."},
    {"maxval_negative", "P5\n2 2\n-3\n", "  Unsupported number of colors (-3) in PPM image @."},
    {"width_0", "P6\n0 480\n255\n", range_message},
    {"height_negative", "P6\n640 -1\n255\n", range_message},
    {"size_checked_before_maxval", "P6 0 1 x", range_message},
    {"width_beyond_32_bits_not_wrapped", "P6\n4294967304 8\n255\n", range_message},
    {"width_2_to_the_31", "P6 2147483648 8 255\n", range_message},
    {"height_beyond_32_bits", "P6\n8 2147483648\n255\n", range_message},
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
    // Kept open after its header, far below the open-file limit.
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

TEST(CreateInput, PipeIsRefusedBeforeItsHeaderIsRead)
{
    // The writer stays open with half a header written: reading it would
    // wait for ever, so the refusal must come before any read. The alarm
    // ends the test should it wait.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const char header[] = "P3\n# endless";
    ASSERT_EQ(write(ends[1], header, sizeof header - 1), static_cast<ssize_t>(sizeof header - 1));
    std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    Input_Table table;
    alarm(20);
    EXPECT_EQ(fatal_message([&] { create_input(path, table); }), "  Cannot seek in file " + path + ".\n");
    alarm(0);
    close(ends[0]);
    close(ends[1]);
}

// An input named for a descriptor of this process stays open, read
// blocking; any other is closed after its header and opened again later.
TEST(CreateInput, OnlyInputsNamedForADescriptorStayOpen)
{
    std::string path = write_file("t.pgm", "P5\n1 1\n255\nx");
    File_Handle held(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string number = std::to_string(held.get());
    const struct {
        std::string name;
        bool stays_open;
    } cases[] = {
        {path, false},
        {"/proc/self/fd/" + number, true},
        {"/dev/fd/" + number, true},
        {"/dev/fd/../fd/" + number, false},
        {"/proc/self/fd/" + number + "x", false},
    };
    for (const auto &c : cases) {
        Input_Table table;
        table.keep_below = 0;  // none kept open
        const std::string message = fatal_message([&] { create_input(c.name, table); });
        if (!c.stays_open && message != "<none>")
            continue;  // not a file of that name
        ASSERT_EQ(message, "<none>") << c.name;
        EXPECT_EQ(table[0].stays_open(), c.stays_open) << c.name;
        EXPECT_EQ(table[0].stream.is_open(), c.stays_open) << c.name;
        close_input(table[0]);
        EXPECT_EQ(table[0].stream.is_open(), c.stays_open) << c.name;
        reopen_input(table[0]);
        int flags = fcntl(table[0].stream.get(), F_GETFL);
        ASSERT_GE(flags, 0) << c.name;
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY) << c.name;
        if (c.stays_open) {
            EXPECT_EQ(flags & O_NONBLOCK, 0) << c.name;
        }
    }
}

// Inputs are kept open after their header while the descriptor's number
// is below the table's keep_below, and while every input before was kept;
// out of descriptors, the last kept is closed for the next.
TEST(CreateInput, InputsAreKeptOpenWhileFarBelowTheLimit)
{
    const std::string path = write_file("t.pgm", "P5\n1 1\n255\nx");
    Input_Table table;
    create_input(path, table);
    EXPECT_TRUE(table[0].stream.is_open());
    table.keep_below = table[0].stream.get() + 3;
    for (int i = 0; i < 4; ++i)
        create_input(path, table);
    EXPECT_EQ(table.kept, 3u);
    for (size_t n = 0; n < table.size(); ++n)
        EXPECT_EQ(table[n].stream.is_open(), n < 3) << n;
    close_input(table[1]);
    EXPECT_FALSE(table[1].stream.is_open());
    // Every inputs before must have been kept.
    create_input(path, table);
    EXPECT_FALSE(table.back().stream.is_open());
    EXPECT_EQ(table.kept, 3u);

    // Out of descriptors: the last kept (input 2) is closed for the next,
    // which is not kept; then input 0, as 1 is closed already; then there
    // is none left to close. Each time another descriptor takes the one
    // set free.
    Input_Table full;
    full.keep_below = 1 << 30;
    for (int i = 0; i < 3; ++i)
        create_input(path, full);
    // The error is looked at only once descriptors are back: the
    // sanitizers' checks of it need some.
    std::exception_ptr error;
    int created = 0;  // only the last fails
    {
        std::vector<File_Handle> taken;
        Few_Descriptors few(0);
        try {
            create_input(path, full);
            ++created;
            EXPECT_FALSE(full[2].stream.is_open());
            EXPECT_FALSE(full[3].stream.is_open());
            EXPECT_EQ(full.kept, 2u);
            taken.emplace_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            close_input(full[1]);
            taken.emplace_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            create_input(path, full);
            ++created;
            EXPECT_FALSE(full[0].stream.is_open());
            EXPECT_EQ(full.kept, 0u);
            taken.emplace_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            create_input(path, full);
        } catch (...) {
            error = std::current_exception();
        }
    }
    const std::string message = fatal_message([&] {
        if (error)
            std::rethrow_exception(error);
    });
    EXPECT_EQ(message.find("  Cannot open file " + path + ": too many open files (limit "), 0u) << message;
    EXPECT_EQ(created, 2);
}

// Out of descriptors, an input named for a descriptor of this process is
// passed over for the one kept before it: it could not be opened again as
// it was.
TEST(CreateInput, AnInputThatStaysOpenIsNotClosedForRoom)
{
    const std::string path = write_file("t.pgm", "P5\n1 1\n255\nx");
    File_Handle held(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Input_Table full;
    full.keep_below = 1 << 30;
    create_input(path, full);
    create_input("/dev/fd/" + std::to_string(held.get()), full);
    std::exception_ptr error;
    {
        Few_Descriptors few(0);
        try {
            create_input(path, full);
        } catch (...) {
            error = std::current_exception();
        }
    }
    EXPECT_EQ(fatal_message([&] {
                  if (error)
                      std::rethrow_exception(error);
              }),
              "<none>");
    ASSERT_EQ(full.size(), 3u);
    EXPECT_FALSE(full[0].stream.is_open());
    EXPECT_TRUE(full[1].stream.is_open());
    EXPECT_FALSE(full[2].stream.is_open());
    EXPECT_EQ(full.kept, 0u);
}

// Opened again, an input must be the file whose header was read.
TEST(CreateInput, ReopenedInputMustBeTheSameFile)
{
    const std::string path = write_file("t.pgm", "P5\n1 1\n255\nx");
    Input_Table table;
    table.keep_below = 0;  // none kept open
    create_input(path, table);
    EXPECT_FALSE(table[0].stream.is_open());
    // As it was: opened again, and unchanged once read.
    reopen_input(table[0]);
    EXPECT_TRUE(table[0].stream.is_open());
    check_unchanged(table[0]);
    close_input(table[0]);
    // Written anew in place, of the same length or another: the same inode,
    // but another modification time.
    for (const char *bytes : {"P5\n1 1\n255\ny", "P5\n1 1\n255\n"}) {
        std::ofstream(path, std::ios::binary) << bytes;
        EXPECT_EQ(fatal_message([&] { reopen_input(table[0]); }), "  file " + path + " changed while the image was joined\n");
        EXPECT_FALSE(table[0].stream.is_open());
    }
    // Written over while it is open: named once it is read.
    std::ofstream(path, std::ios::binary) << "P5\n1 1\n255\nx";
    table = Input_Table();
    create_input(path, table);
    reopen_input(table[0]);
    std::ofstream(path, std::ios::binary) << "P5\n1 1\n255\nz";
    EXPECT_EQ(fatal_message([&] { check_unchanged(table[0]); }), "  file " + path + " changed while the image was joined\n");
    close_input(table[0]);
    table = Input_Table();
    table.keep_below = 0;
    create_input(path, table);
    // Replaced by another file of the same name.
    const std::string other = write_file("other.pgm", "P5\n1 1\n255\nx");
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(fatal_message([&] { reopen_input(table[0]); }), "  file " + path + " changed while the image was joined\n");
    EXPECT_FALSE(table[0].stream.is_open());
    // Gone, or a FIFO now, which must not hang the open.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(fatal_message([&] { reopen_input(table[0]); }), "  Cannot open file " + path + ".\n");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(fatal_message([&] { reopen_input(table[0]); }), "  file " + path + " changed while the image was joined\n");
}

TEST(ReadHeader, ReadErrorIsNotTakenForTheEndOfTheFile)
{
    // A descriptor open for writing only fails every read with EBADF.
    std::string path = write_file("t.ppm", "P6\n1 1\n255\nxyz");
    File_Handle stream(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(stream.is_open());
    EXPECT_EQ(fatal_message([&] { read_header(stream.get(), S_IFREG, 0, path.c_str()); }),
              "  Error reading from file " + path + ": " + std::strerror(EBADF) + "\n");
}

// Only a file whose length is its own, a regular file or a block device,
// lets the length decide: for other kinds the raster begins behind the line
// feed.
TEST(ReadHeader, OnlyTheLengthOfAFileOrABlockDeviceDecides)
{
    const std::string bytes = "P5 4 1 255 #\nAB";
    const std::string path = write_file("doubt.pgm", bytes);
    const int64_t length = static_cast<int64_t>(bytes.size());
    const struct {
        mode_t type;
        int64_t data_offset;
    } cases[] = {{S_IFREG, 11}, {S_IFBLK, 11}, {S_IFCHR, 13}, {S_IFSOCK, 13}};
    for (const auto &c : cases) {
        File_Handle stream(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(stream.is_open());
        EXPECT_EQ(read_header(stream.get(), c.type, length, path.c_str()).data_offset, c.data_offset) << c.type;
    }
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


// The names lie one after another in blocks of 64 KiB, and a longer name
// has a block of its own: each stays whole where it was put, however the
// names after it fall. The empty name, a name with a line feed, a name that
// fills its block to the last byte, names of about a block and longer.
TEST(InputNames, EachNameStaysWholeWhereItWasPut)
{
    const size_t block = size_t{64} << 10;
    std::vector<std::string> names = {
        "",
        "a\nb",
        std::string(block - 6, 'f'),  // with its terminator and the two before: the whole first block
        "next block",
        std::string(block - 1, 'x'),
        std::string(block, 'y'),
        std::string(3 * block + 5, 'z'),
        "",
        "behind the long ones",
    };
    for (int i = 0; i < 20000; ++i)
        names.push_back("tile " + std::to_string(i) + ".pgm");
    Input_Names store;
    std::vector<const char *> copies;
    for (const std::string &name : names)
        copies.push_back(store.add(name));
    // The first block is full to its last byte, and the next name went to a new one.
    EXPECT_EQ(copies[2] + names[2].size() + 1, copies[0] + block);
    for (size_t n = 0; n < names.size(); ++n)
        ASSERT_EQ(std::string(copies[n]), names[n]) << n;
}

// The table grows in blocks of many records that never move, and its
// range-for goes through every record in input order.
TEST(InputTable, RecordsStayInPlaceAndInOrder)
{
    Input_Table table;
    std::vector<const Input_Image *> places;
    for (int n = 0; n < 1000; ++n) {
        Input_Image &image = table.emplace_back();
        image.width = n;
        places.push_back(&image);
    }
    ASSERT_EQ(table.size(), 1000u);
    // Side by side in their block, not an allocation for each record.
    for (size_t n = 0; n + 1 < 100; ++n)
        EXPECT_EQ(places[n + 1], places[n] + 1) << n;
    EXPECT_EQ(&table.front(), places.front());
    EXPECT_EQ(&table.back(), places.back());
    int n = 0;
    for (Input_Image &image : table) {
        EXPECT_EQ(&image, places[static_cast<size_t>(n)]) << n;
        EXPECT_EQ(image.width, n++);
    }
    EXPECT_EQ(n, 1000);
    const Input_Table &same = table;
    n = 0;
    for (const Input_Image &image : same)
        EXPECT_EQ(&image, &same[static_cast<size_t>(n++)]);
    EXPECT_EQ(n, 1000);
}

}  // namespace
