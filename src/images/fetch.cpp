#include "images/fetch.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

bool pixel_position(const Input_Image &image, int64_t x, int64_t y, int64_t &position)
{
    int64_t index, offset;
    return !__builtin_mul_overflow(y, int64_t{image.width}, &index) &&
           !__builtin_add_overflow(index, x, &index) && index >= 0 &&
           !__builtin_mul_overflow(index, int64_t{image.pixel_bytes()}, &offset) &&
           !__builtin_add_overflow(offset, image.data_offset, &position);
}

size_t read_spread(int fd, int64_t position, uint8_t *out, size_t stride, size_t piece, size_t count)
{
    constexpr size_t most_pieces = 1024;  // IOV_MAX on Linux
    iovec pieces[most_pieces];
    const size_t total = piece * count;
    size_t done = 0;
    while (done < total) {
        // The pieces from the first byte not yet read on.
        size_t index = done / piece, used = 0;
        for (; index < count && used < most_pieces; ++index, ++used) {
            const size_t skip = used == 0 ? done % piece : 0;
            pieces[used] = {out + index * stride + skip, piece - skip};
        }
        ssize_t got = preadv(fd, pieces, static_cast<int>(used), static_cast<off_t>(position) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

size_t read_at(int fd, int64_t position, uint8_t *buffer, size_t length)
{
    return read_spread(fd, position, buffer, length, length, 1);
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

namespace {

constexpr int64_t page_bytes = 4096;

// A file cut short by another process while it is mapped makes the copy
// from the mapping fault with SIGBUS. The handler jumps back out of the copy,
// and the bytes are read instead, as from any file cut short.
sigjmp_buf bus_error_jump;
volatile sig_atomic_t copying_from_map = 0;

extern "C" void on_bus_error(int signal_number)
{
    if (copying_from_map)
        siglongjmp(bus_error_jump, 1);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
}

// A plain copy in blocks of 64 bytes. The library's memcpy uses the string
// instruction for copies of a few KiB, which runs several times slower on
// some machines when source and destination are differently aligned, as
// they are here.
void copy_bytes(uint8_t *out, const uint8_t *in, size_t length)
{
    size_t i = 0;
    for (; i + 64 <= length; i += 64)
        __builtin_memcpy(out + i, in + i, 64);
    __builtin_memcpy(out + i, in + i, length - i);
}

// After the jump the arguments are not used again, so their being kept in
// registers across sigsetjmp() does no harm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclobbered"
#endif
bool copy_from_map(uint8_t *out, const uint8_t *in, size_t length)
{
    static const bool installed = [] {
        // SA_NODEFER leaves SIGBUS unblocked after the jump, so no signal
        // mask needs saving on every copy.
        struct sigaction action {};
        action.sa_handler = on_bus_error;
        action.sa_flags = SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGBUS, &action, nullptr) == 0;
    }();
    if (!installed)
        return false;
    if (sigsetjmp(bus_error_jump, 0)) {
        copying_from_map = 0;
        return false;
    }
    copying_from_map = 1;
    copy_bytes(out, in, length);
    copying_from_map = 0;
    return true;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

Run_Map::Run_Map(Run_Map &&other) noexcept
    : capacity_(other.capacity_), owner_(other.owner_), base_(other.base_), start_(other.start_),
      mapped_(other.mapped_), shrunk_(other.shrunk_)
{
    other.base_ = nullptr;
    other.owner_ = nullptr;
}

size_t Run_Map::read(const Input_Image &image, int64_t position, uint8_t *out, size_t length)
{
    const int64_t end = position + static_cast<int64_t>(length);
    const bool held = owner_ == &image && base_ && position >= start_ && end <= start_ + static_cast<int64_t>(mapped_);
    if (!held && !remap(image, position, end))
        return read_at(image.stream.get(), position, out, length);
    // The mapping ends at the end of the file.
    const size_t present = std::min(length, static_cast<size_t>(start_ + static_cast<int64_t>(mapped_) - position));
    if (copy_from_map(out, base_ + (position - start_), present))
        return present;
    shrunk_ = true;
    unmap();
    return read_at(image.stream.get(), position, out, length);
}

// Maps the window that starts at the page holding position, as far as the
// capacity and the file reach. False when the run is not wholly in it or
// cannot be mapped; the caller then reads the run instead.
bool Run_Map::remap(const Input_Image &image, int64_t position, int64_t end)
{
    unmap();
    struct stat info;
    if (shrunk_ || fstat(image.stream.get(), &info) != 0 || !S_ISREG(info.st_mode) || position >= info.st_size)
        return false;
    const int64_t start = position - position % page_bytes;
    const int64_t length = std::min<int64_t>(static_cast<int64_t>(capacity_), info.st_size - start);
    if (start + length < std::min<int64_t>(end, info.st_size))
        return false;
    void *base = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, image.stream.get(), static_cast<off_t>(start));
    if (base == MAP_FAILED)
        return false;
    owner_ = &image;
    base_ = static_cast<const uint8_t *>(base);
    start_ = start;
    mapped_ = static_cast<size_t>(length);
    return true;
}

void Run_Map::unmap()
{
    if (base_)
        munmap(const_cast<uint8_t *>(base_), mapped_);
    base_ = nullptr;
    owner_ = nullptr;
}
