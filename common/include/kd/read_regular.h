// Reading a file the card keeps as a stranger's bytes: only a regular file
// (no symbolic link, no device, no FIFO that would block), never more than
// the reader can hold.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace kd {

// What lies at a path that is not a regular file, as a log line names it.
inline const char *file_kind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFLNK: return "a symbolic link";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    case S_IFSOCK: return "a socket";
    default: return "not a file";
    }
}

// A regular file opened for reading: the descriptor, or -1 with errno set.
// Anything else found there is never opened (a device's driver would see
// the open): errno is then EINVAL and *found, when given, names what it is.
inline int open_regular(const std::string &path, const char **found = nullptr)
{
    struct stat st {};
    const auto refuse = [&](mode_t mode) {
        if (found)
            *found = file_kind(mode);
        errno = EINVAL;
        return -1;
    };
    if (::lstat(path.c_str(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode))
        return refuse(st.st_mode);
    // Whatever took its place since is refused too.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == ELOOP ? refuse(S_IFLNK) : -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        if (S_ISREG(st.st_mode)) { // fstat failed
            errno = err;
            return -1;
        }
        return refuse(st.st_mode);
    }
    return fd;
}

// One read that goes on after an interruption.
inline ssize_t read_some(int fd, char *buf, size_t n)
{
    for (;;) {
        const ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// At most `max` bytes of a regular file into `out`: false when it cannot be
// opened or read (out then empty; `found` as open_regular() gives it).
inline bool read_regular(const std::string &path, size_t max, std::string &out, const char **found = nullptr)
{
    out.clear();
    const int fd = open_regular(path, found);
    if (fd < 0)
        return false;
    out.resize(max);
    size_t have = 0;
    ssize_t n = 0;
    while (have < max && (n = read_some(fd, out.data() + have, max - have)) > 0)
        have += static_cast<size_t>(n);
    ::close(fd);
    out.resize(n < 0 ? 0 : have);
    return n >= 0;
}

} // namespace kd
