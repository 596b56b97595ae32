#include "mosaic/output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <linux/magic.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/fatal.h"

namespace {

constexpr size_t page_bytes = 4096;
constexpr size_t cache_line_bytes = 64;
// Room for the longest header line.
constexpr size_t smallest_buffer_bytes = 64;

// The temporary file being written, for the signal handler to remove. It is
// only changed with the cleanup signals blocked.
char *pending_temporary = nullptr;
// SIGXFSZ too: a file size limit would otherwise kill the run and leave the
// temporary file behind.
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
struct sigaction previous_actions[std::size(cleanup_signals)];

extern "C" void remove_temporary_and_die(int signal_number)
{
    if (pending_temporary)
        unlink(pending_temporary);
    // The signal is blocked while its handler runs; once the handler
    // returns it is delivered again with the default action, so the exit
    // status still tells the signal.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
}

class Signals_Blocked {
public:
    Signals_Blocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signal_number : cleanup_signals)
            sigaddset(&set, signal_number);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~Signals_Blocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

// Called with the cleanup signals blocked. A signal the caller of panquilt
// chose to ignore stays ignored.
void set_pending_temporary(const char *path)
{
    if (path && !pending_temporary) {
        for (size_t i = 0; i < std::size(cleanup_signals); ++i) {
            sigaction(cleanup_signals[i], nullptr, &previous_actions[i]);
            if (previous_actions[i].sa_handler == SIG_IGN)
                continue;
            struct sigaction action {};
            action.sa_handler = remove_temporary_and_die;
            sigemptyset(&action.sa_mask);
            sigaction(cleanup_signals[i], &action, nullptr);
        }
    } else if (!path && pending_temporary) {
        for (size_t i = 0; i < std::size(cleanup_signals); ++i)
            sigaction(cleanup_signals[i], &previous_actions[i], nullptr);
    }
    std::free(pending_temporary);
    pending_temporary = path ? strdup(path) : nullptr;
}

// Opening the output cuts it to length 0, and writing to it overwrites or
// appends; when it is one of the tiles, that tile would be destroyed. A block
// device can be reached through several device nodes (or a loop device), so
// for block devices the device number decides.
void refuse_output_that_is_an_input(const struct stat &output, const std::string &name, const Input_Table &input_table)
{
    if (!S_ISREG(output.st_mode) && !S_ISBLK(output.st_mode))
        return;
    for (const Input_Image &image : input_table) {
        const File_Identity &input = image.identity;
        bool same = S_ISBLK(output.st_mode) ? S_ISBLK(input.type) && input.special == output.st_rdev
                                            : input.device == output.st_dev && input.inode == output.st_ino;
        if (same)
            Error("  output file %s is also an input file\n", name.c_str());
    }
}

// The file a path names once its symbolic links are followed, which need not
// exist yet (a dangling link names the file it would create). An empty path
// when the links lead through /proc (as /dev/stdout does): such a name is an
// open file of some process, maybe opened to append, and is written in place.
std::string resolve_links(std::string path)
{
    for (int depth = 0; depth < 40; ++depth) {
        if (path.rfind("/proc/", 0) == 0)
            return "";
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            break;
        // The links of /proc report no size of their own.
        std::string link(std::max<size_t>(static_cast<size_t>(info.st_size) + 1, 4096), '\0');
        ssize_t length = readlink(path.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<size_t>(length) >= link.size())
            break;
        link.resize(static_cast<size_t>(length));
        size_t slash = path.rfind('/');
        path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    return path;
}

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// Whether renaming a new file over the existing file at path would work and
// keep what protects it. A file that is not writable keeps its protection:
// it is not replaced, and opening it fails as it always did. In a sticky
// directory such as /tmp, only the file's or the directory's owner may
// replace it, so others write it in place.
bool may_replace(const std::string &path, const struct stat &existing)
{
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return false;
    struct stat directory;
    const uid_t user = geteuid();
    return stat(directory_of(path).c_str(), &directory) == 0 &&
           (!(directory.st_mode & S_ISVTX) || user == 0 || existing.st_uid == user || directory.st_uid == user);
}

[[noreturn]] void refuse_to_open(const std::string &name)
{
    if (errno == EMFILE)
        Error("  can't open file %s for writing: too many open files (limit %llu)\n", name.c_str(),
              open_file_limit());
    Error("  can't open file %s for writing\n", name.c_str());
}

}  // namespace

Output::Output(const std::optional<std::string> &write_filename, const Input_Table &input_table, size_t buffer_bytes)
    : capacity_(std::max(buffer_bytes, smallest_buffer_bytes))
{
    if (write_filename) {
        open_named(*write_filename, input_table);
    } else {
        name_ = "<stdout>";
        fd_ = STDOUT_FILENO;
        // Standard output redirected into a tile (">>" or "1<>") would
        // corrupt it just the same.
        struct stat standard_output;
        if (fstat(fd_, &standard_output) == 0)
            refuse_output_that_is_an_input(standard_output, name_, input_table);
        // Standard output may start inside a file (">>" or "1<>").
        off_t start = lseek(fd_, 0, SEEK_CUR);
        position_ = start > 0 ? static_cast<uint64_t>(start) : 0;
    }
    const size_t bytes = (capacity_ + cache_line_bytes + page_bytes - 1) / page_bytes * page_bytes;
    memory_.reset(static_cast<uint8_t *>(std::aligned_alloc(page_bytes, bytes)));
    if (!memory_)
        throw std::bad_alloc();
    buffer_ = memory_.get();
}

// buffer_[0] stands for a position on a page boundary of the output: from
// the start for an output that starts at 0, and after the first write in
// any case. So a byte's place in a cache line follows from its position.
void Output::line_up(int64_t file_position)
{
    uint8_t *placed = memory_.get() + (static_cast<uint64_t>(file_position) - (position_ + used_)) % cache_line_bytes;
    std::memmove(placed, buffer_, used_);
    buffer_ = placed;
}

Output::~Output()
{
    if (pending_temporary) {
        Signals_Blocked blocked;
        unlink(pending_temporary);
        set_pending_temporary(nullptr);
    } else if (preallocated_) {
        // Cutting a file to its own length releases the blocks allocated
        // beyond its end.
        struct stat info;
        if (fstat(fd_, &info) == 0 && ftruncate(fd_, info.st_size) != 0) {
            // The run failed already; this is only tidying.
        }
    }
}

void Output::open_named(const std::string &name, const Input_Table &input_table)
{
    name_ = name;
    struct stat existing;
    const bool exists = ::stat(name.c_str(), &existing) == 0;
    const bool absent = !exists && errno == ENOENT;
    if (exists)
        refuse_output_that_is_an_input(existing, name, input_table);

    target_ = resolve_links(name);
    const bool replaceable = !target_.empty() && (absent || (S_ISREG(existing.st_mode) && existing.st_nlink == 1 &&
                                                             may_replace(target_, existing)));
    if (replaceable && open_temporary(target_, exists ? &existing : nullptr))
        return;

    file_ = File_Handle(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file_.is_open())
        refuse_to_open(name);
    fd_ = file_.get();
}

// Creates the temporary file beside target, with the permission bits of the
// file it replaces (and its owner and group where the process may set them),
// or those of a new file. False when the directory takes no new file.
bool Output::open_temporary(const std::string &target, const struct stat *existing)
{
    std::string path = directory_of(target) + ".panquilt-XXXXXX";

    Signals_Blocked blocked;
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE)
            refuse_to_open(name_);
        return false;
    }
    set_pending_temporary(path.c_str());
    file_ = File_Handle(fd);
    fd_ = fd;

    mode_t mode;
    if (existing) {
        if (fchown(fd, existing->st_uid, existing->st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), existing->st_gid) != 0) {
            // Neither may be set: the new file is the user's own.
        }
        mode = existing->st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    return true;
}

