// SPDX-License-Identifier: MIT
// The formats an image is written in, each saying what it cannot hold and
// how its file begins, so that the join needs to know none of them.
#pragma once

#include <optional>
#include <string>

#include "images/input.h"
#include "layout/layout.h"
#include "output/png_output.h"

class Output;

class Image_Format {
public:
    // Before the output is opened: calls Error() for the first input the
    // image needs that this format cannot hold at all.
    virtual void refuse_inputs(const Input_Table &input_table, const Tiling &tiling) const = 0;
    // Whether an input's alpha channel is kept; where it is not, a strict
    // run refuses it and any other run warns that it was dropped.
    virtual bool holds_alpha() const = 0;
    // Starts the image in output: its header, or its encoder.
    virtual void start(Output &output, const Input_Table &input_table, const Tiling &tiling) const = 0;

protected:
    ~Image_Format() = default;
};

// The format of an output named write_filename: PNG for a name that ends in
// .png, else (standard output included) PGM or PPM.
const Image_Format &image_format_for(const std::optional<std::string> &write_filename);

// The PNG output of the tiling: grey or RGB as the inputs are, with alpha
// when any input has it; 8 bits when the largest maximum value is 255, else
// 16 (8-bit samples keep their values).
Png_Format png_format(const Tiling &tiling);

// The chunks a PNG output copies from the first input: its colour chunks
// when it is a PNG, else none.
const Png_Chunks &first_input_chunks(const Input_Table &input_table);
