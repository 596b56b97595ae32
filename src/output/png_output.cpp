// SPDX-License-Identifier: MIT
// PNG output: libspng writes the signature and the chunks before the image
// data, the bands (output/png_bands.h) the image data, put here in IDAT
// chunks, one for each band, as each band is done, so the memory is the
// bands in flight however large the image is.
#include "output/png_output.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <spng.h>
#include <zlib.h>

#include "output/output_name.h"

namespace {

uint8_t colour_type_of(int channels)
{
    switch (channels) {
    case 1:
        return SPNG_COLOR_TYPE_GRAYSCALE;
    case 2:
        return SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    case 3:
        return SPNG_COLOR_TYPE_TRUECOLOR;
    default:
        return SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    }
}

}  // namespace

Png_Chunks png_chunks_to_copy(const Png_Chunks &first, bool colour)
{
    Png_Chunks copied;
    copied.gamma = first.gamma;
    copied.chromaticities = first.chromaticities;
    if (first.profile &&
        profile_colour(first.profile->data) == (colour ? Profile_Colour::colour : Profile_Colour::grey))
        copied.profile = first.profile;
    else
        copied.srgb_intent = first.srgb_intent;
    return copied;
}

Png_Writer::Png_Writer(const Png_Format &format, const Png_Chunks &chunks, Png_Sink sink, const Png_Encoding &encoding)
    : format_(format), chunks_(png_chunks_to_copy(chunks, format.channels >= 3)), sink_(std::move(sink)),
      encoding_(encoding)
{
}

Png_Writer::~Png_Writer() = default;

int Png_Writer::write(spng_ctx *, void *user, void *bytes, size_t length) noexcept
{
    Png_Writer &writer = *static_cast<Png_Writer *>(user);
    try {
        writer.give(static_cast<const uint8_t *>(bytes), length);
        return 0;
    } catch (const Sink_Failed &) {
    } catch (...) {
        writer.thrown_ = std::current_exception();
    }
    return SPNG_IO_ERROR;
}

void Png_Writer::give(const uint8_t *bytes, size_t length)
{
    errno = 0;
    if (!sink_(bytes, length)) {
        sink_errno_ = errno;
        sink_failed_ = true;
        throw Sink_Failed{};
    }
    written_ += length;
}

// Records why libspng returned code, and throws again what the sink threw.
// Always false.
bool Png_Writer::failed(int code)
{
    broken_ = true;
    bands_.reset();
    if (thrown_) {
        std::exception_ptr thrown = thrown_;
        thrown_ = nullptr;
        std::rethrow_exception(thrown);
    }
    if (sink_failed_)
        failure_ = sink_errno_ ? std::strerror(sink_errno_) : "the output took no more bytes";
    else if (code == SPNG_EMEM) // LCOV_EXCL_BR_LINE
        throw std::bad_alloc(); // LCOV_EXCL_LINE
    else
        failure_ = spng_strerror(code);
    return false;
}

// Runs step, which gives the sink bytes: false when the sink refused them.
// Whatever fails, the writer is broken, its workers stopped, and what was
// thrown goes on.
bool Png_Writer::guarded(const std::function<void()> &step)
{
    try {
        step();
        return true;
    } catch (const Sink_Failed &) {
        return failed(SPNG_IO_ERROR);
    } catch (...) {
        broken_ = true;
        bands_.reset();
        throw;
    }
}

