// SPDX-License-Identifier: MIT
// PNG tiles and PNG output: the header reader, the row decoder and the
// encoder, against the fixtures of tests/data/png (made by
// make_fixtures.py with Pillow, each beside the bytes Pillow and pngtopam
// decode it to) and against pngtopam for what the encoder writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fatal.h"
#include "images/png_input.h"
#include "images/png_rows.h"
#include "output/png_filter.h"
#include "output/png_output.h"
#include "support.h"

namespace {

// PNG_FIXTURES is a macro set outside this code that names the directory of the fixtures. It is
// turned into a std::string first, so that the rest can be joined with +.
std::string fixture(const std::string &name) { return std::string(PNG_FIXTURES) + "/" + name; }

// Owns one read-only descriptor and closes it at the end of the scope. A file that cannot be
// opened is not reported here: get() then gives -1 and the destructor has nothing to close.
class Open_File {
public:
    explicit Open_File(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY)) {}
    ~Open_File()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens the file just for this call. The header comes back by value, so the tests can hand it to a
// Png_Rows that reads through another descriptor. With chunks left null the colour chunks are not
// asked for.
Png_Header header_of(const std::string &path, Png_Chunks *chunks = nullptr)
{
    Open_File file(path);
    return read_png_header(file.get(), path.c_str(), chunks);
}

// Every row of the file at path, decoded with header; stops at a cut.
std::string decode_all(const std::string &path, const Png_Header &header, int32_t *held = nullptr)
{
    // Declared before rows and so destroyed after it: the descriptor stays open for as long as the
    // decoder might use it.
    Open_File file(path);
    Png_Rows rows(header, path);
    rows.set_descriptor(file.get());
    std::string image;
    for (int32_t y = 0; y < header.height; ++y) {
        // A null row means that the file ended before this row was complete. Damage does not come
        // back as null but ends the run with a message.
        const uint8_t *row = rows.row(y);
        if (!row)
            break;
        image.append(reinterpret_cast<const char *>(row), header.row_bytes());
    }
    // Read after the loop, so it counts the rows the decoder has produced, whether the loop came
    // to the last row or stopped at a cut.
    if (held)
        *held = rows.held();
    return image;
}

// The tests compare messages whole, so the two leading blanks and the newline count as well.
std::string message_for(const std::string &text, const std::string &path)
{
    return "  Error reading from file " + path + ": " + text + "\n";
}

// --- the signature -----------------------------------------------------------

TEST(PngSignature, OnlyTheWholeSignatureMakesAPng)
{
    // The eight signature bytes and one more, so that the same array serves for a buffer longer
    // than the signature, one that just holds it and one that is too short.
    const uint8_t png[] = {137, 80, 78, 71, 13, 10, 26, 10, 0};
    EXPECT_TRUE(is_png_signature(png, 8));
    EXPECT_TRUE(is_png_signature(png, 9));
    EXPECT_FALSE(is_png_signature(png, 7));
    EXPECT_FALSE(is_png_signature(png, 0));
    uint8_t changed[8];
    for (size_t i = 0; i < 8; ++i) {
        // The signature is copied afresh each time round, so exactly one byte is wrong in each
        // check; 137 (0x89), for example, becomes 0xA9. A check that left out one position would
        // accept that round's bytes.
        std::memcpy(changed, png, 8);
        changed[i] ^= 0x20;  // e.g. a CR/LF translation would change bytes 4 to 7
        EXPECT_FALSE(is_png_signature(changed, 8)) << i;
    }
    const uint8_t pnm[] = {'P', '6', '\n', '1', ' ', '1', '\n', '2'};
    EXPECT_FALSE(is_png_signature(pnm, 8));
}

// --- headers and rows of every colour type ----------------------------------

struct Fixture_Case {
    // Names the .png file and, through the suite's name function, the test. It may therefore hold
    // only letters, digits and underscores, and must be unique in the table.
    const char *name;
    const char *expected;  // the .raw beside the fixture that holds its rows
    // rgb and alpha are 0 or 1. colors is the largest value of a decoded sample, not of a stored
    // one: grey1 stores one bit a pixel but has 255 here. Palette images count as rgb, and a tRNS
    // chunk sets alpha.
    int32_t width, height, rgb, alpha, colors;
};

void PrintTo(const Fixture_Case &c, std::ostream *os) { *os << c.name; }

const Fixture_Case fixture_cases[] = {
    {"grey1", "grey1", 13, 9, 0, 0, 255},
    {"grey2", "grey2", 13, 9, 0, 0, 255},
    {"grey4", "grey4", 13, 9, 0, 0, 255},
    {"grey8", "grey8", 13, 9, 0, 0, 255},
    {"grey16", "grey16", 13, 9, 0, 0, 65535},
    {"grey2_trns", "grey2_trns", 13, 9, 0, 1, 255},
    {"grey8_trns", "grey8_trns", 13, 9, 0, 1, 255},
    {"grey16_trns", "grey16_trns", 13, 9, 0, 1, 65535},
    {"rgb8", "rgb8", 13, 9, 1, 0, 255},
    {"rgb8_trns", "rgb8_trns", 13, 9, 1, 1, 255},
    {"rgb16", "rgb16", 13, 9, 1, 0, 65535},
    {"pal2", "pal2", 13, 9, 1, 0, 255},
    {"pal4_trns", "pal4_trns", 13, 9, 1, 1, 255},
    {"pal8", "pal8", 13, 9, 1, 0, 255},
    {"ga8", "ga8", 13, 9, 0, 1, 255},
    {"ga16", "ga16", 13, 9, 0, 1, 65535},
    {"rgba8", "rgba8", 13, 9, 1, 1, 255},
    {"rgba16", "rgba16", 13, 9, 1, 1, 65535},
    // Text and colour chunks before the image data, which the decoder skips.
    {"chunks_srgb", "chunks_srgb", 13, 9, 1, 0, 255},
    {"chunks_iccp_rgb", "chunks_iccp_rgb", 13, 9, 1, 0, 255},
    // The image data in 30 IDAT chunks; the same without its IEND, which
    // holds every row.
    {"multi_idat", "multi_idat", 40, 30, 1, 0, 255},
    {"no_iend", "multi_idat", 40, 30, 1, 0, 255},
};

// Empty, as it only carries the parameter: each entry of the table runs as a test of its own.
class PngFixture : public testing::TestWithParam<Fixture_Case> {};

TEST_P(PngFixture, HeaderAndEveryRowAsPillowDecodesThem)
{
    const Fixture_Case &c = GetParam();
    std::string path = fixture(std::string(c.name) + ".png");
    Png_Header header = header_of(path);
    EXPECT_EQ(header.width, c.width);
    EXPECT_EQ(header.height, c.height);
    EXPECT_EQ(header.rgb, c.rgb);
    EXPECT_EQ(header.alpha, c.alpha);
    EXPECT_EQ(header.colors, c.colors);

    // Looked up by expected rather than by name, since no_iend shares the rows of multi_idat.
    std::string expected = read_file(fixture(std::string(c.expected) + ".raw"));
    // Has to hold before the rows are compared: with a shorter .raw file, substr below could start
    // behind its end and throw.
    ASSERT_EQ(expected.size(), header.row_bytes() * static_cast<uint64_t>(header.height));
    Open_File file(path);
    Png_Rows rows(header, path);
    rows.set_descriptor(file.get());
    for (int32_t y = 0; y < header.height; ++y) {
        const uint8_t *row = rows.row(y);
        ASSERT_NE(row, nullptr) << "row " << y;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(row), header.row_bytes()),
                  expected.substr(y * header.row_bytes(), header.row_bytes()))
            << "row " << y;
        // done() must stay false up to the row before the last and turn true with the last one. It
        // does not wait for an IEND chunk, as the no_iend case shows.
        EXPECT_EQ(rows.done(), y == header.height - 1);
    }
    EXPECT_EQ(rows.held(), header.height);
    // The last row stays at hand after the decoder is gone.
    EXPECT_NE(rows.row(header.height - 1), nullptr);
}

