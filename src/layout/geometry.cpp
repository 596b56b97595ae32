// SPDX-License-Identifier: MIT
#include "layout/geometry.h"

#include <algorithm>

Tile_Axis::Tile_Axis(int32_t tile, int32_t given_total, const std::vector<int32_t> &sizes, int32_t count,
                     int32_t first_input)
    : tile_(tile), sizes_(sizes), count_(count)
{
    int64_t start = 0;
    for (int32_t size : sizes_) {
        starts_.push_back(start);
        start += size;
    }
    // The geometry's reader has checked that a list's sum fits 32 bits and
    // equals a given total, and that a split by counts has its totals.
    from_input_ = !given_total && sizes_.empty();
    total_ = given_total ? given_total : from_input_ ? first_input : static_cast<int32_t>(start);
}

int64_t Tile_Axis::count() const
{
    if (count_ > 0)
        return count_;
    return sizes_.empty() ? (int64_t{total_} + tile_ - 1) / tile_ : static_cast<int64_t>(sizes_.size());
}

int64_t Tile_Axis::start(int64_t i) const
{
    if (count_ > 0)
        return i * total_ / count_;  // below 2^62
    return sizes_.empty() ? i * tile_ : starts_[static_cast<size_t>(i)];
}

int64_t Tile_Axis::size(int64_t i) const
{
    if (count_ > 0)
        return start(i + 1) - start(i);
    return sizes_.empty() ? std::min<int64_t>(tile_, total_ - i * tile_) : sizes_[static_cast<size_t>(i)];
}
