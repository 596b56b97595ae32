// SPDX-License-Identifier: MIT
// PNG tiles, read through libspng: the signature, the header and the colour
// chunks.
#include "images/png_input.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <spng.h>
#include <unistd.h>
#include <vector>

#include "base/fatal.h"
#include "images/png_source.h"

using namespace png_detail;

bool is_png_signature(const uint8_t *bytes, size_t length)
{
    return length >= png_signature_bytes && std::memcmp(bytes, signature, png_signature_bytes) == 0;
}

Profile_Colour profile_colour(const std::string &profile)
{
    // An ICC profile's header holds its data colour space at bytes 16 to 19.
    if (profile.size() < 20)
        return Profile_Colour::other;
    if (profile.compare(16, 4, "GRAY") == 0)
        return Profile_Colour::grey;
    if (profile.compare(16, 4, "RGB ") == 0)
        return Profile_Colour::colour;
    return Profile_Colour::other;
}

Png_Header read_png_header(int fd, const char *name, Png_Chunks *chunks)
{
    Source source(fd);
    Context context = new_decoder(source);
    spng_ctx *ctx = context.get();
    spng_ihdr ihdr;
    int code = spng_get_ihdr(ctx, &ihdr);
    if (code != 0)
        read_failure(source, name, code);
    if (ihdr.interlace_method != SPNG_INTERLACE_NONE)
        Error("  File %s is an interlaced PNG, which cannot be read row by row.\n", name);
    // Reads every chunk up to the image data, checking each.
    spng_trns trns;
    bool has_trns = present(source, name, spng_get_trns(ctx, &trns));
    // The size of the whole image, which libspng computes before it decodes
    // anything, must fit: refused here rather than at the first row.
    size_t image_bytes;
    code = spng_decoded_image_size(ctx, SPNG_FMT_RAW, &image_bytes);
    if (code != 0)
        read_failure(source, name, code);
    if (chunks) {
        *chunks = Png_Chunks();
        uint32_t gamma;
        if (present(source, name, spng_get_gama_int(ctx, &gamma)))
            chunks->gamma = gamma;
        spng_chrm_int chrm;
        if (present(source, name, spng_get_chrm_int(ctx, &chrm)))
            chunks->chromaticities = Png_Chunks::Chromaticities{chrm.white_point_x, chrm.white_point_y, chrm.red_x,
                                                                chrm.red_y,         chrm.green_x,       chrm.green_y,
                                                                chrm.blue_x,        chrm.blue_y};
        uint8_t intent;
        if (present(source, name, spng_get_srgb(ctx, &intent)))
            chunks->srgb_intent = intent;
        spng_iccp iccp;
        if (present(source, name, spng_get_iccp(ctx, &iccp)))
            chunks->profile = Png_Chunks::Profile{iccp.profile_name, std::string(iccp.profile, iccp.profile_len)};
    }
    return header_of(ihdr, has_trns);
}

