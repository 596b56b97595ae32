// SPDX-License-Identifier: MIT
#include "raster/exr_raster.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>

#include "base/fatal.h"
#include "images/open_input.h"
#include "raster/exr_fetch.h"
#include "raster/exr_pieces.h"
#include "raster/render_search.h"

namespace {

// The inputs of the cells being written, each open for decoding from the
// first band of its row of cells to the last.
class Sources {
public:
    explicit Sources(Input_Table &table) : table_(table) {}
    const Exr_Source &get(uint32_t input)
    {
        std::unique_ptr<Exr_Source> &source = open_[input];
        if (!source) {
            Input_Image &image = table_[input];
            reopen_input(image);
            source = std::make_unique<Exr_Source>(image.stream.get(), *table_.exr_header(input), image.filename,
                                                  image.file_bytes);
        }
        return *source;
    }
    void close(uint32_t input)
    {
        if (open_.erase(input))
            close_input(table_[input]);
    }

private:
    Input_Table &table_;
    std::map<uint32_t, std::unique_ptr<Exr_Source>> open_;
};

// The chunk rows (or tile rows and columns) of header that meet the
// rectangle x0..x1, y0..y1 of its data coordinates (x1, y1 excluded).
void chunks_meeting(const Exr_Header &header, int64_t x0, int64_t x1, int64_t y0, int64_t y1, int64_t &c0,
                    int64_t &c1, int64_t &r0, int64_t &r1)
{
    const int64_t step_y = header.tiled ? header.tile_height : header.lines_per_chunk;
    r0 = (y0 - header.data.y0) / step_y;
    r1 = (y1 - 1 - header.data.y0) / step_y + 1;
    c0 = header.tiled ? (x0 - header.data.x0) / header.tile_width : 0;
    c1 = header.tiled ? (x1 - 1 - header.data.x0) / header.tile_width + 1 : 1;
}

// Whether line block `block` of the output (lines y0..y1) can be copied as
// input holds it: the input's block of the same lines, of the output's
// width and compression.
bool lines_up(const Exr_Header &input, const Exr_Cell &cell, int64_t width, int64_t y0, int64_t y1, int32_t lines,
              int compression)
{
    if (input.tiled || input.compression != compression || input.lines_per_chunk != lines ||
        input.data.width() != width || cell.dx != input.data.x0)
        return false;
    const int64_t first = y0 + cell.dy;
    return first >= input.data.y0 && (first - input.data.y0) % lines == 0 &&
           std::min<int64_t>(first + lines, int64_t{input.data.y1} + 1) == y1 + cell.dy;
}

// Clips the rectangle x0..x1, y0..y1 of header's data coordinates to its
// data window; false when nothing is left.
bool clip_to_data(const Exr_Header &header, int64_t &x0, int64_t &x1, int64_t &y0, int64_t &y1)
{
    x0 = std::max<int64_t>(x0, header.data.x0);
    x1 = std::min<int64_t>(x1, int64_t{header.data.x1} + 1);
    y0 = std::max<int64_t>(y0, header.data.y0);
    y1 = std::min<int64_t>(y1, int64_t{header.data.y1} + 1);
    return x0 < x1 && y0 < y1;
}

// The first pixel of the rectangle in chunk (column, row) that holds
// something.
bool chunk_holding(const Exr_Source &source, int64_t column, int64_t row, int64_t x0, int64_t x1, int64_t y0,
                   int64_t y1, Exr_Block &block, int64_t &fx, int64_t &fy)
{
    const Exr_Header &header = source.header();
    if (source.decode(column, row, block) != Exr_Chunk_State::decoded)
        return false;
    const uint64_t line = header.line_bytes(block.width);
    for (int64_t y = std::max<int64_t>(y0, block.y); y < std::min<int64_t>(y1, block.y + block.lines); ++y)
        for (int64_t x = std::max<int64_t>(x0, block.x); x < std::min<int64_t>(x1, block.x + block.width); ++x)
            if (exr_pixel_holds(header, block.pixels.data() + static_cast<uint64_t>(y - block.y) * line, block.width,
                                x - block.x)) {
                fx = x;
                fy = y;
                return true;
            }
    return false;
}

// The first pixel, in the file's order of chunks, of the rectangle x0..x1,
// y0..y1 of source's data coordinates that holds something.
bool first_holding(const Exr_Source &source, int64_t x0, int64_t x1, int64_t y0, int64_t y1, int64_t &fx, int64_t &fy)
{
    if (!clip_to_data(source.header(), x0, x1, y0, y1))
        return false;
    int64_t c0, c1, r0, r1;
    chunks_meeting(source.header(), x0, x1, y0, y1, c0, c1, r0, r1);
    Exr_Block block;
    for (int64_t row = r0; row < r1; ++row)
        for (int64_t column = c0; column < c1; ++column)
            if (chunk_holding(source, column, row, x0, x1, y0, y1, block, fx, fy))
                return true;
    return false;
}

// Whether anything in that rectangle holds something: its chunks decoded on
// the pool's threads, as many at a time as there are threads, until a round
// finds a pixel.
bool holds_anything(Exr_Pool &pool, const Exr_Source &source, int64_t x0, int64_t x1, int64_t y0, int64_t y1)
{
    if (!clip_to_data(source.header(), x0, x1, y0, y1))
        return false;
    int64_t c0, c1, r0, r1;
    chunks_meeting(source.header(), x0, x1, y0, y1, c0, c1, r0, r1);
    const int64_t columns = c1 - c0, chunks = columns * (r1 - r0);
    const int64_t round = std::max(1, static_cast<int>(pool.threads()));
    std::atomic<bool> found{false};
    for (int64_t at = 0; at < chunks && !found.load(); at += round)
        run_on_pool(pool, static_cast<size_t>(std::min(round, chunks - at)), [&](size_t i) {
            const int64_t n = at + static_cast<int64_t>(i);
            Exr_Block block;
            int64_t fx, fy;
            if (!found.load(std::memory_order_relaxed) &&
                chunk_holding(source, c0 + n % columns, r0 + n / columns, x0, x1, y0, y1, block, fx, fy))
                found.store(true, std::memory_order_relaxed);
        });
    return found.load();
}

// The first pixel of the picture, in the input of cell, that holds
// something outside the rectangle across x down of the picture: in the rows
// above it, then in those beside it (the upper, then the left one first),
// then below it.
bool first_outside(const Exr_Source &source, const Exr_Cell &cell, const Tiling &tiling, Span across, Span down,
                   int64_t &fx, int64_t &fy)
{
    const int64_t dx = cell.dx, dy = cell.dy, top = down.start + dy, bottom = down.start + down.size + dy;
    if (first_holding(source, dx, tiling.total_width + dx, dy, top, fx, fy))
        return true;
    int64_t lx, ly, rx, ry;
    const bool left = first_holding(source, dx, across.start + dx, top, bottom, lx, ly);
    const bool right = first_holding(source, across.start + across.size + dx, tiling.total_width + dx, top, bottom, rx, ry);
    if (left || right) {
        const bool take_left = left && (!right || ly <= ry);
        fx = take_left ? lx : rx;
        fy = take_left ? ly : ry;
        return true;
    }
    return first_holding(source, dx, tiling.total_width + dx, bottom, tiling.total_height + dy, fx, fy);
}

// For each cell read in the picture's coordinates that was not seen to hold
// something (its blocks copied without decoding, or empty), looks again;
// an empty one whose input holds something elsewhere in the picture is a
// render misplaced.
void find_misplaced(Input_Table &input_table, const Tiling &tiling, const std::vector<Exr_Cell> &cells,
                    const std::vector<std::atomic<bool>> &holds, Exr_Pool &pool, Raster_Result &result)
{
    const Placement &placement = tiling.placement;
    for (size_t k = 0; k < placement.cells.size(); ++k) {
        if (!cells[k].in_picture || holds[k].load())
            continue;
        const Exr_Cell &cell = cells[k];
        const uint32_t input = placement.cells[k].input;
        const Span &column = placement.columns[k % placement.columns.size()];
        const Span &row = placement.rows[k / placement.columns.size()];
        Sources sources(input_table);
        const Exr_Source &source = sources.get(input);
        if (holds_anything(pool, source, column.start + cell.dx, column.start + column.size + cell.dx,
                           row.start + cell.dy, row.start + row.size + cell.dy))
            continue;
        int64_t fx, fy;
        // With a margin, the cell grown by it holds the neighbours' pixels
        // of a render with margins.
        if (tiling.margin > 0 ? !first_outside(source, cell, tiling, grown(column, tiling.total_width, tiling.margin),
                                               grown(row, tiling.total_height, tiling.margin), fx, fy)
                              : !first_holding(source, cell.dx, tiling.total_width + cell.dx, cell.dy,
                                               tiling.total_height + cell.dy, fx, fy))
            continue;
        result.misplaced[input] = place_render(tiling, fx - cell.dx, fy - cell.dy);
        sources.close(input);
    }
}

}  // namespace

