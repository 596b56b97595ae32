// The mosaic is produced in output order, row by row. Each row is a sequence
// of runs, one per tile column: the run's pixels are consecutive in one input.
// Where every run of a band is in the output's format and the rows of each
// lie close together in its file (a grid of tiles cut to size, or full-size
// region renders), the band's rows of each tile are read with one preadv()
// straight into their places in the output buffer, the bytes between them
// into the scratch buffer. Other runs are fetched with one read (mostly from
// that tile column's read-ahead window), converted to the output's pixel
// format in one tight loop and appended to the output buffer.
// A PNG input gives its runs from its rows as they are decoded, in order,
// one decoder for each input, released behind its cell's last row.
// Where a band of rows is one stretch of bytes of its input in the output's
// format (a strip as wide as the image), it is copied inside the kernel
// instead. Every way gives exactly the bytes of reading every pixel on its
// own, from where the placement table puts it, and writing it in turn.
//
// Memory is fixed: the windows share one budget however many tile columns
// there are, and no buffer depends on the image size.
#include "mosaic/writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "base/fatal.h"
#include "images/fetch.h"
#include "images/png_input.h"
#include "mosaic/pixels.h"

namespace {

constexpr size_t largest_pixel_bytes = 8;  // 16-bit RGBA

// Pixel formats: samples per pixel and bytes per sample. An even number of
// samples ends with alpha, which only a PNG input and a PNG output have.
struct Format {
    int channels;
    int sample_bytes;
    size_t pixel_bytes() const { return static_cast<size_t>(channels * sample_bytes); }
    bool operator==(const Format &) const = default;
};

using Convert = void (*)(const uint8_t *in, uint8_t *out, size_t pixels);

// Grey becomes three equal samples; a 1-byte sample becomes a zero byte and
// the byte, so that it keeps its value in a 2-byte output (most significant
// byte first); 2-byte samples are copied byte for byte. The output never has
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
            out[2 * i] = 0;
            out[2 * i + 1] = in[i];
        }
    } else {
        // Grey into colour: the one sample three times, widened as needed.
        for (size_t i = 0; i < pixels; ++i) {
            uint8_t sample[OutBytes] = {};
            for (int b = 0; b < InBytes; ++b)
                sample[OutBytes - InBytes + b] = in[i * InBytes + static_cast<size_t>(b)];
            for (int c = 0; c < 3; ++c)
                for (int b = 0; b < OutBytes; ++b)
                    out[i * 3 * OutBytes + static_cast<size_t>(c * OutBytes + b)] = sample[b];
        }
    }
}

