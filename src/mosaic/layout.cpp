#include "mosaic/layout.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/fatal.h"
#include "images/header.h"

namespace {

// atoi() on one field (no digits give 0), except that a number outside the
// 32-bit range is reported instead of wrapping.
bool field_value(const std::string &field, int32_t &value)
{
    size_t at = 0;
    int64_t number = 0;
    if (!scan_decimal(field, at, number))
        number = 0;
    if (number > INT32_MAX || number < INT32_MIN)
        return false;
    value = static_cast<int32_t>(number);
    return true;
}

// A list of positive numbers separated by single commas, nothing else: no
// blank, sign or empty item. False when a number or the sum of them all
// lies beyond the 32-bit range.
bool list_values(const std::string &field, std::vector<int32_t> &sizes)
{
    int64_t sum = 0;
    for (size_t at = 0;; ++at) {
        int64_t number = 0;
        const size_t start = at;
        for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at)
            if ((number = number * 10 + (field[at] - '0')) > INT32_MAX)
                return false;
        if (at == start || number == 0 || (sum += number) > INT32_MAX)
            return false;
        sizes.push_back(static_cast<int32_t>(number));
        if (at == field.size())
            return true;
        if (field[at] != ',')
            return false;
    }
}

// The tile columns across the image, or the tile rows down it: equal tiles,
// the last one cut at the image's edge, or the sizes of a list.
class Axis {
public:
    Axis(int32_t tile, int64_t total, const std::vector<int32_t> &sizes) : tile_(tile), total_(total), sizes_(sizes)
    {
        int64_t start = 0;
        for (int32_t size : sizes_) {
            starts_.push_back(start);
            start += size;
        }
    }
    int64_t count() const
    {
        return sizes_.empty() ? (total_ + tile_ - 1) / tile_ : static_cast<int64_t>(sizes_.size());
    }
    // The span of tile column (row) i, of those count() has.
    Span span(int64_t i) const
    {
        if (!sizes_.empty())
            return {starts_[static_cast<size_t>(i)], sizes_[static_cast<size_t>(i)]};
        return {i * tile_, std::min<int64_t>(tile_, total_ - i * tile_)};
    }
    // The tile size the geometry names for tile column (row) i, before the
    // image's edge cuts it.
    int64_t named_size(int64_t i) const { return sizes_.empty() ? tile_ : sizes_[static_cast<size_t>(i)]; }

private:
    int64_t tile_, total_;
    const std::vector<int32_t> &sizes_;
    std::vector<int64_t> starts_;
};

int64_t list_sum(const std::vector<int32_t> &sizes)
{
    int64_t sum = 0;
    for (int32_t size : sizes)
        sum += size;
    return sum;
}

}  // namespace

Geometry parse_geometry(const std::string &dimensions_string)
{
    // Fields are split as strtok() with ":" would: runs of colons are one
    // separator, and leading or trailing colons are ignored. Only the first
    // 1024 characters count, except in a geometry with lists: a farm's list
    // of hundreds of tiles is longer, and cut it would still read as a
    // shorter list, or lose the totals behind it.
    const bool has_list = dimensions_string.find(',') != std::string::npos;
    std::string text = has_list ? dimensions_string : dimensions_string.substr(0, 1024);
    text.resize(std::strlen(text.c_str()));
    std::vector<std::string> fields;
    size_t at = 0;
    while (fields.size() < 4) {
        at = text.find_first_not_of(':', at);
        if (at == std::string::npos)
            break;
        size_t end = text.find(':', at);
        fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }

    // The first two fields may be lists: their first numbers are the tile
    // size, and a total given beside one must be its sum.
    int32_t values[4] = {0, 0, 0, 0};
    std::vector<int32_t> lists[2];
    bool valid = true;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i < 2 && fields[i].find(',') != std::string::npos) {
            valid = valid && list_values(fields[i], lists[i]);
            values[i] = valid ? lists[i].front() : 0;
        } else {
            valid = valid && field_value(fields[i], values[i]);
        }
    }
    for (size_t i = 0; i < 2 && valid; ++i)
        valid = lists[i].empty() || values[i + 2] == 0 || values[i + 2] == list_sum(lists[i]);
    Geometry geometry{values[0], values[1], values[2], values[3], std::move(lists[0]), std::move(lists[1])};
    if (!valid || geometry.tile_width < 1 || geometry.tile_height < 1 || geometry.total_width < 0 ||
        geometry.total_height < 0)
        Error("  invalid tiling geometry %s\n", dimensions_string.c_str());
    return geometry;
}

