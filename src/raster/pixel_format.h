// SPDX-License-Identifier: MIT
// Pixel formats, and pixels converted between the layouts of the inputs'
// rows and the output's: 1 to 4 samples a pixel (grey, grey and alpha, RGB,
// RGBA: an even count has alpha last), 1 or 2 bytes a sample (2 most
// significant first).
#pragma once

#include <cstddef>
#include <cstdint>

#include "images/input.h"
#include "layout/layout.h"

constexpr size_t largest_pixel_bytes = 8;  // 16-bit RGBA

// Pixel formats: samples per pixel and bytes per sample. An even number of
// samples ends with alpha, which only a PNG input and a PNG output have.
struct Format {
    int channels;
    int sample_bytes;
    size_t pixel_bytes() const { return static_cast<size_t>(channels * sample_bytes); }
    bool operator==(const Format &) const = default;
};

using Convert = void (*)(const uint8_t *in, uint8_t *out, size_t pixels);

// Converts pixels as the join keeps samples: grey into colour becomes three
// equal samples, a 1-byte sample into a 2-byte output keeps its value (a zero
// byte and the byte), alpha is copied as a sample like the others, dropped
// when the output has none, and full (255, or 65535 at 2 bytes) where the
// input has none. The output never has fewer colour samples, or narrower
// ones, than the input.
Convert converter(Format in, Format out);

// The format of an input's rows: as its file holds them, or as a PNG's are
// decoded.
Format input_format(const Input_Image &image);

// The output's format; a PNG output keeps the inputs' alpha channel.
Format output_format(const Tiling &tiling, bool png);
