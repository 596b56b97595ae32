// SPDX-License-Identifier: MIT
// Checking an EXR line block that is copied as it stands, compressed: that
// decoding it would succeed, at less cost than decoding it where its
// compression allows.
#pragma once

#include <cstdint>
#include <vector>

#include "images/exr_input.h"

// Checks line block `row` of source, whose bytes as the file holds them
// (Exr_Source::raw()) are `bytes`. A zip block (of one line or sixteen) is
// inflated into scratch (base/inflate_check.h, and zlib for what that check
// refuses), which checks its checksum and its length, and nothing is
// reconstructed; any other block, and a zip block that fails that check, is
// decoded into block, so that a damaged one gets OpenEXR's own message.
// Missing as for Exr_Source::decode(); calls Error() for damage as it does.
Exr_Chunk_State verify_exr_block(const Exr_Source &source, int64_t row, const std::vector<uint8_t> &bytes,
                                 Exr_Block &block);
