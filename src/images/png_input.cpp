// SPDX-License-Identifier: MIT
// PNG tiles, read through libspng.
//
// libspng reads through a callback that must deliver every byte asked for or
// fail; it never sees the descriptor. The callback reads by position from a
// list of pieces of the file, so that the decoder can skip the chunks it has
// no use for. The callback runs
// inside libspng's C code, which an exception must not cross: it records a
// failed read and returns an error code, and the C++ side turns that into the
// message once libspng has returned.
#include "images/png_input.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <spng.h>
#include <unistd.h>
#include <vector>

#include "base/fatal.h"

namespace {

constexpr uint8_t signature[png_signature_bytes] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint32_t png_length_limit = 0x7FFFFFFF;  // no chunk length beyond 2^31-1
constexpr int64_t to_end = -1;

uint32_t big_endian_32(const uint8_t *bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

bool is_type(const uint8_t *type, const char *name) { return std::memcmp(type, name, 4) == 0; }

// The bytes libspng reads, in order: pieces of the file.
class Source {
public:
    struct Piece {
        int64_t offset;
        int64_t length;  // to_end: up to the end of the file
    };

    explicit Source(int fd) : fd_(fd) {}

    void set_descriptor(int fd) { fd_ = fd; }
    void set_pieces(std::vector<Piece> pieces)
    {
        pieces_ = std::move(pieces);
        piece_ = 0;
        within_ = 0;
    }
    // Where the next byte comes from in the file, or -1 behind the last piece.
    int64_t file_position() const
    {
        return piece_ < pieces_.size() ? pieces_[piece_].offset + within_ : -1;
    }

    bool ended() const { return ended_; }
    int read_errno() const { return read_errno_; }

    static int read(spng_ctx *, void *user, void *dest, size_t length) noexcept
    {
        return static_cast<Source *>(user)->fill(static_cast<uint8_t *>(dest), length);
    }

    // Reads length bytes at position of the file into dest: how many it got,
    // fewer only at the end of the file, or -1 with read_errno_ set.
    int64_t read_file(int64_t position, uint8_t *dest, size_t length)
    {
        size_t got = 0;
        while (got < length) {
            ssize_t n = ::pread(fd_, dest + got, length - got, static_cast<off_t>(position) + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) // LCOV_EXCL_BR_LINE
                continue; // LCOV_EXCL_LINE
            if (n < 0) {
                read_errno_ = errno;
                return -1;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        return static_cast<int64_t>(got);
    }

private:
    int fill(uint8_t *dest, size_t length)
    {
        while (length > 0) {
            if (piece_ == pieces_.size()) {
                ended_ = true;
                return SPNG_IO_EOF;
            }
            const Piece &piece = pieces_[piece_];
            size_t take = length;
            if (piece.length != to_end && static_cast<uint64_t>(piece.length - within_) < take)
                take = static_cast<size_t>(piece.length - within_);
            int64_t got = read_file(piece.offset + within_, dest, take);
            if (got < 0)
                return SPNG_IO_ERROR;
            if (static_cast<size_t>(got) < take) {
                ended_ = true;
                return SPNG_IO_EOF;
            }
            dest += take;
            length -= take;
            within_ += static_cast<int64_t>(take);
            if (piece.length != to_end && within_ == piece.length) {
                ++piece_;
                within_ = 0;
            }
        }
        return 0;
    }

    int fd_;
    std::vector<Piece> pieces_{{0, to_end}};
    size_t piece_ = 0;
    int64_t within_ = 0;
    bool ended_ = false;
    int read_errno_ = 0;
};

// A decoder context, freed on every way out.
struct Context_Free {
    void operator()(spng_ctx *context) const { spng_ctx_free(context); }
};
using Context = std::unique_ptr<spng_ctx, Context_Free>;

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
[[noreturn]] void read_failure(const Source &source, const char *name, int code)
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

// Where a PNG stores its samples and where the rows' layout wants them differ
// for these files; the others are copied as they come.
bool needs_layout(const Png_Header &header)
{
    return header.bit_depth < 8 || header.colour_type == SPNG_COLOR_TYPE_INDEXED ||
           (header.alpha && (header.colour_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                             header.colour_type == SPNG_COLOR_TYPE_TRUECOLOR));
}

}  // namespace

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
