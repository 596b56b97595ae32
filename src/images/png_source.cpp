// SPDX-License-Identifier: MIT
#include "images/png_source.h"

#include <new>

#include "base/fatal.h"

namespace png_detail {

Context new_decoder(Source &source)
{
    Context context(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
    if (!context) // LCOV_EXCL_BR_LINE
        throw std::bad_alloc(); // LCOV_EXCL_LINE
    // A bad CRC is damage in every chunk: libspng would drop an ancillary
    // chunk with one silently.
    spng_set_crc_action(context.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    // libspng keeps the text and profiles it reads, decompressed; without a
    // limit a small zTXt could take any memory.
    spng_set_chunk_limits(context.get(), png_metadata_limit, png_metadata_limit);
    if (spng_set_png_stream(context.get(), Source::read, &source) != 0) // LCOV_EXCL_BR_LINE
        throw std::bad_alloc(); // LCOV_EXCL_LINE
    return context;
}

// Ends the run for what made libspng return code while reading the file.
void read_failure(const Source &source, const char *name, int code)
{
    if (source.read_errno())
        Error("  Error reading from file %s: %s\n", name, std::strerror(source.read_errno()));
    if (code == SPNG_EMEM) // LCOV_EXCL_BR_LINE
        throw std::bad_alloc(); // LCOV_EXCL_LINE
    Error("  Error reading from file %s: %s\n", name, spng_strerror(code));
}

// The header's fields from the IHDR and whether a tRNS chunk is present.
Png_Header header_of(const spng_ihdr &ihdr, bool trns)
{
    Png_Header header;
    header.width = static_cast<int32_t>(ihdr.width);
    header.height = static_cast<int32_t>(ihdr.height);
    header.bit_depth = ihdr.bit_depth;
    header.colour_type = ihdr.color_type;
    header.rgb = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR || ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ||
                 ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    header.alpha = trns || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                   ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    header.colors = ihdr.bit_depth == 16 ? 65535 : 255;
    return header;
}

// Reads a chunk that may be absent: false when it is, Error() on damage.
bool present(const Source &source, const char *name, int code)
{
    if (code == SPNG_ECHUNKAVAIL)
        return false;
    if (code != 0)
        read_failure(source, name, code);
    return true;
}

int decode_format(const Png_Header &header)
{
    // A palette's indices are taken as stored, and expanded by the decoder.
    if (header.colour_type == SPNG_COLOR_TYPE_INDEXED)
        return SPNG_FMT_RAW;
    const bool expanded = header.bit_depth < 8 ||
                          (header.alpha && (header.colour_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                                            header.colour_type == SPNG_COLOR_TYPE_TRUECOLOR));
    if (!expanded)
        return SPNG_FMT_RAW;
    const bool wide = header.bit_depth == 16;
    if (header.rgb)
        return header.alpha ? (wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8) : SPNG_FMT_RGB8;
    return header.alpha ? (wide ? SPNG_FMT_GA16 : SPNG_FMT_GA8) : SPNG_FMT_G8;
}

}  // namespace png_detail
