#include "images/input.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fatal.h"

// Opens a tile for reading and tells what it is. A FIFO is opened without
// blocking, so that one with no writer cannot hang the open; the header
// reader then refuses it before reading, as it cannot be read by position.
// The descriptor is made blocking again for the reads of any other kind.
// A directory opens on Linux but can never be read, so it counts as a file
// that cannot be opened.
static int open_for_reading(const char *name, File_Identity &identity, int64_t &file_bytes)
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
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) // LCOV_EXCL_BR_LINE
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void create_input(const std::string &given_name, Input_Table &input_table, const char *path)
{
    input_table.emplace_back();
    Input_Image &image = input_table.back();
    image.filename = given_name;
    image.stream = File_Handle(open_for_reading(path ? path : image.filename.c_str(), image.identity, image.file_bytes));
    if (!image.stream.is_open()) {
        // LCOV_EXCL_START: out of descriptors
        if (errno == EMFILE)
            Error("  Cannot open file %s: too many open files (limit %llu)\n", image.filename.c_str(),
                  open_file_limit());
        // LCOV_EXCL_STOP
        Error("  Cannot open file %s.\n", image.filename.c_str());
    }
    static_cast<Image_Header &>(image) = read_header(image.stream.get(), image.identity.type, image.file_bytes,
                                                        image.filename.c_str());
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
