// SPDX-License-Identifier: MIT
#include "output/gathered_writes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>

namespace {

// What one pwritev may take (IOV_MAX on Linux).
constexpr size_t most_pieces = 1024;
// Beyond this, copied bytes are written out rather than held.
constexpr size_t most_copied = size_t{64} << 10;

}  // namespace

bool Gathered_Writes::add(const void *bytes, size_t length, uint64_t position, bool kept)
{
    if (error_)
        return false;
    if (length == 0)
        return true;
    if (position != end_ || pieces_.size() == most_pieces || (!kept && copies_.size() + length > most_copied)) {
        if (!flush())
            return false;
        position_ = end_ = position;
    }
    const uint8_t *const from = static_cast<const uint8_t *>(bytes);
    if (kept || length > most_copied) {
        // A piece too long to copy goes out at once, with what is before it.
        pieces_.push_back({from, 0, length});
        end_ += length;
        return kept || flush();
    }
    pieces_.push_back({nullptr, copies_.size(), length});
    copies_.insert(copies_.end(), from, from + length);
    end_ += length;
    return true;
}

bool Gathered_Writes::flush()
{
    if (error_)
        return false;
    iovec pieces[most_pieces];
    size_t count = 0;
    for (const Piece &piece : pieces_)
        pieces[count++] = {const_cast<uint8_t *>(piece.kept ? piece.kept : copies_.data() + piece.at), piece.length};
    iovec *next = pieces;
    uint64_t position = position_;
    while (count > 0) {
        const ssize_t put = pwritev(fd_, next, static_cast<int>(std::min(count, most_pieces)),
                                    static_cast<off_t>(start_ + position));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            error_ = put < 0 ? errno : ENOSPC;
            return false;
        }
        // Past the pieces written whole, into the one written in part.
        position += static_cast<uint64_t>(put);
        size_t done = static_cast<size_t>(put);
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<uint8_t *>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    pieces_.clear();
    copies_.clear();
    position_ = end_;
    return true;
}