// The empty first argument leaves the suite without a prefix, so a test is called
// PngFixture.HeaderAndEveryRowAsPillowDecodesThem/grey1.
INSTANTIATE_TEST_SUITE_P(, PngFixture, testing::ValuesIn(fixture_cases),
                         [](const testing::TestParamInfo<Fixture_Case> &p) { return p.param.name; });

TEST(PngRows, SkippedRowsAreDecodedAndDroppedInOrder)
{
    std::string path = fixture("multi_idat.png");
    Png_Header header = header_of(path);
    std::string expected = read_file(fixture("multi_idat.raw"));
    Open_File file(path);
    Png_Rows rows(header, path);
    rows.set_descriptor(file.get());
    // The same row twice, the next one, a jump over rows 5 to 16 and a jump to the last of the 30
    // rows. Asking again for the current row must not move the decoder on.
    for (int32_t y : {3, 3, 4, 17, 29}) {
        const uint8_t *row = rows.row(y);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(row), header.row_bytes()),
                  expected.substr(y * header.row_bytes(), header.row_bytes()))
            << "row " << y;
    }
    // Rows already passed are gone. Going back from 29 to 28 is a mistake of the caller, so it
    // gives a logic_error and not the message that a bad file gets.
    EXPECT_THROW(rows.row(28), std::logic_error);
}

TEST(PngRows, TheDescriptorsOffsetIsNeitherUsedNorMoved)
{
    std::string path = fixture("pal4_trns.png");
    Open_File file(path);
    // Any place but the start will do: a header reader that began at the current offset would miss
    // the signature.
    ASSERT_EQ(lseek(file.get(), 57, SEEK_SET), 57);
    Png_Header header = read_png_header(file.get(), path.c_str());
    EXPECT_EQ(lseek(file.get(), 0, SEEK_CUR), 57);
    Png_Rows rows(header, path);
    rows.set_descriptor(file.get());
    std::string image;
    for (int32_t y = 0; y < header.height; ++y) {
        // Moves the offset before each row, to 6 before row 2 for example. A decoder that read
        // from the current offset would get the wrong bytes, and one that moved it would fail the
        // check after the loop, which expects 3 * 8 = 24 for the 9 rows.
        ASSERT_EQ(lseek(file.get(), 3 * y, SEEK_SET), 3 * y);
        image.append(reinterpret_cast<const char *>(rows.row(y)), header.row_bytes());
    }
    EXPECT_EQ(lseek(file.get(), 0, SEEK_CUR), 3 * (header.height - 1));
    EXPECT_EQ(image, read_file(fixture("pal4_trns.raw")));
}