// How many whole rows the raster of image holds, counted from the size of
// its file.
static int64_t rows_held(const Input_Image &image)
{
    struct stat info;
    if (fstat(image.stream.get(), &info) != 0) // LCOV_EXCL_BR_LINE
        return 0; // LCOV_EXCL_LINE
    int64_t size = info.st_size;
    // A block device reports no size of its own; its end tells it.
    if (S_ISBLK(info.st_mode))
        size = lseek(image.stream.get(), 0, SEEK_END);
    const int64_t row_bytes = int64_t{image.width} * image.pixel_bytes();
    return size > image.data_offset ? (size - image.data_offset) / row_bytes : 0;
}

Tiling layout_tiles(Input_Table &input_table, const Settings &settings)
{
    if (!settings.dimensions_string)
        Error("  Error: no tiling geometry given\n");
    Geometry geometry = parse_geometry(*settings.dimensions_string);

    Tiling tiling;
    tiling.tile_width = geometry.tile_width;
    tiling.tile_height = geometry.tile_height;
    // A left-out size is a list's sum, or else the first input's.
    auto whole = [&](int32_t given, const std::vector<int32_t> &sizes, int32_t first) {
        return given ? given : sizes.empty() ? first : static_cast<int32_t>(list_sum(sizes));
    };
    tiling.total_width = whole(geometry.total_width, geometry.widths, input_table.front().width);
    tiling.total_height = whole(geometry.total_height, geometry.heights, input_table.front().height);
    const Axis across(tiling.tile_width, tiling.total_width, geometry.widths);
    const Axis down(tiling.tile_height, tiling.total_height, geometry.heights);
    tiling.tiles_down = static_cast<int32_t>(down.count());
    tiling.tiles_across = static_cast<int32_t>(across.count());
    const int64_t required = tiling.tiles_required();

    Placement &placement = tiling.placement;
    placement.partial.reserve(input_table.size());
    std::vector<bool> rows_in_place;
    for (size_t index = 0; index < input_table.size(); ++index) {
        const Input_Image &image = input_table[index];
        // A placed tile need only cover its own cell, so that one in the
        // right-most column or the bottom row of a grid may be as small as
        // what is left of the image there, as dicers cut them. An input the
        // image does not need must still be tile-sized.
        const bool placed = static_cast<int64_t>(index) < required;
        const int64_t column = placed ? static_cast<int64_t>(index) % tiling.tiles_across : 0;
        const int64_t row = placed ? static_cast<int64_t>(index) / tiling.tiles_across : 0;
        const int64_t least_width = placed ? across.span(column).size : tiling.tile_width;
        const int64_t least_height = placed ? down.span(row).size : tiling.tile_height;
        if (image.width < least_width || image.height < least_height)
            Error("  image file %s is smaller than the given tile size\n", image.filename.c_str());
        // A partial render holds the whole image's columns. An input narrower
        // than the whole width cannot be one, even when the width was left out,
        // or its tiles would be read from the following rows.
        const bool partial = image.width >= tiling.total_width && image.height >= geometry.total_height;
        placement.partial.push_back(partial);
        // A partial render whose raster holds more rows than its tile row is
        // the whole picture with its rows in place, as POV-Ray 3.7 writes a
        // region render; others hold only their tile row's rows.
        rows_in_place.push_back(partial && placed && rows_held(image) > down.named_size(row));
        if (image.rgb)
            tiling.rgb_output = 1;
        if (image.colors > tiling.max_colors)
            tiling.max_colors = image.colors;
    }

    int64_t given = static_cast<int64_t>(input_table.size());
    if (given < required)
        Error("  Error:  %" PRId64 " input tiles required but only %" PRId64 " given\n", required, given);

    // Every edge and origin lies within the 32-bit sizes of the image, and
    // there are no more cells than inputs.
    placement.columns.reserve(static_cast<size_t>(tiling.tiles_across));
    for (int64_t i = 0; i < tiling.tiles_across; ++i)
        placement.columns.push_back(across.span(i));
    placement.rows.reserve(static_cast<size_t>(tiling.tiles_down));
    for (int64_t i = 0; i < tiling.tiles_down; ++i)
        placement.rows.push_back(down.span(i));
    placement.cells.reserve(static_cast<size_t>(required));
    for (size_t n = 0; n < static_cast<size_t>(required); ++n) {
        const Span &column = placement.columns[n % placement.columns.size()];
        const Span &row = placement.rows[n / placement.columns.size()];
        Cell cell{static_cast<uint32_t>(n), 0, 0};
        if (placement.partial[n])
            cell.x = static_cast<int32_t>(column.start);
        if (rows_in_place[n])
            cell.y = static_cast<int32_t>(row.start);
        placement.cells.push_back(cell);
    }

    if (settings.Debug == 1)
        report_settings(input_table, tiling, settings);
    return tiling;
}
