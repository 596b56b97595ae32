// SPDX-License-Identifier: MIT
#include "output/scratch_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "output/cleanup_signals.h"

Scratch_File::~Scratch_File()
{
    if (in_place_) {
        Signals_Blocked blocked;
        succeed_on_signal(false);
    }
}

bool Scratch_File::create()
{
    const char *const tmpdir = std::getenv("TMPDIR");
    directory_ = tmpdir && *tmpdir ? tmpdir : "/tmp";
    // Read back for the copy, so not write-only.
    int fd = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files there: a named one, removed at once, so that no
        // signal can leave it behind.
        std::string path = directory_ + (directory_.back() == '/' ? "" : "/") + "panquilt-XXXXXX";
        Signals_Blocked blocked;
        fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(path.c_str());
    }
    if (fd < 0)
        return false;
    file_ = File_Handle(fd);
    return true;
}

namespace {

// Whether copy_file_range() refused for the kind of files, not for a fault
// of either: the copy is then made by read() and write().
bool refused(int error)
{
    return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS || error == EBADF ||
           error == ETXTBSY || error == EPERM;
}

// Copies from `from` to `to`, at the same offsets from done on, up to length,
// through a buffer. Returns 0 or the errno.
int copy_by_reading(int from, int to, off_t done, off_t length)
{
    static constexpr size_t buffer_bytes = size_t{1} << 20;
    const std::unique_ptr<char[]> buffer(new char[buffer_bytes]);
    while (done < length) {
        const size_t piece = static_cast<size_t>(std::min<off_t>(length - done, buffer_bytes));
        const ssize_t got = pread(from, buffer.get(), piece, done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? errno : EIO;
        for (ssize_t put = 0; put < got;) {
            const ssize_t wrote = pwrite(to, buffer.get() + put, static_cast<size_t>(got - put), done + put);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                return wrote < 0 ? errno : EIO;
            put += wrote;
        }
        done += got;
    }
    return 0;
}

}  // namespace

int Scratch_File::copy_into(int target)
{
    struct stat info;
    if (fstat(file_.get(), &info) != 0)
        return errno;
    const off_t length = info.st_size;
    // A file system that cannot reserve (NFS before 4.2, some FUSE ones)
    // leaves a full disk to the copy.
    if (length > 0 && fallocate(target, FALLOC_FL_KEEP_SIZE, 0, length) != 0 && errno != EOPNOTSUPP)
        return errno;
    Signals_Blocked blocked;
    off_t done = 0;
    while (done < length) {
        loff_t in = done, out = done;
        const ssize_t copied =
            copy_file_range(file_.get(), &in, target, &out, static_cast<size_t>(length - done), 0);
        if (copied > 0) {
            done += copied;
        } else if (copied < 0 && errno == EINTR) {
            continue;
        } else if (copied == 0 || refused(errno)) {
            // Between file systems before Linux 5.19 (tmpfs to ext4: EXDEV),
            // and wherever the kernel gives up early.
            if (const int error = copy_by_reading(file_.get(), target, done, length))
                return error;
            done = length;
        } else {
            return errno;
        }
    }
    if (ftruncate(target, length) != 0)
        return errno;
    // The image is in place: a signal held back meanwhile must not end the
    // run as failed.
    in_place_ = true;
    succeed_on_signal(true);
    return 0;
}
