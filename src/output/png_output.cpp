// SPDX-License-Identifier: MIT
// PNG output through libspng's progressive encoder.
//
// The encoder deflates each row as it comes and hands the sink whole chunks
// (IDAT chunks of its write buffer's size), so the memory is the deflate
// state, a few rows for the choice of filter, and that buffer, however large
// the image is.
#include "output/png_output.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <spng.h>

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

struct Png_Writer::Encoder {
    struct Free {
        void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
    };
    std::unique_ptr<spng_ctx, Free> context;
};

Png_Writer::Png_Writer(const Png_Format &format, const Png_Chunks &chunks, Png_Sink sink)
    : format_(format), chunks_(png_chunks_to_copy(chunks, format.channels >= 3)), sink_(std::move(sink))
{
}

Png_Writer::~Png_Writer() = default;

int Png_Writer::write(spng_ctx *, void *user, void *bytes, size_t length) noexcept
{
    Png_Writer &writer = *static_cast<Png_Writer *>(user);
    try {
        errno = 0;
        if (writer.sink_(static_cast<const uint8_t *>(bytes), length)) {
            writer.written_ += length;
            return 0;
        }
        writer.sink_errno_ = errno;
    } catch (...) {
        writer.thrown_ = std::current_exception();
    }
    writer.sink_failed_ = true;
    return SPNG_IO_ERROR;
}

// Records why the encoder returned code, and throws again what the sink
// threw. Always false.
bool Png_Writer::failed(int code)
{
    broken_ = true;
    encoder_.reset();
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

bool Png_Writer::start()
{
    encoder_ = std::make_unique<Encoder>();
    encoder_->context.reset(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_ctx *ctx = encoder_->context.get();
    if (!ctx) // LCOV_EXCL_BR_LINE
        throw std::bad_alloc(); // LCOV_EXCL_LINE
    int code = spng_set_png_stream(ctx, write, this);
    if (code == 0)
        code = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, png_compression_level);
    if (code == 0)
        code = spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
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
        code = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_RAW, SPNG_ENCODE_PROGRESSIVE);
    return code == 0 || failed(code);
}

bool Png_Writer::write_row(const uint8_t *row)
{
    if (broken_)
        return false;
    if (rows_ == format_.height) {
        failure_ = "more rows than the image has";
        return false;
    }
    if (!encoder_ && !start())
        return false;
    int code = spng_encode_row(encoder_->context.get(), row, static_cast<size_t>(format_.row_bytes()));
    if (code != 0 && !(code == SPNG_EOI && rows_ + 1 == format_.height))
        return failed(code);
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
    if (broken_ || !encoder_ || rows_ != format_.height || partial_bytes_ > 0) {
        if (failure_.empty())
            failure_ = "the image was not complete";
        return false;
    }
    int code = spng_encode_chunks(encoder_->context.get());
    if (code != 0)
        return failed(code);
    encoder_.reset();
    return true;
}

bool is_png_name(const std::string &name) { return ends_in_ignoring_case(name, ".png"); }