Raster_Result write_exr_raster(Input_Table &input_table, const Tiling &tiling, const std::vector<Exr_Cell> &cells,
                               Exr_Writer &writer, Exr_Pool &pool, const Exr_Raster_Sizes &sizes,
                               const std::function<void(int32_t)> &rows_done)
{
    const Placement &placement = tiling.placement;
    const size_t columns = placement.columns.size();
    const int64_t width = tiling.total_width, height = tiling.total_height;
    const int32_t lines = writer.lines_per_block();
    const uint64_t line_bytes = writer.line_bytes();
    const Exr_Header &layout = *input_table.exr_header(placement.cells[0].input);
    pool.limit_threads(exr_thread_limit);
    const int64_t blocks = std::max<int64_t>(
        1, std::min<int64_t>({static_cast<int64_t>(sizes.blocks), int64_t{pool.threads()},
                              static_cast<int64_t>(sizes.band / (line_bytes * static_cast<uint64_t>(lines)))}));
    const int64_t band_lines = std::min<int64_t>(blocks * lines, (height + lines - 1) / lines * lines);
    // Every line of a band is set before it is written: copied pieces, and
    // zeros elsewhere.
    const std::unique_ptr<uint8_t[]> band(new uint8_t[static_cast<size_t>(band_lines) * line_bytes]);

    Raster_Result result;
    result.missing.assign(input_table.size(), 0);
    result.alpha_dropped.assign(input_table.size(), 0);
    std::vector<std::atomic<int64_t>> missing(input_table.size());
    std::vector<std::atomic<bool>> holds(placement.cells.size()), looking(placement.cells.size());
    Sources sources(input_table);
    std::vector<Chunk_Piece> pieces;
    size_t closed_rows = 0;
    // The blocks of the band from line `start` that one input holds as the
    // output would, to be copied as they stand (a null source elsewhere).
    const auto copies = [&](int64_t start) {
        const int64_t end = std::min(height, start + band_lines);
        std::vector<Exr_Fetch::Block> wanted(static_cast<size_t>((end - start + lines - 1) / lines));
        for (size_t i = 0; i < wanted.size(); ++i) {
            const int64_t y0 = start + static_cast<int64_t>(i) * lines, y1 = std::min(y0 + lines, end);
            const size_t row = placement.row_at(y0);
            if (!sizes.raw_copy || columns != 1 || y1 > placement.rows[row].start + placement.rows[row].size)
                continue;
            const Cell &cell = placement.cell(0, row);
            const Exr_Header &header = *input_table.exr_header(cell.input);
            const Exr_Cell &source = cells[row * columns];
            if (lines_up(header, source, width, y0, y1, lines, layout.compression))
                wanted[i] = {&sources.get(cell.input), (y0 + source.dy - header.data.y0) / lines};
        }
        return wanted;
    };
    // They are read a band ahead, on a thread of their own, and checked
    // (decoded all the same) on the pool's threads while the bands go on:
    // damage is found before the output is put in place, and its cell is
    // looked into. A band's bytes are kept until its checks end, when its
    // set of the fetch is taken again; its inputs stay open until then.
    Exr_Fetch fetch;
    std::array<Exr_Batch, Exr_Fetch::sets> checks{Exr_Batch(pool), Exr_Batch(pool), Exr_Batch(pool), Exr_Batch(pool)};
    std::vector<uint32_t> checked_inputs;
    const auto close_checked = [&] {
        for (Exr_Batch &batch : checks)
            batch.wait();
        for (const uint32_t input : checked_inputs)
            sources.close(input);
        checked_inputs.clear();
    };
    // Two bands are read ahead of the one written, and two behind it may
    // still be checked.
    constexpr int64_t ahead = 2;
    for (int64_t number = 0; number < ahead && number * band_lines < height; ++number)
        fetch.start(static_cast<size_t>(number), copies(number * band_lines));
    for (int64_t start = 0, number = 0; start < height; start += band_lines, ++number) {
        const int64_t end = std::min(height, start + band_lines);
        const size_t count = static_cast<size_t>((end - start + lines - 1) / lines);
        const size_t set = static_cast<size_t>(number) % Exr_Fetch::sets;
        std::vector<std::vector<uint8_t>> &raw = fetch.done(set);
        const size_t failed = fetch.failed_block(set);
        if (start + ahead * band_lines < height) {
            const size_t later = static_cast<size_t>(number + ahead) % Exr_Fetch::sets;
            checks[later].wait();
            fetch.start(later, copies(start + ahead * band_lines));
        }
        const Band_Context context{tiling, cells, layout, line_bytes, width, start, band.get(), missing, holds,
                                     looking};
        for (size_t i = 0; i < count; ++i) {
            const int64_t y0 = start + static_cast<int64_t>(i) * lines;
            const int64_t y1 = std::min(y0 + lines, end);
            if (raw[i].empty()) {
                std::memset(band.get() + static_cast<size_t>(y0 - start) * line_bytes, 0,
                            static_cast<size_t>(y1 - y0) * line_bytes);
                continue;
            }
            const size_t row = placement.row_at(y0);
            const Exr_Cell &cell = cells[row * columns];
            const uint32_t input = placement.cell(0, row).input;
            const int64_t r = (y0 + cell.dy - input_table.exr_header(input)->data.y0) / lines;
            const Chunk_Piece piece{row * columns, input, 0, r, cell.dx, width + cell.dx, y0 + cell.dy, y1 + cell.dy,
                                    &raw[i]};
            const Exr_Source *source = &sources.get(input);
            checks[set].add([context, piece, source] { decode_piece(context, piece, *source); });
        }
        if (failed != SIZE_MAX) {
            // A read that failed is told after any failure of the blocks
            // before it: the checks of the bands before, then of this one's.
            for (size_t back = Exr_Fetch::sets - 1; back > 0; --back)
                checks[(set + Exr_Fetch::sets - back) % Exr_Fetch::sets].wait();
            checks[set].wait();
            fetch.raise(set);
        }
        pieces.clear();
        for (size_t row = placement.row_at(start); row <= placement.row_at(end - 1); ++row) {
            const Span &span = placement.rows[row];
            for (size_t i = 0; i < count; ++i) {
                // The lines of the band in this row of cells, block by block,
                // but for those copied as they stand.
                const int64_t a = std::max(span.start, start + static_cast<int64_t>(i) * lines);
                const int64_t b = std::min({span.start + span.size, end, start + static_cast<int64_t>(i + 1) * lines});
                if (a >= b || !raw[i].empty())
                    continue;
                for (size_t column = 0; column < columns; ++column) {
                    const size_t k = row * columns + column;
                    const uint32_t input = placement.cells[k].input;
                    const Exr_Header &header = *input_table.exr_header(input);
                    const Exr_Cell &cell = cells[k];
                    const Span &across = placement.columns[column];
                    const int64_t x0 = across.start + cell.dx, x1 = across.start + across.size + cell.dx;
                    const int64_t y0 = a + cell.dy, y1 = b + cell.dy;
                    const int64_t cx0 = std::max<int64_t>(x0, header.data.x0);
                    const int64_t cx1 = std::min<int64_t>(x1, int64_t{header.data.x1} + 1);
                    const int64_t cy0 = std::max<int64_t>(y0, header.data.y0);
                    const int64_t cy1 = std::min<int64_t>(y1, int64_t{header.data.y1} + 1);
                    const int64_t held = std::max<int64_t>(0, cx1 - cx0) * std::max<int64_t>(0, cy1 - cy0);
                    result.missing[input] += (x1 - x0) * (y1 - y0) - held;
                    if (held == 0)
                        continue;
                    int64_t c0, c1, r0, r1;
                    chunks_meeting(header, cx0, cx1, cy0, cy1, c0, c1, r0, r1);
                    for (int64_t r = r0; r < r1; ++r)
                        for (int64_t c = c0; c < c1; ++c)
                            pieces.push_back({k, input, c, r, cx0, cx1, cy0, cy1});
                }
            }
        }
        std::vector<const Exr_Source *> opened(pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i)
            opened[i] = &sources.get(pieces[i].input);
        run_on_pool(pool, pieces.size(), [&](size_t i) { decode_piece(context, pieces[i], *opened[i]); });
        writer.write_blocks(start, end - start, band.get(), raw);
        rows_done(static_cast<int32_t>(end));
        for (; closed_rows < placement.rows.size() &&
               placement.rows[closed_rows].start + placement.rows[closed_rows].size <= end;
             ++closed_rows)
            for (size_t column = 0; column < columns; ++column) {
                const uint32_t input = placement.cell(column, closed_rows).input;
                if (columns == 1)
                    checked_inputs.push_back(input);  // may have blocks still being checked
                else
                    sources.close(input);
            }
        if (checked_inputs.size() >= 64)
            close_checked();
    }
    close_checked();
    for (size_t i = 0; i < input_table.size(); ++i)
        result.missing[i] += missing[i].load();
    find_misplaced(input_table, tiling, cells, holds, pool, result);
    return result;
}
