// SPDX-License-Identifier: MIT
#include "base/inflate_check.h"

#include <algorithm>
#include <cstring>

#include "base/adler.h"
#include "base/huffman.h"
#include "base/thread_scratch.h"

namespace {

// The bits of the stream, least significant first: a word of them in hand,
// refilled a word at a time. Past the end of the input it reads zeros, and
// counts them, so that taking any of them shows (overran()).
struct Bits {
    Bits(const uint8_t *in, size_t length) : p(in), end(in + length) {}

    // At least 56 bits in hand. The bytes are added whole: bits above
    // `count` may already hold the start of the next byte, which adding it
    // again leaves as it is.
    [[gnu::always_inline]] void refill()
    {
        if (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            bits |= word << count;
            p += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count <= 56) {
            if (p < end)
                bits |= uint64_t{*p++} << count;
            else
                ++phantom;
            count += 8;
        }
    }
    void drop(unsigned n)
    {
        bits >>= n;
        count -= n;
    }
    uint32_t take(unsigned n)
    {
        const uint32_t value = static_cast<uint32_t>(bits & ((uint64_t{1} << n) - 1));
        drop(n);
        return value;
    }
    bool overran() const { return phantom * 8 > count; }
    void align() { drop(count & 7); }
    // Whole bytes not yet taken, in hand and in the input; only while none
    // past the end was taken (overran() false), else it wraps.
    size_t bytes_left() const { return (count >> 3) - phantom + static_cast<size_t>(end - p); }

