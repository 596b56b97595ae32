// SPDX-License-Identifier: MIT
#include "images/input.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fatal.h"

// O_NONBLOCK has no effect on reading a regular file or a block device; a
// descriptor of any other kind that is read later is made blocking again.
static void read_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) // LCOV_EXCL_BR_LINE
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

static bool is_file_or_block_device(mode_t type) { return S_ISREG(type) || S_ISBLK(type); }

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
    identity = {static_cast<mode_t>(info.st_mode & S_IFMT), info.st_dev, info.st_ino, info.st_rdev};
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

// Whether the file open on fd starts with the PNG signature. A file that
// cannot be read by position (a pipe) is not looked into: the PGM and PPM
// header reader refuses it before reading anything.
static bool starts_with_png_signature(int fd)
{
    uint8_t start[png_signature_bytes];
    return ::pread(fd, start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
           is_png_signature(start, sizeof start);
}

// Fills image from its PNG header; the first input keeps its colour chunks.
static void read_png_input(Input_Image &image, bool first)
{
    Png_Chunks chunks;
    const Png_Header header = read_png_header(image.stream.get(), image.filename.c_str(), first ? &chunks : nullptr);
    image.width = header.width;
    image.height = header.height;
    image.rgb = header.rgb;
    image.colors = header.colors;
    image.data_offset = 0;
    image.png = std::make_unique<Png_Header>(header);
    if (first)
        image.png_chunks = std::make_unique<Png_Chunks>(std::move(chunks));
}

// The names that stand for a descriptor this process holds, whose file
// could not be opened again as it was.
static bool names_own_descriptor(const std::string &name)
{
    if (name == "-" || name == "/dev/stdin")
        return true;
    for (const char *directory : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t length = std::strlen(directory);
        if (name.size() > length && name.compare(0, length, directory) == 0 &&
            name.find_first_not_of("0123456789", length) == std::string::npos)
            return true;
    }
    return false;
}

[[noreturn]] static void refuse_to_open(const Input_Image &image)
{
    // LCOV_EXCL_START: out of descriptors
    if (errno == EMFILE)
        Error("  Cannot open file %s: too many open files (limit %llu)\n", image.filename.c_str(),
              open_file_limit());
    // LCOV_EXCL_STOP
    Error("  Cannot open file %s.\n", image.filename.c_str());
}

void create_input(const std::string &given_name, Input_Table &input_table, const char *path)
{
    input_table.emplace_back();
    Input_Image &image = input_table.back();
    image.filename = given_name;
    image.stays_open = names_own_descriptor(image.filename);
    image.stream =
        File_Handle(open_for_reading(path ? path : image.filename.c_str(), image.stays_open, image.identity, image.file_bytes));
    if (!image.stream.is_open())
        refuse_to_open(image);
    if (starts_with_png_signature(image.stream.get()))
        read_png_input(image, input_table.size() == 1);
    else
        static_cast<Image_Header &>(image) = read_header(image.stream.get(), image.identity.type, image.file_bytes,
                                                            image.filename.c_str());
    close_input(image);
}

int Input_Directory::open(const std::string &name, int flags)
{
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return ::open(name.c_str(), flags);
    if (!directory_.is_open() || path_.size() != slash + 1 || name.compare(0, slash + 1, path_) != 0) {
        path_ = name.substr(0, slash + 1);
        directory_ = File_Handle(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!directory_.is_open())
            return ::open(name.c_str(), flags);
    }
    return ::openat(directory_.get(), name.c_str() + slash + 1, flags);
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
        refuse_to_open(image);
    struct stat info;
    // A file made since may have the number of an inode set free: the
    // kind of file must be the same too.
    if (fstat(image.stream.get(), &info) != 0 || info.st_dev != image.identity.device || // LCOV_EXCL_BR_LINE
        info.st_ino != image.identity.inode || (info.st_mode & S_IFMT) != image.identity.type) {
        image.stream.close();
        Error("  file %s changed while the image was joined\n", image.filename.c_str());
    }
    if (!is_file_or_block_device(image.identity.type))
        read_blocking(image.stream.get());
}

void close_input(Input_Image &image)
{
    if (!image.stays_open)
        image.stream.close();
}

int64_t Input_Image::rows_held() const
{
    const int64_t row_bytes = int64_t{width} * pixel_bytes();
    return file_bytes > data_offset ? (file_bytes - data_offset) / row_bytes : 0;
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