uint8_t *Output::reserve(size_t bytes)
{
    if (capacity_ - used_ < bytes)
        flush_whole_pages();
    if (capacity_ - used_ < bytes)
        flush();
    return buffer_ + used_;
}

void Output::put(const std::string &text)
{
    std::memcpy(reserve(text.size()), text.data(), text.size());
    commit(text.size());
}

// Only a file that holds no blocks yet is allocated, so that the blocks
// beyond its end that an unfinished run leaves are all its own to release,
// and only on ext4, where it was measured to pay: elsewhere it may not
// (btrfs, for one, stores what is written into allocated blocks
// uncompressed). Failures are left to the writes to report. A pipe is only
// ever grown, and where the system refuses, it stays as it is.
void Output::expect(uint64_t bytes)
{
    struct stat info;
    struct statfs file_system;
    const uint64_t start = position_ + used_;
    if (bytes == 0 || bytes > static_cast<uint64_t>(INT64_MAX) - start || fstat(fd_, &info) != 0)
        return;
    if (S_ISREG(info.st_mode) && info.st_blocks == 0 && fstatfs(fd_, &file_system) == 0 &&
        file_system.f_type == EXT4_SUPER_MAGIC) {
        preallocated_ = fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start), static_cast<off_t>(bytes)) == 0;
    } else if (S_ISFIFO(info.st_mode)) {
        const int room = static_cast<int>(std::min<uint64_t>(bytes, capacity_));
        if (fcntl(fd_, F_GETPIPE_SZ) < room && fcntl(fd_, F_SETPIPE_SZ, room) < 0) {
            // Beyond what the system lets this user have.
        }
    }
}