Convert converter(Format in, Format out)
{
    if (in.channels % 2 == 0 || out.channels % 2 == 0)
        return pixel_converter(in.channels, in.sample_bytes, out.channels, out.sample_bytes);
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

Format input_format(const Input_Image &image)
{
    return {image.png ? image.png->channels() : image.rgb ? 3 : 1, image.sample_bytes()};
}

// The file position of a stretch of `bytes` bytes from pixel (x, y) of
// image. False when the stretch does not end within 64 bits: it then lies
// behind any file, and is black.
bool stretch_position(const Input_Image &image, int64_t x, int64_t y, int64_t bytes, int64_t &position)
{
    return pixel_position(image, x, y, position) && position <= INT64_MAX - bytes;
}

// A PNG output keeps the inputs' alpha channel.
Format output_format(const Tiling &tiling, bool png)
{
    return {(tiling.rgb_output ? 3 : 1) + (png && tiling.alpha ? 1 : 0), tiling.max_colors > 255 ? 2 : 1};
}

// The pixels of one output row that come from one tile column: count pixels
// from (x, y) of input number `input`. The rows of the same run down to
// last_y follow in later output rows.
struct Run {
    size_t input;
    int64_t x, y, last_y, count;
};

class Mosaic_Writer {
public:
    Mosaic_Writer(const Input_Table &input_table, const Tiling &tiling, Output &output, const Buffer_Sizes &sizes)
        : table_(input_table), tiling_(tiling), output_(output), sizes_(sizes),
          out_format_(output_format(tiling, output.is_png())),
          scratch_bytes_(std::max(sizes_.scratch, largest_pixel_bytes)), scratch_(new uint8_t[scratch_bytes_]),
          // A piece of a run fits the scratch buffer and the output buffer
          // in any pixel format.
          piece_pixels_(std::max<int64_t>(
              1, static_cast<int64_t>(std::min(sizes_.scratch, sizes_.output) / largest_pixel_bytes))),
          missing_(input_table.size(), 0), png_rows_(input_table.size())
    {
        const size_t columns = static_cast<size_t>(tiling.tiles_across());
        const size_t capacity = std::min(std::max(sizes_.window_cache / columns, sizes_.smallest_window),
                                         sizes_.window_memory / columns);
        int64_t first;
        const Run run = run_at(0, 0);
        if (!table_[run.input].png && pixel_position(table_[run.input], run.x, run.y, first))
            output_.line_up(first);
        windows_.reserve(columns);
        for (int32_t i = 0; i < tiling.tiles_across(); ++i)
            windows_.emplace_back(capacity);
    }

    // Writes the output rows from `row` on: one row, as many rows of a band
    // as one kernel copy takes, or as many as the output buffer holds when
    // they are read straight into it. Returns how many rows were written.
    int32_t write_rows(int32_t row)
    {
        if (tiling_.tiles_across() == 1) {
            const Run run = run_at(0, row);
            const int64_t row_bytes = run.count * static_cast<int64_t>(out_format_.pixel_bytes());
            const int64_t rows = std::min(run.last_y - run.y + 1,
                                          std::max<int64_t>(1, static_cast<int64_t>(sizes_.kernel_copy) / row_bytes));
            if (is_one_stretch(run) && rows * row_bytes >= static_cast<int64_t>(sizes_.smallest_kernel_copy)) {
                copy_band(run, rows);
                return static_cast<int32_t>(rows);
            }
        }
        if (const int64_t rows = rows_to_read_in_place(row); rows > 1) {
            read_rows(row, rows);
            return static_cast<int32_t>(rows);
        }
        for (int32_t tile_col = 0; tile_col < tiling_.tiles_across(); ++tile_col)
            write_run(run_at(tile_col, row), static_cast<size_t>(tile_col));
        return 1;
    }

    // The pixels of each input written black because its file ends before
    // them or could not be read, by input number.
    const std::vector<int64_t> &missing() const { return missing_; }

private:
    // The run of tile column tile_col in output row `row`, from the cell
    // that holds it.
    Run run_at(int32_t tile_col, int32_t row) const
    {
        const Placement &placement = tiling_.placement;
        const size_t band = placement.row_at(row);
        const Span &rows = placement.rows[band];
        const Cell &cell = placement.cell(static_cast<size_t>(tile_col), band);
        Run run;
        run.input = cell.input;
        run.x = cell.x;
        run.y = cell.y + (row - rows.start);
        run.last_y = cell.y + rows.size - 1;
        run.count = placement.columns[static_cast<size_t>(tile_col)].size;
        return run;
    }

    // Whether the run spans whole rows of its input in the output's format:
    // its rows down to last_y are then one stretch of the file, to be copied
    // as it stands.
    bool is_one_stretch(const Run &run) const
    {
        const Input_Image &image = table_[run.input];
        return image.width == run.count && in_file_as_is(image);
    }

    // Whether the input's file holds its pixels in the output's format: a
    // PGM or PPM of the output's samples (a PNG's rows must be decoded).
    bool in_file_as_is(const Input_Image &image) const { return !image.png && input_format(image) == out_format_; }

    // The bytes of the run's input between the end of the run in one row and
    // its start in the next.
    int64_t gap_bytes(const Run &run) const
    {
        const Input_Image &image = table_[run.input];
        return (int64_t{image.width} - run.count) * image.pixel_bytes();
    }

    // How many output rows from `row` on can be read straight into the
    // output buffer: as many as it holds, down to the end of the band of
    // tiles, when the run of every tile column is in the output's format
    // with short gaps between its rows. 0 when not.
    int64_t rows_to_read_in_place(int32_t row) const
    {
        const int64_t row_bytes = int64_t{tiling_.total_width} * static_cast<int64_t>(out_format_.pixel_bytes());
        int64_t rows = static_cast<int64_t>(output_.capacity()) / row_bytes;
        for (int32_t tile_col = 0; tile_col < tiling_.tiles_across() && rows > 0; ++tile_col) {
            const Run run = run_at(tile_col, row);
            const int64_t gap = gap_bytes(run);
            if (!in_file_as_is(table_[run.input]) || gap < 0 || gap > sizes_.largest_read_ahead_gap)
                return 0;
            rows = std::min(rows, run.last_y - run.y + 1);
        }
        return rows;
    }

    // Output rows row to row + rows - 1, each tile column's with one
    // read_spread(). A pixel not wholly in its file is black.
    void read_rows(int32_t row, int64_t rows)
    {
        const size_t pixel_bytes = out_format_.pixel_bytes();
        const size_t row_bytes = static_cast<size_t>(tiling_.total_width) * pixel_bytes;
        uint8_t *out = output_.reserve(static_cast<size_t>(rows) * row_bytes);
        for (int32_t tile_col = 0; tile_col < tiling_.tiles_across(); ++tile_col) {
            const Run run = run_at(tile_col, row);
            const size_t run_bytes = static_cast<size_t>(run.count) * pixel_bytes;
            const int64_t pixels = rows * run.count;
            const int64_t left = tiling_.placement.columns[static_cast<size_t>(tile_col)].start;
            uint8_t *column = out + static_cast<size_t>(left) * pixel_bytes;
            const Spread_Gap gap{static_cast<size_t>(gap_bytes(run)), scratch_.get(), scratch_bytes_};
            const int64_t span = (rows - 1) * static_cast<int64_t>(run_bytes + gap.bytes) + static_cast<int64_t>(run_bytes);
            int64_t position;
            size_t got = 0;
            if (stretch_position(table_[run.input], run.x, run.y, span, position))
                got = read_spread(table_[run.input], position, column, row_bytes, run_bytes, static_cast<size_t>(rows), gap);
            const size_t whole = got / pixel_bytes;
            for (size_t at = whole * pixel_bytes; at < static_cast<size_t>(pixels) * pixel_bytes;) {
                const size_t in_run = at % run_bytes;
                std::memset(column + at / run_bytes * row_bytes + in_run, 0, run_bytes - in_run);
                at += run_bytes - in_run;
            }
            missing_[run.input] += pixels - static_cast<int64_t>(whole);
        }
        output_.commit(static_cast<size_t>(rows) * row_bytes);
    }

    // Rows y to y + rows - 1 of a run that is one stretch. What the file
    // holds of it is copied inside the kernel; what the copy leaves, and what lies
    // behind the end of the file, goes through the run writer.
    void copy_band(const Run &run, int64_t rows)
    {
        const Input_Image &image = table_[run.input];
        const int64_t pixel_bytes = image.pixel_bytes();
        const int64_t pixels = rows * run.count;
        int64_t copied_pixels = 0;
        int64_t start;
        if (pixel_position(image, run.x, run.y, start) && S_ISREG(image.identity.type)) {
            const int64_t held = std::clamp<int64_t>(image.file_bytes - start, 0, pixels * pixel_bytes);
            const size_t copied = output_.copy_from(image.stream.get(), start, static_cast<size_t>(held - held % pixel_bytes));
            copied_pixels = static_cast<int64_t>(copied) / pixel_bytes;
            // LCOV_EXCL_START: a copy that stops inside a pixel, as of a file cut short meanwhile
            if (const size_t part = copied % static_cast<size_t>(pixel_bytes)) {
                finish_pixel(run.input, start + static_cast<int64_t>(copied), static_cast<size_t>(pixel_bytes) - part);
                ++copied_pixels;
            }
            // LCOV_EXCL_STOP
        }
        for (int64_t r = copied_pixels / run.count; r < rows; ++r) {
            const int64_t skip = r == copied_pixels / run.count ? copied_pixels % run.count : 0;
            write_run({run.input, run.x + skip, run.y + r, run.last_y, run.count - skip}, 0);
        }
    }

    // The copy stopped inside a pixel: its other bytes follow from the file.
    // LCOV_EXCL_START: see copy_band()
    void finish_pixel(size_t input, int64_t position, size_t bytes)
    {
        uint8_t *out = output_.reserve(bytes);
        const size_t got = read_at(table_[input], position, out, bytes);
        if (got < bytes) {
            std::memset(out + got, 0, bytes - got);
            ++missing_[input];
        }
        output_.commit(bytes);
    }
    // LCOV_EXCL_STOP

    // The row of a PNG input that holds the run, decoded: the rows above it
    // are decoded and dropped. Null when the file does not hold it.
    const uint8_t *png_row(const Run &run)
    {
        const Input_Image &image = table_[run.input];
        std::unique_ptr<Png_Rows> &rows = png_rows_[run.input];
        if (!rows) {
            rows = std::make_unique<Png_Rows>(*image.png, image.filename);
            rows->set_descriptor(image.stream.get());
        }
        return run.y < image.height ? rows->row(static_cast<int32_t>(run.y)) : nullptr;
    }

    // The run's pixels, in pieces of what the scratch buffer holds: from a
    // PNG input's decoded row, else through the read-ahead window of its
    // tile column when the gaps between its rows are short, else with one
    // read each. The window may read ahead as far as the same run in row
    // last_y.
    void write_run(const Run &run, size_t tile_col)
    {
        const Input_Image &image = table_[run.input];
        const uint8_t *const decoded = image.png ? png_row(run) : nullptr;
        const Format in_format = input_format(image);
        const size_t in_bytes = in_format.pixel_bytes();
        const size_t out_bytes = out_format_.pixel_bytes();
        const Convert convert_run = converter(in_format, out_format_);
        const bool copy_as_is = in_format == out_format_;

        int64_t read_limit = 0;
        const int64_t row_bytes = int64_t{image.width} * static_cast<int64_t>(in_bytes);
        const int64_t run_bytes = run.count * static_cast<int64_t>(in_bytes);
        const bool read_ahead = !image.png && row_bytes - run_bytes <= sizes_.largest_read_ahead_gap &&
                                pixel_position(image, run.x + run.count, run.last_y, read_limit);

        for (int64_t done = 0; done < run.count;) {
            const int64_t pixels = std::min(piece_pixels_, run.count - done);
            const size_t length = static_cast<size_t>(pixels) * in_bytes;
            uint8_t *out = output_.reserve(static_cast<size_t>(pixels) * out_bytes);
            int64_t position;
            size_t valid = 0;
            const uint8_t *in = nullptr;
            uint8_t *target = copy_as_is ? out : scratch_.get();
            if (image.png) {
                // The decoded row holds the pixels from run.x + done to its width.
                const int64_t held = decoded ? std::clamp<int64_t>(image.width - run.x - done, 0, pixels) : 0;
                in = held > 0 ? decoded + (run.x + done) * static_cast<int64_t>(in_bytes) : decoded;
                valid = static_cast<size_t>(held) * in_bytes;
            } else if (stretch_position(image, run.x + done, run.y, static_cast<int64_t>(length), position)) {
                if (read_ahead) {
                    in = windows_[tile_col].fetch(image, position, length, read_limit, target, valid);
                } else {
                    valid = read_at(image, position, target, length);
                    in = target;
                }
            }
            // A pixel that is not wholly in the file is black.
            const size_t whole = valid / in_bytes;
            if (whole > 0 && in != out)
                convert_run(in, out, whole);
            std::memset(out + whole * out_bytes, 0, (static_cast<size_t>(pixels) - whole) * out_bytes);
            missing_[run.input] += pixels - static_cast<int64_t>(whole);
            output_.commit(static_cast<size_t>(pixels) * out_bytes);
            done += pixels;
        }
        // Behind its cell's last row, nothing more is asked of a PNG input.
        if (image.png && run.y == run.last_y)
            png_rows_[run.input].reset();
    }

    const Input_Table &table_;
    const Tiling &tiling_;
    Output &output_;
    const Buffer_Sizes &sizes_;
    const Format out_format_;
    const size_t scratch_bytes_;
    std::unique_ptr<uint8_t[]> scratch_;
    const int64_t piece_pixels_;
    std::vector<Run_Window> windows_;
    std::vector<int64_t> missing_;
    std::vector<std::unique_ptr<Png_Rows>> png_rows_;  // by input number: the decoder of a PNG input
};

}  // namespace

Raster_Result write_raster(const Input_Table &input_table, const Tiling &tiling, Output &output,
                           const Buffer_Sizes &sizes, const std::function<void(int32_t)> &rows_done)
{
    Mosaic_Writer writer(input_table, tiling, output, sizes);
    for (int32_t row = 0; row < tiling.total_height;) {
        row += writer.write_rows(row);
        rows_done(row);
    }
    Raster_Result result;
    result.missing = writer.missing();
    result.misplaced.resize(input_table.size());
    result.alpha_dropped.resize(input_table.size());
    for (const Cell &cell : tiling.placement.cells)
        result.alpha_dropped[cell.input] = static_cast<uint8_t>(input_table[cell.input].alpha() && !output.is_png());
    return result;
}
