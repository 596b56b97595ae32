// SPDX-License-Identifier: MIT
#include "output/output_name.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/fatal.h"

bool ends_in_ignoring_case(const std::string &name, const char *suffix)
{
    const size_t length = std::strlen(suffix);
    if (name.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - length + i])) != suffix[i])
            return false;
    return true;
}

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

namespace {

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
    if (!real) // LCOV_EXCL_BR_LINE: the directory of a link just found on /proc resolves
        return -1; // LCOV_EXCL_LINE
    const std::string resolved = real;
    std::free(real);
    const std::string own = format_text("/%d/fd", static_cast<int>(getpid()));
    if (resolved.size() < own.size() || resolved.compare(resolved.size() - own.size(), own.size(), own) != 0)
        return -1;
    const std::string number = path.substr(path.rfind('/') + 1);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        return -1; // LCOV_EXCL_LINE: the links of an fd directory are named by their numbers
    const int fd = std::atoi(number.c_str());
    return fcntl(fd, F_GETFD) == -1 ? -1 : fd;
}

}  // namespace

Route follow_links(std::string path)
{
    Route route;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            break;
        const std::string directory = directory_of(path);
        struct statfs file_system;
        if (statfs(directory.c_str(), &file_system) == 0 && file_system.f_type == PROC_SUPER_MAGIC) {
            route.descriptor = own_descriptor(directory, path);
            route.through_proc = route.descriptor < 0;
            return route;
        }
        // Some file systems report no size for their links.
        std::string link(std::max<size_t>(static_cast<size_t>(info.st_size) + 1, 4096), '\0');
        const ssize_t length = readlink(path.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<size_t>(length) >= link.size()) {
            // Gone or grown since lstat(), or empty (which only a FUSE file
            // system could make).
            route.error = length < 0 ? errno : length == 0 ? ENOENT : ENAMETOOLONG;
            return route;
        }
        link.resize(static_cast<size_t>(length));
        // A relative link is relative to the directory it lies in.
        path = link.front() == '/' ? link : directory + link;
    }
    route.target = path;
    return route;
}
