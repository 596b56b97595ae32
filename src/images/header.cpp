// The tile header reader.
//
// The header is read line by line, the way fgets() with a 1024-byte buffer
// would: after the two magic bytes comes one line starting with the width and
// height, then one starting with the maximum sample value. Comments behind a
// number sign and lines left empty by them are skipped. Each field is checked
// right after it is read, in the order below, so the first fault found is the
// one reported.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "images/header.h"

#include "base/fatal.h"

namespace {

// Sequential reads from the start of a tile, counting the bytes consumed so
// that the raster's offset is known without asking the file. Works on pipes
// too, so that such an input gets as far as the seek check.
class Header_Source {
public:
    explicit Header_Source(int fd) : fd_(fd) {}

    // The next byte, or -1 at the end of the file or on a read error.
    int next()
    {
        if (pos_ == len_ && !fill())
            return -1;
        ++consumed_;
        return static_cast<unsigned char>(buffer_[pos_++]);
    }

    // Like fgets(piece, 1024, stream): up to and including the next line
    // feed, but at most 1023 bytes. False when nothing could be read or the
    // read failed.
    bool read_piece(std::string &piece)
    {
        piece.clear();
        while (piece.size() < 1023) {
            int byte = next();
            if (byte < 0) {
                if (failed_)
                    return false;
                break;
            }
            piece.push_back(static_cast<char>(byte));
            if (byte == '\n')
                break;
        }
        return !piece.empty();
    }

    int64_t consumed() const { return consumed_; }

private:
    bool fill()
    {
        if (failed_ || at_end_)
            return false;
        ssize_t got;
        do {
            got = ::read(fd_, buffer_, sizeof buffer_);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            (got < 0 ? failed_ : at_end_) = true;
            return false;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(got);
        return true;
    }

    int fd_;
    char buffer_[4096];
    size_t pos_ = 0;
    size_t len_ = 0;
    int64_t consumed_ = 0;
    bool failed_ = false;
    bool at_end_ = false;
};

// The next header line with its line feed and comment cut off; lines left
// empty are skipped. A line that holds only blanks or a carriage return is
// not empty and is returned for the caller's scan to refuse.
std::string next_header_line(Header_Source &source, const Input_Image &image)
{
    std::string piece;
    for (;;) {
        if (!source.read_piece(piece))
            Error("  Error reading from file %s.\n", image.filename.c_str());
        piece.resize(std::strlen(piece.c_str()));  // text ends at a zero byte
        size_t cut = piece.find_first_of("\n#");
        if (cut != std::string::npos)
            piece.resize(cut);
        if (!piece.empty())
            return piece;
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

bool is_scan_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool scan_decimal(const std::string &text, size_t &at, int64_t &value)
{
    size_t i = at;
    while (i < text.size() && is_scan_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    size_t digits_start = i;
    const int64_t saturated = int64_t{1} << 40;
    int64_t magnitude = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (magnitude < saturated)
            magnitude = magnitude * 10 + (text[i] - '0');
        ++i;
    }
    if (i == digits_start)
        return false;
    at = i;
    value = negative ? -magnitude : magnitude;
    return true;
}

void read_header(Input_Image &image)
{
    const char *name = image.filename.c_str();
    Header_Source source(image.stream.get());

    int magic[2] = {source.next(), source.next()};
    if (magic[0] < 0 || magic[1] < 0)
        Error("  Cannot read header of PPM image %s.", name);
    if (magic[0] != 'P')
        Error("  File %s is not in PPM format.", name);

    std::string line = next_header_line(source, image);
    size_t at = 0;
    int64_t width = 0, height = 0;
    if (!scan_decimal(line, at, width) || !scan_decimal(line, at, height))
        Error("  Cannot read width and height from PPM image %s.", name);
    if (width <= 0 || width > INT32_MAX || height <= 0 || height > INT32_MAX)
        Error("  Invalid width or height read from PPM image %s.", name);
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);

    line = next_header_line(source, image);
    at = 0;
    int64_t colors = 0;
    if (!scan_decimal(line, at, colors))
        Error("  Cannot read color depth from PPM image %s.", name);
    if (colors < 1 || colors > 65535)
        Error("  Unsupported number of colors (%d) in PPM image %s.", clamp_to_int32(colors), name);
    image.colors = static_cast<int32_t>(colors);

    // Pixels are later read by position; a pipe or terminal cannot do that,
    // and reading it anyway would silently give a wrong image. A regular
    // file always can.
    image.data_offset = source.consumed();
    if (!S_ISREG(image.identity.type) &&
        lseek(image.stream.get(), static_cast<off_t>(image.data_offset), SEEK_SET) != image.data_offset)
        Error("  Cannot seek in file %s.\n", name);

    if (magic[1] == '5')
        image.rgb = 0;
    else if (magic[1] == '6')
        image.rgb = 1;
    else
        Error("  File %s is not in PPM format (type %d).", name, magic[1]);
}
