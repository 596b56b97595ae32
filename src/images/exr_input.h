// SPDX-License-Identifier: MIT
// OpenEXR inputs: telling one by its magic number, reading the header of its
// one part, and decoding its line blocks or tiles (OpenEXR's core library).
//
// Decoded pixels come in the layout that an uncompressed EXR chunk has: line
// after line, and within a line channel after channel (in the file's order),
// each channel's samples of the line side by side, as the file stores them
// (little-endian half, float or uint). Nothing is converted, so samples go
// through bit for bit.
//
// Every read is positioned (pread) on the descriptor given, so other parts
// of the run may read the same file meanwhile, and decodes of one file may
// run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The first bytes of every OpenEXR file: 76 2f 31 01.
constexpr size_t exr_magic_bytes = 4;

// True when the length bytes at bytes, the start of a file, begin with the
// EXR magic number.
bool is_exr_magic(const uint8_t *bytes, size_t length);

// A box of pixels, both corners included, as EXR gives its windows.
struct Exr_Window {
    int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    int64_t width() const { return int64_t{x1} - x0 + 1; }
    int64_t height() const { return int64_t{y1} - y0 + 1; }
    bool operator==(const Exr_Window &) const = default;
};

struct Exr_Channel {
    std::string name;
    int type = 1;  // 0 uint, 1 half, 2 float, as EXR numbers them
    int bytes() const { return type == 1 ? 2 : 4; }
};

// The most that a header may ask for before anything is allocated from it:
// the bytes of one line of its data window in the layout above, and of one
// decoded chunk (a line block, or a tile). Renders of 65536 pixels across
// in 16 float channels stay below both.
constexpr uint64_t exr_line_limit = uint64_t{64} << 20;
constexpr uint64_t exr_chunk_limit = uint64_t{256} << 20;
constexpr size_t exr_channel_limit = 1024;

struct Exr_Header {
    Exr_Window data;
    Exr_Window display;
    std::vector<Exr_Channel> channels;
    int compression = 0;        // exr_compression_t
    bool tiled = false;
    int32_t lines_per_chunk = 1;  // of a scanline file
    int32_t tile_width = 0;       // of a tiled file's level 0
    int32_t tile_height = 0;
    int32_t chunk_count = 0;      // line blocks, or tiles of every level
    // Where the line blocks (tiles) start in the file, as its offset table
    // says, by chunk number; for level 0 of a tiled file, row after row.
    std::vector<uint64_t> offsets;

    // The bytes of one pixel: each channel's sample once.
    uint64_t pixel_bytes() const;
    // The bytes of `width` pixels of one line in the layout above.
    uint64_t line_bytes(int64_t width) const { return pixel_bytes() * static_cast<uint64_t>(width); }
    // Chunks of level 0: line blocks, or tiles across and down.
    int64_t tiles_across() const;
    int64_t tiles_down() const;
    // The channels as "R:half,G:half,...", in the file's order.
    std::string channel_list() const;
    // The index of the alpha channel (named A, or ending in .A), or -1.
    int alpha_channel() const;
};

// Reads and checks the header of the EXR file open on fd (file_bytes long, 0
// when its kind reports no length), named name in messages, and its offset
// table. Calls Error() for a multi-part file, deep data, a subsampled
// channel, a size beyond the limits above, and any damage ("  Error reading
// from file %s: %s\n" with OpenEXR's message).
Exr_Header read_exr_header(int fd, const char *name, int64_t file_bytes);

// What decoding a chunk gave.
enum class Exr_Chunk_State { decoded, missing };

// A chunk of level 0 decoded: `lines` lines of `width` pixels from (x, y)
// in the data window's coordinates, in the layout above.
struct Exr_Block {
    int32_t x = 0, y = 0;
    int32_t width = 0, lines = 0;
    std::vector<uint8_t> pixels;
};

// One EXR input, open for decoding. Decodes of different chunks may run on
// several threads at once.
class Exr_Source {
public:
    // fd stays the caller's; header is what read_exr_header() gave for it.
    // Calls Error() as read_exr_header() does.
    Exr_Source(int fd, const Exr_Header &header, const char *name, int64_t file_bytes);
    ~Exr_Source();
    Exr_Source(const Exr_Source &) = delete;
    Exr_Source &operator=(const Exr_Source &) = delete;

    const Exr_Header &header() const { return header_; }
    // The library's context, for copying attributes.
    const void *context() const;

    // Decodes chunk (column, row) of level 0 (column 0 for line blocks)
    // into block. Missing when the file ends before the chunk or its offset
    // points past its end, or nowhere (a table never written): the file is
    // cut short there. Calls Error() for any other damage.
    Exr_Chunk_State decode(int64_t column, int64_t row, Exr_Block &block) const;

    // The compressed bytes of line block `row` as they stand, for a copy
    // without decoding. Missing as for decode().
    Exr_Chunk_State raw(int64_t row, std::vector<uint8_t> &bytes, int32_t &first_line) const;

    struct Stream;

private:
    bool past_end(int64_t chunk) const;
    [[noreturn]] void fail(int code) const;

    Exr_Header header_;
    std::string name_;
    int64_t file_bytes_;
    std::unique_ptr<Stream> stream_;
    void *context_ = nullptr;
};

// The message of the last failure that OpenEXR reported on this thread.
std::string exr_last_message(int code);
