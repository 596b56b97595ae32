// SPDX-License-Identifier: MIT
// The choice of filter is libpng's heuristic, the smallest sum of the
// filtered bytes taken as signed, on a sample of the row: evenly spaced
// pieces of it, a quarter of its bytes. On full rows it would cost as much as
// filtering the row five times, more than the deflate that follows; on the
// sample it picks the filter the full rows pick for nearly every row of a
// rendered picture (bench/NOTES.md).
#include "output/png_filter.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Each filter, for bytes begin to end of the row. The loops hold no
// dependence from one byte to the next (a filter reads the unfiltered
// bytes), so the compiler makes them vector loops.
template <typename Put>
void each_byte(Png_Filter filter, const uint8_t *row, const uint8_t *prior, size_t begin, size_t end, size_t bpp,
               Put put)
{
    // The bytes of the first pixel have no left neighbour: a and c are 0.
    const size_t head = std::min(std::max(begin, bpp), end);
    switch (filter) {
    case Png_Filter::none:
        for (size_t i = begin; i < end; ++i)
            put(i, row[i]);
        break;
    case Png_Filter::sub:
        for (size_t i = begin; i < head; ++i)
            put(i, row[i]);
        for (size_t i = head; i < end; ++i)
            put(i, static_cast<uint8_t>(row[i] - row[i - bpp]));
        break;
    case Png_Filter::up:
        for (size_t i = begin; i < end; ++i)
            put(i, static_cast<uint8_t>(row[i] - prior[i]));
        break;
    case Png_Filter::average:
        for (size_t i = begin; i < head; ++i)
            put(i, static_cast<uint8_t>(row[i] - (prior[i] >> 1)));
        for (size_t i = head; i < end; ++i)
            put(i, static_cast<uint8_t>(row[i] - ((row[i - bpp] + prior[i]) >> 1)));
        break;
    case Png_Filter::paeth:
        for (size_t i = begin; i < head; ++i)
            put(i, static_cast<uint8_t>(row[i] - prior[i]));
        // In 16-bit lanes, with selects for the branches.
        for (size_t i = head; i < end; ++i) {
            const int16_t a = row[i - bpp], b = prior[i], c = prior[i - bpp];
            const int16_t to_a = static_cast<int16_t>(b - c), to_b = static_cast<int16_t>(a - c);
            const int16_t pa = to_a < 0 ? static_cast<int16_t>(-to_a) : to_a;
            const int16_t pb = to_b < 0 ? static_cast<int16_t>(-to_b) : to_b;
            const int16_t sum = static_cast<int16_t>(to_a + to_b);
            const int16_t pc = sum < 0 ? static_cast<int16_t>(-sum) : sum;
            const int16_t b_or_c = pb <= pc ? b : c;
            const int16_t predicted = pa <= pb && pa <= pc ? a : b_or_c;
            put(i, static_cast<uint8_t>(row[i] - predicted));
        }
        break;
    }
}

// The bytes sampled: pieces of sample_piece bytes, one in every
// sample_stride; all of a row shorter than a stride.
constexpr size_t sample_piece = 64;
constexpr size_t sample_stride = 256;

uint64_t sampled_cost(Png_Filter filter, const uint8_t *row, const uint8_t *prior, size_t row_bytes, size_t bpp)
{
    uint64_t cost = 0;
    const auto add = [&cost](size_t, uint8_t value) { cost += value < 128 ? value : 256u - value; };
    if (row_bytes <= sample_stride) {
        each_byte(filter, row, prior, 0, row_bytes, bpp, add);
        return cost;
    }
    for (size_t at = 0; at < row_bytes; at += sample_stride)
        each_byte(filter, row, prior, at, std::min(at + sample_piece, row_bytes), bpp, add);
    return cost;
}

}  // namespace

Png_Filter choose_filter(const uint8_t *row, const uint8_t *prior, size_t row_bytes, size_t pixel_bytes)
{
    // Of equal costs the lower type wins: above the first row, where Up is
    // None and Paeth is Sub, the simpler one.
    Png_Filter best = Png_Filter::none;
    uint64_t least = UINT64_MAX;
    for (Png_Filter filter : {Png_Filter::none, Png_Filter::sub, Png_Filter::up, Png_Filter::average, Png_Filter::paeth}) {
        const uint64_t cost = sampled_cost(filter, row, prior, row_bytes, pixel_bytes);
        if (cost < least) {
            least = cost;
            best = filter;
        }
    }
    return best;
}

void apply_filter(Png_Filter filter, const uint8_t *row, const uint8_t *prior, size_t row_bytes, size_t pixel_bytes,
                  uint8_t *out)
{
    each_byte(filter, row, prior, 0, row_bytes, pixel_bytes, [out](size_t i, uint8_t value) { out[i] = value; });
}

void filter_row(const uint8_t *row, const uint8_t *prior, size_t row_bytes, size_t pixel_bytes, uint8_t *out)
{
    const Png_Filter filter = choose_filter(row, prior, row_bytes, pixel_bytes);
    out[0] = static_cast<uint8_t>(filter);
    apply_filter(filter, row, prior, row_bytes, pixel_bytes, out + 1);
}
