// The output stream: where the image goes, its buffer, the copies made
// inside the kernel, and putting the finished file in place.
//
// A named output that is new, or a regular file with a single link, is
// written to a temporary file in the same directory and renamed over the
// name only when the last byte was written and the file closed without
// error: an interrupted or failed run leaves the old file as it was. Other
// outputs (standard output, devices, FIFOs, files with several links or
// none) are written in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "images/input.h"

class Output {
public:
    // Opens write_filename, or standard output when it is absent, with a
    // buffer of buffer_bytes. Calls Error() when the output is one of the
    // inputs or cannot be opened.
    Output(const std::optional<std::string> &write_filename, const Input_Table &input_table, size_t buffer_bytes);
    // Removes the temporary file of an output that was not finished.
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

    // Tells that `bytes` more will follow what was given so far. An empty
    // regular file on ext4 has its blocks allocated for them at once, beyond
    // its end: the file system then need not reserve them page by page as the
    // writes come, and the image is laid out in one piece. An output
    // written in place that is not finished gives back what it did not
    // fill. A pipe is made to hold up to a whole buffer, so that its reader
    // takes the image in fewer, larger pieces. Where the system cannot do
    // either, nothing happens.
    void expect(uint64_t bytes);

    // Copies length bytes of the file fd, from position on, to the output
    // inside the kernel, after what is buffered. Returns how many bytes were
    // copied: fewer, possibly none, when the kernel cannot copy (or no
    // longer can); the caller then writes the rest through the buffer.
    size_t copy_from(int fd, int64_t position, size_t length);

    // Writes out what is buffered, closes a named output and puts it in
    // place. Calls Error() when any of that fails.
    void finish();

    // Tells that a progress line on standard error is not ended yet, so
    // that an error message starts on a line of its own.
    void set_line_open() { line_open_ = true; }

    [[noreturn]] void fail() const;

private:
    void open_named(const std::string &name, const Input_Table &input_table);
    bool open_temporary(const std::string &target, const struct stat *existing);
    void flush();
    void flush_whole_pages();
    void write_out(size_t length);
    bool try_again(ssize_t result) const;

    File_Handle file_;
    int fd_ = -1;
    std::string name_;    // as the user named it, for messages
    std::string target_;  // the file the temporary file replaces
    struct Free {
        void operator()(uint8_t *memory) const { std::free(memory); }
    };
    std::unique_ptr<uint8_t[], Free> memory_;  // page-aligned, a cache line longer than the buffer
    uint8_t *buffer_ = nullptr;                // within memory_, as line_up() placed it
    size_t capacity_;
    size_t used_ = 0;
    uint64_t position_ = 0;  // stream position of buffer_[0]
    bool line_open_ = false;
    bool preallocated_ = false;  // blocks are allocated beyond what was written
    enum class Kernel_Copy { copy_file_range, sendfile, none } kernel_copy_ = Kernel_Copy::copy_file_range;
};