    const uint8_t *p;
    const uint8_t *const end;
    uint64_t bits = 0;
    unsigned count = 0;
    size_t phantom = 0;
};

struct Tables {
    uint32_t literals[huffman_literal_room];
    uint32_t distances[huffman_distance_room];
};

[[gnu::always_inline]] inline uint32_t decode(Bits &bits, const uint32_t *table, unsigned first)
{
    uint32_t e = table[bits.bits & ((1u << first) - 1)];
    if (huffman_kind(e) == huffman_subtable) {
        bits.drop(first);
        e = table[huffman_value(e) + (bits.bits & ((1u << huffman_extra(e)) - 1))];
    }
    bits.drop(huffman_bits(e));
    return e;
}

// The codes of a dynamic block: the code lengths, themselves coded.
bool read_dynamic(Bits &bits, Tables &tables)
{
    static constexpr uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    bits.refill();
    const unsigned literals = bits.take(5) + 257, distances = bits.take(5) + 1, code_lengths = bits.take(4) + 4;
    if (literals > 286 || distances > 30)
        return false;
    uint8_t length_lengths[19] = {};
    for (unsigned i = 0; i < code_lengths; ++i) {
        bits.refill();
        length_lengths[order[i]] = static_cast<uint8_t>(bits.take(3));
    }
    constexpr unsigned length_bits = 7;
    uint32_t length_table[1u << length_bits];
    if (!build_huffman_table(length_lengths, 19, Huffman_Alphabet::lengths, length_bits, length_table,
                             1u << length_bits))
        return false;
    uint8_t lengths[286 + 30];
    for (unsigned n = 0; n < literals + distances;) {
        bits.refill();
        const uint32_t symbol = huffman_value(decode(bits, length_table, length_bits));
        if (bits.overran())
            return false;
        if (symbol < 16) {
            lengths[n++] = static_cast<uint8_t>(symbol);
            continue;
        }
        unsigned repeat;
        uint8_t value = 0;
        if (symbol == 16) {
            if (n == 0)
                return false;
            value = lengths[n - 1];
            repeat = 3 + bits.take(2);
        } else if (symbol == 17) {
            repeat = 3 + bits.take(3);
        } else {
            repeat = 11 + bits.take(7);
        }
        if (n + repeat > literals + distances)
            return false;
        std::memset(lengths + n, value, repeat);
        n += repeat;
    }
    // A block must be able to end.
    return lengths[256] != 0 &&
           build_huffman_table(lengths, literals, Huffman_Alphabet::literals, huffman_literal_bits, tables.literals,
                               huffman_literal_room) &&
           build_huffman_table(lengths + literals, distances, Huffman_Alphabet::distances, huffman_distance_bits,
                               tables.distances, huffman_distance_room);
}

const Tables &fixed_tables()
{
    static const Tables tables = [] {
        Tables made;
        uint8_t lengths[288 + 32];
        for (unsigned s = 0; s < 288; ++s)
            lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        std::memset(lengths + 288, 5, 32);
        build_huffman_table(lengths, 288, Huffman_Alphabet::literals, huffman_literal_bits, made.literals,
                            huffman_literal_room);
        build_huffman_table(lengths + 288, 32, Huffman_Alphabet::distances, huffman_distance_bits, made.distances,
                            huffman_distance_room);
        return made;
    }();
    return tables;
}

// Copies a match of length bytes from distance back, which the caller has
// checked; writes up to 15 bytes past it.
[[gnu::always_inline]] inline void copy_match(uint8_t *o, size_t distance, size_t length)
{
    const uint8_t *from = o - distance;
    if (distance >= 16) {
        for (size_t at = 0; at < length; at += 16)
            std::memcpy(o + at, from + at, 16);
    } else if (distance >= 8) {
        for (size_t at = 0; at < length; at += 8)
            std::memcpy(o + at, from + at, 8);
    } else if (distance == 1) {
        std::memset(o, *from, length);
    } else {
        for (size_t i = 0; i < length; ++i)
            o[i] = from[i];
    }
}

enum class Block { going_on, ended, wrong };

// The bulk of a block of codes, while the input has words to spare and the
// output room for the longest match: one refill for two literals or a whole
// match (at most 48 bits). Stops near either end, for codes() to finish.
Block fast_codes(Bits &state, const Tables &tables, const uint8_t *start, uint8_t *&out, uint8_t *end)
{
    uint64_t bits = state.bits;
    unsigned count = state.count;
    const uint8_t *p = state.p;
    uint8_t *o = out;
    const uint32_t *const literals = tables.literals;
    constexpr uint64_t literal_mask = (uint64_t{1} << huffman_literal_bits) - 1;
    constexpr uint64_t distance_mask = (uint64_t{1} << huffman_distance_bits) - 1;
    const auto refill = [&] {
        uint64_t word;
        std::memcpy(&word, p, 8);
        bits |= word << count;
        p += (63 - count) >> 3;
        count |= 56;
    };
    const auto take = [&](unsigned n) {
        const uint64_t value = bits & ((uint64_t{1} << n) - 1);
        bits >>= n;
        count -= n;
        return static_cast<size_t>(value);
    };
    Block block = Block::going_on;
    while (state.end - p >= 16 && end - o >= 258 + 16) {
        refill();
        uint32_t e = literals[bits & literal_mask];
        if (huffman_kind(e) == huffman_literal) {
            take(huffman_bits(e));
            *o++ = static_cast<uint8_t>(huffman_value(e));
            // The entry of the next code is known from the bits in hand,
            // which a refill only adds to.
            e = literals[bits & literal_mask];
            if (huffman_kind(e) == huffman_literal) {
                take(huffman_bits(e));
                *o++ = static_cast<uint8_t>(huffman_value(e));
                continue;
            }
            refill();
        }
        if (huffman_kind(e) == huffman_subtable) {
            take(huffman_literal_bits);
            e = literals[huffman_value(e) + (bits & ((uint64_t{1} << huffman_extra(e)) - 1))];
        }
        take(huffman_bits(e));
        const uint32_t kind = huffman_kind(e);
        if (kind == huffman_literal) {
            *o++ = static_cast<uint8_t>(huffman_value(e));
            continue;
        }
        if (kind != huffman_with_extra) {
            block = kind == huffman_end_of_block ? Block::ended : Block::wrong;
            break;
        }
        const size_t length = huffman_value(e) + take(huffman_extra(e));
        e = tables.distances[bits & distance_mask];
        if (huffman_kind(e) == huffman_subtable) {
            take(huffman_distance_bits);
            e = tables.distances[huffman_value(e) + (bits & ((uint64_t{1} << huffman_extra(e)) - 1))];
        }
        take(huffman_bits(e));
        if (huffman_kind(e) != huffman_with_extra) {
            block = Block::wrong;
            break;
        }
        const size_t distance = huffman_value(e) + take(huffman_extra(e));
        if (distance > static_cast<size_t>(o - start) || length > static_cast<size_t>(end - o)) {
            block = Block::wrong;
            break;
        }
        copy_match(o, distance, length);
        o += length;
    }
    state.bits = bits;
    state.count = count;
    state.p = p;
    out = o;
    return block;
}

// Where the inflated bytes go: a window of the last 32 KiB at least, for
// the matches to reach back into, and room for 64 KiB more. When the room
// is used up, the bytes before the last 32 KiB are added to the checksum
// and the window moves back to the start: the bytes stay in the processor's
// cache, whatever the length of the stream.
struct Window {
    static constexpr size_t history = size_t{32} << 10;
    static constexpr size_t room = size_t{64} << 10;
    static constexpr size_t slack = 16;  // copies run over their end by less
    static constexpr size_t bytes = history + room + slack;

    Window(uint8_t *memory, size_t expected) : start(memory), o(memory), left(expected) {}

