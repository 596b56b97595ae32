// SPDX-License-Identifier: MIT
// A PNG tile's rows, decoded in order through libspng.
#include "images/png_rows.h"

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

// The decoder of one file, and what the rows' layout needs of its chunks.
struct Png_Rows::Decoder {
    explicit Decoder(int fd) : source(fd) {}
    Source source;
    Context context;
    uint8_t palette[256][4] = {};  // red, green, blue, alpha
    uint32_t palette_entries = 0;
    uint16_t key[3] = {};          // the tRNS key: grey, or red, green, blue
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
    } else if (header_.alpha && ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
        decoder_->key[0] = trns.gray;
    } else if (header_.alpha && ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR) {
        decoder_->key[0] = trns.red;
        decoder_->key[1] = trns.green;
        decoder_->key[2] = trns.blue;
    }

    size_t raw_bytes;
    code = spng_decoded_image_size(ctx, SPNG_FMT_RAW, &raw_bytes);
    if (code != 0) // LCOV_EXCL_BR_LINE: the header reader checked it
        fail(code); // LCOV_EXCL_LINE
    raw_bytes_ = raw_bytes / ihdr.height;
    raw_.reset(new uint8_t[raw_bytes_]);
    if (needs_layout(header_))
        layout_.reset(new uint8_t[header_.row_bytes()]);
    code = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE);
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

// Sample x of a row of 1, 2 or 4-bit samples.
inline unsigned packed_sample(const uint8_t *row, uint32_t x, unsigned depth)
{
    uint32_t bit = x * depth;
    return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

inline uint16_t sample_16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

}  // namespace

// Turns the row in raw_ into the rows' layout in layout_.
void Png_Rows::lay_out()
{
    const Decoder &decoder = *decoder_;
    const uint8_t *in = raw_.get();
    uint8_t *out = layout_.get();
    const uint32_t width = static_cast<uint32_t>(header_.width);
    const unsigned depth = header_.bit_depth;
    if (header_.colour_type == SPNG_COLOR_TYPE_INDEXED) {
        const size_t pixel = header_.alpha ? 4 : 3;
        for (uint32_t x = 0; x < width; ++x, out += pixel) {
            unsigned index = depth == 8 ? in[x] : packed_sample(in, x, depth);
            if (index >= decoder.palette_entries)
                Error("  Error reading from file %s: %s\n", name_.c_str(), spng_strerror(SPNG_EPLTE_IDX));
            std::memcpy(out, decoder.palette[index], pixel);
        }
    } else if (header_.colour_type == SPNG_COLOR_TYPE_GRAYSCALE && depth < 8) {
        const unsigned scale = 255 / ((1u << depth) - 1);
        for (uint32_t x = 0; x < width; ++x) {
            unsigned value = packed_sample(in, x, depth);
            *out++ = static_cast<uint8_t>(value * scale);
            if (header_.alpha)
                *out++ = value == decoder.key[0] ? 0 : 255;
        }
    } else if (depth == 8) {
        // Grey or RGB with a tRNS key.
        const size_t samples = header_.rgb ? 3 : 1;
        const uint8_t key[3] = {static_cast<uint8_t>(decoder.key[0]), static_cast<uint8_t>(decoder.key[1]),
                                static_cast<uint8_t>(decoder.key[2])};
        for (uint32_t x = 0; x < width; ++x, in += samples) {
            std::memcpy(out, in, samples);
            out[samples] = std::memcmp(in, key, samples) == 0 ? 0 : 255;
            out += samples + 1;
        }
    } else {
        // Grey or RGB at 16 bits with a tRNS key.
        const size_t samples = header_.rgb ? 3 : 1;
        for (uint32_t x = 0; x < width; ++x, in += 2 * samples) {
            bool keyed = true;
            for (size_t s = 0; s < samples; ++s)
                keyed = keyed && sample_16(in + 2 * s) == decoder.key[s];
            std::memcpy(out, in, 2 * samples);
            out[2 * samples] = out[2 * samples + 1] = keyed ? 0 : 255;
            out += 2 * samples + 2;
        }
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
            lay_out();
        if (next_ == header_.height)
            finish_image();
    }
    return layout_ ? layout_.get() : raw_.get();
}
