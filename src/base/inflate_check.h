// SPDX-License-Identifier: MIT
// Checking a zlib stream (RFC 1950, 1951) without keeping what it holds:
// that it inflates to exactly the length expected, its checksum right, with
// nothing after it. About twice as fast as inflating it with zlib, which
// matters where the stream itself is copied and only needs to be known
// whole.
//
// It is stricter than zlib: it also refuses a Huffman code that leaves
// codes of its lengths unused, which zlib takes in a few cases, and bytes
// after the stream. So where it says yes, zlib inflates the stream to the
// same bytes; where it says no, the caller asks zlib, which then tells
// whether anything is wrong.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the `length` bytes at `in` are one whole zlib stream (no preset
// dictionary) that inflates to exactly `expected` bytes, whose Adler-32 is
// the one the stream ends with. It keeps 96 KiB of the stream at a time, on
// each thread.
bool zlib_stream_checks(const uint8_t *in, size_t length, size_t expected);
