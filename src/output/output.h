// SPDX-License-Identifier: MIT
// The output stream: the image's buffer, flushed in whole pages, the copies
// made inside the kernel, a pipe grown to take a buffer at a time, and the
// blocks of a file allocated up front. Where the stream goes, and how a
// finished file is put in place, is the destination's concern
// (output/destination.h). A PNG output encodes the raster as it is flushed
// and writes the encoder's stream instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/aligned_bytes.h"
#include "images/input.h"
#include "output/destination.h"
#include "output/png_output.h"

class Output {
public:
    // Opens write_filename, or standard output when it is absent, with a
    // buffer of buffer_bytes; closed_at_start as for Destination. Calls
    // Error() when the output is one of the inputs, would take the messages
    // too, or cannot be opened.
    Output(const std::optional<std::string> &write_filename, const Input_Table &input_table, unsigned closed_at_start,
           size_t buffer_bytes);
    // An output that was not finished gives back the blocks allocated past
    // what was written.
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Moves the buffer so that the next byte given lies at the same place
    // within a cache line as the byte at file_position of an input does in
    // the page cache. Rows read straight from that input into the buffer are
    // then copied between equally aligned places, which the processor's
    // string copy does much faster.
    void line_up(int64_t file_position);

    // Room for at least `bytes` more, at most the buffer's size.
    uint8_t *reserve(size_t bytes);
    size_t capacity() const { return capacity_; }
    void commit(size_t bytes) { used_ += bytes; }
    void put(const std::string &text);
    // Gives length bytes, as reserve() and commit() would, but writes the
    // whole pages among them straight from bytes instead of copying them
    // into the buffer first: for a caller that holds a large piece of the
    // image laid out already (a band of rows).
    void write_through(const uint8_t *bytes, size_t length);

    // From now on the bytes given are the raster of a PNG image of format,
    // in the rows' layout of png_input.h: each whole row is encoded as it is
    // flushed, the first input's chunks copied as Png_Writer copies them,
    // and only the encoder's stream reaches the output. Nothing is copied
    // inside the kernel then.
    void encode_png(const Png_Format &format, const Png_Chunks &chunks);
    bool is_png() const { return png_ != nullptr; }

    // Tells that `bytes` more will follow what was given so far. On ext4, a
    // new file that will replace the target, and a descriptor output that
    // is an empty file written from its start (standard output redirected
    // into a new file), have their blocks allocated for them at once, beyond
    // their end: the file system then need not reserve them page by page as
    // the writes come, and the image is laid out in one piece. A failed run
    // leaves nothing of a new file; the descriptor's file is cut back to
    // what was written on every ending the run sees (success, an error, a
    // signal that can be caught), so that only SIGKILL can leave blocks
    // beyond its end. An output written in place is never allocated so. A
    // pipe is made to hold up to a whole buffer, so that its reader takes
    // the image in fewer, larger pieces. Where the system cannot do either,
    // nothing happens.
    void expect(uint64_t bytes);

    // Copies length bytes of the file fd, from position on, to the output
    // inside the kernel, after what is buffered. Returns how many bytes were
    // copied: fewer, possibly none, when the kernel cannot copy (or no
    // longer can); the caller then writes the rest through the buffer.
    size_t copy_from(int fd, int64_t position, size_t length);
    // Whether the output is a pipe or a socket, where a copy inside the
    // kernel moves pages instead of copying bytes.
    bool is_pipe() const { return pipe_; }

    // Writes out what is buffered (and ends a PNG's stream), closes a named
    // output and puts it in place. Calls Error() when any of that fails.
    void finish();

    [[noreturn]] void fail() const;

private:
    bool may_allocate(const struct stat &info) const;
    // Gives back the blocks allocated past what was written into a file
    // that stays.
    void cut_back();
    void flush();
    void flush_whole_pages();
    void write_out(size_t length);
    void write_bytes(const uint8_t *bytes, size_t length);
    bool try_again(ssize_t result) const;

    Destination destination_;
    int fd_;
    Aligned_Bytes memory_;      // page-aligned, a cache line longer than the buffer
    uint8_t *buffer_ = nullptr;                // within memory_, as line_up() placed it
    size_t capacity_;
    size_t used_ = 0;
    uint64_t position_ = 0;  // stream position of buffer_[0]
    std::unique_ptr<Png_Writer> png_;  // the encoder of a PNG output
    bool trimming_ = false;  // blocks were allocated past the end of a file that stays
    bool pipe_ = false;
    bool kernel_copy_ = true;  // until sendfile() refuses
};
