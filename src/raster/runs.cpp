// SPDX-License-Identifier: MIT
#include "raster/runs.h"

#include <algorithm>
#include <cstring>

#include "images/fetch.h"

// Turns an output row and tile column into a run of input pixels, and fills a block of output rows
// from such a run. run_in() finds the cell in the placement table; read_block() then reads the
// run's rows from the input, straight into place or through scratch with a conversion, and
// blackens what the file lacks. read_block() does not look at last_y, so its caller must keep rows
// within the row of tiles.
int64_t read_block(const Input_Image &image, const Run &run, int64_t rows, Format out_format, int64_t largest_gap,
                   uint8_t *out, size_t stride, uint8_t *scratch, size_t scratch_bytes)
{
    const Format in_format = input_format(image);
    const size_t in_bytes = in_format.pixel_bytes(), out_bytes = out_format.pixel_bytes();
    const size_t run_bytes = static_cast<size_t>(run.count) * out_bytes;
    const int64_t gap = gap_bytes(image, run);
    const bool as_is = in_format == out_format;
    int64_t held = 0;  // pixels read, counted row after row: the file ends behind the last
    if (as_is && gap <= largest_gap) {
        const Spread_Gap spread{static_cast<size_t>(gap), scratch, scratch_bytes};
        // No gap follows the last row: 3 rows of 200 bytes with gaps of 40 span 2 * 240 + 200 =
        // 680 bytes.
        const int64_t span = (rows - 1) * static_cast<int64_t>(run_bytes + spread.bytes) + static_cast<int64_t>(run_bytes);
        int64_t position;
        if (stretch_position(image, run.x, run.y, span, position))
            held = static_cast<int64_t>(read_spread(image, position, out, stride, run_bytes, static_cast<size_t>(rows), spread) /
                                        in_bytes);
    } else {
        const Convert convert_run = converter(in_format, out_format);
        // Converted pixels must fit scratch: 65536 bytes of 3-byte pixels give pieces of 21845.
        const int64_t piece_pixels = as_is ? run.count : std::max<int64_t>(1, static_cast<int64_t>(scratch_bytes / in_bytes));
        bool ended = false;
        for (int64_t r = 0; r < rows && !ended; ++r) {
            uint8_t *row_out = out + static_cast<size_t>(r) * stride;
            for (int64_t done = 0; done < run.count && !ended;) {
                const int64_t pixels = std::min(piece_pixels, run.count - done);
                const size_t length = static_cast<size_t>(pixels) * in_bytes;
                uint8_t *target = as_is ? row_out + static_cast<size_t>(done) * out_bytes : scratch;
                int64_t position;
                // Stays 0 when no position is found, which ends the reading as a short read does.
                size_t valid = 0;
                if (stretch_position(image, run.x + done, run.y + r, static_cast<int64_t>(length), position))
                    valid = read_at(image, position, target, length);
                const size_t whole = valid / in_bytes;
                if (!as_is && whole > 0)
                    convert_run(scratch, row_out + static_cast<size_t>(done) * out_bytes, whole);
                held += static_cast<int64_t>(whole);
                // Every later piece lies further in the file.
                ended = valid < length;
                done += pixels;
            }
        }
    }
    const int64_t pixels = rows * run.count;
    // Pixels held form a prefix of the block, so all behind them is zeroed, row by row to skip
    // other columns' bytes in the stride. With 100 pixels of 2 bytes a row and 250 held, this
    // starts at byte 100 of row 2.
    for (size_t at = static_cast<size_t>(held) * out_bytes; at < static_cast<size_t>(pixels) * out_bytes;) {
        const size_t in_run = at % run_bytes;
        std::memset(out + at / run_bytes * stride + in_run, 0, run_bytes - in_run);
        at += run_bytes - in_run;
    }
    return pixels - held;
}

Run run_in(const Placement &placement, int32_t tile_col, int32_t row)
{
    const size_t tile_row = placement.row_at(row);
    const Span &rows = placement.rows[tile_row];
    const Cell &cell = placement.cell(static_cast<size_t>(tile_col), tile_row);
    Run run;
    run.input = cell.input;
    run.x = cell.x;
    run.y = cell.y + (row - rows.start);
    // The same for every row of the cell, so last_y - y + 1 is the number of rows left in it.
    run.last_y = cell.y + rows.size - 1;
    run.count = placement.columns[static_cast<size_t>(tile_col)].size;
    return run;
}
