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
    const size_t alpha_bytes = format.channels % 2 == 0 ? static_cast<size_t>(format.sample_bytes) : 0;
    const size_t colour_bytes = pixel_bytes - alpha_bytes;
    for (size_t at = 0; at + pixel_bytes <= length; at += pixel_bytes) {
        const bool coloured = first_nonzero(bytes + at, colour_bytes) < colour_bytes;
        if (coloured && (alpha_bytes == 0 || first_nonzero(bytes + at + colour_bytes, alpha_bytes) < alpha_bytes))
            return true;
    }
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

// The column (row) of the render whose first pixel, in file order, lies
// at `at` on that axis: the one whose region, grown by the margin, begins
// there, as it does when the render's corner is not black; else the one
// that holds it.
int32_t render_span(const std::vector<Span> &spans, int64_t at, int64_t margin)
{
    const auto region_start = [margin](const Span &span) { return std::max<int64_t>(span.start - margin, 0); };
    auto grown = std::lower_bound(spans.begin(), spans.end(), at,
                                  [&](const Span &span, int64_t value) { return region_start(span) < value; });
    if (margin > 0 && grown != spans.end() && region_start(*grown) == at)
        return static_cast<int32_t>(grown - spans.begin());
    auto after = std::upper_bound(spans.begin(), spans.end(), at,
                                  [](int64_t value, const Span &span) { return value < span.start; });
    return static_cast<int32_t>(after - spans.begin()) - 1;
}

}  // namespace

Raster_Result::Misplaced place_render(const Tiling &tiling, int64_t x, int64_t y)
{
    Raster_Result::Misplaced misplaced;
    misplaced.found = true;
    misplaced.column = render_span(tiling.placement.columns, x, tiling.margin);
    misplaced.row = render_span(tiling.placement.rows, y, tiling.margin);
    return misplaced;
}

namespace {

// The part of the image searched for a render: inside it, outside the
// cell grown by the margin.
struct Search_Area {
    int64_t width, height;  // of the image, as far as the input reaches
    Span across, down;      // the grown cell, left out

    Search_Area(const Input_Image &image, const Tiling &tiling, size_t column, size_t row)
        : width(std::min<int64_t>(image.width, tiling.total_width)),
          height(std::min<int64_t>(image.height, tiling.total_height)),
          across(grown(tiling.placement.columns[column], tiling.total_width, tiling.margin)),
          down(grown(tiling.placement.rows[row], tiling.total_height, tiling.margin))
    {
    }
    bool crosses_cell(int64_t y) const { return y >= down.start && y < down.start + down.size; }
    // The first row from y on, up to its end, that is searched whole, or
    // the one that crosses the cell.
    int64_t rows_alike(int64_t y) const
    {
        if (crosses_cell(y))
            return 1;
        return (y < down.start ? std::min(down.start, height) : height) - y;
    }
};

}  // namespace

Raster_Result::Misplaced find_render(const Input_Image &image, const Tiling &tiling, size_t column, size_t row,
                                     uint8_t *scratch, size_t scratch_bytes)
{
    const int64_t pixel_bytes = image.pixel_bytes();
    const Search_Area area(image, tiling, column, row);
    // Whole rows one after another are one stretch of the file.
    const bool whole_rows = area.width == image.width;
    // Searches pixels x to end of rows y to y + rows - 1; true when found.
    Raster_Result::Misplaced found;
    const auto search = [&](int64_t x, int64_t end, int64_t y, int64_t rows) {
        const int64_t length = ((rows - 1) * image.width + end - x) * pixel_bytes;
        int64_t position;
        if (end <= x || !stretch_position(image, x, y, length, position))
            return false;
        const int64_t at = find_nonzero(image, position, length, scratch_bytes, scratch, scratch_bytes);
        if (at < 0)
            return false;
        const int64_t pixel = at / pixel_bytes + x;
        found = place_render(tiling, pixel % image.width, y + pixel / image.width);
        return true;
    };
    for (int64_t y = 0; y < area.height;) {
        const int64_t rows = whole_rows ? area.rows_alike(y) : 1;
        if (!area.crosses_cell(y) ? search(0, area.width, y, rows)
                                  : search(0, area.across.start, y, 1) ||
                                        search(area.across.start + area.across.size, area.width, y, 1))
            return found;
        y += rows;
    }
    return {};
}

Raster_Result::Misplaced find_png_render(const Input_Image &image, const Tiling &tiling, size_t column, size_t row)
{
    const Format format = input_format(image);
    const Search_Area area(image, tiling, column, row);
    Png_Rows rows(*image.png, image.filename);
    rows.set_descriptor(image.stream.get());
    const size_t pixel_bytes = format.pixel_bytes();
    for (int32_t y = 0; y < area.height; ++y) {
        const uint8_t *pixels = rows.row(y);
        if (!pixels)
            return {};
        for (int64_t x = 0; x < area.width; ++x) {
            if (area.crosses_cell(y) && x == area.across.start)
                x += area.across.size;
            if (x < area.width && has_colour(pixels + static_cast<size_t>(x) * pixel_bytes, pixel_bytes, format))
                return place_render(tiling, x, y);
        }
    }
    return {};
}