TEST(PngRows, MadeBeforeItsFileIsOpenAndGoesOnThroughAReopenedOne)
{
    std::string path = fixture("multi_idat.png");
    Png_Header header = header_of(path);
    Png_Rows rows(header, path);  // no descriptor yet: nothing is read
    std::string image;
    for (int32_t part = 0; part < 3; ++part) {
        // Closed at the end of each part, while rows lives on. The decoder must therefore keep its
        // own place in the file, and needs the new descriptor before its next row is asked for:
        // rows 0 to 9 come through the first, 10 to 19 through the second, 20 to 29 through the
        // third.
        Open_File file(path);  // a new descriptor for each third of the rows
        rows.set_descriptor(file.get());
        for (int32_t y = part * 10; y < part * 10 + 10; ++y)
            image.append(reinterpret_cast<const char *>(rows.row(y)), header.row_bytes());
    }
    EXPECT_EQ(image, read_file(fixture("multi_idat.raw")));
}

// --- refusals and damage ------------------------------------------------------

struct Damage_Case {
    const char *name;
    const char *reason;  // libspng's message, or the fault's
    bool in_header;      // found by the header reader, else while rows are decoded
    // -1 means that the rows are not compared and the place of the fault is not checked. 30, the
    // full height, stands for a fault behind the last row.
    int32_t good_rows;   // rows of multi_idat.raw given before the damage is found
};

void PrintTo(const Damage_Case &c, std::ostream *os) { *os << c.name; }

const Damage_Case damage_cases[] = {
    {"truncated_header", "end of stream", true, 0},      // ends inside the chunks before the image data
    {"bad_chunk", "unknown critical chunk", true, 0},
    {"bad_crc_text", "invalid chunk checksum", true, 0},  // even in a chunk of no use to the tool
    {"wide", "invalid image width", true, 0},            // 2^31: beyond what PNG allows
    {"ztxt_bomb", "reached chunk/cache limits", true, 0},  // beyond png_metadata_limit
    {"bad_crc", "invalid chunk checksum", false, 6},      // the third IDAT chunk's CRC
    {"bad_crc_last", "invalid chunk checksum", false, 30},  // found behind the last row
    {"bad_zlib", "IDAT stream error", false, 0},
    // libspng reads each row with the filter byte of the next one, so these
    // faults in row 29 and row 10 are found with the row above.
    {"idat_short", "IDAT stream too short", false, 28},  // the stream ends, the file does not
    {"bad_filter", "invalid scanline filter", false, 9},
    {"bad_index", "invalid palette (PLTE) index", false, -1},
    {"bad_index_at_count", "invalid palette (PLTE) index", false, -1},  // index 2 of 2 entries
};

class PngDamage : public testing::TestWithParam<Damage_Case> {};

