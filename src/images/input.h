// The input table: one record per tile file named with -i, in command-line
// order. A record's index is its tile number.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// A move-only owner of a POSIX file descriptor. Tiles are held as bare
// descriptors read with pread(), not as stdio streams: a mosaic may keep
// thousands of them open, and a stream's buffer each would make memory grow
// with the number of tiles.
class File_Handle {
public:
    File_Handle() = default;
    explicit File_Handle(int fd) : fd_(fd) {}
    File_Handle(File_Handle &&other) noexcept : fd_(other.release()) {}
    File_Handle &operator=(File_Handle &&other) noexcept;
    File_Handle(const File_Handle &) = delete;
    File_Handle &operator=(const File_Handle &) = delete;
    ~File_Handle() { close(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release();
    // Closes the descriptor; returns false when close() reported an error.
    bool close();

private:
    int fd_ = -1;
};

// What fstat() told of a file when it was opened: its type, for the checks
// that only other kinds of file need, and its identity, for refusing an
// output that is one of the inputs.
struct File_Identity {
    mode_t type = 0;     // st_mode & S_IFMT
    dev_t device = 0;    // st_dev
    ino_t inode = 0;     // st_ino
    dev_t special = 0;   // st_rdev: the device a device node stands for
};

struct Input_Image {
    std::string filename;   // as it followed -i, of any length
    File_Handle stream;     // open for reading from create_input to the end of the run
    File_Identity identity;
    int32_t width = 0;      // raster size, both at least 1
    int32_t height = 0;
    int32_t rgb = 0;        // 1 for P6 (three samples per pixel), 0 for P5
    int32_t colors = 0;     // maximum sample value, 1 to 65535
    int64_t data_offset = 0;  // file position of the first raster byte

    int sample_bytes() const { return colors > 255 ? 2 : 1; }
    int pixel_bytes() const { return sample_bytes() * (rgb ? 3 : 1); }
};

using Input_Table = std::vector<Input_Image>;

// Appends a record for given_name, opens the file and reads its header.
// On failure the record stays in the table and Error() is called.
void create_input(const std::string &given_name, Input_Table &input_table);

// Raises the soft limit of open files to the hard limit, so that a mosaic of
// thousands of tiles can hold them all open at once.
void raise_open_file_limit();
// The current soft limit of open files, for the messages that blame it.
unsigned long long open_file_limit();
