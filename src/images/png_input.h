// SPDX-License-Identifier: MIT
// PNG tiles: telling one by its signature, and reading its header and the
// colour chunks worth copying (libspng). The rows are png_rows.h's.
//
// Every read is positioned (pread), from positions this code keeps: the
// descriptor's offset is neither used nor moved, so other parts of the run may
// read the same file meanwhile.
//
// The rows come in one layout whatever the file stores: (rgb ? 3 : 1) +
// (alpha ? 1 : 0) samples a pixel, in the order grey or red, green, blue,
// then alpha; one byte a sample when colors is 255, two bytes most
// significant first when it is 65535, as PGM and PPM store them. A palette is
// expanded to its colours; 1, 2 and 4-bit grey samples are scaled to 8 bits
// as PNG means them (a 1-bit 1 becomes 255, a 2-bit 1 becomes 85); a tRNS
// chunk counts as alpha, 0 where a pixel matches its key (compared before the
// scaling) and full otherwise, or the palette entry's alpha.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "images/png_header.h"


// True when the length bytes at bytes, the start of a file, begin with the
// PNG signature (false when fewer than png_signature_bytes are given).
bool is_png_signature(const uint8_t *bytes, size_t length);


// The chunks of a first input that a PNG output copies: how its samples map
// to colours. Text chunks are never among them.
struct Png_Chunks {
    std::optional<uint32_t> gamma;  // gAMA: the file gamma times 100000
    struct Chromaticities {         // cHRM: each value times 100000
        uint32_t white_x, white_y, red_x, red_y, green_x, green_y, blue_x, blue_y;
    };
    std::optional<Chromaticities> chromaticities;
    std::optional<uint8_t> srgb_intent;  // sRGB: the rendering intent, 0 to 3
    struct Profile {                     // iCCP
        std::string name;                // 1 to 79 characters
        std::string data;                // the profile itself, decompressed
    };
    std::optional<Profile> profile;
};

// What an ICC profile describes, from its header's colour space field.
enum class Profile_Colour { grey, colour, other };
Profile_Colour profile_colour(const std::string &profile);


// Reads the header of the PNG file open on fd, named name in messages, and
// the chunks up to its image data, checking each; fills chunks too when it is
// given. Calls Error() when the file is interlaced ("  File %s is an
// interlaced PNG, which cannot be read row by row.\n"), on any damage, a file
// that ends before its image data included ("  Error reading from file %s:
// %s\n" with libspng's message; a width or height of 2^31 or more is such
// damage, as the PNG format caps both below it), and when a read fails (the
// same message with the system's reason).
Png_Header read_png_header(int fd, const char *name, Png_Chunks *chunks = nullptr);
