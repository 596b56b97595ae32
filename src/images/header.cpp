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
// Where the raster begins: when the rest of the maximum value's line holds
// only blanks, carriage returns and comments, behind the line feed that ends
// it (at the end of the file when none does); so "255\n" and "255\r\n" both
// end the header at their line feed. Otherwise raster bytes follow on that
// line (a header written on one line), and the raster begins right behind
// the byte, or the comment, that ends the maximum value, as in Netpbm.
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

// The raster's offset, given the byte behind the maximum value's digits,
// which was the last one consumed.
int64_t raster_offset(Header_Source &source, int after)
{
    // Where Netpbm begins the raster: behind the one byte that ends the
    // number, or behind the comment that this byte begins.
    int64_t netpbm_start = source.consumed();
    int c = after;
    if (c == '#') {
        c = skip_comment(source, c);
        netpbm_start = source.consumed();
    }
    for (;;) {
        if (c < 0 || c == '\n')
            return source.consumed();  // behind the line feed, or the end of the file
        if (c == '#')
            c = skip_comment(source, c);
        else if (c == ' ' || c == '\r')
            c = source.next();
        else
            return netpbm_start;
    }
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

Image_Header read_header(int fd, mode_t type, [[maybe_unused]] int64_t file_bytes, const char *name)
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

    image.data_offset = raster_offset(source, after);
    return image;
}
