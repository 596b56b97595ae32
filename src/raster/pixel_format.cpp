// SPDX-License-Identifier: MIT
#include "raster/pixel_format.h"

#include <array>
#include <cstring>
#include <utility>

#include "images/png_input.h"

namespace {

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

// Any of the formats, alpha included, one sample at a time.
template <int InChannels, int InBytes, int OutChannels, int OutBytes>
void convert_any(const uint8_t *in, uint8_t *out, size_t pixels)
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
constexpr std::array<Convert, sizeof...(Index)> converters(std::index_sequence<Index...>)
{
    return {convert_any<Index / 16 + 1, Index / 8 % 2 + 1, Index / 2 % 4 + 1, Index % 2 + 1>...};
}

constexpr auto all_converters = converters(std::make_index_sequence<64>());

Convert pixel_converter(int in_channels, int in_sample_bytes, int out_channels, int out_sample_bytes)
{
    return all_converters[static_cast<size_t>((in_channels - 1) * 16 + (in_sample_bytes - 1) * 8 +
                                              (out_channels - 1) * 2 + out_sample_bytes - 1)];
}

// The formats without alpha, a PGM's and a PPM's, keep loops of their own.
// Grey becomes three equal samples; a 1-byte sample becomes a zero byte and
// the byte, so that it keeps its value in a 2-byte output (most significant
// byte first); 2-byte samples are copied byte for byte. The output never has
// fewer channels or narrower samples than an input.
template <int InChannels, int InBytes, int OutChannels, int OutBytes>
void convert(const uint8_t *in, uint8_t *out, size_t pixels)
{
    if constexpr (InChannels == OutChannels && InBytes == OutBytes) {
        std::memcpy(out, in, pixels * InChannels * InBytes);
    } else if constexpr (InChannels == OutChannels) {
        // Only the sample width changes: each byte gains a zero high byte.
        const size_t samples = pixels * InChannels;
        for (size_t i = 0; i < samples; ++i) {
            out[2 * i] = 0;
            out[2 * i + 1] = in[i];
        }
    } else {
        // Grey into colour: the one sample three times, widened as needed.
        for (size_t i = 0; i < pixels; ++i) {
            uint8_t sample[OutBytes] = {};
            for (int b = 0; b < InBytes; ++b)
                sample[OutBytes - InBytes + b] = in[i * InBytes + static_cast<size_t>(b)];
            for (int c = 0; c < 3; ++c)
                for (int b = 0; b < OutBytes; ++b)
                    out[i * 3 * OutBytes + static_cast<size_t>(c * OutBytes + b)] = sample[b];
        }
    }
}

}  // namespace

Convert converter(Format in, Format out)
{
    if (in.channels % 2 == 0 || out.channels % 2 == 0)
        return pixel_converter(in.channels, in.sample_bytes, out.channels, out.sample_bytes);
    const bool in_rgb = in.channels == 3, in_wide = in.sample_bytes == 2;
    if (out.channels == 3 && out.sample_bytes == 2)
        return in_rgb ? (in_wide ? convert<3, 2, 3, 2> : convert<3, 1, 3, 2>)
                      : (in_wide ? convert<1, 2, 3, 2> : convert<1, 1, 3, 2>);
    if (out.channels == 3)
        return in_rgb ? convert<3, 1, 3, 1> : convert<1, 1, 3, 1>;
    if (out.sample_bytes == 2)
        return in_wide ? convert<1, 2, 1, 2> : convert<1, 1, 1, 2>;
    return convert<1, 1, 1, 1>;
}

Format input_format(const Input_Image &image)
{
    return {image.png ? image.png->channels() : image.rgb ? 3 : 1, image.sample_bytes()};
}

Format output_format(const Tiling &tiling, bool png)
{
    return {(tiling.rgb_output ? 3 : 1) + (png && tiling.alpha ? 1 : 0), tiling.max_colors > 255 ? 2 : 1};
}
