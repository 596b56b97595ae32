#include "mosaic/destination.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/fatal.h"

namespace {

// The named temporary file being written, or the name an unnamed one was
// linked to on its way into place, for the signal handler and the
// destructor to remove. It is only changed with the cleanup signals blocked.
char *pending_temporary = nullptr;
struct sigaction previous_actions[NSIG];

// The signals whose default action ends the process and that can be caught:
// one of them would otherwise leave the named temporary file behind.
// SIGXFSZ comes from a file size limit; SIGPIPE only ever reaches a run
// writing a named file when someone sends it, as a closed pipe on standard
// output involves no temporary file.
bool is_cleanup_signal(int signal_number)
{
    switch (signal_number) {
    case SIGHUP: case SIGINT: case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGBUS: case SIGFPE:
    case SIGUSR1: case SIGSEGV: case SIGUSR2: case SIGPIPE: case SIGALRM: case SIGTERM: case SIGSTKFLT:
    case SIGXCPU: case SIGXFSZ: case SIGVTALRM: case SIGPROF: case SIGPOLL: case SIGPWR: case SIGSYS:
        return true;
    default:
        return signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
    }
}

// LCOV_EXCL_START: a signal handler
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
// LCOV_EXCL_STOP

class Signals_Blocked {
public:
    Signals_Blocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            if (is_cleanup_signal(signal_number))
                sigaddset(&set, signal_number);
        const int error = errno;
        sigprocmask(SIG_BLOCK, &set, &old_);
        errno = error;
    }
    ~Signals_Blocked()
    {
        const int error = errno;
        sigprocmask(SIG_SETMASK, &old_, nullptr);
        errno = error;
    }

private:
    sigset_t old_;
};

// Called with the cleanup signals blocked. A signal the caller of panquilt
// chose to ignore stays ignored.
void set_pending_temporary(const char *path)
{
    const int error = errno;
    if (path && !pending_temporary) {
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            if (!is_cleanup_signal(signal_number) || sigaction(signal_number, nullptr, &previous_actions[signal_number]) != 0 ||
                previous_actions[signal_number].sa_handler == SIG_IGN)
                continue;
            struct sigaction action {};
            action.sa_handler = remove_temporary_and_die;
            sigemptyset(&action.sa_mask);
            sigaction(signal_number, &action, nullptr);
        }
    } else if (!path && pending_temporary) {
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            if (is_cleanup_signal(signal_number))
                sigaction(signal_number, &previous_actions[signal_number], nullptr);
    }
    std::free(pending_temporary);
    pending_temporary = path ? strdup(path) : nullptr;
    errno = error;
}

// LCOV_EXCL_START: only a run that fails removes its new file
void remove_pending_temporary()
{
    Signals_Blocked blocked;
    unlink(pending_temporary);
    set_pending_temporary(nullptr);
}
// LCOV_EXCL_STOP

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

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// The descriptor of this process that the link at path stands for, or -1.
// The links of a process's fd directory in /proc (/dev/fd and /dev/stdout
// lead there) are not symbolic links to follow: each is the open file
// itself, which may be a pipe, or a file opened to append, or one whose name
// is gone. What decides is the directory the link lies in, not how the name
// is spelt: it must be on the proc file system and be, once its own links
// are followed, the fd directory of this process (<pid>/fd, or
// <pid>/task/<tid>/fd for the main thread, whose tid is the pid), and the
// descriptor must be open.
int own_descriptor(const std::string &directory, const std::string &path)
{
    char *real = realpath(directory.c_str(), nullptr);
    if (!real) // LCOV_EXCL_BR_LINE
        return -1;
    const std::string resolved = real;
    std::free(real);
    const std::string own = format_text("/%d/fd", static_cast<int>(getpid()));
    if (resolved.size() < own.size() || resolved.compare(resolved.size() - own.size(), own.size(), own) != 0)
        return -1;
    const std::string number = path.substr(path.rfind('/') + 1);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int fd = std::atoi(number.c_str());
    return fcntl(fd, F_GETFD) == -1 ? -1 : fd;
}

