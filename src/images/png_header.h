// SPDX-License-Identifier: MIT
// What a PNG tile's header tells, and the bound on what its chunks may hold.
#pragma once

#include <cstddef>
#include <cstdint>

// The first bytes of every PNG file.
constexpr size_t png_signature_bytes = 8;

struct Png_Header {
    int32_t width = 0;    // both from 1 to 2^31-1, as the PNG format allows
    int32_t height = 0;
    int32_t rgb = 0;      // 1 for the colour types RGB, palette and RGBA
    int32_t alpha = 0;    // 1 for grey+alpha and RGBA, and when a tRNS chunk is present
    int32_t colors = 0;   // the maximum sample value: 255 at 8 bits or fewer, 65535 at 16
    uint8_t bit_depth = 0;    // as stored: 1, 2, 4, 8 or 16
    uint8_t colour_type = 0;  // as stored: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA

    int channels() const { return (rgb ? 3 : 1) + (alpha ? 1 : 0); }
    int sample_bytes() const { return colors > 255 ? 2 : 1; }
    int pixel_bytes() const { return channels() * sample_bytes(); }
    // The bytes of one row in the rows' layout (width is below 2^31, so
    // this fits 64 bits).
    uint64_t row_bytes() const { return static_cast<uint64_t>(width) * static_cast<uint64_t>(pixel_bytes()); }
};

// The most the chunks before a PNG's image data may hold, decompressed, all
// together: beyond it a file is refused as damaged ("reached chunk/cache
// limits"), so that a small file cannot make the header reader take any
// memory. Renderers write a few hundred bytes of text and profiles.
constexpr size_t png_metadata_limit = size_t{16} << 20;