size_t Output::copy_from(int fd, int64_t position, size_t length)
{
    if (kernel_copy_ == Kernel_Copy::none || length == 0)
        return 0;
    flush();
    size_t done = 0;
    while (done < length) {
        off_t from = static_cast<off_t>(position) + static_cast<off_t>(done);
        const size_t piece = std::min<size_t>(length - done, size_t{1} << 30);
        ssize_t copied = kernel_copy_ == Kernel_Copy::copy_file_range
                             ? copy_file_range(fd, &from, fd_, nullptr, piece, 0)
                             : sendfile(fd_, fd, &from, piece);
        if (copied > 0) {
            done += static_cast<size_t>(copied);
            position_ += static_cast<uint64_t>(copied);
        } else if (try_again(copied)) {
            continue;
        } else if (copied < 0 && kernel_copy_ == Kernel_Copy::copy_file_range) {
            // Across file systems, into a pipe, or not supported at all.
            kernel_copy_ = Kernel_Copy::sendfile;
        } else {
            // Any other refusal, or an input that ends early: the buffered
            // writer does the rest, and reports a real write failure itself.
            if (copied < 0)
                kernel_copy_ = Kernel_Copy::none;
            break;
        }
    }
    return done;
}

void Output::finish()
{
    flush();
    preallocated_ = false;  // all of them are written now
    if (file_.is_open() && !file_.close())
        fail();
    if (pending_temporary) {
        Signals_Blocked blocked;
        if (rename(pending_temporary, target_.c_str()) != 0)
            fail();
        set_pending_temporary(nullptr);
    }
}

void Output::fail() const
{
    if (line_open_)
        std::fputs("\n", stderr);
    Error("  error writing output %s: %s\n", name_.c_str(), std::strerror(errno));
}

void Output::flush()
{
    write_out(used_);
    used_ = 0;
}

// Writes what is buffered up to the last page boundary of the file and keeps
// the rest. Every later write then starts at a page boundary, which the page
// cache takes with less work than a write that starts or ends inside a page.
void Output::flush_whole_pages()
{
    const size_t tail = (position_ + used_) % page_bytes;
    const size_t head = used_ - std::min(tail, used_);
    write_out(head);
    std::memmove(buffer_, buffer_ + head, used_ - head);
    used_ -= head;
}

// Whether a write or copy that gave result should be made again: it was
// interrupted, or a non-blocking output was full, and now has room.
bool Output::try_again(ssize_t result) const
{
    if (result >= 0)
        return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd_, POLLOUT, 0};
        poll(&ready, 1, -1);
        return true;
    }
    return errno == EINTR;
}

void Output::write_out(size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t wrote = ::write(fd_, buffer_ + done, length - done);
        if (wrote > 0) {
            done += static_cast<size_t>(wrote);
        } else if (!try_again(wrote)) {
            if (wrote == 0)
                errno = EIO;
            fail();
        }
    }
    position_ += length;
}