// Where a path leads once its symbolic links are followed.
struct Route {
    std::string target;   // the file it names, which need not exist yet (a dangling link names the file it would create)
    int descriptor = -1;  // the descriptor of this process it names
    bool through_proc = false;  // it leads through another link of /proc, an open file of some process
};

Route follow_links(std::string path)
{
    Route route;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            break;
        const std::string directory = directory_of(path);
        struct statfs file_system;
        if (statfs(directory.c_str(), &file_system) == 0 && file_system.f_type == PROC_SUPER_MAGIC) { // LCOV_EXCL_BR_LINE
            route.descriptor = own_descriptor(directory, path);
            route.through_proc = route.descriptor < 0;
            return route;
        }
        // Some file systems report no size for their links.
        std::string link(std::max<size_t>(static_cast<size_t>(info.st_size) + 1, 4096), '\0');
        ssize_t length = readlink(path.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<size_t>(length) >= link.size()) // LCOV_EXCL_BR_LINE
            break; // LCOV_EXCL_LINE
        link.resize(static_cast<size_t>(length));
        // A relative link is relative to the directory it lies in.
        path = link[0] == '/' ? link : directory + link;
    }
    route.target = path;
    return route;
}

// Whether renaming a new file over the existing file at path would work and
// keep what protects it. A file that is not writable keeps its protection:
// it is not replaced, and opening it fails as it always did. In a sticky
// directory such as /tmp, only the file's or the directory's owner (or
// root) may replace it, so others write it in place.
bool may_replace(const std::string &path, const struct stat &existing)
{
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return false;
    struct stat directory;
    const uid_t user = geteuid();
    return stat(directory_of(path).c_str(), &directory) == 0 && // LCOV_EXCL_BR_LINE
           (!(directory.st_mode & S_ISVTX) || user == 0 || existing.st_uid == user || directory.st_uid == user);
}

// The names of the extended attributes of path (or of the file fd when path
// is null), each ended by a NUL. False when they cannot be listed; none on
// a file system that keeps none.
bool list_attributes(const char *path, int fd, std::string &names)
{
    for (;;) {
        ssize_t size = path ? listxattr(path, nullptr, 0) : flistxattr(fd, nullptr, 0);
        // LCOV_EXCL_START: a file system that keeps no attributes, or a call that fails
        if (size < 0 && errno == ENOTSUP) {
            names.clear();
            return true;
        }
        if (size < 0)
            return false;
        // LCOV_EXCL_STOP
        names.assign(static_cast<size_t>(size), '\0');
        size = path ? listxattr(path, names.data(), names.size()) : flistxattr(fd, names.data(), names.size());
        if (size >= 0) { // LCOV_EXCL_BR_LINE
            names.resize(static_cast<size_t>(size));
            return true;
        }
        if (errno != ERANGE)  // grown meanwhile: ask again // LCOV_EXCL_BR_LINE
            return false; // LCOV_EXCL_LINE
    }
}

// Gives the file fd the extended attributes of the file at path, the ACL
// (system.posix_acl_access) among them, and no others: a default ACL of
// the directory may have given the new file one the old did not have.
bool copy_attributes(const std::string &path, int fd)
{
    std::string names, own;
    if (!list_attributes(path.c_str(), -1, names) || !list_attributes(nullptr, fd, own)) // LCOV_EXCL_BR_LINE
        return false; // LCOV_EXCL_LINE
    for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char *name = names.c_str() + at;
        ssize_t length = getxattr(path.c_str(), name, nullptr, 0);
        if (length < 0) // LCOV_EXCL_BR_LINE
            return false; // LCOV_EXCL_LINE
        std::string value(static_cast<size_t>(length), '\0');
        length = getxattr(path.c_str(), name, value.data(), value.size());
        if (length < 0 || fsetxattr(fd, name, value.data(), static_cast<size_t>(length), 0) != 0) // LCOV_EXCL_BR_LINE
            return false; // LCOV_EXCL_LINE
    }
    for (size_t at = 0; at < own.size(); at += std::strlen(own.c_str() + at) + 1) {
        const char *name = own.c_str() + at;
        bool kept = false;
        for (size_t old = 0; old < names.size() && !kept; old += std::strlen(names.c_str() + old) + 1)
            kept = std::strcmp(names.c_str() + old, name) == 0;
        if (!kept && fremovexattr(fd, name) != 0)
            return false; // LCOV_EXCL_LINE
    }
    return true;
}

