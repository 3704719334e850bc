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

// A regular file opened for reading: the descriptor, or -1 with errno set.
inline int open_regular(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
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
// opened or read (out then empty).
inline bool read_regular(const std::string &path, size_t max, std::string &out)
{
    out.clear();
    const int fd = open_regular(path);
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
