// Writing a whole buffer to a descriptor: the files the card keeps (store,
// profiles, certificates, key files, reports, dumps, uploads) are written
// with it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace kd {

// Writes all n bytes, going on after interruptions and short writes; false
// on an error (errno set) or when nothing more can be written.
inline bool write_all(int fd, const void *data, size_t n)
{
    const auto *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < n) {
        const ssize_t k = ::write(fd, p + done, n - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        done += size_t(k);
    }
    return true;
}

inline bool write_all(int fd, std::string_view text) { return write_all(fd, text.data(), text.size()); }

} // namespace kd
