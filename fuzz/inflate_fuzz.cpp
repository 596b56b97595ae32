// SPDX-License-Identifier: MIT
// Fuzz target: the zlib stream check, against zlib. The first three bytes
// give the length expected (little-endian, at most 16 MiB), the rest is the
// stream. Wherever the check takes a stream, zlib must inflate it to exactly
// that length with its checksum right: the check may refuse what zlib
// takes, never take what zlib refuses. The first difference traps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>
#include <zlib.h>

#include "base/inflate_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const size_t expected = data[0] | size_t{data[1]} << 8 | size_t{data[2]} << 16;
    if (!zlib_stream_checks(data + 3, size - 3, expected))
        return 0;
    std::vector<uint8_t> out(expected + 1);
    uLongf length = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &length, data + 3, static_cast<uLong>(size - 3)) != Z_OK || length != expected)
        std::abort();
    return 0;
}
