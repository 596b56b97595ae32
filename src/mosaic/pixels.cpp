// SPDX-License-Identifier: MIT
#include "mosaic/pixels.h"

#include <array>
#include <cstring>
#include <utility>

namespace {

// Picks one of 64 conversion loops from a table built at compile time, one for each pairing of
// input and output layout. Each loop reads a sample into 16 bits and writes it at the output's
// width, so a 1-byte 200 becomes the bytes 0, 200 in a 2-byte output.
template <int Bytes>
inline uint16_t sample_at(const uint8_t *bytes)
{
    if constexpr (Bytes == 2)
        return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    else
        return bytes[0];
}

template <int Bytes>
inline void put_sample(uint8_t *bytes, uint16_t value)
{
    if constexpr (Bytes == 2) {
        bytes[0] = static_cast<uint8_t>(value >> 8);
        bytes[1] = static_cast<uint8_t>(value);
    } else {
        bytes[0] = static_cast<uint8_t>(value);
    }
}

// The parity of the channel count tells whether alpha is present: 4 channels are 3 colours and
// alpha. A grey input has its one colour sample read again for each output colour.
template <int InChannels, int InBytes, int OutChannels, int OutBytes>
void convert(const uint8_t *in, uint8_t *out, size_t pixels)
{
    if constexpr (InChannels == OutChannels && InBytes == OutBytes) {
        std::memcpy(out, in, pixels * InChannels * InBytes);
    } else {
        constexpr bool in_alpha = InChannels % 2 == 0, out_alpha = OutChannels % 2 == 0;
        constexpr int in_colours = InChannels - in_alpha, out_colours = OutChannels - out_alpha;
        constexpr uint16_t full = OutBytes == 2 ? 65535 : 255;
        for (size_t i = 0; i < pixels; ++i, in += InChannels * InBytes, out += OutChannels * OutBytes) {
            for (int c = 0; c < out_colours; ++c)
                put_sample<OutBytes>(out + c * OutBytes, sample_at<InBytes>(in + (in_colours == 1 ? 0 : c) * InBytes));
            if constexpr (out_alpha)
                put_sample<OutBytes>(out + out_colours * OutBytes,
                                     in_alpha ? sample_at<InBytes>(in + in_colours * InBytes) : full);
        }
    }
}

// Index: (in channels - 1) * 16 + (in bytes - 1) * 8 + (out channels - 1) * 2 + out bytes - 1.
template <size_t... Index>
constexpr std::array<Convert_Pixels, sizeof...(Index)> converters(std::index_sequence<Index...>)
{
    // Undoes the index arithmetic of pixel_converter(), so the two must change together. 8-bit
    // grey into 16-bit RGB is 0 + 0 + 4 + 1 = 5, which decodes to 1, 1, 3, 2.
    return {convert<Index / 16 + 1, Index / 8 % 2 + 1, Index / 2 % 4 + 1, Index % 2 + 1>...};
}

constexpr auto all_converters = converters(std::make_index_sequence<64>());

}  // namespace

Convert_Pixels pixel_converter(int in_channels, int in_sample_bytes, int out_channels, int out_sample_bytes)
{
    return all_converters[static_cast<size_t>((in_channels - 1) * 16 + (in_sample_bytes - 1) * 8 +
                                              (out_channels - 1) * 2 + out_sample_bytes - 1)];
}
