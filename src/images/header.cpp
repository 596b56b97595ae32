// SPDX-License-Identifier: MIT
// The tile header reader.
//
// A header is read as Netpbm reads it: the magic number, then the width, the
// height and the maximum sample value, each a run of decimal digits. White
// space (blank, tab, CR, LF, VT, FF) and comments, from a number sign to the
// next line feed or carriage return, may stand before each number, on any
// line. The one byte behind a number's digits ends it, whatever it is (a
// number sign there starts a comment that ends it). Each field is checked as
// soon as it is read, so the first fault found is the one reported.
//
// Where the raster begins: right behind the one byte that ends the maximum
// value, or behind the comment that byte begins, as in Netpbm, when raster
// bytes follow on that line (a header written on one line). When the rest of
// the line holds only white space and comments, the raster may begin there
// or behind the line feed that ends the line (at the end of the file when
// none does), so that "255\n", "255 \n" and "255\r\n" all end the header at
// their line feed; a file's length decides: behind the one byte when that
// makes the raster end exactly at the end of a regular file or a block
// device and the line feed's reading does not, else behind the line feed.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "images/header.h"

#include "base/fatal.h"

namespace {

// Sequential reads from the start of a tile, counting the bytes consumed so
// that the raster's offset is known without asking the file. A read error
// ends the run.
class Header_Source {
public:
    Header_Source(int fd, const char *name) : fd_(fd), name_(name) {}

    // The next byte, or -1 at the end of the file.
    int next()
    {
        if (pos_ == len_ && !fill())
            return -1;
        ++consumed_;
        return static_cast<unsigned char>(buffer_[pos_++]);
    }

