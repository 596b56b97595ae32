// SPDX-License-Identifier: MIT
#include "output/metadata.h"

#include <attr/error_context.h>
#include <attr/libattr.h>
#include <acl/libacl.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "images/input.h"

namespace {

constexpr char capability_name[] = "security.capability";

// Keeps the errno of the first failure the libraries report; they go on
// after one, and may set errno again.
struct First_Error {
    error_context context{note, nullptr, nullptr};
    int error = 0;

    static void note(error_context *context, const char *, ...)
    {
        First_Error *self = reinterpret_cast<First_Error *>(context);
        if (self->error == 0)
            self->error = errno ? errno : EIO;
    }
};

// The value of the file capability of fd, if it has one. A capability takes
// at most 24 bytes (version 3, with its user namespace's root).
int read_capability(int fd, Privileges &privileges)
{
    char value[256];
    const ssize_t size = fgetxattr(fd, capability_name, value, sizeof value);
    if (size < 0)
        return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
    privileges.capability.assign(value, static_cast<size_t>(size));
    privileges.has_capability = true;
    return 0;
}

}  // namespace

// The owner goes first: a change of owner takes the set-ID bits and the
// capability away. The ACL comes last: setting it sets the permission bits
// from it.
int copy_metadata(const std::string &path, const struct stat &existing, int fd, Privileges &privileges)
{
    File_Handle old(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!old.is_open())
        return errno;
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0 || fchmod(fd, existing.st_mode & 07777) != 0)
        return errno;
    First_Error first;
    if (attr_copy_fd(path.c_str(), old.get(), "", fd, nullptr, &first.context) != 0 ||
        perm_copy_fd(path.c_str(), old.get(), "", fd, &first.context) != 0)
        return first.error ? first.error : EIO;
    privileges.mode = existing.st_mode & (S_ISUID | S_ISGID) ? existing.st_mode & 07777 : 0;
    return read_capability(old.get(), privileges);
}

int give_privileges_again(int fd, const Privileges &privileges)
{
    if (privileges.mode && fchmod(fd, privileges.mode) != 0)
        return errno;
    if (privileges.has_capability &&
        fsetxattr(fd, capability_name, privileges.capability.data(), privileges.capability.size(), 0) != 0)
        return errno;
    return 0;
}
