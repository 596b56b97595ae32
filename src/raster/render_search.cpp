// SPDX-License-Identifier: MIT
#include "raster/render_search.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "images/fetch.h"
#include "images/png_input.h"
#include "images/png_rows.h"

// Blocks of 64 bytes are looked at whole, which the compiler vectorizes.
size_t first_nonzero(const uint8_t *bytes, size_t length)
{
    size_t at = 0;
    for (; at + 64 <= length; at += 64) {
        uint64_t words[8];
        std::memcpy(words, bytes + at, sizeof words);
        uint64_t any = 0;
        for (uint64_t word : words)
            any |= word;
        if (any)
            break;
    }
    for (; at < length; ++at)
        if (bytes[at])
            return at;
    return length;
}

bool has_colour(const uint8_t *bytes, size_t length, Format format)
{
    const size_t pixel_bytes = format.pixel_bytes();
    const size_t colour_bytes = pixel_bytes - (format.channels % 2 == 0 ? static_cast<size_t>(format.sample_bytes) : 0);
    for (size_t at = 0; at + pixel_bytes <= length; at += pixel_bytes)
        if (first_nonzero(bytes + at, colour_bytes) < colour_bytes)
            return true;
    return false;
}

int64_t find_nonzero(const Input_Image &image, int64_t position, int64_t length, size_t first_piece,
                     uint8_t *scratch, size_t scratch_bytes)
{
    const size_t pixel_bytes = static_cast<size_t>(image.pixel_bytes());
    const size_t most = scratch_bytes / pixel_bytes * pixel_bytes;
    size_t piece = std::max(pixel_bytes, std::min(first_piece, most) / pixel_bytes * pixel_bytes);
    for (int64_t done = 0; done < length; done += static_cast<int64_t>(piece), piece = most) {
        piece = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), length - done));
        const size_t got = read_at(image, position + done, scratch, piece);
        const size_t whole = got / pixel_bytes * pixel_bytes;
        if (const size_t at = first_nonzero(scratch, whole); at < whole)
            return done + static_cast<int64_t>(at);
        if (got < piece)
            break;
    }
    return -1;
}

namespace {

// The cell of the image's pixel (x, y).
Raster_Result::Misplaced place_render(const Placement &placement, int64_t x, int64_t y)
{
    const std::vector<Span> &columns = placement.columns;
    auto after = std::upper_bound(columns.begin(), columns.end(), x,
                                  [](int64_t value, const Span &span) { return value < span.start; });
    Raster_Result::Misplaced misplaced;
    misplaced.found = true;
    misplaced.column = static_cast<int32_t>(after - columns.begin()) - 1;
    misplaced.row = static_cast<int32_t>(placement.row_at(y));
    return misplaced;
}

}  // namespace

Raster_Result::Misplaced find_render(const Input_Image &image, const Tiling &tiling, uint8_t *scratch,
                                     size_t scratch_bytes)
{
    const int64_t pixel_bytes = image.pixel_bytes();
    const int64_t width = std::min<int64_t>(image.width, tiling.total_width);
    const int64_t height = std::min<int64_t>(image.height, tiling.total_height);
    // Whole rows one after another are one stretch of the file.
    const bool whole_rows = width == image.width;
    const int64_t stretch_rows = whole_rows ? height : 1;
    int64_t position;
    for (int64_t y = 0; y < height; y += stretch_rows) {
        const int64_t length = stretch_rows * width * pixel_bytes;
        if (!stretch_position(image, 0, y, length, position))
            return {};
        const int64_t at = find_nonzero(image, position, length, scratch_bytes, scratch, scratch_bytes);
        if (at >= 0) {
            const int64_t pixel = at / pixel_bytes;
            return place_render(tiling.placement, pixel % width, y + pixel / width);
        }
    }
    return {};
}

Raster_Result::Misplaced find_png_render(const Input_Image &image, const Tiling &tiling)
{
    const Format format = input_format(image);
    const int64_t width = std::min<int64_t>(image.width, tiling.total_width);
    const int32_t height = std::min(image.height, tiling.total_height);
    Png_Rows rows(*image.png, image.filename);
    rows.set_descriptor(image.stream.get());
    const size_t pixel_bytes = format.pixel_bytes();
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *row = rows.row(y);
        if (!row)
            return {};
        for (int64_t x = 0; x < width; ++x)
            if (has_colour(row + static_cast<size_t>(x) * pixel_bytes, pixel_bytes, format))
                return place_render(tiling.placement, x, y);
    }
    return {};
}
