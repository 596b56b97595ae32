// The mosaic is produced in output order, row by row. Each row is a sequence
// of runs, one per tile column: the run's pixels are consecutive in one input,
// so it is fetched with one read (mostly from that tile's read-ahead window),
// converted to the output's pixel format in one tight loop and appended to a
// large output buffer. The bytes are exactly those of fetching every pixel
// with RGB_Pos_Input() and writing it in turn.
//
// Memory is fixed: the windows share one budget however many tile columns
// there are, and no buffer depends on the image size.
#include "mosaic/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "images/fetch.h"
#include "run/fatal.h"

namespace {

constexpr size_t output_buffer_bytes = size_t{1} << 20;
constexpr size_t scratch_bytes = size_t{256} << 10;
// The windows together hold at most window_memory_bytes. They aim at
// window_cache_bytes, so that rows read ahead are still in the processor's
// cache when they are converted, but each gets smallest_window_bytes while
// the memory allows.
constexpr size_t window_memory_bytes = size_t{2} << 20;
constexpr size_t window_cache_bytes = size_t{512} << 10;
constexpr size_t smallest_window_bytes = size_t{8} << 10;
// Reading ahead pays while the bytes skipped between the rows of a run cost
// less than another read would.
constexpr int64_t largest_read_ahead_gap = int64_t{16} << 10;
constexpr size_t largest_pixel_bytes = 6;
constexpr size_t page_bytes = 4096;

// The output stream with its own buffer. Every write is checked: a full disk
// or a closed pipe must not end in a reported success.
class Output {
public:
    Output(int fd, std::string name) : fd_(fd), name_(std::move(name)), buffer_(new uint8_t[output_buffer_bytes])
    {
        // Standard output may start inside a file (">>" or "1<>").
        off_t start = lseek(fd, 0, SEEK_CUR);
        position_ = start > 0 ? static_cast<uint64_t>(start) : 0;
    }

    // Room for at least `bytes` more (at most output_buffer_bytes).
    uint8_t *reserve(size_t bytes)
    {
        if (output_buffer_bytes - used_ < bytes)
            flush_whole_pages();
        if (output_buffer_bytes - used_ < bytes)
            flush();
        return buffer_.get() + used_;
    }
    void commit(size_t bytes) { used_ += bytes; }

    void put(const char *text)
    {
        size_t length = std::strlen(text);
        std::memcpy(reserve(length), text, length);
        commit(length);
    }

    // Writes all that is buffered.
    void flush()
    {
        write_out(used_);
        used_ = 0;
    }

    [[noreturn]] void fail() const { Error("  error writing output %s: %s\n", name_.c_str(), std::strerror(errno)); }

private:
    // Writes what is buffered up to the last page boundary of the file and
    // keeps the rest. Every later write then starts at a page boundary,
    // which the page cache takes with less work than a write that starts
    // or ends inside a page.
    void flush_whole_pages()
    {
        const size_t tail = (position_ + used_) % page_bytes;
        const size_t head = used_ - std::min(tail, used_);
        write_out(head);
        std::memmove(buffer_.get(), buffer_.get() + head, used_ - head);
        used_ -= head;
    }

    void write_out(size_t length)
    {
        size_t done = 0;
        while (done < length) {
            ssize_t wrote = ::write(fd_, buffer_.get() + done, length - done);
            if (wrote > 0) {
                done += static_cast<size_t>(wrote);
            } else if (wrote < 0 && errno == EINTR) {
                continue;
            } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd ready{fd_, POLLOUT, 0};
                poll(&ready, 1, -1);
            } else {
                if (wrote == 0)
                    errno = EIO;
                fail();
            }
        }
        position_ += length;
    }

    int fd_;
    std::string name_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t used_ = 0;
    uint64_t position_ = 0;  // stream position of buffer_[0]
};

// Pixel formats: samples per pixel and bytes per sample.
struct Format {
    int channels;
    int sample_bytes;
    size_t pixel_bytes() const { return static_cast<size_t>(channels * sample_bytes); }
};

using Convert = void (*)(const uint8_t *in, uint8_t *out, size_t pixels);

