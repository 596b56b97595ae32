// SPDX-License-Identifier: MIT
#include "raster/exr_pieces.h"

#include <algorithm>
#include <cstring>

#include "images/exr_verify.h"

namespace {

bool sample_zero(const uint8_t *sample, int type)
{
    if (type == 1)
        return ((sample[0] | sample[1] << 8) & 0x7fff) == 0;
    uint32_t bits;
    std::memcpy(&bits, sample, 4);
    return (type == 2 ? bits & 0x7fffffffu : bits) == 0;
}

// The rectangle of chunk (column, row) of header, in its data coordinates.
void chunk_rect(const Exr_Header &header, int64_t column, int64_t row, int64_t &x0, int64_t &x1, int64_t &y0,
                int64_t &y1)
{
    const int64_t step_x = header.tiled ? header.tile_width : header.data.width();
    const int64_t step_y = header.tiled ? header.tile_height : header.lines_per_chunk;
    x0 = header.data.x0 + column * step_x;
    x1 = std::min<int64_t>(x0 + step_x, int64_t{header.data.x1} + 1);
    y0 = header.data.y0 + row * step_y;
    y1 = std::min<int64_t>(y0 + step_y, int64_t{header.data.y1} + 1);
}

int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) { return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0)); }

// Notes whether the part of piece's rectangle in block holds something, for
// a cell read in the picture's coordinates not yet seen to.
void look_into(const Band_Context &band, const Chunk_Piece &piece, const Exr_Block &block, const Exr_Header &header)
{
    std::atomic<bool> &holds = band.holds[piece.cell];
    if (!band.cells[piece.cell].in_picture || holds.load(std::memory_order_relaxed))
        return;
    const int64_t x0 = std::max<int64_t>(piece.x0, block.x), x1 = std::min<int64_t>(piece.x1, block.x + block.width);
    const int64_t y0 = std::max<int64_t>(piece.y0, block.y), y1 = std::min<int64_t>(piece.y1, block.y + block.lines);
    const uint64_t block_line = header.line_bytes(block.width);
    for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = x0; x < x1; ++x)
            if (exr_pixel_holds(header, block.pixels.data() + static_cast<uint64_t>(y - block.y) * block_line,
                                block.width, x - block.x)) {
                holds.store(true, std::memory_order_relaxed);
                return;
            }
}

// Copies the rectangle of piece from block into the band, and looks into it.
void copy_piece(const Band_Context &band, const Chunk_Piece &piece, const Exr_Block &block, const Exr_Header &header)
{
    const Exr_Cell &cell = band.cells[piece.cell];
    const int64_t x0 = std::max<int64_t>(piece.x0, block.x), x1 = std::min<int64_t>(piece.x1, block.x + block.width);
    const int64_t y0 = std::max<int64_t>(piece.y0, block.y), y1 = std::min<int64_t>(piece.y1, block.y + block.lines);
    if (x0 >= x1 || y0 >= y1)
        return;
    const uint64_t block_line = header.line_bytes(block.width);
    for (int64_t y = y0; y < y1; ++y) {
        const uint8_t *from = block.pixels.data() + static_cast<uint64_t>(y - block.y) * block_line;
        uint8_t *to = band.band + static_cast<uint64_t>(y - cell.dy - band.band_start) * band.line_bytes;
        uint64_t in_offset = 0, out_offset = 0;
        for (const Exr_Channel &channel : header.channels) {
            const uint64_t bytes = static_cast<uint64_t>(channel.bytes());
            std::memcpy(to + out_offset + static_cast<uint64_t>(x0 - cell.dx) * bytes,
                        from + in_offset + static_cast<uint64_t>(x0 - block.x) * bytes,
                        static_cast<uint64_t>(x1 - x0) * bytes);
            in_offset += bytes * static_cast<uint64_t>(block.width);
            out_offset += bytes * static_cast<uint64_t>(band.width);
        }
    }
    look_into(band, piece, block, header);
}

// The block that a thread of the pool decodes into, one for all its tasks.
Exr_Block &thread_block()
{
    thread_local Exr_Block block;
    return block;
}

}  // namespace

void decode_piece(const Band_Context &band, const Chunk_Piece &piece, const Exr_Source &source)
{
    Exr_Block &block = thread_block();
    // A block copied as it stands needs its pixels only while its cell is
    // still to be looked into, and then only one block of the cell at a
    // time: the others are only checked (a cell found empty in the end is
    // looked into again, whole, after the raster). Decoding is what costs.
    const bool look = band.cells[piece.cell].in_picture && !band.holds[piece.cell].load(std::memory_order_relaxed) &&
                      !(piece.copied && band.looking[piece.cell].exchange(true));
    const Exr_Chunk_State state = piece.copied && !look ? verify_exr_block(source, piece.row, *piece.copied, block)
                                                        : source.decode(piece.column, piece.row, block);
    if (state != Exr_Chunk_State::decoded) {
        int64_t x0, x1, y0, y1;
        chunk_rect(source.header(), piece.column, piece.row, x0, x1, y0, y1);
        band.missing[piece.input] += overlap(x0, x1, piece.x0, piece.x1) * overlap(y0, y1, piece.y0, piece.y1);
    } else if (!piece.copied) {
        copy_piece(band, piece, block, source.header());
    } else if (look) {
        look_into(band, piece, block, source.header());
    }
    // Once looked into, another block of the cell may be.
    if (piece.copied && look)
        band.looking[piece.cell].store(false);
}

bool exr_pixel_holds(const Exr_Header &header, const uint8_t *line, int64_t width, int64_t x)
{
    const int alpha = header.alpha_channel();
    uint64_t offset = 0;
    bool sample = false;
    for (size_t c = 0; c < header.channels.size(); ++c) {
        const uint64_t bytes = static_cast<uint64_t>(header.channels[c].bytes());
        const bool zero = sample_zero(line + offset + static_cast<uint64_t>(x) * bytes, header.channels[c].type);
        if (static_cast<int>(c) == alpha) {
            if (zero)
                return false;
        } else if (!zero) {
            sample = true;
        }
        offset += bytes * static_cast<uint64_t>(width);
    }
    return sample;
}
