// SPDX-License-Identifier: MIT
// How a block's channels are handed to OpenEXR's decoder and encoder: as
// the file stores them, so that samples are copied bit for bit.
#pragma once

#include <openexr.h>

// A channel of a block read or written as stored: its samples one after
// another, each line behind the last, in the file's own type.
inline void code_as_stored(exr_coding_channel_info_t &channel)
{
    channel.user_pixel_stride = channel.bytes_per_element;
    channel.user_line_stride = channel.bytes_per_element * channel.width;
    channel.user_bytes_per_element = channel.bytes_per_element;
    channel.user_data_type = channel.data_type;
}
