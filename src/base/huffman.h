// SPDX-License-Identifier: MIT
// The decoding tables of the Huffman codes of a deflate stream (RFC 1951):
// a first table indexed by the next bits of the stream (least significant
// first), and subtables after it for the longer codes. Only complete codes
// are taken: every code of their lengths is used.
#pragma once

#include <cstddef>
#include <cstdint>

// A table entry: the bits it takes, what it is, its extra bits, and its
// value (a literal, a base length or distance, or where its subtable starts,
// with the subtable's bits as its extra bits). The bits are the low six bits
// of the entry, so that a shift by the entry itself drops them: x86-64 takes
// a 64-bit shift's count modulo 64, and the compiler leaves out the mask.
enum : uint32_t { huffman_literal = 0, huffman_with_extra = 1, huffman_end_of_block = 2, huffman_subtable = 3,
                  huffman_invalid = 4 };

constexpr uint32_t huffman_entry(uint32_t bits, uint32_t kind, uint32_t extra, uint32_t value)
{
    return bits | kind << 6 | extra << 9 | value << 16;
}
constexpr uint32_t huffman_bits(uint32_t e) { return e & 63; }
constexpr uint32_t huffman_kind(uint32_t e) { return e >> 6 & 7; }
constexpr uint32_t huffman_extra(uint32_t e) { return e >> 9 & 15; }
constexpr uint32_t huffman_value(uint32_t e) { return e >> 16; }

// What the symbols of a code stand for: literals and lengths (with the end
// of a block), distances, or the code lengths of a block's codes (their
// symbol as it is).
enum class Huffman_Alphabet { literals, distances, lengths };

// The first tables' bits, and the entries that a table with its subtables
// may need at most for a complete code.
constexpr unsigned huffman_literal_bits = 10;
constexpr unsigned huffman_distance_bits = 8;
constexpr size_t huffman_literal_room = 2048 + 1024;
constexpr size_t huffman_distance_room = 512 + 512;

// Builds into table (room entries) the decoding table, first table of
// first_bits, of the canonical code whose code lengths are lengths[0..
// count - 1] (0 for a symbol without a code). False for a code that is not
// complete, or that would not fit.
bool build_huffman_table(const uint8_t *lengths, unsigned count, Huffman_Alphabet alphabet, unsigned first_bits,
                         uint32_t *table, size_t room);