// Grey becomes three equal samples; a 1-byte sample becomes the byte and a
// zero byte; 2-byte samples are copied byte for byte. The output never has
// fewer channels or narrower samples than an input.
template <int InChannels, int InBytes, int OutChannels, int OutBytes>
void convert(const uint8_t *in, uint8_t *out, size_t pixels)
{
    if constexpr (InChannels == OutChannels && InBytes == OutBytes) {
        std::memcpy(out, in, pixels * InChannels * InBytes);
    } else if constexpr (InChannels == OutChannels) {
        // Only the sample width changes: each byte gains a zero high byte.
        const size_t samples = pixels * InChannels;
        for (size_t i = 0; i < samples; ++i) {
            out[2 * i] = in[i];
            out[2 * i + 1] = 0;
        }
    } else {
        // Grey into colour: the one sample three times, widened as needed.
        for (size_t i = 0; i < pixels; ++i) {
            uint8_t sample[OutBytes] = {};
            for (int b = 0; b < InBytes; ++b)
                sample[b] = in[i * InBytes + static_cast<size_t>(b)];
            for (int c = 0; c < 3; ++c)
                for (int b = 0; b < OutBytes; ++b)
                    out[i * 3 * OutBytes + static_cast<size_t>(c * OutBytes + b)] = sample[b];
        }
    }
}

Convert converter(Format in, Format out)
{
    const bool in_rgb = in.channels == 3, in_wide = in.sample_bytes == 2;
    if (out.channels == 3 && out.sample_bytes == 2)
        return in_rgb ? (in_wide ? convert<3, 2, 3, 2> : convert<3, 1, 3, 2>)
                      : (in_wide ? convert<1, 2, 3, 2> : convert<1, 1, 3, 2>);
    if (out.channels == 3)
        return in_rgb ? convert<3, 1, 3, 1> : convert<1, 1, 3, 1>;
    if (out.sample_bytes == 2)
        return in_wide ? convert<1, 2, 1, 2> : convert<1, 1, 1, 2>;
    return convert<1, 1, 1, 1>;
}

Format input_format(const Input_Image &image) { return {image.rgb ? 3 : 1, image.sample_bytes()}; }

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opening the output cuts it to length 0, and writing to it overwrites or
// appends; when it is one of the tiles, that tile would be destroyed.
void refuse_output_that_is_an_input(const struct stat &output, const std::string &name, const Input_Table &input_table)
{
    if (!S_ISREG(output.st_mode))
        return;
    for (const Input_Image &image : input_table) {
        struct stat input;
        if (fstat(image.stream.get(), &input) == 0 && same_file(input, output))
            Error("  output file %s is also an input file\n", name.c_str());
    }
}

class Mosaic_Writer {
public:
    Mosaic_Writer(const Input_Table &input_table, const Tiling &tiling, Output &output)
        : table_(input_table), tiling_(tiling), output_(output),
          out_format_{tiling.rgb_output ? 3 : 1, tiling.max_colors > 255 ? 2 : 1},
          scratch_(new uint8_t[scratch_bytes])
    {
        const size_t columns = static_cast<size_t>(tiling.tiles_across);
        const size_t capacity =
            std::min(std::max(window_cache_bytes / columns, smallest_window_bytes), window_memory_bytes / columns);
        windows_.reserve(columns);
        for (int32_t i = 0; i < tiling.tiles_across; ++i)
            windows_.emplace_back(capacity);
    }