    int64_t consumed() const { return consumed_; }

private:
    bool fill()
    {
        if (at_end_)
            return false;
        ssize_t got;
        do {
            got = ::read(fd_, buffer_, sizeof buffer_);
        } while (got < 0 && errno == EINTR); // LCOV_EXCL_BR_LINE
        if (got < 0) // LCOV_EXCL_BR_LINE
            Error("  Error reading from file %s: %s\n", name_, std::strerror(errno)); // LCOV_EXCL_LINE
        if (got == 0) {
            at_end_ = true;
            return false;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(got);
        return true;
    }

    int fd_;
    const char *name_;
    char buffer_[4096];
    size_t pos_ = 0;
    size_t len_ = 0;
    int64_t consumed_ = 0;
    bool at_end_ = false;
};

bool is_scan_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Past this a number stops growing, far outside the 32-bit range, so that
// the range checks refuse it instead of seeing it wrap.
constexpr int64_t saturated = int64_t{1} << 40;

int64_t add_digit(int64_t magnitude, int digit)
{
    return magnitude < saturated ? magnitude * 10 + digit : magnitude;
}

// Reads a comment that byte c (a number sign) begins, up to the line feed or
// carriage return that ends it; returns that byte, or -1 at the end of the
// file.
int skip_comment(Header_Source &source, int c)
{
    while (c >= 0 && c != '\n' && c != '\r')
        c = source.next();
    return c;
}

enum class Field { number, not_number, end_of_file };

// One header number, starting with byte c: white space and comments, an
// optional sign (which Netpbm does not write, and which lets a negative size
// get the range check's message), then digits. after is the byte behind the
// digits (-1 at the end of the file); it is consumed.
Field read_number(Header_Source &source, int c, int64_t &value, int &after)
{
    for (;;) {
        if (c == '#')
            c = skip_comment(source, c);
        else if (c >= 0 && is_scan_space(c))
            c = source.next();
        else
            break;
    }
    if (c < 0)
        return Field::end_of_file;
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = source.next();
    }
    if (c < '0' || c > '9')
        return Field::not_number;
    int64_t magnitude = 0;
    while (c >= '0' && c <= '9') {
        magnitude = add_digit(magnitude, c - '0');
        c = source.next();
    }
    value = negative ? -magnitude : magnitude;
    after = c;
    return Field::number;
}

// The byte where the scan for the next number starts, given the byte that
// ended the last one: that byte itself when it is white space or starts a
// comment, else the byte behind it (Netpbm takes any byte as a number's end).
int next_start(Header_Source &source, int after)
{
    if (after < 0 || after == '#' || is_scan_space(after))
        return after;
    return source.next();
}

// Where the raster may begin, given the byte behind the maximum value's
// digits, which was the last one consumed: where Netpbm begins it, behind
// that one byte or behind the comment it begins; and where the line reader
// begins it, behind the line feed that ends the maximum value's line (at the
// end of the file when none does), when the rest of that line holds only
// white space and comments. The two are the same when there is no doubt.
struct Raster_Starts {
    int64_t netpbm = 0;
    int64_t line_feed = 0;
};

Raster_Starts raster_starts(Header_Source &source, int after)
{
    Raster_Starts starts;
    starts.netpbm = source.consumed();
    int c = after;
    if (c == '#') {
        c = skip_comment(source, c);
        starts.netpbm = source.consumed();
    }
    // Behind a line feed, the end of the file, or any byte but white space
    // (which Netpbm takes as a number's end), both readings agree.
    if (c < 0 || c == '\n' || !is_scan_space(c)) {
        starts.line_feed = starts.netpbm;
        return starts;
    }
    for (c = source.next();;) {
        if (c < 0 || c == '\n') {
            starts.line_feed = source.consumed();  // behind the line feed, or the end of the file
            return starts;
        }
        if (c == '#') {
            c = skip_comment(source, c);
        } else if (is_scan_space(c)) {
            c = source.next();
        } else {
            starts.line_feed = starts.netpbm;  // raster bytes on the maximum value's line
            return starts;
        }
    }
}

// Where the raster begins when the two readings differ: Netpbm's, when the
// file's length shows that its raster ends exactly at the file's end while
// the line reader's does not; else the line reader's.
int64_t raster_offset(const Raster_Starts &starts, const Image_Header &image, mode_t type, int64_t file_bytes)
{
    if (starts.netpbm == starts.line_feed || (!S_ISREG(type) && !S_ISBLK(type)))
        return starts.line_feed;
    int64_t raster_bytes;
    if (__builtin_mul_overflow(int64_t{image.width} * image.height, image.pixel_bytes(), &raster_bytes))
        return starts.line_feed;  // no file holds it
    // The starts differ, so the raster cannot end at the file's end in both.
    return raster_bytes == file_bytes - starts.netpbm ? starts.netpbm : starts.line_feed;
}

int32_t clamp_to_int32(int64_t value)
{
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

Image_Header read_header(int fd, mode_t type, int64_t file_bytes, const char *name)
{
    // Pixels are later read by position; a pipe, socket or terminal cannot
    // do that, and reading its header first could wait for ever on a writer
    // that never stops. A regular file always can.
    if (!S_ISREG(type) && lseek(fd, 0, SEEK_CUR) < 0)
        Error("  Cannot seek in file %s.\n", name);

    Image_Header image;
    Header_Source source(fd, name);
    int magic[2] = {source.next(), source.next()};
    if (magic[0] < 0 || magic[1] < 0)
        Error("  Cannot read header of PPM image %s.", name);
    if (magic[0] != 'P')
        Error("  File %s is not in PPM format.", name);
    if (magic[1] != '5' && magic[1] != '6')
        Error("  File %s is not in PPM format (type %d).", name, magic[1]);
    image.rgb = magic[1] == '6';

    int64_t width = 0, height = 0;
    int after = -1;
    Field field = read_number(source, source.next(), width, after);
    if (field == Field::end_of_file)
        Error("  Error reading from file %s.\n", name);
    if (field != Field::number ||
        read_number(source, next_start(source, after), height, after) != Field::number)
        Error("  Cannot read width and height from PPM image %s.", name);
    if (width <= 0 || width > INT32_MAX || height <= 0 || height > INT32_MAX)
        Error("  Invalid width or height read from PPM image %s.", name);
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);

    int64_t colors = 0;
    field = read_number(source, next_start(source, after), colors, after);
    if (field == Field::end_of_file)
        Error("  Error reading from file %s.\n", name);
    if (field != Field::number)
        Error("  Cannot read color depth from PPM image %s.", name);
    if (colors < 1 || colors > 65535)
        Error("  Unsupported number of colors (%d) in PPM image %s.", clamp_to_int32(colors), name);
    image.colors = static_cast<int32_t>(colors);

    image.data_offset = raster_offset(raster_starts(source, after), image, type, file_bytes);
    return image;
}
