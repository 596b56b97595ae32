// SPDX-License-Identifier: MIT
// A PNG tile's rows, decoded in order through libspng.
#include "images/png_rows.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <spng.h>
#include <unistd.h>
#include <vector>

#include "base/fatal.h"
#include "images/png_source.h"

using namespace png_detail;

// The decoder of one file, and what the rows' layout needs of its chunks.
struct Png_Rows::Decoder {
    explicit Decoder(int fd) : source(fd) {}
    Source source;
    Context context;
    int format = SPNG_FMT_RAW;  // the layout libspng gives the rows in
    // A palette, expanded here: libspng would give a pixel whose index lies
    // behind the palette as black, without a word.
    uint8_t palette[256][4] = {};  // red, green, blue, alpha
    uint32_t palette_entries = 0;
};

Png_Rows::Png_Rows(const Png_Header &header, std::string name)
    : header_(header), name_(std::move(name)), held_(header.height)
{
}

Png_Rows::~Png_Rows() = default;
Png_Rows::Png_Rows(Png_Rows &&other) noexcept = default;
Png_Rows &Png_Rows::operator=(Png_Rows &&other) noexcept = default;

void Png_Rows::set_descriptor(int fd)
{
    fd_ = fd;
    if (decoder_)
        decoder_->source.set_descriptor(fd);
}

void Png_Rows::release()
{
    decoder_.reset();
    done_ = true;
}

void Png_Rows::close()
{
    release();
    raw_.reset();
    layout_.reset();
    closed_ = true;
}

[[noreturn]] void Png_Rows::fail(int code) const { read_failure(decoder_->source, name_.c_str(), code); }

void Png_Rows::start()
{
    decoder_ = std::make_unique<Decoder>(fd_);
    Source &source = decoder_->source;

    // The pieces the decoder reads: the signature and IHDR, then of the
    // chunks before the image data those it needs, then the image data on.
    // Where the chunk headers do not add up (a file cut short or damaged),
    // the rest of the file is given as it is, and libspng finds what is wrong.
    std::vector<Source::Piece> pieces;
    auto keep = [&pieces](int64_t offset, int64_t length) {
        if (!pieces.empty() && pieces.back().length != to_end && pieces.back().offset + pieces.back().length == offset)
            pieces.back().length += length;
        else
            pieces.push_back({offset, length});
    };
    uint8_t head[8];
    int64_t position = png_signature_bytes + 8 + 13 + 4;
    keep(0, position);
    for (;;) {
        int64_t got = source.read_file(position, head, sizeof head);
        if (got < 0)
            fail(SPNG_IO_ERROR);
        uint32_t length = big_endian_32(head);
        if (got < 8 || length > png_length_limit || is_type(head + 4, "IDAT"))
            break;
        bool critical = (head[4] & 0x20) == 0;
        if (critical || is_type(head + 4, "tRNS"))
            keep(position, 12 + int64_t{length});
        position += 12 + int64_t{length};
    }
    pieces.push_back({position, to_end});
    source.set_pieces(std::move(pieces));

    decoder_->context = new_decoder(source);
    spng_ctx *ctx = decoder_->context.get();
    spng_ihdr ihdr;
    int code = spng_get_ihdr(ctx, &ihdr);
    if (code != 0) {
        if (source.ended())
            return;
        fail(code);
    }
    spng_trns trns = {};
    code = spng_get_trns(ctx, &trns);
    if (code != 0 && code != SPNG_ECHUNKAVAIL) {
        if (source.ended())
            return;
        fail(code);
    }
    Png_Header now = header_of(ihdr, code == 0);
    if (ihdr.interlace_method != SPNG_INTERLACE_NONE || now.width != header_.width || now.height != header_.height ||
        now.bit_depth != header_.bit_depth || now.colour_type != header_.colour_type || now.alpha != header_.alpha)
        Error("  Error reading from file %s: %s\n", name_.c_str(), "its header changed while it was read");
    if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte;
        code = spng_get_plte(ctx, &plte);
        if (code != 0)
            fail(code);
        decoder_->palette_entries = plte.n_entries;
        for (uint32_t i = 0; i < plte.n_entries; ++i) {
            decoder_->palette[i][0] = plte.entries[i].red;
            decoder_->palette[i][1] = plte.entries[i].green;
            decoder_->palette[i][2] = plte.entries[i].blue;
            decoder_->palette[i][3] = i < trns.n_type3_entries && header_.alpha ? trns.type3_alpha[i] : 255;
        }
        layout_.reset(new uint8_t[header_.row_bytes()]);
    }

    // Where the file stores its samples as the rows' layout wants them, its
    // rows are taken as stored; the others libspng expands: a palette to its
    // colours, grey of 1, 2 and 4 bits to 8, and a tRNS chunk to alpha.
    decoder_->format = decode_format(header_);
    size_t raw_bytes;
    code = spng_decoded_image_size(ctx, decoder_->format, &raw_bytes);
    if (code != 0) // LCOV_EXCL_BR_LINE: the header reader checked it
        fail(code); // LCOV_EXCL_LINE
    raw_bytes_ = raw_bytes / ihdr.height;
    raw_.reset(new uint8_t[raw_bytes_]);
    code = spng_decode_image(ctx, nullptr, 0, decoder_->format,
                             SPNG_DECODE_PROGRESSIVE | (header_.alpha ? SPNG_DECODE_TRNS : 0));
    if (code != 0 && !source.ended())
        fail(code);
}

