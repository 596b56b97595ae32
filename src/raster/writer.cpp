// SPDX-License-Identifier: MIT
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
// A band of rows that is one stretch of its input in the output's format (a
// strip as wide as the image) is copied inside the kernel instead; a row of
// tiles that are all region renders (each file the whole picture, its rows
// in place) is read on reader threads, in a ring of bands (band_readers.h).
// Every way gives exactly the bytes of reading every pixel on its own, from
// where the placement table puts it, and writing it in turn.
//
// The inputs of a row of tiles are opened when the row comes, unless they
// were kept open after their header, and closed after it, so that the
// descriptors in use at once are one row of tiles and the inputs kept open
// for later rows. The first row is opened before anything is written, so a
// row that needs more descriptors than the limit fails before the output is
// touched (the join first made room for it, write_mosaic()).
//
// While a cell of a partial render is written, the writer looks for a
// non-zero byte among what it read for it, and stops looking once it finds
// one. A render read in place whose cell held only zeros is then searched
// for its first non-zero sample inside the image: its render lies in the
// cell of that sample. An older strip below the top row of tiles that held
// only zeros is a region render cut at its row's height: its whole cell is
// missing.
//
// Memory is fixed: the windows share one budget however many tile columns
// there are, the ring has a fixed number of bands of a fixed size, and no
// buffer depends on the image size.
#include "raster/writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "images/fetch.h"
#include "images/open_input.h"
#include "images/png_input.h"
#include "images/png_rows.h"
#include "output/output.h"
#include "raster/band_readers.h"
#include "raster/cell_watch.h"
#include "raster/copy.h"
#include "raster/pixel_format.h"
#include "raster/render_search.h"
#include "raster/runs.h"

namespace {

class Mosaic_Writer : private Band_Source {
public:
    Mosaic_Writer(Input_Table &input_table, const Tiling &tiling, Output &output, const Buffer_Sizes &sizes)
        : table_(input_table), tiling_(tiling), output_(output), sizes_(sizes),
          out_format_(output_format(tiling, output.is_png())),
          row_bytes_(static_cast<size_t>(tiling.total_width) * out_format_.pixel_bytes()),
          scratch_bytes_(std::max(sizes_.scratch, largest_pixel_bytes)), scratch_(new uint8_t[scratch_bytes_]),
          // A piece of a run fits the scratch buffer and the output buffer
          // in any pixel format.
          piece_pixels_(std::max<int64_t>(
              1, static_cast<int64_t>(std::min(sizes_.scratch, sizes_.output) / largest_pixel_bytes))),
          readers_(static_cast<size_t>(reader_threads(sizes))),
          watch_(tiling.placement, input_table.size(), out_format_),
          png_rows_(static_cast<size_t>(tiling.tiles_across())),
          band_readers_(*this, sizes, readers_, static_cast<size_t>(tiling.tiles_across()), row_bytes_)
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
    Mosaic_Writer(const Mosaic_Writer &) = delete;
    Mosaic_Writer &operator=(const Mosaic_Writer &) = delete;

    // The whole raster, a row of tiles after another: on reader threads
    // where a row allows it, else on this thread.
    void write(const std::function<void(int32_t)> &rows_done)
    {
        // Inputs kept open that the image does not need are not.
        for (size_t n = tiling_.placement.cells.size(); n < table_.size(); ++n)
            close_input(table_[n]);
        const size_t down = tiling_.placement.rows.size();
        for (size_t tile_row = 0; tile_row < down;) {
            size_t end = tile_row;
            while (end < down && is_read_by_threads(end))
                ++end;
            if (end > tile_row) {
                write_with_readers(tile_row, end, rows_done);
                tile_row = end;
                continue;
            }
            open_tile_row(tile_row);
            const Span &rows = tiling_.placement.rows[tile_row];
            for (int32_t row = static_cast<int32_t>(rows.start); row < rows.start + rows.size;) {
                row += write_rows(row);
                rows_done(row);
            }
            watch_.finish(table_, tiling_, open_tile_row_, scratch_.get(), scratch_bytes_);
            ++tile_row;
        }
        close_tile_row();
    }

