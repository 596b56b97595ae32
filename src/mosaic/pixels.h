// SPDX-License-Identifier: MIT
// Pixels converted between the layouts of the inputs' rows and the output's:
// 1 to 4 samples a pixel (grey, grey and alpha, RGB, RGBA: an even count has
// alpha last), 1 or 2 bytes a sample (2 most significant first).
#pragma once

#include <cstddef>
#include <cstdint>

using Convert_Pixels = void (*)(const uint8_t *in, uint8_t *out, size_t pixels);

// Converts pixels as the join keeps samples: grey into colour becomes three
// equal samples, a 1-byte sample into a 2-byte output keeps its value (a zero
// byte and the byte), alpha is copied as a sample like the others, dropped
// when the output has none, and full (255, or 65535 at 2 bytes) where the
// input has none. The output never has fewer colour samples, or narrower
// ones, than the input.
Convert_Pixels pixel_converter(int in_channels, int in_sample_bytes, int out_channels, int out_sample_bytes);
