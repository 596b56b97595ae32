// SPDX-License-Identifier: MIT
#include "images/exr_verify.h"

#include <algorithm>
#include <vector>
#include <zlib.h>

#include "base/inflate_check.h"
#include "base/thread_scratch.h"

namespace {

// OpenEXR's zip compression (exr_compression_t): one line, or 16, a block.
constexpr int zips_compression = 2;
constexpr int zip_compression = 3;

// Whether bytes inflate to exactly `expected` bytes, the zlib stream whole
// and its checksum right: zlib's own inflate, for what the faster check
// leaves in doubt.
bool zlib_inflates_to(const std::vector<uint8_t> &bytes, uint64_t expected)
{
    constexpr size_t scratch_bytes = 64 * 1024;
    uint8_t *const scratch = thread_bytes<z_stream, scratch_bytes>();
    z_stream stream = {};
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef *>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    int code = Z_OK;
    while (code == Z_OK && stream.total_out <= expected) {
        stream.next_out = scratch;
        stream.avail_out = scratch_bytes;
        code = inflate(&stream, Z_NO_FLUSH);
        if (code == Z_BUF_ERROR && stream.avail_out == 0)
            code = Z_OK;  // no progress for want of room only
    }
    const bool whole = code == Z_STREAM_END && stream.total_out == expected;
    inflateEnd(&stream);
    return whole;
}

bool inflates_to(const std::vector<uint8_t> &bytes, uint64_t expected)
{
    return zlib_stream_checks(bytes.data(), bytes.size(), expected) || zlib_inflates_to(bytes, expected);
}

}  // namespace

Exr_Chunk_State verify_exr_block(const Exr_Source &source, int64_t row, const std::vector<uint8_t> &bytes,
                                 Exr_Block &block)
{
    const Exr_Header &header = source.header();
    if (header.tiled || (header.compression != zip_compression && header.compression != zips_compression))
        return source.decode(0, row, block);
    const int64_t first_line = header.data.y0 + row * header.lines_per_chunk;
    const int64_t lines = std::min<int64_t>(header.lines_per_chunk, int64_t{header.data.y1} + 1 - first_line);
    const uint64_t unpacked = header.line_bytes(header.data.width()) * static_cast<uint64_t>(lines);
    // A block that compression would not make smaller is stored as it is.
    if (bytes.size() < unpacked && inflates_to(bytes, unpacked))
        return Exr_Chunk_State::decoded;
    return source.decode(0, row, block);
}
