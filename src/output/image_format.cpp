// SPDX-License-Identifier: MIT
#include "output/image_format.h"

#include "base/fatal.h"
#include "output/output.h"

namespace {

// Binary PGM or PPM: any maximum value, no alpha, and a raster whose length
// the header tells.
class Netpbm_Format final : public Image_Format {
public:
    void refuse_inputs(const Input_Table &, const Tiling &) const override {}
    bool holds_alpha() const override { return false; }
    void start(Output &output, const Input_Table &, const Tiling &tiling) const override
    {
        // An RGB image of 640 by 480 with a maximum of 255 begins with the lines P6, 640 480 and
        // 255; the raster follows the last newline directly.
        output.put(tiling.rgb_output ? "P6\n" : "P5\n");
        output.put(format_text("%d %d\n", tiling.total_width, tiling.total_height));
        output.put(format_text("%d\n", tiling.max_colors));
        // Samples above 255 take two bytes, so RGB with a maximum of 65535 has 6 bytes a pixel.
        const uint64_t pixel_bytes = uint64_t{tiling.rgb_output ? 3u : 1u} * (tiling.max_colors > 255 ? 2 : 1);
        uint64_t raster_bytes;
        // The sides are widened to 64 bits before they are multiplied. 640 by 480 at 6 bytes makes
        // 1843200; a length that overflows is not announced to the output.
        if (!__builtin_mul_overflow(static_cast<uint64_t>(tiling.total_width) * static_cast<uint64_t>(tiling.total_height),
                                    pixel_bytes, &raster_bytes))
            output.expect(raster_bytes);
    }
};

// PNG: samples of 8 or 16 bits, so maximum values of 255 and 65535 only;
// alpha kept.
class Png_Image_Format final : public Image_Format {
public:
    void refuse_inputs(const Input_Table &input_table, const Tiling &tiling) const override
    {
        // Only inputs placed in a cell are looked at, each by its own maximum value rather than
        // the tiling's largest.
        for (const Cell &cell : tiling.placement.cells) {
            const Input_Image &image = input_table[cell.input];
            if (image.colors != 255 && image.colors != 65535)
                Error("  file %s has maxval %d, which a PNG cannot hold\n", image.filename, image.colors);
        }
    }
    bool holds_alpha() const override { return true; }
    void start(Output &output, const Input_Table &input_table, const Tiling &tiling) const override
    {
        // The encoder's stream has no length to tell beforehand.
        output.encode_png(png_format(tiling), first_input_chunks(input_table));
    }
};

}  // namespace

const Image_Format &image_format_for(const std::optional<std::string> &write_filename)
{
    // Static because references to them are returned; they hold no state, so all outputs can share
    // them.
    static const Netpbm_Format netpbm;
    static const Png_Image_Format png;
    if (write_filename && is_png_name(*write_filename))
        return png;
    return netpbm;
}

Png_Format png_format(const Tiling &tiling)
{
    // Alpha counts as one more channel: 4 for RGB with alpha, 2 for grey with alpha.
    return {tiling.total_width, tiling.total_height, (tiling.rgb_output ? 3 : 1) + tiling.alpha,
            tiling.max_colors > 255 ? 16 : 8};
}

const Png_Chunks &first_input_chunks(const Input_Table &input_table)
{
    return input_table.png_chunks;
}
