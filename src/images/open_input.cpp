// SPDX-License-Identifier: MIT
#include "images/open_input.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fatal.h"
#include "base/read_full.h"

// O_NONBLOCK has no effect on reading a regular file or a block device; a
// descriptor of any other kind that is read later is made blocking again.
static void read_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) // LCOV_EXCL_BR_LINE
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

static bool is_file_or_block_device(mode_t type) { return S_ISREG(type) || S_ISBLK(type); }

static int64_t nanoseconds(const timespec &time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

static File_Identity identity_of(const struct stat &info)
{
    return {info.st_dev,           info.st_ino,           info.st_rdev, nanoseconds(info.st_mtim),
            nanoseconds(info.st_ctim), static_cast<mode_t>(info.st_mode & S_IFMT)};
}

// Whether info is of the file whose header was read, unchanged: a regular
// file of the same length, with the same times to the nanosecond.
static bool is_unchanged(const Input_Image &image, const struct stat &info)
{
    const File_Identity now = identity_of(info);
    const File_Identity &then = image.identity;
    return now.device == then.device && now.inode == then.inode && now.type == then.type &&
           now.modified == then.modified && now.changed == then.changed &&
           (!S_ISREG(then.type) || info.st_size == image.file_bytes);
}

[[noreturn]] static void refuse_changed(const Input_Image &image)
{
    Error("  file %s changed while the image was joined\n", image.filename);
}

// Opens a tile for reading and tells what it is. A FIFO is opened without
// blocking, so that one with no writer cannot hang the open; the header
// reader then refuses it before reading, as it cannot be read by position.
// A directory opens on Linux but can never be read, so it counts as a file
// that cannot be opened.
static int open_for_reading(const char *name, bool stays_open, File_Identity &identity, int64_t &file_bytes)
{
    int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) { // LCOV_EXCL_BR_LINE
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    identity = identity_of(info);
    file_bytes = 0;
    if (S_ISREG(info.st_mode)) {
        file_bytes = info.st_size;
    } else if (S_ISBLK(info.st_mode)) {
        // A block device reports no size of its own; its end tells it.
        const off_t end = lseek(fd, 0, SEEK_END);
        file_bytes = end > 0 ? end : 0;
        lseek(fd, 0, SEEK_SET);
    }
    if (stays_open || !is_file_or_block_device(identity.type))
        read_blocking(fd);
    return fd;
}

// What the file open on fd holds, by its first bytes, read once for every
// format: a PNG signature, the EXR magic number, else (a PGM or PPM header
// to check) anything. A file that cannot be read by position (a pipe) is
// not looked into: the PGM and PPM header reader refuses it before reading
// anything.
enum class File_Kind { netpbm, png, exr };
static File_Kind file_kind(int fd)
{
    static_assert(exr_magic_bytes <= png_signature_bytes);
    uint8_t start[png_signature_bytes];
    const int64_t got = read_full(fd, 0, start, sizeof start);
    if (got == static_cast<int64_t>(sizeof start) && is_png_signature(start, sizeof start))
        return File_Kind::png;
    if (got >= static_cast<int64_t>(exr_magic_bytes) && is_exr_magic(start, exr_magic_bytes))
        return File_Kind::exr;
    return File_Kind::netpbm;
}

// Fills image from its EXR header, which the table keeps as input n's.
static void read_exr_input(Input_Image &image, Input_Table &input_table, size_t n)
{
    auto header = std::make_unique<Exr_Header>(read_exr_header(image.stream.get(), image.filename, image.file_bytes));
    image.width = static_cast<int32_t>(header->data.width());
    image.height = static_cast<int32_t>(header->data.height());
    image.rgb = 1;
    image.colors = 0;
    image.data_offset = 0;
    input_table.exr.resize(n + 1);
    input_table.exr[n] = std::move(header);
}

// Fills image from its PNG header; the first input's colour chunks go to
// chunks.
static void read_png_input(Input_Image &image, Png_Chunks *chunks)
{
    const Png_Header header = read_png_header(image.stream.get(), image.filename, chunks);
    image.width = header.width;
    image.height = header.height;
    image.rgb = header.rgb;
    image.colors = header.colors;
    image.data_offset = 0;
    image.png = std::make_unique<Png_Header>(header);
}


[[noreturn]] static void refuse_to_open(const Input_Image &image, int error)
{
    // LCOV_EXCL_START: out of descriptors
    if (error == EMFILE)
        Error("  Cannot open file %s: too many open files (limit %llu)\n", image.filename, open_file_limit());
    // LCOV_EXCL_STOP
    Error("  Cannot open file %s: %s.\n", image.filename, std::strerror(error));
}

// Closes the last input kept open after its header, when it is numbered
// `later` or above; false when there is none.
static bool close_last_kept(Input_Table &input_table, size_t later)
{
    while (input_table.kept > later) {
        Input_Image &image = input_table[--input_table.kept];
        if (!image.stays_open() && image.stream.is_open()) {
            image.stream.close();
            return true;
        }
    }
    return false;
}

void make_room(Input_Table &input_table, size_t count, size_t later)
{
    std::vector<File_Handle> room;
    room.reserve(count);
    while (room.size() < count) {
        File_Handle spare(dup(STDERR_FILENO));  // closed at once: no exec comes between
        if (spare.is_open())
            room.push_back(std::move(spare));
        else if (errno != EMFILE || !close_last_kept(input_table, later))
            return;
    }
}

// The first descriptor of an input not kept open after its header: three
// quarters of the open-file limit.
static long long default_keep_below()
{
    const unsigned long long limit = std::min<unsigned long long>(open_file_limit(), INT_MAX);
    return static_cast<long long>(limit - limit / 4);
}

void create_input(const std::string &given_name, Input_Table &input_table, const char *path)
{
    if (input_table.keep_below < 0)
        input_table.keep_below = default_keep_below();
    const size_t n = input_table.size();
    input_table.emplace_back();
    Input_Image &image = input_table.back();
    image.filename = input_table.names.add(given_name);
    const char *const name = path ? path : image.filename;
    const bool stays_open = image.stays_open();
    // Out of descriptors, the inputs kept open make room, the last first.
    for (;;) {
        image.stream = File_Handle(open_for_reading(name, stays_open, image.identity, image.file_bytes));
        if (image.stream.is_open())
            break;
        const int error = errno;
        if (error != EMFILE || !close_last_kept(input_table, 0))
            refuse_to_open(image, error);
    }
    const File_Kind kind = file_kind(image.stream.get());
    if (kind == File_Kind::png)
        read_png_input(image, n == 0 ? &input_table.png_chunks : nullptr);
    else if (kind == File_Kind::exr)
        read_exr_input(image, input_table, n);
    else
        static_cast<Image_Header &>(image) =
            read_header(image.stream.get(), image.identity.type, image.file_bytes, image.filename);
    if (input_table.kept == n && (stays_open || image.stream.get() < input_table.keep_below))
        input_table.kept = n + 1;
    else
        close_input(image);
}

int Input_Directory::open(const char *name, int flags)
{
    const char *const slash = std::strrchr(name, '/');
    if (!slash)
        return ::open(name, flags);
    const size_t length = static_cast<size_t>(slash - name) + 1;
    if (!directory_.is_open() || path_.size() != length || path_.compare(0, length, name, length) != 0) {
        path_.assign(name, length);
        directory_ = File_Handle(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!directory_.is_open())
            return ::open(name, flags);
    }
    return ::openat(directory_.get(), slash + 1, flags);
}

void reopen_input(Input_Image &image)
{
    Input_Directory directory;
    reopen_input(image, directory);
}

void reopen_input(Input_Image &image, Input_Directory &directory)
{
    if (image.stream.is_open())
        return;
    // Without blocking, as the name may now lead to a FIFO.
    image.stream = File_Handle(directory.open(image.filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!image.stream.is_open())
        refuse_to_open(image, errno);
    struct stat info;
    // A file made since may have the number of an inode set free: its
    // length and times tell it from the old one.
    if (fstat(image.stream.get(), &info) != 0 || !is_unchanged(image, info)) { // LCOV_EXCL_BR_LINE
        image.stream.close();
        refuse_changed(image);
    }
    if (!is_file_or_block_device(image.identity.type))
        read_blocking(image.stream.get());
}

void check_unchanged(const Input_Image &image)
{
    // Closed: checked already, as an earlier cell's input.
    if (!image.stream.is_open())
        return;
    struct stat info;
    if (fstat(image.stream.get(), &info) != 0 || !is_unchanged(image, info)) // LCOV_EXCL_BR_LINE
        refuse_changed(image);
}

void close_input(Input_Image &image)
{
    if (!image.stays_open())
        image.stream.close();
}

void raise_open_file_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// LCOV_EXCL_START: only told when out of descriptors
unsigned long long open_file_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return static_cast<unsigned long long>(limit.rlim_cur);
}
// LCOV_EXCL_STOP