    void write_row(int32_t row)
    {
        const int32_t tile_row = row / tiling_.tile_height;
        const int32_t y = row % tiling_.tile_height;
        // The last row of this band of tiles that the image uses.
        const int32_t last_y = std::min(tiling_.tile_height, tiling_.total_height - tile_row * tiling_.tile_height) - 1;
        for (int32_t tile_col = 0; tile_col < tiling_.tiles_across; ++tile_col) {
            const int64_t col = int64_t{tile_col} * tiling_.tile_width;
            const int64_t count = std::min<int64_t>(tiling_.tile_width, tiling_.total_width - col);
            const Input_Image &image = table_[static_cast<size_t>(tiling_.tile_at(col, row))];
            const int64_t x = image.partial ? col : 0;
            write_run(image, windows_[static_cast<size_t>(tile_col)], x, y, last_y, count);
        }
    }

private:
    // Pixels x to x + count - 1 of row y of image; the window may read ahead
    // as far as the same run in row last_y.
    void write_run(const Input_Image &image, Run_Window &window, int64_t x, int64_t y, int64_t last_y, int64_t count)
    {
        const Format in_format = input_format(image);
        const size_t in_bytes = in_format.pixel_bytes();
        const size_t out_bytes = out_format_.pixel_bytes();
        const Convert convert_run = converter(in_format, out_format_);
        const bool copy_as_is = in_bytes == out_bytes;
        const int64_t piece_pixels = static_cast<int64_t>(scratch_bytes / largest_pixel_bytes);

        int64_t read_limit = 0;
        int64_t row_bytes = int64_t{image.width} * static_cast<int64_t>(in_bytes);
        if (row_bytes - count * static_cast<int64_t>(in_bytes) <= largest_read_ahead_gap &&
            !pixel_position(image, x + count, last_y, read_limit))
            read_limit = 0;

        for (int64_t done = 0; done < count;) {
            const int64_t pixels = std::min(piece_pixels, count - done);
            const size_t length = static_cast<size_t>(pixels) * in_bytes;
            uint8_t *out = output_.reserve(static_cast<size_t>(pixels) * out_bytes);
            int64_t position;
            size_t valid = 0;
            const uint8_t *in = nullptr;
            if (pixel_position(image, x + done, y, position) && position <= INT64_MAX - static_cast<int64_t>(length))
                in = window.fetch(image, position, length, read_limit, copy_as_is ? out : scratch_.get(), valid);
            // A pixel that is not wholly in the file is black.
            const size_t whole = valid / in_bytes;
            if (whole > 0 && in != out)
                convert_run(in, out, whole);
            std::memset(out + whole * out_bytes, 0, (static_cast<size_t>(pixels) - whole) * out_bytes);
            output_.commit(static_cast<size_t>(pixels) * out_bytes);
            done += pixels;
        }
    }

    const Input_Table &table_;
    const Tiling &tiling_;
    Output &output_;
    const Format out_format_;
    std::unique_ptr<uint8_t[]> scratch_;
    std::vector<Run_Window> windows_;
};

void report_progress(int32_t row, int32_t total_height)
{
    if (total_height <= 100 || row % (total_height / 100) >= 2)
        return;
    // Extended precision, so that 58 of 200 shows 29 and 106 of 200 shows 52.
    long double fraction = static_cast<long double>(row) / static_cast<long double>(total_height);
    long double percent = fraction * 100;
    std::fprintf(stderr, "\r%d percent", static_cast<int>(percent));
}

}  // namespace

void write_mosaic(Input_Table &input_table, const Tiling &tiling, const Settings &settings)
{
    std::fputs("\n", stderr);

    File_Handle file;
    int fd = STDOUT_FILENO;
    std::string name = "<stdout>";
    if (settings.write_filename) {
        name = *settings.write_filename;
        struct stat existing;
        if (stat(name.c_str(), &existing) == 0)
            refuse_output_that_is_an_input(existing, name, input_table);
        file = File_Handle(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file.is_open())
            Error("  can't open file %s for writing\n", name.c_str());
        fd = file.get();
    } else {
        // Standard output redirected into a tile (">>" or "1<>") would
        // corrupt it just the same.
        struct stat standard_output;
        if (fstat(fd, &standard_output) == 0)
            refuse_output_that_is_an_input(standard_output, name, input_table);
    }
    std::fprintf(stderr, "Combining %d tiles into one image...\n", static_cast<int>(input_table.size()));

    Output output(fd, name);
    output.put(tiling.rgb_output ? "P6\n" : "P5\n");
    output.put(format_text("%d %d\n", tiling.total_width, tiling.total_height).c_str());
    output.put(format_text("%d\n", tiling.max_colors).c_str());

    Mosaic_Writer writer(input_table, tiling, output);
    for (int32_t row = 0; row < tiling.total_height; ++row) {
        writer.write_row(row);
        report_progress(row, tiling.total_height);
    }
    output.flush();
    if (file.is_open() && !file.close())
        output.fail();

    for (Input_Image &image : input_table)
        image.stream.close();
    input_table.clear();
    std::fputs("\nFinished!\n", stderr);
}
