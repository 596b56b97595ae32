// SPDX-License-Identifier: MIT
#include "output/new_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fatal.h"
#include "output/cleanup_signals.h"

New_File::~New_File()
{
    discard();
    if (in_place_) {
        Signals_Blocked blocked;
        succeed_on_signal(false);
    }
}

bool New_File::create(const std::string &directory, bool new_name)
{
    directory_ = directory;
    int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // No unnamed files on this file system (NFS, FUSE), or a kernel that
    // does not know them.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string path = directory + ".panquilt-XXXXXX";
        Signals_Blocked blocked;
        fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0)
            return false;
        hidden_name_ = path;
        remove_on_signal(path.c_str());
        if (new_name) {
            const mode_t mask = umask(0);
            umask(mask);
            fchmod(fd, 0666 & ~mask);
        }
    }
    if (fd < 0)
        return false;
    file_ = File_Handle(fd);
    return true;
}

// Gives the unnamed file a hidden name in its directory; called with the
// signals blocked. False, with errno set, when it cannot be linked.
bool New_File::link_unnamed()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string from = format_text("/proc/self/fd/%d", file_.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6] = {};
        if (getrandom(random, sizeof random, 0) != sizeof random)
            random[0] = static_cast<unsigned char>(attempt);
        std::string path = directory_ + ".panquilt-";
        for (unsigned char byte : random)
            path += letters[byte % (sizeof letters - 1)];
        // Linking by the descriptor itself needs a privilege (before Linux
        // 6.10); through /proc it does not.
        if (linkat(file_.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ||
            (errno != EEXIST && linkat(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
            hidden_name_ = path;
            remove_on_signal(path.c_str());
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool New_File::put_in_place(const std::string &target)
{
    Signals_Blocked blocked;
    if ((hidden_name_.empty() && !link_unnamed()) || !file_.close() ||
        rename(hidden_name_.c_str(), target.c_str()) != 0) {
        discard();
        return false;
    }
    // A signal that came during the last step is delivered once the
    // signals are unblocked, and must not end the run by it: the run
    // succeeded.
    in_place_ = true;
    succeed_on_signal(true);
    hidden_name_.clear();
    remove_on_signal(nullptr);
    return true;
}

void New_File::discard()
{
    const int error = errno;
    file_ = File_Handle();
    if (!hidden_name_.empty()) {
        Signals_Blocked blocked;
        unlink(hidden_name_.c_str());
        hidden_name_.clear();
        remove_on_signal(nullptr);
    }
    errno = error;
}
