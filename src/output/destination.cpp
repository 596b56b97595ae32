// SPDX-License-Identifier: MIT
#include "output/destination.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fatal.h"
#include "images/open_input.h"
#include "output/output_name.h"
#include "output/replace_policy.h"

namespace {

[[noreturn]] void refuse_to_open(const std::string &name)
{
    if (errno == EMFILE)
        Error("  can't open file %s for writing: too many open files (limit %llu)\n", name.c_str(),
              open_file_limit());
    Error("  can't open file %s for writing\n", name.c_str());
}

[[noreturn]] void refuse_to_open(const std::string &name, int error)
{
    errno = error;
    if (error == EMFILE)
        refuse_to_open(name);
    Error("  can't open file %s for writing: %s\n", name.c_str(), std::strerror(error));
}

// What decides whether the file that name leads to is replaced.
Output_Facts look_at(const std::string &name, const std::string &target)
{
    Output_Facts facts;
    facts.found = ::stat(name.c_str(), &facts.file) == 0;
    facts.absent = !facts.found && errno == ENOENT;
    if (!facts.found)
        return facts;
    struct statx more {};
    facts.mount_root = statx(AT_FDCWD, name.c_str(), 0, STATX_TYPE, &more) == 0 &&
                       (more.stx_attributes_mask & more.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    facts.writable = faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
    facts.directory_found = ::stat(directory_of(target).c_str(), &facts.directory) == 0;
    facts.user = geteuid();
    return facts;
}

// The file behind the loop device fd, when it is one in use.
bool loop_backing(int fd, Backing_File &backing)
{
    struct loop_info64 info {};
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0)
        return false; // LCOV_EXCL_LINE: another block device, which a test cannot safely write on a shared machine
    backing.device = static_cast<dev_t>(info.lo_device);
    backing.inode = static_cast<ino_t>(info.lo_inode);
    return true;
}

}  // namespace

Destination::Destination(const std::optional<std::string> &write_filename, const Input_Table &input_table,
                         unsigned closed_at_start)
{
    if (write_filename) {
        open_named(*write_filename, input_table, closed_at_start);
    } else {
        name_ = "<stdout>";
        open_descriptor(STDOUT_FILENO, input_table, closed_at_start);
    }
}

void Destination::open_named(const std::string &name, const Input_Table &input_table, unsigned closed_at_start)
{
    name_ = name;
    // The empty name names no file: as open() would, not after the image.
    if (name.empty())
        refuse_to_open(name, ENOENT);
    const Route route = follow_links(name);
    if (route.error)
        refuse_to_open(name, route.error);
    Output_Facts facts = look_at(name, route.target);
    if (facts.found && is_an_input(facts.file, nullptr, input_table))
        Error("  output file %s is also an input file\n", name.c_str());
    if (route.descriptor >= 0) {
        open_descriptor(route.descriptor, input_table, closed_at_start);
        return;
    }
    target_ = route.target;
    facts.through_proc = route.through_proc;
    if (choose_replacement(facts) == Replacement::new_file) {
        const int error = open_new_file(facts.found ? &facts.file : nullptr);
        if (error == 0)
            return;
        // A directory that takes no new file from this user may still hold
        // a file the user may write; a new file that cannot have the old
        // one's owner, attributes or ACL leaves the old one to be written
        // in place. Any other failure (no space, no inode, an I/O error)
        // would fail the writes too, and then the old image would be gone.
        if (!facts.found || (error != EACCES && error != EPERM && error != ENOTSUP))
            refuse_to_open(name, error);
    }
    open_in_place(facts.absent, input_table);
}

// The new file gets what the file it replaces has; a new file for a new
// name gets what the umask and the directory's default ACL give. Returns 0
// or the errno of what failed.
int Destination::open_new_file(const struct stat *existing)
{
    if (!new_file_.create(directory_of(target_), !existing))
        return errno;
    if (existing) {
        if (const int error = copy_metadata(target_, *existing, new_file_.fd(), privileges_)) {
            new_file_.discard();
            return error;
        }
    }
    mode_ = Write_Mode::new_file;
    fd_ = new_file_.fd();
    return 0;
}

// An existing file is opened without O_CREAT, which fs.protected_regular
// refuses for another user's file in a sticky directory, and without
// O_TRUNC: it is cut only once its descriptor shows it is no input, as the
// name may lead elsewhere by then.
void Destination::open_in_place(bool create, const Input_Table &input_table)
{
    file_ = File_Handle(::open(name_.c_str(), O_WRONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0666));
    if (!file_.is_open())
        refuse_to_open(name_);
    fd_ = file_.get();
    mode_ = Write_Mode::in_place;
    if (!S_ISREG(check_file_written(input_table).st_mode))
        return;
    if (!scratch_.create())
        Error("  can't make a temporary file for output %s in %s (TMPDIR): %s\n", name_.c_str(),
              scratch_.directory().c_str(), std::strerror(errno));
    fd_ = scratch_.fd();
}

std::string Destination::held_in() const
{
    if (!scratch_.is_open() || copying_)
        return "";
    return format_text(" through a temporary file in %s (TMPDIR)", scratch_.directory().c_str());
}

void Destination::open_descriptor(int fd, const Input_Table &input_table, unsigned closed_at_start)
{
    if (fd <= STDERR_FILENO && (closed_at_start & (1u << fd)))
        return;
    fd_ = fd;
    check_file_written(input_table);
    // Taken now, so that a run whose inputs use every descriptor is
    // refused before it writes, not after.
    duplicate_ = File_Handle(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!duplicate_.is_open())
        refuse_to_open(name_, errno);
    // A descriptor may stand inside a file (">>" or "1<>").
    const off_t start = lseek(fd, 0, SEEK_CUR);
    start_ = start > 0 ? static_cast<uint64_t>(start) : 0;
}

// fd_ is open on a file that exists already: writing into an input would
// destroy it, and an image among the messages would be spoilt. Returns what
// fstat() told of the file.
struct stat Destination::check_file_written(const Input_Table &input_table) const
{
    struct stat info;
    if (fstat(fd_, &info) != 0)
        refuse_to_open(name_, errno);
    Backing_File backing;
    const bool looped = S_ISBLK(info.st_mode) && loop_backing(fd_, backing);
    if (is_an_input(info, looped ? &backing : nullptr, input_table))
        Error("  output file %s is also an input file\n", name_.c_str());
    // -q changes nothing here: a warning could still come.
    struct stat messages;
    if (fstat(STDERR_FILENO, &messages) == 0 && is_the_same_file(info, messages))
        Error("  the image and the messages would go to the same file\n");
    return info;
}

bool Destination::put_in_place()
{
    if (mode_ == Write_Mode::descriptor)
        return duplicate_.close();
    if (mode_ == Write_Mode::in_place) {
        if (scratch_.is_open()) {
            copying_ = true;
            if (const int error = scratch_.copy_into(file_.get())) {
                errno = error;
                return false;
            }
        }
        return file_.close();
    }
    // The kernel took the set-ID bits and the capability away at the first
    // write.
    if (const int error = give_privileges_again(fd_, privileges_)) {
        new_file_.discard();
        errno = error;
        return false;
    }
    return new_file_.put_in_place(target_);
}
