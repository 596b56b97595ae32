#include "images/fetch.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

bool pixel_position(const Input_Image &image, int64_t x, int64_t y, int64_t &position)
{
    int64_t index, offset;
    return !__builtin_mul_overflow(y, int64_t{image.width}, &index) &&
           !__builtin_add_overflow(index, x, &index) && index >= 0 &&
           !__builtin_mul_overflow(index, int64_t{image.pixel_bytes()}, &offset) &&
           !__builtin_add_overflow(offset, image.data_offset, &position);
}

size_t read_at(int fd, int64_t position, uint8_t *buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd, buffer + done, length - done, static_cast<off_t>(position) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void RGB_Pos_Input(RGB_Pixel &pixel, const Input_Image &image, int64_t x, int64_t y)
{
    pixel = RGB_Pixel{};
    const size_t size = static_cast<size_t>(image.pixel_bytes());
    uint8_t bytes[6];
    int64_t position;
    if (!pixel_position(image, x, y, position) || read_at(image.stream.get(), position, bytes, size) < size)
        return;
    auto sample = [&](int index) -> uint16_t {
        if (image.sample_bytes() == 1)
            return bytes[index];
        return static_cast<uint16_t>(bytes[2 * index] << 8 | bytes[2 * index + 1]);
    };
    if (image.rgb) {
        pixel.r = sample(0);
        pixel.g = sample(1);
        pixel.b = sample(2);
    } else {
        pixel.r = pixel.g = pixel.b = sample(0);
    }
}

const uint8_t *Run_Window::fetch(const Input_Image &image, int64_t position, size_t length, int64_t read_limit,
                                 uint8_t *scratch, size_t &valid)
{
    const int64_t end = position + static_cast<int64_t>(length);
    if (owner_ == &image && position >= start_) {
        const int64_t held_end = start_ + static_cast<int64_t>(filled_);
        if (end <= held_end) {
            valid = length;
            return buffer_.get() + (position - start_);
        }
        // Behind the known end of the file there is nothing to read again.
        if (ends_file_ && position <= held_end) {
            valid = static_cast<size_t>(held_end - position);
            return buffer_.get() + (position - start_);
        }
    }

    const int64_t wanted = std::max(end, std::min(read_limit, position + static_cast<int64_t>(capacity_)));
    const size_t refill = static_cast<size_t>(wanted - position);
    if (refill > capacity_ || refill <= length) {
        valid = read_at(image.stream.get(), position, scratch, length);
        return scratch;
    }
    if (!buffer_)
        buffer_.reset(new uint8_t[capacity_]);
    owner_ = &image;
    start_ = position;
    filled_ = read_at(image.stream.get(), position, buffer_.get(), refill);
    ends_file_ = filled_ < refill;
    valid = std::min(filled_, length);
    return buffer_.get();
}
