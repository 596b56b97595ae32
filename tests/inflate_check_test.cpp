// SPDX-License-Identifier: MIT
// The zlib stream check against zlib itself: every stream zlib writes, at
// every level and strategy, passes; and no stream passes that zlib would not
// inflate to the same length, however it is damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "base/adler.h"
#include "base/inflate_check.h"

namespace {

std::vector<uint8_t> deflated(const std::vector<uint8_t> &data, int level, int strategy, int memory = 8)
{
    z_stream stream = {};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 15, memory, strategy), Z_OK);
    std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<Bytef *>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Whether zlib inflates bytes to exactly expected bytes, checksum and all.
bool zlib_takes(const std::vector<uint8_t> &bytes, size_t expected)
{
    std::vector<uint8_t> out(expected + 1);
    uLongf length = static_cast<uLongf>(out.size());
    return uncompress(out.data(), &length, bytes.data(), static_cast<uLong>(bytes.size())) == Z_OK &&
           length == expected;
}

// Data of the kinds a render's blocks hold: noise, long runs, repeats at
// every distance, and the smooth differences of EXR's predictor.
std::vector<std::vector<uint8_t>> samples()
{
    std::mt19937 random(7);
    std::vector<std::vector<uint8_t>> all;
    for (const size_t size : {size_t{0}, size_t{1}, size_t{300}, size_t{70000}, size_t{300000}}) {
        std::vector<uint8_t> noise(size), runs(size), smooth(size), repeats(size);
        for (size_t i = 0; i < size; ++i) {
            noise[i] = static_cast<uint8_t>(random());
            runs[i] = static_cast<uint8_t>(i / 1000 % 3 == 0 ? 0 : 255);
            smooth[i] = static_cast<uint8_t>(128 + static_cast<int>(random() % 5) - 2);
            repeats[i] = i < 40000 ? static_cast<uint8_t>(random() % 7) : repeats[i - 1 - i % 32767];
        }
        for (std::vector<uint8_t> *data : {&noise, &runs, &smooth, &repeats})
            all.push_back(*data);
    }
    return all;
}

TEST(InflateCheck, TakesWhatZlibWritesAtEveryLevelAndStrategy)
{
    for (const std::vector<uint8_t> &data : samples())
        for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
            for (const int level : {0, 1, 4, 6, 9}) {
                const std::vector<uint8_t> stream = deflated(data, level, strategy);
                EXPECT_TRUE(zlib_stream_checks(stream.data(), stream.size(), data.size()))
                    << data.size() << " bytes, level " << level << ", strategy " << strategy;
            }
}

TEST(InflateCheck, RefusesAWrongLengthTrailingBytesAndAWrongChecksum)
{
    const std::vector<uint8_t> data = samples()[13];
    const std::vector<uint8_t> stream = deflated(data, 6, Z_DEFAULT_STRATEGY);
    ASSERT_TRUE(zlib_stream_checks(stream.data(), stream.size(), data.size()));
    EXPECT_FALSE(zlib_stream_checks(stream.data(), stream.size(), data.size() - 1));
    EXPECT_FALSE(zlib_stream_checks(stream.data(), stream.size(), data.size() + 1));
    std::vector<uint8_t> longer = stream;
    longer.push_back(0);
    EXPECT_FALSE(zlib_stream_checks(longer.data(), longer.size(), data.size()));
    std::vector<uint8_t> wrong_sum = stream;
    wrong_sum.back() ^= 1;
    EXPECT_FALSE(zlib_stream_checks(wrong_sum.data(), wrong_sum.size(), data.size()));
    for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 3)
        EXPECT_FALSE(zlib_stream_checks(stream.data(), cut, data.size())) << "cut at " << cut;
}

// Damage of every kind: bits flipped, bytes changed, cut short, inserted.
// Wherever the check passes, zlib must inflate the same bytes to the same
// length: the check may refuse more than zlib does, never less.
TEST(InflateCheck, NeverTakesAStreamThatZlibRefuses)
{
    std::mt19937_64 random(11);
    const std::vector<std::vector<uint8_t>> data = samples();
    for (int round = 0; round < 6000; ++round) {
        const std::vector<uint8_t> &original = data[4 + random() % (data.size() - 4)];
        if (original.size() > 100000 && round % 16 != 0)
            continue;
        std::vector<uint8_t> stream =
            deflated(original, static_cast<int>(random() % 10), random() % 3 == 0 ? Z_FIXED : Z_DEFAULT_STRATEGY);
        const size_t at = random() % stream.size();
        switch (random() % 4) {
        case 0:
            stream[at] ^= static_cast<uint8_t>(1u << (random() % 8));
            break;
        case 1:
            stream[at] = static_cast<uint8_t>(random());
            break;
        case 2:
            stream.resize(at);
            break;
        default:
            stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random()));
        }
        // Damage that changes nothing decoded (in the bits after the last
        // block, say) passes both.
        if (zlib_stream_checks(stream.data(), stream.size(), original.size())) {
            EXPECT_TRUE(zlib_takes(stream, original.size())) << "round " << round;
        }
    }
}

// The check run on bytes that end where an unreadable page starts, in a
// child given a few seconds: a read past the input, a write past the
// window that throws the rest off, or a loop that does not end shows as a
// crash or a hang, not only as a wrong answer.
bool checks_at_page_end(const std::vector<uint8_t> &stream, size_t expected)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t span = (stream.size() + page - 1) / page * page;
    void *const mapped = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        std::abort();
    uint8_t *const memory = static_cast<uint8_t *>(mapped);
    mprotect(memory + span, page, PROT_NONE);
    uint8_t *const in = memory + span - stream.size();
    std::memcpy(in, stream.data(), stream.size());
    const bool taken = zlib_stream_checks(in, stream.size(), expected);
    munmap(memory, span + page);
    return taken;
}

TEST(InflateCheck, RefusesWithoutGoingPastTheInputOrTheWindow)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // All zeros: one literal, then matches of 258 bytes, one ending at
    // 98299, the next crossing the window's end (96 KiB) and the end expected.
    const std::vector<uint8_t> zeros = deflated(std::vector<uint8_t>(98304 + 300, 0), 9, Z_DEFAULT_STRATEGY);
    const struct {
        const char *what;
        std::vector<uint8_t> stream;
        size_t expected;
    } cases[] = {
        // A stored block of 0xff05 bytes, cut after the first byte of its
        // length's complement: the rest of it read as zeros past the input.
        {"stored length cut short", {0x78, 0x01, 0x01, 0x05, 0xff, 0xfa}, 70000},
        {"a match past the end expected, at the window's end", zeros, 98302},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(
            {
                alarm(10);
                std::exit(checks_at_page_end(c.stream, c.expected) ? 1 : 0);
            },
            testing::ExitedWithCode(0), "")
            << c.what;
}

TEST(InflateCheck, ChecksumAgreesWithZlibAtEveryLengthAndStart)
{
    std::vector<uint8_t> bytes(20000);
    std::mt19937 random(3);
    for (uint8_t &byte : bytes)
        byte = static_cast<uint8_t>(random());
    std::vector<uint8_t> full(20000, 255);  // the largest sums, for overflow
    for (const std::vector<uint8_t> *data : {&bytes, &full})
        for (size_t start = 0; start < 40; start += 7)
            for (size_t length = 0; length + start <= data->size(); length += 1 + length / 2) {
                const uint8_t *from = data->data() + start;
                EXPECT_EQ(adler32_update(1, from, length), adler32_z(adler32(0, nullptr, 0), from, length));
                EXPECT_EQ(adler32_update(12345, from, length), adler32_z(12345, from, length));
            }
}

}  // namespace
