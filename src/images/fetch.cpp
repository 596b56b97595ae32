// SPDX-License-Identifier: MIT
#include "images/fetch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>

#include "base/fatal.h"

// Turns pixel coordinates into file positions and reads the bytes there with preadv(), which
// leaves the descriptor's offset alone. A plain read is a spread read of one piece, so retries,
// short reads and errors are handled in one loop. The window sits on top: it answers from its
// buffer when it can, else refills it from the requested position or reads past it into the
// caller's scratch.
bool pixel_position(const Input_Image &image, int64_t x, int64_t y, int64_t &position)
{
    int64_t index, offset;
    return !__builtin_mul_overflow(y, int64_t{image.width}, &index) &&
           !__builtin_add_overflow(index, x, &index) && index >= 0 &&
           !__builtin_mul_overflow(index, int64_t{image.pixel_bytes()}, &offset) &&
           !__builtin_add_overflow(offset, image.data_offset, &position);
}

size_t read_spread(const Input_Image &image, int64_t position, uint8_t *out, size_t stride, size_t piece, size_t count,
                   const Spread_Gap &gap)
{
    // The file holds a piece and its gap each period; the last gap is not read.
    const size_t period = piece + gap.bytes;
    if (count == 0 || piece == 0)
        return 0;
    constexpr size_t most_pieces = 1024;  // IOV_MAX on Linux
    iovec pieces[most_pieces];
    // Three pieces of 6 bytes with gaps of 2 make 3 * 8 - 2 = 22.
    const size_t total = count * period - gap.bytes;
    size_t done = 0;
    // A short read may stop inside a piece or gap; each round rebuilds the list from done.
    while (done < total) {
        // The pieces and gaps from the first byte not yet read on.
        size_t index = done / period, at = done % period, used = 0;
        while (index < count && used < most_pieces) {
            if (at < piece) {
                pieces[used++] = {out + index * stride + at, piece - at};
                at = piece;
            } else {
                // A gap larger than the room takes several entries, all overwriting the same
                // buffer.
                const size_t part = std::min(period - at, gap.room);
                pieces[used++] = {gap.buffer, part};
                at += part;
            }
            if (at == period || index + 1 == count) {
                ++index;
                at = 0;
            }
        }
        ssize_t got = preadv(image.stream.get(), pieces, static_cast<int>(used),
                             static_cast<off_t>(position) + static_cast<off_t>(done));
        // LCOV_EXCL_START: a read that fails
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            Error("  Error reading from file %s: %s\n", image.filename, std::strerror(errno));
        // LCOV_EXCL_STOP
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    // Gap bytes are not counted: with pieces of 6 and gaps of 2, done = 11 gives 1 * 6 + 3 = 9.
    return done / period * piece + std::min(done % period, piece);
}

size_t read_at(const Input_Image &image, int64_t position, uint8_t *buffer, size_t length)
{
    return read_spread(image, position, buffer, length, length, 1);
}

const uint8_t *Run_Window::fetch(const Input_Image &image, int64_t position, size_t length, int64_t read_limit,
                                 uint8_t *scratch, size_t &valid)
{
    const int64_t end = position + static_cast<int64_t>(length);
    if (owner_ == &image && position >= start_) {
        const int64_t held_end = start_ + static_cast<int64_t>(filled_);
        if (end <= held_end) {
            valid = length;
            return buffer_.get() + (position - start_);
        }
        // Behind the known end of the file there is nothing to read again.
        if (ends_file_ && position <= held_end) {
            // Without the test on position, this difference could be negative and wrap to a huge
            // size.
            valid = static_cast<size_t>(held_end - position);
            return buffer_.get() + (position - start_);
        }
    }

    // The request itself is covered even when it ends behind read_limit.
    const int64_t wanted = std::max(end, std::min(read_limit, position + static_cast<int64_t>(capacity_)));
    const size_t refill = static_cast<size_t>(wanted - position);
    // A refill that holds no more than this request gains nothing, so the window keeps its old
    // contents.
    if (refill > capacity_ || refill <= length) {
        valid = read_at(image, position, scratch, length);
        return scratch;
    }
    if (!buffer_)
        buffer_.reset(new uint8_t[capacity_]);
    owner_ = &image;
    start_ = position;
    filled_ = read_at(image, position, buffer_.get(), refill);
    // read_at() comes back short only at the end of the file.
    ends_file_ = filled_ < refill;
    valid = std::min(filled_, length);
    return buffer_.get();
}
