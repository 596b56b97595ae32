// SPDX-License-Identifier: MIT
#include "output/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/fatal.h"
#include "output/cleanup_signals.h"

namespace {

constexpr size_t page_bytes = 4096;
constexpr size_t cache_line_bytes = 64;
// Room for the longest header line.
constexpr size_t smallest_buffer_bytes = 64;

}  // namespace

Output::Output(const std::optional<std::string> &write_filename, const Input_Table &input_table,
               unsigned closed_at_start, size_t buffer_bytes)
    : destination_(write_filename, input_table, closed_at_start),
      fd_(destination_.fd()),
      capacity_(std::max(buffer_bytes, smallest_buffer_bytes)),
      position_(destination_.start())
{
    memory_ = aligned_bytes(page_bytes, capacity_ + cache_line_bytes);
    buffer_ = memory_.get();
    struct stat info;
    pipe_ = fd_ >= 0 && fstat(fd_, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

Output::~Output() { cut_back(); }

// The signals' handler then has nothing more to cut.
void Output::cut_back()
{
    if (!trimming_)
        return;
    release_blocks_past_end(fd_);
    Signals_Blocked blocked;
    trim_on_signal(-1);
    trimming_ = false;
}

// buffer_[0] stands for a position on a page boundary of the output: from
// the start for an output that starts at 0, and after the first write in
// any case. So a byte's place in a cache line follows from its position.
void Output::line_up(int64_t file_position)
{
    uint8_t *placed = memory_.get() + (static_cast<uint64_t>(file_position) - (position_ + used_)) % cache_line_bytes;
    std::memmove(placed, buffer_, used_);
    buffer_ = placed;
}

uint8_t *Output::reserve(size_t bytes)
{
    if (capacity_ - used_ < bytes)
        flush_whole_pages();
    if (capacity_ - used_ < bytes)
        flush();
    return buffer_ + used_;
}

void Output::encode_png(const Png_Format &format, const Png_Chunks &chunks)
{
    png_ = std::make_unique<Png_Writer>(format, chunks, [this](const uint8_t *bytes, size_t length) {
        write_bytes(bytes, length);
        return true;
    });
    kernel_copy_ = false;
}

void Output::write_through(const uint8_t *bytes, size_t length)
{
    // What is buffered is completed to a page boundary of the stream and
    // written first, so that the writes stay in whole pages; a PNG's encoder
    // takes its raster through the buffer only.
    const size_t to_page = (page_bytes - (position_ + used_) % page_bytes) % page_bytes;
    if (png_ || length < to_page + page_bytes || capacity_ - used_ < to_page) {
        while (length > 0) {
            const size_t step = std::min(length, std::max<size_t>(1, capacity_ / 2));
            std::memcpy(reserve(step), bytes, step);
            commit(step);
            bytes += step;
            length -= step;
        }
        return;
    }
    std::memcpy(buffer_ + used_, bytes, to_page);
    used_ += to_page;
    flush();
    const size_t whole = (length - to_page) / page_bytes * page_bytes;
    write_bytes(bytes + to_page, whole);
    position_ += whole;
    const size_t tail = length - to_page - whole;
    std::memcpy(reserve(tail), bytes + to_page + whole, tail);
    commit(tail);
}

void Output::put(const std::string &text)
{
    std::memcpy(reserve(text.size()), text.data(), text.size());
    commit(text.size());
}

// Only on ext4, where it was measured to pay: elsewhere it may not (btrfs,
// for one, stores what is written into allocated blocks uncompressed). A
// descriptor's file only while it holds nothing but what this run wrote from
// its start, so that cutting it back gives back only what this run
// allocated.
bool Output::may_allocate(const struct stat &info) const
{
    const bool own_file = destination_.is_new_file() ||
                          (destination_.is_descriptor() && S_ISREG(info.st_mode) && destination_.start() == 0 &&
                           static_cast<uint64_t>(info.st_size) == position_);
    struct statfs file_system;
    return own_file && fstatfs(fd_, &file_system) == 0 && file_system.f_type == EXT4_SUPER_MAGIC;
}

// Failures are left to the writes to report, also that of an image too
// large for any file. A pipe is only ever grown, and where the system
// refuses, it stays as it is.
void Output::expect(uint64_t bytes)
{
    struct stat info;
    const uint64_t start = position_ + used_;
    if (fstat(fd_, &info) != 0)
        return;
    if (may_allocate(info)) {
        if (destination_.is_descriptor() && !trimming_) {
            Signals_Blocked blocked;
            trim_on_signal(fd_);
            trimming_ = true;
        }
        if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start), static_cast<off_t>(bytes)) != 0) {
            // The writes tell whether the room is there.
        }
    } else if (S_ISFIFO(info.st_mode)) {
        const int room = static_cast<int>(std::min<uint64_t>(bytes, capacity_));
        if (fcntl(fd_, F_GETPIPE_SZ) < room && fcntl(fd_, F_SETPIPE_SZ, room) < 0) {
            // Beyond what the system lets this user have.
        }
    }
}