void Png_Rows::decode_next()
{
    Decoder &decoder = *decoder_;
    int code = spng_decode_row(decoder.context.get(), raw_.get(), raw_bytes_);
    if (code == 0 || code == SPNG_EOI) {
        ++next_;
        return;
    }
    if (decoder.source.ended() && !decoder.source.read_errno()) {
        held_ = next_;
        release();
        return;
    }
    fail(code);
}

namespace {

// Sample x of a row of 1, 2 or 4-bit samples, packed from the high bits.
inline unsigned packed_sample(const uint8_t *row, uint32_t x, unsigned depth)
{
    const unsigned per_byte = 8 / depth;
    const unsigned shift = 8 - depth * (x % per_byte + 1);
    return (row[x / per_byte] >> shift) & ((1u << depth) - 1);
}

}  // namespace

// Expands the palette indices in raw_ into their colours in layout_.
void Png_Rows::expand_palette()
{
    const Decoder &decoder = *decoder_;
    const uint8_t *in = raw_.get();
    uint8_t *out = layout_.get();
    const unsigned depth = header_.bit_depth;
    const size_t pixel = header_.alpha ? 4 : 3;
    for (uint32_t x = 0; x < static_cast<uint32_t>(header_.width); ++x, out += pixel) {
        const unsigned index = depth == 8 ? in[x] : packed_sample(in, x, depth);
        if (index >= decoder.palette_entries)
            Error("  Error reading from file %s: %s\n", name_.c_str(), spng_strerror(SPNG_EPLTE_IDX));
        std::memcpy(out, decoder.palette[index], pixel);
    }
}

// libspng gives expanded 16-bit samples in the host's byte order; the rows'
// layout has them most significant first, as PGM and PPM store them.
void Png_Rows::to_big_endian()
{
    if (decoder_->format != SPNG_FMT_RGBA16 && decoder_->format != SPNG_FMT_GA16)
        return;
    if constexpr (std::endian::native == std::endian::little) {
        uint8_t *bytes = raw_.get();
        for (size_t at = 0; at + 1 < raw_bytes_; at += 2)
            std::swap(bytes[at], bytes[at + 1]);
    }
}

// The image data was decoded to its last row, and libspng skipped what
// follows the end of the zlib stream in the last IDAT chunk: the decoder
// stands at that chunk's CRC. It is given that CRC and any further IDAT
// chunks, which it checks, and nothing behind them (no text chunk is read):
// the end of what it is given, like the end of a file cut behind its image
// data, is the end of an image that holds every row.
void Png_Rows::finish_image()
{
    Source &source = decoder_->source;
    int64_t crc_at = source.file_position();
    std::vector<Source::Piece> pieces;
    if (crc_at >= 0) {
        int64_t position = crc_at + 4;
        uint8_t head[8];
        for (;;) {
            int64_t got = source.read_file(position, head, sizeof head);
            if (got < 0)
                fail(SPNG_IO_ERROR);
            if (got < 8 || !is_type(head + 4, "IDAT") || big_endian_32(head) > png_length_limit)
                break;
            position += 12 + int64_t{big_endian_32(head)};
        }
        pieces.push_back({crc_at, position - crc_at});
    }
    source.set_pieces(std::move(pieces));
    int code = spng_decode_chunks(decoder_->context.get());
    if (code != 0 && !(source.ended() && !source.read_errno()))
        fail(code);
    release();
}

const uint8_t *Png_Rows::row(int32_t y)
{
    if (closed_ || y < 0 || y >= header_.height || y < next_ - 1)
        throw std::logic_error("PNG rows asked for out of order");
    if (y >= held_)
        return nullptr;
    if (y >= next_) {
        if (!decoder_)
            start();
        // A file that ended while its chunks or its first filter byte were read.
        if (decoder_->source.ended()) {
            held_ = 0;
            release();
            return nullptr;
        }
        while (next_ <= y) {
            decode_next();
            if (done_)
                return nullptr;
        }
        if (layout_)
            expand_palette();
        else
            to_big_endian();
        if (next_ == header_.height)
            finish_image();
    }
    return layout_ ? layout_.get() : raw_.get();
}
