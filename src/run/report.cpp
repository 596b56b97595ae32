// SPDX-License-Identifier: MIT
#include "run/report.h"

#include <cstdio>

namespace {

// Prints the settings of a run as text: first a block for each input in table order, then one for
// the output. Whether an input has an EXR header decides which lines its block gets, and the first
// input decides the same for the output. All of it goes to standard error, because standard output
// may be where the image is written.
void report_window(const char *name, const Exr_Window &window)
{
    // Prints two corners, not a size: x0 0, y0 0, x1 99, y1 49 show as 0,0-99,49.
    std::fprintf(stderr, "     - %s:%d,%d-%d,%d\n", name, window.x0, window.y0, window.x1, window.y1);
}

}  // namespace

void report_settings(const Input_Table &input_table, const Tiling &tiling,
                     const std::optional<std::string> &write_filename)
{
    std::fputs("\nrunning with settings:\n", stderr);
    // Covers the whole table, including inputs that no cell uses.
    for (size_t index = 0; index < input_table.size(); ++index) {
        const Input_Image &image = input_table[index];
        std::fprintf(stderr, " input file <%s>:\n", image.filename);
        std::fprintf(stderr, "     - width:%d\n", image.width);
        std::fprintf(stderr, "     - height:%d\n", image.height);
        // An EXR input has channels, not a maximum value and a colour flag.
        if (const Exr_Header *exr = input_table.exr_header(index)) {
            std::fprintf(stderr, "     - channels:%s\n", exr->channel_list().c_str());
            report_window("data window", exr->data);
            report_window("display window", exr->display);
        } else {
            std::fprintf(stderr, "     - colors:%d\n", image.colors);
            std::fprintf(stderr, "     - rgb:%d\n", image.rgb);
        }
        // The flag is looked up by input number, not by cell, so the placement needs an entry for
        // each input in the table.
        std::fprintf(stderr, "     - partial:%d\n", tiling.placement.partial[index]);
    }
    if (write_filename)
        std::fprintf(stderr, "\n output file <%s>:\n", write_filename->c_str());
    else
        std::fputs("\n output file <stdout>:\n", stderr);
    std::fprintf(stderr, "     - width:%d\n", tiling.total_width);
    std::fprintf(stderr, "     - height:%d\n", tiling.total_height);
    // Input 0 stands for the whole join here: with an EXR header its channel list is shown as the
    // output's, and the tiling's maximum value and colour flag are left out.
    if (const Exr_Header *first = input_table.exr_header(0)) {
        std::fprintf(stderr, "     - channels:%s\n", first->channel_list().c_str());
    } else {
        std::fprintf(stderr, "     - colors:%d\n", tiling.max_colors);
        std::fprintf(stderr, "     - rgb:%d\n", tiling.rgb_output);
    }
    std::fputs("\n", stderr);
}
