// SPDX-License-Identifier: MIT
// The Adler-32 checksum of RFC 1950, as a zlib stream ends with it: on AVX2
// where the processor has it, 32 bytes a step; zlib's own elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum of what came before (1 for nothing) and then length bytes.
uint32_t adler32_update(uint32_t adler, const uint8_t *bytes, size_t length);