TEST_P(PngDamage, EndsTheRunWithTheReason)
{
    const Damage_Case &c = GetParam();
    std::string path = fixture(std::string(c.name) + ".png");
    std::string message = message_for(c.reason, path);
    if (c.in_header) {
        // The header reader must find these faults itself, before there is a decoder.
        EXPECT_EQ(fatal_message([&] { header_of(path); }), message);
        return;
    }
    Png_Header header = header_of(path);
    Open_File file(path);
    Png_Rows rows(header, path);
    rows.set_descriptor(file.get());
    std::string expected = c.good_rows >= 0 ? read_file(fixture("multi_idat.raw")) : "";
    // Declared outside the lambda so that it keeps its value when the failing call leaves it. It
    // is then the number of the row whose call failed.
    int32_t y = 0;
    // A failed ASSERT only leaves the lambda, not the test. No fatal message has been given then,
    // so the comparison with the expected one fails as well.
    EXPECT_EQ(fatal_message([&] {
                  for (; y < header.height; ++y) {
                      const uint8_t *row = rows.row(y);
                      ASSERT_NE(row, nullptr);
                      if (c.good_rows >= 0) {
                          ASSERT_EQ(std::string(reinterpret_cast<const char *>(row), header.row_bytes()),
                                    expected.substr(y * header.row_bytes(), header.row_bytes()));
                      }
                  }
              }),
              message);
    if (c.good_rows >= 0) {
        // With 6 good rows, rows 0 to 5 are given and the call for row 6 fails, so y is 6. With 30
        // the fault behind the image data is found during the call for row 29, which never returns
        // its row: y stays at 29, hence the minimum.
        EXPECT_EQ(y, std::min(c.good_rows, header.height - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(, PngDamage, testing::ValuesIn(damage_cases),
                         [](const testing::TestParamInfo<Damage_Case> &p) { return p.param.name; });

TEST(PngHeader, InterlacedIsRefused)
{
    // The refusal has a message of its own, without the "Error reading from file" of damaged
    // files, so message_for does not fit.
    std::string path = fixture("interlaced.png");
    EXPECT_EQ(fatal_message([&] { header_of(path); }),
              "  File " + path + " is an interlaced PNG, which cannot be read row by row.\n");
}

TEST(PngHeader, AReadThatFailsGivesTheSystemsReason)
{
    std::string dir = scratch_dir();
    // A directory can be opened for reading, but read calls on it fail with EISDIR. That gives a
    // read error without a faulty disk.
    Open_File directory(dir);
    ASSERT_GE(directory.get(), 0);
    EXPECT_EQ(fatal_message([&] { read_png_header(directory.get(), dir.c_str()); }),
              message_for(std::strerror(EISDIR), dir));
    // The header comes from a good file, so that the decoder gets as far as reading; the path is
    // the directory's, as the message has to name what was read.
    Png_Rows rows(header_of(fixture("rgb8.png")), dir);
    rows.set_descriptor(directory.get());
    EXPECT_EQ(fatal_message([&] { rows.row(0); }), message_for(std::strerror(EISDIR), dir));
}

TEST(PngRows, AFileWhoseHeaderChangedIsRefused)
{
    std::string path = fixture("grey8.png");
    // Passing the header of another file stands for a file replaced between the reading of its
    // header and the decoding. Both images are 13 by 9 with samples up to 255; they differ in rgb.
    EXPECT_EQ(fatal_message([&] { decode_all(path, header_of(fixture("rgb8.png"))); }),
              message_for("its header changed while it was read", path));
    // Another tRNS chunk is a change too: the rows' layout depends on it.
    path = fixture("grey8_trns.png");
    EXPECT_EQ(fatal_message([&] { decode_all(path, header_of(fixture("grey8.png"))); }),
              message_for("its header changed while it was read", path));
}

// A file cut anywhere is cut short, never damaged: the rows it gives are
// right, more of the file never gives fewer rows, and the whole file, or one
// cut behind its image data, gives them all.
TEST(PngRows, EveryCutOfAFileIsCutShortWithRightRows)
{
    std::string whole = read_file(fixture("multi_idat.png"));
    std::string expected = read_file(fixture("multi_idat.raw"));
    Png_Header header = header_of(fixture("multi_idat.png"));
    // rfind gives the place of the type name. Four bytes before it are the length of the IEND
    // chunk, and four more are the checksum of the last IDAT chunk. A file cut from here on has
    // all the image data, so it must give all 30 rows although that checksum is missing or
    // incomplete.
    size_t image_end = whole.rfind("IEND") - 4 - 4;  // behind the last IDAT's data, before its CRC
    int32_t before = 0;
    // Takes in both ends: the empty file and the whole one. The header was read from the whole
    // file, so even a cut inside the signature gives no message, just no rows.
    for (size_t length = 0; length <= whole.size(); ++length) {
        std::string path = write_file("cut.png", whole.substr(0, length));
        // Starts at a value decode_all cannot give, so a count that was never set cannot pass for
        // one of 0 rows.
        int32_t held = -1;
        std::string image;
        std::string message = fatal_message([&] { image = decode_all(path, header, &held); });
        ASSERT_EQ(message, "<none>") << "cut at " << length;
        ASSERT_EQ(image.size(), static_cast<size_t>(held) * header.row_bytes()) << "cut at " << length;
        ASSERT_EQ(image, expected.substr(0, image.size())) << "cut at " << length;
        // before is the count of the file one byte shorter, so this compares each cut with the one
        // before it.
        ASSERT_GE(held, before) << "cut at " << length;
        if (length >= image_end) {
            ASSERT_EQ(held, header.height) << "cut at " << length;
        }
        before = held;
        // One file is written for each length, so each is removed before the next.
        std::remove(path.c_str());
    }
}

TEST(PngRows, TheTruncatedFixtureGivesItsWholeChunksRows)
{
    std::string path = fixture("truncated.png");
    Png_Header header = header_of(path);
    Open_File file(path);
    Png_Rows rows(header, path);
    rows.set_descriptor(file.get());
    std::string expected = read_file(fixture("multi_idat.raw"));
    int32_t y = 0;
    // The loop has no bound of its own: it relies on row() giving null at the cut.
    for (const uint8_t *row; (row = rows.row(y)) != nullptr; ++y)
        ASSERT_EQ(std::string(reinterpret_cast<const char *>(row), header.row_bytes()),
                  expected.substr(y * header.row_bytes(), header.row_bytes()));
    // The cut falls inside the eighth IDAT chunk: the seven before hold 14
    // whole rows, and the bytes of the eighth are lost with it.
    EXPECT_EQ(y, 14);
    EXPECT_EQ(rows.held(), 14);
    // After a cut done() is true as well: it tells that no more rows will come, not that the image
    // is complete. held() tells the two apart.
    EXPECT_TRUE(rows.done());
    // Asking for a later row after the cut gives null again, and neither throws nor ends the run.
    EXPECT_EQ(rows.row(20), nullptr);
}

#if !defined(__SANITIZE_ADDRESS__)
// Chunks the decoder has no use for are never read into memory: a 4 MiB
// text chunk before the image data leaves the decoder of a 40-pixel-wide
// image at its zlib state and rows.
TEST(PngRows, MemoryIsTheDecoderAndARowWhateverTheChunks)
{
    std::string png = read_file(fixture("multi_idat.png"));
    std::string text = "Comment";
    // A tEXt chunk is a keyword, a zero byte and the text. The zero is added as a single character
    // because a literal would end at it.
    text += '\0';
    text += std::string(4 << 20, 'x');
    // The length of a chunk is four bytes, highest first. Here it is 7 + 1 + 4194304 = 4194312, or
    // 0x400008, which gives the bytes 0, 0x40, 0 and 8. The first can be a fixed 0 as long as the
    // text stays below 16 MiB.
    std::string chunk = std::string{0, char(text.size() >> 16), char(text.size() >> 8 & 0xFF), char(text.size() & 0xFF)} +
                        "tEXt" + text + "CRC!";
    // 33 is the 8 bytes of the signature and the 25 of the IHDR chunk (length 4, type 4, data 13,
    // checksum 4), so the text comes right behind the header. "CRC!" only fills the place of its
    // checksum, which the row decoder must pass over unchecked.
    std::string path = write_file("big_text.png", png.substr(0, 33) + chunk + png.substr(33));
    // Written out by hand, since the header reader checks the checksums of text chunks too and
    // would refuse this file.
    Png_Header header{40, 30, 1, 0, 255, 8, 2};
    Open_File file(path);
    // Taken after the strings and the file are made, so that the difference below holds just what
    // the decoder and its first row leave allocated in malloc's arenas.
    size_t before = mallinfo2().uordblks;
    Png_Rows rows(header, path);
    rows.set_descriptor(file.get());
    ASSERT_NE(rows.row(0), nullptr);
    size_t held = mallinfo2().uordblks - before;
    // The limit is 102400 bytes; the text chunk alone is about forty times that.
    EXPECT_LT(held, 100u << 10);
    RecordProperty("decoder_bytes", std::to_string(held));
}
#endif

// --- the chunks of a first input ---------------------------------------------

TEST(PngChunks, ColourChunksAreReadAndTextIsNot)
{
    // The same object goes through three calls on purpose: each must clear what the one before it
    // set. The chromaticities of the first file, for example, must be gone after the second, which
    // has none.
    Png_Chunks chunks;
    header_of(fixture("chunks_srgb.png"), &chunks);
    ASSERT_TRUE(chunks.gamma);
    // PNG stores gamma and chromaticities as whole numbers of 1/100000: 45455 is 1/2.2, and 31270
    // below is a white x of 0.3127.
    EXPECT_EQ(*chunks.gamma, 45455u);
    ASSERT_TRUE(chunks.chromaticities);
    EXPECT_EQ(chunks.chromaticities->white_x, 31270u);
    EXPECT_EQ(chunks.chromaticities->blue_y, 6000u);
    ASSERT_TRUE(chunks.srgb_intent);
    EXPECT_EQ(*chunks.srgb_intent, 1);
    EXPECT_FALSE(chunks.profile);

    header_of(fixture("chunks_iccp_grey.png"), &chunks);
    EXPECT_EQ(*chunks.gamma, 100000u);
    EXPECT_FALSE(chunks.chromaticities);
    EXPECT_FALSE(chunks.srgb_intent);
    ASSERT_TRUE(chunks.profile);
    // The 128 bytes of an ICC header and the 4 of an empty tag count: the smallest profile there
    // can be.
    EXPECT_EQ(chunks.profile->data.size(), 132u);
    EXPECT_EQ(profile_colour(chunks.profile->data), Profile_Colour::grey);
    EXPECT_FALSE(chunks.profile->name.empty());

    header_of(fixture("rgb8.png"), &chunks);
    EXPECT_FALSE(chunks.gamma || chunks.chromaticities || chunks.srgb_intent || chunks.profile);
}

TEST(PngChunks, ProfileColourComesFromTheProfilesHeader)
{
    std::string profile(132, '\0');
    // Bytes 16 to 19 of an ICC profile name its colour space. replace changes the string itself,
    // so each line overwrites the name the last one put there.
    EXPECT_EQ(profile_colour(profile.replace(16, 4, "RGB ")), Profile_Colour::colour);
    EXPECT_EQ(profile_colour(profile.replace(16, 4, "GRAY")), Profile_Colour::grey);
    EXPECT_EQ(profile_colour(profile.replace(16, 4, "CMYK")), Profile_Colour::other);
    // 19 bytes end one short of the field's last byte; a profile too short to name its colour
    // space counts as other.
    EXPECT_EQ(profile_colour(profile.substr(0, 19)), Profile_Colour::other);
}

TEST(PngChunks, TheOutputCopiesAProfileOfItsKindOrElseSrgb)
{
    std::string rgb(132, '\0'), grey(132, '\0'), cmyk(132, '\0');
    rgb.replace(16, 4, "RGB ");
    grey.replace(16, 4, "GRAY");
    cmyk.replace(16, 4, "CMYK");
    // A profile that fits the output's kind is copied, and the sRGB chunk is then left out. If the
    // profile does not fit or there is none, sRGB is copied where the input has it. So a grey
    // profile without sRGB gives a colour output neither of them.
    struct Case {
        const std::string *profile;
        bool srgb;
        bool colour;
        bool copies_profile;
        bool copies_srgb;
    };
    const Case cases[] = {
        {nullptr, true, true, false, true},  {nullptr, true, false, false, true}, {&rgb, true, true, true, false},
        {&rgb, true, false, false, true},    {&grey, true, false, true, false},   {&grey, false, true, false, false},
        {&cmyk, true, true, false, true},    {&cmyk, false, false, false, false},
    };
    for (const Case &c : cases) {
        Png_Chunks first;
        first.gamma = 45455;
        // Eight different values, so that a mixed-up field shows: red_y is the fourth.
        first.chromaticities = Png_Chunks::Chromaticities{1, 2, 3, 4, 5, 6, 7, 8};
        // The intent is 0 on purpose: the chunk is there although its value is zero, so code that
        // tested the value and not its presence would lose it.
        if (c.srgb)
            first.srgb_intent = 0;
        if (c.profile)
            first.profile = Png_Chunks::Profile{"icc", *c.profile};
        Png_Chunks copied = png_chunks_to_copy(first, c.colour);
        SCOPED_TRACE(testing::Message() << (c.profile ? c.profile->substr(16, 4) : "none") << " srgb " << c.srgb
                                        << " colour " << c.colour);
        EXPECT_EQ(copied.gamma, first.gamma);
        EXPECT_EQ(copied.chromaticities->red_y, 4u);
        EXPECT_EQ(bool(copied.profile), c.copies_profile);
        EXPECT_EQ(bool(copied.srgb_intent), c.copies_srgb);
    }
}

// --- the encoder -------------------------------------------------------------

std::string encode(const Png_Format &format, const std::string &image, const Png_Chunks &chunks = {},
                   const Png_Encoding &encoding = {})
{
    std::string png;
    Png_Writer writer(
        format, chunks,
        [&png](const uint8_t *bytes, size_t length) {
            png.append(reinterpret_cast<const char *>(bytes), length);
            return true;
        },
        encoding);
    for (int32_t y = 0; y < format.height; ++y)
        EXPECT_TRUE(writer.write_row(reinterpret_cast<const uint8_t *>(image.data()) + y * format.row_bytes()));
    EXPECT_TRUE(writer.finish()) << writer.failure();
    EXPECT_EQ(writer.written(), png.size());
    return png;
}

// What pngtopam makes of the file at path, as raw samples with the alpha
// channel it always adds dropped unless keep_alpha; empty when it is missing.
std::string pngtopam_raster(const std::string &path, bool keep_alpha, int sample_bytes)
{
    // Without pngtopam the result is empty and the caller leaves the comparison out. A pngtopam
    // that runs and fails gives a text that matches no raster, so that the test does fail.
    if (std::system("command -v pngtopam >/dev/null 2>&1") != 0)
        return "";
    std::string out = scratch_dir() + "/pngtopam.pam";
    std::string command = "pngtopam -alphapam '" + path + "' > '" + out + "'";
    if (std::system(command.c_str()) != 0)
        return "<pngtopam failed>";
    std::string pam = read_file(out);
    size_t end = pam.find("ENDHDR\n");
    size_t at = pam.find("DEPTH ");
    // 6 is the length of "DEPTH " and 7, below, that of "ENDHDR\n". atoi stops at the end of the
    // header line.
    int depth = std::atoi(pam.c_str() + at + 6);
    std::string raster = pam.substr(end + 7);
    if (keep_alpha)
        return raster;
    std::string stripped;
    size_t pixel = static_cast<size_t>(depth * sample_bytes);
    // Alpha is the last sample of each pixel. For 16-bit colour the depth is 4, so a pixel has 8
    // bytes, of which the first 6 are kept.
    for (size_t i = 0; i + pixel <= raster.size(); i += pixel)
        stripped.append(raster, i, pixel - static_cast<size_t>(sample_bytes));
    return stripped;
}

TEST(PngWriter, RoundTripsEveryOutputTypeThroughBothDecoders)
{
    for (int channels = 1; channels <= 4; ++channels) {
        for (int depth : {8, 16}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << depth << " bits");
            Png_Format format{37, 23, channels, depth};
            std::string image = pattern(format.row_bytes() * 23, static_cast<unsigned>(channels * depth));
            // Puts both extremes into the image whatever pattern gives. With 16 bits these two
            // bytes are one sample, 0x00FF, which would read as 0xFF00 if the bytes were swapped.
            image[0] = '\0';
            image[1] = '\xff';
            std::string png = encode(format, image);
            std::string path = write_file("out.png", png);

            Png_Header header = header_of(path);
            EXPECT_EQ(header.channels(), channels);
            EXPECT_EQ(header.colors, depth == 8 ? 255 : 65535);
            EXPECT_EQ(decode_all(path, header), image);
            // Images of 2 and 4 channels have alpha of their own, which has to be compared; for 1
            // and 3 it is what pngtopam added.
            std::string peer = pngtopam_raster(path, channels % 2 == 0, depth / 8);
            if (!peer.empty()) {
                EXPECT_EQ(peer, image);
            }
        }
    }
}

// Made by 1, 2 and 8 threads, the file is the same: the bands are cut and
// each row's filter chosen by the image alone. Bands of a few rows (the
// last one short), of one row each, of the default size with a short last
// band, and of the whole image; every output type, decoded back by libspng
// and by pngtopam.
TEST(PngWriter, TheBytesDoNotDependOnTheThreads)
{
    struct Case {
        int32_t width, height;
        int channels, depth;
        size_t band_bytes;
    } cases[] = {
        {37, 101, 1, 8, 300},   {37, 101, 2, 16, 1},     {53, 67, 3, 8, 1000},
        {53, 67, 4, 16, 5000},  {999, 400, 3, 16, size_t{1} << 20}, {1531, 1500, 1, 8, size_t{1} << 20},
        {301, 250, 4, 8, size_t{1} << 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", " << c.channels << " channels, "
                                        << c.depth << " bits, bands of " << c.band_bytes << " bytes");
        const Png_Format format{c.width, c.height, c.channels, c.depth};
        // Smooth rows, noise, and flat ones, so that every filter is chosen.
        std::string image = pattern(format.row_bytes() * static_cast<size_t>(c.height), 11);
        for (size_t i = 0; i < image.size() / 3; ++i)
            image[i] = static_cast<char>(i / format.row_bytes() + i % 7);
        std::fill(image.begin() + static_cast<std::ptrdiff_t>(image.size() * 2 / 3), image.end(), '\x55');
        const std::string one = encode(format, image, {}, {1, c.band_bytes});
        EXPECT_EQ(encode(format, image, {}, {2, c.band_bytes}), one);
        EXPECT_EQ(encode(format, image, {}, {8, c.band_bytes}), one);
        const std::string path = write_file("threads.png", one);
        const Png_Header header = header_of(path);
        EXPECT_EQ(decode_all(path, header), image);
        std::string peer = pngtopam_raster(path, c.channels % 2 == 0, c.depth / 8);
        if (!peer.empty()) {
            EXPECT_EQ(peer, image);
        }
    }
}

// Each row takes the filter its bytes call for, on a sample of the row as
// on all of it, and of equal costs the lower type.
TEST(PngWriter, EachRowTakesTheFilterThatSuitsIt)
{
    for (size_t width : {size_t{20}, size_t{3000}}) {
        SCOPED_TRACE(testing::Message() << width << " pixels");
        const size_t bytes = width * 3;
        std::vector<uint8_t> zeros(bytes, 0), ramp(bytes), noise(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            ramp[i] = static_cast<uint8_t>(i);
            noise[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        }
        EXPECT_EQ(choose_filter(ramp.data(), noise.data(), bytes, 3), Png_Filter::sub);
        EXPECT_EQ(choose_filter(noise.data(), noise.data(), bytes, 3), Png_Filter::up);
        EXPECT_EQ(choose_filter(zeros.data(), noise.data(), bytes, 3), Png_Filter::none);
        // Above the first row lie zeros, where Paeth is Sub.
        EXPECT_EQ(choose_filter(ramp.data(), zeros.data(), bytes, 3), Png_Filter::sub);
    }
}

TEST(PngWriter, CompressesAtLevelSixAndWritesNoText)
{
    Png_Chunks chunks;
    header_of(fixture("chunks_srgb.png"), &chunks);
    Png_Format format{13, 9, 3, 8};
    std::string png = encode(format, read_file(fixture("chunks_srgb.raw")), chunks);
    // The zlib header of the image data: 0x78 0x9C is deflate with a 32 KiB
    // window at the default level, 6 (level 1 gives 0x78 0x01, 9 0x78 0xDA).
    size_t idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // The data starts 4 bytes on, behind the type name.
    EXPECT_EQ(png.substr(idat + 4, 2), "\x78\x9c");
    EXPECT_EQ(png.find("tEXt"), std::string::npos);
    EXPECT_EQ(png.find("zTXt"), std::string::npos);
    EXPECT_EQ(png.find("iCCP"), std::string::npos);
    // The whole IEND chunk: length 0, type and checksum. The 12 is given because the text starts
    // with zero bytes, at which the string would otherwise end.
    EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));

    Png_Chunks copied;
    header_of(write_file("chunks.png", png), &copied);
    EXPECT_EQ(copied.gamma, chunks.gamma);
    ASSERT_TRUE(copied.chromaticities);
    EXPECT_EQ(std::memcmp(&*copied.chromaticities, &*chunks.chromaticities, sizeof *chunks.chromaticities), 0);
    EXPECT_EQ(copied.srgb_intent, chunks.srgb_intent);
}

TEST(PngWriter, CopiesAProfileOnlyIntoItsColourKind)
{
    Png_Chunks rgb_profile, grey_profile;
    header_of(fixture("chunks_iccp_rgb.png"), &rgb_profile);
    header_of(fixture("chunks_iccp_grey.png"), &grey_profile);
    // Large enough for the widest format here, 13 * 9 * 4 = 468 bytes. Each case takes what its
    // own format needs: 351 for three channels.
    std::string image(13 * 9 * 4, '\x40');
    struct Case {
        const Png_Chunks *chunks;
        int channels;
        bool copied;
    };
    for (const Case &c : {Case{&rgb_profile, 3, true}, Case{&rgb_profile, 4, true}, Case{&rgb_profile, 1, false},
                          Case{&grey_profile, 2, true}, Case{&grey_profile, 3, false}}) {
        Png_Format format{13, 9, c.channels, 8};
        std::string png = encode(format, image.substr(0, format.row_bytes() * 9), *c.chunks);
        Png_Chunks read;
        header_of(write_file("profile.png", png), &read);
        EXPECT_EQ(bool(read.profile), c.copied) << c.channels;
        if (c.copied) {
            EXPECT_EQ(read.profile->data, c.chunks->profile->data);
            EXPECT_EQ(read.profile->name, c.chunks->profile->name);
        }
        // Gamma is copied in every case, even where the profile is left out.
        EXPECT_EQ(read.gamma, c.chunks->gamma);
    }
}

TEST(PngWriter, StreamsTheImageAsTheRowsCome)
{
    Png_Format format{1000, 400, 3, 8};
    std::string image = pattern(format.row_bytes() * 400, 7);
    uint64_t given = 0, calls = 0;
    // Each band is put as it is done: on one thread, before the next row
    // is taken. Bands of 22 rows here.
    Png_Writer writer(
        format, {},
        [&](const uint8_t *, size_t length) {
            given += length;
            ++calls;
            return true;
        },
        {1, 64 << 10});
    for (int32_t y = 0; y < 200; ++y)
        ASSERT_TRUE(writer.write_row(reinterpret_cast<const uint8_t *>(image.data()) + y * format.row_bytes()));
    uint64_t half = given;
    for (int32_t y = 200; y < 400; ++y)
        ASSERT_TRUE(writer.write_row(reinterpret_cast<const uint8_t *>(image.data()) + y * format.row_bytes()));
    ASSERT_TRUE(writer.finish());
    // Noise hardly compresses: half the rows give about half the file.
    EXPECT_GT(half, given * 2 / 5);
    EXPECT_GT(calls, 20u);
}

TEST(PngWriter, ASinkThatFailsGivesItsReason)
{
    Png_Format format{300, 100, 3, 8};
    std::string image = pattern(format.row_bytes() * 100, 3);
    int calls = 0;
    Png_Writer writer(format, {}, [&](const uint8_t *, size_t) {
        // Three calls succeed, so the failure comes in the middle of the file and not with its
        // first bytes.
        if (++calls < 4)
            return true;
        // The writer takes its reason from errno, so a sink has to set it before it returns false.
        errno = ENOSPC;
        return false;
    });
    int32_t y = 0;
    while (y < 100 && writer.write_row(reinterpret_cast<const uint8_t *>(image.data()) + y * format.row_bytes()))
        ++y;
    EXPECT_LT(y, 100);
    EXPECT_EQ(writer.failure(), std::strerror(ENOSPC));
    // A failure is final: later calls fail too, and the first reason is kept even though errno may
    // have changed since.
    EXPECT_FALSE(writer.write_row(reinterpret_cast<const uint8_t *>(image.data())));
    EXPECT_FALSE(writer.finish());
    EXPECT_EQ(writer.failure(), std::strerror(ENOSPC));
}

TEST(PngWriter, WhatTheSinkThrowsComesOutOfTheCall)
{
    Png_Format format{10, 10, 1, 16};
    std::string row(format.row_bytes(), '\0');
    // The return type is spelled out because the body has no return statement to take it from;
    // Error does not come back.
    Png_Writer writer(format, {}, [](const uint8_t *, size_t) -> bool {
        Error("  error writing output %s: %s\n", "out.png", "No space left on device");
    });
    EXPECT_EQ(fatal_message([&] { writer.write_row(reinterpret_cast<const uint8_t *>(row.data())); }),
              "  error writing output out.png: No space left on device\n");
    // The writer counts as failed after the throw. It returns false without calling the sink
    // again, which would throw once more, this time outside fatal_message.
    EXPECT_FALSE(writer.write_row(reinterpret_cast<const uint8_t *>(row.data())));
}

// The raster in pieces that start and end anywhere in a row gives the file
// that whole rows give; bytes beyond the last row, or a row left unfinished,
// fail.
TEST(PngWriter, TakesTheRasterInPiecesOfAnySize)
{
    Png_Format format{37, 23, 3, 16};
    const std::string image = pattern(format.row_bytes() * 23, 5);
    const std::string whole = encode(format, image);
    // A row is 37 * 3 * 2 = 222 bytes. 7 does not divide it, so pieces run across the ends of
    // rows; 225 gives a whole row and part of another in one call; the last piece is all 5106
    // bytes at once.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{format.row_bytes() + 3}, image.size()}) {
        std::string png;
        Png_Writer writer(format, {}, [&png](const uint8_t *bytes, size_t length) {
            png.append(reinterpret_cast<const char *>(bytes), length);
            return true;
        });
        for (size_t at = 0; at < image.size(); at += piece)
            ASSERT_TRUE(writer.write(reinterpret_cast<const uint8_t *>(image.data()) + at,
                                     std::min(piece, image.size() - at)));
        ASSERT_TRUE(writer.finish()) << writer.failure();
        EXPECT_EQ(png, whole) << "pieces of " << piece;
        // One row more, after an image that is complete and finished.
        EXPECT_FALSE(writer.write(reinterpret_cast<const uint8_t *>(image.data()), format.row_bytes()));
        EXPECT_EQ(writer.failure(), "more rows than the image has");
    }
    Png_Writer unfinished(format, {}, [](const uint8_t *, size_t) { return true; });
    // One byte short: 22 whole rows and 221 bytes of the last. write still succeeds, as more could
    // follow; only finish() can tell that the row was left incomplete.
    ASSERT_TRUE(unfinished.write(reinterpret_cast<const uint8_t *>(image.data()), image.size() - 1));
    EXPECT_FALSE(unfinished.finish());
    EXPECT_EQ(unfinished.failure(), "the image was not complete");
}

TEST(PngWriter, AnOutputIsAPngByItsNameInAnyCase)
{
    for (const char *name : {"whole.png", "whole.PNG", "a/b.Png", ".png", "x.tar.png"})
        EXPECT_TRUE(is_png_name(name)) << name;
    // Only the ending counts, with its dot: a .png in the middle of a name does not, nor does
    // "png" alone, while ".png" with nothing before it does.
    for (const char *name : {"whole.ppm", "whole.png.ppm", "png", "whole.pn", "whole.pngx", "", "-"})
        EXPECT_FALSE(is_png_name(name)) << name;
}

TEST(PngWriter, AnImageWithRowsMissingIsNotFinished)
{
    Png_Format format{4, 4, 4, 8};
    std::string row(format.row_bytes(), '\x7f');
    std::string png;
    Png_Writer writer(format, {}, [&png](const uint8_t *bytes, size_t length) {
        png.append(reinterpret_cast<const char *>(bytes), length);
        return true;
    });
    for (int y = 0; y < 3; ++y)
        ASSERT_TRUE(writer.write_row(reinterpret_cast<const uint8_t *>(row.data())));
    EXPECT_FALSE(writer.finish());
    // Without the closing chunk the output cannot pass for a complete PNG.
    EXPECT_EQ(png.find("IEND"), std::string::npos);
}

}  // namespace
