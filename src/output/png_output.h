// SPDX-License-Identifier: MIT
// PNG output: the chunks before the image data made by libspng, the image
// data filtered and deflated in bands on every core (output/png_bands.h),
// streamed to a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "images/png_input.h"
#include "output/png_bands.h"

struct spng_ctx;

// Takes the next length bytes of the PNG stream. Returns false when they
// could not be written, with errno telling why. It may also throw (the
// output's own Error()): the writer catches the exception where it would
// cross libspng's C code and throws it again from the call that was under way.
using Png_Sink = std::function<bool(const uint8_t *bytes, size_t length)>;

struct Png_Format {
    int32_t width = 0;   // both at least 1
    int32_t height = 0;
    int channels = 0;    // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
    int bit_depth = 0;   // 8 or 16

    uint64_t row_bytes() const
    {
        return static_cast<uint64_t>(width) * static_cast<uint64_t>(channels) * static_cast<uint64_t>(bit_depth / 8);
    }
};

// Of the colour chunks of a first input, those a PNG output of that colour
// kind (grey: 1 or 2 channels) copies: gAMA, cHRM and sRGB as they are, and
// iCCP when its profile describes the output's kind. Never both sRGB and
// iCCP: a profile that is copied wins, as the PNG format ranks it above sRGB.
Png_Chunks png_chunks_to_copy(const Png_Chunks &first, bool colour);

class Png_Writer {
public:
    // Writes nothing yet: the signature and the chunks before the image
    // data go to the sink with the first row. chunks are copied as
    // png_chunks_to_copy() selects them for the format's colour kind. The
    // sink is only called on the calling thread.
    Png_Writer(const Png_Format &format, const Png_Chunks &chunks, Png_Sink sink, const Png_Encoding &encoding = {});
    ~Png_Writer();
    Png_Writer(const Png_Writer &) = delete;
    Png_Writer &operator=(const Png_Writer &) = delete;

    // Encodes the next row: the format's row_bytes() bytes, in the layout of
    // png_input.h's rows (samples interleaved, 16-bit ones most significant
    // byte first). False when it failed; then failure() tells why, and
    // nothing more is written.
    bool write_row(const uint8_t *row);

    // Encodes the next length bytes of the raster, which may start and end
    // anywhere in a row: whole rows are encoded where they stand, and a row
    // split over calls is gathered first (one row of memory). False when it
    // failed, as write_row().
    bool write(const uint8_t *bytes, size_t length);

    // Ends the image data and writes the IEND chunk, once every row was
    // given. False when it failed, as write_row().
    bool finish();

    // Why the last call failed: the system's reason when the sink failed,
    // else the encoder's.
    const std::string &failure() const { return failure_; }

    // The bytes given to the sink so far.
    uint64_t written() const { return written_; }

private:
    struct Sink_Failed {};
    bool start();
    bool failed(int code);
    bool guarded(const std::function<void()> &step);
    static int write(spng_ctx *, void *user, void *bytes, size_t length) noexcept;
    void give(const uint8_t *bytes, size_t length);
    void put_band(const Deflated_Band &band);
    void put_chunk(const char *type, const uint8_t *head, size_t head_bytes, const uint8_t *bytes, size_t length,
                   uint32_t crc, const uint8_t *tail, size_t tail_bytes);

    Png_Format format_;
    Png_Chunks chunks_;
    Png_Sink sink_;
    Png_Encoding encoding_;
    std::unique_ptr<Png_Bands> bands_;  // from the first row on
    int32_t rows_ = 0;
    bool broken_ = false;
    int sink_errno_ = 0;
    bool sink_failed_ = false;
    std::exception_ptr thrown_;
    std::string failure_;
    uint64_t written_ = 0;
    std::unique_ptr<uint8_t[]> partial_;  // the start of a row split over calls to write()
    size_t partial_bytes_ = 0;
};

// Whether an output of this name is written as a PNG: a name that ends in
// ".png" in any case.
bool is_png_name(const std::string &name);
