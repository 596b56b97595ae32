// SPDX-License-Identifier: MIT
#include "base/huffman.h"

#include <cstring>

namespace {

// The base lengths and distances of RFC 1951, and their extra bits.
constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                        33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8,
                                        9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

unsigned reversed_bits(unsigned code, unsigned length)
{
    unsigned reversed = 0;
    for (unsigned b = 0; b < length; ++b)
        reversed |= ((code >> b) & 1u) << (length - 1 - b);
    return reversed;
}

}  // namespace

bool build_huffman_table(const uint8_t *lengths, unsigned count, Huffman_Alphabet alphabet, unsigned first,
                         uint32_t *table, size_t room)
{
    constexpr unsigned most_symbols = 320;
    if (count > most_symbols || first > 15 || (size_t{1} << first) > room)
        return false;
    unsigned per_length[16] = {};
    for (unsigned s = 0; s < count; ++s) {
        if (lengths[s] > 15)
            return false;
        ++per_length[lengths[s]];
    }
    per_length[0] = 0;
    int left = 1;
    for (unsigned n = 1; n <= 15; ++n) {
        left = left * 2 - static_cast<int>(per_length[n]);
        if (left < 0)
            return false;  // more codes than the lengths allow
    }
    if (left != 0)
        return false;  // codes left unused
    // The symbols in the order of their codes: by length, then by symbol.
    unsigned offsets[17] = {};
    for (unsigned n = 1; n <= 15; ++n)
        offsets[n + 1] = offsets[n] + per_length[n];
    uint16_t sorted[most_symbols];
    for (unsigned s = 0; s < count; ++s)
        if (lengths[s])
            sorted[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
    const auto meaning = [&](unsigned s, unsigned bits) -> uint32_t {
        if (alphabet == Huffman_Alphabet::lengths)
            return huffman_entry(bits, huffman_literal, 0, s);
        if (alphabet == Huffman_Alphabet::distances)
            return s < 30 ? huffman_entry(bits, huffman_with_extra, distance_extra[s], distance_base[s])
                          : huffman_entry(bits, huffman_invalid, 0, 0);
        if (s < 256)
            return huffman_entry(bits, huffman_literal, 0, s);
        if (s == 256)
            return huffman_entry(bits, huffman_end_of_block, 0, 0);
        return s < 286 ? huffman_entry(bits, huffman_with_extra, length_extra[s - 257], length_base[s - 257])
                       : huffman_entry(bits, huffman_invalid, 0, 0);
    };
    const size_t first_size = size_t{1} << first;
    size_t used = first_size;
    size_t head = SIZE_MAX, start = 0;
    unsigned sub = 0;
    unsigned remaining[16];
    std::memcpy(remaining, per_length, sizeof remaining);
    unsigned code = 0, index = 0;
    for (unsigned length = 1; length <= 15; ++length, code <<= 1) {
        for (unsigned k = 0; k < per_length[length]; ++k, ++code, --remaining[length]) {
            const unsigned s = sorted[index++];
            const unsigned reversed = reversed_bits(code, length);
            if (length <= first) {
                for (size_t i = reversed; i < first_size; i += size_t{1} << length)
                    table[i] = meaning(s, length);
                continue;
            }
            // A longer code: its first bits lead to a subtable. The codes
            // that share them come one after another; the subtable is as
            // wide as the longest of them needs, found from how many codes
            // of each length are still to come.
            if ((reversed & (first_size - 1)) != head) {
                head = reversed & (first_size - 1);
                sub = length - first;
                int room_left = 1 << sub;
                while (sub + first < 15) {
                    room_left -= static_cast<int>(remaining[sub + first]);
                    if (room_left <= 0)
                        break;
                    ++sub;
                    room_left <<= 1;
                }
                if (used + (size_t{1} << sub) > room)
                    return false;
                start = used;
                used += size_t{1} << sub;
                table[head] = huffman_entry(first, huffman_subtable, sub, static_cast<uint32_t>(start));
                // A complete code fills every entry; invalid ones stay so
                // all the same, should the reasoning above fail.
                for (size_t i = start; i < used; ++i)
                    table[i] = huffman_entry(0, huffman_invalid, 0, 0);
            }
            for (size_t i = reversed >> first; i < (size_t{1} << sub); i += size_t{1} << (length - first))
                table[start + i] = meaning(s, length - first);
        }
    }
    return true;
}
