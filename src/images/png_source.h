// SPDX-License-Identifier: MIT
// What the PNG header reader and the row decoder share: the bytes libspng
// reads, given by position from pieces of the file, and libspng's context.
//
// libspng reads through a callback that must deliver every byte asked for or
// fail; it never sees the descriptor. The callback reads by position from a
// list of pieces of the file, so that the decoder can skip the chunks it has
// no use for. The callback runs inside libspng's C code, which an exception
// must not cross: it records a failed read and returns an error code, and the
// C++ side turns that into the message once libspng has returned.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <spng.h>
#include <vector>

#include "base/read_full.h"
#include "images/png_header.h"

namespace png_detail {

constexpr uint8_t signature[png_signature_bytes] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint32_t png_length_limit = 0x7FFFFFFF;  // no chunk length beyond 2^31-1
constexpr int64_t to_end = -1;

inline uint32_t big_endian_32(const uint8_t *bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

inline bool is_type(const uint8_t *type, const char *name) { return std::memcmp(type, name, 4) == 0; }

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
        const int64_t got = read_full(fd_, position, dest, length);
        if (got < 0)
            read_errno_ = errno;
        return got;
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

Context new_decoder(Source &source);

// Ends the run for what made libspng return code while reading the file.
[[noreturn]] void read_failure(const Source &source, const char *name, int code);

// The header's fields from the IHDR and whether a tRNS chunk is present.
Png_Header header_of(const spng_ihdr &ihdr, bool trns);

// Reads a chunk that may be absent: false when it is, Error() on damage.
bool present(const Source &source, const char *name, int code);

// The format libspng is to decode the rows of the file in: SPNG_FMT_RAW
// where the file stores its samples as the rows' layout wants them, and for
// a palette's indices; else the expanded format of that layout.
int decode_format(const Png_Header &header);

}  // namespace png_detail