// Gives the unnamed file fd a hidden name in directory, which is then
// pending. False, with errno set, when it cannot be linked.
bool link_unnamed(int fd, const std::string &directory)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string from = format_text("/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100; ++attempt) { // LCOV_EXCL_BR_LINE
        unsigned char random[6] = {};
        if (getrandom(random, sizeof random, 0) != sizeof random) // LCOV_EXCL_BR_LINE
            random[0] = static_cast<unsigned char>(attempt); // LCOV_EXCL_LINE
        std::string path = directory + ".panquilt-";
        for (unsigned char byte : random)
            path += letters[byte % (sizeof letters - 1)];
        // Linking by the descriptor itself needs a privilege; through /proc
        // it does not.
        if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 || // LCOV_EXCL_BR_LINE
            (errno != EEXIST && linkat(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)) { // LCOV_EXCL_BR_LINE
            set_pending_temporary(path.c_str());
            return true;
        }
        // LCOV_EXCL_START: a link that cannot be made
        if (errno != EEXIST)
            return false;
    }
    return false;
    // LCOV_EXCL_STOP
}

// LCOV_EXCL_START: an open that fails
[[noreturn]] void refuse_to_open(const std::string &name)
{
    if (errno == EMFILE)
        Error("  can't open file %s for writing: too many open files (limit %llu)\n", name.c_str(),
              open_file_limit());
    Error("  can't open file %s for writing\n", name.c_str());
}
// LCOV_EXCL_STOP

}  // namespace

Destination::Destination(const std::optional<std::string> &write_filename, const Input_Table &input_table,
                         unsigned closed_at_start)
{
    if (write_filename) {
        open_named(*write_filename, input_table, closed_at_start);
        return;
    }
    name_ = "<stdout>";
    if (closed_at_start & (1u << STDOUT_FILENO))
        return;
    fd_ = STDOUT_FILENO;
    // Standard output redirected into a tile (">>" or "1<>") would
    // corrupt it just the same.
    struct stat standard_output;
    if (fstat(fd_, &standard_output) == 0) // LCOV_EXCL_BR_LINE
        refuse_output_that_is_an_input(standard_output, name_, input_table);
    // Standard output may start inside a file (">>" or "1<>").
    off_t start = lseek(fd_, 0, SEEK_CUR);
    start_ = start > 0 ? static_cast<uint64_t>(start) : 0;
}

Destination::~Destination()
{
    if (pending_temporary)
        remove_pending_temporary();  // LCOV_EXCL_LINE: a run that failed after its new file was named
}

void Destination::open_named(const std::string &name, const Input_Table &input_table, unsigned closed_at_start)
{
    name_ = name;
    struct stat existing {};
    const bool exists = ::stat(name.c_str(), &existing) == 0;
    const bool absent = !exists && errno == ENOENT;
    if (exists)
        refuse_output_that_is_an_input(existing, name, input_table);

    const Route route = follow_links(name);
    if (route.descriptor >= 0) {
        if (route.descriptor > STDERR_FILENO || !(closed_at_start & (1u << route.descriptor)))
            fd_ = route.descriptor;
        off_t start = lseek(route.descriptor, 0, SEEK_CUR);
        start_ = start > 0 ? static_cast<uint64_t>(start) : 0;
        return;
    }
    target_ = route.target;
    const bool replaceable = !route.through_proc && (absent || (S_ISREG(existing.st_mode) && existing.st_nlink == 1 &&
                                                                 may_replace(target_, existing)));
    if (replaceable && !open_new_file(exists ? &existing : nullptr)) { // LCOV_EXCL_BR_LINE
        // A directory that takes no new file from this user may still
        // hold a file the user may write.
        // LCOV_EXCL_START: no new file can be made
        const int error = errno;
        if (error == EMFILE || !exists || (error != EACCES && error != EPERM)) {
            if (error == EMFILE)
                refuse_to_open(name);
            Error("  can't open file %s for writing: %s\n", name.c_str(), std::strerror(error));
        }
        // LCOV_EXCL_STOP
    }
    if (placement_ == Placement::descriptor)
        open_in_place();
}