    Raster_Result result()
    {
        Raster_Result result;
        result.missing = std::move(watch_.missing);
        result.misplaced = std::move(watch_.misplaced);
        result.alpha_dropped.resize(table_.size());
        for (const Cell &cell : tiling_.placement.cells)
            result.alpha_dropped[cell.input] = static_cast<uint8_t>(table_[cell.input].alpha() && !output_.is_png());
        return result;
    }

private:
    Run run_at(int32_t tile_col, int32_t row) const { return run_in(tiling_.placement, tile_col, row); }

    // Opens the inputs of tile row `tile_row`, after closing those of the row
    // before; none of its cells has shown a non-zero byte yet.
    void open_tile_row(size_t tile_row)
    {
        close_tile_row();
        open_tile_row_ = tile_row;
        for (size_t column = 0; column < tiling_.placement.columns.size(); ++column) {
            const Cell &cell = tiling_.placement.cell(column, tile_row);
            watch_.start(column, cell);
            reopen_input(table_[cell.input], directory_);
        }
    }

    void close_tile_row()
    {
        if (open_tile_row_ == no_tile_row)
            return;
        // Every row of them has been read, and any render searched for.
        for (size_t column = 0; column < tiling_.placement.columns.size(); ++column) {
            Input_Image &image = table_[tiling_.placement.cell(column, open_tile_row_).input];
            check_unchanged(image);
            close_input(image);
        }
        open_tile_row_ = no_tile_row;
    }

