// SPDX-License-Identifier: MIT
#include "raster/copy.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

#include "images/fetch.h"
#include "output/output.h"
#include "raster/render_search.h"

namespace {

// The copy stopped inside a pixel: its other bytes follow from the file.
// LCOV_EXCL_START: a copy that stops inside a pixel, as of a file cut short meanwhile
void finish_pixel(const Input_Image &image, int64_t position, size_t bytes, Output &output, int64_t &missing)
{
    uint8_t *out = output.reserve(bytes);
    const size_t got = read_at(image, position, out, bytes);
    if (got < bytes) {
        std::memset(out + got, 0, bytes - got);
        ++missing;
    }
    output.commit(bytes);
}
// LCOV_EXCL_STOP

}  // namespace

int64_t copy_stretch(const Input_Image &image, const Run &run, int64_t rows, Output &output, Cell_Watch &watch,
                     uint8_t *scratch, size_t scratch_bytes)
{
    const int64_t pixel_bytes = image.pixel_bytes();
    const int64_t pixels = rows * run.count;
    int64_t start;
    if (!pixel_position(image, run.x, run.y, start) || !S_ISREG(image.identity.type))
        return 0;
    const int64_t held = std::clamp<int64_t>(image.file_bytes - start, 0, pixels * pixel_bytes);
    const size_t copied = output.copy_from(image.stream.get(), start, static_cast<size_t>(held - held % pixel_bytes));
    int64_t copied_pixels = static_cast<int64_t>(copied) / pixel_bytes;
    if (!watch.seen(0) && find_nonzero(image, start, copied_pixels * pixel_bytes,
                                       static_cast<size_t>(run.count * pixel_bytes), scratch, scratch_bytes) >= 0)
        watch.mark_seen(0);
    // LCOV_EXCL_START: see finish_pixel()
    if (const size_t part = copied % static_cast<size_t>(pixel_bytes)) {
        finish_pixel(image, start + static_cast<int64_t>(copied), static_cast<size_t>(pixel_bytes) - part, output,
                     watch.missing[run.input]);
        ++copied_pixels;
    }
    // LCOV_EXCL_STOP
    return copied_pixels;
}