// The signature and the chunks before the image data, from libspng, which
// has no way to take image data compressed elsewhere: those chunks are this
// writer's own.
bool Png_Writer::start()
{
    struct Free {
        void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
    };
    std::unique_ptr<spng_ctx, Free> context(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_ctx *ctx = context.get();
    if (!ctx) // LCOV_EXCL_BR_LINE
        throw std::bad_alloc(); // LCOV_EXCL_LINE
    int code = spng_set_png_stream(ctx, write, this);
    spng_ihdr ihdr = {};
    ihdr.width = static_cast<uint32_t>(format_.width);
    ihdr.height = static_cast<uint32_t>(format_.height);
    ihdr.bit_depth = static_cast<uint8_t>(format_.bit_depth);
    ihdr.color_type = colour_type_of(format_.channels);
    if (code == 0)
        code = spng_set_ihdr(ctx, &ihdr);
    if (code == 0 && chunks_.gamma)
        code = spng_set_gama_int(ctx, *chunks_.gamma);
    if (code == 0 && chunks_.chromaticities) {
        const Png_Chunks::Chromaticities &c = *chunks_.chromaticities;
        spng_chrm_int chrm = {c.white_x, c.white_y, c.red_x, c.red_y, c.green_x, c.green_y, c.blue_x, c.blue_y};
        code = spng_set_chrm_int(ctx, &chrm);
    }
    if (code == 0 && chunks_.srgb_intent)
        code = spng_set_srgb(ctx, *chunks_.srgb_intent);
    if (code == 0 && chunks_.profile) {
        spng_iccp iccp = {};
        std::memcpy(iccp.profile_name, chunks_.profile->name.c_str(),
                    std::min(chunks_.profile->name.size() + 1, sizeof iccp.profile_name - 1));
        iccp.profile_len = chunks_.profile->data.size();
        iccp.profile = chunks_.profile->data.data();
        code = spng_set_iccp(ctx, &iccp);
    }
    if (code == 0)
        code = spng_encode_chunks(ctx);
    if (code != 0)
        return failed(code);
    const size_t pixel_bytes = static_cast<size_t>(format_.channels * format_.bit_depth / 8);
    bands_ = std::make_unique<Png_Bands>(static_cast<size_t>(format_.row_bytes()), pixel_bytes, format_.height,
                                         encoding_, [this](const Deflated_Band &band) { put_band(band); });
    return true;
}

namespace {

void put_big_endian(uint8_t *out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// The most data one chunk is given here; the format allows 2^31 - 1 bytes.
constexpr size_t largest_chunk = size_t{1} << 30;

}  // namespace

// A chunk of type whose data is head, bytes and tail; crc is the crc32 of
// bytes. Data longer than a chunk holds goes in several, head in the first
// and tail in the last, each piece's crc32 reckoned here.
void Png_Writer::put_chunk(const char *type, const uint8_t *head, size_t head_bytes, const uint8_t *bytes,
                           size_t length, uint32_t crc, const uint8_t *tail, size_t tail_bytes)
{
    const bool split = length > largest_chunk;
    do {
        const size_t piece = std::min(length, largest_chunk);
        const size_t after = piece == length ? tail_bytes : 0;
        uint8_t start[8 + 2];
        put_big_endian(start, static_cast<uint32_t>(head_bytes + piece + after));
        std::memcpy(start + 4, type, 4);
        if (head_bytes > 0)
            std::memcpy(start + 8, head, head_bytes);
        uLong sum = crc32(0, start + 4, static_cast<uInt>(4 + head_bytes));
        sum = crc32_combine(sum, split ? crc32_z(0, bytes, piece) : crc, static_cast<z_off_t>(piece));
        uint8_t end[4 + 4];
        if (after > 0)
            std::memcpy(end, tail, after);
        sum = crc32(sum, end, static_cast<uInt>(after));
        put_big_endian(end + after, static_cast<uint32_t>(sum));
        give(start, 8 + head_bytes);
        if (piece > 0)
            give(bytes, piece);
        give(end, after + 4);
        bytes += piece;
        length -= piece;
        head_bytes = 0;
    } while (length > 0);
}

// A band's piece of the zlib stream, as IDAT chunks: the stream's header
// before the first (deflate with a 32 KiB window at the default level, as
// zlib writes it for level 6), its Adler-32 after the last.
void Png_Writer::put_band(const Deflated_Band &band)
{
    static const uint8_t zlib_header[2] = {0x78, 0x9c};
    uint8_t adler[4];
    put_big_endian(adler, band.adler);
    put_chunk("IDAT", zlib_header, band.first ? 2 : 0, band.bytes, band.length, band.crc, adler, band.last ? 4 : 0);
}

bool Png_Writer::write_row(const uint8_t *row)
{
    if (broken_)
        return false;
    if (rows_ == format_.height) {
        failure_ = "more rows than the image has";
        return false;
    }
    if (!bands_ && !start())
        return false;
    if (!guarded([&] { bands_->add_row(row); }))
        return false;
    ++rows_;
    return true;
}

bool Png_Writer::write(const uint8_t *bytes, size_t length)
{
    const size_t row_bytes = static_cast<size_t>(format_.row_bytes());
    if (partial_bytes_ > 0) {
        const size_t take = std::min(length, row_bytes - partial_bytes_);
        std::memcpy(partial_.get() + partial_bytes_, bytes, take);
        partial_bytes_ += take;
        bytes += take;
        length -= take;
        if (partial_bytes_ < row_bytes)
            return true;
        partial_bytes_ = 0;
        if (!write_row(partial_.get()))
            return false;
    }
    for (; length >= row_bytes; bytes += row_bytes, length -= row_bytes)
        if (!write_row(bytes))
            return false;
    if (length > 0) {
        if (!partial_)
            partial_.reset(new uint8_t[row_bytes]);
        std::memcpy(partial_.get(), bytes, length);
        partial_bytes_ = length;
    }
    return true;
}

bool Png_Writer::finish()
{
    if (broken_ || !bands_ || rows_ != format_.height || partial_bytes_ > 0) {
        if (failure_.empty())
            failure_ = "the image was not complete";
        return false;
    }
    return guarded([&] {
        bands_->finish();
        bands_.reset();
        put_chunk("IEND", nullptr, 0, nullptr, 0, 0, nullptr, 0);
    });
}

bool is_png_name(const std::string &name) { return ends_in_ignoring_case(name, ".png"); }