    // Writes the output rows from `row` on: one row, as many rows of a band
    // as one kernel copy takes, or as many as the output buffer holds when
    // they are read straight into it. Returns how many rows were written.
    int32_t write_rows(int32_t row)
    {
        if (tiling_.tiles_across() == 1 && (output_.is_pipe() || sizes_.kernel_copy_into_files)) {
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

    // How many output rows from `row` on can be read straight into the
    // output buffer: as many as it holds, down to the end of the row of
    // tiles, when the run of every tile column is in the output's format
    // with short gaps between its rows. 0 when not.
    int64_t rows_to_read_in_place(int32_t row) const
    {
        int64_t rows = static_cast<int64_t>(output_.capacity() / row_bytes_);
        for (int32_t tile_col = 0; tile_col < tiling_.tiles_across() && rows > 0; ++tile_col) {
            const Run run = run_at(tile_col, row);
            const int64_t gap = gap_bytes(table_[run.input], run);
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
        uint8_t *out = output_.reserve(static_cast<size_t>(rows) * row_bytes_);
        for (int32_t tile_col = 0; tile_col < tiling_.tiles_across(); ++tile_col) {
            const Run run = run_at(tile_col, row);
            const size_t left = static_cast<size_t>(tiling_.placement.columns[static_cast<size_t>(tile_col)].start);
            uint8_t *column = out + left * pixel_bytes;
            watch_.missing[run.input] += read_block(table_[run.input], run, rows, out_format_, sizes_.largest_read_ahead_gap,
                                              column, row_bytes_, scratch_.get(), scratch_bytes_);
            watch_.look_at_rows(static_cast<size_t>(tile_col), column, row_bytes_, static_cast<size_t>(run.count) * pixel_bytes,
                         rows);
        }
        output_.commit(static_cast<size_t>(rows) * row_bytes_);
    }

    // Rows y to y + rows - 1 of a run that is one stretch: what the file
    // holds of it copied inside the kernel, the rest through the run writer.
    void copy_band(const Run &run, int64_t rows)
    {
        const int64_t copied_pixels = copy_stretch(table_[run.input], run, rows, output_, watch_, scratch_.get(), scratch_bytes_);
        for (int64_t r = copied_pixels / run.count; r < rows; ++r) {
            const int64_t skip = r == copied_pixels / run.count ? copied_pixels % run.count : 0;
            write_run({run.input, run.x + skip, run.y + r, run.last_y, run.count - skip}, 0);
        }
    }

    // The row of a PNG input that holds the run, decoded: the rows above it
    // are decoded and dropped. Null when the file does not hold it.
    const uint8_t *png_row(const Run &run, size_t tile_col)
    {
        const Input_Image &image = table_[run.input];
        std::unique_ptr<Png_Rows> &rows = png_rows_[tile_col];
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
        const uint8_t *const decoded = image.png ? png_row(run, tile_col) : nullptr;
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
            if (whole > 0)
                watch_.look_at(tile_col, in, whole * in_bytes, in_format);
            watch_.missing[run.input] += pixels - static_cast<int64_t>(whole);
            output_.commit(static_cast<size_t>(pixels) * out_bytes);
            done += pixels;
        }
        // Behind its cell's last row, nothing more is asked of a PNG input.
        if (image.png && run.y == run.last_y)
            png_rows_[tile_col].reset();
    }

    // Reader threads: whether tile row `tile_row` is read on them.
    bool is_read_by_threads(size_t tile_row) const
    {
        const Placement &placement = tiling_.placement;
        if (readers_ == 0 || placement.columns.size() < 2 || row_bytes_ > sizes_.band)
            return false;
        // A PNG's rows are decoded in order, on this thread.
        for (size_t column = 0; column < placement.columns.size(); ++column)
            if (placement.cell(column, tile_row).reading != Reading::region || table_[placement.cell(column, tile_row).input].png)
                return false;
        return true;
    }

    // Tile rows first to end - 1 on the readers.
    void write_with_readers(size_t first, size_t end, const std::function<void(int32_t)> &rows_done)
    {
        open_tile_row(first);
        band_readers_.write(tiling_.placement.rows, first, end, scratch_.get(), scratch_bytes_, rows_done);
        watch_.finish(table_, tiling_, open_tile_row_, scratch_.get(), scratch_bytes_);
    }

    // What the band readers ask of the writer.
    int64_t read_column(size_t column, int32_t row, int64_t rows, uint8_t *band, uint8_t *scratch,
                        size_t scratch_bytes) override
    {
        const Run run = run_at(static_cast<int32_t>(column), row);
        uint8_t *out = band + static_cast<size_t>(tiling_.placement.columns[column].start) * out_format_.pixel_bytes();
        const int64_t missing = read_block(table_[run.input], run, rows, out_format_, sizes_.largest_read_ahead_gap, out,
                                           row_bytes_, scratch, scratch_bytes);
        watch_.look_at_rows(column, out, row_bytes_, static_cast<size_t>(run.count) * out_format_.pixel_bytes(), rows);
        return missing;
    }
    void count_missing(size_t column, int32_t row, int64_t pixels) override
    {
        watch_.missing[run_at(static_cast<int32_t>(column), row).input] += pixels;
    }
    int64_t first_byte(int32_t row) override
    {
        int64_t first_byte = 0;
        const Run run = run_at(0, row);
        pixel_position(table_[run.input], run.x, run.y, first_byte);
        return first_byte;
    }
    void next_tile_row(size_t tile_row) override
    {
        watch_.finish(table_, tiling_, open_tile_row_, scratch_.get(), scratch_bytes_);
        open_tile_row(tile_row);
    }
    void write_band(const uint8_t *bytes, int32_t, int32_t rows) override
    {
        output_.write_through(bytes, static_cast<size_t>(rows) * row_bytes_);
    }

    static constexpr size_t no_tile_row = SIZE_MAX;

    Input_Table &table_;
    const Tiling &tiling_;
    Output &output_;
    const Buffer_Sizes &sizes_;
    const Format out_format_;
    const size_t row_bytes_;  // of the output
    const size_t scratch_bytes_;
    std::unique_ptr<uint8_t[]> scratch_;
    const int64_t piece_pixels_;
    std::vector<Run_Window> windows_;
    const size_t readers_;        // reader threads to start when a row of tiles needs them
    size_t open_tile_row_ = no_tile_row;  // the row of tiles whose inputs are open
    Input_Directory directory_;
    Cell_Watch watch_;
    // By tile column: the decoder of the open row's PNG input, released
    // behind its cell's last row.
    std::vector<std::unique_ptr<Png_Rows>> png_rows_;

    Band_Readers band_readers_;  // last: its readers stop before the rest goes
};

}  // namespace

Raster_Result write_raster(Input_Table &input_table, const Tiling &tiling, Output &output,
                           const Buffer_Sizes &sizes, const std::function<void(int32_t)> &rows_done)
{
    Mosaic_Writer writer(input_table, tiling, output, sizes);
    writer.write(rows_done);
    return writer.result();
}
