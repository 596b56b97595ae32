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

int32_t tiles_needed(int32_t total, int32_t tile)
{
    return static_cast<int32_t>((int64_t{total} + tile - 1) / tile);
}

}  // namespace

Geometry parse_geometry(const std::string &dimensions_string)
{
    // Fields are split as strtok() with ":" would: runs of colons are one
    // separator, and leading or trailing colons are ignored. Only the first
    // 1024 characters count.
    std::string text = dimensions_string.substr(0, 1024);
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

    int32_t values[4] = {0, 0, 0, 0};
    bool valid = true;
    for (size_t i = 0; i < fields.size(); ++i)
        valid = valid && field_value(fields[i], values[i]);
    Geometry geometry{values[0], values[1], values[2], values[3]};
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
    if (fstat(image.stream.get(), &info) != 0)
        return 0;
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
    // A left-out size is the first input's.
    tiling.total_width = geometry.total_width ? geometry.total_width : input_table.front().width;
    tiling.total_height = geometry.total_height ? geometry.total_height : input_table.front().height;
    tiling.tiles_down = tiles_needed(tiling.total_height, tiling.tile_height);
    tiling.tiles_across = tiles_needed(tiling.total_width, tiling.tile_width);
    const int64_t required = tiling.tiles_required();

    for (size_t index = 0; index < input_table.size(); ++index) {
        Input_Image &image = input_table[index];
        // A tile in the right-most column or the bottom row need only cover
        // what is left of the image there, as dicers cut them. An input the
        // image does not need must still be tile-sized.
        int64_t least_width = tiling.tile_width, least_height = tiling.tile_height;
        if (static_cast<int64_t>(index) < required) {
            const int64_t across = static_cast<int64_t>(index) % tiling.tiles_across;
            const int64_t down = static_cast<int64_t>(index) / tiling.tiles_across;
            least_width = std::min(least_width, tiling.total_width - across * tiling.tile_width);
            least_height = std::min(least_height, tiling.total_height - down * tiling.tile_height);
        }
        if (image.width < least_width || image.height < least_height)
            Error("  image file %s is smaller than the given tile size\n", image.filename.c_str());
        // A partial render holds the whole image's columns. An input narrower
        // than the whole width cannot be one, even when the width was left out,
        // or its tiles would be read from the following rows.
        image.partial = image.width >= tiling.total_width && image.height >= geometry.total_height;
        image.rows_in_place = image.partial && rows_held(image) > tiling.tile_height;
        if (image.rgb)
            tiling.rgb_output = 1;
        if (image.colors > tiling.max_colors)
            tiling.max_colors = image.colors;
    }

    int64_t given = static_cast<int64_t>(input_table.size());
    if (given < required)
        Error("  Error:  %" PRId64 " input tiles required but only %" PRId64 " given\n", required, given);

    if (settings.Debug == 1)
        report_settings(input_table, tiling, settings);
    return tiling;
}