// Creates the new file in the target's directory: unnamed where the file
// system can, else under a hidden temporary name. It gets the permission
// bits, owner, group and extended attributes of the file it replaces;
// where it cannot, it is given up and the output is written in place. A new
// file for a new name gets what the umask and the directory's default ACL
// give. False, with errno set, when neither kind of file can be created.
bool Destination::open_new_file(const struct stat *existing)
{
    const std::string directory = directory_of(target_);
    int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) { // LCOV_EXCL_BR_LINE
        placement_ = Placement::unnamed;
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) { // LCOV_EXCL_BR_LINE
        // LCOV_EXCL_START: a file system without unnamed files
        // The file system has no unnamed files (NFS, for one), or the
        // kernel does not know them.
        std::string path = directory + ".panquilt-XXXXXX";
        Signals_Blocked blocked;
        fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0)
            return false;
        set_pending_temporary(path.c_str());
        placement_ = Placement::named;
        if (!existing) {
            const mode_t mask = umask(0);
            umask(mask);
            fchmod(fd, 0666 & ~mask);
        }
    } else {
        return false;
        // LCOV_EXCL_STOP
    }
    file_ = File_Handle(fd);
    fd_ = fd;
    if (existing && !keep_what_the_old_file_had(*existing)) // LCOV_EXCL_BR_LINE
        discard_new_file(); // LCOV_EXCL_LINE
    return true;
}

// The owner must never change: where the new file cannot have the old one's
// owner and group, the old one is written in place instead.
bool Destination::keep_what_the_old_file_had(const struct stat &existing)
{
    return fchown(fd_, existing.st_uid, existing.st_gid) == 0 && fchmod(fd_, existing.st_mode & 07777) == 0 && // LCOV_EXCL_BR_LINE
           copy_attributes(target_, fd_); // LCOV_EXCL_BR_LINE
}

// LCOV_EXCL_START: the new file could not keep what the old one had
void Destination::discard_new_file()
{
    if (placement_ == Placement::named)
        remove_pending_temporary();
    file_ = File_Handle();
    fd_ = -1;
    placement_ = Placement::descriptor;
}
// LCOV_EXCL_STOP

void Destination::open_in_place()
{
    file_ = File_Handle(::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file_.is_open()) // LCOV_EXCL_BR_LINE
        refuse_to_open(name_); // LCOV_EXCL_LINE
    fd_ = file_.get();
    placement_ = Placement::in_place;
}

bool Destination::put_in_place()
{
    if (placement_ == Placement::descriptor)
        return true;
    if (placement_ == Placement::in_place)
        return file_.close();
    Signals_Blocked blocked;
    // An unnamed file cannot be closed before it has a name: it would be
    // gone. It gets a hidden one first, is closed, and only then renamed
    // over the old file.
    if (placement_ == Placement::unnamed && !link_unnamed(file_.get(), directory_of(target_))) // LCOV_EXCL_BR_LINE
        return false; // LCOV_EXCL_LINE
    if (!file_.close() || rename(pending_temporary, target_.c_str()) != 0) // LCOV_EXCL_BR_LINE
        return false;  // the destructor removes the new file // LCOV_EXCL_LINE
    set_pending_temporary(nullptr);
    return true;
}