size_t Output::copy_from(int fd, int64_t position, size_t length)
{
    if (!kernel_copy_ || length == 0)
        return 0;
    flush();
    size_t done = 0;
    while (done < length) {
        off_t from = static_cast<off_t>(position) + static_cast<off_t>(done);
        const size_t piece = std::min<size_t>(length - done, size_t{1} << 30);
        const ssize_t copied = sendfile(fd_, fd, &from, piece);
        if (copied > 0) {
            done += static_cast<size_t>(copied);
            position_ += static_cast<uint64_t>(copied);
        } else if (try_again(copied)) {
            continue;
        } else {
            // A refusal (an output opened to append, say), or an input that
            // ends early: the buffered writer does the rest, and reports a
            // real write failure itself.
            if (copied < 0)
                kernel_copy_ = false;
            break;
        }
    }
    return done;
}

void Output::finish()
{
    flush();
    if (png_ && !png_->finish()) // LCOV_EXCL_BR_LINE: a write that fails throws
        Error("  error writing output %s: %s\n", destination_.name().c_str(), png_->failure().c_str()); // LCOV_EXCL_LINE
    cut_back();
    if (!destination_.put_in_place())
        fail();
}

void Output::fail() const
{
    const int error = errno;
    Error("  error writing output %s%s: %s\n", destination_.name().c_str(), destination_.held_in().c_str(),
          std::strerror(error));
}

void Output::flush()
{
    write_out(used_);
    used_ = 0;
}

// Writes what is buffered up to the last page boundary of the file and keeps
// the rest. Every later write then starts at a page boundary, which the page
// cache takes with less work than a write that starts or ends inside a page.
void Output::flush_whole_pages()
{
    const size_t tail = (position_ + used_) % page_bytes;
    const size_t head = used_ - std::min(tail, used_);
    write_out(head);
    std::memmove(buffer_, buffer_ + head, used_ - head);
    used_ -= head;
}

// Whether a write or copy that gave result should be made again: it was
// interrupted, or a non-blocking output was full, and now has room.
bool Output::try_again(ssize_t result) const
{
    if (result >= 0)
        return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd_, POLLOUT, 0};
        poll(&ready, 1, -1);
        return true;
    }
    return errno == EINTR;
}

// Of a PNG output, the bytes are the raster, which the encoder takes; it
// writes its stream with write_bytes().
void Output::write_out(size_t length)
{
    if (png_) {
        if (!png_->write(buffer_, length)) // LCOV_EXCL_BR_LINE: a write that fails throws
            Error("  error writing output %s: %s\n", destination_.name().c_str(), png_->failure().c_str()); // LCOV_EXCL_LINE
    } else {
        write_bytes(buffer_, length);
    }
    position_ += length;
}

void Output::write_bytes(const uint8_t *bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t wrote = ::write(fd_, bytes + done, length - done);
        if (wrote > 0) {
            done += static_cast<size_t>(wrote);
        } else if (!try_again(wrote)) {
            if (wrote == 0)
                errno = EIO;
            fail();
        }
    }
}