    // The end of what the next codes may write: the room's, or the
    // stream's if that comes first.
    uint8_t *end() const { return o + std::min(left_after(), static_cast<size_t>(start + history + room - o)); }
    size_t left_after() const { return left - static_cast<size_t>(o - counted); }
    // Whether the stream needs more than the room holds from o on.
    bool full() const { return left_after() > static_cast<size_t>(end() - o); }
    void move_back()
    {
        sum = adler32_update(sum, counted, static_cast<size_t>(o - counted));
        left -= static_cast<size_t>(o - counted);
        std::memmove(start, o - history, history);
        o = counted = start + history;
    }
    void finish()
    {
        sum = adler32_update(sum, counted, static_cast<size_t>(o - counted));
        left -= static_cast<size_t>(o - counted);
        counted = o;
    }

    uint8_t *const start;
    uint8_t *o;
    uint8_t *counted = start;  // the bytes before it are in the checksum
    size_t left;               // of the expected bytes, from counted on
    uint32_t sum = 1;
};

// One block of codes. A distance reaches back at most to the window's
// start, which is the stream's while the window has not moved, and 32 KiB
// back since.
bool codes(Bits &bits, const Tables &tables, Window &window)
{
    for (;;) {
        uint8_t *end = window.end();
        const Block block = fast_codes(bits, tables, window.start, window.o, end);
        if (block != Block::going_on)
            return block == Block::ended && !bits.overran();
        if (end - window.o < 258 && window.full()) {
            window.move_back();
            continue;
        }
        // Near an end: a code at a time, with every bound checked.
        uint8_t *&o = window.o;
        bits.refill();
        uint32_t e = decode(bits, tables.literals, huffman_literal_bits);
        const uint32_t kind = huffman_kind(e);
        // Zeros past the end of the input would go on decoding as the
        // same code: a stream cut short ends here.
        if (bits.overran())
            return false;
        if (kind == huffman_literal) {
            if (o == end)
                return false;
            *o++ = static_cast<uint8_t>(huffman_value(e));
            continue;
        }
        if (kind == huffman_end_of_block)
            return true;
        if (kind != huffman_with_extra)
            return false;
        const size_t length = huffman_value(e) + bits.take(huffman_extra(e));
        e = decode(bits, tables.distances, huffman_distance_bits);
        if (huffman_kind(e) != huffman_with_extra)
            return false;
        const size_t distance = huffman_value(e) + bits.take(huffman_extra(e));
        if (distance > static_cast<size_t>(o - window.start) || length > static_cast<size_t>(end - o))
            return false;
        copy_match(o, distance, length);
        o += length;
    }
}

// A stored block: its length, and that many bytes as they stand.
bool stored(Bits &bits, Window &window)
{
    bits.align();
    bits.refill();
    const uint32_t length = bits.take(16), check = bits.take(16);
    if (bits.overran() || (length ^ 0xffff) != check || length > window.left_after() ||
        length > bits.bytes_left())
        return false;
    // The bits in hand are whole bytes of the block, before those still in
    // the input.
    size_t left = length;
    while (left > 0) {
        if (window.o == window.end())
            window.move_back();
        uint8_t *const end = window.end();
        for (; left > 0 && bits.count >= 8 && window.o < end; --left)
            *window.o++ = static_cast<uint8_t>(bits.take(8));
        const size_t part = std::min(left, static_cast<size_t>(end - window.o));
        if (part > 0) {
            bits.bits = 0;  // what a refill had read ahead
            std::memcpy(window.o, bits.p, part);
            bits.p += part;
            window.o += part;
            left -= part;
        }
    }
    return true;
}

}  // namespace

bool zlib_stream_checks(const uint8_t *in, size_t length, size_t expected)
{
    // The header: deflate with a window of at most 32 KiB, no preset
    // dictionary, and its check bits.
    if (length < 6 || (in[0] & 0x0f) != 8 || (in[0] >> 4) > 7 || (in[1] & 0x20) != 0 ||
        ((unsigned{in[0]} << 8) | in[1]) % 31 != 0)
        return false;
    Bits bits(in + 2, length - 2);
    Tables &tables = thread_scratch<Tables>();
    Window window(thread_bytes<Window, Window::bytes>(), expected);
    for (bool last = false; !last;) {
        bits.refill();
        last = bits.take(1) != 0;
        const uint32_t type = bits.take(2);
        const bool right = type == 0   ? stored(bits, window)
                           : type == 1 ? codes(bits, fixed_tables(), window)
                           : type == 2 ? read_dynamic(bits, tables) && codes(bits, tables, window)
                                       : false;
        if (!right)
            return false;
    }
    window.finish();
    if (window.left != 0)
        return false;
    bits.align();
    bits.refill();
    uint32_t sum = 0;
    for (int i = 0; i < 4; ++i)
        sum = sum << 8 | bits.take(8);
    return !bits.overran() && bits.bytes_left() == 0 && sum == window.sum;
}
